/*
 * Serves the files of one folder over HTTP and spoils the answers as a test asks. For each
 * request, handle opens the file, settles status, headers and range under the switches in
 * `faults`, logs the request, and leaves a content provider that sends the body piece by piece.
 * Server threads and the test share the log, which mutex_ guards together with its generation. Two
 * free functions make the repeatable files to serve and swap one for another.
 */
#include "support/fault_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "platform/crypto.hpp"
#include "platform/files.hpp"

namespace dh::test {
namespace {

// The whole text must be decimal digits: "12x", "-1" and a value beyond 64 bits all give nothing.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "bytes=A-B" or "bytes=A-"; one range only.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(std::string_view v) {
  // "bytes=100-199" gives 100 and 199, "bytes=100-" gives 100 and no end. "bytes=-500" fails on
  // its empty first number and "bytes=0-1,4-5" on "1,4-5"; handle answers 416 to what fails here.
  if (!v.starts_with("bytes=")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = number(v.substr(0, dash));
  if (!a) return std::nullopt;
  std::string_view rest = v.substr(dash + 1);
  if (rest.empty()) return std::pair{*a, std::optional<std::uint64_t>()};
  auto b = number(rest);
  if (!b || *b < *a) return std::nullopt;
  return std::pair{*a, std::optional<std::uint64_t>(*b)};
}

// Takes one use of a fault counter: positive counts down, -1 means always.
bool take(std::atomic<int>& count) {
  int c = count.load();
  while (c != 0) {
    if (c < 0) return true;
    // A failed exchange loads the current value into c and the loop looks again, so two threads
    // can't both take the last use.
    if (count.compare_exchange_weak(c, c - 1)) return true;
  }
  return false;
}

// The validators of an opened file: its identity for the ETag, its time stamp for Last-Modified.
struct Validators {
  std::string etag, last_modified;
};
Validators validators_of(const struct stat& st) {
  Validators v;
  // A file renamed over another has its own inode, so the ETag changes even at equal size.
  // Last-Modified has whole seconds only; replace_test_file moves the time stamp for that reason.
  v.etag = "\"" + std::to_string(st.st_ino) + "-" + std::to_string(st.st_size) + "-" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\"";
  std::tm tm{};
  const std::time_t t = st.st_mtim.tv_sec;
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  v.last_modified = buf;
  return v;
}

}  // namespace

FaultServer::FaultServer(std::filesystem::path root, int threads, std::string prefix)
    : root_(std::move(root)), prefix_(std::move(prefix)) {
  // An answer keeps its thread while it sleeps, so `threads` bounds how many slow answers run side
  // by side.
  server_.raw().new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  // The prefix becomes part of the regular expression; the capture is one path segment, which
  // handle takes as the file name.
  server_.get(prefix_ + R"(/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  server_.start();
}

// Stopped before the members go, since handlers and content providers use them through `this`.
FaultServer::~FaultServer() { server_.stop(); }

std::string FaultServer::url(std::string_view name) const {
  std::string path = prefix_ + "/";
  path.append(name);
  return server_.url(path);
}

std::vector<Served> FaultServer::served() const {
  std::lock_guard lock(mutex_);
  return served_;
}

void FaultServer::clear_log() {
  std::lock_guard lock(mutex_);
  served_.clear();
  // A body still being sent holds an index into the old log. The new generation keeps it from
  // adding its bytes to a later entry at the same index.
  ++generation_;
  body_bytes_.store(0);
}

std::size_t FaultServer::log(Served s) {
  std::lock_guard lock(mutex_);
  served_.push_back(std::move(s));
  return served_.size() - 1;
}

// The order of the checks decides which fault counters a request uses up. A HEAD is answered
// before fail_next is looked at, and a request that fail_next refuses leaves the short, drop and
// trickle counters alone.
void FaultServer::handle(const httplib::Request& req, httplib::Response& res) {
  // The library would apply byte ranges to the provider's output itself (and mishandles a
  // range past the end); this server answers ranges on its own.
  const_cast<httplib::Request&>(req).ranges.clear();

  Served entry;
  entry.method = req.method;
  entry.name = req.matches[1];
  if (req.has_header("Range")) entry.range = req.get_header_value("Range");

  if (req.has_header("If-Range")) entry.if_range = req.get_header_value("If-Range");
  if (req.has_header("Authorization")) entry.authorization = req.get_header_value("Authorization");

  const std::filesystem::path path = root_ / entry.name;
  // Opened once: the answer's length, validators and bytes all come from the same file, also
  // when another one is put in its place meanwhile.
  struct stat st {}, again {};
  std::optional<platform::File> file;
  // A swap between the two looks changes inode or time, and the round is repeated. A missing file
  // ends the loop at once; that, or 100 swaps in a row, gives 404.
  for (int tries = 0; tries < 100; ++tries) {
    // The time stamp and identity of the file that was opened: looked at before and after.
    if (::stat(path.c_str(), &st) != 0) break;
    auto f = platform::File::open(path, platform::File::Mode::Read);
    if (!f) break;
    if (::stat(path.c_str(), &again) == 0 && again.st_ino == st.st_ino && again.st_mtim.tv_sec == st.st_mtim.tv_sec &&
        again.st_mtim.tv_nsec == st.st_mtim.tv_nsec) {
      file = std::move(*f);
      break;
    }
  }
  if (!file) {
    res.status = 404;
    entry.status = 404;
    log(std::move(entry));
    return;
  }
  auto size_r = file->length();
  if (!size_r) {
    res.status = 500;
    log(std::move(entry));
    return;
  }
  const std::uint64_t size = *size_r;
  // The library adds "Accept-Ranges: bytes" unless the answer has the header already.
  res.set_header("Accept-Ranges", faults.no_accept_ranges.load() ? "none" : "bytes");
  Validators validators = validators_of(st);
  // The If-Range test below compares with this value too, so the ETag of an earlier answer, such
  // as "answer-1", no longer matches.
  if (faults.unstable_etag.load()) validators.etag = "\"answer-" + std::to_string(++answers_) + "\"";
  if (!faults.no_etag.load()) res.set_header("ETag", validators.etag);
  if (!faults.no_last_modified.load()) res.set_header("Last-Modified", validators.last_modified);

  if (req.method == "HEAD") {
    if (faults.refuse_head.load()) {
      res.status = 405;
    } else if (faults.head_zero_length.load()) {
      res.status = 200;
    } else {
      res.status = 200;
      // Only the size counts here: a HEAD answer has a Content-Length but no body, so the provider
      // has nothing to send.
      res.set_content_provider(size, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
    }
    entry.status = res.status;
    log(std::move(entry));
    return;
  }

  // sleep_for gives false when the server stops, so a long delay does not hold up the shutdown.
  if (const int delay = faults.answer_delay_ms.load(); delay > 0 && !server_.sleep_for(std::chrono::milliseconds(delay))) {
    res.status = 503;
    return;
  }

  if (take(faults.fail_next)) {
    res.status = 503;
    res.set_content("busy", "text/plain");
    entry.status = 503;
    log(std::move(entry));
    return;
  }

  std::uint64_t first = 0, last = size == 0 ? 0 : size - 1;
  bool partial = false;
  // If-Range: the range only for the version it names, else the whole file.
  const bool same_version = !entry.if_range || faults.ignore_if_range.load() ||
                            (!faults.no_etag.load() && *entry.if_range == validators.etag) ||
                            (!faults.no_last_modified.load() && *entry.if_range == validators.last_modified);
  if (entry.range && !faults.ignore_range.load() && same_version) {
    auto r = parse_range(*entry.range);
    // With 1000 bytes, "bytes=999-" gets the last one and "bytes=1000-" gets 416. An empty file
    // refuses every range, as 0 >= 0.
    if (!r || r->first >= size) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      entry.status = 416;
      log(std::move(entry));
      return;
    }
    first = r->first;
    // An end past the file is cut back: "bytes=900-4999" of 1000 bytes ends at 999, so 100 bytes
    // are sent.
    last = r->second && !faults.range_to_end.load() ? std::min(*r->second, size - 1) : size - 1;
    partial = true;
  }
  std::uint64_t length = size == 0 ? 0 : last - first + 1;
  if (partial) {
    res.status = 206;
    // Only the header is off by one; the body still begins at `first`.
    std::uint64_t shown = faults.wrong_content_range.load() ? first + 1 : first;
    res.set_header("Content-Range",
                   "bytes " + std::to_string(shown) + "-" + std::to_string(last) + "/" + std::to_string(size));
    // These change the body's length but not the Content-Range above. For 100-199 of 1000 bytes,
    // extra_bytes of 50 sends 150 bytes, and never more than the file has left.
    if (take(faults.short_count)) length = std::min(length, faults.short_bytes.load());
    length = std::min(length + faults.extra_bytes.load(), size - first);
  } else {
    res.status = 200;
    // short_whole is tested first, so that a whole answer uses up short_count only when it is
    // meant to.
    if (faults.short_whole.load() && take(faults.short_count)) length = std::min(length, faults.short_bytes.load());
  }
  entry.status = res.status;
  entry.first = first;
  entry.last = last;
  std::optional<std::uint64_t> drop_at;
  // Unlike a short answer, a dropped one still announces its full length and breaks off after this
  // many bytes, counted from the start of the answer.
  if (take(faults.drop_count)) drop_at = faults.drop_after.load();
  const std::uint64_t rate = faults.rate.load();
  const std::int64_t trickle_at = faults.trickle_at.load();
  // trickle_at is a position in the file, whereas trickle_after counts from the start of the
  // answer. take comes last, so an answer that does not cover the position costs no use.
  const bool trickle = trickle_at >= 0 && first <= static_cast<std::uint64_t>(trickle_at) &&
                       static_cast<std::uint64_t>(trickle_at) <= last && take(faults.trickle_count);
  const auto trickle_every = std::chrono::milliseconds(faults.trickle_ms.load());
  const std::uint64_t trickle_after = faults.trickle_after.load();
  const bool stall = faults.stall_all.load();

  std::uint64_t gen;
  {
    std::lock_guard lock(mutex_);
    gen = generation_;
  }
  const std::size_t index = log(std::move(entry));

  struct Answer {
    platform::File file;
    std::vector<char> buf = std::vector<char>(256 * 1024);
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  };
  // The library keeps the provider as a copyable function and calls it after handle has returned,
  // so file and buffer live in a shared object. The open file goes on giving its old bytes after a
  // rename.
  auto answer = std::make_shared<Answer>();
  answer->file = std::move(*file);
  if (length == 0) {
    res.set_content("", "application/octet-stream");
    return;
  }
  res.set_content_provider(
      length, "application/octet-stream",
      [this, answer, first, drop_at, rate, index, gen, trickle, trickle_every, trickle_after, stall](
          size_t offset, size_t want, httplib::DataSink& sink) {
        // Returning false from the provider cuts the connection; a drop_at of 0 does so before the
        // first byte.
        if (drop_at && offset >= *drop_at) return false;
        // Read anew for each piece, unlike the settings copied above, so a test can halt and
        // release answers already under way.
        while (faults.hold.load())
          if (!server_.sleep_for(std::chrono::milliseconds(5))) return false;
        if (stall) {
          // Nothing more (a minute at most, or until the server stops); then the answer is cut.
          (void)server_.sleep_for(std::chrono::seconds(60));
          return false;
        }
        std::size_t n = std::min<std::size_t>(want, answer->buf.size());
        if (trickle && offset >= trickle_after) {
          // The first slow byte goes at once, the later ones after a pause each. With
          // trickle_after 1000, bytes 0 to 999 go at full speed, and the piece before is cut to
          // end exactly there.
          if (offset > trickle_after && !server_.sleep_for(trickle_every)) return false;
          n = 1;
        } else if (trickle) {
          n = std::min<std::size_t>(n, trickle_after - offset);
        }
        // Stays above zero, because an offset at or past drop_at has already returned.
        if (drop_at) n = std::min<std::size_t>(n, *drop_at - offset);
        if (rate > 0) {
          // About a fiftieth of a second's worth, so the flow is even: at 1,000,000 bytes/s pieces
          // are at most 20,000 bytes, and the one at offset 500,000 is due after 0.5 s.
          n = std::min<std::size_t>(n, std::max<std::uint64_t>(rate / 50, 1024));
          // Pace the answer: byte `offset` may leave no earlier than offset / rate after the start.
          auto due = answer->start + std::chrono::microseconds(offset * 1'000'000 / rate);
          auto now = std::chrono::steady_clock::now();
          // The cast rounds down to whole milliseconds; the one added keeps a piece from leaving
          // early.
          if (due > now && !server_.sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
                                              std::chrono::milliseconds(1)))
            return false;
        }
        // The offset counts within the answer, so `first` is added for the place in the file.
        // Reading nothing means the file ended before the announced length, and the answer is cut.
        auto got = answer->file.pread(std::span(answer->buf.data(), n), first + offset);
        if (!got || *got == 0) return false;
        if (!sink.write(answer->buf.data(), *got)) return false;
        body_bytes_.fetch_add(*got);
        std::lock_guard lock(mutex_);
        if (gen == generation_ && index < served_.size()) served_[index].body_bytes += *got;
        return true;
      });
}

std::string replace_test_file(const std::filesystem::path& path, std::uint64_t n, std::uint32_t pattern) {
  std::filesystem::path fresh = path;
  fresh += ".new";
  const std::string sha = make_test_file(fresh, n, pattern);
  struct stat st {};
  // The new file is dated ten seconds after the old one, so Last-Modified differs even when both
  // are made within the same second. The rename then swaps them in one step, and a request finds
  // either the old file or the new one.
  if (::stat(path.c_str(), &st) == 0) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    times[0].tv_sec += 10;
    times[1].tv_sec += 10;
    ::utimensat(AT_FDCWD, fresh.c_str(), times, 0);
  }
  std::filesystem::rename(fresh, path);
  return sha;
}

// The same length and pattern give the same bytes each time, so a file can be made again to match
// its digest. The digest is taken from the blocks as they are written, without reading the file
// back.
std::string make_test_file(const std::filesystem::path& path, std::uint64_t n, std::uint32_t pattern) {
  platform::Sha256 hash;
  auto f = platform::File::open(path, platform::File::Mode::CreateTruncate);
  if (!f) throw std::runtime_error("make_test_file: " + f.error());
  // The generator would stay at zero forever from a zero start. A 32-bit pattern leaves the upper
  // half of the constant as it is, so that cannot happen.
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ pattern;
  std::string block;
  block.reserve(1 << 20);
  std::uint64_t left = n;
  while (left > 0) {
    block.clear();
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20));
    while (block.size() < chunk) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // Each step yields eight bytes, lowest first, and the last may be used in part: 13 bytes
      // take eight from one step and five from the next.
      for (int i = 0; i < 8 && block.size() < chunk; ++i) block.push_back(static_cast<char>(x >> (i * 8)));
    }
    hash.update(block);
    if (!f->write(block)) throw std::runtime_error("make_test_file: write");
    left -= chunk;
  }
  return hash.finish_hex();
}

}  // namespace dh::test

#include "support/fault_server.hpp"

#include <charconv>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/crypto.hpp"
#include "platform/files.hpp"

namespace dh::test {
namespace {

std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "bytes=A-B" or "bytes=A-"; one range only.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(std::string_view v) {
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
    if (count.compare_exchange_weak(c, c - 1)) return true;
  }
  return false;
}

}  // namespace

FaultServer::FaultServer(std::filesystem::path root, int threads) : root_(std::move(root)) {
  server_.raw().new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  server_.get(R"(/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  server_.start();
}

FaultServer::~FaultServer() { server_.stop(); }

std::string FaultServer::url(std::string_view name) const {
  std::string path(1, '/');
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
  ++generation_;
  body_bytes_.store(0);
}

std::size_t FaultServer::log(Served s) {
  std::lock_guard lock(mutex_);
  served_.push_back(std::move(s));
  return served_.size() - 1;
}

void FaultServer::handle(const httplib::Request& req, httplib::Response& res) {
  // The library would apply byte ranges to the provider's output itself (and mishandles a
  // range past the end); this server answers ranges on its own.
  const_cast<httplib::Request&>(req).ranges.clear();

  Served entry;
  entry.method = req.method;
  entry.name = req.matches[1];
  if (req.has_header("Range")) entry.range = req.get_header_value("Range");

  const std::filesystem::path path = root_ / entry.name;
  auto size_r = platform::file_length(path);
  if (!size_r) {
    res.status = 404;
    entry.status = 404;
    log(std::move(entry));
    return;
  }
  const std::uint64_t size = *size_r;
  // The library adds "Accept-Ranges: bytes" unless the answer has the header already.
  res.set_header("Accept-Ranges", faults.no_accept_ranges.load() ? "none" : "bytes");

  if (req.method == "HEAD") {
    if (faults.refuse_head.load()) {
      res.status = 405;
    } else if (faults.head_zero_length.load()) {
      res.status = 200;
    } else {
      res.status = 200;
      res.set_content_provider(size, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
    }
    entry.status = res.status;
    log(std::move(entry));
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
  if (entry.range && !faults.ignore_range.load()) {
    auto r = parse_range(*entry.range);
    if (!r || r->first >= size) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      entry.status = 416;
      log(std::move(entry));
      return;
    }
    first = r->first;
    last = r->second ? std::min(*r->second, size - 1) : size - 1;
    partial = true;
  }
  std::uint64_t length = size == 0 ? 0 : last - first + 1;
  if (partial) {
    res.status = 206;
    std::uint64_t shown = faults.wrong_content_range.load() ? first + 1 : first;
    res.set_header("Content-Range",
                   "bytes " + std::to_string(shown) + "-" + std::to_string(last) + "/" + std::to_string(size));
    if (take(faults.short_count)) length = std::min(length, faults.short_bytes.load());
    length = std::min(length + faults.extra_bytes.load(), size - first);
  } else {
    res.status = 200;
  }
  entry.status = res.status;
  entry.first = first;
  entry.last = last;
  std::optional<std::uint64_t> drop_at;
  if (take(faults.drop_count)) drop_at = faults.drop_after.load();
  const std::uint64_t rate = faults.rate.load();

  std::uint64_t gen;
  {
    std::lock_guard lock(mutex_);
    gen = generation_;
  }
  const std::size_t index = log(std::move(entry));

  auto file = platform::File::open(path, platform::File::Mode::Read);
  if (!file) {
    res.status = 500;
    return;
  }
  struct Answer {
    platform::File file;
    std::vector<char> buf = std::vector<char>(256 * 1024);
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  };
  auto answer = std::make_shared<Answer>();
  answer->file = std::move(*file);
  if (length == 0) {
    res.set_content("", "application/octet-stream");
    return;
  }
  res.set_content_provider(
      length, "application/octet-stream",
      [this, answer, first, drop_at, rate, index, gen](size_t offset, size_t want, httplib::DataSink& sink) {
        if (drop_at && offset >= *drop_at) return false;
        std::size_t n = std::min<std::size_t>(want, answer->buf.size());
        if (drop_at) n = std::min<std::size_t>(n, *drop_at - offset);
        if (rate > 0) {
          n = std::min<std::size_t>(n, std::max<std::uint64_t>(rate / 50, 1024));
          // Pace the answer: byte `offset` may leave no earlier than offset / rate after the start.
          auto due = answer->start + std::chrono::microseconds(offset * 1'000'000 / rate);
          auto now = std::chrono::steady_clock::now();
          if (due > now && !server_.sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
                                              std::chrono::milliseconds(1)))
            return false;
        }
        auto got = answer->file.pread(std::span(answer->buf.data(), n), first + offset);
        if (!got || *got == 0) return false;
        if (!sink.write(answer->buf.data(), *got)) return false;
        body_bytes_.fetch_add(*got);
        std::lock_guard lock(mutex_);
        if (gen == generation_ && index < served_.size()) served_[index].body_bytes += *got;
        return true;
      });
}

std::string make_test_file(const std::filesystem::path& path, std::uint64_t n, std::uint32_t pattern) {
  platform::Sha256 hash;
  auto f = platform::File::open(path, platform::File::Mode::CreateTruncate);
  if (!f) throw std::runtime_error("make_test_file: " + f.error());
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
      for (int i = 0; i < 8 && block.size() < chunk; ++i) block.push_back(static_cast<char>(x >> (i * 8)));
    }
    hash.update(block);
    if (!f->write(block)) throw std::runtime_error("make_test_file: write");
    left -= chunk;
  }
  return hash.finish_hex();
}

}  // namespace dh::test

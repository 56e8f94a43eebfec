#include "engine/fetch.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <exception>
#include <vector>

#include "engine/segmented.hpp"
#include "engine/sync.hpp"
#include "platform/checked_files.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/folder_names.hpp"
#include "platform/utf8.hpp"

namespace dh {

namespace fs = std::filesystem;
using platform::File;
using platform::HttpClient;
using platform::HttpError;
using platform::HttpHead;
using platform::HttpRequest;

namespace {

bool visible_or_tab(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

}  // namespace

fs::path ok_marker_path(const fs::path& path) { return with_suffix(path, ".ok"); }
fs::path part_path(const fs::path& dest) { return with_suffix(dest, ".part"); }
fs::path record_path(const fs::path& dest) { return with_suffix(dest, ".part.json"); }
fs::path lock_path(const fs::path& dest) { return with_suffix(dest, ".lock"); }

std::string file_name_string(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return "";
  return platform::to_utf8_lossy(name.native());
}

Result<CachePlace> cache_place(const fs::path& dest, bool make) {
  auto at = platform::open_parent(dest, make ? platform::Folder::Make::yes : platform::Folder::Make::no);
  if (!at) {
    const fs::path parent = dest.parent_path();
    return fail(fmt::format("{} {}: {}", make ? "mkdir" : "open", path_text(parent), at.error().text(parent)));
  }
  return CachePlace{std::move(at->folder), std::move(at->name), dest};
}

Result<void> write_text_file(const CachePlace& at, std::string_view suffix, std::string_view bytes) {
  // Made anew: whatever of ours had the name (a link included) is replaced, never written
  // through; another user's entry stays. It is not flushed: what it says is never all there is
  // (a marker lost or left empty by a crash only has the file hashed again).
  const std::string name = at.with(suffix);
  auto failed = [&](const std::string& why) { return fail(fmt::format("write {}: {}", path_text(at.folder / name), why)); };
  if (auto cleared = at.folder.remove(name); !cleared) return failed(cleared.error());
  auto made = at.folder.create(name, 0644);
  if (!made) return failed(made.error().text);
  if (auto w = made->write(bytes); !w) return failed(w.error());
  if (auto c = made->close(); !c) return failed(c.error());
  return {};
}

Result<void> write_text_file(const fs::path& path, std::string_view bytes) {
  auto at = cache_place(path);
  if (!at) return fail(fmt::format("write {}: {}", path_text(path), at.error()));
  return write_text_file(*at, "", bytes);
}

std::optional<std::uint64_t> cache_file_length(const CachePlace& at, std::string_view suffix) {
  const platform::FileStatus st = at.folder.look(at.with(suffix));
  if (!st.own_file()) return std::nullopt;
  return st.size;
}

std::optional<std::uint64_t> cache_file_length(const fs::path& path) {
  auto at = cache_place(path);
  if (!at) return std::nullopt;
  return cache_file_length(*at, "");
}

Result<File> open_cache_file(const CachePlace& at, std::string_view suffix, File::Mode mode) {
  return at.folder.open_file(at.with(suffix), mode, File::Take::own);
}

std::optional<std::string> read_cache_file(const CachePlace& at, std::string_view suffix) {
  constexpr std::size_t cap = 16 << 20;
  auto f = open_cache_file(at, suffix, File::Mode::Read);
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = f->read(buf);
    if (!n) return std::nullopt;
    if (*n == 0) return out;
    if (out.size() + *n > cap) return std::nullopt;
    out.append(buf, *n);
  }
}

std::optional<std::string> read_cache_file(const fs::path& path) {
  auto at = cache_place(path);
  if (!at) return std::nullopt;
  return read_cache_file(*at, "");
}

Result<void> replace_cache_file(const CachePlace& at, std::string_view suffix, std::string_view bytes,
                                platform::Flush flush) {
  const std::string name = at.with(suffix);
  return platform::replace_through_sibling(at.folder, name, name + ".tmp", bytes, flush);
}

Result<void> replace_cache_file(const fs::path& path, std::string_view bytes, platform::Flush flush) {
  return platform::replace_through_sibling(path, ".tmp", bytes, flush);
}

void remove_cache_file(const CachePlace& at, std::string_view suffix) { (void)at.folder.remove(at.with(suffix)); }

void remove_cache_file(const fs::path& path) {
  if (auto at = cache_place(path)) remove_cache_file(*at, "");
}

std::string ForeignEntry::text() const { return fmt::format("{} is {}: left alone, not used", path_text(path), what); }

Result<std::optional<ForeignEntry>> clear_foreign_cache_files(const CachePlace& at, const TransferNote& note) {
  std::optional<ForeignEntry> first;
  for (std::string_view suffix : {"", ".part", ".part.json", ".part.json.tmp", ".ok"}) {
    const std::string name = at.with(suffix);
    const platform::FileStatus st = at.folder.look(name);
    if (st.kind == platform::FileStatus::Kind::missing || st.own_file()) continue;
    const fs::path p = at.folder / name;
    if (st.kind == platform::FileStatus::Kind::folder)
      return fail(fmt::format("{} is a folder, where the download keeps a file", path_text(p)));
    // Another user's entry is theirs, whatever it is: neither removed nor written nor followed.
    if (!platform::may_clear(st, platform::Owners::ours())) {
      if (!first) first = ForeignEntry{p, st.what()};
      continue;
    }
    if (auto r = at.folder.remove(name); !r) {
      if (at.folder.look(name).kind == platform::FileStatus::Kind::missing) continue;
      if (!first) first = ForeignEntry{p, fmt::format("{} that cannot be removed ({})", st.what(), r.error())};
      continue;
    }
    if (note) note("warn", fmt::format("{} was {}: removed, not written through", path_text(p), st.what()));
  }
  return first;
}

Result<std::optional<ForeignEntry>> clear_foreign_cache_files(const fs::path& dest, const TransferNote& note) {
  auto at = cache_place(dest);
  if (!at) return fail(at.error());
  return clear_foreign_cache_files(*at, note);
}

namespace {

// Whether `name` in the folder still names the file open in `file`.
bool names_file(const platform::Folder& dir, const std::string& name, const File& file) {
  auto mine = file.status();
  return mine && dir.look(name).same_file(*mine);
}

}  // namespace

DestinationLock& DestinationLock::operator=(DestinationLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
    own_ = other.own_;
  }
  return *this;
}

DestinationLock::~DestinationLock() { release(); }

void DestinationLock::release() {
  if (!file_.is_open()) return;
  // Removed while still held, and only while the name is still this file: a process that got
  // the lock on the removed file sees that the name has gone and takes the lock again. Another
  // user's lock file stays theirs.
  if (own_ && names_file(dir_, name_, file_)) (void)dir_.remove(name_);
  (void)file_.close();
}

namespace {

// A refusal of the system to let this user make or open a file: the folder or the file is not
// theirs.
bool access_refused(std::string_view error) {
  for (std::string_view mark : {"(os error 13)", "(os error 1)", "(os error 30)"})
    if (error.find(mark) != std::string_view::npos) return true;
  return false;
}

}  // namespace

Result<DestinationLock> DestinationLock::acquire(const fs::path& dest, DownloadProgress& progress,
                                                 const TransferParams& params, const TransferNote& note,
                                                 std::string* not_here) {
  auto at = cache_place(dest);
  if (!at) return fail(at.error());
  return acquire(*at, progress, params, note, not_here);
}

Result<DestinationLock> DestinationLock::acquire(const CachePlace& at, DownloadProgress& progress,
                                                 const TransferParams& params, const TransferNote& note,
                                                 std::string* not_here) {
  DestinationLock lock;
  lock.dir_ = at.folder;
  lock.name_ = at.with(".lock");
  const platform::Folder& dir = lock.dir_;
  const std::string& name = lock.name_;
  const std::string shown = path_text(dir / name);
  bool told = false;
  struct Waiting {
    DownloadProgress& p;
    ~Waiting() { p.waiting.store(false); }
  } waiting{progress};
  auto refuse = [&](std::string why) -> Result<DestinationLock> {
    if (!not_here) return fail(std::move(why));
    *not_here = std::move(why);
    return DestinationLock{};
  };
  using Kind = platform::FileStatus::Kind;
  const platform::Owners ours = platform::Owners::ours();
  for (;;) {
    if (progress.cancelled.load()) return fail("cancelled");
    const platform::FileStatus there = dir.look(name);
    if (there.kind == Kind::folder)
      return fail(fmt::format("{} is a folder, where the download keeps its lock", shown));
    const bool own_elsewhere = there.kind == Kind::regular && there.own && there.links != 1;
    if (there.kind == Kind::link || there.kind == Kind::other || own_elsewhere) {
      // No lock of anyone's. Ours goes, never followed; another user's stays theirs.
      if (!platform::may_clear(there, ours)) return refuse(fmt::format("{} is {}: left alone, not used", shown, there.what()));
      if (auto r = dir.remove(name); !r && dir.look(name).kind != Kind::missing)
        return refuse(fmt::format("{} is {} that cannot be removed ({})", shown, there.what(), r.error()));
      if (note) note("warn", fmt::format("{} was {}: removed, not written through", shown, there.what()));
      continue;
    }
    Result<File> f = fail("");
    bool own = true;
    if (there.kind == Kind::missing) {
      auto made = dir.create(name, 0644);
      if (made) f = std::move(*made);
      else f = fail(made.error().text);
      // Made meanwhile by another process: looked at again.
      if (!f && dir.look(name).kind != Kind::missing) continue;
      if (!f && access_refused(f.error())) return refuse(fmt::format("{} cannot be made: {}", shown, f.error()));
    } else if (there.own) {
      f = dir.open_file(name, File::Mode::WriteExisting, File::Take::own);
    } else {
      // Another user's lock: a read-only descriptor takes it just as well.
      own = false;
      f = dir.open_file(name, File::Mode::Read, File::Take::regular);
      if (!f && access_refused(f.error()))
        return refuse(fmt::format("{} is a lock of another user that this user cannot read", shown));
    }
    if (!f) {
      // Replaced since it was looked at: looked at again.
      if (!dir.look(name).same_file(there) && there.kind != Kind::missing) continue;
      return fail(fmt::format("open {}: {}", shown, f.error()));
    }
    if (there.kind != Kind::missing && !names_file(dir, name, *f)) continue;
    auto got = f->try_lock();
    if (!got) return fail(fmt::format("lock {}: {}", shown, got.error()));
    if (*got) {
      // The holder before may have removed the name on its way out: then this lock guards
      // nothing, and the name is taken again.
      if (!names_file(dir, name, *f)) continue;
      if (own) {
        (void)f->set_length(0);
        (void)f->pwrite(fmt::format("{}\n", ::getpid()), 0);
      }
      lock.file_ = std::move(*f);
      lock.own_ = own;
      return lock;
    }
    (void)f->close();
    std::string holder = "another installer";
    if (auto text = platform::read_checked_file(dir, name, 64)) {
      const std::string_view pid = trim_ws(text->bytes);
      if (all_digits(pid) && pid.size() < 12) holder = fmt::format("another installer (process {})", pid);
    }
    if (!params.wait_for_lock) return fail(fmt::format("{} is downloading this file and holds {}", holder, shown));
    if (!told) {
      told = true;
      progress.waiting.store(true);
      if (note) note("info", fmt::format("waiting for {}, which is downloading this file ({})", holder, shown));
    }
    if (!sleep_for(params.lock_poll, progress.cancelled)) return fail("cancelled");
  }
}

void show_complete(DownloadProgress& progress, std::uint64_t len) {
  progress.total.store(len);
  progress.start_at(len);
  progress.verified.store(len);
}

bool is_server_failure(std::string_view error) {
  return error.starts_with("GET ") || error.starts_with("read ") || error.starts_with("HEAD ");
}

bool digest_matches(std::string_view a, std::string_view b) {
  a = trim_ws(a);
  b = trim_ws(b);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim_ws(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = value.substr(0, slash), length = value.substr(slash + 1);
  ContentRange out;
  if (length != "*") {
    if (!all_digits(length)) return std::nullopt;
    out.length = parse_u64(length);
    if (!out.length) return std::nullopt;
  }
  if (range == "*") {
    if (!out.length) return std::nullopt;
    return out;
  }
  auto dash = range.find('-');
  if (dash == std::string_view::npos || !all_digits(range.substr(0, dash)) || !all_digits(range.substr(dash + 1)))
    return std::nullopt;
  out.first = parse_u64(range.substr(0, dash));
  out.last = parse_u64(range.substr(dash + 1));
  if (!out.first || !out.last || *out.last < *out.first) return std::nullopt;
  if (out.length && *out.last >= *out.length) return std::nullopt;
  return out;
}

std::optional<std::string> validator_of(const HttpHead& head) {
  auto usable = [](const std::optional<std::string>& v) { return v && !v->empty() && visible_or_tab(*v); };
  if (auto etag = head.header("ETag"); usable(etag) && !etag->starts_with("W/")) return etag;
  if (auto modified = head.header("Last-Modified"); usable(modified)) return modified;
  return std::nullopt;
}

StallWatch::StallWatch(const TransferParams& params)
    : timeout_(params.stall_timeout), min_bytes_(params.stall_bytes), mark_time_(std::chrono::steady_clock::now()) {}

bool StallWatch::stalled() {
  if (timeout_.count() <= 0) return false;
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t bytes = bytes_.load(std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  if (bytes - mark_bytes_ >= std::max<std::uint64_t>(min_bytes_, 1)) {
    mark_bytes_ = bytes;
    mark_time_ = now;
    return false;
  }
  return now - mark_time_ >= timeout_;
}

std::string StallWatch::text(const std::string& url) const {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout_).count();
  return fmt::format("read {}: stalled, less than {} bytes arrived in {} s", url, min_bytes_, secs);
}

void SlowWatch::start(std::chrono::steady_clock::time_point now) {
  started_ = true;
  restart(now);
}

void SlowWatch::add(std::uint64_t n, std::chrono::steady_clock::time_point now) {
  received_ += n;
  if (received_ - window_bytes_ >= bytes_) restart(now);
}

SlowWatch::Verdict SlowWatch::check(std::chrono::steady_clock::time_point now) const {
  if (!started_ || after_.count() <= 0 || now - window_at_ < after_) return Verdict::ok;
  return received_ > window_bytes_ ? Verdict::slow : Verdict::idle;
}

void SlowWatch::restart(std::chrono::steady_clock::time_point now) {
  window_at_ = now;
  window_bytes_ = received_;
}

std::string SlowWatch::text(const std::string& url) const {
  return fmt::format("read {}: less than {} bytes arrived in {} ms", url, bytes_, after_.count());
}

Result<HeadInfo> probe_head(HttpClient& client, const std::string& url, std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.method = "HEAD";
  req.url = url;
  req.timeout = timeout;
  auto res = client.fetch(req);
  if (!res) return fail(fmt::format("HEAD {}: {}", url, res.error().text));
  long status = res->head.status;
  if (status < 200 || status > 299) return fail(fmt::format("HEAD {}: HTTP {}", url, status));
  HeadInfo info;
  if (auto cl = res->head.header("Content-Length"); cl && visible_or_tab(*cl)) {
    std::string_view v = *cl;
    if (v.starts_with('+')) v.remove_prefix(1);
    // A length of 0 says nothing useful about a download: take it as unknown.
    if (all_digits(v))
      if (auto n = parse_u64(v); n && *n > 0) info.content_length = n;
  }
  if (auto ar = res->head.header("Accept-Ranges"); ar && visible_or_tab(*ar))
    info.accepts_ranges = ar->find("bytes") != std::string::npos;
  info.validator = validator_of(res->head);
  return info;
}

namespace {

// Whether an answer names byte ranges as served ("Accept-Ranges: bytes").
bool announces_ranges(const HttpHead& head) {
  auto ar = head.header("Accept-Ranges");
  return ar && visible_or_tab(*ar) && ar->find("bytes") != std::string::npos;
}

// One GET of stream_download. `slow` is raised when the answer was given up for bringing too
// little (see TransferParams::slow_after); what it brought is kept. An answer is given up for
// trickling only where the next request can go on after what it brought (a 206, or a whole
// answer of a server that names ranges as served), or where it brought nothing in the window:
// cut, a whole answer of a server without ranges would start over each time, so only the stall
// watch ends it.
Result<void> stream_once(HttpClient& client, const std::string& url, const CachePlace& at, DownloadProgress& progress,
                         const TransferParams& params, std::optional<std::string> validator, StallWatch* stall,
                         bool& slow) {
  slow = false;
  const fs::path& dest = at.dest;
  const fs::path part = part_path(dest);
  const std::uint64_t have = cache_file_length(at, ".part").value_or(0);

  HttpRequest req;
  req.url = url;
  if (have > 0) {
    // The partial file holds the version its record names (the answer that began it, which the
    // probe may not have seen, or no probe answered): that one is asked for.
    if (auto text = read_cache_file(at, ".part.json"))
      if (auto record = parse_segstate(*text); record && is_stream_record(*record) && record->url == url && record->validator)
        validator = record->validator;
    req.headers.emplace_back("Range", fmt::format("bytes={}-", have));
    // Appended only to the version the partial file holds; another comes whole (200).
    if (validator) req.headers.emplace_back("If-Range", *validator);
  }
  req.cancel = &progress.cancelled;

  File file;
  std::string buffer;
  buffer.reserve(params.write_buffer);
  std::optional<std::string> error;
  bool complete = false;  // 416 on a resumed request: nothing is left to fetch
  SlowWatch watch(params);
  bool keepable = false;  // what the answer brings can be gone on from by a range request
  // The record naming the answer's version, written before the first of its bytes reach the
  // partial file, unless the whole body arrives before any does (then there is nothing to resume
  // by version: the record would go with the finish).
  struct Record {
    std::uint64_t total;
    std::string validator;
  };
  std::optional<Record> record_due;
  auto record_first = [&] {
    if (record_due) write_stream_record(dest, url, record_due->total, record_due->validator);
    record_due.reset();
  };

  // Gives the answer up when it trickles and what it brought can be kept, or when it brings nothing.
  auto trickling = [&](std::chrono::steady_clock::time_point now) {
    const SlowWatch::Verdict v = watch.check(now);
    if (v == SlowWatch::Verdict::ok) return false;
    if (v == SlowWatch::Verdict::slow && !keepable) {
      watch.restart(now);
      return false;
    }
    slow = true;
    error = watch.text(url);
    return true;
  };
  req.keep_going = [&] { return !trickling(std::chrono::steady_clock::now()); };

  auto on_head = [&](const HttpHead& head) -> bool {
    const long status = head.status;
    watch.start(std::chrono::steady_clock::now());
    // A whole answer of the version asked for to a range request: this server does not serve
    // ranges, whatever it says.
    const bool ignored_range = have > 0 && (!validator || validator_of(head) == validator);
    keepable = status == 206 || (status == 200 && announces_ranges(head) && !ignored_range);
    if (status == 200) {
      // Whatever the partial file and its record held is replaced: the record goes first, and
      // the version of the new bytes is on disk before the first of them.
      remove_cache_file(at, ".part.json");
      auto f = open_cache_file(at, ".part", File::Mode::CreateTruncate);
      if (!f) {
        error = fmt::format("create {}: {}", path_text(part), f.error());
        return false;
      }
      file = std::move(*f);
      progress.start_at(0);
      if (auto v = validator_of(head)) record_due = Record{head.body_length().value_or(0), *v};
    } else if (status == 206 && have > 0) {
      // Appending is only right when the answer starts exactly where the partial file ends, and
      // is of the version the partial file holds (a server may ignore If-Range).
      auto cr = head.header("Content-Range");
      auto range = cr ? parse_content_range(*cr) : std::nullopt;
      if (!range || !range->first || *range->first != have) {
        error = fmt::format("GET {}: Content-Range \"{}\" does not match bytes={}-", url, cr.value_or(""), have);
        return false;
      }
      if (auto now = validator_of(head); validator && now && *now != *validator) {
        error = fmt::format("{}{} changed on the server", changed_prefix, url);
        return false;
      }
      auto f = open_cache_file(at, ".part", File::Mode::Append);
      if (!f) {
        error = fmt::format("open {}: {}", path_text(part), f.error());
        return false;
      }
      file = std::move(*f);
      progress.start_at(have);
      // The server vouched that the partial file holds this version: a later run resumes it
      // only while the server still names it.
      if (validator) record_due = Record{range->length.value_or(0), *validator};
    } else if (status == 416 && have > 0) {
      // The server says nothing lies at or after `have`. When it names the file's length and
      // the partial file is longer, the partial file is not a prefix of it: start over.
      auto cr = head.header("Content-Range");
      auto range = cr ? parse_content_range(*cr) : std::nullopt;
      if (range && range->length && *range->length < have) {
        remove_cache_file(at, ".part");
        remove_cache_file(at, ".part.json");
        error = fmt::format("GET {}: HTTP {}", url, status);
        return false;
      }
      complete = true;
      return false;
    } else {
      error = fmt::format("GET {}: HTTP {}", url, status);
      return false;
    }
    if (progress.total.load() == 0)
      if (auto b = head.body_length()) progress.total.store(status == 206 ? *b + have : *b);
    return true;
  };

  auto on_data = [&](std::string_view chunk) -> bool {
    if (progress.cancelled.load()) {
      error = "cancelled";
      return false;
    }
    buffer.append(chunk);
    progress.done.fetch_add(chunk.size());
    const auto now = std::chrono::steady_clock::now();
    watch.add(chunk.size(), now);
    if (stall) {
      stall->add(chunk.size());
      if (stall->stalled()) {
        error = stall->text(url);
        return false;
      }
    }
    if (buffer.size() >= params.write_buffer) {
      record_first();
      if (auto w = file.write(buffer); !w) {
        error = fmt::format("write: {}", w.error());
        // Part of it may be in the file already: writing it again would double those bytes.
        buffer.clear();
        return false;
      }
      buffer.clear();
    }
    return !trickling(now);
  };

  auto res = client.stream(req, on_head, on_data);
  if (complete) {
    // The partial file may hold what an earlier, killed run wrote but never flushed.
    auto f = open_cache_file(at, ".part", File::Mode::Read);
    if (!f) return fail(fmt::format("open {}: {}", path_text(part), f.error()));
    if (auto s = f->sync(); !s) return fail(fmt::format("flush: {}", s.error()));
    return {};
  }
  if (file.is_open() && !buffer.empty()) {
    if (error || !res) record_first();
    // What arrived is a contiguous continuation of the partial file: keep it even when the
    // transfer ends early, so the next attempt asks for less.
    if (auto w = file.write(buffer); !w && !error) error = fmt::format("write: {}", w.error());
    buffer.clear();
  }
  // A complete body is flushed to the device, so that a checksum marker written for it holds.
  const bool whole = !error && res.has_value();
  if (file.is_open() && whole)
    if (auto s = file.sync(); !s) error = fmt::format("flush: {}", s.error());
  if (file.is_open())
    if (auto c = file.close(); !c && !error) error = fmt::format("flush: {}", c.error());
  if (error) return fail(*error);
  if (!res) {
    switch (res.error().stage) {
      case HttpError::Stage::Send: return fail(fmt::format("GET {}: {}", url, res.error().text));
      case HttpError::Stage::Body: return fail(fmt::format("read {}: {}", url, res.error().text));
      case HttpError::Stage::Aborted:
        if (progress.cancelled.load()) return fail("cancelled");
        return fail(fmt::format("read {}: {}", url, res.error().text));
    }
  }
  return {};
}

}  // namespace

Result<void> stream_download(HttpClient& client, const std::string& url, const CachePlace& at, DownloadProgress& progress,
                             const TransferParams& params, std::optional<std::string> validator, StallWatch* stall) {
  for (;;) {
    const std::uint64_t before = cache_file_length(at, ".part").value_or(0);
    bool slow = false;
    auto r = stream_once(client, url, at, progress, params, validator, stall, slow);
    // An answer given up for trickling is asked again at once on a fresh connection (the given-up
    // one is closed) as long as it brought something; one that brought nothing is a failure.
    if (r || !slow || progress.cancelled.load()) return r;
    if (cache_file_length(at, ".part").value_or(0) <= before) return r;
    if (stall && stall->stalled()) return fail(stall->text(url));
  }
}

Result<void> stream_download(HttpClient& client, const std::string& url, const fs::path& dest, DownloadProgress& progress,
                             const TransferParams& params, std::optional<std::string> validator, StallWatch* stall) {
  auto at = cache_place(dest);
  if (!at) return fail(at.error());
  return stream_download(client, url, *at, progress, params, std::move(validator), stall);
}

namespace {

// The digest of what the open file holds from its current position on.
Result<std::string> sha256_open_file(File& f, DownloadProgress& progress, std::size_t buffer_size) {
  if (progress.cancelled.load()) return fail("cancelled");
  platform::Sha256 hash;
  std::vector<char> buffer(hash_buffer_for(f.length().value_or(buffer_size), buffer_size));
  for (;;) {
    auto n = f.read(buffer);
    if (!n) return fail(fmt::format("read: {}", n.error()));
    if (*n == 0) break;
    hash.update(std::string_view(buffer.data(), *n));
    progress.verified.fetch_add(*n);
    if (progress.cancelled.load()) return fail("cancelled");
  }
  return hash.finish_hex();
}

}  // namespace

Result<std::string> sha256_file(File& file, DownloadProgress& progress, std::size_t buffer_size) {
  return sha256_open_file(file, progress, buffer_size);
}

Result<std::string> sha256_file(const fs::path& path, DownloadProgress& progress, std::size_t buffer_size,
                                File::Take take) {
  auto f = File::open(path, File::Mode::Read, take);
  if (!f) return fail(fmt::format("open {}: {}", path_text(path), f.error()));
  return sha256_open_file(*f, progress, buffer_size);
}

Result<CachePlace> artifact_place(std::string_view channel, const Artifact& artifact, const Dirs& dirs) {
  if (artifact.method == "store") {
    std::string base = expand_placeholders(artifact.dest.value_or("{models}"), dirs);
    const fs::path folder = join_path(base, ".installer");
    // Reached and made as any folder is: another user's link on the way (in a shared folder)
    // leaves the download to this user's own cache folder.
    if (auto in = platform::Folder::open(folder, platform::Folder::Make::yes))
      return CachePlace{std::move(*in), artifact.file, join_path(folder, artifact.file)};
  }
  return cache_place(cache_artifact_path(channel, artifact, dirs), true);
}

fs::path artifact_path(std::string_view channel, const Artifact& artifact, const Dirs& dirs) {
  if (auto at = artifact_place(channel, artifact, dirs)) return at->dest;
  return cache_artifact_path(channel, artifact, dirs);
}

fs::path cache_artifact_path(std::string_view channel, const Artifact& artifact, const Dirs& dirs) {
  return join_path(join_path(dirs.cache, channel), artifact.file);
}

bool artifact_present(const CachePlace& at, std::optional<std::uint64_t> size, const std::optional<std::string>& sha256) {
  auto len = cache_file_length(at, "");
  if (!len) return false;
  if (size && *size != *len) return false;
  if (!sha256) return true;
  auto marker = read_cache_file(at, ".ok");
  if (!marker) return false;
  return digest_matches(*marker, *sha256);
}

bool artifact_present(const fs::path& path, std::optional<std::uint64_t> size, const std::optional<std::string>& sha256) {
  auto at = cache_place(path);
  return at && artifact_present(*at, size, sha256);
}

void remove_partials(const CachePlace& at) {
  for (std::string_view suffix : {"", ".part", ".part.json", ".ok"}) remove_cache_file(at, suffix);
}

void remove_partials(const fs::path& dest) {
  if (auto at = cache_place(dest)) remove_partials(*at);
}

namespace {

// How one attempt of a transfer goes: by ranges or as one stream, and against which version.
struct Road {
  std::optional<std::uint64_t> expected;
  bool segmented = false;
  // Sent with ranged requests as If-Range: a stream record's, else the HEAD answer's (a record of
  // ranges keeps its own, see fetch_segmented).
  std::optional<std::string> validator;
};

void drop_partial(const CachePlace& at) {
  remove_cache_file(at, ".part");
  remove_cache_file(at, ".part.json");
}

// Probes the file and decides the road; drops cached pieces that belong to another file. A
// partial file is resumed only when its record names the version the server serves now (under
// another address too: a mirror of the same file), or, where nothing names its version, when
// the digest at the end will catch a mix.
Road choose_road(HttpClient& client, const std::string& url, const CachePlace& at, std::optional<std::uint64_t> size,
                 bool digest, DownloadProgress& progress, const TransferParams& params) {
  const fs::path& dest = at.dest;
  std::optional<HeadInfo> head;
  if (auto h = probe_head(client, url, params.head_timeout)) head = *h;

  Road road;
  road.expected = head && head->content_length ? head->content_length : size;
  if (head && head->content_length && size && *head->content_length != *size) remove_partials(at);
  if (road.expected) progress.total.store(*road.expected);
  if (head) road.validator = head->validator;

  road.segmented = head && road.expected && *road.expected >= params.segment_threshold && head->accepts_ranges;
  if (road.segmented) return road;  // fetch_segmented judges the record itself
  if (!cache_file_length(at, ".part")) {
    remove_cache_file(at, ".part.json");
    return road;
  }
  auto text = read_cache_file(at, ".part.json");
  auto record = text ? parse_segstate(*text) : std::nullopt;
  const bool same_version = record && record->validator && road.validator && *record->validator == *road.validator;
  if (record && is_stream_record(*record) && (record->url == url || same_version)) {
    // A single stream's partial file of a known version: resumed only while the server names
    // that version, and asked for with it.
    if (record->validator && road.validator && *record->validator != *road.validator) {
      drop_partial(at);
    } else if (record->validator) {
      road.validator = record->validator;
      if (record->url != url) write_stream_record(dest, url, record->total, *record->validator);
    } else if (!digest) {
      drop_partial(at);
    }
  } else if (record && !is_stream_record(*record) && road.expected &&
             trusted_record(url, dest, *road.expected, road.validator) && (record->validator || digest)) {
    // A partial file with a resume record of ranges has its full length and holes: appending
    // to it as a single stream would take the holes for data. Resume it by ranges.
    road.segmented = true;
  } else if (record || !digest) {
    // Of another address or version, unreadable, ranges that cannot be resumed, or a partial file
    // that nothing vouches for: start over.
    drop_partial(at);
  }
  return road;
}

// The finish, in an order that no crash can turn into a marker beside data it does not
// describe, nor into a complete file that the next run fetches again: the old marker goes
// first, then the file takes its place (the rename replaces the old one in one step), the new
// marker comes once the rename is on the disk, and only then the resume record goes. The
// rename needs to be on the disk first only where it replaced a file: where nothing stood, a
// crash that loses it leaves no file for the marker to vouch for, and the flushed partial file
// is taken up again. Only the file that was checked (`checked`) takes the place: in a folder
// others may write, the partial file's name could have been given to another file meanwhile.
Result<void> finish(const CachePlace& at, const std::optional<std::string>& digest,
                    const platform::FileStatus& checked) {
  const std::string shown = path_text(at.dest);
  if (auto r = at.folder.remove(at.with(".ok")); !r)
    return fail(fmt::format("finalize {}: {} is {}, left alone", shown, path_text(ok_marker_path(at.dest)), r.error()));
  const platform::FileStatus there = at.folder.look(at.name);
  const platform::FolderAndName part{at.folder, at.with(".part")}, target{at.folder, at.name};
  auto moved = platform::move_into_place(part, target, platform::Owners::ours(), &checked);
  if (!moved) {
    if (moved.error().moved)
      return fail(fmt::format("finalize {}: the file that was checked was replaced under its name", shown));
    if (moved.error().text == "no longer the file that was checked")
      return fail(fmt::format("finalize {}: {} is no longer the file that was checked", shown,
                              path_text(part_path(at.dest))));
    return fail(fmt::format("finalize {}: {}", shown, moved.error().text));
  }
  if (digest) {
    if (there.kind != platform::FileStatus::Kind::missing) {
      // The folder itself (its descriptor only names it) is flushed through a readable one.
      if (const int fd = ::openat(at.folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
      }
    }
    (void)write_text_file(at, ".ok", *digest);
  }
  remove_cache_file(at, ".part.json");
  return {};
}

// The cache names of dest hold nothing this user may not use (see clear_foreign_cache_files).
Result<void> check_cache_names(const CachePlace& at, const TransferNote& note) {
  auto foreign = clear_foreign_cache_files(at, note);
  if (!foreign) return fail(foreign.error());
  if (*foreign) return fail((*foreign)->text());
  return {};
}

bool is_digest_text(std::string_view s) {
  s = trim_ws(s);
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// A run killed after its file took its place but before its marker was written whole leaves the
// verified file without a marker (or with an empty one) and no partial file: it is hashed again
// instead of fetched. A marker that names another digest says the file is another version.
bool adopt_unmarked(const CachePlace& at, std::optional<std::uint64_t> size, const std::string& sha256,
                    DownloadProgress& progress, const TransferParams& params) {
  auto len = cache_file_length(at, "");
  if (!len || (size && *size != *len) || cache_file_length(at, ".part")) return false;
  if (auto marker = read_cache_file(at, ".ok"); marker && is_digest_text(*marker)) return false;
  progress.verified.store(0);
  auto f = open_cache_file(at, "", File::Mode::Read);
  Result<platform::FileStatus> hashed = f ? f->status() : Result<platform::FileStatus>(fail(f.error()));
  Result<std::string> digest = hashed ? sha256_open_file(*f, progress, params.hash_buffer) : fail(hashed.error());
  // The marker vouches only for the file that was hashed.
  if (!digest || !digest_matches(*digest, sha256) || !at.folder.look(at.name).same_file(*hashed)) {
    progress.verified.store(0);
    return false;
  }
  (void)write_text_file(at, ".ok", *digest);
  remove_cache_file(at, ".part.json");
  show_complete(progress, *len);
  return true;
}

}  // namespace

Result<fs::path> fetch_holding_lock(HttpClient& client, const std::string& url, const CachePlace& at,
                                    std::optional<std::uint64_t> size, const std::optional<std::string>& sha256,
                                    DownloadProgress& progress, const TransferParams& params, const TransferNote& note) {
  const fs::path& dest = at.dest;
  if (auto c = check_cache_names(at, note); !c) return fail(c.error());
  if (artifact_present(at, size, sha256)) {
    // A run killed after its marker was written may have left the record behind.
    if (!cache_file_length(at, ".part")) remove_cache_file(at, ".part.json");
    show_complete(progress, cache_file_length(at, "").value_or(0));
    return dest;
  }
  if (sha256 && adopt_unmarked(at, size, *sha256, progress, params)) return dest;

  Road road = choose_road(client, url, at, size, sha256.has_value(), progress, params);
  // One watch over every attempt: retries do not give a stalled server more time.
  StallWatch stall(params);

  // The segmented road hashes the file while it downloads; the single stream leaves it for after.
  std::optional<std::string> digest;
  platform::FileStatus hashed_file;  // what the digest of the segmented road was taken of
  int changes = 0;
  for (int attempt = 0;;) {
    const std::uint64_t before = cache_file_length(at, ".part").value_or(0);
    Result<void> r = road.segmented ? fetch_segmented(client, url, dest, *road.expected, progress, params,
                                                      sha256 ? &digest : nullptr, road.validator, &stall, &hashed_file)
                                    : stream_download(client, url, at, progress, params, road.validator, &stall);
    if (r && !road.segmented && road.expected) {
      // A stream that ended cleanly but short of the expected length: the rest is asked for
      // (from what is on disk) like after any other failure.
      // One that brought nothing more (the server's file ends there) is left to the size check.
      const std::uint64_t got = cache_file_length(at, ".part").value_or(0);
      if (got < *road.expected && got > before)
        r = fail(fmt::format("read {}: the answer ended after {} of {} bytes", url, got, *road.expected));
    }
    if (r) break;
    if (progress.cancelled.load()) return fail(r.error());
    if (stall.stalled()) return fail(stall.text(url));
    int n = attempt + 1;
    if (n > params.transfer_retries) return fail(r.error());
    attempt = n;
    if (!sleep_for(params.transfer_backoff * (1 << n), progress.cancelled)) return fail("cancelled");
    if (auto c = check_cache_names(at, note); !c) return fail(c.error());
    if (r.error().starts_with(changed_prefix)) {
      // What is on disk belongs to the file as it was: start over with the file as it is now.
      remove_partials(at);
      progress.start_at(0);
      road = choose_road(client, url, at, size, sha256.has_value(), progress, params);
      // A server whose validators differ from answer to answer (several machines behind one
      // name, each naming its own) would never let ranges agree: take the file in one answer.
      if (++changes > 1) road.segmented = false;
    }
  }

  // The checks below read the partial file as it is now, opened once; it is that file which
  // takes the destination's place.
  const fs::path part = part_path(dest);
  auto opened = open_cache_file(at, ".part", File::Mode::Read);
  Result<platform::FileStatus> checked =
      opened ? opened->status()
             : Result<platform::FileStatus>(fail(fmt::format("open {}: {}", path_text(part), opened.error())));
  const std::uint64_t got = checked ? checked->size : 0;
  const std::optional<std::uint64_t> expected = road.expected;
  if (expected && got != *expected) {
    // A longer partial file can never become right by resuming: drop it. A shorter one stays.
    if (got > *expected) {
      drop_partial(at);
      progress.discarded.store(true);
    }
    return fail(fmt::format("size mismatch: got {} bytes, expected {}", got, *expected));
  }

  if (!checked) return fail(fmt::format("finalize {}: {}", path_text(dest), checked.error()));
  if (sha256) {
    if (digest && !hashed_file.same_file(*checked)) digest.reset();
    if (!digest) {
      progress.verified.store(0);
      Result<std::string> hashed;
      try {
        hashed = sha256_open_file(*opened, progress, params.hash_buffer);
      } catch (const std::exception& e) {
        return fail(fmt::format("hash task: {}", e.what()));
      }
      if (!hashed) return fail(hashed.error());
      digest = std::move(*hashed);
    }
    // Both roads return with the partial file flushed to the device: the marker below never
    // vouches for data a crash could still take away.
    if (!digest_matches(*digest, *sha256)) {
      remove_partials(at);
      progress.discarded.store(true);
      return fail(fmt::format("checksum mismatch for {} (expected {}, got {})", file_name_string(dest), *sha256, *digest));
    }
  } else {
    progress.verified.store(got);
    digest.reset();
  }
  if (auto f = finish(at, digest, *checked); !f) return fail(f.error());
  return dest;
}

Result<fs::path> fetch_holding_lock(HttpClient& client, const std::string& url, const fs::path& dest,
                                    std::optional<std::uint64_t> size, const std::optional<std::string>& sha256,
                                    DownloadProgress& progress, const TransferParams& params, const TransferNote& note) {
  auto at = cache_place(dest);
  if (!at) return fail(at.error());
  return fetch_holding_lock(client, url, *at, size, sha256, progress, params, note);
}

Result<CachePlace> make_download_folder(const fs::path& dest) { return cache_place(dest, true); }

Result<fs::path> fetch_to_file(HttpClient& client, const std::string& url, const fs::path& dest,
                               std::optional<std::uint64_t> size, std::optional<std::string> sha256,
                               DownloadProgress& progress, const TransferParams& params, const TransferNote& note) {
  auto at = make_download_folder(dest);
  if (!at) return fail(at.error());
  auto lock = DestinationLock::acquire(*at, progress, params, note);
  if (!lock) return fail(lock.error());
  return fetch_holding_lock(client, url, *at, size, sha256, progress, params, note);
}

}  // namespace dh

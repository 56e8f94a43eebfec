#include "engine/fetch.hpp"

#include <fmt/format.h>

#include <charconv>
#include <exception>
#include <vector>

#include "engine/segmented.hpp"
#include "engine/sync.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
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

std::string file_name_string(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return "";
  return platform::to_utf8_lossy(name.native());
}

Result<void> write_text_file(const fs::path& path, std::string_view bytes) {
  if (auto w = platform::write_file(path, bytes); !w) return fail(fmt::format("write {}: {}", path_text(path), w.error()));
  return {};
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

Result<void> stream_download(HttpClient& client, const std::string& url, const fs::path& dest, DownloadProgress& progress,
                             const TransferParams& params, std::optional<std::string> validator, StallWatch* stall) {
  const fs::path part = part_path(dest);
  const std::uint64_t have = platform::file_length(part).value_or(0);

  HttpRequest req;
  req.url = url;
  if (have > 0) {
    // The partial file holds the version its record names (the answer that began it, which the
    // probe may not have seen, or no probe answered): that one is asked for.
    if (auto text = platform::read_file(record_path(dest)))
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

  auto on_head = [&](const HttpHead& head) -> bool {
    const long status = head.status;
    if (status == 200) {
      // Whatever the partial file and its record held is replaced: the record goes first, and
      // the version of the new bytes is on disk before the first of them.
      (void)platform::remove_file(record_path(dest));
      auto f = File::open(part, File::Mode::CreateTruncate);
      if (!f) {
        error = fmt::format("create {}: {}", path_text(part), f.error());
        return false;
      }
      file = std::move(*f);
      progress.start_at(0);
      if (auto v = validator_of(head)) write_stream_record(dest, url, head.body_length().value_or(0), *v);
    } else if (status == 206 && have > 0) {
      // Appending is only right when the answer starts exactly where the partial file ends.
      auto cr = head.header("Content-Range");
      auto range = cr ? parse_content_range(*cr) : std::nullopt;
      if (!range || !range->first || *range->first != have) {
        error = fmt::format("GET {}: Content-Range \"{}\" does not match bytes={}-", url, cr.value_or(""), have);
        return false;
      }
      auto f = File::open(part, File::Mode::Append);
      if (!f) {
        error = fmt::format("open {}: {}", path_text(part), f.error());
        return false;
      }
      file = std::move(*f);
      progress.start_at(have);
      // The server vouched that the partial file holds this version: a later run resumes it
      // only while the server still names it.
      if (validator) write_stream_record(dest, url, range->length.value_or(0), *validator);
    } else if (status == 416 && have > 0) {
      // The server says nothing lies at or after `have`. When it names the file's length and
      // the partial file is longer, the partial file is not a prefix of it: start over.
      auto cr = head.header("Content-Range");
      auto range = cr ? parse_content_range(*cr) : std::nullopt;
      if (range && range->length && *range->length < have) {
        (void)platform::remove_file(part);
        (void)platform::remove_file(record_path(dest));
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
    if (stall) {
      stall->add(chunk.size());
      if (stall->stalled()) {
        error = stall->text(url);
        return false;
      }
    }
    if (buffer.size() >= params.write_buffer) {
      if (auto w = file.write(buffer); !w) {
        error = fmt::format("write: {}", w.error());
        // Part of it may be in the file already: writing it again would double those bytes.
        buffer.clear();
        return false;
      }
      buffer.clear();
    }
    return true;
  };

  auto res = client.stream(req, on_head, on_data);
  if (complete) {
    // The partial file may hold what an earlier, killed run wrote but never flushed.
    auto f = File::open(part, File::Mode::Read);
    if (!f) return fail(fmt::format("open {}: {}", path_text(part), f.error()));
    if (auto s = f->sync(); !s) return fail(fmt::format("flush: {}", s.error()));
    return {};
  }
  if (file.is_open() && !buffer.empty()) {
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

Result<std::string> sha256_file(const fs::path& path, DownloadProgress& progress, std::size_t buffer_size) {
  auto f = File::open(path, File::Mode::Read);
  if (!f) return fail(fmt::format("open {}: {}", path_text(path), f.error()));
  if (progress.cancelled.load()) return fail("cancelled");
  platform::Sha256 hash;
  std::vector<char> buffer(buffer_size);
  for (;;) {
    auto n = f->read(buffer);
    if (!n) return fail(fmt::format("read: {}", n.error()));
    if (*n == 0) break;
    hash.update(std::string_view(buffer.data(), *n));
    progress.verified.fetch_add(*n);
    if (progress.cancelled.load()) return fail("cancelled");
  }
  return hash.finish_hex();
}

fs::path artifact_path(std::string_view channel, const Artifact& artifact, const Dirs& dirs) {
  if (artifact.method == "store") {
    std::string base = expand_placeholders(artifact.dest.value_or("{models}"), dirs);
    fs::path folder = join_path(base, ".installer");
    if (platform::create_dirs(folder)) return join_path(folder, artifact.file);
  }
  return join_path(join_path(dirs.cache, channel), artifact.file);
}

bool artifact_present(const fs::path& path, std::optional<std::uint64_t> size, const std::optional<std::string>& sha256) {
  auto len = platform::file_length(path);
  if (!len) return false;
  if (size && *size != *len) return false;
  if (!sha256) return true;
  auto marker = platform::read_file(ok_marker_path(path));
  if (!marker) return false;
  return digest_matches(*marker, *sha256);
}

void remove_partials(const fs::path& dest) {
  (void)platform::remove_file(dest);
  (void)platform::remove_file(part_path(dest));
  (void)platform::remove_file(record_path(dest));
  (void)platform::remove_file(ok_marker_path(dest));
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

// Probes the file and decides the road; drops cached pieces that belong to another file.
Road choose_road(HttpClient& client, const std::string& url, const fs::path& dest, std::optional<std::uint64_t> size,
                 DownloadProgress& progress, const TransferParams& params) {
  std::optional<HeadInfo> head;
  if (auto h = probe_head(client, url, params.head_timeout)) head = *h;

  Road road;
  road.expected = head && head->content_length ? head->content_length : size;
  if (head && head->content_length && size && *head->content_length != *size) remove_partials(dest);
  if (road.expected) progress.total.store(*road.expected);
  if (head) road.validator = head->validator;

  road.segmented = head && road.expected && *road.expected >= params.segment_threshold && head->accepts_ranges;
  if (!road.segmented && platform::file_exists(record_path(dest))) {
    auto text = platform::read_file(record_path(dest));
    auto record = text ? parse_segstate(*text) : std::nullopt;
    if (record && is_stream_record(*record) && record->url == url) {
      // A single stream's partial file of a known version: resumed only while the server names
      // that version, and asked for with it.
      if (record->validator && road.validator && *record->validator != *road.validator) {
        (void)platform::remove_file(part_path(dest));
        (void)platform::remove_file(record_path(dest));
      } else if (record->validator) {
        road.validator = record->validator;
      }
    } else if (record && !is_stream_record(*record) && road.expected && trusted_record(url, dest, *road.expected)) {
      // A partial file with a resume record of ranges has its full length and holes: appending
      // to it as a single stream would take the holes for data. Resume it by ranges.
      road.segmented = true;
    } else {
      // Of another address, unreadable, or ranges that cannot be resumed: start over.
      (void)platform::remove_file(part_path(dest));
      (void)platform::remove_file(record_path(dest));
    }
  }
  return road;
}

}  // namespace

Result<fs::path> fetch_to_file(HttpClient& client, const std::string& url, const fs::path& dest,
                               std::optional<std::uint64_t> size, std::optional<std::string> sha256,
                               DownloadProgress& progress, const TransferParams& params) {
  if (fs::path parent = dest.parent_path(); !parent.empty())
    if (auto m = platform::create_dirs(parent); !m) return fail(fmt::format("mkdir {}: {}", path_text(parent), m.error()));

  if (artifact_present(dest, size, sha256)) {
    std::uint64_t len = platform::file_length(dest).value_or(0);
    progress.total.store(len);
    progress.start_at(len);
    progress.verified.store(len);
    return dest;
  }

  Road road = choose_road(client, url, dest, size, progress, params);
  // One watch over every attempt: retries do not give a stalled server more time.
  StallWatch stall(params);

  // The segmented road hashes the file while it downloads; the single stream leaves it for after.
  std::optional<std::string> digest;
  int changes = 0;
  for (int attempt = 0;;) {
    Result<void> r = road.segmented ? fetch_segmented(client, url, dest, *road.expected, progress, params,
                                                      sha256 ? &digest : nullptr, road.validator, &stall)
                                    : stream_download(client, url, dest, progress, params, road.validator, &stall);
    if (r) break;
    if (progress.cancelled.load()) return fail(r.error());
    if (stall.stalled()) return fail(stall.text(url));
    int n = attempt + 1;
    if (n > params.transfer_retries) return fail(r.error());
    attempt = n;
    if (!sleep_for(params.transfer_backoff * (1 << n), progress.cancelled)) return fail("cancelled");
    if (r.error().starts_with(changed_prefix)) {
      // What is on disk belongs to the file as it was: start over with the file as it is now.
      remove_partials(dest);
      progress.start_at(0);
      road = choose_road(client, url, dest, size, progress, params);
      // A server whose validators differ from answer to answer (several machines behind one
      // name, each naming its own) would never let ranges agree: take the file in one answer.
      if (++changes > 1) road.segmented = false;
    }
  }

  const fs::path part = part_path(dest);
  const std::uint64_t got = platform::file_length(part).value_or(0);
  const std::optional<std::uint64_t> expected = road.expected;
  if (expected && got != *expected) {
    // A longer partial file can never become right by resuming: drop it. A shorter one stays.
    if (got > *expected) {
      (void)platform::remove_file(part);
      (void)platform::remove_file(record_path(dest));
      progress.discarded.store(true);
    }
    return fail(fmt::format("size mismatch: got {} bytes, expected {}", got, *expected));
  }

  if (sha256) {
    if (!digest) {
      progress.verified.store(0);
      Result<std::string> hashed;
      try {
        hashed = sha256_file(part, progress, params.hash_buffer);
      } catch (const std::exception& e) {
        return fail(fmt::format("hash task: {}", e.what()));
      }
      if (!hashed) return fail(hashed.error());
      digest = std::move(*hashed);
    }
    // Both roads return with the partial file flushed to the device: the marker below never
    // vouches for data a crash could still take away.
    if (!digest_matches(*digest, *sha256)) {
      remove_partials(dest);
      progress.discarded.store(true);
      return fail(fmt::format("checksum mismatch for {} (expected {}, got {})", file_name_string(dest), *sha256, *digest));
    }
  } else {
    progress.verified.store(got);
  }

  // The finish, in an order that no crash can turn into a marker beside data it does not
  // describe: the old marker goes first, then the file takes its place (the rename replaces the
  // old one in one step), and the new marker comes last, once the rename is on the disk.
  const fs::path marker = ok_marker_path(dest);
  if (auto r = platform::remove_file(marker); !r && platform::file_exists(marker))
    return fail(fmt::format("finalize {}: {}", path_text(dest), r.error()));
  (void)platform::remove_file(record_path(dest));
  if (auto r = platform::rename_file(part, dest); !r) return fail(fmt::format("finalize {}: {}", path_text(dest), r.error()));
  if (sha256) {
    (void)platform::sync_folder(dest.parent_path().empty() ? fs::path(".") : dest.parent_path());
    (void)write_text_file(marker, *digest);
  }
  return dest;
}

}  // namespace dh

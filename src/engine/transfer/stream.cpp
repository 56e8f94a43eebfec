// The single stream: one GET into the partial file, appended from its length.
#include "engine/transfer/stream.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/transfer/answers.hpp"
#include "engine/transfer/cache_files.hpp"
#include "engine/transfer/failures.hpp"
#include "engine/transfer/resume_record.hpp"
#include "manifest/paths.hpp"

namespace dh {

namespace fs = std::filesystem;
using platform::File;
using platform::HttpClient;
using platform::HttpHead;
using platform::HttpRequest;
using Clock = std::chrono::steady_clock;

namespace {

// One GET of stream_download, from `have` bytes the partial file holds. `slow` is raised when
// the answer was given up for bringing too little (see TransferParams::slow_after); what it
// brought is kept. An answer is given up for trickling only where the next request can go on
// after what it brought (a 206, or a whole answer of a server that names ranges as served), or
// where it brought nothing in the window: cut, a whole answer of a server without ranges would
// start over each time, so only the stall watch ends it.
class StreamAnswer {
 public:
  StreamAnswer(const std::string& url, const CachePlace& at, const StreamStart& start, DownloadProgress& progress,
               const TransferParams& params, std::optional<std::string> validator, StallWatch* stall)
      : url_(url),
        at_(at),
        part_(part_path(at.dest)),
        have_(start.part.value_or(0)),
        part_known_(start.part),
        record_(start.record),
        length_(start.part),
        progress_(progress),
        params_(params),
        validator_(std::move(validator)),
        stall_(stall),
        watch_(params) {
    // Room for one write, or for the rest of a file known to be smaller.
    const std::uint64_t total = progress.total.load();
    const std::uint64_t rest = total > have_ ? total - have_ : params.write_buffer;
    buffer_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(rest, params.write_buffer)));
  }

  Result<void> fetch(HttpClient& client) {
    HttpRequest req = request();
    auto res = client.stream(
        req, [this](const HttpHead& head) { return on_head(head); },
        [this](std::string_view chunk) { return on_data(chunk); });
    return settle(res);
  }

  bool slow = false;

  // What the names hold now (see StreamEnd).
  StreamEnd end() const { return StreamEnd{length_, record_, keepable_}; }

 private:
  // The version a record beside the partial file names is the one the partial file holds (the
  // answer that began it, which the probe may not have seen, or no probe answered): that one is
  // asked for, and appended to only while the server still serves it (another comes whole).
  HttpRequest request() {
    HttpRequest req;
    req.url = url_;
    if (have_ > 0) {
      if (auto record = read_record(at_);
          record && is_stream_record(*record) && records_address(record->url, url_) && record->validator)
        validator_ = record->validator;
      req.headers.emplace_back("Range", fmt::format("bytes={}-", have_));
      if (validator_) req.headers.emplace_back("If-Range", *validator_);
    }
    req.cancel = &progress_.cancelled;
    req.keep_going = [this] { return !trickling(Clock::now()); };
    return req;
  }

  // Gives the answer up when it trickles and what it brought can be kept, or when it brings nothing.
  bool trickling(Clock::time_point now) {
    const SlowWatch::Verdict v = watch_.check(now);
    if (v == SlowWatch::Verdict::ok) return false;
    if (v == SlowWatch::Verdict::slow && !keepable_) {
      watch_.restart(now);
      return false;
    }
    slow = true;
    error_ = watch_.text(url_);
    return true;
  }

  bool on_head(const HttpHead& head) {
    const long status = head.status;
    watch_.start(Clock::now());
    // A whole answer of the version asked for to a range request: this server does not serve
    // ranges, whatever it says.
    const bool ignored_range = have_ > 0 && (!validator_ || validator_of(head) == validator_);
    keepable_ = status == 206 || (status == 200 && announces_ranges(head) && !ignored_range);
    bool go_on = false;
    if (status == 200) {
      go_on = take_whole(head);
    } else if (status == 206 && have_ > 0) {
      go_on = take_rest(head);
    } else if (status == 416 && have_ > 0) {
      take_nothing(head);
    } else {
      error_ = status_failure(url_, status);
    }
    if (!go_on) return false;
    if (progress_.total.load() == 0)
      if (auto b = head.body_length()) progress_.total.store(status == 206 ? *b + have_ : *b);
    return true;
  }

  // 200: whatever the partial file and its record held is replaced. The record goes first, and
  // the version of the new bytes is on disk before the first of them.
  bool take_whole(const HttpHead& head) {
    if (record_) remove_cache_file(at_, ".part.json");
    record_ = false;
    length_ = 0;
    // A partial file known not to be there is made new; else it is emptied once it is known to
    // be this user's.
    const bool fresh = have_ == 0 && !part_known_ && new_part();
    if (!fresh && !open_part(File::Mode::CreateTruncate, "create")) return false;
    progress_.start_at(0);
    if (auto v = validator_of(head)) record_due_ = Due{head.body_length().value_or(0), *v};
    return true;
  }

  // 206: appending is only right when the answer starts exactly where the partial file ends, and
  // is of the version the partial file holds (a server may ignore If-Range).
  bool take_rest(const HttpHead& head) {
    auto range = content_range_of(head);
    if (!range || !range->first || *range->first != have_) {
      error_ = range_mismatch(url_, head.header("Content-Range").value_or(""), fmt::format("{}-", have_));
      return false;
    }
    if (auto now = validator_of(head); validator_ && now && *now != *validator_) {
      error_ = changed_on_server(url_);
      return false;
    }
    if (!open_part(File::Mode::Append, "open")) return false;
    length_ = have_;
    progress_.start_at(have_);
    // The server vouched that the partial file holds this version: a later run resumes it only
    // while the server still names it.
    if (validator_) record_due_ = Due{range->length.value_or(0), *validator_};
    return true;
  }

  // 416: the server says nothing lies at or after `have`. When it names the file's length and
  // the partial file is longer, the partial file is not a prefix of it: start over.
  void take_nothing(const HttpHead& head) {
    auto range = content_range_of(head);
    if (range && range->length && *range->length < have_) {
      drop_partial(at_);
      length_.reset();
      record_ = false;
      error_ = status_failure(url_, head.status);
      return;
    }
    complete_ = true;
  }

  // The partial file made new (it was known not to be there); false when a name is there after all.
  bool new_part() {
    auto f = at_.folder.create(at_.with(".part"), 0644);
    if (!f) return false;
    file_ = std::move(*f);
    return true;
  }

  bool open_part(File::Mode mode, std::string_view verb) {
    auto f = open_cache_file(at_, ".part", mode);
    if (!f) {
      error_ = Error(fmt::format("{} {}: {}", verb, path_text(part_), f.error()), f.error().kind());
      return false;
    }
    file_ = std::move(*f);
    return true;
  }

  bool on_data(std::string_view chunk) {
    if (progress_.cancelled.load()) {
      error_ = cancelled_error();
      return false;
    }
    buffer_.append(chunk);
    progress_.done.fetch_add(chunk.size());
    const auto now = Clock::now();
    watch_.add(chunk.size(), now);
    if (stall_) {
      stall_->add(chunk.size());
      if (stall_->stalled()) {
        error_ = stall_->text(url_);
        return false;
      }
    }
    if (buffer_.size() >= params_.write_buffer) {
      record_first();
      auto w = write_buffer();
      if (!w) {
        error_ = Error(fmt::format("write: {}", w.error()), w.error().kind());
        return false;
      }
    }
    return !trickling(now);
  }

  // The record naming the answer's version, written before the first of its bytes reach the
  // partial file, unless the whole body arrives before any does (then there is nothing to resume
  // by version: the record would go with the finish).
  void record_first() {
    if (record_due_) {
      write_stream_record(at_, url_, record_due_->total, record_due_->validator);
      record_ = true;
    }
    record_due_.reset();
  }

  // The buffer appended to the partial file. Part of it may be in the file already when the
  // write fails: writing it again would double those bytes, and the length is no longer known.
  Result<void> write_buffer() {
    auto w = file_.write(buffer_);
    if (w && length_) {
      *length_ += buffer_.size();
    } else {
      length_.reset();
    }
    buffer_.clear();
    return w;
  }

  // After the answer: what arrived is a contiguous continuation of the partial file and is kept
  // even when the transfer ends early (the next attempt asks for less); a complete body is
  // flushed to the device, so that a checksum marker written for it holds.
  Result<void> settle(const platform::HttpResult<HttpHead>& res) {
    if (complete_) return flush_complete();
    if (file_.is_open() && !buffer_.empty()) {
      if (error_ || !res) record_first();
      if (auto w = write_buffer(); !w && !error_) error_ = Error(fmt::format("write: {}", w.error()), w.error().kind());
    }
    const bool whole = !error_ && res.has_value();
    if (file_.is_open() && whole)
      if (auto s = file_.sync(); !s) error_ = Error(fmt::format("flush: {}", s.error()), s.error().kind());
    if (file_.is_open())
      if (auto c = file_.close(); !c && !error_) error_ = Error(fmt::format("flush: {}", c.error()), c.error().kind());
    // After a failure the names are looked at again.
    if (error_ || !res) length_.reset();
    if (error_) return fail(*error_);
    if (!res) return fail(request_failure(url_, res.error(), progress_.cancelled.load()));
    return {};
  }

  // The partial file may hold what an earlier, killed run wrote but never flushed.
  Result<void> flush_complete() {
    auto f = open_cache_file(at_, ".part", File::Mode::Read);
    if (!f) return fail(f.error().kind(), fmt::format("open {}: {}", path_text(part_), f.error()));
    if (auto s = f->sync(); !s) return fail(s.error().kind(), fmt::format("flush: {}", s.error()));
    return {};
  }

  const std::string& url_;
  const CachePlace& at_;
  const fs::path part_;
  const std::uint64_t have_;
  const std::optional<std::uint64_t> part_known_;  // the partial file's length, when it is there
  bool record_;                                      // a record may lie beside the partial file
  // The partial file's length as this answer leaves it; none when it is not known.
  std::optional<std::uint64_t> length_;
  DownloadProgress& progress_;
  const TransferParams& params_;
  std::optional<std::string> validator_;
  StallWatch* stall_;
  SlowWatch watch_;
  File file_;
  std::string buffer_;
  std::optional<Error> error_;
  bool complete_ = false;  // 416 on a resumed request: nothing is left to fetch
  bool keepable_ = false;  // what the answer brings can be gone on from by a range request
  struct Due {
    std::uint64_t total;
    std::string validator;
  };
  std::optional<Due> record_due_;
};

}  // namespace

Result<void> stream_download(HttpClient& client, const std::string& url, const CachePlace& place,
                             DownloadProgress& progress, const TransferParams& params,
                             std::optional<std::string> validator, StallWatch* stall, const StreamStart* start,
                             StreamEnd* end) {
  StreamStart at = start ? *start : StreamStart{cache_file_length(place, ".part"), true};
  for (;;) {
    StreamAnswer answer(url, place, at, progress, params, validator, stall);
    auto r = answer.fetch(client);
    StreamEnd now = answer.end();
    if (end) *end = now;
    // An answer given up for trickling is asked again at once on a fresh connection (the given-up
    // one is closed) as long as it brought something; one that brought nothing is a failure.
    if (r || !answer.slow || progress.cancelled.load()) return r;
    if (!now.part) now.part = cache_file_length(place, ".part");
    if (now.part.value_or(0) <= at.part.value_or(0)) return r;
    if (stall && stall->stalled()) return fail(stall->text(url));
    at = StreamStart{now.part, now.record};
  }
}

Result<void> stream_download(HttpClient& client, const std::string& url, const fs::path& dest,
                             DownloadProgress& progress, const TransferParams& params,
                             std::optional<std::string> validator, StallWatch* stall, const StreamStart* start,
                             StreamEnd* end) {
  auto at = cache_place(dest);
  if (!at) return fail(at.error());
  return stream_download(client, url, *at, progress, params, std::move(validator), stall, start, end);
}

}  // namespace dh

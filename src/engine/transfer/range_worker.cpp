// One connection of a ranged download: its requests, its answers, its retries and its steals.
#include "engine/transfer/range_worker.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/sync.hpp"
#include "engine/transfer/answers.hpp"
#include "engine/transfer/failures.hpp"
#include "manifest/paths.hpp"
#include "platform/files.hpp"

namespace dh::ranged {

namespace {

using platform::File;
using platform::HttpClient;
using platform::HttpHead;
using platform::HttpRequest;

// Where a claim's writes stand: `done` bytes from `start` are in the file; `cur` is the first
// piece they do not fill.
struct ClaimCursor {
  std::uint64_t start = 0;
  Piece* cur = nullptr;
  std::uint64_t done = 0;
  std::uint64_t at() const { return start + done; }
};

std::uint64_t limit_of(Claim& me) {
  std::lock_guard lock(me.mutex);
  return me.limit;
}

// One request of a claim: the bytes from where its writes stand up to `end`, written at their
// place in the partial file as they come, in buffers of write_buffer bytes. Failures and the
// trickle rule end it with `error` set; what it brought before stays written and marked.
class RangeAnswer {
 public:
  RangeAnswer(Run& run, Claim& me, ClaimCursor& at, std::uint64_t end)
      : run_(run), me_(me), at_(at), from_(at.at()), end_(end), watch_(run.params) {
    buffer_.reserve(run.params.write_buffer);
  }

  void fetch(HttpClient& client) {
    HttpRequest req = request();
    sent_ = Clock::now();
    mark_asked(sent_);
    auto res = client.stream(
        req, [this](const HttpHead& head) { return on_head(head); },
        [this](std::string_view chunk) { return on_data(chunk); });
    mark_answered(false);
    settle(res);
  }

  std::optional<Error> error;
  bool slow = false;  // given up for bringing too little (TransferParams::slow_after)
  // Asked straight at the address the origin led to, which no longer serves it (its signature
  // expired): the origin is asked again at once, no failure counted.
  bool lead_expired = false;
  bool full = false;  // the claim's end was reached: the rest of the answer is not read
  Clock::time_point sent() const { return sent_; }
  Clock::time_point answered() const { return answered_; }

 private:
  HttpRequest request() {
    HttpRequest req;
    asked_ = run_.lead();
    req.url = asked_.empty() ? run_.url : asked_;
    req.headers.emplace_back("Range", fmt::format("bytes={}-{}", from_, end_));
    if (run_.validator) req.headers.emplace_back("If-Range", *run_.validator);
    req.cancel = &me_.cancel;
    // Every answer read is a range: whatever it brought is kept when it is given up.
    req.keep_going = [this] { return !trickles(Clock::now()); };
    return req;
  }

  bool trickles(Clock::time_point now) {
    if (watch_.check(now) == SlowWatch::Verdict::ok) return false;
    slow = true;
    error = watch_.text(run_.url);
    return true;
  }

  void mark_asked(Clock::time_point at) {
    std::lock_guard lock(me_.mutex);
    me_.asked = at;
  }

  void mark_answered(bool answered_now) {
    std::lock_guard lock(me_.mutex);
    me_.asked = {};
    if (answered_now) me_.flowing = Clock::now();
  }

  bool on_head(const HttpHead& head) {
    answered_ = Clock::now();
    watch_.start(answered_);
    const Clock::rep wait = (answered_ - sent_).count();
    for (Clock::rep seen = run_.longest_wait.load();
         wait > seen && !run_.longest_wait.compare_exchange_weak(seen, wait);) {
    }
    mark_answered(true);
    if (!asked_.empty() && head.status != 206 && head.status != 200) {
      run_.forget_lead(asked_);
      lead_expired = expired(head.status);
    } else if (asked_.empty() && head.status == 206) {
      if (std::string lead = lead_of(run_.url, head); !lead.empty()) run_.lead_to(std::move(lead));
    }
    if (auto refused = judge(head)) {
      error = std::move(*refused);
      return false;
    }
    auto f = open_cache_file(run_.at, ".part", File::Mode::WriteExisting);
    if (!f) {
      error = Error(fmt::format("open {}: {}", path_text(run_.part), f.error()), f.error().kind());
      return false;
    }
    file_ = std::move(*f);
    return true;
  }

  // How a signed address that has run out answers.
  static bool expired(long status) { return status == 401 || status == 403 || status == 404 || status == 410; }

  // Why the answer's bytes cannot be written at the asked place, none when they can.
  std::optional<Error> judge(const HttpHead& head) {
    const auto now = validator_of(head);
    const bool other_version = run_.validator && now && *now != *run_.validator;
    // A whole answer to an If-Range request naming another version: the file changed.
    if (head.status == 200) return other_version ? changed_on_server(run_.url) : ignored_range();
    if (head.status != 206) return status_failure(run_.url, head.status);
    // The answer must start where asked, else its bytes would land at the wrong place. One that
    // runs on past the asked end is read only as far as asked.
    auto range = content_range_of(head);
    if (!range || !range->first || *range->first != from_ || (range->length && *range->length != run_.total))
      return range_mismatch(run_.url, head.header("Content-Range").value_or(""), fmt::format("{}-{}", from_, end_));
    // A server that ignores If-Range answers with another version's bytes: never joined.
    if (other_version) return changed_on_server(run_.url);
    allowed_ = *range->last - *range->first + 1;
    return std::nullopt;
  }

  bool on_data(std::string_view chunk) {
    if (run_.halted()) {
      error = cancelled_error();
      return false;
    }
    // Bytes past the answer's own range, or past the claim's end (another connection may
    // have taken over the rest), are not read.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), allowed_ - received_));
    {
      std::lock_guard lock(me_.mutex);
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, me_.limit > me_.pos ? me_.limit - me_.pos : 0));
      me_.pos += n;
    }
    received_ += n;
    run_.progress.done.fetch_add(n);
    run_.stall.add(n);
    buffer_.append(chunk.substr(0, n));
    if (buffer_.size() >= run_.params.write_buffer && !write_buffer()) return false;
    if (n < chunk.size()) {
      full = true;
      return false;
    }
    const auto now = Clock::now();
    watch_.add(n, now);
    return !trickles(now);
  }

  // Writes the buffer; a failure takes its bytes back from the progress (part of them may be in
  // the file, but none is marked: the next request asks again).
  bool write_buffer() {
    const std::uint64_t pending = buffer_.size();
    if (auto w = flush_buffer(); !w) {
      if (!error) error = w.error();
      subtract_done(run_.progress, pending);
      buffer_.clear();
      return false;
    }
    return true;
  }

  Result<void> flush_buffer() {
    if (buffer_.empty()) return {};
    const std::uint64_t at = at_.at();
    if (auto w = file_.pwrite(buffer_, at); !w) return fail(w.error().kind(), fmt::format("write: {}", w.error()));
    // Write-back starts now, so the record writer's flushes find little left to do.
    (void)file_.start_writeback(at, buffer_.size());
    at_.done += buffer_.size();
    // Only bytes that are in the file are marked; the record writer and the hash read the marks.
    mark_written(at_.cur, at_.at());
    run_.written.fetch_add(buffer_.size());
    run_.wrote.set(0);
    buffer_.clear();
    return {};
  }

  // After the answer: what arrived before an early end is valid data of this range and is kept;
  // bytes taken but not written are the claim's to ask for again.
  void settle(const platform::HttpResult<HttpHead>& res) {
    if (file_.is_open()) {
      (void)write_buffer();
      if (auto c = file_.close(); !c && !error) error = Error(fmt::format("flush: {}", c.error()), c.error().kind());
    }
    std::uint64_t end_now;
    {
      std::lock_guard lock(me_.mutex);
      me_.pos = at_.at();
      end_now = me_.limit;
    }
    reached_end_ = at_.at() >= end_now;
    // No answer at all from the address the origin led to: the origin is asked next.
    if (!asked_.empty() && !res && answered_ == Clock::time_point{} && !run_.halted() && !me_.cancel.load())
      run_.forget_lead(asked_);
    if (!error && !res && !full && !(reached_end_))
      error = request_failure(run_.url, res.error(), run_.halted() || me_.cancel.load());
  }

 public:
  bool reached_end() const { return !error && reached_end_; }

 private:
  Run& run_;
  Claim& me_;
  ClaimCursor& at_;
  const std::uint64_t from_, end_;
  File file_;
  std::string buffer_;
  std::uint64_t received_ = 0;  // body bytes of this answer that were kept
  std::uint64_t allowed_ = 0;   // body bytes the answer's Content-Range announced
  Clock::time_point sent_{}, answered_{};
  std::string asked_;  // the address the origin led to, when the request went straight there
  SlowWatch watch_;
  bool reached_end_ = false;
};

// After a failed answer: ends the claim with the failure, or pauses before the next request.
// Failures are counted at the piece they happened in, whatever earlier rounds brought, so a
// server that sends a little and then stalls cannot keep a range going for ever. Empty when the
// claim goes on.
std::optional<Result<void>> after_failure(Run& run, Claim& me, const ClaimCursor& at, const Error& error) {
  if (run.halted()) return fail(error);
  if (error.is(ErrorKind::no_range)) {
    run.halt(Run::no_range, error);
    return fail(error);
  }
  if (error.is(ErrorKind::changed)) {
    run.halt(Run::changed, error);
    return fail(error);
  }
  // A full volume ends every connection: none of them could write what it brings.
  if (error.is(ErrorKind::no_space)) {
    run.halt(Run::full, error);
    return fail(error);
  }
  if (at.at() >= limit_of(me)) return Result<void>{};  // the rest went to another connection meanwhile
  Piece* p = at.cur;
  while (p && p->end.load(std::memory_order_acquire) < at.at()) p = p->next.load(std::memory_order_acquire);
  if (!p) return fail(error);
  if (++p->failures > run.params.range_retries) return fail(error);
  if (run.stall.stalled()) {
    run.halt(Run::stalled, run.stall.text(run.url));
    return fail(run.stall.text(run.url));
  }
  auto deadline = Clock::now() + run.params.range_backoff * (1 << std::min(p->failures, 20));
  // The pause ends early when the run stops, or when another connection took all that was left.
  if (!sleep_until_polling(deadline, [&] { return run.halted() || me.cancel.load(); }) && run.halted())
    return fail(cancelled_error());
  return std::nullopt;
}

// Fetches the claim's bytes, asking again for the rest after an early end, with pauses between
// failures. `want` grows when requests wait long for their answers compared with the time their
// bodies take, so that a distant server is asked less often.
Result<void> fetch_claim(HttpClient& client, Run& run, Claim& me, std::uint64_t& want) {
  ClaimCursor at;
  {
    std::lock_guard lock(run.mutex);
    at.start = me.start;
    at.cur = me.first;
  }
  for (;;) {
    const std::uint64_t end_excl = limit_of(me);
    if (at.at() >= end_excl) return {};
    const std::uint64_t before = at.done;
    RangeAnswer answer(run, me, at, end_excl - 1);
    answer.fetch(client);
    const bool advanced = at.done > before;
    if (answer.reached_end()) {
      const auto now = Clock::now();
      if (answer.answered() != Clock::time_point{} &&
          (answer.answered() - answer.sent()) * 16 > now - answer.answered())
        want = std::min(want * 2, run.params.piece_size * 16);
      return {};
    }
    if (answer.lead_expired && !run.halted()) continue;
    // An answer given up for trickling is asked again at once, on a fresh connection (the
    // given-up one is closed), as long as it brought something.
    if (answer.slow && advanced && !run.halted()) continue;
    if (!answer.error) {
      // The answer ended before the range was full (a shorter range, or a body cut short
      // cleanly): ask again for the rest. Only a round that brought nothing counts as a failure.
      if (advanced) continue;
      answer.error = answer_failure(run.url, "the answer ended before its range was complete");
    }
    if (auto end = after_failure(run, me, at, *answer.error)) return std::move(*end);
  }
}

}  // namespace

Result<void> range_worker(HttpClient& client, Run& run, Claim& me, std::uint64_t& failed_at) {
  std::uint64_t want = std::max<std::uint64_t>(run.params.piece_size, 1);
  const auto idle_poll = std::clamp<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(run.params.steal_after / 8), std::chrono::milliseconds(10),
      std::chrono::milliseconds(250));
  for (;;) {
    const std::uint64_t seen = run.moved.version();
    if (!run.steal(me, true) && !run.take(want, me) && !run.steal(me)) {
      if (run.halted()) return fail(cancelled_error());
      if (!run.busy()) return {};
      (void)run.moved.wait_changed(seen, {}, idle_poll);
      continue;
    }
    {
      std::lock_guard lock(run.mutex);
      failed_at = me.start;
    }
    auto r = fetch_claim(client, run, me, want);
    run.release(me, !r);
    if (!r) return r;
  }
}

}  // namespace dh::ranged

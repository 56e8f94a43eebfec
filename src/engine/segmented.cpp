#include "engine/segmented.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "engine/concurrency.hpp"
#include "engine/sync.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json_text.hpp"
#include "platform/utf8.hpp"

namespace dh {

namespace fs = std::filesystem;
using platform::File;
using platform::HttpClient;
using platform::HttpError;
using platform::HttpHead;
using platform::HttpRequest;
using Clock = std::chrono::steady_clock;

// A connection that brings less than a connection's share divided by this is far slower than
// the others: it is taken over whenever another connection is free.
constexpr double slow_ratio = 8.0;

std::vector<Segment> plan_segments(std::uint64_t total, std::uint64_t unit, unsigned max_segments) {
  std::vector<Segment> segs;
  if (total == 0) return segs;
  std::uint64_t count = unit == 0 ? max_segments : total / unit;
  count = std::clamp<std::uint64_t>(count, 2, std::max(2u, max_segments));
  const std::uint64_t seg = (total + count - 1) / count;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t start = i * seg;
    if (start >= total) break;
    segs.push_back({start, std::min(total, (i + 1) * seg) - 1, 0});
  }
  return segs;
}

std::string segstate_text(const SegState& state) {
  std::string out = fmt::format("{{\"url\":{},\"total\":{},\"segs\":[", to_text(json(state.url)), state.total);
  for (std::size_t i = 0; i < state.segs.size(); ++i) {
    const Segment& s = state.segs[i];
    out += fmt::format("{}[{},{},{}]", i ? "," : "", s.start, s.end, s.done);
  }
  out += "]";
  if (state.validator) out += fmt::format(",\"validator\":{}", to_text(json(*state.validator)));
  out += "}";
  return out;
}

std::optional<std::vector<Segment>> read_segs(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<Segment> segs;
  for (const json& item : value) {
    if (!item.is_array() || item.size() != 3) return std::nullopt;
    for (const json& n : item)
      if (!n.is_number_unsigned()) return std::nullopt;
    segs.push_back({item[0].get<std::uint64_t>(), item[1].get<std::uint64_t>(), item[2].get<std::uint64_t>()});
  }
  return segs;
}

std::optional<SegState> parse_segstate(std::string_view text) {
  // The JSON library's lexer takes a NUL byte for the end of the text and would accept whatever
  // follows it; a NUL can stand nowhere in JSON text.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // Duplicate keys of the record object make it invalid; nlohmann would keep the last one.
  bool duplicate = false;
  std::set<std::string> top_keys;
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string())
      if (!top_keys.insert(parsed.get<std::string>()).second) duplicate = true;
    return true;
  };
  json j;
  try {
    j = json::parse(text.begin(), text.end(), callback);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (duplicate) return std::nullopt;
  const json *url, *total, *segs, *validator = nullptr;
  if (j.is_object()) {
    auto u = j.find("url"), t = j.find("total"), s = j.find("segs");
    if (u == j.end() || t == j.end() || s == j.end()) return std::nullopt;
    url = &*u;
    total = &*t;
    segs = &*s;
    if (auto v = j.find("validator"); v != j.end()) validator = &*v;
  } else if (j.is_array() && j.size() == 3) {
    url = &j[0];
    total = &j[1];
    segs = &j[2];
  } else {
    return std::nullopt;
  }
  if (!url->is_string() || !total->is_number_unsigned()) return std::nullopt;
  // The validator goes back to the server as a header value: visible characters only.
  if (validator) {
    if (!validator->is_string()) return std::nullopt;
    for (unsigned char c : validator->get_ref<const std::string&>())
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  auto list = read_segs(*segs);
  if (!list) return std::nullopt;
  SegState st{url->get<std::string>(), total->get<std::uint64_t>(), std::move(*list), std::nullopt};
  if (validator) st.validator = validator->get<std::string>();
  return st;
}

namespace {

// Segments that cover 0 .. total-1 in order, without gaps or overlaps.
bool tiles(const SegState& st) {
  if (st.total == 0 || st.segs.empty()) return false;
  std::uint64_t next = 0;
  for (const Segment& s : st.segs) {
    if (s.start != next || s.end < s.start || s.end >= st.total) return false;
    next = s.end + 1;
  }
  return next == st.total;
}

// A byte range [start, end] of the partial file, inclusive.
struct Span {
  std::uint64_t start = 0, end = 0;
  bool complete = false;
  std::uint64_t length() const { return end - start + 1; }
};

// The record's state cut for this run, in offset order: the bytes it claims as complete spans,
// the missing ones as pieces of `piece` bytes (a quarter of that over the last `workers` pieces'
// worth, so that the connections end close together). Every lane start begins a span.
std::vector<Span> cut_pieces(const SegState& st, const std::vector<std::uint64_t>& lane_starts, std::uint64_t piece,
                             std::size_t workers) {
  std::vector<Span> spans;
  auto add = [&](std::uint64_t a, std::uint64_t b, bool complete) {
    for (std::uint64_t lane : lane_starts) {
      if (lane <= a || lane > b) continue;
      spans.push_back({a, lane - 1, complete});
      a = lane;
    }
    spans.push_back({a, b, complete});
  };
  std::uint64_t missing = 0;
  for (const Segment& s : st.segs) {
    const std::uint64_t d = std::min(s.done, s.length());
    if (d > 0) add(s.start, s.start + d - 1, true);
    if (d < s.length()) {
      add(s.start + d, s.end, false);
      missing += s.length() - d;
    }
  }
  const std::uint64_t tail = piece > UINT64_MAX / std::max<std::size_t>(workers, 1) ? UINT64_MAX : piece * workers;
  const std::uint64_t small = std::max<std::uint64_t>(piece / 4, 1);
  std::vector<Span> out;
  for (const Span& span : spans) {
    if (span.complete) {
      out.push_back(span);
      continue;
    }
    for (std::uint64_t at = span.start;;) {
      const std::uint64_t size = missing <= tail ? small : piece;
      const std::uint64_t end = span.end - at < size ? span.end : at + size - 1;
      out.push_back({at, end, false});
      missing -= end - at + 1;
      if (end == span.end) break;
      at = end + 1;
    }
  }
  return out;
}

// A byte range of the partial file with one writer at a time. The pieces form a list in offset
// order; when a connection takes over the end of another's range, the piece there is split in
// two. Readers without the run's lock (the writer of the piece, the hash) follow `next` and read
// `end` with acquire: a split links the new piece before it lowers `end`.
struct Piece {
  Piece(std::uint64_t s, std::uint64_t e) : start(s), end(e) {}
  const std::uint64_t start;
  std::atomic<std::uint64_t> end;         // inclusive; lowered by a split (under Run::mutex)
  std::atomic<std::uint64_t> written{0};  // bytes from start that are in the file; set by its writer
  std::atomic<Piece*> next{nullptr};      // changed by a split (under Run::mutex)
  bool taken = false;                     // handed to a connection (complete ones count as taken); under Run::mutex
  int failures = 0;                       // failed requests at this piece; by its writer only
  std::uint64_t length() const { return end.load(std::memory_order_acquire) - start + 1; }
  bool complete() const { return written.load(std::memory_order_acquire) >= length(); }
};

// What one connection fetches: the bytes from `pos` up to (not including) `limit`. The owner
// moves pos as bytes arrive; another connection that takes over the rest lowers limit. Both
// under `mutex`, which is taken after Run::mutex when both are held.
struct Claim {
  std::mutex mutex;
  std::uint64_t pos = 0;
  std::uint64_t limit = 0;
  std::uint64_t since_pos = 0;  // pos when the claim was taken, or last split
  Clock::time_point since{};    // when it was taken, or last split
  Clock::time_point asked{};    // when its request was sent, while it waits for the answer
  Clock::time_point flowing{};  // when the answer being read began
  // Since when the claim's speed is measured: its start or last split, or its answer's start
  // when that came later (waiting for an answer is not slowness; see `asked`).
  Clock::time_point measured_from() const { return std::max(since, flowing); }

  // Under Run::mutex:
  bool active = false;
  bool failed = false;
  std::uint64_t start = 0;  // the claim's first byte; read by its owner
  Piece* first = nullptr;   // the piece holding start
  // Ends the owner's request: the run stops, or another connection took all that was left.
  std::atomic<bool> cancel{false};
};

struct Run {
  enum Stop : int { none = 0, no_range, changed, stalled };

  Run(const std::string& url, const CachePlace& at, std::uint64_t total, DownloadProgress& progress,
      const TransferParams& params, StallWatch& stall)
      : url(url), at(at), part(part_path(at.dest)), total(total), progress(progress), params(params), stall(stall) {}

  const std::string& url;
  const CachePlace& at;  // the partial file and its record are reached through its folder
  fs::path part;
  std::uint64_t total;
  DownloadProgress& progress;
  const TransferParams& params;
  StallWatch& stall;
  std::optional<std::string> validator;  // sent as If-Range
  std::size_t workers = 0;
  Clock::time_point started = Clock::now();

  std::mutex mutex;          // hands out and splits pieces; guards the claims' shared fields
  std::deque<Piece> pieces;  // owns them; only appended to, so pointers stay valid
  Piece* head = nullptr;
  Piece* cursor = nullptr;   // no untaken piece before it
  std::uint64_t untaken = 0; // missing bytes not yet handed out
  std::vector<std::unique_ptr<Claim>> claims;  // one per connection, made before they start

  std::uint64_t missing = 0;               // bytes this run has to write
  std::atomic<std::uint64_t> written{0};  // bytes written by this run
  // The longest time an answer of this run took to begin: a request waiting less than twice as
  // long is still on its way, not stuck.
  std::atomic<Clock::rep> longest_wait{0};
  double finished_rate = 0;  // smoothed rate of the claims that ended well; under mutex
  Watch<int> wrote;                        // bumped after every write; closed when the run ends
  Watch<int> moved;                        // bumped when a claim ends or is split
  std::atomic<int> stop{none};
  std::string stop_text;                   // of the first stop; under mutex
  std::atomic<bool> stop_writer{false};
  std::atomic<bool> stop_hash{false};
  std::optional<std::string> flush_error;  // of the writer's last flush; read after it ended

  bool halted() const { return progress.cancelled.load() || stop.load() != none; }

  // Ends every request of the run; the first reason is kept.
  void halt(Stop why, std::string text) {
    {
      std::lock_guard lock(mutex);
      if (stop.load() == none) {
        stop_text = std::move(text);
        stop.store(why);
      }
      for (auto& c : claims) c->cancel.store(true);
    }
    moved.set(0);
  }
  void abort_all() {
    std::lock_guard lock(mutex);
    for (auto& c : claims) c->cancel.store(true);
  }

  void begin(Claim& c, Piece* first, std::uint64_t from, std::uint64_t limit) {
    std::lock_guard lock(c.mutex);
    c.active = true;
    c.failed = false;
    c.start = from;
    c.first = first;
    c.cancel.store(false);
    c.pos = c.since_pos = from;
    c.limit = limit;
    c.since = Clock::now();
    c.asked = {};
    c.flowing = {};
  }

  // The next free pieces in offset order, as many consecutive ones as fit in `want` bytes (at
  // least one), and near the end no more than a share of what is left.
  bool take(std::uint64_t want, Claim& c) {
    std::lock_guard lock(mutex);
    while (cursor && cursor->taken) cursor = cursor->next.load();
    if (!cursor || halted()) return false;
    const std::uint64_t cap = std::min(want, std::max<std::uint64_t>(untaken / (2 * workers), 1));
    Piece* first = cursor;
    Piece* last = cursor;
    std::uint64_t bytes = first->length();
    for (Piece* n = last->next.load(); n && !n->taken && bytes + n->length() <= cap; n = n->next.load()) {
      bytes += n->length();
      last = n;
    }
    for (Piece* p = first;; p = p->next.load()) {
      p->taken = true;
      if (p == last) break;
    }
    untaken -= bytes;
    cursor = last->next.load();
    begin(c, first, first->start, last->end.load() + 1);
    return true;
  }

  // With no free piece left: takes over the end of the busy claim that would end last, split so
  // that both end about together (by its speed against the run's speed per connection). A claim
  // that brings nothing loses all it has left, and its request ends. With only_slow, only a claim
  // that brings far less than a connection's share is taken over (before free pieces are taken,
  // so a trickling answer does not hold its range until the end). A claim that was split is
  // measured afresh from the split on, so one that keeps trickling is taken over again and
  // again; what a far slower one would keep is taken too once it is too small to matter.
  bool steal(Claim& me, bool only_slow = false) {
    std::lock_guard lock(mutex);
    if (halted()) return false;
    const auto now = Clock::now();
    auto seconds = [](Clock::duration d) { return std::max(std::chrono::duration<double>(d).count(), 1e-3); };
    // A connection's share: the run's rate per connection, or what ranges took when they were
    // at work (once the others are done, the run's rate falls with the time that passes).
    const double per_connection =
        std::max({1.0, static_cast<double>(written.load()) / seconds(now - started) / static_cast<double>(workers),
                  finished_rate});
    const Clock::duration patience = 2 * Clock::duration(longest_wait.load());
    auto far_slower = [&](double rate) { return rate * slow_ratio < per_connection; };
    Claim* victim = nullptr;
    double latest = -1;
    for (auto& c : claims) {
      if (c.get() == &me || !c->active || c->failed) continue;
      std::lock_guard cl(c->mutex);
      if (now - c->measured_from() < params.steal_after || c->limit <= c->pos) continue;
      // A server slower to answer than steal_after would otherwise see every request taken over
      // before its answer begins, and the download would never end.
      if (c->asked != Clock::time_point{} && now - c->asked < patience) continue;
      const double rate = static_cast<double>(c->pos - c->since_pos) / seconds(now - c->measured_from());
      if (only_slow && !far_slower(rate)) continue;
      const double left = static_cast<double>(c->limit - c->pos);
      const double ends_in = rate > 0 ? left / rate : std::numeric_limits<double>::infinity();
      if (ends_in > latest) {
        latest = ends_in;
        victim = c.get();
      }
    }
    if (!victim) return false;

    std::lock_guard vl(victim->mutex);
    const std::uint64_t left = victim->limit - victim->pos;
    const double rate =
        static_cast<double>(victim->pos - victim->since_pos) / seconds(now - victim->measured_from());
    auto keep = static_cast<std::uint64_t>(static_cast<double>(left) * (rate / (rate + per_connection)));
    const std::uint64_t least = std::max<std::uint64_t>(params.steal_min, 1);
    if (far_slower(rate)) {
      if (keep < least) keep = 0;
    } else if (keep > 0 && left - keep < least) {
      return false;
    }
    if (keep >= left) return false;
    const std::uint64_t split = victim->pos + keep;
    const std::uint64_t limit = victim->limit;

    Piece* x = victim->first;
    while (x->end.load() < split) x = x->next.load();
    Piece* mine = x;
    if (x->start != split) {
      Piece& y = pieces.emplace_back(split, x->end.load());
      y.taken = true;
      y.next.store(x->next.load(), std::memory_order_release);
      x->next.store(&y, std::memory_order_release);
      x->end.store(split - 1, std::memory_order_release);
      mine = &y;
    }
    victim->limit = split;
    victim->since = now;
    victim->since_pos = victim->pos;
    if (keep == 0) victim->cancel.store(true);
    begin(me, mine, split, limit);
    return true;
  }

  void release(Claim& c, bool failed) {
    {
      std::lock_guard lock(mutex);
      std::lock_guard cl(c.mutex);
      // How fast a connection brings a range when it works: the measure of "far slower".
      const double secs = std::chrono::duration<double>(Clock::now() - c.measured_from()).count();
      if (c.active && !failed && c.pos > c.since_pos && secs > 0) {
        const double rate = static_cast<double>(c.pos - c.since_pos) / secs;
        finished_rate = finished_rate == 0 ? rate : 0.75 * finished_rate + 0.25 * rate;
      }
      c.active = false;
      c.failed = failed;
    }
    moved.set(0);
  }

  bool busy() {
    std::lock_guard lock(mutex);
    for (auto& c : claims)
      if (c->active) return true;
    return false;
  }

  // The pieces' bounds and marks in offset order, read under the lock so that no split is half seen.
  struct Mark {
    std::uint64_t start, end, written;
  };
  std::vector<Mark> marks() {
    std::lock_guard lock(mutex);
    std::vector<Mark> out;
    for (Piece* p = head; p; p = p->next.load())
      out.push_back({p->start, p->end.load(), p->written.load(std::memory_order_acquire)});
    return out;
  }
};

void subtract_done(DownloadProgress& p, std::uint64_t n) {
  std::uint64_t cur = p.done.load();
  while (!p.done.compare_exchange_weak(cur, cur >= n ? cur - n : 0)) {
  }
}

// The pieces from `cur` on now hold every byte before `pos`.
void mark_written(Piece*& cur, std::uint64_t pos) {
  while (cur && cur->end.load(std::memory_order_acquire) < pos) {
    cur->written.store(cur->length(), std::memory_order_release);
    cur = cur->next.load(std::memory_order_acquire);
  }
  if (cur && pos > cur->start) cur->written.store(pos - cur->start, std::memory_order_release);
}

// Fetches the claim's bytes, asking again for the rest after an early end, with pauses between
// failures. Failures are counted at the piece they happened in, whatever earlier rounds brought,
// so a server that sends a little and then stalls cannot keep a range going for ever. `want`
// grows when requests wait long for their answers compared with the time their bodies take, so
// that a distant server is asked less often.
Result<void> fetch_claim(HttpClient& client, Run& run, Claim& me, std::uint64_t& want) {
  std::uint64_t start;
  Piece* cur;
  {
    std::lock_guard lock(run.mutex);
    start = me.start;
    cur = me.first;
  }
  std::uint64_t done = 0;  // bytes from start in the file
  auto limit_now = [&] {
    std::lock_guard lock(me.mutex);
    return me.limit;
  };
  for (;;) {
    const std::uint64_t end_excl = limit_now();
    if (start + done >= end_excl) return {};
    const std::uint64_t before = done;
    const std::uint64_t from = start + done;
    const std::uint64_t end = end_excl - 1;

    HttpRequest req;
    req.url = run.url;
    req.headers.emplace_back("Range", fmt::format("bytes={}-{}", from, end));
    if (run.validator) req.headers.emplace_back("If-Range", *run.validator);
    req.cancel = &me.cancel;

    File file;
    std::string buffer;
    buffer.reserve(run.params.write_buffer);
    std::uint64_t received = 0;  // body bytes of this answer that were kept
    std::uint64_t allowed = 0;   // body bytes the answer's Content-Range announced
    bool full = false;           // the claim's end was reached: the rest of the answer is not read
    std::optional<std::string> error;
    const auto sent = Clock::now();
    Clock::time_point answered{};
    bool slow = false;  // given up for bringing too little (TransferParams::slow_after)
    SlowWatch watch(run.params);
    // Every answer read is a range: whatever it brought is kept when it is given up.
    req.keep_going = [&] {
      if (watch.check(Clock::now()) == SlowWatch::Verdict::ok) return true;
      slow = true;
      error = watch.text(run.url);
      return false;
    };
    auto answer_began = [&](bool answered_now) {
      std::lock_guard lock(me.mutex);
      me.asked = {};
      if (answered_now) me.flowing = Clock::now();
    };
    {
      std::lock_guard lock(me.mutex);
      me.asked = sent;
    }

    auto flush_buffer = [&]() -> Result<void> {
      if (buffer.empty()) return {};
      const std::uint64_t at = start + done;
      if (auto w = file.pwrite(buffer, at); !w) return fail(fmt::format("write: {}", w.error()));
      // Write-back starts now, so the record writer's flushes find little left to do.
      (void)file.start_writeback(at, buffer.size());
      done += buffer.size();
      // Only bytes that are in the file are marked; the record writer and the hash read the marks.
      mark_written(cur, start + done);
      run.written.fetch_add(buffer.size());
      run.wrote.set(0);
      buffer.clear();
      return {};
    };

    auto on_head = [&](const HttpHead& head) -> bool {
      answered = Clock::now();
      watch.start(answered);
      const Clock::rep wait = (answered - sent).count();
      for (Clock::rep seen = run.longest_wait.load(); wait > seen && !run.longest_wait.compare_exchange_weak(seen, wait);) {
      }
      answer_began(true);
      if (head.status == 200) {
        // A whole answer to an If-Range request naming another version: the file changed.
        auto now = validator_of(head);
        if (run.validator && now && *now != *run.validator) {
          error = fmt::format("{}{} changed on the server", changed_prefix, run.url);
        } else {
          error = "no-range: server ignored Range";
        }
        return false;
      }
      if (head.status != 206) {
        error = fmt::format("GET {}: HTTP {}", run.url, head.status);
        return false;
      }
      // The answer must start where asked, else its bytes would land at the wrong place. One that
      // runs on past the asked end is read only as far as asked.
      auto cr = head.header("Content-Range");
      auto range = cr ? parse_content_range(*cr) : std::nullopt;
      if (!range || !range->first || *range->first != from || (range->length && *range->length != run.total)) {
        error = fmt::format("GET {}: Content-Range \"{}\" does not match bytes={}-{}", run.url, cr.value_or(""), from,
                            end);
        return false;
      }
      // A server that ignores If-Range answers with another version's bytes: never joined.
      if (auto now = validator_of(head); run.validator && now && *now != *run.validator) {
        error = fmt::format("{}{} changed on the server", changed_prefix, run.url);
        return false;
      }
      allowed = *range->last - *range->first + 1;
      auto f = open_cache_file(run.at, ".part", File::Mode::WriteExisting);
      if (!f) {
        error = fmt::format("open {}: {}", path_text(run.part), f.error());
        return false;
      }
      file = std::move(*f);
      return true;
    };

    auto on_data = [&](std::string_view chunk) -> bool {
      if (run.halted()) {
        error = "cancelled";
        return false;
      }
      // Bytes past the answer's own range, or past the claim's end (another connection may
      // have taken over the rest), are not read.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), allowed - received));
      {
        std::lock_guard lock(me.mutex);
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, me.limit > me.pos ? me.limit - me.pos : 0));
        me.pos += n;
      }
      received += n;
      run.progress.done.fetch_add(n);
      run.stall.add(n);
      buffer.append(chunk.substr(0, n));
      if (buffer.size() >= run.params.write_buffer) {
        if (auto w = flush_buffer(); !w) {
          error = w.error();
          // Part of it may be in the file, but none of it is marked: the next request asks again.
          subtract_done(run.progress, buffer.size());
          buffer.clear();
          return false;
        }
      }
      if (n < chunk.size()) {
        full = true;
        return false;
      }
      const auto now = Clock::now();
      watch.add(n, now);
      if (watch.check(now) != SlowWatch::Verdict::ok) {
        slow = true;
        error = watch.text(run.url);
        return false;
      }
      return true;
    };

    auto res = client.stream(req, on_head, on_data);
    answer_began(false);
    if (file.is_open()) {
      // What arrived before an early end is valid data of this range: keep it.
      const std::uint64_t pending = buffer.size();
      if (auto w = flush_buffer(); !w) {
        if (!error) error = w.error();
        subtract_done(run.progress, pending);
        buffer.clear();
      }
      if (auto c = file.close(); !c && !error) error = fmt::format("flush: {}", c.error());
    }
    std::uint64_t end_now;
    {
      // Bytes taken but not written are this claim's to ask for again.
      std::lock_guard lock(me.mutex);
      me.pos = start + done;
      end_now = me.limit;
    }
    const bool advanced = done > before;

    if (!error && start + done >= end_now) {
      const auto now = Clock::now();
      if (answered != Clock::time_point{} && (answered - sent) * 16 > now - answered)
        want = std::min(want * 2, run.params.piece_size * 16);
      return {};
    }
    if (!error && !res && !full) {
      switch (res.error().stage) {
        case HttpError::Stage::Send: error = fmt::format("GET {}: {}", run.url, res.error().text); break;
        case HttpError::Stage::Body: error = fmt::format("read {}: {}", run.url, res.error().text); break;
        case HttpError::Stage::Aborted:
          error = run.halted() || me.cancel.load() ? std::string("cancelled")
                                                   : fmt::format("read {}: {}", run.url, res.error().text);
          break;
      }
    }
    // An answer given up for trickling is asked again at once, on a fresh connection (the
    // given-up one is closed), as long as it brought something.
    if (slow && advanced && !run.halted()) continue;
    if (!error) {
      // The answer ended before the range was full (a shorter range, or a body cut short
      // cleanly): ask again for the rest. Only a round that brought nothing counts as a failure.
      if (advanced) continue;
      error = fmt::format("read {}: the answer ended before its range was complete", run.url);
    }

    if (run.halted()) return fail(*error);
    if (error->starts_with("no-range")) {
      run.halt(Run::no_range, *error);
      return fail(*error);
    }
    if (error->starts_with(changed_prefix)) {
      run.halt(Run::changed, *error);
      return fail(*error);
    }
    if (start + done >= limit_now()) return {};  // the rest went to another connection meanwhile
    Piece* at = cur;
    while (at && at->end.load(std::memory_order_acquire) < start + done) at = at->next.load(std::memory_order_acquire);
    if (!at) return fail(*error);
    if (++at->failures > run.params.range_retries) return fail(*error);
    if (run.stall.stalled()) {
      run.halt(Run::stalled, run.stall.text(run.url));
      return fail(run.stall.text(run.url));
    }
    auto deadline = Clock::now() + run.params.range_backoff * (1 << std::min(at->failures, 20));
    // The pause ends early when the run stops, or when another connection took all that was left.
    if (!sleep_until_polling(deadline, [&] { return run.halted() || me.cancel.load(); }) && run.halted())
      return fail("cancelled");
  }
}

// One connection: takes pieces in offset order until none is left, then takes over the end of
// slow ones until none is busy. A failure names, in failed_at, the first byte of the range it
// failed on.
Result<void> range_worker(HttpClient& client, Run& run, Claim& me, std::uint64_t& failed_at) {
  std::uint64_t want = std::max<std::uint64_t>(run.params.piece_size, 1);
  const auto idle_poll = std::clamp<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(run.params.steal_after / 8), std::chrono::milliseconds(10),
      std::chrono::milliseconds(250));
  for (;;) {
    const std::uint64_t seen = run.moved.version();
    if (!run.steal(me, true) && !run.take(want, me) && !run.steal(me)) {
      if (run.halted()) return fail("cancelled");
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

// The record claims, per segment, the bytes from its start that the marks hold. A segment
// begins at every lane start and wherever written bytes follow a gap; so a record has a handful
// of segments, which an older reader resumes one request each.
std::vector<Segment> record_segments(const std::vector<Run::Mark>& marks, const std::vector<std::uint64_t>& lane_starts) {
  std::vector<Segment> segs;
  bool gap = false;  // the last segment's claimed prefix has ended
  std::size_t lane = 0;
  for (const Run::Mark& p : marks) {
    bool lane_start = false;
    while (lane < lane_starts.size() && lane_starts[lane] <= p.start) lane_start = lane_starts[lane++] == p.start;
    const std::uint64_t w = std::min(p.written, p.end - p.start + 1);
    if (segs.empty() || lane_start || (gap && w > 0)) {
      segs.push_back({p.start, p.end, w});
    } else {
      segs.back().end = p.end;
      segs.back().done += w;
    }
    gap = w < p.end - p.start + 1;
  }
  return segs;
}

// Rewrites the resume record whenever sync_bytes were written since the last flush, or after
// record_interval when anything was: it reads the pieces' marks, flushes the partial file, and
// only then writes a record claiming those marks, so no record claims a byte a crash could lose.
// Towards the end it flushes as soon as the unflushed bytes outnumber those still to come, so
// that the flush after the last byte has little left to do. After the stop it flushes and
// writes once more; a failure of that last flush is kept in the run. It also ends the run's
// requests on a cancel or a stall.
void record_writer(Run& run, SegState record, std::vector<std::uint64_t> lane_starts) {
  auto opened = open_cache_file(run.at, ".part", File::Mode::WriteExisting);
  File part = opened ? std::move(*opened) : File();
  std::uint64_t flushed = 0;  // run.written when the last flush began
  auto last = Clock::now();
  bool aborted = false;
  for (;;) {
    const std::uint64_t seen = run.wrote.version();
    if (run.progress.cancelled.load() && !aborted) {
      run.abort_all();
      aborted = true;
    }
    const bool stop = run.stop_writer.load();
    if (!stop && run.stop.load() == Run::none && run.stall.stalled()) run.halt(Run::stalled, run.stall.text(run.url));
    if (!stop) {
      const auto now = Clock::now();
      const std::uint64_t written = run.written.load();
      const std::uint64_t pending = written - flushed;
      const std::uint64_t left = run.missing > written ? run.missing - written : 0;
      const auto due = last + run.params.record_interval;
      if (pending == 0 || (pending < run.params.sync_bytes && pending < left && now < due)) {
        auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(cancel_poll_interval);
        if (pending > 0) limit = std::min(limit, std::chrono::ceil<std::chrono::milliseconds>(due - now));
        (void)run.wrote.wait_changed(seen, {}, limit);
        continue;
      }
    }
    // Marks first, then the flush: every byte they claim was written before the flush began.
    flushed = run.written.load();
    const std::vector<Run::Mark> marks = run.marks();
    Result<void> synced;
    if (part.is_open()) {
      synced = part.sync();
    } else {
      synced = fail(opened ? std::string("closed") : opened.error());
    }
    if (synced) {
      record.segs = record_segments(marks, lane_starts);
      (void)replace_cache_file(run.at, ".part.json", segstate_text(record));
    }
    last = Clock::now();
    if (stop) {
      if (!synced) run.flush_error = synced.error();
      return;
    }
  }
}

// Hashes the partial file in offset order as far as its written prefix reaches, until the whole
// file is hashed (the digest goes to `out`) or the run stops it. It reads the file back, so the
// digest is that of the file's content.
void prefix_hasher(Run& run, std::optional<std::string>& out, platform::FileStatus& file) {
  auto f = open_cache_file(run.at, ".part", File::Mode::Read);
  if (!f) return;
  if (auto st = f->status()) file = *st;
  platform::Sha256 hash;
  std::vector<char> buffer(std::max<std::size_t>(run.params.hash_buffer, 1));
  std::uint64_t hashed = 0;
  Piece* k;  // the first piece not known to be complete
  {
    std::lock_guard lock(run.mutex);
    k = run.head;
  }
  run.progress.verified.store(0);
  for (;;) {
    const std::uint64_t seen = run.wrote.version();
    if (run.stop_hash.load() || run.progress.cancelled.load()) return;
    while (k && k->complete()) k = k->next.load(std::memory_order_acquire);
    const std::uint64_t prefix = k ? k->start + k->written.load(std::memory_order_acquire) : run.total;
    if (hashed < prefix) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), prefix - hashed));
      auto got = f->pread(std::span<char>(buffer.data(), n), hashed);
      if (!got || *got == 0) return;
      hash.update(std::string_view(buffer.data(), *got));
      hashed += *got;
      run.progress.verified.store(hashed);
      continue;
    }
    if (hashed >= run.total) {
      out = hash.finish_hex();
      return;
    }
    if (run.wrote.wait_changed(seen, {}, std::chrono::milliseconds(100)) == WaitStatus::closed &&
        run.wrote.version() == seen)
      return;  // the run ended short of the whole file
  }
}

// Starts a thread, or reports why it could not be started (the system is out of them).
template <class F>
std::optional<std::string> start_thread(std::jthread& thread, F&& f) {
  try {
    thread = std::jthread(std::forward<F>(f));
  } catch (const std::exception& e) {
    return fmt::format("segment task: {}", e.what());
  }
  return std::nullopt;
}

}  // namespace

std::optional<SegState> trusted_record(const std::string& url, const fs::path& target, std::uint64_t total,
                                       const std::optional<std::string>& validator) {
  auto text = read_cache_file(record_path(target));
  if (!text) return std::nullopt;
  auto st = parse_segstate(*text);
  if (!st || st->total != total) return std::nullopt;
  if (st->url != url && !(st->validator && validator && *st->validator == *validator)) return std::nullopt;
  if (cache_file_length(part_path(target)).value_or(0) != total) return std::nullopt;
  if (!tiles(*st)) return std::nullopt;
  return st;
}

bool is_stream_record(const SegState& state) { return state.segs.empty(); }

void write_stream_record(const fs::path& target, const std::string& url, std::uint64_t total,
                         const std::string& validator) {
  // Not flushed: a record a crash loses or leaves empty only has the partial file resumed without
  // its version (the digest at the end catches a mix) or fetched again.
  (void)replace_cache_file(record_path(target), segstate_text(SegState{url, total, {}, validator}),
                           platform::Flush::no);
}

Result<void> fetch_segmented(HttpClient& client, const std::string& url, const fs::path& target, std::uint64_t total,
                             DownloadProgress& progress, const TransferParams& params,
                             std::optional<std::string>* digest, const std::optional<std::string>& validator,
                             StallWatch* stall_in, platform::FileStatus* hashed_file) {
  if (digest) digest->reset();
  const fs::path part = part_path(target);
  auto place = cache_place(target);
  if (!place) return fail(place.error());
  const CachePlace& at = *place;
  std::optional<StallWatch> own_stall;
  if (!stall_in) own_stall.emplace(params);
  StallWatch& stall = stall_in ? *stall_in : *own_stall;

  std::optional<SegState> state = trusted_record(url, target, total, validator);
  // Bytes of another version of the file are not resumed, nor bytes of no known version unless
  // the digest will tell.
  if (state && state->validator && validator && *state->validator != *validator) state.reset();
  if (state && !state->validator && !digest) state.reset();
  if (state) state->url = url;
  const std::vector<Segment> lanes = plan_segments(total, params.segment_threshold, params.max_segments);
  if (!state) {
    // The old record goes first, and the new one, claiming nothing, is on disk before the
    // partial file is emptied: no crash in between can pair old progress with the zeroed file,
    // nor leave a full-length partial file without a record (a single stream would take it
    // for a finished file).
    remove_cache_file(at, ".part.json");
    state = SegState{url, total, lanes, validator};
    (void)replace_cache_file(at, ".part.json", segstate_text(*state));
    auto f = open_cache_file(at, ".part", File::Mode::CreateTruncate);
    if (!f) return fail(fmt::format("create {}: {}", path_text(part), f.error()));
    if (auto a = f->allocate(total); !a) return fail(fmt::format("preallocate {}: {}", path_text(part), a.error()));
    if (auto c = f->close(); !c) return fail(fmt::format("preallocate {}: {}", path_text(part), c.error()));
  }
  // A record of an earlier version names no validator: with a digest to catch a mix, the bytes
  // it claims are taken as they are, and from now on the record names the version the server
  // names now.
  if (!state->validator) state->validator = validator;

  std::vector<std::uint64_t> lane_starts;
  for (const Segment& s : lanes) lane_starts.push_back(s.start);
  const std::vector<Span> spans =
      cut_pieces(*state, lane_starts, std::max<std::uint64_t>(params.piece_size, 1), lanes.size());

  Run run(url, at, total, progress, params, stall);
  run.validator = state->validator;
  run.workers = std::max<std::size_t>(lanes.size(), 1);
  std::uint64_t have = 0;
  std::size_t free_pieces = 0;
  Piece* prev = nullptr;
  for (const Span& span : spans) {
    Piece& p = run.pieces.emplace_back(span.start, span.end);
    if (prev) {
      prev->next.store(&p);
    } else {
      run.head = &p;
    }
    prev = &p;
    if (span.complete) {
      p.written.store(p.length());
      p.taken = true;
      have += p.length();
    } else {
      run.untaken += p.length();
      ++free_pieces;
      run.missing += p.length();
    }
  }
  run.cursor = run.head;
  progress.start_at(have);

  struct Slot {
    Result<void> result;
    std::uint64_t failed_at = UINT64_MAX;
    std::jthread thread;
  };
  std::vector<Slot> slots(std::min(run.workers, free_pieces));
  for (std::size_t i = 0; i < slots.size(); ++i) run.claims.push_back(std::make_unique<Claim>());

  std::jthread writer, hasher;
  if (auto e = start_thread(writer, [&, copy = *state] { record_writer(run, copy, lane_starts); }))
    return fail(*e);
  std::optional<std::string> hashed;
  platform::FileStatus hashed_status;
  // Without its thread the hash is left to the caller, after the transfer.
  if (digest) (void)start_thread(hasher, [&] { prefix_hasher(run, hashed, hashed_status); });

  for (std::size_t i = 0; i < slots.size(); ++i) {
    Slot& slot = slots[i];
    Claim& claim = *run.claims[i];
    if (auto e = start_thread(slot.thread, [&client, &run, &slot, &claim] {
          try {
            slot.result = range_worker(client, run, claim, slot.failed_at);
          } catch (const std::exception& ex) {
            slot.result = fail(fmt::format("segment task: {}", ex.what()));
          } catch (...) {
            slot.result = fail("segment task: unknown failure");
          }
          // A connection that ended abnormally holds nothing any more.
          run.release(claim, !slot.result);
        }))
      slot.result = fail(*e);
  }

  // Of several failures the one met first in the file's order is reported; a stop of the whole
  // run (a changed file, a stall) comes before them.
  std::optional<std::string> failure;
  std::uint64_t failure_at = UINT64_MAX;
  for (Slot& slot : slots) {
    if (slot.thread.joinable()) slot.thread.join();
    if (!slot.result && (!failure || slot.failed_at < failure_at)) {
      failure = slot.result.error();
      failure_at = slot.failed_at;
    }
  }
  if (const int why = run.stop.load(); why == Run::changed || why == Run::stalled) failure = run.stop_text;
  if (!failure) {
    for (Piece* p = run.head; p; p = p->next.load())
      if (!p->complete()) {
        failure = fmt::format("read {}: the range from byte {} is incomplete", url, p->start + p->written.load());
        break;
      }
  }
  if (failure) run.stop_hash.store(true);
  run.stop_writer.store(true);
  run.wrote.close();
  writer.join();
  if (hasher.joinable()) hasher.join();
  if (!failure && run.flush_error) failure = fmt::format("flush: {}", *run.flush_error);

  if (!failure) {
    if (digest) *digest = std::move(hashed);
    if (hashed_file) *hashed_file = hashed_status;
    return {};
  }
  if (run.stop.load() == Run::no_range && !progress.cancelled.load()) {
    remove_partials(at);
    progress.start_at(0);
    return stream_download(client, url, at, progress, params, std::nullopt, &stall);
  }
  return fail(*failure);
}

}  // namespace dh

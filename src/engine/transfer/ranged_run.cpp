// The shared state of one ranged download: pieces, claims, steals and the halt.
#include "engine/transfer/ranged_run.hpp"

#include <algorithm>
#include <limits>

namespace dh::ranged {

namespace {

// A connection that brings less than a connection's share divided by this is far slower than
// the others: it is taken over whenever another connection is free.
constexpr double slow_ratio = 8.0;

// A time under one millisecond counts as one millisecond, so a rate divided by it stays finite.
double seconds(Clock::duration d) { return std::max(std::chrono::duration<double>(d).count(), 1e-3); }

// The claim's rate since it was last measured from.
double claim_rate(const Claim& c, Clock::time_point now) {
  return static_cast<double>(c.pos - c.since_pos) / seconds(now - c.measured_from());
}

}  // namespace

// Chains the spans, given in offset order, into pieces and returns the bytes already in the file.
// It takes no lock, so it must run before any connection starts. Spans 0-99 complete and 100-249
// not give 100, with untaken and missing both 150.
std::uint64_t Run::lay_out(const std::vector<Span>& spans) {
  std::uint64_t have = 0;
  Piece* prev = nullptr;
  for (const Span& span : spans) {
    Piece& p = pieces.emplace_back(span.start, span.end);
    if (prev) {
      prev->next.store(&p);
    } else {
      head = &p;
    }
    prev = &p;
    if (span.complete) {
      p.written.store(p.length());
      // Marked as taken so that take() passes over it.
      p.taken = true;
      have += p.length();
    } else {
      untaken += p.length();
      missing += p.length();
    }
  }
  cursor = head;
  return have;
}

// Counts pieces that still lack bytes, including those a connection has already taken. Without the
// lock it must not run beside a steal, which adds to pieces.
std::size_t Run::free_pieces() const {
  std::size_t n = 0;
  for (const Piece& p : pieces)
    if (!p.complete()) ++n;
  return n;
}

std::string Run::lead() const {
  std::lock_guard lock(lead_mutex_);
  return lead_;
}

void Run::lead_to(std::string to) {
  std::lock_guard lock(lead_mutex_);
  lead_ = std::move(to);
}

void Run::forget_lead(const std::string& was) {
  std::lock_guard lock(lead_mutex_);
  // Another connection may have found a fresh address meanwhile: that one stays.
  if (lead_ == was) lead_.clear();
}

// The first reason stands; a later call only cancels again. The error is stored before stop, so
// whoever sees stop set finds its error in place.
void Run::halt(Stop why, Error error) {
  {
    std::lock_guard lock(mutex);
    if (stop.load() == none) {
      stop_error = std::move(error);
      stop.store(why);
    }
    for (auto& c : claims) c->cancel.store(true);
  }
  moved.set(0);
}

// Cancels the requests under way without recording a reason; begin() clears the flag again for a
// new claim.
void Run::abort_all() {
  std::lock_guard lock(mutex);
  for (auto& c : claims) c->cancel.store(true);
}

// The caller holds the run's mutex. A steal comes here with the victim's mutex held too, and the
// run's mutex keeps two steals from locking each other's claims crosswise.
void Run::begin(Claim& c, Piece* first, std::uint64_t from, std::uint64_t limit) {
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

bool Run::take(std::uint64_t want, Claim& c) {
  std::lock_guard lock(mutex);
  while (cursor && cursor->taken) cursor = cursor->next.load();
  if (!cursor || halted()) return false;
  // The share shrinks with what is left, so the tail is spread over the connections. With 8
  // workers, 640 MiB untaken allows 40 MiB, 64 MiB only 4 MiB. The first piece is taken whatever
  // its size.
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
  // A piece's end is its last byte, a claim's limit the byte after it.
  begin(c, first, first->start, last->end.load() + 1);
  return true;
}

// Picks the claim expected to end last; one that brings nothing counts as never ending. Its mutex
// is free again on return, so its position may move before the caller locks it.
Claim* Run::steal_victim(Claim& me, bool only_slow, Clock::time_point now, double per_connection) {
  const Clock::duration patience = 2 * Clock::duration(longest_wait.load());
  Claim* victim = nullptr;
  double latest = -1;
  for (auto& c : claims) {
    if (c.get() == &me || !c->active || c->failed) continue;
    std::lock_guard cl(c->mutex);
    if (now - c->measured_from() < params.steal_after || c->limit <= c->pos) continue;
    // A server slower to answer than steal_after would otherwise see every request taken over
    // before its answer begins, and the download would never end.
    if (c->asked != Clock::time_point{} && now - c->asked < patience) continue;
    const double rate = claim_rate(*c, now);
    if (only_slow && !(rate * slow_ratio < per_connection)) continue;
    const double left = static_cast<double>(c->limit - c->pos);
    const double ends_in = rate > 0 ? left / rate : std::numeric_limits<double>::infinity();
    if (ends_in > latest) {
      latest = ends_in;
      victim = c.get();
    }
  }
  return victim;
}

// Needs the run's and the victim's mutex. A split at 40 in piece 0-99 leaves 0-39 to the victim
// and gives 40-99 to the new claim.
void Run::split_claim(Claim& victim, Claim& me, std::uint64_t split, bool keep_none, Clock::time_point now) {
  const std::uint64_t limit = victim.limit;
  Piece* x = victim.first;
  while (x->end.load() < split) x = x->next.load();
  Piece* mine = x;
  if (x->start != split) {
    Piece& y = pieces.emplace_back(split, x->end.load());
    y.taken = true;
    y.next.store(x->next.load(), std::memory_order_release);
    x->next.store(&y, std::memory_order_release);
    // The end shrinks last: the hasher walks the chain without a lock, and if it saw the short end
    // before the new link it would skip the bytes split off.
    x->end.store(split - 1, std::memory_order_release);
    mine = &y;
  }
  victim.limit = split;
  victim.since = now;
  victim.since_pos = victim.pos;
  if (keep_none) victim.cancel.store(true);
  begin(me, mine, split, limit);
}

bool Run::steal(Claim& me, bool only_slow) {
  std::lock_guard lock(mutex);
  if (halted()) return false;
  const auto now = Clock::now();
  // A connection's share: the run's rate per connection, or what ranges took when they were
  // at work (once the others are done, the run's rate falls with the time that passes).
  const double per_connection =
      std::max({1.0, static_cast<double>(written.load()) / seconds(now - started) / static_cast<double>(workers),
                finished_rate});
  Claim* victim = steal_victim(me, only_slow, now, per_connection);
  if (!victim) return false;

  std::lock_guard vl(victim->mutex);
  const std::uint64_t left = victim->limit - victim->pos;
  const double rate = claim_rate(*victim, now);
  // Shares the rest by speed so both finish together: of 90 MB, a victim at 2 MB/s against a share
  // of 1 MB/s keeps 60, and each part takes 30 seconds.
  auto keep = static_cast<std::uint64_t>(static_cast<double>(left) * (rate / (rate + per_connection)));
  const std::uint64_t least = std::max<std::uint64_t>(params.steal_min, 1);
  if (rate * slow_ratio < per_connection) {
    if (keep < least) keep = 0;
  } else if (keep > 0 && left - keep < least) {
    return false;
  }
  // Also met when the victim took its last bytes after it was picked: left and keep are then both
  // 0.
  if (keep >= left) return false;
  split_claim(*victim, me, victim->pos + keep, keep == 0, now);
  return true;
}

void Run::release(Claim& c, bool failed) {
  {
    std::lock_guard lock(mutex);
    std::lock_guard cl(c.mutex);
    // How fast a connection brings a range when it works: the measure of "far slower".
    const double secs = std::chrono::duration<double>(Clock::now() - c.measured_from()).count();
    if (c.active && !failed && c.pos > c.since_pos && secs > 0) {
      const double rate = static_cast<double>(c.pos - c.since_pos) / secs;
      // A running average that leans on the past: 8 MB/s followed by a range at 4 MB/s gives 7.
      finished_rate = finished_rate == 0 ? rate : 0.75 * finished_rate + 0.25 * rate;
    }
    c.active = false;
    c.failed = failed;
  }
  // Wakes idle connections to look for work again, or to end when no claim is active.
  moved.set(0);
}

bool Run::busy() {
  std::lock_guard lock(mutex);
  for (auto& c : claims)
    if (c->active) return true;
  return false;
}

// The mutex keeps splits out, so the marks cover the file without overlap. Writes go on meanwhile,
// so a mark may lag behind the file.
std::vector<Run::Mark> Run::marks() {
  std::lock_guard lock(mutex);
  std::vector<Mark> out;
  for (Piece* p = head; p; p = p->next.load())
    out.push_back({p->start, p->end.load(), p->written.load(std::memory_order_acquire)});
  return out;
}

void subtract_done(DownloadProgress& p, std::uint64_t n) {
  std::uint64_t cur = p.done.load();
  // A failed exchange reloads cur, so bytes other connections add meanwhile are kept; the count
  // stops at 0 rather than wrapping.
  while (!p.done.compare_exchange_weak(cur, cur >= n ? cur - n : 0)) {
  }
}

// Moves cur past each piece that pos, the byte after the last written, has left behind. For pieces
// 0-99 and 100-199, pos 130 fills the first and marks 30 in the second; pos 100 leaves the second
// untouched, as it may be another claim's.
void mark_written(Piece*& cur, std::uint64_t pos) {
  while (cur && cur->end.load(std::memory_order_acquire) < pos) {
    cur->written.store(cur->length(), std::memory_order_release);
    cur = cur->next.load(std::memory_order_acquire);
  }
  if (cur && pos > cur->start) cur->written.store(pos - cur->start, std::memory_order_release);
}

}  // namespace dh::ranged

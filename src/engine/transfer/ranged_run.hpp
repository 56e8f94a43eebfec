#pragma once
// Owns the shared state of one ranged download: the pieces of the partial file in offset order,
// the claims of its connections, how pieces are handed out and how a connection takes over the
// end of a slow one, and the run's stop. The workers, the record writer and the hasher of the
// run (range_worker.cpp, record_writer.cpp, prefix_hasher.cpp) share one Run.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/concurrency.hpp"
#include "engine/progress.hpp"
#include "engine/transfer/cache_files.hpp"
#include "engine/transfer/params.hpp"
#include "engine/transfer/segment_plan.hpp"
#include "engine/transfer/watches.hpp"
#include "platform/result.hpp"

namespace dh::ranged {

using Clock = std::chrono::steady_clock;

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
  enum Stop : int { none = 0, no_range, changed, stalled, full };

  Run(const std::string& url, const CachePlace& at, std::uint64_t total, DownloadProgress& progress,
      const TransferParams& params, StallWatch& stall)
      : url(url), at(at), part(part_path(at.dest)), total(total), progress(progress), params(params), stall(stall) {}

  const std::string& url;
  const CachePlace& at;  // the partial file and its record are reached through its folder
  std::filesystem::path part;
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
  Error stop_error;                        // of the first stop; under mutex
  std::atomic<bool> stop_writer{false};
  std::atomic<bool> stop_hash{false};
  std::optional<Error> flush_error;        // of the writer's last flush; read after it ended

  // Where the origin's answers were redirected to (a mirror's signed address on another host):
  // the later ranges go straight there while it answers, which spares every request the
  // origin's round trip. Empty: the ranges go to `url`. The record always names `url`.
  std::string lead() const;
  // An answer from `url` came from `to` through a redirect.
  void lead_to(std::string to);
  // `was` stopped answering (an expired signature, a refusal, no connection): the ranges go
  // back to `url`, whose next redirect may lead elsewhere.
  void forget_lead(const std::string& was);

  // Lays the spans out as the run's pieces (complete ones count as written and taken); the bytes
  // the spans claim as written.
  std::uint64_t lay_out(const std::vector<Span>& spans);
  // Pieces not yet complete.
  std::size_t free_pieces() const;

  bool halted() const { return progress.cancelled.load() || stop.load() != none; }
  // Ends every request of the run; the first reason is kept.
  void halt(Stop why, Error error);
  void abort_all();
  void begin(Claim& c, Piece* first, std::uint64_t from, std::uint64_t limit);
  // The next free pieces in offset order, as many consecutive ones as fit in `want` bytes (at
  // least one), and near the end no more than a share of what is left.
  bool take(std::uint64_t want, Claim& c);
  // With no free piece left: takes over the end of the busy claim that would end last, split so
  // that both end about together (by its speed against the run's speed per connection). A claim
  // that brings nothing loses all it has left, and its request ends. With only_slow, only a claim
  // that brings far less than a connection's share is taken over (before free pieces are taken,
  // so a trickling answer does not hold its range until the end). A claim that was split is
  // measured afresh from the split on, so one that keeps trickling is taken over again and
  // again; what a far slower one would keep is taken too once it is too small to matter.
  bool steal(Claim& me, bool only_slow = false);
  void release(Claim& c, bool failed);
  bool busy();

  // The pieces' bounds and marks in offset order, read under the lock so that no split is half seen.
  struct Mark {
    std::uint64_t start, end, written;
  };
  std::vector<Mark> marks();

 private:
  // The busy claim steal() takes over: the one that would end last (of the far slower ones only,
  // with only_slow); none when none may be taken over now.
  Claim* steal_victim(Claim& me, bool only_slow, Clock::time_point now, double per_connection);
  // Splits the victim's claim at `split` and hands the part after it to `me`.
  void split_claim(Claim& victim, Claim& me, std::uint64_t split, bool keep_none, Clock::time_point now);

  mutable std::mutex lead_mutex_;
  std::string lead_;
};

// Takes n bytes back from the progress's done (never below 0).
void subtract_done(DownloadProgress& p, std::uint64_t n);

// The pieces from `cur` on now hold every byte before `pos`.
void mark_written(Piece*& cur, std::uint64_t pos);

}  // namespace dh::ranged

// The resume record writer of a ranged download: flush first, then the record.
#include "engine/transfer/record_writer.hpp"

#include <algorithm>

#include "engine/sync.hpp"
#include "engine/transfer/cache_files.hpp"

namespace dh::ranged {

namespace fs = std::filesystem;
using platform::File;

std::vector<Segment> record_segments(const std::vector<Run::Mark>& marks,
                                     const std::vector<std::uint64_t>& lane_starts) {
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

namespace {

// Waits until a flush is due: sync_bytes unflushed, record_interval passed with something
// unflushed, or more unflushed than is still to come. False when the writer goes on waiting.
bool flush_due(Run& run, std::uint64_t flushed, Clock::time_point last, std::uint64_t seen) {
  const auto now = Clock::now();
  const std::uint64_t written = run.written.load();
  const std::uint64_t pending = written - flushed;
  const std::uint64_t left = run.missing > written ? run.missing - written : 0;
  const auto due = last + run.params.record_interval;
  if (pending > 0 && (pending >= run.params.sync_bytes || pending >= left || now >= due)) return true;
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(cancel_poll_interval);
  if (pending > 0) limit = std::min(limit, std::chrono::ceil<std::chrono::milliseconds>(due - now));
  (void)run.wrote.wait_changed(seen, {}, limit);
  return false;
}

}  // namespace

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
    if (!stop && !flush_due(run, flushed, last, seen)) continue;
    // Marks first, then the flush: every byte they claim was written before the flush began.
    flushed = run.written.load();
    const std::vector<Run::Mark> marks = run.marks();
    Result<void> synced;
    if (part.is_open()) {
      synced = part.sync();
    } else {
      synced = fail(opened ? Error("closed") : opened.error());
    }
    if (synced) {
      record.segs = record_segments(marks, lane_starts);
      (void)write_record(run.at, record);
    }
    last = Clock::now();
    if (stop) {
      if (!synced) run.flush_error = synced.error();
      return;
    }
  }
}

}  // namespace dh::ranged

// The plan of a ranged download: the segments of a fresh start and the cut of the pieces.
#include "engine/transfer/segment_plan.hpp"

#include <algorithm>
#include <cstdint>

namespace dh {

// Turns a file's length or a resume record into byte ranges. A fresh start gets equal segments; a
// run gets spans, first split at the lane starts, then sized by how many bytes are still missing.
// Both kinds of range have inclusive ends, and nothing is kept between calls.
std::vector<Segment> plan_segments(std::uint64_t total, std::uint64_t unit, unsigned max_segments) {
  std::vector<Segment> segs;
  if (total == 0) return segs;
  std::uint64_t count = unit == 0 ? max_segments : total / unit;
  count = std::clamp<std::uint64_t>(count, 2, std::max(2u, max_segments));
  // Rounded up so that the segments cover total: 10 bytes in 4 segments give 0-2, 3-5, 6-8 and
  // 9-9.
  const std::uint64_t seg = (total + count - 1) / count;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t start = i * seg;
    if (start >= total) break;
    segs.push_back({start, std::min(total, (i + 1) * seg) - 1, 0});
  }
  return segs;
}

std::vector<Span> cut_pieces(const SegState& st, const std::vector<std::uint64_t>& lane_starts, std::uint64_t piece,
                             std::size_t workers) {
  std::vector<Span> spans;
  auto add = [&](std::uint64_t a, std::uint64_t b, bool complete) {
    for (std::uint64_t lane : lane_starts) {
      // A lane at a already begins the span; since a moves forward, lane_starts must ascend.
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
  // Saturates instead of wrapping.
  const std::uint64_t tail = piece > UINT64_MAX / std::max<std::size_t>(workers, 1) ? UINT64_MAX : piece * workers;
  const std::uint64_t small = std::max<std::uint64_t>(piece / 4, 1);
  std::vector<Span> out;
  for (const Span& span : spans) {
    if (span.complete) {
      out.push_back(span);
      continue;
    }
    for (std::uint64_t at = span.start;;) {
      // missing counts down across spans: with piece 8, 2 workers and 24 bytes missing, one piece
      // of 8 is cut, then pieces of 2.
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

}  // namespace dh

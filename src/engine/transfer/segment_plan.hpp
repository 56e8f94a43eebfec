#pragma once
// Owns the plan of a ranged download: the lanes of a fresh start (its segments) and the cut of a
// record into the pieces the connections take, in offset order.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/transfer/resume_record.hpp"

namespace dh {

// The ranges of a fresh start: total / unit segments, at least 2 and at most max_segments.
std::vector<Segment> plan_segments(std::uint64_t total, std::uint64_t unit = 50'331'648, unsigned max_segments = 8);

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
                             std::size_t workers);

}  // namespace dh

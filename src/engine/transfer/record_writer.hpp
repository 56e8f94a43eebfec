#pragma once
// Owns the resume record writer of a ranged download: it flushes the partial file and then writes
// a record that claims only what the flush covered.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "engine/transfer/ranged_run.hpp"
#include "engine/transfer/resume_record.hpp"

namespace dh::ranged {

// The record claims, per segment, the bytes from its start that the marks hold. A segment
// begins at every lane start and wherever written bytes follow a gap; so a record has a handful
// of segments, which an older reader resumes one request each.
std::vector<Segment> record_segments(const std::vector<Run::Mark>& marks,
                                     const std::vector<std::uint64_t>& lane_starts);

// Rewrites the resume record whenever sync_bytes were written since the last flush, or after
// record_interval when anything was: it reads the pieces' marks, flushes the partial file, and
// only then writes a record claiming those marks, so no record claims a byte a crash could lose.
// Towards the end it flushes as soon as the unflushed bytes outnumber those still to come, so
// that the flush after the last byte has little left to do. After the stop it flushes and
// writes once more; a failure of that last flush is kept in the run. It also ends the run's
// requests on a cancel or a stall.
void record_writer(Run& run, SegState record, std::vector<std::uint64_t> lane_starts);

}  // namespace dh::ranged

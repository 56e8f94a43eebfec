// The ranged download of one file as a whole: resume or fresh start, the crew of connections, the end.
#include "engine/transfer/segmented.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include "engine/transfer/cache_files.hpp"
#include "engine/transfer/failures.hpp"
#include "engine/transfer/prefix_hasher.hpp"
#include "engine/transfer/range_worker.hpp"
#include "engine/transfer/ranged_run.hpp"
#include "engine/transfer/record_writer.hpp"
#include "engine/transfer/stream.hpp"
#include "manifest/paths.hpp"

namespace dh {

namespace fs = std::filesystem;
using platform::File;
using platform::HttpClient;
using ranged::Run;

namespace {

// Starts a thread, or reports why it could not be started (the system is out of them).
template <class F>
std::optional<Error> start_thread(std::jthread& thread, F&& f) {
  try {
    thread = std::jthread(std::forward<F>(f));
  } catch (const std::exception& e) {
    return Error(fmt::format("segment task: {}", e.what()));
  }
  return std::nullopt;
}

// A fresh start. The old record goes first, and the new one, claiming nothing, is on disk before
// the partial file is emptied: no crash in between can pair old progress with the zeroed file,
// nor leave a full-length partial file without a record (a single stream would take it for a
// finished file).
Result<SegState> start_afresh(const CachePlace& at, SegState fresh) {
  const fs::path part = part_path(at.dest);
  remove_cache_file(at, ".part.json");
  (void)write_record(at, fresh);
  auto f = open_cache_file(at, ".part", File::Mode::CreateTruncate);
  if (!f) return fail(f.error().kind(), fmt::format("create {}: {}", path_text(part), f.error()));
  if (auto a = f->allocate(fresh.total); !a)
    return fail(a.error().kind(), fmt::format("preallocate {}: {}", path_text(part), a.error()));
  if (auto c = f->close(); !c)
    return fail(c.error().kind(), fmt::format("preallocate {}: {}", path_text(part), c.error()));
  return fresh;
}

// The connections, the record writer and the hasher of one run.
struct Crew {
  struct Slot {
    Result<void> result;
    std::uint64_t failed_at = UINT64_MAX;
    std::jthread thread;
  };
  std::vector<Slot> slots;
  std::jthread writer, hasher;
  std::optional<std::string> hashed;
  platform::FileStatus hashed_status;
};

// One thread per connection: a connection that ends abnormally holds nothing any more.
void start_connections(HttpClient& client, Run& run, Crew& crew) {
  for (std::size_t i = 0; i < crew.slots.size(); ++i) {
    Crew::Slot& slot = crew.slots[i];
    ranged::Claim& claim = *run.claims[i];
    if (auto e = start_thread(slot.thread, [&client, &run, &slot, &claim] {
          try {
            slot.result = ranged::range_worker(client, run, claim, slot.failed_at);
          } catch (const std::exception& ex) {
            slot.result = fail(fmt::format("segment task: {}", ex.what()));
          } catch (...) {
            slot.result = fail("segment task: unknown failure");
          }
          run.release(claim, !slot.result);
        }))
      slot.result = fail(*e);
  }
}

// Waits for the connections. Of several failures the one met first in the file's order is
// reported; a stop of the whole run (a changed file, a stall, a full volume) comes before them,
// and a piece left incomplete is one too.
std::optional<Error> await_connections(Run& run, Crew& crew, const std::string& url) {
  std::optional<Error> failure;
  std::uint64_t failure_at = UINT64_MAX;
  for (Crew::Slot& slot : crew.slots) {
    if (slot.thread.joinable()) slot.thread.join();
    if (!slot.result && (!failure || slot.failed_at < failure_at)) {
      failure = slot.result.error();
      failure_at = slot.failed_at;
    }
  }
  if (const int why = run.stop.load(); why == Run::changed || why == Run::stalled || why == Run::full)
    failure = run.stop_error;
  if (failure) return failure;
  for (ranged::Piece* p = run.head; p; p = p->next.load())
    if (!p->complete())
      return answer_failure(url, fmt::format("the range from byte {} is incomplete", p->start + p->written.load()));
  return std::nullopt;
}

// Ends the writer (after its last flush and record) and the hasher; the failure of that last
// flush when nothing failed before.
std::optional<Error> stop_helpers(Run& run, Crew& crew, std::optional<Error> failure) {
  if (failure) run.stop_hash.store(true);
  run.stop_writer.store(true);
  run.wrote.close();
  crew.writer.join();
  if (crew.hasher.joinable()) crew.hasher.join();
  if (!failure && run.flush_error)
    failure = Error(fmt::format("flush: {}", *run.flush_error), run.flush_error->kind());
  return failure;
}

}  // namespace

std::optional<SegState> record_to_resume(const std::string& url, const CachePlace& at, std::uint64_t total,
                                         const std::optional<std::string>& validator, bool digest) {
  std::optional<SegState> state = trusted_record(url, at, total, validator);
  if (state && state->validator && validator && *state->validator != *validator) state.reset();
  if (state && !state->validator && !digest) state.reset();
  if (state) state->url = record_address(url);
  return state;
}

Result<void> fetch_segmented(HttpClient& client, const std::string& url, const CachePlace& at, std::uint64_t total,
                             DownloadProgress& progress, const TransferParams& params,
                             std::optional<std::string>* digest, const std::optional<std::string>& validator,
                             StallWatch* stall_in, platform::FileStatus* hashed_file, const std::string& lead) {
  if (digest) digest->reset();
  std::optional<StallWatch> own_stall;
  if (!stall_in) own_stall.emplace(params);
  StallWatch& stall = stall_in ? *stall_in : *own_stall;

  // The record to go on from, or a fresh one over the lanes of a fresh start.
  const std::vector<Segment> lanes = plan_segments(total, params.segment_threshold, params.max_segments);
  std::optional<SegState> state = record_to_resume(url, at, total, validator, digest != nullptr);
  if (!state) {
    auto fresh = start_afresh(at, SegState{record_address(url), total, lanes, validator});
    if (!fresh) return fail(fresh.error());
    state = std::move(*fresh);
  }
  // A record of an earlier version names no validator: with a digest to catch a mix, the bytes
  // it claims are taken as they are, and from now on the record names the version the server
  // names now.
  if (!state->validator) state->validator = validator;

  // The pieces of this run.
  std::vector<std::uint64_t> lane_starts;
  for (const Segment& s : lanes) lane_starts.push_back(s.start);
  Run run(url, at, total, progress, params, stall);
  run.validator = state->validator;
  if (!lead.empty()) run.lead_to(lead);
  run.workers = std::max<std::size_t>(lanes.size(), 1);
  progress.start_at(run.lay_out(cut_pieces(*state, lane_starts, std::max<std::uint64_t>(params.piece_size, 1),
                                           lanes.size())));

  // Its connections, record writer and hasher (without its thread the hash is left to the
  // caller, after the transfer).
  Crew crew;
  crew.slots = std::vector<Crew::Slot>(std::min(run.workers, run.free_pieces()));
  for (std::size_t i = 0; i < crew.slots.size(); ++i) run.claims.push_back(std::make_unique<ranged::Claim>());
  if (auto e = start_thread(crew.writer, [&, copy = *state] { ranged::record_writer(run, copy, lane_starts); }))
    return fail(*e);
  if (digest) (void)start_thread(crew.hasher, [&] { ranged::prefix_hasher(run, crew.hashed, crew.hashed_status); });
  start_connections(client, run, crew);

  std::optional<Error> failure = stop_helpers(run, crew, await_connections(run, crew, url));
  if (!failure) {
    if (digest) *digest = std::move(crew.hashed);
    if (hashed_file) *hashed_file = crew.hashed_status;
    return {};
  }
  // A server that ignores ranges: the file comes in one stream from byte 0.
  if (run.stop.load() == Run::no_range && !progress.cancelled.load()) {
    remove_partials(at);
    progress.start_at(0);
    return stream_download(client, url, at, progress, params, std::nullopt, &stall);
  }
  return fail(*failure);
}

Result<void> fetch_segmented(HttpClient& client, const std::string& url, const fs::path& target, std::uint64_t total,
                             DownloadProgress& progress, const TransferParams& params,
                             std::optional<std::string>* digest, const std::optional<std::string>& validator,
                             StallWatch* stall, platform::FileStatus* hashed_file) {
  auto at = cache_place(target);
  if (!at) return fail(at.error());
  return fetch_segmented(client, url, *at, total, progress, params, digest, validator, stall, hashed_file);
}

}  // namespace dh

#pragma once
// Owns the road that ties the transfer of one artifact together, step by step: the cache names,
// a file finished already, the probe and the choice of road, the attempts of the transfer, the
// verification of size and digest, and the finish. fetch_to_file runs the steps in order; the
// download task runs them with its own sources and addresses in between.
//
// The rooms of the transfer: cache_files (the files beside a target), destination_lock, watches
// (stall and slow), probe, answers (what an answer's head says), failures (texts and kinds),
// stream (the single stream), segmented with segment_plan, ranged_run, range_worker,
// record_writer, prefix_hasher and resume_record (the ranged download), road (the choice),
// digest, finish, artifact_paths.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/progress.hpp"
#include "engine/transfer/artifact_paths.hpp"
#include "engine/transfer/cache_files.hpp"
#include "engine/transfer/destination_lock.hpp"
#include "engine/transfer/digest.hpp"
#include "engine/transfer/failures.hpp"
#include "engine/transfer/finish.hpp"
#include "engine/transfer/params.hpp"
#include "engine/transfer/probe.hpp"
#include "engine/transfer/road.hpp"
#include "engine/transfer/stream.hpp"
#include "engine/transfer/watches.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

namespace dh {

// Brings url into dest, resuming what an earlier run left, and checks size and digest. The whole
// call holds the destination's lock (see DestinationLock).
Result<std::filesystem::path> fetch_to_file(platform::HttpClient& client, const std::string& url,
                                            const std::filesystem::path& dest, std::optional<std::uint64_t> size,
                                            std::optional<std::string> sha256, DownloadProgress& progress,
                                            const TransferParams& params = {}, const TransferNote& note = {});

// fetch_to_file's steps for a caller that has made the folder and holds the destination's lock.
Result<std::filesystem::path> fetch_holding_lock(platform::HttpClient& client, const std::string& url,
                                                 const CachePlace& at, std::optional<std::uint64_t> size,
                                                 const std::optional<std::string>& sha256, DownloadProgress& progress,
                                                 const TransferParams& params = {}, const TransferNote& note = {});
Result<std::filesystem::path> fetch_holding_lock(platform::HttpClient& client, const std::string& url,
                                                 const std::filesystem::path& dest, std::optional<std::uint64_t> size,
                                                 const std::optional<std::string>& sha256, DownloadProgress& progress,
                                                 const TransferParams& params = {}, const TransferNote& note = {});

// One artifact's transfer into its destination, for a holder of the destination's lock. The
// steps, in the order they run: check_names, finished, probe, transfer, verify, finish. Each
// step's failure text is the artifact's.
class ArtifactTransfer {
 public:
  ArtifactTransfer(platform::HttpClient& client, CachePlace at, std::optional<std::uint64_t> size,
                   std::optional<std::string> sha256, DownloadProgress& progress, const TransferParams& params,
                   TransferNote note = {});

  const std::filesystem::path& dest() const { return at_.dest; }
  const CachePlace& place() const { return at_; }

  // Nothing at the destination's names that this user may not use (see check_cache_names);
  // what stands there of this user's own is known from here on.
  Result<void> check_names();
  // The same look at the names, the first entry that is not this user's own (another user's
  // file, one that cannot be removed) given back instead of failing (see
  // clear_foreign_cache_files).
  Result<std::optional<ForeignEntry>> look_at_names();
  // The destination finished by an earlier run: with its marker, or verified anew without one.
  // True when it is, the progress showing it whole. With `recheck` a file with its marker is
  // hashed again before it counts; a mismatch then removes it and is the failure.
  Result<bool> finished(bool recheck = false);
  // The HEAD probe of url and the road the transfer takes from it.
  void probe(const std::string& url);
  // The attempts of the transfer over the chosen road, with growing pauses between them; a file
  // that changed on the server starts over. A fresh watch over the stalls and fresh counts.
  Result<void> transfer();
  // The partial file, opened once, has the expected length and the manifest's digest.
  Result<void> verify();
  // The verified partial file takes the destination's place.
  Result<std::filesystem::path> finish();

 private:
  Result<void> attempt(StallWatch& stall);
  // The failure of a transfer that ran out of space, after the partial file was kept only where
  // a later run can go on from it: it says what the installer's partial downloads hold.
  Error out_of_space(const Error& error);
  Result<void> verify_digest(platform::File& opened, const platform::FileStatus& checked);

  platform::HttpClient& client_;
  const CachePlace at_;
  const std::optional<std::uint64_t> size_;
  const std::optional<std::string> sha256_;
  DownloadProgress& progress_;
  const TransferParams& params_;
  const TransferNote note_;
  CacheLook look_;
  std::string url_;
  Road road_;
  bool stream_ranges_ = false;  // the single stream's last answer can be gone on from by a range
  // The segmented road hashes the file while it downloads; the single stream leaves it for after.
  std::optional<std::string> digest_;
  platform::FileStatus hashed_file_;  // what the digest of the segmented road was taken of
  platform::FileStatus checked_;      // the partial file that was verified
  platform::File checked_file_;       // open on it from the check to the finish
};

// The folder of dest made with its missing ancestors and opened, reached as platform::Folder::open
// does (another user's link on the way is refused): cache_place(dest, true).
Result<CachePlace> make_download_folder(const std::filesystem::path& dest);

}  // namespace dh

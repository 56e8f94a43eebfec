#pragma once
// The download task of one started job: obtains the artifact's file from the payload, the cache
// or the network, keeps the job's progress and stage current, counts down the foreground
// downloads (opening the gate for background ones) and publishes the job's outcome.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string_view>

#include "engine/job.hpp"
#include "manifest/paths.hpp"
#include "platform/result.hpp"

namespace dh {

class Engine;

// Methods whose install runs the file as code: exe, nsis, msi, deb, pkg, dmg, appimage. Such a
// file from the network runs only when the manifest gives its sha256 and the file matches it.
bool runs_code(std::string_view method);

// The task's body: obtain, count down (when `counted`), publish Ready or Failed "{file}: {cause}".
void download_task(const std::shared_ptr<Engine>& engine, const std::shared_ptr<ArtifactJob>& job, bool counted,
                   std::stop_token stop = {});

// Obtains the file by the job's source; the error text has no file name in front.
Result<JobReady> obtain_artifact(Engine& engine, const std::shared_ptr<ArtifactJob>& job, std::stop_token stop = {});

// The folder payload entries are copied out into: cache, then `channel`, then "unpacked".
std::filesystem::path unpack_dir(const Dirs& dirs, std::string_view channel);
// The sibling an entry is written to while it is copied out: the name with ".unpacking" added, so
// two entries whose names differ only in their extension never share one.
std::filesystem::path unpacking_path(const std::filesystem::path& dest);

// Copies `length` bytes at `offset` of the program's own file into dest through its unpacking
// sibling, in 4 MiB pieces, adding each piece to `progress.done`. Cancelling removes the sibling;
// a read or write failure leaves it.
Result<void> unpack_entry(const std::filesystem::path& exe, const std::filesystem::path& dest, std::uint64_t offset,
                          std::uint64_t length, DownloadProgress& progress);

}  // namespace dh

#pragma once
// The download task of one started job: obtains the artifact's file from the payload, the cache
// or the network, keeps the job's progress and stage current, counts down the foreground
// downloads (opening the gate for background ones) and publishes the job's outcome.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string_view>

#include "engine/concurrency.hpp"
#include "engine/job.hpp"
#include "manifest/paths.hpp"
#include "platform/result.hpp"

namespace dh {

class Engine;

// Methods whose install runs the file as code: exe, nsis, msi, deb, pkg, dmg, appimage. Such a
// file from the network runs only when the manifest gives its sha256 and the file matches it.
bool runs_code(std::string_view method);
// False for code without a sha256: its download fails at once, without waiting for a permit.
bool may_download(const Artifact& artifact);

// The task of a started job that takes no permit: obtain, count down (when `counted`), publish
// Ready or Failed "{file}: {cause}".
void download_task(const std::shared_ptr<Engine>& engine, const std::shared_ptr<ArtifactJob>& job, bool counted,
                   std::stop_token stop = {});

// The task of a download given a permit by the download queue. A background download asked to
// yield returns to the queue with its partial file kept; otherwise it ends like download_task.
// Either way it gives its permit back; the queue's task goes on with the next download
// (see Engine::take_download).
void queued_download_task(const std::shared_ptr<Engine>& engine, const std::shared_ptr<ArtifactJob>& job,
                          bool counted, Semaphore::Permit permit, std::stop_token stop = {});

// Ends a job: counts it down when `counted` (raising the gate when it was the last foreground
// download) and publishes its outcome. True when the gate was raised here.
bool finish_job(Engine& engine, ArtifactJob& job, bool counted, Result<JobReady> got);

// Obtains the file by the job's source; the error text has no file name in front. A download is
// obtained under a permit its caller holds.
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

#pragma once
// The roads of the download task, one per source of an artifact; obtain_artifact
// (download_task.cpp) takes the job's. Each returns the file or the error text without the file
// name in front.
#include <memory>
#include <stop_token>
#include <string>

#include "engine/job.hpp"
#include "manifest/manifest.hpp"
#include "manifest/paths.hpp"
#include "platform/result.hpp"

namespace dh {

class Engine;

// The payload: a file of the payload folder used where it lies, or an entry of the program's own
// file copied out into the cache (from_payload.cpp).
Result<JobReady> obtain_bundled(Engine& engine, const std::shared_ptr<ArtifactJob>& job, const Manifest& m,
                                const Dirs& d, std::stop_token stop);

// The download: the file placed meanwhile, another user's verified file, the cache, or the
// network (download_road.cpp).
Result<JobReady> obtain_download(Engine& engine, const std::shared_ptr<ArtifactJob>& job, const Manifest& m,
                                 const Dirs& d, std::stop_token stop);

// The file's name and the channel are plain names (see check_plain_name).
Result<void> check_names(const Artifact& a, const Manifest& m);

// "refusing to run downloaded code without a sha256 in the manifest (method '{}')".
std::string code_without_digest(const Artifact& a);

}  // namespace dh

#pragma once
// One download slot per planned artifact: the record shared by its download task, the install
// worker, the snapshot and cancellation.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "engine/concurrency.hpp"
#include "engine/engine.hpp"
#include "engine/plan.hpp"
#include "engine/progress.hpp"
#include "manifest/manifest.hpp"

namespace dh {

struct JobPending {
  bool operator==(const JobPending&) const = default;
};
struct JobReady {
  std::filesystem::path path;
  bool movable = false;  // the installer's own copy, which installation may move into place
  bool operator==(const JobReady&) const = default;
};
struct JobFailed {
  std::string text;  // "{file}: {cause}"
  bool operator==(const JobFailed&) const = default;
};
using JobOutcome = std::variant<JobPending, JobReady, JobFailed>;

struct ArtifactJob {
  Artifact artifact;
  ArtifactSource source;
  std::string component;
  std::shared_ptr<DownloadProgress> progress = std::make_shared<DownloadProgress>();
  Watch<JobOutcome> outcome{JobPending{}};
  bool background = false;
  Guarded<Phase> stage{LockRank::stage, Phase::idle};
  std::atomic<bool> started{false};
};

// The job key: "{component}/{file}".
inline std::string job_key(std::string_view component, std::string_view file) {
  std::string k(component);
  k += '/';
  k += file;
  return k;
}

}  // namespace dh

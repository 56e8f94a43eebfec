#pragma once
// One download slot per planned artifact: the record shared by its download task, the install
// worker, the snapshot and cancellation.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <variant>

#include "engine/concurrency.hpp"
#include "engine/engine.hpp"
#include "engine/plan.hpp"
#include "engine/progress.hpp"
#include "manifest/manifest.hpp"
#include "manifest/selection.hpp"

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
  Error text;  // "{file}: {cause}", of the cause's kind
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
  // The job was given up (deselect, cancel_all). The cancel flag of `progress` stops its
  // transfer; this one tells a job given up from a background download that only pauses.
  std::atomic<bool> dropped{false};
  // A background download asked to give its permit to a foreground one: the transfer stops at its
  // next check, keeps its partial file and resumes when a permit is free again.
  std::atomic<bool> yield{false};
};

// The stage byte: written by the download task (fetching, unpacking) and the worker (installing).
inline void set_stage(ArtifactJob& job, Phase stage) {
  job.stage.with([&](Phase& s) { s = stage; });
}
inline Phase stage_of(const ArtifactJob& job) { return job.stage.copy(); }

// The job key: "{component}/{file}".
inline std::string job_key(std::string_view component, std::string_view file) {
  std::string k(component);
  k += '/';
  k += file;
  return k;
}

// Adds the id and, recursively, everything the component requires (cycles end at the set check;
// an unknown id stays in the set).
void collect_requires(const ComponentIndex& index, const std::string& id, std::unordered_set<std::string>& set);

}  // namespace dh

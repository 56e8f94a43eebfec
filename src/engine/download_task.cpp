// The download task of one job: the road of its source, and the job's outcome.
#include "engine/download_task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "engine/artifact_roads.hpp"
#include "engine/engine.hpp"
#include "engine/plan.hpp"
#include "engine/transfer/cache_files.hpp"
#include "engine/transfer/digest.hpp"
#include "platform/files.hpp"

namespace dh {

namespace fs = std::filesystem;

namespace {

// The file at its final place ("store", planned so): used where it lies.
Result<JobReady> obtain_installed(const ArtifactJob& job) {
  const fs::path& p = job.source.path;
  const std::uint64_t len = platform::file_length(p).value_or(0);
  job.progress->total.store(len);
  job.progress->start_at(len);
  return JobReady{p, false};
}

// The copy the plan found verified in the cache. A cached copy of code came from the network: it
// runs only when it still matches its digest.
Result<JobReady> obtain_cached(Engine& engine, const std::shared_ptr<ArtifactJob>& job) {
  const Artifact& a = job->artifact;
  DownloadProgress& prog = *job->progress;
  const fs::path& p = job->source.path;
  const std::uint64_t len = platform::file_length(p).value_or(0);
  prog.total.store(len);
  prog.start_at(len);
  engine.destinations_.use(p, job);
  if (!runs_code(a.method)) return JobReady{p, true};
  if (!has_digest(a.sha256)) return fail(code_without_digest(a));
  auto check = check_digest(p, *a.sha256, prog, engine.transfer_params_.hash_buffer);
  if (check && check->matches) return JobReady{p, true};
  remove_cache_file(ok_marker_path(p));  // so the next plan does not trust it again
  prog.discarded.store(true);
  return fail(check ? checksum_mismatch(a.file, *a.sha256, check->digest) : check.error());
}

// obtain_artifact, with a throw turned into the task's failure.
Result<JobReady> obtain_guarded(Engine& engine, const std::shared_ptr<ArtifactJob>& job, std::stop_token stop) {
  try {
    return obtain_artifact(engine, job, stop);
  } catch (const std::exception& e) {
    return fail(fmt::format("download task: {}", e.what()));
  } catch (...) {
    return fail("download task: unexpected failure");
  }
}

}  // namespace

bool runs_code(std::string_view method) {
  static constexpr std::array<std::string_view, 7> code{"exe", "nsis", "msi", "deb", "pkg", "dmg", "appimage"};
  for (auto c : code)
    if (c == method) return true;
  return false;
}

bool may_download(const Artifact& artifact) { return !runs_code(artifact.method) || has_digest(artifact.sha256); }

std::string code_without_digest(const Artifact& a) {
  return fmt::format("refusing to run downloaded code without a sha256 in the manifest (method '{}')", a.method);
}

Result<void> check_names(const Artifact& a, const Manifest& m) {
  if (auto r = check_plain_name(a.file); !r) return r;
  return check_plain_name(m.platform.channel);
}

Result<JobReady> obtain_artifact(Engine& engine, const std::shared_ptr<ArtifactJob>& job, std::stop_token stop) {
  const auto shared = engine.shared_manifest();
  const Manifest& m = *shared;
  const Dirs d = engine.dirs();
  switch (job->source.kind) {
    case ArtifactSource::Kind::bundled:
      return obtain_bundled(engine, job, m, d, stop);
    case ArtifactSource::Kind::present:
      return obtain_cached(engine, job);
    case ArtifactSource::Kind::stored:
      return obtain_installed(*job);
    case ArtifactSource::Kind::download:
      return obtain_download(engine, job, m, d, stop);
    case ArtifactSource::Kind::invalid:
      break;
  }
  return fail(job->source.error);
}

bool finish_job(Engine& engine, ArtifactJob& job, bool counted, Result<JobReady> got) {
  const bool opened = counted && engine.in_flight_.fetch_sub(1) == 1;
  if (opened) engine.downloads_gate_.set(true);
  if (got) {
    job.outcome.set(JobOutcome(std::move(*got)));
  } else {
    job.outcome.set(
        JobOutcome(JobFailed{Error(fmt::format("{}: {}", job.artifact.file, got.error()), got.error().kind())}));
  }
  return opened;
}

void download_task(const std::shared_ptr<Engine>& engine, const std::shared_ptr<ArtifactJob>& job, bool counted,
                   std::stop_token stop) {
  // Background downloads wait for the gate in the queue.
  if (finish_job(*engine, *job, counted, obtain_guarded(*engine, job, stop))) engine->pump_downloads();
}

void queued_download_task(const std::shared_ptr<Engine>& engine, const std::shared_ptr<ArtifactJob>& job,
                          bool counted, Semaphore::Permit permit, std::stop_token stop) {
  Result<JobReady> got = obtain_guarded(*engine, job, stop);
  permit.release();
  // A paused download shows as waiting, not as fetching.
  if (!got && job->yield.load()) set_stage(*job, Phase::idle);
  const bool requeued = engine->download_queue_.with([&](Engine::DownloadQueue& q) {
    std::erase_if(q.running_background, [&](const Engine::QueuedDownload& e) { return e.job == job; });
    if (!job->yield.exchange(false)) return false;
    --q.yielding;
    if (got || stop.stop_requested()) return false;
    // Cleared before `dropped` is read: a drop that comes later raises the flag again itself and
    // finds the job in the queue.
    job->progress->cancelled.store(false);
    if (job->dropped.load()) {
      job->progress->cancelled.store(true);
      return false;
    }
    // First in line: it has bytes on disk already.
    q.background.push_front(Engine::QueuedDownload{job, counted});
    return true;
  });
  if (!requeued) finish_job(*engine, *job, counted, std::move(got));
}

}  // namespace dh

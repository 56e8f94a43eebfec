// The install step of one component: its downloads, then its artifacts by their methods (one
// package batch, or one artifact after another), then its post-install steps.
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "engine/job.hpp"
#include "engine/placed.hpp"
#include "engine/sync.hpp"
#include "engine/transfer/destination_lock.hpp"
#include "engine/worker.hpp"
#include "engine/worker_steps.hpp"

namespace dh {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto spread_period = 150ms;

struct ReadyEntry {
  fs::path path;
  bool movable = false;
  std::shared_ptr<ArtifactJob> job;
};

// Hands the batch's installed bytes out to its jobs, first job first.
void spread_once(const std::vector<std::shared_ptr<ArtifactJob>>& jobs, const DownloadProgress& batch) {
  std::uint64_t n = batch.verified.load();
  for (const auto& j : jobs) {
    std::uint64_t share = std::min(j->progress->total.load(), n);
    j->progress->verified.store(share);
    n -= share;
  }
}

// Starts the component's jobs one after another and waits for each; the first failure ends the
// wait (the other jobs keep running).
Result<std::vector<ReadyEntry>> await_downloads(const WorkerScope& scope, const Component& c) {
  Engine& engine = *scope.engine;
  const bool in_core = engine.core_.read([&](const auto& core) { return core.contains(c.id); });
  std::vector<ReadyEntry> ready;
  for (const auto& job : engine.jobs_for(*scope.manifest, engine.dirs(), c, !in_core)) {
    engine.start_job(job);
    if (engine.phase_of(c.id) == Phase::queued) engine.set_phase(c.id, Phase::waiting, "Waiting for download");
    auto got = wait_job(*job, scope.stop);
    if (!got) return fail(got.error());
    ready.push_back({got->path, got->movable, job});
  }
  return ready;
}

bool is_package_batch(const std::vector<ReadyEntry>& ready) {
  return ready.size() >= 2 &&
         std::all_of(ready.begin(), ready.end(), [](const ReadyEntry& e) { return is_pending_deb(*e.job); });
}

// Every package in one task of the elevated helper, its progress handed out to the jobs while it
// runs; then the post-install steps.
Result<std::string> install_packages(const WorkerScope& scope, const Component& c, const std::vector<ReadyEntry>& ready,
                                     const InstallCtx& ctx) {
  Engine& engine = *scope.engine;
  engine.set_phase(c.id, Phase::installing, "Installing packages");
  auto progress = std::make_shared<DownloadProgress>();
  std::uint64_t total = 0;
  std::vector<std::shared_ptr<ArtifactJob>> batch_jobs;
  std::vector<fs::path> paths;
  for (const auto& e : ready) {
    total += e.job->progress->total.load();
    batch_jobs.push_back(e.job);
    paths.push_back(e.path);
  }
  progress->total.store(total == 0 ? 1 : total);
  Result<std::string> r;
  {
    std::jthread spreader;
    try {
      spreader = std::jthread([&batch_jobs, progress](std::stop_token st) {
        do spread_once(batch_jobs, *progress);
        while (sleep_for(spread_period, st));
      });
    } catch (const std::exception& e) {
      return fail(task_start_error("progress", e.what()));
    }
    r = call_service([&] { return scope.installer->install_debs(ctx, paths, progress); });
  }  // the spreader stops here
  if (!r) return r;
  for (const auto& j : batch_jobs) j->progress->verified.store(j->progress->total.load());
  const std::string message = fmt::format("{} packages installed", paths.size());
  engine.log("ok", c.id, message);
  return call_service([&] { return scope.installer->run_post_steps(engine, c, ctx, message); });
}

// One artifact by its method; "Already installed" when it is in place already (planned so, or
// placed since by another component listing the same file, or by another installer).
Result<std::string> install_one(const WorkerScope& scope, const std::string& id, const ReadyEntry& e,
                                const InstallCtx& ctx) {
  Engine& engine = *scope.engine;
  const ArtifactJob& job = *e.job;
  const bool store = job.artifact.method == "store";
  // A copy of the installer's own is moved into place under its destination's lock, so that
  // another installer neither moves it away meanwhile nor is left without it.
  DestinationLock held;
  if (store && e.movable && job.source.kind != ArtifactSource::Kind::stored) {
    auto lock = DestinationLock::acquire(e.path, *job.progress, engine.transfer_params_);
    if (!lock) return fail(lock.error().kind(), fmt::format("{}: {}", job.artifact.file, lock.error()));
    held = std::move(*lock);
  }
  if (job.source.kind == ArtifactSource::Kind::stored ||
      (store && placed_copy_valid(placed_path(job.artifact, ctx.dirs), job.artifact, ctx.dirs)))
    return std::string("Already installed");
  set_stage(*e.job, Phase::installing);
  engine.set_phase(id, Phase::installing, install_phase_text(job.artifact.method));
  // The file is moved into place only when no other job uses it; meanwhile nobody writes it.
  std::optional<Destinations::Writing> sole;
  if (e.movable) sole = engine.destinations_.take_sole(e.path, e.job);
  const bool movable = sole.has_value();
  auto r = call_service(
      [&] { return scope.installer->install_artifact(ctx, job.artifact, e.path, job.progress, movable); });
  sole.reset();
  if (!r) return r;
  // The download road checked the file's digest (and the cache road its marker) before it was
  // placed: what is in place now is remembered as that file.
  const bool verified =
      job.source.kind == ArtifactSource::Kind::download || job.source.kind == ArtifactSource::Kind::present;
  if (store && verified && job.artifact.sha256)
    remember_placed(placed_path(job.artifact, ctx.dirs), *job.artifact.sha256, ctx.dirs);
  engine.log("ok", id,
             fmt::format("{}{}{}", job.artifact.label ? *job.artifact.label : job.artifact.file, log_dash, *r));
  return r;
}

}  // namespace

Result<std::string> install_component(const WorkerScope& scope, const Component& c) {
  auto ready = await_downloads(scope, c);
  if (!ready) return fail(ready.error());
  const InstallCtx ctx = scope.context(component_logger(scope.engine, c.id));
  if (is_package_batch(*ready)) return install_packages(scope, c, *ready, ctx);
  std::string message = "Installed";
  for (const auto& e : *ready) {
    auto r = install_one(scope, c.id, e, ctx);
    if (!r) return r;
    message = std::move(*r);
  }
  return call_service([&] { return scope.installer->run_post_steps(*scope.engine, c, ctx, message); });
}

}  // namespace dh

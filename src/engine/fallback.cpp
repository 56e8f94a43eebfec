// The fallback road of the install worker: a component that failed is retried once together
// with the packages of the component its `fallbackWith` names.
#include <fmt/format.h>

#include "engine/job.hpp"
#include "engine/worker.hpp"
#include "engine/worker_steps.hpp"

namespace dh {

namespace fs = std::filesystem;

namespace {

// The package files of the two components' jobs (F's first) and their progress records; the
// first failed download is the error.
struct JointPackages {
  std::vector<fs::path> paths;
  std::vector<std::shared_ptr<DownloadProgress>> records;
};

Result<JointPackages> await_joint_downloads(const WorkerScope& scope, const Component& c, const std::string& f_id) {
  Engine& engine = *scope.engine;
  auto jobs = engine.jobs_for(f_id, true);
  auto own = engine.jobs_for(c.id, false);
  jobs.insert(jobs.end(), own.begin(), own.end());
  JointPackages out;
  for (const auto& job : jobs) {
    engine.start_job(job);
    auto got = wait_job(*job, scope.stop);
    if (!got) return fail(got.error());
    if (job->artifact.method == "deb") {
      out.paths.push_back(got->path);
      out.records.push_back(job->progress);
    }
  }
  return out;
}

// The joint install: all the packages in one elevated task, then C's post-install steps.
Result<std::string> install_jointly(const WorkerScope& scope, const Component& c, const JointPackages& packages) {
  InstallCtx ctx = scope.context([](std::string_view) {});
  auto progress = std::make_shared<DownloadProgress>();
  progress->total.store(100);
  auto r = call_service([&] { return scope.installer->install_debs(ctx, packages.paths, progress); });
  if (!r) return r;
  for (const auto& rec : packages.records) rec->verified.store(rec->total.load());
  std::string message = fmt::format("{} packages installed", packages.paths.size());
  return call_service([&] { return scope.installer->run_post_steps(*scope.engine, c, ctx, message); });
}

}  // namespace

void install_with_fallback(const WorkerScope& scope, const Component& c, const std::string& error,
                           const std::string& f_id) {
  Engine& engine = *scope.engine;
  engine.log("warn", c.id, fmt::format("{}{}retrying together with {}", error, log_dash, scope.name_or_id(f_id)));
  const auto fresh = engine.shared_manifest();
  const Component* f = find_component(fresh->components, f_id);
  if (!f) {
    scope.fail_component(c.id, "unknown fallback component");
    return;
  }
  engine.set_phase(c.id, Phase::waiting, fmt::format("Waiting for {}", f->name));

  auto packages = await_joint_downloads(scope, c, f_id);
  if (!packages) {
    scope.fail_component(c.id, packages.error());
    return;
  }

  // F's own phase comes back when the joint install fails, so that F still ends (or is still
  // installed on its own turn) and the milestones can follow.
  const auto f_before = engine.run_of(f_id);
  engine.set_phase(c.id, Phase::installing, "Installing packages");
  engine.set_phase(f_id, Phase::installing, "Installing packages");
  auto r = install_jointly(scope, c, *packages);
  if (!r) {
    if (f_before) {
      engine.set_phase(f_id, f_before->phase, f_before->msg);
    } else {
      engine.set_phase(f_id, Phase::queued, "Queued");
    }
    scope.fail_component(c.id, r.error());
    return;
  }
  engine.set_phase(f_id, Phase::done, fmt::format("Installed with {}", c.name));
  engine.set_phase(c.id, Phase::done, *r);
}

}  // namespace dh

// The install worker: the order walked component after component (the steps in worker_steps.hpp).
#include "engine/worker.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "engine/engine.hpp"
#include "engine/installer.hpp"
#include "engine/placed.hpp"
#include "engine/worker_steps.hpp"

namespace dh {

namespace {

// Walks the order one component at a time: its requirements, its install step or its fallback,
// then the milestones.
class Worker {
 public:
  Worker(std::shared_ptr<Engine> engine, std::vector<std::string> order, std::stop_token stop)
      : scope_(std::move(engine), std::move(stop)),
        order_(std::move(order)),
        plan_(*scope_.engine, order_),
        in_order_(order_.begin(), order_.end()) {}

  void run() {
    for (const auto& id : order_) {
      bool checked = false;
      try {
        checked = one(id);
      } catch (const std::exception& e) {
        scope_.fail_component(id, fmt::format("install worker: {}", e.what()));
        checked = true;
      }
      if (checked) check_milestones(*scope_.engine, *scope_.installer, plan_);
    }
    finish();
  }

 private:
  // Every component of the order ends in a terminal phase, whatever stopped the walk early, so
  // that the last milestone check can always emit "all-done".
  void finish() {
    Engine& engine = *scope_.engine;
    for (const auto& id : order_)
      if (!is_terminal(engine.phase_of(id)))
        scope_.fail_component(id, scope_.stop.stop_requested() ? "cancelled" : "Not installed");
    // The digests of what was placed are on disk before the install reports its end.
    flush_placed_digests();
    check_milestones(engine, *scope_.installer, plan_);
  }

  // One component; false when it was passed over without a milestone check of its own.
  bool one(const std::string& id) {
    Engine& engine = *scope_.engine;
    const Component* c = scope_.index.find(id);
    if (!c) {
      // The manifest changed under the plan: the component cannot be installed, and left as it
      // is it would hold back both milestones for ever.
      engine.set_phase(id, Phase::skipped, "Not in the manifest");
      return false;
    }
    if (engine.phase_of(id) == Phase::done) return false;
    for (const auto& r : c->requires_) {
      if (engine.phase_of(r) != Phase::done) {
        engine.set_phase(id, Phase::skipped, fmt::format("Needs {}", scope_.name_or_id(r)));
        return false;
      }
    }
    Result<std::string> result = install_component(scope_, *c);
    if (result) {
      engine.set_phase(id, Phase::done, *result);
    } else if (c->fallback_with && in_order_.contains(*c->fallback_with)) {
      install_with_fallback(scope_, *c, result.error(), *c->fallback_with);
    } else {
      scope_.fail_component(id, result.error());
    }
    return true;
  }

  const WorkerScope scope_;
  const std::vector<std::string> order_;
  const MilestonePlan plan_;
  const std::unordered_set<std::string_view> in_order_;
};

}  // namespace

WorkerScope::WorkerScope(std::shared_ptr<Engine> e, std::stop_token st)
    : engine(std::move(e)),
      stop(std::move(st)),
      installer(engine->installer()),
      manifest(engine->shared_manifest()),
      index(manifest->components) {}

InstallCtx WorkerScope::context(std::function<void(std::string_view)> log) const {
  InstallCtx ctx;
  ctx.dirs = engine->dirs();
  ctx.log = std::move(log);
  ctx.terminal = engine->terminal_;
  ctx.stop = stop;
  return ctx;
}

void WorkerScope::fail_component(const std::string& id, const std::string& text) const {
  engine->log("error", id, text);
  engine->set_phase(id, Phase::error, text);
}

std::string WorkerScope::name_or_id(const std::string& id) const {
  const Component* c = index.find(id);
  return c ? c->name : id;
}

std::string_view install_phase_text(std::string_view method) {
  if (method == "zip" || method == "tar") return "Unpacking";
  if (method == "deb") return "Installing package";
  if (method == "dmg") return "Copying to Applications";
  if (method == "appimage") return "Placing app";
  if (method == "store") return "Placing model files";
  return "Installing";
}

bool is_pending_deb(const ArtifactJob& job) {
  return job.artifact.method == "deb" && job.source.kind != ArtifactSource::Kind::stored;
}

Result<JobReady> wait_job(const ArtifactJob& job, std::stop_token stop) {
  auto [status, outcome] =
      job.outcome.wait_until([](const JobOutcome& o) { return !std::holds_alternative<JobPending>(o); }, stop);
  if (const auto* r = std::get_if<JobReady>(&outcome)) return *r;
  if (const auto* f = std::get_if<JobFailed>(&outcome)) return fail(f->text);
  if (status == WaitStatus::stopped) return fail(cancelled_error());
  return fail("download task ended unexpectedly");
}

std::function<void(std::string_view)> component_logger(const std::shared_ptr<Engine>& engine, std::string id) {
  return [weak = std::weak_ptr<Engine>(engine), id = std::move(id)](std::string_view line) {
    if (auto e = weak.lock()) e->log("info", id, line);
  };
}

void install_worker(const std::shared_ptr<Engine>& engine, const std::vector<std::string>& order,
                    std::stop_token stop) {
  Worker(engine, order, std::move(stop)).run();
}

void spawn_install_worker(const std::shared_ptr<Engine>& engine, std::vector<std::string> order) {
  auto shared_order = std::make_shared<std::vector<std::string>>(std::move(order));
  auto started = engine->spawn("install worker", [engine, shared_order](std::stop_token st) {
    install_worker(engine, *shared_order, st);
  });
  if (started) return;
  // No task can start: nothing will be installed, and the front end still learns so.
  const Error why = task_start_error("install", started.error());
  for (const auto& id : *shared_order)
    if (!is_terminal(engine->phase_of(id))) {
      engine->log("error", id, why);
      engine->set_phase(id, Phase::error, why);
    }
  check_milestones(*engine, *engine->installer(), MilestonePlan(*engine, *shared_order));
}

}  // namespace dh

#include "engine/worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <unordered_map>

#include "engine/engine.hpp"
#include "engine/fetch.hpp"
#include "engine/installer.hpp"
#include "engine/placed.hpp"
#include "engine/sync.hpp"

namespace dh {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto spread_period = 150ms;
constexpr std::string_view dash = " \xE2\x80\x94 ";  // " — "

// A service call that throws fails like one that returns an error.
template <class F>
Result<std::string> call_service(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("installation service failed unexpectedly");
  }
}

struct ReadyEntry {
  fs::path path;
  bool movable = false;
  std::shared_ptr<ArtifactJob> job;
};

std::string name_or_id(const ComponentIndex& index, const std::string& id) {
  const Component* c = index.find(id);
  return c ? c->name : id;
}

// Hands the batch's installed bytes out to its jobs, first job first.
void spread_once(const std::vector<std::shared_ptr<ArtifactJob>>& jobs, const DownloadProgress& batch) {
  std::uint64_t n = batch.verified.load();
  for (const auto& j : jobs) {
    std::uint64_t share = std::min(j->progress->total.load(), n);
    j->progress->verified.store(share);
    n -= share;
  }
}

class Worker {
 public:
  Worker(std::shared_ptr<Engine> engine, std::vector<std::string> order, std::stop_token stop)
      : engine_(std::move(engine)),
        order_(std::move(order)),
        plan_(*engine_, order_),
        in_order_(order_.begin(), order_.end()),
        stop_(std::move(stop)),
        installer_(engine_->installer()),
        manifest_(engine_->shared_manifest()),
        index_(manifest_->components) {}

  void run() {
    for (const auto& id : order_) {
      bool checked = false;
      try {
        checked = one(id);
      } catch (const std::exception& e) {
        fail_component(id, fmt::format("install worker: {}", e.what()));
        checked = true;
      }
      if (checked) check_milestones(*engine_, *installer_, plan_);
    }
    finish();
  }

  // Every component of the order ends in a terminal phase, whatever stopped the walk early, so
  // that the last milestone check can always emit "all-done".
  void finish() {
    for (const auto& id : order_)
      if (!is_terminal(engine_->phase_of(id)))
        fail_component(id, stop_.stop_requested() ? "cancelled" : "Not installed");
    // The digests of what was placed are on disk before the install reports its end.
    flush_placed_digests();
    check_milestones(*engine_, *installer_, plan_);
  }

 private:
  void fail_component(const std::string& id, const std::string& text) {
    engine_->log("error", id, text);
    engine_->set_phase(id, Phase::error, text);
  }

  InstallCtx context(std::function<void(std::string_view)> log) const {
    InstallCtx ctx;
    ctx.dirs = engine_->dirs();
    ctx.log = std::move(log);
    ctx.terminal = engine_->terminal_;
    ctx.stop = stop_;
    return ctx;
  }

  // One component; false when it was passed over without a milestone check of its own.
  bool one(const std::string& id) {
    const Component* c = index_.find(id);
    if (!c) {
      // The manifest changed under the plan: the component cannot be installed, and left as it
      // is it would hold back both milestones for ever.
      engine_->set_phase(id, Phase::skipped, "Not in the manifest");
      return false;
    }
    if (engine_->phase_of(id) == Phase::done) return false;
    for (const auto& r : c->requires_) {
      if (engine_->phase_of(r) != Phase::done) {
        engine_->set_phase(id, Phase::skipped, fmt::format("Needs {}", name_or_id(index_, r)));
        return false;
      }
    }

    Result<std::string> result = install(*c);
    if (result) {
      engine_->set_phase(id, Phase::done, *result);
    } else if (c->fallback_with && in_order_.contains(*c->fallback_with)) {
      fallback(*c, result.error(), *c->fallback_with);
    } else {
      fail_component(id, result.error());
    }
    return true;
  }

  Result<std::string> install(const Component& c) {
    const std::string& id = c.id;
    const bool in_core = engine_->core_.read([&](const auto& core) { return core.contains(id); });
    auto jobs = engine_->jobs_for(*manifest_, engine_->dirs(), c, !in_core);

    std::vector<ReadyEntry> ready;
    for (const auto& job : jobs) {
      engine_->start_job(job);
      if (engine_->phase_of(id) == Phase::queued) engine_->set_phase(id, Phase::waiting, "Waiting for download");
      auto got = wait_job(*job, stop_);
      if (!got) return fail(got.error());
      ready.push_back({got->path, got->movable, job});
    }

    InstallCtx ctx = context(component_logger(engine_, id));
    std::string message = "Installed";

    const bool batch = ready.size() >= 2 && std::all_of(ready.begin(), ready.end(), [](const ReadyEntry& e) {
                         return is_pending_deb(*e.job);
                       });
    if (batch) {
      engine_->set_phase(id, Phase::installing, "Installing packages");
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
        r = call_service([&] { return installer_->install_debs(ctx, paths, progress); });
      }  // the spreader stops here
      if (!r) return r;
      for (const auto& j : batch_jobs) j->progress->verified.store(j->progress->total.load());
      message = fmt::format("{} packages installed", paths.size());
      engine_->log("ok", id, message);
      return call_service([&] { return installer_->run_post_steps(*engine_, c, ctx, message); });
    }

    for (const auto& e : ready) {
      const ArtifactJob& job = *e.job;
      const bool store = job.artifact.method == "store";
      // A copy of the installer's own is moved into place under its destination's lock, so that
      // another installer neither moves it away meanwhile nor is left without it.
      DestinationLock held;
      if (store && e.movable && job.source.kind != ArtifactSource::Kind::stored) {
        auto lock = DestinationLock::acquire(e.path, *job.progress, engine_->transfer_params_);
        if (!lock) return fail(fmt::format("{}: {}", job.artifact.file, lock.error()));
        held = std::move(*lock);
      }
      // In place already: planned so, or placed since by another component listing the same
      // file, or by another installer.
      if (job.source.kind == ArtifactSource::Kind::stored ||
          (store && placed_copy_valid(placed_path(job.artifact, ctx.dirs), job.artifact, ctx.dirs))) {
        message = "Already installed";
        continue;
      }
      set_stage(*e.job, Phase::installing);
      engine_->set_phase(id, Phase::installing, install_phase_text(job.artifact.method));
      // The file is moved into place only when no other job uses it; meanwhile nobody writes it.
      std::optional<Destinations::Writing> sole;
      if (e.movable) sole = engine_->destinations_.take_sole(e.path, e.job);
      const bool movable = sole.has_value();
      auto r = call_service(
          [&] { return installer_->install_artifact(ctx, job.artifact, e.path, job.progress, movable); });
      sole.reset();
      if (!r) return r;
      // The download road checked the file's digest (and the cache road its marker) before it
      // was placed: what is in place now is remembered as that file.
      const bool verified = job.source.kind == ArtifactSource::Kind::download ||
                            job.source.kind == ArtifactSource::Kind::present;
      if (store && verified && job.artifact.sha256)
        remember_placed(placed_path(job.artifact, ctx.dirs), *job.artifact.sha256, ctx.dirs);
      message = *r;
      engine_->log("ok", id, fmt::format("{}{}{}", job.artifact.label ? *job.artifact.label : job.artifact.file, dash,
                                         message));
    }
    return call_service([&] { return installer_->run_post_steps(*engine_, c, ctx, message); });
  }

  // C failed with `error`; retry it once together with the packages of F.
  void fallback(const Component& c, const std::string& error, const std::string& f_id) {
    engine_->log("warn", c.id, fmt::format("{}{}retrying together with {}", error, dash, name_or_id(index_, f_id)));
    const auto fresh = engine_->shared_manifest();
    const Component* f = find_component(fresh->components, f_id);
    if (!f) {
      fail_component(c.id, "unknown fallback component");
      return;
    }
    engine_->set_phase(c.id, Phase::waiting, fmt::format("Waiting for {}", f->name));

    auto jobs = engine_->jobs_for(f_id, true);
    auto own = engine_->jobs_for(c.id, false);
    jobs.insert(jobs.end(), own.begin(), own.end());
    std::vector<fs::path> packages;
    std::vector<std::shared_ptr<DownloadProgress>> records;
    for (const auto& job : jobs) {
      engine_->start_job(job);
      auto got = wait_job(*job, stop_);
      if (!got) {
        fail_component(c.id, got.error());
        return;
      }
      if (job->artifact.method == "deb") {
        packages.push_back(got->path);
        records.push_back(job->progress);
      }
    }

    // F's own phase comes back when the joint install fails, so that F still ends (or is still
    // installed on its own turn) and the milestones can follow.
    const auto f_before = engine_->run_of(f_id);
    engine_->set_phase(c.id, Phase::installing, "Installing packages");
    engine_->set_phase(f_id, Phase::installing, "Installing packages");
    auto restore_f = [&] {
      if (f_before) {
        engine_->set_phase(f_id, f_before->phase, f_before->msg);
      } else {
        engine_->set_phase(f_id, Phase::queued, "Queued");
      }
    };

    InstallCtx ctx = context([](std::string_view) {});
    auto progress = std::make_shared<DownloadProgress>();
    progress->total.store(100);
    auto r = call_service([&] { return installer_->install_debs(ctx, packages, progress); });
    if (r) {
      for (const auto& rec : records) rec->verified.store(rec->total.load());
      std::string message = fmt::format("{} packages installed", packages.size());
      r = call_service([&] { return installer_->run_post_steps(*engine_, c, ctx, message); });
    }
    if (!r) {
      restore_f();
      fail_component(c.id, r.error());
      return;
    }
    engine_->set_phase(f_id, Phase::done, fmt::format("Installed with {}", c.name));
    engine_->set_phase(c.id, Phase::done, *r);
  }

  std::shared_ptr<Engine> engine_;
  std::vector<std::string> order_;
  const MilestonePlan plan_;
  const std::unordered_set<std::string_view> in_order_;
  std::stop_token stop_;
  std::shared_ptr<Installer> installer_;
  std::shared_ptr<const Manifest> manifest_;
  const ComponentIndex index_;
};

}  // namespace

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
  if (status == WaitStatus::stopped) return fail("cancelled");
  return fail("download task ended unexpectedly");
}

std::function<void(std::string_view)> component_logger(const std::shared_ptr<Engine>& engine, std::string id) {
  return [weak = std::weak_ptr<Engine>(engine), id = std::move(id)](std::string_view line) {
    if (auto e = weak.lock()) e->log("info", id, line);
  };
}

MilestonePlan::MilestonePlan(const Engine& engine, const std::vector<std::string>& order) : order(order) {
  const auto core = engine.core_.copy();
  for (const auto& id : order)
    if (core.contains(id)) core_in_order.push_back(id);
}

void check_milestones(Engine& engine, Installer& installer, const MilestonePlan& plan) {
  const bool want_core = !engine.core_ready_.load(), want_all = !engine.all_done_.load();
  if (!want_core && !want_all) return;
  // From the end: while the walk goes on, the last component is the one still to come, so this
  // check costs next to nothing until the end draws near.
  auto all_ended = [&](const std::vector<std::string>& ids) {
    return std::all_of(ids.rbegin(), ids.rend(), [&](const std::string& id) { return is_terminal(engine.phase_of(id)); });
  };
  const bool all_finished = want_all && all_ended(plan.order);
  const bool core_finished = all_finished || (want_core && all_ended(plan.core_in_order));
  if (!core_finished) return;

  bool core_ok = true;
  for (const auto& id : plan.core_in_order)
    if (engine.phase_of(id) != Phase::done) core_ok = false;
  nlohmann::json failed = nlohmann::json::array();
  for (const auto& id : plan.order)
    if (engine.phase_of(id) == Phase::error) failed.push_back(id);

  auto keys = [&] {
    try {
      (void)installer.run_keys_step(engine);
    } catch (const std::exception& e) {
      engine.keys_lost_ = true;
      engine.log("warn", "keys", fmt::format("\xE2\x9A\xA0 keys step failed: {}", e.what()));
    } catch (...) {
      engine.keys_lost_ = true;
      engine.log("warn", "keys", "\xE2\x9A\xA0 keys step failed");
    }
  };
  auto milestone = [&](std::string_view kind, bool ok, uint64_t at) {
    nlohmann::json p = nlohmann::json::object();
    p["kind"] = std::string(kind);
    p["ok"] = ok && !engine.keys_lost_.load();
    p["failed"] = failed;
    p["t"] = at;
    engine.emit("engine:milestone", std::move(p));
  };

  if (core_finished && !engine.core_ready_.exchange(true)) {
    keys();
    // Kept before it goes out: a snapshot that follows the milestone tells the core's time.
    const uint64_t at = engine.t();
    engine.core_ready_at_.store(at);
    milestone("core-ready", core_ok, at);
  }
  if (all_finished && !engine.all_done_.exchange(true)) {
    keys();
    milestone("all-done", failed.empty(), engine.t());
  }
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
  const std::string why = task_start_error("install", started.error());
  for (const auto& id : *shared_order)
    if (!is_terminal(engine->phase_of(id))) {
      engine->log("error", id, why);
      engine->set_phase(id, Phase::error, why);
    }
  check_milestones(*engine, *engine->installer(), MilestonePlan(*engine, *shared_order));
}

}  // namespace dh

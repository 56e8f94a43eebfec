#pragma once
// The install worker: the one task that installs a committed plan, component after component,
// through the engine's installation services, and emits the milestones "core-ready" and
// "all-done" (each exactly once; the keys step runs before each).
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/job.hpp"
#include "platform/result.hpp"

namespace dh {

class Engine;
class Installer;

// Starts `install_worker` on a task of its own. When no task can be started any more (the engine
// shuts down) the components of the order end in error "cancelled" and the milestones follow here.
void spawn_install_worker(const std::shared_ptr<Engine>& engine, std::vector<std::string> order);

// Walks the order: requirements, downloads, installs, post-install steps, fallbacks, milestones.
// Whatever happens on the way, every component of the order ends in a terminal phase and the
// last milestone check emits "all-done".
void install_worker(const std::shared_ptr<Engine>& engine, const std::vector<std::string>& order,
                    std::stop_token stop = {});

// Waits for the job's outcome: Ready is the file, Failed its text; "download task ended
// unexpectedly" when the outcome closes while pending, "cancelled" when the stop token fires.
Result<JobReady> wait_job(const ArtifactJob& job, std::stop_token stop = {});

// The artifact's method is exactly "deb" and the file is not already at its final place.
bool is_pending_deb(const ArtifactJob& job);

// The component's phase message while one artifact of this method installs.
std::string_view install_phase_text(std::string_view method);

// The committed plan as the milestone check reads it: the order and its core components in order.
// `order` must outlive the plan.
struct MilestonePlan {
  MilestonePlan(const Engine& engine, const std::vector<std::string>& order);
  const std::vector<std::string>& order;
  std::vector<std::string> core_in_order;
};

// Emits "core-ready" once every core component of the order has ended and "all-done" once every
// component of the order has, each only the first time, running the keys step before each.
void check_milestones(Engine& engine, Installer& installer, const MilestonePlan& plan);

// The log callback of a component's own install: "info" lines with the component's id.
std::function<void(std::string_view)> component_logger(const std::shared_ptr<Engine>& engine, std::string id);

}  // namespace dh

// The milestones of an install: "core-ready" once every core component of the order has ended,
// "all-done" once every component of the order has, each emitted once with the keys step before it.
#include <fmt/format.h>

#include <algorithm>

#include "engine/engine.hpp"
#include "engine/installer.hpp"
#include "engine/worker.hpp"

namespace dh {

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
    return std::all_of(ids.rbegin(), ids.rend(),
                       [&](const std::string& id) { return is_terminal(engine.phase_of(id)); });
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

}  // namespace dh

#pragma once
// The steps of the install worker (worker.cpp walks the order): the install step of one
// component (install_step.cpp), its retry together with another component (fallback.cpp), and
// the milestones (milestones.cpp).
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "engine/installer.hpp"
#include "manifest/manifest.hpp"
#include "manifest/selection.hpp"
#include "platform/result.hpp"

namespace dh {

// What every step of one install works with: taken once when the worker starts.
struct WorkerScope {
  WorkerScope(std::shared_ptr<Engine> engine, std::stop_token stop);

  std::shared_ptr<Engine> engine;
  std::stop_token stop;
  std::shared_ptr<Installer> installer;
  std::shared_ptr<const Manifest> manifest;
  const ComponentIndex index;

  // The context for the installation services: the folders in force, `log` for progress lines.
  InstallCtx context(std::function<void(std::string_view)> log) const;
  // Logs the text as an error of the component and sets it to error with it.
  void fail_component(const std::string& id, const std::string& text) const;
  // The component's name, or the id when the manifest has no such component.
  std::string name_or_id(const std::string& id) const;
};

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

// The install step of one component: waits for its downloads, installs its artifacts by their
// methods (its packages in one batch where it has only packages, two or more), then runs its
// post-install steps. The component's message on success.
Result<std::string> install_component(const WorkerScope& scope, const Component& c);

// The fallback road: `c` failed with `error`; it is retried once together with the packages of
// `f_id`, a component of the order. Ends with `c` done or in error.
void install_with_fallback(const WorkerScope& scope, const Component& c, const std::string& error,
                           const std::string& f_id);

// " — ": between a subject and what became of it in log lines.
inline constexpr std::string_view log_dash = " \xE2\x80\x94 ";

}  // namespace dh

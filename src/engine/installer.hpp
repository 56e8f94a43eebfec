#pragma once
// The installation services the install worker calls: install one artifact by its method, install
// package files in one elevated batch, run a component's post-install steps, and the keys step.
// The engine holds one implementation (`Engine::set_installer`); until a real one is given it holds
// `unavailable_installer()`, which refuses every install with a clear error.
//
// Every call may block for long (child processes, elevation prompts, health checks); the worker
// calls them one at a time from its own thread. Implementations return errors as values and let
// no exception escape (the worker turns one into a component failure all the same).
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/progress.hpp"
#include "manifest/manifest.hpp"
#include "manifest/paths.hpp"
#include "platform/result.hpp"

namespace dh {

class Engine;

// What the worker hands to the services for one component.
struct InstallCtx {
  Dirs dirs;  // every path template is expanded against these
  // Takes one progress line: for a component's own install it becomes an "info" log line of that
  // component; for the joint package install of a fallback it is dropped. Never empty.
  std::function<void(std::string_view)> log = [](std::string_view) {};
  bool terminal = false;  // the engine's `terminal` flag
  // Fires when the engine shuts down; long waits (health checks) should end on it.
  std::stop_token stop;
};

class Installer {
 public:
  virtual ~Installer() = default;

  // Installs the obtained file by the artifact's `method`. Ok is the text the worker shows and logs
  // ("Installed", "Package installed", "Unpacked", "Ready"); an unknown method is
  // Err "unknown install method '{}'". `movable`: the file is the installer's own copy and may be
  // moved into place instead of copied. A copy into place resets `progress->verified` to 0 and
  // counts the bytes written in it. Never changes a component's phase.
  virtual Result<std::string> install_artifact(const InstallCtx& ctx, const Artifact& artifact,
                                               const std::filesystem::path& file,
                                               const std::shared_ptr<DownloadProgress>& progress, bool movable) = 0;

  // Installs all the package files in one task of the elevated helper. The one-shot helper task
  // reports no progress, so `progress` stays as it was until the call returns (the worker then
  // counts every package as installed). The worker ignores the Ok text.
  virtual Result<std::string> install_debs(const InstallCtx& ctx, const std::vector<std::filesystem::path>& packages,
                                           const std::shared_ptr<DownloadProgress>& progress) = 0;

  // Runs the component's `post` steps in order, setting the component to configuring with each
  // step's label (`Engine::set_phase`). Ok carries `message` unchanged; a failing step that is not
  // optional gives Err "{label}: {cause}".
  virtual Result<std::string> run_post_steps(Engine& engine, const Component& component, const InstallCtx& ctx,
                                             std::string message) = 0;

  // The keys step: writes the pending provider keys to the manifest's key stores and logs its own
  // lines. Never fails (failures become lines); the worker ignores the lines.
  virtual std::vector<std::string> run_keys_step(Engine& engine) = 0;

  // Whether work that needs administrator rights can be done on this system: the program that
  // raises them is there. The commit asks it of a models folder the user may not create.
  virtual bool can_elevate() = 0;
};

// The error text of the placeholder below.
inline constexpr std::string_view installer_unavailable_text = "installation services are not available";

// Refuses every install and every package batch with `installer_unavailable_text`; post-install
// steps fail the same way when the component has any; the keys step writes nothing and, when keys
// are pending, says so in a warning line.
std::shared_ptr<Installer> unavailable_installer();

}  // namespace dh

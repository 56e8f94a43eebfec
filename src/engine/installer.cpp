/*
 * Supplies an installer that does no work: artifact and package calls fail with one fixed text,
 * while a component without post steps and a keys step with nothing pending still pass.
 */
#include "engine/installer.hpp"

#include "engine/engine.hpp"

namespace dh {

namespace {

// Stands in until the front end gives the engine its installation services: nothing is
// installed and nothing claims to be.
class UnavailableInstaller final : public Installer {
 public:
  Result<std::string> install_artifact(const InstallCtx&, const Artifact&, const std::filesystem::path&,
                                       const std::shared_ptr<DownloadProgress>&, bool) override {
    return fail(std::string(installer_unavailable_text));
  }
  Result<std::string> install_debs(const InstallCtx&, const std::vector<std::filesystem::path>&,
                                   const std::shared_ptr<DownloadProgress>&) override {
    return fail(std::string(installer_unavailable_text));
  }
  Result<std::string> run_post_steps(Engine&, const Component& component, const InstallCtx&,
                                     std::string message) override {
    // A component with no artifacts and no post steps therefore still succeeds, with
    // install_component's initial "Installed" as its message.
    if (component.post.empty()) return message;
    return fail(std::string(installer_unavailable_text));
  }
  std::vector<std::string> run_keys_step(Engine& engine) override {
    // Only the presence of keys leaves the guarded read, so no key value is copied or logged.
    bool pending = engine.pending_keys_.read([](const auto& k) { return k.has_value(); });
    if (!pending) return {};
    std::string line = "⚠ Keys not saved: " + std::string(installer_unavailable_text);
    // Logged here because check_milestones discards the returned lines. Pending keys stay pending,
    // so the warning can appear before both milestones.
    engine.log("warn", "keys", line);
    return {line};
  }
  bool can_elevate() override { return false; }
};

}  // namespace

std::shared_ptr<Installer> unavailable_installer() { return std::make_shared<UnavailableInstaller>(); }

}  // namespace dh

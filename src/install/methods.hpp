#pragma once
// Installing one obtained artifact by the manifest's method: run the component's own installer,
// hand a package to msiexec or the system's package tools, unpack an archive, place the file, or
// nothing. Every method answers a short result text for the component's message.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/progress.hpp"
#include "engine/installer.hpp"
#include "manifest/manifest.hpp"
#include "platform/result.hpp"

namespace dh {

// Dispatches on the exact, case-sensitive `artifact.method`: "exe", "nsis", "msi" ("Installed"),
// "deb", "pkg" ("Package installed"), "zip", "tar" ("Unpacked"), "store" ("Ready"), "appimage",
// "dmg", "none" ("Ready"). Any other text: "unknown install method '{}'". `movable` says the file
// is the installer's own copy, which "store" may move instead of copy.
Result<std::string> install_artifact(const InstallCtx& ctx, const Artifact& artifact, const std::filesystem::path& file,
                                     const std::shared_ptr<DownloadProgress>& progress, bool movable);

// Installs the Debian packages, in order, in one task of the elevated helper.
Result<void> install_debs(const std::vector<std::filesystem::path>& debs, const InstallCtx& ctx,
                          const std::shared_ptr<DownloadProgress>& progress);

// The keys step the engine's milestones run; given by the key-store integration.
using KeysStep = std::function<std::vector<std::string>(Engine&)>;

// The engine's installation services over the functions here and the post-install steps; the
// front ends hand it to Engine::set_installer. Without a keys step, pending keys are reported as
// not saved, as with the engine's stand-in.
std::shared_ptr<Installer> system_installer(KeysStep keys_step = {});

// True when one of the manifest's arguments is "MSIINSTALLPERUSER=1" (ASCII case ignored, whole).
bool msi_per_user(const std::vector<std::string>& args);

}  // namespace dh

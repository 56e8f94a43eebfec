#include "install/methods.hpp"

#include <fmt/format.h>

#include "install/helper_client.hpp"
#include "install/place.hpp"
#include "install/post_steps.hpp"
#include "install/run.hpp"
#include "install/task.hpp"
#include "install/unpack.hpp"
#include "manifest/paths.hpp"
#include "platform/files.hpp"
#include "platform/folder_names.hpp"
#include "platform/process.hpp"

namespace dh {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view elevation_notice = "Installer needs administrator rights — asking Windows…";

// The component's own installer: started as the user; when the system demands administrator
// rights for it, started again through the elevation prompt with the same arguments.
Result<std::string> run_installer(const InstallCtx& ctx, const std::string& program, const std::vector<std::string>& args,
                                  bool announce_elevation) {
  auto output = run_command(program, args);
  if (!output) {
    // Only a start refused for want of rights leads to the second, elevated start. An installer
    // that did start and then failed is judged by check_exit below and is not run again.
    if (output.error() != elevation_required) return fail(output.error());
    // "nsis" passes true and "exe" false, so an "exe" installer reaches the prompt without this
    // line in the log.
    if (announce_elevation) ctx.log(elevation_notice);
    if (auto ok = run_elevated(program, args); !ok) return fail(ok.error());
    return std::string("Installed");
  }
  if (auto ok = check_exit(std::move(*output), "Setup"); !ok) return fail(ok.error());
  return std::string("Installed");
}

// Folds only A to Z, independent of the locale, so bytes outside ASCII must match exactly: "Ab=1"
// equals "aB=1", while texts of different length never match.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<std::string> unpack(const InstallCtx& ctx, const Artifact& artifact, const std::string& file_text) {
  // A missing dest takes the same path through the expansion as a written one, so the default is a
  // placeholder and not a finished folder.
  const std::string folder = expand_placeholders(artifact.dest.value_or("{models}"), ctx.dirs);
  // Reached without following another user's link on the way, and unpacked into the very folder
  // that was reached.
  auto made = platform::Folder::open(folder, platform::Folder::Make::yes);
  if (!made) return fail(fmt::format("mkdir {}: {}", folder, made.error().text(folder)));
  if (auto ok = unpack_archive(file_text, *made); !ok) return fail(ok.error());
  ctx.log(fmt::format("unpacked to {}", folder));
  return std::string("Unpacked");
}

}  // namespace

// Decides whether msiexec runs as the user or elevated. "msiinstallperuser=1" counts,
// "MSIINSTALLPERUSER=2" does not, and an empty list gives false, which means elevated.
bool msi_per_user(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (ascii_iequal(a, "MSIINSTALLPERUSER=1")) return true;
  }
  return false;
}

// Each branch returns, so the failure at the end is reached only by a method text that matched
// none of them. The expanded arguments serve "exe", "nsis" and "msi"; the other methods ignore
// them.
Result<std::string> install_artifact(const InstallCtx& ctx, const Artifact& artifact, const fs::path& file,
                                     const std::shared_ptr<DownloadProgress>& progress, bool movable) {
  const std::string file_text = path_text(file);
  std::vector<std::string> args;
  args.reserve(artifact.args.size());
  for (const auto& a : artifact.args) args.push_back(expand_placeholders(a, ctx.dirs));
  // Copies count into the job's record; a caller without one still gets a working copy.
  DownloadProgress scratch;
  // The reference is valid for this call only, which suffices for the copying methods. "deb" is
  // given the shared pointer itself, null included.
  DownloadProgress& counters = progress ? *progress : scratch;

  const std::string& method = artifact.method;
  // A downloaded installer arrives without an execute bit; when it cannot get one, the start
  // reports why.
  if (method == "exe" || method == "nsis") (void)platform::make_runnable(file);
  if (method == "exe") return run_installer(ctx, file_text, args, false);
  if (method == "nsis") {
    // "/S" makes an NSIS installer run silently. With one argument "/X" and a dest, the list
    // becomes "/S", "/X", "/D=folder".
    std::vector<std::string> list{"/S"};
    list.insert(list.end(), args.begin(), args.end());
    // NSIS reads the folder from the rest of the command line: "/D=" is last and never quoted.
    if (artifact.dest) list.push_back("/D=" + expand_placeholders(*artifact.dest, ctx.dirs));
    return run_installer(ctx, file_text, list, true);
  }
  if (method == "msi") {
    // "/qn" shows no interface, so msiexec cannot ask for administrator rights on its own; the
    // choice has to be made before it starts.
    std::vector<std::string> list{"/i", file_text, "/qn", "/norestart"};
    list.insert(list.end(), args.begin(), args.end());
    // Looks at the arguments after expansion, the same texts msiexec receives.
    if (msi_per_user(args)) {
      auto output = run_command("msiexec", list);
      if (!output) return fail(output.error());
      if (auto ok = check_exit(std::move(*output), "msiexec"); !ok) return fail(ok.error());
    } else if (auto ok = run_elevated("msiexec", list); !ok) {
      return fail(ok.error());
    }
    return std::string("Installed");
  }
  if (method == "deb") {
    // A single package takes the same way as a batch, as a list of one.
    if (auto ok = install_debs({file}, ctx, progress); !ok) return fail(ok.error());
    return std::string("Package installed");
  }
  if (method == "pkg") {
    // Elevated from the outset, with no first try as the user; "/" as target is the running
    // system's volume.
    if (auto ok = run_elevated("installer", {"-pkg", file_text, "-target", "/"}); !ok) return fail(ok.error());
    return std::string("Package installed");
  }
  if (method == "zip" || method == "tar") return unpack(ctx, artifact, file_text);
  if (method == "store") return install_store(ctx, artifact, file, counters, movable);
  // Takes no `movable`: an AppImage is copied even when the file is the installer's own.
  if (method == "appimage") return install_appimage(ctx, artifact, file, counters);
  if (method == "dmg") return install_dmg(ctx, file);
  if (method == "none") return std::string("Ready");
  return fail(fmt::format("unknown install method '{}'", method));
}

// All packages go into one Apt operation, so a batch costs one helper task and not one for each
// package.
Result<void> install_debs(const std::vector<fs::path>& debs, const InstallCtx& ctx,
                          const std::shared_ptr<DownloadProgress>& progress) {
  Op::Apt apt;
  for (const auto& d : debs) apt.debs.push_back(path_text(d));
  return run_helper_task({Op{std::move(apt)}}, ctx.dirs, progress, ctx.terminal);
}

namespace {

class SystemInstaller final : public Installer {
 public:
  explicit SystemInstaller(KeysStep keys_step) : keys_step_(std::move(keys_step)) {}

  Result<std::string> install_artifact(const InstallCtx& ctx, const Artifact& artifact, const fs::path& file,
                                       const std::shared_ptr<DownloadProgress>& progress, bool movable) override {
    // The dh:: is needed: the unqualified name would find this member, which takes the same
    // parameters, and call itself without end. run_post_steps below needs it for the same reason.
    return dh::install_artifact(ctx, artifact, file, progress, movable);
  }
  Result<std::string> install_debs(const InstallCtx& ctx, const std::vector<fs::path>& packages,
                                   const std::shared_ptr<DownloadProgress>& progress) override {
    // The free function takes the packages before the context and answers no text, so the text is
    // added here, equal to the one for the "deb" method.
    if (auto ok = dh::install_debs(packages, ctx, progress); !ok) return fail(ok.error());
    return std::string("Package installed");
  }
  Result<std::string> run_post_steps(Engine& engine, const Component& component, const InstallCtx& ctx,
                                     std::string message) override {
    return dh::run_post_steps(engine, component, ctx, std::move(message));
  }
  std::vector<std::string> run_keys_step(Engine& engine) override {
    // Calling an empty std::function throws, hence the test before the call.
    if (keys_step_) return keys_step_(engine);
    return fallback_->run_keys_step(engine);
  }
  // Elevation goes through PowerShell's Start-Process (run_elevated): without it there is none.
  bool can_elevate() override { return which("powershell").has_value(); }

 private:
  KeysStep keys_step_;
  std::shared_ptr<Installer> fallback_ = unavailable_installer();
};

}  // namespace

std::shared_ptr<Installer> system_installer(KeysStep keys_step) {
  return std::make_shared<SystemInstaller>(std::move(keys_step));
}

}  // namespace dh

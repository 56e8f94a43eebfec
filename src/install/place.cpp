#include "install/place.hpp"

#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/plan.hpp"
#include "install/helper_client.hpp"
#include "install/run.hpp"
#include "manifest/paths.hpp"
#include "platform/files.hpp"
#include "platform/folder_listing.hpp"
#include "platform/os_error.hpp"

namespace dh {

namespace fs = std::filesystem;

std::expected<platform::PlacedFile, CopyFault> copy_into_place(platform::File& in, const fs::path& dest,
                                                               const CopyPlacement& how, DownloadProgress& progress) {
  auto failed = [](std::string text, std::string cause) { return std::unexpected(CopyFault{std::move(text), std::move(cause)}); };
  progress.verified.store(0);
  fs::path part = dest;
  if (how.suffix) part += std::string(*how.suffix);
  auto out = platform::SiblingFile::create(dest, how.suffix, 0644);
  if (!out) return failed(fmt::format("create {}: {}", path_text(part), out.error().text), out.error().text);
  part = out->temporary();
  // Not cleared first: only what a read filled is written, and a small file touches little of it.
  const auto buffer = std::make_unique_for_overwrite<char[]>(copy_chunk);
  for (;;) {
    // Fill the buffer as far as the file allows, so every chunk but the last is whole.
    std::size_t filled = 0;
    while (filled < copy_chunk) {
      auto n = in.read(std::span<char>(buffer.get() + filled, copy_chunk - filled));
      if (!n) return failed(fmt::format("read: {}", n.error()), n.error());
      if (*n == 0) break;
      filled += *n;
    }
    if (filled == 0) break;
    if (auto w = out->write(std::string_view(buffer.get(), filled)); !w)
      return failed(fmt::format("write {}: {}", path_text(part), w.error()), w.error());
    progress.verified.fetch_add(filled);
    if (filled < copy_chunk) break;
  }
  if (how.durable) {
    if (auto synced = out->sync(); !synced)
      return failed(fmt::format("write {}: {}", path_text(part), synced.error()), synced.error());
  }
  auto placed = std::move(*out).commit();
  if (!placed) return failed(fmt::format("finalize {}: {}", path_text(dest), placed.error()), placed.error());
  return std::move(*placed);
}

namespace {

// copy_with_progress, keeping the placed file open.
Result<platform::PlacedFile> copy_file_into_place(const fs::path& src, const fs::path& dest, DownloadProgress& progress) {
  if (auto parent = dest.parent_path(); !parent.empty()) {
    if (auto made = platform::create_dirs(parent); !made)
      return fail(fmt::format("mkdir {}: {}", path_text(parent), made.error()));
  }
  auto in = platform::File::open(src, platform::File::Mode::Read);
  if (!in) return fail(fmt::format("open {}: {}", path_text(src), in.error()));
  auto placed = copy_into_place(*in, dest, {}, progress);
  if (!placed) return fail(std::move(placed.error().text));
  return std::move(*placed);
}

}  // namespace

Result<void> copy_with_progress(const fs::path& src, const fs::path& dest, DownloadProgress& progress) {
  if (auto placed = copy_file_into_place(src, dest, progress); !placed) return fail(placed.error());
  return {};
}

bool is_permission_denied(std::string_view text) {
  for (std::string_view mark : {"(os error 13)", "(os error 5)", "ermission denied", "Access is denied"}) {
    if (text.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

namespace {

// Places the file at `target` and keeps it open; the first failure ends it.
Result<platform::PlacedFile> place_file(const fs::path& file, const fs::path& target, DownloadProgress& progress,
                                        bool movable) {
  auto source_length = platform::file_length(file);
  if (!source_length) return fail(fmt::format("{}: {}", path_text(file), source_length.error()));
  auto make_parent = [&]() -> Result<void> {
    if (auto parent = target.parent_path(); !parent.empty()) {
      if (auto made = platform::create_dirs(parent); !made)
        return fail(fmt::format("mkdir {}: {}", path_text(parent), made.error()));
    }
    return {};
  };
  if (movable) {
    // The folder is made when the rename finds it missing: a move into an existing folder, the
    // usual case, costs no more than the rename and the looks that prove what it moved.
    auto moved = platform::move_into_place(file, target);
    if (!moved && !moved.error().moved && (moved.error().code == ENOENT || moved.error().code == ENOTDIR)) {
      if (auto made = make_parent(); !made) return fail(made.error());
      moved = platform::move_into_place(file, target);
    }
    if (moved) return std::move(*moved);
    if (moved.error().moved) return fail(fmt::format("finalize {}: {}", path_text(target), moved.error().text));
    // A rename that fails (another volume, say) falls back to the copy without a word.
  }
  // The copy makes the folder first.
  return copy_file_into_place(file, target, progress);
}

}  // namespace

Result<std::string> install_store(const InstallCtx& ctx, const Artifact& artifact, const fs::path& file,
                                  DownloadProgress& progress, bool movable) {
  // The manifest's name becomes the last component of the target, which may be written with
  // administrator rights: one plain name only.
  if (auto ok = check_plain_name(artifact.file); !ok) return fail(ok.error());
  const std::string folder = expand_placeholders(artifact.dest.value_or("{models}"), ctx.dirs);
  const fs::path target = join_path(folder, artifact.file);
  const std::string file_text = path_text(file);

  auto placed = place_file(file, target, progress, movable);
  if (placed) {
    std::error_code ec;
    if (movable && !fs::exists(fs::symlink_status(file, ec))) (void)platform::remove_file(file_text + ".ok");
    // "--" keeps an owner text from the manifest from being read as one of chown's options; the
    // file placed is handed over, not whatever its name (in a folder others may write) leads to.
    if (auto handle = artifact.owner ? placed->handle_path() : std::nullopt)
      (void)run_command("chown", {"--", *artifact.owner, path_text(*handle)});
  } else if (is_permission_denied(placed.error())) {
    ctx.log(fmt::format("{} is system-owned — placing with administrator rights", folder));
    std::vector<Op> ops{Op::Place{file_text, path_text(target), artifact.owner, movable}};
    if (auto helped = run_helper_task(std::move(ops), ctx.dirs, nullptr, ctx.terminal); !helped)
      return fail(helped.error());
  } else {
    return fail(placed.error());
  }
  ctx.log(fmt::format("{} placed in {}", artifact.file, folder));
  return std::string("Ready");
}

Result<std::string> install_appimage(const InstallCtx& ctx, const Artifact& artifact, const fs::path& file,
                                     DownloadProgress& progress) {
  const std::string folder =
      artifact.dest ? expand_placeholders(*artifact.dest, ctx.dirs) : fmt::format("{}/Applications", ctx.dirs.home);
  const fs::path target = join_path(folder, path_text(file.filename()));
  auto placed = copy_file_into_place(file, target, progress);
  if (!placed) return fail(placed.error());
  // The copy itself becomes runnable, whatever its name leads to by now.
  if (auto handle = placed->handle_path()) (void)run_command("chmod", {"755", path_text(*handle)});
  ctx.log(fmt::format("placed in {}", folder));
  return std::string("Installed");
}

std::string quit_script(std::string_view app_entry_name) {
  std::string_view name = app_entry_name;
  while (name.ends_with(".app")) name.remove_suffix(4);
  std::string escaped;
  for (char c : name) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return fmt::format("tell application \"{}\" to quit", escaped);
}

namespace {

// The folder apps go to: the system's, unless sandboxed or not writable for this user.
fs::path applications_folder(const InstallCtx& ctx) {
  const fs::path home_apps = join_path(ctx.dirs.home, "Applications");
  std::error_code ec;
  if (sandbox_root()) {
    fs::create_directories(home_apps, ec);
    return home_apps;
  }
  const fs::path system_apps = "/Applications";
  const fs::path probe = system_apps / fmt::format(".ostravane-write-test-{}", ::getpid());
  if (!platform::write_file(probe, "")) {
    fs::create_directories(home_apps, ec);
    return home_apps;
  }
  (void)platform::remove_file(probe);
  return system_apps;
}

Result<std::string> install_app_from_image(const InstallCtx& ctx, const fs::path& app) {
  const std::string name = path_text(app.filename());
  const fs::path dest = applications_folder(ctx) / app.filename();
  const std::string dest_text = path_text(dest);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dest, ec))) {
    (void)run_command("osascript", {"-e", quit_script(name)});
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    fs::remove_all(dest, ec);
  }
  auto copied = run_command("ditto", {path_text(app), dest_text});
  if (!copied) return fail(copied.error());
  if (auto ok = check_exit(std::move(*copied), "ditto"); !ok) return fail(ok.error());
  (void)run_command("xattr", {"-dr", "com.apple.quarantine", dest_text});
  ctx.log(fmt::format("installed to {}", dest_text));
  return std::string("Installed");
}

// Steps between attach and detach; whatever they answer, the image is detached afterwards.
Result<std::string> install_from_mount(const InstallCtx& ctx, const fs::path& mount) {
  auto entries = platform::list_folder(mount);
  if (!entries) return fail(fmt::format("read dmg: {}", entries.error().text));
  std::optional<fs::path> app, pkg;
  for (const fs::path& entry : *entries) {
    const std::string name = path_text(entry.filename());
    if (!app && name.ends_with(".app")) app = entry;
    if (!pkg && name.ends_with(".pkg")) pkg = entry;
  }
  if (app) return install_app_from_image(ctx, *app);
  if (pkg) {
    if (auto ok = run_elevated("installer", {"-pkg", path_text(*pkg), "-target", "/"}); !ok) return fail(ok.error());
    return std::string("Package installed");
  }
  return fail("No .app found inside the disk image");
}

}  // namespace

Result<std::string> install_dmg(const InstallCtx& ctx, const fs::path& file) {
  std::error_code ec;
  const fs::path mount = fs::temp_directory_path(ec) / fmt::format("ostravane-dmg-{}", ::getpid());
  const std::string mount_text = path_text(mount);
  fs::create_directories(mount, ec);
  auto attached =
      run_command("hdiutil", {"attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mount_text, path_text(file)});
  if (!attached) return fail(attached.error());
  if (auto ok = check_exit(std::move(*attached), "hdiutil attach"); !ok) return fail(ok.error());

  auto outcome = install_from_mount(ctx, mount);

  auto detached = run_command("hdiutil", {"detach", mount_text, "-quiet"});
  if (!detached || detached->code != 0) (void)run_command("hdiutil", {"detach", mount_text, "-force", "-quiet"});
  return outcome;
}

}  // namespace dh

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
#include "platform/folder_names.hpp"
#include "platform/os_error.hpp"
#include "platform/unicode_text.hpp"

namespace dh {

namespace fs = std::filesystem;

namespace {

// The owners of a placement: ours, and the owner it hands its files to (their file at the target
// is one this placement put there before).
platform::Owners placement_owners(const std::optional<std::string>& owner) {
  platform::Owners owners = platform::Owners::ours();
  if (owner)
    if (auto uid = platform::owner_uid(*owner)) owners = owners.with(*uid);
  return owners;
}

// A source that is neither ours nor the system's may change between its check and its copy: the
// bytes copied are checked against the digest on the way.
std::optional<std::string> digest_to_check(const platform::File& in, const std::optional<std::string>& sha256,
                                           const platform::Owners& owners) {
  if (!sha256 || platform::trim_space(*sha256).empty()) return std::nullopt;
  auto st = in.status();
  if (st && (owners.has(st->uid) || st->uid == 0)) return std::nullopt;
  return std::string(platform::trim_space(*sha256));
}

}  // namespace

std::expected<platform::PlacedFile, CopyFault> copy_into_place(platform::File& in, const platform::FolderAndName& dest,
                                                               const CopyPlacement& how, DownloadProgress& progress) {
  platform::CopyOptions options;
  if (how.suffix) options.temporary = dest.name + std::string(*how.suffix);
  options.durable = how.durable;
  options.written = &progress.verified;
  options.sha256 = how.sha256;
  options.owners = how.owners;
  auto placed = platform::copy_into(in, dest.folder, dest.name, options);
  if (placed) return std::move(*placed);
  const platform::CopyFailure& f = placed.error();
  const std::string part = path_text(f.temporary);
  auto fault = [&](std::string text) { return std::unexpected(CopyFault{std::move(text), f.cause}); };
  using Stage = platform::CopyFailure::Stage;
  switch (f.stage) {
    case Stage::create: return fault(fmt::format("create {}: {}", part, f.cause));
    case Stage::read: return fault(fmt::format("read: {}", f.cause));
    case Stage::write: return fault(fmt::format("write {}: {}", part, f.cause));
    case Stage::digest:
      return fault(fmt::format("checksum mismatch for {} (expected {}, got {})", dest.name, how.sha256.value_or(""),
                               f.cause));
    case Stage::finalize: break;
  }
  return fault(fmt::format("finalize {}: {}", path_text(dest.path()), f.cause));
}

namespace {

// The target's folder, made where it is missing, reached without another user's link on the way.
Result<platform::FolderAndName> target_place(const fs::path& dest, const platform::Owners& owners) {
  auto at = platform::open_parent(dest, platform::Folder::Make::yes, owners);
  if (!at) {
    const fs::path parent = dest.parent_path();
    return fail(fmt::format("mkdir {}: {}", path_text(parent), at.error().text(parent)));
  }
  return std::move(*at);
}

// The source: the user's own link to it is followed, no other.
Result<platform::FolderAndName> source_place(const fs::path& src, const platform::Owners& owners) {
  auto at = platform::resolve_name(src, owners);
  if (!at) return fail(fmt::format("{}: {}", path_text(src), at.error().text(src.parent_path())));
  return std::move(*at);
}

// Copies the source into the target's place and keeps the placed file open.
Result<platform::PlacedFile> copy_from(const platform::FolderAndName& source, const fs::path& src,
                                       const platform::FolderAndName& target, const std::optional<std::string>& sha256,
                                       const platform::Owners& owners, DownloadProgress& progress) {
  auto in = source.folder.open_file(source.name, platform::File::Mode::Read, platform::File::Take::regular);
  if (!in) return fail(fmt::format("open {}: {}", path_text(src), in.error()));
  CopyPlacement how;
  how.sha256 = digest_to_check(*in, sha256, owners);
  how.owners = owners;
  auto placed = copy_into_place(*in, target, how, progress);
  if (!placed) return fail(std::move(placed.error().text));
  return std::move(*placed);
}

// copy_with_progress, keeping the placed file open.
Result<platform::PlacedFile> copy_file_into_place(const fs::path& src, const fs::path& dest, DownloadProgress& progress,
                                                  const std::optional<std::string>& sha256 = std::nullopt) {
  const platform::Owners owners = platform::Owners::ours();
  auto target = target_place(dest, owners);
  if (!target) return fail(target.error());
  auto source = source_place(src, owners);
  if (!source) return fail(source.error());
  return copy_from(*source, src, *target, sha256, owners, progress);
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

struct Placement {
  platform::PlacedFile file;
  platform::FolderAndName source;
  bool moved = false;
};

// Places the file at `target` and keeps it open; the first failure ends it.
Result<Placement> place_file(const fs::path& file, const fs::path& target, DownloadProgress& progress, bool movable,
                             const std::optional<std::string>& sha256, const platform::Owners& owners) {
  auto source = source_place(file, owners);
  if (!source) return fail(source.error());
  if (source->folder.look(source->name).kind == platform::FileStatus::Kind::missing)
    return fail(fmt::format("{}: {}", path_text(file), platform::os_error_text(ENOENT)));
  auto place = target_place(target, owners);
  if (!place) return fail(place.error());
  if (movable) {
    auto moved = platform::move_into_place(*source, *place, owners);
    if (moved) return Placement{std::move(*moved), std::move(*source), true};
    if (moved.error().moved) return fail(fmt::format("finalize {}: {}", path_text(target), moved.error().text));
    // A rename that fails (another volume, say) falls back to the copy without a word.
  }
  auto copied = copy_from(*source, file, *place, sha256, owners, progress);
  if (!copied) return fail(copied.error());
  return Placement{std::move(*copied), std::move(*source), false};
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
  const platform::Owners owners = placement_owners(artifact.owner);

  auto placed = place_file(file, target, progress, movable, artifact.sha256, owners);
  if (placed) {
    if (placed->moved) (void)placed->source.folder.remove(placed->source.name + ".ok");
    // "--" keeps an owner text from the manifest from being read as one of chown's options; the
    // file placed is handed over, not whatever its name (in a folder others may write) leads to.
    if (auto handle = artifact.owner ? placed->file.handle_path() : std::nullopt)
      (void)run_command("chown", {"--", *artifact.owner, path_text(*handle)});
  } else if (is_permission_denied(placed.error())) {
    ctx.log(fmt::format("{} is system-owned — placing with administrator rights", folder));
    Op::Place op{file_text, path_text(target), artifact.owner, movable};
    // The helper checks what it copies against the digest too.
    if (artifact.sha256 && !platform::trim_space(*artifact.sha256).empty())
      op.sha256 = std::string(platform::trim_space(*artifact.sha256));
    std::vector<Op> ops{std::move(op)};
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
  auto placed = copy_file_into_place(file, target, progress, artifact.sha256);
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

#pragma once
// The install methods that put files in place instead of running an installer: "store" (a file
// into a folder, the models folder by default), "appimage" (an executable into an applications
// folder) and "dmg" (the app or package inside a disk image).
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "engine/progress.hpp"
#include "engine/installer.hpp"
#include "manifest/manifest.hpp"
#include "platform/files.hpp"
#include "platform/result.hpp"
#include "platform/sibling_file.hpp"

namespace dh {

// Size of the one buffer a copy goes through.
inline constexpr std::size_t copy_chunk = 4 * 1024 * 1024;

// Copies src to dest through the sibling "{dest}.part", one chunk at a time: `verified` is set
// to 0 first and counts every byte written. The part file is always made new, never through a
// link (a name someone else holds is left to them, the copy goes under a fresh name), and the
// rename puts exactly the file written in place. A failed copy leaves its part file. Errors:
// "mkdir {}: {}", "open {}: {}", "create {}: {}", "read: {}", "write {}: {}", "finalize {}: {}".
Result<void> copy_with_progress(const std::filesystem::path& src, const std::filesystem::path& dest,
                                DownloadProgress& progress);

// How a copy takes its place.
struct CopyPlacement {
  // The temporary's suffix ("{dest}.part"); none: always a fresh private name.
  std::optional<std::string_view> suffix = ".part";
  // Flushed to the device before the rename.
  bool durable = false;
};

// Why a copy did not take its place: `text` in the form copy_with_progress reports, `cause` the
// system's text alone.
struct CopyFault {
  std::string text, cause;
};

// The copy itself, from the open file `in` into dest's folder, which must exist; the file placed
// stays open, so its owner and mode can be set on it whatever becomes of its name.
std::expected<platform::PlacedFile, CopyFault> copy_into_place(platform::File& in, const std::filesystem::path& dest,
                                                               const CopyPlacement& how, DownloadProgress& progress);

// The failure text shows a denied access, which is retried with administrator rights.
bool is_permission_denied(std::string_view text);

// "store": the file under the artifact's own `file` name into the expanded `dest` ("{models}"
// when absent): skipped when a file of the same length is there, moved when `movable` and the
// rename works, copied otherwise; a denied placement goes through the elevated helper. "Ready".
Result<std::string> install_store(const InstallCtx& ctx, const Artifact& artifact, const std::filesystem::path& file,
                                  DownloadProgress& progress, bool movable);

// "appimage": copies the file under its own name into the expanded `dest` ("{home}/Applications"
// when absent) and makes it executable. "Installed".
Result<std::string> install_appimage(const InstallCtx& ctx, const Artifact& artifact,
                                     const std::filesystem::path& file, DownloadProgress& progress);

// "dmg": mounts the image, copies the first ".app" it holds into the applications folder (or
// installs its first ".pkg" elevated) and detaches it again. "Installed" or "Package installed".
Result<std::string> install_dmg(const InstallCtx& ctx, const std::filesystem::path& file);

// The AppleScript that asks a running app to quit: the name inside a string literal, with its
// backslashes and quotation marks escaped so the name cannot end the literal.
std::string quit_script(std::string_view app_entry_name);

}  // namespace dh

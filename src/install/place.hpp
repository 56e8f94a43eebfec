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
#include "platform/folder_names.hpp"

namespace dh {

// Size of the one buffer a copy goes through.
inline constexpr std::size_t copy_chunk = platform::copy_buffer_size;

// Copies src to dest through the sibling "{dest}.part", one chunk at a time: `verified` is set
// to 0 first and counts every byte written. The folders on the way are reached without another
// user's link, the source is opened without following a link (but the user's own), the part file
// is always made new (a name someone else holds is left to them, the copy goes under a fresh
// name), and the rename puts exactly the file written in place, never over another user's entry.
// A failed copy leaves its part file. Errors:
// "mkdir {}: {}", "open {}: {}", "create {}: {}", "read: {}", "write {}: {}", "finalize {}: {}".
Result<void> copy_with_progress(const std::filesystem::path& src, const std::filesystem::path& dest,
                                DownloadProgress& progress);

// How a copy takes its place.
struct CopyPlacement {
  // The temporary's suffix ("{dest}.part"); none: always a fresh private name.
  std::optional<std::string_view> suffix = ".part";
  // Flushed to the device before the rename.
  bool durable = false;
  // What the bytes copied must hash to, checked before the rename (see platform::copy_into).
  std::optional<std::string> sha256;
  platform::Owners owners = platform::Owners::ours();
};

// Why a copy did not take its place: `text` in the form copy_with_progress reports, `cause` the
// system's text alone.
struct CopyFault {
  std::string text, cause;
};

// The copy itself, from the open file `in` into the open folder of dest; the file placed stays
// open, so its owner and mode can be set on it whatever becomes of its name. A digest that
// differs: "checksum mismatch for {name} (expected {}, got {})", nothing placed.
std::expected<platform::PlacedFile, CopyFault> copy_into_place(platform::File& in, const platform::FolderAndName& dest,
                                                               const CopyPlacement& how, DownloadProgress& progress);

// The failure text shows a denied access, which is retried with administrator rights.
bool is_permission_denied(std::string_view text);

// "store": the file under the artifact's own `file` name into the expanded `dest` ("{models}"
// when absent): moved when `movable` and the rename works, copied otherwise (a source of another
// user's is checked against the artifact's sha256 while it is copied); a denied placement goes
// through the elevated helper. "Ready".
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

#pragma once
// Owns where an artifact's download lives: beside its final place for the method "store", else
// in this user's cache folder under the channel.
#include <filesystem>
#include <string_view>

#include "engine/transfer/cache_files.hpp"
#include "manifest/manifest.hpp"
#include "manifest/paths.hpp"
#include "platform/result.hpp"

namespace dh {

// Where an artifact lives: for the method "store", DEST/.installer/FILE (DEST: its `dest`, else
// "{models}", expanded; the folder is created); otherwise, and when that folder cannot be made
// or reached (another user's link on the way), the cache folder / channel / FILE. Names are
// appended as written, never replacing the base.
// `folder_seen` (when given) tells whether the path's folder was reached (and made) here.
std::filesystem::path artifact_path(std::string_view channel, const Artifact& artifact, const Dirs& dirs,
                                    bool* folder_seen = nullptr);
// The same place with its folder open (made where missing).
Result<CachePlace> artifact_place(std::string_view channel, const Artifact& artifact, const Dirs& dirs);
// The artifact's place in this user's own cache folder: cache / channel / FILE.
std::filesystem::path cache_artifact_path(std::string_view channel, const Artifact& artifact, const Dirs& dirs);

}  // namespace dh

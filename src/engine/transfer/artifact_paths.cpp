// Where an artifact's download lives (see artifact_paths.hpp).
#include "engine/transfer/artifact_paths.hpp"

#include <string>

#include "platform/folder_names.hpp"

namespace dh {

namespace fs = std::filesystem;

Result<CachePlace> artifact_place(std::string_view channel, const Artifact& artifact, const Dirs& dirs) {
  if (artifact.method == "store") {
    std::string base = expand_placeholders(artifact.dest.value_or("{models}"), dirs);
    const fs::path folder = join_path(base, ".installer");
    // Reached and made as any folder is: another user's link on the way (in a shared folder)
    // leaves the download to this user's own cache folder.
    if (auto in = platform::Folder::open(folder, platform::Folder::Make::yes))
      return CachePlace{std::move(*in), artifact.file, join_path(folder, artifact.file)};
  }
  return cache_place(cache_artifact_path(channel, artifact, dirs), true);
}

fs::path artifact_path(std::string_view channel, const Artifact& artifact, const Dirs& dirs, bool* folder_seen) {
  auto at = artifact_place(channel, artifact, dirs);
  if (folder_seen) *folder_seen = at.has_value();
  if (at) return at->dest;
  return cache_artifact_path(channel, artifact, dirs);
}

fs::path cache_artifact_path(std::string_view channel, const Artifact& artifact, const Dirs& dirs) {
  return join_path(join_path(dirs.cache, channel), artifact.file);
}

}  // namespace dh

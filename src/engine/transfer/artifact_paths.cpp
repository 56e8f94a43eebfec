// Where an artifact's download lives (see artifact_paths.hpp).
#include "engine/transfer/artifact_paths.hpp"

#include <string>

#include "platform/files.hpp"

namespace dh {

namespace fs = std::filesystem;

fs::path artifact_path(std::string_view channel, const Artifact& artifact, const Dirs& dirs, bool* folder_seen) {
  if (folder_seen) *folder_seen = false;
  if (artifact.method == "store") {
    std::string base = expand_placeholders(artifact.dest.value_or("{models}"), dirs);
    fs::path folder = join_path(base, ".installer");
    // A link in its place (someone else's, in a shared folder) is no folder of the installer's.
    // A folder that is there is looked at once; a missing one is made first.
    using Kind = platform::FileStatus::Kind;
    if (platform::file_status(folder).kind == Kind::folder ||
        (platform::create_dirs(folder) && platform::file_status(folder).kind == Kind::folder)) {
      if (folder_seen) *folder_seen = true;
      return join_path(folder, artifact.file);
    }
  }
  return cache_artifact_path(channel, artifact, dirs);
}

fs::path cache_artifact_path(std::string_view channel, const Artifact& artifact, const Dirs& dirs) {
  return join_path(join_path(dirs.cache, channel), artifact.file);
}

}  // namespace dh

#include "platform/folder_listing.hpp"

#include <dirent.h>

#include <cerrno>
#include <cstring>

namespace dh::platform {

namespace {

// Failures in a row after which the folder is taken to hold nothing more that can be read.
constexpr int failures_to_give_up = 8;

}  // namespace

std::expected<std::vector<std::filesystem::path>, OsError> list_folder(const std::filesystem::path& folder,
                                                                       std::size_t limit) {
  DIR* dir = ::opendir(folder.c_str());  // close-on-exec, as the C library opens every listing
  if (dir == nullptr) return std::unexpected(os_error(errno));
  std::vector<std::filesystem::path> entries;
  for (int failures = 0; failures < failures_to_give_up && entries.size() < limit;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // The end (ENOENT: the folder itself is gone), or an entry that cannot be read: skip it.
      if (errno == 0 || errno == ENOENT) break;
      ++failures;
      continue;
    }
    failures = 0;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    entries.push_back(folder / entry->d_name);
  }
  ::closedir(dir);
  return entries;
}

}  // namespace dh::platform

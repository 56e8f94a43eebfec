#pragma once
// The mounted file systems and the size of a volume.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dh::platform {

enum class VolumeKind {
  Local,    // a disk, fixed or removable
  Pseudo,   // kernel views (proc, sysfs, cgroup ...) and read-only media images (optical discs)
  Ram,      // memory-backed (tmpfs, ramfs)
  Network,  // remote shares (nfs, cifs, sshfs ...)
};

struct Volume {
  std::string mount_point;  // as the system lists it, without a trailing separator (except "/")
  std::string fs_type;
  VolumeKind kind = VolumeKind::Local;
};

struct VolumeSpace {
  // What an unprivileged process can still write: blocks kept for the superuser do not count.
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
};

// The mounted file systems in the system's list order (a later mount on the same point hides
// an earlier one).
std::vector<Volume> mounted_volumes();

// The kind of a file system type name.
VolumeKind classify_fs_type(std::string_view fs_type);

// The mount table lines of /proc/self/mountinfo as volumes (octal escapes in paths decoded).
std::vector<Volume> parse_mountinfo(std::string_view text);

// Free and total bytes of the volume mounted at (or holding) the folder; nullopt when unknown.
std::optional<VolumeSpace> volume_space(const std::string& mount_point);

}  // namespace dh::platform

/*
 * Mounts a size-limited tmpfs, lets a test use up its space with one filler file and free it
 * again, and unmounts it in the destructor if the mount had succeeded.
 */
#include "support/small_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace dh::test {

namespace fs = std::filesystem;

SmallDisk::SmallDisk(const fs::path& folder, std::size_t bytes) : folder_(folder) {
  if (::geteuid() != 0) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  if (mounted_) (void)::umount2(folder_.c_str(), MNT_DETACH);
}

bool SmallDisk::fill() {
  const fs::path filler = folder_ / ".filler";
  // O_APPEND lets a second fill() go on after the bytes of an earlier one.
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> block(4096, 'f');
  bool full = false;
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0) {
      // Only ENOSPC means full; after another write error fill() returns false.
      full = errno == ENOSPC;
      break;
    }
  }
  // The last partial page too.
  while (::write(fd, block.data(), 1) == 1) {
  }
  ::close(fd);
  return full;
}

void SmallDisk::empty() {
  std::error_code ec;
  fs::remove(folder_ / ".filler", ec);
}

}  // namespace dh::test

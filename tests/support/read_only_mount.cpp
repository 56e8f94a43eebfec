/*
 * Mounts a tmpfs, makes its folder while it is still writable, then remounts it read-only.
 */
#include "support/read_only_mount.hpp"

#include <sys/mount.h>

namespace dh::test {

ReadOnlyMount::ReadOnlyMount(const std::filesystem::path& at) : at_(at) {
  std::filesystem::create_directories(at);
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) return;
  // Set before the remount, so the destructor unmounts even if that fails.
  mounted_ = true;
  std::filesystem::create_directory(at / "models");
  ok_ = ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

ReadOnlyMount::~ReadOnlyMount() {
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace dh::test

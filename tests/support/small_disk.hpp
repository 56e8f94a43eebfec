#pragma once
// A file system of its own, a few pages in size, mounted over a folder for the length of a test:
// the disk can be filled to the last byte without touching anything else. Only root can mount
// it; elsewhere mounted() is false and the test skips.
#include <filesystem>

namespace dh::test {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` over `folder` (made when missing).
  SmallDisk(const std::filesystem::path& folder, std::size_t bytes = 1 << 20);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  // Writes a file ".filler" in the folder until the disk is full; true when it is.
  bool fill();
  // Takes the filler away again.
  void empty();

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

}  // namespace dh::test

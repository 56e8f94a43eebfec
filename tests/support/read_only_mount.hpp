#pragma once
// A file system that takes no file from anyone, for the roads of a read-only models folder.
#include <filesystem>

namespace dh::test {

// A small tmpfs at `at` holding a folder "models", made read-only; not ok where this system lets
// no file system be mounted (not root, or no right to mount). Unmounted when this goes.
class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(const std::filesystem::path& at);
  ~ReadOnlyMount();
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
  bool ok() const { return ok_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  bool ok_ = false;
};

}  // namespace dh::test

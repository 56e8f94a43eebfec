#include "listing_fault.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace {

std::mutex mutex;
std::string failing_folder;  // as the system names it: links resolved
int failures_left = 0;
int failure_error = 0;
std::atomic<bool> armed{false};

std::string folder_of(DIR* dir) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(::dirfd(dir));
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

namespace dh::test {

void fail_listing(const std::filesystem::path& folder, int calls, int error) {
  std::lock_guard lock(mutex);
  failing_folder = std::filesystem::canonical(folder).string();
  failures_left = calls;
  failure_error = error;
  armed = calls > 0;
}

}  // namespace dh::test

extern "C" struct dirent* readdir(DIR* dir) {
  using Readdir = struct dirent* (*)(DIR*);
  static const auto next = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  if (armed.load()) {
    const std::string folder = folder_of(dir);
    std::lock_guard lock(mutex);
    if (failures_left > 0 && folder == failing_folder) {
      if (--failures_left == 0) armed = false;
      errno = failure_error;
      return nullptr;
    }
  }
  return next(dir);
}

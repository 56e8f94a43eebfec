/*
 * Looks up the user's folders, the running program's path and the real form of a path through
 * environment variables, the password database and /proc. A lookup that fails gives nullopt or
 * false, and nothing is remembered between calls. fill_windows_folder_variables builds on
 * profile_folder and is the one function here that changes the process environment, which the
 * others read through getenv.
 */
#include "platform/folders.hpp"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace dh::platform {

std::optional<std::filesystem::path> profile_folder() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::filesystem::path(h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit, so the size here is a first guess that the
  // loop may enlarge.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (true) {
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. From 16384 bytes, six doublings reach 1048576; another
    // ERANGE then ends in nullopt.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || *pw.pw_dir == '\0') return std::nullopt;
    return std::filesystem::path(pw.pw_dir);
  }
}

std::optional<std::filesystem::path> local_app_data_folder() { return std::nullopt; }
std::optional<std::filesystem::path> roaming_app_data_folder() { return std::nullopt; }

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::filesystem::path(v);
}

std::optional<std::filesystem::path> current_exe() {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink does not report truncation, so a full buffer counts as cut short: 256 bytes read
    // into 256 go round again with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return std::filesystem::path(buf);
    }
    // Possibly truncated: try again with more room.
    if (buf.size() >= (1u << 16)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

bool is_folder(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& p) {
  // With a null second argument realpath allocates the result with malloc, hence free as the
  // deleter.
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::filesystem::path(r.get());
}

void fill_windows_folder_variables() {
  auto unset = [](const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr || *v == '\0';
  };
  std::string home = profile_folder().value_or(".").native();
  auto under_home = [&](const char* rest) {
    // A home of "/" gives "/.config", not "//.config".
    return home.empty() || home.back() == '/' ? home + rest : home + "/" + rest;
  };
  if (unset("LOCALAPPDATA")) ::setenv("LOCALAPPDATA", under_home(".local/share").c_str(), 1);
  if (unset("APPDATA")) ::setenv("APPDATA", under_home(".config").c_str(), 1);
  if (unset("ProgramFiles")) ::setenv("ProgramFiles", "/opt", 1);
}

}  // namespace dh::platform

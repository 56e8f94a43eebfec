#include "install/helper_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "install/run.hpp"
#include "platform/files.hpp"
#include "platform/folder_listing.hpp"
#include "platform/folders.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/stop_signals.hpp"
#include "platform/unicode_text.hpp"
#include "platform/utf8.hpp"

namespace dh {

namespace {

namespace fs = std::filesystem;

std::uint32_t subsec_nanos_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000);
}

// The process id in a task file's name, when the name is one that run_helper_task writes.
std::optional<long> task_file_pid(std::string_view name) {
  constexpr std::string_view head = "ostravane-task-", tail = ".json";
  if (!name.starts_with(head) || !name.ends_with(tail) || name.size() <= head.size() + tail.size()) return std::nullopt;
  const std::string_view fields = name.substr(head.size(), name.size() - head.size() - tail.size());
  std::uint64_t pid = 0;
  std::uint32_t nanos = 0;
  const char* end = fields.data() + fields.size();
  auto [after_pid, pid_ec] = std::from_chars(fields.data(), end, pid);
  if (pid_ec != std::errc() || after_pid == end || *after_pid != '-') return std::nullopt;
  auto [after_nanos, nanos_ec] = std::from_chars(after_pid + 1, end, nanos, 16);
  if (nanos_ec != std::errc() || after_nanos != end) return std::nullopt;
  // Exactly as written: no sign, no leading zero, eight lower-case hex digits.
  if (task_file_name(pid, nanos) != name || pid > static_cast<std::uint64_t>(std::numeric_limits<long>::max()))
    return std::nullopt;
  return static_cast<long>(pid);
}

}  // namespace

std::filesystem::path task_folder() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp;
}

std::vector<std::filesystem::path> remove_stale_task_files() {
  std::vector<fs::path> removed;
  auto entries = platform::list_folder(task_folder());
  if (!entries) return removed;
  for (const fs::path& path : *entries) {
    const auto pid = task_file_pid(path.filename().string());
    if (!pid) continue;
    // Only a file as run_helper_task leaves it: this user's own regular file with no other name,
    // for nobody else to read or write. A link is never followed, nor removed.
    const platform::FileStatus status = platform::file_status(path);
    if (!status.own_file() || (status.mode & 07077) != 0) continue;
    if (!platform::process_gone_since(*pid, status.modified_ns)) continue;
    if (platform::remove_file(path)) removed.push_back(path);
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

std::string stale_task_files_line(const std::vector<std::filesystem::path>& removed) {
  if (removed.empty()) return {};
  std::string names;
  for (const auto& path : removed) {
    if (!names.empty()) names += ", ";
    names += platform::escape_controls(path_text(path));
  }
  if (removed.size() == 1)
    return fmt::format("Removed the task file of an earlier run that ended before it could remove it (such a file "
                       "holds the keys of an elevated step): {}",
                       names);
  return fmt::format("Removed {} task files of earlier runs that ended before they could remove them (such a file "
                     "holds the keys of an elevated step): {}",
                     removed.size(), names);
}

std::string task_file_name(std::uint64_t pid, std::uint32_t subsec_nanos) {
  return fmt::format("ostravane-task-{}-{:08x}.json", pid, subsec_nanos);
}

std::string helper_exe() {
  if (auto app = platform::env("APPIMAGE")) return *app;
  if (auto self = platform::current_exe()) return path_text(*self);
  return "ostravane-installer";
}

Result<void> run_helper_task(std::vector<Op> ops, const Dirs& /*dirs*/, std::shared_ptr<DownloadProgress> /*progress*/,
                             bool /*terminal*/) {
  const fs::path tmp = task_folder();
  const std::string bytes = write_task(Task{std::move(ops)});

  // The file carries API keys and decides what runs as administrator: created exclusively and
  // readable by its owner only, under a fresh name when one is taken already; a stop of the
  // program while the prompt waits removes it too.
  std::string path;
  for (int attempt = 0;; ++attempt) {
    path = path_text(tmp / task_file_name(static_cast<std::uint64_t>(::getpid()), subsec_nanos_now()));
    auto made = platform::make_transient_file(path, [&] { return platform::create_exclusive_file(path, bytes, 0600); });
    if (made) break;
    if (made.error().code != EEXIST || attempt >= 100) return fail(fmt::format("write task: {}", made.error().text));
  }

  auto result = run_elevated(helper_exe(), {"--elevated-task", path});
  (void)platform::remove_transient_file(path);
  return result;
}

}  // namespace dh

#include "install/helper_client.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "install/run.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/platform.hpp"
#include "platform/stop_signals.hpp"
#include "platform/utf8.hpp"

namespace dh {

namespace {

namespace fs = std::filesystem;

std::uint32_t subsec_nanos_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000);
}

}  // namespace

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
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  const std::string bytes = write_task(Task{std::move(ops)});

  // The file carries API keys and decides what runs as administrator: created exclusively and
  // readable by its owner only, under a fresh name when one is taken already; a stop of the
  // program while the prompt waits removes it too.
  std::string path;
  for (int attempt = 0;; ++attempt) {
    path = path_text(tmp / task_file_name(static_cast<std::uint64_t>(::getpid()), subsec_nanos_now()));
    std::optional<platform::OsError> refused;
    const bool made = platform::make_transient_file(path, [&] {
      auto created = platform::create_exclusive_file(path, bytes, 0600);
      if (!created) refused = created.error();
      return created.has_value();
    });
    if (made) break;
    if (refused->code != EEXIST || attempt >= 100) return fail(fmt::format("write task: {}", refused->text));
  }

  auto result = run_elevated(helper_exe(), {"--elevated-task", path});
  (void)platform::remove_transient_file(path);
  return result;
}

}  // namespace dh

#pragma once
// The unprivileged side of the elevated helper: hands a list of operations to a second copy of
// this program, started through the system's elevation prompt with "--elevated-task FILE".
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "install/task.hpp"
#include "manifest/paths.hpp"
#include "platform/result.hpp"

namespace dh {

struct DownloadProgress;

// Writes the operations as one task file in the temporary folder (created afresh, owner-only,
// never through a link), runs helper_exe() elevated with "--elevated-task" and the file, and
// deletes the file whatever the outcome. One elevation prompt per call. `progress` is not moved
// on this road; `dirs` and `terminal` belong to the caller's install context.
// Errors: "write task: {}", or run_elevated's text.
Result<void> run_helper_task(std::vector<Op> ops, const Dirs& dirs, std::shared_ptr<DownloadProgress> progress,
                             bool terminal);

// The program to start as the helper: APPIMAGE when set, else the running executable, else
// "ostravane-installer".
std::string helper_exe();

// The folder task files are written in: the system's temporary folder for this user.
std::filesystem::path task_folder();

// Task files that this user's earlier runs left in the task folder when they ended without
// removing them (killed outright, the system stopped or lost power): names as run_helper_task
// writes them, of this user's own regular files with no other name and no access for anyone else,
// whose process is gone. They are removed and their paths returned, sorted; everything else is
// left alone, a link neither followed nor removed.
std::vector<std::filesystem::path> remove_stale_task_files();

// The one line that tells the user what remove_stale_task_files removed; empty for nothing.
std::string stale_task_files_line(const std::vector<std::filesystem::path>& removed);

// "ostravane-task-{pid}-{nanos:08x}.json".
std::string task_file_name(std::uint64_t pid, std::uint32_t subsec_nanos);

}  // namespace dh

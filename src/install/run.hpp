#pragma once
// Running outside programs: every start of an installer, tool or command line goes through
// these operations, which fix how a program is started, how its output is judged and how the
// texts of its failures read. None keeps state and none logs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace dh {

// What a program that ran to its end left behind.
struct ProcessOutput {
  std::string stdout_;  // standard output, UTF-8 (invalid sequences replaced by U+FFFD)
  std::string stderr_;  // standard error, the same way
  uint32_t code = 0;    // the exit code; 0 is success
};

// The fixed text of a start refused because the program demands administrator rights.
inline constexpr std::string_view elevation_required = "ELEVATION_REQUIRED";

// Starts the program (a bare name is found on PATH) with the arguments, each as one argument,
// standard input on the null device, and waits for it while collecting both outputs. The exit
// code never fails the call. Errors: "ELEVATION_REQUIRED" exactly, or "{program}: {system text}".
Result<ProcessOutput> run_command(const std::string& program, const std::vector<std::string>& args);
// The same with the child's working folder given as an open folder's descriptor (-1: ours).
Result<ProcessOutput> run_command(const std::string& program, const std::vector<std::string>& args, int cwd_fd);

// Success for exit code 0; otherwise "{name} exited with code {code}: {detail}" or, without a
// detail, "{name} exited with code {code}". The detail is the last line of the trimmed standard
// error, else of the trimmed standard output; the code is written as a signed 32-bit number.
Result<void> check_exit(ProcessOutput output, std::string_view name);

// A PowerShell single-quoted literal: every quote PowerShell reads as a single quote (U+0027,
// U+2018 to U+201B) is doubled; nothing else needs escaping.
std::string ps_quote(std::string_view text);

// The PowerShell command that starts the program elevated and exits with its exit code. It stops
// on the first error, so a declined prompt exits non-zero instead of reading as success.
std::string elevated_command(const std::string& program, const std::vector<std::string>& args);

// Runs the program with administrator rights through the system's elevation prompt
// (PowerShell's Start-Process with the RunAs verb, "powershell" found on PATH) and waits for it.
// A failure is judged under the program's name; the program's own output is not captured.
// This build has no elevation of its own: without a PowerShell on PATH the start fails.
Result<void> run_elevated(const std::string& program, const std::vector<std::string>& args);

// Finds a program: a name with a folder part (or a root) is returned when something exists
// there; a bare name is looked for in every PATH folder with each PATHEXT extension (default
// ".EXE;.CMD;.BAT", lower-cased), then as it is. Only regular files (links followed) count.
std::optional<std::filesystem::path> which(std::string_view name);

}  // namespace dh

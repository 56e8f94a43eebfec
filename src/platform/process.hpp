#pragma once
// Child processes: the one place the program starts other programs.
//
// A child is found through the system's program search (PATH), gets no console window, runs in
// its own process group, and never inherits another thread's pipes (every descriptor the program
// opens is close-on-exec). A captured run reads both output pipes to their end and always reaps
// the child; at a time limit the child's whole process group is killed.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace dh::platform {

struct ProcessSpec {
  std::string program;  // a bare name is searched on PATH; a name with a "/" is used as it is
  std::vector<std::string> args;
  // The child's working folder; the caller's when absent.
  std::optional<std::filesystem::path> cwd;
  // Changes to the inherited environment, applied in order: a value sets, nullopt removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Standard input: the null device, or the caller's own.
  bool inherit_stdin = false;
};

struct ProcessExit {
  std::string out;  // standard output, the bytes as written
  std::string err;  // standard error, the bytes as written
  // The exit code; a child ended by a signal reads as 128 + the signal.
  uint32_t code = 0;
};

struct ProcessError {
  enum class Kind {
    Start,     // the program could not be started (os_code tells why; 740: needs elevation)
    TimedOut,  // the time limit passed: the child's group was killed
    Wait,      // reading the output or waiting for the child failed
  };
  Kind kind = Kind::Start;
  int os_code = 0;
  std::string text;  // "{message} (os error {code})", or a description of the time-out
};

// Runs the program to its end and collects both output streams. With a limit, the child's whole
// process group is killed when the limit passes and the result is Kind::TimedOut. Without one,
// the call waits for the child; once the child has ended, output still held open by a process it
// left running is read for at most a short grace period, so a started daemon cannot hang the caller.
std::expected<ProcessExit, ProcessError> run_process(const ProcessSpec& spec,
                                                     std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Like run_process without a limit, but standard output is handed to `on_out` chunk by chunk as
// it arrives instead of being collected (ProcessExit::out stays empty).
std::expected<ProcessExit, ProcessError> run_process_streaming(const ProcessSpec& spec,
                                                               const std::function<void(std::string_view)>& on_out);

// Runs the program on the caller's own standard streams and waits for its end; returns its exit
// code. With stdout_to_stderr its standard output goes to the caller's standard error instead,
// for callers whose standard output carries a protocol the child must not write into.
std::expected<uint32_t, ProcessError> run_attached(const ProcessSpec& spec, bool stdout_to_stderr);

// Starts the program detached: a session of its own, standard streams on the null device, no
// pipes. The program layer reaps it when it ends, so no zombie stays. Returns its process id.
std::expected<long, ProcessError> start_detached(const ProcessSpec& spec);

// Runs the program under a time limit and yields its standard output (decoded as UTF-8, invalid
// sequences replaced, white space trimmed at both ends) when it exits with code 0. It yields
// nothing when the program cannot be started, fails, exits non-zero or outlives the limit (then
// it is killed with its process group). Standard input is inherited; standard error is discarded.
std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit);

// The folders of a search-path list such as PATH, in order, split the system's way (":" here);
// an empty entry stays as an empty path.
std::vector<std::filesystem::path> split_search_path(std::string_view list);

// Whether the process that had the id `pid` when it wrote something at `written_ns` (the
// modification time, nanoseconds since 1970) has ended: no process has that id now, another
// user's has it, or this user's process that has it started after the writing (the id was given
// again, also after a restart of the system). A process that cannot be looked at counts as
// running.
bool process_gone_since(long pid, std::int64_t written_ns);

// Makes a file runnable for its owner before it is started (adds the owner's execute bit).
// The error is the system's text, "{message} (os error {code})".
Result<void> make_runnable(const std::filesystem::path& file);

}  // namespace dh::platform

#pragma once
// Tests of "access denied" roads: CI runs as root, and root is never refused a write, so those
// tests run their body as the unprivileged user 65534 through setpriv.
//
//   TEST(Place, DeniedFolder) {
//     if (dh::test::rerun_unprivileged()) return;  // as root: the test ran again as uid 65534
//     ... the body, running as uid 65534 ...
//   }
//
// The checkout may live where that user cannot enter (a private home folder), so every program
// it runs is taken from a folder it can reach (`reachable_program`).
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace dh::test {

inline constexpr unsigned unprivileged_uid = 65534;

// As root: runs the current test again in a fresh copy of this test program as uid 65534 (the
// environment is passed on, so paths can be handed over in variables), reports that run's
// failures, and returns true. Otherwise (the copy itself, or a test run that is not root)
// returns false and the body runs here. The copy, the fake programs and `programs` are put where
// that user can run them first.
bool rerun_unprivileged(const std::vector<std::filesystem::path>& programs = {});

// The path under which uid 65534 can run `program`: as root, a copy (or link) in a folder of the
// temporary folder that everyone may enter, made once per test process and removed at its end;
// inside a rerun, the copy the rerun prepared; otherwise `program` itself.
std::filesystem::path reachable_program(const std::filesystem::path& program);

// The command line that runs `argv` as uid 65534 (unchanged when not root); the program is
// taken from `reachable_program`.
std::vector<std::string> as_unprivileged(std::vector<std::string> argv);

// A shell script of uid 65534 on a thread of its own, for tests that race another user's
// process: the script makes `started` once it runs and ends once `stop` exists (or within two
// minutes). Destroying it makes `stop` and waits for the script.
class OtherUsersScript {
 public:
  OtherUsersScript(const std::string& script, std::filesystem::path started, std::filesystem::path stop);
  ~OtherUsersScript() { stop(); }
  OtherUsersScript(const OtherUsersScript&) = delete;
  OtherUsersScript& operator=(const OtherUsersScript&) = delete;

  // Whether the script made `started` within 20 s; when not, it is stopped.
  bool began();
  // Makes `stop` and waits for the script to end.
  void stop();

 private:
  std::filesystem::path started_, stop_;
  std::thread thread_;
};

// As root: the command line that runs `argv` under a user id of its own (no other process counts
// against its limits) that may run at most `tasks` threads and processes in all; with 1, no thread
// can be started. Empty when not root. Whatever the program must reach is the caller's to open up.
std::vector<std::string> with_task_limit(std::vector<std::string> argv, unsigned tasks);

// Hands the path, and everything under it, to uid 65534, and makes its parent folders passable.
void give_to_unprivileged(const std::filesystem::path& path);

}  // namespace dh::test

/*
 * Exercises the process functions against real children: shell scripts, small system tools and
 * scripts written to a scratch folder. Waited runs are judged by their captured streams, exit code
 * or error, detached ones by a report file the child leaves behind. The last part starts its own
 * children with posix_spawnp and checks how a stored process id and a time of writing decide
 * whether the writer is gone. Several tests depend on timing, so their sleeps and limits leave
 * room for a slow machine. The tests read /proc and therefore need Linux.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <set>
#include <thread>

#include "platform/numbers.hpp"
#include "support/scratch.hpp"
#include "support/unprivileged.hpp"

namespace dh::platform {
namespace {

using namespace std::chrono_literals;
using dh::test::ScratchDir;

// Wraps a script as `sh -c`, so a test can use pipes, redirections and background jobs while
// run_process still starts a single program.
ProcessSpec sh(std::string script) { return ProcessSpec{"sh", {"-c", std::move(script)}, {}, {}, false}; }

long read_pid(const std::filesystem::path& file) {
  auto text = dh::test::read_file(file);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Text that does not parse as a number gives -1, which no real process has as its id.
  auto v = parse_u32(text);
  return v ? static_cast<long>(*v) : -1;
}

// Waits until the process has been reaped (no zombie left), at most `limit`.
bool gone_within(long pid, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Signal 0 delivers nothing and only asks whether the id exists. A zombie still answers with
    // success, so an ended child counts as gone only once it has been reaped.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunProcess, CapturesBothStreamsAndTheExitCode) {
  auto r = run_process(sh("printf out; printf err >&2; exit 7"));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->code, 7u);
}

TEST(RunProcess, ReadsLargeOutputOnBothPipesWithoutBlocking) {
  // Each stream alone overflows a pipe buffer; reading only one of them would deadlock.
  auto r = run_process(sh("head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2; "
                          "head -c 300000 /dev/zero | tr '\\0' c"),
                       20s);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // The a's written before the error stream and the c's written after it: 300000 + 300000.
  EXPECT_EQ(r->out.size(), 600000u);
  EXPECT_EQ(r->err, std::string(300000, 'b'));
}

TEST(RunProcess, ChildEndedBySignalReads128PlusTheSignal) {
  auto r = run_process(sh("kill -TERM $$"));
  ASSERT_TRUE(r.has_value());
  // The shell signals itself and so has no exit code of its own; SIGTERM is 15, which makes 143.
  EXPECT_EQ(r->code, 128u + SIGTERM);
}

TEST(RunProcess, StartFailuresCarryTheSystemText) {
  auto r = run_process(ProcessSpec{"dh-no-such-program", {}, {}, {}, false});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProcessError::Kind::Start);
  EXPECT_EQ(r.error().os_code, ENOENT);
  EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");

  auto missing_cwd = sh("true");
  // The program exists here and only the folder is missing, yet the failure must still be reported
  // as one of starting.
  missing_cwd.cwd = "/nonexistent/dh-folder";
  auto c = run_process(missing_cwd);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, ProcessError::Kind::Start);
  EXPECT_NE(c.error().text.find("(os error 2)"), std::string::npos);
}

TEST(RunProcess, WorkingFolderEnvironmentAndNullInput) {
  ScratchDir dir;
  ::setenv("DH_TEST_REMOVED", "x", 1);
  // The form `${NAME-unset}` without a colon falls back only if the variable does not exist. A
  // variable merely set to empty would print nothing, so this tells removal from emptying.
  auto spec = sh("pwd; echo \"${DH_TEST_SET}|${DH_TEST_REMOVED-unset}\"; cat");
  spec.cwd = dir.path();
  // A value sets the variable for the child; nullopt takes an inherited one away.
  spec.env = {{"DH_TEST_SET", "yes"}, {"DH_TEST_REMOVED", std::nullopt}};
  auto r = run_process(spec, 10s);  // `cat` ends at once: standard input is the null device
  ::unsetenv("DH_TEST_REMOVED");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // The scratch path may lead through a symbolic link, so it is resolved before it is compared
  // with what `pwd` prints.
  EXPECT_EQ(r->out, std::filesystem::canonical(dir.path()).string() + "\nyes|unset\n");
}

TEST(RunProcess, ChildInheritsNoDescriptorOfThisProcess) {
  // Another thread's child holds its pipes open meanwhile; they must not leak into this child.
  std::thread other([] { (void)run_process(ProcessSpec{"sleep", {"1"}, {}, {}, false}, 5s); });
  // Gives the other child time to start; it sleeps for a second, so its pipes are still open when
  // `ls` is launched.
  std::this_thread::sleep_for(200ms);
  auto r = run_process(ProcessSpec{"ls", {"/proc/self/fd"}, {}, {}, false});
  // Joined before the first assertion, because a failing ASSERT returns and destroying a thread
  // that is still joinable ends the program.
  other.join();
  ASSERT_TRUE(r.has_value());
  // Allowed: the standard streams, whatever this test process itself inherited without
  // close-on-exec, and the one descriptor `ls` opens for the listing itself.
  std::set<std::string> allowed = {"0", "1", "2"};
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = parse_u32(e.path().filename().string()).value_or(0);
    // Without close-on-exec a descriptor passes to every child by design, so it says nothing about
    // a leak from run_process.
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) allowed.insert(e.path().filename().string());
  }
  std::vector<std::string> extra;
  for (size_t start = 0; start < r->out.size();) {
    auto end = r->out.find('\n', start);
    auto fd = r->out.substr(start, end - start);
    if (!allowed.count(fd)) extra.push_back(fd);
    start = end + 1;
  }
  // The one extra entry is the descriptor `ls` holds on the folder it lists, whose number is not
  // known beforehand.
  EXPECT_LE(extra.size(), 1u) << "descriptors leaked into the child";
}

TEST(RunProcess, TimeLimitKillsTheWholeGroupAndLeavesNothingRunning) {
  ScratchDir dir;
  auto pids = dir / "pids";
  auto start = std::chrono::steady_clock::now();
  // The script writes the id of the background sleep first and its own second, then sleeps in the
  // foreground so that only the time limit can end it early.
  auto r = run_process(sh("sleep 30 & echo $! > '" + pids.string() + "'; echo $$ >> '" + pids.string() +
                          "'; echo partial; sleep 30"),
                       // Long enough for a loaded machine to start the shell and write the pids.
                       3s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProcessError::Kind::TimedOut);
  EXPECT_LT(took, 10s);  // far below the child's own 30 s
  auto text = dh::test::read_file(pids);
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  long grandchild = read_pid(dir / "pids");
  // Takes the second line without its newline. For "41\n40\n" the first newline is at 2 and the
  // size is 6, so two characters from position 3 give 40.
  long child = parse_u32(text.substr(nl + 1, text.size() - nl - 2)).value_or(0);
  EXPECT_TRUE(gone_within(child, 5s));
  // The grandchild belongs to init now; it must at least have stopped running.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (dh::test::process_alive(grandchild) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(dh::test::process_alive(grandchild));
}

TEST(RunProcess, AProcessLeftRunningWithTheOutputDoesNotHangTheCaller) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the shell's output pipe, so end of file would come only after 30
  // seconds. The call has to return soon after the shell itself has exited.
  auto r = run_process(sh("sleep 30 & echo $!"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->code, 0u);
  EXPECT_LT(took, 10s);
  long pid = parse_u32(r->out.substr(0, r->out.size() - 1)).value_or(0);
  // A failed parse gives 0, and kill with id 0 would strike the whole process group of this test.
  ASSERT_GT(pid, 0);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST(RunProcess, SidecarManifestDemandingAdministratorIsRefusedWithError740) {
  ScratchDir dir;
  dh::test::write_script(dir / "setup.run", "#!/bin/sh\necho ran\n");
  auto spec = ProcessSpec{(dir / "setup.run").string(), {}, {}, {}, false};

  // The manifest is matched by name, the program's file name plus ".manifest". This harmless level
  // shows that its mere presence does not stop the start.
  dh::test::write_file(dir / "setup.run.manifest", "<requestedExecutionLevel level=\"asInvoker\"/>");
  auto plain = run_process(spec);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->out, "ran\n");

  dh::test::write_file(dir / "setup.run.manifest", "<requestedExecutionLevel level=\"requireAdministrator\"/>");
  auto refused = run_process(spec);
  ASSERT_FALSE(refused.has_value());
  // 740 is the Windows code for a program that needs elevation, not an errno value of this system.
  EXPECT_EQ(refused.error().os_code, 740);
  EXPECT_EQ(refused.error().text, "The requested operation requires elevation. (os error 740)");

  // Found through PATH just the same.
  dh::test::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  auto by_name = run_process(ProcessSpec{"setup.run", {}, {}, {}, false});
  ASSERT_FALSE(by_name.has_value());
  EXPECT_EQ(by_name.error().os_code, 740);
}

TEST(StartDetached, RunsWithNullStreamsInItsOwnSessionAndLeavesNoZombie) {
  ScratchDir dir;
  auto report = dir / "report";
  // The link is read through the shell's own id, because inside `$(...)` the output of `readlink`
  // itself is a pipe and /proc/self would show that instead.
  auto spec = sh("o=$(readlink /proc/$$/fd/1); echo $o > '" + report.string() + "'; ps -o sid= -p $$ >> '" +
                 report.string() + "'; pwd >> '" + report.string() + "'");
  spec.cwd = dir.path() / "work";
  std::filesystem::create_directories(*spec.cwd);
  auto pid = start_detached(spec);
  ASSERT_TRUE(pid.has_value()) << pid.error().text;
  // Besides ruling out a zombie, this wait makes sure the script has finished, so the report is
  // complete when it is read.
  EXPECT_TRUE(gone_within(*pid, 20s)) << "a zombie stayed";
  auto text = dh::test::read_file(report);
  EXPECT_EQ(text.substr(0, text.find('\n')), "/dev/null");
  // The second line is the session id: the detached program leads a session of its own.
  auto second = text.substr(text.find('\n') + 1);
  second = second.substr(0, second.find('\n'));
  while (!second.empty() && second.front() == ' ') second.erase(0, 1);
  // The leader of a session has its own process id as the session id.
  EXPECT_EQ(second, std::to_string(*pid));
  EXPECT_NE(text.find(std::filesystem::canonical(dir.path()).string() + "/work\n"), std::string::npos);
  EXPECT_NE(static_cast<long>(::getsid(0)), *pid);

  // Detaching must not hide a failed start: the caller still gets the system error.
  auto missing = start_detached(ProcessSpec{"dh-no-such-program", {}, {}, {}, false});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_code, ENOENT);
}

TEST(RunCapture, YieldsTrimmedOutputOnlyForASuccessfulRun) {
  // Only the outer blanks and newlines go; the line break inside stays, and the error stream is
  // not mixed in.
  EXPECT_EQ(run_capture("sh", {"-c", "printf '  one\\ntwo \\n\\n'; echo noise >&2"}, 5s), "one\ntwo");
  // Octal 377 is the byte 0xFF, which is never valid in UTF-8 and becomes U+FFFD. The expected
  // literal is split because "b" would otherwise be read as part of the hex escape.
  EXPECT_EQ(run_capture("sh", {"-c", "printf 'a\\377b'"}, 5s), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(run_capture("sh", {"-c", "echo text; exit 1"}, 5s), std::nullopt);
  EXPECT_EQ(run_capture("dh-no-such-program", {}, 5s), std::nullopt);
  // Output that arrived before the time limit is dropped, not returned as a partial result.
  EXPECT_EQ(run_capture("sh", {"-c", "echo early; sleep 5"}, 200ms), std::nullopt);
}

TEST(MakeRunnable, AddsTheOwnersExecuteBit) {
  ScratchDir dir;
  dh::test::write_file(dir / "setup.bin", "#!/bin/sh\n");
  ::chmod((dir / "setup.bin").c_str(), 0640);
  ASSERT_TRUE(make_runnable(dir / "setup.bin").has_value());
  struct stat st{};
  ::stat((dir / "setup.bin").c_str(), &st);
  // The mask removes the file type bits. Only 0100 is added to 0640; the group may read but still
  // not execute.
  EXPECT_EQ(st.st_mode & 0777, 0740u);
  auto missing = make_runnable(dir / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace dh::platform

extern char** environ;

namespace dh::platform {
namespace {

// Uses the system clock, since the value stands for a time of writing that must be comparable with
// the start of a process.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Looks the program up in PATH and passes its name as argv[0], with the closing null pointer the
// call requires. It returns -1 on failure; otherwise the caller has to reap the child.
pid_t spawn_program(const char* program, std::vector<const char*> args) {
  args.insert(args.begin(), program);
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, program, nullptr, nullptr, const_cast<char* const*>(args.data()), environ) != 0) return -1;
  return pid;
}

// Whether the writer of a task file is gone: the process of that id ended, or the id is another
// user's now, or the process that has it started after the file was written (its id was given
// again). Run as an unprivileged user, to whom root's processes are another user's.
TEST(ProcessGoneSince, ARunningWriterIsThereAndAnEndedOrReplacedOneIsGone) {
  if (dh::test::rerun_unprivileged()) return;
  const pid_t ended = spawn_program("true", {});
  ASSERT_GT(ended, 0);
  // Reaping frees the id; until then the ended child would remain as a zombie that still exists.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const pid_t running = spawn_program("sleep", {"30"});
  // Must hold before the cleanup below, where kill with -1 would reach every process this user may
  // signal.
  ASSERT_GT(running, 0);
  // Puts a clear gap between the start of the child and the time taken next as the time of
  // writing.
  std::this_thread::sleep_for(50ms);
  const std::int64_t now = now_ns(), hour = 3600ll * 1'000'000'000;
  struct Case {
    const char* name;
    long pid;
    std::int64_t written;
    bool gone;
  };
  // Process 1 belongs to root, so it counts as gone for anyone else. Ids that name no single
  // process are never reported as gone; 1 << 40 would shrink to 0 if cut to 32 bits.
  const Case cases[] = {
      {"running, written after it started", running, now, false},
      {"running, started after the writing", running, now - hour, true},
      {"ended and reaped", ended, now, true},
      {"another user's process", 1, now, ::geteuid() != 0},
      {"no id", 0, now, false},
      {"a group, not a process", -1, now, false},
      {"beyond every id", 1l << 40, now, false},
  };
  // EXPECT rather than ASSERT, so that a failed case still reaches the lines that kill and reap
  // the sleeping child.
  for (const Case& c : cases) EXPECT_EQ(process_gone_since(c.pid, c.written), c.gone) << c.name;
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
}

}  // namespace
}  // namespace dh::platform

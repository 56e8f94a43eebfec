#include "cli/entry.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/process.hpp"
#include "support/unprivileged.hpp"

#include <unistd.h>

using namespace dh::cli;

namespace {

struct Ran {
  uint32_t code = 0;
  std::string out, err;
};

// Runs the built program through the shell (so streams can be closed or redirected).
Ran run_shell(const std::string& tail, const std::vector<std::string>& unset = {}) {
  dh::platform::ProcessSpec spec;
  for (const auto& name : unset) spec.env.emplace_back(name, std::nullopt);
  spec.program = "sh";
  spec.args = {"-c", "exec '" + std::string(DH_SETUP_EXE) + "' " + tail};
  auto r = dh::platform::run_process(spec, std::chrono::seconds(60));
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  if (!r) return {};
  return {r->code, r->out, r->err};
}

}  // namespace

TEST(Entry, FlagsMatchExactlyAndValuesAreConsumed) {
  const Args args{"--with", "--yes", "--with=a,b", "--with=", "--withx", "x", "--with"};
  EXPECT_EQ(flag_values(args, "--with"), (std::vector<std::string>{"--yes", "a,b", ""}));
  EXPECT_TRUE(has_flag(args, "--yes"));  // consumed as a value, still a flag to has_flag
  EXPECT_FALSE(has_flag(args, "--wit"));
  EXPECT_FALSE(has_flag({"--Headless", "--headless=1"}, "--headless"));
  EXPECT_TRUE(flag_values({"--elevated-task"}, "--elevated-task").empty());
}

TEST(Entry, RoleOrder) {
  struct Case {
    Args args;
    Role role;
    std::string task = {};
  };
  const Case cases[] = {
      {{"setup"}, Role::Window},
      {{"setup", "--help", "--version"}, Role::Version},
      {{"setup", "--version", "--help"}, Role::Version},
      {{"setup", "-h", "--headless"}, Role::Help},
      {{"setup", "--list"}, Role::Terminal},
      {{"setup", "--headless"}, Role::Terminal},
      {{"setup", "--version", "--elevated-task", "f", "--elevated-serve"}, Role::ElevatedServe},
      {{"setup", "--elevated-task=/t/x.json", "--version"}, Role::ElevatedTask, "/t/x.json"},
      {{"setup", "--elevated-task", "/t/x.json", "--elevated-task", "/t/y.json"}, Role::ElevatedTask, "/t/x.json"},
      {{"setup", "--elevated-task"}, Role::Window},
      {{"setup", "--version", "--elevated-task"}, Role::Version},
      {{"setup", "--yes", "--with", "a", "--key", "openai=x"}, Role::Window},
      {{"setup", "--headless=1", "--HEADLESS"}, Role::Window},
      {{"--version"}, Role::Version},  // the first argument takes part like any other
  };
  for (const auto& c : cases) {
    auto got = choose_role(c.args);
    EXPECT_EQ(got.role, c.role) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.task_path, c.task) << ::testing::PrintToString(c.args);
  }
}

TEST(Entry, HelpAndVersionOutputsExactly) {
  EXPECT_EQ(help_text.size(), 717u);
  EXPECT_EQ(std::count(help_text.begin(), help_text.end(), '\n'), 13);
  EXPECT_FALSE(help_text.ends_with("\n"));
  EXPECT_TRUE(help_text.ends_with("\n  --version"));

  Ran help = run_shell("--help");
  EXPECT_EQ(help.code, 0u);
  EXPECT_EQ(help.out, std::string(help_text) + "\n");
  EXPECT_EQ(help.out.size(), 718u);
  EXPECT_EQ(run_shell("-h --headless").out, help.out);

  Ran version = run_shell("--help --version");
  EXPECT_EQ(version.code, 0u);
  EXPECT_EQ(version.out, "ostravane-platform-installer 1.0.0 (win)\n");
  EXPECT_EQ(version.err, "");

  // The window role without a display stops at once with the shell's text and a word of the
  // terminal installer (the window itself is driven under Xvfb in tests/shell, the terminal role
  // and the SSH session in tests/e2e).
  Ran window = run_shell("--elevated-task", {"DISPLAY", "WAYLAND_DISPLAY", "SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"});
  EXPECT_EQ(window.code, 1u);
  EXPECT_NE(window.err.find("error while running the Ostravane installer: cannot open display\n"
                            "To install from this terminal instead, start it with --headless.\n"),
            std::string::npos)
      << window.err;
  EXPECT_EQ(window.out, "");
}

// Only the window role loads the toolkit, whose libraries start work of their own before the
// program's first line runs: the other roles run where not one thread can be had.
TEST(Entry, TheOtherRolesRunWithoutTheWindowsToolkit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to limit another user's threads";
  auto argv = dh::test::with_task_limit({DH_SETUP_EXE, "--version"}, 1);
  dh::platform::ProcessSpec spec{argv.front(), {argv.begin() + 1, argv.end()}, std::nullopt,
                                 {{"ASAN_OPTIONS", "detect_leaks=0"}}};  // the leak check needs a thread of its own
  auto r = dh::platform::run_process(spec, std::chrono::seconds(60));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->code, 0u) << r->err;
  EXPECT_EQ(r->out, "ostravane-platform-installer 1.0.0 (win)\n");
}

TEST(Entry, ClosedStandardStreamsAreReopenedOnTheNullDevice) {
  // The helper starts with standard output closed; a command it runs looks at what the helper's
  // descriptor 1 is (the command's own output goes to the helper's standard error).
  const std::string task = R"({"ops":[{"op":"run","argv":["sh","-c","readlink /proc/$PPID/fd/1"]}]})";
  const std::string input = ::testing::TempDir() + "/dh-entry-stdin.txt";
  {
    FILE* f = std::fopen(input.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs((task + "\n").c_str(), f);
    std::fclose(f);
  }
  Ran r = run_shell("--elevated-serve <'" + input + "' >&-");
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.err, "/dev/null\n");
  std::remove(input.c_str());

  dh::platform::ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", "'" + std::string(DH_SETUP_EXE) + "' --version <&- >&- 2>&-; echo \"code $?\""};
  auto version = dh::platform::run_process(spec, std::chrono::seconds(60));
  ASSERT_TRUE(version);
  EXPECT_EQ(version->out, "code 0\n");
}

// No core file ever holds the user's keys: whatever limit the program was started with, its own
// is 0 (shown by the helper, which holds the keys it seals; every role sets it first), while a
// program it starts may raise its own again.
TEST(Entry, NoCoreFileWhateverLimitTheProgramWasStartedWith) {
  const std::string task =
      R"({"ops":[{"op":"run","argv":["sh","-c","awk '/^Max core file size/ {print $5, $6}' /proc/$PPID/limits; )"
      R"(ulimit -S -c unlimited && echo raised"]}]})";
  const std::string input = ::testing::TempDir() + "/dh-entry-cores.txt";
  {
    FILE* f = std::fopen(input.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs((task + "\n").c_str(), f);
    std::fclose(f);
  }
  // The sanitizer build's runtime would forbid cores itself.
  dh::platform::ProcessSpec spec{"sh",
                                 {"-c", "ulimit -S -c unlimited && exec '" + std::string(DH_SETUP_EXE) +
                                            "' --elevated-serve <'" + input + "'"},
                                 std::nullopt,
                                 {{"ASAN_OPTIONS", "disable_coredump=0"}}};
  auto r = dh::platform::run_process(spec, std::chrono::seconds(60));
  std::remove(input.c_str());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->code, 0u) << r->err;
  EXPECT_EQ(r->err, "0 unlimited\nraised\n");
}

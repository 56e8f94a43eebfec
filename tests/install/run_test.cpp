/*
 * Starts programs directly and through an elevated PowerShell call, and checks what the caller
 * gets back. The two halves are kept apart: run_command fails only when the program cannot be
 * started, and check_exit then judges the collected code and output. run_elevated gives one result
 * for both, so its errors can carry either a start failure or an exit code. FakeKit supplies the
 * programs, including powershell, and records their calls, so a test can also prove that a program
 * did not run. A FakeKit or a ScopedEnv must be in place before the call under test.
 */
#include "install/run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fake_kit.hpp"
#include "support/scratch.hpp"
#include "support/unprivileged.hpp"

namespace dh {
namespace {

using dh::test::FakeKit;
using dh::test::PsMode;
using dh::test::ScopedEnv;
using dh::test::ScratchDir;

// The detail after the colon is the last non-blank line of stderr, or of stdout when stderr holds
// only white space. For "step 1\nfailed: disk full\r\n" that is "failed: disk full", without the
// carriage return. If both are blank, the message ends after the code.
TEST(CheckExit, DetailLineAndSignedCode) {
  struct Case {
    std::string out, err;
    // Unsigned as collected, but shown as a signed 32-bit number: 4294967295 becomes -1 and
    // 2147483648 becomes -2147483648.
    uint32_t code;
    const char* name;
    std::optional<std::string> want;  // nullopt: success
  };
  // The last case fills both streams to show that stderr wins, and uses U+00A0 and U+3000 to show
  // that trimming covers Unicode spaces as well as ASCII ones.
  const Case cases[] = {
      {"", "step 1\nfailed: disk full\r\n", 3, "Setup", "Setup exited with code 3: failed: disk full"},
      {"done\n\n", "  \n \n", 2, "Setup", "Setup exited with code 2: done"},
      {"", "", 1, "tar", "tar exited with code 1"},
      {"", "warning: something\n", 0, "tar", std::nullopt},
      {"", "boom", 4294967295u, "msiexec", "msiexec exited with code -1: boom"},
      {"", "", 2147483648u, "x", "x exited with code -2147483648"},
      {"out line\n", "\u00a0err one\nerr two \u3000\n", 5, "x", "x exited with code 5: err two"},
  };
  for (const auto& c : cases) {
    auto r = check_exit(ProcessOutput{c.out, c.err, c.code}, c.name);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.err;
    } else {
      // Must be fatal, because the next line reads error(), which exists only on a failed result.
      ASSERT_FALSE(r.has_value()) << *c.want;
      EXPECT_EQ(r.error(), *c.want);
    }
  }
}

// PowerShell accepts the curly forms U+2018 to U+201B as single quotes too, so one left undoubled
// would end the literal early. Each is doubled with itself, not turned into a plain quote, so the
// text arrives unchanged.
TEST(PsQuote, DoublesEveryKindOfSingleQuote) {
  EXPECT_EQ(ps_quote("O'Brien"), "'O''Brien'");
  EXPECT_EQ(ps_quote("C:\\Users\\Ann\u2019s\\x.exe"), "'C:\\Users\\Ann\u2019\u2019s\\x.exe'");
  EXPECT_EQ(ps_quote("\u2018\u201a\u201b"), "'\u2018\u2018\u201a\u201a\u201b\u201b'");
  // Inside single quotes PowerShell expands nothing, so $, backtick, ; and & need no escape.
  EXPECT_EQ(ps_quote("$env:X \"q\" `n ; & |"), "'$env:X \"q\" `n ; & |'");
  // An empty argument must stay visible as a pair of quotes, or it would vanish from the command.
  EXPECT_EQ(ps_quote(""), "''");
  EXPECT_EQ(ps_quote("\u201c\u201d"), "'\u201c\u201d'");  // double quotes are not special here
}

TEST(ElevatedCommand, StartProcessTextWithAndWithoutArguments) {
  EXPECT_EQ(elevated_command("C:\\Temp\\it's setup.exe", {"/S", "/D=C:\\Program Files\\X"}),
            "$ErrorActionPreference = 'Stop'; $p = Start-Process -FilePath 'C:\\Temp\\it''s setup.exe' "
            "-ArgumentList '/S','/D=C:\\Program Files\\X' -Verb RunAs -PassThru -Wait; exit $p.ExitCode");
  // With no arguments the whole -ArgumentList parameter is left out, since Start-Process rejects
  // an empty list.
  EXPECT_EQ(elevated_command("C:\\x.exe", {}),
            "$ErrorActionPreference = 'Stop'; $p = Start-Process -FilePath 'C:\\x.exe' -Verb RunAs -PassThru -Wait; "
            "exit $p.ExitCode");
}

TEST(RunCommand, CollectsOutputWithoutJudgingTheCode) {
  FakeKit kit;
  kit.tool("tar", {.code = 2, .out = "listing\n", .err = "tar: bad \xff header\n"});
  // The space in "a b.tar" shows that arguments reach the program as separate items and are not
  // split again by a shell.
  auto r = run_command("tar", {"-xf", "a b.tar", "-C", "/tmp/x"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->code, 2u);
  EXPECT_EQ(r->stdout_, "listing\n");
  // The stray byte 0xFF is not valid UTF-8 and comes back as U+FFFD, so the text can be put into
  // messages as it is.
  EXPECT_EQ(r->stderr_, "tar: bad \uFFFD header\n");
  auto calls = kit.calls("tar");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-xf", "a b.tar", "-C", "/tmp/x"}));
  EXPECT_EQ(check_exit(*r, "tar").error(), "tar exited with code 2: tar: bad \uFFFD header");
}

TEST(RunCommand, StartFailuresAndTheElevationSignal) {
  FakeKit kit;
  auto missing = run_command("dh-no-such-installer", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "dh-no-such-installer: No such file or directory (os error 2)");

  auto setup = kit.tool("setup.exe", {.code = 0});
  // From here on, starting this program is refused for lack of rights. The caller gets the fixed
  // text ELEVATION_REQUIRED instead of a system message, so it can tell this case from other start
  // failures.
  kit.require_administrator(setup);
  auto refused = run_command(setup.string(), {"/S"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "ELEVATION_REQUIRED");
  EXPECT_TRUE(kit.calls("setup.exe").empty());

  ScratchDir dir;
  dh::test::write_file(dir / "not-runnable", "#!/bin/sh\n");
  ::chmod((dir / "not-runnable").c_str(), 0644);
  // Mode 0644 has no execute bit for anyone, so even root is refused and the result does not
  // depend on who runs the tests.
  auto denied = run_command((dir / "not-runnable").string(), {});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), (dir / "not-runnable").string() + ": Permission denied (os error 13)");
}

TEST(RunElevated, ApprovedRunsTheProgramAndTakesItsExitCode) {
  FakeKit kit;
  kit.powershell(PsMode::Approve);
  ScratchDir apps;
  // The quote and the space in the path have to survive the quoting on the way to the program.
  auto setup = apps / "it's setup";
  kit.tool_at(setup, {.code = 0, .out = "not captured\n"});
  ASSERT_TRUE(run_elevated(setup.string(), {"/S", "/D=C:\\Program Files\\X", "O\u2019Neil"}).has_value());
  auto runs = kit.calls("it's setup");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"/S", "/D=C:\\Program Files\\X", "O\u2019Neil"}));
  auto elevated = kit.elevated_calls();
  ASSERT_EQ(elevated.size(), 1u);
  EXPECT_EQ(elevated[0]["program"], setup.string());
  EXPECT_EQ(elevated[0]["stop"], true);

  // The same path now exits with 3 and writes to stderr. The expected message stops after the
  // code, because output of the elevated program does not come back to the caller.
  kit.tool_at(setup, {.code = 3, .err = "not captured either\n"});
  auto failed = run_elevated(setup.string(), {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), setup.string() + " exited with code 3");
}

TEST(RunElevated, DeclinedPromptIsAFailureUnderTheProgramsName) {
  FakeKit kit;
  kit.powershell(PsMode::Decline);
  auto setup = kit.tool("setup.exe");
  auto r = run_elevated(setup.string(), {"/S"});
  ASSERT_FALSE(r.has_value());
  // The code and the detail line come from PowerShell, yet the message names the program the user
  // asked for.
  EXPECT_EQ(r.error(), setup.string() +
                           " exited with code 1: Start-Process : This command cannot be run due to the error: "
                           "The operation was canceled by the user.");
  EXPECT_TRUE(kit.calls("setup.exe").empty());

  // Why the command stops on errors: without it the declined prompt would exit 0 and read as success.
  std::string command = elevated_command(setup.string(), {"/S"});
  // Cutting at "$p = " drops only the leading ErrorActionPreference statement. Start-Process then
  // fails without stopping the script, $p stays unset, and the final exit gives 0.
  auto unguarded = run_command("powershell", {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                                              command.substr(command.find("$p = "))});
  ASSERT_TRUE(unguarded.has_value());
  EXPECT_EQ(unguarded->code, 0u);
  EXPECT_NE(unguarded->stderr_.find("canceled by the user"), std::string::npos);
}

TEST(RunElevated, TaskFileIsCopiedBeforeTheCallerRemovesIt) {
  FakeKit kit;
  kit.powershell(PsMode::Approve);
  ScratchDir tmp;
  auto task = tmp / "task.json";
  dh::test::write_file(task, R"({"ops":[]})");
  auto self = kit.tool("duskharbor-setup");
  ASSERT_TRUE(run_elevated(self.string(), {"--elevated-task", task.string()}).has_value());
  // The original is gone before anything is compared, so the content read below can only come from
  // the copy taken while run_elevated was running.
  std::filesystem::remove(task);
  auto elevated = kit.elevated_calls();
  ASSERT_EQ(elevated.size(), 1u);
  ASSERT_TRUE(elevated[0]["task_copy"].is_string());
  EXPECT_EQ(dh::test::read_file(elevated[0]["task_copy"].get<std::string>()), R"({"ops":[]})");
}

TEST(RunElevated, WithoutPowerShellTheStepFailsWithTheSystemsText) {
  ScratchDir empty;
  // PATH names one empty folder, so powershell itself cannot be found. The error therefore names
  // powershell and not /bin/true, which was never reached.
  ScopedEnv path("PATH", empty.path().string());
  auto r = run_elevated("/bin/true", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "powershell: No such file or directory (os error 2)");
}

TEST(RunElevated, GrantGivesTheElevatedProgramTheRightsTheUserLacks) {
  // Root ignores the 0555 mode set below, so the refusal can only be seen as an ordinary user. A
  // true result ends the test in this process.
  if (dh::test::rerun_unprivileged()) return;
  FakeKit kit;
  ScratchDir root;
  auto protected_dir = root / "Program Files";
  std::filesystem::create_directories(protected_dir);
  ::chmod(protected_dir.c_str(), 0555);
  auto writer = root / "writer";
  dh::test::write_script(writer, "#!/bin/sh\necho placed > \"$1/app.txt\"\n");

  // As the user: refused.
  auto direct = run_command(writer.string(), {protected_dir.string()});
  ASSERT_TRUE(direct.has_value()) << direct.error();
  auto judged = check_exit(*direct, "writer");
  ASSERT_FALSE(judged.has_value());
  // The first letter is left out because shells differ in how they capitalise this message.
  EXPECT_NE(judged.error().find("ermission denied"), std::string::npos) << judged.error();

  // Elevated: the prompt grants the rights, the program writes.
  kit.powershell(PsMode::Grant, protected_dir);
  // Same program and same argument as the refused run, so only the granted rights can explain the
  // success.
  ASSERT_TRUE(run_elevated(writer.string(), {protected_dir.string()}).has_value());
  EXPECT_EQ(dh::test::read_file(protected_dir / "app.txt"), "placed\n");
}

TEST(Which, PathAndPathextForms) {
  ScratchDir dir;
  auto a = dir / "A", b = dir / "B";
  std::filesystem::create_directories(a / "app");  // a folder never counts for a bare name
  dh::test::write_file(b / "app.bat", "");
  dh::test::write_file(b / "app", "");
  dh::test::write_file(a / "tool.exe.exe", "");
  dh::test::write_file(a / "tool.exe", "");
  dh::test::write_file(b / "only", "");
  dh::test::write_file(a / "Mixed.ps1", "");
  std::filesystem::create_symlink(b / "only", a / "linked");
  std::filesystem::create_symlink(dir / "gone", a / "dangling");
  // A is searched before B, which lets the folder A/app stand in the way of the file B/app.bat.
  ScopedEnv path("PATH", a.string() + ":" + b.string());
  {
    ScopedEnv ext("PATHEXT", std::nullopt);
    // B holds both app.bat and app, and the form with an extension wins.
    EXPECT_EQ(which("app"), b / "app.bat");
    EXPECT_EQ(which("tool.exe"), a / "tool.exe.exe");  // the extension is added first
    EXPECT_EQ(which("only"), b / "only");
    // The path of the link is returned, not that of its target.
    EXPECT_EQ(which("linked"), a / "linked");
    EXPECT_EQ(which("dangling"), std::nullopt);
    EXPECT_EQ(which("absent"), std::nullopt);
    // Names with a folder part: returned when anything exists there, folders included.
    EXPECT_EQ(which((a / "app").string()), a / "app");
    EXPECT_EQ(which((a / "nothing").string()), std::nullopt);
  }
  {
    // The upper-case entry has to find the file spelled Mixed.ps1, and the empty entry between the
    // semicolons must do no harm.
    ScopedEnv ext("PATHEXT", ".COM;;.PS1");
    EXPECT_EQ(which("Mixed"), a / "Mixed.ps1");  // ".PS1" lower-cased would miss on a case-sensitive disk
  }
  {
    ScopedEnv unset("PATH", std::nullopt);
    EXPECT_EQ(which("app"), std::nullopt);
  }
}

}  // namespace
}  // namespace dh

/*
 * Checks how elevated work is handed over: the ops are written to a task file in the temporary
 * folder, the helper program is started once with that file's path, and the file is gone when the
 * call returns. FakeKit plays the prompt and records the elevated calls, while TMPDIR and APPIMAGE
 * decide where the file lies and which program runs, so both are set before a task is run. The
 * last test covers files left by runs that were killed first: which of them a later start may
 * remove, and the line that reports it.
 */
#include "install/helper_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "install/keystore.hpp"
#include "platform/crypto.hpp"
#include "platform/folders.hpp"
#include "platform/json_text.hpp"
#include "support/fake_kit.hpp"
#include "support/scratch.hpp"
#include "support/unprivileged.hpp"

namespace fs = std::filesystem;
using namespace dh;
using dh::test::FakeKit;
using dh::test::PsMode;
using dh::test::ScopedEnv;
using dh::test::ScratchDir;

namespace {

Dirs some_dirs() { return Dirs{}; }

// A fresh iterator equals the end iterator only when there is no entry. A missing folder throws,
// so a true result also means the folder still exists.
bool empty_folder(const fs::path& p) { return fs::directory_iterator(p) == fs::directory_iterator(); }

}  // namespace

TEST(HelperClient, TaskFileNameAndHelperProgram) {
  // The second number becomes eight lower-case hex digits, padded with zeros: 255 is ff, so
  // 000000ff. 999,999,999, the highest nanosecond count within a second, is 3b9ac9ff and still
  // fits.
  EXPECT_EQ(task_file_name(42, 255), "ostravane-task-42-000000ff.json");
  EXPECT_EQ(task_file_name(7, 999'999'999), "ostravane-task-7-3b9ac9ff.json");
  {
    ScopedEnv app("APPIMAGE", "/opt/Setup.AppImage");
    EXPECT_EQ(helper_exe(), "/opt/Setup.AppImage");
  }
  // With the variable unset the helper is the running program itself, here the test binary.
  ScopedEnv app("APPIMAGE", std::nullopt);
  EXPECT_EQ(helper_exe(), platform::current_exe()->string());
}

TEST(HelperClient, OneElevatedRunWithTheTaskFileWhichIsAlwaysRemoved) {
  FakeKit kit;
  kit.tool("chown");
  ScratchDir box;
  fs::create_directories(box / "tmp");
  ScopedEnv tmpdir("TMPDIR", (box / "tmp").string());
  // Without this the helper would be the test binary, which is not the setup program that carries
  // out the ops.
  ScopedEnv app("APPIMAGE", DH_SETUP_EXE);
  dh::test::write_file(box / "a", "A");
  dh::test::write_file(box / "b", "B");
  std::vector<Op> ops{Op::Place{(box / "a").string(), (box / "out/a").string(), std::nullopt, false},
                      Op::Place{(box / "b").string(), (box / "out/b").string(), std::nullopt, false}};
  // Serialised beforehand, since the task file is gone after the run; the copy the kit took during
  // the call is compared with this text.
  const std::string expected_task = write_task(Task{ops});

  kit.powershell(PsMode::Approve);
  auto r = run_helper_task(ops, some_dirs(), nullptr, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dh::test::read_file(box / "out/a"), "A");
  EXPECT_EQ(dh::test::read_file(box / "out/b"), "B");
  auto calls = kit.elevated_calls();
  // Two ops, one call: the user is asked once for the whole list.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["program"], DH_SETUP_EXE);
  ASSERT_EQ(calls[0]["args"].size(), 2u);
  EXPECT_EQ(calls[0]["args"][0], "--elevated-task");
  const std::string path = calls[0]["args"][1];
  EXPECT_TRUE(std::regex_match(path, std::regex((box / "tmp").string() + "/ostravane-task-" + std::to_string(::getpid()) +
                                                "-[0-9a-f]{8}\\.json")))
      << path;
  EXPECT_EQ(dh::test::read_file(calls[0]["task_copy"].get<std::string>()), expected_task);
  EXPECT_TRUE(empty_folder(box / "tmp"));

  // A refused prompt: run_elevated's text, and the file is gone as well.
  kit.powershell(PsMode::Decline);
  auto refused = run_helper_task({Op::Apt{}}, some_dirs(), nullptr, false);
  ASSERT_FALSE(refused);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // whatever follows the exit code is left open.
  EXPECT_EQ(refused.error().rfind(std::string(DH_SETUP_EXE) + " exited with code 1", 0), 0u) << refused.error();
  EXPECT_TRUE(empty_folder(box / "tmp"));

  // The file the helper gets is the owner's alone, a regular file.
  kit.powershell(PsMode::Approve);
  // The mode has to be read while the helper runs, as the file is removed afterwards. The probe
  // gets the same arguments as the real helper, so $2 is the task file's path.
  dh::test::write_script(box / "probe-helper", "#!/bin/sh\nstat -c '%a %F' \"$2\" > '" + (box / "mode").string() + "'\n");
  ScopedEnv probe("APPIMAGE", (box / "probe-helper").string());
  ASSERT_TRUE(run_helper_task({}, some_dirs(), nullptr, false));
  EXPECT_EQ(dh::test::read_file(box / "mode"), "600 regular file\n");

  // Approved, declined and probed: a declined prompt counts as a call too.
  EXPECT_EQ(kit.elevated_calls().size(), 3u);
}

TEST(HelperClient, KeyStoreInAFolderTheUserCannotWriteGoesThroughTheElevatedProgram) {
  // Root is not bound by mode bits and could write into the 0555 folders below, so the body needs
  // an ordinary user.
  if (dh::test::rerun_unprivileged({DH_SETUP_EXE})) return;
  FakeKit kit;
  ScratchDir box;
  fs::create_directories(box / "tmp");
  ScopedEnv tmpdir("TMPDIR", (box / "tmp").string());
  ScopedEnv app("APPIMAGE", dh::test::reachable_program(DH_SETUP_EXE).string());
  kit.tool("chown");
  kit.tool("stat", {.out = "root:root\n"});
  const fs::path store = box / "store";
  fs::create_directories(store);
  ASSERT_EQ(::chmod(store.c_str(), 0555), 0);

  // Directly: refused with the marker that sends a store down the elevated road.
  auto direct = seal_key_store(store.string(), {{"openai", "sk-live"}});
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().find("(os error 13)"), std::string::npos) << direct.error();

  kit.powershell(PsMode::Grant, store);
  {
    // A temporary folder the user cannot write: nothing is started.
    fs::create_directories(box / "locked-tmp");
    ASSERT_EQ(::chmod((box / "locked-tmp").c_str(), 0555), 0);
    // Lasts for this block only; the run after it writes its task file to box/tmp again.
    ScopedEnv locked("TMPDIR", (box / "locked-tmp").string());
    auto unwritten = run_helper_task({Op::Apt{}}, some_dirs(), nullptr, false);
    ASSERT_FALSE(unwritten);
    EXPECT_EQ(unwritten.error(), "write task: Permission denied (os error 13)");
    EXPECT_TRUE(kit.elevated_calls().empty());
  }
  auto r = run_helper_task({Op::Keys{store.string(), std::nullopt, {{"openai", "sk-live"}}}}, some_dirs(), nullptr, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(empty_folder(box / "tmp"));

  // The sealed value opens with the store's key.
  const std::string key = dh::test::read_file(store / "secret.key");
  ASSERT_EQ(key.size(), 32u);
  auto stored = json::parse(dh::test::read_file(store / "keys.json"));
  const std::string value = stored.at("openai");
  ASSERT_EQ(value.rfind("ksbe:v1:", 0), 0u);
  // The prefix is 8 characters long. Decoded, the value is a 12-byte nonce followed by the sealed
  // text: for sk-live that is 12 + 7 + 16 bytes of tag, 35 in all.
  auto blob = platform::base64_decode(value.substr(8));
  ASSERT_TRUE(blob);
  std::vector<std::uint8_t> k(key.begin(), key.end());
  auto plain = platform::chacha20_poly1305_open(k, std::span(blob->data(), 12), std::span(blob->data() + 12, blob->size() - 12));
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "sk-live");
}

// Declared at global scope, because inside the unnamed namespace it would name a different
// variable from the C library's.
extern char** environ;

namespace {

// Takes the arguments without the program name, which is put in front as argv[0]; the null pointer
// ends the list as posix_spawnp requires. Returns -1 when nothing was started; otherwise the
// caller has to wait for the child.
pid_t spawn_program(const char* program, std::vector<const char*> args) {
  args.insert(args.begin(), program);
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, program, nullptr, nullptr, const_cast<char* const*>(args.data()), environ) != 0) return -1;
  return pid;
}

}  // namespace

// At a start, the task files that killed runs of this user left are removed, with one line; every
// other entry of the temporary folder stays as it is: a file of a run that is still going, one
// that is not this user's own as written (another user's, another mode, a second name, a link, a
// folder), a name that only looks like one.
TEST(HelperClient, StaleTaskFilesOfEndedRunsAreRemovedAndNothingElse) {
  ScratchDir box;
  const fs::path tmp = box / "tmp";
  fs::create_directories(tmp);
  ScopedEnv tmpdir("TMPDIR", tmp.string());
  const pid_t ended = spawn_program("true", {});
  ASSERT_GT(ended, 0);
  // Until it is waited for, an ended child remains as a zombie and its id still counts as a
  // process.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const pid_t running = spawn_program("sleep", {"60"});
  ASSERT_GT(running, 0);
  // Puts a clear gap between the start of this process and the files written next, so that its own
  // file counts as younger than it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto task = [&](pid_t pid, std::uint32_t nanos) { return tmp / task_file_name(static_cast<std::uint64_t>(pid), nanos); };
  auto write = [&](const fs::path& p, unsigned mode) {
    dh::test::write_file(p, R"({"ops":[{"op":"keys","dir":"/x","owner":null,"keys":{"openai":"sk-SECRET"}}]})");
    // Set explicitly, so the umask has no say in the mode.
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
  };
  // Gone: the run ended; the id of a run that ended long ago is another process's now.
  const fs::path of_ended = task(ended, 1), of_ended_read_only = task(ended, 2), reused = task(running, 3);
  write(of_ended, 0600);
  write(of_ended_read_only, 0400);
  write(reused, 0600);
  const timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  // The file is now an hour old but the process with its id began moments ago, so that process
  // cannot have written it. The file numbered 4 has the same id and is younger than the process,
  // so it stays.
  ASSERT_EQ(::utimensat(AT_FDCWD, reused.c_str(), hour_ago, 0), 0);

  // Kept.
  std::vector<fs::path> kept;
  // Hands the path back so that an entry is noted in the same expression that creates it.
  auto keep = [&](const fs::path& p) {
    kept.push_back(p);
    return p;
  };
  write(keep(task(running, 4)), 0600);               // the run still waits for its prompt
  write(keep(task(ended, 5)), 0644);                 // others may read it
  write(keep(task(ended, 6)), 0604);
  // The low nine bits alone read 0600, so a check of those would let this one through.
  write(keep(task(ended, 7)), 04600);                // a set-id bit
  write(keep(task(ended, 8)), 0600);                 // a second name
  // Both names lead to one file with a link count of 2, and both must stay.
  fs::create_hard_link(task(ended, 8), keep(box / "second-name"));
  write(keep(box / "target"), 0600);                 // a link, and what it leads to
  fs::create_symlink(box / "target", keep(task(ended, 9)));
  fs::create_symlink(box / "nowhere", keep(task(ended, 10)));
  fs::create_directory(keep(task(ended, 11)));       // a folder
  // Read as a number, the id with a leading zero is the ended run's, so the name has to match in
  // its exact spelling. The next three differ in an upper-case digit, a short number and a suffix.
  write(keep(tmp / ("ostravane-task-0" + std::to_string(ended) + "-0000000c.json")), 0600);
  write(keep(tmp / ("ostravane-task-" + std::to_string(ended) + "-0000000D.json")), 0600);
  write(keep(tmp / ("ostravane-task-" + std::to_string(ended) + "-e.json")), 0600);
  write(keep(tmp / ("ostravane-task-" + std::to_string(ended) + "-0000000f.json.bak")), 0600);
  // Only root can give a file to another user, so this case is left out otherwise.
  if (::geteuid() == 0) {
    write(keep(task(ended, 16)), 0600);              // another user's
    ASSERT_EQ(::chown(task(ended, 16).c_str(), dh::test::unprivileged_uid, dh::test::unprivileged_uid), 0);
  }

  const std::vector<fs::path> removed = remove_stale_task_files();
  std::vector<fs::path> gone{of_ended, of_ended_read_only, reused};
  // The result comes sorted by path, which compares ids as text: 1000 stands before 999. The order
  // of creation therefore says nothing here.
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(removed, gone);
  for (const auto& p : removed) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  // symlink_status looks at the link itself; plain exists would follow the dangling link and
  // report it missing.
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_NE(dh::test::read_file(box / "target").find("sk-SECRET"), std::string::npos);
  // A second pass finds nothing more, so the entries kept the first time are kept again.
  EXPECT_TRUE(remove_stale_task_files().empty());

  // Nothing removed gives an empty text; one file and several files have their own wording, the
  // latter with the count and the paths joined by commas.
  EXPECT_EQ(stale_task_files_line({}), "");
  EXPECT_EQ(stale_task_files_line({of_ended}),
            "Removed the task file of an earlier run that ended before it could remove it (such a file holds the "
            "keys of an elevated step): " + of_ended.string());
  EXPECT_EQ(stale_task_files_line({of_ended, reused}),
            "Removed 2 task files of earlier runs that ended before they could remove them (such a file holds the "
            "keys of an elevated step): " + of_ended.string() + ", " + reused.string());
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
}

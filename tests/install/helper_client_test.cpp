#include "install/helper_client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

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

bool empty_folder(const fs::path& p) { return fs::directory_iterator(p) == fs::directory_iterator(); }

}  // namespace

TEST(HelperClient, TaskFileNameAndHelperProgram) {
  EXPECT_EQ(task_file_name(42, 255), "ostravane-task-42-000000ff.json");
  EXPECT_EQ(task_file_name(7, 999'999'999), "ostravane-task-7-3b9ac9ff.json");
  {
    ScopedEnv app("APPIMAGE", "/opt/Setup.AppImage");
    EXPECT_EQ(helper_exe(), "/opt/Setup.AppImage");
  }
  ScopedEnv app("APPIMAGE", std::nullopt);
  EXPECT_EQ(helper_exe(), platform::current_exe()->string());
}

TEST(HelperClient, OneElevatedRunWithTheTaskFileWhichIsAlwaysRemoved) {
  FakeKit kit;
  kit.tool("chown");
  ScratchDir box;
  fs::create_directories(box / "tmp");
  ScopedEnv tmpdir("TMPDIR", (box / "tmp").string());
  ScopedEnv app("APPIMAGE", DH_SETUP_EXE);
  dh::test::write_file(box / "a", "A");
  dh::test::write_file(box / "b", "B");
  std::vector<Op> ops{Op::Place{(box / "a").string(), (box / "out/a").string(), std::nullopt, false},
                      Op::Place{(box / "b").string(), (box / "out/b").string(), std::nullopt, false}};
  const std::string expected_task = write_task(Task{ops});

  kit.powershell(PsMode::Approve);
  auto r = run_helper_task(ops, some_dirs(), nullptr, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dh::test::read_file(box / "out/a"), "A");
  EXPECT_EQ(dh::test::read_file(box / "out/b"), "B");
  auto calls = kit.elevated_calls();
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
  EXPECT_EQ(refused.error().rfind(std::string(DH_SETUP_EXE) + " exited with code 1", 0), 0u) << refused.error();
  EXPECT_TRUE(empty_folder(box / "tmp"));

  // The file the helper gets is the owner's alone, a regular file.
  kit.powershell(PsMode::Approve);
  dh::test::write_script(box / "probe-helper", "#!/bin/sh\nstat -c '%a %F' \"$2\" > '" + (box / "mode").string() + "'\n");
  ScopedEnv probe("APPIMAGE", (box / "probe-helper").string());
  ASSERT_TRUE(run_helper_task({}, some_dirs(), nullptr, false));
  EXPECT_EQ(dh::test::read_file(box / "mode"), "600 regular file\n");

  EXPECT_EQ(kit.elevated_calls().size(), 3u);
}

TEST(HelperClient, KeyStoreInAFolderTheUserCannotWriteGoesThroughTheElevatedProgram) {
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
  auto blob = platform::base64_decode(value.substr(8));
  ASSERT_TRUE(blob);
  std::vector<std::uint8_t> k(key.begin(), key.end());
  auto plain = platform::chacha20_poly1305_open(k, std::span(blob->data(), 12), std::span(blob->data() + 12, blob->size() - 12));
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "sk-live");
}

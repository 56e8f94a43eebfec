#include "install/launch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine_box.hpp"
#include "support/fake_kit.hpp"

namespace dh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeKit;
using test::ToolCall;

// Detached starts log their call a moment later (much later on a loaded machine).
std::vector<ToolCall> await_calls(const FakeKit& kit, const std::string& name) {
  for (int i = 0; i < 1500; ++i) {
    auto calls = kit.calls(name);
    if (!calls.empty()) return calls;
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

struct Launching : ::testing::Test, test::EngineBox {
  FakeKit kit;
  fs::path local() const { return sandbox / "localappdata"; }
  nlohmann::json last_log() const { return logs().empty() ? nlohmann::json() : logs().back(); }
};

TEST_F(Launching, StartsTheFirstTemplateFoundInItsOwnFolder) {
  kit.tool("App.exe");
  Manifest m = bare_manifest();
  m.launch.windows = {"{localAppData}/Programs/App/App.exe", "App.exe"};
  m.launch.url = "https://example.invalid/";
  kit.tool("xdg-open");
  auto engine = make(m);

  auto started = engine->launch();
  const std::string app = (kit.bin() / "App.exe").string();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, app);
  auto calls = await_calls(kit, "App.exe");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].args.empty());
  EXPECT_EQ(calls[0].cwd, kit.bin().string());
  EXPECT_TRUE(kit.calls("xdg-open").empty());
  EXPECT_EQ(last_log(), (nlohmann::json{{"level", "ok"}, {"comp", nullptr}, {"text", "Launched " + app},
                                        {"t", last_log()["t"]}}));
}

TEST_F(Launching, AFoundProgramThatCannotStartEndsTheSearch) {
  test::write_file(local() / "App/App.exe", "not a program");  // no execute permission
  kit.tool("App.exe");
  kit.tool("xdg-open");
  Manifest m = bare_manifest();
  m.launch.windows = {"{localAppData}/App/App.exe", "App.exe"};
  m.launch.url = "https://example.invalid/";
  auto engine = make(m);

  auto started = engine->launch();
  const std::string app = (local() / "App/App.exe").string();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "launch " + app + ": Permission denied (os error 13)");
  EXPECT_EQ(last_log()["level"], "error");
  EXPECT_EQ(last_log()["text"], started.error());
  EXPECT_TRUE(last_log()["comp"].is_null());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(kit.calls("App.exe").empty());
  EXPECT_TRUE(kit.calls("xdg-open").empty());
}

TEST_F(Launching, FallsBackToTheAddressThroughTheOpener) {
  Manifest m = bare_manifest();
  m.launch.windows = {"{localAppData}/App/App.exe"};
  m.launch.url = "{data}";
  auto engine = make(m);
  const std::string expanded = engine->dirs().data;
  fs::create_directories(expanded);

  {
    // No opener at all: the start failure names the target.
    test::ScopedEnv only_kit("PATH", kit.bin().string());
    auto refused = engine->launch();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "open " + expanded + ": No such file or directory (os error 2)");
    EXPECT_EQ(last_log()["level"], "error");
  }

  kit.tool("xdg-open");
  auto opened = engine->launch();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "{data}");
  auto calls = await_calls(kit, "xdg-open");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{expanded});
  EXPECT_EQ(last_log()["text"], "Launched {data}");
  EXPECT_EQ(last_log()["level"], "ok");
}

// The opener runs programs and protocol handlers too: the manifest's address must be a web page or
// an existing folder.
TEST_F(Launching, AnAddressThatIsNeitherAFolderNorAWebPageIsNotOpened) {
  kit.tool("xdg-open");
  test::write_file(sandbox / "tool.desktop", "[Desktop Entry]\nExec=touch /tmp/owned\n");
  for (const std::string& url : std::vector<std::string>{"javascript:alert(1)", "{data}/missing", "-x", (sandbox / "tool.desktop").string(),
                                "file:///etc", "https:///no-host"}) {
    Manifest m = bare_manifest();
    m.launch.url = url;
    auto engine = make(m);
    auto refused = engine->launch();
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), "open " + expand_placeholders(url, engine->dirs()) + ": not a folder or web address");
    EXPECT_EQ(last_log()["level"], "error");
  }
  Manifest m = bare_manifest();
  m.launch.url = "https://duskharbor.example/welcome?from=setup";
  auto opened = make(m)->launch();
  ASSERT_TRUE(opened) << opened.error();
  auto calls = await_calls(kit, "xdg-open");
  ASSERT_EQ(calls.size(), 1u);  // only the web page
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"https://duskharbor.example/welcome?from=setup"});
}

// A page behind a password: the opener gets the whole address, every text shows it without the
// password, a refusal too.
TEST_F(Launching, AnAddressWithAPasswordIsOpenedWholeAndShownWithoutIt) {
  kit.tool("xdg-open");
  Manifest refused_m = bare_manifest();
  refused_m.launch.url = "ftp://user:secret@duskharbor.example/";
  auto refused = make(refused_m)->launch();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "open ftp://user:***@duskharbor.example/: not a folder or web address");
  Manifest m = bare_manifest();
  m.launch.url = "https://user:secret@duskharbor.example/welcome";
  auto opened = make(m)->launch();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "https://user:***@duskharbor.example/welcome");
  EXPECT_EQ(last_log()["text"], "Launched https://user:***@duskharbor.example/welcome");
  auto calls = await_calls(kit, "xdg-open");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"https://user:secret@duskharbor.example/welcome"});
}

TEST_F(Launching, NothingToLaunchStillWritesThePendingKeys) {
  Manifest m = bare_manifest();
  m.keys.stores = {test::key_target("claude-code")};
  auto engine = make(m);
  engine->committed_ = true;  // an install is running: the keys wait for a phase
  ASSERT_EQ(engine->save_keys({{"anthropic", "sk-ant-launch"}}, false)["deferred"], true);

  auto started = engine->launch();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Couldn't find the installed app to launch");
  EXPECT_NE(test::read_file(fs::path(engine->dirs().claude) / "settings.json").find("sk-ant-launch"),
            std::string::npos);
  auto lines = logs();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["comp"], "keys");
  EXPECT_EQ(lines[1]["text"], "Couldn't find the installed app to launch");
}

}  // namespace
}  // namespace dh

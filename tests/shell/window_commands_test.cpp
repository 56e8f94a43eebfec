// The commands that need no engine (set_mini, open_path, disk_for), the dispatcher's names and
// threads, and the argument errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "command_rig.hpp"
#include "shell/mini_mode.hpp"

namespace dh::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using shell::Monitor;

constexpr int32_t i32_max = std::numeric_limits<int32_t>::max();
constexpr int32_t i32_min = std::numeric_limits<int32_t>::min();

TEST(PillPlace, SizesAndCornerOfTheWorkArea) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Monitor monitor;
    shell::PillPlace want;
  };
  const Case cases[] = {
      {{1.0, 0, 0, 1920, 1040}, {400, 104, 18, 1502, 918}},
      {{1.25, 0, 0, 1920, 1040}, {500, 130, 22, 1398, 888}},  // 22.5 loses its fraction
      {{1.5, 0, 0, 1920, 1040}, {600, 156, 27, 1293, 857}},
      {{1.5, 1920, -200, 1920, 1040}, {600, 156, 27, 3213, 657}},  // a second monitor
      {{nan, 0, 0, 1920, 1040}, {0, 0, 0, 1920, 1040}},
      {{1e300, 0, 0, 1920, 1040}, {i32_max, i32_max, i32_max, i32_min, i32_min}},
      {{inf, 0, 0, 1920, 1040}, {i32_max, i32_max, i32_max, i32_min, i32_min}},
      {{-1e300, 0, 0, 1920, 1040}, {i32_min, i32_min, i32_min, i32_max, i32_max}},
      {{1.0, i32_max, i32_max, i32_max, i32_max}, {400, 104, 18, i32_max, i32_max}},
  };
  for (const auto& c : cases) {
    const auto got = shell::pill_place(c.monitor);
    SCOPED_TRACE(testing::Message() << "scale " << c.monitor.scale << " at " << c.monitor.x << "," << c.monitor.y);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
    EXPECT_EQ(got.margin, c.want.margin);
    EXPECT_EQ(got.left, c.want.left);
    EXPECT_EQ(got.top, c.want.top);
  }
  EXPECT_EQ(shell::to_i32_saturating(-22.9), -22);  // toward zero
  EXPECT_EQ(shell::to_i32_saturating(2147483647.5), i32_max);
  EXPECT_EQ(shell::to_i32_saturating(-2147483648.7), i32_min);
}

struct WindowCommands : ::testing::Test {
  shell::ShellState state;  // no engine registered
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  ~WindowCommands() override { state.shutdown(10s); }
  Answer mini(json args) { return call_command(state, "set_mini", std::move(args), window); }
};

TEST_F(WindowCommands, MiniModeStepsInOrder) {
  window->monitor = Monitor{1.5, 0, 0, 1920, 1040};
  Answer on = mini({{"on", true}});
  ASSERT_TRUE(on.resolved) << on.error;
  EXPECT_TRUE(on.value.is_null());
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"min none", "resizable false", "size 400x104", "on-top true",
                                                       "monitor", "position 1293,857"}));
  for (auto id : window->threads()) EXPECT_NE(id, std::this_thread::get_id());

  auto off_window = std::make_shared<FakeWindow>();
  Answer off = call_command(state, "set_mini", {{"on", false}}, off_window);
  ASSERT_TRUE(off.resolved) << off.error;
  EXPECT_EQ(off_window->calls(),
            (std::vector<std::string>{"on-top false", "resizable true", "min 940x620", "size 1180x720", "center"}));
}

TEST_F(WindowCommands, MiniModeWithoutAMonitorKeepsThePosition) {
  Answer on = mini({{"on", true}});
  ASSERT_TRUE(on.resolved) << on.error;
  EXPECT_EQ(window->calls(),
            (std::vector<std::string>{"min none", "resizable false", "size 400x104", "on-top true", "monitor"}));
}

TEST_F(WindowCommands, TheFirstFailingStepEndsMiniMode) {
  window->monitor = Monitor{1.0, 0, 0, 1920, 1040};
  for (const std::string step : {"size", "monitor", "position"}) {
    auto w = std::make_shared<FakeWindow>();
    w->monitor = window->monitor;
    w->fail_on = step;
    Answer on = call_command(state, "set_mini", {{"on", true}}, w);
    EXPECT_FALSE(on.resolved);
    EXPECT_EQ(on.error, step + " refused");
    EXPECT_TRUE(w->calls().back().starts_with(step)) << step;  // nothing after it
  }
  auto w = std::make_shared<FakeWindow>();
  w->fail_on = "resizable";
  Answer off = call_command(state, "set_mini", {{"on", false}}, w);
  EXPECT_EQ(off.error, "resizable refused");
  EXPECT_EQ(w->calls(), (std::vector<std::string>{"on-top false", "resizable true"}));
}

TEST_F(WindowCommands, MiniModeArgumentsAreReadBeforeTheWindowIsTouched) {
  EXPECT_EQ(mini(json::object()).error, "command set_mini: missing argument `on`");
  EXPECT_EQ(mini({{"on", 1}}).error, "command set_mini: invalid argument `on`: expected a boolean, found a number");
  EXPECT_EQ(mini({{"on", nullptr}}).error, "command set_mini: invalid argument `on`: expected a boolean, found null");
  EXPECT_TRUE(window->calls().empty());
  Answer no_window = call_command(state, "set_mini", {{"on", true}});
  EXPECT_EQ(no_window.error, "command set_mini: the calling web view is not the only web view of a window");
}

// The dispatcher returns while the body still waits for the window: the caller (the main thread,
// which carries the window operations out) is never blocked by a body.
TEST_F(WindowCommands, DispatchReturnsWhileTheBodyRuns) {
  window->hold();
  std::atomic<bool> dispatched{false};
  std::shared_ptr<AnswerBox> box;
  std::thread caller([&] {
    box = send_command(state, "set_mini", {{"on", false}}, window);
    dispatched = true;
  });
  const bool returned = eventually([&] { return dispatched.load(); }, 30s);
  EXPECT_TRUE(returned) << "the dispatcher waited for the body";
  if (returned) {
    EXPECT_EQ(box->answers(), 0);
  }
  window->release();
  caller.join();
  auto answer = box->wait(60s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->resolved) << answer->error;
}

TEST_F(WindowCommands, OnlyTheCommandsExactNamesAreHandled) {
  for (const std::string name : {"Boot", "boot ", " boot", "", "set-mini", "openPath", "save_keys\n", "cancel_all"}) {
    shell::CommandCall c;
    c.name = name;
    bool answered = false;
    c.resolve = [&](json) { answered = true; };
    c.reject = [&](std::string) { answered = true; };
    EXPECT_FALSE(shell::dispatch_command(c, state)) << name;
    EXPECT_FALSE(answered);
  }
}

TEST_F(WindowCommands, EngineCommandsWaitForTheEngine) {
  for (const std::string name : {"boot", "prefetch", "deselect", "commit", "snapshot", "save_keys", "save_mission",
                                 "import_skills", "import_agents", "launch", "save_choice"}) {
    // The engine comes first: its absence wins over the missing arguments.
    Answer a = call_command(state, name);
    EXPECT_FALSE(a.resolved) << name;
    EXPECT_EQ(a.error, "command " + name + ": state `eng` is not ready");
  }
}

TEST_F(WindowCommands, DiskForAnswersGigabytesOrNull) {
  ScratchDir here;
  Answer a = call_command(state, "disk_for", {{"path", (here / "not/yet/made").string()}});
  ASSERT_TRUE(a.resolved) << a.error;
  ASSERT_TRUE(a.value["freeGb"].is_number()) << a.value;
  ASSERT_TRUE(a.value["totalGb"].is_number()) << a.value;
  EXPECT_GT(a.value["totalGb"].get<double>(), 0.0);
  EXPECT_LE(a.value["freeGb"].get<double>(), a.value["totalGb"].get<double>());
  // Without an engine nothing tells whether rights could be raised: no refusal is guessed.
  EXPECT_TRUE(a.value["refusal"].is_null()) << a.value;
  EXPECT_EQ(a.value.size(), 3u);
  EXPECT_FALSE(fs::exists(here / "not"));

  Answer proc = call_command(state, "disk_for", {{"path", "/proc/self"}});
  ASSERT_TRUE(proc.resolved) << proc.error;
  EXPECT_EQ(proc.value, (json{{"freeGb", nullptr}, {"refusal", nullptr}, {"totalGb", nullptr}}));
  // A relative folder is refused as the commit refuses it, engine or not.
  Answer relative = call_command(state, "disk_for", {{"path", "relative/place"}});
  ASSERT_TRUE(relative.resolved) << relative.error;
  EXPECT_EQ(relative.value, (json{{"freeGb", nullptr},
                                  {"refusal", "Models folder relative/place: give a full path — a relative one has no fixed place"},
                                  {"totalGb", nullptr}}));
  EXPECT_EQ(call_command(state, "disk_for", {{"path", json::array({"/"})}}).error,
            "command disk_for: invalid argument `path`: expected a string, found a list");
}

struct OpenPath : WindowCommands {
  FakeKit kit;
  ScratchDir here;
  OpenPath() { kit.tool("xdg-open"); }
};

TEST_F(OpenPath, OpensAnExistingFolderOrAWebAddressAsOneArgument) {
  write_file(here / "notes.txt", "not a folder");
  write_file(here / "tool.desktop", "[Desktop Entry]\nExec=touch owned\n");
  const std::string refused[] = {(here / "notes.txt").string(),
                                 (here / "tool.desktop").string(),
                                 (here / "missing").string(),
                                 "relative/folder",
                                 ".",
                                 "-x",
                                 "--help",
                                 "javascript:alert(1)",
                                 "file:///etc",
                                 "mailto:someone@example.com",
                                 "http://",
                                 "https:///path-only",
                                 "https://example.com/a b",
                                 ""};
  for (const std::string& path : refused) {
    Answer a = call_command(state, "open_path", {{"path", path}});
    EXPECT_FALSE(a.resolved) << path;
    EXPECT_EQ(a.error, "open " + path + ": not a folder or web address");
  }
  fs::create_directories(here / "with space -x");
  const std::vector<std::string> opened = {(here / "with space -x").string(), "https://duskharbor.example/docs?a=1#b",
                                           "HTTP://127.0.0.1:9/"};
  for (const std::string& path : opened) {
    Answer a = call_command(state, "open_path", {{"path", path}});
    ASSERT_TRUE(a.resolved) << a.error;
    EXPECT_TRUE(a.value.is_null());
  }
  ASSERT_TRUE(eventually([&] { return kit.calls("xdg-open").size() >= opened.size(); }));
  std::vector<std::string> seen;
  for (const auto& c : kit.calls("xdg-open")) {
    ASSERT_EQ(c.args.size(), 1u);
    seen.push_back(c.args[0]);
  }
  std::vector<std::string> want = opened;
  std::sort(seen.begin(), seen.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);  // none of the refused ones
}

TEST_F(OpenPath, AMissingOpenerIsTheStartError) {
  ScopedEnv empty_path("PATH", (here / "no-bin").string());
  Answer a = call_command(state, "open_path", {{"path", here.path().string()}});
  EXPECT_EQ(a.error, "open " + here.path().string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(call_command(state, "open_path").error, "command open_path: missing argument `path`");
}

// Argument errors of the engine commands: nothing reaches the engine, and no value shows in a text.
struct ArgumentErrors : WindowCommands {
  ScratchDir sandbox;
  ScopedEnv sandbox_env{"OSTRAVANE_SANDBOX", sandbox.path().string()};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<Engine> engine = Engine::create(Manifest::embedded(), payload_dir(sandbox / "payload"), sink, false);
  ArgumentErrors() { state.set_engine(engine); }
  ~ArgumentErrors() override {
    state.shutdown(10s);
    engine->shutdown(5s);
  }
};

TEST_F(ArgumentErrors, AreTheShellsTextsAndChangeNothing) {
  const std::string secret = "sk-ant-SECRET-7731";
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  const std::string bad = "invalid argument ";
  const Case cases[] = {
      {"prefetch", json::object(), "missing argument `ids`"},
      {"prefetch", json::array({"ids"}), "missing argument `ids`"},  // not an object at all
      {"prefetch", {{"ids", "starter-brain"}}, bad + "`ids`: expected a list of strings, found a string"},
      {"prefetch", {{"ids", json::array({"starter-brain", 3})}}, bad + "`ids`: expected a list of strings, item 1 is a number"},
      {"deselect", {{"id", nullptr}}, bad + "`id`: expected a string, found null"},
      {"deselect", {{"ID", "starter-brain"}}, "missing argument `id`"},
      {"commit", {{"modelsDir", "/tmp"}}, "missing argument `ids`"},
      {"commit", {{"ids", json::array()}, {"modelsDir", 7}}, bad + "`modelsDir`: expected a string or null, found a number"},
      {"commit", {{"ids", json::array()}, {"models_dir", "/x"}, {"modelsDir", {{"a", 1}}}},
       bad + "`modelsDir`: expected a string or null, found an object"},
      {"save_keys", {{"keys", {{"anthropic", secret}, {"openai", 5}}}, {"share", true}},
       bad + "`keys`: expected an object of strings, a member is a number"},
      {"save_keys", {{"keys", {{secret, true}}}, {"share", true}},
       bad + "`keys`: expected an object of strings, a member is a boolean"},
      {"save_keys", {{"keys", json::array({secret})}, {"share", false}}, bad + "`keys`: expected an object of strings, found a list"},
      {"save_keys", {{"keys", {{"anthropic", secret}}}}, "missing argument `share`"},
      {"save_keys", {{"keys", {{"anthropic", secret}}}, {"share", "yes"}}, bad + "`share`: expected a boolean, found a string"},
      {"save_mission", {{"window", "now"}}, "missing argument `text`"},
      {"save_mission", {{"text", "Tidy up"}, {"window", false}}, bad + "`window`: expected a string or null, found a boolean"},
      {"import_skills", {{"sources", json::object()}}, bad + "`sources`: expected a list of strings, found an object"},
      {"import_agents", {{"sources", json::array({nullptr})}}, bad + "`sources`: expected a list of strings, item 0 is null"},
  };
  for (const auto& c : cases) {
    Answer a = call_command(state, c.command, c.args);
    EXPECT_FALSE(a.resolved) << c.command << " " << c.args;
    EXPECT_EQ(a.error, "command " + c.command + ": " + c.error) << c.args;
    EXPECT_EQ(a.error.find(secret), std::string::npos);
  }
  EXPECT_FALSE(engine->committed_.load());
  EXPECT_TRUE(engine->jobs_.read([](const Engine::JobTable& t) { return t.empty(); }));
  EXPECT_FALSE(engine->pending_keys_.copy().has_value());
  EXPECT_FALSE(fs::exists(engine->dirs().data + "/first-mission.json"));
  EXPECT_TRUE(sink->payloads("engine:log").empty());
}

}  // namespace
}  // namespace dh::test

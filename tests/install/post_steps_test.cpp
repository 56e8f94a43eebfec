/*
 * Runs a component's post-install steps against a real engine and checks the result, the side
 * effects and the events sent on the way. Each test fills a bench with steps, runs them once and
 * compares the returned text or error with what the fake tools, the scratch folder or a local HTTP
 * server recorded. Steps run in the order they were added, so the recorded event list also shows
 * which were skipped and where a run ended.
 */
#include "install/post_steps.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/json_text.hpp"
#include "support/fake_kit.hpp"
#include "support/http_server.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace dh;
using dh::test::FakeKit;
using dh::test::ScopedEnv;
using dh::test::ScratchDir;

namespace {

using Strings = std::vector<std::string>;

// Flattens the phase and log events into one list of strings, so a single comparison checks both
// their texts and their order; events of other names are dropped.
class StepEvents : public EventSink {
 public:
  void emit(std::string_view name, nlohmann::json payload) override {
    std::lock_guard lock(mutex_);
    if (name == "engine:phase") seen_.push_back("phase " + payload["phase"].get<std::string>() + " " + payload["msg"].get<std::string>());
    if (name == "engine:log") seen_.push_back("log " + payload["level"].get<std::string>() + " " + payload["text"].get<std::string>());
  }
  Strings seen() const {
    // The copy is made under the same lock as the writes, so a caller never iterates the list
    // while an event is being added.
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  Strings seen_;
};

// Members initialize in declaration order: the sandbox variable and the engine's payload folder
// need the scratch path, and the engine needs the event sink. They are destroyed in reverse, so
// the engine reference goes before the folder.
struct StepBench {
  ScratchDir box;
  ScopedEnv sandbox{"OSTRAVANE_SANDBOX", box.path().string()};
  std::shared_ptr<StepEvents> events = std::make_shared<StepEvents>();
  std::shared_ptr<Engine> engine =
      Engine::create(Manifest::embedded(), PayloadSource{PayloadSource::Dir{box / "payload"}}, events, true);
  InstallCtx ctx;
  Component component;

  StepBench() {
    ctx.dirs.data = (box / "data").string();
    ctx.dirs.config = (box / "config").string();
    component.id = "runtime";
  }
  // Finish filling in the returned step before adding another, as growing the container may
  // invalidate the reference.
  PostStep& step(std::string label) {
    PostStep s;
    s.label = std::move(label);
    component.post.push_back(std::move(s));
    return component.post.back();
  }
  Result<std::string> run() { return run_post_steps(*engine, component, ctx, "Installed"); }
};

}  // namespace

TEST(PostSteps, WriteJsonRunAndOptionalFailures) {
  FakeKit kit;
  kit.tool("good");
  kit.tool("flaky", {.code = 2});
  StepBench b;
  b.step("Only a label");
  b.step("Skipped elsewhere").os = "macos";
  // The os match respects case: this step is passed over, while the lowercase "windows" below
  // runs.
  b.step("Skipped by case").os = "Windows";
  auto& conf = b.step("Writing settings");
  conf.os = "windows";
  conf.write_json = WriteJson{"{config}/runtime.json", json::parse(R"({"logs":"{data}/logs","n":[1]})")};
  auto& flaky = b.step("Optional tune-up");
  flaky.run = {"flaky", "{data}"};
  flaky.optional = true;
  b.step("Starting").run = {"good", "--port", "7"};

  auto r = b.run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Installed");
  // Placeholders are expanded in the target path and in string values inside the document; the
  // output is indented by two spaces with no final newline.
  EXPECT_EQ(dh::test::read_file(b.box / "config/runtime.json"),
            "{\n  \"logs\": \"" + b.ctx.dirs.data + "/logs\",\n  \"n\": [\n    1\n  ]\n}");
  EXPECT_EQ(kit.calls("flaky")[0].args, Strings{b.ctx.dirs.data});
  EXPECT_EQ(kit.calls("good")[0].args, (Strings{"--port", "7"}));
  // Skipped steps announce no phase, and the optional failure becomes a warning between its own
  // phase and the next one.
  EXPECT_EQ(b.events->seen(), (Strings{"phase configuring Only a label", "phase configuring Writing settings",
                                       "phase configuring Optional tune-up",
                                       "log warn Optional tune-up: flaky exited with code 2",
                                       "phase configuring Starting"}));
}

TEST(PostSteps, RequiredFailureEndsTheSteps) {
  FakeKit kit;
  const fs::path admin = kit.tool("admin-only");
  kit.require_administrator(admin);
  kit.powershell(dh::test::PsMode::Approve);
  StepBench b;
  b.step("Registering").run = {"admin-only"};
  b.step("Never reached");
  auto r = b.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Registering: ELEVATION_REQUIRED");  // no elevated retry
  EXPECT_TRUE(kit.elevated_calls().empty());
  EXPECT_EQ(b.events->seen(), Strings{"phase configuring Registering"});

  // A settings file the user wrote by hand is not replaced, and the step fails with why.
  StepBench c;
  // The // comment makes this invalid as strict JSON, so the existing content cannot be parsed and
  // must survive byte for byte.
  dh::test::write_file(c.box / "mine.json", "{\"a\": 1, // mine\n}");
  c.step("Settings").write_json = WriteJson{(c.box / "mine.json").string(), json::object()};
  auto parse = c.run();
  ASSERT_FALSE(parse);
  EXPECT_TRUE(parse.error().starts_with("Settings: parse " + (c.box / "mine.json").string() + ": ")) << parse.error();
  EXPECT_EQ(dh::test::read_file(c.box / "mine.json"), "{\"a\": 1, // mine\n}");

  // Elevated: through the prompt.
  StepBench d;
  auto& up = d.step("Service");
  up.run = {"admin-only", "{data}"};
  up.elevated = true;
  ASSERT_TRUE(d.run());
  // The kit is shared by all three benches, so a count of one also proves that the earlier runs
  // never prompted.
  ASSERT_EQ(kit.elevated_calls().size(), 1u);
  EXPECT_EQ(kit.elevated_calls()[0]["args"], json(Strings{d.ctx.dirs.data}));
}

TEST(PostSteps, HealthWaitsForASuccessAnswer) {
  dh::test::HttpServer server;
  std::atomic<int> asked{0};
  server.get("/health", [&](const httplib::Request&, httplib::Response& res) {
    // Requests one to three get 503 and the fourth 204, so success is not limited to status 200.
    // The counter is atomic because the handler runs on a server thread.
    res.status = ++asked <= 3 ? 503 : 204;
  });
  server.get("/down", [&](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  server.start();

  StepBench b;
  b.step("Waiting for the runtime").health = server.url("/health");
  auto start = std::chrono::steady_clock::now();
  auto r = b.run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(asked.load(), 4);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));  // three pauses

  // timeoutSec 0 still asks once; a huge one does not overflow the deadline.
  StepBench c;
  auto& down = c.step("Runtime");
  down.health = server.url("/down");
  down.timeout_sec = 0;
  auto late = c.run();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Runtime: " + server.url("/down") + " did not come up in time");
  // An address with a password is asked with it and named without it.
  StepBench p;
  auto& behind = p.step("Runtime");
  behind.health = "http://user:secret@" + server.url("/down").substr(7);
  behind.timeout_sec = 0;
  auto hidden = p.run();
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "Runtime: http://user:***@" + server.url("/down").substr(7) + " did not come up in time");

  const auto now = std::chrono::steady_clock::now();
  // Adding that many seconds would overflow the clock, so the deadline saturates at the largest
  // time point.
  EXPECT_EQ(deadline_after(now, std::numeric_limits<std::uint64_t>::max()), std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(deadline_after(now, 5), now + std::chrono::seconds(5));
  StepBench d;
  auto& huge = d.step("Huge");
  // The counter is already past three, so this answers 204 at once and the huge timeout is never
  // waited out.
  huge.health = server.url("/health");
  huge.timeout_sec = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(d.run());

  // The engine shutting down ends a long wait.
  StepBench e;
  std::stop_source stop;
  e.ctx.stop = stop.get_token();
  auto& forever = e.step("Forever");
  forever.health = server.url("/down");
  forever.timeout_sec = 3600;
  // The address always answers 500 and the timeout is an hour, so only the stop request can end
  // this run soon. Declared after the stop source, the thread is joined before that source is
  // destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  auto stopped = e.run();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Forever: cancelled");
}

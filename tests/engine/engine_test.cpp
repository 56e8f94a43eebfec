/*
 * Exercises the engine's own state without any real transfer: folder and flag setup, phase and
 * time bookkeeping, the job table, task shutdown, and two helpers for keys and phase names. Each
 * engine test builds an engine inside a scratch sandbox, drives its methods directly, then
 * compares the engine's fields with the events that a recording sink collected. The engine's
 * ticker runs on its own thread and emits to the same sink, so checks either pick events by name
 * or set ticks aside. Tests that spawn tasks block them on purpose and measure how soon shutdown
 * or destruction ends them.
 */
#include "engine/engine.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "engine/job.hpp"
#include "engine_support.hpp"

namespace dh {
namespace {

using namespace std::chrono_literals;
using test::RecordingSink;
using test::ScopedEnv;
using test::ScratchDir;

// Member order matters: the environment variable is set from the scratch folder's path, so the
// folder must be constructed first. An engine must be made after both, which holds because tests
// call make() in their bodies.
struct EngineFixture : ::testing::Test {
  ScratchDir sandbox;
  ScopedEnv sandbox_env{"OSTRAVANE_SANDBOX", sandbox.path().string()};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  std::shared_ptr<Engine> make(Manifest m = Manifest::embedded(), bool terminal = false) {
    return Engine::create(std::move(m), test::payload_dir(sandbox / "payload"), sink, terminal);
  }
};

TEST_F(EngineFixture, ConstructionSetsFoldersLocationsAndFlags) {
  auto m = Manifest::embedded();
  m.locations = {{"models", "{data}/weights"}, {"models.windows", "{cache}/win-models"}};
  auto engine = make(m, true);
  Dirs d = engine->dirs();
  EXPECT_EQ(d.cache, (sandbox / "cache/Ostravane/installer").string());
  // The "models.windows" entry wins over the plain "models" one, and {cache} expands to the cache
  // folder: the result ends in /win-models, not /weights.
  EXPECT_EQ(d.models, d.cache + "/win-models");
  EXPECT_EQ(d.payload, (sandbox / "payload").string());
  EXPECT_TRUE(engine->terminal_);
  EXPECT_FALSE(engine->committed_ || engine->core_ready_ || engine->all_done_ || engine->mission_running_);
  EXPECT_FALSE(engine->profile());
  EXPECT_FALSE(engine->downloads_gate_.get());
  EXPECT_EQ(engine->download_permits_.available(), 2u);
  for (auto& e : sink->events()) EXPECT_EQ(e.name, "engine:tick");  // only the ticker speaks after construction

  // The copy is deep: changing it leaves the engine's manifest alone.
  Manifest copy = engine->manifest();
  copy.components.front().artifacts.front().file = "changed";
  EXPECT_NE(engine->manifest().components.front().artifacts.front().file, "changed");
}

TEST_F(EngineFixture, PhaseBookkeepingAndEvents) {
  auto engine = make();
  EXPECT_EQ(engine->phase_of("never"), Phase::idle);
  EXPECT_FALSE(engine->run_of("never"));

  engine->set_phase("a", Phase::queued, "Queued");
  EXPECT_FALSE(engine->run_of("a")->started);
  engine->set_phase("a", Phase::fetching, "Downloading");
  // A copy, so the later calls to set_phase cannot change the times compared below.
  auto fetched = *engine->run_of("a");
  ASSERT_TRUE(fetched.started);
  EXPECT_FALSE(fetched.finished);
  // Lets the clock move on; without it a start time wrongly set again could still compare equal.
  std::this_thread::sleep_for(2ms);
  engine->set_phase("a", Phase::done, "Ready");
  auto done1 = *engine->run_of("a");
  EXPECT_EQ(done1.started, fetched.started);  // set once, never moved
  ASSERT_TRUE(done1.finished);
  std::this_thread::sleep_for(2ms);
  engine->set_phase("a", Phase::installing, "again");  // a later non-terminal phase keeps both
  EXPECT_EQ(engine->run_of("a")->finished, done1.finished);
  engine->set_phase("a", Phase::error, "boom");  // a second terminal phase replaces `finished`
  EXPECT_GT(*engine->run_of("a")->finished, *done1.finished);
  EXPECT_EQ(engine->phase_of("a"), Phase::error);

  // With no earlier phase to set a start, an error fills both times with the same instant, while a
  // skip (next case) sets only the finish.
  engine->set_phase("b", Phase::error, "straight to error");
  auto b = *engine->run_of("b");
  EXPECT_EQ(b.started, b.finished);
  engine->set_phase("c", Phase::skipped, "Not selected");
  EXPECT_FALSE(engine->run_of("c")->started);
  EXPECT_TRUE(engine->run_of("c")->finished);
  engine->set_phase("not-in-manifest", Phase::queued, "x");
  EXPECT_EQ(engine->phase_of("not-in-manifest"), Phase::queued);

  auto phases = sink->payloads("engine:phase");
  // Every call emits one event, even for an id the manifest lacks: five for a, then one each for
  // b, c and not-in-manifest. Index 6 is therefore c's skip.
  ASSERT_EQ(phases.size(), 8u);
  // The time is taken from the event itself because it can't be predicted; comparing the whole
  // object still catches a missing or extra field.
  EXPECT_EQ(phases[1], (nlohmann::json{{"id", "a"}, {"phase", "fetching"}, {"msg", "Downloading"}, {"t", phases[1]["t"]}}));
  EXPECT_EQ(phases[6]["phase"], "skipped");
}

TEST_F(EngineFixture, LogPayloadsAndTimeNeverGoesBack) {
  auto engine = make();
  engine->log("warn", std::nullopt, "no component");
  engine->log("ok", "mission", "queued");
  for (int i = 0; i < 20; ++i) engine->set_phase("x", Phase::fetching, "n");
  auto logs = sink->payloads("engine:log");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["comp"], nullptr);
  EXPECT_EQ(logs[0]["level"], "warn");
  EXPECT_EQ(logs[1]["comp"], "mission");
  // The four fields are t, level, comp and text; comp stays present as null when no component is
  // given.
  EXPECT_EQ(logs[1].size(), 4u);

  uint64_t last = 0;
  for (auto& e : sink->events()) {
    if (e.name == "engine:tick") continue;  // from the ticker's thread: ordered only among ticks
    ASSERT_TRUE(e.payload["t"].is_number_unsigned()) << e.payload;
    EXPECT_GE(e.payload["t"].get<uint64_t>(), last);
    last = e.payload["t"].get<uint64_t>();
  }
  // A moment before the start gives 0 instead of wrapping round to a huge unsigned number.
  EXPECT_EQ(engine->t_at(engine->started_at_ - 5ms), 0u);
  EXPECT_EQ(engine->t_at(engine->started_at_ + 1999us), 1u);  // truncated
}

TEST_F(EngineFixture, CancelAllRaisesEveryJobsFlagAndKeepsTheTable) {
  auto engine = make();
  std::vector<std::shared_ptr<ArtifactJob>> jobs;
  for (auto name : {"a/x.bin", "b/y.bin"}) {
    auto job = std::make_shared<ArtifactJob>();
    engine->jobs_.with([&](auto& t) { t[name] = job; });
    jobs.push_back(job);
  }
  engine->cancel_all();
  for (auto& j : jobs) EXPECT_TRUE(j->progress->cancelled.load());
  // Cancelling only raises flags: both entries stay in the table, unlike deselecting a started
  // job, which drops its entry.
  EXPECT_EQ(engine->jobs_.read([](const auto& t) { return t.size(); }), 2u);
}

TEST_F(EngineFixture, ShutdownWakesWaitersAndStopsTasks) {
  auto engine = make();
  auto job = std::make_shared<ArtifactJob>();
  engine->jobs_.with([&](auto& t) { t["a/x"] = job; });
  // Takes both permits, so the "permit" task below has to block.
  auto held1 = engine->download_permits_.acquire();
  auto held2 = engine->download_permits_.acquire();
  ASSERT_TRUE(held1 && held2);

  std::atomic<int> woke{0};
  std::string permit_error;
  engine->spawn("gate", [&, engine_ref = std::weak_ptr<Engine>(engine)](std::stop_token st) {
    auto e = engine_ref.lock();
    auto [status, v] = e->downloads_gate_.wait_until([](bool open) { return open; }, st);
    if (status != WaitStatus::ready) ++woke;
  });
  engine->spawn("permit", [&, e = engine.get()](std::stop_token st) {
    auto p = e->download_permits_.acquire(st);
    if (!p) permit_error = p.error();
    ++woke;
  });
  // This wait is given no stop token, so only closing the job's outcome can wake it; a stop
  // request alone would leave it blocked.
  engine->spawn("outcome", [&, job](std::stop_token) {
    auto [status, v] = job->outcome.wait_until([](const JobOutcome& o) { return !std::holds_alternative<JobPending>(o); });
    if (status == WaitStatus::closed) ++woke;
  });
  std::this_thread::sleep_for(20ms);
  auto t0 = std::chrono::steady_clock::now();
  engine->shutdown(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);  // woken, not timed out
  EXPECT_EQ(woke.load(), 3);
  // Shutdown can reach this waiter by closing the semaphore or through its stop token, and either
  // may come first. The text is written before woke is raised, so once woke reads 3 it can be read
  // without a lock.
  EXPECT_TRUE(permit_error == "semaphore closed" || permit_error == "cancelled") << permit_error;
  EXPECT_TRUE(job->progress->cancelled);
  EXPECT_FALSE(engine->spawn("late", [](std::stop_token) {}));
}

TEST_F(EngineFixture, DroppingTheLastReferenceStopsAndJoinsTheTasks) {
  auto engine = make();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The task holds a weak reference, since a strong one would keep the engine alive and reset()
  // would destroy nothing. Its loop ends only on a stop request, so destroying the engine has to
  // make one. The flag is shared by value and does not depend on the engine's lifetime.
  engine->spawn("ticker-like", [weak = std::weak_ptr<Engine>(engine), ended](std::stop_token st) {
    while (!st.stop_requested()) {
      if (auto e = weak.lock()) e->phase_of("x");
      std::this_thread::sleep_for(1ms);
    }
    ended->store(true);
  });
  std::this_thread::sleep_for(10ms);
  auto t0 = std::chrono::steady_clock::now();
  engine.reset();  // may run the destructor on the task's thread when it holds the last reference
  while (!ended->load()) std::this_thread::sleep_for(1ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(PendingKeys, TrimsDropsAndLetsTheLaterIdWin) {
  // Ids and values are both trimmed, Unicode spaces included. " openai" and "openai" become one
  // id, so sk-2 replaces sk-1; the blank anthropic value and the blank id are dropped; the
  // no-break space before gk goes too.
  auto k = make_pending_keys({{" openai", "sk-1 "},
                              {"openai", "sk-2"},
                              {"anthropic", "   "},
                              {"\xE2\x80\x83", "key"},  // an em space only: empty after trimming
                              {"groq\t", "\xC2\xA0gk\n"}},
                             true);
  EXPECT_TRUE(k.share);
  EXPECT_EQ(k.keys, (std::map<std::string, std::string>{{"openai", "sk-2"}, {"groq", "gk"}}));
}

TEST(PhaseNames, JsonAndSignatureNames) {
  EXPECT_EQ(phase_name(Phase::configuring), "configuring");
  EXPECT_EQ(phase_signature_name(Phase::skipped), "Skipped");
  // Pins the numeric value: adding or moving a phase ahead of skipped would change it and fail
  // here.
  EXPECT_EQ(static_cast<int>(Phase::skipped), 10);
  EXPECT_TRUE(is_terminal(Phase::done) && is_terminal(Phase::error) && is_terminal(Phase::skipped));
  EXPECT_FALSE(is_terminal(Phase::configuring));
}

}  // namespace
}  // namespace dh

#include "engine/snapshot.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "engine/engine.hpp"
#include "engine/job.hpp"
#include "engine_support.hpp"

namespace dh {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::RecordingSink;
using test::ScopedEnv;
using test::ScratchDir;
using Clock = Engine::Clock;

Component component(std::string id, bool background = false) {
  Component c;
  c.id = std::move(id);
  c.background = background;
  return c;
}

struct SnapshotTest : ::testing::Test {
  ScratchDir sandbox;
  ScopedEnv sandbox_env{"OSTRAVANE_SANDBOX", sandbox.path().string()};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  // An engine whose ticker is stopped, so that only the test's own snapshots advance the rates.
  std::shared_ptr<Engine> make(std::vector<Component> comps) {
    Manifest m = Manifest::embedded();
    m.components = std::move(comps);
    auto e = Engine::create(std::move(m), test::payload_dir(sandbox / "payload"), sink, false);
    e->shutdown();
    return e;
  }

  static std::shared_ptr<ArtifactJob> add_job(Engine& e, const std::string& comp, const std::string& file,
                                              uint64_t done, uint64_t total, Phase stage = Phase::idle) {
    auto job = std::make_shared<ArtifactJob>();
    job->component = comp;
    job->artifact.file = file;
    job->progress->done = done;
    job->progress->total = total;
    job->stage.replace(stage);
    e.jobs_.with([&](Engine::JobTable& t) { t[job_key(comp, file)] = job; });
    return job;
  }

  static void set_run(Engine& e, const std::string& id, Phase phase, std::string msg,
                      std::optional<Clock::time_point> started, std::optional<Clock::time_point> finished) {
    e.runs_.with([&](auto& runs) { runs[id] = ComponentRun{phase, std::move(msg), started, finished}; });
  }
};

TEST_F(SnapshotTest, RatesFollowTheSmoothingAndRemainingTimeNeedsARateAboveOne) {
  auto engine = make({component("a")});
  const uint64_t total = 10 * 1048576;
  auto job = add_job(*engine, "a", "a.bin", 0, total, Phase::fetching);
  const auto t0 = Clock::now() + 1h;

  struct Step {
    std::chrono::milliseconds at;
    uint64_t done;
    json rate;
    json eta;
  };
  const std::vector<Step> steps = {
      {0ms, 0, 0.0, nullptr},                 // first sighting: baseline only
      {100ms, 100'000, 0.0, nullptr},         // under 0.2 s: unchanged
      {500ms, 1048576, 2097152.0, 5.0},       // first rate is the instant rate; 4.5 s rounds away from zero
      {1000ms, 1572864, 1835008.0, 5.0},      // 0.75 x 2097152 + 0.25 x 1048576
      {1300ms, total, 4401835.0, nullptr},    // complete: smoothed, then halved; nothing remains
      {1350ms, total, 2200917.0, nullptr},    // too soon for a sample, halved again all the same
      {1360ms, total, 1100459.0, nullptr},
  };
  for (const auto& s : steps) {
    job->progress->done = s.done;
    auto snap = engine->snapshot_at(t0 + s.at);
    const json& c = snap["comps"][0];
    EXPECT_EQ(c["rate"], s.rate) << "at " << s.at.count();
    EXPECT_TRUE(c["rate"].is_number_float());
    EXPECT_EQ(c["eta"], s.eta) << "at " << s.at.count();
    EXPECT_EQ(snap["totals"]["rate"], s.rate);
    EXPECT_EQ(snap["totals"]["eta"], s.eta);
  }

  // Exactly 1 B/s gives no remaining time; 2 B/s does.
  for (auto [bytes, eta] : std::vector<std::pair<uint64_t, json>>{{1, nullptr}, {2, 49.0}}) {
    auto e = make({component("b")});
    auto j = add_job(*e, "b", "b.bin", 0, 100);
    e->snapshot_at(t0);
    j->progress->done = bytes;
    auto snap = e->snapshot_at(t0 + 1s);
    EXPECT_EQ(snap["comps"][0]["rate"], static_cast<double>(bytes));
    EXPECT_EQ(snap["comps"][0]["eta"], eta) << bytes;
  }
}

// Bytes found on disk are no transfer: a resumed partial file or a file found complete moves the
// rate not at all, and a job made anew under the same key starts from rate 0, not from the old
// job's smoothed rate.
TEST_F(SnapshotTest, RatesCountOnlyMovedBytesOfTheJobThatRunsNow) {
  auto engine = make({component("a"), component("b")});
  const uint64_t total = 1000 * 1048576;
  const uint64_t have = 900 * 1048576;
  auto job = add_job(*engine, "a", "a.bin", 0, total, Phase::fetching);
  auto found = add_job(*engine, "b", "b.bin", 0, 0, Phase::unpacking);
  const auto t0 = Clock::now() + 1h;
  auto at = [&](std::chrono::milliseconds ms) { return engine->snapshot_at(t0 + ms)["comps"]; };

  at(0ms);
  job->progress->start_at(have);  // the resume record says 900 MiB are in place
  found->progress->total = 4096;
  found->progress->start_at(4096);  // present and complete
  auto comps = at(500ms);
  EXPECT_EQ(comps[0]["rate"], 0.0);
  EXPECT_EQ(comps[0]["eta"], nullptr);
  EXPECT_EQ(comps[0]["done"], have);
  EXPECT_EQ(comps[1]["rate"], 0.0);

  job->progress->done += 1048576;  // one MiB in one second
  comps = at(1500ms);
  EXPECT_EQ(comps[0]["rate"], 1048576.0);
  EXPECT_EQ(comps[0]["eta"], 99.0);

  // A transfer that starts again (a retry resuming from its partial file) keeps its rate and
  // measures on from its new start.
  job->progress->start_at(have + 1048576);
  EXPECT_EQ(at(1700ms)[0]["rate"], 1048576.0);
  job->progress->done += 2 * 1048576;
  EXPECT_EQ(at(2700ms)[0]["rate"], 0.75 * 1048576 + 0.25 * 2 * 1048576);

  // Deselected and chosen again: a new job under the same key.
  auto again = add_job(*engine, "a", "a.bin", 0, total, Phase::fetching);
  comps = at(3700ms);
  EXPECT_EQ(comps[0]["rate"], 0.0);
  EXPECT_EQ(comps[0]["done"], 0u);
  again->progress->done = 524288;
  EXPECT_EQ(at(4200ms)[0]["rate"], 1048576.0);
}

TEST_F(SnapshotTest, ShownPhaseCountsAndMessages) {
  auto engine = make({component("pre"), component("unpack"), component("inst"), component("done-bytes"),
                      component("sizeless"), component("quiet")});
  const auto now = Clock::now();
  add_job(*engine, "pre", "p.bin", 10, 100, Phase::fetching);  // a prefetch before commit: no run
  add_job(*engine, "unpack", "u.bin", 5, 50, Phase::unpacking);
  set_run(*engine, "unpack", Phase::waiting, "Waiting for download", std::nullopt, std::nullopt);
  add_job(*engine, "inst", "i.bin", 1, 9, Phase::fetching);
  set_run(*engine, "inst", Phase::installing, "Installing", now, std::nullopt);
  add_job(*engine, "done-bytes", "d.bin", 7, 7, Phase::fetching);  // nothing left to fetch
  set_run(*engine, "done-bytes", Phase::queued, "Queued", std::nullopt, std::nullopt);
  add_job(*engine, "sizeless", "s.bin", 500, 0, Phase::fetching);  // size never known
  set_run(*engine, "sizeless", Phase::queued, "Queued", std::nullopt, std::nullopt);
  auto two = add_job(*engine, "pre", "p2.bin", 3, 0);
  two->progress->verified = 2;
  add_job(*engine, "elsewhere", "x.bin", 999, 999, Phase::fetching);  // not in the manifest

  auto snap = engine->snapshot_at(now);
  struct Want {
    std::string phase, msg;
    uint64_t done, total, verified;
  };
  const std::vector<Want> want = {
      {"fetching", "", 13, 103, 2},
      {"unpacking", "Waiting for download", 5, 50, 0},
      {"installing", "Installing", 1, 9, 0},
      {"queued", "Queued", 7, 7, 0},
      {"queued", "Queued", 500, 500, 0},
      {"idle", "", 0, 0, 0},
  };
  ASSERT_EQ(snap["comps"].size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const json& c = snap["comps"][i];
    SCOPED_TRACE(c.dump());
    EXPECT_EQ(c["phase"], want[i].phase);
    EXPECT_EQ(c["msg"], want[i].msg);
    EXPECT_EQ(c["done"], want[i].done);
    EXPECT_EQ(c["total"], want[i].total);
    EXPECT_EQ(c["verified"], want[i].verified);
    EXPECT_TRUE(c["done"].is_number_unsigned());
  }
  EXPECT_EQ(snap["comps"][5], (json{{"id", "quiet"}, {"phase", "idle"}, {"msg", ""}, {"done", 0}, {"total", 0},
                                    {"verified", 0}, {"rate", 0.0}, {"eta", nullptr}, {"elapsedMs", nullptr}}));
  EXPECT_EQ(snap["totals"]["done"], 13u + 5 + 1 + 7 + 500);  // the foreign job counts nowhere
  EXPECT_EQ(snap["committed"], false);
  EXPECT_EQ(snap["coreReady"], false);
  EXPECT_EQ(snap["allDone"], false);
  EXPECT_TRUE(snap["t"].is_number_unsigned());

  // Keys are those the front ends read, in sorted order on the wire.
  std::vector<std::string> keys;
  for (auto& [k, v] : snap.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"allDone", "committed", "comps", "core", "coreReady", "coreReadyMs", "sig", "t",
                                            "totals"}));
  EXPECT_TRUE(snap["coreReadyMs"].is_null());
}

TEST_F(SnapshotTest, SignatureMovesInSixtyFourKibStepsOnly) {
  auto engine = make({component("a"), component("b")});
  auto job = add_job(*engine, "a", "a.bin", 65536 + 5, 1 << 20, Phase::fetching);
  job->progress->verified = 65535;
  set_run(*engine, "a", Phase::fetching, "Downloading", std::nullopt, std::nullopt);
  auto t = Clock::now();
  auto sig = [&] {
    t += 300ms;
    return engine->snapshot_at(t)["sig"].get<std::string>();
  };
  const std::string first = sig();
  EXPECT_EQ(first, "a:Fetching:1:0:11|b:Idle:0:0:0|");

  job->progress->done = 131071;  // same 64 KiB step; the rate and the total change alone
  job->progress->total = 1 << 21;
  EXPECT_EQ(sig(), first);
  job->progress->done = 131072;
  EXPECT_EQ(sig(), "a:Fetching:2:0:11|b:Idle:0:0:0|");
  job->progress->verified = 65536;
  EXPECT_EQ(sig(), "a:Fetching:2:1:11|b:Idle:0:0:0|");
  set_run(*engine, "a", Phase::error, "a.bin: HTTP 404", std::nullopt, std::nullopt);
  EXPECT_EQ(sig(), "a:Error:2:1:15|b:Idle:0:0:0|");

  auto empty = make({});
  auto s = empty->snapshot();
  EXPECT_EQ(s["sig"], "");
  EXPECT_EQ(s["comps"], json::array());
  EXPECT_EQ(s["totals"], (json{{"done", 0}, {"total", 0}, {"rate", 0.0}, {"eta", nullptr}}));
}

TEST_F(SnapshotTest, TotalsCoreAndElapsedTime) {
  auto engine = make({component("app"), component("voice", true), component("extra"), component("left-out")});
  const auto now = Clock::now() + 1h;
  add_job(*engine, "app", "app.bin", 100, 1000);
  add_job(*engine, "voice", "v.bin", 20, 200);
  add_job(*engine, "extra", "e.bin", 3, 30);
  add_job(*engine, "left-out", "l.bin", 4, 40);
  set_run(*engine, "app", Phase::done, "Ready", now - 2500ms, now - 1000ms);
  set_run(*engine, "voice", Phase::fetching, "Downloading", now - 250ms, std::nullopt);
  set_run(*engine, "extra", Phase::error, "boom", now - 1h, now - 1h);  // straight to error
  set_run(*engine, "left-out", Phase::skipped, "Not selected", std::nullopt, now);

  auto snap = engine->snapshot_at(now);
  std::vector<json> elapsed;
  for (auto& c : snap["comps"]) elapsed.push_back(c["elapsedMs"]);
  EXPECT_EQ(elapsed, (std::vector<json>{1500, 250, 0, nullptr}));
  // The skipped component is listed but counts nowhere; before commit the core is every
  // component without `background`.
  EXPECT_EQ(snap["totals"]["done"], 123u);
  EXPECT_EQ(snap["totals"]["total"], 1230u);
  EXPECT_EQ(snap["core"]["done"], 103u);
  EXPECT_EQ(snap["core"]["total"], 1030u);

  // Once commit fixed the core set, it covers the set's members only.
  engine->core_.with([](auto& core) { core = {"voice", "left-out"}; });
  engine->committed_ = true;
  engine->core_ready_ = true;
  snap = engine->snapshot_at(now + 1s);
  EXPECT_EQ(snap["core"]["done"], 20u);
  EXPECT_EQ(snap["core"]["total"], 200u);
  EXPECT_EQ(snap["committed"], true);
  EXPECT_EQ(snap["coreReady"], true);
  EXPECT_EQ(snap["allDone"], false);
}

TEST(TickFilter, EmitsOnAChangedSignatureAndOnEveryTenthPass) {
  TickFilter f;
  auto snap = [](const char* sig) { return json{{"sig", sig}}; };
  std::string emitted;
  // '-' is a dropped pass, '+' an emitted one.
  for (int i = 0; i < 20; ++i) emitted += f.pass(snap("")) ? '+' : '-';
  EXPECT_EQ(emitted, "---------+---------+");

  emitted.clear();
  for (const char* s : {"a", "a", "b", "b", "b", "b", "b", "b", "b", "b", "b", "b", "a"})
    emitted += f.pass(snap(s)) ? '+' : '-';
  EXPECT_EQ(emitted, "+-+---------+");

  // A snapshot without a string signature counts as the empty one.
  TickFilter g;
  EXPECT_FALSE(g.pass(json{{"sig", 5}}));
  EXPECT_FALSE(g.pass(json::array()));
}

TEST_F(SnapshotTest, TickerTicksFromTheStartAndAtLeastOnceASecond) {
  {
    // A component's idle piece differs from the empty start: the first pass is emitted.
    Manifest m = Manifest::embedded();
    auto engine = Engine::create(std::move(m), test::payload_dir(sandbox / "payload"), sink, false);
    auto deadline = Clock::now() + 5s;
    while (sink->payloads("engine:tick").empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    auto ticks = sink->payloads("engine:tick");
    ASSERT_FALSE(ticks.empty());
    EXPECT_GE(ticks[0]["t"].get<uint64_t>(), 100u);
    EXPECT_EQ(ticks[0]["comps"].size(), engine->manifest().components.size());
    auto t0 = Clock::now();
    engine->shutdown();
    EXPECT_LT(Clock::now() - t0, 1s);  // the ticker's sleep ends at once
  }

  // Without components the signature never changes: only the tenth pass is emitted.
  auto quiet = std::make_shared<RecordingSink>();
  Manifest m = Manifest::embedded();
  m.components.clear();
  auto engine = Engine::create(std::move(m), test::payload_dir(sandbox / "payload"), quiet, false);
  auto deadline = Clock::now() + 10s;
  while (quiet->payloads("engine:tick").empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  auto ticks = quiet->payloads("engine:tick");
  ASSERT_FALSE(ticks.empty());
  EXPECT_GE(ticks[0]["t"].get<uint64_t>(), 1000u);
  EXPECT_EQ(ticks[0]["sig"], "");
}

}  // namespace
}  // namespace dh

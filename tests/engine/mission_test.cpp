/*
 * Drives the engine's first-mission feature from end to end against an in-process HTTP server,
 * then checks its address, token and body helpers on their own. A test saves a mission, which
 * writes a JSON file and, when a runtime is configured, leaves the text pending for a background
 * submitter. That submitter waits for core_ready_, asks the health address if there is one, reads
 * the token file and posts the job. Results come back through the recording sink as log and
 * milestone events, and through pending_mission_ and mission_running_. Since the work crosses the
 * engine's and the server's threads, tests poll with eventually and let mission_running_ fall
 * before they count posts.
 */
#include "engine/mission.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "engine/engine.hpp"
#include "engine_support.hpp"
#include "platform/json_text.hpp"
#include "support/http_server.hpp"
#include "support/wait.hpp"

namespace dh {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::HttpServer;
using test::RecordingSink;
using test::ScopedEnv;
using test::ScratchDir;
namespace fs = std::filesystem;

using test::eventually;

// A fake local runtime on 127.0.0.1: a health endpoint that is down for the first `down`
// checks, and a job endpoint whose answer the test chooses.
struct MissionTest : ::testing::Test {
  // Declared ahead of sandbox_env, whose initializer reads its path. Members are destroyed in
  // reverse, so the environment variable is dealt with before the folder it points to.
  ScratchDir sandbox;
  ScopedEnv sandbox_env{"OSTRAVANE_SANDBOX", sandbox.path().string()};
  test::ProxyEnvCleared proxy_env;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  HttpServer runtime;
  // Counts down with each health check and goes on below zero, so once the refusals are used up
  // the endpoint stays healthy.
  std::atomic<int> down{0};
  std::atomic<int> health_checks{0};
  // Runs on a server thread. Tests replace it while no post is in flight, because the
  // std::function itself has no lock.
  std::function<void(const httplib::Request&, httplib::Response&)> on_post = [](const auto&, auto& res) {
    res.set_content(R"({"id":"job-7","status":"queued","estimated_start":"2026-12-17T01:00:00Z"})",
                    "application/json");
  };
  // Guards posts, which the server fills while a test polls. Some tests index posts without it,
  // but after the submitter has gone idle.
  std::mutex posts_mutex;
  std::vector<std::pair<std::string, std::optional<std::string>>> posts;  // body, Authorization

  // Routes are registered before the server starts, so a test that needs another one adds it
  // before calling this.
  void start_runtime() {
    runtime.get("/health", [this](const httplib::Request&, httplib::Response& res) {
      ++health_checks;
      // fetch_sub returns the value before the subtraction: with down = 3 the checks see 3, 2 and
      // 1 and get 503, and the fourth sees 0 and gets 200.
      if (down.fetch_sub(1) > 0) {
        res.status = 503;
        return;
      }
      res.set_content("{\"ok\":true}", "application/json");
    });
    runtime.post("/v1/jobs", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The post is recorded before it is answered, so a test that has seen the outcome can
        // count on finding the request here. The lock ends before on_post runs, which leaves the
        // handler free to take its time or call into the engine.
        std::lock_guard lock(posts_mutex);
        posts.emplace_back(req.body, req.has_header("Authorization")
                                         ? std::optional<std::string>(req.get_header_value("Authorization"))
                                         : std::nullopt);
      }
      on_post(req, res);
    });
    runtime.start();
  }

  size_t post_count() {
    std::lock_guard lock(posts_mutex);
    return posts.size();
  }

  // Called after start_runtime, since the URLs carry the running server's port. The {data} prefix
  // stands for the engine's data folder, which is why tests write the token to data(engine) /
  // "runtime/token".
  MissionCfg local_cfg() {
    MissionCfg cfg;
    cfg.api = runtime.url("/v1/jobs");
    cfg.health = runtime.url("/health");
    cfg.token_file = "{data}/runtime/token";
    cfg.window = "calm";
    return cfg;
  }

  // Passing nullopt gives an engine with no mission record, which saves the file but queues
  // nothing. The timing is replaced before the engine is handed out, so it is in place before any
  // mission is saved.
  std::shared_ptr<Engine> make(std::optional<MissionCfg> cfg) {
    Manifest m = Manifest::embedded();
    m.mission = std::move(cfg);
    auto e = Engine::create(std::move(m), test::payload_dir(sandbox / "payload"), sink, false);
    e->mission_timing_ = MissionTiming{20ms, 10s, 2s};
    return e;
  }

  fs::path data(const Engine& e) const { return fs::path(e.dirs().data); }

  // Keeps the mission component's lines alone, so exact counts in the tests aren't upset by what
  // other parts of the engine log.
  std::vector<json> mission_logs() {
    std::vector<json> out;
    for (auto& p : sink->payloads("engine:log"))
      if (p["comp"] == "mission") out.push_back(p);
    return out;
  }
  std::vector<json> milestones() { return sink->payloads("engine:milestone"); }
};

TEST_F(MissionTest, QueuesOnceTheCoreIsReadyAndTheRuntimeHealthy) {
  // Three 503 answers, then healthy: the submitter has to ask at least four times before it posts.
  down = 3;
  start_runtime();
  auto engine = make(local_cfg());
  // The trailing newline is deliberate: the header expected below is "Bearer tok-123" without it.
  test::write_file(data(*engine) / "runtime/token", "tok-123\n");

  auto saved = engine->save_mission("  Benchmark every model \n", "now");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["willQueue"], true);
  EXPECT_EQ((*saved)["file"], (data(*engine) / "first-mission.json").string());

  // Nothing is asked of the runtime before the core is installed.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(runtime.request_count(), 0u);
  EXPECT_TRUE(eventually([&] { return engine->mission_running_.load(); }));  // waiting for the core
  engine->core_ready_ = true;

  ASSERT_TRUE(eventually([&] { return !milestones().empty(); }));
  // A separate wait, because the milestone can show up before the submitter has finished. After
  // it, posts can be read without the lock and the log count is final.
  ASSERT_TRUE(eventually([&] { return !engine->mission_running_; }));
  EXPECT_GE(health_checks.load(), 4);  // three refusals, then healthy
  ASSERT_EQ(post_count(), 1u);
  // The text arrives trimmed, and the window is the caller's "now" and not the configured "calm".
  // Keys are in alphabetical order because nlohmann::json sorts them, so the body can be compared
  // as a string.
  EXPECT_EQ(posts[0].first,
            R"({"app":"installer","kind":"best_of_n","messages":[{"content":"Benchmark every model","role":"user"}],"window":"now"})");
  EXPECT_EQ(posts[0].second, "Bearer tok-123");
  auto seen = runtime.requests();
  // With health checks done first, the job post is the last request the server saw.
  const auto& post = seen.back();
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_FALSE(post.header("User-Agent"));  // not the installer's shared client

  auto m = milestones();
  ASSERT_EQ(m.size(), 1u);
  // The timestamp can't be predicted, so it is copied from the actual event. The comparison still
  // fails on any missing, extra or changed key, and the type of "t" is checked separately.
  EXPECT_EQ(m[0], (json{{"kind", "mission-queued"},
                        {"jobId", "job-7"},
                        {"status", "queued"},
                        {"estimatedStart", "2026-12-17T01:00:00Z"},
                        {"window", "now"},
                        {"t", m[0]["t"]}}));
  EXPECT_TRUE(m[0]["t"].is_number_unsigned());
  auto logs = mission_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["level"], "ok");
  EXPECT_EQ(logs[0]["text"], "First night queued (job-7)");
  EXPECT_FALSE(engine->pending_mission_.copy());
  // The token must not leak into any event, whatever its name, so the whole recorded stream is
  // searched.
  for (auto& e : sink->events()) EXPECT_EQ(to_text(e.payload).find("tok-123"), std::string::npos) << e.name;
}

TEST_F(MissionTest, KeepsAskingThroughRefusedTokensAndReadsTheFileAnew) {
  // The runtime accepts only its token; until the file holds it, no header (white space only)
  // and then a wrong one are refused.
  on_post = [](const httplib::Request& req, httplib::Response& res) {
    // A missing header reads as an empty string here, so it takes the refusal branch too;
    // has_header then tells 401 (none sent) from 403 (wrong one).
    if (req.get_header_value("Authorization") != "Bearer right") {
      res.status = req.has_header("Authorization") ? 403 : 401;
      return;
    }
    res.set_content("42 is not an object", "text/plain");
  };
  start_runtime();
  MissionCfg cfg = local_cfg();
  cfg.health.reset();  // posts as soon as the core is ready
  auto engine = make(cfg);
  auto token = data(*engine) / "runtime/token";
  // White space trims to an empty token, which means posting without an Authorization header, not
  // giving up.
  test::write_file(token, " \n\t");
  engine->core_ready_ = true;
  ASSERT_TRUE(engine->save_mission("go"));

  // Two posts show that a 401 was followed by another try, with the file unchanged.
  ASSERT_TRUE(eventually([&] { return post_count() >= 2; }));
  test::write_file(token, "wrong");
  // The submitter is still posting at this point, so the lock is needed to look at the last entry.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(posts_mutex);
    return posts.back().second == "Bearer wrong";
  }));
  test::write_file(token, "right\n");
  ASSERT_TRUE(eventually([&] { return !milestones().empty(); }));
  EXPECT_EQ(posts.front().second, std::nullopt);
  EXPECT_EQ(health_checks.load(), 0);

  // A body that is not JSON still counts as queued.
  auto m = milestones()[0];
  EXPECT_EQ(m["jobId"], nullptr);
  EXPECT_EQ(m["status"], nullptr);
  EXPECT_EQ(m["estimatedStart"], nullptr);
  EXPECT_EQ(m["window"], "calm");
  // With no string id in the reply, the log falls back to the plain word "job".
  EXPECT_EQ(mission_logs().back()["text"], "First night queued (job)");
  for (auto& e : sink->events()) {
    EXPECT_EQ(to_text(e.payload).find("right"), std::string::npos) << e.name;
    EXPECT_EQ(to_text(e.payload).find("wrong"), std::string::npos) << e.name;
  }
}

// Unlike 401 and 403, these answers end the submitter after one post: a success clears the pending
// mission, a refusal leaves it in place. The id 42 shows the split handling of odd ids: the
// milestone passes the number through as it is, while the log text says "job".
TEST_F(MissionTest, RepliesAndRefusals) {
  struct Case {
    int status;
    std::string reply;
    std::string level, text;
    json job_id;
  };
  const std::vector<Case> cases = {
      {200, R"({"id":42})", "ok", "First night queued (job)", 42},
      {202, R"({"id":"j-1","extra":true})", "ok", "First night queued (j-1)", "j-1"},
      {500, "oops", "warn", "Runtime refused the mission (HTTP 500); it is saved for later", nullptr},
      // A redirect is not followed: the token goes nowhere else.
      {307, "", "warn", "Runtime refused the mission (HTTP 307); it is saved for later", nullptr},
  };
  // Atomic because the test thread sets it and the server thread reads it to pick the reply.
  std::atomic<size_t> which{0};
  std::atomic<int> elsewhere{0};
  on_post = [&](const httplib::Request&, httplib::Response& res) {
    const Case& c = cases[which];
    res.status = c.status;
    if (c.status == 307) res.set_header("Location", "/elsewhere");
    res.set_content(c.reply, "application/json");
  };
  runtime.post("/elsewhere", [&](const httplib::Request&, httplib::Response&) { ++elsewhere; });
  start_runtime();
  auto engine = make(local_cfg());
  test::write_file(data(*engine) / "runtime/token", "tok");
  engine->core_ready_ = true;

  for (size_t i = 0; i < cases.size(); ++i) {
    which = i;
    const Case& c = cases[i];
    SCOPED_TRACE(c.status);
    size_t before = post_count();
    ASSERT_TRUE(engine->save_mission("mission " + std::to_string(i)));
    // Each case adds exactly one log line, so after case i there are i + 1 of them. Waiting for
    // idle as well keeps the next save from being picked up by this case's submitter.
    ASSERT_TRUE(eventually([&] { return mission_logs().size() == i + 1 && !engine->mission_running_; }));
    // This also holds for the last case, which starts with "mission 2" still pending from the 500:
    // the new save replaces it, so one post goes out and not two.
    EXPECT_EQ(post_count(), before + 1);  // one attempt, whatever the answer
    auto log = mission_logs().back();
    EXPECT_EQ(log["level"], c.level);
    EXPECT_EQ(log["text"], c.text);
    auto pending = engine->pending_mission_.copy();
    if (c.level == "ok") {
      EXPECT_FALSE(pending);
      EXPECT_EQ(milestones().back()["jobId"], c.job_id);
    } else {
      ASSERT_TRUE(pending) << [&] { std::string s; for (auto& r : runtime.requests()) s += r.method + " " + r.target + "\n"; return s; }();  // saved for later
      EXPECT_EQ(pending->text, "mission " + std::to_string(i));
    }
  }
  EXPECT_EQ(milestones().size(), 2u);
  EXPECT_EQ(elsewhere.load(), 0);
}

TEST_F(MissionTest, NewerMissionIsNeverLost) {
  start_runtime();
  auto engine = make(local_cfg());
  test::write_file(data(*engine) / "runtime/token", "tok");

  // A second save while the first submitter waits: that submitter posts the newer text, once.
  ASSERT_TRUE(engine->save_mission("first"));
  auto second = engine->save_mission("second", "now");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["willQueue"], true);
  std::this_thread::sleep_for(100ms);
  engine->core_ready_ = true;
  ASSERT_TRUE(eventually([&] { return milestones().size() == 1 && !engine->mission_running_; }));
  // Time for a stray second post to arrive; without the pause the count below could pass too
  // early.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(post_count(), 1u);
  EXPECT_EQ(json::parse(posts[0].first)["messages"][0]["content"], "second");
  EXPECT_EQ(milestones()[0]["window"], "now");

  // A save that lands while the older mission's post is answered: the success clears only the
  // mission it posted, and the newer one follows.
  std::atomic<bool> saved_during{false};
  on_post = [&](const httplib::Request&, httplib::Response& res) {
    // exchange lets the first post through this branch alone, so the post of "third" doesn't save
    // yet another mission. The save runs inside the handler, while the submitter waits for this
    // very answer, so save_mission must not wait for a post in flight.
    if (!saved_during.exchange(true)) {
      auto r = engine->save_mission("third");
      EXPECT_TRUE(r);
    }
    res.set_content(R"({"id":"x"})", "application/json");
  };
  ASSERT_TRUE(engine->save_mission("older"));
  // One milestone from the first half plus "older" and "third" makes three.
  ASSERT_TRUE(eventually([&] { return milestones().size() == 3 && !engine->mission_running_; }));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(post_count(), 3u);
  EXPECT_EQ(json::parse(posts[1].first)["messages"][0]["content"], "older");
  EXPECT_EQ(json::parse(posts[2].first)["messages"][0]["content"], "third");
  EXPECT_FALSE(engine->pending_mission_.copy());
  EXPECT_FALSE(engine->mission_running_);
}

TEST_F(MissionTest, AddressesOffTheLoopbackGetNothing) {
  start_runtime();
  const std::string port = std::to_string(runtime.port());
  struct Case {
    const char* name;
    std::string api;
    std::optional<std::string> health;
  };
  // 0.0.0.0 reaches this machine's server too, so a request sent in error would be seen.
  const std::vector<Case> cases = {
      {"api", "http://0.0.0.0:" + port + "/v1/jobs", runtime.url("/health")},
      {"health", runtime.url("/v1/jobs"), "http://0.0.0.0:" + port + "/health"},
      {"user part", "http://127.0.0.1:" + port + "@0.0.0.0:" + port + "/v1/jobs", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MissionCfg cfg = local_cfg();
    cfg.api = c.api;
    cfg.health = c.health;
    auto engine = make(cfg);
    test::write_file(data(*engine) / "runtime/token", "tok-secret");
    engine->core_ready_ = true;
    // Saving succeeds and promises to queue, because the addresses are judged later by the
    // submitter. The mission stays on disk and pending.
    auto saved = engine->save_mission("hello");
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["willQueue"], true);
    EXPECT_TRUE(fs::exists(data(*engine) / "first-mission.json"));
    ASSERT_TRUE(eventually([&] { return !mission_logs().empty(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runtime.request_count(), 0u);
    auto log = mission_logs().back();
    EXPECT_EQ(log["level"], "error");
    EXPECT_EQ(log["text"], "Mission not sent: the runtime's addresses are not on this machine");
    // The log names the problem without quoting the configured address.
    EXPECT_EQ(log.dump().find("0.0.0.0"), std::string::npos);
    EXPECT_TRUE(engine->pending_mission_.copy());
    EXPECT_FALSE(engine->mission_running_);
    // The engine is shut down before the sink is swapped. The fresh sink makes the next round's
    // wait for a first log line meaningful, as old lines would satisfy it at once.
    engine->shutdown();
    sink = std::make_shared<RecordingSink>();
  }
}

TEST_F(MissionTest, UnusableTokenIsNeverSent) {
  start_runtime();
  // A line break inside the token, a control character, and one character over the 4096 limit.
  // Trimming touches the ends alone, so none of these becomes usable.
  for (std::string bad : {std::string("tok\nen"), std::string("tok\x01"), std::string(4097, 'k')}) {
    auto engine = make(local_cfg());
    test::write_file(data(*engine) / "runtime/token", bad);
    engine->core_ready_ = true;
    ASSERT_TRUE(engine->save_mission("hello"));
    ASSERT_TRUE(eventually([&] { return !mission_logs().empty() && !engine->mission_running_; }));
    EXPECT_EQ(mission_logs().back()["text"], "Mission not sent: the runtime's token file does not hold a usable token");
    // Posts are counted, not all requests, since this configuration has a health address as well.
    EXPECT_EQ(post_count(), 0u);
    engine->shutdown();
    sink = std::make_shared<RecordingSink>();
  }
}

// Accepted are http and https in any letter case, with localhost, [::1] or a full four-part
// 127.x.x.x as the exact host. User information, a malformed port, an unclosed bracket or a
// control character makes the answer false, as does a host that merely starts with a loopback
// name. Read as octal, 0127 is 87, so that address could lead to 87.0.0.1.
TEST(MissionHelpers, LoopbackAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:8088/v1/jobs", true},
      {"HTTPS://127.12.0.254/health?x=1", true},
      {"http://localhost:8088/health", true},
      {"http://LocalHost/", true},
      {"http://[::1]:8088/v1/jobs", true},
      {"http://127.0.0.1", true},
      {"http://128.0.0.1/", false},
      {"http://10.0.0.1:8088/", false},
      {"http://0.0.0.0:8088/", false},
      {"http://127.1/", false},             // a short form: refused rather than guessed at
      {"http://0127.0.0.1/", false},        // octal to some resolvers
      {"http://127.0.0.256/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://localhost.example.com/", false},
      {"http://user@127.0.0.1/", false},
      {"http://127.0.0.1@example.com/", false},
      {"http://127.0.0.1%2f@example.com/", false},
      {"http://127.0.0.1:80x/", false},
      {"http://[::2]/", false},
      {"http://[::1/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"127.0.0.1:8088/v1/jobs", false},
      {"http://127.0.0.1\n.example.com/", false},
      {"", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(is_loopback_url(url), want) << url;
}

// Two results mean "no token" in different ways: an empty string posts without a header, while
// nullopt stops the mission. The limit is inclusive, 4096 passing and 4097 failing. An inner space
// is kept, but an inner tab or DEL makes the token unusable.
TEST(MissionHelpers, TokenAndBody) {
  EXPECT_EQ(mission_token("  abc \r\n"), "abc");
  EXPECT_EQ(mission_token(" \n"), "");
  EXPECT_EQ(mission_token("a b"), "a b");
  EXPECT_EQ(mission_token(std::string(4096, 'k')), std::string(4096, 'k'));
  EXPECT_EQ(mission_token(std::string(4097, 'k')), std::nullopt);
  EXPECT_EQ(mission_token("a\tb"), std::nullopt);
  EXPECT_EQ(mission_token("ab\x7f"), std::nullopt);
  // Quotes in the mission are escaped by the JSON writer, and the third field, 1, doesn't appear
  // in the body.
  EXPECT_EQ(mission_request_body(PendingMission{"say \"hi\"", "quiet", 1}),
            R"({"app":"installer","kind":"best_of_n","messages":[{"content":"say \"hi\"","role":"user"}],"window":"quiet"})");
}

TEST_F(MissionTest, MissionFileAndItsFailures) {
  // Without a mission record: the default file, nothing to queue.
  auto engine = make(std::nullopt);
  // Whole seconds taken on both sides of the save bracket createdAt, so the check holds even if
  // the clock ticks over in between.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto saved = engine->save_mission("\t Read my project folder \n");
  auto after = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  ASSERT_TRUE(saved) << saved.error();
  fs::path file = data(*engine) / "first-mission.json";
  EXPECT_EQ(*saved, (json{{"file", file.string()}, {"willQueue", false}}));
  std::string text = test::read_file(file);
  json doc = json::parse(text);
  ASSERT_TRUE(doc["createdAt"].is_number_unsigned());
  auto created = doc["createdAt"].get<int64_t>();
  EXPECT_TRUE(created >= before.count() && created <= after.count());
  // Fixes the file byte for byte: two-space indent, sorted keys, no newline at the end, and the
  // mission text trimmed.
  EXPECT_EQ(text, "{\n  \"createdAt\": " + std::to_string(created) +
                      ",\n  \"mission\": \"Read my project folder\",\n  \"platform\": \"win\",\n"
                      "  \"source\": \"installer\",\n  \"window\": \"quiet\"\n}");
  EXPECT_FALSE(engine->pending_mission_.copy());
  EXPECT_FALSE(engine->mission_running_);

  // The window: the caller's, else the manifest's, else "quiet".
  MissionCfg cfg;
  cfg.window = "calm";
  cfg.file = "{data}/deep/er/m.json";
  auto windowed = make(cfg);
  // Both rounds write the same path, so the second also shows that an existing file is replaced.
  // The nested folders don't exist beforehand; the save has to create them.
  for (auto [given, want] : std::vector<std::pair<std::optional<std::string>, std::string>>{{"now", "now"},
                                                                                            {std::nullopt, "calm"}}) {
    auto r = windowed->save_mission("x", given);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::parse(test::read_file(data(*windowed) / "deep/er/m.json"))["window"], want);
  }
  // The file is replaced whole through a sibling that does not stay behind.
  for (auto& entry : fs::directory_iterator(data(*windowed) / "deep/er"))
    EXPECT_EQ(entry.path().filename(), "m.json");

  // Empty text, a folder that cannot be made, a file that cannot be written.
  EXPECT_EQ(engine->save_mission(" \n\r\n\t").error(), "Write a mission first");
  // A plain file now stands where the next engine needs a folder. It is written through one
  // engine's data path and met through another's, so this relies on both sharing the sandbox's
  // data folder.
  test::write_file(data(*engine) / "blocker", "a file");
  MissionCfg blocked;
  // With an api set, a successful save would queue. That gives the final checks their point: a
  // failed save must leave nothing pending and start no submitter.
  blocked.api = "http://127.0.0.1:9/v1/jobs";
  blocked.file = "{data}/blocker/m.json";
  auto b = make(blocked);
  auto r = b->save_mission("x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
  // Here the parent folder is fine, but the target path is itself a folder, so putting the file in
  // place fails.
  fs::create_directories(data(*b) / "a-folder");
  blocked.file = "{data}/a-folder";
  auto c = make(blocked);
  auto w = c->save_mission("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "a folder");
  EXPECT_FALSE(b->pending_mission_.copy() || c->pending_mission_.copy());
  EXPECT_FALSE(b->mission_running_ || c->mission_running_);
}

}  // namespace
}  // namespace dh

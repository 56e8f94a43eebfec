/*
 * Tests fetching a live manifest over HTTP and the rules for adopting it in place of the one
 * already held. The fixture runs a local server that answers from a shared Reply; a test sets it
 * with answer(), then fetches with a manifest from held(), whose remote base points at that
 * server. Request counts tell a refused answer from a request that was not sent. Later tests run a
 * separate driver program and check that the fetch and the hardware probe overlap in time.
 */
#include "manifest/live.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "manifest/http_client.hpp"
#include "platform/json_text.hpp"
#include "support/http_server.hpp"
#include "support/scratch.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using dh::test::ScopedEnv;

// Doubled braces are fmt escapes for single ones. The channel is fixed to WIN, which is where the
// /WIN/ in the request paths comes from.
std::string manifest_doc(std::string_view id = "win", int schema = 1, std::string_view release = "live-2",
                         std::string_view base = "https://feed.invalid/installers", std::uint64_t timeout_ms = 1500) {
  return fmt::format(
      R"({{"schema":{},"release":"{}","platform":{{"id":"{}","name":"Duskharbor","os":"windows","channel":"WIN"}},)"
      R"("remote":{{"base":"{}","timeoutMs":{}}},"components":[]}})",
      schema, release, id, base, timeout_ms);
}

struct Reply {
  Reply(int status_ = 200, std::string body_ = {}, std::chrono::milliseconds head_delay_ = {},
        std::chrono::milliseconds body_delay_ = {})
      : status(status_), body(std::move(body_)), head_delay(head_delay_), body_delay(body_delay_) {}

  int status = 200;
  std::string body;
  std::chrono::milliseconds head_delay{0};
  std::chrono::milliseconds body_delay{0};  // between the first half of the body and the rest
  std::function<bool()> gate;               // when set and false, the answer is 503 instead
};

class LiveManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.get(R"(/feed/(.*))", [this](const httplib::Request&, httplib::Response& res) {
      Reply r;
      {
        // The handler runs on a server thread, so it copies the reply and drops the lock before
        // sleeping or calling the gate; a slow answer then does not block answer().
        std::lock_guard lock(mutex_);
        r = reply_;
      }
      if (r.head_delay.count() > 0) server_.sleep_for(r.head_delay);
      res.status = (r.gate && !r.gate()) ? 503 : r.status;
      if (r.body_delay.count() == 0) {
        res.set_content(r.body, "application/json");
        return;
      }
      // The provider runs after this handler has returned, so r is captured by copy. Offset counts
      // the bytes already sent: at 0 the first half goes out, later the rest follows after the
      // delay. A delayed body needs at least two bytes, since half of one is 0 and the offset
      // would stay at 0.
      res.set_chunked_content_provider("application/json", [this, r](size_t offset, httplib::DataSink& sink) {
        const size_t half = r.body.size() / 2;
        if (offset == 0) {
          sink.write(r.body.data(), half);
        } else {
          server_.sleep_for(r.body_delay);
          sink.write(r.body.data() + half, r.body.size() - half);
          sink.done();
        }
        return true;
      });
    });
    server_.start();
    client_ = dh::http_client();
  }

  void TearDown() override { client_.reset(); }

  void answer(Reply r) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(r);
  }

  // The manifest a fetch starts from. Its timeoutMs limits the fetch, its id and schema are what
  // an answer must match, and its release differs from the live-2 of an adopted one.
  dh::Manifest held(std::uint64_t timeout_ms = 1500) {
    auto m = dh::Manifest::from_json(manifest_doc("win", 1, "held-1", server_.url("/feed"), timeout_ms));
    EXPECT_TRUE(m.has_value()) << m.error();
    return *m;
  }

  dh::test::ProxyEnvCleared proxy_env_;
  ScopedEnv offline_{"OSTRAVANE_OFFLINE", std::nullopt};
  ScopedEnv feed_{"OSTRAVANE_INSTALLERS_URL", std::nullopt};
  dh::test::HttpServer server_;
  std::shared_ptr<dh::platform::HttpClient> client_;
  std::mutex mutex_;
  Reply reply_;
};

TEST_F(LiveManifestTest, AdoptedOnlyForAnExactDocumentOfTheSamePlatformAndSchema) {
  const std::string good = manifest_doc();
  struct Case {
    const char* what;
    Reply reply;
    bool adopted;
  };
  // The padding is white space, so the padded bodies stay valid and length alone decides: 1 << 20
  // is 1,048,576 bytes, which is adopted, while 1,048,577 is refused. The last row's 1 ms body
  // delay is there to select the chunked path, which sends no length up front.
  const Case cases[] = {
      {"200", {200, good}, true},
      {"203 with a line feed after", {203, good + "\n"}, true},
      {"white space around", {200, " \t\r\n" + good + " \r\n\t"}, true},
      {"404", {404, good}, false},
      {"500", {500, good}, false},
      {"text after the document", {200, good + "x"}, false},
      {"a second document", {200, good + good}, false},
      {"byte-order mark", {200, "\xEF\xBB\xBF" + good}, false},
      {"other platform id", {200, manifest_doc("mac")}, false},
      {"platform id differing in case", {200, manifest_doc("WIN")}, false},
      {"other schema", {200, manifest_doc("win", 2)}, false},
      {"not a manifest", {200, R"({"schema":1})"}, false},
      {"not JSON", {200, "<html></html>"}, false},
      {"empty", {200, ""}, false},
      {"exactly the largest size", {200, good + std::string((1 << 20) - good.size(), ' ')}, true},
      {"one byte more", {200, good + std::string((1 << 20) + 1 - good.size(), ' ')}, false},
      {"one byte more, length not announced", {200, good + std::string((1 << 20) + 1 - good.size(), ' '), 0ms, 1ms},
       false},
  };
  auto m = held();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer(c.reply);
    auto live = dh::fetch_live_manifest(m, *client_);
    EXPECT_EQ(live.has_value(), c.adopted);
    if (live) {
      EXPECT_EQ(live->release, "live-2");
    }
  }
  auto seen = server_.requests();
  // One request per case, refused or not, so a refusal comes from judging the answer and is not
  // followed by a retry.
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/feed/WIN/manifest.json");
  EXPECT_EQ(seen[0].header("User-Agent"), "OstravaneInstaller/1.0.0");
}

TEST_F(LiveManifestTest, AnswerLaterThanTheLimitIsNotTaken) {
  // The limit is 400 ms and the server delays 3000 ms. The 2500 ms bound below sits between them,
  // leaving a slow machine 2100 ms of slack without letting the late answer pass.
  auto m = held(400);
  struct Case {
    const char* what;
    Reply reply;
  };
  // In the second row the head and half the body arrive at once, so the limit has to cover the
  // whole body and not just the wait for a first byte.
  const Case cases[] = {
      {"late head", {200, manifest_doc(), 3000ms, 0ms}},
      {"body ends late", {200, manifest_doc(), 0ms, 3000ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer(c.reply);
    auto t0 = Clock::now();
    EXPECT_FALSE(dh::fetch_live_manifest(m, *client_).has_value());
    EXPECT_LT(Clock::now() - t0, 2500ms);  // the limit, not the answer, ended the wait
  }
  answer({200, manifest_doc(), 100ms, 100ms});  // slow, but within its limit
  EXPECT_TRUE(dh::fetch_live_manifest(held(5000), *client_).has_value());

  answer({200, manifest_doc()});
  EXPECT_FALSE(dh::fetch_live_manifest(held(0), *client_).has_value());  // a limit of 0 lets nothing through
  // Two late answers and one slow one make 3; the fetch with a limit of 0 did not reach the
  // server.
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(LiveManifestTest, ReadingStopsAtTheLargestSize) {
  // Four MiB sent at once, the rest long after: the fetch does not wait for it.
  const std::string big = manifest_doc() + std::string(8 << 20, ' ');
  answer({200, big, 0ms, 20s});
  auto t0 = Clock::now();
  // The 60 s limit lies beyond both the 20 s delay and the 10 s bound, so an early return can only
  // come from the size check, which the first half already exceeds.
  EXPECT_FALSE(dh::fetch_live_manifest(held(60'000), *client_).has_value());
  EXPECT_LT(Clock::now() - t0, 10s);
}

TEST_F(LiveManifestTest, OfflineVariableEvenEmptySendsNoRequest) {
  answer({200, manifest_doc()});
  auto m = held();
  for (const char* value : {"", "1", "no"}) {
    ScopedEnv offline("OSTRAVANE_OFFLINE", value);
    EXPECT_FALSE(dh::fetch_live_manifest(m, *client_).has_value()) << value;
  }
  EXPECT_EQ(server_.request_count(), 0u);
  ScopedEnv offline("OSTRAVANE_OFFLINE", "\xff");  // not valid Unicode: counts as unset
  EXPECT_TRUE(dh::fetch_live_manifest(m, *client_).has_value());
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(LiveManifestTest, FeedVariableReplacesTheBaseAndSlashIsAdded) {
  answer({200, manifest_doc()});
  auto m = dh::Manifest::from_json(manifest_doc("win", 1, "held", "https://feed.invalid/installers")).value();
  EXPECT_EQ(dh::live_manifest_url(m), "https://feed.invalid/installers/WIN/manifest.json");
  // Changed after parsing to show that the file name in the address is taken from the manifest at
  // the time of the call, while the variable replaces just the base.
  m.remote.manifest = "edition.json";
  ScopedEnv feed("OSTRAVANE_INSTALLERS_URL", server_.url("/feed"));
  EXPECT_EQ(dh::live_manifest_url(m), server_.url("/feed/WIN/edition.json"));
  EXPECT_TRUE(dh::fetch_live_manifest(m, *client_).has_value());
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/feed/WIN/edition.json");

  // An unusable address is just no live manifest.
  ScopedEnv empty_feed("OSTRAVANE_INSTALLERS_URL", "");
  EXPECT_FALSE(dh::fetch_live_manifest(m, *client_).has_value());
}

TEST_F(LiveManifestTest, TestDriverPrintsTheAdoptedEchoOrNone) {
  // The driver is a child process and inherits this one's environment, which is how the variables
  // set by the guards below reach it. Output is read to its end before the pipe is closed.
  auto run = [] {
    std::string out;
    FILE* p = ::popen(DH_TESTDRIVE " live", "r");
    std::array<char, 4096> buf{};
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
    return out;
  };
  auto embedded = dh::Manifest::embedded();
  ScopedEnv feed("OSTRAVANE_INSTALLERS_URL", server_.url("/feed"));
  // Takes the id and schema of the embedded manifest, because an answer for another platform or
  // schema would be refused and the driver would print none.
  auto doc = manifest_doc(embedded.platform.id, static_cast<int>(embedded.schema));
  answer({200, doc});
  auto want = dh::Manifest::from_json(doc).value();
  EXPECT_EQ(run(), dh::to_text(want.echo()) + "\n");
  answer({404, doc});
  EXPECT_EQ(run(), "none\n");
  ScopedEnv offline("OSTRAVANE_OFFLINE", "");
  answer({200, doc});
  EXPECT_EQ(run(), "none\n");
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(LiveManifestTest, FetchAndProbeRunSideBySide) {
  // A meeting point: the feed answers only once nvidia-smi has started, and nvidia-smi reports
  // its adapter only once the feed request has arrived. Run one after the other, one of them
  // would wait in vain.
  dh::test::ScratchDir dir;
  auto bin = dir / "bin";
  auto models = dir / "models";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(models);
  const auto feed_started = dir / "feed-started";
  const auto tool_started = dir / "tool-started";
  // The script leaves its marker first, then looks for the feed's marker 12 times, 0.1 s apart,
  // and fails without printing an adapter if it does not appear. It calls sleep, so PATH below
  // must keep the system directories.
  dh::test::write_script(bin / "nvidia-smi", "#!/bin/sh\n: > '" + tool_started.string() +
                                                 "'\nfor i in 1 2 3 4 5 6 7 8 9 10 11 12; do\n"
                                                 "  if [ -e '" + feed_started.string() +
                                                 "' ]; then echo 'NVIDIA L4, 23034'; exit 0; fi\n"
                                                 "  sleep 0.1\ndone\nexit 1\n");
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  Reply r{200, manifest_doc()};
  // Waits at most 25 times 100 ms, which is 2.5 s and so inside the 3000 ms limit of the manifest;
  // if the tool does not start, the answer is a 503. The lambda refers to this test's local paths,
  // so no request may arrive after the test body ends.
  r.gate = [&] {
    dh::test::write_file(feed_started, "");
    for (int i = 0; i < 25 && !std::filesystem::exists(tool_started); ++i) server_.sleep_for(100ms);
    return std::filesystem::exists(tool_started);
  };
  answer(r);

  auto [live, profile] = dh::load_manifest_and_probe(held(3000), models.string(), *client_);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->release, "live-2");
  ASSERT_EQ(profile.gpus.size(), 1u);
  EXPECT_EQ(profile.gpus[0].name, "NVIDIA L4");
  EXPECT_TRUE(profile.disk_total_gb.has_value());
  EXPECT_EQ(profile.disk_total_gb, dh::disk_space(models.string()).total_gb);

  ScopedEnv offline("OSTRAVANE_OFFLINE", "");
  std::filesystem::remove(tool_started);
  // Offline, no request runs the gate that writes this marker, so it must exist beforehand or the
  // script would give up and report no adapter.
  dh::test::write_file(feed_started, "");  // the probe alone still measures the machine
  auto [none, again] = dh::load_manifest_and_probe(held(3000), models.string(), *client_);
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(again.gpus.size(), 1u);
  EXPECT_EQ(server_.request_count(), 1u);
}

}  // namespace

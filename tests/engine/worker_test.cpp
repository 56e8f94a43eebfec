// The install worker's roads and milestones, against a test double of the installation services.
// Artifacts come from a payload folder unless a test needs a download.
#include <gtest/gtest.h>

#include "engine/worker.hpp"
#include "jobs_support.hpp"

namespace dh {
namespace {

using test::eventually;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Worker = test::JobsFixture;

// Keeps the order of the matching lines. The phase checks use it to look at one kind of phase and
// pass over the rest, such as the queued and waiting ones.
std::vector<std::string> filtered(const std::vector<std::string>& all, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& p : all)
    if (p.starts_with(prefix)) out.push_back(p);
  return out;
}

// Two roads side by side: "pk" holds nothing but deb packages and goes to the installer in one
// "debs" call, while "mix" adds a model file to its package and has its artifacts placed one after
// the other, each with its own phase and log line.
TEST_F(Worker, PackageBatchAndOneArtifactAtATime) {
  Component pk = component("pk", 10, {bundled("one.deb", "1", "deb"), bundled("two.deb", "22", "deb")});
  Artifact labelled = bundled("model.gguf", "m", "store");
  labelled.label = "Starter model";
  Component mix = component("mix", 20, {bundled("three.deb", "3", "deb"), labelled});
  start(with_components({pk, mix}));
  install({"pk", "mix"});

  auto debs = installer->calls("debs");
  ASSERT_EQ(debs.size(), 1u);
  // The packages are handed over in the order the component lists them, as full paths into the
  // payload folder.
  EXPECT_EQ(debs[0].packages, (std::vector<fs::path>{box / "payload/one.deb", box / "payload/two.deb"}));
  EXPECT_EQ(phases("pk"), (std::vector<std::string>{"queued:Queued", "waiting:Waiting for download",
                                                    "installing:Installing packages", "done:2 packages installed"}));
  EXPECT_EQ(logs("ok", "pk"), std::vector<std::string>{"2 packages installed"});
  // The figures are the lengths of the payloads: "1" is one byte and "22" is two.
  EXPECT_EQ(job("pk", "one.deb")->progress->verified.load(), 1u);  // each batch job counts as installed
  EXPECT_EQ(job("pk", "two.deb")->progress->verified.load(), 2u);

  EXPECT_EQ(filtered(phases("mix"), "installing:"),
            (std::vector<std::string>{"installing:Installing package", "installing:Placing model files"}));
  EXPECT_EQ(last_phase("mix"), "done:Ready");
  // The line starts with the artifact's label where there is one and with its file name otherwise.
  // The escaped bytes are a dash in UTF-8.
  EXPECT_EQ(logs("ok", "mix"), (std::vector<std::string>{"three.deb \xE2\x80\x94 Package installed",
                                                         "Starter model \xE2\x80\x94 Ready"}));
  // The services' own lines go out as the component's info lines.
  EXPECT_EQ(logs("info", "mix"), (std::vector<std::string>{"placing three.deb", "placing model.gguf"}));
  EXPECT_EQ(logs("info", "pk"), std::vector<std::string>{"apt says hello"});
  // One post call for each component, in install order, carrying the text that then appears in its
  // done phase.
  auto post = installer->calls("post");
  ASSERT_EQ(post.size(), 2u);
  EXPECT_EQ(post[0].message, "2 packages installed");
  EXPECT_EQ(post[1].message, "Ready");
}

// Four components that end without placing an artifact: one already in place, one with nothing in
// it, one whose post step fails, and one that requires the failed one.
TEST_F(Worker, StoredEmptyAndPostStepRoads) {
  Artifact placed = bundled("placed.gguf", "m");
  placed.dest = (box / "models").string();
  // This file has 12 bytes and the payload has one, so "Already installed" does not depend on
  // equal contents.
  test::write_file(box / "models/placed.gguf", "already here");
  Component stored = component("stored", 10, {placed});
  Component empty = component("empty", 20);
  Component steps = component("steps", 30);
  // Each post step shows its label as a "configuring" phase. The failure text set below becomes
  // both the error phase and the error log line.
  steps.post.resize(2);
  steps.post[0].label = "Start runtime";
  steps.post[1].label = "Health";
  installer->fail_post["steps"] = "Health: did not come up";
  Component after = component("after", 40);
  // Since "steps" ends in an error, this component is skipped, and the reason gives the display
  // name rather than the id.
  after.requires_ = {"steps"};
  start(with_components({stored, empty, steps, after}));
  install({"stored", "empty", "steps", "after"});

  EXPECT_EQ(last_phase("stored"), "done:Already installed");
  EXPECT_EQ(installer->calls("artifact").size(), 0u);
  EXPECT_EQ(phases("empty"), (std::vector<std::string>{"queued:Queued", "done:Installed"}));
  EXPECT_EQ(phases("steps"), (std::vector<std::string>{"queued:Queued", "configuring:Start runtime",
                                                       "configuring:Health", "error:Health: did not come up"}));
  EXPECT_EQ(logs("error", "steps"), std::vector<std::string>{"Health: did not come up"});
  EXPECT_EQ(last_phase("after"), "skipped:Needs Name of steps");
}

TEST_F(Worker, FirstFailingDownloadEndsTheComponentWithoutWaitingForTheRest) {
  // At 100,000 bytes a second the 3,000,000 bytes of slow.bin take about 30 seconds, so that
  // download is still open when broken.bin fails.
  server->faults.rate = 100'000;
  Artifact broken;
  broken.file = "broken.bin";
  broken.method = "store";
  broken.url = server->url("broken.bin");
  Artifact slow = served("slow.bin", 3'000'000);
  start(with_components({component("c", 10, {bundled("first.bin", "1"), broken, slow})}));
  install({"c"});
  EXPECT_TRUE(last_phase("c").starts_with("error:broken.bin: ")) << last_phase("c");
  // A pending outcome shows that the component ended while this job had no result yet.
  EXPECT_TRUE(std::holds_alternative<JobPending>(job("c", "slow.bin")->outcome.get()));
  // Even first.bin, at hand from the start, is not placed: the component's downloads must all
  // succeed before its first install.
  EXPECT_TRUE(installer->calls("artifact").empty());
}

// When "c" fails alone, its package is tried again in one batch with that of "f". Success settles
// both components, so "f" has nothing left to do when its turn comes.
TEST_F(Worker, FallbackInstallsBothComponentsTogether) {
  Component c = component("c", 10, {bundled("c.deb", "c", "deb")});
  c.fallback_with = "f";
  installer->fail_artifact["c.deb"] = "dependency problem";
  Component f = component("f", 20, {bundled("f.deb", "f", "deb")});
  start(with_components({c, f}));
  install({"c", "f"});

  EXPECT_EQ(logs("warn", "c"), std::vector<std::string>{"dependency problem \xE2\x80\x94 retrying together with Name of f"});
  auto debs = installer->calls("debs");
  ASSERT_EQ(debs.size(), 1u);
  // The fallback component's package comes before that of the component that failed.
  EXPECT_EQ(debs[0].packages, (std::vector<fs::path>{box / "payload/f.deb", box / "payload/c.deb"}));
  // The prefix stops at the "N" of the display name, which leaves out "Waiting for download".
  EXPECT_EQ(filtered(phases("c"), "waiting:Waiting for N"), std::vector<std::string>{"waiting:Waiting for Name of f"});
  EXPECT_EQ(last_phase("c"), "done:2 packages installed");
  EXPECT_EQ(last_phase("f"), "done:Installed with Name of c");
  EXPECT_TRUE(logs("info", "c").size() == 1);  // only its own install's line: the joint one is silent
  for (const auto& call : installer->calls("artifact")) EXPECT_NE(call.what, "f.deb");  // passed over later
  EXPECT_EQ(milestone("all-done")["ok"], true);
}

// A failed joint install gives the fallback component its phase back, so it still ends and the
// milestones follow, whether its own turn is still to come or already passed.
TEST_F(Worker, FailedFallbackGivesTheOtherComponentItsPhaseBack) {
  // The order numbers decide the case: "c" at 10 and "f" at 20 leaves "f" still to come, and 20
  // against 10 means "f" is already installed when "c" fails.
  for (bool f_first : {false, true}) {
    SCOPED_TRACE(f_first ? "fallback component installed before" : "fallback component still to come");
    // Each round needs a new sink and installer, or the phases, logs and milestones of the first
    // would count in the second. The sink comes first because the installer is built on it.
    sink = std::make_shared<test::RecordingSink>();
    installer = std::make_shared<test::FakeInstaller>(sink);
    Component c = component("c", f_first ? 20 : 10, {bundled("c.deb", "c", "deb")});
    c.fallback_with = "f";
    installer->fail_artifact["c.deb"] = "dependency problem";
    // Only the joint call fails here. The package of "f" has no failure of its own, so "f" can
    // still end as done.
    installer->fail_debs = "apt failed";
    Component f = component("f", f_first ? 10 : 20, {bundled("f.deb", "f", "deb")});
    start(with_components({c, f}));
    install({"c", "f"});
    EXPECT_EQ(last_phase("c"), "error:apt failed");
    EXPECT_EQ(last_phase("f"), "done:Package installed");
    // With its turn still to come, "f" goes through its own install after the failed joint one, so
    // that phase stands just before the last.
    if (!f_first) {
      EXPECT_EQ(phases("f").at(phases("f").size() - 2), "installing:Installing package");
    }
    EXPECT_EQ(milestone("all-done")["failed"], nlohmann::json::array({"c"}));
    EXPECT_EQ(milestones().size(), 2u);
    // Ends this round's engine before the next round starts another.
    engine->shutdown();
  }
}

// "f" is known to the engine but is not part of the commit, so there is no partner to retry with:
// the first error stands, with no warning and no batch call.
TEST_F(Worker, FallbackOutsideTheOrderIsAPlainError) {
  Component c = component("c", 10, {bundled("c.deb", "c", "deb")});
  c.fallback_with = "f";
  installer->fail_artifact["c.deb"] = "dependency problem";
  start(with_components({c, component("f", 20, {bundled("f.deb", "f", "deb")})}));
  install({"c"});
  EXPECT_EQ(last_phase("c"), "error:dependency problem");
  EXPECT_TRUE(installer->calls("debs").empty());
  EXPECT_TRUE(logs("warn", "c").empty());
}

TEST_F(Worker, MilestonesWaitForTheirComponentsAndTheKeysStep) {
  // The 1,200,000 bytes of bg.bin take about three seconds at this rate, which leaves time to see
  // "core-ready" while the background download runs.
  server->faults.rate = 400'000;
  Component bad = component("bad", 10, {bundled("bad.bin", "x")});
  installer->fail_artifact["bad.bin"] = "disk full";
  Component good = component("good", 20, {bundled("good.bin", "y")});
  Component bg = component("bg", 30, {served("bg.bin", 1'200'000)});
  bg.background = true;
  start(with_components({bad, good, bg}));
  // Commits directly because the checks below look at the run while it is still going.
  ASSERT_TRUE(engine->commit({"bad", "good", "bg"}));

  ASSERT_TRUE(eventually([&] { return !milestone("core-ready").is_null(); }));
  EXPECT_FALSE(is_terminal(engine->phase_of("bg")));  // the background download still runs
  EXPECT_FALSE(all_done());
  auto core = milestone("core-ready");
  // "core-ready" means the foreground components have ended, not that they succeeded: the failure
  // of "bad" makes it false and puts "bad" on its list.
  EXPECT_EQ(core["ok"], false);
  EXPECT_EQ(core["failed"], nlohmann::json::array({"bad"}));

  ASSERT_TRUE(eventually([&] { return all_done(); }, 20s));
  EXPECT_EQ(last_phase("bg"), "done:Ready");
  EXPECT_EQ(milestone("all-done")["ok"], false);
  ASSERT_EQ(milestones().size(), 2u);
  EXPECT_LE(core["t"].get<uint64_t>(), milestone("all-done")["t"].get<uint64_t>());
  auto keys = installer->calls("keys");
  ASSERT_EQ(keys.size(), 2u);
  // The keys step runs once ahead of each milestone: none had gone out at the first call, and one
  // had at the second.
  EXPECT_EQ(keys[0].milestones_before, 0u);
  EXPECT_EQ(keys[1].milestones_before, 1u);
}

// The core's own time, from the commit to "core-ready", is the engine's record: every snapshot
// from the milestone on tells the same figure, so a page loaded again later shows what it showed.
TEST_F(Worker, TheCoresOwnTimeIsKeptWithItsMilestone) {
  server->faults.rate = 400'000;
  Component bg = component("bg", 20, {served("bg.bin", 1'200'000)});
  bg.background = true;
  start(with_components({component("core", 10, {served("core.bin", 200'000)}), bg}));
  // Read before the commit, so the milestone's time less this value can't be shorter than the span
  // the engine measured.
  const uint64_t asked = engine->t();
  ASSERT_TRUE(engine->commit({"core", "bg"}));
  // core.bin needs about half a second at this rate, so the figure is still null right after the
  // commit.
  EXPECT_TRUE(engine->snapshot()["coreReadyMs"].is_null()) << "the core is not ready yet";

  ASSERT_TRUE(eventually([&] { return !milestone("core-ready").is_null(); }));
  const nlohmann::json core = engine->snapshot()["coreReadyMs"];
  ASSERT_TRUE(core.is_number_unsigned()) << core.dump();
  // The core's 200 kB at 400 kB/s, and no more than the milestone's time since the commit.
  EXPECT_GE(core.get<uint64_t>(), 250u);
  EXPECT_LE(core.get<uint64_t>(), milestone("core-ready")["t"].get<uint64_t>() - asked);

  ASSERT_TRUE(eventually([&] { return all_done(); }, 20s));
  // The background component has finished in the meantime, and the figure must not have moved.
  EXPECT_EQ(engine->snapshot()["coreReadyMs"], core);
}

// Keys taken by a keys step that then fails may be gone: the run does not end as a success.
TEST_F(Worker, AKeysStepThatThrowsFailsTheMilestonesAfterIt) {
  installer->keys_throw = "std::bad_alloc";
  start(with_components({component("a", 10, {bundled("a.bin", "x")})}));
  install({"a"});
  EXPECT_EQ(last_phase("a"), "done:Ready");
  EXPECT_EQ(milestone("core-ready")["ok"], false);
  EXPECT_EQ(milestone("all-done")["ok"], false);
  // The list names components, and none of them failed, so it stays empty although "ok" is false.
  EXPECT_EQ(milestone("all-done")["failed"], nlohmann::json::array());
  // The throw in the first keys step does not stop the second from running.
  EXPECT_EQ(installer->calls("keys").size(), 2u);
}

TEST_F(Worker, ShutdownDuringTheInstallStillEndsInOneAllDone) {
  // 2,000,000 bytes at 50,000 a second would take 40 seconds, far beyond the five given to the
  // shutdown, so the download is cut off in the middle.
  server->faults.rate = 50'000;
  start(with_components({component("a", 10, {served("a.bin", 2'000'000)}), component("b", 20)}));
  ASSERT_TRUE(engine->commit({"a", "b"}));
  ASSERT_TRUE(eventually([&] { return engine->phase_of("a") == Phase::waiting; }));
  engine->shutdown(5s);
  // Checked without waiting: the run must have ended by the time shutdown returns.
  ASSERT_TRUE(all_done());
  EXPECT_EQ(milestones().size(), 2u);
  EXPECT_EQ(milestone("all-done")["ok"], false);
  EXPECT_TRUE(last_phase("a").starts_with("error:")) << last_phase("a");
  // "b" has to end too, but the test leaves open in which final phase.
  EXPECT_TRUE(is_terminal(engine->phase_of("b")));
}

TEST_F(Worker, WithoutInstallationServicesNothingClaimsToBeInstalled) {
  start(with_components({component("a", 10, {bundled("a.bin", "x")}), component("none", 20)}));
  engine->set_installer(nullptr);  // the stand-in
  install({"a", "none"});
  EXPECT_EQ(last_phase("a"), "error:installation services are not available");
  EXPECT_EQ(last_phase("none"), "done:Installed");  // nothing to install
  EXPECT_EQ(milestone("all-done")["ok"], false);
}

TEST(WorkerHelpers, PhaseTextsAndPendingPackages) {
  // The match is exact and case-sensitive: "Deb" gets the general "Installing", as "exe" does.
  for (auto [method, text] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"zip", "Unpacking"}, {"tar", "Unpacking"}, {"deb", "Installing package"},
           {"dmg", "Copying to Applications"}, {"appimage", "Placing app"}, {"store", "Placing model files"},
           {"exe", "Installing"}, {"Deb", "Installing"}})
    EXPECT_EQ(install_phase_text(method), text) << method;

  // A deb counts as pending while its file comes from the payload. Once the source is a stored
  // one, there is nothing left to install.
  ArtifactJob j;
  j.artifact.method = "deb";
  j.source = ArtifactSource::bundled();
  EXPECT_TRUE(is_pending_deb(j));
  j.source = ArtifactSource::stored("/x");
  EXPECT_FALSE(is_pending_deb(j));

  ArtifactJob closed;
  // Closing the outcome without a value stands for a download task that ended with no result. The
  // wait then returns an error instead of blocking.
  closed.outcome.close();
  EXPECT_EQ(wait_job(closed).error(), "download task ended unexpectedly");
}

}  // namespace
}  // namespace dh

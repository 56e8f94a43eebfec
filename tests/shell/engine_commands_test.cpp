// The engine's commands through the dispatcher, against a real engine over the demo feed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "command_rig.hpp"
#include "engine/job.hpp"
#include "engine/plan.hpp"
#include "platform/os_error.hpp"
#include "shell/stopped_notice.hpp"
#include "support/read_only_mount.hpp"

namespace dh::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using EngineCommands = CommandRig;

const std::string brain_file = "Llama-3.2-1B-Instruct-Q4_K_M.gguf";
const std::string index_file = "nomic-embed-text-v1.5.Q8_0.gguf";

std::shared_ptr<ArtifactJob> job_of(Engine& engine, const std::string& comp, const std::string& file) {
  return engine.jobs_.read([&](const Engine::JobTable& t) -> std::shared_ptr<ArtifactJob> {
    auto it = t.find(job_key(comp, file));
    return it == t.end() ? nullptr : it->second;
  });
}

std::set<std::string> job_keys(Engine& engine) {
  return engine.jobs_.read([](const Engine::JobTable& t) {
    std::set<std::string> keys;
    for (const auto& [key, job] : t) keys.insert(key);
    return keys;
  });
}

TEST_F(EngineCommands, BootAnswersTheBootRecord) {
  start_engine();
  Answer boot = call("boot");
  ASSERT_TRUE(boot.resolved) << boot.error;
  for (const char* key : {"manifest", "profile", "dirs", "components", "payload", "cacheFreeGb", "eligibility",
                          "autoplay", "platformId", "version"})
    EXPECT_TRUE(boot.value.contains(key)) << key;
  EXPECT_EQ(boot.value.size(), 10u);
  EXPECT_TRUE(boot.value["manifest"]["release"].get<std::string>().ends_with("-demo"));
  EXPECT_EQ(boot.value["profile"]["gpus"][0]["name"], "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(boot.value["components"].size(), feed->manifest()["components"].size());
}

// Only the download jobs of prefetch components start; what the payload carries is planned, an
// unknown id and a component without the flag get nothing, and a second call starts nothing new.
TEST_F(EngineCommands, PrefetchStartsOnlyDownloads) {
  const std::string channel = feed->manifest()["platform"]["channel"];
  fs::copy_file(box / "feed" / channel / index_file, payload() / index_file);
  start_engine();

  Answer first = call("prefetch", {{"ids", {"starter-brain", "memory-index", "no-such-component"}}});
  ASSERT_TRUE(first.resolved) << first.error;
  EXPECT_TRUE(first.value.is_null());
  // The app is required, so in the selection, but not marked for prefetching.
  EXPECT_EQ(job_keys(*engine),
            (std::set<std::string>{job_key("starter-brain", brain_file), job_key("memory-index", index_file)}));
  auto brain = job_of(*engine, "starter-brain", brain_file);
  auto index = job_of(*engine, "memory-index", index_file);
  EXPECT_EQ(brain->source.kind, ArtifactSource::Kind::download);
  EXPECT_TRUE(brain->started.load());
  EXPECT_EQ(index->source.kind, ArtifactSource::Kind::bundled);
  EXPECT_FALSE(index->started.load());

  ASSERT_TRUE(eventually([&] { return !std::holds_alternative<JobPending>(brain->outcome.get()); }));
  EXPECT_TRUE(std::holds_alternative<JobReady>(brain->outcome.get()));
  const std::size_t gets = feed->gets_of(brain_file);
  EXPECT_GE(gets, 1u);

  Answer again = call("prefetch", {{"ids", {"starter-brain", "memory-index"}}});
  ASSERT_TRUE(again.resolved) << again.error;
  EXPECT_EQ(job_of(*engine, "starter-brain", brain_file), brain);
  EXPECT_FALSE(index->started.load());
  EXPECT_EQ(feed->gets_of(brain_file), gets);
  EXPECT_EQ(feed->gets_of(index_file), 0u);
}

TEST_F(EngineCommands, DeselectDropsTheStartedJobs) {
  start_engine();
  ASSERT_TRUE(call("prefetch", {{"ids", {"starter-brain", "memory-index"}}}).resolved);
  Answer dropped = call("deselect", {{"id", "starter-brain"}});
  ASSERT_TRUE(dropped.resolved) << dropped.error;
  EXPECT_TRUE(dropped.value.is_null());
  EXPECT_EQ(job_keys(*engine), (std::set<std::string>{job_key("memory-index", index_file)}));
  // An id with no jobs, or none at all in the manifest, is no error.
  EXPECT_TRUE(call("deselect", {{"id", "no-such-component"}}).resolved);
}

TEST_F(EngineCommands, CommitInstallsOnceIntoTheChosenModelsFolder) {
  start_engine();
  Answer before = call("snapshot");
  ASSERT_TRUE(before.resolved) << before.error;
  EXPECT_EQ(before.value["committed"], false);

  const fs::path models = box / "my models";
  Answer committed = call("commit", {{"ids", {"starter-brain"}}, {"modelsDir", models.string()}});
  ASSERT_TRUE(committed.resolved) << committed.error;
  EXPECT_TRUE(committed.value.is_null());
  EXPECT_EQ(engine->dirs().models, models.string());

  Answer twice = call("commit", {{"ids", {"memory-index"}}, {"modelsDir", nullptr}});
  EXPECT_FALSE(twice.resolved);
  EXPECT_EQ(twice.error, "Install already started");

  ASSERT_TRUE(eventually([&] { return milestone_seen("all-done"); }, 180s)) << all_events_text();
  EXPECT_TRUE(fs::exists(models / brain_file));
  EXPECT_FALSE(fs::exists(models / index_file));  // the refused commit changed nothing
  Answer after = call("snapshot");
  ASSERT_TRUE(after.resolved) << after.error;
  EXPECT_EQ(after.value["committed"], true);
  std::map<std::string, std::string> phases;
  for (const auto& c : after.value["comps"]) phases[c["id"]] = c["phase"];
  EXPECT_EQ(phases["duskharbor"], "done");
  EXPECT_EQ(phases["starter-brain"], "done");
  EXPECT_EQ(phases["memory-index"], "skipped");
}

// The window's page never sends a relative folder: one that comes is refused before the engine
// sees it, and the choice stays open.
TEST_F(EngineCommands, CommitRefusesARelativeModelsFolder) {
  start_engine();
  const std::string models = engine->dirs().models;
  Answer refused = call("commit", {{"ids", {"starter-brain"}}, {"modelsDir", " models "}});
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.error, "Models folder models: give a full path — a relative one has no fixed place");
  EXPECT_EQ(engine->dirs().models, models);
  EXPECT_EQ(call("snapshot").value["committed"], false);
  EXPECT_TRUE(call("commit", {{"ids", {"starter-brain"}}, {"modelsDir", (box / "m").string()}}).resolved);
  ASSERT_TRUE(eventually([&] { return milestone_seen("all-done"); }, 180s)) << all_events_text();
}

// Before the commit the drawer asks `disk_for` about the folder it settled on: the answer carries
// the text the commit would refuse it with, found out without making anything, and a folder the
// commit would take (one that could be made included) carries none.
TEST_F(EngineCommands, DiskForCarriesTheCommitsRefusalAndMakesNothing) {
  start_engine();
  ReadOnlyMount ro(box / "ro");
  const std::string erofs = platform::os_error_text(EROFS);
  write_file(box / "a-file", "x");
  struct Case {
    std::string folder;
    std::optional<std::string> refusal;
  };
  std::vector<Case> cases = {
      {(box / "new" / "models").string(), std::nullopt},
      {box.path().string(), std::nullopt},
      {(box / "a-file").string(), fmt::format("Models folder {}: it is a file, not a folder", (box / "a-file").string())},
      {"models", "Models folder models: give a full path — a relative one has no fixed place"},
  };
  if (ro.ok()) {
    for (const fs::path folder : {box / "ro" / "models", box / "ro" / "new"})
      cases.push_back({folder.string(), fmt::format("Models folder {}: it cannot be created: {}", folder.string(), erofs)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    Answer a = call("disk_for", {{"path", c.folder}});
    ASSERT_TRUE(a.resolved) << a.error;
    EXPECT_EQ(a.value["refusal"], c.refusal ? json(*c.refusal) : json(nullptr)) << a.value;
    if (c.refusal) {
      // The commit says the same.
      Answer refused = call("commit", {{"ids", {"starter-brain"}}, {"modelsDir", c.folder}});
      EXPECT_FALSE(refused.resolved);
      EXPECT_EQ(refused.error, *c.refusal);
    }
  }
  EXPECT_FALSE(fs::exists(box / "new"));
  EXPECT_EQ(call("snapshot").value["committed"], false);
  if (ro.ok()) EXPECT_TRUE(fs::is_empty(box / "ro" / "models"));
  // Nothing of the look stays in a folder that is there.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(box.path())) names.push_back(e.path().filename().string());
  EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with(".duskharbor"); }))
      << testing::PrintToString(names);
  if (!ro.ok()) GTEST_SKIP() << "no read-only file system can be mounted here";
}

// What the page chose and saved comes back in the boot record of a page loaded again: the
// selection and folder it would commit, how many keys it sealed (never a key), the mission it
// saved and whether the runtime took it. A first boot carries none of it.
TEST_F(EngineCommands, APageLoadedAgainBootsWithWhatItChoseAndSaved) {
  start_engine();
  Answer first = call("boot");
  ASSERT_TRUE(first.resolved) << first.error;
  EXPECT_FALSE(first.value.contains("choice"));

  const std::string folder = (box / "my models").string();
  ASSERT_TRUE(call("save_choice", {{"ids", {"duskharbor", "memory-index"}}, {"modelsDir", folder}}).resolved);
  Answer sealed = call("save_keys", {{"keys", {{"openai", "sk-SECRET-1"}, {"xai", " "}}}, {"share", false}});
  ASSERT_TRUE(sealed.resolved) << sealed.error;
  ASSERT_TRUE(call("save_mission", {{"text", "  Tidy the inbox "}, {"window", "now"}}).resolved);

  Answer again = call("boot");
  ASSERT_TRUE(again.resolved) << again.error;
  ASSERT_TRUE(again.value.contains("choice")) << again.value.dump();
  EXPECT_EQ(again.value["choice"],
            (json{{"ids", {"duskharbor", "memory-index"}},
                  {"modelsDir", folder},
                  {"keys", {{"count", 1}, {"deferred", sealed.value["deferred"]}}},
                  {"mission", {{"text", "Tidy the inbox"}, {"window", "now"}, {"willQueue", true}, {"queued", nullptr}}}}));
  EXPECT_EQ(again.value.dump().find("SECRET"), std::string::npos);

  // The runtime took the mission: the milestone comes back with it.
  json queued = {{"kind", "mission-queued"}, {"jobId", "job-1"}, {"window", "now"}, {"t", 1}};
  engine->remember_mission_queued(queued);
  EXPECT_EQ(call("boot").value["choice"]["mission"]["queued"], queued);
  // A folder left as it was comes back as null.
  ASSERT_TRUE(call("save_choice", {{"ids", json::array()}, {"modelsDir", nullptr}}).resolved);
  Answer third = call("boot");
  EXPECT_EQ(third.value["choice"]["ids"], json::array());
  EXPECT_TRUE(third.value["choice"]["modelsDir"].is_null());
}

// The window's own words once its page has stopped for good, before, during and after the
// install; a failed component is not called in place.
TEST_F(EngineCommands, TheStoppedPageNoticeFollowsTheInstall) {
  auto notice = [&] { return shell::stopped_notice("crashed", 4, 2, engine.get()); };
  EXPECT_EQ(shell::stopped_notice("crashed", 4, 2, nullptr).install,
            "Nothing was being installed. What was downloaded so far is kept for the next run.");
  start_engine();
  const auto before = notice();
  EXPECT_EQ(before.why, "Its web process crashed 4 times within 2 minutes, so it is not loaded again.");
  EXPECT_EQ(before.install, "Nothing was being installed. What was downloaded so far is kept for the next run.");
  EXPECT_EQ(before.close, "Close this window to end the installer.");

  // The index arrives other than the feed says, so it fails; slowly enough that the install is
  // still going when the notice is read.
  const std::string channel = feed->manifest()["platform"]["channel"];
  const fs::path index = box / "feed" / channel / index_file;
  write_file(index, std::string(fs::file_size(index), 'x'));
  feed->server().faults.rate = 256 * 1024;
  ASSERT_TRUE(call("commit", {{"ids", {"starter-brain", "memory-index"}}}).resolved);
  const auto during = notice();
  EXPECT_TRUE(during.install.starts_with("The install goes on without it: ")) << during.install;
  EXPECT_TRUE(during.install.ends_with(" of 3 components finished.")) << during.install;
  EXPECT_TRUE(during.close.starts_with("You can leave this window open until the install is done, or close it now"));

  feed->server().faults.rate = 0;
  ASSERT_TRUE(eventually([&] { return milestone_seen("all-done"); }, 180s)) << all_events_text();
  EXPECT_EQ(notice().install, "The install has finished: 2 of 3 components are in place; run setup again to retry the others.");
  EXPECT_EQ(notice().close, "Close this window to end the installer.");
}

TEST_F(EngineCommands, CommitWithoutAModelsFolderKeepsTheEnginesOwn) {
  start_engine();
  const std::string models = engine->dirs().models;
  ASSERT_TRUE(call("commit", {{"ids", json::array()}}).resolved);
  EXPECT_EQ(engine->dirs().models, models);
  ASSERT_TRUE(eventually([&] { return milestone_seen("all-done"); }, 180s)) << all_events_text();
}

TEST_F(EngineCommands, SaveMissionWritesTheFile) {
  start_engine();
  Answer blank = call("save_mission", {{"text", " \t "}, {"window", "now"}});
  EXPECT_FALSE(blank.resolved);
  EXPECT_EQ(blank.error, "Write a mission first");

  Answer saved = call("save_mission", {{"text", "  Tidy the inbox  "}});
  ASSERT_TRUE(saved.resolved) << saved.error;
  const std::string file = (local() / "com.ostravane.duskharbor/first-mission.json").string();
  EXPECT_EQ(saved.value, (json{{"file", file}, {"willQueue", true}}));
  json doc = json::parse(read_file(file));
  EXPECT_EQ(doc["mission"], "Tidy the inbox");
  EXPECT_EQ(doc["window"], "quiet");  // the manifest's window

  Answer now = call("save_mission", {{"text", "Tidy the inbox"}, {"window", "now"}});
  ASSERT_TRUE(now.resolved) << now.error;
  EXPECT_EQ(json::parse(read_file(file))["window"], "now");
}

TEST_F(EngineCommands, ImportsCopyIntoTheToolsFolders) {
  start_engine();
  write_file(box / "skills/tidy-desk/SKILL.md", "# Tidy desk\n");
  write_file(box / "skills/tidy-desk/notes/more.md", "more\n");
  write_file(box / "reviewer.md", "---\nname: reviewer\n---\n");
  const Dirs dirs = engine->dirs();

  Answer skills = call("import_skills", {{"sources", {(box / "skills/tidy-desk").string()}}});
  ASSERT_TRUE(skills.resolved) << skills.error;
  EXPECT_EQ(skills.value, json::array({"tidy-desk (2 file(s))"}));
  EXPECT_EQ(read_file(fs::path(dirs.claude) / "skills/tidy-desk/notes/more.md"), "more\n");

  Answer agents = call("import_agents", {{"sources", {(box / "reviewer.md").string()}}});
  ASSERT_TRUE(agents.resolved) << agents.error;
  EXPECT_EQ(agents.value, json::array({"reviewer.md (1 file(s))"}));
  EXPECT_TRUE(fs::exists(fs::path(dirs.claude) / "agents/reviewer.md"));
  EXPECT_TRUE(fs::exists(fs::path(dirs.home) / ".config/opencode/agent/reviewer.md"));

  const std::string missing = (box / "no-such-skill").string();
  Answer refused = call("import_skills", {{"sources", {missing}}});
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.error, "walk: " + missing + ": No such file or directory (os error 2)");
  Answer none = call("import_agents", {{"sources", json::array()}});
  ASSERT_TRUE(none.resolved) << none.error;
  EXPECT_EQ(none.value, json::array());
}

TEST_F(EngineCommands, LaunchStartsTheInstalledApp) {
  start_engine();
  Answer nothing = call("launch");
  EXPECT_FALSE(nothing.resolved);
  EXPECT_EQ(nothing.error, "Couldn't find the installed app to launch");

  const fs::path app = local() / "Duskharbor/Duskharbor.exe";
  kit.tool_at(app);
  Answer started = call("launch");
  ASSERT_TRUE(started.resolved) << started.error;
  EXPECT_EQ(started.value, app.string());
  ASSERT_TRUE(eventually([&] { return kit.calls("Duskharbor.exe").size() == 1; }));
  EXPECT_EQ(kit.calls("Duskharbor.exe")[0].cwd, app.parent_path().string());
}

// The road of the window's page: boot, prefetch of the recommendation, keys and mission before the
// install, commit, ticks until all-done, then the launch. No key shows in any event.
TEST_F(EngineCommands, ThePageDrivesAWholeInstall) {
  start_engine();
  const std::string key_a = "sk-ant-SECRET-page-1", key_b = "sk-SECRET-page-2";

  Answer boot = call("boot");
  ASSERT_TRUE(boot.resolved) << boot.error;
  std::vector<std::string> chosen;
  for (const auto& c : boot.value["components"])
    if (c["recommended"] == true) chosen.push_back(c["id"]);
  ASSERT_FALSE(chosen.empty());
  ASSERT_TRUE(call("prefetch", {{"ids", chosen}}).resolved);

  Answer keys = call("save_keys", {{"keys", {{"anthropic", key_a}, {"openai", key_b}}}, {"share", true}});
  ASSERT_TRUE(keys.resolved) << keys.error;
  EXPECT_EQ(keys.value, (json{{"deferred", true}, {"log", json::array()}}));
  ASSERT_TRUE(call("save_mission", {{"text", "Summarise the night's logs"}, {"window", "now"}}).resolved);

  Answer committed = call("commit", {{"ids", chosen}, {"modelsDir", nullptr}});
  ASSERT_TRUE(committed.resolved) << committed.error;
  ASSERT_TRUE(eventually([&] { return milestone_seen("all-done"); }, 180s)) << all_events_text();

  Answer snap = call("snapshot");
  ASSERT_TRUE(snap.resolved) << snap.error;
  EXPECT_EQ(snap.value["coreReady"], true);
  for (const auto& c : snap.value["comps"]) {
    const bool picked = std::find(chosen.begin(), chosen.end(), c["id"]) != chosen.end() || c["id"] == "duskharbor";
    EXPECT_EQ(c["phase"], picked ? "done" : "skipped") << c;
  }

  // The keys step of the milestones sealed the keys and gave them to the tools.
  const json store = json::parse(read_file(local() / "com.ostravane.duskharbor/keys.json"));
  EXPECT_TRUE(store["anthropic"].get<std::string>().starts_with("ksbe:v1:"));
  EXPECT_NE(read_file(fs::path(engine->dirs().claude) / "settings.json").find(key_a), std::string::npos);

  const fs::path app = local() / "Duskharbor/Duskharbor.exe";
  kit.tool_at(app);
  Answer launched = call("launch");
  ASSERT_TRUE(launched.resolved) << launched.error;
  EXPECT_EQ(launched.value, app.string());
  ASSERT_TRUE(eventually([&] { return kit.calls("Duskharbor.exe").size() == 1; }));

  // Keys saved once the core is ready are written at once.
  Answer later = call("save_keys", {{"keys", {{"google", "AIza-SECRET-page-3"}}}, {"share", false}});
  ASSERT_TRUE(later.resolved) << later.error;
  EXPECT_EQ(later.value["deferred"], false);
  EXPECT_FALSE(later.value["log"].empty());
  EXPECT_EQ(later.value.dump().find("SECRET"), std::string::npos);

  const std::string events = all_events_text();
  EXPECT_NE(events.find("\"comp\":\"keys\""), std::string::npos);
  EXPECT_EQ(events.find("SECRET"), std::string::npos) << events;
}

}  // namespace
}  // namespace dh::test

// The whole install in the real window: the built program on a private X server, in a sandbox,
// against the demo feed, with autoplay. From boot until every selected file is in place with its
// digest and the done act is on screen; then the page's own close button ends the program with 0.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

#include "e2e/e2e_support.hpp"
#include "install/keystore.hpp"
#include "platform/crypto.hpp"
#include "platform/process.hpp"
#include "shell/page_inspector.hpp"
#include "shell/x_session.hpp"

using namespace dh::test;
using namespace dh::test::e2e;
using namespace dh::test::x;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// What the window installs on its own: the required and recommended components with what they
// require, in manifest order (the order the rig lists installed components in).
std::vector<std::string> preselection(const json& manifest, const json& boot) {
  std::set<std::string> chosen;
  for (const auto& e : boot["components"])
    if (e.value("recommended", false)) chosen.insert(e["id"].get<std::string>());
  for (const auto& c : manifest["components"])
    if (c.value("required", false)) chosen.insert(c["id"].get<std::string>());
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& c : manifest["components"])
      if (chosen.contains(c["id"].get<std::string>()) && c.contains("requires") && c["requires"].is_array())
        for (const auto& r : c["requires"]) grew = chosen.insert(r.get<std::string>()).second || grew;
  }
  std::vector<std::string> out;
  for (const auto& c : manifest["components"])
    if (chosen.contains(c["id"].get<std::string>())) out.push_back(c["id"]);
  return out;
}

// What the page shows, asked through its inspector: the act on screen, and the choice screen with
// its main button given the focus (0.9 s after the screen came in).
std::string act_on(const std::string& act) {
  return fmt::format("document.getElementById({})?.classList.contains('on') === true", js_string(act));
}
const std::string choice_with_focus =
    "document.getElementById('loadout').classList.contains('on') && document.activeElement?.id === 'cta'";
// The control with the keyboard focus: its id, a lane's component, or "(outside)" while the focus
// is outside the page.
const std::string focused = R"((() => {
  if (!document.hasFocus()) return '(outside)';
  const el = document.activeElement;
  return el ? el.id || el.dataset.id || el.tagName : '';
})())";

// The built program with autoplay on a private X server, in the rig's sandbox, its window shown,
// its page open to the test through WebKit's inspector.
struct AutoplayWindow {
  ScratchDir scratch;
  XServer x;
  PageInspector page;
  std::unique_ptr<Child> program;
  std::string window;

  explicit AutoplayWindow(bool autoplay = true) {
    if (!x.ok()) return;
    auto env = window_env(scratch.path() / "home");
    env.push_back(page.env());
    if (autoplay) env.emplace_back("OSTRAVANE_AUTOPLAY", "1");
    program = std::make_unique<Child>(x, DH_SETUP_EXE, std::vector<std::string>{}, env);
    window = wait_window(x, "Duskharbor Setup").value_or("");
  }

  bool shows(const std::string& act, std::chrono::milliseconds limit = patience) { return page.wait_for(act_on(act), limit); }
  // The choice screen with its main button given the focus, however long a loaded machine takes to
  // get there; then the window has the keyboard.
  bool at_choice() {
    return page.wait_for(choice_with_focus, 4min) && x.tool({"xdotool", "windowfocus", "--sync", window}).has_value();
  }
  bool click(const std::string& selector) { return page.click(x, window, selector, patience); }
  bool click_at(const std::pair<int, int>& at) {
    return x.tool({"xdotool", "mousemove", "--window", window, std::to_string(at.first), std::to_string(at.second),
                   "click", "1"})
        .has_value();
  }
  bool key(const std::string& k) { return x.tool({"xdotool", "key", "--clearmodifiers", k}).has_value(); }
  // Text typed in a burst as a password manager sends it: `ms_per_key` 12 is 83 keys a second, 0
  // as fast as the keyboard goes (xdotool presses Shift around each capital and each symbol that
  // needs it).
  bool burst(const std::string& text, int ms_per_key) {
    return x.tool({"xdotool", "windowfocus", "--sync", window}).has_value() &&
           x.tool({"xdotool", "type", "--delay", std::to_string(ms_per_key), "--", text}).has_value();
  }
  bool clear_field(const std::string& field) {
    return key("ctrl+a") && key("BackSpace") &&
           page.wait_for(fmt::format("document.getElementById({}).value === ''", js_string(field)), patience);
  }

  // The field with this id clicked, emptied, and once it has the focus, text typed into it in a
  // burst; then, `pause` after the last key, the button with that id pressed, where it stood
  // before the keys came.
  bool type_and_press(const std::string& field, const std::string& text, int ms_per_key, const std::string& button,
                      std::chrono::milliseconds pause) {
    const auto at = page.middle_of("#" + button, patience);
    if (!at || !click("#" + field) ||
        !page.wait_for(fmt::format("document.activeElement?.id === {}", js_string(field)), patience) ||
        !clear_field(field) || !burst(text, ms_per_key))
      return false;
    std::this_thread::sleep_for(pause);
    return click_at(*at);
  }

  // The page's close button ends the program with 0, and cleanly.
  void close_with_zero() {
    ASSERT_TRUE(click("#win-close"));
    EXPECT_EQ(program->wait_exit(), 0);
    EXPECT_EQ(program->err().find("ERROR: AddressSanitizer"), std::string::npos);
    if (::testing::Test::HasFailure()) std::cerr << "program errors:\n" << program->err() << "\n";
  }
};

// The key store in `dir` opened: provider id -> key; empty while there is none.
std::map<std::string, std::string> open_key_store(const fs::path& dir) {
  std::map<std::string, std::string> out;
  const std::string secret = read_file(dir / "secret.key");
  const json store = json::parse(read_file(dir / "keys.json"), nullptr, false);
  if (secret.size() != 32 || !store.is_object()) return out;
  const auto* key = reinterpret_cast<const std::uint8_t*>(secret.data());
  for (const auto& [id, value] : store.items()) {
    if (!value.is_string() || !value.get<std::string>().starts_with(dh::sealed_prefix)) continue;
    auto blob = dh::platform::base64_decode(value.get<std::string>().substr(dh::sealed_prefix.size()));
    if (!blob || blob->size() < dh::platform::aead_nonce_size + dh::platform::aead_tag_size) continue;
    auto plain = dh::platform::chacha20_poly1305_open(
        std::span(key, 32), std::span(blob->data(), dh::platform::aead_nonce_size),
        std::span(blob->data() + dh::platform::aead_nonce_size, blob->size() - dh::platform::aead_nonce_size));
    if (plain) out[id] = std::string(plain->begin(), plain->end());
  }
  return out;
}

#define REQUIRE_WINDOW(run)                            \
  ASSERT_TRUE((run).x.ok()) << "Xvfb did not start";   \
  ASSERT_FALSE((run).window.empty()) << (run).program->err()

}  // namespace

TEST(WindowInstall, AutoplayFromBootToDoneThenThePageClosesTheWindowWithZero) {
  Rig setup;
  const auto want = preselection(setup.feed().manifest(), boot_record());
  ASSERT_NE(std::find(want.begin(), want.end(), "starter-brain"), want.end());

  AutoplayWindow run;
  REQUIRE_WINDOW(run);

  // The page commits its preselection on its own; every chosen file lands with its digest, and
  // nothing else does.
  EXPECT_TRUE(eventually([&] { return setup.installed_components() == want; }, 4min));
  EXPECT_EQ(setup.installed_components(), want);
  std::size_t partial = 0;
  for (const auto& f : files_under(setup.sandbox()))
    if (f.extension() == ".part") ++partial;
  EXPECT_EQ(partial, 0u);

  // All done without a launch: the page moves on to its done act.
  EXPECT_TRUE(run.shows("done"));
  run.x.screenshot("window-install-done");
  run.close_with_zero();
}

// WebKit's page process ends in the middle of the install (as its own failed checks end it): the
// window loads its page again, the page shows the install that runs (not a new choice, whose
// commit would be refused), follows it to the end, and its close button ends the program with 0.
TEST(WindowInstall, ThePageProcessEndsDuringTheInstallAndThePageComesBackToIt) {
  // Slow enough that the install is still running when the page is back.
  Rig setup(DemoFeedOptions{.unit = 256 * 1024, .rate = 64 * 1024});
  const auto want = preselection(setup.feed().manifest(), boot_record());

  AutoplayWindow run;
  REQUIRE_WINDOW(run);
  const XServer& x = run.x;
  Child& program = *run.program;
  ASSERT_TRUE(run.shows("install", 4min)) << program.err();
  ASSERT_NE(setup.installed_components(), want) << "the install ended before the page's process could";

  std::vector<long> page;
  ASSERT_TRUE(eventually([&] { return (page = descendants_named(program.pid(), "WebKitWebProces")).size() == 1; }));
  x.screenshot("window-install-before-page-ends");
  ASSERT_EQ(::kill(static_cast<pid_t>(page[0]), SIGKILL), 0);
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] {
    return program.err().find("The installer's page stopped: its web process crashed. Loading the page again.") !=
           std::string::npos;
  }));
  // The page that answers now is the new one: it shows the install, in its own process.
  EXPECT_TRUE(run.shows("install"));
  EXPECT_FALSE(run.page.eval(act_on("loadout")) == json(true));
  const auto now_page = descendants_named(program.pid(), "WebKitWebProces");
  EXPECT_TRUE(now_page.size() == 1 && now_page[0] != page[0]);
  const auto back = std::chrono::steady_clock::now() - ended;
  x.screenshot("window-install-page-back");
  std::cerr << "the page showed the install again "
            << std::chrono::duration_cast<std::chrono::milliseconds>(back).count() << " ms after its process ended\n";

  // The page follows the install to its end and closes the program.
  EXPECT_TRUE(eventually([&] { return setup.installed_components() == want; }, 4min));
  EXPECT_TRUE(run.shows("done"));
  x.screenshot("window-install-done-after-page-ended");
  run.close_with_zero();
}

// SIGTERM in the middle of the install is a close of the window: every job is cancelled and the
// program ends at once with 0, as the close does; the partial files stay, and the terminal
// installer's rerun resumes them and completes the same choice.
TEST(WindowInstall, SigtermDuringTheInstallClosesTheWindowAndARerunResumes) {
  Rig setup(DemoFeedOptions{.unit = 256 * 1024, .rate = 64 * 1024});
  const auto want = preselection(setup.feed().manifest(), boot_record());

  AutoplayWindow run;
  REQUIRE_WINDOW(run);
  Child& program = *run.program;
  ASSERT_TRUE(eventually([&] { return partial_bytes(setup.sandbox()) > 0; }, 4min)) << program.err();
  ASSERT_EQ(::kill(static_cast<pid_t>(program.pid()), SIGTERM), 0);
  EXPECT_EQ(program.wait_exit(30s), 0) << program.err();
  EXPECT_EQ(program.err().find("ERROR: AddressSanitizer"), std::string::npos) << program.err();
  const auto partial = partial_files(setup.sandbox());
  ASSERT_FALSE(partial.empty()) << "no partial file kept";
  EXPECT_NE(setup.installed_components(), want);

  setup.feed().server().faults.rate = 0;
  setup.feed().server().clear_log();
  const Ran again = setup.run({"--headless", "--yes", "--no-launch"});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(setup.installed_components(), want);
  EXPECT_TRUE(resumed_any(setup.feed(), partial));
}

// A run killed outright (SIGKILL, a power cut) leaves its elevated step's task file behind: the
// window's start removes it and says so in one line on standard error. A stop signal other than
// the three of a terminal (SIGQUIT, Ctrl-\\) closes the window as they do, with 0.
TEST(WindowInstall, TheStartRemovesAKilledRunsTaskFileAndSigquitClosesTheWindow) {
  Rig setup;
  ScratchDir tmp;
  ScopedEnv tmp_env("TMPDIR", tmp.path().string());
  // A task file as a run writes it, of a process that has ended.
  dh::platform::ProcessSpec ended{"sh", {"-c", "echo $$"}};
  auto ran = dh::platform::run_process(ended, 30s);
  ASSERT_TRUE(ran);
  const fs::path left = tmp / fmt::format("ostravane-task-{}-0000abcd.json", std::stol(ran->out));
  write_file(left, R"({"ops":[{"op":"keys","dir":"/x","owner":null,"keys":{"openai":"sk-SECRET"}}]})");
  ASSERT_EQ(::chmod(left.c_str(), 0600), 0);

  AutoplayWindow run(false);
  REQUIRE_WINDOW(run);
  Child& program = *run.program;
  EXPECT_FALSE(fs::exists(fs::symlink_status(left)));
  EXPECT_NE(program.err().find("Removed the task file of an earlier run that ended before it could remove it (such a "
                               "file holds the keys of an elevated step): " +
                               left.string() + "\n"),
            std::string::npos)
      << program.err();
  ASSERT_EQ(::kill(static_cast<pid_t>(program.pid()), SIGQUIT), 0);
  EXPECT_EQ(program.wait_exit(30s), 0) << program.err();
}

// The page's process ends before the commit, after the user turned a model off: the page comes
// back with the choice the engine kept, so the model stays off and is neither fetched again nor
// installed. Driven from the keyboard, the way a user without a mouse does it.
TEST(WindowInstall, APageLoadedAgainBeforeTheCommitKeepsWhatTheUserTurnedOff) {
  Rig setup(DemoFeedOptions{.unit = 256 * 1024, .rate = 256 * 1024});
  auto want = preselection(setup.feed().manifest(), boot_record());
  ASSERT_NE(std::find(want.begin(), want.end(), "voice-pack"), want.end());
  std::erase(want, std::string("voice-pack"));

  AutoplayWindow run(false);
  REQUIRE_WINDOW(run);
  const XServer& x = run.x;
  Child& program = *run.program;
  ASSERT_TRUE(run.at_choice()) << program.err();
  x.screenshot("window-choice-before");
  // From the main button back to the last lane, the voice pack's, and Enter turns it off. Past the
  // window's buttons the focus leaves the web view and comes back to its last control through the
  // toolkit: each key waits for the one before to have landed.
  std::string at = run.page.eval(focused).value_or(json("")).get<std::string>();
  for (int keys = 0; at != "voice-pack"; ++keys) {
    ASSERT_LT(keys, 12) << "the focus did not reach the voice pack's lane; it is on " << at;
    ASSERT_TRUE(run.key("shift+Tab"));
    const std::string before = at;
    ASSERT_TRUE(eventually([&] {
      at = run.page.eval(focused).value_or(json(before)).get<std::string>();
      return at != before && at != "(outside)";
    })) << "the focus stayed on " << before;
  }
  ASSERT_TRUE(run.key("Return"));
  ASSERT_TRUE(run.page.wait_for("document.querySelector('.lane[data-id=\"voice-pack\"]').classList.contains('off')", patience));
  // Deselected, whatever it had downloaded is gone: its downloads were stopped.
  std::set<std::string> voice;
  for (const auto& a : setup.feed().artifacts())
    if (a.component == "voice-pack") voice.insert(a.file);
  auto voice_on_disk = [&] {
    for (const auto& f : files_under(setup.sandbox()))
      for (const auto& v : voice)
        if (f.filename().string().starts_with(v)) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return !voice_on_disk(); })) << "the voice pack's files stayed";
  x.screenshot("window-choice-voice-off");
  setup.feed().server().clear_log();

  std::vector<long> page;
  ASSERT_TRUE(eventually([&] { return (page = descendants_named(program.pid(), "WebKitWebProces")).size() == 1; }));
  ASSERT_EQ(::kill(static_cast<pid_t>(page[0]), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    return program.err().find("The installer's page stopped: its web process crashed. Loading the page again.") !=
           std::string::npos;
  }));
  ASSERT_TRUE(run.at_choice()) << program.err();
  EXPECT_EQ(run.page.eval("document.querySelector('.lane[data-id=\"voice-pack\"]').classList.contains('off')"), json(true));
  x.screenshot("window-choice-after-page-ended");
  ASSERT_TRUE(run.key("Return"));

  EXPECT_TRUE(run.shows("done", 4min)) << program.err();
  x.screenshot("window-choice-kept-done");
  EXPECT_EQ(setup.installed_components(), want);
  for (const auto& s : setup.feed().server().served())
    EXPECT_FALSE(s.method == "GET" && voice.contains(s.name)) << s.name << " was fetched again";
  run.close_with_zero();
}

// What a password manager types: keys of the real shape (mixed case, digits, "-" and "_", doubled
// letters), and missions with capitals and symbols that need Shift.
const std::string anthropic_key = "sk-ant-api03-Xq7_KmZZ2-bWvR9tLpN4sHdYc8Ef__Gj3UaXo1MnB6wKqqT";
const std::string openai_key = "sk-proj-T3BlbkFJ_aa9QxWWz-Lm2PpRt7YuIo0KkJhGf-Dd4SsNnMm8";
const std::string first_mission = "Tidy the LOGS in ~/Src/api_v2 & ship 3 PRs (#41, #42) by 7:30!";
const std::string second_mission = "Ask Q: \"WHY is CI red?\" -> Fix it @ 06:00 + 100% green; no {TODO}s.";

// Keys and a mission typed in a burst while the install runs and another process keeps a core
// busy, saved at once after the last key and 0.3 s after it: the whole text is what is saved,
// each time.
TEST(WindowInstall, KeysAndAMissionTypedInABurstAreSavedWhole) {
  // The core lands in moments, the models come slowly (for minutes): the stage draws the install
  // throughout.
  Rig setup(DemoFeedOptions{.unit = 64 * 1024, .background_scale = 100, .rate = 64 * 1024});
  AutoplayWindow run(false);
  REQUIRE_WINDOW(run);
  const XServer& x = run.x;
  Child& program = *run.program;
  ASSERT_TRUE(run.at_choice()) << program.err();
  ASSERT_TRUE(run.key("Return"));
  // The core in place and the page told: keys are sealed at once from then on.
  ASSERT_TRUE(eventually([&] {
    auto done = setup.installed_components();
    return std::find(done.begin(), done.end(), "memory-index") != done.end() &&
           std::find(done.begin(), done.end(), "duskharbor") != done.end();
  }, 4min)) << program.err();
  ASSERT_TRUE(run.page.wait_for("document.getElementById('ready').classList.contains('on')", patience));
  x.screenshot("window-typing-install");
  Spinner load;
  ASSERT_TRUE(load.ok());

  ASSERT_TRUE(run.click(".tab[data-tab=\"keys\"]"));
  const auto store = setup.key_store_dir();
  // As fast as the keyboard goes and sealed at once; at 83 keys a second and sealed 0.3 s later.
  using Seal = std::tuple<std::string, std::string, int, std::chrono::milliseconds>;
  for (const auto& [provider, key, ms_per_key, pause] :
       {Seal{"anthropic", anthropic_key, 0, 0ms}, Seal{"openai", openai_key, 12, 300ms}}) {
    SCOPED_TRACE(fmt::format("{} sealed {} ms after the last key", provider, pause.count()));
    ASSERT_TRUE(run.type_and_press(fmt::format("key-{}", provider), key, ms_per_key, "keys-go", pause));
    EXPECT_TRUE(eventually([&] { return open_key_store(store).contains(provider); }, patience));
    EXPECT_EQ(open_key_store(store)[provider], key);
    // The note the seal leaves raises the card, and the button with it, before the next one.
    ASSERT_TRUE(run.page.wait_for("!document.getElementById('keys-note').classList.contains('hidden')", patience));
  }
  x.screenshot("window-typing-keys-sealed");

  ASSERT_TRUE(run.click(".tab[data-tab=\"mission\"]"));
  std::string saved;
  auto mission_saved = [&] {
    for (const auto& f : files_under(setup.sandbox()))
      if (f.filename() == "first-mission.json") {
        const json j = json::parse(read_file(f), nullptr, false);
        return j.is_object() ? j.value("mission", "") : std::string();
      }
    return std::string();
  };
  using Save = std::tuple<std::string, int, std::chrono::milliseconds>;
  for (const auto& [mission, ms_per_key, pause] : {Save{first_mission, 0, 0ms}, Save{second_mission, 12, 300ms}}) {
    SCOPED_TRACE(fmt::format("mission saved {} ms after the last key", pause.count()));
    const std::string before = saved;
    ASSERT_TRUE(run.type_and_press("mission", mission, ms_per_key, "mission-go", pause));
    EXPECT_TRUE(eventually([&] { return (saved = mission_saved()) != before && !saved.empty(); }, patience));
    EXPECT_EQ(saved, mission);
    ASSERT_TRUE(run.page.wait_for("!document.getElementById('mission-note').classList.contains('hidden')", patience));
  }
  x.screenshot("window-typing-mission-queued");
  EXPECT_EQ(program.err().find("ERROR: AddressSanitizer"), std::string::npos) << program.err();
}

// A models folder with capitals and symbols typed into the drawer as fast as the keyboard goes (its
// field cleared first) while another process keeps a core busy, Done clicked at once after the
// last key and Install 0.3 s after it: the models go to the whole folder typed, and nowhere else.
TEST(WindowInstall, AModelsFolderTypedInABurstIntoTheDrawerIsWhereTheModelsGo) {
  Rig setup;
  const auto want = preselection(setup.feed().manifest(), boot_record());
  AutoplayWindow run(false);
  REQUIRE_WINDOW(run);
  const XServer& x = run.x;
  Child& program = *run.program;
  const fs::path folder = setup.sandbox() / "Typed In A Burst" / "Models_Folder@Home+Q3.v2-AbCdEfGhIjKl-0123456789-XyZ";
  ASSERT_GE(folder.string().size(), 70u);

  ASSERT_TRUE(run.at_choice()) << program.err();
  const auto install = run.page.middle_of("#cta", patience);
  ASSERT_TRUE(install);
  ASSERT_TRUE(run.click("#customize"));
  ASSERT_TRUE(run.click("#models-dir"));
  ASSERT_TRUE(run.page.wait_for("document.activeElement?.id === 'models-dir'", patience));
  const auto done = run.page.middle_of("#drawer-done", patience);
  ASSERT_TRUE(done);
  {
    Spinner load;
    ASSERT_TRUE(load.ok());
    ASSERT_TRUE(run.clear_field("models-dir"));
    ASSERT_TRUE(run.burst(folder.string(), 0));
    ASSERT_TRUE(run.click_at(*done));
    std::this_thread::sleep_for(300ms);  // the user's pause between the two clicks
    ASSERT_TRUE(run.click_at(*install));
    ASSERT_TRUE(run.shows("install")) << program.err();
  }
  x.screenshot("window-folder-typed-install");

  // Every model lands whole in the folder typed; none in the default one, none anywhere else.
  std::vector<DemoArtifact> models;
  for (const auto& a : setup.feed().artifacts())
    if (a.component != "duskharbor" && std::find(want.begin(), want.end(), a.component) != want.end())
      models.push_back(a);
  ASSERT_FALSE(models.empty());
  ASSERT_TRUE(run.shows("done", 4min)) << program.err();
  for (const auto& a : models) EXPECT_EQ(file_sha256(folder / a.file), a.sha256) << a.file << " is not in " << folder;
  for (const auto& f : files_under(setup.sandbox())) {
    for (const auto& a : models) {
      if (f.filename() == a.file) {
        EXPECT_EQ(f.parent_path(), folder) << f;
      }
    }
  }
  x.screenshot("window-folder-typed-done");
  run.close_with_zero();
}

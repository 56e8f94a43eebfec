// The whole install in the real window: the built program on a private X server, in a sandbox,
// against the demo feed, with autoplay. From boot until every selected file is in place with its
// digest and the done act is on screen; then the page's own close button ends the program with 0.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

#include "e2e/e2e_support.hpp"
#include "install/keystore.hpp"
#include "platform/crypto.hpp"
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

// Pixels brighter than 70% grey in a box of a screenshot: a line of the page's text there lights
// hundreds, the dimmed stars behind the column none.
long lit_pixels(const XServer& x, const fs::path& shot, int left, int top, int width, int height) {
  auto out = x.tool({"convert", shot.string(), "-crop", fmt::format("{}x{}+{}+{}", width, height, left, top), "+repage",
                     "-colorspace", "Gray", "-threshold", "70%", "-format", "%[fx:round(mean*w*h)]", "info:"});
  return out ? std::stol(*out) : -1;
}

// The done act by its look: its content sits in the middle of the text column, so the column's
// top, where the install act has its title, is dark while the middle shows the headline (a page
// that has not drawn yet is dark in both).
bool shows_done_act(const XServer& x, const std::string& window, const fs::path& shot) {
  if (!x.tool({"import", "-window", window, shot.string()})) return false;
  const long top = lit_pixels(x, shot, 44, 60, 400, 66);
  const long middle = lit_pixels(x, shot, 44, 190, 400, 160);
  return top >= 0 && top < 20 && middle > 500;
}

// The install act by its look: the status chip in the header (shown from the commit on) and the
// act's title at the top of the text column (the done act has its content lower down, the choice
// screen has no chip).
bool shows_install_act(const XServer& x, const std::string& window, const fs::path& shot) {
  if (!x.tool({"import", "-window", window, shot.string()})) return false;
  const long chip = lit_pixels(x, shot, 980, 10, 120, 24);
  const long top = lit_pixels(x, shot, 44, 60, 400, 66);
  return chip >= 10 && top >= 300;
}

// The choice screen by its look: the headline at the top of the text column and no status chip in
// the header (the intro before it shows neither).
bool shows_choice_screen(const XServer& x, const std::string& window, const fs::path& shot) {
  if (!x.tool({"import", "-window", window, shot.string()})) return false;
  const long chip = lit_pixels(x, shot, 980, 10, 120, 24);
  const long top = lit_pixels(x, shot, 44, 60, 400, 66);
  return chip >= 0 && chip < 10 && top >= 300;
}

// The install act drawn by a live page: two shots in a row both show it, and the stage between
// them moved (a page whose process has ended leaves its last picture standing).
bool shows_live_install_act(const XServer& x, const std::string& window, const fs::path& dir) {
  const fs::path a = dir / "live-a.png", b = dir / "live-b.png";
  if (!shows_install_act(x, window, a) || !shows_install_act(x, window, b)) return false;
  auto moved = x.tool({"sh", "-c", fmt::format("compare -metric AE -crop 700x600+480+100 '{}' '{}' null: 2>&1; true",
                                               a.string(), b.string())});
  return moved && !moved->empty() && std::isdigit(static_cast<unsigned char>(moved->front())) && std::stod(*moved) > 20;
}

// The page's own close button: the header's last button, 26 px in from the right edge.
void press_close(const XServer& x, const std::string& window) {
  auto g = geometry(x, window);
  ASSERT_TRUE(g);
  ASSERT_TRUE(x.tool({"xdotool", "mousemove", "--window", window, std::to_string(g->width - 26), "22", "click", "1"}));
}

// The built program with autoplay on a private X server, in the rig's sandbox, its window shown.
struct AutoplayWindow {
  ScratchDir scratch;
  XServer x;
  std::unique_ptr<Child> program;
  std::string window;

  explicit AutoplayWindow(bool autoplay = true) {
    if (!x.ok()) return;
    auto env = window_env(scratch.path() / "home");
    if (autoplay) env.emplace_back("OSTRAVANE_AUTOPLAY", "1");
    program = std::make_unique<Child>(x, DH_SETUP_EXE, std::vector<std::string>{}, env);
    window = wait_window(x, "Duskharbor Setup").value_or("");
  }

  // The page's close button ends the program with 0, and cleanly.
  void close_with_zero() {
    press_close(x, window);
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
  EXPECT_TRUE(eventually([&] { return shows_done_act(run.x, run.window, run.scratch.path() / "probe.png"); }));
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
  const std::string& w = run.window;
  Child& program = *run.program;
  const fs::path probe = run.scratch.path() / "probe.png";
  ASSERT_TRUE(eventually([&] { return shows_install_act(x, w, probe); }, 4min)) << program.err();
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
  EXPECT_TRUE(eventually([&] { return shows_live_install_act(x, w, run.scratch.path()); }));
  const auto back = std::chrono::steady_clock::now() - ended;
  x.screenshot("window-install-page-back");
  std::cerr << "the page showed the install again "
            << std::chrono::duration_cast<std::chrono::milliseconds>(back).count() << " ms after its process ended\n";

  // The page follows the install to its end and closes the program.
  EXPECT_TRUE(eventually([&] { return setup.installed_components() == want; }, 4min));
  EXPECT_TRUE(eventually([&] { return shows_done_act(x, w, probe); }));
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
  auto key = [&](const std::string& k) { ASSERT_TRUE(x.tool({"xdotool", "key", "--clearmodifiers", k})); };
  // The choice screen, its main button with the focus (0.9 s after the screen came in), however
  // long a loaded machine takes to get there.
  auto await_loadout = [&] {
    ASSERT_TRUE(eventually([&] { return !setup.feed().server().served().empty(); }, 4min)) << program.err();
    ASSERT_TRUE(eventually([&] { return shows_choice_screen(x, run.window, run.scratch.path() / "probe.png"); }, 2min))
        << program.err();
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(x.tool({"xdotool", "windowfocus", "--sync", run.window}));
  };
  await_loadout();
  x.screenshot("window-choice-before");
  // From the main button back past the window's two buttons to the last lane, the voice pack's,
  // and Enter turns it off. Past the first button the focus leaves the web view and comes back to
  // its last control through the toolkit: each key waits for the one before to have landed.
  for (int i = 0; i < 3; ++i) {
    key("shift+Tab");
    std::this_thread::sleep_for(500ms);
  }
  key("Return");
  std::set<std::string> voice;
  for (const auto& a : setup.feed().artifacts())
    if (a.component == "voice-pack") voice.insert(a.file);
  std::this_thread::sleep_for(1500ms);  // deselected, its files removed after 0.8 s
  x.screenshot("window-choice-voice-off");
  setup.feed().server().clear_log();

  std::vector<long> page;
  ASSERT_TRUE(eventually([&] { return (page = descendants_named(program.pid(), "WebKitWebProces")).size() == 1; }));
  ASSERT_EQ(::kill(static_cast<pid_t>(page[0]), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    return program.err().find("The installer's page stopped: its web process crashed. Loading the page again.") !=
           std::string::npos;
  }));
  await_loadout();
  x.screenshot("window-choice-after-page-ended");
  key("Return");

  EXPECT_TRUE(eventually([&] { return shows_done_act(x, run.window, run.scratch.path() / "probe.png"); }, 4min))
      << program.err();
  x.screenshot("window-choice-kept-done");
  EXPECT_EQ(setup.installed_components(), want);
  for (const auto& s : setup.feed().server().served())
    EXPECT_FALSE(s.method == "GET" && voice.contains(s.name)) << s.name << " was fetched again";
  run.close_with_zero();
}

// Keys and a mission typed in a burst (83 keys a second, as a password manager sends them) while the
// install runs, saved 0.3 s after the last key: the whole text is what is saved.
TEST(WindowInstall, KeysAndAMissionTypedInABurstAreSavedWhole) {
  // The core lands in moments, the models come slowly: the stage draws the install throughout.
  Rig setup(DemoFeedOptions{.unit = 64 * 1024, .background_scale = 400, .rate = 256 * 1024});
  AutoplayWindow run(false);
  REQUIRE_WINDOW(run);
  const XServer& x = run.x;
  Child& program = *run.program;
  ASSERT_TRUE(eventually([&] { return !setup.feed().server().served().empty(); }, 4min)) << program.err();
  ASSERT_TRUE(eventually([&] { return shows_choice_screen(x, run.window, run.scratch.path() / "probe.png"); }, 2min))
      << program.err();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(x.tool({"xdotool", "windowfocus", "--sync", run.window}));
  ASSERT_TRUE(x.tool({"xdotool", "key", "Return"}));
  // The core in place: keys are sealed at once from then on.
  ASSERT_TRUE(eventually([&] {
    auto done = setup.installed_components();
    return std::find(done.begin(), done.end(), "memory-index") != done.end() &&
           std::find(done.begin(), done.end(), "duskharbor") != done.end();
  }, 4min)) << program.err();
  std::this_thread::sleep_for(3s);
  x.screenshot("window-typing-install");

  // The engage card stands on the window's foot (1180 × 720): its controls, the panes as they are
  // here, the keys pane without a note, the mission pane with the keys' one-line note above.
  auto click = [&](int px, int py) {
    ASSERT_TRUE(x.tool({"xdotool", "mousemove", "--window", run.window, std::to_string(px), std::to_string(py), "click", "1"}));
  };
  auto burst = [&](const std::string& text) {
    ASSERT_TRUE(x.tool({"xdotool", "windowfocus", "--sync", run.window}));
    ASSERT_TRUE(x.tool({"xdotool", "type", "--delay", "12", "--", text}));
    std::this_thread::sleep_for(300ms);
  };
  const std::string key = "sk-ant-api03-BURSTtyped0123456789abcdefg";
  const std::string mission = "Tidy the logs BURSTtyped0123456789abcdef";
  ASSERT_EQ(key.size(), 40u);
  ASSERT_EQ(mission.size(), 40u);
  click(183, 436);  // the Keys tab
  std::this_thread::sleep_for(1s);
  click(300, 435);  // the Anthropic field
  std::this_thread::sleep_for(300ms);
  burst(key);
  click(407, 608);  // Seal keys
  EXPECT_TRUE(eventually([&] { return open_key_store(setup.key_store_dir()).contains("anthropic"); }, 20s));
  EXPECT_EQ(open_key_store(setup.key_store_dir())["anthropic"], key);
  x.screenshot("window-typing-keys-sealed");

  std::this_thread::sleep_for(1500ms);
  click(103, 356);  // the First night tab, above the keys' note
  std::this_thread::sleep_for(1s);
  click(251, 519);  // the mission field
  std::this_thread::sleep_for(300ms);
  burst(mission);
  click(379, 609);  // Queue my first night
  fs::path file;
  EXPECT_TRUE(eventually([&] {
    for (const auto& f : files_under(setup.sandbox()))
      if (f.filename() == "first-mission.json") file = f;
    return !file.empty() && json::parse(read_file(file), nullptr, false).is_object();
  }, 20s));
  const json saved = json::parse(read_file(file), nullptr, false);
  EXPECT_EQ(saved.is_object() ? saved.value("mission", "") : "", mission);
  x.screenshot("window-typing-mission-queued");
  EXPECT_EQ(program.err().find("ERROR: AddressSanitizer"), std::string::npos) << program.err();
}

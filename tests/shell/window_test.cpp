// The shell in a real X server: the fixture site's pages drive it through the global object
// (tests/shell/fixtures/site/app.js) and report what they saw.
#include <gtest/gtest.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "shell/x_session.hpp"
#include "support/http_server.hpp"
#include "support/scratch.hpp"

namespace {

using namespace dh::test;
using namespace dh::test::x;
using nlohmann::json;
namespace fs = std::filesystem;

struct Host {
  ScratchDir home;
  XServer x;
  std::unique_ptr<Child> child;

  explicit Host(const std::vector<std::string>& args) {
    if (x.ok()) child = std::make_unique<Child>(x, DH_SHELL_HOST, args, window_env(home.path()));
  }
  ~Host() {
    if (::testing::Test::HasFailure() && child) {
      std::cerr << "shell host output:\n";
      for (const auto& l : child->lines()) std::cerr << "  " << l << "\n";
      std::cerr << "shell host errors:\n" << child->err() << "\n";
    }
  }
  // The page's next report whose JSON satisfies `match`.
  json report(const std::function<bool(const json&)>& match = {}) {
    auto line = child->wait_line("REPORT ", patience, [&](const std::string& l) {
      auto j = json::parse(report_json(l), nullptr, false);
      return !j.is_discarded() && (!match || match(j));
    });
    EXPECT_TRUE(line) << "no report; stderr:\n" << child->err();
    return line ? json::parse(report_json(*line)) : json();
  }
  json step(const std::string& name) {
    return report([&](const json& j) { return j.value("step", "") == name; });
  }
  std::string window() {
    auto id = wait_window(x, "Duskharbor Setup");
    EXPECT_TRUE(id);
    return id.value_or("");
  }
};

std::string size_text(const XServer& x, const std::string& w) {
  auto g = geometry(x, w);
  return g ? std::to_string(g->width) + "x" + std::to_string(g->height) + "+" + std::to_string(g->x) + "+" +
                 std::to_string(g->y)
           : "no window";
}

#define REQUIRE_HOST(h) \
  ASSERT_TRUE((h).x.ok()) << "Xvfb did not start"; \
  ASSERT_TRUE((h).child)

TEST(ShellWindow, PolicyServingAndCalls) {
  Host h({"basics"});
  REQUIRE_HOST(h);
  json r = h.report();
  h.x.screenshot("basics");
  EXPECT_FALSE(r.contains("error")) << r.dump();
  // The global object, frozen and not replaceable; the modules load.
  EXPECT_EQ(r["global"], true);
  EXPECT_EQ(r["replaceable"], true);
  EXPECT_EQ(r["modules"], true);
  // The policy: the document's own inline script (hashed at build time) runs; a script added
  // later, an inline handler and eval do not.
  EXPECT_EQ(r["inlineStatic"], true);
  EXPECT_EQ(r["inlineDynamic"], false);
  EXPECT_EQ(r["handlerRan"], false);
  EXPECT_EQ(r["evalRan"], false);
  EXPECT_EQ(r["evalError"], "EvalError");
  // Served with the right types (a style sheet or module of the wrong type would not apply).
  EXPECT_EQ(r["style"], "rgb(40, 60, 80)");
  EXPECT_EQ(r["image"], 2);
  // Frames: the policy stops a page of the shell's own origin from loading in one; a frame that
  // needs no load has no global object, and calls from it, or any post without the page script's
  // call key, are refused without running.
  EXPECT_EQ(r["frameViolation"], "frame-src");
  EXPECT_NE(r["frameTitle"], "Shell fixture");
  EXPECT_EQ(r["frameGlobal"], "undefined");
  EXPECT_EQ(r["framePost"]["ok"], false) << r["framePost"].dump();
  EXPECT_EQ(r["rawPost"], (json{{"ok", false}, {"value", "refused"}}));
  for (const auto& l : h.child->lines()) EXPECT_EQ(l.find("from-"), std::string::npos) << l;
  // Arguments that cannot be read still get an answer, naming the command and the reason only.
  EXPECT_EQ(r["surrogate"], (json{{"ok", false},
                                  {"value", "command save_keys: the arguments cannot be read: a text in them holds a "
                                            "lone surrogate, which is not valid Unicode"}}));
  // Calls: values round-trip, rejections are plain texts, the shell's own refusals.
  EXPECT_EQ(r["echoSame"], true) << r["echo"].dump();
  EXPECT_EQ(r["fail"], (json{{"ok", false}, {"value", "boom"}}));
  EXPECT_EQ(r["failType"], "string");
  EXPECT_EQ(r["notFound"], (json{{"ok", false}, {"value", "Command nope not found"}}));
  EXPECT_EQ(r["notFoundPiped"], (json{{"ok", false}, {"value", "Command plugin|nope not found"}}));
  EXPECT_EQ(r["aclSetSize"], (json{{"ok", false}, {"value", "Command window|set_size not allowed by ACL"}}));
  EXPECT_EQ(r["aclApp"], (json{{"ok", false}, {"value", "Command app|version not allowed by ACL"}}));
  EXPECT_EQ(r["aclUnknownOp"], (json{{"ok", false}, {"value", "Command window|frobnicate not allowed by ACL"}}));
  EXPECT_EQ(r["aclSave"], (json{{"ok", false}, {"value", "Command dialog|save not allowed by ACL"}}));
  EXPECT_EQ(r["aclMessage"], (json{{"ok", false}, {"value", "Command dialog|message not allowed by ACL"}}));
  EXPECT_EQ(r["badArgs"]["ok"], false);
  EXPECT_EQ(r["badEvent"]["ok"], false);
  // Answers come as they are ready, not in the order of the calls.
  EXPECT_EQ(r["order"], (json{"quick", "late"}));
  EXPECT_EQ(r["current"], "main");
}

// The page is drawn without GL: its process never loads the GL ES library that compositing draws
// with (software GL on a machine without a GPU).
TEST(ShellWindow, ThePageIsDrawnWithoutGL) {
  Host h({"mini"});
  REQUIRE_HOST(h);
  h.step("loaded");
  std::vector<long> page;
  ASSERT_TRUE(eventually([&] { return (page = descendants_named(h.child->pid(), "WebKitWebProces")).size() == 1; }));
  const std::string maps = read_file("/proc/" + std::to_string(page[0]) + "/maps");
  ASSERT_FALSE(maps.empty());
  EXPECT_EQ(maps.find("libGLESv2"), std::string::npos);
}

TEST(ShellWindow, EventsFromSeveralThreadsArriveInOrder) {
  Host h({"events"});
  REQUIRE_HOST(h);
  json r = h.report();
  EXPECT_EQ(r["received"], 1000) << r.dump();
  EXPECT_EQ(r["second"], 1000);
  EXPECT_EQ(r["stopped"], 0);  // ended before the events came
  EXPECT_EQ(r["inOrder"], true);
  EXPECT_EQ(r["names"], true);
  EXPECT_EQ(r["next"], (json{250, 250, 250, 250}));
  EXPECT_EQ(r["end"], (json{{"count", 250}, {"threads", 4}}));
}

TEST(ShellWindow, NavigationToAnotherOriginIsRefused) {
  HttpServer site;
  site.get("/.*", [](const httplib::Request&, httplib::Response& res) { res.set_content("<p>elsewhere</p>", "text/html"); });
  site.start();
  Host h({"navigate", site.url("/page")});
  REQUIRE_HOST(h);
  json r = h.report();
  EXPECT_EQ(r["still"], true) << r.dump();
  EXPECT_EQ(r["popup"], true);
  EXPECT_EQ(site.request_count(), 0u);
}

TEST(ShellWindow, CompactPillAndBackThroughTheWindowOperations) {
  Host h({"mini"});
  REQUIRE_HOST(h);
  h.step("loaded");
  const std::string w = h.window();
  // Created centred at its size on the 1600 × 1000 screen.
  EXPECT_TRUE(settles_at(h.x, w, {(1600 - 1180) / 2, (1000 - 720) / 2, 1180, 720})) << size_text(h.x, w);

  ASSERT_TRUE(h.x.tool({"xdotool", "windowfocus", "--sync", w}));
  ASSERT_TRUE(h.x.tool({"xdotool", "key", "n"}));
  json mini = h.step("mini");
  EXPECT_EQ(mini["on"]["ok"], true) << mini.dump();
  EXPECT_EQ(mini["on"]["value"], (json{{"scale", 1.0}, {"x", 0}, {"y", 0}, {"width", 1600}, {"height", 1000}}));
  EXPECT_TRUE(settles_at(h.x, w, {1600 - 400 - 18, 1000 - 104 - 18, 400, 104})) << size_text(h.x, w);
  // Not resizable: the minimum and maximum are both the pill's size.
  auto hints = h.x.tool({"xprop", "-id", w, "WM_NORMAL_HINTS"});
  ASSERT_TRUE(hints);
  EXPECT_NE(hints->find("minimum size: 400 by 104"), std::string::npos) << *hints;
  EXPECT_NE(hints->find("maximum size: 400 by 104"), std::string::npos) << *hints;
  h.x.screenshot("mini");

  ASSERT_TRUE(h.x.tool({"xdotool", "key", "n"}));
  json normal = h.step("normal");
  EXPECT_EQ(normal["off"]["ok"], true) << normal.dump();
  EXPECT_TRUE(settles_at(h.x, w, {210, 140, 1180, 720})) << size_text(h.x, w);
  hints = h.x.tool({"xprop", "-id", w, "WM_NORMAL_HINTS"});
  ASSERT_TRUE(hints);
  EXPECT_NE(hints->find("minimum size: 940 by 620"), std::string::npos) << *hints;
  EXPECT_EQ(hints->find("maximum size"), std::string::npos) << *hints;
}

// Keys typed in a burst (capitals and symbols with their Shift presses, doubled keys) into a page
// slow to take them, its button clicked at once after the last key: the click goes ahead of the
// keys, and the page, asking for every key the window handed over, then has the whole text.
TEST(ShellWindow, APageThatAsksForTheKeysHasEveryKeyTheWindowHandedOver) {
  Host h({"keys"});
  REQUIRE_HOST(h);
  const json ready = h.step("ready");
  const std::string w = h.window();
  const std::string text = "sk-ant-api03-Xq7_KmZZ2-bWvR9tLpN4__sH";
  ASSERT_TRUE(h.x.tool({"xdotool", "windowfocus", "--sync", w}));
  ASSERT_TRUE(h.x.tool({"xdotool", "type", "--delay", "12", "--", text}));
  ASSERT_TRUE(h.x.tool({"xdotool", "mousemove", "--window", w, std::to_string(ready["button"].value("x", 0)),
                        std::to_string(ready["button"].value("y", 0)), "click", "1"}));
  const json read = h.step("read");
  EXPECT_EQ(read["all"], (json{{"ok", true}, {"value", true}})) << read.dump();
  EXPECT_EQ(read["value"], text) << read.dump();
  EXPECT_EQ(read["marks"], 0) << read.dump();
  std::cerr << "the field held " << read["early"].get<std::string>().size() << " of " << text.size()
            << " characters when the click came\n";
}

TEST(ShellWindow, DragRegionMovesAndBordersResize) {
  Host h({"drag"});
  REQUIRE_HOST(h);
  // Where the page has its header's empty part and its button, in the window.
  const json ready = h.step("ready");
  const int spacer_x = ready["spacer"].value("x", 0), spacer_y = ready["spacer"].value("y", 0);
  const int button_x = ready["button"].value("x", 0), button_y = ready["button"].value("y", 0);
  const std::string w = h.window();
  auto start = geometry(h.x, w);
  ASSERT_TRUE(start);
  auto drag = [&](int from_x, int from_y, int dx, int dy) {
    ASSERT_TRUE(h.x.tool({"xdotool", "mousemove", "--sync", std::to_string(from_x), std::to_string(from_y)}));
    ASSERT_TRUE(h.x.tool({"xdotool", "mousedown", "1"}));
    ASSERT_TRUE(h.x.tool({"xdotool", "mousemove", std::to_string(from_x + dx / 2), std::to_string(from_y + dy / 2)}));
    ASSERT_TRUE(h.x.tool({"xdotool", "mousemove", std::to_string(from_x + dx), std::to_string(from_y + dy)}));
    ASSERT_TRUE(h.x.tool({"xdotool", "mouseup", "1"}));
  };
  // The header's empty part is a drag region: the window follows the pointer.
  drag(start->x + spacer_x, start->y + spacer_y, 100, 50);
  EXPECT_TRUE(eventually([&] {
    auto g = geometry(h.x, w);
    return g && g->x == start->x + 100 && g->y == start->y + 50;
  }, std::chrono::seconds(20)));
  auto moved = geometry(h.x, w);
  ASSERT_TRUE(moved);
  // The button inside it has no marker: it gets the press and the window stays.
  drag(moved->x + button_x, moved->y + button_y, 80, 40);
  // The bottom-right corner resizes; the minimum holds.
  drag(moved->x + moved->width - 3, moved->y + moved->height - 3, 60, 30);
  EXPECT_TRUE(eventually([&] {
    auto g = geometry(h.x, w);
    return g && g->width == 1240 && g->height == 750;
  }, std::chrono::seconds(20))) << size_text(h.x, w);
  auto grown = geometry(h.x, w);
  ASSERT_TRUE(grown);
  drag(grown->x + grown->width - 3, grown->y + grown->height - 3, -600, -400);
  EXPECT_TRUE(eventually([&] {
    auto g = geometry(h.x, w);
    return g && g->width == 940 && g->height == 620;
  }, std::chrono::seconds(20))) << size_text(h.x, w);
  auto after = geometry(h.x, w);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->x, moved->x);
  EXPECT_EQ(after->y, moved->y);
  h.x.screenshot("drag");
  ASSERT_TRUE(h.x.tool({"xdotool", "windowfocus", "--sync", w}));
  ASSERT_TRUE(h.x.tool({"xdotool", "key", "n"}));
  json b = h.step("button");
  EXPECT_EQ(b["presses"], 1);
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The page's process ends (killed here, as WebKit's own failed checks end it): the page comes
// back in a fresh process, with the reason on standard error, a few times; then no more.
TEST(ShellWindow, APageWhoseProcessEndsIsShownAgainAFewTimesThenGivenUp) {
  Host h({"reload"});
  REQUIRE_HOST(h);
  const std::string again = "The installer's page stopped: its web process crashed. Loading the page again.";
  std::vector<long> killed;
  for (int n = 1; n <= 4; ++n) {
    json r = h.report([&](const json& j) { return j.value("step", "") == "loaded" && j.value("load", 0) == n; });
    ASSERT_EQ(r.value("load", 0), n) << "page " << n << " did not show";
    long pid = -1;
    ASSERT_TRUE(eventually([&] {
      auto ps = descendants_named(h.child->pid(), "WebKitWebProces");
      if (ps.size() != 1 || std::find(killed.begin(), killed.end(), ps[0]) != killed.end()) return false;
      pid = ps[0];
      return true;
    })) << "no page process for page " << n;
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    killed.push_back(pid);
    if (n <= 3) {
      EXPECT_TRUE(eventually([&] { return count_of(h.child->err(), again) == static_cast<std::size_t>(n); }));
    }
  }
  EXPECT_TRUE(eventually([&] {
    return h.child->err().find("The installer's page stopped: its web process crashed, 4 times within 2 minutes. "
                               "It is not loaded again; close the window to end the installer.") != std::string::npos;
  })) << h.child->err();
  EXPECT_EQ(count_of(h.child->err(), again), 3u);
  // No fifth page and no process for one; the window has its system frame back and still closes.
  EXPECT_TRUE(descendants_named(h.child->pid(), "WebKitWebProces").empty());
  for (const auto& l : h.child->lines()) EXPECT_EQ(l.find("\"load\":5"), std::string::npos) << l;
  const std::string w = h.window();
  auto motif = h.x.tool({"xprop", "-id", w, "_MOTIF_WM_HINTS"});
  // The hints no longer ask for no decorations (flags 0x2 with decorations 0x0).
  EXPECT_TRUE(motif && motif->find("= 0x2, 0x0, 0x0") == std::string::npos) << motif.value_or("no hints");
  // The window says in its own words why, what becomes of the install and how to close: lines of
  // light text where the page was (a page that is gone leaves the window dark).
  auto g = geometry(h.x, w);
  ASSERT_TRUE(g);
  EXPECT_TRUE(eventually([&] {
    const auto shot = h.x.screenshot("page-stopped-notice");
    auto lit = h.x.tool({"/usr/bin/convert", shot.string(), "-crop",
                         fmt::format("{}x{}+{}+{}", g->width, g->height, g->x, g->y), "+repage", "-colorspace", "Gray",
                         "-threshold", "60%", "-format", "%[fx:round(mean*w*h)]", "info:"});
    return lit && std::stol(*lit) > 2000;
  })) << "no notice in the window";
  // Its Close button has the keyboard: Enter ends the program.
  ASSERT_TRUE(h.x.tool({"xdotool", "windowfocus", "--sync", w}));
  ASSERT_TRUE(h.x.tool({"xdotool", "key", "Return"}));
  EXPECT_EQ(h.child->wait_exit(), 0);
  EXPECT_TRUE(h.child->wait_line("EVENT main close-requested", std::chrono::seconds(1)));
}

// The viewable windows on the screen other than `main` (the program's popup menus), with where
// they are; the toolkit's own small windows off the screen left out.
std::vector<Geometry> popups(const XServer& x, const std::string& main) {
  std::vector<Geometry> out;
  auto tree = x.tool({"xwininfo", "-root", "-children"});
  if (!tree) return out;
  std::istringstream in(*tree);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("0x");
    if (at == std::string::npos || line.find_first_not_of(' ') != at) continue;
    const std::string id = line.substr(at, line.find(' ', at) - at);
    if (std::stoul(id, nullptr, 16) == std::stoul(main)) continue;
    auto info = x.tool({"xwininfo", "-id", id});
    if (!info || info->find("IsViewable") == std::string::npos) continue;
    if (auto g = geometry(x, id); g && g->x >= 0 && g->y >= 0 && g->width > 20 && g->height > 20) out.push_back(*g);
  }
  return out;
}

// Navigation (back, forward, stop, reload) has no place in an installer's page: the page's own
// background offers no menu, while a text field keeps its editing entries.
TEST(ShellWindow, TheContextMenuKeepsOnlyTheEditingEntriesOfTextFields) {
  Host h({"menu"});
  REQUIRE_HOST(h);
  // Where the page has its text field and its plain background, in the window.
  const json menu = h.step("menu");
  const std::string w = h.window();
  auto g = geometry(h.x, w);
  ASSERT_TRUE(g);
  auto right_click = [&](int x, int y) {
    ASSERT_TRUE(h.x.tool({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "3"}));
  };
  const int fx = g->x + menu["field"].value("x", 0), fy = g->y + menu["field"].value("y", 0);
  auto menu_at_field = [&] {
    auto p = popups(h.x, w);
    return p.size() == 1 && std::abs(p[0].x - fx) <= 8 && std::abs(p[0].y - fy) <= 8;
  };
  right_click(fx, fy);
  ASSERT_TRUE(eventually(menu_at_field)) << "no menu in the text field";
  EXPECT_GT(popups(h.x, w)[0].height, 100);  // cut, copy, paste, delete, select all and more
  h.x.screenshot("context-menu-field");
  ASSERT_TRUE(h.x.tool({"xdotool", "key", "Escape"}));
  ASSERT_TRUE(eventually([&] { return popups(h.x, w).empty(); }));
  // On the background: no menu. Had one opened, it would take the next press to close itself, and
  // the field's menu would not come.
  right_click(g->x + menu["background"].value("x", 0), g->y + menu["background"].value("y", 0));
  right_click(fx, fy);
  EXPECT_TRUE(eventually(menu_at_field)) << popups(h.x, w).size() << " menus";
}

// A close is never refused, also while the page's folder picker is open (it holds the input, and
// the toolkit would drop the window's close request): the picker goes, then the window, and the
// program ends with 0. SIGTERM, SIGINT, SIGHUP (the terminal it was started from closed) and the
// other stop signals (Ctrl-\'s SIGQUIT; SIGUSR1, which the web view's script engine would take
// for its own, were it not told to use another; a real-time one ...) are such a close request.
TEST(ShellWindow, ACloseWhileThePickerIsOpenClosesThePickerAndTheWindow) {
  struct Case {
    const char* name;
    int signal;  // 0: the window manager's close of the window
  };
  for (const Case& c : {Case{"close request", 0}, Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT},
                        Case{"SIGHUP", SIGHUP}, Case{"SIGQUIT", SIGQUIT}, Case{"SIGUSR1", SIGUSR1},
                        Case{"SIGRTMIN", SIGRTMIN}}) {
    SCOPED_TRACE(c.name);
    Host h({"dialog", ""});
    REQUIRE_HOST(h);
    const std::string w = h.window();
    ASSERT_TRUE(wait_window(h.x, "Pick a folder")) << "no picker";
    if (c.signal)
      ASSERT_EQ(::kill(static_cast<pid_t>(h.child->pid()), c.signal), 0);
    else
      ASSERT_TRUE(h.x.tool({DH_X_CLOSE, w}));
    EXPECT_EQ(h.child->wait_exit(std::chrono::seconds(20)), 0);
    EXPECT_TRUE(h.child->wait_line("EVENT main close-requested", std::chrono::seconds(1)));
    EXPECT_TRUE(h.child->wait_line("EXIT", std::chrono::seconds(1)));
    // The picker's call was answered before the page went: with nothing picked.
    for (const auto& l : h.child->lines()) EXPECT_EQ(l.find("\"step\":\"files\""), std::string::npos) << l;
  }
}

// The installer keeps nothing of the user's between runs: what was picked in the folder and file
// pickers is not added to the desktop's list of recently used files, and the user's own entries
// in it stay.
TEST(ShellWindow, WhatThePickersPickedLeavesNoTraceInTheRecentFiles) {
  ScratchDir picks;
  fs::create_directories(picks / "models");
  write_file(picks / "notes.txt", "notes");
  Host h({"dialog", picks.path().string()});
  REQUIRE_HOST(h);
  const fs::path recent = h.home.path() / "data" / "recently-used.xbel";
  const std::string own = "file:///home/someone/letter.odt";
  // Today's: the toolkit drops entries older than a month whenever it writes the list.
  const std::string today = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::time(nullptr)));
  fs::create_directories(recent.parent_path());
  write_file(recent, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xbel version=\"1.0\" "
                     "xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\" "
                     "xmlns:mime=\"http://www.freedesktop.org/standards/shared-mime-info\">\n  <bookmark href=\"" +
                         own + "\" added=\"" + today + "\" modified=\"" + today + "\" visited=\"" + today + "\">\n    <info><metadata owner=\"http://freedesktop.org\">"
                         "<mime:mime-type type=\"application/vnd.oasis.opendocument.text\"/><bookmark:applications>"
                         "<bookmark:application name=\"writer\" exec=\"writer %u\" modified=\"" + today +
                         "\" count=\"1\"/></bookmark:applications></metadata></info>\n  </bookmark>\n</xbel>\n");
  auto pick = [&](const std::string& title, const fs::path& path) {
    auto picker = wait_window(h.x, title);
    ASSERT_TRUE(picker) << "no picker " << title;
    ASSERT_TRUE(h.x.tool({"xdotool", "windowfocus", "--sync", *picker}));
    ASSERT_TRUE(h.x.tool({"xdotool", "key", "--clearmodifiers", "ctrl+l"}));
    ASSERT_TRUE(h.x.tool({"xdotool", "type", "--delay", "20", path.string()}));
    ASSERT_TRUE(h.x.tool({"xdotool", "key", "Return"}));
  };
  // The toolkit writes its list a moment after each pick; once it has, the list is read.
  auto written = [&] {
    std::error_code ec;
    const auto at = fs::last_write_time(recent, ec);
    return ec ? fs::file_time_type::min() : at;
  };
  auto after_pick = [&](const std::string& title, const fs::path& path, const std::string& step) {
    const auto before = written();
    pick(title, path);
    json answer = h.step(step);
    EXPECT_TRUE(eventually([&] { return written() > before; })) << "the list was not written after the pick of " << path;
    const std::string list = read_file(recent);
    EXPECT_EQ(list.find(picks.path().string()), std::string::npos) << list;
    EXPECT_NE(list.find(own), std::string::npos) << list;
    return answer;
  };
  EXPECT_EQ(after_pick("Pick a folder", picks / "models", "folder")["picked"]["value"], (picks / "models").string());
  EXPECT_EQ(after_pick("Pick files", picks / "notes.txt", "files")["files"]["value"], (json{(picks / "notes.txt").string()}));
}

TEST(ShellWindow, ThePagesCloseEndsTheProgram) {
  Host h({"close"});
  REQUIRE_HOST(h);
  h.step("closing");
  EXPECT_EQ(h.child->wait_exit(), 0) << h.child->err();
  EXPECT_TRUE(h.child->wait_line("EVENT main close-requested"));
  EXPECT_TRUE(h.child->wait_line("EVENT main destroyed"));
  EXPECT_TRUE(h.child->wait_line("EXIT"));
}

}  // namespace

// The built program's window role in a real X server, and the desktop role's close during a
// download (through the test program, whose pages stand in for the interface).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/x_session.hpp"
#include "support/demo_feed.hpp"
#include "support/http_server.hpp"
#include "support/scratch.hpp"

namespace {

using namespace dh::test;
using namespace dh::test::x;
using nlohmann::json;
namespace fs = std::filesystem;

void dump(const Child& c) {
  if (!::testing::Test::HasFailure()) return;
  std::cerr << "program output:\n";
  for (const auto& l : c.lines()) std::cerr << "  " << l << "\n";
  std::cerr << "program errors:\n" << c.err() << "\n";
}

// The numbers of an X property of CARDINAL values.
std::vector<long> cardinals(const std::string& xprop_line) {
  std::vector<long> out;
  const auto eq = xprop_line.find('=');
  if (eq == std::string::npos) return out;
  std::istringstream in(xprop_line.substr(eq + 1));
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::stol(item, nullptr, 0));
  return out;
}

// What WebKit would keep of a page between runs under a home folder: the folders named after the
// program (its caches and website data) and anything of WebKit's own naming.
std::vector<fs::path> webkit_files(const fs::path& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* part : {"duskharbor-setup", "webkit", "localstorage", "indexeddb", "mediakeys", "hsts", "cookies"})
      if (name.find(part) != std::string::npos) {
        out.push_back(it->path());
        break;
      }
  }
  return out;
}

TEST(InstallerProgram, TheWindowOpensWithItsTitleSizeAndIconAndClosesWithZero) {
  ScratchDir home;
  XServer x;
  ASSERT_TRUE(x.ok());
  auto env = window_env(home.path());
  env.emplace_back("OSTRAVANE_SANDBOX", (home.path() / "sandbox").string());
  env.emplace_back("OSTRAVANE_OFFLINE", "1");
  Child program(x, DH_SETUP_EXE, {}, env);
  auto w = wait_window(x, "Duskharbor Setup");
  ASSERT_TRUE(w) << program.err();

  // 1180 × 720, centred on the 1600 × 1000 screen, no smaller than 940 × 620.
  EXPECT_TRUE(settles_at(x, *w, {210, 140, 1180, 720}));
  auto hints = x.tool({"xprop", "-id", *w, "WM_NORMAL_HINTS"});
  ASSERT_TRUE(hints);
  EXPECT_NE(hints->find("minimum size: 940 by 620"), std::string::npos) << *hints;
  // No title bar or frame of the system's.
  auto motif = x.tool({"xprop", "-id", *w, "_MOTIF_WM_HINTS"});
  ASSERT_TRUE(motif);
  const auto mh = cardinals(*motif);
  ASSERT_GE(mh.size(), 3u) << *motif;
  EXPECT_TRUE(mh[0] & 2) << *motif;  // decorations given
  EXPECT_EQ(mh[2], 0) << *motif;     // and none
  // The window icon: 32 × 32, transparent corners, the dark square.
  auto icon = x.tool({"xprop", "-id", *w, "-f", "_NET_WM_ICON", "32c", " = $0+", "_NET_WM_ICON"});
  ASSERT_TRUE(icon);
  const auto px = cardinals(*icon);
  ASSERT_EQ(px.size(), 2u + 32 * 32) << icon->substr(0, 200);
  EXPECT_EQ(px[0], 32);
  EXPECT_EQ(px[1], 32);
  EXPECT_EQ((static_cast<unsigned long>(px[2]) >> 24) & 0xff, 0u);              // top-left corner
  EXPECT_EQ(static_cast<unsigned long>(px[2 + 28 * 32 + 4]) & 0xffffffff, 0xff0b0b0bu);  // the square
  // The page shows: light text on the dark background appears in the window.
  EXPECT_TRUE(eventually([&] {
    const auto shot = x.screenshot("installer-window");
    auto light = x.tool({"/usr/bin/convert", shot.string(), "-crop", "1180x720+210+140", "-colorspace", "Gray",
                         "-format", "%[fx:maxima]", "info:"});
    return light && std::stod(*light) > 0.5;
  }));
  EXPECT_FALSE(program.wait_exit(std::chrono::milliseconds(10)));

  // The window manager's close: the process ends with 0.
  ASSERT_TRUE(x.tool({DH_X_CLOSE, *w}));
  EXPECT_EQ(program.wait_exit(), 0);
  EXPECT_EQ(program.err().find("ERROR: AddressSanitizer"), std::string::npos);
  dump(program);
}

// The page keeps nothing between runs: WebKit writes no caches, cookies or storage under the home
// folder (the installer's own folders may be there when no sandbox is set).
TEST(InstallerProgram, TheWindowLeavesNothingOfWebKitsInTheHomeFolder) {
  XServer x;
  ASSERT_TRUE(x.ok());
  for (const bool sandboxed : {true, false}) {
    ScratchDir home;
    auto env = window_env(home.path());
    // The folders WebKit would use by default, under the scratch home.
    for (auto& [name, value] : env) {
      if (name == "XDG_CACHE_HOME") value = (home.path() / ".cache").string();
      if (name == "XDG_DATA_HOME") value = (home.path() / ".local/share").string();
    }
    if (sandboxed) env.emplace_back("OSTRAVANE_SANDBOX", (home.path() / "sandbox").string());
    env.emplace_back("OSTRAVANE_OFFLINE", "1");
    ScopedEnv sandbox_unset("OSTRAVANE_SANDBOX", std::nullopt);
    Child program(x, DH_SETUP_EXE, {}, env);
    auto w = wait_window(x, "Duskharbor Setup");
    ASSERT_TRUE(w) << program.err();
    // Until the page has drawn its intro: light text on the dark background.
    EXPECT_TRUE(eventually([&] {
      const auto shot = x.screenshot("installer-window-home");
      auto light = x.tool({"/usr/bin/convert", shot.string(), "-crop", "1180x720+210+140", "-colorspace", "Gray",
                           "-format", "%[fx:maxima]", "info:"});
      return light && std::stod(*light) > 0.5;
    }));
    ASSERT_TRUE(x.tool({DH_X_CLOSE, *w}));
    EXPECT_EQ(program.wait_exit(), 0);
    EXPECT_EQ(webkit_files(home.path()), std::vector<fs::path>{}) << (sandboxed ? "sandboxed" : "no sandbox");
    dump(program);
  }
}

// The desktop role (the test program over the fixture site) on a private X server, downloading
// from the feed what its boot recommends; the page's report once a download is under way.
struct DownloadingWindow {
  ScopedEnv payload{"OSTRAVANE_PAYLOAD_DIR", std::nullopt};
  ScopedEnv offline{"OSTRAVANE_OFFLINE", std::nullopt};
  ScopedEnv autoplay{"OSTRAVANE_AUTOPLAY", std::nullopt};
  XServer x;
  std::unique_ptr<Child> host;
  std::optional<std::string> report;

  DownloadingWindow(const fs::path& root, const DemoFeed& feed) {
    if (!x.ok()) return;
    auto env = window_env(root / "home");
    env.emplace_back("OSTRAVANE_SANDBOX", (root / "sandbox").string());
    env.emplace_back("OSTRAVANE_INSTALLERS_URL", feed.base_url());
    host = std::make_unique<Child>(x, DH_SHELL_HOST, std::vector<std::string>{"--desktop", "download"}, env);
    report = host->wait_line("REPORT ", patience, [](const std::string& l) {
      return l.find("\"downloading\"") != std::string::npos;
    });
  }
};

TEST(InstallerProgram, ClosingDuringADownloadKeepsThePartialFileAndMakesNoFinalFile) {
  ScratchDir root;
  ProxyEnvCleared no_proxy;
  // Slow enough that the close comes while the artifacts are still arriving.
  DemoFeed feed(root / "feed", DemoFeedOptions{.unit = 256 * 1024, .rate = 128 * 1024});
  DownloadingWindow run(root.path(), feed);
  ASSERT_TRUE(run.x.ok());
  XServer& x = run.x;
  Child& host = *run.host;
  ASSERT_TRUE(run.report) << host.err();
  const json r = json::parse(report_json(*run.report));
  EXPECT_EQ(r["seen"], true) << r.dump();
  EXPECT_GT(r["phases"].get<int>(), 0);  // the engine's events reach the page

  auto w = wait_window(x, "Duskharbor Setup");
  ASSERT_TRUE(w);
  ASSERT_TRUE(x.tool({DH_X_CLOSE, *w}));
  EXPECT_EQ(host.wait_exit(), 0);

  // Every artifact that had begun is still partial: a ".part" file and no file of its own name.
  std::set<std::string> names;
  for (const auto& a : feed.artifacts()) names.insert(a.file);
  std::size_t partial = 0;
  for (const auto& e : fs::recursive_directory_iterator(root.path() / "sandbox")) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(names.contains(name)) << "final file " << e.path();
    if (name.ends_with(".part") && names.contains(name.substr(0, name.size() - 5))) ++partial;
  }
  EXPECT_GT(partial, 0u);
  dump(host);
}

// The bytes each resume record (".part.json") under the folder claims, by the artifact's file.
std::map<std::string, std::uint64_t> claimed_bytes(const fs::path& dir) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".part.json")) continue;
    const json record = json::parse(read_file(e.path()), nullptr, false);
    std::uint64_t sum = 0;
    if (record.is_object() && record.contains("segs"))
      for (const auto& seg : record["segs"]) sum += seg.at(2).get<std::uint64_t>();
    out[name.substr(0, name.size() - std::string(".part.json").size())] = sum;
  }
  return out;
}

// However the window goes, its downloads end as on a close: each resume record is written once
// they have stopped and claims every byte that arrived, so a rerun asks for none of them again.
// The roads: the window manager's close, and the X client killed (the connection to the display
// gone).
TEST(InstallerProgram, EveryWayTheWindowGoesLeavesResumeRecordsThatClaimWhatArrived) {
  constexpr std::uint64_t mib = 1024 * 1024;
  for (const std::string road : {"close", "killed"}) {
    SCOPED_TRACE(road);
    ScratchDir root;
    ProxyEnvCleared no_proxy;
    // One download large enough to go in ranges, slow enough to be cut in the middle.
    DemoFeed feed(root / "feed", DemoFeedOptions{.unit = 16 * mib, .rate = 512 * 1024,
                                                 .leave_out = {"duskharbor", "memory-index", "workhorse-35b",
                                                               "workhorse-20b", "workhorse-14b", "workhorse-8b",
                                                               "workhorse-3b", "voice-pack"}});
    DownloadingWindow run(root.path(), feed);
    ASSERT_TRUE(run.x.ok());
    XServer& x = run.x;
    Child& host = *run.host;
    ASSERT_TRUE(run.report) << host.err();
    // Under way with a record, and well past it.
    ASSERT_TRUE(eventually([&] {
      const auto claims = claimed_bytes(root / "sandbox");
      return claims.size() == 1 && claims.begin()->second > 0;
    })) << host.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));

    auto w = wait_window(x, "Duskharbor Setup");
    ASSERT_TRUE(w);
    if (road == "close")
      ASSERT_TRUE(x.tool({DH_X_CLOSE, *w}));
    else
      ASSERT_TRUE(x.tool({"xkill", "-id", *w}));
    // The killed client ends with 1, as the toolkit ends it.
    EXPECT_EQ(host.wait_exit(std::chrono::seconds(30)), road == "close" ? 0 : 1);

    std::map<std::string, std::uint64_t> sent;
    for (const auto& s : feed.server().served())
      if (s.method == "GET") sent[s.name] += s.body_bytes;
    const auto claims = claimed_bytes(root / "sandbox");
    ASSERT_EQ(claims.size(), 1u);
    for (const auto& [file, claimed] : claims) {
      // What was still on its way through the connection when the transfer stopped may be missing.
      EXPECT_GE(claimed + 256 * 1024, sent[file]) << file << ": the record claims " << claimed << " of " << sent[file]
                                                   << " bytes sent";
      EXPECT_LE(claimed, sent[file]) << file;
    }
    dump(host);
  }
}

// Nothing of the installer runs after the last window is gone: a command body still busy then
// (on the command layer's threads) neither holds the end nor gets to finish.
TEST(InstallerProgram, NothingWaitsForTheCommandsStillRunningWhenTheWindowCloses) {
  ScratchDir root;
  XServer x;
  ASSERT_TRUE(x.ok());
  auto env = window_env(root.path() / "home");
  env.emplace_back("OSTRAVANE_SANDBOX", (root.path() / "sandbox").string());
  env.emplace_back("OSTRAVANE_OFFLINE", "1");
  // Shorter than the bound the command threads used to be waited for.
  Child host(x, DH_SHELL_HOST, {"--desktop", "hold", "1800"}, env);
  ASSERT_TRUE(host.wait_line("REPORT ", patience, [](const std::string& l) {
    return l.find("\"holding\"") != std::string::npos;
  })) << host.err();
  auto w = wait_window(x, "Duskharbor Setup");
  ASSERT_TRUE(w);
  ASSERT_TRUE(x.tool({DH_X_CLOSE, *w}));
  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_TRUE(host.wait_line("EXIT", std::chrono::seconds(1)));
  for (const auto& l : host.lines()) EXPECT_NE(l, "HELD");
  dump(host);
}

TEST(InstallerProgram, APayloadFolderBesideTheProgramBecomesTheDefault) {
  // The desktop role from a copy of the test program in a folder of its own, with or without a
  // "payload" folder or file beside it.
  struct Case {
    const char* name;
    bool folder;  // "payload" is a folder (else a plain file)
    std::optional<std::string> preset;
    bool expect_beside;  // the variable names the folder beside the program
  };
  const std::vector<Case> cases{
      {"folder, no variable", true, std::nullopt, true},
      {"file, no variable", false, std::nullopt, false},
      {"folder, empty variable", true, std::string(), false},
  };
  XServer x;
  ASSERT_TRUE(x.ok());
  for (const auto& c : cases) {
    ScratchDir root;
    const fs::path program = root / "duskharbor-setup";
    fs::copy_file(DH_SHELL_HOST, program);
    fs::permissions(program, fs::perms::owner_all);
    if (c.folder)
      fs::create_directory(root / "payload");
    else
      write_file(root / "payload", "not a folder");
    ScopedEnv preset("OSTRAVANE_PAYLOAD_DIR", c.preset);
    auto env = window_env(root.path() / "home");
    env.emplace_back("OSTRAVANE_SANDBOX", (root.path() / "sandbox").string());
    env.emplace_back("OSTRAVANE_OFFLINE", "1");
    Child host(x, program.string(), {"--desktop", "payload"}, env);
    auto line = host.wait_line("REPORT ");
    ASSERT_TRUE(line) << c.name << "\n" << host.err();
    const json value = json::parse(report_json(*line))["value"];
    if (c.expect_beside)
      EXPECT_EQ(value, (root.path() / "payload").string()) << c.name;
    else
      EXPECT_EQ(value, c.preset ? json(*c.preset) : json(nullptr)) << c.name;
    EXPECT_EQ(host.wait_exit(), 0) << c.name;
  }
}

}  // namespace

// The built program's window role in a real X server, and the desktop role's close during a
// download (through the test program, whose pages stand in for the interface).
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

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
  EXPECT_TRUE(eventually([&] {
    auto g = geometry(x, *w);
    return g && g->width == 1180 && g->height == 720 && g->x == 210 && g->y == 140;
  }));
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
  // The page shows.
  ASSERT_TRUE(program.wait_exit(std::chrono::seconds(3)) == std::nullopt);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  x.screenshot("installer-window");

  // The window manager's close: the process ends with 0.
  ASSERT_TRUE(x.tool({DH_X_CLOSE, *w}));
  EXPECT_EQ(program.wait_exit(), 0);
  EXPECT_EQ(program.err().find("ERROR: AddressSanitizer"), std::string::npos);
  dump(program);
}

TEST(InstallerProgram, ClosingDuringADownloadKeepsThePartialFileAndMakesNoFinalFile) {
  ScratchDir root;
  ProxyEnvCleared no_proxy;
  // Slow enough that the close comes while the artifacts are still arriving.
  DemoFeed feed(root / "feed", DemoFeedOptions{.unit = 256 * 1024, .rate = 128 * 1024});
  ScopedEnv payload("OSTRAVANE_PAYLOAD_DIR", std::nullopt);
  ScopedEnv offline("OSTRAVANE_OFFLINE", std::nullopt);
  ScopedEnv autoplay("OSTRAVANE_AUTOPLAY", std::nullopt);
  XServer x;
  ASSERT_TRUE(x.ok());
  auto env = window_env(root.path() / "home");
  env.emplace_back("OSTRAVANE_SANDBOX", (root.path() / "sandbox").string());
  env.emplace_back("OSTRAVANE_INSTALLERS_URL", feed.base_url());
  Child host(x, DH_SHELL_HOST, {"--desktop", "download"}, env);

  auto line = host.wait_line("REPORT ", patience, [](const std::string& l) {
    return l.find("\"downloading\"") != std::string::npos;
  });
  ASSERT_TRUE(line) << host.err();
  const json r = json::parse(report_json(*line));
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

}  // namespace

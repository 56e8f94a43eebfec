// The whole install in the real window: the built program on a private X server, in a sandbox,
// against the demo feed, with autoplay. From boot until every selected file is in place with its
// digest and the done act is on screen; then the page's own close button ends the program with 0.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "e2e/e2e_support.hpp"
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

}  // namespace

TEST(WindowInstall, AutoplayFromBootToDoneThenThePageClosesTheWindowWithZero) {
  Rig setup;
  const auto want = preselection(setup.feed().manifest(), boot_record());
  ASSERT_NE(std::find(want.begin(), want.end(), "starter-brain"), want.end());

  ScratchDir scratch;
  XServer x;
  ASSERT_TRUE(x.ok());
  auto env = window_env(scratch.path() / "home");
  env.emplace_back("OSTRAVANE_AUTOPLAY", "1");
  Child program(x, DH_SETUP_EXE, {}, env);
  auto w = wait_window(x, "Duskharbor Setup");
  ASSERT_TRUE(w) << program.err();

  // The page commits its preselection on its own; every chosen file lands with its digest, and
  // nothing else does.
  EXPECT_TRUE(eventually([&] { return setup.installed_components() == want; }, 4min));
  EXPECT_EQ(setup.installed_components(), want);
  std::size_t partial = 0;
  for (const auto& f : files_under(setup.sandbox()))
    if (f.extension() == ".part") ++partial;
  EXPECT_EQ(partial, 0u);

  // All done without a launch: the page moves on to its done act.
  EXPECT_TRUE(eventually([&] { return shows_done_act(x, *w, scratch.path() / "probe.png"); }));
  x.screenshot("window-install-done");

  // The page's own close button: the header's last button, 26 px in from the right edge.
  auto g = geometry(x, *w);
  ASSERT_TRUE(g);
  ASSERT_TRUE(x.tool({"xdotool", "mousemove", "--window", *w, std::to_string(g->width - 26), "22", "click", "1"}));
  EXPECT_EQ(program.wait_exit(), 0);
  EXPECT_EQ(program.err().find("ERROR: AddressSanitizer"), std::string::npos);
  if (::testing::Test::HasFailure()) std::cerr << "program errors:\n" << program.err() << "\n";
}

#include "platform/folder_links.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace dh::platform;
using dh::test::ScratchDir;

namespace {

using Links = std::vector<std::pair<std::string, std::string>>;  // place, text

// The stray links as "name why".
std::vector<std::string> described(const LinkWalk& walk) {
  std::vector<std::string> out;
  for (const StrayLink& s : walk.stray) {
    const char* why = s.why == StrayLink::Why::leads_out ? "out" : s.why == StrayLink::Why::hard_link ? "hard" : "hops";
    out.push_back(s.name + " " + why);
  }
  return out;
}

}  // namespace

// Each link is resolved from where it stands, through the folder's own links, and never by
// following one: those that lead out go, those that stay inside (dangling ones too) stay.
TEST(FolderLinks, ResolvesEveryLinkWhereItStands) {
  ScratchDir box;
  const fs::path top = box / "top";
  struct Case {
    std::string what;
    std::vector<std::string> folders;
    Links links;
    std::vector<std::string> stray;
  };
  const Case cases[] = {
      {"inside, also through other links and when dangling",
       {"lib", "a/b"},
       {{"lib/x.so", "x.so.1"}, {"Current", "lib"}, {"a/b/up", "../.."}, {"a/c", "b/up/lib"}, {"gone", "no/such/../.."}},
       {}},
      {"above the top, directly or through a link",
       {"a"},
       {{"a/b", ".."}, {"c", "a/b/.."}, {"d", "missing/../.."}, {"a/e", "../../top/a"}},
       {"c out", "d out", "a/e out"}},
      {"absolute texts, also met on the way",
       {"a"},
       {{"a/abs", "/"}, {"inner", "a/abs"}, {"self", (box / "top").string()}},
       {"inner out", "self out", "a/abs out"}},
      // Once p is gone, q is a link that leads nowhere inside.
      {"a loop", {}, {{"p", "q"}, {"q", "p"}}, {"p hops"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(top);
    fs::create_directories(top);
    for (const auto& f : c.folders) fs::create_directories(top / f);
    for (const auto& [place, text] : c.links) fs::create_symlink(text, top / place);
    auto walk = remove_stray_links(top);
    EXPECT_EQ(walk.stop, LinkWalk::Stop::none);
    EXPECT_EQ(described(walk), c.stray);
    for (const auto& [place, text] : c.links) {
      bool stray = false;
      for (const auto& s : c.stray) stray = stray || s.starts_with(place + " ");
      EXPECT_EQ(fs::is_symlink(top / place), !stray) << place;
    }
  }
  EXPECT_EQ(remove_stray_links(box / "none").stop, LinkWalk::Stop::failed);
}

// The walk gives up, saying where, past its limits instead of checking without end.
TEST(FolderLinks, StopsAtItsLimits) {
  ScratchDir box;
  const fs::path top = box / "top";
  fs::create_directories(top / "a/b/c/d");
  for (int i = 0; i < 5; ++i) fs::create_symlink("a", top / ("l" + std::to_string(i)));
  fs::create_symlink("l0/b/c/d/../../../../a", top / "a/b/c/d/deep");
  struct Case {
    std::string what;
    LinkWalkLimits limits;
    LinkWalk::Stop stop;
  };
  const Case cases[] = {
      {"entries", {.entries = 4}, LinkWalk::Stop::entries},
      {"depth", {.depth = 2}, LinkWalk::Stop::depth},
      {"steps", {.steps = 6}, LinkWalk::Stop::steps},
      {"within them all", {}, LinkWalk::Stop::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto walk = remove_stray_links(top, c.limits);
    EXPECT_EQ(walk.stop, c.stop);
    EXPECT_TRUE(walk.stray.empty());
  }
}

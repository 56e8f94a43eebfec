#include "platform/folder_links.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/scratch.hpp"
#include "support/unprivileged.hpp"

namespace fs = std::filesystem;
using namespace dh::platform;
using dh::test::ScratchDir;

namespace {

using Links = std::vector<std::pair<std::string, std::string>>;  // place, text

// The stray links as "name why".
std::vector<std::string> described(const LinkCheck& check) {
  std::vector<std::string> out;
  for (const StrayLink& s : check.stray) {
    const char* why = s.why == StrayLink::Why::leads_out ? "out" : s.why == StrayLink::Why::hard_link ? "hard" : "hops";
    out.push_back(s.name + " " + why);
  }
  return out;
}

Folder opened(const fs::path& path) {
  auto f = Folder::open(path);
  EXPECT_TRUE(f) << path;
  return f ? *f : Folder();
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
    const Folder folder = opened(top);
    std::vector<std::string> names;
    for (const auto& [place, text] : c.links) names.push_back(place);
    const NamesBefore before = NamesBefore::note(folder, names);
    for (const auto& f : c.folders) fs::create_directories(top / f);
    for (const auto& [place, text] : c.links) fs::create_symlink(text, top / place);
    auto check = check_made_links(folder, names, before);
    EXPECT_EQ(check.stop, LinkCheck::Stop::none);
    EXPECT_EQ(described(check), c.stray);
    for (const auto& [place, text] : c.links) {
      bool stray = false;
      for (const auto& s : c.stray) stray = stray || s.starts_with(place + " ");
      EXPECT_EQ(fs::is_symlink(top / place), !stray) << place;
    }
  }
}

// Only what the archive made is judged, and only that is removed: a link that stood at one of
// its names before, or anywhere else in the folder, stays as it is.
TEST(FolderLinks, JudgesAndRemovesOnlyWhatWasMade) {
  ScratchDir box;
  const fs::path top = box / "top";
  fs::create_directories(top / "kept");
  fs::create_symlink("/elsewhere/model.bin", top / "before");
  fs::create_symlink("/elsewhere/other.bin", top / "kept" / "aside");
  const Folder folder = opened(top);
  const std::vector<std::string> names{"before", "kept", "made", "made/out", "made/file"};
  const NamesBefore before = NamesBefore::note(folder, names);
  fs::create_directories(top / "made");
  fs::create_symlink("../..", top / "made" / "out");
  dh::test::write_file(top / "made" / "file", "f");
  auto check = check_made_links(folder, names, before);
  EXPECT_EQ(described(check), (std::vector<std::string>{"made/out out"}));
  EXPECT_TRUE(fs::is_symlink(top / "before"));
  EXPECT_TRUE(fs::is_symlink(top / "kept" / "aside"));
  // Taken away again: the folder it made, with what is in it, and nothing that was there before.
  ASSERT_EQ(::chmod((top / "made").c_str(), 0311), 0);
  remove_made(folder, names, before);
  EXPECT_FALSE(fs::exists(top / "made"));
  EXPECT_TRUE(fs::is_symlink(top / "before"));
  EXPECT_TRUE(fs::is_symlink(top / "kept" / "aside"));
}

// A folder on the way to one of the names that cannot be entered ends the check, named.
TEST(FolderLinks, NamesAFolderItCannotEnter) {
  if (dh::test::rerun_unprivileged()) return;
  ScratchDir box;
  const fs::path top = box / "top";
  fs::create_directories(top);
  const Folder folder = opened(top);
  const std::vector<std::string> names{"d", "d/sub", "d/sub/s"};
  const NamesBefore before = NamesBefore::note(folder, names);
  fs::create_directories(top / "d" / "sub");
  fs::create_symlink("../..", top / "d" / "sub" / "s");
  ASSERT_EQ(::chmod((top / "d").c_str(), 0), 0);
  auto check = check_made_links(folder, names, before);
  EXPECT_EQ(check.stop, LinkCheck::Stop::unreadable);
  EXPECT_EQ(check.stop_at, "d");
  EXPECT_EQ(check.error.code, EACCES);
  remove_made(folder, names, before);
  EXPECT_FALSE(fs::exists(fs::symlink_status(top / "d")));
}

// The check gives up, saying where, past its limits instead of checking without end.
TEST(FolderLinks, StopsAtItsLimits) {
  ScratchDir box;
  const fs::path top = box / "top";
  fs::create_directories(top / "a/b/c/d");
  const Folder folder = opened(top);
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) names.push_back("l" + std::to_string(i));
  names.push_back("a/b/c/d/deep");
  const NamesBefore before = NamesBefore::note(folder, names);
  for (int i = 0; i < 5; ++i) fs::create_symlink("a", top / ("l" + std::to_string(i)));
  fs::create_symlink("l0/b/c/d/../../../../a", top / "a/b/c/d/deep");
  struct Case {
    std::string what;
    LinkWalkLimits limits;
    LinkCheck::Stop stop;
  };
  const Case cases[] = {
      {"steps", {.steps = 6}, LinkCheck::Stop::steps},
      {"within them all", {}, LinkCheck::Stop::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto check = check_made_links(folder, names, before, c.limits);
    EXPECT_EQ(check.stop, c.stop);
    EXPECT_TRUE(check.stray.empty());
    if (c.stop == LinkCheck::Stop::steps) EXPECT_EQ(check.stop_at, "a/b/c/d/deep");
  }
}

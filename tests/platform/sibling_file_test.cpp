#include "platform/sibling_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch.hpp"
#include "support/unprivileged.hpp"

namespace fs = std::filesystem;
using namespace dh::platform;
using dh::test::ScratchDir;

// The temporary takes the name "{target}.part" only when what stands there may go: a link, or
// this user's own stale file. A folder or another user's file there is left as it is and the
// copy goes under a fresh private name; either way the target ends as the file written.
TEST(SiblingFile, TakesOnlyANameItMayClear) {
  ScratchDir box;
  const fs::path target = box / "t", part = box / "t.part", victim = box / "victim";
  struct Case {
    std::string what;
    int plant;  // 0 nothing, 1 own file, 2 link to victim, 3 folder, 4 file of another user
    bool fresh;
  };
  const Case cases[] = {{"nothing", 0, false}, {"an own stale part", 1, false}, {"a link", 2, false},
                        {"a folder", 3, true}, {"another user's file", 4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.plant == 4 && ::geteuid() != 0) continue;
    fs::remove_all(part);
    fs::remove(target);
    dh::test::write_file(victim, "precious");
    if (c.plant == 1 || c.plant == 4) dh::test::write_file(part, "stale");
    if (c.plant == 4) ASSERT_EQ(::lchown(part.c_str(), dh::test::unprivileged_uid, dh::test::unprivileged_uid), 0);
    if (c.plant == 2) fs::create_symlink(victim, part);
    if (c.plant == 3) fs::create_directory(part);
    auto made = SiblingFile::create(target, ".part", 0644);
    ASSERT_TRUE(made) << made.error().text;
    const fs::path temporary = made->temporary();
    EXPECT_EQ(temporary == part, !c.fresh) << temporary;
    EXPECT_TRUE(temporary.string().starts_with(part.string())) << temporary;
    ASSERT_TRUE(made->write("new"));
    ASSERT_TRUE(std::move(*made).commit());
    EXPECT_EQ(dh::test::read_file(target), "new");
    EXPECT_EQ(dh::test::read_file(victim), "precious");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    if (c.plant == 3) EXPECT_TRUE(fs::is_directory(part));
    if (c.plant == 4) EXPECT_EQ(dh::test::read_file(part), "stale");
  }
}

// What the rename puts in place is checked to be the file written; a fresh temporary that never
// took its place goes, a named part file stays, and a move never takes a link along.
TEST(SiblingFile, PlacesOnlyTheFileItWrote) {
  ScratchDir box;
  const fs::path target = box / "t";
  {
    auto made = SiblingFile::create(target, ".part", 0644);
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->write("mine"));
    // Someone swaps the temporary for a file of their own before the rename.
    fs::rename(made->temporary(), box / "aside");
    dh::test::write_file(made->temporary(), "theirs");
    auto placed = std::move(*made).commit();
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(), "another file took the place of the one written");
    // Nothing was renamed: the other file stays where it was put.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    EXPECT_EQ(dh::test::read_file(made->temporary()), "theirs");
  }
  fs::path fresh, named;
  {
    auto a = SiblingFile::create(box / "u", std::nullopt, 0644);
    auto b = SiblingFile::create(box / "v", ".part", 0644);
    ASSERT_TRUE(a && b);
    fresh = a->temporary();
    named = b->temporary();
    EXPECT_TRUE(fs::exists(fresh));
  }
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(named));

  dh::test::write_file(box / "real", "r");
  fs::create_symlink(box / "real", box / "link");
  auto moved = move_into_place(box / "link", box / "w");
  ASSERT_FALSE(moved);
  EXPECT_FALSE(moved.error().moved);
  EXPECT_TRUE(fs::is_symlink(box / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(box / "w")));
  auto real = move_into_place(box / "real", box / "w");
  ASSERT_TRUE(real) << real.error().text;
  EXPECT_EQ(dh::test::read_file(box / "w"), "r");
}

// A whole file replaced through a sibling (the download cache's records, markers and memories)
// never takes the place of another user's file, nor writes or removes one at the sibling's name;
// whatever fails leaves no temporary behind.
TEST(SiblingFile, ReplacingLeavesAnotherUsersFilesAlone) {
  ScratchDir box;
  {
    auto made = SiblingFile::create_named(box / "a", "a.unpacking", 0644);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->temporary(), box / "a.unpacking");
    made->abandon();
    EXPECT_FALSE(fs::exists(box / "a.unpacking"));
  }
  if (::geteuid() != 0) GTEST_SKIP() << "another user's files need root to be made";
  for (const char* name : {"theirs", "mine.tmp"}) {
    dh::test::write_file(box / name, "theirs");
    ASSERT_EQ(::chown((box / name).c_str(), dh::test::unprivileged_uid, dh::test::unprivileged_uid), 0);
  }
  auto refused = replace_through_sibling(box / "theirs", ".tmp", "new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a file of another user");
  ASSERT_TRUE(replace_through_sibling(box / "mine", ".tmp", "new", Flush::no));
  EXPECT_EQ(dh::test::read_file(box / "mine"), "new");
  for (const char* name : {"theirs", "mine.tmp"}) EXPECT_EQ(dh::test::read_file(box / name), "theirs") << name;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(box.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"mine", "mine.tmp", "theirs"}));
}

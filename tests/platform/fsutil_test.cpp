#include "platform/fsutil.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace dh::platform;
using dh::test::ScratchDir;

TEST(FsUtil, ExclusiveCreationNeverReusesANameOrFollowsALink) {
  ScratchDir box;
  dh::test::write_file(box / "victim", "precious");
  fs::create_symlink(box / "victim", box / "link");
  fs::create_symlink(box / "nowhere", box / "dangling");
  for (const char* name : {"victim", "link", "dangling"}) {
    auto r = create_exclusive_file((box / name).string(), "x", 0600);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, EEXIST) << name;
  }
  EXPECT_EQ(dh::test::read_file(box / "victim"), "precious");
  EXPECT_FALSE(fs::exists(box / "nowhere"));

  ASSERT_TRUE(create_exclusive_file((box / "fresh").string(), "data", 0600));
  struct stat st {};
  ASSERT_EQ(::stat((box / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(dh::test::read_file(box / "fresh"), "data");
}

TEST(FsUtil, ReadFileTellsAMissingFileApart) {
  ScratchDir box;
  auto missing = read_file((box / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  fs::create_directories(box / "dir");
  auto dir = read_file((box / "dir").string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code, EISDIR);
}

/*
 * Checks the file helpers against a real file system, in scratch folders. Errors are compared by
 * system code and by text, since callers can tell cases apart by the code. The tests also look at
 * the disk afterwards, to see that a refused call left nothing behind and changed nothing.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "support/scratch.hpp"

using namespace dh::platform;
namespace fs = std::filesystem;
using dh::test::ScratchDir;

TEST(Files, ErrorTextsCarryTheSystemCode) {
  auto f = File::open("/nonexistent-dir/x", File::Mode::Read);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(file_length("/nonexistent-dir/x").error(), "No such file or directory (os error 2)");
}

TEST(Files, AllocatePwriteAndReplace) {
  fs::path dir = fs::temp_directory_path() / ("dh-files-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path p = dir / "a.part";
  {
    auto f = File::open(p, File::Mode::CreateTruncate);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->allocate(1 << 20));
    ASSERT_TRUE(f->pwrite("xyz", 1000));
    EXPECT_EQ(f->length().value_or(0), 1u << 20);
  }
  // The block above has ended, so the first handle is closed before the file is opened again.
  auto w = File::open(p, File::Mode::WriteExisting);  // neither created nor truncated
  ASSERT_TRUE(w);
  EXPECT_EQ(file_length(p).value_or(0), 1u << 20);
  std::string got = read_file(p).value_or("");
  // The text was written at offset 1000, so bytes 999 and 1003 are still zero. The explicit length
  // 5 is needed because the literal begins with a zero byte.
  EXPECT_EQ(got.substr(999, 5), std::string("\0xyz\0", 5));
  EXPECT_FALSE(File::open(dir / "missing", File::Mode::WriteExisting));

  ASSERT_TRUE(replace_file(dir / "r.json", "one"));
  ASSERT_TRUE(replace_file(dir / "r.json", "two"));
  EXPECT_EQ(read_file(dir / "r.json").value_or(""), "two");
  EXPECT_FALSE(fs::exists(dir / "r.json.tmp"));
  fs::remove_all(dir);
}

TEST(Files, ExclusiveCreationNeverReusesANameOrFollowsALink) {
  ScratchDir box;
  dh::test::write_file(box / "victim", "precious");
  fs::create_symlink(box / "victim", box / "link");
  // This link's target does not exist, so a creation that followed the link would make "nowhere";
  // the check further down shows that none did.
  fs::create_symlink(box / "nowhere", box / "dangling");
  for (const char* name : {"victim", "link", "dangling"}) {
    auto r = create_exclusive_file(box / name, "x", 0600);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, EEXIST) << name;
  }
  EXPECT_EQ(dh::test::read_file(box / "victim"), "precious");
  EXPECT_FALSE(fs::exists(box / "nowhere"));

  ASSERT_TRUE(create_exclusive_file(box / "fresh", "data", 0600));
  struct stat st {};
  ASSERT_EQ(::stat((box / "fresh").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(dh::test::read_file(box / "fresh"), "data");
}

TEST(Files, ReadFileTellsAMissingFileApart) {
  ScratchDir box;
  auto missing = read_file(box / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  fs::create_directories(box / "dir");
  auto dir = read_file(box / "dir");
  ASSERT_FALSE(dir);
  // The folder exists, so the code must differ from the ENOENT of a missing file.
  EXPECT_EQ(dir.error().code, EISDIR);
}


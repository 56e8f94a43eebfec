/*
 * Checks how the profile folder, the running program's path and canonical paths are found, and how
 * Windows-style folder variables get their defaults. The tests that change the environment do so
 * through EnvOverrides, which puts the old values back when each test ends.
 */
#include "platform/folders.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "manifest/paths_support.hpp"

namespace dh::platform {
namespace {

using test::EnvOverrides;

std::string passwd_home() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(ProfileFolder, HomeElseThePasswordDatabase) {
  EnvOverrides env;
  // The byte 0xff is never valid UTF-8, so this shows the path is passed on byte for byte.
  env.set("HOME", "/home/\xff");
  EXPECT_EQ(profile_folder()->native(), "/home/\xff");
  // An empty HOME counts as unset: both fall back to the password database, or to no result if
  // that has no home.
  for (bool empty : {true, false}) {
    if (empty) env.set("HOME", "");
    else env.unset("HOME");
    auto p = profile_folder();
    if (passwd_home().empty()) EXPECT_FALSE(p);
    else EXPECT_EQ(p->native(), passwd_home());
  }
  EXPECT_FALSE(local_app_data_folder());
  EXPECT_FALSE(roaming_app_data_folder());
}

TEST(CurrentExe, IsThisTestProgram) {
  auto exe = current_exe();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "test_platform");
}

TEST(CanonicalPath, ResolvesLinksAndDotDot) {
  test::TempDir tmp;
  // The temporary folder may itself lie behind a link, so the expected path below starts from its
  // resolved form.
  auto real = canonical_path(tmp.path());
  ASSERT_TRUE(real);
  std::filesystem::create_directories(tmp.path() / "a" / "b");
  std::filesystem::create_directory_symlink(tmp.path() / "a", tmp.path() / "link");
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_EQ(canonical_path(tmp.path() / "link" / "b" / ".." / "b"), *real / "a" / "b");
  EXPECT_FALSE(canonical_path(tmp.path() / "missing"));
  EXPECT_TRUE(is_folder(tmp.path() / "link"));
  EXPECT_FALSE(is_folder(tmp.path() / "file"));
  EXPECT_FALSE(is_folder(tmp.path() / "missing"));
}

TEST(FillWindowsFolderVariables, FillsOnlyWhatIsUnsetOrEmpty) {
  EnvOverrides env;
  env.set("HOME", "/home/ana");
  // Going through env first records the old values, so what the fill writes is undone too.
  env.unset("LOCALAPPDATA");
  env.set("APPDATA", "");
  env.set("ProgramFiles", "/pf");
  fill_windows_folder_variables();
  EXPECT_STREQ(std::getenv("LOCALAPPDATA"), "/home/ana/.local/share");
  EXPECT_STREQ(std::getenv("APPDATA"), "/home/ana/.config");
  EXPECT_STREQ(std::getenv("ProgramFiles"), "/pf");
  env.unset("ProgramFiles");
  env.set("HOME", "/elsewhere");
  fill_windows_folder_variables();
  EXPECT_STREQ(std::getenv("ProgramFiles"), "/opt");
  // The first fill's value now counts as set, so the new HOME changes nothing.
  EXPECT_STREQ(std::getenv("LOCALAPPDATA"), "/home/ana/.local/share");
}

}  // namespace
}  // namespace dh::platform

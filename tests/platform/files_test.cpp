#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

using namespace dh::platform;
namespace fs = std::filesystem;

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
  auto w = File::open(p, File::Mode::WriteExisting);  // neither created nor truncated
  ASSERT_TRUE(w);
  EXPECT_EQ(file_length(p).value_or(0), 1u << 20);
  std::string got = read_file(p).value_or("");
  EXPECT_EQ(got.substr(999, 5), std::string("\0xyz\0", 5));
  EXPECT_FALSE(File::open(dir / "missing", File::Mode::WriteExisting));

  ASSERT_TRUE(replace_file(dir / "r.json", "one"));
  ASSERT_TRUE(replace_file(dir / "r.json", "two"));
  EXPECT_EQ(read_file(dir / "r.json").value_or(""), "two");
  EXPECT_FALSE(fs::exists(dir / "r.json.tmp"));
  fs::remove_all(dir);
}

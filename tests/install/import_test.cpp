#include "install/import.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "manifest/paths.hpp"
#include "support/scratch.hpp"

namespace dh {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScratchDir;
using test::write_file;

struct ImportFixture : ::testing::Test {
  ScratchDir root;
  Dirs dirs;
  fs::path src = root / "src";

  void SetUp() override {
    dirs.home = (root / "home").string();
    dirs.claude = (root / "home/.claude").string();
    fs::create_directories(src);
  }
  fs::path agents() const { return fs::path(dirs.claude) / "agents"; }
  fs::path skills() const { return fs::path(dirs.claude) / "skills"; }
  fs::path opencode_agents() const { return fs::path(dirs.home) / ".config/opencode/agent"; }
};

TEST_F(ImportFixture, EmptyListCreatesTheDestination) {
  auto lines = import_skills(dirs, {});
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_TRUE(lines->empty());
  EXPECT_TRUE(fs::is_directory(skills()));
}

TEST_F(ImportFixture, MarkdownAgentAlsoReachesOpencodeInAnyLetterCase) {
  write_file(src / "review.md", "lower");
  write_file(src / "PLAN.MD", "upper");
  auto lines = import_agents(dirs, {(src / "review.md").string(), (src / "PLAN.MD").string()});
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(*lines, (std::vector<std::string>{"review.md (1 file(s))", "PLAN.MD (1 file(s))"}));
  EXPECT_EQ(read_file(agents() / "review.md"), "lower");
  EXPECT_EQ(read_file(opencode_agents() / "review.md"), "lower");
  EXPECT_EQ(read_file(opencode_agents() / "PLAN.MD"), "upper");

  // A second import replaces the copies.
  write_file(src / "review.md", "changed");
  ASSERT_TRUE(import_agents(dirs, {(src / "review.md").string()}));
  EXPECT_EQ(read_file(agents() / "review.md"), "changed");
  EXPECT_EQ(read_file(opencode_agents() / "review.md"), "changed");
}

TEST_F(ImportFixture, FolderTreeWithLinksAndEmptyFolders) {
  fs::path tree = src / "pack.md";  // a folder whose name ends in .md is still a tree
  write_file(tree / "sub/a.txt", "a");
  write_file(tree / "sub/b.txt", "b");
  fs::create_directories(tree / "empty");
  write_file(root / "outside/secret.txt", "x");
  fs::create_directory_symlink(root / "outside", tree / "linked-folder");
  fs::create_symlink(root / "outside/secret.txt", tree / "linked-file");

  // A link as the source itself is followed.
  fs::create_directory_symlink(tree, src / "via-link");

  auto lines = import_agents(dirs, {tree.string() + "/", (src / "via-link").string()});
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(*lines, (std::vector<std::string>{"pack.md (2 file(s))", "via-link (2 file(s))"}));
  for (const char* name : {"pack.md", "via-link"}) {
    fs::path out = agents() / name;
    EXPECT_EQ(read_file(out / "sub/a.txt"), "a");
    EXPECT_EQ(read_file(out / "sub/b.txt"), "b");
    EXPECT_TRUE(fs::is_directory(out / "empty"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "linked-folder")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "linked-file")));
  }
  EXPECT_FALSE(fs::exists(opencode_agents() / "pack.md"));

  // Nothing at the destination is deleted by a later import.
  write_file(agents() / "pack.md/mine.txt", "kept");
  fs::remove(tree / "sub/b.txt");
  lines = import_agents(dirs, {tree.string()});
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->front(), "pack.md (1 file(s))");
  EXPECT_EQ(read_file(agents() / "pack.md/mine.txt"), "kept");
  EXPECT_EQ(read_file(agents() / "pack.md/sub/b.txt"), "b");
}

TEST_F(ImportFixture, MissingSecondSourceFailsAndKeepsTheFirst) {
  write_file(src / "one/skill.md", "1");
  auto lines = import_skills(dirs, {(src / "one").string(), (src / "absent").string()});
  ASSERT_FALSE(lines);
  EXPECT_TRUE(lines.error().starts_with("walk: ")) << lines.error();
  EXPECT_NE(lines.error().find("(os error 2)"), std::string::npos) << lines.error();
  EXPECT_EQ(read_file(skills() / "one/skill.md"), "1");
}

TEST_F(ImportFixture, DestinationThatCannotBeCreated) {
  write_file(dirs.claude, "a file where the folder should be");
  auto lines = import_agents(dirs, {});
  ASSERT_FALSE(lines);
  EXPECT_TRUE(lines.error().starts_with("mkdir agents: ")) << lines.error();
}

TEST_F(ImportFixture, NamesOfSources) {
  struct Case {
    std::string source, name;
  } cases[] = {
      {"/a/b/skill", "skill"}, {"/a/b/skill/", "skill"}, {"/a/b/skill/.", "skill"},
      {"/", "imported-skill"}, {"/a/..", "imported-skill"}, {"x.md", "x.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(import_name(c.source, "imported-skill"), c.name) << c.source;
}

// Importing the skills folder as a skill puts the destination inside the source: the walk must
// end, and repeating it must not nest ever deeper.
TEST_F(ImportFixture, SkillsFolderImportedIntoItself) {
  write_file(skills() / "s1/SKILL.md", "one");
  write_file(skills() / "top.md", "top");
  for (int round = 0; round < 2; ++round) {
    auto lines = import_skills(dirs, {skills().string()});
    ASSERT_TRUE(lines) << lines.error();
    EXPECT_EQ(*lines, std::vector<std::string>{"skills (2 file(s))"});
  }
  EXPECT_EQ(read_file(skills() / "skills/s1/SKILL.md"), "one");
  EXPECT_EQ(read_file(skills() / "skills/top.md"), "top");
  EXPECT_FALSE(fs::exists(skills() / "skills/skills"));
  EXPECT_EQ(read_file(skills() / "s1/SKILL.md"), "one");
}

// A source that already is its own destination: nothing is truncated.
TEST_F(ImportFixture, FilesCopiedOntoThemselvesStayWhole) {
  write_file(skills() / "s1/SKILL.md", "one");
  write_file(skills() / "single.md", "single");
  auto lines = import_skills(dirs, {(skills() / "s1").string(), (skills() / "single.md").string()});
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(*lines, (std::vector<std::string>{"s1 (1 file(s))", "single.md (1 file(s))"}));
  EXPECT_EQ(read_file(skills() / "s1/SKILL.md"), "one");
  EXPECT_EQ(read_file(skills() / "single.md"), "single");
}

// Links already at the destinations are the user's own, pointing anywhere: they are replaced,
// and nothing is written where they lead.
TEST_F(ImportFixture, LinksAtTheDestinationsAreReplacedNotWrittenThrough) {
  write_file(src / "review.md", "agent");
  write_file(src / "pack/inner.md", "inner");
  write_file(root / "elsewhere/notes.md", "precious");
  fs::create_directories(root / "elsewhere/folder");
  fs::create_directories(agents());
  fs::create_directories(opencode_agents());
  fs::create_symlink(root / "elsewhere/notes.md", agents() / "review.md");
  fs::create_symlink(root / "elsewhere/notes.md", opencode_agents() / "review.md");
  fs::create_directory_symlink(root / "elsewhere/folder", agents() / "pack");

  auto lines = import_agents(dirs, {(src / "review.md").string(), (src / "pack").string()});
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(*lines, (std::vector<std::string>{"review.md (1 file(s))", "pack (1 file(s))"}));
  EXPECT_EQ(read_file(root / "elsewhere/notes.md"), "precious");
  EXPECT_TRUE(fs::is_empty(root / "elsewhere/folder"));
  for (const fs::path& placed : {agents() / "review.md", opencode_agents() / "review.md", agents() / "pack"})
    EXPECT_FALSE(fs::is_symlink(placed)) << placed;
  EXPECT_EQ(read_file(agents() / "review.md"), "agent");
  EXPECT_EQ(read_file(opencode_agents() / "review.md"), "agent");
  EXPECT_EQ(read_file(agents() / "pack/inner.md"), "inner");
}

TEST_F(ImportFixture, AFolderInTheWayOfAFileIsNamed) {
  write_file(src / "review.md", "agent");
  fs::create_directories(agents() / "review.md/mine");
  auto lines = import_agents(dirs, {(src / "review.md").string()});
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error(), "copy file: " + (agents() / "review.md").string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(agents() / "review.md/mine"));
}

}  // namespace
}  // namespace dh

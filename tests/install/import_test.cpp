#include "install/import.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "manifest/paths.hpp"
#include "platform/process.hpp"
#include "support/scratch.hpp"
#include "support/unprivileged.hpp"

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
  fs::path claude_dir() const { return fs::path(dirs.claude); }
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

// A user who keeps a skill folder or an agent file in a dotfiles folder and links it into place
// keeps the link: the import fills what it leads to, and the user's other files stay in sight.
TEST_F(ImportFixture, TheUsersOwnLinksAtTheDestinationsAreFollowed) {
  const fs::path dotfiles = root / "dotfiles";
  write_file(src / "review.md", "agent");
  write_file(src / "pack/SKILL.md", "skill");
  write_file(src / "pack/sub/more.md", "more");
  write_file(src / "gone.md", "fresh");
  write_file(dotfiles / "review.md", "old agent");
  write_file(dotfiles / "oc-review.md", "old opencode agent");
  write_file(dotfiles / "pack/SKILL.md", "old skill");
  write_file(dotfiles / "pack/mine.md", "the user's own");
  write_file(dotfiles / "sub/kept.md", "kept");
  fs::create_directories(agents());
  fs::create_directories(skills());
  fs::create_directories(opencode_agents());
  fs::create_symlink(dotfiles / "review.md", agents() / "review.md");
  fs::create_symlink(dotfiles / "oc-review.md", opencode_agents() / "review.md");
  fs::create_directory_symlink(dotfiles / "pack", skills() / "pack");
  fs::create_directory_symlink(dotfiles / "sub", dotfiles / "pack/sub");  // a link inside the followed folder
  fs::create_symlink(dotfiles / "nowhere.md", agents() / "gone.md");      // leads nowhere: nothing to keep

  auto agent_lines = import_agents(dirs, {(src / "review.md").string(), (src / "gone.md").string()});
  ASSERT_TRUE(agent_lines) << agent_lines.error();
  auto skill_lines = import_skills(dirs, {(src / "pack").string()});
  ASSERT_TRUE(skill_lines) << skill_lines.error();
  EXPECT_EQ(*skill_lines, std::vector<std::string>{"pack (2 file(s))"});

  for (const fs::path& link : {agents() / "review.md", opencode_agents() / "review.md", skills() / "pack",
                               dotfiles / "pack/sub"})
    EXPECT_TRUE(fs::is_symlink(link)) << link;
  EXPECT_EQ(read_file(dotfiles / "review.md"), "agent");
  EXPECT_EQ(read_file(dotfiles / "oc-review.md"), "agent");
  EXPECT_EQ(read_file(dotfiles / "pack/SKILL.md"), "skill");
  EXPECT_EQ(read_file(dotfiles / "pack/mine.md"), "the user's own");
  EXPECT_EQ(read_file(dotfiles / "sub/more.md"), "more");
  EXPECT_EQ(read_file(dotfiles / "sub/kept.md"), "kept");
  EXPECT_FALSE(fs::is_symlink(agents() / "gone.md"));
  EXPECT_EQ(read_file(agents() / "gone.md"), "fresh");
  EXPECT_FALSE(fs::exists(dotfiles / "nowhere.md"));

  // The user's link to a file where the import needs a folder stays and is named.
  fs::remove(skills() / "pack");
  fs::create_symlink(dotfiles / "review.md", skills() / "pack");
  auto refused = import_skills(dirs, {(src / "pack").string()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "mkdir " + (skills() / "pack").string() + ": Not a directory (os error 20)");
  EXPECT_TRUE(fs::is_symlink(skills() / "pack"));
  EXPECT_EQ(read_file(dotfiles / "review.md"), "agent");
}

// Links of another user at the destinations may have been planted to lead the copy elsewhere:
// they are neither followed nor replaced, the import fails naming them, and nothing is written
// where they lead. A link of this user's in a folder another user owns is not followed either;
// it is replaced by the copy. Another user's file is neither written nor replaced.
TEST_F(ImportFixture, OtherUsersLinksAreNeitherFollowedNorReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries of another user";
  constexpr unsigned other = test::unprivileged_uid;
  const fs::path elsewhere = root / "elsewhere";
  write_file(elsewhere / "notes.md", "precious");
  fs::create_directories(elsewhere / "folder");
  write_file(src / "review.md", "agent");
  write_file(src / "pack/inner.md", "inner");
  write_file(src / "shared/inner.md", "inner");
  write_file(src / "theirs.md", "agent");
  fs::create_directories(claude_dir());
  // The whole skills folder as another user's link, then links of theirs inside agents.
  fs::create_directory_symlink(elsewhere / "folder", skills());
  fs::create_directories(agents() / "shared");
  fs::create_symlink(elsewhere / "notes.md", agents() / "review.md");
  fs::create_directory_symlink(elsewhere / "folder", agents() / "pack");
  // A link of this user's, but in a folder another user owns.
  fs::create_symlink(elsewhere / "notes.md", agents() / "shared/inner.md");
  write_file(agents() / "theirs.md", "their own");
  const std::vector<fs::path> planted{skills(), agents() / "review.md", agents() / "pack"};
  for (const fs::path& p : planted) ASSERT_EQ(::lchown(p.c_str(), other, other), 0) << p;
  ASSERT_EQ(::chown((agents() / "shared").c_str(), other, other), 0);
  ASSERT_EQ(::chown((agents() / "theirs.md").c_str(), other, other), 0);

  auto review = import_agents(dirs, {(src / "review.md").string()});
  ASSERT_FALSE(review);
  EXPECT_EQ(review.error(),
            "copy file: " + (agents() / "review.md").string() + ": a symbolic link of another user, not replaced");
  auto pack = import_agents(dirs, {(src / "pack").string()});
  ASSERT_FALSE(pack);
  EXPECT_EQ(pack.error(), "mkdir " + (agents() / "pack").string() + ": " + (agents() / "pack").string() +
                              " is a link of another user, not followed");
  auto skill = import_skills(dirs, {(src / "pack").string()});
  ASSERT_FALSE(skill);
  EXPECT_EQ(skill.error(), "mkdir skills: " + skills().string() + " is a link of another user, not followed");
  auto shared = import_agents(dirs, {(src / "shared").string()});
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(*shared, std::vector<std::string>{"shared (1 file(s))"});

  EXPECT_EQ(read_file(elsewhere / "notes.md"), "precious");
  EXPECT_TRUE(fs::is_empty(elsewhere / "folder"));
  for (const fs::path& p : planted) EXPECT_TRUE(fs::is_symlink(p)) << p;
  EXPECT_FALSE(fs::is_symlink(agents() / "shared/inner.md"));
  EXPECT_EQ(read_file(agents() / "shared/inner.md"), "inner");

  auto refused = import_agents(dirs, {(src / "theirs.md").string()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "copy file: " + (agents() / "theirs.md").string() + ": a file of another user, not replaced");
  EXPECT_EQ(read_file(agents() / "theirs.md"), "their own");
}

// A source folder that another user can change: while they swap an entry between a file of
// theirs and a link to a private file of the importing user's, in a second process, each entry
// is opened without following a link and copied only when it is the very file that was listed.
// The private file is never copied.
TEST_F(ImportFixture, SourceEntriesSwappedForLinksAreNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and another user";
  const fs::path secret = root / "secret.key";
  write_file(secret, "the importing user's private key");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  write_file(src / "pack/SKILL.md", "skill");
  write_file(src / "pack/entry.md", "theirs");
  test::give_to_unprivileged(src);
  const fs::path stop = src / "stop", started = src / "started";
  // Swaps entry.md for a link and back, each by one rename, until told to stop (or 200,000 times).
  const std::string script = "cd '" + (src / "pack").string() + "' && : > '" + started.string() +
                             "' && i=0; while [ $i -lt 200000 ] && [ ! -e '" + stop.string() + "' ]; do ln -sfn '" +
                             secret.string() + "' .l && mv -Tf .l entry.md; printf theirs > .f && mv -Tf .f entry.md; " +
                             "i=$((i+1)); done";
  test::OtherUsersScript swapper(script, started, stop);
  if (!swapper.began()) FAIL() << "the other user's process did not start";
  int copied = 0, refused = 0;
  for (int round = 0; round < 300; ++round) {
    auto lines = import_skills(dirs, {(src / "pack").string()});
    if (lines) ++copied;
    else ++refused;
    if (fs::exists(skills() / "pack/entry.md")) {
      EXPECT_FALSE(fs::is_symlink(skills() / "pack/entry.md"));
      EXPECT_EQ(read_file(skills() / "pack/entry.md"), "theirs") << "round " << round;
    }
  }
  swapper.stop();
  EXPECT_EQ(copied + refused, 300);
  for (const auto& e : fs::recursive_directory_iterator(claude_dir()))
    if (e.is_regular_file()) EXPECT_NE(read_file(e.path()), "the importing user's private key") << e.path();
}

// A subfolder of the source that cannot be read fails the import naming that subfolder.
TEST_F(ImportFixture, AnUnreadableSubfolderIsNamed) {
  if (test::rerun_unprivileged()) return;
  write_file(src / "pack/SKILL.md", "skill");
  write_file(src / "pack/closed/inner.md", "inner");
  ASSERT_EQ(::chmod((src / "pack/closed").c_str(), 0311), 0);
  auto lines = import_skills(dirs, {(src / "pack").string()});
  ::chmod((src / "pack/closed").c_str(), 0755);
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error(), "walk: " + (src / "pack/closed").string() + ": Permission denied (os error 13)");
}

// Imported files get the bits the system's file copy gives them: the source's less the umask,
// never set-id bits; also when they replace an earlier copy.
TEST_F(ImportFixture, ImportedFilesGetTheSourcesModeLessTheUmask) {
  struct Case {
    const char* name;
    unsigned source, umask, copied;
  } cases[] = {
      {"open.md", 0666, 022, 0644}, {"group.md", 0664, 002, 0664}, {"private.md", 0600, 022, 0600},
      {"tool.sh", 04755, 022, 0755}, {"shared.sh", 02775, 077, 0700}, {"read-only.md", 0444, 022, 0444},
  };
  for (const Case& c : cases) {
    write_file(src / "tree" / c.name, c.name);
    fs::permissions(src / "tree" / c.name, fs::perms(c.source));
  }
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const mode_t old = ::umask(c.umask);
      auto lines = import_skills(dirs, {(src / "tree" / c.name).string()});
      ::umask(old);
      ASSERT_TRUE(lines) << lines.error();
      struct stat st {};
      ASSERT_EQ(::stat((skills() / c.name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.copied) << c.name << " round " << round;
    }
  }
  // In a tree as well.
  const mode_t old = ::umask(022);
  auto lines = import_skills(dirs, {(src / "tree").string()});
  ::umask(old);
  ASSERT_TRUE(lines) << lines.error();
  struct stat st {};
  ASSERT_EQ(::stat((skills() / "tree/open.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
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

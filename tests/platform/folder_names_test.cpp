#include "platform/folder_names.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.hpp"
#include "support/scratch.hpp"
#include "support/unprivileged.hpp"

namespace fs = std::filesystem;
using namespace dh::platform;
using dh::test::ScratchDir;
using dh::test::unprivileged_uid;

namespace {

void give(const fs::path& path, unsigned uid = unprivileged_uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The temporary takes the name "{target}.part" only when what stands there may go: this user's
// own stale file or link. A folder, another user's file or another user's link there is left as
// it is and the copy goes under a fresh private name; either way the target ends as the file
// written.
TEST(SiblingFile, TakesOnlyANameItMayClear) {
  ScratchDir box;
  const fs::path target = box / "t", part = box / "t.part", victim = box / "victim";
  struct Case {
    std::string what;
    int plant;  // 0 nothing, 1 own file, 2 own link to victim, 3 folder, 4 file of another user, 5 their link
    bool fresh;
  };
  const Case cases[] = {{"nothing", 0, false},           {"an own stale part", 1, false},
                        {"an own link", 2, false},       {"a folder", 3, true},
                        {"another user's file", 4, true}, {"another user's link", 5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.plant == 4 || c.plant == 5) && ::geteuid() != 0) continue;
    fs::remove_all(part);
    fs::remove(target);
    dh::test::write_file(victim, "precious");
    if (c.plant == 1 || c.plant == 4) dh::test::write_file(part, "stale");
    if (c.plant == 2 || c.plant == 5) fs::create_symlink(victim, part);
    if (c.plant == 4 || c.plant == 5) give(part);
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
    if (c.fresh) EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    if (c.plant == 3) EXPECT_TRUE(fs::is_directory(part));
    if (c.plant == 4) EXPECT_EQ(dh::test::read_file(part), "stale");
    if (c.plant == 5) EXPECT_TRUE(fs::is_symlink(part));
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

  auto dir = Folder::open(box.path());
  ASSERT_TRUE(dir);
  dh::test::write_file(box / "real", "r");
  fs::create_symlink(box / "real", box / "link");
  auto moved = move_into_place({*dir, "link"}, {*dir, "w"});
  ASSERT_FALSE(moved);
  EXPECT_FALSE(moved.error().moved);
  EXPECT_TRUE(fs::is_symlink(box / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(box / "w")));
  // Only the file that was checked moves.
  const FileStatus other = dir->look("u");
  auto not_checked = move_into_place({*dir, "real"}, {*dir, "w"}, Owners::ours(), &other);
  ASSERT_FALSE(not_checked);
  EXPECT_EQ(not_checked.error().text, "no longer the file that was checked");
  const FileStatus checked = dir->look("real");
  auto real = move_into_place({*dir, "real"}, {*dir, "w"}, Owners::ours(), &checked);
  ASSERT_TRUE(real) << real.error().text;
  EXPECT_EQ(dh::test::read_file(box / "w"), "r");
}

// A whole file replaced through a sibling (the download cache's records, markers and memories)
// never takes the place of another user's file, nor writes or removes one at the sibling's name;
// whatever fails leaves no temporary behind.
TEST(SiblingFile, ReplacingLeavesAnotherUsersFilesAlone) {
  ScratchDir box;
  {
    auto dir = Folder::open(box.path());
    ASSERT_TRUE(dir);
    auto made = SiblingFile::create(*dir, "a", "a.unpacking", 0644);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->temporary(), box / "a.unpacking");
    made->abandon();
    EXPECT_FALSE(fs::exists(box / "a.unpacking"));
  }
  if (::geteuid() != 0) GTEST_SKIP() << "another user's files need root to be made";
  for (const char* name : {"theirs", "mine.tmp"}) {
    dh::test::write_file(box / name, "theirs");
    give(box / name);
  }
  auto refused = replace_through_sibling(box / "theirs", ".tmp", "new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a file of another user");
  ASSERT_TRUE(replace_through_sibling(box / "mine", ".tmp", "new", Flush::no));
  EXPECT_EQ(dh::test::read_file(box / "mine"), "new");
  for (const char* name : {"theirs", "mine.tmp"}) EXPECT_EQ(dh::test::read_file(box / name), "theirs") << name;
  EXPECT_EQ(names_in(box.path()), (std::vector<std::string>{"mine", "mine.tmp", "theirs"}));
}

// A folder is reached one component at a time: a link on the way is followed only where the
// owner of its folder made it and is one of ours (or the system); any other is refused, named.
// Nothing is made through a link that leads nowhere.
TEST(Folder, FollowsOnlyLinksTheirFolderOwnerMadeThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's links need root to be made";
  ScratchDir box;
  fs::create_directories(box / "real" / "in");
  fs::create_symlink(box / "real", box / "own");
  auto own = Folder::open(box / "own" / "in");
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(own->path(), box / "own" / "in");
  struct stat real_in {};
  ASSERT_EQ(::stat((box / "real" / "in").c_str(), &real_in), 0);
  EXPECT_EQ(own->status()->inode, real_in.st_ino);

  fs::create_symlink(box / "real", box / "theirs");
  give(box / "theirs");
  auto theirs = Folder::open(box / "theirs" / "in", Folder::Make::yes);
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().kind, FolderError::Kind::foreign_link);
  EXPECT_EQ(theirs.error().text(), (box / "theirs").string() + " is a link of another user, not followed");

  // A folder another user owns: even a link of ours in it may have been put there by them.
  fs::create_directories(box / "shared");
  give(box / "shared");
  fs::create_symlink(box / "real", box / "shared" / "mine");
  auto in_theirs = Folder::open(box / "shared" / "mine" / "in");
  ASSERT_FALSE(in_theirs);
  EXPECT_EQ(in_theirs.error().text(), (box / "shared" / "mine").string() + " is a link in a folder of another user, not followed");

  // below() never follows a link; enter() follows ours, refuses theirs.
  auto top = Folder::open(box.path());
  ASSERT_TRUE(top);
  EXPECT_FALSE(top->below("own/in"));
  EXPECT_TRUE(top->enter("own"));
  auto entered = top->enter("theirs");
  ASSERT_FALSE(entered);
  EXPECT_EQ(entered.error().kind, FolderError::Kind::foreign_link);

  fs::create_symlink(box / "nowhere", box / "dangling");
  auto dangling = Folder::open(box / "dangling" / "x", Folder::Make::yes);
  EXPECT_FALSE(dangling);
  EXPECT_FALSE(fs::exists(box / "nowhere"));
  auto made = Folder::open(box / "new" / "deep", Folder::Make::yes);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(fs::is_directory(box / "new" / "deep"));

  // The last name: followed only as a folder on the way would be.
  dh::test::write_file(box / "real" / "file", "f");
  fs::create_symlink(box / "real" / "file", box / "own-file");
  fs::create_symlink(box / "real" / "file", box / "their-file");
  give(box / "their-file");
  auto followed = resolve_name(box / "own-file");
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->path(), box / "real" / "file");
  auto kept = resolve_name(box / "their-file");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->path(), box / "their-file");
}

// An entry goes only when it is ours and no folder; another user's file or link stays and the
// error says what it is.
TEST(Folder, RemovesOnlyWhatIsOurs) {
  ScratchDir box;
  dh::test::write_file(box / "target", "t");
  dh::test::write_file(box / "mine", "m");
  fs::create_symlink(box / "target", box / "my-link");
  fs::create_directories(box / "folder");
  auto dir = Folder::open(box.path());
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->remove("mine"));
  EXPECT_TRUE(dir->remove("my-link"));
  EXPECT_TRUE(dir->remove("never-there"));
  auto folder = dir->remove("folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "a folder");
  EXPECT_EQ(names_in(box.path()), (std::vector<std::string>{"folder", "target"}));
  // Removed after a look only while the name holds what was looked at: not once another file
  // took the name, nor once the file's mode changed.
  dh::test::write_file(box / "seen", "s");
  const FileStatus seen = dir->look("seen");
  dh::test::write_file(box / "other", "o");
  fs::rename(box / "other", box / "seen");
  auto swapped = dir->remove_seen("seen", seen);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error(), "no longer the entry that was looked at");
  const FileStatus again = dir->look("seen");
  ASSERT_EQ(::chmod((box / "seen").c_str(), 0600), 0);
  EXPECT_FALSE(dir->remove_seen("seen", again));
  EXPECT_TRUE(dir->remove_seen("seen", dir->look("seen")));
  EXPECT_EQ(names_in(box.path()), (std::vector<std::string>{"folder", "target"}));
  if (::geteuid() != 0) return;
  dh::test::write_file(box / "theirs", "theirs");
  fs::create_symlink(box / "target", box / "their-link");
  give(box / "theirs");
  give(box / "their-link");
  auto file = dir->remove("theirs");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "a file of another user");
  auto link = dir->remove("their-link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "a symbolic link of another user");
  EXPECT_EQ(names_in(box.path()), (std::vector<std::string>{"folder", "target", "their-link", "theirs"}));
  // A name made new never opens what is there, a link included.
  auto exclusive = dir->create("their-link", 0644);
  ASSERT_FALSE(exclusive);
  EXPECT_EQ(exclusive.error().code, EEXIST);
  EXPECT_EQ(dh::test::read_file(box / "target"), "t");
}

// A copy given a digest hashes what it copies and checks it before the rename; until then the
// bytes are readable by their owner alone, and a mismatch leaves neither the copy nor a temporary.
TEST(CopyInto, ChecksTheDigestBeforeTheRenameAndKeepsUncheckedBytesPrivate) {
  ScratchDir box;
  auto dir = Folder::open(box.path());
  ASSERT_TRUE(dir);
  const std::string body = "the bytes that were verified";
  Sha256 hash;
  hash.update(body);
  const std::string digest = hash.finish_hex();

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  File in = File::adopt(fds[0]);
  CopyOptions options;
  options.sha256 = digest;
  options.mode = 0644;
  std::expected<PlacedFile, CopyFailure> result = std::unexpected(CopyFailure{});
  std::thread copier([&] { result = copy_into(in, *dir, "model.bin", options); });
  ASSERT_EQ(::write(fds[1], body.data(), 10), 10);
  // While the copy waits for the rest, its temporary is its owner's alone.
  std::optional<fs::path> temporary;
  for (int i = 0; i < 2000 && !temporary; ++i) {
    for (const auto& e : fs::directory_iterator(box.path()))
      if (e.path().filename().string().starts_with("model.bin.")) temporary = e.path();
    if (!temporary) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(temporary);
  EXPECT_EQ(fs::status(*temporary).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(::write(fds[1], body.data() + 10, body.size() - 10), static_cast<ssize_t>(body.size() - 10));
  ::close(fds[1]);
  copier.join();
  ASSERT_TRUE(result) << result.error().cause;
  EXPECT_EQ(dh::test::read_file(box / "model.bin"), body);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<unsigned>(fs::status(box / "model.bin").permissions() & fs::perms::all), 0644u & ~mask);

  // Other bytes than the digest says: nothing placed, nothing left.
  dh::test::write_file(box / "src", "other bytes");
  auto other = File::open(box / "src", File::Mode::Read);
  ASSERT_TRUE(other);
  auto refused = copy_into(*other, *dir, "second.bin", options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, CopyFailure::Stage::digest);
  EXPECT_EQ(names_in(box.path()), (std::vector<std::string>{"model.bin", "src"}));
}

// A walk lists every folder it enters and ends, naming the folder, at one it cannot list.
TEST(WalkTree, NamesTheFolderItCannotList) {
  if (dh::test::rerun_unprivileged()) return;
  ScratchDir box;
  fs::create_directories(box / "top" / "a" / "closed");
  fs::create_directories(box / "top" / "b");
  dh::test::write_file(box / "top" / "a" / "closed" / "hidden", "h");
  dh::test::write_file(box / "top" / "b" / "seen", "s");
  struct Seen final : TreeVisitor {
    std::vector<std::string> entries, folders;
    dh::Result<bool> enter(const std::string& relative, const Folder&) override {
      folders.push_back(relative);
      return true;
    }
    dh::Result<void> entry(const Folder&, const std::string& relative, const Listed&) override {
      entries.push_back(relative);
      return {};
    }
  };
  auto top = Folder::open(box / "top");
  ASSERT_TRUE(top);
  {
    Seen seen;
    ASSERT_TRUE(walk_tree(*top, seen));
    std::sort(seen.entries.begin(), seen.entries.end());
    EXPECT_EQ(seen.entries, (std::vector<std::string>{"a/closed/hidden", "b/seen"}));
  }
  ASSERT_EQ(::chmod((box / "top" / "a" / "closed").c_str(), 0311), 0);
  Seen seen;
  auto walked = walk_tree(*top, seen);
  ::chmod((box / "top" / "a" / "closed").c_str(), 0755);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error(), (box / "top" / "a" / "closed").string() + ": Permission denied (os error 13)");
}

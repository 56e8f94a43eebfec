#include "install/place.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "install/methods.hpp"
#include "platform/crypto.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "listing_fault.hpp"
#include "support/fake_kit.hpp"
#include "support/scratch.hpp"
#include "support/unprivileged.hpp"

namespace fs = std::filesystem;
using namespace dh;
using dh::test::FakeKit;
using dh::test::PsMode;
using dh::test::ScopedEnv;
using dh::test::ScratchDir;

namespace {

using Strings = std::vector<std::string>;

// The arguments of a call, a path through which this process handed its own open file (the file
// placed) shown as "{placed}".
std::vector<std::string> placed_named(std::vector<std::string> args) {
  const std::string handle = "/proc/" + std::to_string(::getpid()) + "/fd/";
  for (auto& a : args)
    if (a.starts_with(handle)) a = "{placed}";
  return args;
}

struct PlaceBench {
  ScratchDir box;
  Strings lines;
  InstallCtx ctx;
  DownloadProgress progress;

  PlaceBench() {
    ctx.dirs.home = (box / "home").string();
    ctx.dirs.models = (box / "models").string();
    ctx.log = [this](std::string_view line) { lines.emplace_back(line); };
  }
  Artifact store(std::string file, std::optional<std::string> dest = std::nullopt) const {
    Artifact a;
    a.file = std::move(file);
    a.method = "store";
    a.dest = std::move(dest);
    return a;
  }
  // A finished download with its checksum marker.
  fs::path download(const std::string& name, const std::string& bytes) const {
    fs::create_directories(box / "cache");
    auto p = box / "cache" / name;
    dh::test::write_file(p, bytes);
    dh::test::write_file(p.string() + ".ok", "");
    return p;
  }
};

}  // namespace

TEST(Store, MovesCopiesOrLeavesInPlace) {
  FakeKit kit;
  kit.tool("chown");
  PlaceBench b;
  const std::string models = b.ctx.dirs.models;

  // Movable on one volume: renamed, the marker goes, nothing counted.
  auto src = b.download("cached.bin", "model bytes");
  b.progress.verified = 77;
  auto moved = install_store(b.ctx, b.store("model.gguf"), src, b.progress, true);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, "Ready");
  EXPECT_EQ(dh::test::read_file(fs::path(models) / "model.gguf"), "model bytes");
  EXPECT_FALSE(fs::exists(src));
  EXPECT_FALSE(fs::exists(src.string() + ".ok"));
  EXPECT_EQ(b.progress.verified.load(), 77u);
  EXPECT_EQ(b.lines, Strings{"model.gguf placed in " + models});

  // Already there with the same length: an update of the same size is placed all the same
  // (whether what is in place is the artifact is the engine's to tell, by its digest).
  auto again = b.download("again.bin", "MODEL BYTES");
  ASSERT_TRUE(install_store(b.ctx, b.store("model.gguf"), again, b.progress, true));
  EXPECT_EQ(dh::test::read_file(fs::path(models) / "model.gguf"), "MODEL BYTES");
  EXPECT_FALSE(fs::exists(again));

  // Another length, not movable: replaced through the part file, counted, the source kept; the
  // owner gets the placed file.
  auto other = b.download("other.bin", "a longer model");
  Artifact owned = b.store("model.gguf");
  owned.owner = "--reference=/etc/shadow";
  ASSERT_TRUE(install_store(b.ctx, owned, other, b.progress, false));
  EXPECT_EQ(dh::test::read_file(fs::path(models) / "model.gguf"), "a longer model");
  EXPECT_FALSE(fs::exists(fs::path(models) / "model.gguf.part"));
  EXPECT_EQ(b.progress.verified.load(), 14u);
  EXPECT_TRUE(fs::exists(other));
  auto chown = kit.calls("chown");
  ASSERT_EQ(chown.size(), 1u);
  EXPECT_EQ(placed_named(chown[0].args), (Strings{"--", "--reference=/etc/shadow", "{placed}"}));

  // The manifest's dest decides the folder.
  auto elsewhere = b.download("e.bin", "E");
  ASSERT_TRUE(install_store(b.ctx, b.store("e.dat", "{home}/voices"), elsewhere, b.progress, false));
  EXPECT_EQ(dh::test::read_file(b.box / "home/voices/e.dat"), "E");
}

TEST(Store, MovableAcrossVolumesIsCopiedAndKeepsSourceAndMarker) {
  struct stat a {}, s {};
  if (::stat("/dev/shm", &s) != 0 || ::stat(fs::temp_directory_path().c_str(), &a) != 0 || a.st_dev == s.st_dev)
    GTEST_SKIP() << "no second volume";
  PlaceBench b;
  ScratchDir dummy;  // keeps the bench's layout; the source goes to the other volume
  const fs::path src = fs::path("/dev/shm") / ("dh-store-" + std::to_string(::getpid()));
  dh::test::write_file(src, "across");
  dh::test::write_file(src.string() + ".ok", "");
  auto r = install_store(b.ctx, b.store("x.bin"), src, b.progress, true);
  bool kept = fs::exists(src) && fs::exists(src.string() + ".ok");
  fs::remove(src);
  fs::remove(src.string() + ".ok");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(kept);
  EXPECT_EQ(dh::test::read_file(fs::path(b.ctx.dirs.models) / "x.bin"), "across");
  EXPECT_EQ(b.progress.verified.load(), 6u);
}

TEST(Store, RefusesNamesThatAreNotOnePlainName) {
  PlaceBench b;
  auto src = b.download("s.bin", "S");
  for (std::string name : {"", ".", "..", "../up.bin", "sub/x.bin", "sub\\x.bin", "/etc/passwd", "C:x"}) {
    auto r = install_store(b.ctx, b.store(name), src, b.progress, true);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "invalid file name '" + name + "'");
  }
  EXPECT_TRUE(fs::exists(src));
  EXPECT_FALSE(fs::exists(b.ctx.dirs.models));
  EXPECT_TRUE(b.lines.empty());
}

TEST(Store, FailuresNameTheirCause) {
  PlaceBench b;
  auto missing = install_store(b.ctx, b.store("m.bin"), b.box / "gone.bin", b.progress, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (b.box / "gone.bin").string() + ": No such file or directory (os error 2)");
  dh::test::write_file(b.box / "plain", "x");
  auto src = b.download("s.bin", "S");
  auto blocked = install_store(b.ctx, b.store("m.bin", (b.box / "plain/sub").string()), src, b.progress, false);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("mkdir " + (b.box / "plain/sub").string() + ": ")) << blocked.error();
}

TEST(Store, SystemOwnedFolderIsPlacedThroughTheHelper) {
  if (dh::test::rerun_unprivileged({DH_SETUP_EXE})) return;
  const std::string setup = dh::test::reachable_program(DH_SETUP_EXE).string();
  FakeKit kit;
  kit.tool("chown");
  PlaceBench b;
  fs::create_directories(b.box / "tmp");
  ScopedEnv tmpdir("TMPDIR", (b.box / "tmp").string());
  ScopedEnv app("APPIMAGE", setup);
  const fs::path locked = b.box / "system-models";
  fs::create_directories(locked);
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  auto src = b.download("big.bin", "weights");

  kit.powershell(PsMode::Grant, locked);
  auto r = install_store(b.ctx, b.store("big.gguf", locked.string()), src, b.progress, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Ready");
  EXPECT_EQ(dh::test::read_file(locked / "big.gguf"), "weights");
  EXPECT_EQ(b.lines, (Strings{locked.string() + " is system-owned — placing with administrator rights",
                              "big.gguf placed in " + locked.string()}));
  auto calls = kit.elevated_calls();
  ASSERT_EQ(calls.size(), 1u);
  auto task = json::parse(dh::test::read_file(calls[0]["task_copy"].get<std::string>()));
  EXPECT_EQ(task["ops"][0]["op"], "place");
  EXPECT_EQ(task["ops"][0]["src"], src.string());
  EXPECT_EQ(task["ops"][0]["dest"], (locked / "big.gguf").string());

  // A declined prompt: the helper's text is the result.
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  kit.powershell(PsMode::Decline);
  auto declined = install_store(b.ctx, b.store("other.gguf", locked.string()), src, b.progress, false);
  ASSERT_FALSE(declined);
  EXPECT_TRUE(declined.error().starts_with(setup + " exited with code 1")) << declined.error();
}

namespace {

// Runs a command as uid 65534, the other user sharing a folder.
void as_other_user(Strings argv) {
  // The program itself, not a link to it, is made reachable for that user.
  argv.front() = fs::canonical(argv.front()).string();
  auto full = dh::test::as_unprivileged(argv);
  platform::ProcessSpec spec;
  spec.program = full.front();
  spec.args.assign(full.begin() + 1, full.end());
  auto run = platform::run_process(spec, std::chrono::seconds(30));
  ASSERT_TRUE(run && run->code == 0) << (run ? run->err : run.error().text);
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// A models folder shared with another user (uid 65534, mode 0777), the download on another volume
// when there is one, so the file is copied in: whatever that user planted at the names the
// placement uses is neither written through, truncated nor taken over, and the model's name ends
// as a file of its own; where their link holds the model's name, it stays theirs and the
// placement fails naming it.
TEST(Store, NamesPlantedInASharedFolderAreNeverWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and another user";
  FakeKit kit;
  kit.tool("chown");
  PlaceBench b;
  ASSERT_EQ(::chmod(b.box.path().c_str(), 0711), 0);
  const fs::path models = b.ctx.dirs.models, victim = b.box / "victim", outside = b.box / "created-outside";
  struct stat shm {}, here {};
  const bool other_volume = ::stat("/dev/shm", &shm) == 0 && ::stat(b.box.path().c_str(), &here) == 0 &&
                            shm.st_dev != here.st_dev;
  const fs::path src = other_volume ? fs::path("/dev/shm") / ("dh-planted-" + std::to_string(::getpid()))
                                    : b.box / "cache/model.gguf";
  struct Case {
    std::string what;
    Strings plant;  // run by the other user inside the models folder
    Strings left;   // what the folder holds afterwards
    std::string error = {};  // the placement's failure, when it fails
  };
  const Case cases[] = {
      {"a link at the part name to another file", {"/usr/bin/ln", "-s", victim.string(), "model.gguf.part"},
       {"model.gguf", "model.gguf.part"}},
      {"a link at the part name to a missing file", {"/usr/bin/ln", "-s", outside.string(), "model.gguf.part"},
       {"model.gguf", "model.gguf.part"}},
      {"a link at the model's name", {"/usr/bin/ln", "-s", victim.string(), "model.gguf"}, {"model.gguf"},
       "finalize " + (models / "model.gguf").string() + ": a symbolic link of another user"},
      {"a file of that user at the part name", {"/bin/sh", "-c", "printf theirs > model.gguf.part"},
       {"model.gguf", "model.gguf.part"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(models);
    fs::remove(outside);
    fs::create_directories(models);
    ASSERT_EQ(::chmod(models.c_str(), 0777), 0);
    dh::test::write_file(victim, "precious");
    fs::create_directories(src.parent_path());
    dh::test::write_file(src, "weights");
    Strings plant = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", models.string()};
    plant.insert(plant.end(), c.plant.begin(), c.plant.end());
    as_other_user(plant);

    auto r = install_store(b.ctx, b.store("model.gguf"), src, b.progress, other_volume);
    EXPECT_EQ(dh::test::read_file(victim), "precious");
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    EXPECT_EQ(names_in(models), c.left);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(fs::is_symlink(models / "model.gguf"));
      EXPECT_EQ(stat_of(models / "model.gguf").st_uid, dh::test::unprivileged_uid);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(S_ISREG(stat_of(models / "model.gguf").st_mode));
    EXPECT_EQ(dh::test::read_file(models / "model.gguf"), "weights");
    if (c.left.size() == 2) {
      // Theirs, left as it was.
      if (!fs::is_symlink(models / "model.gguf.part")) EXPECT_EQ(dh::test::read_file(models / "model.gguf.part"), "theirs");
      EXPECT_EQ(stat_of(models / "model.gguf.part").st_uid, dh::test::unprivileged_uid);
    }
  }
  fs::remove(src);
}

// Another user's finished download in the shared cache is placed only as the bytes its digest
// names: it is hashed while it is copied into this user's own file, readable by nobody else until
// the digest is checked. Rewritten by that user after it was verified, or swapped for their link
// to a private file of this user's, nothing is placed; while a second process of theirs keeps
// swapping it, every placement either puts the verified bytes in place or fails.
TEST(Store, AnotherUsersCachedFileIsPlacedOnlyAsTheBytesThatWereVerified) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and another user";
  FakeKit kit;
  PlaceBench b;
  ASSERT_EQ(::chmod(b.box.path().c_str(), 0711), 0);
  const fs::path models = b.ctx.dirs.models, cache = models / ".installer", secret = b.box / "secret";
  fs::create_directories(cache);
  ASSERT_EQ(::chmod(models.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(cache.c_str(), 0777), 0);
  dh::test::write_file(secret, "private weights");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  Artifact a = b.store("model.gguf");
  {
    platform::Sha256 h;
    h.update("weights");
    a.sha256 = h.finish_hex();
  }
  const fs::path file = cache / "model.gguf";
  auto theirs = [&](const std::string& script) {
    as_other_user({"/bin/sh", "-c", "cd \"$0\" && " + script, cache.string()});
  };
  struct Case {
    std::string what, script, error;
  };
  const Case cases[] = {
      {"rewritten after the check", "printf poison > model.gguf",
       "checksum mismatch for model.gguf (expected " + *a.sha256 + ", got "},
      {"swapped for their link to a private file", "ln -sfn '" + secret.string() + "' model.gguf",
       "open " + file.string() + ": "},
      {"as it was verified", "printf weights > model.gguf", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(models / "model.gguf");
    fs::remove(file);
    theirs(c.script);
    auto r = install_store(b.ctx, a, file, b.progress, false);
    EXPECT_EQ(names_in(models), (c.error.empty() ? Strings{".installer", "model.gguf"} : Strings{".installer"}));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(dh::test::read_file(models / "model.gguf"), "weights");
      EXPECT_EQ(stat_of(models / "model.gguf").st_uid, 0u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }

  // Their second process swaps the file for poison and for the link, again and again.
  const fs::path stop = cache / "stop", started = cache / "started";
  const std::string loop = "cd '" + cache.string() + "' && : > started && i=0; while [ $i -lt 100000 ] && [ ! -e '" + stop.string() +
                           "' ]; do printf weights > .w && mv -Tf .w model.gguf; printf poison > .p && mv -Tf .p "
                           "model.gguf; ln -sfn '" + secret.string() + "' .l && mv -Tf .l model.gguf; i=$((i+1)); done";
  dh::test::OtherUsersScript swapper(loop, started, stop);
  if (!swapper.began()) FAIL() << "the other user's process did not start";
  for (int round = 0; round < 200; ++round) {
    fs::remove(models / "model.gguf");
    auto r = install_store(b.ctx, a, file, b.progress, false);
    if (r) EXPECT_EQ(dh::test::read_file(models / "model.gguf"), "weights") << "round " << round;
    else EXPECT_FALSE(fs::exists(fs::symlink_status(models / "model.gguf"))) << "round " << round;
  }
  swapper.stop();
}

// An artifact whose folder lies below the models folder: another user's link on the way (in a
// folder both may write) is not followed, and the placement fails naming it; so does a models
// folder that was replaced by their link between two runs. Nothing is written where they lead.
TEST(Store, AnotherUsersLinkOnTheWayIsRefusedByName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and another user";
  FakeKit kit;
  PlaceBench b;
  ASSERT_EQ(::chmod(b.box.path().c_str(), 0777), 0);
  const fs::path models = b.ctx.dirs.models, victim = b.box / "victim";
  fs::create_directories(models);
  fs::create_directories(victim);
  ASSERT_EQ(::chmod(models.c_str(), 0777), 0);
  dh::test::write_file(victim / "model.gguf", "the victim's own");
  as_other_user({"/usr/bin/ln", "-s", victim.string(), (models / "sub").string()});
  auto src = b.download("cached.bin", "weights");
  auto r = install_store(b.ctx, b.store("model.gguf", "{models}/sub"), src, b.progress, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mkdir " + (models / "sub").string() + ": " + (models / "sub").string() +
                           " is a link of another user, not followed");
  EXPECT_EQ(dh::test::read_file(victim / "model.gguf"), "the victim's own");

  // The models folder itself, renamed away by them and replaced by their link.
  as_other_user({"/bin/sh", "-c", "mv \"$0\" \"$0.old\" && ln -s \"$1\" \"$0\"", models.string(), victim.string()});
  r = install_store(b.ctx, b.store("model.gguf"), src, b.progress, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mkdir " + models.string() + ": " + models.string() + " is a link of another user, not followed");
  EXPECT_EQ(dh::test::read_file(victim / "model.gguf"), "the victim's own");
  EXPECT_EQ(names_in(victim), Strings{"model.gguf"});
}

// The owner and the mode go to the file that was placed: a name swapped for a link, or a hard
// link, to another file right before chown or chmod runs hands nothing else over.
TEST(Store, OwnerAndModeGoToThePlacedFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  FakeKit kit;
  PlaceBench b;
  const fs::path victim = b.box / "victim";
  struct Case {
    std::string what, tool, swap;  // the tool that runs after the other user's swap
    bool appimage, movable;
  };
  const Case cases[] = {
      {"moved, then swapped for a link", "chown", "ln -s", false, true},
      {"copied, then swapped for a hard link", "chown", "ln", false, false},
      {"an app image, then swapped for a link", "chmod", "ln -s", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(victim);
    dh::test::write_file(victim, "precious");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    Artifact a = b.store("model.gguf");
    fs::path target = fs::path(b.ctx.dirs.models) / "model.gguf";
    if (c.appimage) {
      a.method = "appimage";
      a.dest = (b.box / "apps").string();
      target = b.box / "apps/cached.bin";
    } else {
      a.owner = std::to_string(dh::test::unprivileged_uid);
    }
    dh::test::write_script(kit.bin() / c.tool, "#!/bin/sh\nmv '" + target.string() + "' '" + target.string() + ".moved' && " +
                                                   c.swap + " '" + victim.string() + "' '" + target.string() +
                                                   "' && exec /usr/bin/" + c.tool + " \"$@\"\n");
    auto src = b.download("cached.bin", "weights");
    auto r = c.appimage ? install_appimage(b.ctx, a, src, b.progress) : install_store(b.ctx, a, src, b.progress, c.movable);
    ASSERT_TRUE(r) << r.error();
    const struct stat hurt = stat_of(victim), placed = stat_of(target.string() + ".moved");
    EXPECT_EQ(hurt.st_uid, 0u);
    EXPECT_EQ(hurt.st_mode & 07777, 0600u);
    EXPECT_EQ(dh::test::read_file(target.string() + ".moved"), "weights");
    if (c.appimage)
      EXPECT_EQ(placed.st_mode & 07777, 0755u);
    else
      EXPECT_EQ(placed.st_uid, dh::test::unprivileged_uid);
    fs::remove(target);
    fs::remove(target.string() + ".moved");
  }
}

TEST(Placing, CopyCountsEveryChunkAndDeniedTexts) {
  PlaceBench b;
  const std::string bytes(10'000'000, 'm');
  dh::test::write_file(b.box / "src", bytes);
  b.progress.verified = 5;
  ASSERT_TRUE(copy_with_progress(b.box / "src", b.box / "deep/dest", b.progress));
  EXPECT_EQ(b.progress.verified.load(), 10'000'000u);
  EXPECT_EQ(dh::test::read_file(b.box / "deep/dest"), bytes);
  EXPECT_FALSE(fs::exists(b.box / "deep/dest.part"));
  auto missing = copy_with_progress(b.box / "nope", b.box / "d2", b.progress);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open " + (b.box / "nope").string() + ": No such file or directory (os error 2)");

  for (std::string yes : {"create x: Permission denied (os error 13)", "(os error 5)", "Access is denied."})
    EXPECT_TRUE(is_permission_denied(yes)) << yes;
  for (std::string no : {"(os error 2)", "PERMISSION DENIED", "(os error 50)"}) EXPECT_FALSE(is_permission_denied(no)) << no;
}

TEST(Placing, AppImageGoesToTheApplicationsFolder) {
  FakeKit kit;
  kit.tool("chmod");
  PlaceBench b;
  dh::test::write_file(b.box / "Tool.AppImage", "elf");
  Artifact a;
  a.file = "Tool.AppImage";
  a.method = "appimage";
  auto r = install_appimage(b.ctx, a, b.box / "Tool.AppImage", b.progress);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Installed");
  const std::string folder = b.ctx.dirs.home + "/Applications";
  EXPECT_EQ(dh::test::read_file(folder + "/Tool.AppImage"), "elf");
  EXPECT_TRUE(fs::exists(b.box / "Tool.AppImage"));  // always copied
  ASSERT_EQ(kit.calls("chmod").size(), 1u);
  EXPECT_EQ(placed_named(kit.calls("chmod")[0].args), (Strings{"755", "{placed}"}));
  EXPECT_EQ(b.lines, Strings{"placed in " + folder});
}

TEST(Placing, DiskImages) {
  FakeKit kit;
  kit.tool("hdiutil");
  kit.tool("ditto");
  kit.tool("xattr");
  kit.tool("osascript");
  kit.tool("installer");
  kit.powershell(PsMode::Approve);
  PlaceBench b;
  fs::create_directories(b.box / "tmp");
  ScopedEnv tmpdir("TMPDIR", (b.box / "tmp").string());
  ScopedEnv sandbox("OSTRAVANE_SANDBOX", b.box.path().string());
  const fs::path mount = b.box / "tmp" / ("ostravane-dmg-" + std::to_string(::getpid()));
  const fs::path image = b.box / "X.dmg";
  const fs::path apps = fs::path(b.ctx.dirs.home) / "Applications";
  // The fake attach mounts nothing: the test fills the mount folder the way an image would.
  auto fill = [&](Strings names) {
    fs::remove_all(mount);
    for (auto& n : names) fs::create_directories(mount / n);
  };

  // An app beside a package: the app is copied, an old copy first asked to quit and removed.
  fill({"X \"Pro\".app", "X.pkg"});
  fs::create_directories(apps / "X \"Pro\".app/old");
  auto r = install_dmg(b.ctx, image);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Installed");
  EXPECT_FALSE(fs::exists(apps / "X \"Pro\".app/old"));
  auto hd = kit.calls("hdiutil");
  ASSERT_EQ(hd.size(), 2u);
  EXPECT_EQ(hd[0].args, (Strings{"attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mount.string(),
                                 image.string()}));
  EXPECT_EQ(hd[1].args, (Strings{"detach", mount.string(), "-quiet"}));
  EXPECT_EQ(kit.calls("osascript")[0].args, (Strings{"-e", R"(tell application "X \"Pro\"" to quit)"}));
  EXPECT_EQ(kit.calls("ditto")[0].args, (Strings{(mount / "X \"Pro\".app").string(), (apps / "X \"Pro\".app").string()}));
  EXPECT_EQ(kit.calls("xattr")[0].args, (Strings{"-dr", "com.apple.quarantine", (apps / "X \"Pro\".app").string()}));
  EXPECT_EQ(b.lines, Strings{"installed to " + (apps / "X \"Pro\".app").string()});
  EXPECT_TRUE(kit.elevated_calls().empty());

  // Only a package: installed elevated.
  fill({"Tool.pkg"});
  auto pkg = install_dmg(b.ctx, image);
  ASSERT_TRUE(pkg) << pkg.error();
  EXPECT_EQ(*pkg, "Package installed");
  ASSERT_EQ(kit.elevated_calls().size(), 1u);
  EXPECT_EQ(kit.elevated_calls()[0]["args"], json(Strings{"-pkg", (mount / "Tool.pkg").string(), "-target", "/"}));

  // Entries the system cannot read are passed over: the app after them is still found.
  fill({"Y.app"});
  dh::test::fail_listing(mount, 3, EIO);
  auto past = install_dmg(b.ctx, image);
  ASSERT_TRUE(past) << past.error();
  EXPECT_EQ(kit.calls("ditto").back().args, (Strings{(mount / "Y.app").string(), (apps / "Y.app").string()}));

  // A failing attach: nothing is detached.
  kit.tool("hdiutil", {.code = 1});
  auto before = kit.calls("hdiutil").size();
  auto unattached = install_dmg(b.ctx, image);
  ASSERT_FALSE(unattached);
  EXPECT_EQ(unattached.error(), "hdiutil attach exited with code 1");
  EXPECT_EQ(kit.calls("hdiutil").size(), before + 1);

  // Neither app nor package (the suffix is compared with its case): an error, and detached.
  kit.tool("hdiutil");
  fill({"Tool.App"});
  auto missing = install_dmg(b.ctx, image);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No .app found inside the disk image");
  EXPECT_EQ(kit.calls("hdiutil").back().args, (Strings{"detach", mount.string(), "-quiet"}));
}

TEST(Placing, DiskImageToolsMissingFailAtTheAttach) {
  FakeKit kit;
  ScopedEnv path("PATH", kit.bin().string());  // nothing else: no hdiutil anywhere
  PlaceBench b;
  Artifact a;
  a.file = "x.dmg";
  a.method = "dmg";
  auto r = install_artifact(b.ctx, a, b.box / "x.dmg", nullptr, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("hdiutil: ")) << r.error();
}

TEST(Placing, QuitScriptEscapesTheAppName) {
  EXPECT_EQ(quit_script("Duskharbor.app"), R"(tell application "Duskharbor" to quit)");
  EXPECT_EQ(quit_script("A.app.app"), R"(tell application "A" to quit)");
  EXPECT_EQ(quit_script(R"(Evil" to quit
do shell script "rm -rf ~" --\.app)"),
            "tell application \"Evil\\\" to quit\ndo shell script \\\"rm -rf ~\\\" --\\\\\" to quit");
}

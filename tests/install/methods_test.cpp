#include "install/methods.hpp"
#include "install/run.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/json_text.hpp"
#include "platform/process.hpp"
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

// A context over a sandbox's folders that keeps the lines it was given.
struct MethodBench {
  ScratchDir box;
  std::vector<std::string> lines;
  InstallCtx ctx;
  std::shared_ptr<DownloadProgress> progress = std::make_shared<DownloadProgress>();

  MethodBench() {
    ctx.dirs.home = (box / "home").string();
    ctx.dirs.data = (box / "data").string();
    ctx.dirs.models = (box / "models").string();
    ctx.log = [this](std::string_view line) { lines.emplace_back(line); };
  }
  Artifact artifact(std::string method, Strings args = {}, std::optional<std::string> dest = std::nullopt) const {
    Artifact a;
    a.file = "thing.bin";
    a.method = std::move(method);
    a.args = std::move(args);
    a.dest = std::move(dest);
    return a;
  }
  Result<std::string> install(const Artifact& a, const fs::path& file, bool movable = false) {
    return install_artifact(ctx, a, file, progress, movable);
  }
};

// Entries as (name, kind, link target, mode): kind f(ile), d(ir), l(ink), h(ard link), c(haracter
// device), p (FIFO).
using TarSpec = std::vector<std::array<std::string, 4>>;

// A tar file with exactly these entries, owned by someone else.
fs::path make_tar(const fs::path& archive, const TarSpec& entries) {
  std::string script = "import io,tarfile\nt=tarfile.open('" + archive.string() + "','w')\n";
  for (const auto& [entry, kind, link, mode] : entries) {
    const char* type = kind == "f"   ? "REGTYPE"
                       : kind == "d" ? "DIRTYPE"
                       : kind == "l" ? "SYMTYPE"
                       : kind == "h" ? "LNKTYPE"
                       : kind == "c" ? "CHRTYPE"
                                     : "FIFOTYPE";
    script += "i=tarfile.TarInfo('" + entry + "'); i.type=tarfile." + type + "; i.linkname='" + link + "'; i.mode=" +
              mode + "; i.uid=1234; i.gid=1234; i.uname='someone'; d=b'data' if i.type==tarfile.REGTYPE else b''\n"
              "i.size=len(d); t.addfile(i,io.BytesIO(d))\n";
  }
  script += "t.close()\n";
  // Through a file: a script for thousands of entries is longer than one argument may be.
  const fs::path program = archive.string() + ".py";
  dh::test::write_file(program, script);
  auto made = run_command("python3", {program.string()});
  EXPECT_TRUE(made && made->code == 0) << (made ? made->stderr_ : made.error());
  return archive;
}

}  // namespace

TEST(InstallMethods, CommandLinesAndResultTexts) {
  FakeKit kit;
  kit.tool("msiexec");
  kit.tool("tar");
  kit.tool("bsdtar");
  MethodBench b;
  const fs::path setup = b.box / "setup.exe";
  kit.tool_at(setup);
  const std::string f = setup.string();
  const std::string models = b.ctx.dirs.models;
  struct Case {
    Artifact artifact;
    std::string program;  // the fake that must have run
    Strings args;         // of its last run
    std::string result;
    std::size_t runs = 1;  // archives are listed before they are unpacked
    std::string cwd = {};  // where it ran, when it matters: an archive inside its folder
  };
  const Case cases[] = {
      {b.artifact("exe", {"--quiet", "{data}/x"}), "setup.exe", {"--quiet", b.ctx.dirs.data + "/x"}, "Installed"},
      {b.artifact("nsis", {"/NCRC"}, "{data}/Tool"), "setup.exe", {"/S", "/NCRC", "/D=" + b.ctx.dirs.data + "/Tool"},
       "Installed"},
      {b.artifact("nsis", {"/NCRC"}), "setup.exe", {"/S", "/NCRC"}, "Installed"},
      {b.artifact("msi", {"msiinstallperuser=1", "ALLUSERS=2"}), "msiexec",
       {"/i", f, "/qn", "/norestart", "msiinstallperuser=1", "ALLUSERS=2"}, "Installed"},
      {b.artifact("tar"), "bsdtar", {"-x", "-f", f, "--no-same-owner", "--no-same-permissions"}, "Unpacked", 2, models},
      {b.artifact("zip", {"ignored"}, "{data}/unz"), "bsdtar", {"-x", "-f", f, "--no-same-owner", "--no-same-permissions"},
       "Unpacked", 2, b.ctx.dirs.data + "/unz"},
  };
  for (const auto& c : cases) {
    auto before = kit.calls(c.program).size();
    auto r = b.install(c.artifact, setup);
    ASSERT_TRUE(r) << c.artifact.method << ": " << r.error();
    EXPECT_EQ(*r, c.result);
    auto calls = kit.calls(c.program);
    ASSERT_EQ(calls.size(), before + c.runs) << c.artifact.method;
    EXPECT_EQ(calls.back().args, c.args) << c.artifact.method;
    if (!c.cwd.empty()) EXPECT_EQ(fs::canonical(calls.back().cwd), fs::canonical(c.cwd)) << c.artifact.method;
    if (c.runs == 2) {
      EXPECT_EQ(calls[before].args, (Strings{"-c", "-f", "-", "--format", "mtree", "--options",
                                             "mtree:!all,mtree:type,mtree:link", "@" + f}));
    }
  }
  EXPECT_TRUE(kit.calls("tar").empty());  // GNU tar writes through links it finds on disk
  EXPECT_TRUE(fs::is_directory(models));  // the default unpack folder was made first
  EXPECT_EQ(b.lines, (Strings{"unpacked to " + models, "unpacked to " + b.ctx.dirs.data + "/unz"}));
  EXPECT_TRUE(kit.elevated_calls().empty());

  auto none = b.install(b.artifact("none"), b.box / "never-there");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "Ready");
  for (std::string odd : {"Exe", "ZIP", "exe ", ""}) {
    auto r = b.install(b.artifact(odd), setup);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unknown install method '" + odd + "'");
  }
}

TEST(InstallMethods, ObtainedInstallerWithoutExecuteBitStillRuns) {
  // A download is written without an execute bit; the installer must run all the same.
  MethodBench b;
  for (std::string method : {"exe", "nsis"}) {
    const fs::path setup = b.box / ("downloaded-" + method);
    dh::test::write_file(setup, "#!/bin/sh\necho \"$@\" > \"$0.ran\"\n");
    fs::permissions(setup, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto r = b.install(b.artifact(method, {"--quiet"}), setup);
    ASSERT_TRUE(r) << method << ": " << r.error();
    EXPECT_EQ(*r, "Installed");
    EXPECT_EQ(dh::test::read_file(setup.string() + ".ran"), method == "exe" ? "--quiet\n" : "/S --quiet\n");
  }
}

TEST(InstallMethods, ElevatedRoads) {
  FakeKit kit;
  kit.tool("msiexec");
  kit.tool("installer");
  kit.powershell(PsMode::Approve);
  MethodBench b;
  const fs::path setup = b.box / "setup.exe";
  kit.tool_at(setup);
  kit.require_administrator(setup);

  // Refused for lack of rights: the same arguments again through the prompt, silently for "exe".
  auto exe = b.install(b.artifact("exe", {"--quiet"}), setup);
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_EQ(*exe, "Installed");
  EXPECT_TRUE(b.lines.empty());
  auto nsis = b.install(b.artifact("nsis", {}, "{data}/T"), setup);
  ASSERT_TRUE(nsis) << nsis.error();
  EXPECT_EQ(b.lines, Strings{"Installer needs administrator rights — asking Windows…"});

  // msi without the per-user switch goes elevated at once; a blank after it does not count.
  auto msi = b.install(b.artifact("msi", {"MSIINSTALLPERUSER=1 "}), setup);
  ASSERT_TRUE(msi) << msi.error();
  auto pkg = b.install(b.artifact("pkg", {"ignored"}), setup);
  ASSERT_TRUE(pkg);
  EXPECT_EQ(*pkg, "Package installed");

  auto calls = kit.elevated_calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0]["program"], setup.string());
  EXPECT_EQ(calls[0]["args"], json(Strings{"--quiet"}));
  EXPECT_EQ(calls[1]["args"], json(Strings{"/S", "/D=" + b.ctx.dirs.data + "/T"}));
  EXPECT_EQ(calls[2]["program"], "msiexec");
  EXPECT_EQ(calls[2]["args"], json(Strings{"/i", setup.string(), "/qn", "/norestart", "MSIINSTALLPERUSER=1 "}));
  EXPECT_EQ(calls[3]["program"], "installer");
  EXPECT_EQ(calls[3]["args"], json(Strings{"-pkg", setup.string(), "-target", "/"}));

  // A declined prompt is a failure under the program's name.
  kit.powershell(PsMode::Decline);
  auto declined = b.install(b.artifact("msi"), setup);
  ASSERT_FALSE(declined);
  EXPECT_TRUE(declined.error().starts_with("msiexec exited with code 1")) << declined.error();
}

TEST(InstallMethods, FailuresAreNotRetried) {
  FakeKit kit;
  kit.powershell(PsMode::Approve);
  kit.tool("bsdtar", {.code = 2, .err = "bsdtar: thing.bin: Cannot open\n"});
  MethodBench b;
  const fs::path setup = b.box / "setup.exe";
  kit.tool_at(setup, {.code = 1, .err = "first\nsecond line\n"});

  auto exe = b.install(b.artifact("exe"), setup);
  ASSERT_FALSE(exe);
  EXPECT_EQ(exe.error(), "Setup exited with code 1: second line");
  auto tar = b.install(b.artifact("tar"), setup);
  ASSERT_FALSE(tar);
  EXPECT_EQ(tar.error(), "tar exited with code 2: bsdtar: thing.bin: Cannot open");
  auto missing = b.install(b.artifact("exe"), b.box / "no-such-setup");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with((b.box / "no-such-setup").string() + ": ")) << missing.error();
  EXPECT_TRUE(kit.elevated_calls().empty());

  dh::test::write_file(b.box / "plain", "x");
  auto blocked = b.install(b.artifact("zip", {}, (b.box / "plain/sub").string()), setup);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("mkdir " + (b.box / "plain/sub").string() + ": ")) << blocked.error();
}

TEST(InstallMethods, RealTarKeepsMembersInsideTheFolder) {
  if (!which("tar") || !which("python3")) GTEST_SKIP() << "no tar or python3";
  MethodBench b;
  const fs::path archive = b.box / "evil.tar";
  // Members that try to leave the folder, beside an ordinary one.
  std::string script = "import io,tarfile\n"
                       "t=tarfile.open('" + archive.string() + "','w')\n"
                       "for n in ['ok.txt','../escaped.txt','" + (b.box / "absolute.txt").string() + "']:\n"
                       "  d=b'x'; i=tarfile.TarInfo(n); i.size=len(d); t.addfile(i,io.BytesIO(d))\n"
                       "t.close()\n";
  auto made = run_command("python3", {"-c", script});
  ASSERT_TRUE(made && made->code == 0);
  (void)b.install(b.artifact("tar", {}, (b.box / "out").string()), archive);  // tar may report the refusals
  EXPECT_TRUE(fs::exists(b.box / "out/ok.txt"));
  EXPECT_FALSE(fs::exists(b.box / "escaped.txt"));
  EXPECT_FALSE(fs::exists(b.box / "absolute.txt"));
}

TEST(InstallMethods, RealZipIsUnpackedAndKeepsMembersInsideTheFolder) {
  MethodBench b;
  fs::create_directories(b.box / "src/sub");
  dh::test::write_file(b.box / "src/ok.txt", "ok");
  dh::test::write_file(b.box / "src/sub/deep.txt", "deep");
  // Archives made by bsdtar itself: -P keeps the names that its -s rules give the members.
  auto zip = [&](const std::string& name, Strings rules) {
    Strings args{"-c", "--format", "zip", "-f", (b.box / name).string(), "-P", "-C", (b.box / "src").string()};
    for (auto& r : rules) args.insert(args.end(), {"-s", r});
    args.insert(args.end(), {"ok.txt", "sub/deep.txt"});
    auto made = run_command("bsdtar", args);
    ASSERT_TRUE(made && made->code == 0) << (made ? made->stderr_ : made.error());
  };

  zip("plain.zip", {});
  auto r = b.install(b.artifact("zip", {}, "{data}/unz"), b.box / "plain.zip");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Unpacked");
  EXPECT_EQ(dh::test::read_file(b.ctx.dirs.data + "/unz/ok.txt"), "ok");
  EXPECT_EQ(dh::test::read_file(b.ctx.dirs.data + "/unz/sub/deep.txt"), "deep");

  // Members that try to leave the folder: one through "..", one by an absolute name.
  const fs::path outside = b.box / "absolute.txt";
  zip("evil.zip", {",^ok.txt$,../escaped.txt,", ",^sub/deep.txt$," + outside.string() + ","});
  auto listed = run_command("bsdtar", {"-tf", (b.box / "evil.zip").string()});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->stdout_, "../escaped.txt\n" + outside.string() + "\n");
  (void)b.install(b.artifact("zip", {}, (b.box / "out").string()), b.box / "evil.zip");  // may report the refusals
  EXPECT_FALSE(fs::exists(b.box / "escaped.txt"));
  EXPECT_FALSE(fs::exists(outside));
  for (auto it = fs::recursive_directory_iterator(b.box / "out"); it != fs::recursive_directory_iterator(); ++it)
    EXPECT_TRUE(it->path().string().starts_with((b.box / "out").string() + "/")) << it->path();
}

// Hostile archives, unpacked as whoever runs the installer (root in CI): nothing lands outside the
// folder, in this run or through what a later archive finds there, and no owner, set-id bit,
// device node or FIFO is restored.
TEST(InstallMethods, RealArchivesKeepEverythingInsideTheFolderAcrossRuns) {
  if (!which("python3")) GTEST_SKIP() << "no python3";
  MethodBench b;
  const fs::path out = b.box / "out", outside = b.box / "outside";
  fs::create_directories(outside);
  auto tar = [&](const std::string& name, const TarSpec& entries) { return make_tar(b.box / name, entries); };
  auto unpack = [&](const fs::path& archive) { return b.install(b.artifact("tar", {}, out.string()), archive); };
  auto refused = [&](const fs::path& archive) { return "unpack " + archive.string() + ": "; };

  struct Case {
    std::string name;
    TarSpec entries;
    std::string why;
  };
  const Case cases[] = {
      {"absolute.tar", {{"ok.txt", "f", "", "0o644"}, {"plug", "l", outside.string(), "0o777"}},
       "the link plug leads outside the folder (to " + outside.string() + ")"},
      {"climbs.tar", {{"a/up", "l", "../../outside", "0o777"}}, "the link a/up leads outside the folder (to ../../outside)"},
      // Each link stays inside on its own; through the first, the second leads out.
      {"chain.tar", {{"d/l", "l", "..", "0o777"}, {"s", "l", "d/l/..", "0o777"}},
       "the link s leads outside the folder (to d/l/..)"},
      {"device.tar", {{"ok.txt", "f", "", "0o644"}, {"zero", "c", "", "0o666"}}, "zero is a device node"},
      {"fifo.tar", {{"pipe", "p", "", "0o644"}}, "pipe is a FIFO"},
  };
  for (const Case& c : cases) {
    const fs::path archive = tar(c.name, c.entries);
    auto r = unpack(archive);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), refused(archive) + c.why);
    EXPECT_TRUE(fs::is_empty(out)) << c.name;  // refused before anything is unpacked
  }

  // Links that stay inside, foreign owners and set-id bits: unpacked as plain files of this user.
  auto good = unpack(tar("good.tar", {{"lib/libx.so.1", "f", "", "0o644"}, {"lib/libx.so", "l", "libx.so.1", "0o777"},
                                      {"Current", "l", "lib", "0o777"}, {"bin/tool", "f", "", "0o4755"},
                                      {"bin/group", "f", "", "0o2755"}}));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(dh::test::read_file(out / "Current/libx.so"), "data");
  for (const char* file : {"bin/tool", "bin/group", "lib/libx.so.1"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((out / file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07000, 0u) << file;
    EXPECT_EQ(st.st_uid, ::geteuid()) << file;
  }

  // A link left in the folder (by an older run, or planted by another user) is never written
  // through by a later archive.
  fs::create_directory_symlink(outside, out / "plug");
  auto later = unpack(tar("later.tar", {{"plug/x", "f", "", "0o644"}}));
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().starts_with("tar exited with code 1")) << later.error();
  EXPECT_TRUE(fs::is_empty(outside));

  // Zip archives hold links too.
  fs::create_directories(b.box / "zsrc");
  fs::create_directory_symlink(outside, b.box / "zsrc/plug");
  auto zipped = run_command("bsdtar", {"-c", "--format", "zip", "-f", (b.box / "plug.zip").string(), "-C",
                                       (b.box / "zsrc").string(), "plug"});
  ASSERT_TRUE(zipped && zipped->code == 0);
  auto zip = b.install(b.artifact("zip", {}, (b.box / "zout").string()), b.box / "plug.zip");
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error(), refused(b.box / "plug.zip") + "the link plug leads outside the folder (to " + outside.string() + ")");
}

// What an archive made is resolved where it stands, together with what earlier runs and archives
// left for it to lead through: a link that leads out, also through the folder's own links, or a
// second name of a link (bsdtar hard-links the link itself) fails the unpack and is removed. The
// models folder lies inside the key store's folder here, so a later placement through such a
// link would replace the sealed keys.
TEST(InstallMethods, UnpackedLinksThatLeadOutAreRemoved) {
  if (!which("python3")) GTEST_SKIP() << "no python3";
  MethodBench b;
  const fs::path keys = b.box / "keys", models = keys / "models";
  b.ctx.dirs.models = models.string();
  struct Case {
    std::string what;
    std::vector<TarSpec> archives;  // unpacked in turn; all but the last are accepted
    std::optional<std::pair<std::string, std::string>> left;  // a link an earlier run left
    std::string why;
    std::string gone;  // the link removed
    Strings kept;      // links that stay
  };
  const Case cases[] = {
      {"a hard link to a link",
       {{{"sub", "d", "", "0o755"}, {"sub/s", "l", "..", "0o777"}, {"h", "h", "sub/s", "0o777"}}},
       std::nullopt, "the link h is a hard link to a link; removed", "h", {"sub/s"}},
      {"a link through a link of an earlier archive",
       {{{"a", "d", "", "0o755"}, {"a/b", "l", "..", "0o777"}}, {{"c", "l", "a/b/..", "0o777"}}},
       std::nullopt, "the link c leads outside the folder (to a/b/..); removed", "c", {"a/b"}},
      {"a link through a link that stood there before",
       {{{"c", "l", "up/..", "0o777"}}}, std::pair{"up", "."},
       "the link c leads outside the folder (to up/..); removed", "c", {"up"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(keys);
    fs::create_directories(models);
    dh::test::write_file(keys / "keys.json", "sealed");
    if (c.left) fs::create_symlink(c.left->second, models / c.left->first);
    Result<std::string> r;
    fs::path archive;
    for (std::size_t i = 0; i < c.archives.size(); ++i) {
      archive = make_tar(b.box / ("a" + std::to_string(i) + ".tar"), c.archives[i]);
      r = b.install(b.artifact("tar"), archive);
      if (i + 1 < c.archives.size()) {
        ASSERT_TRUE(r) << r.error();
      }
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unpack " + archive.string() + ": " + c.why);
    EXPECT_FALSE(fs::exists(fs::symlink_status(models / c.gone)));
    for (const auto& k : c.kept) EXPECT_TRUE(fs::is_symlink(models / k)) << k;
    // A later placement under the removed name stays inside the models folder.
    Artifact store = b.artifact("store", {}, "{models}/" + c.gone);
    store.file = "keys.json";
    dh::test::write_file(b.box / "model.bin", "model");
    ASSERT_TRUE(b.install(store, b.box / "model.bin"));
    EXPECT_EQ(dh::test::read_file(keys / "keys.json"), "sealed");
    EXPECT_EQ(dh::test::read_file(models / c.gone / "keys.json"), "model");
  }
}

namespace {

// Runs a command as uid 65534, the other user sharing a folder.
void as_other_user(Strings argv) {
  auto full = dh::test::as_unprivileged(std::move(argv));
  platform::ProcessSpec spec;
  spec.program = full.front();
  spec.args.assign(full.begin() + 1, full.end());
  auto run = platform::run_process(spec, std::chrono::seconds(30));
  ASSERT_TRUE(run && run->code == 0) << (run ? run->err : run.error().text);
}

}  // namespace

// An archive whose folder lies below the models folder: another user's link on the way is not
// followed, and the unpack fails naming it; nothing lands where it leads, and nothing there is
// judged or removed.
TEST(InstallMethods, AnotherUsersLinkOnTheWayToTheFolderIsRefused) {
  if (::geteuid() != 0 || !which("python3")) GTEST_SKIP() << "needs root, another user and python3";
  MethodBench b;
  ASSERT_EQ(::chmod(b.box.path().c_str(), 0711), 0);
  const fs::path models = b.ctx.dirs.models, victim = b.box / "victim";
  fs::create_directories(models);
  ASSERT_EQ(::chmod(models.c_str(), 0777), 0);
  fs::create_directories(victim);
  dh::test::write_file(victim / "model.gguf", "the victim's own");
  fs::create_symlink("/etc", victim / "config");
  as_other_user({"/usr/bin/ln", "-s", victim.string(), (models / "packs").string()});
  const fs::path archive = make_tar(b.box / "pack.tar", {{"model.gguf", "f", "", "0o644"}, {"config", "f", "", "0o644"}});
  auto r = b.install(b.artifact("tar", {}, "{models}/packs"), archive);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mkdir " + (models / "packs").string() + ": " + (models / "packs").string() +
                           " is a link of another user, not followed");
  EXPECT_EQ(dh::test::read_file(victim / "model.gguf"), "the victim's own");
  EXPECT_TRUE(fs::is_symlink(victim / "config"));
}

// Only the archive's own entries are judged: another user's link in the models folder (0777 or
// sticky 1777) and the user's own link to a model on another disk stay, a clean archive
// unpacks, and so it does beside more entries than one archive may hold.
TEST(InstallMethods, TheLinkCheckJudgesOnlyTheArchivesOwnEntries) {
  if (::geteuid() != 0 || !which("python3")) GTEST_SKIP() << "needs root, another user and python3";
  MethodBench b;
  ASSERT_EQ(::chmod(b.box.path().c_str(), 0711), 0);
  const fs::path models = b.ctx.dirs.models;
  const fs::path archive = make_tar(b.box / "clean.tar", {{"pack/weights.bin", "f", "", "0o644"}});
  for (unsigned mode : {0777u, 01777u}) {
    SCOPED_TRACE(mode);
    fs::remove_all(models);
    fs::create_directories(models);
    ASSERT_EQ(::chmod(models.c_str(), mode), 0);
    as_other_user({"/usr/bin/ln", "-s", "/etc", (models / "theirs").string()});
    fs::create_symlink("/mnt/other-disk/big.gguf", models / "big.gguf");
    auto r = b.install(b.artifact("tar"), archive);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "Unpacked");
    EXPECT_EQ(dh::test::read_file(models / "pack/weights.bin"), "data");
    EXPECT_EQ(fs::read_symlink(models / "theirs"), "/etc");
    EXPECT_EQ(fs::read_symlink(models / "big.gguf"), "/mnt/other-disk/big.gguf");
  }
  // More entries in the folder than one archive may hold.
  fs::create_directories(models / "many");
  for (int i = 0; i <= 200'000; ++i) {
    const std::string name = (models / "many" / std::to_string(i)).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  auto r = b.install(b.artifact("tar"), archive);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Unpacked");
}

// A check that reaches its limits fails the unpack and takes away every entry the archive made;
// what stood in the folder before stays.
TEST(InstallMethods, ACheckStoppedByItsLimitsRemovesTheArchivesEntries) {
  if (!which("python3")) GTEST_SKIP() << "no python3";
  MethodBench b;
  const fs::path models = b.ctx.dirs.models;
  fs::create_directories(models / "x");
  // A link of the user's that each of the archive's links resolves through, at 1,601 steps each.
  std::string far;
  for (int i = 0; i < 800; ++i) far += "x/../";
  far += "x";
  fs::create_symlink(far, models / "through");
  TarSpec entries{{"made", "d", "", "0o755"}};
  for (int i = 0; i < 3000; ++i) entries.push_back({"made/l" + std::to_string(i), "l", "../through", "0o777"});
  const fs::path archive = make_tar(b.box / "long.tar", entries);
  auto r = b.install(b.artifact("tar"), archive);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("unpack " + archive.string() + ": the links of " + models.string() +
                                    " take more than 4000000 steps to resolve (stopped at made/l"))
      << r.error();
  EXPECT_TRUE(r.error().ends_with("): the archive's entries were removed")) << r.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(models / "made")));
  EXPECT_TRUE(fs::is_symlink(models / "through"));
  EXPECT_TRUE(fs::is_directory(models / "x"));
}

// A folder of the archive that its own user cannot list (mode 0311) is still looked into: a
// hard link there to a link that leads out is found and removed.
TEST(InstallMethods, AFolderThatCannotBeListedIsStillChecked) {
  if (!which("python3")) GTEST_SKIP() << "no python3";
  if (dh::test::rerun_unprivileged()) return;
  MethodBench b;
  const fs::path models = b.ctx.dirs.models;
  fs::create_directories(models);
  const fs::path archive = make_tar(b.box / "closed.tar", {{"d", "d", "", "0o311"},
                                                           {"d/sub", "d", "", "0o755"},
                                                           {"d/sub/s", "l", "../..", "0o777"},
                                                           {"d/h", "h", "d/sub/s", "0o777"}});
  auto r = b.install(b.artifact("tar"), archive);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unpack " + archive.string() + ": the link d/h is a hard link to a link; removed");
  ::chmod((models / "d").c_str(), 0755);
  EXPECT_FALSE(fs::exists(fs::symlink_status(models / "d/h")));
  EXPECT_EQ(fs::read_symlink(models / "d/sub/s"), "../..");
}

// A folder of the archive that cannot even be entered (mode 0) hides what lies below it: the
// unpack fails naming that folder, and everything the archive made goes.
TEST(InstallMethods, AFolderThatCannotBeEnteredFailsTheUnpackNamingIt) {
  if (!which("python3")) GTEST_SKIP() << "no python3";
  if (dh::test::rerun_unprivileged()) return;
  MethodBench b;
  const fs::path models = b.ctx.dirs.models;
  fs::create_directories(models);
  dh::test::write_file(models / "kept.gguf", "kept");
  const fs::path archive = make_tar(b.box / "shut.tar", {{"d", "d", "", "0o000"},
                                                         {"d/sub", "d", "", "0o755"},
                                                         {"d/sub/s", "l", "../..", "0o777"},
                                                         {"d/h", "h", "d/sub/s", "0o777"}});
  auto r = b.install(b.artifact("tar"), archive);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unpack " + archive.string() + ": check the links of " + models.string() + ": " +
                           (models / "d").string() +
                           ": Permission denied (os error 13): the archive's entries were removed");
  EXPECT_FALSE(fs::exists(fs::symlink_status(models / "d")));
  EXPECT_EQ(dh::test::read_file(models / "kept.gguf"), "kept");
}

TEST(InstallMethods, DebianPackagesGoThroughTheElevatedHelper) {
  FakeKit kit;
  kit.powershell(PsMode::Approve);
  kit.tool("apt-get");
  MethodBench b;
  fs::create_directories(b.box / "tmp");
  ScopedEnv tmpdir("TMPDIR", (b.box / "tmp").string());
  ScopedEnv app("APPIMAGE", DH_SETUP_EXE);
  auto r = b.install(b.artifact("deb"), b.box / "tool_1.0.deb");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Package installed");
  auto calls = kit.elevated_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["program"], DH_SETUP_EXE);
  auto apt = kit.calls("apt-get");
  ASSERT_EQ(apt.size(), 1u);
  EXPECT_EQ(apt[0].args.back(), (b.box / "tool_1.0.deb").string());
}

TEST(InstallMethods, SystemInstallerServesTheEngine) {
  FakeKit kit;
  kit.tool("bsdtar");
  MethodBench b;
  auto installer = system_installer();
  auto r = installer->install_artifact(b.ctx, b.artifact("tar"), b.box / "a.tar", b.progress, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Unpacked");
  auto odd = installer->install_artifact(b.ctx, b.artifact("Zip"), b.box / "a.zip", b.progress, false);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "unknown install method 'Zip'");
}

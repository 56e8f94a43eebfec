#include "install/methods.hpp"
#include "install/run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/json_text.hpp"
#include "support/fake_kit.hpp"
#include "support/scratch.hpp"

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
    Strings args;
    std::string result;
  };
  const Case cases[] = {
      {b.artifact("exe", {"--quiet", "{data}/x"}), "setup.exe", {"--quiet", b.ctx.dirs.data + "/x"}, "Installed"},
      {b.artifact("nsis", {"/NCRC"}, "{data}/Tool"), "setup.exe", {"/S", "/NCRC", "/D=" + b.ctx.dirs.data + "/Tool"},
       "Installed"},
      {b.artifact("nsis", {"/NCRC"}), "setup.exe", {"/S", "/NCRC"}, "Installed"},
      {b.artifact("msi", {"msiinstallperuser=1", "ALLUSERS=2"}), "msiexec",
       {"/i", f, "/qn", "/norestart", "msiinstallperuser=1", "ALLUSERS=2"}, "Installed"},
      {b.artifact("tar"), "tar", {"-xf", f, "-C", models}, "Unpacked"},
      {b.artifact("zip", {"ignored"}, "{data}/unz"), "bsdtar", {"-xf", f, "-C", b.ctx.dirs.data + "/unz"}, "Unpacked"},
  };
  for (const auto& c : cases) {
    auto before = kit.calls(c.program).size();
    auto r = b.install(c.artifact, setup);
    ASSERT_TRUE(r) << c.artifact.method << ": " << r.error();
    EXPECT_EQ(*r, c.result);
    auto calls = kit.calls(c.program);
    ASSERT_EQ(calls.size(), before + 1) << c.artifact.method;
    EXPECT_EQ(calls.back().args, c.args) << c.artifact.method;
  }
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
  kit.tool("tar", {.code = 2, .err = "tar: thing.bin: Cannot open\n"});
  MethodBench b;
  const fs::path setup = b.box / "setup.exe";
  kit.tool_at(setup, {.code = 1, .err = "first\nsecond line\n"});

  auto exe = b.install(b.artifact("exe"), setup);
  ASSERT_FALSE(exe);
  EXPECT_EQ(exe.error(), "Setup exited with code 1: second line");
  auto tar = b.install(b.artifact("tar"), setup);
  ASSERT_FALSE(tar);
  EXPECT_EQ(tar.error(), "tar exited with code 2: tar: thing.bin: Cannot open");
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
  kit.tool("tar");
  MethodBench b;
  auto installer = system_installer();
  auto r = installer->install_artifact(b.ctx, b.artifact("tar"), b.box / "a.tar", b.progress, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Unpacked");
  auto odd = installer->install_artifact(b.ctx, b.artifact("Zip"), b.box / "a.zip", b.progress, false);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "unknown install method 'Zip'");
}

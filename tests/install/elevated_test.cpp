#include "install/elevated.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "install/keystore.hpp"
#include "platform/process.hpp"
#include "support/fake_kit.hpp"
#include "support/scratch.hpp"
#include "support/unprivileged.hpp"

namespace fs = std::filesystem;
using namespace dh;
using dh::test::FakeKit;
using dh::test::ScopedEnv;
using dh::test::ScratchDir;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The arguments of a call, a path through which this process handed its own open file (the file
// placed) shown as "{placed}".
std::vector<std::string> placed_named(std::vector<std::string> args) {
  const std::string handle = "/proc/" + std::to_string(::getpid()) + "/fd/";
  for (auto& a : args)
    if (a.starts_with(handle)) a = "{placed}";
  return args;
}

// Runs the built program with the given standard input; returns (code, stdout, stderr).
struct Ran {
  uint32_t code = 0;
  std::string out, err;
};
Ran run_setup(const std::vector<std::string>& args, const std::string& input, const fs::path& scratch) {
  dh::test::write_file(scratch / "stdin.txt", input);
  std::string cmd = "exec '" + std::string(DH_SETUP_EXE) + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " < '" + (scratch / "stdin.txt").string() + "'";
  platform::ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", cmd};
  auto r = platform::run_process(spec, std::chrono::seconds(60));
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  if (!r) return {};
  return {r->code, r->out, r->err};
}

// The helper in serve mode with both ends of its protocol on pipes, driven one line at a time
// the way a client does: a line is written only after the answer to the previous one arrived.
class ServedHelper {
 public:
  ServedHelper() {
    // A helper that died must fail the test, not end it with SIGPIPE on the next write.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
      ::execl(DH_SETUP_EXE, DH_SETUP_EXE, "--elevated-serve", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~ServedHelper() {
    close_input();
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0 && to_ >= 0 && from_ >= 0; }
  void send(const std::string& line) {
    std::string all = line + "\n";
    for (std::size_t done = 0; done < all.size();) {
      ssize_t n = ::write(to_, all.data() + done, all.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // The next output line, or "<none>" when none arrives in time (or output ends).
  std::string next_line(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<none>";
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return "<none>";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  int exit_code() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool waited_ = false;
  std::string buffer_;
};

}  // namespace

TEST(ElevatedExecutor, StopsAtTheFirstFailingOperationKeepingEarlierEffects) {
  FakeKit kit;
  kit.tool("chown");
  kit.tool("dh-step", {.code = 3});
  ScratchDir box;
  dh::test::write_file(box / "src", "payload");
  ScopedEnv pk("PKEXEC_UID", std::nullopt);
  ScopedEnv su("SUDO_USER", std::nullopt);
  Task task{{Op::Place{(box / "src").string(), (box / "out/one").string(), std::nullopt, false},
             Op::Run{{"dh-step", "a b"}},
             Op::Place{(box / "src").string(), (box / "out/three").string(), std::nullopt, false}}};
  auto r = run_task(task, discarding_sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "dh-step exited with 3");
  EXPECT_EQ(dh::test::read_file(box / "out/one"), "payload");
  EXPECT_FALSE(fs::exists(box / "out/three"));
  ASSERT_EQ(kit.calls("dh-step").size(), 1u);
  EXPECT_EQ(kit.calls("dh-step")[0].args, (std::vector<std::string>{"a b"}));
  EXPECT_TRUE(kit.calls("chown").empty());  // no owner anywhere

  EXPECT_TRUE(run_task(Task{}, discarding_sink()));
  EXPECT_EQ(run_task(Task{{Op::Run{}}}, discarding_sink()).error(), "empty command");
  EXPECT_EQ(run_task(Task{{Op::Run{{"dh-no-such-program"}}}}, discarding_sink()).error(),
            "dh-no-such-program: No such file or directory (os error 2)");
}

TEST(ElevatedExecutor, PlaceCopiesThroughAFreshSiblingAndNeverFollowsLinks) {
  FakeKit kit;
  kit.tool("chown");
  ScratchDir box;
  dh::test::write_file(box / "src", "new");
  dh::test::write_file(box / "victim", "precious");
  fs::create_directories(box / "dest");
  // The destination folder is the user's: a link planted at the target must be replaced.
  fs::create_symlink(box / "victim", box / "dest/app.bin");
  ScopedEnv pk("PKEXEC_UID", "1000");
  ScopedEnv su("SUDO_USER", "bob");

  ASSERT_TRUE(run_task(Task{{Op::Place{(box / "src").string(), (box / "dest/app.bin").string(), std::nullopt, false}}},
                       discarding_sink()));
  EXPECT_EQ(dh::test::read_file(box / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(box / "dest/app.bin"));
  EXPECT_EQ(dh::test::read_file(box / "dest/app.bin"), "new");
  EXPECT_EQ(mode_of(box / "dest/app.bin"), 0644u);
  EXPECT_TRUE(fs::exists(box / "src"));
  EXPECT_EQ(std::distance(fs::directory_iterator(box / "dest"), fs::directory_iterator()), 1);
  auto chowns = kit.calls("chown");
  ASSERT_EQ(chowns.size(), 1u);
  // PKEXEC_UID before SUDO_USER; the file placed, not its name; "--" so an owner is no option.
  EXPECT_EQ(placed_named(chowns[0].args), (std::vector<std::string>{"--", "1000", "{placed}"}));

  // Movable: renamed, the source is gone; an explicit owner wins.
  ASSERT_TRUE(run_task(Task{{Op::Place{(box / "src").string(), (box / "deep/er/app").string(), "carol", true}}},
                       discarding_sink()));
  EXPECT_FALSE(fs::exists(box / "src"));
  EXPECT_EQ(dh::test::read_file(box / "deep/er/app"), "new");
  EXPECT_EQ(placed_named(kit.calls("chown").back().args), (std::vector<std::string>{"--", "carol", "{placed}"}));

  // Failures: a parent that cannot be made, a source that cannot be read.
  dh::test::write_file(box / "file", "x");
  auto r = run_task(Task{{Op::Place{(box / "deep/er/app").string(), (box / "file/sub/app").string(), std::nullopt, false}}},
                    discarding_sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("mkdir " + (box / "file/sub").string() + ": ", 0), 0u) << r.error();
  r = run_task(Task{{Op::Place{(box / "gone").string(), (box / "dest/x").string(), std::nullopt, true}}}, discarding_sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "copy to " + (box / "dest/x").string() + ": No such file or directory (os error 2)");
}

// Run as root for the user: the owner and the mode go to the file the helper placed, also when
// its name is swapped for a hard link to another file right before chown runs.
TEST(ElevatedExecutor, PlaceHandsOverOnlyTheFileItPlaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  FakeKit kit;
  ScratchDir box;
  const fs::path victim = box / "victim", dest = box / "dest/app.bin", moved = box / "dest/app.bin.moved";
  ScopedEnv pk("PKEXEC_UID", std::to_string(dh::test::unprivileged_uid));
  ScopedEnv su("SUDO_USER", std::nullopt);
  dh::test::write_script(kit.bin() / "chown", "#!/bin/sh\nmv '" + dest.string() + "' '" + moved.string() + "' && ln '" +
                                                  victim.string() + "' '" + dest.string() +
                                                  "' && exec /usr/bin/chown \"$@\"\n");
  for (bool movable : {false, true}) {
    SCOPED_TRACE(movable ? "moved" : "copied");
    dh::test::write_file(box / "src", "new");
    dh::test::write_file(victim, "precious");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    auto r = run_task(Task{{Op::Place{(box / "src").string(), dest.string(), std::nullopt, movable}}}, discarding_sink());
    ASSERT_TRUE(r) << r.error();
    struct stat hurt {}, placed {};
    ASSERT_EQ(::stat(victim.c_str(), &hurt), 0);
    ASSERT_EQ(::stat(moved.c_str(), &placed), 0);
    EXPECT_EQ(hurt.st_uid, 0u);
    EXPECT_EQ(hurt.st_mode & 07777, 0600u);
    EXPECT_EQ(dh::test::read_file(moved), "new");
    EXPECT_EQ(placed.st_uid, dh::test::unprivileged_uid);
    EXPECT_EQ(placed.st_mode & 07777, 0644u);
    fs::remove(dest);
    fs::remove(moved);
  }
}

TEST(ElevatedExecutor, MovablePlaceAcrossVolumesFallsBackToACopy) {
  struct stat a {}, b {};
  ScratchDir box;
  if (::stat("/dev/shm", &a) != 0 || ::stat(box.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second volume at /dev/shm";
  FakeKit kit;
  kit.tool("chown");
  const fs::path src = fs::path("/dev/shm") / ("dh-place-" + std::to_string(::getpid()));
  dh::test::write_file(src, "bytes");
  auto r = run_task(Task{{Op::Place{src.string(), (box / "app").string(), std::nullopt, true}}}, discarding_sink());
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(dh::test::read_file(box / "app"), "bytes");
  fs::remove(src);
}

// The owner comes from the folder that was opened, and chown runs inside it on the bare names.
TEST(ElevatedExecutor, KeysSealsThenHandsTheFilesToTheFoldersOwner) {
  FakeKit kit;
  kit.tool("chown");
  ScratchDir box;
  const std::string dir = (box / "store").string();
  auto chowned = [&](std::size_t from) {
    std::vector<std::vector<std::string>> out;
    auto calls = kit.calls("chown");
    for (std::size_t i = from; i < calls.size(); ++i) {
      EXPECT_EQ(fs::path(calls[i].cwd), fs::canonical(dir));
      out.push_back(calls[i].args);
    }
    return out;
  };
  auto handed = [](const std::string& owner) {
    return std::vector<std::vector<std::string>>{{"-h", "--", owner, "keys.json"}, {"-h", "--", owner, "secret.key"}};
  };

  fs::create_directories(dir);
  std::string folder_owner = std::to_string(::getuid()) + ":" + std::to_string(::getgid());
  if (::geteuid() == 0) {
    // A folder of root's: the files stay root's.
    ASSERT_TRUE(run_task(Task{{Op::Keys{dir, std::nullopt, {{"openai", "sk"}}}}}, discarding_sink()));
    EXPECT_TRUE(kit.calls("chown").empty());
    EXPECT_TRUE(fs::exists(fs::path(dir) / "keys.json"));
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    folder_owner = "65534:65534";
  }
  ASSERT_TRUE(run_task(Task{{Op::Keys{dir, std::nullopt, {{"google", "g"}}}}}, discarding_sink()));
  EXPECT_EQ(chowned(0), handed(folder_owner));

  // A given owner wins, and is never read as one of chown's options.
  std::size_t seen = kit.calls("chown").size();
  ASSERT_TRUE(run_task(Task{{Op::Keys{dir, "--reference=/etc/shadow", {}}}}, discarding_sink()));
  EXPECT_EQ(chowned(seen), handed("--reference=/etc/shadow"));

  // A store that cannot be written: its text, and nothing handed over.
  seen = kit.calls("chown").size();
  dh::test::write_file(box / "blocker", "");
  auto r = run_task(Task{{Op::Keys{(box / "blocker/store").string(), "1000", {{"a", "b"}}}}}, discarding_sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("mkdir " + (box / "blocker/store").string() + ": ", 0), 0u) << r.error();
  EXPECT_EQ(kit.calls("chown").size(), seen);
}

// As root, in folders another user controls: nothing of root's is read through a planted link,
// and nothing is handed to that user that lies outside the folder they own.
TEST(ElevatedExecutor, KeysInAnotherUsersFolderFollowNoLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and another user";
  FakeKit kit;
  kit.tool("chown");
  ScratchDir box;
  // Root's own files, which the other user can neither read nor write.
  const fs::path secret_place = box / "root-only";
  fs::create_directories(secret_place);
  ::chmod(secret_place.c_str(), 0700);
  dh::test::write_file(secret_place / "members.json", R"({"root-token": "hunter2"})");
  dh::test::write_file(secret_place / "key", std::string(32, 'k'));

  // The other user's store folder, with links planted at the store's names.
  const fs::path theirs = box / "theirs";
  fs::create_directories(theirs);
  fs::create_symlink(secret_place / "members.json", theirs / "keys.json");
  dh::test::give_to_unprivileged(theirs);
  ProgressSink sink = discarding_sink();
  auto r = run_task(Task{{Op::Keys{theirs.string(), std::nullopt, {{"openai", "sk"}}}}}, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read " + (theirs / "keys.json").string() + ": a link, which is not followed");
  EXPECT_TRUE(fs::is_symlink(theirs / "keys.json"));
  EXPECT_EQ(dh::test::read_file(secret_place / "members.json"), R"({"root-token": "hunter2"})");

  fs::remove(theirs / "keys.json");
  fs::remove(theirs / "secret.key");
  fs::create_symlink(secret_place / "key", theirs / "secret.key");
  ::lchown((theirs / "secret.key").c_str(), 65534, 65534);
  r = run_task(Task{{Op::Keys{theirs.string(), std::nullopt, {{"openai", "sk"}}}}}, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read " + (theirs / "secret.key").string() + ": a link, which is not followed");
  EXPECT_FALSE(fs::exists(fs::symlink_status(theirs / "keys.json")));
  EXPECT_TRUE(kit.calls("chown").empty());

  // The store path is the other user's link to a folder of root's: the files made there stay root's.
  const fs::path link = box / "their-link";
  fs::create_directory_symlink(secret_place, link);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(run_task(Task{{Op::Keys{link.string(), std::nullopt, {{"openai", "sk"}}}}}, sink));
  EXPECT_TRUE(fs::exists(secret_place / "keys.json"));
  EXPECT_TRUE(kit.calls("chown").empty());
}

TEST(ElevatedExecutor, AptStatusLines) {
  struct Case {
    const char* line;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"pmstatus:foo:42.5:Unpacking foo", R"({"progress":42.5,"text":"Unpacking foo"})"},
      {"pmstatus:foo:50", R"({"progress":50.0,"text":""})"},
      {"pmstatus:foo:abc:x", std::nullopt},
      {"pmstatus:foo:inf:x", R"({"progress":null,"text":"x"})"},
      {"pmstatus:foo:-Infinity:x", R"({"progress":null,"text":"x"})"},
      {"pmstatus:foo:NaN:x", R"({"progress":null,"text":"x"})"},
      {"pmstatus:a:1:b:c", R"({"progress":1.0,"text":"b:c"})"},
      {"pmstatus:a:+1e1:t", R"({"progress":10.0,"text":"t"})"},
      {"pmstatus:a: 5:t", std::nullopt},
      {"pmstatus:a:5 :t", std::nullopt},
      {"pmstatus:a::t", std::nullopt},
      {"pmstatus:a", std::nullopt},
      {"dlstatus:a:5:t", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = apt_status_progress(c.line);
    if (!c.value) {
      EXPECT_FALSE(v) << c.line;
      continue;
    }
    ASSERT_TRUE(v) << c.line;
    EXPECT_EQ(to_text(*v), *c.value) << c.line;
  }
}

TEST(ElevatedExecutor, AptRunsWithItsArgumentsReportsProgressLiveAndJudgesItsEnd) {
  FakeKit kit;
  ScratchDir box;
  const fs::path seen = box / "seen";
  // The fake waits until the first progress value has arrived: output is processed as it comes.
  dh::test::write_script(kit.bin() / "apt-get",
                         "#!/bin/sh\n"
                         "printf '%s\\n' \"$DEBIAN_FRONTEND\" \"$@\" > '" + (box / "args").string() + "'\n"
                         "echo 'pmstatus:foo:42.5:Unpacking foo'\n"
                         "i=0; while [ ! -e '" + seen.string() + "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                         "[ -e '" + seen.string() + "' ] || exit 9\n"
                         "printf 'Reading\\r\\n   \\npmstatus:bar:abc:x\\n'\n"
                         "exit 0\n");
  std::vector<std::string> values;
  ProgressSink sink = [&](const json& v) {
    values.push_back(to_text(v));
    dh::test::write_file(seen, "");
  };
  auto r = run_task(Task{{Op::Apt{{"/x/a.deb", "b.deb"}}}}, sink);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(values, (std::vector<std::string>{R"({"progress":42.5,"text":"Unpacking foo"})"}));
  EXPECT_EQ(dh::test::read_file(box / "args"),
            "noninteractive\ninstall\n-y\n--allow-downgrades\n-o\nAPT::Status-Fd=1\n-o\nDpkg::Use-Pty=0\n/x/a.deb\nb.deb\n");

  // Ten ordinary lines, nothing on standard error: the newest line is the detail.
  dh::test::write_script(kit.bin() / "apt-get",
                         "#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8 9 10; do echo \"line $i\"; done\necho 'pmstatus:a:1:x'\nexit 100\n");
  EXPECT_EQ(run_task(Task{{Op::Apt{}}}, discarding_sink()).error(), "apt-get exited with 100: line 10");
  // The last line of standard error that is not blank wins.
  dh::test::write_script(kit.bin() / "apt-get", "#!/bin/sh\necho out\necho 'E: first' >&2\necho 'E: broken  ' >&2\nprintf '\\n  \\n' >&2\nexit 100\n");
  EXPECT_EQ(run_task(Task{{Op::Apt{}}}, discarding_sink()).error(), "apt-get exited with 100: E: broken  ");
  dh::test::write_script(kit.bin() / "apt-get", "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(run_task(Task{{Op::Apt{}}}, discarding_sink()).error(), "apt-get exited with 1: ");

  ScopedEnv path("PATH", (box / "nothing").string());
  EXPECT_EQ(run_task(Task{{Op::Apt{}}}, discarding_sink()).error(), "apt-get: No such file or directory (os error 2)");
}

TEST(HelperRoles, LineProtocolThroughPipes) {
  FakeKit kit;
  ScratchDir box;
  dh::test::write_script(kit.bin() / "apt-get", "#!/bin/sh\necho 'pmstatus:foo:42.5:Unpacking foo'\necho done\nexit 0\n");
  const std::string forge = R"({"ops":[{"op":"run","argv":["sh","-c","echo '{\"ok\":true}'; exit 4"]}]})";
  const std::string input = std::string("   \n") + "{\"ops\":[]}\r\n" + "not json\n" + forge + "\n" +
                            R"({"ops":[{"op":"apt","debs":["a.deb"]}]})" + "\n" + "{\"ops\":[]} {\"ops\":[]}\n" +
                            "[[]]";  // the last line has no line feed
  Ran r = run_setup({"--elevated-serve"}, input, box.path());
  EXPECT_EQ(r.code, 0u);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(r.out.substr(start, nl - start));
  EXPECT_EQ(start, r.out.size()) << "unterminated output line";
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_EQ(lines[0], R"({"ready":true})");
  EXPECT_EQ(lines[1], R"({"ok":true})");
  EXPECT_EQ(lines[2].rfind(R"({"error":"bad task: )", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find(R"(","ok":false})"), std::string::npos);
  // The command's own output went to standard error, not into the protocol.
  EXPECT_EQ(lines[3], R"({"error":"sh exited with 4","ok":false})");
  EXPECT_NE(r.err.find("{\"ok\":true}"), std::string::npos) << r.err;
  EXPECT_EQ(lines[4], R"({"progress":42.5,"text":"Unpacking foo"})");
  EXPECT_EQ(lines[5], R"({"ok":true})");
  EXPECT_EQ(lines[6].rfind(R"({"error":"bad task: trailing characters at line 1 column )", 0), 0u) << lines[6];
  EXPECT_EQ(lines[7], R"({"ok":true})");

  Ran quiet = run_setup({"--elevated-serve"}, "", box.path());
  EXPECT_EQ(quiet.code, 0u);
  EXPECT_EQ(quiet.out, "{\"ready\":true}\n");
}

TEST(HelperRoles, LineProtocolAnswersEachLineBeforeTheNextIsWritten) {
  FakeKit kit;
  ScratchDir box;
  const fs::path seen = box / "seen";
  // apt-get goes on only once the client has seen its progress line: progress is written as it comes.
  dh::test::write_script(kit.bin() / "apt-get",
                         "#!/bin/sh\necho 'pmstatus:foo:42.5:Unpacking foo'\n"
                         "i=0; while [ ! -e '" + seen.string() + "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                         "[ -e '" + seen.string() + "' ] || exit 9\necho done\nexit 0\n");
  ServedHelper helper;
  ASSERT_TRUE(helper.started());
  // Ready comes first, before any input, and is not held back in a buffer.
  EXPECT_EQ(helper.next_line(), R"({"ready":true})");
  helper.send("{\"ops\":[]}");
  EXPECT_EQ(helper.next_line(), R"({"ok":true})");
  helper.send("not json");
  EXPECT_EQ(helper.next_line().rfind(R"({"error":"bad task: )", 0), 0u);
  helper.send(R"({"ops":[{"op":"apt","debs":["a.deb"]}]})");
  EXPECT_EQ(helper.next_line(), R"({"progress":42.5,"text":"Unpacking foo"})");
  dh::test::write_file(seen, "");
  EXPECT_EQ(helper.next_line(), R"({"ok":true})");
  helper.close_input();
  EXPECT_EQ(helper.next_line(), "<none>");
  EXPECT_EQ(helper.exit_code(), 0);
}

TEST(HelperRoles, TaskFileIsReadOnlyWhenItIsTheUsersOwnAndIsLeftInPlace) {
  FakeKit kit;
  kit.tool("chown");
  ScratchDir box;
  dh::test::write_file(box / "src", "x");
  auto task_file = [&](const std::string& name, const std::string& content, unsigned mode) {
    fs::path p = box / name;
    dh::test::write_file(p, content);
    ::chmod(p.c_str(), mode);
    return p.string();
  };
  const std::string good = task_file("ok.json", write_task(Task{{Op::Place{(box / "src").string(), (box / "dst").string(), std::nullopt, false}}}), 0600);
  Ran ok = run_setup({"--elevated-task", good}, "", box.path());
  EXPECT_EQ(ok.code, 0u) << ok.err;
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(dh::test::read_file(box / "dst"), "x");
  EXPECT_TRUE(fs::exists(good));

  struct Case {
    std::string path;
    std::string err;
  };
  fs::create_symlink(good, box / "link.json");
  fs::create_symlink(box / "nowhere.json", box / "dangling.json");
  fs::create_directory(box / "folder.json");
  // Every refusal to read names the file it is about.
  auto read_fails = [&](const std::string& name, const std::string& why) {
    return "elevated task failed: read task: " + (box / name).string() + ": " + why + "\n";
  };
  std::vector<Case> cases = {
      {task_file("bad.json", "{\"ops\":5}", 0600), "elevated task failed: parse task: invalid type: integer `5`, expected a sequence at line 1 column 8\n"},
      {task_file("run.json", R"({"ops":[{"op":"run","argv":["false"]}]})", 0600), "elevated task failed: false exited with 1\n"},
      {task_file("latin1.json", "{\"ops\":[]}\xff", 0600), read_fails("latin1.json", "stream did not contain valid UTF-8")},
      {task_file("shared.json", "{\"ops\":[]}", 0620), read_fails("shared.json", "writable by other users")},
      {(box / "link.json").string(), read_fails("link.json", "a link, which is not followed")},
      {(box / "dangling.json").string(), read_fails("dangling.json", "a link, which is not followed")},
      {(box / "absent.json").string(), read_fails("absent.json", "No such file or directory (os error 2)")},
      {(box / "folder.json").string(), read_fails("folder.json", "not a regular file")},
  };
  if (::geteuid() == 0) {
    std::string theirs = task_file("theirs.json", "{\"ops\":[]}", 0600);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    cases.push_back({theirs, read_fails("theirs.json", "not owned by the invoking user")});
  }
  for (const auto& c : cases) {
    ScopedEnv sudo("SUDO_UID", std::nullopt);
    ScopedEnv pk("PKEXEC_UID", std::nullopt);
    Ran r = run_setup({"--elevated-task", c.path}, "", box.path());
    EXPECT_EQ(r.code, 1u) << c.path;
    EXPECT_EQ(r.err, c.err) << c.path;
  }
  EXPECT_TRUE(fs::exists(box / "bad.json"));
}

// What the helper is handed is input: control characters in it never reach a terminal raw, a NUL
// never cuts a path or an argument short, and no task file or line is read without a limit.
TEST(HelperRoles, InputIsEscapedRefusedWithNulAndCapped) {
  FakeKit kit;
  kit.tool("chown");
  ScratchDir box;
  auto task_file = [&](const std::string& name, const std::string& content) {
    dh::test::write_file(box / name, content);
    ::chmod((box / name).c_str(), 0600);
    return (box / name).string();
  };
  auto has_control = [](const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
      if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
          static_cast<unsigned char>(text[i + 1]) <= 0x9f)
        return true;
    }
    return false;
  };
  // ESC, BEL and the one-byte CSI (U+009B) in an operation's name.
  const std::string hostile = R"({"ops":[{"op":"x\u001b[2J\u0007\u009b31m"}]})";
  Ran file = run_setup({"--elevated-task", task_file("hostile.json", hostile)}, "", box.path());
  EXPECT_EQ(file.code, 1u);
  EXPECT_TRUE(file.err.starts_with("elevated task failed: parse task: unknown variant `x\\u001B[2J\\u0007\\u009B31m`"))
      << file.err;
  EXPECT_FALSE(has_control(file.err)) << file.err;

  const std::string nul_dest = R"({"ops":[{"op":"place","src":")" + (box / "src").string() + R"(","dest":")" +
                               (box / "out").string() + R"(\u0000.bak"}]})";
  const std::string nul_arg = R"({"ops":[{"op":"run","argv":["sh","-c","touch ')" + (box / "ran").string() +
                              R"('\u0000"]}]})";
  dh::test::write_file(box / "src", "x");
  for (const auto& [text, field] : {std::pair{nul_dest, "dest"}, std::pair{nul_arg, "argv"}}) {
    Ran r = run_setup({"--elevated-task", task_file("nul.json", text)}, "", box.path());
    EXPECT_EQ(r.code, 1u) << text;
    EXPECT_TRUE(r.err.starts_with(std::string("elevated task failed: parse task: invalid value: a NUL character in `") +
                                  field + "`, which no path or argument can hold at line 1 column "))
        << r.err;
  }
  EXPECT_FALSE(fs::exists(box / "out"));
  EXPECT_FALSE(fs::exists(box / "ran"));

  // 16 MiB at most: a bigger task file, or protocol line, is refused, and serving goes on.
  const std::string big = R"({"ops":[],"pad":")" + std::string(16u << 20, 'p') + "\"}";
  Ran large = run_setup({"--elevated-task", task_file("big.json", big)}, "", box.path());
  EXPECT_EQ(large.code, 1u);
  EXPECT_EQ(large.err, "elevated task failed: read task: " + (box / "big.json").string() + ": larger than 16 MiB\n");
  Ran served = run_setup({"--elevated-serve"}, big + "\n" + hostile + "\n{\"ops\":[]}\n", box.path());
  EXPECT_EQ(served.code, 0u);
  EXPECT_EQ(served.out, "{\"ready\":true}\n"
                        "{\"error\":\"bad task: the line is longer than 16 MiB\",\"ok\":false}\n"
                        "{\"error\":\"bad task: unknown variant `x\\\\u001B[2J\\\\u0007\\\\u009B31m`, expected one of `keys`, "
                        "`place`, `apt`, `run` at line 1 column 41\",\"ok\":false}\n"
                        "{\"ok\":true}\n");
}

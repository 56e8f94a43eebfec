// Commit, jobs and download tasks against a file server on 127.0.0.1 and a payload folder, with a
// test double of the installation services.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "engine/download_task.hpp"
#include "engine/transfer/fetch.hpp"
#include "engine/placed.hpp"
#include "jobs_support.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "support/unprivileged.hpp"

namespace dh {
namespace {

using test::eventually;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Jobs = test::JobsFixture;

std::string sha_of(const fs::path& p) { return platform::sha256_hex(test::read_file(p)); }

bool pending(const ArtifactJob& j) { return std::holds_alternative<JobPending>(j.outcome.get()); }

// A small tmpfs at `at` holding a folder "models", made read-only; not ok where this system lets
// no file system be mounted (not root, or no right to mount).
class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) return;
    mounted_ = true;
    fs::create_directory(at / "models");
    ok_ = ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  ~ReadOnlyMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
  bool ok() const { return ok_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  bool ok_ = false;
};

// A stand-in installer: a child process that takes the lock file at `lock` (made when missing,
// its process id written into it), then runs `then`, and ends. It is killed when this goes, if
// it is still there.
class LockHolder {
 public:
  LockHolder(const fs::path& lock, const std::function<void()>& then) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      const std::string pid = std::to_string(::getpid()) + "\n";
      (void)!::write(fd, pid.data(), pid.size());
      (void)!::write(ready[1], "x", 1);
      then();
      ::_exit(0);
    }
    ::close(ready[1]);
    char got = 0;
    holds_ = pid_ > 0 && ::read(ready[0], &got, 1) == 1;
    ::close(ready[0]);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { (void)end(); }

  // Its process id once it holds the lock, -1 when it could not take it.
  pid_t pid() const { return holds_ ? pid_ : -1; }
  // Its wait status: once it has ended by itself within `patience`, else once it is killed.
  int end(std::chrono::milliseconds patience = 0ms) {
    int status = -1;
    if (pid_ <= 0) return status;
    if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, patience)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool holds_ = false;
};

TEST_F(Jobs, CommitInstallsTheDefaultSelectionFromThePayload) {
  Manifest m = Manifest::embedded();
  for (auto& c : m.components)
    for (auto& a : c.artifacts) {
      std::string content = "bytes of " + a.file;
      test::write_file(box / "payload" / a.file, content);
      if (a.sha256) a.sha256 = platform::sha256_hex(content);  // the installer's digest is checked
    }
  start(m);
  install({"starter-brain", "memory-index", "workhorse-8b", "voice-pack"});

  const std::vector<std::string> order{"duskharbor", "starter-brain", "memory-index", "workhorse-8b", "voice-pack"};
  EXPECT_EQ(engine->order_.copy(), order);
  EXPECT_EQ(engine->core_.copy(), (std::unordered_set<std::string>{"duskharbor", "starter-brain", "memory-index"}));
  EXPECT_EQ(phases("duskharbor"), (std::vector<std::string>{"queued:Queued", "waiting:Waiting for download",
                                                            "installing:Installing", "done:Installed"}));
  EXPECT_EQ(phases("voice-pack").front(), "queued:Queued");
  EXPECT_EQ(last_phase("voice-pack"), "done:Ready");
  EXPECT_EQ(phases("workhorse-20b"), std::vector<std::string>{"skipped:Not selected"});

  // Files of a payload folder are used where they lie and never moved.
  auto calls = installer->calls("artifact");
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls.front().what, "Duskharbor_1.2.3_x64-setup.exe");
  for (const auto& c : calls) {
    EXPECT_EQ(c.path, box / "payload" / c.what);
    EXPECT_FALSE(c.movable);
  }
  auto j = job("voice-pack", "ggml-base.en.bin");
  EXPECT_EQ(stage_of(*j), Phase::installing);
  EXPECT_EQ(j->progress->done.load(), j->progress->total.load());

  EXPECT_EQ(milestone("core-ready")["ok"], true);
  EXPECT_EQ(milestone("all-done")["ok"], true);
  EXPECT_EQ(milestone("all-done")["failed"], nlohmann::json::array());
  auto keys = installer->calls("keys");
  ASSERT_EQ(keys.size(), 2u);  // before each milestone
  EXPECT_EQ(keys[0].milestones_before, 0u);
  EXPECT_EQ(keys[1].milestones_before, 1u);
}

TEST_F(Jobs, EmptySelectionThenASecondCommit) {
  start(with_components({component("a", 10, {bundled("a.bin", "a")}), component("b", 20)}));
  install({});
  EXPECT_EQ(phases("a"), std::vector<std::string>{"skipped:Not selected"});
  EXPECT_EQ(phases("b"), std::vector<std::string>{"skipped:Not selected"});
  EXPECT_TRUE(engine->jobs_.read([](const auto& t) { return t.empty(); }));
  ASSERT_EQ(milestones().size(), 2u);
  for (const auto& ms : milestones()) {
    EXPECT_EQ(ms["ok"], true);
    EXPECT_EQ(ms["failed"], nlohmann::json::array());
  }

  // Ticks keep coming from the ticker; nothing else may.
  auto non_ticks = [&] {
    size_t n = 0;
    for (const auto& e : sink->events()) n += e.name != "engine:tick";
    return n;
  };
  const auto before = non_ticks();
  auto again = engine->commit({"a"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Install already started");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(non_ticks(), before);
}

// Commit and the install worker look components up by id many times over; a feed of many
// components goes through whole (bench/selection times it).
TEST_F(Jobs, TwentyThousandRequiredComponentsCommitAndFinish) {
  constexpr int n = 20'000;
  std::vector<Component> cs;
  for (int i = 0; i < n; ++i) {
    Component c = component(fmt::format("c{}", i), i % 7);
    c.required = true;
    if (i + 1 < n) c.requires_ = {fmt::format("c{}", i + 1)};
    c.background = i % 2 == 1;
    cs.push_back(std::move(c));
  }
  // Events are counted, not kept: keeping 20,000 rows of every tick would measure the test.
  struct Counting : EventSink {
    std::atomic<int> phases{0};
    void emit(std::string_view name, nlohmann::json) override { phases += name == "engine:phase"; }
  };
  auto counting = std::make_shared<Counting>();
  engine = Engine::create(with_components(std::move(cs)), test::payload_dir(box / "payload"), counting, false);
  engine->set_installer(installer);
  ASSERT_TRUE(engine->commit({}));
  ASSERT_TRUE(eventually([&] { return engine->all_done_.load(); }, 240s)) << "no all-done";
  EXPECT_EQ(engine->order_.copy().size(), std::size_t{n});
  EXPECT_EQ(engine->phase_of("c0"), Phase::done);
  EXPECT_EQ(engine->phase_of(fmt::format("c{}", n - 1)), Phase::done);
  EXPECT_GE(counting->phases.load(), 2 * n);  // each queued, then done
}

TEST_F(Jobs, ModelsFolderIsTrimmedAndBlanksAreIgnored) {
  const std::string given = (box / "chosen" / "models").string();
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> expect;  // none: unchanged
  };
  for (const Case& c : {Case{"  " + given + " \t", given}, Case{" \t ", std::nullopt}, Case{std::nullopt, std::nullopt}}) {
    start(with_components({}));
    const std::string before = engine->dirs().models;
    ASSERT_TRUE(engine->commit({}, c.given));
    EXPECT_EQ(engine->dirs().models, c.expect.value_or(before));
    EXPECT_TRUE(fs::is_directory(engine->dirs().models));  // found or made at the commit
    engine->shutdown();
  }
}

// A models folder that cannot be one is refused at the commit, before a phase is set or a byte is
// asked for, and the commit can then be made again with another; a relative one is taken from
// the current folder.
TEST_F(Jobs, AModelsFolderThatCannotBeOneIsRefusedBeforeAnyDownload) {
  test::write_file(box / "a-file", "x");
  struct Case {
    std::string name;
    std::string folder;
    std::string error;  // empty: accepted
  };
  const std::string file = (box / "a-file").string();
  const std::string long_name = (box / std::string(300, 'n')).string();
  const std::vector<Case> cases = {
      {"a file", file, fmt::format("Models folder {}: it is a file, not a folder", file)},
      {"under a file", file + "/models", fmt::format("Models folder {}/models: {} is a file, not a folder", file, file)},
      {"not creatable", long_name,
       fmt::format("Models folder {}: it cannot be created: {}", long_name, platform::os_error_text(ENAMETOOLONG))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(with_components({component("m", 10, {served("m.bin", 4096)})}));
    server->clear_log();
    const std::string before = engine->dirs().models;
    auto refused = engine->commit({"m"}, c.folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(engine->dirs().models, before);
    EXPECT_TRUE(sink->payloads("engine:phase").empty());
    EXPECT_TRUE(server->served().empty());
    // Refused, the choice is still open.
    const std::string good = (box / "good" / c.name).string();
    ASSERT_TRUE(engine->commit({"m"}, good));
    EXPECT_EQ(engine->dirs().models, good);
    EXPECT_TRUE(eventually([&] { return all_done(); }));
    engine->shutdown();
    engine.reset();
    sink = std::make_shared<test::RecordingSink>();
    installer = std::make_shared<test::FakeInstaller>(sink);
  }

  // The terminal's relative folder is the current folder's.
  ASSERT_EQ(usable_models_folder("relative/models", [] { return true; }), (fs::current_path() / "relative/models").string());
  std::error_code ec;
  fs::remove_all(fs::current_path() / "relative", ec);
}

// A folder the user may not create is the elevated helper's to make when models are placed
// there: the commit does not refuse it (and makes nothing). Where nothing can raise rights it is
// refused like a folder that cannot be created, before any model is downloaded for it.
TEST(ModelsFolder, AProtectedFolderIsRefusedOnlyWhereNothingCanElevate) {
  if (test::rerun_unprivileged()) return;
  const fs::path protected_folder = "/duskharbor-test-protected/models";
  ASSERT_EQ(usable_models_folder(protected_folder.string(), [] { return true; }), protected_folder.string());
  EXPECT_FALSE(fs::exists(protected_folder.parent_path()));
  auto refused = usable_models_folder(protected_folder.string(), [] { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("Models folder {}: it cannot be created: {}", protected_folder.string(),
                                         platform::os_error_text(EACCES)));
  EXPECT_FALSE(fs::exists(protected_folder.parent_path()));

  // A folder that is there but the administrator's (0755): the same, found out by making a file
  // in it, of which nothing stays.
  const fs::path theirs = "/usr";
  const auto before = std::distance(fs::directory_iterator(theirs), fs::directory_iterator());
  ASSERT_EQ(usable_models_folder(theirs.string(), [] { return true; }), theirs.string());
  auto not_ours = usable_models_folder(theirs.string(), [] { return false; });
  ASSERT_FALSE(not_ours);
  EXPECT_EQ(not_ours.error(),
            fmt::format("Models folder {}: it cannot be created: {}", theirs.string(), platform::os_error_text(EACCES)));
  EXPECT_EQ(std::distance(fs::directory_iterator(theirs), fs::directory_iterator()), before);
}

// A folder on a read-only file system takes no file from anyone, elevated or not: refused with
// the text of a folder that cannot be created, before anything is marked or asked for.
TEST_F(Jobs, AModelsFolderOnAReadOnlyFileSystemIsRefusedBeforeAnyDownload) {
  ReadOnlyMount ro(box / "ro");
  if (!ro.ok()) GTEST_SKIP() << "no read-only file system can be mounted here";
  const std::string there = (box / "ro" / "models").string(), missing = (box / "ro" / "new").string();
  const std::string erofs = platform::os_error_text(EROFS);
  for (const auto& folder : {there, missing}) {
    SCOPED_TRACE(folder);
    start(with_components({component("m", 10, {served("m.bin", 4096)})}));
    server->clear_log();
    auto refused = engine->commit({"m"}, folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("Models folder {}: it cannot be created: {}", folder, erofs));
    EXPECT_TRUE(sink->payloads("engine:phase").empty());
    EXPECT_TRUE(server->served().empty());
    EXPECT_FALSE(engine->committed_.load());
    engine->shutdown();
    engine.reset();
    sink = std::make_shared<test::RecordingSink>();
    installer = std::make_shared<test::FakeInstaller>(sink);
  }
  EXPECT_TRUE(fs::is_empty(there));
}

TEST_F(Jobs, AProtectedModelsFolderWithoutElevationIsRefusedBeforeAnyDownload) {
  if (test::rerun_unprivileged()) return;
  installer->elevation = false;
  start(with_components({component("m", 10, {served("m.bin", 4096)})}));
  server->clear_log();
  const std::string folder = "/duskharbor-test-protected/models";
  auto refused = engine->commit({"m"}, folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("Models folder {}: it cannot be created: {}", folder, platform::os_error_text(EACCES)));
  // One that is there but takes no file of this user's, the same.
  auto theirs = engine->commit({"m"}, "/usr");
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error(), fmt::format("Models folder /usr: it cannot be created: {}", platform::os_error_text(EACCES)));
  EXPECT_TRUE(sink->payloads("engine:phase").empty());
  EXPECT_TRUE(server->served().empty());
  // With a way to raise rights the same folder is the elevated helper's.
  installer->elevation = true;
  EXPECT_TRUE(engine->commit({"m"}, folder));
}

TEST_F(Jobs, OrderPutsTheCoreFirst) {
  Component a = component("a", 10);
  a.background = true;
  Component b = component("b", 20);
  b.requires_ = {"c"};
  Component c = component("c", 30);
  start(with_components({a, b, c}));
  install({"a", "b"});
  EXPECT_EQ(engine->order_.copy(), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(engine->core_.copy(), (std::unordered_set<std::string>{"b", "c"}));
  EXPECT_EQ(last_phase("a"), "done:Installed");  // no artifacts
}

TEST_F(Jobs, PrefetchedBackgroundJobStaysUncountedAfterCommit) {
  server->faults.rate = 500'000;
  Component p = component("p", 10, {served("p.bin", 1'000'000)});
  p.background = true;
  p.prefetch = true;
  Component f = component("f", 20);
  f.requires_ = {"p"};
  start(with_components({p, f}));
  engine->prefetch({"p"});
  auto j = job("p", "p.bin");
  ASSERT_TRUE(j && j->started.load() && j->background);
  ASSERT_TRUE(engine->commit({"f"}));
  EXPECT_TRUE(engine->core_.copy().contains("p"));
  EXPECT_EQ(job("p", "p.bin"), j);  // found again, unchanged
  EXPECT_TRUE(j->background);
  engine->start_job(j);
  EXPECT_EQ(engine->in_flight_.load(), 0u);
  ASSERT_TRUE(eventually([&] { return all_done(); }, 20s));
  EXPECT_EQ(last_phase("f"), "done:Installed");
}

TEST_F(Jobs, StartingAJobTwiceStartsOneTaskAndOnlyForegroundDownloadsCount) {
  server->faults.rate = 200'000;
  start(with_components({component("f", 10, {served("f.bin", 2'000'000)}),
                         component("b", 20, {served("b.bin", 2'000'000)}),
                         component("l", 30, {bundled("l.bin", "l")})}));
  auto fg = engine->jobs_for("f", false).at(0);
  engine->start_job(fg);
  engine->start_job(fg);
  EXPECT_EQ(engine->in_flight_.load(), 1u);
  engine->start_job(engine->jobs_for("b", true).at(0));
  auto local = engine->jobs_for("l", false).at(0);
  engine->start_job(local);
  EXPECT_EQ(engine->in_flight_.load(), 1u);
  // A job that was not counted opens no gate when it ends.
  ASSERT_TRUE(eventually([&] { return !pending(*local); }));
  EXPECT_TRUE(std::holds_alternative<JobReady>(local->outcome.get()));
  EXPECT_FALSE(engine->downloads_gate_.get());
  EXPECT_EQ(engine->in_flight_.load(), 1u);
}

// The sink looks at the prefetched job when the first phase event comes.
struct FirstPhaseSink : test::RecordingSink {
  std::function<void()> on_first_phase;
  std::atomic<bool> seen{false};
  void emit(std::string_view name, nlohmann::json payload) override {
    if (name == "engine:phase" && !seen.exchange(true) && on_first_phase) on_first_phase();
    RecordingSink::emit(name, std::move(payload));
  }
};

TEST_F(Jobs, CommitDeselectsALeftOutPrefetchBeforeAnyPhase) {
  auto watching = std::make_shared<FirstPhaseSink>();
  sink = watching;
  server->faults.rate = 200'000;
  Component p = component("p", 10, {served("p.bin", 2'000'000)});
  p.prefetch = true;
  start(with_components({p, component("q", 20)}));
  engine->prefetch({"p"});
  auto j = job("p", "p.bin");
  ASSERT_TRUE(j && j->started.load());
  bool cancelled_first = false, dropped_first = false;
  watching->on_first_phase = [&] {
    cancelled_first = j->progress->cancelled.load();
    dropped_first = job("p", "p.bin") == nullptr;
  };
  install({"q"});
  EXPECT_TRUE(cancelled_first);
  EXPECT_TRUE(dropped_first);
  EXPECT_EQ(phases("p"), std::vector<std::string>{"skipped:Not selected"});
  EXPECT_EQ(last_phase("q"), "done:Installed");
  ASSERT_TRUE(eventually([&] { return !pending(*j); }));
  EXPECT_EQ(std::get<JobFailed>(j->outcome.get()).text, "p.bin: cancelled");
}

TEST_F(Jobs, AtMostTwoDownloadsAtOnceAndBackgroundAfterForeground) {
  server->faults.rate = 1'500'000;
  std::vector<Component> comps;
  for (const char* id : {"f1", "f2", "f3"}) comps.push_back(component(id, 10, {served(std::string(id) + ".bin", 600'000)}));
  Component bg = component("bg", 50, {served("bg.bin", 10'000)});
  bg.background = true;
  comps.push_back(bg);
  start(with_components(comps));
  ASSERT_TRUE(engine->commit({"f1", "f2", "f3", "bg"}));

  // A job is transferring from taking its permit until its bytes are in.
  std::size_t most = 0;
  bool bg_early = false;
  ASSERT_TRUE(eventually([&] {
    std::size_t now = 0;
    for (const char* id : {"f1", "f2", "f3"}) {
      auto j = job(id, std::string(id) + ".bin");
      if (j && stage_of(*j) == Phase::fetching && j->progress->done.load() < j->progress->total.load()) ++now;
    }
    most = std::max(most, now);
    auto b = job("bg", "bg.bin");
    if (b && stage_of(*b) == Phase::fetching && engine->in_flight_.load() > 0) bg_early = true;
    return all_done();
  }, 20s));
  EXPECT_EQ(most, 2u);
  EXPECT_FALSE(bg_early);
  EXPECT_TRUE(engine->downloads_gate_.get());
  EXPECT_EQ(milestone("all-done")["ok"], true);
  // Downloaded copies are the installer's own.
  for (const auto& c : installer->calls("artifact")) EXPECT_TRUE(c.file_present) << c.what;
}

// Threads of this process, from the kernel's own count.
unsigned threads_now() {
  const std::string status = test::read_file("/proc/self/status");
  const auto at = status.find("\nThreads:");
  return at == std::string::npos ? 0 : static_cast<unsigned>(std::strtoul(status.c_str() + at + 9, nullptr, 10));
}

// Jobs transferring now: fetching, with bytes still to come.
std::size_t transferring(const std::vector<std::shared_ptr<ArtifactJob>>& jobs) {
  std::size_t n = 0;
  for (const auto& j : jobs)
    if (j && stage_of(*j) == Phase::fetching && j->progress->done.load() < j->progress->total.load()) ++n;
  return n;
}

// Many downloads waiting for the two permits: a waiting one has no thread, and every task shares
// the one manifest instead of keeping a copy of its own.
TEST_F(Jobs, WaitingDownloadsHoldNoThreadAndShareOneManifest) {
  // Every answer sends a byte now and then: the two transfers last until they are cancelled, so
  // the other 38 wait for as long as the test looks at them.
  server->faults.trickle_at = 0;
  server->faults.trickle_count = -1;
  server->faults.trickle_ms = 200;
  constexpr int n = 40;
  std::vector<Component> comps;
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    ids.push_back(fmt::format("c{}", i));
    comps.push_back(component(ids.back(), 10, {served(ids.back() + ".bin", 400'000)}));
  }
  start(with_components(comps));
  const unsigned before = threads_now();
  ASSERT_TRUE(engine->commit(ids));
  std::vector<std::shared_ptr<ArtifactJob>> jobs;
  for (const auto& id : ids) jobs.push_back(job(id, id + ".bin"));
  ASSERT_TRUE(eventually([&] { return transferring(jobs) == 2; }, 30s));
  std::vector<std::size_t> waiting;
  for (std::size_t i = 0; i < jobs.size(); ++i)
    if (stage_of(*jobs[i]) == Phase::idle && pending(*jobs[i])) waiting.push_back(i);
  ASSERT_EQ(waiting.size(), std::size_t{n - 2});

  // Two transfers with their helpers and the install worker; nothing for the 38 that wait.
  EXPECT_LT(threads_now(), before + 16) << "threads before the commit: " << before;
  EXPECT_LT(engine->shared_manifest().use_count(), 8);
  EXPECT_EQ(engine->shared_manifest(), engine->shared_manifest());

  // Waiting jobs given up end at once, without ever starting.
  engine->cancel_all();
  ASSERT_TRUE(eventually([&] { return all_done(); }, 30s));
  for (std::size_t i : waiting) {
    EXPECT_EQ(stage_of(*jobs[i]), Phase::idle) << ids[i];
    EXPECT_EQ(std::get<JobFailed>(jobs[i]->outcome.get()).text, ids[i] + ".bin: cancelled");
  }
}

// The app committed after two background downloads took both permits: one of them pauses for
// it, so the core is ready while both still run; the paused one resumes its partial file later.
TEST_F(Jobs, ForegroundDownloadDoesNotWaitBehindBackgroundOnes) {
  server->faults.rate = 200'000;
  Component b1 = component("b1", 30, {served("b1.bin", 2'000'000, "store", 5)});
  Component b2 = component("b2", 40, {served("b2.bin", 2'000'000, "store", 6)});
  for (Component* b : {&b1, &b2}) {
    b->background = true;
    b->prefetch = true;
  }
  Component app = component("app", 10, {served("app.bin", 20'000)});
  start(with_components({app, b1, b2}));
  engine->prefetch({"b1", "b2"});
  auto j1 = job("b1", "b1.bin"), j2 = job("b2", "b2.bin");
  ASSERT_TRUE(j1 && j2);
  ASSERT_TRUE(eventually([&] { return j1->progress->done.load() > 0 && j2->progress->done.load() > 0; }, 30s));

  ASSERT_TRUE(engine->commit({"app", "b1", "b2"}));
  std::size_t most = 0;
  ASSERT_TRUE(eventually([&] {
    most = std::max(most, transferring({j1, j2, job("app", "app.bin")}));
    return !milestone("core-ready").is_null();
  }, 30s));
  EXPECT_EQ(milestone("core-ready")["ok"], true);
  EXPECT_TRUE(pending(*j1) && pending(*j2)) << "the core waited for a background download";

  ASSERT_TRUE(eventually([&] {
    most = std::max(most, transferring({j1, j2}));
    return all_done();
  }, 60s));
  EXPECT_LE(most, 2u);
  EXPECT_EQ(milestone("all-done")["ok"], true);
  for (const auto& [j, a] : {std::pair{j1, b1.artifacts[0]}, std::pair{j2, b2.artifacts[0]}})
    EXPECT_EQ(sha_of(std::get<JobReady>(j->outcome.get()).path), *a.sha256);
  // The paused download went on from its partial file.
  bool resumed = false;
  for (const auto& s : server->served())
    if (s.method == "GET" && s.name != "app.bin" && s.range && !s.range->starts_with("bytes=0-")) resumed = true;
  EXPECT_TRUE(resumed);
}

TEST_F(Jobs, MirrorIsUsedWhenTheFirstAddressDoesNotAnswer) {
  Artifact a = served("m.bin", 5'000);
  a.mirrors = {a.url.value()};
  a.url = server->url("not-here.bin");
  start(with_components({component("m", 10, {a})}));
  install({"m"});
  EXPECT_EQ(last_phase("m"), "done:Ready");
  EXPECT_EQ(logs("info", "m").front(), "m.bin not on the Ostravane feed \xE2\x80\x94 using its upstream mirror");
  auto call = installer->calls("artifact").at(0);
  EXPECT_TRUE(call.movable);  // the only user of its cache copy
  EXPECT_EQ(sha_of(call.path), *a.sha256);
}

// The first address answers its HEAD but fails the transfer for good (every GET answered 503,
// or cut short again and again): the next address that answers goes on, and where it serves the
// same version it resumes what the first one brought.
TEST_F(Jobs, NextAddressGoesOnWhenATransferFailsForGood) {
  fs::create_directories(box / "cut");
  fs::create_directories(box / "mirror");
  test::FaultServer cutting(box / "cut"), mirror(box / "mirror");
  Artifact refused = served("refused.bin", 400'000);
  Artifact cut = served("cut.bin", 400'000);
  fs::rename(box / "srv" / "cut.bin", box / "cut" / "cut.bin");
  cut.url = cutting.url("cut.bin");
  for (auto [a, origin] : {std::pair{&refused, box / "srv"}, {&cut, box / "cut"}}) {
    // The same file (same time stamp) on the mirror; the servers name only Last-Modified, so
    // both name the same version.
    fs::copy_file(origin / a->file, box / "mirror" / a->file);
    fs::last_write_time(box / "mirror" / a->file, fs::last_write_time(origin / a->file));
    a->mirrors = {mirror.url(a->file)};
  }
  server->faults.no_etag = cutting.faults.no_etag = mirror.faults.no_etag = true;
  server->faults.fail_next = -1;
  cutting.faults.drop_count = -1;
  cutting.faults.drop_after = 100'000;
  start(with_components({component("refused", 10, {refused}), component("cut", 20, {cut})}));
  install({"refused", "cut"});
  for (auto [id, a, origin] : {std::tuple{"refused", &refused, server->url("refused.bin")},
                               {"cut", &cut, cutting.url("cut.bin")}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(last_phase(id), "done:Ready");
    auto went_on = logs("warn", id);
    ASSERT_EQ(went_on.size(), 1u);
    EXPECT_TRUE(went_on[0].starts_with(a->file + ": GET " + origin) || went_on[0].starts_with(a->file + ": read " + origin))
        << went_on[0];
    EXPECT_TRUE(went_on[0].ends_with("\xE2\x80\x94 going on with " + mirror.url(a->file))) << went_on[0];
  }
  for (const auto& call : installer->calls("artifact"))
    EXPECT_EQ(sha_of(call.path), *(call.what == "cut.bin" ? cut : refused).sha256) << call.what;
  // The mirror was asked for all of the refused file, and for the rest of the cut one: two
  // attempts at the first address brought 100 kB each.
  std::map<std::string, std::string> first_range;
  for (const auto& g : mirror.served())
    if (g.method == "GET" && !first_range.contains(g.name)) first_range[g.name] = g.range.value_or("");
  EXPECT_EQ(first_range["refused.bin"], "");
  EXPECT_EQ(first_range["cut.bin"], "bytes=200000-");
}

// Another process holds the destination's lock: the download waits, shown as waiting (also for
// a prefetch, before the component has a phase of its own) with a log line naming that process,
// and goes on once the holder is gone, killed or not.
TEST_F(Jobs, DownloadOfAFileAnotherProcessHoldsWaitsShownAsWaiting) {
  Artifact a = served("w.bin", 50'000, "zip");
  Component w = component("w", 10, {a});
  w.prefetch = true;
  start(with_components({w}));
  fs::create_directories(cache_dir());
  const fs::path lock = lock_path(cache_dir() / "w.bin");
  LockHolder holding(lock, [] {
    for (;;) ::pause();
  });
  const pid_t holder = holding.pid();
  ASSERT_GT(holder, 0);
  engine->prefetch({"w"});
  auto shown = [&] { return engine->snapshot()["comps"][0]["phase"].get<std::string>(); };
  EXPECT_TRUE(eventually([&] { return shown() == "waiting"; })) << shown();
  const std::string named = "w.bin: waiting for another installer (process " + std::to_string(holder) +
                            "), which is downloading this file (" + lock.string() + ")";
  EXPECT_TRUE(eventually([&] { return logs("info", "w") == std::vector<std::string>{named}; }));
  EXPECT_TRUE(pending(*job("w", "w.bin")));
  holding.end();
  ASSERT_TRUE(eventually([&] { return !pending(*job("w", "w.bin")); }));
  auto outcome = job("w", "w.bin")->outcome.get();
  ASSERT_TRUE(std::holds_alternative<JobReady>(outcome)) << std::get<JobFailed>(outcome).text;
  EXPECT_EQ(sha_of(std::get<JobReady>(outcome).path), *a.sha256);
  EXPECT_FALSE(fs::exists(lock));
}

// Another user who may write a shared models folder (mode 0777) plants links where the download
// keeps its files, or a tar archive unpacked there leaves one for the next run: each is removed,
// never written through, the log says so, and the download arrives.
TEST_F(Jobs, LinksPlantedWhereTheDownloadKeepsItsFilesAreRemovedNotWrittenThrough) {
  const fs::path shared = box / "shared";
  fs::create_directories(shared);
  const fs::path victim = box / "victim";
  test::write_file(victim, "precious");
  ::chmod(victim.c_str(), 0600);
  test::write_file(shared / "notes.txt", "my notes");
  auto sh = [](std::vector<std::string> argv) {
    platform::ProcessSpec spec;
    spec.program = argv.front();
    spec.args.assign(argv.begin() + 1, argv.end());
    auto r = platform::run_process(spec, 30s);
    EXPECT_TRUE(r && r->code == 0) << testing::PrintToString(argv) << (r ? r->err : r.error().text);
    return r && r->code == 0;
  };
  // A tar archive whose link stays inside the folder it is unpacked into.
  const fs::path staged = box / "staged";
  fs::create_directories(staged / ".installer");
  fs::create_symlink("../notes.txt", staged / ".installer" / "t.bin.part");
  ASSERT_TRUE(sh({"tar", "-C", staged.string(), "-cf", (box / "plant.tar").string(), ".installer"}));
  ASSERT_TRUE(sh({"tar", "-C", shared.string(), "-xf", (box / "plant.tar").string()}));

  std::vector<std::string> files{"t.bin"};
  std::vector<std::string> planted{".installer/t.bin.part"};
  if (::geteuid() == 0) {
    // Another user's links to a root-only file, beside the archive's.
    ::chmod(shared.c_str(), 0777);
    ::chmod((shared / ".installer").c_str(), 0777);
    test::give_to_unprivileged(box / "staged");  // makes the parent folders passable
    std::string script = "set -e; cd " + (shared / ".installer").string();
    for (const char* name : {"m.bin", "m.bin.part", "m.bin.part.json", "m.bin.part.json.tmp", "m.bin.ok"}) {
      script += std::string("; ln -s ") + victim.string() + " " + name;
      planted.push_back(std::string(".installer/") + name);
    }
    const std::string uid = std::to_string(test::unprivileged_uid);
    ASSERT_TRUE(sh({"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "--", "/bin/sh", "-c", script}));
    files.push_back("m.bin");
  }
  std::vector<Component> comps;
  for (const auto& f : files) comps.push_back(component(f, 10, {served(f, 300'000)}));
  start(with_components(comps));
  ASSERT_TRUE(engine->commit(files, shared.string()));
  ASSERT_TRUE(eventually([&] { return all_done(); }, 20s));

  EXPECT_EQ(test::read_file(victim), "precious");
  EXPECT_EQ(test::read_file(shared / "notes.txt"), "my notes");
  std::vector<std::string> warned;
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    EXPECT_EQ(last_phase(f), "done:Ready");
    for (const auto& w : logs("warn", f)) warned.push_back(w);
  }
  for (const auto& p : planted) {
    const std::string file = p.substr(std::string(".installer/").size(), p.find(".bin") + 4 - 11);
    EXPECT_NE(std::find(warned.begin(), warned.end(),
                        file + ": " + (shared / p).string() + " was a symbolic link: removed, not written through"),
              warned.end())
        << p;
  }
  for (const auto& call : installer->calls("artifact")) {
    EXPECT_EQ(fs::symlink_status(call.path).type(), fs::file_type::regular);
    EXPECT_EQ(sha_of(call.path), *comps[call.what == "t.bin" ? 0 : 1].artifacts[0].sha256);
  }
}

// Another user's installer (root here, the test's first process) and this user (uid 65534, the
// test run again) share a models folder: a plain one both may write (0777), a sticky one (1777),
// or one only the other user may write (0755). Nothing of the other user's is removed or
// written: their lock is waited for (shown as waiting with one note naming it, and a stop ends
// the wait), their finished file that has the artifact's digest is used where it lies (copied
// into place, nothing fetched), and beside their partial file, record or marker this user's
// download goes through their own cache folder and is placed from there.
TEST_F(Jobs, AnotherUsersFilesInASharedModelsFolderAreNeitherRemovedNorWritten) {
  struct Row {
    const char* file;
    std::vector<const char*> theirs;  // the other user's files beside it (".ok", ".part" ...)
    bool finished;                    // theirs holds the finished file and its marker
  };
  const std::vector<Row> rows{{"done.bin", {"", ".ok"}, true},
                              {"part.bin", {".part", ".part.json", ".lock"}, false},
                              {"temp.bin", {".part.json.tmp"}, false},
                              {"mark.bin", {".ok"}, false}};
  const std::uint64_t size = 60'000;
  auto fill_of = [](std::size_t i) { return static_cast<std::uint32_t>(40 + i); };
  const char* held_file = "held.bin";

  if (::geteuid() == 0) {
    // The other user's side: their files, their installer holding held.bin, and the feed.
    fs::create_directories(box / "passable");
    test::give_to_unprivileged(box / "passable");
    for (unsigned mode : {0777u, 01777u, 0755u}) {
      SCOPED_TRACE(fmt::format("{:o}", mode));
      const fs::path models = box / fmt::format("models-{:o}", mode);
      const fs::path in = models / ".installer";
      fs::create_directories(in);
      ::chmod(models.c_str(), mode);
      ::chmod(in.c_str(), mode);
      std::map<fs::path, std::tuple<std::string, std::uint64_t, std::int64_t>> planted;
      auto plant = [&](const fs::path& p, const std::string& bytes) {
        test::write_file(p, bytes);
        const platform::FileStatus st = platform::file_status(p);
        planted[p] = {bytes, st.inode, st.modified_ns};
      };
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string sha = test::make_test_file(box / "srv" / rows[i].file, size, fill_of(i));
        const std::string content = test::read_file(box / "srv" / rows[i].file);
        for (const char* suffix : rows[i].theirs) {
          const std::string s = suffix;
          plant(in / (std::string(rows[i].file) + s), s.empty()     ? content
                                                      : s == ".ok"   ? sha
                                                      : s == ".part" ? content.substr(0, size / 2)
                                                      : s == ".lock" ? std::string("999999\n")
                                                                     : std::string("{\"url\":\"x\"}"));
        }
      }
      // Their installer holds held.bin's lock with half of it written; told to go on, it puts the
      // finished file and its marker in place and lets go.
      const std::string held_sha = test::make_test_file(box / "srv" / held_file, size, 99);
      const fs::path held = in / held_file;
      const fs::path staged = box / fmt::format("staged-{:o}", mode);
      fs::create_directories(staged);
      fs::copy_file(box / "srv" / held_file, staged / held_file);
      test::write_file(staged / "ok", held_sha);
      test::write_file(part_path(held), test::read_file(box / "srv" / held_file).substr(0, size / 2));
      const fs::path go = box / fmt::format("go-{:o}", mode);
      ASSERT_EQ(::mkfifo(go.c_str(), 0666), 0);
      ::chmod(go.c_str(), 0666);
      const std::string lock = lock_path(held).string(), part = part_path(held).string();
      const std::string from = (staged / held_file).string(), from_ok = (staged / "ok").string();
      const std::string to = held.string(), to_ok = ok_marker_path(held).string(), fifo = go.string();
      LockHolder holding(lock, [&] {
        int told = ::open(fifo.c_str(), O_RDONLY);
        char c = 0;
        if (told < 0 || ::read(told, &c, 1) != 1) ::_exit(1);
        if (::rename(from.c_str(), to.c_str()) != 0 || ::rename(from_ok.c_str(), to_ok.c_str()) != 0) ::_exit(1);
        ::unlink(part.c_str());
        ::unlink(lock.c_str());
      });
      const pid_t holder = holding.pid();
      ASSERT_GT(holder, 0);
      server->clear_log();
      {
        test::ScopedEnv m("DH_SHARED_MODELS", models.string());
        test::ScopedEnv g("DH_SHARED_GO", go.string());
        test::ScopedEnv h("DH_SHARED_HOLDER", std::to_string(holder));
        test::ScopedEnv u("DH_SHARED_FEED", server->url(""));
        EXPECT_TRUE(test::rerun_unprivileged());
      }
      // Killed when the run as 65534 never told it to go on.
      const int status = holding.end(10s);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "their installer was not told to go on";

      for (const auto& [p, was] : planted) {
        SCOPED_TRACE(p.string());
        const platform::FileStatus st = platform::file_status(p);
        EXPECT_EQ(st.kind, platform::FileStatus::Kind::regular);
        if (st.kind != platform::FileStatus::Kind::regular) continue;
        EXPECT_EQ(test::read_file(p), std::get<0>(was));
        EXPECT_EQ(st.inode, std::get<1>(was));
        EXPECT_EQ(st.modified_ns, std::get<2>(was));
      }
      EXPECT_TRUE(fs::exists(held) && sha_of(held) == held_sha);
      // Nothing of this user's is left in their folder.
      for (const auto& e : fs::recursive_directory_iterator(models)) {
        struct stat st {};
        EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << e.path();
      }
      for (const auto& s : server->served())
        EXPECT_FALSE(s.method == "GET" && (s.name == "done.bin" || s.name == held_file)) << s.name << " fetched";
    }
    return;
  }
  const char* shared = std::getenv("DH_SHARED_MODELS");
  if (shared == nullptr) GTEST_SKIP() << "needs root to play the other user";
  const fs::path models = shared;
  const fs::path in = models / ".installer";
  const std::string feed = std::getenv("DH_SHARED_FEED");
  auto artifact = [&](const std::string& file, std::uint32_t fill) {
    Artifact a;
    a.file = file;
    a.method = "store";
    a.size = size;
    a.sha256 = test::make_test_file(box / "srv" / file, size, fill);
    a.url = feed + file;
    return a;
  };
  const Artifact held = artifact(held_file, 99);
  const std::string waiting_note = fmt::format(
      "{}: waiting for another installer (process {}), which is downloading this file ({})", held_file,
      std::getenv("DH_SHARED_HOLDER"), lock_path(in / held_file).string());
  // The engine's own notes, without the stand-in installer's.
  auto notes = [&](std::string_view id) {
    std::vector<std::string> out = logs("info", id);
    std::erase_if(out, [](const std::string& l) { return l.starts_with("placing "); });
    return out;
  };
  // Shown as waiting, and waiting for the other user's lock (not only for its download).
  auto waits = [&] {
    const nlohmann::json snapshot = engine->snapshot();
    auto j = job("held", held_file);
    return j && j->progress->waiting.load() && snapshot["comps"][0]["phase"] == "waiting";
  };

  // A stop ends the wait.
  start(with_components({component("held", 10, {held})}));
  ASSERT_TRUE(engine->commit({"held"}, models.string()));
  ASSERT_TRUE(eventually(waits, 20s));
  EXPECT_TRUE(eventually([&] { return notes("held") == std::vector<std::string>{waiting_note}; }))
      << testing::PrintToString(notes("held"));
  engine->cancel_all();
  ASSERT_TRUE(eventually([&] { return all_done(); }));
  EXPECT_EQ(last_phase("held"), "error:held.bin: cancelled");
  engine->shutdown(5s);

  // Their hold waited for, their files used or left alone.
  sink = std::make_shared<test::RecordingSink>();
  installer = std::make_shared<test::FakeInstaller>(sink);
  std::vector<Component> comps{component("held", 10, {held})};
  std::vector<std::string> ids{"held"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    comps.push_back(component(rows[i].file, 20, {artifact(rows[i].file, fill_of(i))}));
    ids.push_back(rows[i].file);
  }
  start(with_components(comps));
  ASSERT_TRUE(engine->commit(ids, models.string()));
  ASSERT_TRUE(eventually(waits, 20s));
  EXPECT_TRUE(eventually([&] { return notes("held") == std::vector<std::string>{waiting_note}; }))
      << testing::PrintToString(notes("held"));
  {
    const int go = ::open(std::getenv("DH_SHARED_GO"), O_WRONLY);
    ASSERT_GE(go, 0);
    EXPECT_EQ(::write(go, "x", 1), 1);
    ::close(go);
  }
  ASSERT_TRUE(eventually([&] { return all_done(); }, 30s));

  const bool writable = ::access(in.c_str(), W_OK) == 0;
  std::map<std::string, test::ServiceCall> placed;
  for (const auto& call : installer->calls("artifact")) placed[call.what] = call;
  for (std::size_t i = 0; i < comps.size(); ++i) {
    const Artifact& a = comps[i].artifacts[0];
    SCOPED_TRACE(a.file);
    EXPECT_EQ(last_phase(comps[i].id), "done:Ready");
    ASSERT_TRUE(placed.contains(a.file));
    const test::ServiceCall& call = placed[a.file];
    EXPECT_EQ(sha_of(call.path), *a.sha256);
    if (i == 0 || rows[i - 1].finished) {
      EXPECT_EQ(call.path, in / a.file);
      EXPECT_FALSE(call.movable);
      if (i > 0) {
        EXPECT_EQ(notes(comps[i].id), std::vector<std::string>{});
      }
      continue;
    }
    EXPECT_EQ(call.path, cache_dir() / a.file);
    EXPECT_TRUE(call.movable);
    const bool has_lock = std::string(rows[i - 1].theirs.back()) == ".lock";
    const std::string why =
        writable || has_lock
            ? fmt::format("{} is a file of another user: left alone, not used",
                          (in / (a.file + rows[i - 1].theirs.front())).string())
            : fmt::format("{} cannot be made: Permission denied (os error 13)", lock_path(in / a.file).string());
    EXPECT_EQ(notes(comps[i].id), std::vector<std::string>{fmt::format(
                                             "{}: {}; downloading through {}", a.file, why, cache_dir().string())});
  }
  EXPECT_EQ(notes("held"), std::vector<std::string>{waiting_note});
}

// A download that goes through this user's own cache because of another user's partial file
// lets go of the lock beside that file at once: the other user's installer is not kept waiting
// while this one waits for, or downloads into, a place of its own.
TEST_F(Jobs, ADownloadTakenToTheUsersOwnCacheLetsGoOfTheSharedLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's files";
  const Artifact a = served("m.bin", 30'000);
  const fs::path models = box / "models-shared", in = models / ".installer";
  fs::create_directories(in);
  for (const fs::path& p : {models, in}) ::chmod(p.c_str(), 0777);
  const fs::path their_lock = lock_path(in / "m.bin");
  for (const fs::path& p : {part_path(in / "m.bin"), their_lock}) {
    test::write_file(p, "theirs");
    ASSERT_EQ(::chown(p.c_str(), test::unprivileged_uid, test::unprivileged_uid), 0);
  }
  start(with_components({component("m", 10, {a})}));
  // This user's other installer holds the place in this user's own cache.
  fs::create_directories(cache_dir());
  LockHolder holding(lock_path(cache_dir() / "m.bin"), [] {
    for (;;) ::pause();
  });
  ASSERT_GT(holding.pid(), 0);
  ASSERT_TRUE(engine->commit({"m"}, models.string()));
  ASSERT_TRUE(eventually([&] {
    auto j = job("m", "m.bin");
    return j && j->progress->waiting.load();
  }));
  const int fd = ::open(their_lock.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock beside the other user's files is still held";
  ::close(fd);
  holding.end();
  ASSERT_TRUE(eventually([&] { return all_done(); }, 20s));
  EXPECT_EQ(last_phase("m"), "done:Ready");
  EXPECT_EQ(test::read_file(their_lock), "theirs");
}

TEST_F(Jobs, FailedDownloadFailsItsComponentAndSkipsDependents) {
  Artifact missing;
  missing.file = "a.bin";
  missing.method = "store";
  missing.url = server->url("a.bin");  // the server has no such file
  Component b = component("b", 20, {bundled("b.bin", "b")});
  b.requires_ = {"a"};
  Component ghost = component("g", 30);
  ghost.requires_ = {"nobody"};
  start(with_components({component("a", 10, {missing}), b, ghost, component("c", 40, {bundled("c.bin", "c")})}));
  install({"a", "b", "g", "c"});

  EXPECT_TRUE(last_phase("a").starts_with("error:a.bin: ")) << last_phase("a");
  EXPECT_EQ(logs("error", "a").size(), 1u);
  EXPECT_EQ(phases("b").back(), "skipped:Needs Name of a");
  EXPECT_EQ(phases("g").back(), "skipped:Needs nobody");
  EXPECT_EQ(last_phase("c"), "done:Ready");
  EXPECT_EQ(milestone("core-ready")["ok"], false);
  EXPECT_EQ(milestone("all-done")["ok"], false);
  EXPECT_EQ(milestone("all-done")["failed"], nlohmann::json::array({"a"}));
}

TEST_F(Jobs, DeselectCancelsAStartedDownloadAndRemovesItsFilesLater) {
  server->faults.rate = 400'000;
  Component p = component("p", 10, {served("p.bin", 2'000'000, "zip")});
  p.prefetch = true;
  Component q = component("q", 20, {served("q.bin", 1'000, "zip")});
  start(with_components({p, q}));

  // A job that was made but never started is neither cancelled nor dropped.
  auto unstarted = engine->jobs_for("q", false);
  engine->deselect("q");
  EXPECT_FALSE(unstarted.at(0)->progress->cancelled.load());
  EXPECT_EQ(job("q", "q.bin"), unstarted.at(0));

  engine->prefetch({"p", "q"});  // q has no prefetch flag
  EXPECT_FALSE(unstarted.at(0)->started.load());
  auto j = job("p", "p.bin");
  ASSERT_TRUE(j && j->started.load());
  ASSERT_TRUE(eventually([&] { return j->progress->done.load() > 0; }));
  const fs::path dest = cache_dir() / "p.bin";
  ASSERT_TRUE(fs::exists(part_path(dest)));

  engine->deselect("p");
  EXPECT_TRUE(j->progress->cancelled.load());
  EXPECT_FALSE(job("p", "p.bin"));
  ASSERT_TRUE(eventually([&] { return !pending(*j); }));
  EXPECT_EQ(std::get<JobFailed>(j->outcome.get()).text, "p.bin: cancelled");
  EXPECT_TRUE(eventually([&] { return !fs::exists(part_path(dest)) && !fs::exists(record_path(dest)); }));
}

// A component turned off and on again within the removal delay: the new job resumes the old
// partial file, and the old job's delayed removal leaves it alone.
TEST_F(Jobs, ChosenAgainWithinTheRemovalDelayKeepsTheNewJobsFiles) {
  server->faults.rate = 1'000'000;
  Artifact a = served("p.bin", 1'500'000);
  Component p = component("p", 10, {a});
  p.prefetch = true;
  start(with_components({p}));
  engine->transfer_params_.transfer_retries = 0;  // a retry from scratch would hide a lost file
  engine->prefetch({"p"});
  auto first = job("p", "p.bin");
  ASSERT_TRUE(eventually([&] { return first->progress->done.load() > 0; }));
  engine->deselect("p");
  engine->prefetch({"p"});
  auto second = job("p", "p.bin");
  ASSERT_TRUE(second && second != first);

  ASSERT_TRUE(eventually([&] { return !pending(*second); }, 15s));
  const JobOutcome outcome = second->outcome.get();
  auto ready = std::get_if<JobReady>(&outcome);
  ASSERT_TRUE(ready) << std::get<JobFailed>(outcome).text;
  std::this_thread::sleep_for(engine->partials_removal_delay_ + 200ms);
  ASSERT_TRUE(fs::exists(ready->path));
  EXPECT_EQ(sha_of(ready->path), *a.sha256);
}

// Two components listing one file: one transfer writes it, neither install moves it away.
TEST_F(Jobs, TwoComponentsListingOneFileShareItSafely) {
  server->faults.rate = 2'000'000;
  Artifact a = served("shared.bin", 800'000);
  start(with_components({component("x", 10, {a}), component("y", 20, {a})}));
  install({"x", "y"});
  EXPECT_EQ(last_phase("x"), "done:Ready");
  EXPECT_EQ(last_phase("y"), "done:Ready");
  auto calls = installer->calls("artifact");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_FALSE(c.movable);
    EXPECT_TRUE(c.file_present);
    EXPECT_EQ(sha_of(c.path), *a.sha256);
  }
  std::size_t gets = 0;
  for (const auto& s : server->served())
    if (s.method == "GET" && s.name == "shared.bin") ++gets;
  EXPECT_EQ(gets, 1u);
}

TEST_F(Jobs, CancelAllEndsEveryDownloadAndTheInstall) {
  server->faults.rate = 200'000;
  start(with_components({component("a", 10, {served("a.bin", 2'000'000, "zip")}),
                         component("b", 20, {served("b.bin", 2'000'000, "zip")})}));
  ASSERT_TRUE(engine->commit({"a", "b"}));
  ASSERT_TRUE(eventually([&] { return job("a", "a.bin")->progress->done.load() > 0; }));
  engine->cancel_all();
  ASSERT_TRUE(eventually([&] { return all_done(); }));
  EXPECT_EQ(last_phase("a"), "error:a.bin: cancelled");
  EXPECT_EQ(last_phase("b"), "error:b.bin: cancelled");
  EXPECT_EQ(milestone("all-done")["failed"], nlohmann::json::array({"a", "b"}));
  EXPECT_TRUE(installer->calls("artifact").empty());
  EXPECT_TRUE(fs::exists(part_path(cache_dir() / "a.bin")));  // kept for a later run
}

// Code from the network runs only with a digest from the manifest that it matches; model files
// keep going without one.
TEST_F(Jobs, DownloadedCodeNeedsAMatchingDigest) {
  Artifact no_digest = served("nodigest.exe", 4'000, "exe");
  no_digest.sha256.reset();
  Artifact wrong = served("wrong.msi", 4'000, "msi");
  wrong.sha256 = std::string(64, 'a');
  Artifact right = served("right.deb", 4'000, "deb");
  Artifact model = served("model.gguf", 4'000, "store");
  model.sha256.reset();
  Artifact beside_bad = bundled("beside-bad.exe", "payload exe", "exe");
  beside_bad.sha256 = std::string(64, 'b');
  Artifact beside_plain = bundled("beside.appimage", "payload app", "appimage");

  // A cached copy whose marker still claims the manifest's digest but whose bytes changed.
  Artifact cached = served("cached.pkg", 4'000, "pkg");
  const fs::path cache = box / "sandbox/cache/Ostravane/installer/WIN";
  fs::create_directories(cache);
  test::write_file(cache / "cached.pkg", std::string(4'000, 'x'));
  test::write_file(ok_marker_path(cache / "cached.pkg"), *cached.sha256);

  start(with_components({component("nodigest", 10, {no_digest}), component("wrong", 11, {wrong}),
                         component("right", 12, {right}), component("model", 13, {model}),
                         component("beside-bad", 14, {beside_bad}), component("beside", 15, {beside_plain}),
                         component("cached", 16, {cached})}));
  install({"nodigest", "wrong", "right", "model", "beside-bad", "beside", "cached"});

  EXPECT_EQ(last_phase("nodigest"),
            "error:nodigest.exe: refusing to run downloaded code without a sha256 in the manifest (method 'exe')");
  EXPECT_TRUE(last_phase("wrong").starts_with("error:wrong.msi: checksum mismatch")) << last_phase("wrong");
  EXPECT_EQ(last_phase("right"), "done:Package installed");
  EXPECT_EQ(last_phase("model"), "done:Ready");
  EXPECT_TRUE(last_phase("beside-bad").starts_with("error:beside-bad.exe: checksum mismatch"));
  EXPECT_EQ(last_phase("beside"), "done:Installed");
  EXPECT_TRUE(last_phase("cached").starts_with("error:cached.pkg: checksum mismatch")) << last_phase("cached");

  std::set<std::string> installed;
  for (const auto& c : installer->calls("artifact")) installed.insert(c.what);
  EXPECT_EQ(installed, (std::set<std::string>{"right.deb", "model.gguf", "beside.appimage"}));
  for (const auto& s : server->served()) EXPECT_NE(s.name, "nodigest.exe");  // refused before any request
}

// Payload entries carried in the program's own file.
struct Embedded : test::JobsFixture {
  fs::path exe = box / "setup-program";
  PayloadSource payload;
  std::string gguf = std::string(300'000, 'g') + "end-g";
  std::string bin = std::string(200'000, 'b') + "end-b";

  Embedded() {
    std::string bytes = "PROGRAM CODE";
    PayloadSource::Embedded e{exe, {}};
    for (auto [name, content] : {std::pair{"model.gguf", &gguf}, std::pair{"model.bin", &bin}}) {
      e.index[name] = OverlayEntry{name, std::nullopt, bytes.size(), content->size()};
      bytes += *content;
    }
    test::write_file(exe, bytes);
    payload.form = std::move(e);
  }
  std::shared_ptr<ArtifactJob> bundled_job(const std::string& file) {
    auto j = std::make_shared<ArtifactJob>();
    j->artifact.file = file;
    j->artifact.method = "store";
    j->source = ArtifactSource::bundled();
    j->component = "m";
    return j;
  }
  fs::path unpacked(const std::string& file) { return unpack_dir(engine->dirs(), "WIN") / file; }
};

TEST_F(Embedded, EntriesAreCopiedOutUnderNamesOfTheirOwn) {
  EXPECT_NE(unpacking_path("d/model.gguf"), unpacking_path("d/model.bin"));
  EXPECT_EQ(unpacking_path("d/noext").filename(), "noext.unpacking");

  Artifact g, b;
  g.file = "model.gguf";
  b.file = "model.bin";
  g.method = b.method = "store";
  start(with_components({component("m", 10, {g, b})}), payload);
  install({"m"});
  auto calls = installer->calls("artifact");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.path, unpacked(c.what));
    EXPECT_TRUE(c.movable);
  }
  EXPECT_EQ(test::read_file(unpacked("model.gguf")), gguf);
  EXPECT_EQ(test::read_file(unpacked("model.bin")), bin);
  for (const auto& e : fs::directory_iterator(unpack_dir(engine->dirs(), "WIN")))
    EXPECT_NE(e.path().extension(), ".unpacking") << e.path();
}

TEST_F(Embedded, CopyOfTheRightLengthIsKeptOtherwiseCopiedAgain) {
  start(with_components({}), payload);
  const fs::path d = unpacked("model.bin");
  fs::create_directories(d.parent_path());
  test::write_file(d, std::string(bin.size(), 'k'));  // right length: taken as it is
  auto got = obtain_artifact(*engine, bundled_job("model.bin"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(test::read_file(d), std::string(bin.size(), 'k'));
  EXPECT_TRUE(got->movable);

  test::write_file(d, "short");  // wrong length: copied again from the start
  auto job = bundled_job("model.bin");
  ASSERT_TRUE(obtain_artifact(*engine, job));
  EXPECT_EQ(test::read_file(d), bin);
  EXPECT_EQ(job->progress->done.load(), bin.size());
  EXPECT_EQ(stage_of(*job), Phase::unpacking);

  auto missing = obtain_artifact(*engine, bundled_job("absent.bin"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "absent.bin is not embedded");
}

TEST_F(Embedded, CancelRemovesTheTemporaryFileAReadFailureLeavesIt) {
  const fs::path d = box / "out" / "x.gguf";
  DownloadProgress cancelled;
  cancelled.cancelled = true;
  auto r = unpack_entry(exe, d, 12, 1000, cancelled);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_FALSE(fs::exists(unpacking_path(d)));

  DownloadProgress progress;
  r = unpack_entry(exe, d, 12, 10'000'000, progress);  // past the end of the program's file
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("read payload: ")) << r.error();
  EXPECT_TRUE(fs::exists(unpacking_path(d)));
  EXPECT_FALSE(fs::exists(d));
}

// In a cache folder another user may write, their files at the names of the engine's temporary
// files are left alone: the digest memo and an unpacked copy are written under fresh names of
// their own instead, and a download that would need a record, sibling or marker of theirs fails
// and says why.
TEST_F(Embedded, AnotherUsersFilesAtTheCacheTemporariesAreLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's files";
  start(with_components({}), payload);
  const Dirs d = engine->dirs();
  std::vector<fs::path> theirs;
  auto plant = [&](const fs::path& p) {
    fs::create_directories(p.parent_path());
    ::chmod(p.parent_path().c_str(), 0777);
    test::write_file(p, "theirs");
    ASSERT_EQ(::chown(p.c_str(), test::unprivileged_uid, test::unprivileged_uid), 0);
    theirs.push_back(p);
  };

  const fs::path model = box / "models" / "m.gguf";
  test::write_file(model, "model");
  plant(fmt::format("{}.{}.tmp", placed_digests_path(d).string(), ::getpid()));
  remember_placed(model, platform::sha256_hex("model"), d);
  EXPECT_TRUE(platform::file_status(placed_digests_path(d)).own_file());

  const fs::path copy = unpacked("model.bin");
  plant(unpacking_path(copy));
  auto got = obtain_artifact(*engine, bundled_job("model.bin"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->path, copy);
  EXPECT_TRUE(platform::file_status(copy).own_file());

  for (const char* suffix : {".part.json.tmp", ".ok", ".part", ".part.json"}) {
    SCOPED_TRACE(suffix);
    const std::string file = fmt::format("t{}.zip", theirs.size());
    Artifact a = served(file, 20'000, "zip");
    const fs::path dest = cache_dir() / file;
    plant(dest.string() + suffix);
    DownloadProgress progress;
    auto r = fetch_to_file(*engine->http_client_, *a.url, dest, a.size, a.sha256, progress, engine->transfer_params_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dest.string() + suffix + " is a file of another user: left alone, not used");
    EXPECT_FALSE(fs::exists(dest));
  }
  for (const auto& p : theirs) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(test::read_file(p), "theirs");
    EXPECT_FALSE(platform::file_status(p).own);
  }
}

}  // namespace
}  // namespace dh

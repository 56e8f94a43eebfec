/*
 * Runs programs without root's rights when the tests themselves run as root. reachable_program()
 * puts a copy of a program where another user can execute it, and as_unprivileged() and
 * with_task_limit() put that copy behind setpriv. rerun_unprivileged() starts the test binary
 * again for the current test alone, naming the folder of copies in the environment.
 * OtherUsersScript runs a shell script the same way on a thread, with one file to show that it
 * began and another to ask it to end.
 */
#include "support/unprivileged.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/process.hpp"
#include "support/scratch.hpp"

namespace dh::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> setpriv_prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
// Names the folder of reachable copies for a rerun, which cannot make copies of its own.
constexpr const char* reachable_env = "DH_REACHABLE_PROGRAMS";

// The folder of reachable copies of this test process, made on first use and removed when the
// process ends.
class ReachableFolder {
 public:
  fs::path get() {
    std::lock_guard lock(mutex_);
    if (!dir_) {
      // mkdtemp makes the folder with mode 0700, which would keep the other user out.
      dir_.emplace();
      ::chmod(dir_->path().c_str(), 0755);
    }
    return dir_->path();
  }
  // Public because reachable_program() holds it too while it looks for and makes a copy.
  std::mutex mutex_;

 private:
  std::optional<ScratchDir> dir_;
};

ReachableFolder& reachable_folder() {
  static ReachableFolder folder;
  return folder;
}

}  // namespace

fs::path reachable_program(const fs::path& program) {
  // In a rerun the copies were made by the parent running as root; a program without a copy there
  // is used from its own path.
  if (const char* dir = std::getenv(reachable_env); dir != nullptr && ::geteuid() != 0) {
    fs::path copy = fs::path(dir) / program.filename();
    std::error_code ec;
    return fs::exists(copy, ec) ? copy : program;
  }
  if (::geteuid() != 0) return program;
  auto& folder = reachable_folder();
  const fs::path copy = folder.get() / program.filename();
  // Taken only after get() has returned, since get() locks the same non-recursive mutex. It keeps
  // two threads from making one copy at once.
  std::lock_guard lock(folder.mutex_);
  std::error_code ec;
  if (!fs::exists(copy, ec)) {
    // A link costs nothing on the same volume; elsewhere the file is copied.
    fs::create_hard_link(program, copy, ec);
    if (ec) fs::copy_file(program, copy, ec);
    if (ec) throw std::runtime_error("cannot copy " + program.string() + ": " + ec.message());
    ::chmod(copy.c_str(), 0755);
  }
  return copy;
}

std::vector<std::string> as_unprivileged(std::vector<std::string> argv) {
  if (::geteuid() != 0) return argv;
  std::vector<std::string> full = setpriv_prefix;
  if (!argv.empty()) argv.front() = reachable_program(argv.front()).string();
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

std::vector<std::string> with_task_limit(std::vector<std::string> argv, unsigned tasks) {
  if (::geteuid() != 0 || argv.empty()) return {};
  // Ids in a range no system account uses, one per test process, so that tests run side by side
  // do not share a count.
  const std::string id = std::to_string(40000 + ::getpid() % 20000);
  const std::string limit = std::to_string(tasks);
  // prlimit comes first, so the limit is inherited through setpriv by the program. Soft and hard
  // limits are equal, so the program cannot raise its own.
  std::vector<std::string> full = {"prlimit", "--nproc=" + limit + ":" + limit, "--", "setpriv", "--reuid=" + id,
                                   "--regid=" + id, "--clear-groups", "--"};
  argv.front() = reachable_program(argv.front()).string();
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

bool rerun_unprivileged(const std::vector<fs::path>& programs) {
  // False leaves the test body to the caller, which is also how the rerun itself gets to execute
  // it; true means the result has been reported here.
  if (::geteuid() != 0) return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string self = fs::read_symlink("/proc/self/exe").string();
  for (const fs::path& p : programs) (void)reachable_program(p);
  (void)reachable_program(DH_FAKE_TOOL);
  (void)reachable_program(DH_FAKE_POWERSHELL);
  // Lives until the function returns, so the variable is set throughout the rerun.
  ScopedEnv handed(reachable_env, reachable_program(self).parent_path().string());
  auto argv = as_unprivileged({self, std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
  platform::ProcessSpec spec;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  auto run = platform::run_process(spec, std::chrono::minutes(2));
  if (!run) {
    ADD_FAILURE() << "cannot run the test as uid 65534: " << run.error().text;
    return true;
  }
  // Exactly this one test must have run and passed; a filter that matches nothing would pass too.
  bool passed = run->code == 0 && run->out.find("[  PASSED  ] 1 test.") != std::string::npos;
  EXPECT_TRUE(passed) << "the run as uid 65534 failed (exit " << run->code << "):\n" << run->out << run->err;
  return true;
}

void give_to_unprivileged(const fs::path& path) {
  std::error_code ec;
  ::chown(path.c_str(), unprivileged_uid, unprivileged_uid);
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    ::lchown(it->path().c_str(), unprivileged_uid, unprivileged_uid);
  // Each folder above needs the execute bit for others before the path can be entered: 0700
  // becomes 0701, which allows passing through but not listing.
  for (auto p = path.parent_path(); !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | S_IXOTH);
  }
}

OtherUsersScript::OtherUsersScript(const std::string& script, std::filesystem::path started,
                                   std::filesystem::path stop)
    : started_(std::move(started)), stop_(std::move(stop)) {
  // /bin/sh is often a symbolic link, so the real file is handed on for linking or copying.
  auto argv = as_unprivileged({std::filesystem::canonical("/bin/sh").string(), "-c", script});
  thread_ = std::thread([argv = std::move(argv)] {
    platform::ProcessSpec spec;
    spec.program = argv.front();
    spec.args.assign(argv.begin() + 1, argv.end());
    (void)platform::run_process(spec, std::chrono::seconds(120));
  });
}

bool OtherUsersScript::began() {
  // 2000 waits of 10 ms give the script about 20 seconds to make its file.
  for (int i = 0; i < 2000 && !std::filesystem::exists(started_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (std::filesystem::exists(started_)) return true;
  stop();
  return false;
}

void OtherUsersScript::stop() {
  // A joined thread is no longer joinable, so a second call, such as one after began() gave up,
  // does nothing.
  if (!thread_.joinable()) return;
  std::FILE* f = std::fopen(stop_.c_str(), "w");
  if (f != nullptr) std::fclose(f);
  thread_.join();
}

}  // namespace dh::test

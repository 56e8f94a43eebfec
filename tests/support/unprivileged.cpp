#include "support/unprivileged.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "platform/process.hpp"

namespace dh::test {
namespace {

const std::vector<std::string> setpriv_prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};

}  // namespace

std::vector<std::string> as_unprivileged(std::vector<std::string> argv) {
  if (::geteuid() != 0) return argv;
  std::vector<std::string> full = setpriv_prefix;
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

bool rerun_unprivileged() {
  if (::geteuid() != 0) return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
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

void give_to_unprivileged(const std::filesystem::path& path) {
  std::error_code ec;
  ::chown(path.c_str(), unprivileged_uid, unprivileged_uid);
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    ::lchown(it->path().c_str(), unprivileged_uid, unprivileged_uid);
  for (auto p = path.parent_path(); !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | S_IXOTH);
  }
}

}  // namespace dh::test

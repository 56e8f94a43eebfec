// bench/import [--files N] [--rounds R] [--dir D] [--other PROGRAM]
// The import of a skill folder of many small files against `cp -r` of the same tree. A tree of N
// files (default 3,000) of 512 B to 4 KiB in folders of 100 is made once under D (default
// /tmp/dh-bench-import); then R times (default 5), the order alternating from round to round, each
// side copies it into a destination of its own that does not exist yet ("first"), and once more
// over what it copied ("again": `cp -rT` onto the same folder). With --other, another build's
// bench/import (its `--once` road) is measured in the same rounds. Prints the medians in seconds
// and the ratios to cp. Destinations are removed outside the timed part; nothing is flushed to
// the disk by either side.
//
// bench/import --once TREE CLAUDE: imports TREE as a skill into CLAUDE/skills twice and prints
// "first S again S".
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_x.hpp"
#include "install/import.hpp"
#include "manifest/paths.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void make_tree(const fs::path& tree, int files) {
  if (fs::exists(tree / ".complete")) return;
  fs::remove_all(tree);
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> size(512, 4096);
  std::string bytes;
  for (int i = 0; i < files; ++i) {
    fs::path folder = tree / fmt::format("part-{:03}", i / 100);
    if (i % 100 == 0) fs::create_directories(folder);
    bytes.resize(static_cast<std::size_t>(size(rng)));
    for (char& c : bytes) c = static_cast<char>('a' + rng() % 26);
    std::ofstream(folder / fmt::format("note-{:05}.md", i), std::ios::binary) << bytes;
  }
  std::ofstream(tree / ".complete") << files;
}

struct Times {
  double first = 0, again = 0;
};

// This build's import, into `claude`/skills.
Times import_here(const fs::path& tree, const fs::path& claude) {
  dh::Dirs dirs;
  dirs.home = claude.parent_path().string();
  dirs.claude = claude.string();
  Times t;
  for (double* slot : {&t.first, &t.again}) {
    auto start = Clock::now();
    auto lines = dh::import_skills(dirs, {tree.string()});
    *slot = seconds_since(start);
    if (!lines) {
      std::fprintf(stderr, "import failed: %s\n", lines.error().c_str());
      std::exit(1);
    }
  }
  return t;
}

int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  int fds[2];
  if (out && pipe(fds) != 0) return -1;
  pid_t pid = dh::bench::spawn(argv, {}, out ? fds[1] : -1);
  if (out) {
    close(fds[1]);
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out->append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Times copy_with_cp(const fs::path& tree, const fs::path& dest) {
  Times t;
  auto start = Clock::now();
  if (run({"cp", "-r", tree.string(), dest.string()}) != 0) std::exit(1);
  t.first = seconds_since(start);
  start = Clock::now();
  if (run({"cp", "-rT", tree.string(), dest.string()}) != 0) std::exit(1);
  t.again = seconds_since(start);
  return t;
}

Times import_other(const std::string& program, const fs::path& tree, const fs::path& claude) {
  std::string out;
  if (run({program, "--once", tree.string(), claude.string()}, &out) != 0) {
    std::fprintf(stderr, "%s failed\n", program.c_str());
    std::exit(1);
  }
  Times t;
  if (std::sscanf(out.c_str(), "first %lf again %lf", &t.first, &t.again) != 2) std::exit(1);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--once") {
    Times t = import_here(args[1], args[2]);
    std::printf("first %.4f again %.4f\n", t.first, t.again);
    return 0;
  }
  int files = 3000, rounds = 5;
  fs::path dir = "/tmp/dh-bench-import";
  std::string other;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--files") files = std::atoi(args[i + 1].c_str());
    else if (args[i] == "--rounds") rounds = std::atoi(args[i + 1].c_str());
    else if (args[i] == "--dir") dir = args[i + 1];
    else if (args[i] == "--other") other = args[i + 1];
  }
  const fs::path tree = dir / fmt::format("tree-{}", files);
  make_tree(tree, files);

  struct Side {
    std::string name;
    std::vector<double> first, again;
  };
  std::vector<Side> sides{{"this build"}, {"cp -r"}};
  if (!other.empty()) sides.push_back({"other build"});
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      // The sides take turns at going first.
      const std::size_t s = (k + static_cast<std::size_t>(round)) % sides.size();
      const fs::path out = dir / "out";
      fs::remove_all(out);
      fs::create_directories(out);
      ::sync();  // the previous side's writes are not this side's to pay for
      Times t = s == 0 ? import_here(tree, out / "claude")
                : s == 1 ? copy_with_cp(tree, out / "copy")
                         : import_other(other, tree, out / "claude");
      sides[s].first.push_back(t.first);
      sides[s].again.push_back(t.again);
    }
  }
  fs::remove_all(dir / "out");
  const double cp_first = dh::bench::median(sides[1].first), cp_again = dh::bench::median(sides[1].again);
  std::printf("%d files, %d rounds, medians:\n", files, rounds);
  for (const Side& side : sides) {
    const double first = dh::bench::median(side.first), again = dh::bench::median(side.again);
    std::printf("  %-12s first %.3f s (%.2f x cp)   again %.3f s (%.2f x cp)\n", side.name.c_str(), first,
                first / cp_first, again, again / cp_again);
  }
  return 0;
}

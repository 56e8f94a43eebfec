// Start benchmark: what the terminal road costs, and how soon the window is there.
//   start [--runs N] [--window-runs M] [--cores LIST] PROGRAM
// 1. `PROGRAM --headless --list` offline (OSTRAVANE_OFFLINE=1, a fresh sandbox and home under the
//    temporary folder), N times (default 20) one after the other: the time from just before the
//    start to the reaped end, and the peak resident memory (wait4's maximum over the program and
//    the programs it ran). Median and maximum of each.
// 2. `PROGRAM` without a flag (the window, offline, in the same sandbox) M times (default 7) on a
//    private Xvfb, pinned with `taskset -c LIST` (default 0,1): the start to its window mapped.
// Skip the second with --window-runs 0.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "window_map.hpp"

namespace {

struct Run {
  double ms = 0;
  double peak_mib = 0;
  int status = 0;
};

Run list_once(const std::string& program, const std::vector<std::string>& env) {
  Run r;
  const int null_fd = open("/dev/null", O_WRONLY);
  const long long t0 = dh::bench::now_ns();
  const pid_t child = dh::bench::spawn({program, "--headless", "--list"}, env, null_fd);
  close(null_fd);
  if (child <= 0) {
    r.status = -1;
    return r;
  }
  rusage usage{};
  wait4(child, &r.status, 0, &usage);
  r.ms = (dh::bench::now_ns() - t0) / 1e6;
  r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20, window_runs = 7;
  std::string cores = "0,1";
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--window-runs" && i + 1 < argc) window_runs = std::atoi(argv[++i]);
    else if (a == "--cores" && i + 1 < argc) cores = argv[++i];
    else break;
  }
  if (i + 1 != argc || runs <= 0 || window_runs < 0) {
    std::fputs("usage: start [--runs N] [--window-runs M] [--cores LIST] PROGRAM\n", stderr);
    return 2;
  }
  const std::string program = argv[i];

  std::string root = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/dh-start.XXXXXX");
  if (!mkdtemp(root.data())) return 1;
  const std::vector<std::string> env{"OSTRAVANE_OFFLINE=1", "OSTRAVANE_SANDBOX=" + root + "/sandbox",
                                     "HOME=" + root + "/home", "XDG_CACHE_HOME=" + root + "/home/cache",
                                     "XDG_DATA_HOME=" + root + "/home/data"};

  std::printf("load before: %s", [] {
    char buf[64] = {};
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (f) {
      (void)!std::fgets(buf, sizeof buf, f);
      std::fclose(f);
    }
    return std::string(buf);
  }().c_str());

  (void)list_once(program, env);  // the files in the page cache, as for any later start
  std::vector<double> ms, mib;
  for (int r = 0; r < runs; ++r) {
    const Run run = list_once(program, env);
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
      std::fprintf(stderr, "--headless --list failed (status %d)\n", run.status);
      return 1;
    }
    ms.push_back(run.ms);
    mib.push_back(run.peak_mib);
  }
  std::printf("--headless --list offline, %d runs: median %.1f ms (max %.1f), peak memory median %.1f MiB (max %.1f)\n",
              runs, dh::bench::median(ms), *std::max_element(ms.begin(), ms.end()), dh::bench::median(mib),
              *std::max_element(mib.begin(), mib.end()));

  int code = 0;
  if (window_runs > 0) {
    const auto times = dh::bench::measure_window_start({program}, window_runs, cores, env);
    std::printf("window, %zu runs on cores %s: mapped median %.1f ms (max %.1f)\n", times.mapped_ms.size(),
                cores.c_str(), dh::bench::median(times.mapped_ms),
                times.mapped_ms.empty() ? 0.0 : *std::max_element(times.mapped_ms.begin(), times.mapped_ms.end()));
    if (times.mapped_ms.size() != static_cast<size_t>(window_runs)) code = 1;
  }
  std::string rm = "rm -rf '" + root + "'";
  (void)!std::system(rm.c_str());
  return code;
}

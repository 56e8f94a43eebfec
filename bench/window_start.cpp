// Window start benchmark: the time from a program's start to its window being mapped and to its
// page's first script running, under a private Xvfb, the program pinned to two cores.
//   window_start [--runs N] [--cores LIST] PROGRAM [ARGS...]
// PROGRAM prints "SCRIPT <ns> …" (CLOCK_MONOTONIC) when the page's first script runs (bench/
// window_page does); a program that does not is measured to the mapping only.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

pid_t spawn(const std::vector<std::string>& argv, int out_fd, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], &fa, &attr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string cores = "0,1";
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--cores" && i + 1 < argc) cores = argv[++i];
    else break;
  }
  if (i >= argc) {
    std::fputs("usage: window_start [--runs N] [--cores LIST] PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  std::vector<std::string> program(argv + i, argv + argc);

  // The X server, on a display it picks itself.
  int dfd[2];
  if (pipe(dfd) != 0) return 1;
  const pid_t xvfb = spawn({"Xvfb", "-displayfd", std::to_string(dfd[1]), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, -1, {});
  close(dfd[1]);
  std::string number;
  char c;
  while (read(dfd[0], &c, 1) == 1 && c != '\n') number += c;
  close(dfd[0]);
  if (xvfb < 0 || number.empty()) {
    std::fputs("Xvfb did not start\n", stderr);
    return 1;
  }
  const std::string display = ":" + number;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return 1;
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);

  std::vector<double> mapped_ms, script_ms;
  for (int r = 0; r < runs; ++r) {
    int out[2];
    if (pipe(out) != 0) return 1;
    std::vector<std::string> cmd{"taskset", "-c", cores};
    cmd.insert(cmd.end(), program.begin(), program.end());
    const long long t0 = now_ns();
    const pid_t child = spawn(cmd, out[1], {"DISPLAY=" + display, "NO_AT_BRIDGE=1"});
    close(out[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    long long mapped = 0, script = 0;
    std::string text;
    const long long deadline = t0 + 30'000'000'000LL;
    while ((!mapped || !script) && now_ns() < deadline) {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == MapNotify && !e.xmap.override_redirect && !mapped) mapped = now_ns();
      }
      char buf[256];
      ssize_t n;
      while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
      if (!script) {
        const auto at = text.find("SCRIPT ");
        if (at != std::string::npos && text.find('\n', at) != std::string::npos) script = std::atoll(text.c_str() + at + 7);
      }
      pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {out[0], POLLIN, 0}};
      poll(p, 2, 20);
    }
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(out[0]);
    const double m = mapped ? (mapped - t0) / 1e6 : -1, s = script ? (script - t0) / 1e6 : -1;
    std::printf("run %d: mapped %.1f ms, first page script %.1f ms\n", r + 1, m, s);
    if (mapped) mapped_ms.push_back(m);
    if (script) script_ms.push_back(s);
    // Let the killed program's helpers leave the display.
    usleep(300000);
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
    }
  }
  std::printf("median over %zu runs on cores %s: mapped %.1f ms, first page script %.1f ms\n", mapped_ms.size(),
              cores.c_str(), median(mapped_ms), median(script_ms));
  XCloseDisplay(d);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  return mapped_ms.size() == static_cast<size_t>(runs) ? 0 : 1;
}

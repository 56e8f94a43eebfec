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

#include "bench_x.hpp"

namespace {

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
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
  dh::bench::Xvfb xvfb = dh::bench::start_xvfb();
  if (xvfb.display.empty()) return 1;
  const std::string display = xvfb.display;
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
    const pid_t child = dh::bench::spawn(cmd, {"DISPLAY=" + display, "NO_AT_BRIDGE=1"}, out[1]);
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
              cores.c_str(), dh::bench::median(mapped_ms), dh::bench::median(script_ms));
  XCloseDisplay(d);
  xvfb.stop();
  return mapped_ms.size() == static_cast<size_t>(runs) ? 0 : 1;
}

#pragma once
// The window start measure that bench/window_start and bench/start share: a program started again
// and again on a private Xvfb, pinned to a few cores, timed from just before each start to its
// window being mapped (the X server's MapNotify) and to its page's first script (the line
// "SCRIPT <ns>" it may print, CLOCK_MONOTONIC).
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_x.hpp"

namespace dh::bench {

inline long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

struct WindowTimes {
  std::vector<double> mapped_ms, script_ms;  // one per run that got that far
};

// `runs` starts of `program` under `taskset -c cores` with `extra_env` added; one line per run on
// standard output. Empty when the X server does not start.
inline WindowTimes measure_window_start(const std::vector<std::string>& program, int runs, const std::string& cores,
                                        const std::vector<std::string>& extra_env = {}) {
  WindowTimes times;
  Xvfb xvfb = start_xvfb();
  if (xvfb.display.empty()) return times;
  const std::string display = xvfb.display;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) {
    xvfb.stop();
    return times;
  }
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  std::vector<std::string> env{"DISPLAY=" + display, "NO_AT_BRIDGE=1"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());

  for (int r = 0; r < runs; ++r) {
    int out[2];
    if (pipe(out) != 0) break;
    std::vector<std::string> cmd{"taskset", "-c", cores};
    cmd.insert(cmd.end(), program.begin(), program.end());
    const long long t0 = now_ns();
    const pid_t child = spawn(cmd, env, out[1]);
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
      // A program that prints no such line is measured to the mapping only.
      if (mapped && now_ns() > mapped + 5'000'000'000LL) break;
      pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {out[0], POLLIN, 0}};
      poll(p, 2, 20);
    }
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(out[0]);
    const double m = mapped ? (mapped - t0) / 1e6 : -1, s = script ? (script - t0) / 1e6 : -1;
    std::printf("run %d: mapped %.1f ms, first page script %.1f ms\n", r + 1, m, s);
    std::fflush(stdout);
    if (mapped) times.mapped_ms.push_back(m);
    if (script) times.script_ms.push_back(s);
    // Let the killed program's helpers leave the display.
    usleep(300000);
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
    }
  }
  XCloseDisplay(d);
  xvfb.stop();
  return times;
}

}  // namespace dh::bench

// Idle window benchmark: a program's window left alone on a private Xvfb for a while, measured
// every second: processor time and resident memory of the program and of each process it started
// (WebKit's web and network processes), the frames the screen shows (X damage reports), and every
// page process that ended while the program ran.
//   window_idle [--seconds N] [--settle S] PROGRAM [ARGS...]
// The figures leave out the first S seconds (default 20: start, intro, the choice screen coming in).
// One summary line of JSON at the end; a progress line every minute on standard error.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <dirent.h>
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
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_x.hpp"

namespace {

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Proc {
  pid_t pid;
  pid_t ppid;
  std::string comm;
  unsigned long long ticks;  // user + system
  unsigned long long rss;    // bytes
};

// Every process whose stat can be read.
std::vector<Proc> processes() {
  std::vector<Proc> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  const long page = sysconf(_SC_PAGESIZE);
  while (dirent* e = readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    // Read with plain calls: a process may end between the listing and the read.
    std::string text;
    const int fd = open(("/proc/" + std::string(e->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fd);
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Proc p{pid, 0, text.substr(open + 1, close - open - 1), 0, 0};
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    // Fields from the state on: state(0) ppid(1) … utime(11) stime(12) … rss(21).
    if (f.size() < 22) continue;
    p.ppid = std::atoi(f[1].c_str());
    p.ticks = std::stoull(f[11]) + std::stoull(f[12]);
    p.rss = std::stoull(f[21]) * static_cast<unsigned long long>(page);
    out.push_back(p);
  }
  closedir(d);
  return out;
}

// The program and everything below it, by group: "ui" (the program), "web", "network", "other".
std::map<pid_t, Proc> family(pid_t root) {
  auto all = processes();
  std::map<pid_t, Proc> out;
  std::set<pid_t> inside{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all)
      if (!inside.contains(p.pid) && inside.contains(p.ppid)) grew = inside.insert(p.pid).second;
  }
  for (const auto& p : all)
    if (inside.contains(p.pid)) out.emplace(p.pid, p);
  return out;
}

std::string group_of(const Proc& p, pid_t root) {
  if (p.pid == root) return "ui";
  if (p.comm.starts_with("WebKitWebProces")) return "web";
  if (p.comm.starts_with("WebKitNetworkPr")) return "network";
  return "other";
}

double load1() {
  std::ifstream in("/proc/loadavg");
  double v = 0;
  in >> v;
  return v;
}

double mean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

std::string figures(const std::vector<double>& v) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "{\"mean\":%.1f,\"median\":%.1f,\"min\":%.1f,\"max\":%.1f}", mean(v), dh::bench::median(v),
                v.empty() ? 0 : *std::min_element(v.begin(), v.end()),
                v.empty() ? 0 : *std::max_element(v.begin(), v.end()));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 600, settle = 20;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    else if (a == "--settle" && i + 1 < argc) settle = std::atoi(argv[++i]);
    else break;
  }
  if (i >= argc) {
    std::fputs("usage: window_idle [--seconds N] [--settle S] PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  std::vector<std::string> program(argv + i, argv + argc);

  dh::bench::Xvfb xvfb = dh::bench::start_xvfb();
  if (xvfb.display.empty()) return 1;
  const std::string display = xvfb.display;
  Display* d = XOpenDisplay(display.c_str());
  int damage_event = 0, damage_error = 0;
  if (!d || !XDamageQueryExtension(d, &damage_event, &damage_error)) {
    std::fputs("no X display with the damage extension\n", stderr);
    return 1;
  }
  // The root window's damage covers every window on this private screen: the program's frames.
  Damage damage = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
  XSync(d, False);

  char err_name[] = "/tmp/dh-window-idle-XXXXXX";
  const int err_fd = mkstemp(err_name);
  const double t0 = now_s();
  const pid_t child = dh::bench::spawn(program, {"DISPLAY=" + display, "NO_AT_BRIDGE=1", "GDK_BACKEND=x11"}, -1, err_fd);
  if (child < 0) return 1;
  const double start_load = load1();

  std::map<std::string, std::vector<double>> cpu;  // percent of one core, per second
  std::map<std::string, std::vector<double>> rss;  // MB, per second
  std::vector<double> fps, loads;
  std::set<pid_t> web_seen, web_ended;
  std::map<pid_t, Proc> last = family(child);
  double last_at = now_s();
  long frames = 0;
  int exit_code = -1;
  for (;;) {
    // One second of damage reports, then a sample.
    const double until = last_at + 1.0;
    for (double t = now_s(); t < until; t = now_s()) {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == damage_event + XDamageNotify) {
          ++frames;
          XDamageSubtract(d, damage, None, None);
        }
      }
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, std::max(1, static_cast<int>((until - t) * 1000)));
    }
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    const double at = now_s();
    auto now = family(child);
    for (const auto& [pid, p] : now)
      if (group_of(p, child) == "web") web_seen.insert(pid);
    for (pid_t pid : web_seen)
      if (!now.contains(pid)) web_ended.insert(pid);
    if (at - t0 >= settle) {
      std::map<std::string, double> ticks, bytes;
      for (const auto& [pid, p] : now) {
        const std::string g = group_of(p, child);
        bytes[g] += static_cast<double>(p.rss);
        if (auto it = last.find(pid); it != last.end() && p.ticks >= it->second.ticks)
          ticks[g] += static_cast<double>(p.ticks - it->second.ticks);
      }
      const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
      for (const char* g : {"ui", "web", "network", "other"}) {
        cpu[g].push_back(100.0 * ticks[g] / hz / (at - last_at));
        rss[g].push_back(bytes[g] / 1e6);
      }
      cpu["ui+web"].push_back(cpu["ui"].back() + cpu["web"].back());
      rss["ui+web"].push_back(rss["ui"].back() + rss["web"].back());
      fps.push_back(static_cast<double>(frames) / (at - last_at));
      loads.push_back(load1());
    }
    frames = 0;
    last = std::move(now);
    last_at = at;
    const int elapsed = static_cast<int>(at - t0);
    if (elapsed > 0 && elapsed % 60 == 0 && !fps.empty())
      std::fprintf(stderr, "%d s: cpu ui+web %.0f %%, rss ui+web %.0f MB, %.1f frames/s, web ends %zu, load %.1f\n",
                   elapsed, cpu["ui+web"].back(), rss["ui+web"].back(), fps.back(), web_ended.size(), loads.back());
    if (at - t0 >= settle + seconds) break;
  }
  const double end_load = load1();
  if (exit_code < 0) {
    kill(-child, SIGTERM);
    usleep(500000);
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  // What the program said on standard error about its page.
  long said = 0;
  {
    std::ifstream err(err_name);
    for (std::string line; std::getline(err, line);)
      if (line.find("page stopped") != std::string::npos) ++said;
  }
  close(err_fd);
  unlink(err_name);

  std::printf("{\"seconds\":%zu,\"exit\":%d,\"webProcesses\":%zu,\"webEnded\":%zu,\"pageStoppedLines\":%ld,"
              "\"fps\":%s,\"cpu\":{",
              fps.size(), exit_code, web_seen.size(), web_ended.size(), said, figures(fps).c_str());
  bool first = true;
  for (const auto& [g, v] : cpu) {
    std::printf("%s\"%s\":%s", first ? "" : ",", g.c_str(), figures(v).c_str());
    first = false;
  }
  std::printf("},\"rssMB\":{");
  first = true;
  for (const auto& [g, v] : rss) {
    std::printf("%s\"%s\":%s", first ? "" : ",", g.c_str(), figures(v).c_str());
    first = false;
  }
  std::printf("},\"load1\":{\"start\":%.1f,\"end\":%.1f,\"during\":%s}}\n", start_load, end_load, figures(loads).c_str());
  XDamageDestroy(d, damage);
  XCloseDisplay(d);
  xvfb.stop();
  return 0;
}

#pragma once
// What the window benchmarks share: starting a program in a process group of its own, a private
// Xvfb on a display it picks itself, and the median of a series.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace dh::bench {

// The program with this environment and `extra_env` added; standard output and error go to the
// descriptors given (else they stay). -1 when it cannot be started.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int out_fd = -1,
                   int err_fd = -1) {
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
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], &fa, &attr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

struct Xvfb {
  pid_t pid = -1;
  std::string display;  // ":N"; empty when the server did not start
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// One 1600 × 1000 screen of 24 bits, on the display the server picks once it accepts clients; the
// display is empty, and a line on standard error says so, when the server did not start.
inline Xvfb start_xvfb() {
  Xvfb x;
  int dfd[2];
  if (pipe(dfd) != 0) return x;
  x.pid = spawn({"Xvfb", "-displayfd", std::to_string(dfd[1]), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {});
  close(dfd[1]);
  std::string number;
  char c;
  while (read(dfd[0], &c, 1) == 1 && c != '\n') number += c;
  close(dfd[0]);
  if (x.pid > 0 && !number.empty()) x.display = ":" + number;
  if (x.display.empty()) std::fputs("Xvfb did not start\n", stderr);
  return x;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace dh::bench

// Window start benchmark: the time from a program's start to its window being mapped and to its
// page's first script running, under a private Xvfb, the program pinned to two cores.
//   window_start [--runs N] [--cores LIST] PROGRAM [ARGS...]
// PROGRAM prints "SCRIPT <ns> …" (CLOCK_MONOTONIC) when the page's first script runs (bench/
// window_page does); a program that does not is measured to the mapping only.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "window_map.hpp"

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
  const auto times = dh::bench::measure_window_start(program, runs, cores);
  std::printf("median over %zu runs on cores %s: mapped %.1f ms, first page script %.1f ms\n", times.mapped_ms.size(),
              cores.c_str(), dh::bench::median(times.mapped_ms), dh::bench::median(times.script_ms));
  return times.mapped_ms.size() == static_cast<size_t>(runs) ? 0 : 1;
}

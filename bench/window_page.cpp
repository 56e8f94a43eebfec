// The window benchmark's program: the shell over the benchmark page (or, with --ui, the
// installer's own page; with --floor, a page of one full-window canvas animation, the toolkit's
// floor for the idle window benchmark). It prints "SCRIPT <ns> <name>" (CLOCK_MONOTONIC) when the page's first
// call arrives, i.e. when the page's first script has run.
#include <time.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "shell/shell.hpp"

namespace dh::shell::bench {
const FrontendTable& window_page();
const FrontendTable& window_floor();
}

int main(int argc, char** argv) {
  using namespace dh::shell;
  const std::string role = argc > 1 ? argv[1] : "";
  const FrontendTable& page = role == "--ui"      ? embedded_frontend()
                              : role == "--floor" ? bench::window_floor()
                                                  : bench::window_page();
  auto context = build_app_context(page, embedded_icons(), embedded_window_icon());
  if (!context) return 1;
  static std::atomic<bool> first{true};
  ShellBuilder shell;
  shell.dialog_service().commands([](const CommandCall& call, ShellState&) {
    if (first.exchange(false)) {
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      std::printf("SCRIPT %lld %s\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec, call.name.c_str());
      std::fflush(stdout);
    }
    call.resolve(nullptr);
    return true;
  });
  return shell.run(*context) ? 0 : 1;
}

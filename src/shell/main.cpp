// The window module's one entry (see shell/window_module.hpp).
#include <cstring>

#include "shell/desktop.hpp"
#include "shell/window_module.hpp"

// Runs the desktop shell and returns how it ended, with the reason text only when there was no
// display.
extern "C" __attribute__((visibility("default"))) int dh_window_main(char* reason, unsigned long reason_size) {
  const dh::shell::DesktopEnd end = dh::shell::run_desktop();
  if (!end.no_display) return dh::window_module::closed;
  if (reason && reason_size > 0) {
    // Size 8 copies at most 7 bytes, leaving room for the terminator.
    const std::size_t n = std::min<std::size_t>(end.reason.size(), reason_size - 1);
    std::memcpy(reason, end.reason.data(), n);
    reason[n] = '\0';
  }
  return dh::window_module::no_display;
}

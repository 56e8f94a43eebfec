#pragma once
// The installer window: the program's desktop role, the setup hook that builds the engine, the
// close listener and the desktop form of the engine's event sink.
#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "manifest/manifest.hpp"
#include "shell/shell.hpp"

namespace dh::shell {

// How the window role ended.
struct DesktopEnd {
  // No display could be opened: nothing was shown, built or written.
  bool no_display = false;
  std::string reason;  // "cannot open display[ NAME]"
};

// Runs the installer window on the main thread until its last window is gone, then cancels every
// job, gives the downloads up to `downloads_settle_bound` to write their resume records last, and
// returns: nothing waits for the engine's other tasks or the command threads, which end with the
// process (the caller ends it next, without running anything more). The fatal stops (an
// invalid embedded manifest, no configuration thread, a shell that cannot be built or run) write
// their text to standard error and end the process with a non-zero status.
DesktopEnd run_desktop();

// The same over a given front end and command dispatcher (the program passes its embedded
// front end and `dispatch_command`).
DesktopEnd run_desktop_with(const FrontendTable& frontend, Dispatcher dispatcher);

// The setup hook: the payload folder default, the payload, the engine with the desktop event
// sink registered as the shell state, and the title of the window "main".
void setup_app(const AppHandle& app, Manifest manifest, std::string title);

// The window-event listener: a close request, or a window destroyed without one, cancels every
// download job; nothing is held open.
void on_close_requested(const AppHandle& app, std::string_view label, WindowEventKind kind);

// How long the end of the window waits for its cancelled downloads at most.
inline constexpr std::chrono::milliseconds downloads_settle_bound{2000};

// The end of the downloads however the window went (closed, destroyed, its client killed):
// cancelled, then each given the bound above to end with its resume record written last.
void stop_downloads(const AppHandle& app);

// The desktop event sink's emit: an accepted name's payload goes to every web view's listeners.
// Any thread; failures are dropped.
void forward_app_event(const AppHandle& app, std::string_view name, nlohmann::json payload);

class DesktopEventSink final : public EventSink {
 public:
  explicit DesktopEventSink(AppHandle app) : app_(std::move(app)) {}
  void emit(std::string_view name, nlohmann::json payload) override {
    forward_app_event(app_, name, std::move(payload));
  }

 private:
  AppHandle app_;
};

}  // namespace dh::shell

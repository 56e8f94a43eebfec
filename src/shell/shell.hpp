#pragma once
// The desktop shell: one GTK window per configured window, each hosting a WebKit web view that
// shows the embedded front end under the shell's own scheme, with the global script object,
// the built-in operations and the page's calls to the command layer. This header does not
// expose GTK; the implementation is the only place that calls it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "shell/app_context.hpp"
#include "shell/command_call.hpp"

namespace dh::shell {

// The running application. Shared: the desktop event sink keeps a handle for the engine's life.
class App {
 public:
  virtual ~App() = default;
  // The shell state handed to the command layer.
  virtual ShellState& state() = 0;
  // Pushes an event to the listeners that the pages of every web view registered for `name`.
  // Any thread; returns at once. False when the name is not one the shell accepts.
  virtual bool emit(std::string_view name, const nlohmann::json& payload) = 0;
  // The folder that holds the executable; none when the system does not tell.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  // Main thread. Sets the title of the window with that label when it carries a web view;
  // false when there is no such window.
  virtual bool set_title(std::string_view label, const std::string& title) = 0;
};
using AppHandle = std::shared_ptr<App>;

enum class WindowEventKind { CloseRequested, Resized, Moved, Focused, Unfocused, Destroyed };

using SetupHook = std::function<void(const AppHandle&)>;
using WindowEventListener = std::function<void(const AppHandle&, std::string_view label, WindowEventKind)>;
// Starts a command for the call and returns true, or returns false for a name it does not know.
using Dispatcher = std::function<bool(const CommandCall&, ShellState&)>;

// The description of the shell: its services and hooks, then `run`.
class ShellBuilder {
 public:
  // The native file and folder pickers ("dialog|open").
  ShellBuilder& dialog_service();
  // Called once on the main thread after the windows are created, before the event loop runs.
  ShellBuilder& setup(SetupHook hook);
  // Called on the main thread for every event of every window; a close request is never refused.
  ShellBuilder& on_window_event(WindowEventListener listener);
  ShellBuilder& commands(Dispatcher dispatcher);
  // Called on the main thread when the connection to the display breaks (the window's X client
  // killed): the windows are gone without a close, and the process ends right after the hook,
  // with status 1, as the toolkit ends it.
  ShellBuilder& on_display_lost(std::function<void()> hook);

  // Builds the shell from the configuration and runs its event loop on the calling thread, the
  // process's main thread, until the last window is gone; then gives back the application.
  // The stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT ...) close every window as a close request
  // does (an open picker first).
  // Fails when the display cannot be opened, the web view is too old or a window cannot be made.
  // Once per process.
  Result<AppHandle> run(const AppContext& context);

 private:
  bool dialogs_ = false;
  SetupHook setup_;
  WindowEventListener listener_;
  Dispatcher dispatcher_;
  std::function<void()> display_lost_;
};

// Opens the display the windows are shown on (once; later calls return at once). Fails with
// "cannot open display", followed by the display's name when one is set.
Result<void> open_display();

// The minimum WebKitGTK this shell needs (script messages with replies).
inline constexpr unsigned webkit_min_major = 2;
inline constexpr unsigned webkit_min_minor = 40;

}  // namespace dh::shell

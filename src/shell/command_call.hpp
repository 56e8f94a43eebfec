#pragma once
// The seam between the window shell (GTK and WebKit, main thread) and the command layer (engine
// work on threads of its own). Nothing here touches GTK: the shell implements `Window` and hands
// every page call that is not one of its own built-in operations to `dispatch_command`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/concurrency.hpp"
#include "platform/result.hpp"

namespace dh {
class Engine;
}

namespace dh::shell {

// The monitor a window is on: its scale factor and its work area (without docked bars) in
// physical pixels.
struct Monitor {
  double scale = 1.0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// The operations a command may ask of the window whose page called it. Callable from any thread:
// each is carried out on the main thread and the caller waits for its outcome. An error is the
// operation's own text.
class Window {
 public:
  virtual ~Window() = default;
  // None removes the minimum.
  virtual Result<void> set_min_size(std::optional<std::pair<int, int>> logical) = 0;
  virtual Result<void> set_resizable(bool on) = 0;
  virtual Result<void> set_size(int logical_width, int logical_height) = 0;
  virtual Result<void> set_always_on_top(bool on) = 0;
  // None when the system reports no monitor for the window.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<void> set_position(int32_t physical_x, int32_t physical_y) = 0;
  virtual Result<void> center() = 0;
};

// The shell state: at most one engine, registered once by the setup hook, and the threads of the
// command bodies.
class ShellState {
 public:
  // False, and `engine` dropped, when one is registered already.
  bool set_engine(std::shared_ptr<Engine> engine) {
    std::lock_guard lock(mutex_);
    if (engine_) return false;
    engine_ = std::move(engine);
    return true;
  }
  std::shared_ptr<Engine> engine() const {
    std::lock_guard lock(mutex_);
    return engine_;
  }

  // Runs a command body on a thread of its own. An error, and the body dropped unrun, once
  // shutdown has begun ("cancelled") or when no thread can be started (the system's text).
  Result<void> spawn(std::string name, TaskRegistry::Body body) {
    return commands_.spawn(std::move(name), std::move(body));
  }
  // Asks every command thread to stop and joins those that end within `bound`; the names of
  // those still running are returned. The destructor calls it too. (The program does not: it
  // ends with the last window, whatever still runs.)
  std::vector<std::string> shutdown(std::chrono::milliseconds bound = TaskRegistry::default_bound) {
    return commands_.shutdown(bound);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Engine> engine_;
  TaskRegistry commands_;  // last, so its threads are joined before the engine is released
};

// One call from the page. `resolve` and `reject` may be called from any thread; the first call of
// either answers the page, later calls are ignored.
struct CommandCall {
  std::string name;
  nlohmann::json args;  // the arguments object
  // The window of the calling web view; none when that web view is not a window's only web view.
  std::shared_ptr<Window> window;
  std::function<void(nlohmann::json)> resolve;
  std::function<void(std::string)> reject;
};

}  // namespace dh::shell

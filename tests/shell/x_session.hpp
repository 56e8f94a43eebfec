#pragma once
// Window tests in a real X server: a private Xvfb per test (so tests run in parallel), programs
// started on it with their output lines collected, the X tools (xdotool, xprop) and screenshots.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dh::test::x {

using namespace std::chrono_literals;

// A generous bound for anything a loaded machine may be slow at.
inline constexpr std::chrono::milliseconds patience = 60s;

class XServer {
 public:
  // Xvfb on a display it picks itself, one 1600 × 1000 screen of 24 bits.
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

  // Runs an X tool on this display; its trimmed standard output when it exits 0.
  std::optional<std::string> tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 20s) const;
  // The screen as a PNG under the build folder's "shell-shots"; returns its path.
  std::filesystem::path screenshot(const std::string& name) const;

 private:
  long pid_ = -1;
  std::string display_;
};

// A program started on the server, its standard output read line by line as it comes.
class Child {
 public:
  Child(const XServer& x, const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::pair<std::string, std::string>>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The first line (from the start) that starts with `prefix` and satisfies `also`, waiting for it.
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds limit = patience,
                                       const std::function<bool(const std::string&)>& also = {});
  // The exit code (128 + signal when killed), once it has ended.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = patience);
  std::vector<std::string> lines() const;
  std::string err() const;
  long pid() const { return pid_; }

 private:
  long pid_ = -1;
  int out_fd_ = -1;
  std::filesystem::path err_file_;
  std::thread reader_;
  std::thread waiter_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::optional<int> code_;
};

// A process that keeps one processor busy until it goes, on the processors the test may use (a
// test pinned to two cores loads one of them): the load beside a window test.
class Spinner {
 public:
  Spinner();
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;
  bool ok() const { return pid_ > 0; }

 private:
  long pid_ = -1;
};

// The JSON of a "REPORT …" line.
std::string report_json(const std::string& line);

// The id of the first visible window whose name is `name`, waiting for it.
std::optional<std::string> wait_window(const XServer& x, const std::string& name, std::chrono::milliseconds limit = patience);

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};
std::optional<Geometry> geometry(const XServer& x, const std::string& window);
// Waits until the window has exactly this position and size.
bool settles_at(const XServer& x, const std::string& window, const Geometry& want);

// The environment every window program of the tests gets (private data folders, no
// accessibility bus, the leak checker told about the toolkit's own allocations).
std::vector<std::pair<std::string, std::string>> window_env(const std::filesystem::path& home);

// The processes below `root` whose name (as /proc shows it, at most 15 characters) starts with
// `prefix`, such as WebKit's page processes ("WebKitWebProces").
std::vector<long> descendants_named(long root, const std::string& prefix);

// Waits until `check` holds, polling; false at the limit.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = patience);

}  // namespace dh::test::x

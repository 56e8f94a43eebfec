#pragma once
// What the window's page shows, read through WebKit's remote inspector: the window tests start
// the program with WEBKIT_INSPECTOR_HTTP_SERVER set to an address of their own, and this asks the
// page over the inspector's WebSocket. The tests still click and type through the X server; the
// page tells them where its controls are and what it shows, so that they wait for that instead
// of for fixed times, and aim at a control wherever the layout puts it.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace dh::test::x {

class XServer;

class PageInspector {
 public:
  // A free port on 127.0.0.1 for the inspector's server.
  PageInspector();
  ~PageInspector();
  PageInspector(const PageInspector&) = delete;
  PageInspector& operator=(const PageInspector&) = delete;

  // The environment entry that makes the program serve its page's inspector there.
  std::pair<std::string, std::string> env() const;

  // Evaluates a JavaScript expression in the page; its value when that is JSON (strings,
  // numbers, booleans, null, plain objects and lists), none when the page cannot be reached
  // (not listed yet, loading again after its process ended) or the expression threw. Connects on
  // first use and again after the page went away.
  std::optional<nlohmann::json> eval(const std::string& expression);

  // Waits until the expression's value is true.
  bool wait_for(const std::string& expression, std::chrono::milliseconds limit);

  // The middle of the first element that matches the CSS selector, in the page's (and so the
  // window's) pixels, once it is on screen, not covered at that point and no longer moving.
  std::optional<std::pair<int, int>> middle_of(const std::string& selector, std::chrono::milliseconds limit);

  // A click (a press and a release of the first button) in the middle of that element, sent
  // through the X server to the window.
  bool click(const XServer& x, const std::string& window, const std::string& selector, std::chrono::milliseconds limit);

 private:
  bool connect();
  void disconnect();
  bool send_text(const std::string& text);
  std::optional<std::string> read_message(std::chrono::milliseconds limit);

  int port_ = 0;
  int fd_ = -1;
  std::string target_;
  std::string buffer_;
  std::uint64_t next_ = 1;
};

// A JavaScript string literal holding `text`.
std::string js_string(const std::string& text);

}  // namespace dh::test::x

// The shell tests' window program: the shell library over the fixture site (tests/shell/fixtures/
// site), with test commands the pages drive. Lines on standard output tell the test what
// happened:  "REPORT <json>" (a page's findings), "EVENT <kind>" (window events).
//   shell_host SCENARIO [ARG]             the plain shell with the test commands
//   shell_host --desktop SCENARIO [ARG]   the installer's desktop role (setup hook, engine, close
//                                         listener) over the fixture site, with stand-ins for the
//                                         engine commands the pages call
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/boot.hpp"
#include "engine/engine.hpp"
#include "platform/stop_signals.hpp"
#include "shell/desktop.hpp"
#include "shell/mini_mode.hpp"
#include "shell/shell.hpp"

namespace dh::shell::fixtures {
const FrontendTable& site();
}

namespace {

using nlohmann::json;
using namespace dh::shell;

std::string scenario;
std::string scenario_arg;
std::mutex out_mutex;
AppHandle the_app;

void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

const char* kind_name(WindowEventKind k) {
  switch (k) {
    case WindowEventKind::CloseRequested: return "close-requested";
    case WindowEventKind::Resized: return "resized";
    case WindowEventKind::Moved: return "moved";
    case WindowEventKind::Focused: return "focused";
    case WindowEventKind::Unfocused: return "unfocused";
    case WindowEventKind::Destroyed: return "destroyed";
  }
  return "?";
}

// The compact pill and back through the command layer's mini mode, from a thread of the
// command's own; turning it on answers with the monitor the pill was placed on.
void window_steps(const CommandCall& call) {
  const bool on = call.args.value("on", false);
  std::thread([call, on] {
    auto& w = *call.window;
    if (auto r = set_mini(w, on); !r) return call.reject(r.error());
    json report = json::object();
    if (on) {
      auto m = w.current_monitor();
      if (!m) return call.reject(m.error());
      if (*m) {
        const auto& mon = **m;
        report = {{"scale", mon.scale}, {"x", mon.x}, {"y", mon.y}, {"width", mon.width}, {"height", mon.height}};
      }
    }
    call.resolve(report);
  }).detach();
}

bool test_commands(const CommandCall& call, ShellState& state) {
  const std::string& n = call.name;
  if (n == "scenario") {
    // Each page asks once: the count tells the pages shown so far.
    static std::atomic<int> loads{0};
    call.resolve({{"name", scenario}, {"arg", scenario_arg}, {"load", ++loads}});
  } else if (n == "report") {
    say("REPORT " + call.args.value("result", json()).dump());
    call.resolve(nullptr);
  } else if (n == "echo") {
    call.resolve(call.args);
  } else if (n == "fail") {
    call.reject(call.args.value("text", std::string("failed")));
  } else if (n == "late") {
    // Answered from another thread, after the calls that follow it.
    const int ms = call.args.value("ms", 200);
    std::thread([call, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      call.resolve(call.args.value("value", json()));
    }).detach();
  } else if (n == "emit_threads") {
    const int threads = call.args.value("threads", 4), count = call.args.value("count", 100);
    auto app = the_app;
    std::thread([call, app, threads, count] {
      DesktopEventSink sink(app);
      std::vector<std::thread> ts;
      for (int t = 0; t < threads; ++t)
        ts.emplace_back([&sink, t, count] {
          for (int i = 0; i < count; ++i) sink.emit("test:seq", json{{"thread", t}, {"n", i}});
        });
      for (auto& t : ts) t.join();
      sink.emit("bad name!", json{{"dropped", true}});
      sink.emit("test:end", json{{"threads", threads}, {"count", count}});
      call.resolve(nullptr);
    }).detach();
  } else if (n == "window_steps") {
    window_steps(call);
  } else if (n == "hold") {
    // A command body that is still busy when the window closes, on the command layer's own
    // threads: it says "HELD" when done, which it never does when the process ends first.
    const int ms = call.args.value("ms", 1500);
    auto started = state.spawn("command hold", [ms](std::stop_token) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      say("HELD");
    });
    if (started) call.resolve(nullptr); else call.reject(started.error());
  } else if (n == "payload_env") {
    // What the setup hook left in the payload folder variable (desktop role).
    const char* v = std::getenv("OSTRAVANE_PAYLOAD_DIR");
    call.resolve(v ? json(v) : json(nullptr));
  } else if (n == "boot" || n == "commit") {
    // Stand-ins for the command layer's engine commands (desktop role only).
    auto engine = state.engine();
    if (!engine) {
      call.reject("no engine");
      return true;
    }
    std::thread([call, engine, n] {
      if (n == "boot") {
        json j;
        to_json(j, engine->boot());
        call.resolve(j);
      } else {
        auto ids = call.args.value("ids", std::vector<std::string>{});
        auto r = engine->commit(ids);
        if (r) call.resolve(nullptr); else call.reject(r.error());
      }
    }).detach();
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool desktop = !args.empty() && args.front() == "--desktop";
  if (desktop) args.erase(args.begin());
  if (args.empty()) {
    std::fputs("usage: shell_host [--desktop] SCENARIO [ARG]\n", stderr);
    return 2;
  }
  scenario = args[0];
  if (args.size() > 1) scenario_arg = args[1];

  if (desktop) {
    // The installer's own role; the listener's events are told by the page's reports.
    auto end = run_desktop_with(dh::shell::fixtures::site(), [](const CommandCall& call, ShellState& state) {
      return test_commands(call, state);
    });
    if (end.no_display) {
      std::fprintf(stderr, "%s\n", end.reason.c_str());
      return 1;
    }
    // As the program does: nothing more runs, whatever is still on a thread.
    say("EXIT");
    dh::platform::exit_now(0);
  }

  auto context = build_app_context(dh::shell::fixtures::site(), embedded_icons(), embedded_window_icon());
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 1;
  }
  ShellBuilder shell;
  shell.dialog_service()
      .setup([](const AppHandle& app) {
        the_app = app;
        say("SETUP");
      })
      .on_window_event([](const AppHandle&, std::string_view label, WindowEventKind kind) {
        if (kind == WindowEventKind::Moved || kind == WindowEventKind::Focused || kind == WindowEventKind::Unfocused)
          return;
        say(fmt::format("EVENT {} {}", label, kind_name(kind)));
      })
      .commands(test_commands);
  auto app = shell.run(*context);
  if (!app) {
    std::fprintf(stderr, "error while running the shell: %s\n", app.error().c_str());
    return 1;
  }
  the_app.reset();
  say("EXIT");
  return 0;
}

#include "cli/entry.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/headless.hpp"
#include "install/elevated.hpp"
#include "platform/console.hpp"
#include "platform/folders.hpp"
#include "platform/http.hpp"
#include "platform/module.hpp"
#include "platform/platform.hpp"
#include "platform/stop_signals.hpp"
#include "platform/utf8.hpp"
#include "shell/window_module.hpp"

namespace dh::cli {

namespace {

constexpr std::string_view version = "1.0.0";
// The edition this build installs (the manifest's platform id).
constexpr std::string_view platform_tag = "win";

void print(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

bool env_set(const char* name) {
  auto v = platform::env(name);
  return v && !v->empty();
}

// The terminal installer's role.
int run_terminal(const Args& args) {
  platform::attach_console();
  return headless::run(Args(args));
}

// The window cannot be shown: the shell's reason and what to do instead.
int window_failed(const std::string& reason) {
  print(stderr, fmt::format("error while running the Ostravane installer: {}\n"
                            "To install from this terminal instead, start it with --headless.\n",
                            reason));
  return 1;
}

}  // namespace

bool display_named() { return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY"); }

int run_window() {
  // No display named: the toolkit is not asked, since it would still find a desktop session's
  // socket of the same user (from an SSH session, say) and show the window on that screen.
  if (!display_named()) return window_failed("cannot open display");

  // Only this role loads the toolkit: from the module beside the executable, no other place.
  const auto exe = platform::current_exe();
  if (!exe) return window_failed("the program's own path is unknown, so its window module cannot be found");
  const auto path = exe->parent_path() / window_module::file_name;
  auto module = platform::Module::open(path);
  if (!module) return window_failed(fmt::format("the window module cannot be loaded: {}", module.error()));
  auto entry = reinterpret_cast<window_module::Entry>(module->symbol(window_module::entry_name));
  if (!entry) return window_failed(fmt::format("{} has no entry {}", path.string(), window_module::entry_name));

  char reason[512] = {};
  if (entry(reason, sizeof reason) == window_module::closed) {
    // The last window is gone and its close cancelled the jobs: nothing more of the installer
    // runs. The tasks still on their threads stop with the process; the files they write are
    // whole or replaced through a sibling, and partial files hold what their records claim.
    platform::exit_now(0);
  }
  return window_failed(reason);
}

const std::string_view help_text =
    "Ostravane platform installer\n"
    "\n"
    "  (no flags)            open the installer window\n"
    "  --headless            install from the terminal (automatic over SSH)\n"
    "  --yes                 accept the recommended selection without asking\n"
    "  --with a,b            add components by id\n"
    "  --without a,b         drop optional components by id\n"
    "  --models-dir DIR      where model packs go\n"
    "  --key provider=value  store a provider key (anthropic, openai, google, openrouter, xai, opencode-go)\n"
    "  --mission \"text\"      queue your first night as soon as the runtime is up\n"
    "  --mission-window W    quiet (tonight, default) or now\n"
    "  --no-launch           don't open the app at the end\n"
    "  --list                show components and exit\n"
    "  --version";

std::string version_line() { return fmt::format("ostravane-platform-installer {} ({})", version, platform_tag); }

bool has_flag(const Args& args, std::string_view flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

std::vector<std::string> flag_values(const Args& args, std::string_view flag) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == flag) {
      if (i + 1 < args.size()) out.push_back(args[++i]);
    } else if (a.size() > flag.size() && a.starts_with(flag) && a[flag.size()] == '=') {
      out.push_back(a.substr(flag.size() + 1));
    }
  }
  return out;
}

RoleChoice choose_role(const Args& args) {
  if (has_flag(args, "--elevated-serve")) return {Role::ElevatedServe, {}};
  if (auto task = flag_values(args, "--elevated-task"); !task.empty()) return {Role::ElevatedTask, task.front()};
  if (has_flag(args, "--version")) return {Role::Version, {}};
  if (has_flag(args, "--help") || has_flag(args, "-h")) return {Role::Help, {}};
  if (has_flag(args, "--headless") || has_flag(args, "--list")) return {Role::Terminal, {}};
  return {Role::Window, {}};
}

int run_role(const RoleChoice& choice, const Args& args) {
  switch (choice.role) {
    case Role::ElevatedServe:
      // The elevated roles use the streams their starter gave them; no console is attached.
      platform::ignore_sigpipe();
      serve_helper();
      return 0;
    case Role::ElevatedTask: {
      platform::ignore_sigpipe();
      auto r = run_task_file(choice.task_path);
      if (!r) {
        print(stderr, fmt::format("elevated task failed: {}\n", r.error()));
        return 1;
      }
      return 0;
    }
    case Role::Version:
      platform::attach_console();
      print(stdout, version_line() + "\n");
      return 0;
    case Role::Help:
      platform::attach_console();
      print(stdout, std::string(help_text) + "\n");
      return 0;
    case Role::Terminal:
      return run_terminal(args);
    case Role::Window:
      // Ends the process itself when the last window is gone; its fatal stops do too.
      return run_window();
  }
  return 1;
}

void program_entry(int argc, char** argv) {
  // First, before anything opens a file that could take a closed stream's number.
  platform::ensure_standard_streams();
  // Every role may hold the user's keys (given, typed or read from a task): no end by a signal
  // writes them into a core file.
  platform::forbid_core_files();
  // Process-wide set-up that must happen before any thread starts.
  platform::fill_windows_folder_variables();

  Args args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(platform::to_utf8_lossy(argv[i]));
  const int code = run_role(choose_role(args), args);
  std::fflush(nullptr);
  std::exit(code);
}

}  // namespace dh::cli

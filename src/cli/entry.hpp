#pragma once
// The program's entry: one executable, one role per process, chosen from the command line.
#include <string>
#include <string_view>
#include <vector>

namespace dh::cli {

using Args = std::vector<std::string>;

// True when some element, the program's own path included, equals the flag byte for byte.
bool has_flag(const Args& args, std::string_view flag);

// The flag's values in argument order: the element after an exact match (consumed, whatever it
// looks like), or the rest of an element "FLAG=value".
std::vector<std::string> flag_values(const Args& args, std::string_view flag);

// The help text: 14 lines joined by "\n", 717 bytes, no final line break.
extern const std::string_view help_text;

// "ostravane-platform-installer 1.0.0 (win)", without a line break.
std::string version_line();

enum class Role { ElevatedServe, ElevatedTask, Version, Help, Terminal, Window };

struct RoleChoice {
  Role role = Role::Window;
  std::string task_path;  // Role::ElevatedTask
};

// The first rule that applies: "--elevated-serve"; "--elevated-task" with a value; "--version";
// "--help" or "-h"; "--headless" or "--list"; else the window.
RoleChoice choose_role(const Args& args);

// Runs the role and returns the process's exit code.
int run_role(const RoleChoice& choice, const Args& args);

// DISPLAY or WAYLAND_DISPLAY is set (not empty).
bool display_named();

// The window role: the window module beside the executable runs the window, and the process ends
// with 0 when its last window is gone (nothing waits for the tasks still running). Where no
// display is named or none can be opened (an SSH session without one too: nothing detects a
// remote shell), the reason and a line naming "--headless" on standard error, and 1; nothing is
// installed.
int run_window();

// Prepares the process (standard streams, process-wide library set-up, environment), runs the
// role chosen by the command line and ends the process with its exit code.
[[noreturn]] void program_entry(int argc, char** argv);

}  // namespace dh::cli

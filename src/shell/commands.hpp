#pragma once
// The command layer: the page's named commands, each run on a thread of its own against the
// process's one engine.
#include "shell/command_call.hpp"

namespace dh::shell {

// For one of the page's commands (exact, case-sensitive name): starts its body on a thread of its
// own, which answers the call, and returns true at once. For any other name: false, and the call
// is left unanswered for the shell to reject.
bool dispatch_command(const CommandCall& call, ShellState& state);

}  // namespace dh::shell

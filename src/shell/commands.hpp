#pragma once
// The command layer: the page's named commands, each run on a thread of its own against the
// process's one engine.
#include <memory>

#include "platform/result.hpp"
#include "shell/command_call.hpp"

namespace dh::shell {

// For one of the page's commands (exact, case-sensitive name): starts its body on a thread of its
// own, which answers the call, and returns true at once. For any other name: false, and the call
// is left unanswered for the shell to reject.
bool dispatch_command(const CommandCall& call, ShellState& state);

// The engine for a command that needs one; before the setup hook has registered it,
// "command {}: state `eng` is not ready".
Result<std::shared_ptr<Engine>> engine_state(const CommandCall& call, const ShellState& state);

}  // namespace dh::shell

#pragma once
// How the process ends: on SIGINT and SIGTERM after its own clean-up, and at once without
// running anything more of its own.
#include <functional>

#include "platform/result.hpp"

namespace dh::platform {

// From now on SIGINT and SIGTERM no longer end the process at once: the first of them runs
// `handler` with its number on a thread of its own, which is expected to end the process
// (`end_by_signal`); a second one ends it at once, as before. A signal that the process was
// started with ignored stays ignored. Fails, and changes nothing, when no thread can be started.
// Once per process.
Result<void> watch_stop_signals(std::function<void(int signal)> handler);

// Ends the process as the signal itself would have (its parent sees it killed by that signal; a
// shell reports 128 + the number), after flushing the standard streams; nothing else runs.
[[noreturn]] void end_by_signal(int signal);

// Ends the process with `code` now: the standard streams are flushed; no destructor, exit
// handler or thread is waited for. Threads still running stop with the process. (So the
// sanitizer build's leak check, an exit handler, does not run either: with tasks midway, what
// they hold is neither freed nor lost, and the check cannot stop threads that are ending.)
[[noreturn]] void exit_now(int code);

}  // namespace dh::platform

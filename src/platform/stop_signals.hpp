#pragma once
// How the process ends: on SIGINT, SIGTERM and SIGHUP after its own clean-up, and at once without
// running anything more of its own.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/result.hpp"

namespace dh::platform {

// From now on SIGINT, SIGTERM and SIGHUP (the terminal or the session closed) no longer end the
// process at once: the first of them runs `handler` with its number on a thread of its own, which
// is expected to end the process (`end_by_signal`); a second one ends it at once, as before. A
// signal that the process was started with ignored stays ignored, also after the first. Fails,
// and changes nothing, when no thread can be started. Once per process.
Result<void> watch_stop_signals(std::function<void(int signal)> handler);

// For the stop handler: the process ends by `signal` once `limit` has passed, whatever the calling
// thread is doing by then, so that a step of the clean-up that hangs cannot hold the end. The
// signal's action is the default one by now (the watcher set it back before the handler ran).
// Where the system gives no timer, nothing is armed.
void end_by_signal_after(int signal, std::chrono::milliseconds limit);

// Ends the process as the signal itself would have (its parent sees it killed by that signal; a
// shell reports 128 + the number), after removing the transient files; nothing else runs, and no
// stdio stream is touched (another thread may hold one's lock for as long as its read or write
// lasts), so what they still buffer is dropped.
[[noreturn]] void end_by_signal(int signal);

// Ends the process with `code` now: the transient files are removed and the standard streams
// flushed; no destructor, exit handler or thread is waited for. Threads still running stop with
// the process. (So the sanitizer build's leak check, an exit handler, does not run either: with
// tasks midway, what they hold is neither freed nor lost, and the check cannot stop threads that
// are ending.)
[[noreturn]] void exit_now(int code);

// Writes `text` straight to the descriptor, without stdio, waiting at most `limit` for it to take
// the bytes (a stopped terminal, a pipe nobody reads). False when not all of it went out.
bool write_bounded(int fd, std::string_view text, std::chrono::milliseconds limit);

// ---- Transient files ----
// Files that must not outlive the process (an elevated step's task file holds the keys to seal).
// Removed by their owner with `remove_transient_file`, or by `end_by_signal` and `exit_now` when
// the process ends first.

// Runs `make`, which creates the file at `path`, and keeps the path when it returns true; `make`'s
// answer is returned. Both happen under the list's lock, which the end also takes, so that no end
// comes between the file's making and its keeping.
bool make_transient_file(const std::filesystem::path& path, const std::function<bool()>& make);

// Removes the file and forgets it.
Result<void> remove_transient_file(const std::filesystem::path& path);

}  // namespace dh::platform

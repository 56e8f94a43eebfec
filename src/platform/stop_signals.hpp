#pragma once
// How the process ends: on a stop signal after its own clean-up, and at once without running
// anything more of its own; and what it leaves behind when it ends (no core file, no transient
// file).
#include <cerrno>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace dh::platform {

// The stop signals: every signal whose default action ends the process, except those that tell
// of the program's own fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT), which must end it where
// it stands. SIGINT, SIGTERM and SIGHUP (the terminal or the session closed) among them; also
// SIGQUIT (Ctrl-\), SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPWR,
// SIGPIPE, SIGTRAP, SIGSYS, SIGIO, SIGSTKFLT and the real-time signals.
std::span<const int> stop_signals();

// From now on a stop signal no longer ends the process at once: its arrival removes the transient
// files there and then, in the signal handler, before anything that could wait; then the first
// one runs `handler` with its number on a thread of its own, which is expected to end the process
// (`end_by_signal`). Only once the files are gone are the default actions set back, so that a
// further signal ends the process at once, as before. A signal that the process was started with
// ignored stays ignored, also after the first. Signals in `left_alone`, which another part of the
// program uses for its own ends, are not taken. Fails, and changes nothing, when no thread can be
// started. Once per process.
Result<void> watch_stop_signals(std::function<void(int signal)> handler, std::span<const int> left_alone = {});

// No core file is written when the process ends by a signal: it may hold the user's keys (an
// installer needs none). Lowers this process's own limit; the hard limit is left, so a program it
// starts may raise its own again.
void forbid_core_files();

// For a stop signal that a library has taken for its own use since the watch began (the web view's
// script engine stops its threads with SIGUSR1, sent from one thread of the process to another):
// from now on one sent from outside the process is a stop signal again, and those the process
// sends its own threads still reach the library's handler. Its action is never set back to the
// default, which the library's own would end the process by. Nothing happens before the watch,
// or for a signal that is ignored.
void share_stop_signal(int signal);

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
// Removed by their owner with `remove_transient_file`, or when a stop signal comes, or by
// `end_by_signal` and `exit_now` when the process ends first.

// The refusal of `make_transient_file` once the process has begun to end: no new file is made.
inline constexpr int error_stopping = ECANCELED;

// Runs `make`, which creates the file at `path`, and keeps the path when it succeeds; `make`'s
// answer is returned. The path is kept before the file is made, so that a stop signal that comes
// meanwhile removes it too. Once the process has begun to end (a stop signal came), nothing is
// made and the answer is `error_stopping`.
std::expected<void, OsError> make_transient_file(const std::filesystem::path& path,
                                                 const std::function<std::expected<void, OsError>()>& make);

// Removes the file and forgets it.
Result<void> remove_transient_file(const std::filesystem::path& path);

}  // namespace dh::platform

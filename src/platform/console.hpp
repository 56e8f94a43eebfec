#pragma once
// The process's standard streams and signals.
#include <cstddef>
#include <optional>

namespace dh::platform {

// Reopens each of the standard streams 0, 1 and 2 that is closed on the null device, so that no
// file opened later takes one of those numbers (and receives output meant for a stream).
void ensure_standard_streams();

// Writing into a pipe whose reader is gone fails with an error instead of ending the process.
void ignore_sigpipe();

// Attaches to the parent's console when standard output has none. Programs on this system
// always have their standard streams, so there is nothing to do.
inline void attach_console() {}

// Whether standard input / standard output is an interactive terminal.
bool stdin_is_terminal();
bool stdout_is_terminal();

// Whether standard input's other end is gone: a terminal that hung up (its window or the session
// closed), a pipe whose writers all closed. Reads give the end of input from then on.
bool stdin_hung_up();

// The size of the terminal standard output shows on, in character cells.
struct TerminalSize {
  std::size_t columns = 0;
  std::size_t rows = 0;
};

// As the terminal reports it now (it changes when its window is resized); none when standard
// output is no terminal or the terminal reports no width. A height of 0 means an unknown one.
std::optional<TerminalSize> stdout_terminal_size();

}  // namespace dh::platform

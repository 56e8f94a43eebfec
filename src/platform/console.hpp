#pragma once
// The process's standard streams and signals.
namespace dh::platform {

// Reopens each of the standard streams 0, 1 and 2 that is closed on the null device, so that no
// file opened later takes one of those numbers (and receives output meant for a stream).
void ensure_standard_streams();

// Writing into a pipe whose reader is gone fails with an error instead of ending the process.
void ignore_sigpipe();

// Attaches to the parent's console when standard output has none. Programs on this system
// always have their standard streams, so there is nothing to do.
inline void attach_console() {}

}  // namespace dh::platform

#pragma once
// Owns telling when this process did not run for a while: stopped and continued (SIGSTOP,
// Ctrl-Z, a debugger), frozen, starved, or the whole system asleep. Watches over a pace (a stall,
// a trickle) start their windows again after such a gap: time in which the process did not run
// says nothing about the server.
#include <cstdint>

namespace dh::platform {

// How many gaps in which the process did not run have been seen so far. A watch keeps the count
// its window began with and starts the window again when the count has changed. Cheap (no system
// call on the common road) and safe from any thread. Where no thread can be started to keep the
// time, no gap is ever seen and the count stays 0.
std::uint64_t pauses_seen();

}  // namespace dh::platform

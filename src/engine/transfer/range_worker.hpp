#pragma once
// Owns one connection of a ranged download: it takes pieces in offset order, asks for them with
// range requests and writes what comes at its place in the partial file.
#include <cstdint>

#include "engine/transfer/ranged_run.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

namespace dh::ranged {

// Takes pieces in offset order until none is left, then takes over the end of slow claims until
// none is busy. A failure names, in failed_at, the first byte of the range it failed on.
Result<void> range_worker(platform::HttpClient& client, Run& run, Claim& me, std::uint64_t& failed_at);

}  // namespace dh::ranged

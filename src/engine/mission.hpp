#pragma once
// The first mission: the file the local runtime picks up later, and the submitter that posts the
// pending mission to the runtime's job endpoint once the core is installed and the runtime answers
// its health check. Engine::save_mission (engine/mission.cpp) is the entry point.
//
// The runtime's bearer token is a secret and the endpoints may come from a live manifest, so the
// submitter talks only to the loopback interface, through no proxy and following no redirect, and
// the token appears in no log line, event or error text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.hpp"

namespace dh {

// The longest token the submitter sends.
inline constexpr std::size_t max_mission_token_bytes = 4096;

// True when the address is an http or https address whose host is on the loopback interface:
// 127.0.0.0/8 in dotted-decimal form, [::1] or "localhost". Anything else, and any address with a
// user part, white space or control characters, is false.
bool is_loopback_url(std::string_view url);

// The token file's content made fit for the Authorization header: trimmed; none when it holds
// control characters or more than max_mission_token_bytes. An empty result means "no token".
std::optional<std::string> mission_token(std::string_view file_content);

// The POST body: compact JSON {"app","kind","messages":[{"content","role"}],"window"}.
std::string mission_request_body(const PendingMission& mission);

}  // namespace dh

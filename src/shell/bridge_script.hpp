#pragma once
// The script the shell places in its own pages before any page script runs (the global object
// `window.__OSTRAVANE__` and the drag-region handling), and the scripts by which the shell answers
// calls and delivers events. Those are built only from JSON serialiser output.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace dh::shell {

// The name of the script message handler the injected script posts to.
inline constexpr std::string_view message_handler_name = "ostravane";

// The marks the window hands its view behind the keys (`WindowHost::hand_mark`): mark n is a press
// and release of the private-use character U+F0000 + n with Control, Alt and Meta held. The
// injected script takes them before any page script sees them.
inline constexpr std::uint32_t mark_base = 0xF0000;
inline constexpr std::uint64_t mark_limit = 0xFFFD;  // the last n: U+FFFFD is the area's last character

// The script for one web view; `call_key` (letters and digits) goes with every call it posts.
std::string injected_script(std::string_view call_key);

// JSON text of a value as the scripts embed it: ASCII only, invalid UTF-8 replaced.
std::string script_json(const nlohmann::json& value);

// Settles the page's pending call `id`: resolved with `value`, or rejected with it.
std::string answer_script(std::uint64_t id, bool ok, const nlohmann::json& value);

// Delivers events in order; each is (name, payload as script_json text).
std::string events_script(const std::vector<std::pair<std::string, std::string>>& events);

// One call as the injected script posts it: {"id": n, "cmd": "name", "args": {...}, "key": "…"}.
struct PostedCall {
  std::uint64_t id = 0;
  std::string name;
  nlohmann::json args;  // an object; a missing or null "args" reads as {}
  bool args_ok = true;  // false when "args" is present but not an object
  std::string key;      // the view's call key; empty when the message carries none
};
// The call, or the text that tells the page why its message cannot be read (the command's name
// in it when that much could be read).
Result<PostedCall> parse_posted_call(std::string_view text);

}  // namespace dh::shell

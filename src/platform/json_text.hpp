#pragma once
// JSON the program writes: keys sorted (nlohmann::json keeps objects ordered by key) and
// never an exception on bytes that are not UTF-8 (they become U+FFFD).
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace dh {

using json = nlohmann::json;

inline std::string to_text(const json& j, int indent = -1) {
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

// Nothing but JSON's white space: a file with no value in it.
inline bool json_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace dh

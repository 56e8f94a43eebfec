#pragma once
// JSON the program writes: keys sorted (nlohmann::json keeps objects ordered by key) and
// never an exception on bytes that are not UTF-8 (they become U+FFFD).
#include <nlohmann/json.hpp>
#include <string>

namespace dh {

using json = nlohmann::json;

inline std::string to_text(const json& j, int indent = -1) {
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

}  // namespace dh

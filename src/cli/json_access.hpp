#pragma once
// Tolerant reads of the boot record and the manifest's free values: a missing member or one of
// another kind reads as absent or as the fallback.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace dh::headless {

inline const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

inline std::string string_at(const nlohmann::json* value, std::string_view fallback) {
  return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

}  // namespace dh::headless

/*
 * Wraps the process environment; env gives nothing for a variable that is unset or not UTF-8,
 * while env_present still reports the latter as set.
 */
#include "platform/platform.hpp"

#include <cstdlib>

#include "platform/utf8.hpp"

namespace dh::platform {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_utf8(s)) return std::nullopt;
  return s;
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace dh::platform

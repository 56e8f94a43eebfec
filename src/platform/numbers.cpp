/*
 * Turns text into numbers with std::from_chars, accepting it only when the whole text is one
 * number, so blanks and trailing characters fail.
 */
#include "platform/numbers.hpp"

#include <charconv>
#include <cmath>

namespace dh::platform {

std::optional<double> parse_f64(std::string_view text) {
  // from_chars takes no leading "+": strip exactly one, and refuse a second sign after it.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // from_chars reads "inf" and "nan" without an error, so only isfinite refuses them; the end test
  // refuses "1.5x".
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // A second sign fails here, as in "++5"; 4294967296 passes and is refused below as out of range.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace dh::platform

#pragma once
// Number parsing that ignores the process locale (std::from_chars underneath).
#include <cstdint>
#include <optional>
#include <string_view>

namespace dh::platform {

// A decimal floating-point number: optional sign ("+" or "-"), digits with an optional
// fraction and exponent. The whole text must be the number; infinities and NaN fail.
std::optional<double> parse_f64(std::string_view text);

// An unsigned 32-bit decimal number with an optional leading "+"; anything else, or overflow, fails.
std::optional<uint32_t> parse_u32(std::string_view text);

}  // namespace dh::platform

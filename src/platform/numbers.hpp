#pragma once
// Number parsing that ignores the process locale (std::from_chars underneath), and capped sums.
#include <cstdint>
#include <optional>
#include <string_view>

namespace dh::platform {

// A decimal floating-point number: optional sign ("+" or "-"), digits with an optional
// fraction and exponent. The whole text must be the number; infinities and NaN fail.
std::optional<double> parse_f64(std::string_view text);

// An unsigned 32-bit decimal number with an optional leading "+"; anything else, or overflow, fails.
std::optional<uint32_t> parse_u32(std::string_view text);

// a + b, stopping at the largest count: a sum of byte counts wrapped round would show a huge
// download as nothing.
inline uint64_t add_capped(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace dh::platform

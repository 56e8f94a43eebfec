#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace dh::platform {

// The byte length of the well-formed sequence that starts at s[i], or 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_utf8(std::string_view s);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view s);

}  // namespace dh::platform

#pragma once
// Text helpers over UTF-8 that do not depend on the process locale (a window toolkit may set it).
#include <string>
#include <string_view>

namespace dh::platform {

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_space(std::string_view s);

// The text with every letter in lower case (simple Unicode mapping; ill-formed bytes become U+FFFD).
std::string to_lower_text(std::string_view s);

}  // namespace dh::platform

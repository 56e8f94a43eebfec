#pragma once
// Text helpers over UTF-8 that do not depend on the process locale (a window toolkit may set it).
#include <cstddef>
#include <string>
#include <string_view>

namespace dh::platform {

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_space(std::string_view s);

// The text without ASCII white space (space, tab, line feed, carriage return, form feed,
// vertical tab) at either end: the white space of protocol and file-format fields.
std::string_view trim_ascii_space(std::string_view s);

// Whether the text is one or more of the digits 0-9 and nothing else.
bool all_ascii_digits(std::string_view s);

// The byte length of the control character that starts at `i` (U+0000-U+001F, U+007F, or a C1
// control U+0080-U+009F as UTF-8 C2 80 .. C2 9F), or 0 when none starts there.
std::size_t control_width_at(std::string_view s, std::size_t i);

// The text as it may be shown on a terminal: every control character written as "\u00XX", so that
// outside text can neither steer the terminal (escape sequences) nor split a line. The result
// holds no control character, so escaping it again changes nothing.
std::string escape_controls(std::string_view s);

// The text with every letter in lower case (simple Unicode mapping; ill-formed bytes become U+FFFD).
std::string to_lower_text(std::string_view s);

// The number of terminal columns the text takes: two for a wide character (CJK, most emoji), none
// for a combining mark or another zero-width one, one for every other character and for each
// ill-formed byte (a terminal shows it as one replacement character). Meant for text without
// control characters (see `escape_controls`).
std::size_t display_width(std::string_view s);

// The text when it takes at most `columns` columns; otherwise its longest beginning that takes at
// most `columns` - 1, followed by "…", never splitting a character (the marks that combine with
// the last one kept stay with it). Nothing at all for 0 columns.
std::string cut_to_width(std::string_view s, std::size_t columns);

}  // namespace dh::platform

/*
 * Trims, lower-cases, measures, shortens and escapes UTF-8 text. Decoding assumes well-formed
 * input, so each caller first checks the sequence or replaces ill-formed bytes. Case mapping and
 * column widths share one C.UTF-8 locale object, created on first use; measuring installs it on
 * the calling thread and puts the previous one back afterwards. Without that locale, non-ASCII
 * letters keep their case and each character counts as one column.
 */
#include "platform/unicode_text.hpp"

#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <cstdint>

#include "platform/utf8.hpp"

namespace dh::platform {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one code point of well-formed UTF-8 at s[i]; advances i.
char32_t decode(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) { ++i; return c; }
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // Keeps the payload bits of the lead byte. For E2 82 AC, n is 3 and the mask 0x0F, leaving 2;
  // the two following bytes add six bits each, giving U+20AC.
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  i += n;
  return cp;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A fixed UTF-8 locale for case mapping, independent of setlocale; null when the system has none.
locale_t utf8_locale() {
  // Initialised once, even when several threads arrive together, and kept for the life of the
  // process.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Widths are the C library's for its fixed UTF-8 locale (the tables terminals follow), taken on
// this thread only while one text is measured; without that locale every character takes one
// column.
class WidthTable {
 public:
  WidthTable() : loc_(utf8_locale()) {
    // uselocale changes the calling thread only and returns what was set before, so the object
    // must be destroyed on the thread that made it.
    if (loc_ != static_cast<locale_t>(0)) before_ = uselocale(loc_);
  }
  ~WidthTable() {
    if (loc_ != static_cast<locale_t>(0)) uselocale(before_);
  }
  // A copy would restore the earlier locale a second time, possibly while another table is still
  // measuring.
  WidthTable(const WidthTable&) = delete;
  WidthTable& operator=(const WidthTable&) = delete;

  // The columns of the character or ill-formed byte at s[i]; advances i past it. A character the
  // library gives no width for takes one.
  std::size_t width_at(std::string_view s, size_t& i) const {
    if (utf8_sequence_length(s, i) == 0) {
      // Moving on by a single byte keeps the callers' loops advancing through ill-formed text.
      ++i;
      return 1;
    }
    const char32_t cp = decode(s, i);
    if (cp < 0x80 || loc_ == static_cast<locale_t>(0)) return 1;
    const int w = wcwidth(static_cast<wchar_t>(cp));
    // wcwidth gives -1 for a character it deems unprintable; 0, as for a combining mark, is passed
    // on.
    return w < 0 ? 1 : static_cast<std::size_t>(w);
  }

 private:
  locale_t loc_;
  locale_t before_ = static_cast<locale_t>(0);
};

}  // namespace

std::size_t display_width(std::string_view s) {
  const WidthTable table;
  std::size_t columns = 0;
  for (size_t i = 0; i < s.size();) columns += table.width_at(s, i);
  return columns;
}

std::string cut_to_width(std::string_view s, std::size_t columns) {
  if (display_width(s) <= columns) return std::string(s);
  if (columns == 0) return {};
  const WidthTable table;
  std::size_t used = 0;
  size_t kept = 0;
  for (size_t i = 0; i < s.size();) {
    const std::size_t w = table.width_at(s, i);
    // One column is reserved for the ellipsis; `columns` is at least 1 here, so the subtraction
    // cannot wrap. With "abcdef" and 4 columns, a, b and c fit, d would make 4 > 3, and the result
    // is "abc…".
    if (used + w > columns - 1) break;
    used += w;
    // `i` is already past the character, and zero-width marks still pass the test above when the
    // columns are used up, so they stay with their base.
    kept = i;
  }
  return std::string(s.substr(0, kept)) + "\u2026";
}

std::string_view trim_ascii_space(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string_view trim_space(std::string_view s) {
  // Ill-formed bytes are never white space, so they stop the trimming.
  auto white_at = [&](size_t i, size_t len) {
    // The length comes from the lead byte alone and may reach past the end, so it is checked
    // before anything is decoded.
    if (i + len > s.size() || !is_utf8(s.substr(i, len))) return false;
    size_t j = 0;
    return is_white_space(decode(s.substr(i, len), j));
  };
  auto lead_len = [](unsigned char c) -> size_t { return c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1; };
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = lead_len(static_cast<unsigned char>(s[begin]));
    if (!white_at(begin, len)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The lead byte must account for exactly the bytes stepped back over. In "a", space, 0x80 the
    // step back lands on the space with 2 bytes, but its length is 1, so trimming stops there.
    if (lead_len(static_cast<unsigned char>(s[start])) != end - start || !white_at(start, end - start)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string to_lower_text(std::string_view s) {
  // Replacing ill-formed bytes first is what makes `decode` valid at each position below.
  std::string text = to_utf8_lossy(s);
  std::string out;
  out.reserve(text.size());
  locale_t loc = utf8_locale();
  for (size_t i = 0; i < text.size();) {
    char32_t cp = decode(text, i);
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (loc != static_cast<locale_t>(0)) {
      // Maps one code point to one code point, though the UTF-8 length may change, so the reserved
      // size is only an estimate.
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    encode(cp, out);
  }
  return out;
}

}  // namespace dh::platform

namespace dh::platform {

// `i` must be below the size of the text; it is read without a check.
std::size_t control_width_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    const auto d = static_cast<unsigned char>(s[i + 1]);
    if (d >= 0x80 && d <= 0x9F) return 2;
  }
  return 0;
}

std::string escape_controls(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t w = control_width_at(s, i);
    if (w == 0) {
      out += s[i++];
      continue;
    }
    const auto code = static_cast<unsigned char>(w == 1 ? s[i] : s[i + 1]);
    out += "\\u00";
    out += hex[code >> 4];
    out += hex[code & 0xF];
    i += w;
  }
  return out;
}

}  // namespace dh::platform

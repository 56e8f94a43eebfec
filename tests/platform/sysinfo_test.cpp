#include "platform/sysinfo.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/numbers.hpp"
#include "platform/unicode_text.hpp"

namespace dh::platform {
namespace {

TEST(SystemFacts, ReadFromThisMachine) {
  EXPECT_GT(total_memory_bytes(), 0u);
  EXPECT_EQ(logical_processors(), static_cast<uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(host_name(), host);
  EXPECT_EQ(os_build_number(), "0");
  EXPECT_FALSE(trim_space(cpu_brand()).empty());
}

TEST(OsRelease, ParsesQuotedAndPlainValues) {
  auto v = parse_os_release(
      "# comment\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "PRETTY_NAME=\"Debian \\\"GNU\\\" 12 \\\\ x\"\r\n"
      "ID=debian\n"
      "VARIANT='Server Edition'\n"
      "  \n"
      "broken\n");
  EXPECT_EQ(v["NAME"], "Debian GNU/Linux");
  EXPECT_EQ(v["PRETTY_NAME"], "Debian \"GNU\" 12 \\ x");
  EXPECT_EQ(v["ID"], "debian");
  EXPECT_EQ(v["VARIANT"], "Server Edition");
  EXPECT_EQ(v.count("broken"), 0u);
}

TEST(Numbers, FromCharsWithTheSystemsGrammar) {
  EXPECT_EQ(parse_f64("+1.5"), 1.5);
  EXPECT_EQ(parse_f64("-2e3"), -2000.0);
  EXPECT_EQ(parse_f64("+-1"), std::nullopt);
  EXPECT_EQ(parse_f64("++1"), std::nullopt);
  EXPECT_EQ(parse_f64("0x10"), std::nullopt);
  EXPECT_EQ(parse_f64("inf"), std::nullopt);
  EXPECT_EQ(parse_f64("nan"), std::nullopt);
  EXPECT_EQ(parse_f64("1e999"), std::nullopt);
  EXPECT_EQ(parse_f64(""), std::nullopt);
  EXPECT_EQ(parse_f64("1 "), std::nullopt);
  EXPECT_EQ(parse_u32("+4294967295"), 4294967295u);
  EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
  EXPECT_EQ(parse_u32("-1"), std::nullopt);
  EXPECT_EQ(parse_u32("+"), std::nullopt);
}

TEST(UnicodeText, TrimAndLowerCase) {
  EXPECT_EQ(trim_space("\u00a0\t one two \u3000\r\n"), "one two");
  EXPECT_EQ(trim_space(" \xff "), "\xff");
  EXPECT_EQ(trim_space("   "), "");
  EXPECT_EQ(to_lower_text("C:\\Program Files\\ÄÖÜ"), "c:\\program files\\äöü");
  EXPECT_EQ(to_lower_text("a\xff"), "a\xEF\xBF\xBD");
}

TEST(UnicodeText, ControlCharactersEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain \u00e9 \u2713", "plain \u00e9 \u2713"},
      {std::string("a\0b", 3), "a\\u0000b"},
      {"\x1b[2J\t\n\r\x7f", "\\u001B[2J\\u0009\\u000A\\u000D\\u007F"},
      {"\u0080\u009f\u00a0", "\\u0080\\u009F\u00a0"},  // C1 controls, then a no-break space
      {"\xc2", "\xc2"},                                    // a lone lead byte is no control
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
    EXPECT_EQ(escape_controls(c.out), c.out);  // escaping twice changes nothing
  }
}

// Terminal columns: wide characters take two, combining marks none, an ill-formed byte one. A cut
// keeps whole characters (a wide one that would cross the edge goes) and the marks that combine
// with the last one kept, and ends in "…" so that the whole fits the columns.
TEST(UnicodeText, ColumnsAndTheCutToAWidth) {
  struct Case {
    std::string text;
    std::size_t width;
    std::size_t columns;  // the cut
    std::string cut;
  } cases[] = {
      {"abcdef", 6, 6, "abcdef"},
      {"abcdef", 6, 5, "abcd\u2026"},
      {"abcdef", 6, 1, "\u2026"},
      {"abcdef", 6, 0, ""},
      {"", 0, 0, ""},
      {"\u00e9t\u00e9 \u2588\u2591\u2713", 7, 7, "\u00e9t\u00e9 \u2588\u2591\u2713"},
      {"\u4e2d\u6587\u5b57", 6, 5, "\u4e2d\u6587\u2026"},         // CJK: two each
      {"\u4e2d\u6587\u5b57", 6, 4, "\u4e2d\u2026"},                // the second would leave no room for "…"
      {"a\U0001F600b", 4, 3, "a\u2026"},                         // an emoji takes two
      {"e\u0301e\u0301e\u0301", 3, 2, "e\u0301\u2026"},            // the accent stays with its letter
      {"a\xff\xfe" "bc", 5, 4, "a\xff\xfe\u2026"},                 // ill-formed bytes count one each
      {"\xe2\x82" "abc", 5, 2, "\xe2\u2026"},                     // so do those of a cut-off sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(display_width(c.text), c.width);
    EXPECT_EQ(cut_to_width(c.text, c.columns), c.cut);
    EXPECT_LE(display_width(cut_to_width(c.text, c.columns)), c.columns);
  }
}

}  // namespace
}  // namespace dh::platform

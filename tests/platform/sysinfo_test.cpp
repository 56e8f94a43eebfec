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

}  // namespace
}  // namespace dh::platform

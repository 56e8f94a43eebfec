#include "platform/utf8.hpp"

#include <gtest/gtest.h>

using dh::platform::is_utf8;
using dh::platform::to_utf8_lossy;

TEST(Utf8, RecognisesWellFormedAndIllFormedSequences) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},       // U+1F600
      {"\xC0\xAF", false},              // overlong slash
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xE2\x82", false},              // truncated
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.bytes), c.ok) << testing::PrintToString(c.bytes);
}

TEST(Utf8, LossyReplacesEachBadByte) {
  EXPECT_EQ(to_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(to_utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
}

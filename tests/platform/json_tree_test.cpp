/*
 * Checks parse_json_tree, which keeps repeated keys, number literals and positions, and the
 * conversion of its tree to nlohmann::json. Accepted texts are judged by their nodes and number
 * readers, refused ones by the kind and position of the error. Lines and columns count from 1. A
 * result is asserted before it is dereferenced, since a refused text yields no tree.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/json_tree.hpp"

namespace dh {
namespace {

TEST(JsonTree, KeepsRepeatedKeysNumberLiteralsAndPositions) {
  auto t = parse_json_tree("{\"a\": 1,\n  \"a\" : [-0, 1.0, 1e3, 18446744073709551616],\n \"s\": \"x\\u00e9\"}");
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->members.size(), 3u);
  EXPECT_EQ(t->members[0].key, "a");
  EXPECT_EQ(t->members[1].key, "a");
  EXPECT_EQ(t->members[2].value.text, "x\xC3\xA9");
  const JsonNode& arr = t->members[1].value;
  EXPECT_EQ(t->members[1].pos.line, 2u);
  EXPECT_EQ(t->members[1].pos.column, 3u);
  EXPECT_EQ(arr.begin.line, 2u);
  EXPECT_EQ(arr.begin.column, 9u);
  // The end is the closing bracket itself, not the place after it: the last number fills columns
  // 24 to 43 and the bracket stands at 44.
  EXPECT_EQ(arr.end.column, 44u);
  EXPECT_EQ(t->end.line, 3u);
  EXPECT_EQ(t->end.column, 16u);
  ASSERT_EQ(arr.items.size(), 4u);
  EXPECT_EQ(arr.items[0].text, "-0");
  // The minus sign alone bars the unsigned reading, though the value is zero.
  EXPECT_FALSE(arr.items[0].as_uint64());
  EXPECT_EQ(arr.items[0].as_int64(), 0);
  EXPECT_EQ(arr.items[1].begin.column, 14u);
  EXPECT_TRUE(arr.items[1].written_as_real());
  EXPECT_FALSE(arr.items[1].as_int64());
  EXPECT_EQ(arr.items[2].as_double(), 1000.0);
  // The literal is 2^64, one above the largest uint64, so the unsigned reading refuses it while
  // the double one still works.
  EXPECT_FALSE(arr.items[3].as_uint64());
  EXPECT_TRUE(arr.items[3].as_double());
}

TEST(JsonTree, NumberRanges) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> u;
    std::optional<std::int64_t> i;
    // Underflow is no failure: 1e-400 still reads as a double, whereas 1e400 already fails in the
    // parser.
    bool real_ok;
  } cases[] = {
      {"18446744073709551615", 18446744073709551615ull, std::nullopt, true},
      {"-9223372036854775808", std::nullopt, INT64_MIN, true},
      {"-1", std::nullopt, -1, true},
      {"1e-400", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto t = parse_json_tree(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->as_uint64(), c.u) << c.text;
    EXPECT_EQ(t->as_int64(), c.i) << c.text;
    EXPECT_EQ(t->as_double().has_value(), c.real_ok) << c.text;
  }
}

TEST(JsonTree, Faults) {
  struct Case {
    // Held as std::string so that entries built with an explicit length keep their NUL bytes.
    std::string text;
    JsonParseError::Kind kind;
    // Where the text stops being acceptable, not where the token began: the lone surrogate escape
    // starts at column 2 but is refused at 8, where its second half would have to follow.
    std::size_t line, column;
  } cases[] = {
      {"\xEF\xBB\xBF{}", JsonParseError::Kind::ByteOrderMark, 1, 1},
      {"{} x", JsonParseError::Kind::Syntax, 1, 4},
      {"{}\n{}", JsonParseError::Kind::Syntax, 2, 1},
      {"{\"a\":\n tru}", JsonParseError::Kind::Syntax, 2, 5},
      {"{\"a\": \"\x01\"}", JsonParseError::Kind::Syntax, 1, 8},
      {"\"\xC3\x28\"", JsonParseError::Kind::Syntax, 1, 3},
      {"\"\\ud800\"", JsonParseError::Kind::Syntax, 1, 8},
      {"\"\\q\"", JsonParseError::Kind::Syntax, 1, 3},
      {"[1,]", JsonParseError::Kind::Syntax, 1, 4},
      {"", JsonParseError::Kind::Syntax, 1, 1},
      {"[[[", JsonParseError::Kind::Syntax, 1, 4},
      {"[1, 1e400]", JsonParseError::Kind::Syntax, 1, 9},
      // A NUL byte is no end of the text: not after the value, not inside it.
      {std::string("{}\0", 3), JsonParseError::Kind::Syntax, 1, 3},
      {std::string("{}\n\0 {\"a\"", 9), JsonParseError::Kind::Syntax, 2, 1},
      {std::string("[1,\0]", 5), JsonParseError::Kind::Syntax, 1, 4},
      {std::string("\"a\0b\"", 5), JsonParseError::Kind::Syntax, 1, 3},
      {std::string("[tru\0]", 6), JsonParseError::Kind::Syntax, 1, 5},
  };
  for (const auto& c : cases) {
    auto t = parse_json_tree(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().kind, c.kind) << c.text << ": " << t.error().message();
    EXPECT_EQ(t.error().pos.line, c.line) << c.text << ": " << t.error().message();
    EXPECT_EQ(t.error().pos.column, c.column) << c.text << ": " << t.error().message();
  }
}

TEST(JsonTree, DepthLimit) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json_tree(nested(128)));
  auto deep = parse_json_tree(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, JsonParseError::Kind::TooDeep);
  // The 129th opening bracket is the first beyond the default limit of 128, so the error stands
  // there.
  EXPECT_EQ(deep.error().pos.column, 129u);
  // Far deeper input is refused the same way, without exhausting the stack.
  EXPECT_FALSE(parse_json_tree(nested(1'000'000)));
  // A reader may choose its own limit.
  EXPECT_FALSE(parse_json_tree(nested(128), JsonParseOptions{.max_depth = 127}));
  EXPECT_TRUE(parse_json_tree(nested(127), JsonParseOptions{.max_depth = 127}));
}

TEST(JsonTree, FreeValueConversion) {
  auto t = parse_json_tree(R"({"b": 1, "a": {"x": 1, "x": 2.5}, "b": [true, null, "s", -3, 8]})");
  ASSERT_TRUE(t);
  nlohmann::json j = to_json(*t);
  // The last of several equal keys wins, so both values 1 disappear; nlohmann::json sorts its
  // keys, which puts "a" first.
  EXPECT_EQ(j.dump(), R"({"a":{"x":2.5},"b":[true,null,"s",-3,8]})");
  EXPECT_TRUE(j["b"][4].is_number_unsigned());
  EXPECT_TRUE(j["b"][3].is_number_integer());
}

}  // namespace
}  // namespace dh

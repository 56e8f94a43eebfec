/*
 * Checks the JSON text that carries a list of install operations from write_task to read_task. The
 * writer has one exact compact form, while the reader also takes array forms, extra members and
 * omitted optional fields, so the two are compared both as text and as Task values. Refusals are
 * matched word for word. The helper what() cuts off the position so that the large table of
 * structural errors need not count columns, and a separate test checks positions, syntax errors
 * and the nesting limit.
 */
#include "install/task.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace dh;

namespace {

// One operation of each kind, with values chosen to strain the writer: a space, quotes, a newline,
// a non-ASCII letter and control bytes. The key ids are given out of alphabetical order so that
// sorting shows in the output.
Task sample() {
  return Task{{
      Op::Keys{"/srv/keys", std::nullopt, {{"openai", "sk-1"}, {"anthropic", "sk-\"2\"\n"}}},
      Op::Place{"/tmp/a b", "/opt/app/a", "alice:staff", true},
      Op::Apt{{"/tmp/x.deb", "/tmp/y.deb"}},
      Op::Run{{"chown", "-h", "é\x01\x1f"}},
  }};
}

// The error text without its position suffix.
std::string what(const Result<Task>& r) {
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. The early return below then keeps error() from being read on a success.
  EXPECT_FALSE(r) << "read unexpectedly";
  if (r) return {};
  auto at = r.error().rfind(" at line ");
  EXPECT_NE(at, std::string::npos) << r.error();
  return r.error().substr(0, at);
}

}  // namespace

TEST(TaskFile, WriterIsCompactOpFirstFieldsInDeclaredOrderKeysSorted) {
  EXPECT_EQ(write_task(Task{}), "{\"ops\":[]}");
  EXPECT_EQ(write_task(sample()),
            "{\"ops\":["
            "{\"op\":\"keys\",\"dir\":\"/srv/keys\",\"owner\":null,\"keys\":{\"anthropic\":\"sk-\\\"2\\\"\\n\",\"openai\":\"sk-1\"}},"
            "{\"op\":\"place\",\"src\":\"/tmp/a b\",\"dest\":\"/opt/app/a\",\"owner\":\"alice:staff\",\"movable\":true},"
            "{\"op\":\"apt\",\"debs\":[\"/tmp/x.deb\",\"/tmp/y.deb\"]},"
            "{\"op\":\"run\",\"argv\":[\"chown\",\"-h\",\"é\\u0001\\u001f\"]}"
            "]}");
  // Empty collections are still written, because the reader treats keys and debs as required. The
  // owner "1000" stays a string.
  EXPECT_EQ(write_task(Task{{Op::Keys{"d", "1000", {}}, Op::Apt{}}}),
            "{\"ops\":[{\"op\":\"keys\",\"dir\":\"d\",\"owner\":\"1000\",\"keys\":{}},{\"op\":\"apt\",\"debs\":[]}]}");
  // Bytes that are not UTF-8 never make a file the reader refuses.
  auto lossy = read_task(write_task(Task{{Op::Run{{"a\xff"}}}}));
  ASSERT_TRUE(lossy) << lossy.error();
  // The bytes EF BF BD are U+FFFD, which takes the place of the invalid byte 0xFF, so such a value
  // is readable but does not round-trip exactly.
  EXPECT_EQ(std::get<Op::Run>(lossy->ops[0].value).argv[0], "a\xEF\xBF\xBD");
}

TEST(TaskFile, ReaderRoundTripsAndAcceptsEveryForm) {
  auto back = read_task(write_task(sample()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, sample());

  struct Case {
    const char* text;
    Task expected;
  };
  // In "[[]]" the outer array is the task in its array form and the inner one is its only field,
  // the empty list of operations.
  const Case cases[] = {
      {" {\"ops\" : [ ] } \n", Task{}},
      {"[[]]", Task{}},
      // "op" last, extra members skipped, owner and movable absent or null.
      {"{\"version\":3,\"ops\":[{\"src\":\"s\",\"dest\":\"d\",\"extra\":{\"x\":[1]},\"op\":\"place\"}]}",
       Task{{Op::Place{"s", "d", std::nullopt, false}}}},
      {"{\"ops\":[{\"op\":\"place\",\"src\":\"s\",\"dest\":\"d\",\"owner\":null}]}", Task{{Op::Place{"s", "d", std::nullopt, false}}}},
      // Array forms: tag then fields in order; movable may be left off.
      {"{\"ops\":[[\"place\",\"s\",\"d\",null],[\"place\",\"s\",\"d\",\"u\",true],[\"run\",[\"ls\"]],[\"keys\",\"k\",null,{}]]}",
       Task{{Op::Place{"s", "d", std::nullopt, false}, Op::Place{"s", "d", "u", true}, Op::Run{{"ls"}},
             Op::Keys{"k", std::nullopt, {}}}}},
      // Inside keys a repeated id keeps its last value; the map is held sorted.
      {"{\"ops\":[{\"op\":\"keys\",\"dir\":\"k\",\"keys\":{\"b\":\"1\",\"a\":\"2\",\"b\":\"3\"}}]}",
       Task{{Op::Keys{"k", std::nullopt, {{"a", "2"}, {"b", "3"}}}}}},
  };
  for (const auto& c : cases) {
    auto r = read_task(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // A place with the digest its bytes must have: written only then, and read back.
  Op::Place checked{"s", "d", std::nullopt, false};
  // Sixty-four characters, the length of a SHA-256 digest in hex. The field follows movable and
  // appears only when set, which is why the sample text above has no sha256 member.
  checked.sha256 = std::string(64, 'a');
  EXPECT_EQ(write_task(Task{{checked}}), "{\"ops\":[{\"op\":\"place\",\"src\":\"s\",\"dest\":\"d\",\"owner\":null,"
                                         "\"movable\":false,\"sha256\":\"" + std::string(64, 'a') + "\"}]}");
  auto digest = read_task(write_task(Task{{checked}}));
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(*digest, Task{{checked}});
  // The input lists b before a, and the rewritten text has them sorted, so the order in the input
  // is not kept.
  auto sorted = read_task("{\"ops\":[{\"op\":\"keys\",\"dir\":\"k\",\"keys\":{\"b\":\"1\",\"a\":\"2\"}}]}");
  EXPECT_EQ(write_task(*sorted), "{\"ops\":[{\"op\":\"keys\",\"dir\":\"k\",\"owner\":null,\"keys\":{\"a\":\"2\",\"b\":\"1\"}}]}");
}

TEST(TaskFile, StructuralErrorsHaveTheirExactTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Opens the task object and its list, so each case built on it supplies the operation and the
  // closing "]}".
  const std::string op = "{\"ops\":[";
  // Lengths in the array cases leave out the tag: ["keys","d",null] has length 2. A place needs at
  // least src, dest and owner, so two fields are refused with "expected 4 elements" although
  // movable may be omitted. Surplus elements get a different text, ending in "in sequence". Null
  // is accepted for owner but not for movable, and tags are case-sensitive, so "Place" is unknown.
  const Case cases[] = {
      {"{}", "missing field `ops`"},
      {"{\"ops\":[],\"ops\":[]}", "duplicate field `ops`"},
      {"5", "invalid type: integer `5`, expected struct Task"},
      {"\"x\"", "invalid type: string \"x\", expected struct Task"},
      {"null", "invalid type: null, expected struct Task"},
      {"[]", "invalid length 0, expected struct Task with 1 element"},
      {"{\"ops\":{}}", "invalid type: map, expected a sequence"},
      {"{\"ops\":true}", "invalid type: boolean `true`, expected a sequence"},
      {op + "1.5]}", "invalid type: floating point `1.5`, expected internally tagged enum Op"},
      {op + "-3]}", "invalid type: integer `-3`, expected internally tagged enum Op"},
      {op + "{\"dir\":\"d\"}]}", "missing field `op`"},
      {op + "[]]}", "missing field `op`"},
      {op + "{\"op\":\"run\",\"op\":\"run\",\"argv\":[]}]}", "duplicate field `op`"},
      {op + "{\"op\":5}]}", "invalid type: integer `5`, expected variant identifier"},
      {op + "{\"op\":\"Place\"}]}", "unknown variant `Place`, expected one of `keys`, `place`, `apt`, `run`"},
      {op + "{\"op\":\"keys\",\"keys\":{}}]}", "missing field `dir`"},
      {op + "{\"op\":\"keys\",\"dir\":\"d\"}]}", "missing field `keys`"},
      {op + "{\"op\":\"place\",\"src\":\"s\"}]}", "missing field `dest`"},
      {op + "{\"op\":\"apt\"}]}", "missing field `debs`"},
      {op + "{\"op\":\"run\"}]}", "missing field `argv`"},
      {op + "{\"op\":\"run\",\"argv\":[],\"argv\":[]}]}", "duplicate field `argv`"},
      {op + "{\"op\":\"place\",\"src\":\"s\",\"dest\":\"d\",\"movable\":\"true\"}]}",
       "invalid type: string \"true\", expected a boolean"},
      {op + "{\"op\":\"place\",\"src\":1,\"dest\":\"d\"}]}", "invalid type: integer `1`, expected a string"},
      {op + "{\"op\":\"place\",\"src\":\"s\",\"dest\":\"d\",\"owner\":false}]}",
       "invalid type: boolean `false`, expected a string"},
      {op + "{\"op\":\"keys\",\"dir\":\"d\",\"keys\":[]}]}", "invalid type: sequence, expected a map"},
      {op + "{\"op\":\"keys\",\"dir\":\"d\",\"keys\":{\"a\":1}}]}", "invalid type: integer `1`, expected a string"},
      {op + "{\"op\":\"apt\",\"debs\":\"x.deb\"}]}", "invalid type: string \"x.deb\", expected a sequence"},
      {op + "{\"op\":\"run\",\"argv\":[\"ls\",null]}]}", "invalid type: null, expected a string"},
      {op + "[\"keys\",\"d\",null]]}", "invalid length 2, expected struct variant Op::Keys with 3 elements"},
      {op + "[\"place\",\"s\",\"d\"]]}", "invalid length 2, expected struct variant Op::Place with 4 elements"},
      {op + "[\"apt\"]]}", "invalid length 0, expected struct variant Op::Apt with 1 element"},
      {op + "[\"run\"]]}", "invalid length 0, expected struct variant Op::Run with 1 element"},
      {op + "[\"run\",[],[]]]}", "invalid length 2, expected 1 element in sequence"},
      {op + "[\"place\",\"s\",\"d\",null,true,1]]}", "invalid length 5, expected 4 elements in sequence"},
      {op + "[\"place\",\"s\",\"d\",null,null]]}", "invalid type: null, expected a boolean"},
      {"{\"ops\":[]} {\"ops\":[]}", "trailing characters"},
      {"{\"ops\":[]}x", "trailing characters"},
  };
  // The input is printed on failure, because many cases share nearly the same error text.
  for (const auto& c : cases) EXPECT_EQ(what(read_task(c.text)), c.error) << c.text;
}

TEST(TaskFile, ErrorPositionsAndSyntaxAndDepth) {
  // Faults in an operation's fields are placed at the end of that operation.
  auto r = read_task("{\"ops\":[\n  {\"op\":\"run\",\n   \"argv\":5}\n]}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: integer `5`, expected a sequence at line 3 column 12");
  r = read_task("{\"ops\":[]}");
  ASSERT_TRUE(r);
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1, and an early end of input is placed one past the last character, so "{"
  // gives column 2. A trailing comma is reported at the bracket after it: column 5 in "[[1,]]",
  // where it also comes before any complaint that 1 is not an operation. A byte-order mark is
  // refused, not skipped.
  const Case syntax[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 2"},
      {"{\"ops\":[] , }", "trailing comma at line 1 column 13"},
      {"[[1,]]", "trailing comma at line 1 column 5"},
      {"{\"ops\" []}", "expected `:` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"ops\":[] \"x\":1}", "expected `,` or `}` at line 1 column 13"},
      {"{\"ops\":[}", "expected value at line 1 column 9"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"{\"ops\":[]}\n\n  x", "trailing characters at line 3 column 3"},
      {"\xEF\xBB\xBF{\"ops\":[]}", "expected value at line 1 column 1"},
  };
  for (const auto& c : syntax) {
    auto bad = read_task(c.text);
    ASSERT_FALSE(bad) << c.text;
    // Here the whole text is compared, position included.
    EXPECT_EQ(bad.error(), c.error) << c.text;
  }

  // Nesting inside a skipped member: 127 levels are read, 128 refused.
  auto nested = [](int levels) {
    // The task object and its member's arrays: 1 + (levels - 1).
    return "{\"ops\":[],\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(read_task(nested(127)));
  EXPECT_EQ(what(read_task(nested(128))), "recursion limit exceeded");
  // Far beyond the limit, the answer must still be the same error and not an exhausted stack, even
  // though the member is unknown and its value is thrown away.
  EXPECT_EQ(what(read_task(nested(5000))), "recursion limit exceeded");
}

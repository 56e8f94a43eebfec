/*
 * Checks the record reader on two nested sample records, each described by a table that names its
 * keys, says which may be missing and points at the members to fill. A document goes through
 * read_document into an Outer, and echo turns that back into JSON, so one string comparison covers
 * values and defaults alike. Unreadable documents are compared by their error text, line and
 * column included. The tables feed both kinds of string, so renaming or reordering an entry
 * changes what the tests expect.
 */
#include <gtest/gtest.h>

#include <string>

#include "manifest/record_reader.hpp"

// A small record family, standing for any format that reuses the reader.
namespace dh::testrec {

struct Inner {
  std::string name;
  // Stays 7 when a document leaves the key out: {"name": "a"} echoes with "size":7.
  std::uint64_t size = 7;
  std::optional<std::string> note;
};

struct Outer {
  std::uint32_t id = 0;
  std::int32_t level = 50;
  std::optional<double> ratio;
  std::vector<Inner> inner;
  nlohmann::json extra;
  bool flag = false;
};

// The parameter has no name and is never read: its type alone picks the overload for the record
// wanted. The table is a function-local static, built on the first call, so the returned reference
// stays valid.
const record::Table<Inner>& record_table(const Inner*) {
  static const record::Table<Inner> t{"Inner",
                                      {record::required("name", &Inner::name), record::defaulted("size", &Inner::size),
                                       record::optional("note", &Inner::note)}};
  return t;
}

const record::Table<Outer>& record_table(const Outer*) {
  // The order of entries is also that of the array form: [4, 1, 0.5, [["b"]]] fills id, level,
  // ratio and inner in turn. Moving inner would also change "position 4" in the fault text for
  // [1].
  static const record::Table<Outer> t{
      "Outer",
      {record::required("id", &Outer::id), record::defaulted("level", &Outer::level),
       record::optional("ratio", &Outer::ratio), record::required("inner", &Outer::inner),
       record::free_value("extra", &Outer::extra), record::defaulted("flag", &Outer::flag)}};
  return t;
}

}  // namespace dh::testrec

namespace dh {
namespace {

using testrec::Outer;

std::string echo_of(std::string_view doc) {
  auto r = record::read_document<Outer>(doc);
  if (!r) return "unreadable: " + r.error();
  return record::echo(*r).dump();
}

// The echo lists every key, sorted, whichever form the document took, with null for an absent
// optional one. A ratio given as 2 comes back as 2.0 because the member is a double.
TEST(RecordReader, ReadableDocumentsAndTheirEcho) {
  struct Case {
    const char* doc;
    const char* echo;
  } cases[] = {
      {R"({"id": 1, "inner": []})", R"({"extra":null,"flag":false,"id":1,"inner":[],"level":50,"ratio":null})"},
      {R"({"id": 1, "inner": [{"name": "a"}], "ratio": 2, "level": -5})",
       R"({"extra":null,"flag":false,"id":1,"inner":[{"name":"a","note":null,"size":7}],"level":-5,"ratio":2.0})"},
      // null means absent for an optional key; a free value takes null like any other value.
      {R"({"id": 1, "inner": [["a", 3, null]], "ratio": null, "extra": null})",
       R"({"extra":null,"flag":false,"id":1,"inner":[{"name":"a","note":null,"size":3}],"level":50,"ratio":null})"},
      // Array forms, left off at the end.
      {R"([4, 1, 0.5, [["b"]]])",
       R"({"extra":null,"flag":false,"id":4,"inner":[{"name":"b","note":null,"size":7}],"level":1,"ratio":0.5})"},
      // Unknown keys of any well-formed value are skipped; a free value keeps the last of repeated keys.
      {R"({"zz": {"deep": [1, {"x": null}]}, "id": 0, "inner": [], "extra": {"k": 1, "k": "two"}, "flag": true})",
       R"({"extra":{"k":"two"},"flag":true,"id":0,"inner":[],"level":50,"ratio":null})"},
      {R"({"id": 4294967295, "inner": [], "level": -2147483648, "ratio": 1e300})",
       R"({"extra":null,"flag":false,"id":4294967295,"inner":[],"level":-2147483648,"ratio":1e+300})"},
  };
  for (const auto& c : cases) EXPECT_EQ(echo_of(c.doc), c.echo) << c.doc;
}

// The column tells where a fault is settled: the closing brace for a missing key (13 in the first
// document), the opening quote of a repeated key, the first character of a value of the wrong
// kind. An array form that is too short is reported at its closing bracket, one too long at its
// opening one. The overflowing 1e999 starts at column 33 but is reported at its last character,
// 37.
TEST(RecordReader, Faults) {
  struct Case {
    const char* doc;
    const char* text;
  } cases[] = {
      {R"({"inner": []})", "Outer lacks its required key \"id\" at line 1 column 13"},
      {R"({"id": 1, "id": 1, "inner": []})", "key \"id\" given twice in Outer at line 1 column 11"},
      {R"({"id": 1, "inner": [], "zz": 1, "zz": 2})", "key \"zz\" given twice in Outer at line 1 column 33"},
      {R"({"id": null, "inner": []})", "id: expected an unsigned 32-bit integer (0 to 4294967295, no fraction or exponent), found null at line 1 column 8"},
      {R"({"id": -0, "inner": []})", "id: expected an unsigned 32-bit integer (0 to 4294967295, no fraction or exponent), found the number -0 at line 1 column 8"},
      {R"({"id": 1.0, "inner": []})", "id: expected an unsigned 32-bit integer (0 to 4294967295, no fraction or exponent), found the number 1.0 at line 1 column 8"},
      {R"({"id": 4294967296, "inner": []})", "id: expected an unsigned 32-bit integer (0 to 4294967295, no fraction or exponent), found the number 4294967296 at line 1 column 8"},
      {R"({"id": 1, "inner": [], "level": 1e1})", "level: expected a signed 32-bit integer (-2147483648 to 2147483647, no fraction or exponent), found the number 1e1 at line 1 column 33"},
      {R"({"id": 1, "inner": [], "level": null})", "level: expected a signed 32-bit integer (-2147483648 to 2147483647, no fraction or exponent), found null at line 1 column 33"},
      {R"({"id": 1, "inner": [], "ratio": "2"})", "ratio: expected a number, found the string \"2\" at line 1 column 33"},
      {R"({"id": 1, "inner": [], "ratio": 1e999})", "number overflow parsing '1e999' at line 1 column 37"},
      {R"({"id": 1, "inner": "x"})", "inner: expected a list, found the string \"x\" at line 1 column 20"},
      {R"({"id": 1, "inner": [{"name": "a"}, {"name": "b", "size": -1}]})", "inner[1].size: expected an unsigned 64-bit integer (0 to 18446744073709551615, no fraction or exponent), found the number -1 at line 1 column 58"},
      {R"({"id": 1, "inner": [[]]})", "inner[0]: the array form of Inner has 0 elements and leaves off the required key \"name\" (position 1) at line 1 column 22"},
      {R"({"id": 1, "inner": [["a", 1, null, 4]]})", "inner[0]: the array form of Inner has 4 elements, more than its 3 keys at line 1 column 21"},
      {R"([1])", "the array form of Outer has 1 element and leaves off the required key \"inner\" (position 4) at line 1 column 3"},
      {R"({"id": 1, "inner": [], "flag": "true"})", "flag: expected true or false, found the string \"true\" at line 1 column 32"},
      {R"("x")", "expected Outer (an object or its array form), found the string \"x\" at line 1 column 1"},
      {R"({"id": 1, "inner": [], "zz": [1 2]})", nullptr},
  };
  for (const auto& c : cases) {
    std::string got = echo_of(c.doc);
    // A null text stands for malformed JSON, here a missing comma inside an unknown key's value;
    // only the prefix is compared then.
    if (c.text)
      EXPECT_EQ(got, std::string("unreadable: ") + c.text) << c.doc;
    else
      EXPECT_TRUE(got.starts_with("unreadable: ")) << c.doc << " -> " << got;
  }
}

TEST(RecordReader, ReadsListsOfRecordsAtTheTop) {
  auto r = record::read_document<std::vector<testrec::Inner>>(R"([{"name": "a"}, ["b", 2]])");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].size, 2u);
  // Text after the closing bracket makes the document unreadable, although the list before it is
  // complete.
  auto bad = record::read_document<std::vector<testrec::Inner>>(R"([{"name": "a"}] x)");
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace dh

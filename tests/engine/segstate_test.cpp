#include <gtest/gtest.h>

#include <filesystem>

#include "engine/transfer/cache_files.hpp"
#include "engine/transfer/segmented.hpp"
#include "platform/files.hpp"

using namespace dh;
namespace fs = std::filesystem;

TEST(SegmentPlan, CountsAndSizes) {
  struct Case {
    std::uint64_t total;
    std::size_t count;
    std::uint64_t first_len, last_len;
  } cases[] = {
      {50'331'648, 2, 25'165'824, 25'165'824},
      {150'994'944, 3, 50'331'648, 50'331'648},
      {500ull << 20, 8, 65'536'000, 65'536'000},
      {50'331'649, 2, 25'165'825, 25'165'824},  // not divisible: the last one is shorter
      {22'000'000'000ull, 8, 2'750'000'000ull, 2'750'000'000ull},
      {1, 1, 1, 1},  // a second segment would start after its end
  };
  for (const Case& c : cases) {
    auto segs = plan_segments(c.total);
    ASSERT_EQ(segs.size(), c.count) << c.total;
    EXPECT_EQ(segs.front().length(), c.first_len) << c.total;
    EXPECT_EQ(segs.back().length(), c.last_len) << c.total;
    std::uint64_t next = 0;
    for (const Segment& s : segs) {
      EXPECT_EQ(s.start, next);
      EXPECT_EQ(s.done, 0u);
      next = s.end + 1;
    }
    EXPECT_EQ(next, c.total);
  }
}

TEST(SegState, WrittenCompactInFieldOrder) {
  SegState st{"http://h/a\"b", 100, {{0, 49, 10}, {50, 99, 0}}, std::nullopt};
  EXPECT_EQ(segstate_text(st), R"({"url":"http://h/a\"b","total":100,"segs":[[0,49,10],[50,99,0]]})");
  EXPECT_EQ(parse_segstate(segstate_text(st)), st);
  // The validator comes last, a key that readers of earlier versions pass over.
  st.validator = "\"5-abc\"";
  EXPECT_EQ(segstate_text(st),
            R"({"url":"http://h/a\"b","total":100,"segs":[[0,49,10],[50,99,0]],"validator":"\"5-abc\""})");
  EXPECT_EQ(parse_segstate(segstate_text(st)), st);
}

// A record keeps the address's user name, never its password; every other address as it is.
TEST(SegState, TheAddressIsKeptWithoutItsPassword) {
  struct Case {
    const char* url;
    const char* kept;
  } cases[] = {
      {"http://user:secret@h:8080/m.bin", "http://user@h:8080/m.bin"},
      {"https://u:p@ss@h/m.bin?x=1", "https://u@h/m.bin?x=1"},  // the last "@" ends the user part
      {"http://u:@h/m.bin", "http://u@h/m.bin"},
      {"https://u:p@[::1]:443/m.bin", "https://u@[::1]:443/m.bin"},
      {"http://user@h/m.bin", "http://user@h/m.bin"},
      {"http://h:8080/a@b:c", "http://h:8080/a@b:c"},  // "@" and ":" in the path
      {"http://h/m.bin#u:p@x", "http://h/m.bin#u:p@x"},
      {"u", "u"},
  };
  for (const Case& c : cases) EXPECT_EQ(record_address(c.url), c.kept) << c.url;
  // Whatever the state holds, the text written holds no password.
  EXPECT_EQ(segstate_text(SegState{"http://user:secret@h/m.bin", 100, {{0, 99, 0}}, std::nullopt}),
            R"({"url":"http://user@h/m.bin","total":100,"segs":[[0,99,0]]})");
}

TEST(SegState, ReadForms) {
  SegState want{"u", 100, {{0, 49, 10}, {50, 99, 0}}, std::nullopt};
  const char* valid[] = {
      R"({"segs":[[0,49,10],[50,99,0]],"total":100,"url":"u"})",
      R"(  {"url":"u","extra":{"x":1},"total":100,"segs":[[0,49,10],[50,99,0]]}  )",
      R"(["u",100,[[0,49,10],[50,99,0]]])",
  };
  for (const char* t : valid) EXPECT_EQ(parse_segstate(t), want) << t;
  want.validator = "Tue, 03 Mar 2026 10:00:00 GMT";
  EXPECT_EQ(parse_segstate(R"({"validator":"Tue, 03 Mar 2026 10:00:00 GMT","segs":[[0,49,10],[50,99,0]],"total":100,"url":"u"})"),
            want);
  const char* invalid[] = {
      R"({"url":"u","total":100,"segs":[[0,49,10],[50,99,0]],"validator":5})",
      R"({"url":"u","total":100,"segs":[[0,49,10],[50,99,0]],"validator":"\"a\"\r\nX-Other: 1"})",  // not a header value
      R"({"url":"u","total":100,"segs":[[0,49,10],[50,99,0]],"url":"v"})",  // duplicate key
      R"({"url":"u","total":100})",                                          // missing key
      R"({"url":"u","total":100,"segs":[[0,49,10],[50,99,0]]} x)",           // trailing text
      R"({"url":"u","total":-1,"segs":[]})",
      R"({"url":"u","total":100.5,"segs":[]})",
      R"({"url":"u","total":100,"segs":[[0,49]]})",
      R"({"url":"u","total":100,"segs":[[0,49,1,2]]})",
      R"({"url":1,"total":100,"segs":[]})",
      R"(["u",100])",
      "",
  };
  for (const char* t : invalid) EXPECT_FALSE(parse_segstate(t)) << t;
  // The JSON library stops reading at a NUL byte: what follows it must not be taken for nothing.
  using namespace std::string_literals;
  EXPECT_FALSE(parse_segstate(R"({"url":"u","total":100,"segs":[[0,49,10],[50,99,0]]})"s + '\0' + "garbage"));
  EXPECT_FALSE(parse_segstate(R"({"url":"u","total":100,"segs":[[0,49,10],[50,99,0]]})"s + '\0'));
}

TEST(SegState, TrustOnlyAMatchingRecordAndPartialFile) {
  fs::path dir = fs::temp_directory_path() / ("dh-segstate-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path target = dir / "m.bin";
  auto put = [&](const SegState& st, std::uint64_t part_len) {
    ASSERT_TRUE(platform::write_file(record_path(target), segstate_text(st)));
    auto f = platform::File::open(part_path(target), platform::File::Mode::CreateTruncate);
    ASSERT_TRUE(f && f->set_length(part_len));
  };
  SegState good{"http://a/m.bin", 100, {{0, 49, 49}, {50, 99, 3}}, std::nullopt};
  put(good, 100);
  EXPECT_EQ(trusted_record("http://a/m.bin", target, 100), good);
  EXPECT_FALSE(trusted_record("http://mirror/m.bin", target, 100));  // another URL
  EXPECT_FALSE(trusted_record("http://a/m.bin", target, 101));        // another total
  put(good, 99);                                                     // partial file one byte short
  EXPECT_FALSE(trusted_record("http://a/m.bin", target, 100));
  put(SegState{"http://a/m.bin", 100, {{0, 49, 0}, {51, 99, 0}}, std::nullopt}, 100);  // a gap
  EXPECT_FALSE(trusted_record("http://a/m.bin", target, 100));
  put(SegState{"http://a/m.bin", 100, {{0, 49, 0}, {50, 100, 0}}, std::nullopt}, 100);  // past the end
  EXPECT_FALSE(trusted_record("http://a/m.bin", target, 100));
  // The password is no part of the record: the same address with one is the same download, and
  // so is a record of an earlier version that kept it; another user's is not.
  SegState user{"http://user@a/m.bin", 100, {{0, 49, 49}, {50, 99, 3}}, std::nullopt};
  put(user, 100);
  EXPECT_EQ(trusted_record("http://user:secret@a/m.bin", target, 100), user);
  EXPECT_FALSE(trusted_record("http://other:secret@a/m.bin", target, 100));
  ASSERT_TRUE(platform::write_file(record_path(target),
                                   R"({"url":"http://user:old@a/m.bin","total":100,"segs":[[0,49,49],[50,99,3]]})"));
  EXPECT_TRUE(trusted_record("http://user:secret@a/m.bin", target, 100));
  ASSERT_TRUE(platform::write_file(record_path(target), "{not json"));
  EXPECT_FALSE(trusted_record("http://a/m.bin", target, 100));
  fs::remove_all(dir);
}

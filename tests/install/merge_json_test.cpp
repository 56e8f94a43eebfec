#include "install/merge_json.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "support/scratch.hpp"
#include "support/unprivileged.hpp"

namespace fs = std::filesystem;
using dh::json;
using dh::test::ScratchDir;

TEST(MergeJson, MembersMergeAndEverythingElseReplaces) {
  struct Case {
    const char* target;
    const char* patch;
    const char* merged;
  };
  const Case cases[] = {
      {R"({"b":1,"a":{"x":1,"y":2}})", R"({"a":{"y":3,"z":[1]}})", R"({"a":{"x":1,"y":3,"z":[1]},"b":1})"},
      {R"({"a":1,"b":2})", R"({"a":null})", R"({"a":null,"b":2})"},            // null sets, never deletes
      {R"({"a":[1,2,3]})", R"({"a":[9]})", R"({"a":[9]})"},                    // arrays are not joined
      {R"({"a":"text"})", R"({"a":{"k":true}})", R"({"a":{"k":true}})"},       // object over a non-object
      {R"({"a":1})", R"("just text")", R"("just text")"},                      // non-object patch replaces all
      {R"({"a":1})", R"({})", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    json target = json::parse(c.target);
    dh::merge_json(target, json::parse(c.patch));
    EXPECT_EQ(target, json::parse(c.merged)) << c.target << " + " << c.patch;
  }
}

TEST(MergeJson, FileLayoutByteForByte) {
  ScratchDir box;
  auto file = box / "settings.json";
  dh::test::write_file(file, R"({"b":1,"a":{"x":1,"y":2}})");
  ASSERT_TRUE(dh::merge_json_file(file.string(), json::parse(R"({"a":{"y":3,"z":[1]}})")));
  EXPECT_EQ(dh::test::read_file(file),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": 1,\n"
            "    \"y\": 3,\n"
            "    \"z\": [\n"
            "      1\n"
            "    ]\n"
            "  },\n"
            "  \"b\": 1\n"
            "}");

  // Empty containers stay on one line; only the quote, the backslash and control characters are
  // escaped, the rest of UTF-8 is written as it is.
  dh::test::write_file(file, "{}");
  ASSERT_TRUE(dh::merge_json_file(file.string(), json::parse(R"({"e":{},"l":[],"s":"ä \"q\" \\ /\n"})")));
  EXPECT_EQ(dh::test::read_file(file), "{\n  \"e\": {},\n  \"l\": [],\n  \"s\": \"ä \\\"q\\\" \\\\ /\\n\"\n}");
}

TEST(MergeJson, FileStartsEmptyWhenMissingEmptyOrOnlyByteOrderMarks) {
  ScratchDir box;
  const json patch = json::parse(R"({"k":"v"})");
  const std::string expected = "{\n  \"k\": \"v\"\n}";

  auto fresh = box / "new/deeper/conf.json";  // neither the file nor its folders exist
  ASSERT_TRUE(dh::merge_json_file(fresh.string(), patch));
  EXPECT_EQ(dh::test::read_file(fresh), expected);

  for (const std::string start : {"", "  \n", "\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF{\"k\":1}"}) {
    auto file = box / "f.json";
    dh::test::write_file(file, start);
    ASSERT_TRUE(dh::merge_json_file(file.string(), patch)) << start;
    EXPECT_EQ(dh::test::read_file(file), expected) << start;  // written back without a mark
  }
}

TEST(MergeJson, FileThatIsNotAnObjectIsLeftUntouched) {
  ScratchDir box;
  const json patch = json::parse(R"({"k":"v"})");
  for (const std::string& start : std::vector<std::string>{"{\"theme\": \"dark\", // mine\n}", "{\"theme\": \"dark\",}", "[1, 2]", "\"text\"",
                                  "{\"a\":1} trailing", "{\"s\":\"\xFF\"}",
                                  std::string("{\"a\":1}\0{\"b\":2}", 15)}) {
    auto file = box / "user.json";
    dh::test::write_file(file, start);
    auto r = dh::merge_json_file(file.string(), patch);
    ASSERT_FALSE(r) << start;
    EXPECT_TRUE(r.error().starts_with("parse " + file.string() + ": ")) << r.error();
    EXPECT_EQ(dh::test::read_file(file), start);
  }

  fs::create_directories(box / "dir.json");  // exists but cannot be read as a file
  auto r = dh::merge_json_file((box / "dir.json").string(), patch);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("read " + (box / "dir.json").string() + ": ")) << r.error();
}

TEST(MergeJson, FileErrorsNameTheFolderOrTheFile) {
  ScratchDir box;
  dh::test::write_file(box / "plain", "x");
  auto r = dh::merge_json_file((box / "plain/sub/conf.json").string(), json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("mkdir " + (box / "plain/sub").string() + ": ")) << r.error();
}

TEST(MergeJson, FileIsReplacedWholeKeepingItsModeAndLink) {
  ScratchDir box;
  auto real = box / "dotfiles" / "settings.json";
  fs::create_directories(real.parent_path());
  dh::test::write_file(real, R"({"keep":1})");
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  auto link = box / "settings.json";
  fs::create_symlink(real, link);
  // A file standing in the way of the temporary sibling is replaced, never written through.
  dh::test::write_file(box / "dotfiles" / "settings.json.merging", "stale");

  ASSERT_TRUE(dh::merge_json_file(link.string(), json::parse(R"({"add":2})")));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(json::parse(dh::test::read_file(real)), json::parse(R"({"add":2,"keep":1})"));
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(box / "dotfiles" / "settings.json.merging"));
}

// A file the user may not write is not replaced behind its back through a sibling: the merge
// meets the refusal a plain write would.
TEST(MergeJson, FileTheUserMayNotWriteIsLeftAsItIs) {
  // As root: a file of root's inside a folder of the user's, made before the run as that user.
  std::optional<ScratchDir> shared;
  std::optional<dh::test::ScopedEnv> handed;
  if (::geteuid() == 0) {
    shared.emplace();
    fs::create_directories(*shared / "mine");
    dh::test::give_to_unprivileged(*shared / "mine");
    dh::test::write_file(*shared / "mine/settings.json", R"({"root": 1})");
    handed.emplace("DH_ROOTS_SETTINGS", (*shared / "mine/settings.json").string());
  }
  if (dh::test::rerun_unprivileged()) return;

  ScratchDir box;
  std::vector<fs::path> files{box / "read-only.json"};
  dh::test::write_file(files[0], R"({"mine": 1})");
  fs::permissions(files[0], fs::perms(0444));
  if (const char* roots = std::getenv("DH_ROOTS_SETTINGS")) files.emplace_back(roots);
  for (const fs::path& file : files) {
    const std::string before = dh::test::read_file(file);
    auto r = dh::merge_json_file(file.string(), json::parse(R"({"k":"v"})"));
    ASSERT_FALSE(r) << file;
    EXPECT_EQ(r.error(), "write " + file.string() + ": Permission denied (os error 13)");
    EXPECT_EQ(dh::test::read_file(file), before);
  }
}

// A member name given twice in one object, at any depth: merged, the file would lose the values
// of every occurrence but the last. It is left byte for byte, and the error says why, naming the
// member also in a file of keys (a name is no secret; a key is a value); a long name is cut.
TEST(MergeJson, FileWithAMemberNameTwiceIsLeftAsItIs) {
  ScratchDir box;
  const auto file = box / "settings.json";
  struct Case {
    std::string text, name;
  };
  const Case cases[] = {
      {R"({"env":{"MY_TOKEN":"keep-me"},"theme":"dark","env":{"OTHER":"x"}})", "env"},
      {R"({"env":{"A":"1","B":"2","A":"3"}})", "A"},
      {R"({"hooks":[{"x":1},{"y":[{"k":1,"k":1}]}]})", "k"},
      {"{\"a\":1,\"\\u0061\":2}", "a"},  // the same name once decoded
      {"{\"" + std::string(62, 'n') + "\u00e9\u00e9\":1,\"" + std::string(62, 'n') + "\u00e9\u00e9\":2}",
       std::string(62, 'n') + "\u00e9\u2026"},  // cut at 64 bytes, never inside a character
  };
  for (const Case& c : cases) {
    for (bool secret : {false, true}) {
      dh::test::write_file(file, c.text);
      auto r = dh::merge_json_file(file.string(), json::parse(R"({"env":{"K":"v"}})"), {.private_file = secret});
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), "parse " + file.string() + ": the member name \"" + c.name + "\" appears twice in one object");
      EXPECT_EQ(dh::test::read_file(file), c.text);
    }
  }
  // One name in different objects, or names that differ only in case, are no repetition.
  for (const std::string text : {R"({"a":{"x":1},"b":{"x":2},"c":[{"x":3},{"x":4}]})", R"({"a":1,"A":2})"}) {
    dh::test::write_file(file, text);
    ASSERT_TRUE(dh::merge_json_file(file.string(), json::parse(R"({"k":1})"))) << text;
    json expected = json::parse(text);
    expected["k"] = 1;
    EXPECT_EQ(json::parse(dh::test::read_file(file)), expected);
  }
}

// In a folder another user can write: their link at the file's name is not followed, their file
// is not replaced even where this user may write it, and their file at the temporary sibling's
// name is not removed.
TEST(MergeJson, OtherUsersLinksAndFilesAreNotWrittenOrRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries of another user";
  constexpr unsigned other = dh::test::unprivileged_uid;
  ScratchDir box;
  const auto mine = box / "mine.json";
  dh::test::write_file(mine, R"({"mine":1})");
  const auto link = box / "planted.json";
  fs::create_symlink(mine, link);
  ASSERT_EQ(::lchown(link.c_str(), other, other), 0);
  const auto theirs = box / "theirs.json";
  dh::test::write_file(theirs, R"({"theirs":1})");
  fs::permissions(theirs, fs::perms(0666));
  ASSERT_EQ(::chown(theirs.c_str(), other, other), 0);
  const auto blocked = box / "blocked.json";
  dh::test::write_file(blocked, R"({"blocked":1})");
  dh::test::write_file(box / "blocked.json.merging", "their file");
  ASSERT_EQ(::chown((box / "blocked.json.merging").c_str(), other, other), 0);

  struct Case {
    fs::path file;
    std::string error;
  } cases[] = {
      {link, "read " + link.string() + ": a link, which is not followed"},
      {theirs, "write " + theirs.string() + ": a file of another user, not replaced"},
      {blocked, "write " + blocked.string() + ": " + blocked.string() + ".merging is a file of another user, not replaced"},
  };
  for (const Case& c : cases) {
    auto r = dh::merge_json_file(c.file.string(), json::parse(R"({"k":"v"})"));
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(dh::test::read_file(mine), R"({"mine":1})");
  EXPECT_EQ(dh::test::read_file(theirs), R"({"theirs":1})");
  EXPECT_EQ(dh::test::read_file(blocked), R"({"blocked":1})");
  EXPECT_EQ(dh::test::read_file(box / "blocked.json.merging"), "their file");

  // This user's own link is followed.
  const auto own = box / "own.json";
  fs::create_symlink(mine, own);
  ASSERT_TRUE(dh::merge_json_file(own.string(), json::parse(R"({"k":"v"})")));
  EXPECT_TRUE(fs::is_symlink(own));
  EXPECT_EQ(json::parse(dh::test::read_file(mine)), json::parse(R"({"k":"v","mine":1})"));
}

// Settings files of every kind of number and of members that are no objects. Every number the
// patch does not set is written back in the very text the file had it in, also where the JSON
// library reads it as something else (beyond 64 bits, more digits than a double keeps, out of a
// double's range, "-0", trailing zeros, exponents); a number the patch sets is written as the
// patch has it. A member the patch merges an object into that holds anything but an object or
// null is not replaced: the file stays byte for byte and the error names the member, also in a
// file of keys (the names are the patch's own).
TEST(MergeJson, SettingsFilesKeepEveryNumberAndEveryMemberThePatchDoesNotSet) {
  ScratchDir box;
  const auto file = box / "settings.json";
  const std::string numbers =
      R"({"a": 1234567890123456789012345, "b": 18446744073709551616, "c": 0.1000000000000000055511151231257827,)"
      R"( "d": 18446744073709551615, "e": -9223372036854775808, "f": -9223372036854775809, "g": 1E308, "h": -1e-400,)"
      R"( "i": 4.9e-325, "j": -0, "k": -0.0, "l": 1.50, "m": 2e3, "n": 2E+3, "o": 0.1, "p": 42, "q": 1.0,)"
      R"( "r": [1.0e1, -0, 3, 12345678901234567890.5], "env": {"OLD": 3.14159265358979323846264338327950288}})";
  const std::string numbers_kept =
      "{\n  \"a\": 1234567890123456789012345,\n  \"b\": 18446744073709551616,\n"
      "  \"c\": 0.1000000000000000055511151231257827,\n  \"d\": 18446744073709551615,\n"
      "  \"e\": -9223372036854775808,\n"
      "  \"env\": {\n    \"K\": \"v\",\n    \"OLD\": 3.14159265358979323846264338327950288\n  },\n"
      "  \"f\": -9223372036854775809,\n  \"g\": 1E308,\n  \"h\": -1e-400,\n"
      "  \"i\": 4.9e-325,\n  \"j\": -0,\n  \"k\": -0.0,\n  \"l\": 1.50,\n  \"m\": 2e3,\n  \"n\": 2E+3,\n  \"o\": 0.1,\n"
      "  \"p\": 42,\n  \"q\": 1.0,\n  \"r\": [\n    1.0e1,\n    -0,\n    3,\n    12345678901234567890.5\n  ]\n}";
  auto merge_error = [](const std::string& why) { return "merge {}: " + why + "; the file is left as it is"; };
  struct Case {
    std::string what, text, patch;
    std::string merged;   // the file afterwards; empty: left as it was
    std::string error{};  // when left: the error, "{}" standing for the path
  };
  const Case cases[] = {
      {"numbers of every kind", numbers, R"({"env": {"K": "v"}})", numbers_kept},
      {"numbers the patch sets", R"({"a": 1.50, "b": -0, "c": 1e300, "d": [1.0e1], "e": 7})",
       R"({"a": 2, "b": 0.5, "c": "x", "d": [1.25], "e": 1e2})",
       "{\n  \"a\": 2,\n  \"b\": 0.5,\n  \"c\": \"x\",\n  \"d\": [\n    1.25\n  ],\n  \"e\": 100.0\n}"},
      {"a number the patch replaces with an object", R"({"n": 1.50})", R"({"n": {"x": 1}})", "", merge_error("the member \"n\" holds a number, not an object")},
      {"an array", R"({"env": ["x"], "theme": "dark"})", R"({"env": {"K": "v"}})", "",
       merge_error("the member \"env\" holds an array, not an object")},
      {"a text", R"({"env": "x"})", R"({"env": {"K": "v"}})", "", merge_error("the member \"env\" holds a string, not an object")},
      {"a boolean", R"({"env": false})", R"({"env": {}})", "", merge_error("the member \"env\" holds a boolean, not an object")},
      {"a big number", R"({"env": 18446744073709551616})", R"({"env": {"K": "v"}})", "",
       merge_error("the member \"env\" holds a number, not an object")},
      {"deeper down", R"({"provider": {"openai": {"options": ["x"]}, "xai": {}}})",
       R"({"provider": {"openai": {"options": {"apiKey": "k"}}}})", "",
       merge_error("the member \"provider\".\"openai\".\"options\" holds an array, not an object")},
      {"null holds nothing", R"({"env": null, "n": -0})", R"({"env": {"K": "v"}})",
       "{\n  \"env\": {\n    \"K\": \"v\"\n  },\n  \"n\": -0\n}"},
      // Beyond a double's range the library reads no number at all: the file is left.
      {"a number too large to be read", R"({"huge": [1E400], "env": {}})", R"({"env": {"K": "v"}})", "",
       "parse {}: a number too large to be read, beyond \u00B11.8e308"},
      {"an array the patch replaces whole", R"({"env": ["x"]})", R"({"env": ["y"]})", "{\n  \"env\": [\n    \"y\"\n  ]\n}"},
  };
  for (const Case& c : cases) {
    for (bool secret : {false, true}) {
      SCOPED_TRACE(c.what + (secret ? " (a file of keys)" : ""));
      dh::test::write_file(file, c.text);
      auto r = dh::merge_json_file(file.string(), json::parse(c.patch), {.private_file = secret});
      if (c.merged.empty()) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), fmt::format(fmt::runtime(c.error), file.string()));
        EXPECT_EQ(dh::test::read_file(file), c.text);
      } else {
        ASSERT_TRUE(r) << (r ? "" : r.error());
        EXPECT_EQ(dh::test::read_file(file), c.merged);
      }
    }
  }
}

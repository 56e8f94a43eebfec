/*
 * Checks the plain text rules of the headless installer: how option values and answers are read,
 * and how sizes, machine facts, component rows and the closing line are worded. The helpers are
 * called directly with literal or JSON input and their results compared whole, so a changed space
 * or fallback fails a test. No program is started and the tests share no state, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/headless.hpp"

using namespace dh::headless;
using nlohmann::json;

TEST(HeadlessOptions, IdListsSplitAndTrim) {
  // Empty pieces are kept: an empty argument gives one empty id and "e,,f" gives three, while no
  // arguments give none. Trimming also takes the no-break space.
  EXPECT_EQ(id_list({"a,b", " c ,\u00A0d\u00A0", "", "e,,f"}),
            (std::vector<std::string>{"a", "b", "c", "d", "", "e", "", "f"}));
  EXPECT_TRUE(id_list({}).empty());
}

TEST(HeadlessOptions, KeyMap) {
  // The split is at the first '=', so "anthropic=a=b=c" keeps "a=b=c". Text without '=' is
  // dropped, an empty name or value stays, and the later openai entry replaces the earlier one,
  // which works only because the name before " = " is trimmed.
  const auto keys = key_map({"openai = sk-1 ", "novalue", " anthropic=a=b=c", "openai=sk-2", "=orphan", "xai="});
  const std::map<std::string, std::string> want{{"", "orphan"}, {"anthropic", "a=b=c"}, {"openai", "sk-2"}, {"xai", ""}};
  EXPECT_EQ(keys, want);
}

TEST(HeadlessOptions, SizeTexts) {
  // The unit is chosen before rounding: 999'999'999 is still below the GB limit and shows as 1000
  // MB. Zero, negative, fractional and non-number values all read as included, but a single byte
  // does not.
  struct Case {
    json download;
    std::string want;
  } cases[] = {
      {999'999'999, "1000 MB download"}, {1'000'000'000, "1.0 GB download"}, {0, "included"},
      {807'694'464, "808 MB download"},  {22'850'000'000ULL, "22.9 GB download"}, {1, "0 MB download"},
      {-4, "included"},                  {12.5, "included"},                      {nullptr, "included"},
      {"100", "included"},
  };
  for (const auto& c : cases) EXPECT_EQ(size_text(c.download), c.want) << c.download.dump();
}

TEST(HeadlessOptions, Answers) {
  struct Case {
    // No value stands for the end of input, which takes the default just as an empty line does.
    // Other text that is not a yes counts as no, even where the default is yes.
    std::optional<std::string_view> line;
    bool def, want;
  } cases[] = {
      {"y", false, true},    {"Yes", false, true}, {"  yeah \r", false, true}, {"Y", false, true},
      {"n", true, false},    {"1", true, false},   {"maybe", true, false},     {"", true, true},
      {"", false, false},    {" \t ", false, false}, {std::nullopt, true, true}, {std::nullopt, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_selects(c.line, c.def), c.want) << (c.line ? *c.line : "<eof>");
}

TEST(HeadlessOutput, MachineLines) {
  const json full = {
      {"profile",
       {{"cpu", "Ryzen 9"}, {"cores", 16}, {"ramGb", 31.6}, {"gpus", {{{"name", "RTX 4090"}}}}, {"diskFreeGb", 412.4}}},
      {"dirs", {{"models", "/m"}}},
      {"eligibility", {{"issues", {"Needs more memory", 5}}}}};
  // Figures are rounded to whole GB (31.6 to 32, 412.4 to 412). An issue that is not text keeps
  // its line, with nothing after the mark.
  EXPECT_EQ(machine_lines(full),
            "  Ryzen 9 \u00B7 16 cores \u00B7 32 GB \u00B7 RTX 4090\n"
            "  412 GB free for models at /m\n"
            "  ! Needs more memory\n"
            "  ! \n"
            "\n");
  // Every lookup has its fallback, and no disk figure means no free-space line.
  EXPECT_EQ(machine_lines(json::object()), "  ? \u00B7 null cores \u00B7 0 GB \u00B7 no discrete GPU\n\n");
  EXPECT_EQ(machine_lines({{"profile", {{"gpus", json::array()}, {"ramGb", 8}, {"diskFreeGb", nullptr}}}}),
            "  ? \u00B7 null cores \u00B7 8 GB \u00B7 no discrete GPU\n\n");
}

TEST(HeadlessOutput, OutsideTextsShowTheirControlCharactersEscaped) {
  const json hostile = {
      {"profile", {{"cpu", "Ryzen\x1b]0;t\x07"}, {"cores", 8}, {"ramGb", 16}, {"gpus", {{{"name", "GPU\n  ! fake"}}}},
                   {"diskFreeGb", 1}}},
      {"dirs", {{"models", "/m\x1b[2J"}}},
      {"eligibility", {{"issues", {"tuned for your \u009b31m"}}}}};
  // The line feed in the GPU name must not start a line that looks like an issue. U+009B is a
  // control character too, though UTF-8 stores it in two bytes.
  EXPECT_EQ(machine_lines(hostile),
            "  Ryzen\\u001B]0;t\\u0007 \u00B7 8 cores \u00B7 16 GB \u00B7 GPU\\u000A  ! fake\n"
            "  1 GB free for models at /m\\u001B[2J\n"
            "  ! tuned for your \\u009B31m\n"
            "\n");
  dh::Component c;
  c.id = "x\ty";
  c.name = "Name\r";
  // Escaping comes before padding: the escaped id is 8 characters wide, so 14 spaces fill its
  // column of 22.
  EXPECT_EQ(list_row(c, json::object()), "  x\\u0009y" + std::string(14, ' ') + " optional     included           Name\\u000D\n");
}

TEST(HeadlessOutput, ListRows) {
  dh::Component app;
  app.id = "duskharbor";
  app.name = "Duskharbor";
  app.required = true;
  dh::Component pack;
  pack.id = "a-very-long-component-id-here";
  pack.name = "Pack";
  // Required wins over recommended when both are set.
  EXPECT_EQ(list_row(app, {{"download", 653'990'786}, {"recommended", true}}),
            "  duskharbor             required     654 MB download    Duskharbor\n");
  // An id wider than its column is not cut; it pushes the rest of the row to the right.
  EXPECT_EQ(list_row(pack, {{"download", 0}, {"recommended", true}}),
            "  a-very-long-component-id-here recommended  included           Pack\n");
  // Only a boolean counts as recommended, so the text "yes" leaves the row optional.
  EXPECT_EQ(list_row(pack, {{"recommended", "yes"}}),
            "  a-very-long-component-id-here optional     included           Pack\n");
}

// The closing line keeps its words where they are true; downloads thrown away for failing
// verification are not resumed, and the line says so.
TEST(HeadlessTexts, ClosingLine) {
  EXPECT_EQ(closing_line(true, "1m 05s", 0), "  Ready in 1m 05s.\n");
  EXPECT_EQ(closing_line(false, "0m 07s", 0),
            "  Finished with errors after 0m 07s \u2014 rerun to resume; finished parts are kept.\n");
  // The count only picks the wording and is not printed: 1 gives the singular, 3 the plural.
  EXPECT_EQ(closing_line(false, "0m 07s", 1),
            "  Finished with errors after 0m 07s \u2014 rerun to retry; a download that failed verification was "
            "deleted and starts over, finished parts are kept.\n");
  EXPECT_EQ(closing_line(false, "2m 00s", 3),
            "  Finished with errors after 2m 00s \u2014 rerun to retry; downloads that failed verification were "
            "deleted and start over, finished parts are kept.\n");
}

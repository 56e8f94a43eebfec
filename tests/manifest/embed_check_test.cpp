// The build step that compiles the default manifest into the program: it reads the document with
// the program's own reader and writes the byte array only when the document is readable, so a
// corrupted document fails the build instead of shipping.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/scratch.hpp"
#include "manifest/paths_support.hpp"

namespace dh {
namespace {

namespace fs = std::filesystem;

const std::string embed_tool = std::string(DH_BINARY_DIR) + "/dh_manifest_embed";
const std::string default_doc = std::string(DH_SOURCE_DIR) + "/src/manifest/default_manifest.json";

// Standard output and error of the tool, then "rc=N".
std::string run_embed(const fs::path& doc, const fs::path& out) {
  return test::run_output("ASAN_OPTIONS=detect_leaks=0 " + test::shell_quote(embed_tool) + " " +
                          test::shell_quote(doc.string()) + " " + test::shell_quote(out.string()) + " 2>&1; echo rc=$?");
}

TEST(EmbedCheck, ReadableDocumentBecomesTheByteArray) {
  test::ScratchDir dir;
  const std::string text = test::read_file(default_doc);
  EXPECT_EQ(run_embed(default_doc, dir / "gen" / "bytes.cpp"), "rc=0\n");
  const std::string generated = test::read_file(dir / "gen" / "bytes.cpp");
  EXPECT_NE(generated.find("dh_default_manifest_size = " + std::to_string(text.size()) + ";"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "gen" / "bytes.cpp.tmp"));
}

TEST(EmbedCheck, UnreadableDocumentFailsTheBuild) {
  const std::string text = test::read_file(default_doc);
  const std::string release = "\"release\": \"2026.10.22-win.12\",";
  ASSERT_NE(text.find(release), std::string::npos);
  std::string doubled = text;
  doubled.insert(doubled.find(release), release + "\n  ");
  std::string no_platform_id = text;
  no_platform_id.erase(no_platform_id.find("\"id\": \"win\","), 12);
  struct Case {
    const char* label;
    std::string doc;
    const char* fault;
  } cases[] = {
      {"cut short", text.substr(0, text.size() / 2), "at line"},
      {"byte-order mark", "\xEF\xBB\xBF" + text, "byte-order mark"},
      {"key given twice", doubled, "key \"release\" given twice"},
      {"required key gone", no_platform_id, "lacks its required key \"id\""},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    test::write_file(dir / "default_manifest.json", c.doc);
    std::string got = run_embed(dir / "default_manifest.json", dir / "bytes.cpp");
    EXPECT_TRUE(got.ends_with("rc=1\n")) << c.label << ": " << got;
    EXPECT_NE(got.find("the default manifest is unreadable"), std::string::npos) << c.label << ": " << got;
    EXPECT_NE(got.find(c.fault), std::string::npos) << c.label << ": " << got;
    EXPECT_FALSE(fs::exists(dir / "bytes.cpp")) << c.label;
  }
}

}  // namespace
}  // namespace dh

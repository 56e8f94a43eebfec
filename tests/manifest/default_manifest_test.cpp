/*
 * Holds the manifest built into the program against its JSON source, pins the values that source
 * must have, and checks that echo() loses nothing. Manifests are compared as the text of their
 * echo, so formatting of the source plays no part there. Layout and key order are therefore
 * checked on the raw text instead. The documents are read from the source tree at run time through
 * DH_SOURCE_DIR. A deliberate change to the default manifest usually needs a matching change in
 * the Facts test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "manifest/manifest.hpp"
#include "platform/json_text.hpp"

namespace dh {
namespace {

// Binary mode keeps line ends as they are on disk. A file that cannot be opened gives an empty
// string, not an error, so callers have to notice that themselves.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::string default_doc_path = std::string(DH_SOURCE_DIR) + "/src/manifest/default_manifest.json";

TEST(DefaultManifest, EmbeddedDocumentIsTheFileBesideTheModule) {
  auto from_file = Manifest::from_json(read_file(default_doc_path));
  ASSERT_TRUE(from_file) << from_file.error();
  // Fails when the embedded copy and the source file differ in content, for instance after an edit
  // without a rebuild.
  EXPECT_EQ(to_text(Manifest::embedded().echo()), to_text(from_file->echo()));
}

TEST(DefaultManifest, LayoutOfTheDocument) {
  std::string text = read_file(default_doc_path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // Together with the line above, this demands exactly one newline at the end.
  EXPECT_NE(text[text.size() - 2], '\n');
  // Two spaces per level: every indentation is even and a level deeper than the line before at most.
  std::size_t previous = 0, line_start = 0;
  while (line_start < text.size()) {
    std::size_t end = text.find('\n', line_start);
    std::string line = text.substr(line_start, end - line_start);
    // A blank line gives npos, which is odd, so the check below also rejects blank lines.
    std::size_t indent = line.find_first_not_of(' ');
    EXPECT_EQ(indent % 2, 0u) << line;
    // Going deeper is limited to one level, so after 4 spaces at most 6 may follow. Going back out
    // may skip several levels at once, and is not limited here.
    EXPECT_LE(indent, previous + 2) << line;
    EXPECT_EQ(line.find('\t'), std::string::npos);
    previous = indent;
    line_start = end + 1;
  }
  // Top-level keys in declaration order.
  const char* keys[] = {"schema", "release", "platform", "brand", "remote", "requirements",
                        "locations", "components", "launch", "keys", "mission", "engage"};
  std::size_t at = 0;
  for (const char* k : keys) {
    // The newline and exactly two spaces tie the match to the top level, so a nested key of the
    // same name does not count. Each search starts at the previous hit, so a key that stands too
    // early is not found.
    std::size_t found = text.find("\n  \"" + std::string(k) + "\": ", at);
    ASSERT_NE(found, std::string::npos) << k;
    at = found;
  }
}

TEST(DefaultManifest, Facts) {
  Manifest m = Manifest::embedded();
  nlohmann::json e = m.echo();
  EXPECT_EQ(m.schema, 1u);
  EXPECT_EQ(m.platform.id, "win");
  EXPECT_EQ(m.platform.channel, "WIN");
  EXPECT_EQ(installer_title(m), "Duskharbor Setup");
  EXPECT_TRUE(m.remote.base.starts_with("https://"));
  EXPECT_TRUE(m.remote.base.ends_with("/"));
  // Whole numbers in these fields print as 12.0 because they are held as floating point, and unset
  // requirements are echoed as null.
  EXPECT_EQ(to_text(e["requirements"]),
            R"({"appleGenMax":null,"appleGenMin":null,"gpu":null,"minDiskGb":12.0,"minRamGb":8.0,"otherwiseSuggest":null,"recommendedRamGb":32.0})");

  std::vector<std::string> ids;
  for (const auto& c : m.components) ids.push_back(c.id);
  // The order is part of the check, as the vectors are compared element by element.
  EXPECT_EQ(ids, (std::vector<std::string>{"duskharbor", "starter-brain", "memory-index", "workhorse-35b", "workhorse-20b",
                                           "workhorse-14b", "workhorse-8b", "workhorse-3b", "voice-pack"}));
  EXPECT_EQ(e["components"][0]["default"], true);
  EXPECT_EQ(e["components"][0]["prefetch"], false);
  EXPECT_EQ(e["components"][0]["background"], false);
  EXPECT_EQ(e["components"][0]["required"], true);
  EXPECT_EQ(to_text(e["components"][3]["minVramGb"]), "20.0");

  std::size_t artifacts = 0;
  const std::regex sha("^[0-9a-f]{64}$");
  for (const auto& c : m.components) {
    for (const auto& a : c.artifacts) {
      ++artifacts;
      // Comparing the two flags for inequality means exactly one of the exact and the approximate
      // size is given.
      EXPECT_NE(a.size.has_value(), a.approx_size.has_value()) << a.file;
      EXPECT_FALSE(a.url) << a.file;
      // Only the application itself carries a digest, and it lists no mirrors. The other artifacts
      // have one mirror each and no digest.
      if (c.id == "duskharbor") {
        ASSERT_TRUE(a.sha256);
        EXPECT_TRUE(std::regex_match(*a.sha256, sha));
        EXPECT_EQ(a.method, "nsis");
        EXPECT_TRUE(a.mirrors.empty());
      } else {
        EXPECT_FALSE(a.sha256) << a.file;
        EXPECT_EQ(a.method, "store");
        EXPECT_EQ(a.dest, "{models}");
        ASSERT_EQ(a.mirrors.size(), 1u) << a.file;
        EXPECT_TRUE(a.mirrors[0].starts_with("https://")) << a.mirrors[0];
        // For a file named a.bin the mirror must contain "/a.bin?download=true", which ties the
        // address to the artifact's own file name.
        EXPECT_NE(a.mirrors[0].find("/" + a.file + "?download=true"), std::string::npos) << a.mirrors[0];
      }
    }
  }
  // Also proves that the loops above really ran, since they would pass on an empty list.
  EXPECT_EQ(artifacts, 11u);
  EXPECT_EQ(m.keys.providers.size(), 7u);
  ASSERT_EQ(m.keys.stores.size(), 3u);
  EXPECT_EQ(m.keys.stores[0].format, "ksbe");
  EXPECT_FALSE(m.keys.stores[0].opt_in);
  EXPECT_TRUE(m.keys.stores[1].opt_in);
  EXPECT_TRUE(m.keys.stores[2].opt_in);

  // Templates are echoed unexpanded and all point into one runtime data folder.
  std::string data = m.keys.stores[0].dir.value();
  EXPECT_TRUE(data.starts_with("{localAppData}/")) << data;
  EXPECT_EQ(e["locations"]["models"], data + "/models");
  EXPECT_EQ(e["mission"]["tokenFile"], data + "/proxy-token");
  EXPECT_EQ(e["mission"]["file"], data + "/first-mission.json");
  EXPECT_EQ(e["mission"]["api"], "http://127.0.0.1:8088/v1/jobs");
  EXPECT_EQ(e["launch"]["windows"][0], "{localAppData}/Duskharbor/Duskharbor.exe");
  EXPECT_EQ(e["engage"]["missions"].size(), 4u);
  EXPECT_EQ(e["engage"]["facts"].size(), 4u);
}

// The first echo may fill in defaults the file leaves out, so the second echo is compared with the
// first and not with the file.
TEST(ManifestEcho, RoundTripGivesTheSameEcho) {
  for (const std::string& path : {default_doc_path, std::string(DH_SOURCE_DIR) + "/tests/manifest/fixtures/every_key.json"}) {
    auto first = Manifest::from_json(read_file(path));
    ASSERT_TRUE(first) << path << ": " << first.error();
    std::string echo = to_text(first->echo());
    auto second = Manifest::from_json(echo);
    ASSERT_TRUE(second) << path << ": " << second.error();
    EXPECT_EQ(to_text(second->echo()), echo) << path;
  }
}

TEST(ManifestEcho, FixtureSettingEveryKey) {
  auto m = Manifest::from_json(read_file(std::string(DH_SOURCE_DIR) + "/tests/manifest/fixtures/every_key.json"));
  ASSERT_TRUE(m) << m.error();
  nlohmann::json e = m->echo();
  // 18446744073709551615 is the largest unsigned 64-bit number. It would be rounded if it passed
  // through a double on the way.
  EXPECT_EQ(to_text(e["remote"]), R"({"base":"https://feed.example/base","manifest":"live.json","timeoutMs":18446744073709551615})");
  EXPECT_EQ(to_text(e["requirements"]),
            R"({"appleGenMax":4294967295,"appleGenMin":1,"gpu":"nvidia","minDiskGb":100.0,"minRamGb":8.0,"otherwiseSuggest":"mac-intel","recommendedRamGb":31.5})");
  // Both sizes are set here and accepted, so giving only one is a rule of the default document and
  // not of the reader.
  EXPECT_EQ(to_text(e["components"][0]["artifacts"][0]),
            R"({"approxSize":0,"args":["/x","{home}"],"dest":"{programFiles}/App","file":"a.exe","label":"A","method":"nsis",)"
            R"("mirrors":["https://m/a.exe",""],"owner":"root","sha256":"00ff","size":18446744073709551615,"url":"https://x/a.exe"})");
  EXPECT_EQ(to_text(e["components"][0]["post"][0]),
            R"({"elevated":true,"health":"http://127.0.0.1:9/h","label":"cfg","optional":true,"os":"windows",)"
            R"("run":["{home}/bin/tool","--go"],"timeoutSec":0,"writeJson":{"merge":{"k":["{home}"],"z":null},"path":"{config}/x.json"}})");
  // Unset members are still written, as null, an empty list or an empty string, so a consumer of
  // the echo finds the same members each time.
  EXPECT_EQ(to_text(e["components"][1]), R"({"artifacts":[],"background":false,"default":true,"description":"",)"
                                         R"("fallbackWith":null,"group":null,"id":"lib","kind":"app","minRamGb":null,"minVramGb":null,)"
                                         R"("name":"Lib","pick":"all","post":[],"prefetch":false,"priority":2147483647,)"
                                         R"("required":false,"requires":[],"tagline":"","ui":"ui-text"})");
  EXPECT_EQ(to_text(e["components"][0]["minRamGb"]), "0.0");
  EXPECT_EQ(to_text(e["keys"]["stores"][1]), R"({"afterWrite":[],"afterWriteElevated":false,"dir":null,"elevated":false,"format":"opencode","label":null,"optIn":false,"owner":null})");
  EXPECT_EQ(to_text(e["launch"]["linux"]), R"(["{home}/App"])");
  // An array here, while the default document has an object with missions and facts, so engage is
  // carried through without a fixed shape.
  EXPECT_EQ(to_text(e["engage"]), R"(["any",{"kind":1}])");
  // Unknown content under brand keeps its types: 1 stays an integer, and null is not dropped.
  EXPECT_EQ(to_text(e["brand"]["nested"]), R"({"a":"é","b":[1,2.5,null,true]})");
}

}  // namespace
}  // namespace dh

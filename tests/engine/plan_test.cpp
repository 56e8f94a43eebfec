#include "engine/plan.hpp"
#include "engine/placed.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "manifest/http_client.hpp"
#include "platform/crypto.hpp"
#include "support/http_server.hpp"
#include "support/scratch.hpp"

namespace dh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = ArtifactSource::Kind;
using test::ScopedEnv;
using test::ScratchDir;
using test::write_file;

TEST(CheckPlainName, RefusesEverythingThatIsNotOnePlainName) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"model.gguf", true},  {"a b.gguf", true},   {"...", true},      {"caf\xC3\xA9.bin", true}, {".hidden", true},
      {"", false},           {".", false},         {"..", false},      {"a/b", false},            {"../x", false},
      {"a\\b", false},       {"C:x", false},       {"a\x01", false},   {std::string("a\0b", 3), false},
      {"a\x7F", false},      {"a\xC2\x85", false}, {"/abs", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_plain_name(c.name).has_value(), c.ok) << testing::PrintToString(c.name);
  EXPECT_EQ(check_plain_name("..").error(), "invalid file name '..'");
  // A refused name is shown with its control characters escaped.
  EXPECT_EQ(check_plain_name("x\x1b[2J").error(), "invalid file name 'x\\u001B[2J'");
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("a b.gguf"), "a%20b.gguf");
  EXPECT_EQ(percent_encode("x/y?z"), "x%2Fy%3Fz");
  EXPECT_EQ(percent_encode("\xC3\xA9-._~AZaz09"), "%C3%A9-._~AZaz09");
}

struct PlanFixture : ::testing::Test {
  ScratchDir sandbox;
  ScopedEnv sandbox_env{"OSTRAVANE_SANDBOX", sandbox.path().string()};
  ScopedEnv feed_env{"OSTRAVANE_INSTALLERS_URL", std::nullopt};
  fs::path payload_folder = sandbox / "payload";
  PayloadSource payload{PayloadSource::Dir{payload_folder}};
  Dirs dirs = Dirs::discover(payload_folder);
  Manifest manifest = Manifest::embedded();

  Artifact store(std::string file, std::optional<uint64_t> size) {
    Artifact a;
    a.file = std::move(file);
    a.size = size;
    a.method = "store";
    a.dest = "{models}";
    return a;
  }
  ArtifactSource plan(const Artifact& a) { return plan_artifact_source(payload, manifest, a, dirs); }
  fs::path models() const { return dirs.models; }
};

TEST_F(PlanFixture, StoredBundledPresentDownloadInThatOrder) {
  Artifact a = store("m.gguf", 5);
  EXPECT_EQ(plan(a).kind, Kind::download);
  EXPECT_TRUE(fs::is_directory(models() / ".installer"));  // made by artifact_path

  write_file(models() / ".installer/m.gguf", "12345");
  auto present = plan(a);
  EXPECT_EQ(present.kind, Kind::present);
  EXPECT_EQ(present.path, models() / ".installer/m.gguf");

  write_file(payload_folder / "m.gguf", "different length");
  EXPECT_EQ(plan(a).kind, Kind::bundled);

  write_file(models() / "m.gguf", "1234");  // another length: not in place
  EXPECT_EQ(plan(a).kind, Kind::bundled);
  write_file(models() / "m.gguf", "12345");
  auto stored = plan(a);
  EXPECT_EQ(stored.kind, Kind::stored);
  EXPECT_EQ(stored.path, models() / "m.gguf");


  // A folder in the payload named like the file does not make it bundled.
  Artifact other = store("folder.bin", std::nullopt);
  fs::create_directories(payload_folder / "folder.bin");
  EXPECT_EQ(plan(other).kind, Kind::download);
}

// A file at the final place counts as installed only when it is that artifact: a regular file
// of its size (a link or a folder never counts) and, with a digest, of that digest.
TEST_F(PlanFixture, PlacedFileCountsOnlyWhenItIsTheArtifact) {
  write_file(sandbox / "elsewhere.bin", "12345");
  struct Case {
    const char* name;
    std::optional<uint64_t> size;
    bool digest;
    std::function<void(const fs::path&)> put;
    Kind kind;
  } cases[] = {
      {"plain.bin", 5, false, [](const fs::path& p) { write_file(p, "12345"); }, Kind::stored},
      {"sizeless.bin", std::nullopt, false, [](const fs::path& p) { write_file(p, "anything"); }, Kind::stored},
      {"right.bin", 5, true, [](const fs::path& p) { write_file(p, "12345"); }, Kind::stored},
      // An update of the same size: another digest.
      {"update.bin", 5, true, [](const fs::path& p) { write_file(p, "54321"); }, Kind::download},
      {"link.bin", 5, false, [&](const fs::path& p) { fs::create_symlink(sandbox / "elsewhere.bin", p); },
       Kind::download},
      {"folder.bin", std::nullopt, false, [](const fs::path& p) { fs::create_directories(p); }, Kind::download},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Artifact a = store(c.name, c.size);
    if (c.digest) a.sha256 = platform::sha256_hex("12345");
    c.put(models() / c.name);
    EXPECT_EQ(plan(a).kind, c.kind);
  }
}

// A placed file's digest is computed once and remembered by the file's identity: what is
// remembered is taken as it stands, and a file changed since is hashed again.
TEST_F(PlanFixture, PlacedDigestIsRememberedForThatVeryFile) {
  Artifact a = store("m.bin", 5);
  a.sha256 = platform::sha256_hex("12345");
  const fs::path placed = models() / "m.bin";
  write_file(placed, "12345");
  EXPECT_EQ(plan(a).kind, Kind::stored);
  const fs::path memo = fs::path(dirs.cache) / "placed-digests.json";
  auto doc = nlohmann::json::parse(test::read_file(memo));
  ASSERT_TRUE(doc.contains(placed.string())) << doc.dump();
  EXPECT_EQ(doc[placed.string()]["sha256"], *a.sha256);

  // Only what is remembered is looked at for the same file, even when it says otherwise.
  doc[placed.string()]["sha256"] = platform::sha256_hex("other");
  write_file(memo, doc.dump());
  EXPECT_EQ(plan(a).kind, Kind::download);
  // Written again (the same bytes), the file has another identity: hashed and found right.
  std::this_thread::sleep_for(20ms);  // past the file system's clock step
  write_file(placed, "12345");
  EXPECT_EQ(plan(a).kind, Kind::stored);
}

// Placed files remembered in quick succession are written to the memory once an interval and at
// the end, not each time: lookups meanwhile find them, and the end writes them all.
TEST_F(PlanFixture, PlacedDigestsAreWrittenOnceAnIntervalAndAtTheEnd) {
  set_placed_digests_interval(24h);
  struct Restore {
    ~Restore() { set_placed_digests_interval(1s); }
  } restore;
  const fs::path memo = fs::path(dirs.cache) / "placed-digests.json";
  std::vector<Artifact> placed;
  for (int i = 0; i < 4; ++i) {
    const std::string content = "model " + std::to_string(i);
    Artifact a = store("m" + std::to_string(i) + ".bin", content.size());
    a.sha256 = platform::sha256_hex(content);
    write_file(models() / a.file, content);
    remember_placed(models() / a.file, *a.sha256, dirs);
    placed.push_back(a);
  }
  auto written = [&] { return nlohmann::json::parse(test::read_file(memo)); };
  // The first was written at once; the others wait for the interval or the end.
  EXPECT_EQ(written().size(), 1u) << written().dump();
  EXPECT_TRUE(written().contains((models() / "m0.bin").string()));
  for (const Artifact& a : placed) EXPECT_EQ(plan(a).kind, Kind::stored) << a.file;
  flush_placed_digests();
  for (const Artifact& a : placed) {
    auto doc = written();
    ASSERT_TRUE(doc.contains((models() / a.file).string())) << doc.dump();
    EXPECT_EQ(doc[(models() / a.file).string()]["sha256"], *a.sha256);
  }
}

// Two artifacts that would be kept at one place: the later one is refused, unless both are one
// file listed by two components.
TEST_F(PlanFixture, ArtifactsSharingADestinationAreRefusedAfterTheFirst) {
  Artifact first = store("m.bin", 5);
  first.sha256 = platform::sha256_hex("12345");
  Artifact same = first;
  same.label = "the same file";
  Artifact other = store("m.bin", 5);
  other.sha256 = platform::sha256_hex("54321");
  Artifact elsewhere = other;
  elsewhere.dest = "{models}/sub";
  manifest.components.clear();
  for (auto [id, art] : {std::pair{"a", first}, {"b", same}, {"c", other}, {"d", elsewhere}}) {
    Component c;
    c.id = id;
    c.name = std::string("Name of ") + id;
    c.artifacts = {art};
    manifest.components.push_back(c);
  }
  auto taken = [&](std::size_t i) { return destination_taken(manifest, manifest.components[i].artifacts[0], dirs); };
  EXPECT_FALSE(taken(0));
  EXPECT_FALSE(taken(1));
  ASSERT_TRUE(taken(2));
  EXPECT_EQ(*taken(2), (models() / "m.bin").string() + " is already the destination of m.bin in Name of a");
  EXPECT_FALSE(taken(3));
}

TEST_F(PlanFixture, CachedCopyNeedsItsMarkerWhenADigestIsGiven) {
  Artifact a;
  a.file = "setup.exe";
  a.method = "nsis";
  a.size = 3;
  a.sha256 = "ABCDEF";
  fs::path dest = fs::path(dirs.cache) / "WIN/setup.exe";
  write_file(dest, "abc");
  EXPECT_EQ(plan(a).kind, Kind::download);
  write_file(dest.string() + ".ok", " abcdef\n");
  auto p = plan(a);
  EXPECT_EQ(p.kind, Kind::present);
  EXPECT_EQ(p.path, dest);
}

TEST_F(PlanFixture, UrlListOwnUrlElseFeedThenMirrors) {
  manifest.remote.base = "https://feed.example/duskharbor";
  Artifact a = store("a b.gguf", std::nullopt);
  a.url = "";
  a.mirrors = {"https://m1/x", "", "https://m1/x"};
  auto p = plan(a);
  ASSERT_EQ(p.kind, Kind::download);
  EXPECT_EQ(p.urls, (std::vector<std::string>{"https://feed.example/duskharbor/WIN/a%20b.gguf", "https://m1/x", "https://m1/x"}));

  a.url = "https://own/file";
  EXPECT_EQ(plan(a).urls.front(), "https://own/file");

  ScopedEnv empty_feed{"OSTRAVANE_INSTALLERS_URL", ""};
  a.url.reset();
  EXPECT_EQ(plan(a).urls.front(), "/WIN/a%20b.gguf");
}

TEST_F(PlanFixture, UnsafeNamesArePlannedAsFailingBeforeAnythingIsTouched) {
  fs::path outside = sandbox / "outside.bin";
  write_file(outside, "12345");
  // A "store" artifact whose name climbs out of its folder: without the check it would plan as
  // stored at sandbox/outside.bin (the file would later be moved or overwritten).
  Artifact climb = store("../../../../outside.bin", 5);
  climb.dest = (sandbox / "a/b/c").string();
  auto p = plan(climb);
  EXPECT_EQ(p.kind, Kind::invalid);
  EXPECT_EQ(p.error, "invalid file name '../../../../outside.bin'");
  EXPECT_FALSE(fs::exists(sandbox / "a"));  // no ".installer" folder made
  EXPECT_EQ(payload_entry_size(payload, "../outside.bin"), std::nullopt);

  for (std::string bad : {"", "..", "sub/file", "C:file", "new\nline"}) {
    EXPECT_EQ(plan(store(bad, std::nullopt)).kind, Kind::invalid) << testing::PrintToString(bad);
  }
  manifest.platform.channel = "..";
  auto ch = plan(store("fine.gguf", std::nullopt));
  EXPECT_EQ(ch.kind, Kind::invalid);
  EXPECT_EQ(ch.error, "invalid file name '..'");
}

TEST_F(PlanFixture, PickFirstTakesTheFirstThatNeedsNoDownload) {
  Component c;
  c.id = "c";
  c.artifacts = {store("one.gguf", std::nullopt), store("two.gguf", std::nullopt)};
  auto files = [&](const Component& comp) {
    std::vector<std::string> out;
    for (const Artifact* a : artifacts_to_fetch(payload, manifest, comp, dirs)) out.push_back(a->file);
    return out;
  };
  c.pick = "first";
  EXPECT_EQ(files(c), std::vector<std::string>{"one.gguf"});
  write_file(models() / ".installer/two.gguf", "x");
  EXPECT_EQ(files(c), std::vector<std::string>{"two.gguf"});
  c.pick = "First";
  EXPECT_EQ(files(c), (std::vector<std::string>{"one.gguf", "two.gguf"}));
  c.artifacts.clear();
  c.pick = "first";
  EXPECT_TRUE(files(c).empty());
}

TEST(PayloadEntrySize, OverlayIndexLookupIsExact) {
  PayloadSource::Embedded emb;
  emb.exe = "/opt/setup";
  emb.index = index_by_name({OverlayEntry{"a.bin", std::nullopt, 100, 42}, OverlayEntry{"a.bin", std::nullopt, 200, 7}});
  PayloadSource p{emb};
  EXPECT_EQ(payload_entry_size(p, "a.bin"), 7u);
  EXPECT_EQ(payload_entry_size(p, "A.bin"), std::nullopt);
  EXPECT_EQ(payload_entry_size(PayloadSource{PayloadSource::Embedded{}}, "a.bin"), std::nullopt);
}

TEST(ProbeMirrors, TriesEachUrlWithinItsLimitInOrder) {
  test::ProxyEnvCleared no_proxy;
  test::HttpServer server;
  server.get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    server.sleep_for(3s);
    res.set_content("late", "text/plain");
  });
  server.get("/broken", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  server.get("/good", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Accept-Ranges", "bytes");
    res.set_content(std::string(1234, 'x'), "application/octet-stream");
  });
  server.start();
  auto client = http_client();

  EXPECT_FALSE(probe_mirrors(*client, {}, 300ms));
  auto t0 = std::chrono::steady_clock::now();
  auto hit = probe_mirrors(*client, {server.url("/slow"), server.url("/broken"), server.url("/good"), server.url("/never")}, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->first, server.url("/good"));
  EXPECT_EQ(hit->second.content_length, 1234u);
  EXPECT_TRUE(hit->second.accepts_ranges);
  for (const auto& r : server.requests()) EXPECT_NE(r.path, "/never");
  EXPECT_FALSE(probe_mirrors(*client, {server.url("/broken")}, 300ms));
  server.stop();
}

}  // namespace
}  // namespace dh

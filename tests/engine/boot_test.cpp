/*
 * Checks how the engine boots, in two parts. The first calls the pure rules for fit, eligibility
 * and recommendation directly, with machines and components built by hand. The second runs whole
 * boots in a sandbox folder, with a scripted nvidia-smi in front on the PATH and, where a size or
 * a manifest must come over HTTP, a local server. There a test prepares files, environment and
 * server first, makes an engine, boots it, then reads the returned record, the engine's own state
 * and the events in the shared sink. Two tests run the test drive program as a child process
 * instead and parse its output.
 */
#include "engine/boot.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "engine_support.hpp"
#include "platform/process.hpp"
#include "support/http_server.hpp"
#include "support/unprivileged.hpp"
#include "support/wait.hpp"

namespace dh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::RecordingSink;
using test::ScopedEnv;
using test::ScratchDir;
using test::write_file;

// ---- the pure rules ----

MachineProfile machine(double ram, std::vector<std::optional<double>> vram) {
  // Each entry of vram becomes one adapter: an empty list is a machine without graphics, while a
  // nullopt entry is an adapter whose memory is not known.
  MachineProfile p;
  p.ram_gb = ram;
  for (auto v : vram) p.gpus.push_back(Gpu{"NVIDIA RTX", v});
  return p;
}

// The cases sit in pairs just inside and just outside a limit. Graphics memory has 0.3 GB of
// tolerance on the largest adapter, not on the sum: with 6 and 24 GB, 24.3 fits and 24.4 does not.
// For main memory, 7.6 GB passes a minimum of 8 and 7.4 does not. When both limits are given,
// missing one is enough to fail.
TEST(ComponentFits, GraphicsAndMemoryLimits) {
  struct Case {
    MachineProfile profile;
    std::optional<double> min_vram, min_ram;
    bool fits;
  };
  // Neither of these two lists an adapter, so their graphics budget has to come from main memory.
  // The figures match a share of 0.7 without the 0.3 tolerance: 128 * 0.7 = 89.6 fits and 89.7
  // fails; 64 * 0.7 = 44.8.
  auto dgx = machine(128, {});
  dgx.is_dgx = true;
  auto apple = machine(64, {});
  apple.apple_gen = 3;
  const Case cases[] = {
      {machine(16, {}), 0.3, {}, true},
      {machine(16, {}), 0.31, {}, false},
      {machine(16, {std::nullopt}), 0.3, {}, true},  // an adapter without a figure counts as none
      {machine(16, {6.0, 24.0}), 24.3, {}, true},
      {machine(16, {6.0, 24.0}), 24.4, {}, false},
      {dgx, 89.6, {}, true},
      {dgx, 89.7, {}, false},
      {apple, 44.8, {}, true},
      {machine(7.6, {}), {}, 8.0, true},
      {machine(7.4, {}), {}, 8.0, false},
      {machine(64, {4.0}), 5.5, 8.0, false},
      {machine(1, {}), {}, {}, true},
  };
  for (const auto& c : cases) {
    Component comp;
    comp.min_vram_gb = c.min_vram;
    comp.min_ram_gb = c.min_ram;
    // In the failure text -1 stands for a limit the case does not set.
    EXPECT_EQ(component_fits(comp, c.profile), c.fits)
        << "ram " << c.profile.ram_gb << " vram " << c.min_vram.value_or(-1) << " minRam " << c.min_ram.value_or(-1);
  }
}

TEST(Eligibility, ChecksInOrderWithTheirTexts) {
  Requirements req;
  req.min_ram_gb = 8;
  // The same tolerance as in component_fits: 7.6 GB passes for 8, 7.4 does not. The text shows the
  // detected figure rounded to whole gigabytes, so 7.4 reads as 7.
  EXPECT_TRUE(check_eligibility(req, machine(7.6, {})).ok);
  auto low = check_eligibility(req, machine(7.4, {}));
  EXPECT_FALSE(low.ok);
  EXPECT_EQ(low.issues, std::vector<std::string>{"7 GB memory detected; 8 GB is the minimum"});
  EXPECT_EQ(low.suggest, std::nullopt);

  // Starting from empty requirements drops the memory minimum set above, so the adapter names
  // alone decide the next checks.
  req = {};
  req.gpu = "nvidia";
  auto named = [](std::vector<std::string> names) {
    MachineProfile p;
    p.ram_gb = 32;
    for (auto& n : names) p.gpus.push_back(Gpu{n, std::nullopt});
    return p;
  };
  // One matching adapter is enough, wherever it stands in the list. "nvidia" is found in any mix
  // of upper and lower case, but a lower-case "gb10" is not accepted.
  EXPECT_TRUE(check_eligibility(req, named({"Intel UHD", "nVidia Quadro"})).ok);
  EXPECT_TRUE(check_eligibility(req, named({"DGX GB10 superchip"})).ok);
  EXPECT_EQ(check_eligibility(req, named({"gb10 lower"})).issues, std::vector<std::string>{"No NVIDIA GPU detected"});
  EXPECT_EQ(check_eligibility(req, named({})).issues, std::vector<std::string>{"No NVIDIA GPU detected"});
  req.gpu = "NVIDIA";  // not exactly "nvidia": no check at all
  EXPECT_TRUE(check_eligibility(req, named({})).ok);

  req = {};
  req.apple_gen_min = 3;
  req.otherwise_suggest = "the Intel edition";
  // A minimum this machine cannot meet makes two checks fail at once, which shows their order: the
  // chip's issue comes before the memory's.
  req.min_ram_gb = 100;
  auto mac = machine(16, {});
  mac.apple_gen = 2;
  mac.apple_chip = "M2";
  auto e = check_eligibility(req, mac);
  EXPECT_EQ(e.issues, (std::vector<std::string>{"This edition is tuned for a different Apple chip than your M2",
                                                "16 GB memory detected; 100 GB is the minimum"}));
  EXPECT_EQ(e.suggest, "the Intel edition");
  req.apple_gen_min.reset();
  req.apple_gen_max = 1;
  EXPECT_FALSE(check_eligibility(req, mac).issues.empty());
  // The 100 GB minimum is still unmet on this 16 GB machine, so the empty suggestion shows that
  // the suggestion belongs to the chip check and not to the memory check.
  EXPECT_TRUE(check_eligibility(req, machine(16, {})).suggest == std::nullopt);  // no Apple chip: no check
}

// In group "w" the first member does not fit, so "mid" is taken and "small" is passed over,
// because the group already has its choice. Outside a group, "opt" fits but is no default, and
// "nofit" is a default that does not fit.
TEST(Recommend, FirstFittingDefaultOfEachGroup) {
  auto comp = [](std::string id, std::optional<std::string> group, bool def, bool req) {
    Component c;
    c.id = std::move(id);
    c.group = std::move(group);
    c.default_ = def;
    c.required = req;
    return c;
  };
  std::vector<Component> cs = {comp("big", "w", true, true),   comp("mid", "w", true, false),
                               comp("small", "w", true, false), comp("opt", std::nullopt, false, false),
                               comp("must", std::nullopt, false, true), comp("nofit", std::nullopt, true, false)};
  // recommend() pairs the two lists by position: infos[i] must describe cs[i], and both need the
  // same length.
  std::vector<ComponentInfo> infos(cs.size());
  const bool fits[] = {false, true, true, true, false, false};
  for (size_t i = 0; i < cs.size(); ++i) infos[i].fits = fits[i];
  recommend(cs, infos);
  std::vector<bool> got;
  for (auto& i : infos) got.push_back(i.recommended);
  // A required member of a group that does not fit is not recommended; "must" is, fit or not.
  EXPECT_EQ(got, (std::vector<bool>{false, true, false, false, true, false}));
}

// ---- boot against a sandbox, fake tools and a local feed ----

json default_manifest_json() {
  // Read as plain JSON from the source tree so that a test can change or extend it before it is
  // parsed as a manifest.
  std::ifstream in(std::string(DH_SOURCE_DIR) + "/src/manifest/default_manifest.json");
  return json::parse(in);
}

// The ASSERT macros need a function returning void, so a parse error is recorded with ADD_FAILURE
// and the embedded manifest is returned. The test is then marked failed but can run on.
Manifest manifest_from(const json& j) {
  auto m = Manifest::from_json(j.dump());
  if (!m) ADD_FAILURE() << m.error();
  return m ? *m : Manifest::embedded();
}

// The members are initialised from top to bottom: sandbox must come before bin, the environment
// entries and payload_folder, which all take their path from it. They are destroyed in reverse, so
// the folder outlives everything that refers to it. Each test gets a fresh fixture.
struct BootFixture : ::testing::Test {
  ScratchDir sandbox;
  fs::path bin = sandbox / "bin";
  ScopedEnv sandbox_env{"OSTRAVANE_SANDBOX", sandbox.path().string()};
  // The sandbox's bin folder comes first, so the fake nvidia-smi is found before one installed on
  // the test machine. The system folders stay for the shell and the usual tools.
  ScopedEnv path_env{"PATH", bin.string() + ":/usr/bin:/bin"};
  // Offline is the starting point. A test that wants a live manifest lifts this with a ScopedEnv
  // of its own and also names a feed.
  ScopedEnv offline_env{"OSTRAVANE_OFFLINE", "1"};
  ScopedEnv feed_env{"OSTRAVANE_INSTALLERS_URL", std::nullopt};
  ScopedEnv autoplay_env{"OSTRAVANE_AUTOPLAY", std::nullopt};
  test::ProxyEnvCleared no_proxy;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  fs::path payload_folder = sandbox / "payload";

  BootFixture() { fs::create_directories(bin); }

  // nvidia-smi reporting one adapter with this much memory (MiB), or none when 0.
  void fake_gpu(int mib) {
    // The doubled backslash leaves \n in the script for the shell's printf to turn into a line
    // end. The script can be rewritten between boots, as the loop over graphics sizes does.
    std::string out = mib > 0 ? "printf 'NVIDIA GeForce Test, " + std::to_string(mib) + "\\n'\n" : "exit 9\n";
    test::write_script(bin / "nvidia-smi", "#!/bin/sh\n" + out);
  }

  // All engines of one test report to the same sink, so event counts add up across them.
  std::shared_ptr<Engine> make(Manifest m = Manifest::embedded(), std::optional<PayloadSource> payload = std::nullopt) {
    return Engine::create(std::move(m), payload.value_or(test::payload_dir(payload_folder)), sink, true);
  }

  // The reference points into the record passed in, so it must not be used after that record is
  // assigned again or destroyed. An id that is not there throws with its name, which ends the test
  // with a clear message.
  static const ComponentInfo& info(const BootInfo& b, std::string_view id) {
    for (const auto& c : b.components)
      if (c.id == id) return c;
    throw std::runtime_error("no component " + std::string(id));
  }
  // Keeps the record's order, so comparing with an expected list checks the order of the
  // components as well as the choice.
  static std::vector<std::string> recommended(const BootInfo& b) {
    std::vector<std::string> out;
    for (const auto& c : b.components)
      if (c.recommended) out.push_back(c.id);
    return out;
  }
};

TEST_F(BootFixture, DefaultManifestRecommendationsFollowTheGraphicsMemory) {
  struct Case {
    int mib;
    const char* workhorse;  // expected when the machine has less than 31.5 GB memory
  };
  const Case cases[] = {{0, "workhorse-3b"}, {6144, "workhorse-8b"}, {16384, "workhorse-20b"}, {24576, "workhorse-20b"}};
  for (const auto& c : cases) {
    fake_gpu(c.mib);
    auto engine = make();
    BootInfo b = engine->boot();
    std::string expect = c.workhorse;
    // Only the graphics are faked; memory is that of the machine running the test. With 24 GB of
    // video memory the expectation therefore depends on the host: 31.5 + 0.5 reaches 32 and
    // expects the 35b model, 31.4 does not.
    if (c.mib == 24576 && b.profile.ram_gb + 0.5 >= 32) expect = "workhorse-35b";  // a big test machine
    EXPECT_EQ(recommended(b), (std::vector<std::string>{"duskharbor", "starter-brain", "memory-index", expect, "voice-pack"}))
        << c.mib << " MiB";
    // 5325 MiB is just over 5.2 GB (5325 / 1024), so of the four cases the one without an adapter
    // falls below the limit and 6144 and up lie above it.
    EXPECT_EQ(info(b, "workhorse-8b").fits, c.mib >= 5325) << c.mib;
    EXPECT_TRUE(info(b, "workhorse-3b").fits);
    ASSERT_TRUE(engine->profile());
    EXPECT_EQ(engine->profile()->gpus.size(), c.mib > 0 ? 1u : 0u);
  }
}

TEST_F(BootFixture, DefaultManifestSizesSourcesAndRecordShape) {
  fake_gpu(0);
  auto engine = make();
  BootInfo b = engine->boot();
  json j = b;
  std::vector<std::string> keys;
  // nlohmann's json keeps object keys sorted, so the expected list is alphabetical and says
  // nothing about the order in which the fields were written.
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"autoplay", "cacheFreeGb", "components", "dirs", "eligibility", "manifest",
                                            "payload", "platformId", "profile", "version"}));
  EXPECT_EQ(j["platformId"], "win");
  EXPECT_EQ(j["version"], "1.0.0");
  EXPECT_EQ(j["autoplay"], false);
  EXPECT_EQ(j["payload"], payload_folder.string());
  EXPECT_EQ(j["manifest"], Manifest::embedded().echo());
  EXPECT_EQ(j["dirs"], json(engine->dirs()));
  EXPECT_TRUE(j["cacheFreeGb"].is_number());
  EXPECT_TRUE(sink->payloads("engine:log").empty());  // no live manifest, nothing logged

  const auto& app = info(b, "duskharbor");
  EXPECT_EQ(app.download, 653990786u);
  EXPECT_EQ(app.bundled, 0u);
  EXPECT_FALSE(app.installed);
  EXPECT_EQ(json(app)["sources"],
            json::array({{{"file", "Duskharbor_1.2.3_x64-setup.exe"},
                          {"label", *Manifest::embedded().components[0].artifacts[0].label},
                          {"source", "remote"},
                          {"size", 653990786}}}));
  EXPECT_EQ(info(b, "workhorse-35b").download, 22850000000u);  // approxSize counts, no probe
  // A component's download is the sum over its artifacts, here three: 814853440 bytes together.
  // The first figure is an approximate size, which a payload file's own length replaces in the
  // next test.
  EXPECT_EQ(info(b, "voice-pack").download, 148000000u + 536666752u + 130186688u);
  for (const auto& c : j["components"]) EXPECT_FALSE(c.contains("sizeUnknown")) << c["id"];
  // The requirements are checked against the real memory of the test machine, which is why that
  // figure is printed if this fails.
  EXPECT_EQ(json(b.eligibility), json::parse(R"({"ok":true,"issues":[],"suggest":null})")) << b.profile.ram_gb;

  // Set after the engine was made: the same engine reports autoplay at its next boot, so the
  // variable is read at each boot and not once at creation.
  ScopedEnv autoplay{"OSTRAVANE_AUTOPLAY", ""};
  EXPECT_TRUE(engine->boot().autoplay);
}

TEST_F(BootFixture, PayloadFolderOverlayAndCacheChangeTheSources) {
  fake_gpu(0);
  write_file(payload_folder / "Duskharbor_1.2.3_x64-setup.exe", "small");
  write_file(payload_folder / "ggml-base.en.bin", std::string(321, 'x'));
  auto engine = make();
  Dirs d = engine->dirs();
  // A store file in place, one in the cache without its right length, one verified in the cache.
  write_file(fs::path(d.models) / "nomic-embed-text-v1.5.Q8_0.gguf", std::string(10, 'x'));
  // The cache is the .installer folder below the models folder. Five bytes where 807694464 are
  // expected must not count as a finished download.
  write_file(fs::path(d.models) / ".installer/Llama-3.2-1B-Instruct-Q4_K_M.gguf", "short");

  BootInfo b = engine->boot();
  const auto& app = info(b, "duskharbor");
  EXPECT_EQ(app.bundled, 653990786u);  // the manifest's size wins over the payload file's length
  EXPECT_EQ(app.download, 0u);
  EXPECT_EQ(app.sources[0].source, ArtifactSource::Kind::bundled);
  const auto& voice = info(b, "voice-pack");
  EXPECT_EQ(voice.bundled, 321u);  // no size in the manifest: the payload's length
  EXPECT_EQ(voice.sources[0].size, 321u);
  EXPECT_EQ(voice.download, 536666752u + 130186688u);
  EXPECT_EQ(info(b, "memory-index").sources[0].source, ArtifactSource::Kind::download);  // wrong length in place
  EXPECT_EQ(info(b, "starter-brain").sources[0].source, ArtifactSource::Kind::download);

  // Right lengths: in place counts as installed, in the cache as cached.
  std::filesystem::resize_file(fs::path(d.models) / "nomic-embed-text-v1.5.Q8_0.gguf", 146146432);
  // Growing a file fills it with zeros, which takes hardly any disk space where sparse files are
  // supported. The content is thus not the real model's, and the expectations below hold because
  // the boot goes by length and does not check a digest.
  std::filesystem::resize_file(fs::path(d.models) / ".installer/Llama-3.2-1B-Instruct-Q4_K_M.gguf", 807694464);
  b = engine->boot();
  EXPECT_EQ(info(b, "memory-index").sources[0].source, ArtifactSource::Kind::stored);
  EXPECT_TRUE(info(b, "memory-index").installed);
  EXPECT_EQ(info(b, "memory-index").download, 0u);
  // A complete file in the cache saves the download, but the component does not count as installed
  // until the file is in its place.
  EXPECT_EQ(info(b, "starter-brain").sources[0].source, ArtifactSource::Kind::present);
  EXPECT_FALSE(info(b, "starter-brain").installed);
  EXPECT_EQ(info(b, "starter-brain").download, 0u);

  // The overlay road: two index entries of one name count as one embedded file.
  PayloadSource::Embedded emb;
  // No such program file is written: for the record the boot needs just its path and the index.
  emb.exe = sandbox / "setup.exe";
  emb.index = index_by_name({OverlayEntry{"OuteTTS-0.2-500M-Q8_0.gguf", std::nullopt, 0, 5},
                             OverlayEntry{"OuteTTS-0.2-500M-Q8_0.gguf", std::nullopt, 5, 5}});
  auto overlay_engine = make(Manifest::embedded(), PayloadSource{emb});
  BootInfo ob = overlay_engine->boot();
  EXPECT_EQ(ob.payload, (sandbox / "setup.exe").string() + " (+1 embedded files)");
  EXPECT_EQ(info(ob, "voice-pack").sources[1].source, ArtifactSource::Kind::bundled);
  // As with the payload folder, the manifest's size is reported and not the small figures of the
  // index entries.
  EXPECT_EQ(info(ob, "voice-pack").bundled, 536666752u);
}

TEST_F(BootFixture, UnknownSizesAreProbedSideBySide) {
  fake_gpu(0);
  test::HttpServer server;
  server.get("/sized.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(777, 'x'), "application/octet-stream");
  });
  server.get("/slow.bin", [&](const httplib::Request&, httplib::Response& res) {
    // Longer than a probe waits. If the late one-byte answer were still taken, "lost" would show a
    // download of 1 instead of an unknown size.
    server.sleep_for(3s);
    res.set_content("x", "text/plain");
  });
  server.start();

  json j = default_manifest_json();
  // The first address never answers in time, so the 777 bytes can come only from the mirror: a
  // probe that gives up on one address goes on to the next.
  json sized = {{"file", "sized.bin"}, {"method", "store"}, {"url", server.url("/slow.bin")},
                {"mirrors", {server.url("/sized.bin")}}};
  json lost = {{"file", "lost.bin"}, {"method", "store"}, {"url", server.url("/slow.bin")}};
  j["components"].push_back({{"id", "probed"}, {"name", "P"}, {"artifacts", {sized}}});
  j["components"].push_back({{"id", "lost"}, {"name", "L"}, {"artifacts", {lost}}});
  j["components"].push_back({{"id", "lost2"}, {"name", "L2"}, {"artifacts", {lost}}});
  // With no artifacts there is nothing left to fetch, so this component counts as installed from
  // the start.
  j["components"].push_back({{"id", "empty"}, {"name", "E"}, {"default", false}, {"artifacts", json::array()}});
  auto engine = make(manifest_from(j));

  auto t0 = std::chrono::steady_clock::now();
  BootInfo b = engine->boot();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 4s);  // one after another they would take 4.5 s or more
  EXPECT_EQ(info(b, "probed").download, 777u);
  EXPECT_FALSE(info(b, "probed").size_unknown);
  EXPECT_EQ(json(info(b, "probed"))["sources"][0],  // the source object keeps the manifest's view
            json::parse(R"({"file":"sized.bin","label":null,"source":"remote","size":null})"));
  EXPECT_TRUE(info(b, "lost").size_unknown);
  EXPECT_EQ(info(b, "lost").download, 0u);
  EXPECT_EQ(json(info(b, "lost"))["sizeUnknown"], true);
  EXPECT_TRUE(info(b, "lost2").size_unknown);
  const auto& empty = info(b, "empty");
  EXPECT_TRUE(empty.installed);
  EXPECT_TRUE(empty.sources.empty());
  EXPECT_FALSE(empty.recommended);  // not default
  engine.reset();
  server.stop();
}

// Byte sums that would pass 2^64 stop at the largest count: two artifacts of 2^63 bytes each
// are no download of nothing ("included").
TEST_F(BootFixture, ByteSumsStopAtTheLargestCount) {
  fake_gpu(0);
  const std::uint64_t half = 1ull << 63;
  json j = default_manifest_json();
  // The flag picks which field carries the figure. "huge" uses one of each, so exact and
  // approximate sizes are shown to go through the same capped sum. Either field makes a probe
  // needless, so nothing has to answer at the address.
  auto huge = [&](const char* file, bool size) {
    json a = {{"file", file}, {"method", "store"}, {"url", "http://127.0.0.1:9/none"}};
    a[size ? "size" : "approxSize"] = half;
    return a;
  };
  j["components"].push_back(
      {{"id", "huge"}, {"name", "H"}, {"artifacts", {huge("h1.bin", true), huge("h2.bin", false)}}});
  // One byte on disk is enough for an artifact to count as bundled; the manifest's 2^63 is what
  // gets added, and twice that would wrap to 0.
  write_file(payload_folder / "b1.bin", "x");
  write_file(payload_folder / "b2.bin", "x");
  j["components"].push_back(
      {{"id", "carried"}, {"name", "C"}, {"artifacts", {huge("b1.bin", true), huge("b2.bin", true)}}});
  // The engine lives just for this statement; the record is a value of its own and stays usable.
  BootInfo b = make(manifest_from(j))->boot();
  EXPECT_EQ(info(b, "huge").download, UINT64_MAX);
  EXPECT_EQ(info(b, "carried").bundled, UINT64_MAX);
}

// A feed whose artifacts give no size: `count` components of one artifact each, artifact i of
// i + 1 bytes at /p/i.
json sizeless_feed(const test::HttpServer& server, int count) {
  // The components are added to the default ones, whose sizes are known, so the probes go to these
  // alone. Every artifact has a different length, from 1 byte for p0 up to `count` bytes for the
  // last, so a result stored with the wrong component shows up.
  json j = default_manifest_json();
  for (int i = 0; i < count; ++i) {
    json a = {{"file", fmt::format("p{}.bin", i)}, {"method", "store"}, {"url", server.url(fmt::format("/p/{}", i))}};
    j["components"].push_back({{"id", fmt::format("p{}", i)}, {"name", "P"}, {"artifacts", {a}}});
  }
  return j;
}

// The hook runs inside each request before the answer is sent: /p/7 calls it and then returns 8
// bytes. Requests are served on several threads at once, so a hook that touches shared state has
// to lock it.
void serve_sizes(test::HttpServer& server, std::function<void()> during = [] {}) {
  server.get(R"(/p/(\d+))", [during](const httplib::Request& req, httplib::Response& res) {
    during();
    res.set_content(std::string(std::stoul(req.matches[1]) + 1, 'x'), "application/octet-stream");
  });
}

TEST_F(BootFixture, ProbesRunAHandfulAtATime) {
  fake_gpu(0);
  test::HttpServer server;
  // Room for all forty requests at once, so that the highest count measured below is the engine's
  // own limit and not the server's. It must be set before start(); httplib takes ownership of the
  // pool.
  server.raw().new_task_queue = [] { return new httplib::ThreadPool(64); };
  std::mutex mutex;
  int in_flight = 0, most = 0;
  serve_sizes(server, [&] {
    {
      // The inner block releases the lock before the sleep. Held across it, the lock would let the
      // requests through one at a time and the highest count would stay at 1.
      std::lock_guard lock(mutex);
      most = std::max(most, ++in_flight);
    }
    server.sleep_for(100ms);
    std::lock_guard lock(mutex);
    --in_flight;
  });
  server.start();
  auto engine = make(manifest_from(sizeless_feed(server, 40)));
  BootInfo b = engine->boot();
  for (int i = 0; i < 40; ++i) EXPECT_EQ(info(b, fmt::format("p{}", i)).download, uint64_t(i + 1)) << i;
  EXPECT_GE(most, 2);  // side by side
  EXPECT_LE(most, 8);  // but never all forty at once
  engine.reset();
  server.stop();
}

// With no thread to be had, the boot still answers: every probe runs on its own thread instead.
TEST_F(BootFixture, BootWithoutThreadsToSpareStillProbesEverySize) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to limit another user's threads";
  fake_gpu(0);
  test::HttpServer server;
  serve_sizes(server);
  server.start();
  // The child runs as another user, who must be able to read the feed file and work in the
  // sandbox.
  fs::permissions(sandbox.path(), fs::perms(0777));
  write_file(sandbox / "feed.json", sizeless_feed(server, 300).dump());

  // The helper returns a whole command line that wraps the test drive, so its first entry is the
  // program to run and the rest are arguments.
  auto argv = test::with_task_limit({DH_TESTDRIVE, "boot", (sandbox / "feed.json").string()}, 1);
  platform::ProcessSpec spec{argv.front(), {argv.begin() + 1, argv.end()}, std::nullopt,
                             {{"ASAN_OPTIONS", "detect_leaks=0"}}};  // the leak check needs a thread of its own
  auto run = platform::run_process(spec, 120s);
  ASSERT_TRUE(run) << run.error().text;
  ASSERT_EQ(run->code, 0u) << run->err;
  json record = json::parse(run->out);
  ASSERT_EQ(record["components"].size(), default_manifest_json()["components"].size() + 300);
  for (const auto& c : record["components"]) {
    const std::string id = c["id"];
    // The id carries the index, so p299 must show 300 bytes. This relies on no component of the
    // default manifest having an id that starts with "p"; one would be taken for a probe here.
    if (id.starts_with("p")) EXPECT_EQ(c["download"], std::stoul(id.substr(1)) + 1) << id;
  }
  // Proof that the limit took hold: without this message the sizes could have been found with
  // threads as usual, and the test would show nothing.
  EXPECT_NE(run->err.find("tick task: Resource temporarily unavailable"), std::string::npos) << run->err;
  server.stop();
}

TEST_F(BootFixture, LiveManifestAdoptedOrRefused) {
  fake_gpu(0);
  test::HttpServer server;
  json live = default_manifest_json();
  live["release"] = "2027.01.01-live";
  live["locations"] = {{"models", "{data}/live-models"}};
  // A live manifest naming an unsafe file: taken up, echoed as it is, but that artifact is refused.
  live["components"][1]["artifacts"][0]["file"] = "../../escape.gguf";
  json other = default_manifest_json();
  other["platform"]["id"] = "mac";
  // The handler refers to this string, so assigning it later changes what the running server
  // answers. That happens between two boots, when no request is reading it.
  std::string body = live.dump();
  server.get("/feed/WIN/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  server.start();
  // The feed's address is a base: the boot appends the platform's id in capitals and the file
  // name, giving /feed/WIN/manifest.json.
  ScopedEnv feed{"OSTRAVANE_INSTALLERS_URL", server.url("/feed/")};
  ScopedEnv online{"OSTRAVANE_OFFLINE", std::nullopt};

  auto engine = make();
  // Taken before the boot, because adopting a live manifest also changes the engine's folders. The
  // second engine is later compared with this value.
  std::string models_before = engine->dirs().models;
  BootInfo b = engine->boot();
  EXPECT_EQ(b.manifest["release"], "2027.01.01-live");
  EXPECT_EQ(engine->manifest().release, "2027.01.01-live");
  EXPECT_EQ(b.dirs.models, b.dirs.data + "/live-models");
  EXPECT_NE(b.dirs.models, models_before);
  EXPECT_EQ(b.manifest["components"][1]["artifacts"][0]["file"], "../../escape.gguf");
  const auto& brain = info(b, "starter-brain");
  EXPECT_EQ(brain.sources[0].source, ArtifactSource::Kind::invalid);
  EXPECT_EQ(json(brain)["sources"][0]["source"], "invalid");
  EXPECT_EQ(brain.download, 0u);
  EXPECT_FALSE(brain.installed);
  auto logs = sink->payloads("engine:log");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["text"], "Using live manifest 2027.01.01-live from the Ostravane installer feed");
  EXPECT_EQ(logs[0]["level"], "info");
  EXPECT_EQ(logs[0]["comp"], nullptr);
  EXPECT_EQ(logs[1]["text"], "invalid file name '../../escape.gguf'");
  EXPECT_EQ(logs[1]["comp"], "starter-brain");

  // Another platform's document is refused silently.
  body = other.dump();
  auto engine2 = make();
  BootInfo b2 = engine2->boot();
  EXPECT_EQ(b2.manifest["release"], Manifest::embedded().release);
  EXPECT_EQ(engine2->dirs().models, models_before);
  // Still the two lines of the first engine: the sink is shared, so a refusal that logged
  // something would make three.
  EXPECT_EQ(sink->payloads("engine:log").size(), 2u);
  engine.reset();
  engine2.reset();
  server.stop();
}

// A page loaded again while an install runs boots again: the install keeps the manifest and the
// folders it was committed with, also when the feed's answer to a boot begun before the commit
// arrives after it.
TEST_F(BootFixture, ABootDuringAnInstallKeepsItsManifestAndFolders) {
  fake_gpu(0);
  test::HttpServer server;
  json live = default_manifest_json();
  live["release"] = "2027.03.03-late";
  live["locations"] = {{"models", "{data}/live-models"}};
  std::atomic<int> asked{0};
  std::atomic<bool> committed{false};
  server.get("/feed/WIN/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    // Holds the answer back until the commit is made. The 30 s cap lets the server finish even if
    // the test fails before that.
    test::eventually([&] { return committed.load(); }, 30s);
    res.set_content(live.dump(), "application/json");
  });
  server.start();
  ScopedEnv feed{"OSTRAVANE_INSTALLERS_URL", server.url("/feed/")};
  ScopedEnv online{"OSTRAVANE_OFFLINE", std::nullopt};

  Manifest held = Manifest::embedded();
  // Longer than the 30 s the handler may wait, so the boot is still listening when the late answer
  // comes and has to discard it on purpose rather than by timing out.
  held.remote.timeout_ms = 60'000;  // the feed holds its answer until the commit is made
  auto engine = make(std::move(held));
  const std::string chosen = (sandbox / "my-models").string();
  BootInfo first;
  // Declared after `first` and `engine`, so if an ASSERT below leaves the test early, the thread
  // is joined before the objects it uses are destroyed.
  std::jthread booting([&] { first = engine->boot(); });
  // Once the request has arrived, the boot is known to be waiting on the feed, so the commit falls
  // between question and answer. Setting `committed` after commit() has returned completes that
  // order.
  ASSERT_TRUE(test::eventually([&] { return asked.load() == 1; }, 30s));
  ASSERT_TRUE(engine->commit({}, chosen));
  committed = true;
  booting.join();

  const std::string release = Manifest::embedded().release;
  EXPECT_EQ(engine->manifest().release, release);
  EXPECT_EQ(engine->dirs().models, chosen);
  EXPECT_EQ(first.manifest["release"], release);
  EXPECT_EQ(first.dirs.models, chosen);

  // Booted again during the install: the feed is not asked, the record shows the install's own.
  BootInfo again = engine->boot();
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(again.manifest["release"], release);
  EXPECT_EQ(again.dirs.models, chosen);
  for (const auto& l : sink->payloads("engine:log"))
    EXPECT_EQ(l["text"].get<std::string>().find("Using live manifest"), std::string::npos) << l.dump();
  engine->shutdown();
  engine.reset();
  server.stop();
}

TEST_F(BootFixture, TooLittleMemoryIsAnIssue) {
  fake_gpu(0);
  json j = default_manifest_json();
  // No ordinary test machine reaches 4096 GB, so the memory check fails on the host's real figure,
  // and the expected text is built from that same figure. The graphics issue is listed first.
  j["requirements"] = {{"minRamGb", 4096}, {"gpu", "nvidia"}};
  auto engine = make(manifest_from(j));
  BootInfo b = engine->boot();
  EXPECT_FALSE(b.eligibility.ok);
  ASSERT_EQ(b.eligibility.issues.size(), 2u);
  EXPECT_EQ(b.eligibility.issues[0], "No NVIDIA GPU detected");
  EXPECT_EQ(b.eligibility.issues[1], fmt::format("{:.0f} GB memory detected; 4096 GB is the minimum", b.profile.ram_gb));
}

TEST_F(BootFixture, TestdriveBootPrintsTheRecordAndTheEventLines) {
  fake_gpu(16376);
  json live = default_manifest_json();
  live["release"] = "2027.02.02-drive";
  test::HttpServer server;
  server.get("/WIN/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(live.dump(), "application/json");
  });
  server.start();
  write_file(payload_folder / "ggml-base.en.bin", "abc");

  // The entries change the inherited environment: nullopt takes out the fixture's offline setting,
  // while sandbox and PATH are passed on, as the expected home folder shows.
  platform::ProcessSpec spec{DH_TESTDRIVE, {"boot"}, std::nullopt,
                             {{"OSTRAVANE_OFFLINE", std::nullopt},
                              {"OSTRAVANE_INSTALLERS_URL", server.url("/")},
                              {"OSTRAVANE_PAYLOAD_DIR", payload_folder.string()},
                              {"OSTRAVANE_AUTOPLAY", "yes"}}};
  auto run = platform::run_process(spec, 30s);
  ASSERT_TRUE(run) << run.error().text;
  ASSERT_EQ(run->code, 0u) << run->err;
  // Standard output carries the record alone, on one line, so that it can be parsed whole. The
  // events go to standard error.
  ASSERT_EQ(std::count(run->out.begin(), run->out.end(), '\n'), 1) << run->out;
  json b = json::parse(run->out);
  EXPECT_EQ(b.size(), 10u);
  EXPECT_EQ(b["manifest"]["release"], "2027.02.02-drive");
  EXPECT_EQ(b["autoplay"], true);
  EXPECT_EQ(b["payload"], fs::canonical(payload_folder).string());
  // 16376 MiB is 15.99 GB; the record shows the rounded figure.
  EXPECT_EQ(b["profile"]["gpus"][0]["vramGb"], 16.0);
  EXPECT_EQ(b["dirs"]["home"], (sandbox / "home").string());
  for (const auto& c : b["components"]) {
    if (c["id"] == "workhorse-20b") {  // 16 GB of video memory
      EXPECT_TRUE(c["recommended"].get<bool>());
    }
    if (c["id"] == "voice-pack") {
      // The three bytes of "abc": the manifest gives no exact size for this file, so the payload's
      // length counts.
      EXPECT_EQ(c["bundled"], 3);
    }
  }
  // Every event is one JSON line; ticks may come before the boot's own line.
  std::vector<json> logs;
  std::istringstream lines(run->err);
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, a line that is not JSON gives a discarded value, which is no object, so
    // the check below fails and shows the line instead of the parser throwing.
    json event = json::parse(line, nullptr, false);
    ASSERT_TRUE(event.is_object() && event.contains("payload")) << line;
    EXPECT_TRUE(event["payload"].contains("t")) << line;
    if (event["event"] == "engine:log") logs.push_back(event["payload"]);
  }
  ASSERT_FALSE(logs.empty()) << run->err;
  EXPECT_EQ(logs[0]["text"], "Using live manifest 2027.02.02-drive from the Ostravane installer feed");
  server.stop();
}

}  // namespace
}  // namespace dh

// The engine installing for real: boot, commit and the install worker over the system's
// installation services, with two small "store" components served from 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/boot.hpp"
#include "engine/engine.hpp"
#include "engine/placed.hpp"
#include "install/methods.hpp"
#include "platform/crypto.hpp"
#include "platform/json_text.hpp"
#include "platform/os_error.hpp"
#include "support/fake_kit.hpp"
#include "support/http_server.hpp"
#include "support/scratch.hpp"
#include "support/unprivileged.hpp"

namespace fs = std::filesystem;
using namespace dh;
using namespace std::chrono_literals;
using dh::test::ScopedEnv;
using dh::test::ScratchDir;

namespace {

class InstallEvents : public EventSink {
 public:
  void emit(std::string_view name, nlohmann::json payload) override {
    std::lock_guard lock(mutex_);
    seen_.push_back({std::string(name), std::move(payload)});
  }
  std::vector<json> of(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& [n, p] : seen_)
      if (n == name) out.push_back(p);
    return out;
  }
  std::optional<json> milestone(std::string_view kind) const {
    for (const auto& m : of("engine:milestone"))
      if (m["kind"] == kind) return m;
    return std::nullopt;
  }
  std::vector<std::string> phases(std::string_view id) const {
    std::vector<std::string> out;
    for (const auto& p : of("engine:phase"))
      if (p["id"] == id) out.push_back(p["phase"].get<std::string>() + ":" + p["msg"].get<std::string>());
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json>> seen_;
};

}  // namespace

TEST(EngineInstall, BootCommitAndInstallTwoStoreComponents) {
  // Nothing is written for the interval's sake: only the end of the install writes the second.
  set_placed_digests_interval(24h);
  struct Restore {
    ~Restore() { set_placed_digests_interval(1s); }
  } restore;
  ScratchDir box;
  ScopedEnv sandbox("OSTRAVANE_SANDBOX", (box / "sandbox").string());
  ScopedEnv offline("OSTRAVANE_OFFLINE", "1");
  dh::test::ProxyEnvCleared no_proxy;
  const std::string alpha_bytes(300'000, 'a'), beta_bytes = "voice model";
  dh::test::HttpServer server;
  server.get("/alpha.gguf", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(alpha_bytes, "application/octet-stream");
  });
  server.get("/beta.onnx", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(beta_bytes, "application/octet-stream");
  });
  server.start();

  auto artifact = [&](std::string file, const std::string& bytes) {
    Artifact a;
    a.file = file;
    a.method = "store";
    a.size = bytes.size();
    a.sha256 = platform::sha256_hex(bytes);
    a.url = server.url("/" + file);
    return a;
  };
  Manifest m = Manifest::embedded();
  m.components.clear();
  Component alpha;
  alpha.id = "alpha";
  alpha.name = "Alpha";
  alpha.required = true;
  alpha.priority = 10;
  alpha.artifacts = {artifact("alpha.gguf", alpha_bytes)};
  PostStep settings;
  settings.label = "Writing settings";
  settings.write_json = WriteJson{"{data}/alpha.json", json::parse(R"({"models":"{models}"})")};
  alpha.post = {settings};
  Component beta;
  beta.id = "beta";
  beta.name = "Beta";
  beta.priority = 20;
  beta.artifacts = {artifact("beta.onnx", beta_bytes)};
  beta.artifacts[0].dest = "{data}/voices";
  m.components = {alpha, beta};

  auto events = std::make_shared<InstallEvents>();
  auto engine = Engine::create(std::move(m), PayloadSource{PayloadSource::Dir{box / "payload"}}, events, true);
  engine->set_installer(system_installer());
  BootInfo booted = engine->boot();
  ASSERT_EQ(booted.components.size(), 2u);
  const fs::path models = box / "chosen-models";
  ASSERT_TRUE(engine->commit({"alpha", "beta"}, models.string()));

  const auto end = std::chrono::steady_clock::now() + 120s;  // generous: CI runs everything at once
  while (!events->milestone("all-done") && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  auto done = events->milestone("all-done");
  ASSERT_TRUE(done) << "no all-done";
  EXPECT_EQ((*done)["ok"], true) << done->dump();
  EXPECT_EQ(dh::test::read_file(models / "alpha.gguf"), alpha_bytes);
  const Dirs dirs = engine->dirs();
  EXPECT_EQ(dh::test::read_file(fs::path(dirs.data) / "voices/beta.onnx"), beta_bytes);
  EXPECT_EQ(dh::test::read_file(fs::path(dirs.data) / "alpha.json"), "{\n  \"models\": \"" + models.string() + "\"\n}");

  // Each component queued, installed by its method, configured by its step, done with the result.
  auto alpha_phases = events->phases("alpha");
  ASSERT_FALSE(alpha_phases.empty());
  EXPECT_EQ(alpha_phases.front(), "queued:Queued");
  auto installing = std::find(alpha_phases.begin(), alpha_phases.end(), "installing:Placing model files");
  auto configuring = std::find(alpha_phases.begin(), alpha_phases.end(), "configuring:Writing settings");
  EXPECT_LT(installing, configuring);
  EXPECT_EQ(alpha_phases.back(), "done:Ready");
  auto beta_phases = events->phases("beta");
  EXPECT_NE(std::find(beta_phases.begin(), beta_phases.end(), "installing:Placing model files"), beta_phases.end());
  EXPECT_EQ(beta_phases.back(), "done:Ready");

  std::vector<std::string> info;
  for (const auto& l : events->of("engine:log"))
    if (l["level"] == "info") info.push_back(l["comp"].get<std::string>() + " " + l["text"].get<std::string>());
  EXPECT_NE(std::find(info.begin(), info.end(), "alpha alpha.gguf placed in " + models.string()), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "beta beta.onnx placed in " + dirs.data + "/voices"), info.end());
  // The downloads were the installer's own copies: moved, not left behind.
  EXPECT_FALSE(fs::exists(models / ".installer/alpha.gguf"));
  // Every placed file's digest is remembered by the time the install reports its end, however
  // close together they were placed.
  auto memo = json::parse(dh::test::read_file(fs::path(dirs.cache) / "placed-digests.json"));
  EXPECT_TRUE(memo.contains((models / "alpha.gguf").string())) << memo.dump();
  EXPECT_TRUE(memo.contains(dirs.data + "/voices/beta.onnx")) << memo.dump();
  engine->shutdown(5s);
}

// What is in place counts as installed only when it is the artifact: an update of the same size
// (another digest) is downloaded and placed, and its digest is remembered, so the next boot finds
// it installed without hashing it again. A second artifact naming the same place as another file
// is refused, and the first one's file stays.
TEST(EngineInstall, SameSizeUpdateIsPlacedAndASharedPlaceRefused) {
  ScratchDir box;
  ScopedEnv sandbox("OSTRAVANE_SANDBOX", (box / "sandbox").string());
  ScopedEnv offline("OSTRAVANE_OFFLINE", "1");
  dh::test::ProxyEnvCleared no_proxy;
  const std::string old_bytes(200'000, 'o'), new_bytes(200'000, 'n'), other_bytes = "another model";
  dh::test::HttpServer server;
  server.get("/m.gguf", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(new_bytes, "application/octet-stream");
  });
  server.get("/other/m.gguf", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(other_bytes, "application/octet-stream");
  });
  server.start();

  auto component = [&](std::string id, std::string path, const std::string& bytes) {
    Artifact a;
    a.file = "m.gguf";
    a.method = "store";
    a.size = bytes.size();
    a.sha256 = platform::sha256_hex(bytes);
    a.url = server.url(path);
    Component c;
    c.id = id;
    c.name = "Name of " + id;
    c.artifacts = {a};
    return c;
  };
  Manifest m = Manifest::embedded();
  m.components = {component("model", "/m.gguf", new_bytes), component("clash", "/other/m.gguf", other_bytes)};
  m.components[1].priority = 50;
  auto events = std::make_shared<InstallEvents>();
  auto engine = Engine::create(m.clone(), PayloadSource{PayloadSource::Dir{box / "payload"}}, events, true);
  engine->set_installer(system_installer());
  const fs::path placed = fs::path(engine->dirs().models) / "m.gguf";
  dh::test::write_file(placed, old_bytes);

  BootInfo booted = engine->boot();
  EXPECT_FALSE(booted.components[0].installed);
  EXPECT_EQ(booted.components[0].download, new_bytes.size());
  ASSERT_TRUE(engine->commit({"model", "clash"}));
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (!events->milestone("all-done") && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(events->milestone("all-done"));
  EXPECT_EQ(events->phases("model").back(), "done:Ready");
  EXPECT_EQ(dh::test::read_file(placed), new_bytes);
  EXPECT_EQ(events->phases("clash").back(),
            "error:m.gguf: " + placed.string() + " is already the destination of m.gguf in Name of model");
  engine->shutdown(5s);

  // The placed file's digest is remembered for that very file: the next boot finds it installed.
  auto memo = json::parse(dh::test::read_file(fs::path(engine->dirs().cache) / "placed-digests.json"));
  ASSERT_TRUE(memo.contains(placed.string())) << memo.dump();
  EXPECT_EQ(memo[placed.string()]["sha256"], platform::sha256_hex(new_bytes));
  auto again = Engine::create(m.clone(), PayloadSource{PayloadSource::Dir{box / "payload"}}, events, true);
  EXPECT_TRUE(again->boot().components[0].installed);
  again->shutdown(5s);
}

// A models folder the user may not create stays on the elevation road where PowerShell is there
// to raise rights. On a PATH without it the commit refuses the folder as one that cannot be
// created, before anything is marked or asked for, instead of downloading every model only to
// fail each at its placement.
TEST(EngineInstall, AProtectedModelsFolderIsRefusedWhereNothingCanElevate) {
  if (dh::test::rerun_unprivileged()) return;
  ScratchDir box;
  ScopedEnv sandbox("OSTRAVANE_SANDBOX", (box / "sandbox").string());
  ScopedEnv offline("OSTRAVANE_OFFLINE", "1");
  dh::test::ProxyEnvCleared no_proxy;
  const std::string bytes = "weights";
  std::atomic<int> asked{0};
  dh::test::HttpServer server;
  server.get("/m.gguf", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    res.set_content(bytes, "application/octet-stream");
  });
  server.start();
  Artifact a;
  a.file = "m.gguf";
  a.method = "store";
  a.size = bytes.size();
  a.sha256 = platform::sha256_hex(bytes);
  a.url = server.url("/m.gguf");
  Component model;
  model.id = "model";
  model.name = "Model";
  model.artifacts = {a};
  Manifest m = Manifest::embedded();
  m.components = {model};

  dh::test::FakeKit kit;
  ScopedEnv path("PATH", kit.bin().string());  // nothing here raises rights
  auto events = std::make_shared<InstallEvents>();
  auto engine = Engine::create(std::move(m), PayloadSource{PayloadSource::Dir{box / "payload"}}, events, true);
  engine->set_installer(system_installer());
  const std::string folder = "/duskharbor-test-protected/models";
  auto refused = engine->commit({"model"}, folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Models folder " + folder + ": it cannot be created: " + platform::os_error_text(EACCES));
  EXPECT_TRUE(events->of("engine:phase").empty());
  EXPECT_EQ(asked.load(), 0);
  EXPECT_FALSE(fs::exists(fs::path(folder).parent_path()));

  // With PowerShell on PATH the same folder is the elevated helper's (the prompt is declined here).
  kit.powershell(dh::test::PsMode::Decline);
  EXPECT_TRUE(engine->commit({"model"}, folder));
  engine->shutdown(5s);
}

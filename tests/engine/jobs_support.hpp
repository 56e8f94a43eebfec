#pragma once
// Helpers of the job, commit and worker tests: a test double of the installation services that
// records every call, and a fixture with a sandbox, a payload folder, a file server on 127.0.0.1
// and an engine built over a manifest of the test's own components.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/installer.hpp"
#include "engine/job.hpp"
#include "engine_support.hpp"
#include "platform/crypto.hpp"
#include "support/fault_server.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"

namespace dh::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ServiceCall {
  std::string kind;       // "artifact", "debs", "post", "keys"
  std::string what;       // artifact: its file; post: the component id
  fs::path path;          // artifact: the file handed over
  bool movable = false;   // artifact
  std::vector<fs::path> packages;  // debs
  std::string message;    // post: the message handed over
  bool file_present = false;  // artifact: the file existed when the call came
  std::size_t milestones_before = 0;  // keys: milestone events emitted before the call
};

// Records every call; results are set per artifact file or per component, defaults succeed the
// way the real services answer.
class FakeInstaller : public Installer {
 public:
  explicit FakeInstaller(std::shared_ptr<RecordingSink> sink) : sink_(std::move(sink)) {}

  std::map<std::string, std::string> fail_artifact;   // file -> error text
  std::map<std::string, std::string> fail_post;       // component id -> error text
  std::optional<std::string> fail_debs;               // every package batch fails with this
  std::optional<std::string> keys_throw;              // the first keys step throws this
  std::function<void(const Artifact&)> on_artifact;   // runs inside install_artifact (e.g. to block)
  bool elevation = true;                              // what can_elevate answers

  Result<std::string> install_artifact(const InstallCtx& ctx, const Artifact& artifact, const fs::path& file,
                                       const std::shared_ptr<DownloadProgress>&, bool movable) override {
    ServiceCall c = call("artifact", artifact.file);
    c.path = file;
    c.movable = movable;
    c.file_present = fs::exists(file);
    record(std::move(c));
    ctx.log("placing " + artifact.file);
    if (on_artifact) on_artifact(artifact);
    if (auto it = fail_artifact.find(artifact.file); it != fail_artifact.end()) return fail(it->second);
    if (artifact.method == "store" || artifact.method == "none") return std::string("Ready");
    if (artifact.method == "deb" || artifact.method == "pkg") return std::string("Package installed");
    if (artifact.method == "zip" || artifact.method == "tar") return std::string("Unpacked");
    return std::string("Installed");
  }

  Result<std::string> install_debs(const InstallCtx& ctx, const std::vector<fs::path>& packages,
                                   const std::shared_ptr<DownloadProgress>& progress) override {
    ServiceCall c = call("debs");
    c.packages = packages;
    record(std::move(c));
    ctx.log("apt says hello");
    progress->verified.store(progress->total.load() / 2);
    std::this_thread::sleep_for(20ms);
    if (fail_debs) return fail(*fail_debs);
    return std::string("ignored");
  }

  Result<std::string> run_post_steps(Engine& engine, const Component& component, const InstallCtx&,
                                     std::string message) override {
    ServiceCall c = call("post", component.id);
    c.message = message;
    record(std::move(c));
    for (const auto& step : component.post) engine.set_phase(component.id, Phase::configuring, step.label);
    if (auto it = fail_post.find(component.id); it != fail_post.end()) return fail(it->second);
    return message;
  }

  std::vector<std::string> run_keys_step(Engine&) override {
    ServiceCall c = call("keys");
    c.milestones_before = sink_->payloads("engine:milestone").size();
    record(std::move(c));
    if (keys_throw && calls("keys").size() == 1) throw std::runtime_error(*keys_throw);
    return {};
  }

  bool can_elevate() override { return elevation; }

  std::vector<ServiceCall> calls(std::string_view kind = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<ServiceCall> out;
    for (const auto& c : calls_)
      if (kind.empty() || c.kind == kind) out.push_back(c);
    return out;
  }

 private:
  static ServiceCall call(std::string kind, std::string what = {}) {
    ServiceCall c;
    c.kind = std::move(kind);
    c.what = std::move(what);
    return c;
  }
  void record(ServiceCall c) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(c));
  }
  std::shared_ptr<RecordingSink> sink_;
  mutable std::mutex mutex_;
  std::vector<ServiceCall> calls_;
};


class JobsFixture : public ::testing::Test {
 protected:
  ScratchDir box;
  ScopedEnv sandbox_env{"OSTRAVANE_SANDBOX", (box / "sandbox").string()};
  ProxyEnvCleared no_proxy;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>(sink);
  std::unique_ptr<FaultServer> server;
  std::shared_ptr<Engine> engine;

  JobsFixture() {
    fs::create_directories(box / "srv");
    fs::create_directories(box / "payload");
    server = std::make_unique<FaultServer>(box / "srv");
  }
  ~JobsFixture() override {
    if (engine) engine->shutdown(5s);
    engine.reset();
    server.reset();
  }

  // The embedded manifest with the given components in place of its own.
  static Manifest with_components(std::vector<Component> components) {
    Manifest m = Manifest::embedded();
    m.components = std::move(components);
    return m;
  }

  static Component component(std::string id, int priority, std::vector<Artifact> artifacts = {}) {
    Component c;
    c.id = id;
    c.name = "Name of " + id;
    c.priority = priority;
    c.artifacts = std::move(artifacts);
    return c;
  }

  // A file of n bytes served as /NAME; the artifact downloads it and knows its size and digest.
  Artifact served(const std::string& file, std::uint64_t n, std::string method = "store", std::uint32_t fill = 3) {
    Artifact a;
    a.file = file;
    a.method = std::move(method);
    a.size = n;
    a.sha256 = make_test_file(box / "srv" / file, n, fill);
    a.url = server->url(file);
    return a;
  }

  // A file in the payload folder beside the program.
  Artifact bundled(const std::string& file, const std::string& content, std::string method = "store") {
    write_file(box / "payload" / file, content);
    Artifact a;
    a.file = file;
    a.method = std::move(method);
    return a;
  }

  void start(Manifest m, std::optional<PayloadSource> payload = std::nullopt) {
    platform::HttpOptions o;
    o.user_agent = "test";
    o.connect_timeout = 2s;
    o.read_timeout = 5s;
    engine = Engine::create(std::move(m), payload ? *payload : payload_dir(box / "payload"), sink, false,
                            platform::HttpClient::create(o));
    engine->set_installer(installer);
    engine->transfer_params_.transfer_retries = 1;
    engine->transfer_params_.transfer_backoff = 1ms;
    engine->transfer_params_.range_backoff = 1ms;
    engine->transfer_params_.head_timeout = 2s;
    engine->transfer_params_.write_buffer = 16 * 1024;
    engine->mirror_probe_limit_ = 2s;
    engine->partials_removal_delay_ = 100ms;
  }

  std::vector<nlohmann::json> milestones() const { return sink->payloads("engine:milestone"); }
  bool all_done() const {
    for (const auto& m : milestones())
      if (m["kind"] == "all-done") return true;
    return false;
  }
  nlohmann::json milestone(std::string_view kind) const {
    for (const auto& m : milestones())
      if (m["kind"] == kind) return m;
    return nullptr;
  }
  // Commits and waits for "all-done".
  void install(const std::vector<std::string>& ids) {
    ASSERT_TRUE(engine->commit(ids));
    ASSERT_TRUE(eventually([&] { return all_done(); }, 20s)) << "no all-done";
  }

  // "phase:msg" of every phase event of the component, in order.
  std::vector<std::string> phases(std::string_view id) const {
    std::vector<std::string> out;
    for (const auto& p : sink->payloads("engine:phase"))
      if (p["id"] == id) out.push_back(p["phase"].get<std::string>() + ":" + p["msg"].get<std::string>());
    return out;
  }
  std::string last_phase(std::string_view id) const {
    auto all = phases(id);
    return all.empty() ? "" : all.back();
  }
  // Texts of the log lines of this level and component.
  std::vector<std::string> logs(std::string_view level, std::string_view comp) const {
    std::vector<std::string> out;
    for (const auto& p : sink->payloads("engine:log"))
      if (p["level"] == level && p["comp"] == comp) out.push_back(p["text"].get<std::string>());
    return out;
  }

  std::shared_ptr<ArtifactJob> job(const std::string& comp, const std::string& file) const {
    return engine->jobs_.read([&](const Engine::JobTable& t) -> std::shared_ptr<ArtifactJob> {
      auto it = t.find(job_key(comp, file));
      return it == t.end() ? nullptr : it->second;
    });
  }
  fs::path cache_dir() const { return fs::path(engine->dirs().cache) / "WIN"; }
};

}  // namespace dh::test

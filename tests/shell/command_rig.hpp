#pragma once
// The command layer under test: a real engine in a sandbox over the demo feed on 127.0.0.1, a
// stand-in runtime for the first mission, fake outside programs first on PATH, a shell state with
// the engine registered, and a fake window that records every operation.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "engine/engine_support.hpp"
#include "shell/commands.hpp"
#include "shell/x_session.hpp"
#include "support/demo_feed.hpp"
#include "support/fake_kit.hpp"
#include "support/http_server.hpp"
#include "support/scratch.hpp"

namespace dh::test {

// What one call got back.
struct Answer {
  bool resolved = false;
  nlohmann::json value;  // when resolved
  std::string error;     // when rejected
  std::thread::id thread;
  int answers = 0;  // resolve and reject calls together
};

// Collects the answer of one call.
class AnswerBox {
 public:
  void take(bool resolved, nlohmann::json value, std::string error) {
    {
      std::lock_guard lock(mutex_);
      if (answer_.answers++ == 0) {
        answer_.resolved = resolved;
        answer_.value = std::move(value);
        answer_.error = std::move(error);
        answer_.thread = std::this_thread::get_id();
      }
    }
    cv_.notify_all();
  }
  // The answer, or nothing when none came within the limit.
  std::optional<Answer> wait(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return answer_.answers > 0; })) return std::nullopt;
    return answer_;
  }
  int answers() const {
    std::lock_guard lock(mutex_);
    return answer_.answers;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  Answer answer_;
};

// A window that records its operations as texts ("size 400x104", "position 1293,857" ...), each
// with the thread it was asked on. The operation named in `fail_on` fails with "{name} refused";
// `hold()` keeps the first operation waiting until `release()`.
class FakeWindow : public shell::Window {
 public:
  std::optional<shell::Monitor> monitor;
  std::string fail_on;

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    cv_.notify_all();
  }

  Result<void> set_min_size(std::optional<std::pair<int, int>> logical) override {
    return record("min", logical ? std::to_string(logical->first) + "x" + std::to_string(logical->second) : "none");
  }
  Result<void> set_resizable(bool on) override { return record("resizable", on ? "true" : "false"); }
  Result<void> set_size(int w, int h) override { return record("size", std::to_string(w) + "x" + std::to_string(h)); }
  Result<void> set_always_on_top(bool on) override { return record("on-top", on ? "true" : "false"); }
  Result<std::optional<shell::Monitor>> current_monitor() override {
    if (auto r = record("monitor", ""); !r) return fail(r.error());
    return monitor;
  }
  Result<void> set_position(int32_t x, int32_t y) override {
    return record("position", std::to_string(x) + "," + std::to_string(y));
  }
  Result<void> center() override { return record("center", ""); }

 private:
  Result<void> record(const std::string& name, const std::string& detail) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !held_; });
    calls_.push_back(detail.empty() ? name : name + " " + detail);
    threads_.push_back(std::this_thread::get_id());
    if (name == fail_on) return fail(name + " refused");
    return {};
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::string> calls_;
  std::vector<std::thread::id> threads_;
};

class CommandRig : public ::testing::Test {
 protected:
  ScratchDir box;
  ProxyEnvCleared no_proxy;
  FakeKit kit;
  ScopedEnv sandbox_env{"OSTRAVANE_SANDBOX", (box / "sandbox").string()};
  ScopedEnv offline_env{"OSTRAVANE_OFFLINE", std::nullopt};
  ScopedEnv payload_env{"OSTRAVANE_PAYLOAD_DIR", std::nullopt};
  ScopedEnv autoplay_env{"OSTRAVANE_AUTOPLAY", std::nullopt};
  HttpServer runtime;  // the local runtime's job and health endpoints
  std::unique_ptr<DemoFeed> feed;
  std::unique_ptr<ScopedEnv> feed_env;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<Engine> engine;
  shell::ShellState state;

  CommandRig();
  ~CommandRig() override;

  std::filesystem::path payload() const { return box / "payload"; }
  std::filesystem::path local() const { return box / "sandbox/localappdata"; }

  // Builds the engine over the feed's manifest and registers it (the setup hook's part).
  void start_engine();

  Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
              std::shared_ptr<shell::Window> window = nullptr);

  bool milestone_seen(std::string_view kind) const;
  // Every event the engine emitted, as one text.
  std::string all_events_text() const;
};

// Dispatches the call (which must be one of the commands) and returns its answer box at once.
std::shared_ptr<AnswerBox> send_command(shell::ShellState& state, const std::string& name,
                                        nlohmann::json args = nlohmann::json::object(),
                                        std::shared_ptr<shell::Window> window = nullptr);
// Dispatches and waits for the answer (generously: the machine may be loaded); checks that the
// answer came once, from a thread other than the caller's.
Answer call_command(shell::ShellState& state, const std::string& name, nlohmann::json args = nlohmann::json::object(),
                    std::shared_ptr<shell::Window> window = nullptr);

// Polls until the condition holds or the limit passes.
using x::eventually;

}  // namespace dh::test

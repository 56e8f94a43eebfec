#pragma once
// Helpers of the engine tests: a sink that records every event, and an engine built under a
// sandbox folder with a payload folder of its own.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "support/scratch.hpp"

namespace dh::test {

struct SeenEvent {
  std::string name;
  nlohmann::json payload;
};

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view name, nlohmann::json payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), std::move(payload)});
    }
    cv_.notify_all();
  }
  std::vector<SeenEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<nlohmann::json> payloads(std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SeenEvent> events_;
};

inline PayloadSource payload_dir(const std::filesystem::path& p) { return PayloadSource{PayloadSource::Dir{p}}; }

}  // namespace dh::test

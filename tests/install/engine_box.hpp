#pragma once
// An engine under a sandbox folder with a recording sink, for the keys phase, launch and import tests.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/engine_support.hpp"
#include "support/scratch.hpp"

namespace dh::test {

// A key target of the format with every other field at its default.
inline KeyStoreTarget key_target(std::string format, bool elevated = false, std::vector<std::string> after_write = {}) {
  KeyStoreTarget t;
  t.format = std::move(format);
  t.elevated = elevated;
  t.after_write = std::move(after_write);
  return t;
}

struct EngineBox {
  ScratchDir sandbox;
  ScopedEnv sandbox_env{"OSTRAVANE_SANDBOX", sandbox.path().string()};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  // The embedded manifest with no launch paths and no key targets, to be filled by the test.
  static Manifest bare_manifest() {
    Manifest m = Manifest::embedded();
    m.launch = Launch{};
    m.keys.stores.clear();
    return m;
  }
  std::shared_ptr<Engine> make(Manifest m, bool terminal = false) {
    return Engine::create(std::move(m), payload_dir(sandbox / "payload"), sink, terminal);
  }
  // The texts of the "engine:log" events, with their level and component.
  std::vector<nlohmann::json> logs() const { return sink->payloads("engine:log"); }
};

}  // namespace dh::test

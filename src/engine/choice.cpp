// What the window's page chose and saved, for a page that is loaded again.
#include "engine/engine.hpp"

namespace dh {

using nlohmann::json;

// Both values are replaced together, so a call without a folder also drops the one saved earlier.
void Engine::remember_choice(std::vector<std::string> ids, std::optional<std::string> models_dir) {
  page_choice_.with([&](PageChoice& c) {
    c.ids = std::move(ids);
    c.models_dir = std::move(models_dir);
  });
}

// A count of zero still makes a record: page_choice asks whether a count is set, not how large it
// is.
void Engine::remember_keys(std::size_t sealed, bool deferred) {
  page_choice_.with([&](PageChoice& c) {
    c.keys_sealed = sealed;
    c.keys_deferred = deferred;
  });
}

void Engine::remember_mission(std::string text, std::string window, bool will_queue) {
  page_choice_.with([&](PageChoice& c) {
    // A new mission is not the one the runtime took.
    if (c.mission != text) c.mission_queued = nullptr;
    // Only after the comparison above, which needs the old text; saving the same text again keeps
    // its milestone.
    c.mission = std::move(text);
    c.mission_window = std::move(window);
    c.mission_will_queue = will_queue;
  });
}

void Engine::remember_mission_queued(const json& milestone) {
  page_choice_.with([&](PageChoice& c) { c.mission_queued = milestone; });
}

std::optional<json> Engine::page_choice() const {
  // One copy, so that the test and the keys below describe the same state.
  const PageChoice c = page_choice_.copy();
  // With nothing saved, the boot record leaves out "choice" altogether.
  if (!c.ids && !c.models_dir && !c.keys_sealed && !c.mission && c.mission_queued.is_null()) return std::nullopt;
  json j = json::object();
  // An empty selection is written as [], one never saved as null.
  j["ids"] = c.ids ? json(*c.ids) : json(nullptr);
  j["modelsDir"] = c.models_dir ? json(*c.models_dir) : json(nullptr);
  j["keys"] = c.keys_sealed ? json{{"count", *c.keys_sealed}, {"deferred", c.keys_deferred}} : json(nullptr);
  // A milestone without a saved text still gives an object, its "text" null.
  j["mission"] = c.mission || !c.mission_queued.is_null()
                     ? json{{"text", c.mission ? json(*c.mission) : json(nullptr)},
                            {"window", c.mission_window},
                            {"willQueue", c.mission_will_queue},
                            {"queued", c.mission_queued}}
                     : json(nullptr);
  return j;
}

}  // namespace dh

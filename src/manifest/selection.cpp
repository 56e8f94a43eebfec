#include "manifest/selection.hpp"

#include <algorithm>
#include <unordered_set>

namespace dh {

namespace {
constexpr int max_requires_depth = 32;

bool contains(const std::vector<std::string>& set, std::string_view id) {
  return std::find(set.begin(), set.end(), id) != set.end();
}
}  // namespace

const Component* find_component(const std::vector<Component>& components, std::string_view id) {
  for (const auto& c : components)
    if (c.id == id) return &c;
  return nullptr;
}

void Manifest::add_with_requires(const std::string& id, std::vector<std::string>& set, int depth) const {
  if (depth > max_requires_depth) return;
  if (contains(set, id)) return;
  const Component* c = find_component(components, id);
  if (!c) return;
  set.push_back(id);
  for (const auto& r : c->requires_) add_with_requires(r, set, depth + 1);
}

std::vector<std::string> Manifest::resolve_selection(std::span<const std::string> requested) const {
  std::vector<std::string> set;
  for (const auto& c : components)
    if (c.required) add_with_requires(c.id, set, 0);
  for (const auto& id : requested) add_with_requires(id, set, 0);

  const std::unordered_set<std::string_view> selected(set.begin(), set.end());
  std::unordered_set<std::string_view> emitted;
  struct Candidate {
    std::size_t index;
    const Component* c;
  };
  std::vector<Candidate> rest;
  for (std::size_t i = 0; i < components.size(); ++i)
    if (selected.contains(components[i].id)) rest.push_back({i, &components[i]});
  std::stable_sort(rest.begin(), rest.end(), [](const Candidate& a, const Candidate& b) {
    if (a.c->priority != b.c->priority) return a.c->priority < b.c->priority;
    return a.index < b.index;
  });

  std::vector<std::string> result;
  while (!rest.empty()) {
    auto ready = std::find_if(rest.begin(), rest.end(), [&](const Candidate& cand) {
      return std::all_of(cand.c->requires_.begin(), cand.c->requires_.end(),
                         [&](const std::string& r) { return emitted.contains(r) || !selected.contains(r); });
    });
    if (ready == rest.end()) ready = rest.begin();  // the rest wait on each other: take the first
    result.push_back(ready->c->id);
    emitted.insert(ready->c->id);
    rest.erase(ready);
  }
  return result;
}

}  // namespace dh

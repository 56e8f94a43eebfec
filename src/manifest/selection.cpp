#include "manifest/selection.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace dh {

namespace {
constexpr int max_requires_depth = 32;

// The selection set: its ids in insertion order, and the same ids for quick membership.
struct Selection {
  std::vector<std::string>& ids;
  std::unordered_set<std::string> members;

  explicit Selection(std::vector<std::string>& set) : ids(set), members(set.begin(), set.end()) {}
};

void add_with_requires(const ComponentIndex& index, const std::string& id, Selection& set, int depth) {
  if (depth > max_requires_depth) return;
  if (set.members.contains(id)) return;
  const Component* c = index.find(id);
  if (!c) return;
  set.ids.push_back(id);
  set.members.insert(id);
  for (const auto& r : c->requires_) add_with_requires(index, r, set, depth + 1);
}

}  // namespace

ComponentIndex::ComponentIndex(const std::vector<Component>& components) {
  first_.reserve(components.size());
  for (const auto& c : components) first_.emplace(c.id, &c);  // the first of an id stays
}

const Component* ComponentIndex::find(std::string_view id) const {
  auto it = first_.find(id);
  return it == first_.end() ? nullptr : it->second;
}

const Component* find_component(const std::vector<Component>& components, std::string_view id) {
  for (const auto& c : components)
    if (c.id == id) return &c;
  return nullptr;
}

void Manifest::add_with_requires(const std::string& id, std::vector<std::string>& set, int depth) const {
  Selection selection(set);
  dh::add_with_requires(ComponentIndex(components), id, selection, depth);
}

std::vector<std::string> Manifest::resolve_selection(std::span<const std::string> requested) const {
  const ComponentIndex index(components);
  std::vector<std::string> ids;
  Selection set(ids);
  for (const auto& c : components)
    if (c.required) dh::add_with_requires(index, c.id, set, 0);
  for (const auto& id : requested) dh::add_with_requires(index, id, set, 0);

  // Candidates in install preference: priority, then manifest order.
  std::vector<const Component*> sorted;
  for (const auto& c : components)
    if (set.members.contains(c.id)) sorted.push_back(&c);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Component* a, const Component* b) { return a->priority < b->priority; });

  // Each candidate waits for the distinct selected ids it requires until the first component of
  // such an id is emitted. Ready candidates and all remaining ones are kept by sorted position:
  // the first ready one goes, and when none is ready (they wait on each other) the first
  // remaining one does.
  std::vector<std::size_t> waiting(sorted.size(), 0);
  std::unordered_map<std::string_view, std::vector<std::size_t>> waiters;
  std::set<std::size_t> ready, remaining;
  for (std::size_t pos = 0; pos < sorted.size(); ++pos) {
    std::unordered_set<std::string_view> needs;
    for (const auto& r : sorted[pos]->requires_)
      if (set.members.contains(r) && needs.insert(r).second) waiters[r].push_back(pos);
    waiting[pos] = needs.size();
    remaining.insert(pos);
    if (waiting[pos] == 0) ready.insert(pos);
  }

  std::vector<std::string> result;
  result.reserve(sorted.size());
  std::unordered_set<std::string_view> emitted;
  while (!remaining.empty()) {
    const std::size_t pos = ready.empty() ? *remaining.begin() : *ready.begin();
    ready.erase(pos);
    remaining.erase(pos);
    const std::string& id = sorted[pos]->id;
    result.push_back(id);
    if (!emitted.insert(id).second) continue;
    if (auto it = waiters.find(id); it != waiters.end()) {
      for (std::size_t w : it->second)
        if (--waiting[w] == 0 && remaining.contains(w)) ready.insert(w);
    }
  }
  return result;
}

}  // namespace dh

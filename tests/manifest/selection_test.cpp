/*
 * Checks how a manifest turns requested ids into an install order. Required and requested
 * components are selected together with what they require, down to a depth limit. They go by
 * ascending priority, except that a component waits for its selected requirements until only
 * waiting ones are left. Hand-written tables pin the edge cases, a long chain tests scale, and
 * random manifests compare resolve_selection with a plain version of the same steps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

#include <fmt/format.h>

#include "manifest/selection.hpp"

namespace dh {
namespace {

// The tables fill this by position, as in {"a", 50, {"b"}, true}, so the order of the members
// matters.
struct C {
  std::string id;
  int priority = 50;
  std::vector<std::string> requires_ = {};
  bool required = false;
};

Manifest manifest_of(std::vector<C> cs) {
  Manifest m;
  for (auto& c : cs) {
    Component comp;
    comp.id = c.id;
    comp.name = c.id;
    comp.priority = c.priority;
    comp.requires_ = c.requires_;
    comp.required = c.required;
    m.components.push_back(std::move(comp));
  }
  return m;
}

using Ids = std::vector<std::string>;

// In "requirement before its dependent", asking for A and C pulls in B, and by priority they stand
// A 10, C 50, B 90. A waits for B, so C goes first, then B, then A. In the cycle row, once C is
// out, A and B wait for each other and the front one, A, goes.
TEST(Selection, ResolveTable) {
  struct Case {
    const char* name;
    std::vector<C> components;
    Ids requested;
    Ids expected;
  } cases[] = {
      {"nothing requested, nothing required", {{"a"}, {"b"}}, {}, {}},
      {"required component and its requirements come unasked",
       {{"a", 50, {"b"}, true}, {"b", 60}, {"c", 10}}, {}, {"b", "a"}},
      {"unknown and repeated ids", {{"a"}, {"b"}}, {"x", "b", "b"}, {"b"}},
      {"lower priority first", {{"a", 20}, {"b", 10}}, {"a", "b"}, {"b", "a"}},
      {"equal priority keeps manifest order", {{"a", 10}, {"b", 10}}, {"b", "a"}, {"a", "b"}},
      {"negative priority sorts first", {{"a", 0}, {"b", -5}}, {"a", "b"}, {"b", "a"}},
      {"requirement before its dependent", {{"A", 10, {"B"}}, {"B", 90}, {"C", 50}}, {"A", "C"}, {"C", "B", "A"}},
      {"a cycle waits, then its first member goes",
       {{"A", 10, {"B"}}, {"B", 20, {"A"}}, {"C", 30}}, {"A", "C"}, {"C", "A", "B"}},
      {"self-requirement moves behind everything that can go",
       {{"A", 10, {"A"}}, {"B", 20}, {"C", 30}}, {"A", "B", "C"}, {"B", "C", "A"}},
      {"unknown requirement delays nothing", {{"A", 10, {"nobody"}}, {"B", 20}}, {"A", "B"}, {"A", "B"}},
      {"unselected requirement is not installed nor waited for", {{"A", 10, {"B"}}, {"B", 5}}, {}, {}},
      {"duplicate ids: both listed, the first's requirements pull",
       {{"d", 30, {"r"}}, {"r", 40}, {"d", 10}}, {"d"}, {"d", "r", "d"}},
  };
  for (const auto& c : cases) {
    Manifest m = manifest_of(c.components);
    EXPECT_EQ(m.resolve_selection(c.requested), c.expected) << c.name;
  }
}

TEST(Selection, DuplicateIdWaitsOnItsOwnRequirements) {
  // The second "d" (priority 10) requires "r" itself; the first (priority 30) does not.
  Manifest m = manifest_of({{"d", 30}, {"r", 40}, {"d", 10, {"r"}}});
  // The priority-10 entry stands in front but waits for "r", so the other "d" goes, then "r", then
  // it. "r" is requested by name because the first "d", whose requirements are the ones pulled in,
  // has none.
  EXPECT_EQ(m.resolve_selection(Ids{"d", "r"}), (Ids{"d", "r", "d"}));
}

TEST(Selection, RequirementChainIsCutBelowDepth32) {
  std::vector<C> chain;
  for (int i = 0; i < 40; ++i) chain.push_back({fmt::format("c{}", i), 100 - i, {fmt::format("c{}", i + 1)}});
  Manifest m = manifest_of(chain);
  Ids got = m.resolve_selection(Ids{"c0"});
  Ids expected;
  for (int i = 32; i >= 0; --i) expected.push_back(fmt::format("c{}", i));  // c32 does not wait for c33
  EXPECT_EQ(got, expected);

  std::vector<std::string> set;
  // The third argument is the depth to start from: c0 enters at 30, c1 at 31 and c2 at 32, the
  // last depth allowed. Starting at 33 adds nothing, not even c0.
  m.add_with_requires("c0", set, 30);
  EXPECT_EQ(set, (Ids{"c0", "c1", "c2"}));
  set.clear();
  m.add_with_requires("c0", set, 33);
  EXPECT_TRUE(set.empty());
}

// A feed may list many components. A chain in which every component waits for the next is the
// worst order for a rescan at every step (bench/selection times it).
TEST(Selection, TwentyThousandRequiredComponentsInAChain) {
  constexpr int n = 20'000;
  std::vector<C> chain;
  // All are marked required because from c0 alone the depth limit would stop at c32. The last one
  // requires c20000, which does not exist and so delays nothing. Priority runs against the chain:
  // c0 sorts first but goes last.
  for (int i = 0; i < n; ++i) chain.push_back({fmt::format("c{}", i), i, {fmt::format("c{}", i + 1)}, true});
  Manifest m = manifest_of(chain);
  Ids got = m.resolve_selection(Ids{"c5", "c0"});
  ASSERT_EQ(got.size(), std::size_t{n});
  for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], fmt::format("c{}", n - 1 - i));
}

// The rule's steps written out as they read, one rescan per emitted component.
Ids resolve_step_by_step(const Manifest& m, const Ids& requested) {
  Ids set;
  for (const auto& c : m.components)
    if (c.required) m.add_with_requires(c.id, set, 0);
  for (const auto& id : requested) m.add_with_requires(id, set, 0);
  auto in = [](const Ids& list, const std::string& id) { return std::find(list.begin(), list.end(), id) != list.end(); };
  std::vector<std::size_t> rest;
  for (std::size_t i = 0; i < m.components.size(); ++i)
    if (in(set, m.components[i].id)) rest.push_back(i);
  // The sort must be stable, so that equal priorities keep manifest order.
  std::stable_sort(rest.begin(), rest.end(),
                   [&](std::size_t a, std::size_t b) { return m.components[a].priority < m.components[b].priority; });
  Ids result;
  while (!rest.empty()) {
    // Searches from the front again for the first component that nothing holds up. A requirement
    // holds it up only while its id is selected and not yet in the result, so an unknown id never
    // does, and one emitted entry is enough for a duplicated id.
    auto pick = std::find_if(rest.begin(), rest.end(), [&](std::size_t i) {
      for (const auto& r : m.components[i].requires_)
        if (!in(result, r) && in(set, r)) return false;
      return true;
    });
    // Everything left is held up, by a cycle or by itself, so the front one goes anyway. Without
    // this, erase would be given the end iterator.
    if (pick == rest.end()) pick = rest.begin();
    result.push_back(m.components[*pick].id);
    rest.erase(pick);
  }
  return result;
}

TEST(Selection, SameOrderAsTheStepsOnRandomManifests) {
  // The seed is fixed and the standard defines the generator's sequence, so a failing round number
  // is enough to find its manifest again.
  std::mt19937 random(16);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 400; ++round) {
    // Few ids for many components: duplicates, cycles, self-requirements and unknown ids abound.
    const int ids = 2 + pick(8);
    std::vector<C> cs;
    for (int k = 0, n = 1 + pick(12); k < n; ++k) {
      C c{fmt::format("i{}", pick(ids)), pick(4) * 10 - 10};
      // With ids at 2, components are named i0 or i1 but requirements run up to i3, so i2 and i3
      // are unknown.
      for (int r = 0, nr = pick(4); r < nr; ++r) c.requires_.push_back(fmt::format("i{}", pick(ids + 2)));
      c.required = pick(4) == 0;
      cs.push_back(c);
    }
    Ids requested;
    for (int r = 0, nr = pick(4); r < nr; ++r) requested.push_back(fmt::format("i{}", pick(ids + 1)));
    Manifest m = manifest_of(cs);
    ASSERT_EQ(m.resolve_selection(requested), resolve_step_by_step(m, requested)) << "round " << round;
  }
}

TEST(Selection, FindComponentTakesTheFirst) {
  Manifest m = manifest_of({{"a", 1}, {"a", 2}});
  ASSERT_NE(find_component(m.components, "a"), nullptr);
  EXPECT_EQ(find_component(m.components, "a")->priority, 1);
  EXPECT_EQ(find_component(m.components, "A"), nullptr);
  EXPECT_EQ(find_component(m.components, "a "), nullptr);
}

TEST(Selection, DefaultManifest) {
  Manifest m = Manifest::embedded();
  EXPECT_EQ(m.resolve_selection(Ids{}), (Ids{"duskharbor"}));
  // The order of the request has no say in the result. The ids come from the embedded manifest, so
  // a change there can change this list.
  EXPECT_EQ(m.resolve_selection(Ids{"voice-pack", "workhorse-8b", "starter-brain"}),
            (Ids{"duskharbor", "starter-brain", "workhorse-8b", "voice-pack"}));
}

}  // namespace
}  // namespace dh

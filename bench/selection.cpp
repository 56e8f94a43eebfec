// bench/selection [N ...]
// Times the selection rule over a feed of N required components, each waiting for the next (the
// worst order for a rescan at every step), and prints one line per N: "N components: X ms".
// Doubling N should roughly double the time; a quadratic rule quadruples it.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "manifest/manifest.hpp"
#include "sizes.hpp"

namespace {

dh::Manifest chain_of(int n) {
  dh::Manifest m;
  m.components.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    dh::Component c;
    c.id = fmt::format("c{}", i);
    c.name = c.id;
    c.priority = i;
    c.required = true;
    if (i + 1 < n) c.requires_ = {fmt::format("c{}", i + 1)};
    m.components.push_back(std::move(c));
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const auto sizes = bench::sizes_from_args(argc, argv, "usage: selection [N ...]\n", {5'000, 10'000, 20'000, 40'000});
  if (!sizes) return 2;
  for (int n : *sizes) {
    dh::Manifest m = chain_of(n);
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<std::string> asked{"c0"};
    auto order = m.resolve_selection(asked);
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (order.size() != static_cast<std::size_t>(n)) {
      std::fprintf(stderr, "%d components: %zu in the order\n", n, order.size());
      return 1;
    }
    std::printf("%d components: %.1f ms\n", n, took);
  }
  return 0;
}

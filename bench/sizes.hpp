#pragma once
// The sizes a benchmark program is run for: whole numbers above 0 from its arguments, or its
// defaults when it has none; none at all (after a usage line on standard error) when one is not.
#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

namespace bench {

inline std::optional<std::vector<int>> sizes_from_args(int argc, char** argv, const char* usage,
                                                       std::vector<int> defaults) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    int n = 0;
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
    if (ec != std::errc() || end != arg.data() + arg.size() || n <= 0) {
      std::fputs(usage, stderr);
      return std::nullopt;
    }
    sizes.push_back(n);
  }
  return sizes.empty() ? defaults : sizes;
}

}  // namespace bench

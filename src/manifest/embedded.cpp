#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "manifest/manifest.hpp"

// Written by the build from default_manifest.json after the build's checker has read it.
extern "C" const unsigned char dh_default_manifest_bytes[];
extern "C" const std::size_t dh_default_manifest_size;

namespace dh {

Manifest Manifest::embedded() {
  std::string_view text(reinterpret_cast<const char*>(dh_default_manifest_bytes), dh_default_manifest_size);
  auto m = from_json(text);
  if (!m) {
    std::fprintf(stderr, "embedded manifest is validated at build time: %s\n", m.error().c_str());
    std::fflush(stderr);
    std::abort();
  }
  return std::move(*m);
}

}  // namespace dh

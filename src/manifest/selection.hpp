#pragma once
// The selection rule: which components a request brings in and in which order they install.
// `find_component`, `Manifest::add_with_requires` and `Manifest::resolve_selection` are declared
// with the records in manifest.hpp; this header is the name to include for them.
#include <string_view>
#include <unordered_map>
#include <vector>

#include "manifest/manifest.hpp"

namespace dh {

// Finds components by id in constant time, as `find_component` does (the first of an id), for
// callers that look up many ids. It points into the list it was built from, which must outlive it
// unchanged.
class ComponentIndex {
 public:
  explicit ComponentIndex(const std::vector<Component>& components);
  const Component* find(std::string_view id) const;

 private:
  std::unordered_map<std::string_view, const Component*> first_;
};

}  // namespace dh

#pragma once
// Lines an operation hands back for the log besides its result: what it found and mended on the
// way (a file made private, an unreadable file kept aside).
#include <string>
#include <vector>

#include <fmt/format.h>

namespace dh {

struct Note {
  bool warning = false;  // something was off; nothing was lost
  std::string text;
};

using Notes = std::vector<Note>;

// A file of keys that others could read was replaced by one of its owner's alone.
inline Note made_private(const std::string& path) {
  return Note{false, fmt::format("{} was readable by other users; now only its owner may read it", path)};
}

}  // namespace dh

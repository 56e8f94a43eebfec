#pragma once
// Lines an operation hands back for the log besides its result: what it found and mended on the
// way (a file made private, an unreadable file kept aside).
#include <string>
#include <vector>

namespace dh {

struct Note {
  bool warning = false;  // something was off; nothing was lost
  std::string text;
};

using Notes = std::vector<Note>;

}  // namespace dh

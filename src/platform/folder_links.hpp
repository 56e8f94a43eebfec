#pragma once
// The links inside a folder, each resolved from where it stands: through the folder's own links,
// never through one that leads out of it, and without following anything while looking.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_error.hpp"

namespace dh::platform {

// How far the walk goes before it gives up.
struct LinkWalkLimits {
  unsigned depth = 64;                // levels of folders below the top
  std::uint64_t entries = 200'000;    // names looked at
  unsigned hops = 40;                 // links followed while resolving one link
  std::uint64_t steps = 4'000'000;    // path components resolved in all
};

// A link that may not stay.
struct StrayLink {
  enum class Why {
    leads_out,  // to a place outside the folder, or to an absolute path
    hard_link,  // a second name of a link
    hops,       // passes through more links than the limit (a loop, say)
  };
  std::string name;    // relative to the folder, with "/" between components
  std::string target;  // the link's own text
  Why why = Why::leads_out;
  std::optional<OsError> kept;  // the system refused to remove it
};

struct LinkWalk {
  // Removed (or, with `kept`, found and not removable), in walk order: the names of a folder in
  // byte order, a folder's own entries before those of its subfolders.
  std::vector<StrayLink> stray;
  // Why the walk ended early, when it did; the links it had not reached were not checked.
  enum class Stop { none, entries, depth, steps, failed } stop = Stop::none;
  std::string stop_at;  // the folder (relative) it stopped in
  OsError error;        // for Stop::failed
};

// Walks `folder` (links on the way to it followed, the folder itself counts; never a link inside
// it) and removes every link that leads outside it, every hard link to a link and every link that
// passes through more than `limits.hops` links. A folder inside that cannot be read is passed over.
LinkWalk remove_stray_links(const std::filesystem::path& folder, const LinkWalkLimits& limits = {});

}  // namespace dh::platform

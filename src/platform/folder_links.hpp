#pragma once
// The links an archive left in a folder, each resolved from where it stands: through every link
// of the folder on the way (the archive's own and any that were there before), never through one
// that leads out of it, and without following anything while looking. Only entries the archive
// made are judged or removed; what stood in the folder before is left as it is.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/folder_names.hpp"
#include "platform/os_error.hpp"

namespace dh::platform {

// How far a check goes before it gives up.
struct LinkWalkLimits {
  unsigned depth = 64;              // levels of folders below the top an entry may lie at
  std::uint64_t entries = 200'000;  // entries of one archive
  unsigned hops = 40;               // links followed while resolving one link
  std::uint64_t steps = 4'000'000;  // path components resolved in all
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

// What stood at each of a set of names below a folder (which entry, by device, inode and change
// time), so that the entries made since can be told from those that were there.
class NamesBefore {
 public:
  struct Identity {
    std::uint64_t device = 0, inode = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  // Looks at every name (relative, "/" between components) below `top`, never through a link.
  static NamesBefore note(const Folder& top, const std::vector<std::string>& names);
  // The entry now at `name`, with status `now`, was made since the names were noted.
  bool made_since(const std::string& name, const FileStatus& now) const;

 private:
  std::unordered_map<std::string, Identity> seen_;
};

struct LinkCheck {
  // Removed (or, with `kept`, found and not removable): the shallowest first, each level in the
  // order of the names given.
  std::vector<StrayLink> stray;
  // Why the check ended early, when it did; the links it had not reached were not judged.
  enum class Stop {
    none,
    steps,       // more path components to resolve than the limit allows
    unreadable,  // a folder on the way to a name cannot be entered or looked into
  } stop = Stop::none;
  std::string stop_at;  // the entry it stopped at; for `unreadable`, that folder
  OsError error;        // for `unreadable`, the system's error
};

// Judges the entries at `names` below `top` that were made since `before`: a link that leads
// outside `top` (an absolute one included), a second name of a link and a link that passes
// through more than `limits.hops` links are removed.
LinkCheck check_made_links(const Folder& top, const std::vector<std::string>& names, const NamesBefore& before,
                           const LinkWalkLimits& limits = {});

// Removes the entries at `names` below `top` that were made since `before`, the deepest first; a
// folder only when it is empty by then. Failures are ignored.
void remove_made(const Folder& top, const std::vector<std::string>& names, const NamesBefore& before);

}  // namespace dh::platform

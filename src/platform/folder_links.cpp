#include "platform/folder_links.hpp"

#include "platform/fd_io.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string_view>
#include <utility>

namespace dh::platform {

namespace {

using fd_io::open_at;

std::optional<std::string> read_link(int dir, const std::string& name) {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlinkat(dir, name.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// The folders from the top down to the one that holds a name, opened one component at a time and
// never through a link; kept open from one name to the next, so names of one folder cost one look.
class Chain {
 public:
  explicit Chain(const Folder& top) : top_(top.fd()) {}
  ~Chain() {
    for (int fd : owned_) ::close(fd);
  }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // Reaches the folder `folders` (components below the top); false when one of them is not a
  // folder there, or cannot be entered (error() then says why, and blocked() how far it got).
  bool reach(const std::vector<std::string>& folders) {
    error_ = 0;
    std::size_t common = 0;
    while (common < names_.size() && common < folders.size() && names_[common] == folders[common]) ++common;
    while (names_.size() > common) {
      ::close(owned_.back());
      owned_.pop_back();
      names_.pop_back();
    }
    for (std::size_t i = common; i < folders.size(); ++i) {
      const int fd = open_at(here(), folders[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        error_ = errno;
        return false;
      }
      owned_.push_back(fd);
      names_.push_back(folders[i]);
    }
    return true;
  }
  int here() const { return owned_.empty() ? top_ : owned_.back(); }
  // The system's error of the last reach that failed; 0 when a component was no folder (or none).
  int error() const { return (error_ == ENOENT || error_ == ENOTDIR || error_ == ELOOP) ? 0 : error_; }
  // The folders reached, "/" between them: where a failed reach stopped.
  std::string reached() const {
    std::string out;
    for (const std::string& n : names_) out += (out.empty() ? "" : "/") + n;
    return out;
  }
  std::vector<int> fds() const {
    std::vector<int> out{top_};
    out.insert(out.end(), owned_.begin(), owned_.end());
    return out;
  }

 private:
  int top_;
  std::vector<int> owned_;
  std::vector<std::string> names_;
  int error_ = 0;
};

// The folder below `reached` that a failed reach toward `folders` could not enter.
std::string blocked_folder(const std::string& reached, const std::vector<std::string>& folders) {
  std::size_t depth = reached.empty() ? 0 : static_cast<std::size_t>(std::count(reached.begin(), reached.end(), '/')) + 1;
  std::string out = reached;
  if (depth < folders.size()) out += (out.empty() ? "" : "/") + folders[depth];
  return out;
}

NamesBefore::Identity identity_of(const FileStatus& st) {
  // A folder gains entries (and a new change time) from the archive itself; it is the same folder.
  return {st.device, st.inode, st.kind == FileStatus::Kind::folder ? 0 : st.changed_ns};
}

// The deepest a resolution may open folders.
constexpr std::size_t resolve_depth = 256;

class Resolver {
 public:
  enum class Outcome { inside, outside, hops, steps };
  explicit Resolver(const LinkWalkLimits& limits) : limits_(limits) {}

  // Where `target`, read in the last folder of `chain`, leads. Each component is looked up in the
  // folder reached so far without following anything; a link met is read and its text resolved
  // in its place. A component that is not there (or no folder) is taken by name, so ".." after it
  // comes back; going above the top, or an absolute text, leads out.
  Outcome resolve(const std::vector<int>& chain, const std::string& target) {
    if (target.starts_with('/')) return Outcome::outside;
    struct Level {
      int fd;  // -1: a name that is no folder here
      bool owned;
    };
    std::vector<Level> at;
    for (int fd : chain) at.push_back({fd, false});
    struct Closer {
      std::vector<Level>& levels;
      ~Closer() {
        for (const Level& l : levels)
          if (l.owned) ::close(l.fd);
      }
    } closer{at};
    std::deque<std::string> work;
    for (auto& p : fd_io::path_components(target)) work.push_back(std::move(p));
    unsigned hops = 0;
    while (!work.empty()) {
      if (++steps_ > limits_.steps) return Outcome::steps;
      const std::string part = std::move(work.front());
      work.pop_front();
      if (part == "..") {
        if (at.size() == 1) return Outcome::outside;
        if (at.back().owned) ::close(at.back().fd);
        at.pop_back();
        continue;
      }
      const int here = at.back().fd;
      struct stat st {};
      if (here < 0 || ::fstatat(here, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        at.push_back({-1, false});
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        if (++hops > limits_.hops) return Outcome::hops;
        auto text = read_link(here, part);
        if (!text || text->starts_with('/')) return Outcome::outside;
        auto more = fd_io::path_components(*text);
        work.insert(work.begin(), more.begin(), more.end());
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        at.push_back({-1, false});
        continue;
      }
      if (at.size() >= resolve_depth) return Outcome::steps;
      const int fd = open_at(here, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      at.push_back({fd, fd >= 0});
    }
    return Outcome::inside;
  }

 private:
  const LinkWalkLimits& limits_;
  std::uint64_t steps_ = 0;
};

FileStatus look_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return file_status_of(st);
}

}  // namespace

NamesBefore NamesBefore::note(const Folder& top, const std::vector<std::string>& names) {
  NamesBefore out;
  Chain chain(top);
  for (const std::string& name : names) {
    std::vector<std::string> parts = fd_io::path_components(name);
    if (parts.empty()) continue;
    const std::string last = parts.back();
    parts.pop_back();
    if (!chain.reach(parts)) continue;
    const FileStatus st = look_at(chain.here(), last);
    if (st.kind != FileStatus::Kind::missing) out.seen_[name] = identity_of(st);
  }
  return out;
}

bool NamesBefore::made_since(const std::string& name, const FileStatus& now) const {
  auto it = seen_.find(name);
  return it == seen_.end() || !(it->second == identity_of(now));
}

LinkCheck check_made_links(const Folder& top, const std::vector<std::string>& names, const NamesBefore& before,
                           const LinkWalkLimits& limits) {
  LinkCheck out;
  Chain chain(top);
  Resolver resolver(limits);
  // The shallowest first, each level in the order given: of two names of one link, the one
  // nearer the top is taken as the second name (and goes), the other is then judged as a link of
  // its own.
  std::vector<std::pair<std::size_t, const std::string*>> order;
  order.reserve(names.size());
  for (const std::string& name : names)
    order.emplace_back(static_cast<std::size_t>(std::count(name.begin(), name.end(), '/')), &name);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [depth, named] : order) {
    const std::string& name = *named;
    std::vector<std::string> parts = fd_io::path_components(name);
    if (parts.empty()) continue;
    const std::string last = parts.back();
    parts.pop_back();
    // A name whose folder is no folder here was not unpacked there; one that cannot be entered
    // cannot be judged, and ends the check naming it.
    if (!chain.reach(parts)) {
      if (chain.error() == 0) continue;
      out.stop = LinkCheck::Stop::unreadable;
      out.stop_at = blocked_folder(chain.reached(), parts);
      out.error = os_error(chain.error());
      return out;
    }
    const int dir = chain.here();
    struct stat st {};
    if (::fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) continue;
      out.stop = LinkCheck::Stop::unreadable;
      out.stop_at = chain.reached();
      out.error = os_error(err);
      return out;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (!before.made_since(name, file_status_of(st))) continue;
    auto target = read_link(dir, last);
    if (!target) continue;
    std::optional<StrayLink::Why> why;
    if (st.st_nlink > 1) {
      why = StrayLink::Why::hard_link;
    } else {
      switch (resolver.resolve(chain.fds(), *target)) {
        case Resolver::Outcome::inside: break;
        case Resolver::Outcome::outside: why = StrayLink::Why::leads_out; break;
        case Resolver::Outcome::hops: why = StrayLink::Why::hops; break;
        case Resolver::Outcome::steps:
          out.stop = LinkCheck::Stop::steps;
          out.stop_at = name;
          return out;
      }
    }
    if (!why) continue;
    StrayLink stray{name, *target, *why, std::nullopt};
    if (::unlinkat(dir, last.c_str(), 0) != 0) stray.kept = os_error(errno);
    out.stray.push_back(std::move(stray));
  }
  return out;
}

void remove_made(const Folder& top, const std::vector<std::string>& names, const NamesBefore& before) {
  std::vector<std::pair<std::vector<std::string>, std::string>> order;
  for (const std::string& name : names) {
    auto parts = fd_io::path_components(name);
    if (!parts.empty()) order.emplace_back(std::move(parts), name);
  }
  // The deepest first, so that a folder's entries go before the folder.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  const Owners owners = Owners::ours();
  Chain chain(top);
  // A folder the archive made without rights to enter it (its mode is the archive's) is opened
  // up first, the shallowest first, so that what lies in it can go.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    std::vector<std::string> parts = it->first;
    const std::string last = parts.back();
    parts.pop_back();
    if (!chain.reach(parts)) continue;
    const FileStatus st = look_at(chain.here(), last);
    if (st.kind != FileStatus::Kind::folder || !owners.has(st.uid) || !before.made_since(it->second, st)) continue;
    // Through a descriptor of the folder itself: whatever takes its name meanwhile is not touched.
    const int fd = open_at(chain.here(), last.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    const std::string handle = "/proc/self/fd/" + std::to_string(fd);
    (void)::chmod(handle.c_str(), 0700);
    ::close(fd);
  }
  for (auto& [parts, name] : order) {
    const std::string last = parts.back();
    parts.pop_back();
    if (!chain.reach(parts)) continue;
    const FileStatus st = look_at(chain.here(), last);
    if (st.kind == FileStatus::Kind::missing || !owners.has(st.uid) || !before.made_since(name, st)) continue;
    (void)::unlinkat(chain.here(), last.c_str(), st.kind == FileStatus::Kind::folder ? AT_REMOVEDIR : 0);
  }
}

}  // namespace dh::platform

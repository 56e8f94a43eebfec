#include "platform/folder_links.hpp"

#include "platform/fd_io.hpp"

#include <dirent.h>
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

// The components of a link's text, without empty ones and ".".
std::deque<std::string> components(std::string_view text) {
  std::deque<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::string_view part = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::optional<std::string> read_link(int dir, const std::string& name) {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlinkat(dir, name.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// The deepest a resolution may open folders.
constexpr std::size_t resolve_depth = 256;

class Walker {
 public:
  Walker(const LinkWalkLimits& limits, LinkWalk& out) : limits_(limits), out_(out) {}

  // Walks the folder open as `fd`, at `rel` ("" for the top); `chain` holds the open folders from
  // the top down to this one. False once the walk stops.
  bool walk(int fd, const std::string& rel, std::vector<int>& chain) {
    std::vector<std::pair<std::string, unsigned char>> names;
    if (!list(fd, names)) return true;  // unreadable: passed over
    std::sort(names.begin(), names.end());
    std::vector<std::string> folders;
    for (const auto& [name, type] : names) {
      if (++entries_ > limits_.entries) return stop(LinkWalk::Stop::entries, rel);
      // The listing's own word on the kind spares a look at every file; where the file system
      // gives none, the name is looked at.
      if (type == DT_DIR) {
        folders.push_back(name);
        continue;
      }
      if (type != DT_LNK && type != DT_UNKNOWN) continue;
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(name);
        continue;
      }
      if (!S_ISLNK(st.st_mode)) continue;
      auto target = read_link(fd, name);
      if (!target) continue;
      std::optional<StrayLink::Why> why;
      if (st.st_nlink > 1) {
        why = StrayLink::Why::hard_link;
      } else {
        auto outcome = resolve(chain, *target);
        if (outcome == Outcome::steps) return stop(LinkWalk::Stop::steps, rel);
        if (outcome == Outcome::depth) return stop(LinkWalk::Stop::depth, rel);
        if (outcome == Outcome::outside) why = StrayLink::Why::leads_out;
        if (outcome == Outcome::hops) why = StrayLink::Why::hops;
      }
      if (!why) continue;
      StrayLink stray{rel.empty() ? name : rel + "/" + name, *target, *why, std::nullopt};
      if (::unlinkat(fd, name.c_str(), 0) != 0) stray.kept = os_error(errno);
      out_.stray.push_back(std::move(stray));
    }
    for (const std::string& name : folders) {
      if (chain.size() > limits_.depth) return stop(LinkWalk::Stop::depth, rel);
      const int sub = open_at(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;  // unreadable, or no longer a folder
      chain.push_back(sub);
      const bool go_on = walk(sub, rel.empty() ? name : rel + "/" + name, chain);
      chain.pop_back();
      ::close(sub);
      if (!go_on) return false;
    }
    return true;
  }

 private:
  enum class Outcome { inside, outside, hops, steps, depth };

  bool stop(LinkWalk::Stop why, const std::string& rel) {
    out_.stop = why;
    out_.stop_at = rel;
    return false;
  }

  static bool list(int fd, std::vector<std::pair<std::string, unsigned char>>& names) {
    const int copy = open_at(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return false;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
      ::close(copy);
      return false;
    }
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name, e->d_type);
    }
    ::closedir(dir);
    return true;
  }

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
    std::deque<std::string> work = components(target);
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
        auto more = components(*text);
        work.insert(work.begin(), more.begin(), more.end());
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        at.push_back({-1, false});
        continue;
      }
      if (at.size() >= resolve_depth) return Outcome::depth;
      const int fd = open_at(here, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      at.push_back({fd, fd >= 0});
    }
    return Outcome::inside;
  }

  const LinkWalkLimits& limits_;
  LinkWalk& out_;
  std::uint64_t entries_ = 0, steps_ = 0;
};

}  // namespace

LinkWalk remove_stray_links(const std::filesystem::path& folder, const LinkWalkLimits& limits) {
  LinkWalk out;
  const int top = open_at(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) {
    out.stop = LinkWalk::Stop::failed;
    out.error = os_error(errno);
    return out;
  }
  std::vector<int> chain{top};
  Walker(limits, out).walk(top, "", chain);
  ::close(top);
  return out;
}

}  // namespace dh::platform

#include "platform/folder_names.hpp"

#include "platform/crypto.hpp"
#include "platform/fd_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>

#include <fmt/format.h>

namespace dh::platform {

namespace fs = std::filesystem;
using fd_io::open_at;

// ---------------------------------------------------------------------------------------------
// Owners

namespace {

std::optional<unsigned> parse_uid(std::string_view text) {
  unsigned long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v > UINT_MAX) return std::nullopt;
  return static_cast<unsigned>(v);
}

}  // namespace

Owners Owners::ours() {
  static const Owners computed = [] {
    Owners o;
    o = o.with(::geteuid());
    // Root started by sudo or pkexec acts for the user who asked: their entries are not another
    // user's to it. The elevation tools set these; nobody else can hand them to a root process.
    if (::geteuid() == 0) {
      for (const char* var : {"SUDO_UID", "PKEXEC_UID"}) {
        const char* v = std::getenv(var);
        if (v == nullptr) continue;
        if (auto uid = parse_uid(v)) o = o.with(*uid);
      }
    }
    return o;
  }();
  return computed;
}

Owners Owners::with(unsigned uid) const {
  Owners out = *this;
  if (out.has(uid) || out.count_ == out.uids_.size()) return out;
  out.uids_[out.count_++] = uid;
  return out;
}

bool Owners::has(unsigned uid) const {
  return std::find(uids_.begin(), uids_.begin() + static_cast<std::ptrdiff_t>(count_), uid) !=
         uids_.begin() + static_cast<std::ptrdiff_t>(count_);
}

std::optional<unsigned> owner_uid(std::string_view owner) {
  const std::string user(owner.substr(0, owner.find(':')));
  if (user.empty()) return std::nullopt;
  if (auto uid = parse_uid(user)) return uid;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return static_cast<unsigned>(found->pw_uid);
}

bool may_clear(const FileStatus& entry, const Owners& owners) {
  if (entry.kind == FileStatus::Kind::missing) return true;
  if (entry.kind == FileStatus::Kind::folder) return false;
  return owners.has(entry.uid);
}

bool private_file(const FileStatus& entry) { return entry.own_file() && (entry.mode & 07077) == 0; }

// ---------------------------------------------------------------------------------------------
// Errors

std::string FolderError::text(const fs::path& shown) const {
  std::string cause;
  switch (kind) {
    case Kind::foreign_link:
    case Kind::too_deep:
      cause = os.text;  // already a sentence naming `at`
      return cause;
    default: break;
  }
  if (at.empty() || at == shown) return os.text;
  return fmt::format("{}: {}", at.string(), os.text);
}

namespace {

FolderError folder_error(FolderError::Kind kind, fs::path at, int code) {
  return FolderError{kind, std::move(at), os_error(code)};
}

FolderError folder_error_of(fs::path at, int code) {
  using K = FolderError::Kind;
  K kind = K::other;
  if (code == ENOENT) kind = K::missing;
  else if (code == ENOTDIR) kind = K::not_folder;
  else if (code == EACCES || code == EPERM) kind = K::denied;
  else if (code == ELOOP) kind = K::too_deep;
  return folder_error(kind, std::move(at), code);
}

FolderError said(FolderError::Kind kind, fs::path at, std::string text, int code) {
  FolderError e{kind, std::move(at), OsError{code, std::move(text)}};
  return e;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Folder

struct Folder::Handle {
  int fd = -1;
  bool readable = false;  // opened for reading: the listing needs no second open
  explicit Handle(int f, bool r = false) : fd(f), readable(r) {}
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

namespace {

// The most links followed while one path is resolved, as the kernel's own limit.
constexpr unsigned max_hops = 40;

constexpr int folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// One descriptor per level from the start down, each closed when popped.
class FdStack {
 public:
  FdStack() = default;
  FdStack(const FdStack&) = delete;
  FdStack& operator=(const FdStack&) = delete;
  ~FdStack() { clear(); }
  void push(int fd) { fds_.push_back(fd); }
  int top() const { return fds_.back(); }
  std::size_t size() const { return fds_.size(); }
  void pop() {
    ::close(fds_.back());
    fds_.pop_back();
  }
  void clear() {
    while (!fds_.empty()) pop();
  }
  // Hands the top descriptor out; the rest are closed.
  int release_top() {
    const int fd = fds_.back();
    fds_.pop_back();
    clear();
    return fd;
  }

 private:
  std::vector<int> fds_;
};

std::optional<std::string> read_link_at(int dir, const char* name) {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlinkat(dir, name, buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// A link that its folder's owner made there and that is followed: the owner is one of ours, or
// the system (root's link in root's folder). The owner of a folder decides what its names mean;
// anyone else's link there may have been planted to lead a write elsewhere.
enum class LinkTrust { followed, foreign, foreign_folder };
LinkTrust trust_of(const struct stat& link, const struct stat& folder, const Owners& owners) {
  const bool owner_ok = owners.has(link.st_uid) || link.st_uid == 0;
  if (!owner_ok) return LinkTrust::foreign;
  if (link.st_uid != folder.st_uid) return LinkTrust::foreign_folder;
  return LinkTrust::followed;
}

FolderError link_refusal(LinkTrust trust, const fs::path& at) {
  const std::string text = trust == LinkTrust::foreign
                               ? fmt::format("{} is a link of another user, not followed", at.string())
                               : fmt::format("{} is a link in a folder of another user, not followed", at.string());
  return said(FolderError::Kind::foreign_link, at, text, ELOOP);
}

long try_openat2(int dir, const char* path, std::uint64_t flags, std::uint64_t resolve) {
  struct open_how how {};
  how.flags = flags;
  how.resolve = resolve;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// The component walk of a path, for Folder::open and the names it leads to.
struct FolderWalk {
  const Owners& owners;
  Folder::Make make;
  FdStack stack;
  fs::path shown;  // the path as far as it was walked, for the texts
  // The components left, each with whether it came from a link's text: those are never made
  // (a link that leads nowhere is not brought to life, as mkdir -p would not either).
  std::deque<std::pair<std::string, bool>> work;
  unsigned hops = 0;

  FolderWalk(const Owners& o, Folder::Make m) : owners(o), make(m) {}

  std::optional<FolderError> start(const fs::path& path) {
    const std::string text = path.string();
    const bool absolute = text.starts_with('/');
    const int fd = open_at(AT_FDCWD, absolute ? "/" : ".", folder_flags);
    if (fd < 0) return folder_error_of(absolute ? "/" : ".", errno);
    stack.push(fd);
    shown = absolute ? fs::path("/") : fs::path();
    for (auto& part : fd_io::path_components(text)) work.emplace_back(std::move(part), false);
    return std::nullopt;
  }

  // Continues with a link's text in place of the link, from the folder that holds it.
  std::optional<FolderError> follow(const std::string& text, const fs::path& at) {
    if (++hops > max_hops)
      return said(FolderError::Kind::too_deep, at,
                  fmt::format("{} passes through more than {} links", at.string(), max_hops), ELOOP);
    if (text.starts_with('/')) {
      stack.clear();
      const int fd = open_at(AT_FDCWD, "/", folder_flags);
      if (fd < 0) return folder_error_of("/", errno);
      stack.push(fd);
      shown = "/";
    }
    auto more = fd_io::path_components(text);
    for (auto it = more.rbegin(); it != more.rend(); ++it) work.emplace_front(std::move(*it), true);
    return std::nullopt;
  }

  // A link at `name` in the folder on top: followed (its text taken up) or refused.
  std::optional<FolderError> take_link(const std::string& name, const struct stat& st, const fs::path& at) {
    struct stat folder {};
    if (::fstat(stack.top(), &folder) != 0) return folder_error_of(at, errno);
    const LinkTrust trust = trust_of(st, folder, owners);
    if (trust != LinkTrust::followed) return link_refusal(trust, at);
    auto text = read_link_at(stack.top(), name.c_str());
    if (!text) return folder_error_of(at, errno != 0 ? errno : ENAMETOOLONG);
    return follow(*text, at);
  }

  // Walks every component left; the folder they lead to is on top.
  std::optional<FolderError> run() {
    while (!work.empty()) {
      const std::string part = std::move(work.front().first);
      const bool from_link = work.front().second;
      work.pop_front();
      if (part == "..") {
        if (stack.size() > 1) {
          stack.pop();
        } else {
          // Above where the walk began (a relative path that starts with ".."): the folder's
          // own parent, as the system has it.
          const int fd = open_at(stack.top(), "..", folder_flags);
          if (fd < 0) return folder_error_of(shown / "..", errno);
          stack.clear();
          stack.push(fd);
        }
        shown /= "..";
        continue;
      }
      const fs::path at = shown / part;
      bool made = false;
      bool entered = false;
      for (;;) {
        const int fd = open_at(stack.top(), part.c_str(), folder_flags | O_NOFOLLOW);
        if (fd >= 0) {
          stack.push(fd);
          entered = true;
          break;
        }
        const int err = errno;
        if (err == ENOENT && make == Folder::Make::yes && !made && !from_link) {
          made = true;
          if (::mkdirat(stack.top(), part.c_str(), 0777) == 0 || errno == EEXIST) continue;
          return folder_error_of(at, errno);
        }
        if (err == ENOTDIR || err == ELOOP) {
          struct stat st {};
          if (::fstatat(stack.top(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return folder_error_of(at, errno);
          if (S_ISLNK(st.st_mode)) {
            // The link's text takes its place, read from the folder that holds it.
            if (auto e = take_link(part, st, at)) return e;
            break;
          }
          if (S_ISDIR(st.st_mode)) continue;  // replaced meanwhile: looked at again
          return folder_error_of(at, ENOTDIR);
        }
        return folder_error_of(at, err);
      }
      if (entered) shown = at;
    }
    return std::nullopt;
  }
};

std::expected<Folder, FolderError> Folder::open(const fs::path& path, Make make, const Owners& owners) {
  const fs::path where = path.empty() ? fs::path(".") : path;
  // No link anywhere on the way, the usual case: one call resolves it all.
  const long fast = try_openat2(AT_FDCWD, where.c_str(), folder_flags, RESOLVE_NO_SYMLINKS);
  if (fast >= 0) return Folder(std::make_shared<const Handle>(static_cast<int>(fast)), path);
  if (errno == ENOENT && make == Make::no) return std::unexpected(folder_error_of(where, ENOENT));
  // A link on the way, a part to be made, or a system without openat2: part by part.
  FolderWalk walk(owners, make);
  if (auto e = walk.start(where)) return std::unexpected(*e);
  if (auto e = walk.run()) return std::unexpected(*e);
  return Folder(std::make_shared<const Handle>(walk.stack.release_top()), path);
}

std::expected<Folder, FolderError> Folder::below(const fs::path& relative, Make make) const {
  int at = fd();
  std::optional<int> owned;
  fs::path shown = path_;
  auto close_owned = [&] {
    if (owned) ::close(*owned);
    owned.reset();
  };
  for (const std::string& part : fd_io::path_components(relative.string())) {
    shown /= part;
    if (part == "..") {
      close_owned();
      return std::unexpected(folder_error(FolderError::Kind::other, shown, EINVAL));
    }
    bool made = false;
    int fd;
    for (;;) {
      fd = open_at(at, part.c_str(), folder_flags | O_NOFOLLOW);
      if (fd >= 0) break;
      const int err = errno;
      if (err == ENOENT && make == Make::yes && !made) {
        made = true;
        if (::mkdirat(at, part.c_str(), 0777) == 0 || errno == EEXIST) continue;
        const int e = errno;
        close_owned();
        return std::unexpected(folder_error_of(shown, e));
      }
      struct stat st {};
      if ((err == ENOTDIR || err == ELOOP) && ::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        close_owned();
        return std::unexpected(
            said(FolderError::Kind::foreign_link, shown, fmt::format("{} is a link, not followed", shown.string()), ELOOP));
      }
      close_owned();
      return std::unexpected(folder_error_of(shown, err));
    }
    close_owned();
    owned = fd;
    at = fd;
  }
  if (!owned) return *this;
  return Folder(std::make_shared<const Handle>(*owned), shown);
}

std::expected<Folder, FolderError> Folder::enter(std::string_view name, Make make, const Owners& owners) const {
  const std::string n(name);
  struct stat st {};
  if (::fstatat(fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    const fs::path at = path_ / n;
    struct stat folder {};
    if (::fstat(fd(), &folder) != 0) return std::unexpected(folder_error_of(at, errno));
    const LinkTrust trust = trust_of(st, folder, owners);
    if (trust != LinkTrust::followed) return std::unexpected(link_refusal(trust, at));
    auto text = read_link_at(fd(), n.c_str());
    if (!text) return std::unexpected(folder_error_of(at, errno != 0 ? errno : ENAMETOOLONG));
    // What it leads to is reached as any path is; nothing is made through a link.
    auto behind = Folder::open(text->starts_with('/') ? fs::path(*text) : path_ / *text, Make::no, owners);
    if (!behind) {
      // Named as entered, unless the refusal names a link of its own on the way.
      FolderError e = behind.error();
      if (e.kind != FolderError::Kind::foreign_link && e.kind != FolderError::Kind::too_deep) e.at = at;
      return std::unexpected(e);
    }
    return Folder(behind->handle_, at);
  }
  return below(n, make);
}

int Folder::fd() const { return handle_ ? handle_->fd : -1; }
int Folder::fd_or_cwd() const { return handle_ ? handle_->fd : AT_FDCWD; }

fs::path Folder::handle_path() const { return fmt::format("/proc/{}/fd/{}", ::getpid(), fd()); }

Result<FileStatus> Folder::status() const {
  struct stat st {};
  if (::fstat(fd(), &st) != 0) return fail(os_error_text(errno));
  return file_status_of(st);
}

FileStatus Folder::look(std::string_view name) const {
  struct stat st {};
  if (::fstatat(fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return file_status_of(st);
}

Result<File> Folder::open_file(std::string_view name, File::Mode mode, File::Take take, FileStatus* seen) const {
  // Take::any would follow a link at the name: the folder layer never does.
  return File::open_at(fd(), std::string(name).c_str(), mode, take == File::Take::any ? File::Take::regular : take, seen);
}

std::expected<File, OsError> Folder::create(std::string_view name, unsigned mode) const {
  // O_EXCL never opens an existing name, a link included. O_TRUNC does nothing to a file the
  // call creates; with it the call reads as the fresh, empty file it makes (to a trace, say).
  const int fd = open_at(fd_or_cwd(), std::string(name).c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(os_error(errno));
  return File::adopt(fd);
}

Result<void> Folder::remove(std::string_view name, const Owners& owners) const {
  const std::string n(name);
  const FileStatus entry = look(n);
  if (entry.kind == FileStatus::Kind::missing) return {};
  if (!may_clear(entry, owners)) return fail(entry.what());
  if (::unlinkat(fd(), n.c_str(), 0) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  return {};
}

Result<void> Folder::remove_seen(std::string_view name, const FileStatus& seen, const Owners& owners) const {
  const std::string n(name);
  const FileStatus entry = look(n);
  if (entry.kind == FileStatus::Kind::missing) return {};
  const bool same = entry.kind == seen.kind && entry.device == seen.device && entry.inode == seen.inode &&
                    entry.changed_ns == seen.changed_ns;
  if (!same) return fail("no longer the entry that was looked at");
  if (!may_clear(entry, owners)) return fail(entry.what());
  if (::unlinkat(fd(), n.c_str(), 0) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  return {};
}

namespace {

// Reads a folder's entries through the readable descriptor `fd` from its start.
std::expected<std::vector<Listed>, OsError> list_fd(int fd) {
  std::vector<Listed> out;
  alignas(8) char buf[32768];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return out;
    for (long pos = 0; pos < n;) {
      struct Dirent64 {
        std::uint64_t ino;
        std::int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* e = reinterpret_cast<const Dirent64*>(buf + pos);
      pos += e->reclen;
      const std::string_view name = e->name;
      if (name == "." || name == "..") continue;
      FileStatus::Kind kind = FileStatus::Kind::other;
      switch (e->type) {
        case DT_REG: kind = FileStatus::Kind::regular; break;
        case DT_DIR: kind = FileStatus::Kind::folder; break;
        case DT_LNK: kind = FileStatus::Kind::link; break;
        case DT_UNKNOWN: kind = FileStatus::Kind::missing; break;  // to be looked at
        default: break;
      }
      out.push_back(Listed{std::string(name), kind, e->ino});
    }
  }
}

}  // namespace

std::expected<std::vector<Listed>, OsError> Folder::list() const {
  int fd = -1;
  bool own = false;
  if (handle_ && handle_->readable) {
    fd = handle_->fd;
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(os_error(errno));
  } else {
    fd = open_at(this->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    own = true;
  }
  auto listed = list_fd(fd);
  if (own) ::close(fd);
  if (!listed) return listed;
  // Where the file system gives no kind, the name is looked at.
  for (Listed& e : *listed) {
    if (e.kind != FileStatus::Kind::missing) continue;
    const FileStatus st = look(e.name);
    e.kind = st.kind == FileStatus::Kind::missing ? FileStatus::Kind::other : st.kind;
  }
  return listed;
}

std::expected<FolderAndName, FolderError> open_parent(const fs::path& path, Folder::Make make, const Owners& owners) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path trimmed = text;
  const std::string name = trimmed.filename().string();
  if (name.empty() || name == "." || name == ".." || name == "/")
    return std::unexpected(folder_error(FolderError::Kind::other, path, EISDIR));
  fs::path parent = trimmed.parent_path();
  auto folder = Folder::open(parent.empty() ? fs::path(".") : parent, make, owners);
  if (!folder) return std::unexpected(folder.error());
  return FolderAndName{std::move(*folder), name};
}

std::expected<FolderAndName, FolderError> resolve_name(const fs::path& path, const Owners& owners) {
  auto at = open_parent(path, Folder::Make::no, owners);
  if (!at) return at;
  for (unsigned hops = 0;; ++hops) {
    struct stat st {};
    if (::fstatat(at->folder.fd(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return at;
    struct stat folder {};
    if (::fstat(at->folder.fd(), &folder) != 0 || trust_of(st, folder, owners) != LinkTrust::followed) return at;
    if (hops >= max_hops) return at;
    auto text = read_link_at(at->folder.fd(), at->name.c_str());
    if (!text) return at;
    const fs::path target = text->starts_with('/') ? fs::path(*text) : at->folder.path() / *text;
    auto next = open_parent(target, Folder::Make::no, owners);
    // One that leads nowhere is the name itself.
    if (!next) return at;
    if (next->folder.look(next->name).kind == FileStatus::Kind::missing) return at;
    at = std::move(next);
  }
}

// ---------------------------------------------------------------------------------------------
// Placed and sibling files

namespace {

constexpr const char* replaced_text = "another file took the place of the one written";

// The entry at `name` is that file (a link there never is).
bool stands_at(int dir, const char* name, std::uint64_t device, std::uint64_t inode) {
  struct stat named {};
  return ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(named.st_mode) &&
         static_cast<std::uint64_t>(named.st_dev) == device && static_cast<std::uint64_t>(named.st_ino) == inode;
}

// Six letters or digits nobody can guess.
std::string random_tag() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Without the random source: still unique within this process, and the exclusive creation
    // refuses a name someone took.
    static std::atomic<unsigned long long> counter{0};
    unsigned long long mix = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                             (static_cast<unsigned long long>(::getpid()) << 32) ^ counter.fetch_add(0x9e3779b97f4a7c15ull);
    for (auto& b : bytes) {
      b = static_cast<unsigned char>(mix);
      mix = mix * 6364136223846793005ull + 1442695040888963407ull;
    }
  }
  std::string tag;
  for (unsigned char b : bytes) tag += alphabet[b % (sizeof alphabet - 1)];
  return tag;
}

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The process's umask, read once without changing it.
mode_t current_umask() {
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("Umask:")) continue;
      unsigned v = 0;
      std::string_view digits = line;
      digits.remove_prefix(6);
      while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 8);
      if (ec == std::errc()) return static_cast<mode_t>(v & 0777);
    }
    return static_cast<mode_t>(022);
  }();
  return mask;
}

// Renames `from` to `to` in `dir`; where nothing stood at `to` when it was looked at, nothing
// may have come there meanwhile either (RENAME_NOREPLACE).
int rename_in(int dir, const char* from, const char* to, bool was_missing) {
  if (was_missing) {
    if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
  }
  return ::renameat(dir, from, dir, to) == 0 ? 0 : errno;
}

}  // namespace

PlacedFile::PlacedFile(PlacedFile&& other) noexcept
    : fd_(other.fd_), dir_(std::move(other.dir_)), name_(std::move(other.name_)), device_(other.device_), inode_(other.inode_) {
  other.fd_ = -1;
}

PlacedFile& PlacedFile::operator=(PlacedFile&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(dir_, other.dir_);
  std::swap(name_, other.name_);
  std::swap(device_, other.device_);
  std::swap(inode_, other.inode_);
  return *this;
}

PlacedFile::~PlacedFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool PlacedFile::open() const {
  if (fd_ >= 0) return true;
  if (!dir_.is_open() || name_.empty()) return false;
  // O_NONBLOCK: whatever was put at the name meanwhile (a FIFO) must not hold the open.
  const int fd = open_at(dir_.fd(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != device_ ||
      static_cast<std::uint64_t>(st.st_ino) != inode_) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

std::optional<fs::path> PlacedFile::handle_path() const {
  if (!open()) return std::nullopt;
  return fmt::format("/proc/{}/fd/{}", ::getpid(), fd_);
}

void PlacedFile::set_mode(unsigned mode) const {
  if (open()) (void)::fchmod(fd_, static_cast<mode_t>(mode));
}

std::expected<SiblingFile, OsError> SiblingFile::create(const Folder& dir, std::string_view name,
                                                        std::optional<std::string_view> temporary, unsigned mode,
                                                        const Owners& owners) {
  if (!plain_name(name) || (temporary && !plain_name(*temporary))) return std::unexpected(os_error(EINVAL));
  SiblingFile out;
  out.dir_ = dir;
  out.name_ = name;
  out.owners_ = owners;
  // O_EXCL never opens an existing name, a link included.
  auto make = [&](const std::string& tmp) {
    out.fd_ = open_at(dir.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (out.fd_ < 0) return false;
    struct stat st {};
    (void)::fstat(out.fd_, &st);
    out.device_ = st.st_dev;
    out.inode_ = st.st_ino;
    out.temporary_ = tmp;
    out.pending_ = true;
    return true;
  };
  if (temporary) {
    const std::string fixed(*temporary);
    if (make(fixed)) return out;
    if (errno != EEXIST) return std::unexpected(os_error(errno));
    // Taken: cleared when what stands there is ours, else the file goes under a fresh name.
    if (dir.remove(fixed, owners) && dir.look(fixed).kind == FileStatus::Kind::missing) {
      if (make(fixed)) return out;
      if (errno != EEXIST) return std::unexpected(os_error(errno));
    }
  }
  const std::string stem = std::string(temporary.value_or(name)) + ".";
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (make(stem + random_tag())) {
      out.fresh_ = true;
      return out;
    }
    if (errno != EEXIST) return std::unexpected(os_error(errno));
  }
  return std::unexpected(os_error(EEXIST));
}

std::expected<SiblingFile, OsError> SiblingFile::create(const fs::path& target, std::optional<std::string_view> suffix,
                                                        unsigned mode) {
  auto at = open_parent(target);
  if (!at) return std::unexpected(OsError{at.error().os.code, at.error().text(target.parent_path())});
  std::optional<std::string> temporary;
  if (suffix) temporary = at->name + std::string(*suffix);
  return create(at->folder, at->name, temporary, mode);
}

SiblingFile::SiblingFile(SiblingFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      fd_(other.fd_),
      device_(other.device_),
      inode_(other.inode_),
      name_(std::move(other.name_)),
      temporary_(std::move(other.temporary_)),
      owners_(other.owners_),
      fresh_(other.fresh_),
      pending_(other.pending_) {
  other.fd_ = -1;
  other.fresh_ = other.pending_ = false;
}

SiblingFile& SiblingFile::operator=(SiblingFile&& other) noexcept {
  // What this held is cleaned up when `other` goes.
  std::swap(dir_, other.dir_);
  std::swap(fd_, other.fd_);
  std::swap(device_, other.device_);
  std::swap(inode_, other.inode_);
  std::swap(name_, other.name_);
  std::swap(temporary_, other.temporary_);
  std::swap(owners_, other.owners_);
  std::swap(fresh_, other.fresh_);
  std::swap(pending_, other.pending_);
  return *this;
}

SiblingFile::~SiblingFile() {
  // Only while the name still holds the file written: whatever took it meanwhile is not ours.
  if (fresh_ && pending_ && stands_at(dir_.fd(), temporary_.c_str(), device_, inode_))
    (void)::unlinkat(dir_.fd(), temporary_.c_str(), 0);
  if (fd_ >= 0) ::close(fd_);
}

Result<void> SiblingFile::write(std::string_view bytes) {
  if (int e = fd_io::write_all(fd_, bytes)) return fail(os_error_text(e));
  return {};
}

Result<void> SiblingFile::sync() {
  if (::fsync(fd_) != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> SiblingFile::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> SiblingFile::set_mode(unsigned mode) {
  if (fd_ < 0 || ::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return fail(os_error_text(fd_ < 0 ? EBADF : errno));
  return {};
}

void SiblingFile::abandon() {
  if (pending_ && stands_at(dir_.fd(), temporary_.c_str(), device_, inode_)) (void)::unlinkat(dir_.fd(), temporary_.c_str(), 0);
  pending_ = false;
  (void)close();
}

Result<PlacedFile> SiblingFile::commit() && {
  // In a folder others may write, the temporary's name may have been given to another file, and
  // the target's to another user's file: neither is renamed.
  if (!pending_ || !stands_at(dir_.fd(), temporary_.c_str(), device_, inode_)) return fail(replaced_text);
  const FileStatus there = dir_.look(name_);
  if (!may_clear(there, owners_)) return fail(there.what());
  if (int e = rename_in(dir_.fd(), temporary_.c_str(), name_.c_str(), there.kind == FileStatus::Kind::missing)) {
    // Something came to the name between the look and the rename: looked at once more.
    if (e == EEXIST) {
      const FileStatus now = dir_.look(name_);
      if (!may_clear(now, owners_)) return fail(now.what());
      if ((e = rename_in(dir_.fd(), temporary_.c_str(), name_.c_str(), false)) != 0) return fail(os_error_text(e));
    } else {
      return fail(os_error_text(e));
    }
  }
  fresh_ = pending_ = false;
  if (!stands_at(dir_.fd(), name_.c_str(), device_, inode_)) return fail(replaced_text);
  PlacedFile placed;
  placed.device_ = device_;
  placed.inode_ = inode_;
  placed.fd_ = std::exchange(fd_, -1);
  // Already let go of (see close): opened again by its name when needed.
  if (placed.fd_ < 0) {
    placed.dir_ = dir_;
    placed.name_ = name_;
  }
  return placed;
}

Result<void> replace_through_sibling(const Folder& dir, std::string_view name, std::string_view temporary,
                                     std::string_view bytes, Flush flush, unsigned mode) {
  auto made = SiblingFile::create(dir, name, temporary, mode);
  if (!made) return fail(made.error().text);
  Result<void> done = made->write(bytes);
  if (done && flush == Flush::yes) done = made->sync();
  // Closed before the rename, so that nothing is left to happen to the file once it is in place.
  if (done) done = made->close();
  if (done) {
    if (auto placed = std::move(*made).commit(); !placed) done = fail(placed.error());
  }
  if (!done) made->abandon();
  return done;
}

Result<void> replace_through_sibling(const fs::path& target, std::string_view suffix, std::string_view bytes,
                                     Flush flush, unsigned mode) {
  auto at = open_parent(target);
  if (!at) return fail(at.error().text(target.parent_path()));
  return replace_through_sibling(at->folder, at->name, at->name + std::string(suffix), bytes, flush, mode);
}

std::expected<PlacedFile, MoveRefusal> move_into_place(const FolderAndName& from, const FolderAndName& to,
                                                       const Owners& owners, const FileStatus* expected) {
  auto refuse = [](bool moved, std::string text, int code = 0) {
    return std::unexpected(MoveRefusal{moved, std::move(text), code});
  };
  // Looked at, not opened: a rename costs next to nothing, and so does this check.
  struct stat st {};
  if (::fstatat(from.folder.fd(), from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return refuse(false, os_error_text(errno), errno);
  if (!S_ISREG(st.st_mode)) return refuse(false, "not a regular file");
  if (expected != nullptr && !file_status_of(st).same_file(*expected)) {
    auto refused = refuse(false, "no longer the file that was checked");
    refused.error().not_expected = true;
    return refused;
  }
  // Moving a file takes it away from where it was: only ours may go.
  if (!owners.has(st.st_uid)) return refuse(false, "a file of another user");
  const FileStatus there = to.folder.look(to.name);
  if (!may_clear(there, owners)) return refuse(false, there.what());
  int err = 0;
  if (there.kind == FileStatus::Kind::missing &&
      ::renameat2(from.folder.fd(), from.name.c_str(), to.folder.fd(), to.name.c_str(), RENAME_NOREPLACE) == 0) {
    err = 0;
  } else {
    err = there.kind == FileStatus::Kind::missing ? errno : EINVAL;
    // Something came to the name meanwhile: it is looked at once more. A file system without
    // RENAME_NOREPLACE, or a name that held an entry of ours, takes the plain rename.
    if (err == EEXIST) {
      const FileStatus now = to.folder.look(to.name);
      if (!may_clear(now, owners)) return refuse(false, now.what());
    }
    if (err == EEXIST || err == EINVAL || err == ENOSYS)
      err = ::renameat(from.folder.fd(), from.name.c_str(), to.folder.fd(), to.name.c_str()) == 0 ? 0 : errno;
  }
  if (err != 0) return refuse(false, os_error_text(err), err);
  PlacedFile placed;
  placed.device_ = st.st_dev;
  placed.inode_ = st.st_ino;
  if (!stands_at(to.folder.fd(), to.name.c_str(), placed.device_, placed.inode_))
    return refuse(true, "another file took the place of the one moved");
  placed.dir_ = to.folder;
  placed.name_ = to.name;
  return placed;
}

// ---------------------------------------------------------------------------------------------
// Copies

bool same_digest(std::string_view a, std::string_view b) {
  auto trim = [](std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
  };
  a = trim(a);
  b = trim(b);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::expected<PlacedFile, CopyFailure> copy_into(File& in, const Folder& dir, std::string_view name,
                                                 const CopyOptions& options) {
  using Stage = CopyFailure::Stage;
  fs::path shown = dir / (options.temporary ? *options.temporary : std::string(name));
  auto failed = [&](Stage stage, std::string cause) {
    return std::unexpected(CopyFailure{stage, shown, std::move(cause)});
  };
  if (options.written) options.written->store(0);
  std::optional<Sha256> hash;
  if (options.sha256) hash.emplace();
  // Bytes not yet checked are nobody else's to read.
  auto out = SiblingFile::create(dir, name, options.temporary ? std::optional<std::string_view>(*options.temporary)
                                                              : std::nullopt,
                                 hash ? 0600 : options.mode, options.owners);
  if (!out) return failed(Stage::create, out.error().text);
  shown = out->temporary();
  // Not cleared first: only what a read filled is written, and a small file touches little of it.
  const auto buffer = std::make_unique_for_overwrite<char[]>(copy_buffer_size);
  for (;;) {
    // Fill the buffer as far as the file allows, so every chunk but the last is whole.
    std::size_t filled = 0;
    while (filled < copy_buffer_size) {
      auto n = in.read(std::span<char>(buffer.get() + filled, copy_buffer_size - filled));
      if (!n) return failed(Stage::read, n.error());
      if (*n == 0) break;
      filled += *n;
    }
    if (filled == 0) break;
    const std::string_view chunk(buffer.get(), filled);
    if (hash) hash->update(chunk);
    if (auto w = out->write(chunk); !w) return failed(Stage::write, w.error());
    if (options.written) options.written->fetch_add(filled);
    if (filled < copy_buffer_size) break;
  }
  if (hash) {
    const std::string digest = hash->finish_hex();
    if (!same_digest(digest, *options.sha256)) {
      out->abandon();
      return failed(Stage::digest, digest);
    }
    if (auto m = out->set_mode(options.mode & ~current_umask()); !m) return failed(Stage::write, m.error());
  }
  if (options.durable) {
    if (auto synced = out->sync(); !synced) return failed(Stage::write, synced.error());
  }
  auto placed = std::move(*out).commit();
  if (!placed) {
    // A copy that may not take its place there never will: nothing of it is left.
    out->abandon();
    return failed(Stage::finalize, placed.error());
  }
  return std::move(*placed);
}

// ---------------------------------------------------------------------------------------------
// Walks

namespace {

class Walker {
 public:
  explicit Walker(TreeVisitor& visitor) : visitor_(visitor) {}

  Result<void> walk(const Folder& folder, const std::string& relative, unsigned depth) {
    auto go_in = visitor_.enter(relative, folder);
    if (!go_in) return fail(go_in.error());
    if (!*go_in) return {};
    auto listed = folder.list();
    if (!listed) return fail(fmt::format("{}: {}", folder.path().string(), listed.error().text));
    for (const Listed& e : *listed) {
      const std::string rel = relative.empty() ? e.name : relative + "/" + e.name;
      if (e.kind != FileStatus::Kind::folder) {
        if (auto r = visitor_.entry(folder, rel, e); !r) return r;
        continue;
      }
      const fs::path shown = folder / e.name;
      if (depth + 1 > walk_depth_limit)
        return fail(fmt::format("{}: nested deeper than {} folders", shown.string(), walk_depth_limit));
      // Opened for reading at once, never through a link: one that took the folder's place
      // since the listing is no folder to walk.
      const int fd = open_at(folder.fd(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR) return fail(fmt::format("{}: no longer the folder that was listed", shown.string()));
        return fail(fmt::format("{}: {}", shown.string(), os_error_text(err)));
      }
      Folder sub = make_folder(fd, shown);
      if (auto r = walk(sub, rel, depth + 1); !r) return r;
    }
    return {};
  }

  static Folder make_folder(int fd, const fs::path& path);

 private:
  TreeVisitor& visitor_;
};

}  // namespace

// A folder opened for reading by the walk.
struct FolderMaker {
  static Folder make(int fd, const fs::path& path) {
    return Folder(std::make_shared<const Folder::Handle>(fd, true), path);
  }
};

namespace {
Folder Walker::make_folder(int fd, const fs::path& path) { return FolderMaker::make(fd, path); }
}  // namespace

Result<void> walk_tree(const Folder& top, TreeVisitor& visitor) { return Walker(visitor).walk(top, "", 0); }

}  // namespace dh::platform

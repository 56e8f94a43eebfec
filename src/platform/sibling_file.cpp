#include "platform/sibling_file.hpp"

#include "platform/fd_io.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

namespace dh::platform {

namespace {

using fd_io::open_at;

constexpr const char* replaced_text = "another file took the place of the one written";

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The entry at `name` is that file (a link there never is).
bool stands_at(int dir, const char* name, const FileIdentity& id) {
  struct stat named {};
  return ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(named.st_mode) && identity_of(named) == id;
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

// What stands at the temporary's name may go: a link or another entry that is neither a file nor
// a folder (whoever planted it), or a stale file of this user. A file of another user stays.
bool clear_name(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) return false;
  if (S_ISREG(st.st_mode) && st.st_uid != ::geteuid()) return false;
  return ::unlinkat(dir, name.c_str(), 0) == 0;
}

}  // namespace

PlacedFile::PlacedFile(PlacedFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), id_(other.id_) {
  other.fd_ = -1;
}

PlacedFile& PlacedFile::operator=(PlacedFile&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(path_, other.path_);
  std::swap(id_, other.id_);
  return *this;
}

PlacedFile::~PlacedFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool PlacedFile::open() const {
  if (fd_ >= 0) return true;
  if (path_.empty()) return false;
  // O_NONBLOCK: whatever was put at the name meanwhile (a FIFO) must not hold the open.
  const int fd = open_at(AT_FDCWD, path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || identity_of(st) != id_) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

std::optional<std::filesystem::path> PlacedFile::handle_path() const {
  if (!open()) return std::nullopt;
  return fmt::format("/proc/{}/fd/{}", ::getpid(), fd_);
}

void PlacedFile::set_mode(unsigned mode) const {
  if (open()) (void)::fchmod(fd_, static_cast<mode_t>(mode));
}

std::expected<SiblingFile, OsError> SiblingFile::create(const std::filesystem::path& target,
                                                        std::optional<std::string_view> suffix, unsigned mode) {
  std::optional<std::string> temporary;
  if (suffix) temporary = target.filename().string() + std::string(*suffix);
  return make_beside(target, std::move(temporary), mode);
}

std::expected<SiblingFile, OsError> SiblingFile::create_named(const std::filesystem::path& target,
                                                              std::string_view temporary, unsigned mode) {
  if (temporary.empty() || temporary.find('/') != std::string_view::npos) return std::unexpected(os_error(EINVAL));
  return make_beside(target, std::string(temporary), mode);
}

std::expected<SiblingFile, OsError> SiblingFile::make_beside(const std::filesystem::path& target,
                                                             std::optional<std::string> named, unsigned mode) {
  const std::filesystem::path folder = target.parent_path();
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return std::unexpected(os_error(EISDIR));
  SiblingFile out;
  // O_PATH: the folder is only a place to reach names from.
  out.dir_ = open_at(AT_FDCWD, folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (out.dir_ < 0) return std::unexpected(os_error(errno));
  out.name_ = name;
  // O_EXCL never opens an existing name, a link included.
  auto make = [&](const std::string& temporary) {
    out.fd_ = open_at(out.dir_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(mode));
    if (out.fd_ < 0) return false;
    struct stat st {};
    (void)::fstat(out.fd_, &st);
    out.id_ = identity_of(st);
    out.temporary_ = temporary;
    out.temporary_path_ = folder / temporary;
    out.pending_ = true;
    return true;
  };
  if (named) {
    if (make(*named)) return out;
    if (errno != EEXIST) return std::unexpected(os_error(errno));
    // Taken: cleared when what stands there may go, else the file goes under a fresh name.
    if (clear_name(out.dir_, *named)) {
      if (make(*named)) return out;
      if (errno != EEXIST) return std::unexpected(os_error(errno));
    }
  }
  const std::string stem = named.value_or(name) + ".";
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (make(stem + random_tag())) {
      out.fresh_ = true;
      return out;
    }
    if (errno != EEXIST) return std::unexpected(os_error(errno));
  }
  return std::unexpected(os_error(EEXIST));
}

SiblingFile::SiblingFile(SiblingFile&& other) noexcept
    : dir_(other.dir_),
      fd_(other.fd_),
      id_(other.id_),
      name_(std::move(other.name_)),
      temporary_(std::move(other.temporary_)),
      temporary_path_(std::move(other.temporary_path_)),
      fresh_(other.fresh_),
      pending_(other.pending_) {
  other.dir_ = other.fd_ = -1;
  other.fresh_ = other.pending_ = false;
}

SiblingFile& SiblingFile::operator=(SiblingFile&& other) noexcept {
  // What this held is cleaned up when `other` goes.
  std::swap(dir_, other.dir_);
  std::swap(fd_, other.fd_);
  std::swap(id_, other.id_);
  std::swap(name_, other.name_);
  std::swap(temporary_, other.temporary_);
  std::swap(temporary_path_, other.temporary_path_);
  std::swap(fresh_, other.fresh_);
  std::swap(pending_, other.pending_);
  return *this;
}

SiblingFile::~SiblingFile() {
  // Only while the name still holds the file written: whatever took it meanwhile is not ours.
  if (fresh_ && pending_ && stands_at(dir_, temporary_.c_str(), id_)) (void)::unlinkat(dir_, temporary_.c_str(), 0);
  if (fd_ >= 0) ::close(fd_);
  if (dir_ >= 0) ::close(dir_);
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

void SiblingFile::abandon() {
  if (pending_ && stands_at(dir_, temporary_.c_str(), id_)) (void)::unlinkat(dir_, temporary_.c_str(), 0);
  pending_ = false;
  (void)close();
}

Result<PlacedFile> SiblingFile::commit(Over over) && {
  // In a folder others may write, the temporary's name may have been given to another file, and
  // the target's to another user's file: neither is renamed.
  if (!pending_ || !stands_at(dir_, temporary_.c_str(), id_)) return fail(replaced_text);
  if (over == Over::not_theirs) {
    struct stat there {};
    if (::fstatat(dir_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(there.st_mode) &&
        there.st_uid != ::geteuid())
      return fail("a file of another user");
  }
  if (::renameat(dir_, temporary_.c_str(), dir_, name_.c_str()) != 0) return fail(os_error_text(errno));
  fresh_ = pending_ = false;
  if (!stands_at(dir_, name_.c_str(), id_)) return fail(replaced_text);
  PlacedFile placed;
  placed.id_ = id_;
  placed.fd_ = std::exchange(fd_, -1);
  // Already let go of (see close): opened again by its name when needed.
  if (placed.fd_ < 0) placed.path_ = temporary_path_.parent_path() / name_;
  return placed;
}

Result<void> replace_through_sibling(const std::filesystem::path& target, std::string_view suffix,
                                     std::string_view bytes, Flush flush) {
  auto made = SiblingFile::create(target, suffix, 0644);
  if (!made) return fail(made.error().text);
  Result<void> done = made->write(bytes);
  if (done && flush == Flush::yes) done = made->sync();
  // Closed before the rename, so that nothing is left to happen to the file once it is in place.
  if (done) done = made->close();
  if (done) {
    if (auto placed = std::move(*made).commit(SiblingFile::Over::not_theirs); !placed) done = fail(placed.error());
  }
  if (!done) made->abandon();
  return done;
}

std::expected<PlacedFile, MoveRefusal> move_into_place(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  auto refuse = [](bool moved, std::string text, int code = 0) {
    return std::unexpected(MoveRefusal{moved, std::move(text), code});
  };
  // Looked at, not opened: a rename costs next to nothing, and so does this check.
  struct stat st {};
  if (::fstatat(AT_FDCWD, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return refuse(false, os_error_text(errno), errno);
  if (!S_ISREG(st.st_mode)) return refuse(false, "not a regular file");
  if (::rename(from.c_str(), to.c_str()) != 0) return refuse(false, os_error_text(errno), errno);
  PlacedFile placed;
  placed.id_ = identity_of(st);
  if (!stands_at(AT_FDCWD, to.c_str(), placed.id_)) return refuse(true, "another file took the place of the one moved");
  placed.path_ = to;
  return placed;
}

}  // namespace dh::platform

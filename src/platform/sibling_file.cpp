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

using fd_io::Fd;
using fd_io::open_at;

constexpr const char* replaced_text = "another file took the place of the one written";

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The entry at `name` is the file open as `fd` (a link there never is).
bool stands_at(int dir, const std::string& name, int fd) {
  struct stat open_one {}, named {};
  return ::fstat(fd, &open_one) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(open_one, named);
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

PlacedFile::PlacedFile(PlacedFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

PlacedFile& PlacedFile::operator=(PlacedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

PlacedFile::~PlacedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path PlacedFile::handle_path() const { return fmt::format("/proc/{}/fd/{}", ::getpid(), fd_); }

void PlacedFile::set_mode(unsigned mode) const {
  if (fd_ >= 0) (void)::fchmod(fd_, static_cast<mode_t>(mode));
}

std::expected<SiblingFile, OsError> SiblingFile::create(const std::filesystem::path& target,
                                                        std::optional<std::string_view> suffix, unsigned mode) {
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
    out.temporary_ = temporary;
    out.temporary_path_ = folder / temporary;
    return true;
  };
  if (suffix) {
    const std::string temporary = name + std::string(*suffix);
    if (make(temporary)) return out;
    if (errno != EEXIST) return std::unexpected(os_error(errno));
    // Taken: cleared when what stands there may go, else the file goes under a fresh name.
    if (clear_name(out.dir_, temporary)) {
      if (make(temporary)) return out;
      if (errno != EEXIST) return std::unexpected(os_error(errno));
    }
  }
  const std::string stem = name + std::string(suffix.value_or("")) + ".";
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
      name_(std::move(other.name_)),
      temporary_(std::move(other.temporary_)),
      temporary_path_(std::move(other.temporary_path_)),
      fresh_(other.fresh_) {
  other.dir_ = other.fd_ = -1;
  other.fresh_ = false;
}

SiblingFile& SiblingFile::operator=(SiblingFile&& other) noexcept {
  // What this held is cleaned up when `other` goes.
  std::swap(dir_, other.dir_);
  std::swap(fd_, other.fd_);
  std::swap(name_, other.name_);
  std::swap(temporary_, other.temporary_);
  std::swap(temporary_path_, other.temporary_path_);
  std::swap(fresh_, other.fresh_);
  return *this;
}

SiblingFile::~SiblingFile() {
  // Only while the name still holds the file written: whatever took it meanwhile is not ours.
  if (fresh_ && fd_ >= 0 && stands_at(dir_, temporary_, fd_)) (void)::unlinkat(dir_, temporary_.c_str(), 0);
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

void SiblingFile::set_mode(unsigned mode) const { (void)::fchmod(fd_, static_cast<mode_t>(mode)); }

Result<PlacedFile> SiblingFile::commit() && {
  if (::renameat(dir_, temporary_.c_str(), dir_, name_.c_str()) != 0) return fail(os_error_text(errno));
  fresh_ = false;
  if (!stands_at(dir_, name_, fd_)) return fail(replaced_text);
  PlacedFile placed(fd_);
  fd_ = -1;
  return placed;
}

std::expected<PlacedFile, MoveRefusal> move_into_place(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  auto refuse = [](bool moved, std::string text) { return std::unexpected(MoveRefusal{moved, std::move(text)}); };
  // O_NONBLOCK: a FIFO planted at the name must not hold the open.
  Fd source{open_at(AT_FDCWD, from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (source.fd < 0) return refuse(false, os_error_text(errno));
  struct stat st {};
  if (::fstat(source.fd, &st) != 0) return refuse(false, os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return refuse(false, "not a regular file");
  const std::filesystem::path folder = to.parent_path();
  const std::string name = to.filename().string();
  Fd dir{open_at(AT_FDCWD, folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return refuse(false, os_error_text(errno));
  if (::renameat(AT_FDCWD, from.c_str(), dir.fd, name.c_str()) != 0) return refuse(false, os_error_text(errno));
  if (!stands_at(dir.fd, name, source.fd)) return refuse(true, "another file took the place of the one moved");
  PlacedFile placed(source.fd);
  source.fd = -1;
  return placed;
}

}  // namespace dh::platform

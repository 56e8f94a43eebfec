/*
 * Carries out file work through Linux descriptors, reporting failures as values made from errno. A
 * File owns one descriptor, with -1 for none, and its opens meet in File::open_at, which can judge
 * what it opened before handing it out. The path functions either go through File or hold a local
 * Fd that closes itself on early returns. Code that closes by hand first sets the owner's field to
 * -1, so that no destructor closes the same number again.
 */
#include "platform/files.hpp"

#include "platform/checked_files.hpp"
#include "platform/fd_io.hpp"
#include "platform/folder_names.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <system_error>

namespace dh::platform {

namespace {

using fd_io::Fd;
using fd_io::open_fd;
using fd_io::read_some;
using fd_io::write_all;

// Reads errno, so it must directly follow the failed call, before another call can overwrite it.
Result<void> last_error() { return fail(os_error_text(errno)); }

// Everything from the current position to the end; past `limit` bytes, EFBIG.
std::expected<std::string, OsError> read_rest(int fd, std::uint64_t limit = UINT64_MAX) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = read_some(fd, buf);
    if (!n) return std::unexpected(os_error(n.error()));
    if (*n == 0) return out;
    out.append(buf, *n);
    // Checked after the append, so exactly `limit` bytes still pass: with a limit of 10, 10 bytes
    // are returned and 11 give EFBIG.
    if (out.size() > limit) return std::unexpected(os_error(EFBIG));
  }
}

// Flushes to the disk and closes; the number of the first error, or 0.
int sync_close(Fd& f) {
  // The flush error is kept before close can overwrite errno, and the close runs even when the
  // flush failed.
  int err = ::fsync(f.fd) != 0 ? errno : 0;
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

Result<File> File::open(const std::filesystem::path& path, Mode mode, Take take, FileStatus* seen_out) {
  return open_at(AT_FDCWD, path.c_str(), mode, take, seen_out);
}

Result<File> File::open_at(int dir, const char* name, Mode mode, Take take, FileStatus* seen_out) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::Read: flags |= O_RDONLY; break;
    case Mode::CreateTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case Mode::Append: flags |= O_WRONLY | O_APPEND; break;
    case Mode::WriteExisting: flags |= O_WRONLY; break;
    case Mode::Create: flags |= O_WRONLY | O_CREAT; break;
    // O_TRUNC does nothing to a file the call creates; with it the call reads as the fresh,
    // empty file it makes (to a trace, say).
    case Mode::CreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_TRUNC; break;
  }
  // The open must change nothing before the status check below, so truncation is put off;
  // O_NONBLOCK keeps a FIFO from blocking the open.
  if (take != Take::any) {
    // Emptied below, once the file is known to be one that is taken.
    flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK;
  }
  // 0644 counts only when the call creates the file, and the umask can narrow it further.
  int fd = fd_io::open_at(dir, name, flags, 0644);
  if (fd < 0) {
    if (take != Take::any && errno == ELOOP) return fail("a symbolic link, not opened");
    return fail(os_error_text(errno));
  }
  // Owned from here on, so the refusals below close the descriptor on return.
  File file(fd);
  if (take != Take::any) {
    // Asks the descriptor, not the name: a rename after the open cannot make the check judge a
    // different file from the one returned.
    auto seen = file.status();
    if (!seen) return fail(seen.error());
    if (take == Take::own ? !seen->own_file() : seen->kind != FileStatus::Kind::regular)
      return fail(fmt::format("{}, not used", seen->what()));
    // O_NONBLOCK stays: it changes nothing for a regular file.
    if (seen_out != nullptr) *seen_out = *seen;
    // Makes up for the O_TRUNC removed above, now that the file has been accepted.
    if (mode == Mode::CreateTruncate)
      if (auto t = file.truncate_to(0); !t) return fail(t.error());
  }
  return file;
}

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  // Without this test, a move onto itself would close the descriptor and leave the object empty.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> File::read(std::span<char> buffer) {
  auto n = read_some(fd_, buffer);
  if (!n) return fail(os_error_text(n.error()));
  return *n;
}

Result<std::size_t> File::pread(std::span<char> buffer, std::uint64_t offset) {
  for (;;) {
    // One successful call is enough, so the count may be short before the end of the file; a
    // caller that needs the full buffer must loop.
    ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

Result<void> File::write(std::string_view bytes) {
  if (int e = write_all(fd_, bytes)) return fail(os_error_text(e));
  return {};
}

Result<void> File::pwrite(std::string_view bytes, std::uint64_t offset) {
  // A short write advances both text and offset: if 4 of 10 bytes go out at offset 100, the next
  // call writes 6 at 104.
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> File::sync() {
  // fdatasync also flushes metadata needed to read the data back, such as a new length, but can
  // leave out timestamps.
  if (::fdatasync(fd_) != 0) return last_error();
  return {};
}

Result<void> File::start_writeback(std::uint64_t offset, std::uint64_t length) {
  // The flag only starts the writes. A length of 0 means through to the end of the file, not an
  // empty range.
  if (::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) != 0)
    return last_error();
  return {};
}

Result<void> File::allocate(std::uint64_t length) {
  // fallocate rejects a length of zero with EINVAL, so this case goes straight to setting the
  // length.
  if (length == 0) return set_length(0);
  // fallocate(2) reserves extents without writing them; posix_fallocate would fall back to
  // writing zeros over the whole length where the file system cannot.
  int rc;
  do {
    // Mode 0 also lengthens a shorter file but never cuts a longer one; set_length below does
    // that, so allocate(40) on a 100-byte file leaves 40.
    rc = ::fallocate(fd_, 0, 0, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  // Only a lack of support is passed over; a full disk, for example, is returned as an error.
  if (rc != 0 && errno != EOPNOTSUPP && errno != ENOSYS) return last_error();
  return set_length(length);
}

Result<void> File::set_length(std::uint64_t length) {
  // A file already that long is left alone: a truncation on ext4 (even to the same length) marks
  // the file for a flush of what is written after it when it is closed, which costs a small file
  // (a lock, say) a wait for the disk's journal.
  if (struct stat st {}; ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == length)
    return {};
  // Also reached when fstat fails or the descriptor is no regular file; ftruncate then reports the
  // error.
  return truncate_to(length);
}

Result<void> File::truncate_to(std::uint64_t length) {
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_error();
  return {};
}

Result<std::uint64_t> File::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(os_error_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<bool> File::try_lock() {
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    // A lock held elsewhere is an ordinary answer, not an error, so callers must test the bool as
    // well as the Result.
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

Result<void> File::close() {
  int fd = fd_;
  fd_ = -1;
  // Linux has already released the descriptor when close reports EINTR; a retry could close a
  // number reused by another thread. A second close() finds -1 and succeeds.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

Result<std::uint64_t> file_length(const std::filesystem::path& path) {
  struct stat st {};
  // Follows links, so this is the target's length, unlike file_status, which describes the link
  // itself.
  if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

std::string FileStatus::what() const {
  switch (kind) {
    case Kind::missing: return "nothing";
    case Kind::link: return own ? "a symbolic link" : "a symbolic link of another user";
    case Kind::folder: return "a folder";
    case Kind::other: return own ? "not a regular file" : "an entry of another user that is no regular file";
    case Kind::regular: break;
  }
  // Ownership is tested before the link count, so another user's file with two names is reported
  // as another user's.
  if (!own) return "a file of another user";
  if (links != 1) return "a file with another name elsewhere";
  return "a file of this user";
}

FileStatus file_status_of(const struct ::stat& st) {
  FileStatus out;
  if (S_ISREG(st.st_mode)) {
    out.kind = FileStatus::Kind::regular;
  } else if (S_ISLNK(st.st_mode)) {
    out.kind = FileStatus::Kind::link;
  } else if (S_ISDIR(st.st_mode)) {
    out.kind = FileStatus::Kind::folder;
  } else {
    out.kind = FileStatus::Kind::other;
  }
  // The process's effective user, read once: it never changes while the installer runs.
  static const uid_t euid = ::geteuid();
  out.own = st.st_uid == euid;
  out.uid = st.st_uid;
  // Drops the file type bits: 0100644 becomes 0644.
  out.mode = st.st_mode & 07777;
  out.links = st.st_nlink;
  out.size = static_cast<std::uint64_t>(st.st_size);
  // st_blocks counts units of 512 bytes whatever the file system's block size, so 8 blocks are
  // 4096 bytes.
  out.allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
  out.device = st.st_dev;
  out.inode = st.st_ino;
  // Widened before multiplying so the product is computed in 64 bits; 2 s and 5 ns give
  // 2000000005.
  out.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return out;
}

FileStatus file_status(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return file_status_of(st);
}

Result<FileStatus> File::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(os_error_text(errno));
  return file_status_of(st);
}

bool file_exists(const std::filesystem::path& path) {
  struct stat st {};
  // A link whose target is gone gives false here, though file_status reports a link at that path.
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<std::string, OsError> read_file(const std::filesystem::path& path) {
  Fd f{open_fd(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(os_error(errno));
  return read_rest(f.fd);
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  auto f = File::open(path, File::Mode::CreateTruncate);
  if (!f) return fail(f.error());
  if (auto w = f->write(bytes); !w) return w;
  // Closed explicitly because an error that surfaces only at close would be lost in the
  // destructor.
  return f->close();
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  return replace_through_sibling(path, ".tmp", bytes, Flush::no);
}

std::expected<void, OsError> create_exclusive_file(const std::filesystem::path& path, std::string_view bytes,
                                                   unsigned mode, Flush flush) {
  // O_EXCL never opens an existing name, a link included.
  Fd f{open_fd(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode))};
  // The number is kept with the text, so a caller can tell a taken name (EEXIST) from other
  // failures.
  if (f.fd < 0) return std::unexpected(os_error(errno));
  // The umask may narrow the bits, never widen them.
  if (int e = write_all(f.fd, bytes)) return std::unexpected(os_error(e));
  // Both ways out close by hand to report a failed close, which Fd's destructor would ignore.
  if (flush == Flush::no) {
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return std::unexpected(os_error(errno));
    return {};
  }
  if (int e = sync_close(f)) return std::unexpected(os_error(e));
  return {};
}

Result<std::string> read_user_file(const std::filesystem::path& path, std::uint64_t limit) {
  // The checks below use this descriptor, and the text is read from it too, so replacing the name
  // meanwhile does not change which file is judged.
  Fd f{open_fd(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return fail(errno == ELOOP ? "a link, which is not followed" : os_error_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // The invoking user: this process's real user, or the one an elevation tool reports; an
  // administrator's own file is trusted as well.
  bool trusted = st.st_uid == ::getuid() || st.st_uid == ::geteuid() || st.st_uid == 0;
  for (const char* var : {"SUDO_UID", "PKEXEC_UID"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == 0) continue;
    unsigned long uid = 0;
    auto [end, ec] = std::from_chars(v, v + std::strlen(v), uid);
    // The whole value must be a number: "1000" can match, while "1000x", "-1" or one too large for
    // the type is ignored.
    if (ec == std::errc() && *end == 0 && uid == st.st_uid) trusted = true;
  }
  if (!trusted) return fail("not owned by the invoking user");
  // Mode 0644 passes and 0664 is refused, whoever belongs to the group.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail("writable by other users");
  const std::string too_large = larger_than_text(limit);
  // Refuses by size before reading; read_rest gets the limit as well, since the file can grow
  // after fstat, and its EFBIG yields the same text.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(too_large);
  auto text = read_rest(f.fd, limit);
  if (!text) return fail(text.error().code == EFBIG ? too_large : text.error().text);
  return std::move(*text);
}

Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Both paths must be on one file system; otherwise rename fails with EXDEV and nothing is
  // copied.
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

Result<void> create_dirs(const std::filesystem::path& path) {
  // Opened only for the folders this makes on the way; the Folder itself is not kept.
  auto made = Folder::open(path, Folder::Make::yes);
  if (!made) return fail(made.error().text(path));
  return {};
}

Result<void> sync_folder(const std::filesystem::path& path) {
  Fd f{open_fd(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (f.fd < 0) return last_error();
  // Flushing a file does not ensure that its name is on disk, so a create or rename that must
  // survive a crash needs this afterwards.
  if (::fsync(f.fd) != 0) return last_error();
  return {};
}

}  // namespace dh::platform

#pragma once
// A small file layer over the operating system's calls. Every error text ends with the
// system's own description and its number: "{message} (os error {code})".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

struct stat;

namespace dh::platform {

// What stands at a path, the name itself: a symbolic link is reported, not followed.
struct FileStatus {
  enum class Kind { missing, regular, link, folder, other };
  Kind kind = Kind::missing;
  bool own = false;  // owned by this process's (effective) user
  unsigned uid = 0;
  unsigned mode = 0;  // permission bits, set-id and sticky bits included
  std::uint64_t links = 0;
  std::uint64_t size = 0;
  std::uint64_t allocated = 0;  // bytes the file takes up on its volume (a sparse file: fewer than size)
  std::uint64_t device = 0, inode = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;
  // A regular file of this user that has no other name.
  bool own_file() const { return kind == Kind::regular && own && links == 1; }
  // The same regular file as `other` (device and inode).
  bool same_file(const FileStatus& other) const {
    return kind == Kind::regular && other.kind == Kind::regular && device == other.device && inode == other.inode;
  }
  // "a symbolic link", "a folder", "a file of another user" ...: what a path holds that is not
  // such a file.
  std::string what() const;
};

class File {
 public:
  enum class Mode {
    Read,            // existing file, reading only
    CreateTruncate,  // writing; created when missing, emptied when present
    Append,          // existing file, writes go to its end
    WriteExisting,   // existing file, writing only; neither created nor truncated
    Create,          // writing; created when missing, kept as it is when present
    CreateNew,       // writing; made new: an existing name, a link included, is refused (EEXIST)
  };
  // What open accepts at the path. `own` opens the name itself, never through a symbolic link,
  // never waits on a FIFO or a device, and keeps the file only when it is a regular file of this
  // process's user with no other name; anything else is refused untouched (CreateTruncate
  // empties the file only once it is known to be such a file). `regular` opens the name itself
  // the same way and keeps any regular file, whoever owns it.
  enum class Take { any, own, regular };

  // With a `take` other than `any`, `seen` (when given) receives the status the file was judged
  // by, taken of the opened descriptor.
  static Result<File> open(const std::filesystem::path& path, Mode mode, Take take = Take::any,
                           FileStatus* seen = nullptr);
  // The same for `name` in the folder open as `dir` (the folder layer's own road); with `seen`,
  // what was opened (for a Take other than any).
  static Result<File> open_at(int dir, const char* name, Mode mode, Take take, FileStatus* seen = nullptr);
  // Takes over an open descriptor (the folder layer's files made new).
  static File adopt(int fd) { return File(fd); }

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }

  // Up to buffer.size() bytes; 0 at the end of the file.
  Result<std::size_t> read(std::span<char> buffer);
  // Up to buffer.size() bytes from offset; the current position does not move. 0 past the end.
  Result<std::size_t> pread(std::span<char> buffer, std::uint64_t offset);
  // Writes every byte at the current position.
  Result<void> write(std::string_view bytes);
  // Writes every byte at the given offset; the current position does not move.
  Result<void> pwrite(std::string_view bytes, std::uint64_t offset);
  // Data reaches the storage device (fdatasync).
  Result<void> sync();
  // Starts writing [offset, offset + length) back to the device without waiting for it, so that
  // a later sync() has little left to do. Durability still needs sync().
  Result<void> start_writeback(std::uint64_t offset, std::uint64_t length);
  // Reserves the blocks of [0, length) without writing them, and makes the file that long.
  // Where the file system cannot reserve, the length is set alone (a sparse file).
  Result<void> allocate(std::uint64_t length);
  // Makes the file that long; one already that long is left as it is.
  Result<void> set_length(std::uint64_t length);
  Result<std::uint64_t> length() const;
  // What the descriptor refers to (see FileStatus; never a link).
  Result<FileStatus> status() const;
  // An exclusive lock on the whole file, held through this descriptor: released when it is
  // closed, also by the kernel when the process ends however it ends. False when another
  // descriptor (of any process) holds it.
  Result<bool> try_lock();
  Result<void> close();

 private:
  explicit File(int fd) : fd_(fd) {}
  // ftruncate, whatever the file's length (an emptied file is emptied even when it was empty).
  Result<void> truncate_to(std::uint64_t length);
  int fd_ = -1;
};

// What a status the system gave says (see FileStatus).
FileStatus file_status_of(const struct ::stat& st);

// The length of the file at path.
Result<std::uint64_t> file_length(const std::filesystem::path& path);
// What stands at path, the name itself (see FileStatus); an unreadable path counts as missing.
FileStatus file_status(const std::filesystem::path& path);
bool file_exists(const std::filesystem::path& path);
// The whole file as bytes. A missing file gives code ENOENT, which callers tell apart from other errors.
std::expected<std::string, OsError> read_file(const std::filesystem::path& path);
// Writes the whole file, creating or truncating it.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);
// Writes a sibling first and renames it over path, so readers see the old or the new content whole
// (see replace_through_sibling; not flushed).
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

// Whether a file written whole is flushed to the disk before it is closed. A file that a crash
// may lose or leave empty without harm (one that only saves work) need not wait for the disk.
enum class Flush { yes, no };

// Creates the file exclusively (an existing name, a link included, gives EEXIST), never through
// a link, with permission bits `mode`, writes it whole, flushes it to the disk (unless told not
// to) and closes it.
std::expected<void, OsError> create_exclusive_file(const std::filesystem::path& path, std::string_view bytes,
                                                   unsigned mode, Flush flush = Flush::yes);

// A file handed over by the invoking user (a task file): opened without following a link and
// read once, accepted only when it is a regular file owned by the invoking user (or an
// administrator) that nobody else may write, of at most `limit` bytes. The error is the cause
// alone ("a link, which is not followed", "writable by other users", the system's text ...), for
// the caller to put after the path.
Result<std::string> read_user_file(const std::filesystem::path& path, std::uint64_t limit = UINT64_MAX);

// Renames `from` to `to`, atomically replacing a file (or a link, never its target) at `to`.
Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file or link (never a link's target); a missing file is an error too (callers that
// do not care ignore it).
Result<void> remove_file(const std::filesystem::path& path);
// Creates the folder with all missing ancestors; an existing folder is success. The folders on
// the way are reached as Folder::open does: another user's link there is refused.
Result<void> create_dirs(const std::filesystem::path& path);
// Brings the folder's entries (names created, renamed or removed in it) to the storage device.
Result<void> sync_folder(const std::filesystem::path& path);

}  // namespace dh::platform

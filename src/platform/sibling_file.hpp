#pragma once
// Putting a file in place in a folder that other users may write (a shared models folder): the
// file is written under a temporary name beside its target and renamed over it, inside the
// folder opened once. The temporary is always a new file of this process, made exclusively and
// never through a link, so nothing planted under its name is written, truncated or handed on;
// after the rename the target is checked to be the file that was written. The placed file stays
// open, so its owner and mode are set on it, not on whatever its name leads to by then.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace dh::platform {

// The outcome of moving a file into place by a rename.
struct MoveRefusal {
  bool moved = false;  // the rename happened, but the target is not the file that was there
  std::string text;
  int code = 0;        // the system's error number, when it refused the rename
};

// Which file it is: device and inode.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A placed file: a copy stays open; a moved file is opened when first needed, and only while
// its name still holds the very file that was moved.
class PlacedFile {
 public:
  PlacedFile() = default;
  PlacedFile(PlacedFile&& other) noexcept;
  PlacedFile& operator=(PlacedFile&& other) noexcept;
  PlacedFile(const PlacedFile&) = delete;
  PlacedFile& operator=(const PlacedFile&) = delete;
  ~PlacedFile();

  // A path through which a child process (chown, chmod) reaches exactly this file, whatever
  // becomes of its name from then on; valid while this object lives. Never to be used with
  // "chown -h". None when the file can no longer be reached.
  std::optional<std::filesystem::path> handle_path() const;
  // Sets the file's permission bits; failures are ignored.
  void set_mode(unsigned mode) const;

 private:
  friend class SiblingFile;
  friend std::expected<PlacedFile, MoveRefusal> move_into_place(const std::filesystem::path& from,
                                                                const std::filesystem::path& to);
  bool open() const;
  mutable int fd_ = -1;
  std::filesystem::path path_;  // a moved file's name, to open it by
  FileIdentity id_;
};

// The file being written under its temporary name.
class SiblingFile {
 public:
  // Makes the temporary in the folder of `target` (links on the way to the folder are followed,
  // the folder itself counts). With a suffix the temporary is "{name}{suffix}": a link, a FIFO
  // or this user's own stale file there is removed first; when the name stays taken (a file of
  // another user, a folder, an entry that cannot be removed) a fresh private
  // "{name}{suffix}.XXXXXX" is made instead. Without a suffix it is always a fresh
  // "{name}.XXXXXX". Permission bits `mode`, narrowed by the umask. The error is the system's.
  static std::expected<SiblingFile, OsError> create(const std::filesystem::path& target,
                                                    std::optional<std::string_view> suffix, unsigned mode);
  // The same with a temporary named in full ("{temporary}" in the folder of `target`, under the
  // rules of a suffixed name).
  static std::expected<SiblingFile, OsError> create_named(const std::filesystem::path& target,
                                                          std::string_view temporary, unsigned mode);

  SiblingFile() = default;
  SiblingFile(SiblingFile&& other) noexcept;
  SiblingFile& operator=(SiblingFile&& other) noexcept;
  SiblingFile(const SiblingFile&) = delete;
  SiblingFile& operator=(const SiblingFile&) = delete;
  // A fresh private temporary that never took its place is removed; "{name}{suffix}" stays, as a
  // failed copy leaves its part file.
  ~SiblingFile();

  // Where the file is being written.
  const std::filesystem::path& temporary() const { return temporary_path_; }

  // Writes every byte at the current position; the system's text.
  Result<void> write(std::string_view bytes);
  // Data and size reach the storage device.
  Result<void> sync();
  // What the rename may replace at the target.
  enum class Over {
    any,         // a file or a link, whoever's
    not_theirs,  // anything but another user's regular file, which is left alone
  };
  // Renames the temporary over the target, which replaces a file or a link there (never a link's
  // target), and checks that the target is now the file that was written. Nothing is renamed
  // when the temporary's name no longer holds the file written. The system's text, one that
  // says another file took the place, or "a file of another user" (see Over).
  Result<PlacedFile> commit(Over over = Over::any) &&;
  // Removes the temporary, whichever its name, while that name still holds the file written,
  // and lets go of it.
  void abandon();
  // Lets go of the file once it is written (nothing can be written after); the commit still
  // renames it, and the placed file is opened again by its name when needed.
  Result<void> close();

 private:
  static std::expected<SiblingFile, OsError> make_beside(const std::filesystem::path& target,
                                                         std::optional<std::string> temporary, unsigned mode);
  int dir_ = -1, fd_ = -1;
  FileIdentity id_;
  std::string name_, temporary_;
  std::filesystem::path temporary_path_;
  bool fresh_ = false;
  bool pending_ = false;  // the temporary is there, neither renamed nor removed
};

// Writes `bytes` as a new file at `target` through a SiblingFile "{name}{suffix}" with permission
// bits 0644, flushed to the disk unless told not to, and never in place of another user's file
// (Over::not_theirs). On failure the target is untouched and the temporary removed.
Result<void> replace_through_sibling(const std::filesystem::path& target, std::string_view suffix,
                                     std::string_view bytes, Flush flush = Flush::yes);

// Renames `from` (itself: a link at that name is not moved) to `to`, replacing a file or a link
// there, and checks that `to` is then that very file. Not moved: a link or no regular file at
// `from`, or a rename the system refuses (another volume).
std::expected<PlacedFile, MoveRefusal> move_into_place(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

}  // namespace dh::platform

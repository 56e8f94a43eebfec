#pragma once
// Every decision about a name in a folder, for folders that someone else may write (a shared
// models folder, a cache inside it) as much as for the user's own:
//
// - A folder is reached one component at a time from the root (or the working folder), never
//   through a link, except a link that its own folder's owner made there: the user's own link in
//   the user's own folder (a dotfiles setup, a models folder on another disk), the system's own
//   link in a folder of the system's. Any other link on the way is refused with a text naming it.
// - An entry may be removed, or replaced by a rename, only when it is ours (see Owners); a folder
//   never. Another user's file, link or FIFO is left as it is, whatever the folder's mode.
// - A file is made new and exclusively; a temporary takes its fixed name only when that name is
//   free or holds an entry of ours, else a fresh private name beside it.
// - A rename through a sibling is checked to have moved that very sibling.
// - A copy reads from an open descriptor and, given a digest, hashes what it copies and checks it
//   before the rename; unverified bytes are never readable by others.
// - A walk lists every folder it enters and fails, naming the folder, where one cannot be listed.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace dh::platform {

// The users whose entries this process counts as its own: its effective user; when it runs as
// root on someone's behalf (sudo, pkexec), that user as well; and whoever a caller adds (the
// owner a placement hands its files to). Their links in folders of their own are followed, their
// entries may be removed and replaced.
class Owners {
 public:
  static Owners ours();
  // These owners and `uid`.
  Owners with(unsigned uid) const;
  bool has(unsigned uid) const;

 private:
  std::array<unsigned, 6> uids_{};
  std::size_t count_ = 0;
};

// The owner named by a text: a user name, "user:group" or a numeric id; none when unknown.
std::optional<unsigned> owner_uid(std::string_view owner);

// May the entry go, by a removal or a rename over it: nothing there, or an entry of `owners`
// that is no folder.
bool may_clear(const FileStatus& entry, const Owners& owners);

// A file this process's user wrote for nobody else: a regular file of theirs with no other name,
// no access for anyone else and no set-id or sticky bit (a file holding secrets, as it is made).
bool private_file(const FileStatus& entry);

// Why a folder could not be reached.
struct FolderError {
  enum class Kind {
    missing,       // a component does not exist (and was not to be made)
    not_folder,    // a component is a file
    foreign_link,  // a link that is not followed: of another user, or in a folder of another user
    too_deep,      // more links on the way, or more levels, than the limits allow
    denied,        // the system refused (EACCES, EPERM)
    other,
  };
  Kind kind = Kind::other;
  std::filesystem::path at;  // the path up to the component that failed
  OsError os;                // the system's error, where there is one

  // The cause as it follows "{shown}: ": the system's text, prefixed by the component when that
  // is not `shown` itself; "{at} is a link of another user, not followed" and the like.
  std::string text(const std::filesystem::path& shown) const;
  std::string text() const { return text(at); }
};

// A folder's entry as its listing gives it.
struct Listed {
  std::string name;
  FileStatus::Kind kind = FileStatus::Kind::other;
  std::uint64_t inode = 0;
};

// A folder open as a place to reach names from (O_PATH): names inside are reached relative to
// what was opened, so a folder renamed or replaced by a link afterwards changes nothing. Copies
// share the one descriptor.
class Folder {
 public:
  enum class Make { no, yes };

  // The folder at `path` (absolute, or relative to the working folder), reached as the header
  // says; with Make::yes, missing components are made (0777 less the umask).
  static std::expected<Folder, FolderError> open(const std::filesystem::path& path, Make make = Make::no,
                                                 const Owners& owners = Owners::ours());
  // The folder `relative` (plain names, no "..") below this one; no link is followed on the way.
  std::expected<Folder, FolderError> below(const std::filesystem::path& relative, Make make = Make::no) const;
  // The folder `name` in this one: a folder there, one made where nothing is (with Make::yes), or
  // what a link there leads to when it would be followed on the way (see the header); another
  // link is refused. A followed link that leads nowhere is `missing`.
  std::expected<Folder, FolderError> enter(std::string_view name, Make make = Make::no,
                                           const Owners& owners = Owners::ours()) const;

  Folder() = default;
  bool is_open() const { return handle_ != nullptr; }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / std::string(name); }
  int fd() const;
  // A path through which a child process reaches exactly this folder (its working folder, say),
  // whatever becomes of path() meanwhile; valid while this object or a copy of it lives.
  std::filesystem::path handle_path() const;
  // The folder itself.
  Result<FileStatus> status() const;

  // What stands at `name`, the entry itself; missing when it cannot be looked at.
  FileStatus look(std::string_view name) const;
  // Opens `name` as File::open does (see File::Take), always without following a link there;
  // with `seen`, what was opened.
  Result<File> open_file(std::string_view name, File::Mode mode, File::Take take = File::Take::regular,
                         FileStatus* seen = nullptr) const;
  // Makes `name` new and exclusively (an existing name, a link included, gives EEXIST), for
  // writing, with permission bits `mode` narrowed by the umask.
  std::expected<File, OsError> create(std::string_view name, unsigned mode) const;
  // Removes `name` when its entry may go (may_clear); a missing name is success. Otherwise the
  // entry stays and the error says what it is ("a file of another user", "a folder").
  Result<void> remove(std::string_view name, const Owners& owners = Owners::ours()) const;
  // The same, only while `name` holds the very entry `seen` (as look() gave it: a decision was
  // made on it); "no longer the entry that was looked at" otherwise, and it stays.
  Result<void> remove_seen(std::string_view name, const FileStatus& seen, const Owners& owners = Owners::ours()) const;
  // The entries in the system's listing order ("." and ".." left out); the error when the folder
  // cannot be listed.
  std::expected<std::vector<Listed>, OsError> list() const;

 private:
  struct Handle;
  Folder(std::shared_ptr<const Handle> handle, std::filesystem::path path)
      : handle_(std::move(handle)), path_(std::move(path)) {}
  friend struct FolderMaker;
  int fd_or_cwd() const;
  std::shared_ptr<const Handle> handle_;
  std::filesystem::path path_;
};

// The folder that holds `path` and the last component's name, reached as Folder::open does. The
// name is none of "", "." and "..".
struct FolderAndName {
  Folder folder;
  std::string name;
  std::filesystem::path path() const { return folder / name; }
};
std::expected<FolderAndName, FolderError> open_parent(const std::filesystem::path& path,
                                                      Folder::Make make = Folder::Make::no,
                                                      const Owners& owners = Owners::ours());
// The same, where a link at the last component is followed when it would be followed on the way
// (the user's own link in the user's own folder): the place the name finally stands for. A link
// that leads nowhere, or one that is not followed, is the last name itself.
std::expected<FolderAndName, FolderError> resolve_name(const std::filesystem::path& path,
                                                       const Owners& owners = Owners::ours());

// Why a file was not moved into place by a rename.
struct MoveRefusal {
  bool moved = false;  // the rename happened, but the target is not the file that was there
  std::string text;
  int code = 0;        // the system's error number, when it refused the rename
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
  friend std::expected<PlacedFile, MoveRefusal> move_into_place(const FolderAndName&, const FolderAndName&,
                                                                       const Owners&, const FileStatus*);
  bool open() const;
  mutable int fd_ = -1;
  Folder dir_;        // a moved file's folder and name, to open it by
  std::string name_;
  std::uint64_t device_ = 0, inode_ = 0;
};

// A file being written under a temporary name beside its target, to be renamed over it.
class SiblingFile {
 public:
  // In `dir`, for the target `name`: with `temporary`, that name when it is free or its entry may
  // go (it is cleared first), else a fresh private "{temporary}.XXXXXX"; without, always a fresh
  // "{name}.XXXXXX". Permission bits `mode`, narrowed by the umask. The error is the system's.
  static std::expected<SiblingFile, OsError> create(const Folder& dir, std::string_view name,
                                                    std::optional<std::string_view> temporary, unsigned mode,
                                                    const Owners& owners = Owners::ours());
  // The same beside the path `target` (its folder reached as Folder::open does), the temporary
  // named "{name}{suffix}".
  static std::expected<SiblingFile, OsError> create(const std::filesystem::path& target,
                                                    std::optional<std::string_view> suffix, unsigned mode);

  SiblingFile() = default;
  SiblingFile(SiblingFile&& other) noexcept;
  SiblingFile& operator=(SiblingFile&& other) noexcept;
  SiblingFile(const SiblingFile&) = delete;
  SiblingFile& operator=(const SiblingFile&) = delete;
  // A fresh private temporary that never took its place is removed; a fixed one stays, as a
  // failed copy leaves its part file (abandon() removes either).
  ~SiblingFile();

  // Where the file is being written.
  std::filesystem::path temporary() const { return dir_ / temporary_; }

  Result<void> write(std::string_view bytes);
  // Data and size reach the storage device.
  Result<void> sync();
  // Lets go of the file once it is written (nothing can be written after); the commit still
  // renames it, and the placed file is opened again by its name when needed.
  Result<void> close();
  // Sets the permission bits of the file written (the umask does not narrow them).
  Result<void> set_mode(unsigned mode);
  // Renames the temporary over the target, which may hold nothing or an entry that may go (never
  // another user's entry, never a folder: "a file of another user" and the like), and checks
  // that the target is now the file written. Nothing is renamed when the temporary's name no
  // longer holds the file written ("another file took the place of the one written").
  Result<PlacedFile> commit() &&;
  // Removes the temporary, whichever its name, while that name still holds the file written,
  // and lets go of it.
  void abandon();

 private:
  Folder dir_;
  int fd_ = -1;
  std::uint64_t device_ = 0, inode_ = 0;
  std::string name_, temporary_;
  Owners owners_;
  bool fresh_ = false;
  bool pending_ = false;  // the temporary is there, neither renamed nor removed
};

// Writes `bytes` as a new file at `target` through a SiblingFile "{name}{suffix}" with permission
// bits `mode`, flushed to the disk unless told not to; the target is replaced only where it may
// go. On failure the target is untouched and no temporary is left.
Result<void> replace_through_sibling(const std::filesystem::path& target, std::string_view suffix,
                                     std::string_view bytes, Flush flush = Flush::yes, unsigned mode = 0644);
Result<void> replace_through_sibling(const Folder& dir, std::string_view name, std::string_view temporary,
                                     std::string_view bytes, Flush flush = Flush::yes, unsigned mode = 0644);

// Renames the entry `from` (itself: a link there is not moved) to `to`, and checks that `to` is
// then that very file. Not moved: a link, no regular file, a file that is not ours (moving it
// would take it away from its owner), a target that may not go, or a rename the system refuses
// (another volume). With `expected`, `from` must be that file (the one that was checked, say):
// "no longer the file that was checked" otherwise.
std::expected<PlacedFile, MoveRefusal> move_into_place(const FolderAndName& from, const FolderAndName& to,
                                                       const Owners& owners = Owners::ours(),
                                                       const FileStatus* expected = nullptr);

// How a copy takes its place.
struct CopyOptions {
  // The temporary's fixed name (see SiblingFile::create); none: always a fresh private name.
  std::optional<std::string> temporary;
  unsigned mode = 0644;  // narrowed by the umask
  // The SHA-256 the bytes must have (64 hexadecimal characters, either case, blanks around it
  // ignored): what is copied is hashed on the way and a different digest ends the copy before
  // the rename, its temporary removed. Until it is checked the copy is readable by its owner alone.
  std::optional<std::string> sha256;
  bool durable = false;                           // flushed to the device before the rename
  std::atomic<std::uint64_t>* written = nullptr;  // counts the bytes written
  Owners owners = Owners::ours();
};
struct CopyFailure {
  enum class Stage { create, read, write, digest, finalize } stage = Stage::create;
  std::filesystem::path temporary;  // where the copy was being written
  std::string cause;                // the system's text; for Stage::digest the digest found
};
// Size of the one buffer a copy goes through.
inline constexpr std::size_t copy_buffer_size = 4 * 1024 * 1024;
// Copies what `in` holds from its current position into `name` in `dir` through a SiblingFile.
// A failed read or write leaves a fixed temporary (as a part file to go on from); a digest that
// differs, or a rename that is refused, leaves nothing.
std::expected<PlacedFile, CopyFailure> copy_into(File& in, const Folder& dir, std::string_view name,
                                                 const CopyOptions& options);

// A digest comparison: both trimmed of white space, ASCII case ignored.
bool same_digest(std::string_view a, std::string_view b);

// Walking a tree of folders: each folder is listed when it is entered and its entries handed over
// in the listing's order, a subfolder walked where the listing names it.
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // A folder entered ("" for the top); false passes over its contents.
  virtual Result<bool> enter(const std::string& relative, const Folder& folder) = 0;
  // An entry that is no folder (a link is never followed), in the open folder `in`.
  virtual Result<void> entry(const Folder& in, const std::string& relative, const Listed& listed) = 0;
};
// The most levels of folders a walk goes below its top.
inline constexpr unsigned walk_depth_limit = 128;
// Walks `top`. A folder that cannot be listed, or one that turns out to be no folder when it is
// entered, ends the walk: "{path}: {cause}". The visitor's errors end it as they are.
Result<void> walk_tree(const Folder& top, TreeVisitor& visitor);

}  // namespace dh::platform

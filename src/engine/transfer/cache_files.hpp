#pragma once
// Owns the cache files beside a download's target D: their names (D + ".part", ".part.json",
// ".ok", ".lock"), reached through D's folder opened once (a CachePlace), opening, reading and
// writing them only as this user's own, the entries of others at those names, the checksum
// marker and the removal of a destination's files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/transfer/params.hpp"
#include "platform/files.hpp"
#include "platform/folder_names.hpp"
#include "platform/result.hpp"

namespace dh {

std::filesystem::path ok_marker_path(const std::filesystem::path& path);
std::filesystem::path part_path(const std::filesystem::path& dest);
std::filesystem::path record_path(const std::filesystem::path& dest);
std::filesystem::path lock_path(const std::filesystem::path& dest);
// The last component as UTF-8 text (ill-formed bytes replaced), "" when there is none.
std::string file_name_string(const std::filesystem::path& path);

// The folder of a destination D, open once (see platform::Folder), and D's name in it: every
// cache file of D is reached through it, by name, never through a link.
struct CachePlace {
  platform::Folder folder;
  std::string name;  // D's last component
  std::filesystem::path dest;
  // The name of D's cache file with this suffix ("" for D itself, ".part", ...).
  std::string with(std::string_view suffix) const { return name + std::string(suffix); }
};
// Opens D's folder as platform::open_parent does; with `make`, missing folders are made.
// Failures read "mkdir FOLDER: cause" (or "open FOLDER: cause").
Result<CachePlace> cache_place(const std::filesystem::path& dest, bool make = false);

// Every file of the download cache is opened with these: never through a link, and only as a
// regular file of this user (platform::File::Take::own). Each comes in two forms: a cache file
// of an open CachePlace, named by its suffix, and one named by its path (its folder opened for
// the one call).
// The length of such a file; none when there is none (or something else has the name).
std::optional<std::uint64_t> cache_file_length(const CachePlace& at, std::string_view suffix);
std::optional<std::uint64_t> cache_file_length(const std::filesystem::path& path);
Result<platform::File> open_cache_file(const CachePlace& at, std::string_view suffix, platform::File::Mode mode,
                                       platform::FileStatus* seen = nullptr);
// Its whole content, up to 16 MiB.
std::optional<std::string> read_cache_file(const CachePlace& at, std::string_view suffix);
std::optional<std::string> read_cache_file(const std::filesystem::path& path);
// Writes a sibling (its name + ".tmp", or a fresh private name where another user's entry has
// that one; flushed unless told not to; permission bits `mode`, narrowed by the umask) and
// renames it over the file (platform::replace_through_sibling): never over another user's entry.
Result<void> replace_cache_file(const CachePlace& at, std::string_view suffix, std::string_view bytes,
                                platform::Flush flush = platform::Flush::yes, unsigned mode = 0644);
Result<void> replace_cache_file(const std::filesystem::path& path, std::string_view bytes,
                                platform::Flush flush = platform::Flush::yes, unsigned mode = 0644);
// Removes a cache file, a link or any other entry of this user's at its name, never another
// user's entry (platform::Folder::remove); failures are ignored.
void remove_cache_file(const CachePlace& at, std::string_view suffix);
void remove_cache_file(const std::filesystem::path& path);
// Made anew, not flushed to the disk (the checksum marker); never over another user's entry.
Result<void> write_text_file(const CachePlace& at, std::string_view suffix, std::string_view bytes);
Result<void> write_text_file(const std::filesystem::path& path, std::string_view bytes);

// What the cache names of a destination held as this user's own files when they were last looked
// at: the lengths of the finished and the partial file, whether the resume record and the marker
// are there. The holder of the destination's lock keeps it current as it changes those files.
struct CacheLook {
  std::optional<std::uint64_t> dest, part;
  bool record = false;
  bool marker = false;
};

// An entry at one of the cache file names of a destination that this user neither uses nor
// touches: another user's regular file, or an entry that could not be removed.
struct ForeignEntry {
  std::filesystem::path path;
  std::string what;  // "a file of another user", ...
  // "{path} is {what}: left alone, not used"
  std::string text() const;
};
// Looks at the cache file names of dest (dest, ".part", ".part.json" with its sibling, ".ok"):
// a link or any other entry of this user's that is no regular file is removed, never followed,
// and a note says so; another user's entry, whatever it is, is left alone. The first entry left
// that is not this user's own file, if any. A folder in the way is an error. `seen`, when given,
// receives what the names hold of this user's own.
Result<std::optional<ForeignEntry>> clear_foreign_cache_files(const CachePlace& at, const TransferNote& note = {},
                                                              CacheLook* seen = nullptr);
Result<std::optional<ForeignEntry>> clear_foreign_cache_files(const std::filesystem::path& dest,
                                                              const TransferNote& note = {},
                                                              CacheLook* seen = nullptr);
// The cache names of dest hold nothing this user may not use: the first foreign entry's text is
// the failure (see clear_foreign_cache_files).
Result<void> check_cache_names(const CachePlace& at, const TransferNote& note, CacheLook* seen = nullptr);

// True when path is a cache file (see cache_file_length) with the given length and, when a digest
// is given, a matching ".ok".
bool artifact_present(const CachePlace& at, std::optional<std::uint64_t> size, const std::optional<std::string>& sha256);
bool artifact_present(const std::filesystem::path& path, std::optional<std::uint64_t> size,
                      const std::optional<std::string>& sha256);

// The marker beside the destination reads as the digest (see digest_matches).
bool marker_matches(const CachePlace& at, const std::string& sha256);

// Removes dest, ".part", ".part.json" and ".ok" (see remove_cache_file); failures are ignored.
void remove_partials(const CachePlace& at);
void remove_partials(const std::filesystem::path& dest);
// Removes ".part" and ".part.json": the partial download, whatever it was.
void drop_partial(const CachePlace& at);

}  // namespace dh

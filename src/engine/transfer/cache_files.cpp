// The cache files beside a target: their names, reading and writing them, and the look at them.
#include "engine/transfer/cache_files.hpp"

#include <fmt/format.h>

#include "engine/transfer/digest.hpp"
#include "manifest/paths.hpp"
#include "platform/utf8.hpp"

namespace dh {

namespace fs = std::filesystem;
using platform::File;

namespace {

// Appends to the whole path and adds no separator, so the extension stays: "a.bin" with ".part"
// gives "a.bin.part". Two targets that differ only in extension therefore never share a cache
// file.
fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

}  // namespace

fs::path ok_marker_path(const fs::path& path) { return with_suffix(path, ".ok"); }
fs::path part_path(const fs::path& dest) { return with_suffix(dest, ".part"); }
fs::path record_path(const fs::path& dest) { return with_suffix(dest, ".part.json"); }
fs::path lock_path(const fs::path& dest) { return with_suffix(dest, ".lock"); }

std::string file_name_string(const fs::path& path) {
  fs::path name = path.filename();
  // A path ending in a slash has an empty last component, and "." and ".." name folders; none of
  // them can serve as a file name.
  if (name.empty() || name == "." || name == "..") return "";
  return platform::to_utf8_lossy(name.native());
}

namespace {

// Enters an own file of the destination's names into what was seen.
void note_own(CacheLook& seen, std::string_view suffix, std::uint64_t size) {
  // The caller passes only this user's regular files. ".part.json.tmp" matches no branch on
  // purpose of the look: a leftover sibling is no resume record.
  if (suffix.empty()) {
    seen.dest = size;
  } else if (suffix == ".part") {
    seen.part = size;
  } else if (suffix == ".part.json") {
    seen.record = true;
  } else if (suffix == ".ok") {
    seen.marker = true;
  }
}

}  // namespace

Result<CachePlace> cache_place(const fs::path& dest, bool make) {
  auto at = platform::open_parent(dest, make ? platform::Folder::Make::yes : platform::Folder::Make::no);
  if (!at) {
    const fs::path parent = dest.parent_path();
    // Only a denial keeps its own kind, so a caller can tell missing permission from any other
    // cause, which all become `other`.
    const ErrorKind kind = at.error().kind == platform::FolderError::Kind::denied ? ErrorKind::denied : ErrorKind::other;
    return fail(kind, fmt::format("{} {}: {}", make ? "mkdir" : "open", path_text(parent), at.error().text(parent)));
  }
  return CachePlace{std::move(at->folder), std::move(at->name), dest};
}

Result<void> write_text_file(const CachePlace& at, std::string_view suffix, std::string_view bytes) {
  // Made anew: whatever of ours had the name (a link included) is replaced, never written
  // through; another user's entry stays. It is not flushed: what it says is never all there is
  // (a marker lost or left empty by a crash only has the file hashed again).
  const std::string name = at.with(suffix);
  auto failed = [&](const Error& why) {
    return fail(why.kind(), fmt::format("write {}: {}", path_text(at.folder / name), why));
  };
  // The name must be free before create, which refuses one that is taken. Where the entry cannot
  // be removed, the write ends here with nothing changed.
  if (auto cleared = at.folder.remove(name); !cleared) return failed(cleared.error());
  auto made = at.folder.create(name, 0644);
  if (!made) return failed(made.error().text);
  if (auto w = made->write(bytes); !w) return failed(w.error());
  // Closed explicitly because a write error may be reported only at close; the destructor could
  // not pass it on.
  if (auto c = made->close(); !c) return failed(c.error());
  return {};
}

Result<void> write_text_file(const fs::path& path, std::string_view bytes) {
  // The folder is not made here: a missing one is a failure. The path itself is the place's name,
  // hence the empty suffix below.
  auto at = cache_place(path);
  if (!at) return fail(at.error().kind(), fmt::format("write {}: {}", path_text(path), at.error()));
  return write_text_file(*at, "", bytes);
}

// Looks at the entry without opening it. An empty file gives 0, which is not the same as no value:
// callers must test the optional, not the number.
std::optional<std::uint64_t> cache_file_length(const CachePlace& at, std::string_view suffix) {
  const platform::FileStatus st = at.folder.look(at.with(suffix));
  if (!st.own_file()) return std::nullopt;
  return st.size;
}

std::optional<std::uint64_t> cache_file_length(const fs::path& path) {
  auto at = cache_place(path);
  if (!at) return std::nullopt;
  return cache_file_length(*at, "");
}

Result<File> open_cache_file(const CachePlace& at, std::string_view suffix, File::Mode mode,
                             platform::FileStatus* seen) {
  return at.folder.open_file(at.with(suffix), mode, File::Take::own, seen);
}

std::optional<std::string> read_cache_file(const CachePlace& at, std::string_view suffix) {
  constexpr std::size_t cap = 16 << 20;
  auto f = open_cache_file(at, suffix, File::Mode::Read);
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = f->read(buf);
    if (!n) return std::nullopt;
    // End of file is the only successful way out, so an empty file gives an empty string, while a
    // read error drops what was gathered so far.
    if (*n == 0) return out;
    // Tested before appending: content of exactly 16 MiB (16777216 bytes) is returned, and one
    // byte more gives nothing at all rather than a truncated text.
    if (out.size() + *n > cap) return std::nullopt;
    out.append(buf, *n);
  }
}

std::optional<std::string> read_cache_file(const fs::path& path) {
  auto at = cache_place(path);
  if (!at) return std::nullopt;
  return read_cache_file(*at, "");
}

Result<void> replace_cache_file(const CachePlace& at, std::string_view suffix, std::string_view bytes,
                                platform::Flush flush, unsigned mode) {
  const std::string name = at.with(suffix);
  // For ".part.json" the sibling is D.part.json.tmp, the extra name that clear_foreign_cache_files
  // looks at; a change of ".tmp" here has to be made there too.
  return platform::replace_through_sibling(at.folder, name, name + ".tmp", bytes, flush, mode);
}

Result<void> replace_cache_file(const fs::path& path, std::string_view bytes, platform::Flush flush, unsigned mode) {
  return platform::replace_through_sibling(path, ".tmp", bytes, flush, mode);
}

void remove_cache_file(const CachePlace& at, std::string_view suffix) { (void)at.folder.remove(at.with(suffix)); }

void remove_cache_file(const fs::path& path) {
  if (auto at = cache_place(path)) remove_cache_file(*at, "");
}

std::string ForeignEntry::text() const { return fmt::format("{} is {}: left alone, not used", path_text(path), what); }

Result<std::optional<ForeignEntry>> clear_foreign_cache_files(const CachePlace& at, const TransferNote& note,
                                                              CacheLook* seen) {
  std::optional<ForeignEntry> first;
  // Reset first, so nothing from an earlier look survives for names that are now missing or not
  // ours.
  if (seen) *seen = {};
  const platform::Owners ours = platform::Owners::ours();
  // ".lock" is left out: DestinationLock deals with that name itself, and its file may be held
  // during this look.
  for (std::string_view suffix : {"", ".part", ".part.json", ".part.json.tmp", ".ok"}) {
    const std::string name = at.with(suffix);
    const platform::FileStatus st = at.folder.look(name);
    if (seen && st.own_file()) note_own(*seen, suffix, st.size);
    if (st.kind == platform::FileStatus::Kind::missing || st.own_file()) continue;
    const fs::path p = at.folder / name;
    // Comes before the ownership test, so a folder of any user is an error. It ends the look at
    // once: later names are not examined, and entries already removed stay removed.
    if (st.kind == platform::FileStatus::Kind::folder)
      return fail(fmt::format("{} is a folder, where the download keeps a file", path_text(p)));
    // Another user's entry is theirs, whatever it is: neither removed nor written nor followed.
    if (!platform::may_clear(st, ours)) {
      // Only the first one is reported, but the loop goes on so that later names are still
      // cleared. With another user's file at D and a link of ours at D.part, D is returned and the
      // link is removed.
      if (!first) first = ForeignEntry{p, st.what()};
      continue;
    }
    if (auto r = at.folder.remove(name); !r) {
      // The removal failed but the name is free by now, which is all that was wanted.
      if (at.folder.look(name).kind == platform::FileStatus::Kind::missing) continue;
      if (!first) first = ForeignEntry{p, fmt::format("{} that cannot be removed ({})", st.what(), r.error())};
      continue;
    }
    if (note) note("warn", fmt::format("{} was {}: removed, not written through", path_text(p), st.what()));
  }
  return first;
}

Result<std::optional<ForeignEntry>> clear_foreign_cache_files(const fs::path& dest, const TransferNote& note,
                                                              CacheLook* seen) {
  auto at = cache_place(dest);
  if (!at) return fail(at.error());
  return clear_foreign_cache_files(*at, note, seen);
}

Result<void> check_cache_names(const CachePlace& at, const TransferNote& note, CacheLook* seen) {
  auto foreign = clear_foreign_cache_files(at, note, seen);
  // Two layers: the outer result fails when the look itself failed, the inner optional holds an
  // entry that was left in place.
  if (!foreign) return fail(foreign.error());
  if (*foreign) return fail((*foreign)->text());
  return {};
}

// Cheapest test first, and the file is never hashed here. With a size of 100 and a file of 40
// bytes the answer is false before the marker is read. A complete file without its marker counts
// as absent when a digest is given; with neither size nor digest, being there is enough.
bool artifact_present(const CachePlace& at, std::optional<std::uint64_t> size,
                      const std::optional<std::string>& sha256) {
  auto len = cache_file_length(at, "");
  if (!len) return false;
  if (size && *size != *len) return false;
  if (!sha256) return true;
  return marker_matches(at, *sha256);
}

bool artifact_present(const fs::path& path, std::optional<std::uint64_t> size,
                      const std::optional<std::string>& sha256) {
  auto at = cache_place(path);
  return at && artifact_present(*at, size, sha256);
}

bool marker_matches(const CachePlace& at, const std::string& sha256) {
  auto marker = read_cache_file(at, ".ok");
  // A marker that is missing, unreadable or over the read cap is simply no match.
  return marker && digest_matches(*marker, sha256);
}

void remove_partials(const CachePlace& at) {
  // D goes first and its marker last: if this stops halfway, a marker without D proves nothing,
  // since artifact_present asks for D's length first. The lock file stays for its holder to
  // remove.
  for (std::string_view suffix : {"", ".part", ".part.json", ".ok"}) remove_cache_file(at, suffix);
}

void remove_partials(const fs::path& dest) {
  if (auto at = cache_place(dest)) remove_partials(*at);
}

// D and its marker are kept, unlike in remove_partials.
void drop_partial(const CachePlace& at) {
  remove_cache_file(at, ".part");
  remove_cache_file(at, ".part.json");
}

}  // namespace dh

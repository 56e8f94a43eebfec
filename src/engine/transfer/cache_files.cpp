// The cache files beside a target: their names, reading and writing them, and the look at them.
#include "engine/transfer/cache_files.hpp"

#include <fmt/format.h>

#include "engine/transfer/digest.hpp"
#include "manifest/paths.hpp"
#include "platform/sibling_file.hpp"
#include "platform/utf8.hpp"

namespace dh {

namespace fs = std::filesystem;
using platform::File;

namespace {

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
  if (name.empty() || name == "." || name == "..") return "";
  return platform::to_utf8_lossy(name.native());
}

namespace {

// Enters an own file of the destination's names into what was seen.
void note_own(CacheLook& seen, const fs::path& dest, const fs::path& p, std::uint64_t size) {
  if (p == dest) {
    seen.dest = size;
  } else if (p == part_path(dest)) {
    seen.part = size;
  } else if (p == record_path(dest)) {
    seen.record = true;
  } else if (p == ok_marker_path(dest)) {
    seen.marker = true;
  }
}

}  // namespace

Result<void> write_text_file(const fs::path& path, std::string_view bytes) {
  // Made anew: whatever had the name (a link included) is replaced, never written through. It is
  // not flushed: what it says is never all there is (a marker lost or left empty by a crash only
  // has the file hashed again).
  if (auto w = platform::write_new_file(path, bytes, 0644, platform::Flush::no); !w)
    return fail(w.error().kind(), fmt::format("write {}: {}", path_text(path), w.error()));
  return {};
}

std::optional<std::uint64_t> cache_file_length(const fs::path& path) {
  const platform::FileStatus st = platform::file_status(path);
  if (!st.own_file()) return std::nullopt;
  return st.size;
}

std::optional<std::string> read_cache_file(const fs::path& path) {
  constexpr std::size_t cap = 16 << 20;
  auto f = File::open(path, File::Mode::Read, File::Take::own);
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = f->read(buf);
    if (!n) return std::nullopt;
    if (*n == 0) return out;
    if (out.size() + *n > cap) return std::nullopt;
    out.append(buf, *n);
  }
}

Result<void> replace_cache_file(const fs::path& path, std::string_view bytes, platform::Flush flush) {
  return platform::replace_through_sibling(path, ".tmp", bytes, flush);
}

void remove_cache_file(const fs::path& path) { (void)platform::clear_own_name(path); }

std::string ForeignEntry::text() const { return fmt::format("{} is {}: left alone, not used", path_text(path), what); }

Result<std::optional<ForeignEntry>> clear_foreign_cache_files(const fs::path& dest, const TransferNote& note,
                                                              CacheLook* seen) {
  std::optional<ForeignEntry> first;
  if (seen) *seen = {};
  for (const fs::path& p : {dest, part_path(dest), record_path(dest), with_suffix(record_path(dest), ".tmp"),
                            ok_marker_path(dest)}) {
    const platform::FileStatus st = platform::file_status(p);
    if (seen && st.own_file()) note_own(*seen, dest, p, st.size);
    if (st.kind == platform::FileStatus::Kind::missing || st.own_file()) continue;
    if (st.kind == platform::FileStatus::Kind::folder)
      return fail(fmt::format("{} is a folder, where the download keeps a file", path_text(p)));
    // Another user's file is theirs: neither removed nor written.
    if (st.kind == platform::FileStatus::Kind::regular && !st.own) {
      if (!first) first = ForeignEntry{p, st.what()};
      continue;
    }
    if (auto r = platform::remove_file(p); !r) {
      if (platform::file_status(p).kind == platform::FileStatus::Kind::missing) continue;
      if (!first) first = ForeignEntry{p, fmt::format("{} that cannot be removed ({})", st.what(), r.error())};
      continue;
    }
    if (note) note("warn", fmt::format("{} was {}: removed, not written through", path_text(p), st.what()));
  }
  return first;
}

Result<void> check_cache_names(const fs::path& dest, const TransferNote& note, CacheLook* seen) {
  auto foreign = clear_foreign_cache_files(dest, note, seen);
  if (!foreign) return fail(foreign.error());
  if (*foreign) return fail((*foreign)->text());
  return {};
}

bool artifact_present(const fs::path& path, std::optional<std::uint64_t> size,
                      const std::optional<std::string>& sha256) {
  auto len = cache_file_length(path);
  if (!len) return false;
  if (size && *size != *len) return false;
  if (!sha256) return true;
  return marker_matches(path, *sha256);
}

bool marker_matches(const fs::path& path, const std::string& sha256) {
  auto marker = read_cache_file(ok_marker_path(path));
  return marker && digest_matches(*marker, sha256);
}

void remove_partials(const fs::path& dest) {
  remove_cache_file(dest);
  remove_cache_file(part_path(dest));
  remove_cache_file(record_path(dest));
  remove_cache_file(ok_marker_path(dest));
}

void drop_partial(const fs::path& dest) {
  remove_cache_file(part_path(dest));
  remove_cache_file(record_path(dest));
}

}  // namespace dh

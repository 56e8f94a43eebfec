// A download on a full volume: what it leaves, and what its error says.
#include "engine/transfer/full_disk.hpp"

#include <fmt/format.h>

#include "engine/transfer/cache_files.hpp"
#include "engine/transfer/resume_record.hpp"
#include "engine/transfer/segmented.hpp"
#include "manifest/paths.hpp"
#include "platform/folder_listing.hpp"

namespace dh {

namespace fs = std::filesystem;

namespace {

// The entries of a cache folder looked at for the figure: an installer's folder holds a few
// files per artifact, so this many only lie in a folder that is not one.
constexpr std::size_t folder_entries_looked_at = 100'000;

std::uint64_t claimed(const SegState& state) {
  std::uint64_t sum = 0;
  for (const Segment& s : state.segs) sum += std::min(s.done, s.length());
  return sum;
}

}  // namespace

bool partial_resumable(const fs::path& dest, const std::string& url, const PartialKind& kind) {
  auto at = cache_place(dest);
  if (!at) return false;
  const std::optional<std::uint64_t> length = cache_file_length(*at, ".part");
  if (!length || *length == 0) return false;
  if (kind.segmented) {
    if (!kind.total) return false;
    auto state = record_to_resume(url, *at, *kind.total, kind.validator, kind.digest);
    return state && claimed(*state) > 0;
  }
  if (!kind.ranges) return false;
  // The single stream's partial file is gone on from where a record names its version, or,
  // where nothing does, only when the digest at the end will catch a mix.
  if (auto record = read_record(*at)) return is_stream_record(*record) && record->validator.has_value();
  return kind.digest;
}

std::uint64_t partials_held(const fs::path& folder) {
  auto entries = platform::list_folder(folder, folder_entries_looked_at);
  if (!entries) return 0;
  std::uint64_t sum = 0;
  for (const fs::path& p : *entries) {
    if (!p.native().ends_with(".part")) continue;
    const platform::FileStatus st = platform::file_status(p);
    if (st.own_file()) sum += st.allocated;
  }
  return sum;
}

Error with_partials_held(const Error& error, const fs::path& folder) {
  const std::uint64_t held = partials_held(folder);
  const std::string where = path_text(folder);
  if (held == 0)
    return Error(fmt::format("{}; the installer holds no partial downloads in {}", error, where), ErrorKind::no_space);
  return Error(fmt::format("{}; the installer's partial downloads hold {} in {}", error, space_text(held), where),
               ErrorKind::no_space);
}

std::string space_text(std::uint64_t bytes) {
  if (bytes < 1'000) return fmt::format("{} {}", bytes, bytes == 1 ? "byte" : "bytes");
  if (bytes < 999'500) return fmt::format("{:.0f} kB", static_cast<double>(bytes) / 1e3);
  if (bytes < 999'500'000) return fmt::format("{:.0f} MB", static_cast<double>(bytes) / 1e6);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
}

}  // namespace dh

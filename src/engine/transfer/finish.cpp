// The end of a download: the checked partial file takes the destination's place, its marker beside it.
#include "engine/transfer/finish.hpp"

#include <fmt/format.h>

#include "engine/transfer/digest.hpp"
#include "manifest/paths.hpp"

namespace dh {

namespace fs = std::filesystem;
using platform::File;

namespace {

// The marker made new beside a file whose marker was cleared (or never there): made at once,
// and only when a name is there after all is it cleared first (see write_text_file).
void write_marker(const fs::path& marker, const std::string& digest) {
  if (platform::create_exclusive_file(marker, digest, 0644, platform::Flush::no)) return;
  (void)write_text_file(marker, digest);
}

}  // namespace

void show_complete(DownloadProgress& progress, std::uint64_t len) {
  progress.total.store(len);
  progress.start_at(len);
  progress.verified.store(len);
}

Result<void> finish_download(const fs::path& dest, const std::optional<std::string>& digest,
                             const platform::FileStatus& checked, const CacheLook& look) {
  const fs::path marker = ok_marker_path(dest);
  const fs::path part = part_path(dest);
  const std::string shown = path_text(dest);
  if (look.marker)
    if (auto r = platform::clear_own_name(marker); !r)
      return fail(r.error().kind(), fmt::format("finalize {}: {}", shown, r.error()));
  const platform::FileStatus there = platform::file_status(dest);
  if (there.kind == platform::FileStatus::Kind::regular && !there.own)
    return fail(fmt::format("finalize {}: {} there, left alone", shown, there.what()));
  const bool replacing = there.kind != platform::FileStatus::Kind::missing;
  if (!platform::file_status(part).same_file(checked))
    return fail(fmt::format("finalize {}: {} is no longer the file that was checked", shown, path_text(part)));
  if (auto r = platform::rename_file(part, dest); !r)
    return fail(r.error().kind(), fmt::format("finalize {}: {}", path_text(dest), r.error()));
  if (!platform::file_status(dest).same_file(checked))
    return fail(fmt::format("finalize {}: the file that was checked was replaced under its name", path_text(dest)));
  if (digest) {
    if (replacing) (void)platform::sync_folder(dest.parent_path().empty() ? fs::path(".") : dest.parent_path());
    write_marker(marker, *digest);
  }
  if (look.record) remove_cache_file(record_path(dest));
  return {};
}

bool adopt_unmarked(const fs::path& dest, std::optional<std::uint64_t> size, const std::string& sha256,
                    DownloadProgress& progress, const TransferParams& params, const CacheLook& look) {
  if (!look.dest || (size && *size != *look.dest) || look.part) return false;
  if (look.marker)
    if (auto marker = read_cache_file(ok_marker_path(dest)); marker && is_digest_text(*marker)) return false;
  auto f = File::open(dest, File::Mode::Read, File::Take::own);
  Result<platform::FileStatus> hashed = f ? f->status() : Result<platform::FileStatus>(fail(f.error()));
  Result<DigestCheck> check = hashed ? check_digest(*f, sha256, progress, params.hash_buffer) : fail(hashed.error());
  // The marker vouches only for the file that was hashed.
  if (!check || !check->matches || !platform::file_status(dest).same_file(*hashed)) {
    progress.verified.store(0);
    return false;
  }
  (void)write_text_file(ok_marker_path(dest), check->digest);
  if (look.record) remove_cache_file(record_path(dest));
  show_complete(progress, *look.dest);
  return true;
}

}  // namespace dh

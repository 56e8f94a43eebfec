// The end of a download: the checked partial file takes the destination's place, its marker beside it.
#include "engine/transfer/finish.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include "engine/transfer/digest.hpp"
#include "manifest/paths.hpp"
#include "platform/folder_names.hpp"

namespace dh {

namespace fs = std::filesystem;
using platform::File;

namespace {

// The marker made new beside a file whose marker was cleared (or never there): made at once,
// and only when a name is there after all is it cleared first (see write_text_file).
void write_marker(const CachePlace& at, const std::string& digest) {
  if (auto made = at.folder.create(at.with(".ok"), 0644)) {
    if (made->write(digest) && made->close()) return;
  }
  (void)write_text_file(at, ".ok", digest);
}

// The folder's entries reach the storage device.
void sync_folder_of(const CachePlace& at) {
  // The folder itself (its descriptor only names it) is flushed through a readable one.
  if (const int fd = ::openat(at.folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

void show_complete(DownloadProgress& progress, std::uint64_t len) {
  progress.total.store(len);
  progress.start_at(len);
  progress.verified.store(len);
}

Result<void> finish_download(const CachePlace& at, const std::optional<std::string>& digest,
                             const platform::FileStatus& checked, const CacheLook& look) {
  const std::string shown = path_text(at.dest);
  if (look.marker)
    if (auto r = at.folder.remove(at.with(".ok")); !r)
      return fail(r.error().kind(),
                  fmt::format("finalize {}: {} is {}, left alone", shown, path_text(ok_marker_path(at.dest)), r.error()));
  const platform::FileStatus there = at.folder.look(at.name);
  const platform::FolderAndName part{at.folder, at.with(".part")}, target{at.folder, at.name};
  auto moved = platform::move_into_place(part, target, platform::Owners::ours(), &checked);
  if (!moved) {
    const platform::MoveRefusal& why = moved.error();
    if (why.moved) return fail(fmt::format("finalize {}: the file that was checked was replaced under its name", shown));
    if (why.not_expected)
      return fail(fmt::format("finalize {}: {} is no longer the file that was checked", shown,
                              path_text(part_path(at.dest))));
    return fail(platform::os_error_kind(why.code), fmt::format("finalize {}: {}", shown, why.text));
  }
  if (digest) {
    if (there.kind != platform::FileStatus::Kind::missing) sync_folder_of(at);
    write_marker(at, *digest);
  }
  if (look.record) remove_cache_file(at, ".part.json");
  return {};
}

bool adopt_unmarked(const CachePlace& at, std::optional<std::uint64_t> size, const std::string& sha256,
                    DownloadProgress& progress, const TransferParams& params, const CacheLook& look) {
  if (!look.dest || (size && *size != *look.dest) || look.part) return false;
  if (look.marker)
    if (auto marker = read_cache_file(at, ".ok"); marker && is_digest_text(*marker)) return false;
  platform::FileStatus seen;
  auto f = open_cache_file(at, "", File::Mode::Read, &seen);
  Result<DigestCheck> check = f ? check_digest(*f, sha256, progress, params.hash_buffer, seen.size) : fail(f.error());
  // The marker vouches only for the file that was hashed.
  if (!check || !check->matches || !at.folder.look(at.name).same_file(seen)) {
    progress.verified.store(0);
    return false;
  }
  (void)write_text_file(at, ".ok", check->digest);
  if (look.record) remove_cache_file(at, ".part.json");
  show_complete(progress, *look.dest);
  return true;
}

}  // namespace dh

// The payload road of the download task: a file of the payload folder is used where it lies (code
// checked against its digest first), an entry of the program's own file is copied out into the
// cache through its unpacking sibling, unless a copy of its length is there already.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "engine/artifact_roads.hpp"
#include "engine/download_task.hpp"
#include "engine/engine.hpp"
#include "engine/transfer/cache_files.hpp"
#include "engine/transfer/digest.hpp"
#include "platform/files.hpp"
#include "platform/folder_names.hpp"

namespace dh {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t unpack_piece = 4'194'304;

// A file lying beside the program is checked when the manifest says what it must be.
Result<JobReady> from_payload_folder(Engine& engine, const ArtifactJob& job, const fs::path& folder) {
  const Artifact& a = job.artifact;
  DownloadProgress& prog = *job.progress;
  fs::path p = folder / a.file;
  auto len = platform::file_length(p);
  if (!len) return fail(len.error().kind(), fmt::format("{}: {}", path_text(p), len.error()));
  prog.total.store(*len);
  prog.start_at(*len);
  if (runs_code(a.method) && has_digest(a.sha256)) {
    auto check = check_digest(p, *a.sha256, prog, engine.transfer_params_.hash_buffer);
    if (!check) return fail(check.error());
    if (!check->matches) return fail(checksum_mismatch(a.file, *a.sha256, check->digest));
  }
  return JobReady{p, false};
}

}  // namespace

Result<JobReady> obtain_bundled(Engine& engine, const std::shared_ptr<ArtifactJob>& job, const Manifest& m,
                                const Dirs& d, std::stop_token stop) {
  const Artifact& a = job->artifact;
  DownloadProgress& prog = *job->progress;
  set_stage(*job, Phase::unpacking);
  if (auto r = check_names(a, m); !r) return fail(r.error());
  if (const auto* dir = engine.payload_.dir()) return from_payload_folder(engine, *job, dir->path);

  const auto* emb = engine.payload_.embedded();
  auto it = emb->index.find(a.file);
  if (it == emb->index.end()) return fail(fmt::format("{} is not embedded", a.file));
  const OverlayEntry& entry = it->second;
  fs::path dest = unpack_dir(d, m.platform.channel) / a.file;
  prog.total.store(entry.len);

  auto writing = engine.destinations_.write(dest, job, stop);
  if (!writing) return fail(writing.error());
  if (auto len = cache_file_length(dest); len && *len == entry.len) {
    prog.start_at(*len);
    return JobReady{dest, true};
  }
  Result<void> r;
  try {
    r = unpack_entry(emb->exe, dest, entry.offset, entry.len, prog);
  } catch (const std::exception& e) {
    return fail(fmt::format("unpack task: {}", e.what()));
  }
  if (!r) return fail(r.error());
  return JobReady{dest, true};
}

fs::path unpack_dir(const Dirs& dirs, std::string_view channel) {
  return fs::path(dirs.cache) / fs::path(std::string(channel)) / "unpacked";
}

fs::path unpacking_path(const fs::path& dest) {
  fs::path t = dest;
  t += ".unpacking";
  return t;
}

Result<void> unpack_entry(const fs::path& exe, const fs::path& dest, std::uint64_t offset, std::uint64_t length,
                          DownloadProgress& progress) {
  auto at = cache_place(dest, true);
  if (!at) return fail(at.error());
  auto in = platform::File::open(exe, platform::File::Mode::Read);
  if (!in) return fail(in.error().kind(), fmt::format("open self: {}", in.error()));
  const fs::path tmp = unpacking_path(dest);
  // Made new, never written through whatever had its name (a link of ours there is removed;
  // another user's entry stays, and the file goes under a fresh name).
  auto made = platform::SiblingFile::create(at->folder, at->name, at->with(".unpacking"), 0644);
  if (!made) return fail(made.error().text.kind(), fmt::format("create {}: {}", path_text(tmp), made.error().text));

  std::vector<char> buffer(static_cast<std::size_t>(std::min(unpack_piece, std::max<std::uint64_t>(length, 1))));
  std::uint64_t pos = offset;
  std::uint64_t left = length;
  while (left > 0) {
    if (progress.cancelled.load()) {
      made->abandon();
      return fail(cancelled_error());
    }
    const std::uint64_t n = std::min<std::uint64_t>(unpack_piece, left);
    std::uint64_t got = 0;
    while (got < n) {
      auto r = in->pread(std::span<char>(buffer.data() + got, static_cast<std::size_t>(n - got)), pos + got);
      // A failed read or write leaves the temporary file where it is.
      if (!r) return fail(r.error().kind(), fmt::format("read payload: {}", r.error()));
      if (*r == 0) return fail("read payload: the program's file ends before the entry");
      got += *r;
    }
    if (auto w = made->write(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w)
      return fail(w.error().kind(), fmt::format("write: {}", w.error()));
    pos += n;
    left -= n;
    progress.done.fetch_add(n);
  }
  // Not flushed: the copy can always be made again from the program's own file.
  if (auto r = std::move(*made).commit(); !r) {
    made->abandon();
    return fail(r.error().kind(), fmt::format("finalize: {}", r.error()));
  }
  return {};
}

}  // namespace dh

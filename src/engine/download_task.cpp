#include "engine/download_task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "engine/engine.hpp"
#include "engine/fetch.hpp"
#include "engine/placed.hpp"
#include "engine/plan.hpp"
#include "platform/files.hpp"
#include "platform/folder_names.hpp"
#include "platform/unicode_text.hpp"

namespace dh {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t unpack_piece = 4'194'304;

bool has_digest(const Artifact& a) { return a.sha256 && !platform::trim_space(*a.sha256).empty(); }

std::string code_without_digest(const Artifact& a) {
  return fmt::format("refusing to run downloaded code without a sha256 in the manifest (method '{}')", a.method);
}

// Hashes the file and compares it with the artifact's digest, counting in `verified`.
Result<void> check_digest(const fs::path& path, const Artifact& a, DownloadProgress& progress,
                          std::size_t buffer) {
  progress.verified.store(0);
  auto digest = sha256_file(path, progress, buffer);
  if (!digest) return fail(digest.error());
  if (!digest_matches(*digest, *a.sha256))
    return fail(fmt::format("checksum mismatch for {} (expected {}, got {})", a.file, *a.sha256, *digest));
  return {};
}

Result<void> check_names(const Artifact& a, const Manifest& m) {
  if (auto r = check_plain_name(a.file); !r) return r;
  return check_plain_name(m.platform.channel);
}

Result<JobReady> obtain_bundled(Engine& engine, const std::shared_ptr<ArtifactJob>& job, const Manifest& m,
                                const Dirs& d, std::stop_token stop) {
  const Artifact& a = job->artifact;
  DownloadProgress& prog = *job->progress;
  set_stage(*job, Phase::unpacking);
  if (auto r = check_names(a, m); !r) return fail(r.error());

  if (const auto* dir = engine.payload_.dir()) {
    fs::path p = dir->path / a.file;
    auto len = platform::file_length(p);
    if (!len) return fail(fmt::format("{}: {}", path_text(p), len.error()));
    prog.total.store(*len);
    prog.start_at(*len);
    // A file lying beside the program is checked when the manifest says what it must be.
    if (runs_code(a.method) && has_digest(a))
      if (auto r = check_digest(p, a, prog, engine.transfer_params_.hash_buffer); !r) return fail(r.error());
    return JobReady{p, false};
  }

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

Result<JobReady> obtain_present(Engine& engine, const std::shared_ptr<ArtifactJob>& job, bool present) {
  const Artifact& a = job->artifact;
  DownloadProgress& prog = *job->progress;
  const fs::path& p = job->source.path;
  std::uint64_t len = platform::file_length(p).value_or(0);
  prog.total.store(len);
  prog.start_at(len);
  if (!present) return JobReady{p, false};

  engine.destinations_.use(p, job);
  // A cached copy of code came from the network: it runs only when it still matches its digest.
  if (runs_code(a.method)) {
    if (!has_digest(a)) return fail(code_without_digest(a));
    if (auto r = check_digest(p, a, prog, engine.transfer_params_.hash_buffer); !r) {
      remove_cache_file(ok_marker_path(p));  // so the next plan does not trust it again
      prog.discarded.store(true);
      return fail(r.error());
    }
  }
  return JobReady{p, true};
}

// A finished file of another user at `path`: counts when it is a regular file of the artifact's
// size and has its digest (the manifest must give one; another user's marker is not taken on
// trust). The hash shows in `verified`; a cancel during it is the failure.
Result<bool> finished_file_of_another_user(const CachePlace& cache, const Artifact& a, DownloadProgress& prog,
                                           std::size_t buffer) {
  const platform::FileStatus st = cache.folder.look(cache.name);
  if (st.kind != platform::FileStatus::Kind::regular || st.own || !has_digest(a)) return false;
  if (a.size && st.size != *a.size) return false;
  prog.verified.store(0);
  auto opened = cache.folder.open_file(cache.name, platform::File::Mode::Read, platform::File::Take::regular);
  auto digest = opened ? sha256_file(*opened, prog, buffer) : Result<std::string>(fail(opened.error()));
  if (!digest && prog.cancelled.load()) return fail("cancelled");
  if (!digest || !digest_matches(*digest, *a.sha256)) {
    prog.verified.store(0);
    return false;
  }
  show_complete(prog, st.size);
  return true;
}

Result<JobReady> obtain_download(Engine& engine, const std::shared_ptr<ArtifactJob>& job, const Manifest& m,
                                 const Dirs& d, std::stop_token stop) {
  const Artifact& a = job->artifact;
  DownloadProgress& prog = *job->progress;
  if (!may_download(a)) return fail(code_without_digest(a));
  if (prog.cancelled.load()) return fail("cancelled");
  prog.discarded.store(false);  // of an earlier attempt (a paused download starts again)
  set_stage(*job, Phase::fetching);

  const auto& urls = job->source.urls;
  if (urls.empty()) return fail("no download URL");
  // The first address whose HEAD answers, else the first of all.
  std::size_t at = 0;
  if (auto probed = probe_mirrors(*engine.http_client_, urls, engine.mirror_probe_limit_))
    at = static_cast<std::size_t>(std::find(urls.begin(), urls.end(), probed->first) - urls.begin());
  // A pause asked for during the probe comes before the transfer.
  if (prog.cancelled.load()) return fail("cancelled");
  if (at != 0)
    engine.log("info", job->component,
               fmt::format("{} not on the Ostravane feed \xE2\x80\x94 using its upstream mirror", a.file));

  if (auto r = check_names(a, m); !r) return fail(r.error());
  // The destination's folder is opened once, made where missing, for the whole transfer.
  auto cache = artifact_place(m.platform.channel, a, d);
  if (!cache) return fail(cache.error());
  fs::path dest = cache->dest;
  auto writing = engine.destinations_.write(dest, job, stop);
  if (!writing) return fail(writing.error());

  const TransferNote note = [&engine, &job](std::string_view level, const std::string& text) {
    engine.log(level, job->component, fmt::format("{}: {}", job->artifact.file, text));
  };
  // The destination's files are this process's from here to the end of the transfer, across
  // every address: another installer that holds them is waited for, another user's too.
  std::string not_here;
  auto lock = DestinationLock::acquire(*cache, prog, engine.transfer_params_, note, &not_here);
  if (!lock) return fail(lock.error());
  // Meanwhile another installer may have placed the file where it belongs.
  if (a.method == "store")
    if (fs::path placed = placed_path(a, d); placed_copy_valid(placed, a, d)) {
      show_complete(prog, platform::file_length(placed).value_or(0));
      return JobReady{placed, false};
    }
  // Another user's files beside the destination are theirs: a finished one that has the
  // artifact's digest is used where it lies (copied into place, never moved); with anything
  // else of theirs there, the download goes through this user's own cache folder.
  auto theirs = finished_file_of_another_user(*cache, a, prog, engine.transfer_params_.hash_buffer);
  if (!theirs) return fail(theirs.error());
  if (*theirs) return JobReady{dest, false};
  if (not_here.empty()) {
    auto foreign = clear_foreign_cache_files(*cache, note);
    if (!foreign) return fail(foreign.error());
    if (*foreign) not_here = (*foreign)->text();
  }
  Destinations::Writing own_writing;
  DestinationLock own_lock;
  if (!not_here.empty()) {
    const fs::path own = cache_artifact_path(m.platform.channel, a, d);
    if (own.lexically_normal() == dest.lexically_normal()) return fail(not_here);
    note("info", fmt::format("{}; downloading through {}", not_here, path_text(own.parent_path())));
    // Nothing beside the destination is touched from here on: whoever else waits for it, the
    // other user's installer say, goes on.
    lock->release();
    auto w = engine.destinations_.write(own, job, stop);
    if (!w) return fail(w.error());
    own_writing = std::move(*w);
    auto own_cache = make_download_folder(own);
    if (!own_cache) return fail(own_cache.error());
    auto l = DestinationLock::acquire(*own_cache, prog, engine.transfer_params_, note);
    if (!l) return fail(l.error());
    own_lock = std::move(*l);
    cache = std::move(own_cache);
    dest = own;
  }
  // A copy of code already verified by an earlier run is hashed again before it is handed on.
  const bool recheck = runs_code(a.method) && artifact_present(*cache, a.size, a.sha256);
  Result<fs::path> got;
  for (;;) {
    got = fetch_holding_lock(*engine.http_client_, urls[at], *cache, a.size, a.sha256, prog, engine.transfer_params_,
                             note);
    if (got || prog.cancelled.load() || !is_server_failure(got.error())) break;
    // The address failed for good: the next one that answers goes on, resuming what the
    // partial file holds where it serves the same version.
    std::optional<std::size_t> next;
    for (std::size_t i = at + 1; i < urls.size() && !next && !prog.cancelled.load(); ++i)
      if (probe_head(*engine.http_client_, urls[i], engine.mirror_probe_limit_)) next = i;
    if (!next || prog.cancelled.load()) break;
    engine.log("warn", job->component,
               fmt::format("{}: {} \xE2\x80\x94 going on with {}", a.file, got.error(), urls[*next]));
    at = *next;
  }
  if (!got) return fail(got.error());
  if (recheck) {
    if (auto r = check_digest(dest, a, prog, engine.transfer_params_.hash_buffer); !r) {
      remove_partials(*cache);
      prog.discarded.store(true);
      return fail(r.error());
    }
  }
  return JobReady{dest, true};
}

}  // namespace

bool runs_code(std::string_view method) {
  static constexpr std::array<std::string_view, 7> code{"exe", "nsis", "msi", "deb", "pkg", "dmg", "appimage"};
  for (auto c : code)
    if (c == method) return true;
  return false;
}

bool may_download(const Artifact& artifact) { return !runs_code(artifact.method) || has_digest(artifact); }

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
  if (!in) return fail(fmt::format("open self: {}", in.error()));
  const fs::path tmp = unpacking_path(dest);
  // Made new, never written through whatever had its name (a link of ours there is removed;
  // another user's entry stays, and the file goes under a fresh name).
  auto made = platform::SiblingFile::create(at->folder, at->name, at->with(".unpacking"), 0644);
  if (!made) return fail(fmt::format("create {}: {}", path_text(tmp), made.error().text));

  std::vector<char> buffer(static_cast<std::size_t>(std::min(unpack_piece, std::max<std::uint64_t>(length, 1))));
  std::uint64_t pos = offset;
  std::uint64_t left = length;
  while (left > 0) {
    if (progress.cancelled.load()) {
      made->abandon();
      return fail("cancelled");
    }
    const std::uint64_t n = std::min<std::uint64_t>(unpack_piece, left);
    std::uint64_t got = 0;
    while (got < n) {
      auto r = in->pread(std::span<char>(buffer.data() + got, static_cast<std::size_t>(n - got)), pos + got);
      // A failed read or write leaves the temporary file where it is.
      if (!r) return fail(fmt::format("read payload: {}", r.error()));
      if (*r == 0) return fail("read payload: the program's file ends before the entry");
      got += *r;
    }
    if (auto w = made->write(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w)
      return fail(fmt::format("write: {}", w.error()));
    pos += n;
    left -= n;
    progress.done.fetch_add(n);
  }
  // Not flushed: the copy can always be made again from the program's own file.
  if (auto r = std::move(*made).commit(); !r) {
    made->abandon();
    return fail(fmt::format("finalize: {}", r.error()));
  }
  return {};
}

Result<JobReady> obtain_artifact(Engine& engine, const std::shared_ptr<ArtifactJob>& job, std::stop_token stop) {
  const auto shared = engine.shared_manifest();
  const Manifest& m = *shared;
  const Dirs d = engine.dirs();
  switch (job->source.kind) {
    case ArtifactSource::Kind::bundled:
      return obtain_bundled(engine, job, m, d, stop);
    case ArtifactSource::Kind::present:
      return obtain_present(engine, job, true);
    case ArtifactSource::Kind::stored:
      return obtain_present(engine, job, false);
    case ArtifactSource::Kind::download:
      return obtain_download(engine, job, m, d, stop);
    case ArtifactSource::Kind::invalid:
      break;
  }
  return fail(job->source.error);
}

namespace {

// obtain_artifact, with a throw turned into the task's failure.
Result<JobReady> obtain_guarded(Engine& engine, const std::shared_ptr<ArtifactJob>& job, std::stop_token stop) {
  try {
    return obtain_artifact(engine, job, stop);
  } catch (const std::exception& e) {
    return fail(fmt::format("download task: {}", e.what()));
  } catch (...) {
    return fail("download task: unexpected failure");
  }
}

}  // namespace

bool finish_job(Engine& engine, ArtifactJob& job, bool counted, Result<JobReady> got) {
  const bool opened = counted && engine.in_flight_.fetch_sub(1) == 1;
  if (opened) engine.downloads_gate_.set(true);
  if (got) {
    job.outcome.set(JobOutcome(std::move(*got)));
  } else {
    job.outcome.set(JobOutcome(JobFailed{fmt::format("{}: {}", job.artifact.file, got.error())}));
  }
  return opened;
}

void download_task(const std::shared_ptr<Engine>& engine, const std::shared_ptr<ArtifactJob>& job, bool counted,
                   std::stop_token stop) {
  // Background downloads wait for the gate in the queue.
  if (finish_job(*engine, *job, counted, obtain_guarded(*engine, job, stop))) engine->pump_downloads();
}

void queued_download_task(const std::shared_ptr<Engine>& engine, const std::shared_ptr<ArtifactJob>& job,
                          bool counted, Semaphore::Permit permit, std::stop_token stop) {
  Result<JobReady> got = obtain_guarded(*engine, job, stop);
  permit.release();
  // A paused download shows as waiting, not as fetching.
  if (!got && job->yield.load()) set_stage(*job, Phase::idle);
  const bool requeued = engine->download_queue_.with([&](Engine::DownloadQueue& q) {
    std::erase_if(q.running_background, [&](const Engine::QueuedDownload& e) { return e.job == job; });
    if (!job->yield.exchange(false)) return false;
    --q.yielding;
    if (got || stop.stop_requested()) return false;
    // Cleared before `dropped` is read: a drop that comes later raises the flag again itself and
    // finds the job in the queue.
    job->progress->cancelled.store(false);
    if (job->dropped.load()) {
      job->progress->cancelled.store(true);
      return false;
    }
    // First in line: it has bytes on disk already.
    q.background.push_front(Engine::QueuedDownload{job, counted});
    return true;
  });
  if (!requeued) finish_job(*engine, *job, counted, std::move(got));
  engine->pump_downloads();
}

}  // namespace dh

// The download road of the download task, one step after another: admission, the address, the
// destination and its lock, then where the file comes from (placed meanwhile by another
// installer, another user's verified file, this user's cache), else the probe and the transfer
// (address after address while the servers fail), the verification and the finish.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "engine/artifact_roads.hpp"
#include "engine/download_task.hpp"
#include "engine/engine.hpp"
#include "engine/placed.hpp"
#include "engine/transfer/fetch.hpp"
#include "platform/redact.hpp"

namespace dh {

namespace fs = std::filesystem;

namespace {

class DownloadRoad {
 public:
  DownloadRoad(Engine& engine, const std::shared_ptr<ArtifactJob>& job, const Manifest& m, const Dirs& d,
               std::stop_token stop)
      : engine_(engine), job_(job), a_(job->artifact), prog_(*job->progress), m_(m), d_(d), stop_(std::move(stop)),
        urls_(job->source.urls), note_([&engine, job](std::string_view level, const std::string& text) {
          engine.log(level, job->component, fmt::format("{}: {}", job->artifact.file, text));
        }) {}

  Result<JobReady> run() {
    if (auto r = admit(); !r) return fail(r.error());
    choose_address();
    if (prog_.cancelled.load()) return fail(cancelled_error());  // a pause asked for during the probe
    if (auto r = lock(); !r) return fail(r.error());
    if (auto p = placed()) return *p;
    auto theirs = another_users_file();
    if (!theirs) return fail(theirs.error());
    if (*theirs) return **theirs;
    if (auto r = own_place(); !r) return fail(r.error());
    auto cached = transfer_->finished(runs_code(a_.method));  // a copy of code is hashed again
    if (!cached) return fail(cached.error());
    if (*cached) return JobReady{dest_, true};
    if (auto r = fetch(); !r) return fail(r.error());
    if (auto r = transfer_->verify(); !r) return fail(r.error());
    auto done = transfer_->finish();
    if (!done) return fail(done.error());
    return JobReady{*done, true};
  }

 private:
  // Code only with a digest to check it by, a job not given up, an address to ask.
  Result<void> admit() {
    if (!may_download(a_)) return fail(code_without_digest(a_));
    if (prog_.cancelled.load()) return fail(cancelled_error());
    prog_.discarded.store(false);  // of an earlier attempt (a paused download starts again)
    set_stage(*job_, Phase::fetching);
    if (urls_.empty()) return fail("no download URL");
    return {};
  }

  // The first address whose HEAD answers, else the first of all.
  void choose_address() {
    if (auto probed = probe_mirrors(*engine_.http_client_, urls_, engine_.mirror_probe_limit_))
      at_ = static_cast<std::size_t>(std::find(urls_.begin(), urls_.end(), probed->first) - urls_.begin());
    if (at_ != 0 && !prog_.cancelled.load())
      engine_.log("info", job_->component,
                  fmt::format("{} not on the Ostravane feed \xE2\x80\x94 using its upstream mirror", a_.file));
  }

  // The destination's files are this process's from here to the end of the transfer, across
  // every address: another installer that holds them is waited for, another user's too.
  Result<void> lock() {
    if (auto r = check_names(a_, m_); !r) return fail(r.error());
    // The destination's folder is opened once, made where missing, for the whole transfer.
    auto place = artifact_place(m_.platform.channel, a_, d_);
    if (!place) return fail(place.error());
    place_ = std::move(*place);
    dest_ = place_.dest;
    auto writing = engine_.destinations_.write(dest_, job_, stop_);
    if (!writing) return fail(writing.error());
    writing_ = std::move(*writing);
    auto held = DestinationLock::acquire(place_, prog_, engine_.transfer_params_, note_, &not_here_);
    if (!held) return fail(held.error());
    lock_ = std::move(*held);
    return {};
  }

  // Meanwhile another installer may have placed the file where it belongs.
  std::optional<JobReady> placed() {
    if (a_.method != "store") return std::nullopt;
    fs::path placed = placed_path(a_, d_);
    if (!placed_copy_valid(placed, a_, d_)) return std::nullopt;
    show_complete(prog_, platform::file_length(placed).value_or(0));
    return JobReady{placed, false};
  }

  // Another user's files beside the destination are theirs: a finished one that has the
  // artifact's digest is used where it lies (copied into place, never moved). It counts when it
  // is a regular file of the artifact's size and has its digest (the manifest must give one;
  // another user's marker is not taken on trust). The hash shows in `verified`; a cancel during
  // it is the failure.
  Result<std::optional<JobReady>> another_users_file() {
    const platform::FileStatus st = place_.folder.look(place_.name);
    if (st.kind != platform::FileStatus::Kind::regular || st.own || !has_digest(a_.sha256)) return std::nullopt;
    if (a_.size && st.size != *a_.size) return std::nullopt;
    auto opened = place_.folder.open_file(place_.name, platform::File::Mode::Read, platform::File::Take::regular);
    auto check = opened ? check_digest(*opened, *a_.sha256, prog_, engine_.transfer_params_.hash_buffer, st.size)
                        : Result<DigestCheck>(fail(opened.error()));
    if (!check && prog_.cancelled.load()) return fail(cancelled_error());
    if (!check || !check->matches) {
      prog_.verified.store(0);
      return std::nullopt;
    }
    show_complete(prog_, st.size);
    return JobReady{dest_, false};
  }

  // With anything else of another user's beside the destination, the download goes through this
  // user's own cache folder; nothing beside the destination is touched from there on, so whoever
  // else waits for it (the other user's installer, say) goes on.
  Result<void> own_place() {
    transfer_.emplace(*engine_.http_client_, place_, a_.size, a_.sha256, prog_, engine_.transfer_params_, note_);
    if (not_here_.empty()) {
      auto foreign = transfer_->look_at_names();
      if (!foreign) return fail(foreign.error());
      if (!*foreign) return {};
      not_here_ = (*foreign)->text();
    }
    const fs::path own = cache_artifact_path(m_.platform.channel, a_, d_);
    if (own.lexically_normal() == dest_.lexically_normal()) return fail(not_here_);
    note_("info", fmt::format("{}; downloading through {}", not_here_, path_text(own.parent_path())));
    lock_.release();
    auto w = engine_.destinations_.write(own, job_, stop_);
    if (!w) return fail(w.error());
    own_writing_ = std::move(*w);
    auto own_place = make_download_folder(own);
    if (!own_place) return fail(own_place.error());
    auto l = DestinationLock::acquire(*own_place, prog_, engine_.transfer_params_, note_);
    if (!l) return fail(l.error());
    own_lock_ = std::move(*l);
    place_ = std::move(*own_place);
    dest_ = own;
    transfer_.emplace(*engine_.http_client_, place_, a_.size, a_.sha256, prog_, engine_.transfer_params_, note_);
    return transfer_->check_names();
  }

  // The probe and the transfer. An address that failed for good gives way to the next one that
  // answers, which resumes what the partial file holds where it serves the same version.
  Result<void> fetch() {
    for (;;) {
      transfer_->probe(urls_[at_]);
      auto r = transfer_->transfer();
      if (r) return {};
      if (prog_.cancelled.load() || !is_server_failure(r.error())) return fail(r.error());
      std::optional<std::size_t> next;
      for (std::size_t i = at_ + 1; i < urls_.size() && !next && !prog_.cancelled.load(); ++i)
        if (probe_head(*engine_.http_client_, urls_[i], engine_.mirror_probe_limit_)) next = i;
      if (!next || prog_.cancelled.load()) return fail(r.error());
      engine_.log("warn", job_->component,
                  fmt::format("{}: {} \xE2\x80\x94 going on with {}", a_.file, r.error(),
                              platform::hide_passwords(urls_[*next])));
      at_ = *next;
      if (auto c = transfer_->check_names(); !c) return fail(c.error());
    }
  }

  Engine& engine_;
  const std::shared_ptr<ArtifactJob>& job_;
  const Artifact& a_;
  DownloadProgress& prog_;
  const Manifest& m_;
  const Dirs& d_;
  std::stop_token stop_;
  const std::vector<std::string>& urls_;
  const TransferNote note_;
  std::size_t at_ = 0;
  CachePlace place_;  // the destination's folder, open, and its name there
  fs::path dest_;
  Destinations::Writing writing_, own_writing_;
  DestinationLock lock_, own_lock_;
  std::string not_here_;
  std::optional<ArtifactTransfer> transfer_;
};

}  // namespace

Result<JobReady> obtain_download(Engine& engine, const std::shared_ptr<ArtifactJob>& job, const Manifest& m,
                                 const Dirs& d, std::stop_token stop) {
  return DownloadRoad(engine, job, m, d, std::move(stop)).run();
}

}  // namespace dh

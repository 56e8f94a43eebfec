// Jobs, prefetch, deselect and commit.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "engine/download_task.hpp"
#include "engine/engine.hpp"
#include "engine/job.hpp"
#include "engine/plan.hpp"
#include "engine/sync.hpp"
#include "engine/worker.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/unicode_text.hpp"

namespace dh {

namespace fs = std::filesystem;

namespace {

// The cache file a new job will write or use, when it has one (a payload folder or a file at its
// final place is not the engine's to write).
std::optional<fs::path> own_destination(const Engine& engine, const Manifest& m, const Dirs& d,
                                        const ArtifactJob& job) {
  switch (job.source.kind) {
    case ArtifactSource::Kind::present:
      return job.source.path;
    case ArtifactSource::Kind::download:
      if (!check_plain_name(job.artifact.file) || !check_plain_name(m.platform.channel)) return std::nullopt;
      // Where the plan just found the download goes.
      if (!job.source.path.empty()) return job.source.path;
      return artifact_path(m.platform.channel, job.artifact, d);
    case ArtifactSource::Kind::bundled:
      if (!engine.payload_.embedded()) return std::nullopt;
      if (!check_plain_name(job.artifact.file) || !check_plain_name(m.platform.channel)) return std::nullopt;
      return unpack_dir(d, m.platform.channel) / job.artifact.file;
    default:
      return std::nullopt;
  }
}

std::vector<std::shared_ptr<ArtifactJob>> jobs_of_component(const Engine::JobTable& table, std::string_view id) {
  std::vector<std::shared_ptr<ArtifactJob>> out;
  for (const auto& [key, job] : table)
    if (job->component == id) out.push_back(job);
  return out;
}

// Waits, then removes the cancelled job's files unless another job has them by then.
void remove_partials_later(const std::shared_ptr<Engine>& engine, fs::path dest, std::shared_ptr<ArtifactJob> job) {
  // Without a thread the files stay, as after a cancel at exit: the next run resumes them.
  (void)engine->spawn("remove partials", [engine, dest = std::move(dest), job = std::move(job)](std::stop_token st) {
    if (!sleep_for(engine->partials_removal_delay_, st)) return;
    // The cancelled task stops at its next check; nothing of it may write after the removal.
    job->outcome.wait_until([](const JobOutcome& o) { return !std::holds_alternative<JobPending>(o); }, st);
    if (st.stop_requested()) return;
    engine->destinations_.remove_unless_used(dest, job.get(), [&] { remove_partials(dest); });
  });
}

// Whether a file can be made in the folder: one of our own is made under a fresh name and removed
// again. A read-only file system or a folder of someone else's is found out here, before the
// downloads, not at the placement of every model.
std::expected<void, platform::OsError> takes_a_file(const fs::path& folder) {
  auto noise = platform::random_bytes(8);
  std::string name = ".duskharbor-write-test-";
  if (noise) {
    for (std::uint8_t b : *noise) name += fmt::format("{:02x}", b);
  }
  const fs::path probe = folder / name;
  auto made = platform::create_exclusive_file(probe, "", 0600, platform::Flush::no);
  // A name that is taken is no answer: nothing of ours was made, and the folder holds files.
  if (!made && made.error().code != EEXIST) return std::unexpected(made.error());
  if (made) (void)platform::remove_file(probe);
  return {};
}

}  // namespace

void collect_requires(const ComponentIndex& index, const std::string& id, std::unordered_set<std::string>& set) {
  if (!set.insert(id).second) return;
  const Component* c = index.find(id);
  if (!c) return;
  for (const auto& r : c->requires_) collect_requires(index, r, set);
}

void Engine::set_installer(std::shared_ptr<Installer> installer) {
  if (!installer) installer = unavailable_installer();
  installer_.replace(std::move(installer));
}

std::shared_ptr<Installer> Engine::installer() const { return installer_.copy(); }

std::vector<std::shared_ptr<ArtifactJob>> Engine::jobs_for(std::string_view id, bool background) {
  const auto m = shared_manifest();
  const Component* c = find_component(m->components, id);
  if (!c) return {};
  return jobs_for(*m, dirs(), *c, background);
}

std::vector<std::shared_ptr<ArtifactJob>> Engine::jobs_for(const Manifest& m, const Dirs& d, const Component& comp,
                                                           bool background) {
  const Component* c = &comp;
  std::vector<std::shared_ptr<ArtifactJob>> out, created;
  jobs_.with([&](JobTable& table) {
    for (const Artifact* a : artifacts_to_fetch(payload_, m, *c, d)) {
      const std::string key = job_key(c->id, a->file);
      if (auto it = table.find(key); it != table.end()) {
        out.push_back(it->second);
        continue;
      }
      auto job = std::make_shared<ArtifactJob>();
      job->artifact = *a;
      // An artifact that would share its place with another file is refused before it is planned.
      job->source = plan_manifest_source(payload_, m, *a, d);
      job->component = c->id;
      job->background = background;
      job->progress->total.store(a->size ? *a->size : payload_entry_size(payload_, a->file).value_or(0));
      table.emplace(key, job);
      out.push_back(job);
      created.push_back(job);
    }
  });
  // Known before it starts, so that a pending removal of an earlier job leaves its file alone.
  for (const auto& job : created)
    if (auto dest = own_destination(*this, m, d, *job)) destinations_.use(*dest, job);
  return out;
}

void Engine::start_job(const std::shared_ptr<ArtifactJob>& job) {
  if (job->started.exchange(true)) return;
  const bool counted = job->source.kind == ArtifactSource::Kind::download && !job->background;
  if (counted) in_flight_.fetch_add(1);
  if (job->source.kind == ArtifactSource::Kind::download && may_download(job->artifact)) {
    // Waits for a permit in the queue; its task starts with the permit.
    download_queue_.with([&](DownloadQueue& q) {
      (job->background ? q.background : q.foreground).push_back(QueuedDownload{job, counted});
    });
    pump_downloads();
    return;
  }
  auto self = shared_from_this();
  auto started = spawn(fmt::format("download {}", job_key(job->component, job->artifact.file)),
                       [self, job, counted](std::stop_token st) { download_task(self, job, counted, st); });
  if (started) return;
  // Shutting down, or no thread to be had: the task never runs, so its count and outcome are
  // settled here.
  if (finish_job(*this, *job, counted, fail(task_start_error("download", started.error())))) pump_downloads();
}

void Engine::prefetch(const std::vector<std::string>& ids) {
  const auto m = shared_manifest();
  const Dirs d = dirs();
  const ComponentIndex index(m->components);
  for (const auto& id : m->resolve_selection(ids)) {
    const Component* c = index.find(id);
    if (!c || !c->prefetch) continue;
    for (const auto& job : jobs_for(*m, d, *c, c->background))
      if (job->source.kind == ArtifactSource::Kind::download) start_job(job);
  }
}

void Engine::deselect(std::string_view id) {
  auto jobs = jobs_.read([&](const JobTable& t) { return jobs_of_component(t, id); });
  if (jobs.empty()) return;
  const Dirs d = dirs();
  const auto m = shared_manifest();
  const std::string& channel = m->platform.channel;
  auto self = shared_from_this();
  std::vector<std::shared_ptr<ArtifactJob>> dropped;
  for (const auto& job : jobs)
    if (job->source.kind == ArtifactSource::Kind::download && job->started.load()) dropped.push_back(job);
  drop_jobs(dropped);
  for (const auto& job : dropped) {
    if (!check_plain_name(job->artifact.file) || !check_plain_name(channel)) continue;
    const fs::path dest = artifact_path(channel, job->artifact, d);
    remove_partials_later(self, dest, job);
    // A download that found another user's files at its place went through this user's cache.
    if (const fs::path own = cache_artifact_path(channel, job->artifact, d); own != dest)
      remove_partials_later(self, own, job);
  }
  jobs_.with([&](JobTable& t) {
    std::erase_if(t, [&](const auto& kv) { return kv.second->component == id && kv.second->started.load(); });
  });
}

Result<std::string> usable_models_folder(std::string_view text, const std::function<bool()>& can_elevate) {
  fs::path path{std::string(text)};
  if (path.is_relative()) {
    std::error_code ec;
    path = fs::absolute(path, ec);
    if (ec) return fail(fmt::format("Models folder {}: {}", text, platform::os_error_text(ec.value())));
  }
  auto found = platform::find_or_make_folder(path);
  using Kind = platform::FolderRefusal::Kind;
  if (found) {
    auto taken = takes_a_file(path);
    if (taken) return path_text(path);
    // Refused for lack of rights, the folder is the elevated helper's to fill, as below; a
    // read-only file system takes nothing from anyone.
    const int code = taken.error().code;
    if ((code == EACCES || code == EPERM) && can_elevate()) return path_text(path);
    return fail(fmt::format("Models folder {}: it cannot be created: {}", text, taken.error().text));
  }
  const auto& why = found.error();
  // A protected folder is the elevated helper's to fill, where there is a way to raise rights;
  // elsewhere every model would be downloaded only to fail at its placement.
  if (why.kind == Kind::denied && can_elevate()) return path_text(path);
  if (why.kind == Kind::file_in_way) {
    if (why.at == path) return fail(fmt::format("Models folder {}: it is a file, not a folder", text));
    return fail(fmt::format("Models folder {}: {} is a file, not a folder", text, path_text(why.at)));
  }
  return fail(fmt::format("Models folder {}: it cannot be created: {}", text, why.error.text));
}

Result<void> Engine::commit(const std::vector<std::string>& ids, std::optional<std::string> models_folder) {
  {
    std::lock_guard gate(takeover_);
    if (committed_.load()) return fail("Install already started");
    std::optional<std::string> chosen;
    if (models_folder) {
      std::string trimmed(platform::trim_space(*models_folder));
      if (!trimmed.empty()) chosen = std::move(trimmed);
    }
    // Before anything is marked or downloaded: a models folder that cannot be one would fail
    // every model only after its download. Refused, the commit can be made again.
    auto folder = usable_models_folder(chosen ? *chosen : dirs().models, [this] { return installer()->can_elevate(); });
    if (!folder) return fail(folder.error());
    committed_.store(true);
    committed_at_.store(t());
    if (chosen) dirs_.with([&](Dirs& d) { d.models = std::move(*folder); });
  }

  const auto shared = shared_manifest();
  const Manifest& m = *shared;
  const ComponentIndex index(m.components);
  const std::vector<std::string> sel = m.resolve_selection(ids);
  const std::unordered_set<std::string_view> selected(sel.begin(), sel.end());

  auto with_jobs = jobs_.read([](const JobTable& t) {
    std::unordered_set<std::string> comps;
    for (const auto& [key, job] : t) comps.insert(job->component);
    return comps;
  });
  for (const auto& id : with_jobs)
    if (!selected.contains(id)) deselect(id);

  std::unordered_set<std::string> core;
  for (const auto& id : sel) {
    const Component* c = index.find(id);
    if (c && !c->background) collect_requires(index, id, core);
  }

  std::vector<std::string> order;
  for (const auto& id : sel)
    if (core.contains(id)) order.push_back(id);
  for (const auto& id : sel)
    if (!core.contains(id)) order.push_back(id);

  for (const auto& c : m.components) {
    if (selected.contains(c.id)) {
      set_phase(c.id, Phase::queued, "Queued");
    } else {
      set_phase(c.id, Phase::skipped, "Not selected");
    }
  }

  order_.replace(order);
  core_.replace(core);

  const Dirs d = dirs();
  for (const auto& id : order)
    if (const Component* c = index.find(id))
      for (const auto& job : jobs_for(m, d, *c, !core.contains(id))) start_job(job);

  spawn_install_worker(shared_from_this(), order);
  return {};
}

}  // namespace dh

/*
 * Runs the shared record's lifetime and its common services. Creation settles the folders, builds
 * the record and then starts the ticker; shutdown gives up the jobs, closes what tasks may be
 * waiting on and only then joins the tasks. Phase changes and log lines both go out through emit,
 * which hides passwords and must be reached without an engine lock. For that reason guarded tables
 * are read or updated in short sections, and jobs are handled from a copied list.
 */
#include "engine/engine.hpp"

#include <array>

#include "engine/job.hpp"
#include "engine/placed.hpp"
#include "manifest/http_client.hpp"
#include "platform/redact.hpp"
#include "platform/unicode_text.hpp"

namespace dh {

namespace {

struct PhaseNames {
  std::string_view json;
  std::string_view signature;
};

// Indexed by the numeric value of Phase, so the rows must keep the enum's order: value 8 gives
// "done" and "Done". A new phase needs its row at the same position.
constexpr std::array<PhaseNames, 11> phase_names{{
    {"idle", "Idle"},
    {"queued", "Queued"},
    {"fetching", "Fetching"},
    {"unpacking", "Unpacking"},
    {"verifying", "Verifying"},
    {"waiting", "Waiting"},
    {"installing", "Installing"},
    {"configuring", "Configuring"},
    {"done", "Done"},
    {"error", "Error"},
    {"skipped", "Skipped"},
}};

// Copies the shared pointers while the table's lock is held, so callers can wait on or cancel jobs
// after it is released, and a job erased meanwhile stays alive.
std::vector<std::shared_ptr<ArtifactJob>> job_list(const Engine::JobTable& t) {
  std::vector<std::shared_ptr<ArtifactJob>> v;
  v.reserve(t.size());
  for (const auto& [key, job] : t) v.push_back(job);
  return v;
}

const PhaseNames& names_of(Phase p) {
  auto i = static_cast<size_t>(p);
  // A value beyond the table, such as 11, reads as idle instead of indexing past the end.
  return phase_names[i < phase_names.size() ? i : 0];
}

}  // namespace

std::string_view phase_name(Phase p) { return names_of(p).json; }
std::string_view phase_signature_name(Phase p) { return names_of(p).signature; }
bool is_terminal(Phase p) { return p == Phase::done || p == Phase::error || p == Phase::skipped; }

PendingKeys make_pending_keys(const std::map<std::string, std::string>& given, bool share) {
  PendingKeys out;
  out.share = share;
  // The map walks untrimmed ids in sorted order, so a later id equal after trimming replaces an
  // earlier one.
  for (const auto& [id, key] : given) {
    auto tid = platform::trim_space(id);
    auto tkey = platform::trim_space(key);
    // Tested after trimming, so a blank key does not replace an earlier good one: " a" with "k1"
    // followed by "a" with "  " keeps "k1".
    if (tid.empty() || tkey.empty()) continue;
    out.keys[std::string(tid)] = std::string(tkey);
  }
  return out;
}

// ---- construction ----

std::shared_ptr<Engine> Engine::create(Manifest manifest, PayloadSource payload, std::shared_ptr<EventSink> events,
                                       bool terminal) {
  return create(std::move(manifest), std::move(payload), std::move(events), terminal, http_client());
}

std::shared_ptr<Engine> Engine::create(Manifest manifest, PayloadSource payload, std::shared_ptr<EventSink> events,
                                       bool terminal, std::shared_ptr<platform::HttpClient> client) {
  // The folders need the payload's path and the manifest's locations, so both steps come before
  // the two objects are moved into the engine.
  Dirs dirs = Dirs::discover(payload.path());
  dirs = apply_locations(dirs, manifest.locations);
  auto engine = std::make_shared<Engine>(Token{}, std::move(manifest), std::move(dirs), std::move(payload),
                                         std::move(events), terminal, std::move(client));
  spawn_ticker(engine);
  return engine;
}

Engine::Engine(Token, Manifest manifest, Dirs dirs, PayloadSource payload, std::shared_ptr<EventSink> events,
               bool terminal, std::shared_ptr<platform::HttpClient> client)
    : payload_(std::move(payload)),
      started_at_(Clock::now()),
      http_client_(std::move(client)),
      events_(std::move(events)),
      manifest_(LockRank::manifest, std::make_shared<const Manifest>(std::move(manifest))),
      dirs_(LockRank::leaf, std::move(dirs)),
      terminal_(terminal) {}

Engine::~Engine() { shutdown(); }

void Engine::shutdown(std::chrono::milliseconds bound) {
  // Only the first call does the work; a later one, such as the destructor's after an explicit
  // shutdown, returns at once.
  if (shut_down_.exchange(true)) return;
  cancel_all();
  download_permits_.close();
  downloads_gate_.close();
  // Wake whoever waits on a job's outcome; a job still pending stays pending (closed).
  auto jobs = jobs_.read(job_list);
  for (const auto& job : jobs) job->outcome.close();
  auto stragglers = tasks_.shutdown(bound);
  // What the plans hashed without an install to end them.
  flush_placed_digests();
  if (!stragglers.empty()) {
    std::string names;
    for (const auto& n : stragglers) names += (names.empty() ? "" : ", ") + n;
    log("warn", std::nullopt, "tasks still running at shutdown: " + names);
  }
}

// ---- copies ----

Manifest Engine::manifest() const { return shared_manifest()->clone(); }

std::shared_ptr<const Manifest> Engine::shared_manifest() const {
  lock_check::require_none("copying the manifest");
  return manifest_.copy();
}

Dirs Engine::dirs() const {
  lock_check::require_none("copying the folders");
  return dirs_.copy();
}

std::optional<MachineProfile> Engine::profile() const { return profile_.copy(); }

// ---- time and events ----

uint64_t Engine::t_at(Clock::time_point at) const {
  // An instant before the start counts as 0; the negative difference would otherwise turn into a
  // huge unsigned number.
  if (at <= started_at_) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(at - started_at_).count());
}

uint64_t Engine::t() const { return t_at(Clock::now()); }

void Engine::emit(std::string_view name, nlohmann::json payload) {
  lock_check::require_none("emitting an event");
  if (!events_) return;
  try {
    // Every event leaves the engine here: no password of an address gets past, whatever made it.
    platform::hide_passwords_in(payload);
    events_->emit(name, std::move(payload));
  } catch (...) {
    // The front end could not take the event; it is lost, the engine goes on.
  }
}

void Engine::log(std::string_view level, std::optional<std::string_view> comp, std::string_view text) {
  nlohmann::json p = nlohmann::json::object();
  p["t"] = t();
  p["level"] = std::string(level);
  p["comp"] = comp ? nlohmann::json(std::string(*comp)) : nlohmann::json(nullptr);
  p["text"] = std::string(text);
  emit("engine:log", std::move(p));
}

// ---- component runs ----

void Engine::set_phase(std::string_view id, Phase phase, std::string_view msg) {
  auto now = Clock::now();
  // The message stays in the snapshots, which leave the engine by other roads than its events.
  std::string shown = platform::hide_passwords(msg);
  // The lock covers just the update of the record; the event is built and emitted after it is
  // released, since emit refuses to run under an engine lock.
  runs_.with([&](auto& runs) {
    auto [it, inserted] = runs.try_emplace(std::string(id));
    ComponentRun& run = it->second;
    // Set once and kept: going queued, fetching, installing leaves the instant of fetching. A
    // component that goes straight to skipped gets a finish without a start.
    if (!run.started && phase != Phase::idle && phase != Phase::queued && phase != Phase::skipped) run.started = now;
    if (is_terminal(phase)) run.finished = now;
    run.phase = phase;
    run.msg = shown;
  });
  nlohmann::json p = nlohmann::json::object();
  p["id"] = std::string(id);
  p["phase"] = std::string(phase_name(phase));
  p["msg"] = std::move(shown);
  p["t"] = t();
  emit("engine:phase", std::move(p));
}

Phase Engine::phase_of(std::string_view id) const {
  return runs_.read([&](const auto& runs) {
    auto it = runs.find(std::string(id));
    return it == runs.end() ? Phase::idle : it->second.phase;
  });
}

std::optional<ComponentRun> Engine::run_of(std::string_view id) const {
  return runs_.read([&](const auto& runs) -> std::optional<ComponentRun> {
    auto it = runs.find(std::string(id));
    if (it == runs.end()) return std::nullopt;
    return it->second;
  });
}

void Engine::cancel_all() {
  auto jobs = jobs_.read(job_list);
  // Called on the copied list, with the job table's lock already released.
  drop_jobs(jobs);
}

bool Engine::settle_downloads(std::chrono::milliseconds bound) {
  // One deadline is shared by all jobs: with a bound of 1000 ms, a first job that takes 700 ms
  // leaves about 300 ms for the rest.
  const auto until = Clock::now() + bound;
  for (const auto& job : jobs_.read(job_list)) {
    // A job that was never started has no download to end, and waiting for its outcome could use
    // up the whole bound.
    if (!job->started.load()) continue;
    // Rounded up, so a remaining 0.4 ms still gives a wait of 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    auto [status, outcome] = job->outcome.wait_until(
        [](const JobOutcome& o) { return !std::holds_alternative<JobPending>(o); }, {}, left);
    if (status == WaitStatus::timed_out) return false;
  }
  return true;
}

std::size_t Engine::discarded_downloads() const {
  std::size_t n = 0;
  // Both conditions are needed: a job that threw a download away but did not end as failed is left
  // out.
  for (const auto& job : jobs_.read(job_list))
    if (job->progress->discarded.load() && std::holds_alternative<JobFailed>(job->outcome.get())) ++n;
  return n;
}

Result<void> Engine::spawn(std::string name, TaskRegistry::Body body) {
  return tasks_.spawn(std::move(name), std::move(body));
}

}  // namespace dh

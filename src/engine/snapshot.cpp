// Engine::snapshot_at, phase by phase: the jobs' sums, each component's row, the totals and the rates.
#include "engine/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "engine/job.hpp"
#include "platform/numbers.hpp"

namespace dh {
namespace {

using json = nlohmann::json;

// Samples closer together than this leave the rate as it is: too short to measure.
constexpr double min_sample_seconds = 0.2;

// What the jobs of one component add up to.
struct Sums {
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t verified = 0;
  double rate = 0.0;
  bool fetching = false;   // a job in stage fetching still expects bytes
  bool unpacking = false;  // a job in stage unpacking still expects bytes
  bool waiting = false;    // a job waits for another process that holds its files
};


// A whole number as a floating-point JSON number (halves away from zero), null when not finite.
json whole_or_null(double v) {
  if (!std::isfinite(v)) return nullptr;
  double r = std::round(v);
  return std::isfinite(r) ? json(r) : json(nullptr);
}

// Remaining seconds, only while something moves (rate above 1) and something remains.
json eta_of(uint64_t done, uint64_t total, double rate) {
  if (!(rate > 1.0) || total <= done) return nullptr;
  return whole_or_null(static_cast<double>(total - done) / rate);
}

json sums_object(uint64_t done, uint64_t total, double rate) {
  json o = json::object();
  o["done"] = done;
  o["total"] = total;
  o["rate"] = whole_or_null(rate);
  o["eta"] = eta_of(done, total, rate);
  return o;
}

// Advances one job's sample to `now` and returns the rate to count for it. Bytes found on disk
// (a resumed partial file, a file already in place) are no transfer: only `moved` bytes count.
double advance(RateSample& s, const std::shared_ptr<DownloadProgress>& progress, uint64_t moved, uint64_t done,
               uint64_t shown_total, Engine::Clock::time_point now) {
  const bool same_job = !s.of.owner_before(progress) && !progress.owner_before(s.of) && !s.of.expired();
  if (!same_job) s = RateSample{.of = progress};
  if (!s.last_at || moved < s.last_done) {
    // First sighting, or the transfer started again: a baseline only.
    s.last_done = moved;
    s.last_at = now;
  } else {
    double dt = now > *s.last_at ? std::chrono::duration<double>(now - *s.last_at).count() : 0.0;
    if (dt >= min_sample_seconds) {
      double inst = moved > s.last_done ? static_cast<double>(moved - s.last_done) / dt : 0.0;
      s.rate = s.rate == 0.0 ? inst : 0.75 * s.rate + 0.25 * inst;
      s.last_done = moved;
      s.last_at = now;
    }
  }
  // A complete job's rate decays by half on every snapshot.
  if (shown_total > 0 && done >= shown_total) s.rate *= 0.5;
  return s.rate;
}

using JobList = std::vector<std::pair<std::string, std::shared_ptr<ArtifactJob>>>;

// Steps 4 and 5: every job's sample advanced to `now`, and its counts and rate added to its
// component's sums, with the marks of a job still fetching, unpacking or waiting.
std::unordered_map<std::string, Sums> sum_jobs(std::unordered_map<std::string, RateSample>& rates, const JobList& jobs,
                                               Engine::Clock::time_point now) {
  std::unordered_map<std::string, Sums> sums;
  for (const auto& [key, job] : jobs) {
    const DownloadProgress& p = *job->progress;
    const uint64_t moved = p.moved();
    const uint64_t done = p.done.load();
    const uint64_t total = p.total.load();
    const uint64_t verified = p.verified.load();
    const uint64_t shown_total = std::max(total, done);
    const double rate = advance(rates[key], job->progress, moved, done, shown_total, now);

    Sums& s = sums[job->component];
    s.done = platform::add_capped(s.done, done);
    s.total = platform::add_capped(s.total, shown_total);
    s.verified = platform::add_capped(s.verified, verified);
    s.rate += rate;
    const Phase stage = job->stage.copy();
    if (p.waiting.load()) {
      s.waiting = true;
    } else if (stage == Phase::fetching && total > done) {
      s.fetching = true;
    }
    if (stage == Phase::unpacking && total > done) s.unpacking = true;
  }
  return sums;
}

// A download may run ahead of the component's own phase (a prefetch, or a job unpacking while
// the component waits).
Phase shown_phase(Phase phase, const Sums& s) {
  if (phase != Phase::idle && phase != Phase::queued && phase != Phase::waiting) return phase;
  if (s.fetching) return Phase::fetching;
  if (s.unpacking) return Phase::unpacking;
  if (s.waiting) return Phase::waiting;
  return phase;
}

// Milliseconds from the run's start to its finish, or to now while unfinished; null before it.
json elapsed_of(const ComponentRun* run, Engine::Clock::time_point now) {
  if (run == nullptr || !run->started) return nullptr;
  auto end = run->finished ? *run->finished : now;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - *run->started).count();
  return ms < 0 ? uint64_t{0} : static_cast<uint64_t>(ms);
}

// The sums over all components and over the core.
struct Totals {
  uint64_t all_done = 0, all_total = 0, core_done = 0, core_total = 0;
  double all_rate = 0.0, core_rate = 0.0;
  void add(const Sums& s, bool core) {
    all_done = platform::add_capped(all_done, s.done);
    all_total = platform::add_capped(all_total, s.total);
    all_rate += s.rate;
    if (!core) return;
    core_done = platform::add_capped(core_done, s.done);
    core_total = platform::add_capped(core_total, s.total);
    core_rate += s.rate;
  }
};

// Step 7: the components in manifest order, with the signature and the totals.
void add_components(json& out, const Manifest& manifest, const std::unordered_set<std::string>& core,
                    const std::unordered_map<std::string, Sums>& sums,
                    const std::unordered_map<std::string, ComponentRun>& runs, Engine::Clock::time_point now) {
  std::string sig;
  json comps = json::array();
  Totals totals;
  for (const Component& c : manifest.components) {
    Sums s;
    if (auto it = sums.find(c.id); it != sums.end()) s = it->second;
    const ComponentRun* run = nullptr;
    if (auto it = runs.find(c.id); it != runs.end()) run = &it->second;
    const Phase shown = shown_phase(run ? run->phase : Phase::idle, s);
    std::string msg = run ? run->msg : std::string();
    if (shown != Phase::skipped) totals.add(s, core.empty() ? !c.background : core.contains(c.id));
    sig += fmt::format("{}:{}:{}:{}:{}|", c.id, phase_signature_name(shown), s.done >> 16, s.verified >> 16,
                       msg.size());
    json o = json::object();
    o["id"] = c.id;
    o["phase"] = std::string(phase_name(shown));
    o["msg"] = std::move(msg);
    o["done"] = s.done;
    o["total"] = s.total;
    o["verified"] = s.verified;
    o["rate"] = whole_or_null(s.rate);
    o["eta"] = eta_of(s.done, s.total, s.rate);
    o["elapsedMs"] = elapsed_of(run, now);
    comps.push_back(std::move(o));
  }
  out["sig"] = std::move(sig);
  out["comps"] = std::move(comps);
  out["totals"] = sums_object(totals.all_done, totals.all_total, totals.all_rate);
  out["core"] = sums_object(totals.core_done, totals.core_total, totals.core_rate);
}

}  // namespace

json Engine::snapshot() { return snapshot_at(Clock::now()); }

json Engine::snapshot_at(Clock::time_point now) {
  // Copies first, so that download tasks and set_phase are not held up by the building below.
  auto jobs = jobs_.read([](const JobTable& table) { return JobList(table.begin(), table.end()); });
  auto runs = runs_.copy();

  json out = json::object();
  rates_.with([&](std::unordered_map<std::string, RateSample>& rates) {
    const auto sums = sum_jobs(rates, jobs, now);
    manifest_.read([&](const std::shared_ptr<const Manifest>& in_force) {
      core_.read([&](const std::unordered_set<std::string>& core) {
        add_components(out, *in_force, core, sums, runs, now);
        out["t"] = t();
        out["committed"] = committed_.load();
        out["coreReady"] = core_ready_.load();
        // The core's own time, from the commit to "core-ready"; null until then.
        const uint64_t from = committed_at_.load(), to = core_ready_at_.load();
        out["coreReadyMs"] = from != not_yet && to != not_yet && to >= from ? json(to - from) : json(nullptr);
        out["allDone"] = all_done_.load();
      });
    });
  });
  return out;
}

bool TickFilter::pass(const json& snapshot) {
  std::string sig;
  if (snapshot.is_object()) {
    if (auto it = snapshot.find("sig"); it != snapshot.end() && it->is_string()) sig = it->get<std::string>();
  }
  ++passes_;
  if (sig != last_sig_ || passes_ >= tick_forced_every) {
    last_sig_ = std::move(sig);
    passes_ = 0;
    return true;
  }
  return false;
}

}  // namespace dh

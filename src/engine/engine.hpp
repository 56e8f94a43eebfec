#pragma once
// The install engine's shared state: one `Engine` per process, shared by the front end's commands
// and the engine's own tasks. Its only output is the `EventSink` it was built with.
//
// Locks: every guarded field is a `Guarded<>` with its rank; a section holds a lock only for a copy
// or a small update. Code that needs several engine locks takes them in the order rates, one job's
// stage, manifest, core. No event is emitted, and `manifest()` / `dirs()` are never called, while an
// engine lock is held (the lock check stops the program otherwise).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/concurrency.hpp"
#include "engine/destinations.hpp"
#include "engine/transfer/fetch.hpp"
#include "engine/installer.hpp"
#include "manifest/manifest.hpp"
#include "manifest/paths.hpp"
#include "manifest/payload.hpp"
#include "manifest/probe.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

namespace dh {

struct ArtifactJob;  // engine/job.hpp
struct BootInfo;     // engine/boot.hpp

// The visible state of a component; the numbers are those of the stage byte of a job too.
enum class Phase : uint8_t {
  idle = 0,
  queued = 1,
  fetching = 2,
  unpacking = 3,
  verifying = 4,
  waiting = 5,
  installing = 6,
  configuring = 7,
  done = 8,
  error = 9,
  skipped = 10,
};

// "idle" ... "skipped": the name in events and snapshots.
std::string_view phase_name(Phase p);
// "Idle" ... "Skipped": the name inside the snapshot signature.
std::string_view phase_signature_name(Phase p);
// done, error and skipped.
bool is_terminal(Phase p);

struct ComponentRun {
  Phase phase = Phase::idle;
  std::string msg;
  // When the component first entered a phase other than idle, queued and skipped.
  std::optional<std::chrono::steady_clock::time_point> started;
  // When the component last entered done, error or skipped.
  std::optional<std::chrono::steady_clock::time_point> finished;
};

// Provider keys waiting for the keys step.
struct PendingKeys {
  std::map<std::string, std::string> keys;  // provider id -> key
  bool share = false;
};

// The record the save-keys operation stores: ids and keys trimmed of Unicode white space, pairs
// with an empty side dropped; of ids equal after trimming, the one whose untrimmed id sorts later
// wins.
PendingKeys make_pending_keys(const std::map<std::string, std::string>& given, bool share);

// The first mission waiting to be queued.
struct PendingMission {
  std::string text;    // trimmed
  std::string window;  // chosen at save time
  // Orders the saves: a submitter clears only the mission it posted, and one that ends looks
  // again for a newer one that a save left to it.
  uint64_t generation = 0;
};

// How the mission submitter paces itself: a pass every `retry`, for at most `deadline` after it
// starts, each request within `request_timeout`.
struct MissionTiming {
  std::chrono::milliseconds retry{3'000};
  std::chrono::milliseconds deadline{900'000};
  std::chrono::milliseconds request_timeout{6'000};
};

// The smoothed transfer rate of one job, kept by the snapshot. It belongs to the job's progress
// record: a job made anew under the same key (deselected and chosen again) starts a sample of its
// own. `last_done` counts the bytes the transfer moved, not those it found on disk.
struct RateSample {
  uint64_t last_done = 0;
  double rate = 0.0;
  std::optional<std::chrono::steady_clock::time_point> last_at;
  std::weak_ptr<const DownloadProgress> of;
};

// What the window's page chose and saved, kept by the engine so that a page loaded again (its
// process ended) shows it again: the selection and models folder it would commit, and what its
// key and first-night panes saved. Never a key itself, only how many were sealed.
struct PageChoice {
  std::optional<std::vector<std::string>> ids;  // the selection, in the page's order
  std::optional<std::string> models_dir;        // the folder it would commit
  std::optional<std::size_t> keys_sealed;       // keys in the last save that went through
  bool keys_deferred = false;
  std::optional<std::string> mission;  // the mission text saved last (trimmed)
  std::string mission_window;
  bool mission_will_queue = false;
  nlohmann::json mission_queued;  // the "mission-queued" milestone once it came, else null
};

// The engine's only output. Implementations accept calls from several threads at once, return at
// once and report nothing back.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, nlohmann::json payload) = 0;
};

class Engine : public std::enable_shared_from_this<Engine> {
  struct Token {};

 public:
  using Clock = std::chrono::steady_clock;
  using JobTable = std::unordered_map<std::string, std::shared_ptr<ArtifactJob>>;

  // Builds the engine: folders (sandbox or known folders, payload from `payload`), the manifest's
  // locations applied to the models folder, the shared HTTP client, empty tables, the start
  // instant, then the ticker. Nothing is measured, fetched or written.
  static std::shared_ptr<Engine> create(Manifest manifest, PayloadSource payload, std::shared_ptr<EventSink> events,
                                        bool terminal);
  // The same with a given HTTP client (tests, or a front end that built its own).
  static std::shared_ptr<Engine> create(Manifest manifest, PayloadSource payload, std::shared_ptr<EventSink> events,
                                        bool terminal, std::shared_ptr<platform::HttpClient> client);

  Engine(Token, Manifest manifest, Dirs dirs, PayloadSource payload, std::shared_ptr<EventSink> events, bool terminal,
         std::shared_ptr<platform::HttpClient> client);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A deep copy of the manifest in force.
  Manifest manifest() const;
  // The manifest in force itself, shared: it never changes, a live manifest replaces it whole.
  // Readers keep it as long as they need it without holding a lock or a copy of their own.
  std::shared_ptr<const Manifest> shared_manifest() const;
  // A copy of the folders in force.
  Dirs dirs() const;
  // The profile stored by the last boot.
  std::optional<MachineProfile> profile() const;

  // One "engine:log" event: level "info", "warn", "error" or "ok"; comp a component id, "keys",
  // "mission", or none.
  void log(std::string_view level, std::optional<std::string_view> comp, std::string_view text);
  // Records the component's phase and message and emits "engine:phase".
  void set_phase(std::string_view id, Phase phase, std::string_view msg);
  // Idle when the component never had a phase.
  Phase phase_of(std::string_view id) const;
  // A copy of the component's run state, none before its first phase.
  std::optional<ComponentRun> run_of(std::string_view id) const;
  // Raises the cancel flag of every job in the table; partial files stay.
  void cancel_all();
  // After cancel_all: waits, at most `bound`, until every started download has ended, so that its
  // resume record was written last and claims what arrived. False at the bound.
  bool settle_downloads(std::chrono::milliseconds bound);
  // How many jobs failed with their download thrown away (it did not match its size or digest),
  // so that a rerun fetches it from the start instead of resuming it.
  std::size_t discarded_downloads() const;

  // Milliseconds since the start instant, truncated.
  uint64_t t() const;
  uint64_t t_at(Clock::time_point at) const;

  // Hands one event to the front end. Must be called outside every engine lock; a throwing sink
  // loses the event without effect on the engine.
  void emit(std::string_view name, nlohmann::json payload);

  // Runs a long task on a thread of its own, owned by the engine's task registry. Fails with
  // "cancelled" once the engine shuts down, with the system's text when no thread can be started
  // (the task never runs either way). Tasks end soon after their stop token fires; a task that holds the engine
  // by shared_ptr keeps it alive until shutdown() stops it or the process ends (the window ends
  // it without waiting), one that holds it by weak_ptr lets the last outside reference end it.
  Result<void> spawn(std::string name, TaskRegistry::Body body);

  // Cancels every job, closes the permits and the gate (waking their waiters), asks every task to
  // stop and joins them within `bound`. Idempotent. The destructor calls it, so the last reference
  // stops the tasks before the record goes (the terminal installer's, when its flow returns);
  // owners that must stop them before their own teardown (tests, the test driver, benchmarks) call
  // it first.
  void shutdown(std::chrono::milliseconds bound = TaskRegistry::default_bound);

  // Measures the machine, takes up an acceptable live manifest unless an install was committed
  // (then the feed is not asked) and returns the boot record (engine/boot.cpp).
  BootInfo boot();

  // ---- Jobs, commit and the install worker (engine/commit.cpp, download_task.cpp, worker.cpp) ----
  // The jobs of the component's planned artifacts, in plan order, created when missing (a new job
  // is a background job when `background`; an existing one keeps what it was made with).
  std::vector<std::shared_ptr<ArtifactJob>> jobs_for(std::string_view id, bool background);
  // The same for a component of `m`, planned against these copies of the manifest and the folders
  // (for callers that go through many components with one pair of copies).
  std::vector<std::shared_ptr<ArtifactJob>> jobs_for(const Manifest& m, const Dirs& d, const Component& c,
                                                     bool background);
  // Starts the job's download task unless it was started before. A download waits in the
  // download queue, without a thread, until it is given a permit.
  void start_job(const std::shared_ptr<ArtifactJob>& job);
  // Gives the job up: raises its cancel flag, and a job still waiting in the download queue ends
  // at once with "cancelled". Deselect and cancel_all go through here.
  void drop_jobs(const std::vector<std::shared_ptr<ArtifactJob>>& jobs);
  // Hands free permits to the waiting downloads, foreground first; asks a background download
  // to make room when a foreground one waits and no permit is free (engine/download_queue.cpp).
  void pump_downloads();
  // One download the queue can start now, taken off the queue with its permit (the choice
  // pump_downloads makes, one at a time); none when nothing can start.
  struct StartingDownload;
  std::optional<StartingDownload> take_download();
  // Before commit: creates the jobs of the given components (and what they require) whose
  // `prefetch` flag is set, and starts those that download.
  void prefetch(const std::vector<std::string>& ids);
  // Drops the component's started jobs: downloads are cancelled and their files removed 0.8 s
  // later unless another job uses them.
  void deselect(std::string_view id);
  // Fixes the plan (order and core set), marks every component, starts all downloads and the
  // install worker. Fails with "Install already started" when called before, and, before any of
  // that, when the models folder (the given one, else the one in force) is a file, lies under
  // one, can be neither found nor created, or cannot take a file (a read-only file system),
  // also where creating it or a file in it needs administrator rights that nothing here can
  // raise (see usable_models_folder).
  Result<void> commit(const std::vector<std::string>& ids, std::optional<std::string> models_folder = std::nullopt);
  // The installation services the worker calls; `unavailable_installer()` until one is given.
  // Set it before commit: the worker takes the one in force when it starts.
  void set_installer(std::shared_ptr<Installer> installer);
  std::shared_ptr<Installer> installer() const;

  Guarded<std::shared_ptr<Installer>> installer_{LockRank::leaf, unavailable_installer()};
  Destinations destinations_;        // who writes and uses which cache file
  // Timings of the downloads; fixed before the first job starts (tests shrink them).
  TransferParams transfer_params_;
  std::chrono::milliseconds mirror_probe_limit_{8'000};  // per URL, before a download
  std::chrono::milliseconds partials_removal_delay_{800};

  // ---- Snapshot (engine/snapshot.cpp) and first mission (engine/mission.cpp) ----
  // The engine's live state as one JSON record; every call advances the smoothed rates.
  nlohmann::json snapshot();
  // The same with `now` as the instant of every rate sample and elapsed time (tests).
  nlohmann::json snapshot_at(Clock::time_point now);
  // Writes the mission file and, when the manifest names the runtime's job endpoint, makes the
  // mission pending and starts the submitter. Returns {"file": path, "willQueue": bool}.
  Result<nlohmann::json> save_mission(std::string_view text, std::optional<std::string_view> window = std::nullopt);
  std::atomic<uint64_t> mission_generation_{0};  // of the latest pending mission
  MissionTiming mission_timing_;                 // read at each save; tests shorten it before saving

  // ---- The window page's choice (engine/choice.cpp) ----
  void remember_choice(std::vector<std::string> ids, std::optional<std::string> models_dir);
  void remember_keys(std::size_t sealed, bool deferred);
  void remember_mission(std::string text, std::string window, bool will_queue);
  void remember_mission_queued(const nlohmann::json& milestone);
  // The boot record's "choice": none until the page told or saved something.
  std::optional<nlohmann::json> page_choice() const;

  // ---- Keys phase and launching the installed app (install/keys_phase.cpp, install/launch.cpp) ----
  // Keeps the keys (trimmed, empty pairs dropped) and writes them now or later: {deferred, log}.
  nlohmann::json save_keys(const std::map<std::string, std::string>& keys, bool share);
  // Writes the pending keys to every key target and returns the logged result lines.
  std::vector<std::string> run_keys_phase();
  // Runs the keys phase, then starts the installed app (or opens its address); what was started.
  Result<std::string> launch();

  // ---- Shared state. Fields written after construction are guarded; see the header comment. ----
  const PayloadSource payload_;
  const Clock::time_point started_at_;
  const std::shared_ptr<platform::HttpClient> http_client_;
  const std::shared_ptr<EventSink> events_;
  Semaphore download_permits_{2};
  Watch<bool> downloads_gate_{false};  // true once no foreground download is in flight
  // Downloads waiting for a permit (they have no thread yet) and background downloads holding
  // one (a foreground download that waits asks one of them to yield).
  struct QueuedDownload {
    std::shared_ptr<ArtifactJob> job;
    bool counted = false;
  };
  struct DownloadQueue {
    std::deque<QueuedDownload> foreground, background;
    std::vector<QueuedDownload> running_background;
    std::size_t yielding = 0;  // of those running, asked to yield and not yet ended
  };
  Guarded<DownloadQueue> download_queue_{LockRank::leaf};
  struct StartingDownload {
    QueuedDownload entry;
    Semaphore::Permit permit;
  };
  Guarded<std::shared_ptr<const Manifest>, std::shared_mutex> manifest_;
  Guarded<Dirs, std::shared_mutex> dirs_;
  Guarded<JobTable> jobs_{LockRank::leaf};  // job key ("{component}/{file}") -> job
  Guarded<std::unordered_map<std::string, ComponentRun>> runs_{LockRank::leaf};
  std::atomic<uint64_t> in_flight_{0};  // foreground downloads in flight
  Guarded<std::vector<std::string>> order_{LockRank::leaf};
  Guarded<std::unordered_set<std::string>> core_{LockRank::core};
  Guarded<std::optional<PendingKeys>> pending_keys_{LockRank::leaf};
  Guarded<std::optional<PendingMission>> pending_mission_{LockRank::leaf};
  Guarded<std::unordered_map<std::string, RateSample>> rates_{LockRank::rates};
  Guarded<std::optional<MachineProfile>, std::shared_mutex> profile_{LockRank::leaf};
  Guarded<PageChoice> page_choice_{LockRank::leaf};
  const bool terminal_;
  std::atomic<bool> committed_{false};
  // Orders a commit against a boot's taking up of a live manifest, so that an install keeps the
  // manifest and the folders it was committed with. Held around those few updates only, never
  // while an event is emitted.
  std::mutex takeover_;
  std::atomic<bool> core_ready_{false};
  std::atomic<bool> all_done_{false};
  // The instants (t) at which the commit started the install and at which "core-ready" went out,
  // once they came: the snapshot's "coreReadyMs" is the core's own time between them, the same
  // for a page that was loaded again after the milestone.
  static constexpr uint64_t not_yet = UINT64_MAX;
  std::atomic<uint64_t> committed_at_{not_yet};
  std::atomic<uint64_t> core_ready_at_{not_yet};
  // A keys step ended with an exception: its keys may be lost, so no milestone after it is a success.
  std::atomic<bool> keys_lost_{false};
  std::atomic<bool> mission_running_{false};

 private:
  TaskRegistry tasks_;
  std::atomic<bool> shut_down_{false};
};

// The models folder a commit may use, as the text it is kept under: a relative one is taken
// from the current folder; the folder is found or created, and a file of our own is made in it
// and removed again. A folder whose access is refused (to create it or a file in it) passes
// when `can_elevate` says work with administrator rights can be done here (placing into it goes
// through the elevated helper), and is refused like one that cannot be created otherwise, as is
// one that takes no file from anyone (a read-only file system). Fails with the text the user
// sees.
Result<std::string> usable_models_folder(std::string_view text, const std::function<bool()>& can_elevate);

// The ticker hook: called once by Engine::create after the record is assembled. The snapshot's
// ticker fills it (engine/ticker.cpp); it must hold the engine weakly or end at shutdown.
void spawn_ticker(const std::shared_ptr<Engine>& engine);

}  // namespace dh

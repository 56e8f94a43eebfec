// The download queue: a started download waits here for one of the two permits, without a thread
// of its own, and gets its task together with a permit. Foreground downloads go first and never
// wait for a background one: when every permit is held and a foreground download waits, a
// background download holding a permit is asked to yield; it stops at its next check, keeps its
// partial file and goes back to the head of the background line. Background downloads still
// wait for the gate (no foreground download in flight, or the gate open once) before they start.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "engine/download_task.hpp"
#include "engine/engine.hpp"
#include "engine/job.hpp"

namespace dh {

namespace {

using Queue = Engine::DownloadQueue;
using Entry = Engine::QueuedDownload;

// The background download to pause next: the latest started whose bytes are not all in (it has
// the least to lose), else the latest started; none when each one was asked already.
ArtifactJob* pick_yield(const std::vector<Entry>& running) {
  ArtifactJob* any = nullptr;
  for (auto it = running.rbegin(); it != running.rend(); ++it) {
    ArtifactJob* j = it->job.get();
    if (j->yield.load()) continue;
    const auto total = j->progress->total.load();
    if (total == 0 || j->progress->done.load() < total) return j;
    if (!any) any = j;
  }
  return any;
}

void take_dropped(std::deque<Entry>& line, std::vector<Entry>& out) {
  auto keep = std::stable_partition(line.begin(), line.end(), [](const Entry& e) { return !e.job->dropped.load(); });
  std::move(keep, line.end(), std::back_inserter(out));
  line.erase(keep, line.end());
}

}  // namespace

void Engine::drop_jobs(const std::vector<std::shared_ptr<ArtifactJob>>& jobs) {
  // `dropped` before the cancel flag: a download that pauses meanwhile reads them in the other
  // order (see queued_download_task).
  for (const auto& job : jobs) {
    job->dropped.store(true);
    job->progress->cancelled.store(true);
  }
  std::vector<Entry> ended;
  download_queue_.with([&](Queue& q) {
    take_dropped(q.foreground, ended);
    take_dropped(q.background, ended);
  });
  if (ended.empty()) return;
  for (auto& e : ended) finish_job(*this, *e.job, e.counted, fail(cancelled_error()));
  pump_downloads();
}

std::optional<Engine::StartingDownload> Engine::take_download() {
  std::optional<Entry> next;
  std::optional<Semaphore::Permit> permit;
  std::vector<Entry> refused;
  download_queue_.with([&](Queue& q) {
    if (download_permits_.closed()) {
      std::move(q.foreground.begin(), q.foreground.end(), std::back_inserter(refused));
      std::move(q.background.begin(), q.background.end(), std::back_inserter(refused));
      q.foreground.clear();
      q.background.clear();
      return;
    }
    if (!q.foreground.empty()) {
      permit = download_permits_.try_acquire();
      if (permit) {
        next = std::move(q.foreground.front());
        q.foreground.pop_front();
        return;
      }
      // Every permit is held: one background download makes room for each foreground one that
      // waits. Background downloads do not start while a foreground one waits.
      while (q.yielding < q.foreground.size()) {
        ArtifactJob* j = pick_yield(q.running_background);
        if (!j) break;
        j->yield.store(true);
        j->progress->cancelled.store(true);
        ++q.yielding;
      }
      return;
    }
    if (q.background.empty() || (in_flight_.load() > 0 && !downloads_gate_.get())) return;
    permit = download_permits_.try_acquire();
    if (!permit) return;
    next = std::move(q.background.front());
    q.background.pop_front();
    q.running_background.push_back(*next);
  });
  for (auto& e : refused) finish_job(*this, *e.job, e.counted, fail("semaphore closed"));
  if (!next) return std::nullopt;
  return StartingDownload{std::move(*next), std::move(*permit)};
}

namespace {

// The downloads of one task: the one it was started with, then, while the queue has one to start
// when it ends, the next on the same thread (a thread is not made and ended for each).
void run_downloads(const std::shared_ptr<Engine>& engine, Engine::StartingDownload first, std::stop_token stop) {
  Engine::StartingDownload d = std::move(first);
  for (;;) {
    queued_download_task(engine, d.entry.job, d.entry.counted, std::move(d.permit), stop);
    if (stop.stop_requested()) break;
    auto next = engine->take_download();
    if (!next) break;
    d = std::move(*next);
  }
  engine->pump_downloads();
}

}  // namespace

void Engine::pump_downloads() {
  // One download per pass, so that no lock is held while a task starts or a job ends.
  while (auto next = take_download()) {
    // The task takes the permit along; a body must be copyable, hence the shared holder.
    const std::shared_ptr<ArtifactJob> job = next->entry.job;
    const bool counted = next->entry.counted;
    auto held = std::make_shared<StartingDownload>(std::move(*next));
    Result<void> started = fail(cancelled_error());  // the engine is being torn down
    if (auto self = weak_from_this().lock())
      started = spawn(fmt::format("download {}", job_key(job->component, job->artifact.file)),
                      [self, held](std::stop_token st) { run_downloads(self, std::move(*held), st); });
    if (started) continue;
    // Shutting down, or no thread to be had: the job ends here and the permit goes to the next.
    held->permit.release();
    download_queue_.with([&](Queue& q) {
      std::erase_if(q.running_background, [&](const Entry& e) { return e.job == job; });
      if (job->yield.exchange(false)) --q.yielding;
    });
    finish_job(*this, *job, counted, fail(task_start_error("download", started.error())));
  }
}

}  // namespace dh

/*
 * Implements run-time checks on lock order, a closable counting semaphore and an owner of task
 * threads. Guarded pushes each lock onto a per-thread stack before locking and pops it after
 * unlocking, and Semaphore::acquire consults that stack before it may block. Permits share one
 * state block with their semaphore, so a permit can outlive it. Task threads share the registry's
 * core in the same way, so a task that overruns shutdown can be detached and still finish its
 * bookkeeping.
 */
#include "engine/concurrency.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace dh {

namespace lock_check {
namespace {

struct HeldLock {
  LockRank rank;
  const void* lock;
};

// The engine never nests more than a handful of locks; a fixed array keeps this allocation-free.
struct HeldSet {
  HeldLock items[8];
  size_t count = 0;
};

thread_local HeldSet held;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fatal: engine lock order broken: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// Comparing with the innermost lock is enough, because each accepted lock ranks above the one
// beneath it. While stage (2) is held, manifest (3) passes, but rates (1) or a second stage lock
// stops the program.
void acquired(LockRank rank, const void* lock) {
  if (held.count > 0) {
    const HeldLock& top = held.items[held.count - 1];
    if (top.rank == LockRank::leaf || rank == LockRank::leaf) fault("a second lock taken beside a leaf lock");
    if (static_cast<int>(rank) <= static_cast<int>(top.rank)) fault("locks taken out of order");
  }
  if (held.count == std::size(held.items)) fault("too many locks held at once");
  held.items[held.count++] = HeldLock{rank, lock};
}

void released(const void* lock) {
  // Sections are scoped, so the lock released is the innermost one; search anyway to stay exact.
  for (size_t i = held.count; i-- > 0;) {
    if (held.items[i].lock == lock) {
      // Closes the gap and keeps the order: with three locks held and i = 1, item 2 moves to slot
      // 1 and the count becomes 2.
      std::copy(held.items + i + 1, held.items + held.count, held.items + i);
      --held.count;
      return;
    }
  }
}

bool any_held() { return held.count > 0; }

void require_none(const char* what) {
  if (held.count > 0) {
    std::fprintf(stderr, "fatal: %s while holding an engine lock\n", what);
    std::fflush(stderr);
    std::abort();
  }
}

}  // namespace lock_check

// ---- Semaphore ----

void Semaphore::Permit::release() {
  // Null for a default, moved-from or already released permit, so one permit is given back only
  // once.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->free;
  }
  state_->cv.notify_one();
  state_.reset();
}

Semaphore::Semaphore(size_t permits) : state_(std::make_shared<State>()) { state_->free = permits; }

Result<Semaphore::Permit> Semaphore::acquire(std::stop_token st, const std::atomic<bool>* cancel) {
  lock_check::require_none("waiting for a permit");
  constexpr std::chrono::milliseconds poll{50};
  std::unique_lock lock(state_->mutex);
  for (;;) {
    // Closed is tested before free, so a closed semaphore refuses even with permits left, and a
    // cancelled caller takes none.
    if (state_->closed) return fail("semaphore closed");
    if (st.stop_requested() || (cancel && cancel->load())) return fail(cancelled_error());
    if (state_->free > 0) {
      --state_->free;
      return Permit(state_);
    }
    auto ready = [&] { return state_->closed || state_->free > 0; };
    if (cancel) {
      state_->cv.wait_for(lock, st, poll, ready);
    } else {
      state_->cv.wait(lock, st, ready);
    }
  }
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || state_->free == 0) return std::nullopt;
  --state_->free;
  return Permit(state_);
}

void Semaphore::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->cv.notify_all();
}

bool Semaphore::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->free;
}

// ---- TaskRegistry ----

struct TaskRegistry::Core {
  mutable std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  size_t running = 0;
};

struct TaskRegistry::Entry {
  std::string name;
  // Shared with the thread, which may set it after shutdown has detached it and destroyed this
  // entry.
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread;
};

TaskRegistry::TaskRegistry() : core_(std::make_shared<Core>()) {}

TaskRegistry::~TaskRegistry() { shutdown(default_bound); }

Result<void> TaskRegistry::spawn(std::string name, Body body) {
  std::vector<std::unique_ptr<Entry>> finished;
  Result<void> started;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) return fail(cancelled_error());
    // Reap the threads of tasks that have ended.
    auto keep = std::stable_partition(entries_.begin(), entries_.end(), [](const auto& e) { return !e->done->load(); });
    for (auto it = keep; it != entries_.end(); ++it) finished.push_back(std::move(*it));
    entries_.erase(keep, entries_.end());

    try {
      auto entry = std::make_unique<Entry>();
      entry->name = std::move(name);
      // Room is made before the thread starts so that push_back cannot throw afterwards.
      // Destroying the entry at that point would join a task that itself needs the mutex held
      // here.
      entries_.reserve(entries_.size() + 1);
      // The thread only touches what it shares: the core and its own done flag.
      entry->thread =
          std::jthread([core = core_, done = entry->done, body = std::move(body)](std::stop_token st) noexcept {
            body(st);
            {
              // Setting done under the mutex keeps shutdown from missing the notification between
              // testing its condition and going to sleep.
              std::lock_guard l(core->mutex);
              done->store(true);
              --core->running;
            }
            core->cv.notify_all();
          });
      // The task cannot decrement first, since it needs the mutex this call still holds.
      ++core_->running;
      entries_.push_back(std::move(entry));
    } catch (const std::exception& e) {
      // The system has no thread (or memory) to give: an error for the caller, never a throw.
      started = fail(e.what());
    }
  }
  // Joined after the mutex is released. These threads have already set done, so only their last
  // notification and exit remain.
  for (auto& e : finished) e->thread.join();
  return started;
}

std::vector<std::string> TaskRegistry::shutdown(std::chrono::milliseconds bound) {
  std::vector<std::unique_ptr<Entry>> entries;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) return {};
    core_->stopping = true;
    // Taken in the same locked section that sets stopping, so no later spawn can add a task that
    // this shutdown would miss.
    entries = std::move(entries_);
    entries_.clear();
  }
  const auto self = std::this_thread::get_id();
  for (auto& e : entries) e->thread.request_stop();

  auto ended = [&] {
    return std::all_of(entries.begin(), entries.end(),
                       [&](const auto& e) { return e->done->load() || e->thread.get_id() == self; });
  };
  {
    std::unique_lock lock(core_->mutex);
    // The result is not needed: the loop below reads each done flag again, so a task that ends
    // just after the limit is still joined.
    core_->cv.wait_for(lock, bound, ended);
  }

  std::vector<std::string> stragglers;
  for (auto& e : entries) {
    if (e->thread.get_id() == self) {
      e->thread.detach();  // the caller is this task; it ends when it returns
    } else if (e->done->load()) {
      e->thread.join();
    } else {
      stragglers.push_back(e->name);
      // Without the detach, the jthread destructor would join and block past the bound.
      e->thread.detach();
    }
  }
  return stragglers;
}

bool TaskRegistry::stopping() const {
  std::lock_guard lock(core_->mutex);
  return core_->stopping;
}

size_t TaskRegistry::running() const {
  std::lock_guard lock(core_->mutex);
  return core_->running;
}

}  // namespace dh

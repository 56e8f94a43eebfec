#pragma once
// The engine's concurrency ground, standard library only:
// - `Guarded<T>`: a value with its own lock; a fault (exception) inside the locked section stops the
//   program, and a thread-local check enforces the engine's lock order and the rule that no event is
//   emitted and nothing is awaited while an engine lock is held.
// - `Watch<T>`: a closable watch value (mutex + condition variable) that waiters can wait on with a
//   time limit and a stop token.
// - `Semaphore`: a closable counting semaphore whose permits are RAII guards.
// - `TaskRegistry`: one std::jthread per long task; at shutdown it asks every task to stop and joins
//   them within a short bound.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace dh {

// Where a lock stands in the engine's lock order. Code that holds several engine locks at once takes
// them in increasing rank (rates, then one job's stage, then manifest, then core). A `leaf` lock is
// never held together with any other engine lock.
enum class LockRank : uint8_t { leaf = 0, rates = 1, stage = 2, manifest = 3, core = 4 };

namespace lock_check {
// Record that this thread takes / released a lock of this rank; a breach of the order stops the program.
void acquired(LockRank rank, const void* lock);
void released(const void* lock);
// True while this thread holds any engine lock.
bool any_held();
// Stops the program when this thread holds an engine lock (before an emit or a blocking wait).
void require_none(const char* what);
}  // namespace lock_check

// A value guarded by its own lock. `with` runs a function under the exclusive lock, `read` under the
// shared lock (a plain mutex when M is not a shared mutex). Both are noexcept: a throw inside the
// section ends the program instead of leaving half-updated state behind.
template <class T, class M = std::mutex>
class Guarded {
 public:
  explicit Guarded(LockRank rank = LockRank::leaf) : rank_(rank) {}
  Guarded(LockRank rank, T value) : rank_(rank), value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <class F>
  auto with(F&& f) noexcept -> std::invoke_result_t<F, T&> {
    Held held(rank_, this);  // checked before locking, so a breach stops instead of deadlocking
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  template <class F>
  auto read(F&& f) const noexcept -> std::invoke_result_t<F, const T&> {
    if constexpr (std::is_same_v<M, std::shared_mutex>) {
      Held held(rank_, this);
      std::shared_lock lock(mutex_);
      return std::forward<F>(f)(value_);
    } else {
      Held held(rank_, this);
      std::unique_lock lock(mutex_);
      return std::forward<F>(f)(value_);
    }
  }

  T copy() const {
    return read([](const T& v) { return v; });
  }
  void replace(T v) {
    with([&](T& cur) { cur = std::move(v); });
  }

 private:
  struct Held {
    Held(LockRank r, const void* lock) : lock_(lock) { lock_check::acquired(r, lock); }
    ~Held() { lock_check::released(lock_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    const void* lock_;
  };

  LockRank rank_;
  mutable M mutex_;
  T value_{};
};

// How a wait ended.
enum class WaitStatus {
  ready,      // the condition holds (or the value changed)
  closed,     // the sending side was closed first
  stopped,    // the stop token was triggered first
  timed_out,  // the time limit passed first
};

// A watch value: one current value, replaced by `set`, with waiters that wake on every change. Once
// closed it keeps its last value, refuses new ones and wakes every waiter.
template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Counts the changes; a waiter keeps the number it saw to notice the next change.
  uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Replaces the value and wakes every waiter. False, and nothing changed, once closed.
  bool set(T v) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      value_ = std::move(v);
      ++version_;
    }
    cv_.notify_all();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Waits until pred(value) holds, the watch is closed, the stop token fires or the limit passes.
  // The value returned is the one seen last. A condition that holds wins over closed.
  template <class Pred>
  std::pair<WaitStatus, T> wait_until(Pred pred, std::stop_token st = {},
                                      std::optional<std::chrono::milliseconds> limit = std::nullopt) const {
    lock_check::require_none("waiting on a watch value");
    std::unique_lock lock(mutex_);
    auto done = [&] { return pred(std::as_const(value_)) || closed_; };
    bool ended;
    if (limit) {
      ended = cv_.wait_for(lock, st, *limit, done);
    } else {
      ended = cv_.wait(lock, st, done);
    }
    if (pred(std::as_const(value_))) return {WaitStatus::ready, value_};
    if (closed_) return {WaitStatus::closed, value_};
    (void)ended;
    return {st.stop_requested() ? WaitStatus::stopped : WaitStatus::timed_out, value_};
  }

  // Waits until the version differs from `since` (see `version`), with the same endings as `wait_until`.
  WaitStatus wait_changed(uint64_t since, std::stop_token st = {},
                          std::optional<std::chrono::milliseconds> limit = std::nullopt) const {
    lock_check::require_none("waiting on a watch value");
    std::unique_lock lock(mutex_);
    auto done = [&] { return version_ != since || closed_; };
    if (limit) {
      cv_.wait_for(lock, st, *limit, done);
    } else {
      cv_.wait(lock, st, done);
    }
    if (version_ != since) return WaitStatus::ready;
    if (closed_) return WaitStatus::closed;
    return st.stop_requested() ? WaitStatus::stopped : WaitStatus::timed_out;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any cv_;
  T value_;
  uint64_t version_ = 0;
  bool closed_ = false;
};

// A counting semaphore that can be closed (waking every waiter) and whose waits end on a stop token
// or a cancel flag. std::counting_semaphore can be neither closed nor woken.
class Semaphore {
  struct State {
    std::mutex mutex;
    std::condition_variable_any cv;
    size_t free = 0;
    bool closed = false;
  };

 public:
  // Holds one permit until it is destroyed or released; move-only.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    void release();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(size_t permits);

  // Waits for a free permit. Fails with "semaphore closed" once the semaphore is closed and with
  // "cancelled" when the stop token fires or `*cancel` turns true (the flag is polled every 50 ms).
  Result<Permit> acquire(std::stop_token st = {}, const std::atomic<bool>* cancel = nullptr);
  std::optional<Permit> try_acquire();
  // Wakes every waiter; later acquisitions fail. Permits already held stay valid until released.
  void close();
  bool closed() const;
  size_t available() const;

 private:
  std::shared_ptr<State> state_;
};

// The failure of a task that could not start: a cancel (shutdown began) stays as it is, a cause of
// the system's gets the task's label in front ("download task: Resource temporarily unavailable").
inline Error task_start_error(std::string_view label, const Error& cause) {
  if (cause.is(ErrorKind::cancelled)) return cause;
  return Error(std::string(label) + " task: " + cause, cause.kind());
}

// Owns one std::jthread per long task. Tasks receive a stop token and must end soon after it fires;
// whatever a task uses beyond the registry's lifetime it holds by shared ownership.
class TaskRegistry {
 public:
  using Body = std::function<void(std::stop_token)>;
  static constexpr std::chrono::milliseconds default_bound{2000};

  TaskRegistry();
  ~TaskRegistry();  // shutdown(default_bound)
  TaskRegistry(const TaskRegistry&) = delete;
  TaskRegistry& operator=(const TaskRegistry&) = delete;

  // Starts the body on a thread of its own. Fails with "cancelled", and the body is dropped unrun,
  // once shutdown began; fails with the system's text when no thread can be started (the body is
  // dropped too). Threads of finished tasks are joined here so the registry does not grow.
  Result<void> spawn(std::string name, Body body);

  // Asks every task to stop, waits at most `bound` for them to end, joins those that ended and
  // detaches those that did not (their names are returned). Later calls return at once. Safe to call
  // from inside a task: that task is neither waited for nor joined.
  std::vector<std::string> shutdown(std::chrono::milliseconds bound = default_bound);

  bool stopping() const;
  // Tasks started and not yet ended.
  size_t running() const;

 private:
  struct Core;
  struct Entry;
  std::shared_ptr<Core> core_;
  std::vector<std::unique_ptr<Entry>> entries_;  // guarded by core_->mutex
};

}  // namespace dh

/*
 * Keeps, for each normalised path, the jobs that use a file and the one job marked as its writer,
 * all under one mutex. Jobs are held weakly, so one that is destroyed loses its claims without a
 * call. A granted write is a Writing object; releasing it clears the writer mark but leaves the
 * job among the users. Users and writer are judged separately, because a dropped job no longer
 * counts as a user yet may still be writing.
 */
#include "engine/destinations.hpp"

#include <algorithm>

#include "engine/job.hpp"

namespace dh {

namespace {

using namespace std::chrono_literals;

// How often a waiting writer looks at its cancel flag (nobody signals that flag).
constexpr auto writer_poll = 50ms;

// A background download that pauses for a foreground one raises its cancel flag too, and still
// uses its files.
bool live(const std::shared_ptr<ArtifactJob>& job) { return job && !job->dropped.load(); }

// Drops users that are gone or cancelled; true when a live user other than `self` is left.
bool prune_and_check_others(std::vector<std::weak_ptr<ArtifactJob>>& users, const ArtifactJob* self) {
  bool others = false;
  std::erase_if(users, [&](const std::weak_ptr<ArtifactJob>& w) {
    auto j = w.lock();
    // Applies to self too: a dropped job leaves the list even when it is the one asking.
    if (!live(j)) return true;
    if (j.get() != self) others = true;
    return false;
  });
  return others;
}

// Keeps each job listed once, which other_users relies on for its count.
void add_user(std::vector<std::weak_ptr<ArtifactJob>>& users, const std::shared_ptr<ArtifactJob>& job) {
  for (const auto& w : users)
    if (w.lock() == job) return;
  users.push_back(job);
}

}  // namespace

Destinations::Destinations() : state_(std::make_shared<State>()) {}

// Works on the text alone: "a/./b/../c" and "a/c" give the same key, and the file need not exist.
std::string Destinations::key_of(const std::filesystem::path& path) { return path.lexically_normal().string(); }

Destinations::Writing::Writing(std::shared_ptr<State> state, std::string key, const ArtifactJob* job)
    : state_(std::move(state)), key_(std::move(key)), job_(job) {}

// Moving empties the source's state_, so its destructor leaves the writer mark alone and only the
// new object clears it.
Destinations::Writing::Writing(Writing&& other) noexcept
    : state_(std::move(other.state_)), key_(std::move(other.key_)), job_(other.job_) {
  other.job_ = nullptr;
}

Destinations::Writing& Destinations::Writing::operator=(Writing&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
    job_ = other.job_;
    other.job_ = nullptr;
  }
  return *this;
}

void Destinations::Writing::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->entries.find(key_);
    // Clears the mark only while it still names this job, so a late release cannot evict another
    // writer. job_ is compared but not dereferenced.
    if (it != state_->entries.end() && it->second.writer.lock().get() == job_) it->second.writer.reset();
  }
  state_->cv.notify_all();
  state_.reset();
}

void Destinations::use(const std::filesystem::path& path, const std::shared_ptr<ArtifactJob>& job) {
  std::lock_guard lock(state_->mutex);
  auto& e = state_->entries[key_of(path)];
  prune_and_check_others(e.users, job.get());
  add_user(e.users, job);
}

Result<Destinations::Writing> Destinations::write(const std::filesystem::path& path,
                                                  const std::shared_ptr<ArtifactJob>& job, std::stop_token stop) {
  const std::string key = key_of(path);
  std::unique_lock lock(state_->mutex);
  for (;;) {
    // Tested on every round before the claim, so a cancelled job is refused even when the
    // destination is free.
    if (job->progress->cancelled.load() || stop.stop_requested()) return fail(cancelled_error());
    auto& e = state_->entries[key];
    prune_and_check_others(e.users, job.get());
    add_user(e.users, job);
    auto writer = e.writer.lock();
    // A writer whose job is gone released nothing; a cancelled one still writes until its task
    // notices, so it is waited for all the same.
    if (!writer || writer == job) {
      e.writer = job;
      return Writing(state_, key, job.get());
    }
    // Gives up the mutex for one poll interval, or until the stop token fires; the next round then
    // checks cancellation, users and writer afresh.
    state_->cv.wait_for(lock, stop, writer_poll, [] { return false; });
  }
}

std::optional<Destinations::Writing> Destinations::take_sole(const std::filesystem::path& path,
                                                            const std::shared_ptr<ArtifactJob>& job) {
  const std::string key = key_of(path);
  std::lock_guard lock(state_->mutex);
  auto& e = state_->entries[key];
  // Refusing before add_user means a job that is turned away is not recorded as a new user.
  if (prune_and_check_others(e.users, job.get())) return std::nullopt;
  auto writer = e.writer.lock();
  // An empty user list does not settle it: a dropped job is pruned above but may still hold the
  // writer mark.
  if (writer && writer != job) return std::nullopt;
  add_user(e.users, job);
  e.writer = job;
  return Writing(state_, key, job.get());
}

bool Destinations::remove_unless_used(const std::filesystem::path& path, const ArtifactJob* job,
                                      const std::function<void()>& remove) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->entries.find(key_of(path));
  if (it != state_->entries.end()) {
    if (prune_and_check_others(it->second.users, job)) return false;
    auto writer = it->second.writer.lock();
    if (writer && writer.get() != job) return false;
  }
  // Runs with the mutex held, so the callback must not call back into this registry: the mutex is
  // not recursive. A slow callback also delays every other call.
  remove();
  return true;
}

// Skips dead and dropped jobs without erasing them, so asking changes nothing; an unknown path
// counts as zero.
std::size_t Destinations::other_users(const std::filesystem::path& path, const ArtifactJob* job) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->entries.find(key_of(path));
  if (it == state_->entries.end()) return 0;
  std::size_t n = 0;
  for (const auto& w : it->second.users) {
    auto j = w.lock();
    if (live(j) && j.get() != job) ++n;
  }
  return n;
}

}  // namespace dh

#pragma once
// Which jobs use which destination file. A destination is a file the engine itself writes into
// the cache: a download's target (with its ".part", ".part.json" and ".ok" companions) or an
// unpacked payload copy. Two jobs may have one destination (two components listing the same
// file, or a component deselected and chosen again while its old job still ends): at most one of
// them writes it at a time, the delayed removal of a deselected job leaves alone a file another
// job uses, and a file is moved away only by its one user.
//
// The registry's own lock is never held together with an engine lock, nor while waiting.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/result.hpp"

namespace dh {

struct ArtifactJob;

class Destinations {
  struct Entry {
    std::weak_ptr<ArtifactJob> writer;
    std::vector<std::weak_ptr<ArtifactJob>> users;
  };
  struct State {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unordered_map<std::string, Entry> entries;
  };

 public:
  // The job writes the destination until this is destroyed or released; move-only.
  class Writing {
   public:
    Writing() = default;
    Writing(Writing&& other) noexcept;
    Writing& operator=(Writing&& other) noexcept;
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;
    ~Writing() { release(); }
    void release();

   private:
    friend class Destinations;
    Writing(std::shared_ptr<State> state, std::string key, const ArtifactJob* job);
    std::shared_ptr<State> state_;
    std::string key_;
    const ArtifactJob* job_ = nullptr;
  };

  Destinations();

  // Records the job as a user of the destination (idempotent). A job stops counting as a user
  // when it is gone or given up (`dropped`).
  void use(const std::filesystem::path& path, const std::shared_ptr<ArtifactJob>& job);

  // Makes the job a user and then the destination's writer, waiting while another job writes it.
  // Fails with "cancelled" when the job's cancel flag rises or the stop token fires first.
  Result<Writing> write(const std::filesystem::path& path, const std::shared_ptr<ArtifactJob>& job,
                        std::stop_token stop = {});

  // Makes the job the writer only when no other job uses or writes the destination (a file about
  // to be moved away); none otherwise.
  std::optional<Writing> take_sole(const std::filesystem::path& path, const std::shared_ptr<ArtifactJob>& job);

  // Runs `remove` (under the registry's lock, so nobody starts writing meanwhile) unless a job
  // other than `job` uses or writes the destination. True when it ran.
  bool remove_unless_used(const std::filesystem::path& path, const ArtifactJob* job,
                          const std::function<void()>& remove);

  // Live users other than `job` (tests and diagnostics).
  std::size_t other_users(const std::filesystem::path& path, const ArtifactJob* job) const;

 private:
  static std::string key_of(const std::filesystem::path& path);
  std::shared_ptr<State> state_;
};

}  // namespace dh

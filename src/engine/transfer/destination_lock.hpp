#pragma once
// Owns the destination lock: the cache files of one destination belong to one process at a time.
#include <filesystem>
#include <string>

#include "engine/progress.hpp"
#include "engine/transfer/cache_files.hpp"
#include "engine/transfer/params.hpp"
#include "platform/files.hpp"
#include "platform/folder_names.hpp"
#include "platform/result.hpp"

namespace dh {

// The cache files of one destination D belong to one process at a time: this holds an exclusive
// lock on D + ".lock", taken through its descriptor, so the kernel lets go of it when the process
// ends however it ends (a kill included). The holder writes its process id into a lock file of
// its own, made new where none is, and removes that file when it lets go. Another user's lock
// file (in a folder both may write) is taken through a read-only descriptor, never written nor
// removed, so installers of two users take turns on it as well.
class DestinationLock {
 public:
  // Takes the lock; while another process holds it, waits (progress.waiting raised, one note
  // naming that process) unless params.wait_for_lock is false, then fails at once with that
  // process named. "cancelled" when the progress's cancel flag rises first. A link or another
  // entry of this user's that is no regular file at the lock's name is removed, never followed.
  // Where no lock can be kept beside D (the folder is not this user's to write, another user's
  // lock cannot be read, another user's link or other entry is there, an entry there cannot be
  // removed): with `not_here`, an unheld lock and *not_here says why; without it, that text is
  // the failure.
  static Result<DestinationLock> acquire(const CachePlace& at, DownloadProgress& progress,
                                         const TransferParams& params = {}, const TransferNote& note = {},
                                         std::string* not_here = nullptr);
  // The same with D's folder opened for it.
  static Result<DestinationLock> acquire(const std::filesystem::path& dest, DownloadProgress& progress,
                                         const TransferParams& params = {}, const TransferNote& note = {},
                                         std::string* not_here = nullptr);
  DestinationLock() = default;
  DestinationLock(DestinationLock&&) noexcept = default;
  DestinationLock& operator=(DestinationLock&& other) noexcept;
  ~DestinationLock();
  void release();
  bool held() const { return file_.is_open(); }

 private:
  platform::File file_;
  platform::Folder dir_;
  std::string name_;
  bool own_ = false;  // the lock file is this user's, to be removed when let go
  platform::FileStatus held_;  // of the open lock file, as it was taken
};

}  // namespace dh

// The destination lock: one process at a time over the cache files of one destination.
#include "engine/transfer/destination_lock.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <string_view>

#include "engine/sync.hpp"
#include "engine/transfer/cache_files.hpp"
#include "manifest/paths.hpp"
#include "platform/checked_files.hpp"

namespace dh {

namespace fs = std::filesystem;
using platform::File;

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

namespace {

// Whether `path` still names the file open in `file`; `mine` (when given) receives the open
// file's status.
bool names_file(const fs::path& path, const File& file, platform::FileStatus* mine = nullptr) {
  auto held = file.status();
  if (held && mine) *mine = *held;
  return held && platform::file_status(path).same_file(*held);
}

// This process's id, written into the lock files it makes. Asked once: the program forks only
// to start other programs at once.
pid_t process_id() {
  static const pid_t pid = ::getpid();
  return pid;
}

}  // namespace

DestinationLock& DestinationLock::operator=(DestinationLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    own_ = other.own_;
    held_ = other.held_;
  }
  return *this;
}

DestinationLock::~DestinationLock() { release(); }

void DestinationLock::release() {
  if (!file_.is_open()) return;
  // Removed while still held, and only while the name is still this file: a process that got
  // the lock on the removed file sees that the name has gone and takes the lock again. Another
  // user's lock file stays theirs.
  // The open file is the one taken (its device and inode do not change while it is open).
  if (own_ && platform::file_status(path_).same_file(held_)) (void)platform::remove_file(path_);
  (void)file_.close();
}

namespace {

// Another process holds the lock at `path`: it is named (by the process id its lock file holds),
// and waited for one poll interval, the first wait told once; without waiting, the failure
// names it.
Result<void> wait_for_holder(const fs::path& path, const std::string& shown, DownloadProgress& progress,
                             const TransferParams& params, const TransferNote& note, bool& told) {
  std::string holder = "another installer";
  if (auto text = platform::read_checked_file(path, 64)) {
    const std::string_view pid = trim_ws(text->bytes);
    if (all_digits(pid) && pid.size() < 12) holder = fmt::format("another installer (process {})", pid);
  }
  if (!params.wait_for_lock) return fail(fmt::format("{} is downloading this file and holds {}", holder, shown));
  if (!told) {
    told = true;
    progress.waiting.store(true);
    if (note) note("info", fmt::format("waiting for {}, which is downloading this file ({})", holder, shown));
  }
  if (!sleep_for(params.lock_poll, progress.cancelled)) return fail(cancelled_error());
  return {};
}

// A refusal of the system to let this user make or open a file: the folder or the file is not
// theirs.
bool access_refused(const Error& error) { return error.is(ErrorKind::denied); }

}  // namespace

Result<DestinationLock> DestinationLock::acquire(const fs::path& dest, DownloadProgress& progress,
                                                 const TransferParams& params, const TransferNote& note,
                                                 std::string* not_here) {
  DestinationLock lock;
  lock.path_ = lock_path(dest);
  const std::string shown = path_text(lock.path_);
  bool told = false;
  struct Waiting {
    DownloadProgress& p;
    ~Waiting() { p.waiting.store(false); }
  } waiting{progress};
  auto refuse = [&](std::string why) -> Result<DestinationLock> {
    if (!not_here) return fail(std::move(why));
    *not_here = std::move(why);
    return DestinationLock{};
  };
  using Kind = platform::FileStatus::Kind;
  // The usual case is taken first without a look: no lock file there, made new below (whatever
  // is there after all refuses the exclusive creation and is looked at on the next round).
  bool first = true;
  for (;;) {
    if (progress.cancelled.load()) return fail(cancelled_error());
    const platform::FileStatus there = first ? platform::FileStatus{} : platform::file_status(lock.path_);
    first = false;
    if (there.kind == Kind::folder)
      return fail(fmt::format("{} is a folder, where the download keeps its lock", shown));
    const bool own_elsewhere = there.kind == Kind::regular && there.own && there.links != 1;
    if (there.kind == Kind::link || there.kind == Kind::other || own_elsewhere) {
      // No lock of anyone's: removed, never followed.
      if (auto r = platform::remove_file(lock.path_); !r && platform::file_status(lock.path_).kind != Kind::missing)
        return refuse(fmt::format("{} is {} that cannot be removed ({})", shown, there.what(), r.error()));
      if (note) note("warn", fmt::format("{} was {}: removed, not written through", shown, there.what()));
      continue;
    }
    Result<File> f = fail("");
    bool own = true;
    if (there.kind == Kind::missing) {
      f = File::open(lock.path_, File::Mode::CreateNew);
      // Made meanwhile by another process: looked at again.
      if (!f && platform::file_status(lock.path_).kind != Kind::missing) continue;
      if (!f && access_refused(f.error())) return refuse(fmt::format("{} cannot be made: {}", shown, f.error()));
    } else if (there.own) {
      f = File::open(lock.path_, File::Mode::WriteExisting, File::Take::own);
    } else {
      // Another user's lock: a read-only descriptor takes it just as well.
      own = false;
      f = File::open(lock.path_, File::Mode::Read, File::Take::regular);
      if (!f && access_refused(f.error()))
        return refuse(fmt::format("{} is a lock of another user that this user cannot read", shown));
    }
    if (!f) {
      // Replaced since it was looked at: looked at again.
      if (!platform::file_status(lock.path_).same_file(there) && there.kind != Kind::missing) continue;
      return fail(fmt::format("open {}: {}", shown, f.error()));
    }
    if (there.kind != Kind::missing && !names_file(lock.path_, *f)) continue;
    auto got = f->try_lock();
    if (!got) return fail(fmt::format("lock {}: {}", shown, got.error()));
    if (*got) {
      // The holder before may have removed the name on its way out: then this lock guards
      // nothing, and the name is taken again.
      platform::FileStatus mine;
      if (!names_file(lock.path_, *f, &mine)) continue;
      if (own) {
        if (mine.size != 0) (void)f->set_length(0);
        (void)f->pwrite(fmt::format("{}\n", process_id()), 0);
      }
      lock.file_ = std::move(*f);
      lock.own_ = own;
      lock.held_ = mine;
      return lock;
    }
    (void)f->close();
    if (auto w = wait_for_holder(lock.path_, shown, progress, params, note, told); !w) return fail(w.error());
  }
}

}  // namespace dh

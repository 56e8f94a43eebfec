// The destination lock: one process at a time over the cache files of one destination.
#include "engine/transfer/destination_lock.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <string_view>

#include "engine/sync.hpp"
#include "engine/transfer/cache_files.hpp"
#include "manifest/paths.hpp"
#include "platform/checked_files.hpp"
#include "platform/unicode_text.hpp"

namespace dh {

namespace fs = std::filesystem;
using platform::File;

namespace {

// Whether `name` in the folder still names the file open in `file`; `mine` (when given)
// receives the open file's status.
bool names_file(const platform::Folder& dir, const std::string& name, const File& file,
                platform::FileStatus* mine = nullptr) {
  auto held = file.status();
  if (held && mine) *mine = *held;
  return held && dir.look(name).same_file(*held);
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
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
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
  if (own_ && dir_.look(name_).same_file(held_)) (void)dir_.remove(name_);
  (void)file_.close();
}

namespace {

// Another process holds the lock at `path`: it is named (by the process id its lock file holds),
// and waited for one poll interval, the first wait told once; without waiting, the failure
// names it.
Result<void> wait_for_holder(const platform::Folder& dir, const std::string& name, const std::string& shown,
                             DownloadProgress& progress, const TransferParams& params, const TransferNote& note,
                             bool& told) {
  std::string holder = "another installer";
  if (auto text = platform::read_checked_file(dir, name, 64)) {
    const std::string_view pid = platform::trim_ascii_space(text->bytes);
    if (platform::all_ascii_digits(pid) && pid.size() < 12) holder = fmt::format("another installer (process {})", pid);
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

namespace {

using Kind = platform::FileStatus::Kind;

// An entry at the lock's name that is no lock of anyone's (a link, another entry, a file of ours
// with another name): ours goes, never followed, and a note says so; another user's stays
// theirs. The refusal's text where it cannot go.
std::optional<std::string> clear_non_lock(const platform::Folder& dir, const std::string& name,
                                          const std::string& shown, const platform::FileStatus& there,
                                          const TransferNote& note) {
  if (!platform::may_clear(there, platform::Owners::ours()))
    return fmt::format("{} is {}: left alone, not used", shown, there.what());
  if (auto r = dir.remove(name); !r && dir.look(name).kind != Kind::missing)
    return fmt::format("{} is {} that cannot be removed ({})", shown, there.what(), r.error());
  if (note) note("warn", fmt::format("{} was {}: removed, not written through", shown, there.what()));
  return std::nullopt;
}

// The lock file opened as what stands there allows: made new where nothing is, this user's own
// for writing, another user's through a read-only descriptor (it takes the lock just as well).
struct OpenedLock {
  Result<File> file = fail("");
  bool own = true;
  bool again = false;                  // the name changed meanwhile: looked at again
  std::optional<std::string> refused;  // no lock can be kept here, and why
};
OpenedLock open_lock_file(const platform::Folder& dir, const std::string& name, const std::string& shown,
                          const platform::FileStatus& there) {
  OpenedLock out;
  if (there.kind == Kind::missing) {
    auto made = dir.create(name, 0644);
    if (made) {
      out.file = std::move(*made);
    } else {
      out.file = fail(made.error().text);
    }
    // Made meanwhile by another process: looked at again.
    if (!out.file && dir.look(name).kind != Kind::missing) out.again = true;
    else if (!out.file && access_refused(out.file.error()))
      out.refused = fmt::format("{} cannot be made: {}", shown, out.file.error());
  } else if (there.own) {
    out.file = dir.open_file(name, File::Mode::WriteExisting, File::Take::own);
  } else {
    out.own = false;
    out.file = dir.open_file(name, File::Mode::Read, File::Take::regular);
    if (!out.file && access_refused(out.file.error()))
      out.refused = fmt::format("{} is a lock of another user that this user cannot read", shown);
  }
  // Replaced since it was looked at: looked at again.
  if (!out.file && !out.again && !out.refused && there.kind != Kind::missing && !dir.look(name).same_file(there))
    out.again = true;
  return out;
}

}  // namespace

Result<DestinationLock> DestinationLock::acquire(const fs::path& dest, DownloadProgress& progress,
                                                 const TransferParams& params, const TransferNote& note,
                                                 std::string* not_here) {
  auto at = cache_place(dest);
  if (!at) return fail(at.error());
  return acquire(*at, progress, params, note, not_here);
}

Result<DestinationLock> DestinationLock::acquire(const CachePlace& at, DownloadProgress& progress,
                                                 const TransferParams& params, const TransferNote& note,
                                                 std::string* not_here) {
  DestinationLock lock;
  lock.dir_ = at.folder;
  lock.name_ = at.with(".lock");
  const platform::Folder& dir = lock.dir_;
  const std::string& name = lock.name_;
  const std::string shown = path_text(dir / name);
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
  // The usual case is taken first without a look: no lock file there, made new below (whatever
  // is there after all refuses the exclusive creation and is looked at on the next round).
  bool first = true;
  for (;;) {
    if (progress.cancelled.load()) return fail(cancelled_error());
    const platform::FileStatus there = first ? platform::FileStatus{} : dir.look(name);
    first = false;
    if (there.kind == Kind::folder)
      return fail(fmt::format("{} is a folder, where the download keeps its lock", shown));
    const bool own_elsewhere = there.kind == Kind::regular && there.own && there.links != 1;
    if (there.kind == Kind::link || there.kind == Kind::other || own_elsewhere) {
      if (auto why = clear_non_lock(dir, name, shown, there, note)) return refuse(std::move(*why));
      continue;
    }
    OpenedLock opened = open_lock_file(dir, name, shown, there);
    if (opened.again) continue;
    if (opened.refused) return refuse(std::move(*opened.refused));
    Result<File>& f = opened.file;
    if (!f) return fail(fmt::format("open {}: {}", shown, f.error()));
    const bool own = opened.own;
    if (there.kind != Kind::missing && !names_file(dir, name, *f)) continue;
    auto got = f->try_lock();
    if (!got) return fail(fmt::format("lock {}: {}", shown, got.error()));
    if (*got) {
      // The holder before may have removed the name on its way out: then this lock guards
      // nothing, and the name is taken again.
      platform::FileStatus mine;
      if (!names_file(dir, name, *f, &mine)) continue;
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
    if (auto w = wait_for_holder(dir, name, shown, progress, params, note, told); !w) return fail(w.error());
  }
}

}  // namespace dh

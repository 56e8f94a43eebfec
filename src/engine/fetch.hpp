#pragma once
// Transfer of one artifact into the download cache: HEAD probe, resumable single stream or
// segmented ranged download, size and SHA-256 check, and the cache files beside a target D:
// D + ".part" (data so far), D + ".part.json" (resume record), D + ".ok" (verified digest).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/progress.hpp"
#include "manifest/manifest.hpp"
#include "manifest/paths.hpp"
#include "platform/files.hpp"
#include "platform/folder_names.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

namespace dh {

// The transfer's limits and pauses; the defaults are the installer's, tests shrink them.
struct TransferParams {
  std::uint64_t segment_threshold = 50'331'648;  // smallest file for ranges; also the unit of the segment count
  unsigned max_segments = 8;
  std::size_t write_buffer = 1'048'576;  // received bytes gathered before each write
  std::size_t hash_buffer = 4'194'304;
  std::chrono::milliseconds head_timeout{10'000};
  int transfer_retries = 5;  // whole transfer: pause before retry n is transfer_backoff * 2^n
  std::chrono::milliseconds transfer_backoff{400};
  int range_retries = 5;  // one range: pause before retry n is range_backoff * 2^n
  std::chrono::milliseconds range_backoff{300};
  // Resume record: rewritten, after a flush of the partial file, once this many bytes were
  // written since the last flush, at the latest after record_interval while data arrives, and
  // near the end whenever more bytes are unflushed than are still to come.
  std::uint64_t sync_bytes = 134'217'728;
  std::chrono::milliseconds record_interval{1'500};
  // A ranged download hands its connections pieces of this size in offset order (a connection
  // takes several at once when its requests wait long for their answers).
  std::uint64_t piece_size = 4'194'304;
  // A connection with nothing left to take splits the remainder of a busy one that has been at
  // its range this long, and takes the part after the split (sized by the two speeds); it never
  // takes less than steal_min bytes unless it takes the whole remainder of a stalled one.
  std::chrono::milliseconds steal_after{2'000};
  std::uint64_t steal_min = 1'048'576;
  // A download that brings fewer than stall_bytes in stall_timeout, over all its connections
  // and attempts, ends with an error: a stalled or trickling server does not hold it for long.
  std::chrono::milliseconds stall_timeout{180'000};
  std::uint64_t stall_bytes = 65'536;
  // One request that brings fewer than slow_bytes in slow_after is given up and asked again, from
  // where it stopped, on a fresh connection: a trickling answer does not hold its range.
  std::chrono::milliseconds slow_after{30'000};
  std::uint64_t slow_bytes = 65'536;
  // Another process holding the destination's lock is waited for (looked at every lock_poll);
  // without wait_for_lock the transfer fails at once with a text naming that process.
  bool wait_for_lock = true;
  std::chrono::milliseconds lock_poll{100};
};

// What a transfer reports on its way besides its result (a level such as "info" or "warn", and
// the text): a planted link it removed, the wait for another installer.
using TransferNote = std::function<void(std::string_view level, const std::string& text)>;

struct HeadInfo {
  std::optional<std::uint64_t> content_length;  // absent when missing, unreadable or 0
  bool accepts_ranges = false;
  // What tells this version of the file from another: a strong ETag, else Last-Modified.
  std::optional<std::string> validator;
};

// The validator of an answer: its ETag unless weak (a weak one may not stand in If-Range), else
// its Last-Modified; absent when neither is there in visible ASCII.
std::optional<std::string> validator_of(const platform::HttpHead& head);

// Ends a download that makes (almost) no progress: fed with every byte that arrives, it reports
// a stall once fewer than stall_bytes arrived in stall_timeout. Safe to share between threads.
class StallWatch {
 public:
  explicit StallWatch(const TransferParams& params);
  void add(std::uint64_t bytes) { bytes_.fetch_add(bytes, std::memory_order_relaxed); }
  // True when the download has stalled; also moves the window on when enough arrived.
  bool stalled();
  // The error text of a stall.
  std::string text(const std::string& url) const;

 private:
  std::chrono::steady_clock::duration timeout_;
  std::uint64_t min_bytes_;
  std::atomic<std::uint64_t> bytes_{0};
  std::mutex mutex_;
  std::chrono::steady_clock::time_point mark_time_;
  std::uint64_t mark_bytes_ = 0;
};

// Tells when one answer trickles (see TransferParams::slow_after): fewer than slow_bytes in a
// window of slow_after. A window begins when the answer does and again each time slow_bytes have
// arrived in it, so the bytes of a fast start never carry a trickle that follows it. Looked at
// for every chunk and on the request's timer (HttpRequest::keep_going), so an answer that brings
// nothing is seen too. Used by the one thread that runs the request.
class SlowWatch {
 public:
  enum class Verdict {
    ok,
    slow,  // the window passed with some bytes, fewer than slow_bytes
    idle,  // the window passed without a byte
  };
  explicit SlowWatch(const TransferParams& params) : after_(params.slow_after), bytes_(params.slow_bytes) {}
  // The answer's head arrived: its first window opens.
  void start(std::chrono::steady_clock::time_point now);
  void add(std::uint64_t n, std::chrono::steady_clock::time_point now);
  Verdict check(std::chrono::steady_clock::time_point now) const;
  // Opens a new window (after a slow one that is let go on).
  void restart(std::chrono::steady_clock::time_point now);
  std::string text(const std::string& url) const;

 private:
  std::chrono::milliseconds after_;
  std::uint64_t bytes_;
  bool started_ = false;
  std::chrono::steady_clock::time_point window_at_{};
  std::uint64_t received_ = 0, window_bytes_ = 0;
};

// The transfer's own signal that the file changed on the server since the bytes on disk were
// fetched (an If-Range request answered in whole with another validator): start over.
inline constexpr std::string_view changed_prefix = "changed: ";

// The folder of a destination D, open once (see platform::Folder), and D's name in it: every
// cache file of D is reached through it, by name, never through a link.
struct CachePlace {
  platform::Folder folder;
  std::string name;  // D's last component
  std::filesystem::path dest;
  // The name of D's cache file with this suffix ("" for D itself, ".part", ...).
  std::string with(std::string_view suffix) const { return name + std::string(suffix); }
};
// Opens D's folder as platform::open_parent does; with `make`, missing folders are made.
// Failures read "mkdir FOLDER: cause" (or "open FOLDER: cause").
Result<CachePlace> cache_place(const std::filesystem::path& dest, bool make = false);

// Brings url into dest, resuming what an earlier run left, and checks size and digest. The whole
// call holds the destination's lock (see DestinationLock).
Result<std::filesystem::path> fetch_to_file(platform::HttpClient& client, const std::string& url,
                                            const std::filesystem::path& dest, std::optional<std::uint64_t> size,
                                            std::optional<std::string> sha256, DownloadProgress& progress,
                                            const TransferParams& params = {}, const TransferNote& note = {});

// fetch_to_file's steps for a caller that has made the folder and holds the destination's lock.
// make_download_folder is cache_place(dest, true).
Result<CachePlace> make_download_folder(const std::filesystem::path& dest);
Result<std::filesystem::path> fetch_holding_lock(platform::HttpClient& client, const std::string& url,
                                                 const CachePlace& at, std::optional<std::uint64_t> size,
                                                 const std::optional<std::string>& sha256, DownloadProgress& progress,
                                                 const TransferParams& params = {}, const TransferNote& note = {});
Result<std::filesystem::path> fetch_holding_lock(platform::HttpClient& client, const std::string& url,
                                                 const std::filesystem::path& dest, std::optional<std::uint64_t> size,
                                                 const std::optional<std::string>& sha256, DownloadProgress& progress,
                                                 const TransferParams& params = {}, const TransferNote& note = {});

// A failure of fetch_to_file that another address of the same file might not have: the server's
// answers (an HTTP error, a body cut short, a stall), not a cancel, a size or digest mismatch, or
// the local disk.
bool is_server_failure(std::string_view error);

// Shows a file of `len` bytes as fetched and verified whole.
void show_complete(DownloadProgress& progress, std::uint64_t len);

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
};

// Every file of the download cache is opened with these: never through a link, and only as a
// regular file of this user (platform::File::Take::own). Each comes in two forms: a cache file
// of an open CachePlace, named by its suffix, and one named by its path (its folder opened for
// the one call).
// The length of such a file; none when there is none (or something else has the name).
std::optional<std::uint64_t> cache_file_length(const CachePlace& at, std::string_view suffix);
std::optional<std::uint64_t> cache_file_length(const std::filesystem::path& path);
Result<platform::File> open_cache_file(const CachePlace& at, std::string_view suffix, platform::File::Mode mode);
// Its whole content, up to 16 MiB.
std::optional<std::string> read_cache_file(const CachePlace& at, std::string_view suffix);
std::optional<std::string> read_cache_file(const std::filesystem::path& path);
// Writes a sibling (its name + ".tmp", or a fresh private name where another user's entry has
// that one; flushed unless told not to) and renames it over the file
// (platform::replace_through_sibling): never over another user's entry.
Result<void> replace_cache_file(const CachePlace& at, std::string_view suffix, std::string_view bytes,
                                platform::Flush flush = platform::Flush::yes);
Result<void> replace_cache_file(const std::filesystem::path& path, std::string_view bytes,
                                platform::Flush flush = platform::Flush::yes);
// Removes a cache file, a link or any other entry of this user's at its name, never another
// user's entry (platform::Folder::remove); failures are ignored.
void remove_cache_file(const CachePlace& at, std::string_view suffix);
void remove_cache_file(const std::filesystem::path& path);

// An entry at one of the cache file names of a destination that this user neither uses nor
// touches: another user's regular file, or an entry that could not be removed.
struct ForeignEntry {
  std::filesystem::path path;
  std::string what;  // "a file of another user", ...
  // "{path} is {what}: left alone, not used"
  std::string text() const;
};
// Looks at the cache file names of dest (dest, ".part", ".part.json" with its sibling, ".ok"):
// a link or any other entry of this user's that is no regular file is removed, never followed,
// and a note says so; another user's entry, whatever it is, is left alone. The first entry left
// that is not this user's own file, if any. A folder in the way is an error.
Result<std::optional<ForeignEntry>> clear_foreign_cache_files(const CachePlace& at, const TransferNote& note = {});
Result<std::optional<ForeignEntry>> clear_foreign_cache_files(const std::filesystem::path& dest,
                                                              const TransferNote& note = {});

Result<HeadInfo> probe_head(platform::HttpClient& client, const std::string& url,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000));

// One GET into dest + ".part", appending from its length with a Range request; with a validator
// the Range goes with If-Range, so that a file changed on the server comes whole from byte 0.
// Where the answer names its version, a resume record without ranges (see stream_record) keeps
// it beside the partial file for a later run.
Result<void> stream_download(platform::HttpClient& client, const std::string& url, const CachePlace& at,
                             DownloadProgress& progress, const TransferParams& params = {},
                             std::optional<std::string> validator = std::nullopt, StallWatch* stall = nullptr);
Result<void> stream_download(platform::HttpClient& client, const std::string& url, const std::filesystem::path& dest,
                             DownloadProgress& progress, const TransferParams& params = {},
                             std::optional<std::string> validator = std::nullopt, StallWatch* stall = nullptr);

// The read buffer for hashing a file of `length` bytes: the given size, but no larger than the
// file needs (a small file is not read through megabytes of fresh memory), and at least 64 KiB.
inline std::size_t hash_buffer_for(std::uint64_t length, std::size_t buffer_size) {
  const std::uint64_t floor = std::min<std::uint64_t>(buffer_size, 65'536);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(length, floor, buffer_size));
}

// 64 lower-case hexadecimal characters; counts hashed bytes in progress.verified.
// The same for what an open file holds from its current position on.
Result<std::string> sha256_file(platform::File& file, DownloadProgress& progress, std::size_t buffer_size = 4'194'304);
Result<std::string> sha256_file(const std::filesystem::path& path, DownloadProgress& progress,
                                std::size_t buffer_size = 4'194'304,
                                platform::File::Take take = platform::File::Take::any);

// Where an artifact lives: for the method "store", DEST/.installer/FILE (DEST: its `dest`, else
// "{models}", expanded; the folder is created); otherwise, and when that folder cannot be made
// or reached (another user's link on the way), the cache folder / channel / FILE. Names are appended as written, never replacing the base.
std::filesystem::path artifact_path(std::string_view channel, const Artifact& artifact, const Dirs& dirs);
// The same place with its folder open (made where missing).
Result<CachePlace> artifact_place(std::string_view channel, const Artifact& artifact, const Dirs& dirs);
// The artifact's place in this user's own cache folder: cache / channel / FILE.
std::filesystem::path cache_artifact_path(std::string_view channel, const Artifact& artifact, const Dirs& dirs);

// True when path is a cache file (see cache_file_length) with the given length and, when a digest
// is given, a matching ".ok".
bool artifact_present(const CachePlace& at, std::optional<std::uint64_t> size, const std::optional<std::string>& sha256);
bool artifact_present(const std::filesystem::path& path, std::optional<std::uint64_t> size,
                      const std::optional<std::string>& sha256);
// Removes dest, ".part", ".part.json" and ".ok" (see remove_cache_file); failures are ignored.
void remove_partials(const CachePlace& at);
void remove_partials(const std::filesystem::path& dest);

std::filesystem::path ok_marker_path(const std::filesystem::path& path);
std::filesystem::path part_path(const std::filesystem::path& dest);
std::filesystem::path record_path(const std::filesystem::path& dest);
std::filesystem::path lock_path(const std::filesystem::path& dest);
// The last component as UTF-8 text (ill-formed bytes replaced), "" when there is none.
std::string file_name_string(const std::filesystem::path& path);
// Made anew, not flushed to the disk (the checksum marker); never over another user's entry.
Result<void> write_text_file(const CachePlace& at, std::string_view suffix, std::string_view bytes);
Result<void> write_text_file(const std::filesystem::path& path, std::string_view bytes);

// A Content-Range value: "bytes FIRST-LAST/LENGTH", "bytes FIRST-LAST/*" or "bytes */LENGTH".
struct ContentRange {
  std::optional<std::uint64_t> first, last;  // both or neither
  std::optional<std::uint64_t> length;       // the whole file's length when stated
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// A digest comparison: both trimmed of white space, ASCII case ignored.
bool digest_matches(std::string_view a, std::string_view b);

}  // namespace dh

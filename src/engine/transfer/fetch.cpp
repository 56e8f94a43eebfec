// The transfer of one artifact, step by step (see fetch.hpp for the steps and the rooms).
#include "engine/transfer/fetch.hpp"

#include <fmt/format.h>

#include <exception>

#include "engine/sync.hpp"
#include "engine/transfer/full_disk.hpp"
#include "engine/transfer/segmented.hpp"
#include "manifest/paths.hpp"

namespace dh {

namespace fs = std::filesystem;
using platform::File;
using platform::HttpClient;

ArtifactTransfer::ArtifactTransfer(HttpClient& client, CachePlace at, std::optional<std::uint64_t> size,
                                   std::optional<std::string> sha256, DownloadProgress& progress,
                                   const TransferParams& params, TransferNote note)
    : client_(client), at_(std::move(at)), size_(size), sha256_(std::move(sha256)), progress_(progress),
      params_(params), note_(std::move(note)) {}

Result<void> ArtifactTransfer::check_names() { return check_cache_names(at_, note_, &look_); }

Result<std::optional<ForeignEntry>> ArtifactTransfer::look_at_names() {
  return clear_foreign_cache_files(at_, note_, &look_);
}

Result<bool> ArtifactTransfer::finished(bool recheck) {
  const bool marked = look_.dest && (!size_ || *size_ == *look_.dest) &&
                      (!sha256_ || (look_.marker && marker_matches(at_, *sha256_)));
  if (marked) {
    // A run killed after its marker was written may have left the record behind.
    if (!look_.part && look_.record) {
      remove_cache_file(at_, ".part.json");
      look_.record = false;
    }
    show_complete(progress_, *look_.dest);
    // A copy that is to run as code is hashed again, whatever its marker says.
    if (!recheck || !has_digest(sha256_)) return true;
    platform::FileStatus seen;
    auto f = open_cache_file(at_, "", File::Mode::Read, &seen);
    if (!f) return fail(f.error().kind(), fmt::format("open {}: {}", path_text(at_.dest), f.error()));
    auto check = check_digest(*f, *sha256_, progress_, params_.hash_buffer, seen.size);
    if (!check) return fail(check.error());
    if (check->matches) return true;
    remove_partials(at_);
    progress_.discarded.store(true);
    return fail(checksum_mismatch(file_name_string(at_.dest), *sha256_, check->digest));
  }
  if (sha256_ && adopt_unmarked(at_, size_, *sha256_, progress_, params_, look_)) return true;
  return false;
}

void ArtifactTransfer::probe(const std::string& url) {
  url_ = url;
  road_ = choose_road(client_, url_, at_, size_, sha256_.has_value(), progress_, params_, look_);
}

Result<void> ArtifactTransfer::attempt(StallWatch& stall) {
  const std::uint64_t before = look_.part.value_or(0);
  if (road_.segmented) {
    Result<void> r = fetch_segmented(client_, url_, at_, *road_.expected, progress_, params_,
                                     sha256_ ? &digest_ : nullptr, road_.validator, &stall, &hashed_file_, road_.lead);
    // What the names hold now is the ranged download's: a partial file, a record beside it.
    look_.part.reset();
    look_.record = true;
    return r;
  }
  // The stream is told what the names hold and tells what it left.
  const StreamStart start{look_.part, look_.record};
  StreamEnd end;
  Result<void> r = stream_download(client_, url_, at_, progress_, params_, road_.validator, &stall, &start, &end);
  look_.part = end.part ? end.part : cache_file_length(at_, ".part");
  look_.record = end.record;
  stream_ranges_ = end.ranges;
  if (r && road_.expected) {
    // A stream that ended cleanly but short of the expected length: the rest is asked for (from
    // what is on disk) like after any other failure. One that brought nothing more (the server's
    // file ends there) is left to the size check.
    const std::uint64_t got = look_.part.value_or(0);
    if (got < *road_.expected && got > before)
      r = fail(answer_failure(url_, fmt::format("the answer ended after {} of {} bytes", got, *road_.expected)));
  }
  return r;
}

Result<void> ArtifactTransfer::transfer() {
  // One watch over every attempt: retries do not give a stalled server more time.
  StallWatch stall(params_);
  int changes = 0;
  for (int attempt = 0;;) {
    Result<void> r = this->attempt(stall);
    if (r) return {};
    if (progress_.cancelled.load()) return fail(r.error());
    // A full volume does not empty itself by asking again.
    if (r.error().is(ErrorKind::no_space)) return fail(out_of_space(r.error()));
    // Nor does a refusal of the address's road (to plain HTTP, to an old TLS version).
    if (r.error().is(ErrorKind::refused)) return fail(r.error());
    if (stall.stalled()) return fail(stall.text(url_));
    int n = attempt + 1;
    if (n > params_.transfer_retries) return fail(r.error());
    attempt = n;
    if (!sleep_for(params_.transfer_backoff * (1 << n), progress_.cancelled)) return fail(cancelled_error());
    if (auto c = check_names(); !c) return fail(c.error());
    if (r.error().is(ErrorKind::changed)) {
      // What is on disk belongs to the file as it was: start over with the file as it is now.
      remove_partials(at_);
      look_ = {};
      progress_.start_at(0);
      road_ = choose_road(client_, url_, at_, size_, sha256_.has_value(), progress_, params_, look_);
      // A server whose validators differ from answer to answer (several machines behind one
      // name, each naming its own) would never let ranges agree: take the file in one answer.
      if (++changes > 1) road_.segmented = false;
    }
  }
}

Error ArtifactTransfer::out_of_space(const Error& error) {
  // What a later run cannot go on from only holds the space: it goes, and its record with it.
  const PartialKind kind{road_.segmented, stream_ranges_, sha256_.has_value(), road_.expected, road_.validator};
  if (!partial_resumable(at_.dest, url_, kind)) {
    drop_partial(at_);
    look_.part.reset();
    look_.record = false;
    progress_.start_at(0);
  }
  const fs::path folder = at_.dest.parent_path().empty() ? fs::path(".") : at_.dest.parent_path();
  return with_partials_held(error, folder);
}

Result<void> ArtifactTransfer::verify() {
  // The checks read the partial file as it is now, opened once; it is that file which takes the
  // destination's place.
  const fs::path part = part_path(at_.dest);
  platform::FileStatus seen;
  auto opened = open_cache_file(at_, ".part", File::Mode::Read, &seen);
  // A partial file that cannot be opened as this user's own (a link, a file with another name,
  // another user's) says why, not that it holds nothing.
  if (!opened) return fail(opened.error().kind(), fmt::format("open {}: {}", path_text(part), opened.error()));
  const std::uint64_t got = seen.size;
  if (road_.expected && got != *road_.expected) {
    // A longer partial file can never become right by resuming: drop it. A shorter one stays.
    if (got > *road_.expected) {
      drop_partial(at_);
      progress_.discarded.store(true);
    }
    return fail(fmt::format("size mismatch: got {} bytes, expected {}", got, *road_.expected));
  }
  checked_ = seen;
  // Held open until the file has taken its place: the descriptor that was checked is the file
  // placed.
  checked_file_ = std::move(*opened);
  if (!sha256_) {
    progress_.verified.store(got);
    digest_.reset();
    return {};
  }
  return verify_digest(checked_file_, seen);
}

Result<void> ArtifactTransfer::verify_digest(File& opened, const platform::FileStatus& checked) {
  // The segmented road's digest counts only when it was taken of this very file.
  if (digest_ && !hashed_file_.same_file(checked)) digest_.reset();
  bool matches = false;
  if (digest_) {
    matches = digest_matches(*digest_, *sha256_);
  } else {
    Result<DigestCheck> check;
    try {
      check = check_digest(opened, *sha256_, progress_, params_.hash_buffer, checked.size);
    } catch (const std::exception& e) {
      return fail(fmt::format("hash task: {}", e.what()));
    }
    if (!check) return fail(check.error());
    digest_ = check->digest;
    matches = check->matches;
  }
  // Both roads return with the partial file flushed to the device: the marker written at the
  // finish never vouches for data a crash could still take away.
  if (matches) return {};
  remove_partials(at_);
  progress_.discarded.store(true);
  return fail(checksum_mismatch(file_name_string(at_.dest), *sha256_, *digest_));
}

Result<fs::path> ArtifactTransfer::finish() {
  auto f = finish_download(at_, digest_, checked_, look_);
  (void)checked_file_.close();
  if (!f) return fail(f.error());
  return at_.dest;
}

Result<fs::path> fetch_holding_lock(HttpClient& client, const std::string& url, const CachePlace& at,
                                    std::optional<std::uint64_t> size, const std::optional<std::string>& sha256,
                                    DownloadProgress& progress, const TransferParams& params,
                                    const TransferNote& note) {
  ArtifactTransfer t(client, at, size, sha256, progress, params, note);
  if (auto r = t.check_names(); !r) return fail(r.error());
  auto done = t.finished();
  if (!done) return fail(done.error());
  if (*done) return at.dest;
  t.probe(url);
  if (auto r = t.transfer(); !r) return fail(r.error());
  if (auto r = t.verify(); !r) return fail(r.error());
  return t.finish();
}

Result<fs::path> fetch_holding_lock(HttpClient& client, const std::string& url, const fs::path& dest,
                                    std::optional<std::uint64_t> size, const std::optional<std::string>& sha256,
                                    DownloadProgress& progress, const TransferParams& params,
                                    const TransferNote& note) {
  auto at = cache_place(dest);
  if (!at) return fail(at.error());
  return fetch_holding_lock(client, url, *at, size, sha256, progress, params, note);
}

Result<CachePlace> make_download_folder(const fs::path& dest) { return cache_place(dest, true); }

Result<fs::path> fetch_to_file(HttpClient& client, const std::string& url, const fs::path& dest,
                               std::optional<std::uint64_t> size, std::optional<std::string> sha256,
                               DownloadProgress& progress, const TransferParams& params, const TransferNote& note) {
  auto at = make_download_folder(dest);
  if (!at) return fail(at.error());
  auto lock = DestinationLock::acquire(*at, progress, params, note);
  if (!lock) return fail(lock.error());
  return fetch_holding_lock(client, url, *at, size, sha256, progress, params, note);
}

}  // namespace dh

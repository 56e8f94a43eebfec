#pragma once
// Owns the ranged download of one file as a whole: up to eight connections fetch byte ranges in
// parallel into one preallocated partial file, with a resume record beside it (target +
// ".part.json"). The file is cut into lanes (the segments of a fresh record) and the lanes into
// pieces of a few MiB, handed out in offset order, so that the written prefix of the file grows
// at the speed of all connections together and can be hashed while the download runs. A
// connection that finds no piece left takes over the end of what a slow one still owes.
// Its parts: segment_plan (lanes and pieces), ranged_run (the run's shared state), range_worker
// (one connection), record_writer, prefix_hasher, resume_record (the record's format).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/progress.hpp"
#include "engine/transfer/params.hpp"
#include "engine/transfer/resume_record.hpp"
#include "engine/transfer/segment_plan.hpp"
#include "engine/transfer/watches.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

namespace dh {

// The trusted record beside target that a ranged download of url may go on from: not one of
// another version of the file than `validator`, nor one of no known version unless the digest
// will tell.
std::optional<SegState> record_to_resume(const std::string& url, const CachePlace& at, std::uint64_t total,
                                         const std::optional<std::string>& validator, bool digest);

// With `digest`, the partial file is hashed in offset order as its prefix fills, and on success
// *digest holds the SHA-256 of its whole content (it stays empty when the hash could not follow,
// e.g. after a fall-back to one stream). On success every byte of the partial file has been
// flushed to the device.
// `validator` is what the server's HEAD answer named: a record of another version is not
// resumed, and every range request carries the record's validator (else this one) as If-Range.
// A record that names no version is resumed only with `digest` (the hash at the end catches a
// mix). A range answer that names another version than the one asked for ends the run as a
// whole answer would.
// A whole answer naming another version ends the run with an error of the kind `changed`; the
// partial files then describe nothing and the caller starts over.
// `hashed_file` receives what the digest was taken of (the file opened for it).
// `lead`, when not empty, is where a redirect of url led (another host, see lead_of): the ranges
// go straight there until it stops answering, then to url. The record always names url.
Result<void> fetch_segmented(platform::HttpClient& client, const std::string& url, const CachePlace& at,
                             std::uint64_t total, DownloadProgress& progress, const TransferParams& params = {},
                             std::optional<std::string>* digest = nullptr,
                             const std::optional<std::string>& validator = std::nullopt, StallWatch* stall = nullptr,
                             platform::FileStatus* hashed_file = nullptr, const std::string& lead = {});
// The same with the target's folder opened for it.
Result<void> fetch_segmented(platform::HttpClient& client, const std::string& url, const std::filesystem::path& target,
                             std::uint64_t total, DownloadProgress& progress, const TransferParams& params = {},
                             std::optional<std::string>* digest = nullptr,
                             const std::optional<std::string>& validator = std::nullopt, StallWatch* stall = nullptr,
                             platform::FileStatus* hashed_file = nullptr);

}  // namespace dh

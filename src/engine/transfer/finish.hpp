#pragma once
// Owns the end of a download in the cache: the checked partial file taking the destination's
// place with its checksum marker after it, and the adoption of a finished file whose marker a
// crash took.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/progress.hpp"
#include "engine/transfer/cache_files.hpp"
#include "engine/transfer/params.hpp"
#include "platform/files.hpp"
#include "platform/result.hpp"

namespace dh {

// The finish, in an order that no crash can turn into a marker beside data it does not
// describe, nor into a complete file that the next run fetches again: the old marker goes
// first, then the file takes its place (the rename replaces the old one in one step), the new
// marker comes once the rename is on the disk, and only then the resume record goes. The
// rename needs to be on the disk first only where it replaced a file: where nothing stood, a
// crash that loses it leaves no file for the marker to vouch for, and the flushed partial file
// is taken up again. Only the file that was checked (`checked`) takes the place: in a folder
// others may write, the partial file's name could have been given to another file meanwhile.
// `look` is what the destination's names held when last looked at.
Result<void> finish_download(const CachePlace& at, const std::optional<std::string>& digest,
                             const platform::FileStatus& checked, const CacheLook& look);

// A run killed after its file took its place but before its marker was written whole leaves the
// verified file without a marker (or with an empty one) and no partial file: it is hashed again
// instead of fetched. A marker that names another digest says the file is another version.
// True when the file was adopted (its marker written, the progress showing it whole).
bool adopt_unmarked(const CachePlace& at, std::optional<std::uint64_t> size, const std::string& sha256,
                    DownloadProgress& progress, const TransferParams& params, const CacheLook& look);

// Shows a file of `len` bytes as fetched and verified whole.
void show_complete(DownloadProgress& progress, std::uint64_t len);

}  // namespace dh

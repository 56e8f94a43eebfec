#pragma once
// Owns the hash of a ranged download's partial file taken while it downloads: in offset order,
// as far as the written prefix of the file reaches.
#include <optional>
#include <string>

#include "engine/transfer/ranged_run.hpp"
#include "platform/files.hpp"

namespace dh::ranged {

// Hashes the partial file in offset order as far as its written prefix reaches, until the whole
// file is hashed (the digest goes to `out`) or the run stops it. It reads the file back, so the
// digest is that of the file's content; `file` receives what was opened for it.
void prefix_hasher(Run& run, std::optional<std::string>& out, platform::FileStatus& file);

}  // namespace dh::ranged

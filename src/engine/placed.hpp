#pragma once
// Whether the file at a "store" artifact's final place is that artifact. Its length alone does
// not tell: a same-size update has another digest, and a link or a folder of that name is no
// model. The digests of placed files are remembered in the cache folder by the file's identity
// (device, inode, size, modification and change times), so a placed file is hashed once, not
// at every boot; any change to the file gives it another identity.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "manifest/manifest.hpp"
#include "manifest/paths.hpp"

namespace dh {

// The artifact's final place: its `dest` (else "{models}") expanded, joined with its file.
std::filesystem::path placed_path(const Artifact& artifact, const Dirs& dirs);

// A regular file at `path` (a link or a folder never counts), of the artifact's size when the
// manifest gives one, and with its digest when the manifest gives one. The digest is taken from
// what is remembered for this very file, else computed (and remembered).
bool placed_copy_valid(const std::filesystem::path& path, const Artifact& artifact, const Dirs& dirs);

// Remembers that the file now at `path` has this digest (it was verified before it was placed).
// The memory is written at most once a second (see set_placed_digests_interval) and by
// flush_placed_digests, which the end of an install calls.
void remember_placed(const std::filesystem::path& path, std::string_view sha256, const Dirs& dirs);

// Writes whatever was remembered since the last write.
void flush_placed_digests();
// The shortest time between two writes of the memory (1 s); tests lengthen it.
void set_placed_digests_interval(std::chrono::milliseconds interval);

// The file that holds what is remembered: "placed-digests.json" in the cache folder.
std::filesystem::path placed_digests_path(const Dirs& dirs);

}  // namespace dh

#pragma once
// Owns what a download does when its volume (or the user's quota on it) is full: it ends at once,
// keeps its partial file only where a later run can go on from it, and its error says how much
// space the installer's partial downloads hold in that folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace dh {

// How the download that ran out of space went, for the judgement of what it leaves.
struct PartialKind {
  bool segmented = false;  // by ranges, with a resume record of them
  // A single stream whose last answer can be gone on from by a range request (a 206, or a whole
  // answer of a server that names ranges). A server that ignores ranges starts over every time.
  bool ranges = false;
  bool digest = false;  // the manifest gives a digest, which catches a mix of versions
  std::optional<std::uint64_t> total;
  std::optional<std::string> validator;  // the version the server names now
};

// Whether a later run would go on from the partial file beside dest: one that holds bytes, of
// ranges with a resume record that claims some of them, or of a stream whose server serves
// ranges, with a record naming its version (or a digest to catch a mix).
bool partial_resumable(const std::filesystem::path& dest, const std::string& url, const PartialKind& kind);

// The space the installer's own partial downloads (this user's ".part" files) take up in `folder`.
std::uint64_t partials_held(const std::filesystem::path& folder);

// "{error}; the installer's partial downloads hold {space} in {folder}", or, with none there,
// "{error}; the installer holds no partial downloads in {folder}"; of the kind no_space.
Error with_partials_held(const Error& error, const std::filesystem::path& folder);

// An amount of space as the installer shows it: "412 bytes", "38 kB", "313 MB", "2.4 GB".
std::string space_text(std::uint64_t bytes);

}  // namespace dh

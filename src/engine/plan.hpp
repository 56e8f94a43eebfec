#pragma once
// The artifact plan: where each artifact's file will come from, decided anew at every call from
// the manifest, the folders, the payload and the file system as they are now.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/transfer/artifact_paths.hpp"
#include "engine/transfer/cache_files.hpp"
#include "engine/transfer/digest.hpp"
#include "engine/transfer/probe.hpp"
#include "manifest/manifest.hpp"
#include "manifest/paths.hpp"
#include "manifest/payload.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

namespace dh {

struct ArtifactSource {
  enum class Kind : uint8_t {
    bundled = 0,   // the installer's payload holds the file
    present = 1,   // a verified copy lies at the artifact's download location (`path`)
    download = 2,  // to be downloaded; `urls` in the order they are tried, never empty
    stored = 3,    // a "store" artifact already at its final place (`path`)
    invalid = 4,   // refused before any file is touched (`error`), e.g. an unsafe file name
  };
  Kind kind = Kind::download;
  // `present` and `stored`: the file; `download`: where the plan would download it to (empty
  // when it was not planned here), looked up again by the download itself.
  std::filesystem::path path;
  std::vector<std::string> urls;
  std::string error;

  static ArtifactSource bundled() { return {Kind::bundled, {}, {}, {}}; }
  static ArtifactSource present(std::filesystem::path p) { return {Kind::present, std::move(p), {}, {}}; }
  static ArtifactSource download(std::vector<std::string> u) { return {Kind::download, {}, std::move(u), {}}; }
  static ArtifactSource stored(std::filesystem::path p) { return {Kind::stored, std::move(p), {}, {}}; }
  static ArtifactSource invalid(std::string e) { return {Kind::invalid, {}, {}, std::move(e)}; }
};

// The boot record's word for a source: "bundled", "cached", "remote", "installed" ("invalid").
std::string_view source_text(ArtifactSource::Kind kind);

// A name that becomes one path component (an artifact's `file`, the manifest's `platform.channel`)
// must be one plain name: not empty, not "." or "..", without "/", "\\", ":" or control
// characters. Otherwise "invalid file name '{}'". Every use of such a name as a path checks it here.
Result<void> check_plain_name(std::string_view name);

// The refusal of an artifact that would be kept at the same place (its final place for "store",
// else its place in the cache) as an earlier artifact of the manifest, in document order, that
// is another file; none otherwise, and for a component's artifact that lists the same file as
// an earlier one (they share it). `artifact` is one of `manifest`'s own records.
std::optional<std::string> destination_taken(const Manifest& manifest, const Artifact& artifact, const Dirs& dirs);

// The artifacts of the component that are planned, in manifest order (pointers into `component`):
// with `pick` exactly "first" only the first that does not need a download (else the first of
// all), otherwise every one.
std::vector<const Artifact*> artifacts_to_fetch(const PayloadSource& payload, const Manifest& manifest,
                                                const Component& component, const Dirs& dirs);

// The source of one artifact: stored, bundled, present or download, the first that holds; invalid
// when the artifact's file or the channel is not a plain name. May create the ".installer" folder
// of a "store" artifact.
ArtifactSource plan_artifact_source(const PayloadSource& payload, const Manifest& manifest, const Artifact& artifact,
                                    const Dirs& dirs);
// The same for an artifact of `manifest` that may share its place with an earlier one: invalid
// with destination_taken's refusal then.
ArtifactSource plan_manifest_source(const PayloadSource& payload, const Manifest& manifest, const Artifact& artifact,
                                    const Dirs& dirs);

// The length the payload holds for this file name; none when it holds none (or the name is not
// a plain name).
std::optional<uint64_t> payload_entry_size(const PayloadSource& payload, std::string_view file);

// The artifact's URLs in the order they are tried: its own `url` (when not empty), else the feed
// URL; then the mirrors that are not empty, duplicates kept.
std::vector<std::string> artifact_urls(const Manifest& manifest, const Artifact& artifact);

// Every byte except A-Z, a-z, 0-9 and "-._~" as %XX (upper-case hexadecimal).
std::string percent_encode(std::string_view text);

}  // namespace dh

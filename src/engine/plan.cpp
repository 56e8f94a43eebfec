/*
 * Decides, per artifact, whether its file is already in place, in the payload, in the cache or
 * still to be downloaded. plan_manifest_source first refuses an artifact whose place belongs to an
 * earlier, different one, then plan_artifact_source checks the names and tries the sources from
 * nearest to farthest. The remaining functions supply what those two need, pick a component's
 * artifacts or probe URLs. No state is kept here between calls; only the digests remembered by the
 * placed-file check outlive one.
 */
#include "engine/plan.hpp"

#include <fmt/format.h>

#include <system_error>

#include "engine/fetch.hpp"
#include "engine/placed.hpp"
#include "manifest/http_client.hpp"
#include "platform/unicode_text.hpp"

namespace dh {

namespace fs = std::filesystem;

std::string_view source_text(ArtifactSource::Kind kind) {
  switch (kind) {
    case ArtifactSource::Kind::bundled: return "bundled";
    case ArtifactSource::Kind::present: return "cached";
    case ArtifactSource::Kind::download: return "remote";
    case ArtifactSource::Kind::stored: return "installed";
    case ArtifactSource::Kind::invalid: return "invalid";
  }
  // Reached only by a value outside the enumerators, since the switch covers each of them and has
  // no default.
  return "remote";
}

namespace {

std::optional<uint64_t> size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return static_cast<uint64_t>(n);
}

}  // namespace

Result<void> check_plain_name(std::string_view name) {
  bool ok = !name.empty() && name != "." && name != "..";
  // `ok` is part of the loop condition, so the scan ends at the first refused byte: "a/b" stops at
  // i = 1.
  for (size_t i = 0; ok && i < name.size(); ++i) {
    char c = name[i];
    ok = c != '/' && c != '\\' && c != ':' && platform::control_width_at(name, i) == 0;
  }
  if (ok) return {};
  // Shown with its control characters escaped, so that a refused name cannot steer a terminal.
  return fail(fmt::format("invalid file name '{}'", platform::escape_controls(name)));
}

std::optional<uint64_t> payload_entry_size(const PayloadSource& payload, std::string_view file) {
  if (!check_plain_name(file)) return std::nullopt;
  if (const auto* dir = payload.dir()) {
    fs::path p = join_path(dir->path, file);
    std::error_code ec;
    // status follows links, so a link to a file counts as an entry here, unlike at a "store"
    // artifact's final place.
    auto st = fs::status(p, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) return std::nullopt;
    return size_of(p);
  }
  const auto* emb = payload.embedded();
  auto it = emb->index.find(std::string(file));
  if (it == emb->index.end()) return std::nullopt;
  return it->second.len;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      // `c` is unsigned so that bytes from 0x80 up stay two digits: "é" in UTF-8 becomes "%C3%A9",
      // a space "%20".
      out += fmt::format("%{:02X}", static_cast<unsigned>(c));
    }
  }
  return out;
}

std::vector<std::string> artifact_urls(const Manifest& manifest, const Artifact& artifact) {
  std::vector<std::string> urls;
  if (artifact.url && !artifact.url->empty()) {
    urls.push_back(*artifact.url);
  } else {
    // Nothing is put between base and channel, so the base has to bring its own trailing slash.
    // Only the file name is encoded.
    urls.push_back(fmt::format("{}{}/{}", installers_base_url(manifest.remote.base), manifest.platform.channel,
                               percent_encode(artifact.file)));
  }
  for (const auto& m : artifact.mirrors)
    if (!m.empty()) urls.push_back(m);
  return urls;
}

ArtifactSource plan_artifact_source(const PayloadSource& payload, const Manifest& manifest, const Artifact& artifact,
                                    const Dirs& dirs) {
  // Both names become path components below; refuse before anything is looked up or created.
  if (auto ok = check_plain_name(artifact.file); !ok) return ArtifactSource::invalid(ok.error());
  if (auto ok = check_plain_name(manifest.platform.channel); !ok) return ArtifactSource::invalid(ok.error());

  if (artifact.method == "store") {
    // Asked first, and possibly slow: a file whose digest is not remembered is read whole to hash
    // it.
    fs::path placed = placed_path(artifact, dirs);
    if (placed_copy_valid(placed, artifact, dirs)) return ArtifactSource::stored(placed);
  }
  // Tests whether a length was found, not its value: an empty payload entry still counts. Neither
  // size nor digest is compared here.
  if (payload_entry_size(payload, artifact.file)) return ArtifactSource::bundled();
  // One look at the cache's folder, opened once.
  if (auto cached = artifact_place(manifest.platform.channel, artifact, dirs);
      cached && artifact_present(*cached, artifact.size, artifact.sha256))
    return ArtifactSource::present(cached->dest);
  // Also reached when artifact_place fails; that error is dropped, not turned into `invalid`.
  return ArtifactSource::download(artifact_urls(manifest, artifact));
}

namespace {

bool has_digest(const Artifact& a) { return a.sha256 && !platform::trim_space(*a.sha256).empty(); }

// Two artifacts that are one file: two components may list the same artifact and share it.
bool same_file(const Manifest& m, const Artifact& a, const Artifact& b) {
  if (a.method != b.method || a.size != b.size) return false;
  // Once either has a digest, digests alone decide: equal ones match despite different URLs, and
  // one with a digest never matches one without.
  if (has_digest(a) || has_digest(b)) return has_digest(a) && has_digest(b) && digest_matches(*a.sha256, *b.sha256);
  return artifact_urls(m, a) == artifact_urls(m, b);
}

// Where the artifact's file is kept: its final place for the method "store", else its place in
// the cache.
fs::path destination_of(const Manifest& m, const Artifact& a, const Dirs& d) {
  // Normalised as text so that "/m/a/../x" and "/m/x" compare equal; links are not resolved.
  if (a.method == "store") return placed_path(a, d).lexically_normal();
  return cache_artifact_path(m.platform.channel, a, d).lexically_normal();
}

}  // namespace

std::optional<std::string> destination_taken(const Manifest& m, const Artifact& artifact, const Dirs& d) {
  std::optional<fs::path> mine;
  for (const Component& c : m.components) {
    for (const Artifact& other : c.artifacts) {
      // Found by address, not by value: a copy of the record would not stop the walk, and later
      // artifacts would be compared too.
      if (&other == &artifact) return std::nullopt;  // nothing before it has its place
      // Only a file of the same name can have the same place.
      if (other.file != artifact.file || same_file(m, other, artifact)) continue;
      if (!mine) mine = destination_of(m, artifact, d);
      if (destination_of(m, other, d) == *mine)
        return fmt::format("{} is already the destination of {} in {}", path_text(*mine), other.file, c.name);
    }
  }
  return std::nullopt;
}

ArtifactSource plan_manifest_source(const PayloadSource& payload, const Manifest& manifest, const Artifact& artifact,
                                    const Dirs& dirs) {
  // Comes first, so a refused artifact causes no hashing and no folder creation.
  if (auto taken = destination_taken(manifest, artifact, dirs)) return ArtifactSource::invalid(*taken);
  return plan_artifact_source(payload, manifest, artifact, dirs);
}

std::vector<const Artifact*> artifacts_to_fetch(const PayloadSource& payload, const Manifest& manifest,
                                                const Component& component, const Dirs& dirs) {
  std::vector<const Artifact*> out;
  if (component.pick == "first") {
    for (const auto& a : component.artifacts) {
      // `invalid` is not `download` either, so a refused artifact ends the search and is the one
      // returned.
      if (plan_artifact_source(payload, manifest, a, dirs).kind != ArtifactSource::Kind::download) {
        out.push_back(&a);
        return out;
      }
    }
    if (!component.artifacts.empty()) out.push_back(&component.artifacts.front());
    return out;
  }
  for (const auto& a : component.artifacts) out.push_back(&a);
  return out;
}

std::optional<std::pair<std::string, HeadInfo>> probe_mirrors(platform::HttpClient& client,
                                                              const std::vector<std::string>& urls,
                                                              std::chrono::milliseconds per_url) {
  for (const auto& url : urls) {
    // The per-URL limit is the request's own time limit: a request that runs over it is abandoned.
    auto head = probe_head(client, url, per_url);
    // A failed probe's error is dropped and the next URL tried. Waits add up: three silent URLs at
    // 2 s each take about 6 s.
    if (head) return std::make_pair(url, *head);
  }
  return std::nullopt;
}

}  // namespace dh

#include "engine/plan.hpp"

#include <fmt/format.h>

#include <system_error>

#include "manifest/http_client.hpp"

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
  return "remote";
}

namespace {

// U+0000-U+001F, U+007F and the C1 controls U+0080-U+009F (UTF-8 C2 80 .. C2 9F).
bool control_at(std::string_view s, size_t i, size_t& width) {
  auto c = static_cast<unsigned char>(s[i]);
  width = 1;
  if (c < 0x20 || c == 0x7F) return true;
  if (c == 0xC2 && i + 1 < s.size()) {
    auto d = static_cast<unsigned char>(s[i + 1]);
    if (d >= 0x80 && d <= 0x9F) {
      width = 2;
      return true;
    }
  }
  return false;
}

// The name as it may be shown: control characters written as \u00XX so that a refused name
// cannot steer a terminal.
std::string shown_name(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t w;
    if (control_at(s, i, w)) {
      unsigned code = w == 1 ? static_cast<unsigned char>(s[i]) : static_cast<unsigned char>(s[i + 1]);
      out += fmt::format("\\u{:04X}", code);
    } else {
      out += s[i];
    }
    i += w;
  }
  return out;
}

std::optional<uint64_t> size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return static_cast<uint64_t>(n);
}

}  // namespace

Result<void> check_plain_name(std::string_view name) {
  bool ok = !name.empty() && name != "." && name != "..";
  for (size_t i = 0, w = 1; ok && i < name.size(); i += w) {
    char c = name[i];
    ok = c != '/' && c != '\\' && c != ':' && !control_at(name, i, w);
  }
  if (ok) return {};
  return fail(fmt::format("invalid file name '{}'", shown_name(name)));
}

std::optional<uint64_t> payload_entry_size(const PayloadSource& payload, std::string_view file) {
  if (!check_plain_name(file)) return std::nullopt;
  if (const auto* dir = payload.dir()) {
    fs::path p = join_path(dir->path, file);
    std::error_code ec;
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
    fs::path folder = expand_placeholders(artifact.dest.value_or("{models}"), dirs);
    fs::path placed = join_path(folder, artifact.file);
    std::error_code ec;
    if (fs::exists(placed, ec) && !ec) {
      if (!artifact.size || size_of(placed) == artifact.size) return ArtifactSource::stored(placed);
    }
  }
  if (payload_entry_size(payload, artifact.file)) return ArtifactSource::bundled();
  fs::path cached = artifact_path(manifest.platform.channel, artifact, dirs);
  if (artifact_present(cached, artifact.size, artifact.sha256)) return ArtifactSource::present(cached);
  return ArtifactSource::download(artifact_urls(manifest, artifact));
}

std::vector<const Artifact*> artifacts_to_fetch(const PayloadSource& payload, const Manifest& manifest,
                                                const Component& component, const Dirs& dirs) {
  std::vector<const Artifact*> out;
  if (component.pick == "first") {
    for (const auto& a : component.artifacts) {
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
    if (head) return std::make_pair(url, *head);
  }
  return std::nullopt;
}

}  // namespace dh

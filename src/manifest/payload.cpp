#include "manifest/payload.hpp"

#include <array>
#include <fstream>

#include <nlohmann/json.hpp>

#include "manifest/paths.hpp"
#include "platform/folders.hpp"
#include "platform/platform.hpp"

namespace dh {
namespace fs = std::filesystem;

const fs::path& PayloadSource::path() const {
  if (const auto* e = embedded()) return e->exe;
  return std::get<Dir>(form).path;
}

OverlayIndex index_by_name(const std::vector<OverlayEntry>& entries) {
  OverlayIndex out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.insert_or_assign(e.name, e);
  return out;
}

std::optional<PayloadSource::Embedded> read_overlay(const fs::path& exe) {
  std::ifstream in(exe, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  std::streamoff end = in.tellg();
  if (end < 0) return std::nullopt;
  uint64_t m = static_cast<uint64_t>(end);
  if (m < 16) return std::nullopt;

  std::array<char, 16> trailer{};
  in.seekg(static_cast<std::streamoff>(m - 16));
  if (!in.read(trailer.data(), trailer.size())) return std::nullopt;
  if (std::string_view(trailer.data() + 8, 8) != overlay_magic) return std::nullopt;
  uint64_t len = 0;
  for (int i = 7; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(trailer[static_cast<size_t>(i)]);
  if (len < 1 || len > overlay_index_max || len + 16 > m) return std::nullopt;

  std::string bytes(static_cast<size_t>(len), '\0');
  in.seekg(static_cast<std::streamoff>(m - 16 - len));
  if (!in.read(bytes.data(), static_cast<std::streamsize>(len))) return std::nullopt;
  auto entries = parse_overlay_index(bytes);
  if (!entries) return std::nullopt;
  return PayloadSource::Embedded{exe, index_by_name(*entries)};
}

std::vector<fs::path> payload_candidates(const std::optional<fs::path>& exe, std::string_view title) {
  fs::path exe_dir;
  if (exe && exe->has_parent_path()) exe_dir = exe->parent_path();
  std::string t(title);

  std::vector<fs::path> out;
  if (auto v = platform::env("OSTRAVANE_PAYLOAD_DIR")) out.emplace_back(*v);
  out.push_back(join_path(exe_dir, "payload"));
  out.push_back(join_path(join_path(join_path(exe_dir, ".."), "Resources"), "payload"));
  out.push_back(join_path(join_path(join_path(join_path(exe_dir, ".."), "lib"), t), "payload"));
  if (auto appdir = platform::env("APPDIR"))
    out.push_back(join_path(join_path(join_path(join_path(fs::path(*appdir), "usr"), "lib"), t), "payload"));
  out.push_back(join_path(join_path(fs::path("/usr/lib"), t), "payload"));
  return out;
}

PayloadSource::Dir find_payload_dir(const std::optional<fs::path>& exe, std::string_view title) {
  auto candidates = payload_candidates(exe, title);
  for (const auto& c : candidates) {
    if (!platform::is_folder(c)) continue;
    return PayloadSource::Dir{platform::canonical_path(c).value_or(c)};
  }
  return PayloadSource::Dir{candidates.front()};
}

PayloadSource locate_payload(std::string_view title) {
  if (auto exe = platform::current_exe())
    if (auto overlay = read_overlay(*exe)) return PayloadSource{std::move(*overlay)};
  return PayloadSource{find_payload_dir(platform::current_exe(), title)};
}

}  // namespace dh

// Interim reader until the strict record reader is in.
namespace dh {
Result<std::vector<OverlayEntry>> parse_overlay_index(std::string_view bytes) {
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return fail("overlay index: not a list");
  std::vector<OverlayEntry> out;
  for (const auto& r : j) {
    nlohmann::json name, offset, len, sha = nullptr;
    if (r.is_object()) {
      if (!r.contains("name") || !r.contains("offset") || !r.contains("len")) return fail("overlay index: missing key");
      name = r["name"], offset = r["offset"], len = r["len"];
      if (r.contains("sha256")) sha = r["sha256"];
    } else if (r.is_array() && (r.size() == 3 || r.size() == 4)) {
      name = r[0], offset = r[1], len = r[2];
      if (r.size() == 4) sha = r[3];
    } else {
      return fail("overlay index: not a record");
    }
    if (!name.is_string() || !offset.is_number_unsigned() || !len.is_number_unsigned() ||
        !(sha.is_null() || sha.is_string()))
      return fail("overlay index: wrong kind");
    OverlayEntry e{name.get<std::string>(), std::nullopt, offset.get<uint64_t>(), len.get<uint64_t>()};
    if (sha.is_string()) e.sha256 = sha.get<std::string>();
    out.push_back(std::move(e));
  }
  return out;
}
}  // namespace dh

/*
 * Decides whether the payload comes from the end of the running executable or from a folder.
 * locate_payload first has read_overlay check the trailer, load the index and hand it to the
 * record reader, which uses record_table to fill the entries. When any of those steps fails, the
 * reason is dropped and find_payload_dir walks the list from payload_candidates instead.
 */
#include "manifest/payload.hpp"

#include <array>
#include <fstream>

#include "manifest/paths.hpp"
#include "manifest/record_reader.hpp"
#include "platform/folders.hpp"
#include "platform/platform.hpp"

namespace dh {
namespace fs = std::filesystem;

// The index record: keys in this order are also the array form's order.
const record::Table<OverlayEntry>& record_table(const OverlayEntry*) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The rows do not follow the struct, where sha256 stands second; moving them changes how
  // array-form records are read.
  static const record::Table<OverlayEntry> table{
      "OverlayEntry",
      {
          record::required("name", &OverlayEntry::name),
          record::required("offset", &OverlayEntry::offset),
          record::required("len", &OverlayEntry::len),
          record::optional("sha256", &OverlayEntry::sha256),
      }};
  return table;
}

Result<std::vector<OverlayEntry>> parse_overlay_index(std::string_view bytes) {
  return record::read_document<std::vector<OverlayEntry>>(bytes);
}

const fs::path& PayloadSource::path() const {
  // The variant has only two forms, so once embedded() gives null the std::get below finds a Dir.
  // The reference lives as long as this source.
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
  // tellg reports failure as -1, which would turn into a huge size in the unsigned cast below.
  if (end < 0) return std::nullopt;
  uint64_t m = static_cast<uint64_t>(end);
  // Keeps m - 16 from wrapping below zero.
  if (m < 16) return std::nullopt;

  std::array<char, 16> trailer{};
  in.seekg(static_cast<std::streamoff>(m - 16));
  if (!in.read(trailer.data(), trailer.size())) return std::nullopt;
  if (std::string_view(trailer.data() + 8, 8) != overlay_magic) return std::nullopt;
  uint64_t len = 0;
  // The length is stored low byte first, so the loop starts at byte 7: bytes 10 01 followed by six
  // zeros (hexadecimal) give 0x110, or 272. The unsigned char cast stops bytes from 0x80 up from
  // being sign-extended.
  for (int i = 7; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(trailer[static_cast<size_t>(i)]);
  // The upper limit is tested before the sum, so len + 16 cannot overflow, and it also bounds the
  // allocation below.
  if (len < 1 || len > overlay_index_max || len + 16 > m) return std::nullopt;

  std::string bytes(static_cast<size_t>(len), '\0');
  // The index lies directly before the trailer: in a file of 1000 bytes with len 184 it starts at
  // 800.
  in.seekg(static_cast<std::streamoff>(m - 16 - len));
  if (!in.read(bytes.data(), static_cast<std::streamsize>(len))) return std::nullopt;
  auto entries = parse_overlay_index(bytes);
  if (!entries) return std::nullopt;
  return PayloadSource::Embedded{exe, index_by_name(*entries)};
}

std::vector<fs::path> payload_candidates(const std::optional<fs::path>& exe, std::string_view title) {
  fs::path exe_dir;
  // When the executable is unknown or has no parent, exe_dir stays empty and its candidates turn
  // relative, such as "payload" and "../Resources/payload".
  if (exe && exe->has_parent_path()) exe_dir = exe->parent_path();
  std::string t(title);

  std::vector<fs::path> out;
  // Placed first so that the variable overrides the built-in places.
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
  // front() is valid because four of the candidates are added unconditionally.
  return PayloadSource::Dir{candidates.front()};
}

PayloadSource locate_payload(std::string_view title) {
  if (auto exe = platform::current_exe())
    if (auto overlay = read_overlay(*exe)) return PayloadSource{std::move(*overlay)};
  return PayloadSource{find_payload_dir(platform::current_exe(), title)};
}

}  // namespace dh


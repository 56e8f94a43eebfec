#pragma once
// Where the artifacts carried by the installer come from: an overlay appended to the program's
// own file (entries, a JSON index and a 16-byte trailer: index length, "OSTVNPLD"), or a payload
// folder. Located once at start-up; only the trailer and the index are read here.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace dh {

// One file carried in the overlay. offset is absolute in the executable file.
struct OverlayEntry {
  std::string name;
  std::optional<std::string> sha256;  // carried, not compared when copied out
  uint64_t offset = 0;
  uint64_t len = 0;

  bool operator==(const OverlayEntry&) const = default;
};

namespace record {
template <class R>
struct Table;
}
// The strict reader's table for the index records (found by argument-dependent lookup).
const record::Table<OverlayEntry>& record_table(const OverlayEntry*);

using OverlayIndex = std::unordered_map<std::string, OverlayEntry>;

struct PayloadSource {
  struct Embedded {
    std::filesystem::path exe;  // as the system reported it, not canonicalised
    OverlayIndex index;
  };
  struct Dir {
    std::filesystem::path path;  // may not exist
  };
  std::variant<Embedded, Dir> form;

  // The executable (embedded) or the folder: what Dirs' `payload` field shows.
  const std::filesystem::path& path() const;
  const Embedded* embedded() const { return std::get_if<Embedded>(&form); }
  const Dir* dir() const { return std::get_if<Dir>(&form); }
};

// The overlay trailer's magic and the largest index it may announce.
inline constexpr std::string_view overlay_magic = "OSTVNPLD";
inline constexpr uint64_t overlay_index_max = 16u * 1024 * 1024;

// Decides where the payload is: the overlay of the running executable, else the first payload
// folder that exists, else the first candidate as written. Never fails. `title` is the
// installer's title, used as a folder name.
PayloadSource locate_payload(std::string_view title);

// The bytes must be one JSON list of OverlayEntry records (objects or their array form), with
// only whitespace around it.
Result<std::vector<OverlayEntry>> parse_overlay_index(std::string_view bytes);

// A map by name; a later entry with the same name replaces the earlier one.
OverlayIndex index_by_name(const std::vector<OverlayEntry>& entries);

// The overlay of the file at `exe`, or nullopt when it carries none (or a damaged one).
std::optional<PayloadSource::Embedded> read_overlay(const std::filesystem::path& exe);

// The payload folder candidates in order, for the executable's path (nullopt when unknown).
std::vector<std::filesystem::path> payload_candidates(const std::optional<std::filesystem::path>& exe,
                                                      std::string_view title);
// The folder road: the first candidate that is an existing folder, canonicalised, else the
// first candidate as written.
PayloadSource::Dir find_payload_dir(const std::optional<std::filesystem::path>& exe, std::string_view title);

}  // namespace dh

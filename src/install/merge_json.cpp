#include "install/merge_json.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "manifest/paths.hpp"
#include "platform/files.hpp"

namespace dh {

void merge_json(json& target, const json& patch) {
  if (target.is_object() && patch.is_object()) {
    for (const auto& [name, value] : patch.items()) merge_json(target[name], value);
    return;
  }
  target = patch;
}

std::string pretty_json(const json& value) { return to_text(value, 2); }

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the cause.
std::string parse_cause(std::string_view what) {
  if (what.starts_with('[')) {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The object the merge starts from. A file that holds anything but an object (comments, a
// trailing comma, an array ...) is the user's and is never replaced by an empty object.
Result<json> read_start(const std::string& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    // No such file: also when an ancestor is not a folder (mkdir then reports that).
    if (bytes.error().code == ENOENT || bytes.error().code == ENOTDIR) return json::object();
    return fail(fmt::format("read {}: {}", path, bytes.error().text));
  }
  std::string_view text = *bytes;
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  if (blank(text)) return json::object();
  // The JSON library reads a NUL byte as the end of the text, which would drop whatever follows.
  if (text.find('\0') != std::string_view::npos) return fail(fmt::format("parse {}: NUL byte in the text", path));
  json start;
  try {
    start = json::parse(text);
  } catch (const std::exception& e) {
    return fail(fmt::format("parse {}: {}", path, parse_cause(e.what())));
  }
  if (!start.is_object()) return fail(fmt::format("parse {}: not a JSON object but {}", path, start.type_name()));
  return start;
}

}  // namespace

Result<void> merge_json_file(const std::string& path, const json& patch) {
  auto start = read_start(path);
  if (!start) return fail(start.error());
  merge_json(*start, patch);
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    if (auto made = platform::create_dirs(parent); !made) {
      return fail(fmt::format("mkdir {}: {}", path_text(parent), made.error()));
    }
  }
  // The settings file is replaced through a fresh sibling, so a failed or interrupted write never
  // leaves the user with half a file. The file keeps its permission bits, and a file reached
  // through a link is replaced where it lies, so the link stays.
  std::error_code ec;
  std::filesystem::path target(path);
  if (std::filesystem::is_symlink(target, ec)) {
    auto real = std::filesystem::canonical(target, ec);
    if (!ec) target = real;
  }
  auto status = std::filesystem::status(target, ec);
  const bool existed = !ec && std::filesystem::exists(status);
  std::filesystem::path tmp = target;
  tmp += ".merging";
  if (auto written = platform::write_new_file(tmp, pretty_json(*start), 0666); !written) {
    (void)platform::remove_file(tmp);
    return fail(fmt::format("write {}: {}", path, written.error()));
  }
  if (existed) platform::set_mode_nofollow(tmp, static_cast<unsigned>(status.permissions()) & 07777);
  if (auto renamed = platform::rename_file(tmp, target); !renamed) {
    (void)platform::remove_file(tmp);
    return fail(fmt::format("write {}: {}", path, renamed.error()));
  }
  return {};
}

}  // namespace dh

#pragma once
// Path templates and the installer's folders. Every path the manifest names passes through
// expand_placeholders with the engine's current Dirs. Nothing here touches the file system.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dh {

struct Manifest;

// The installer's folders as texts (each made by path_text).
struct Dirs {
  std::string home;
  std::string data;
  std::string config;
  std::string cache;
  std::string models;
  std::string claude;
  std::string payload;

  // Finds the folders on this machine, or under OSTRAVANE_SANDBOX when it is set; `payload`
  // is the path held by the PayloadSource (the payload folder or the program's own file).
  static Dirs discover(const std::filesystem::path& payload);

  bool operator==(const Dirs&) const = default;
};

// The JSON form: an object with the seven fields as strings.
void to_json(nlohmann::json& j, const Dirs& d);

// OSTRAVANE_SANDBOX as a path when it is set and not empty (read anew at every call).
std::optional<std::filesystem::path> sandbox_root();

// The Windows folder variable `name` (LOCALAPPDATA, APPDATA, ProgramFiles): without a sandbox
// its value, "" when unset or not UTF-8; with a sandbox root S, S joined with the lower-case name.
std::string windows_folder(const std::optional<std::filesystem::path>& sandbox, std::string_view name);

// The path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);

// `base` joined with `rest` by the system's separator, which is left out when `base` is empty
// or already ends in one. `rest` is appended as written (never replaces `base`).
std::filesystem::path join_path(const std::filesystem::path& base, std::string_view rest);

// The record with `models` taken from the manifest's locations ("models.windows", else
// "models"), expanded against the record as it was before.
Dirs apply_locations(const Dirs& dirs, const std::map<std::string, std::string>& locations);
Dirs apply_locations(const Dirs& dirs, const Manifest& manifest);

// The template with "~" and the eleven placeholders expanded, then the slash rule applied.
std::string expand_placeholders(std::string_view tmpl, const Dirs& dirs);
// The same over every string of a JSON value (object keys stay as they are).
nlohmann::json expand_placeholders_json(const nlohmann::json& value, const Dirs& dirs);

}  // namespace dh

/*
 * Turns path templates into path texts and works out the folders that fill them. Dirs::discover
 * builds the folder record, apply_locations may then replace its models folder, and
 * expand_placeholders uses the record for each template, directly or for the strings inside a JSON
 * value. Discovery and expansion each read the sandbox variable from the environment, so it has to
 * keep one value between them or the folders of the two would not belong together.
 */
#include "manifest/paths.hpp"

#include <array>
#include <utility>

#include "manifest/manifest.hpp"
#include "platform/folders.hpp"
#include "platform/platform.hpp"
#include "platform/utf8.hpp"

namespace dh {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view arch_name = "x86_64";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A Windows drive path ("C:/", "c:\") or a path that begins with two backslashes.
bool wants_backslashes(std::string_view s) {
  // The size test comes first because it guards the three index reads. "C:models", with no slash
  // after the colon, does not count as a drive path.
  bool drive = s.size() >= 3 && is_ascii_letter(s[0]) && s[1] == ':' && (s[2] == '/' || s[2] == '\\');
  bool unc = s.starts_with("\\\\");
  // A text with "://" in it keeps its forward slashes even when it begins like a drive path, since
  // turning them would break an address inside it.
  return (drive || unc) && s.find("://") == std::string_view::npos;
}

// Replaces every occurrence of `what`, left to right; the scan resumes after the inserted text,
// so a value that holds the placeholder itself is never expanded again.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  // `what` must not be empty: an empty text is found at every position, so the loop would never
  // run out of matches.
  size_t pos = s.find(what);
  while (pos != std::string::npos) {
    s.replace(pos, what.size(), with);
    pos = s.find(what, pos + with.size());
  }
}

}  // namespace

void to_json(nlohmann::json& j, const Dirs& d) {
  j = nlohmann::json{{"home", d.home},     {"data", d.data},     {"config", d.config}, {"cache", d.cache},
                     {"models", d.models}, {"claude", d.claude}, {"payload", d.payload}};
}

std::optional<fs::path> sandbox_root() {
  auto s = platform::env_path("OSTRAVANE_SANDBOX");
  // An empty value counts as unset. As a root it would make join_path return relative folders such
  // as "home".
  if (!s || s->empty()) return std::nullopt;
  return s;
}

std::string windows_folder(const std::optional<fs::path>& sandbox, std::string_view name) {
  if (sandbox) {
    // Only ASCII letters are lowered, so the result does not depend on the locale: with the root
    // /s, "ProgramFiles" gives /s/programfiles.
    std::string lower(name);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return path_text(join_path(*sandbox, lower));
  }
  return platform::env(std::string(name).c_str()).value_or("");
}

std::string path_text(const fs::path& p) { return platform::to_utf8_lossy(p.native()); }

// Joins the texts instead of using the path operator "/", with which a `rest` that starts with a
// slash would discard `base`. Here "/a" and "/b" give "/a//b".
fs::path join_path(const fs::path& base, std::string_view rest) {
  std::string s = base.native();
  if (!s.empty() && s.back() != '/') s += '/';
  s += rest;
  return fs::path(std::move(s));
}

Dirs Dirs::discover(const fs::path& payload) {
  fs::path home, data, config, cache;
  if (auto s = sandbox_root()) {
    home = join_path(*s, "home");
    data = join_path(join_path(*s, "data"), "Ostravane");
    config = join_path(join_path(*s, "config"), "Ostravane");
    cache = join_path(join_path(join_path(*s, "cache"), "Ostravane"), "installer");
  } else {
    // home is settled first because the three fallbacks below are built on it. With neither a
    // profile nor a local data folder, data becomes "./.local/share/Ostravane".
    home = platform::profile_folder().value_or(fs::path("."));
    data = join_path(platform::local_app_data_folder().value_or(join_path(home, ".local/share")), "Ostravane");
    config = join_path(platform::roaming_app_data_folder().value_or(join_path(home, ".config")), "Ostravane");
    cache = join_path(join_path(platform::local_app_data_folder().value_or(join_path(home, ".cache")), "Ostravane"),
                      "installer");
  }
  Dirs d;
  d.home = path_text(home);
  d.data = path_text(data);
  d.config = path_text(config);
  d.cache = path_text(cache);
  d.models = path_text(join_path(data, "models"));
  d.claude = path_text(join_path(home, ".claude"));
  d.payload = path_text(payload);
  return d;
}

Dirs apply_locations(const Dirs& dirs, const std::map<std::string, std::string>& locations) {
  // The key for this system wins over the general "models" key; with neither present the record
  // comes back unchanged.
  auto it = locations.find("models." + std::string(platform::system_name));
  if (it == locations.end()) it = locations.find("models");
  if (it == locations.end()) return dirs;
  Dirs out = dirs;
  // Expansion reads `dirs`, so "{models}" in the template means the former folder: "{models}/big"
  // with models at /d/models gives /d/models/big.
  out.models = expand_placeholders(it->second, dirs);
  return out;
}

Dirs apply_locations(const Dirs& dirs, const Manifest& manifest) { return apply_locations(dirs, manifest.locations); }

std::string expand_placeholders(std::string_view tmpl, const Dirs& dirs) {
  std::string s;
  // Only a lone "~" or a leading "~/" stands for the home folder; "~name" stays as written.
  // substr(1) keeps the slash, so "~/x" with home /h gives /h/x.
  if (tmpl == "~") s = dirs.home;
  else if (tmpl.starts_with("~/")) s = dirs.home + std::string(tmpl.substr(1));
  else s = std::string(tmpl);

  auto sandbox = sandbox_root();
  const std::array<std::pair<std::string_view, std::string>, 11> table{{
      {"{home}", dirs.home},
      {"{data}", dirs.data},
      {"{config}", dirs.config},
      {"{cache}", dirs.cache},
      {"{models}", dirs.models},
      {"{payload}", dirs.payload},
      {"{localAppData}", windows_folder(sandbox, "LOCALAPPDATA")},
      {"{appData}", windows_folder(sandbox, "APPDATA")},
      {"{programFiles}", windows_folder(sandbox, "ProgramFiles")},
      {"{os}", std::string(platform::system_name)},
      {"{arch}", std::string(arch_name)},
  }};
  // The names are replaced in table order over the whole text, so a value inserted by one row is
  // still scanned by the rows after it. Names that are not in the table stay in the text.
  for (const auto& [name, value] : table) replace_all(s, name, value);

  if (wants_backslashes(s))
    for (char& c : s)
      if (c == '/') c = '\\';
  return s;
}

nlohmann::json expand_placeholders_json(const nlohmann::json& value, const Dirs& dirs) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return expand_placeholders(value.get_ref<const std::string&>(), dirs);
    case nlohmann::json::value_t::array: {
      auto out = nlohmann::json::array();
      for (const auto& v : value) out.push_back(expand_placeholders_json(v, dirs));
      return out;
    }
    case nlohmann::json::value_t::object: {
      auto out = nlohmann::json::object();
      // Keys are copied unexpanded, so two different keys cannot fall together in the result.
      for (const auto& [k, v] : value.items()) out[k] = expand_placeholders_json(v, dirs);
      return out;
    }
    default:
      return value;
  }
}

}  // namespace dh

#include "install/launch.hpp"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "engine/engine.hpp"
#include "install/run.hpp"
#include "manifest/paths.hpp"
#include "platform/process.hpp"
#include "platform/redact.hpp"

namespace dh {
namespace fs = std::filesystem;

namespace {

bool is_web_address(std::string_view t) {
  auto starts_with_nocase = [&](std::string_view prefix) {
    if (t.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(t[i])) != prefix[i]) return false;
    return true;
  };
  size_t rest = 0;
  if (starts_with_nocase("https://"))
    rest = 8;
  else if (starts_with_nocase("http://"))
    rest = 7;
  else
    return false;
  // A host must follow, and an address holds no blanks or control characters.
  if (rest == t.size() || t[rest] == '/' || t[rest] == '?' || t[rest] == '#') return false;
  for (unsigned char c : t)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

bool is_existing_folder(std::string_view t) {
  if (t.empty() || t.front() != '/') return false;
  std::error_code ec;
  return fs::is_directory(fs::path(std::string(t)), ec) && !ec;
}

}  // namespace

Result<void> open_with_explorer(const std::string& target) {
  // The opener also runs programs, desktop files and protocol handlers, and reads a leading "-" as
  // an option: only a folder or a web page is handed to it.
  if (!is_existing_folder(target) && !is_web_address(target))
    return fail(fmt::format("open {}: not a folder or web address", platform::hide_passwords(target)));
  platform::ProcessSpec spec;
  spec.program = "xdg-open";
  spec.args = {target};
  auto started = platform::start_detached(spec);
  if (!started) return fail(fmt::format("open {}: {}", platform::hide_passwords(target), started.error().text));
  return {};
}

namespace {

Result<std::string> start_app(const Manifest& manifest, const Dirs& dirs) {
  for (const std::string& tmpl : manifest.launch.windows) {
    auto found = which(expand_placeholders(tmpl, dirs));
    if (!found) continue;
    // The first program found is the app, whether or not it starts.
    platform::ProcessSpec spec;
    spec.program = found->string();
    if (found->has_parent_path()) spec.cwd = found->parent_path();
    auto started = platform::start_detached(spec);
    if (!started) return fail(fmt::format("launch {}: {}", path_text(*found), started.error().text));
    return path_text(*found);
  }
  if (manifest.launch.url) {
    auto opened = open_with_explorer(expand_placeholders(*manifest.launch.url, dirs));
    if (!opened) return fail(opened.error());
    // What was opened, as the log line and the page show it.
    return platform::hide_passwords(*manifest.launch.url);
  }
  return fail("Couldn't find the installed app to launch");
}

}  // namespace

Result<std::string> Engine::launch() {
  // Keys saved before the launch are written first so the app finds them at its first start;
  // the phase logs its own lines.
  (void)run_keys_phase();
  auto result = start_app(*shared_manifest(), dirs());
  if (result)
    log("ok", std::nullopt, fmt::format("Launched {}", *result));
  else
    log("error", std::nullopt, result.error());
  return result;
}

}  // namespace dh

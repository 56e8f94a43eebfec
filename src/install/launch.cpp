#include "install/launch.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "engine/engine.hpp"
#include "install/run.hpp"
#include "manifest/paths.hpp"
#include "platform/process.hpp"

namespace dh {
namespace fs = std::filesystem;

Result<void> open_with_explorer(const std::string& target) {
  platform::ProcessSpec spec;
  spec.program = "explorer";
  spec.args = {target};
  auto started = platform::start_detached(spec);
  if (!started) return fail(fmt::format("open {}: {}", target, started.error().text));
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
    return *manifest.launch.url;
  }
  return fail("Couldn't find the installed app to launch");
}

}  // namespace

Result<std::string> Engine::launch() {
  // Keys saved before the launch are written first so the app finds them at its first start;
  // the phase logs its own lines.
  (void)run_keys_phase();
  auto result = start_app(manifest(), dirs());
  if (result)
    log("ok", std::nullopt, fmt::format("Launched {}", *result));
  else
    log("error", std::nullopt, result.error());
  return result;
}

}  // namespace dh

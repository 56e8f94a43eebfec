#pragma once
// The keys phase (Engine::save_keys and Engine::run_keys_phase, engine/engine.hpp; defined in
// keys_phase.cpp) and the outside tools' key targets. The tools read plaintext keys from their
// own files, so those files stay in the tools' formats; each ends readable by its owner alone
// (an existing one is tightened, with a result line saying so). No key text ever enters a result
// line, a log line or an error text: the lines carry counts, paths and commands only.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/installer.hpp"
#include "install/notes.hpp"
#include "manifest/paths.hpp"
#include "platform/result.hpp"

namespace dh {

// The address of opencode's configuration schema, put into an "opencode.json" that did not exist.
inline constexpr std::string_view opencode_schema_url = "https://opencode.ai/config.json";

// Merges {"env": {VARIABLE: key}} into the Claude Code folder's "settings.json", one member per
// key whose provider id Claude Code knows; returns the file's path. `notes` receives what the
// merge found on the way. Errors: those of merge_json_file, never quoting the file.
Result<std::string> write_claude_code_keys(const Dirs& dirs, const std::map<std::string, std::string>& keys,
                                           Notes& notes);

// Merges {"provider": {id: {"options": {"apiKey": key}}}} into "{home}/.config/opencode/opencode.json"
// for the provider ids opencode knows, with "$schema" when the file did not exist; returns the
// file's path. Notes and errors as above.
Result<std::string> write_opencode_keys(const Dirs& dirs, const std::map<std::string, std::string>& keys,
                                        Notes& notes);

// The install worker's keys step at the core-ready and all-done milestones: the keys phase.
std::vector<std::string> keys_step(Engine& engine);

// The engine's installation services (install methods, post-install steps) with the keys phase
// as their keys step: what the front ends hand to Engine::set_installer before commit.
std::shared_ptr<Installer> installer_with_keys();

}  // namespace dh

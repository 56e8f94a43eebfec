#include "install/keys_phase.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "install/helper_client.hpp"
#include "install/keystore.hpp"
#include "install/merge_json.hpp"
#include "install/methods.hpp"
#include "install/task.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace dh {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// U+26A0 and a blank: the mark every warning line begins with.
constexpr std::string_view warning_mark = "\xE2\x9A\xA0 ";

std::string warning(std::string_view text) { return fmt::format("{}{}", warning_mark, text); }

// Provider id -> the environment variable Claude Code reads its key from.
const std::map<std::string_view, std::string_view>& claude_code_variables() {
  static const std::map<std::string_view, std::string_view> table{
      {"anthropic", "ANTHROPIC_API_KEY"}, {"openai", "OPENAI_API_KEY"},         {"google", "GEMINI_API_KEY"},
      {"xai", "XAI_API_KEY"},             {"openrouter", "OPENROUTER_API_KEY"}, {"nvidia", "NVIDIA_API_KEY"},
      {"opencode-go", "OPENCODE_API_KEY"},
  };
  return table;
}

// The provider ids opencode knows under the same names.
bool opencode_provider(std::string_view id) {
  for (std::string_view known : {"anthropic", "openai", "google", "xai", "openrouter", "nvidia"})
    if (id == known) return true;
  return false;
}

// The tools' files hold plaintext keys: private to their owner, and never quoted in a warning.
Result<std::string> merge_private(const fs::path& file, const json& patch, Notes& notes) {
  std::string path = path_text(file);
  if (auto merged = merge_json_file(path, patch, MergeOptions{.private_file = true, .notes = &notes}); !merged)
    return fail(merged.error());
  return path;
}

Result<std::string> labelled(std::string_view label, Result<std::string> path) {
  if (!path) return path;
  return fmt::format("{}{}", label, *path);
}

std::string store_folder(const KeyStoreTarget& target, const Dirs& dirs) {
  return expand_placeholders(target.dir.value_or("{data}"), dirs);
}

// A refused key-store write, which the elevated helper retries.
bool denied(std::string_view error) {
  return error.find("denied") != std::string_view::npos || error.find("(os error 13)") != std::string_view::npos ||
         error.find("(os error 5)") != std::string_view::npos;
}

// Runs a follow-up command directly on the installer's own streams; a warning text on failure.
std::optional<std::string> run_direct(const std::vector<std::string>& argv) {
  platform::ProcessSpec spec;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.inherit_stdin = true;
  auto ended = platform::run_attached(spec, false);
  if (!ended) return ended.error().text;
  if (*ended != 0) return fmt::format("exit {}", static_cast<int32_t>(*ended));
  return std::nullopt;
}

bool launch_path_exists(const Manifest& manifest, const Dirs& dirs) {
  for (const std::string& tmpl : manifest.launch.windows) {
    std::error_code ec;
    if (fs::exists(expand_placeholders(tmpl, dirs), ec)) return true;
  }
  return false;
}

}  // namespace

Result<std::string> write_claude_code_keys(const Dirs& dirs, const std::map<std::string, std::string>& keys,
                                           Notes& notes) {
  json env = json::object();
  for (const auto& [id, key] : keys) {
    auto var = claude_code_variables().find(id);
    if (var != claude_code_variables().end()) env[std::string(var->second)] = key;
  }
  return merge_private(fs::path(dirs.claude) / "settings.json", json{{"env", std::move(env)}}, notes);
}

Result<std::string> write_opencode_keys(const Dirs& dirs, const std::map<std::string, std::string>& keys,
                                        Notes& notes) {
  json providers = json::object();
  for (const auto& [id, key] : keys)
    if (opencode_provider(id)) providers[id] = json{{"options", {{"apiKey", key}}}};
  json patch{{"provider", std::move(providers)}};
  fs::path file = fs::path(dirs.home) / ".config" / "opencode" / "opencode.json";
  std::error_code ec;
  if (!fs::exists(fs::status(file, ec))) patch["$schema"] = std::string(opencode_schema_url);
  return merge_private(file, patch, notes);
}

json Engine::save_keys(const std::map<std::string, std::string>& keys, bool share) {
  PendingKeys pending = make_pending_keys(keys, share);
  if (pending.keys.empty()) return json{{"deferred", false}, {"log", json::array()}};
  pending_keys_.replace(std::move(pending));
  // Past the core the targets exist; before any install, an app already in place may read them.
  const bool now = core_ready_.load() || (!committed_.load() && launch_path_exists(manifest(), dirs()));
  if (!now) return json{{"deferred", true}, {"log", json::array()}};
  return json{{"deferred", false}, {"log", run_keys_phase()}};
}

std::vector<std::string> Engine::run_keys_phase() {
  std::optional<PendingKeys> pending = pending_keys_.with([](std::optional<PendingKeys>& slot) {
    std::optional<PendingKeys> taken = std::move(slot);
    slot.reset();
    return taken;
  });
  if (!pending) return {};
  const Manifest m = manifest();
  const Dirs d = dirs();
  const std::size_t count = pending->keys.size();

  std::vector<std::string> lines;
  std::vector<const KeyStoreTarget*> elevated;  // key stores for the elevated helper
  std::vector<const KeyStoreTarget*> written;   // targets whose follow-up commands run
  for (const KeyStoreTarget& target : m.keys.stores) {
    if (target.opt_in && !pending->share) continue;
    Result<std::string> line = fail("");
    // What a target's writing found on the way goes before its own line.
    Notes notes;
    auto take_notes = [&] {
      for (Note& n : notes) lines.push_back(n.warning ? warning(n.text) : std::move(n.text));
    };
    if (target.format == "ksbe") {
      if (target.elevated) {
        elevated.push_back(&target);
        continue;
      }
      std::string folder = store_folder(target, d);
      SealOptions options;
      options.notes = &notes;
      auto sealed = seal_key_store(folder, pending->keys, options);
      if (!sealed && denied(sealed.error())) {
        take_notes();
        elevated.push_back(&target);  // retried through the helper; only its failure is reported
        continue;
      }
      // A store is only ever replaced whole by its last rename: whatever failed before, the
      // keys stored there are as they were.
      if (sealed)
        line = fmt::format("{} key(s) sealed into {}", *sealed, folder);
      else
        line = fail(fmt::format("keys not sealed into {}; the keys stored there are kept: {}", folder, sealed.error()));
    } else if (target.format == "claude-code") {
      // The tools' files live in the user's own folders and the helper has no operation that
      // writes them, so `elevated` is not read for these formats.
      line = labelled("Claude Code: ", write_claude_code_keys(d, pending->keys, notes));
    } else if (target.format == "opencode") {
      line = labelled("opencode: ", write_opencode_keys(d, pending->keys, notes));
    } else {
      line = fail(fmt::format("unknown key store '{}'", target.format));
    }
    take_notes();
    if (line) {
      lines.push_back(std::move(*line));
      written.push_back(&target);
    } else {
      lines.push_back(warning(line.error()));
    }
  }

  if (!elevated.empty()) {
    std::vector<Op> ops;
    std::vector<std::string> folders;
    for (const KeyStoreTarget* target : elevated) {
      folders.push_back(store_folder(*target, d));
      ops.push_back(Op::Keys{folders.back(), target->owner, pending->keys});
    }
    // One elevation prompt for every protected store.
    if (auto ran = run_helper_task(std::move(ops), d, nullptr, terminal_); ran) {
      for (const std::string& folder : folders) lines.push_back(fmt::format("{} key(s) sealed into {}", count, folder));
      written.insert(written.end(), elevated.begin(), elevated.end());
    } else {
      lines.push_back(warning(ran.error()));
    }
  }

  for (const KeyStoreTarget* target : written) {
    if (target->after_write.empty()) continue;
    std::vector<std::string> argv;
    for (const std::string& part : target->after_write) argv.push_back(expand_placeholders(part, d));
    std::optional<std::string> error;
    if (target->after_write_elevated) {
      if (auto ran = run_helper_task({Op::Run{argv}}, d, nullptr, terminal_); !ran) error = ran.error();
    } else {
      error = run_direct(argv);
    }
    if (error) lines.push_back(warning(fmt::format("{}: {}", fmt::join(argv, " "), *error)));
  }

  for (const std::string& line : lines) log(line.starts_with(warning_mark) ? "warn" : "ok", "keys", line);
  return lines;
}

std::vector<std::string> keys_step(Engine& engine) { return engine.run_keys_phase(); }

std::shared_ptr<Installer> installer_with_keys() { return system_installer(&keys_step); }

}  // namespace dh

// The 14 commands of the page. Each body runs on a thread of the shell state's task registry,
// never on the caller's (the main thread, which owns the window), reads its arguments, runs one
// operation and answers exactly once. Nothing here logs: arguments carry API keys.
#include "shell/commands.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <exception>
#include <filesystem>
#include <string_view>

#include "engine/boot.hpp"
#include "engine/engine.hpp"
#include "install/import.hpp"
#include "install/launch.hpp"
#include "manifest/probe.hpp"
#include "platform/unicode_text.hpp"
#include "shell/command_args.hpp"
#include "shell/mini_mode.hpp"

namespace dh::shell {

namespace {

using nlohmann::json;

// `engine` is set once one is registered (the commands that take one wait for it); `args` reads
// the page arguments.
struct Body {
  const CommandCall& call;
  Engine* engine;
  const CommandArgs& args;
};

using Run = Result<json> (*)(const Body&);

// Returns on the first argument that fails.
#define DH_ARG(var, expr)              \
  auto var = (expr);                   \
  if (!var) return fail(var.error())

Result<json> run_boot(const Body& b) { return json(b.engine->boot()); }

Result<json> run_prefetch(const Body& b) {
  DH_ARG(ids, b.args.texts("ids"));
  // Resolves the selection and starts only the download jobs of prefetch components.
  b.engine->prefetch(*ids);
  return json(nullptr);
}

Result<json> run_deselect(const Body& b) {
  DH_ARG(id, b.args.text("id"));
  b.engine->deselect(*id);
  return json(nullptr);
}

// A relative folder would be taken from the program's working folder, which the user of the
// window never chose: only a full path is a models folder here.
Result<void> full_models_path(const std::optional<std::string>& dir) {
  if (!dir) return {};
  const std::string_view text = platform::trim_space(*dir);
  if (text.empty() || std::filesystem::path(std::string(text)).is_absolute()) return {};
  return fail(fmt::format("Models folder {}: give a full path — a relative one has no fixed place", text));
}

Result<json> run_commit(const Body& b) {
  DH_ARG(ids, b.args.texts("ids"));
  DH_ARG(models_dir, b.args.optional_text("modelsDir"));
  if (auto full = full_models_path(*models_dir); !full) return fail(full.error());
  if (auto done = b.engine->commit(*ids, *models_dir); !done) return fail(done.error());
  return json(nullptr);
}

// What the page would commit, kept by the engine for a page loaded again before the commit.
Result<json> run_save_choice(const Body& b) {
  DH_ARG(ids, b.args.texts("ids"));
  DH_ARG(models_dir, b.args.optional_text("modelsDir"));
  b.engine->remember_choice(std::move(*ids), std::move(*models_dir));
  return json(nullptr);
}

Result<json> run_snapshot(const Body& b) { return b.engine->snapshot(); }

json finite_or_null(const std::optional<double>& v) {
  if (v && std::isfinite(*v)) return *v;
  return nullptr;
}

// The free space of the folder's drive, and the text a commit of that folder would be refused
// with (null when it would be taken, or while no engine can tell whether rights can be raised).
// No folder is made to find out: a missing one that could be made is taken as it is.
Result<json> run_disk_for(const Body& b) {
  DH_ARG(path, b.args.text("path"));
  const DiskSpace space = disk_space(*path);
  json refusal = nullptr;
  if (auto full = full_models_path(*path); !full) {
    refusal = full.error();
  } else if (b.engine) {
    if (auto usable = b.engine->check_models_folder(*path, MakeFolder::no); !usable) refusal = usable.error();
  }
  return json{{"freeGb", finite_or_null(space.free_gb)},
              {"refusal", std::move(refusal)},
              {"totalGb", finite_or_null(space.total_gb)}};
}

Result<json> run_save_keys(const Body& b) {
  DH_ARG(keys, b.args.text_map("keys"));
  DH_ARG(share, b.args.boolean("share"));
  json saved = b.engine->save_keys(*keys, *share);
  b.engine->remember_keys(make_pending_keys(*keys, *share).keys.size(), saved.value("deferred", false));
  return saved;
}

Result<json> run_save_mission(const Body& b) {
  DH_ARG(text, b.args.text("text"));
  DH_ARG(window, b.args.optional_text("window"));
  auto saved = b.engine->save_mission(*text, *window ? std::optional<std::string_view>(**window) : std::nullopt);
  if (saved)
    b.engine->remember_mission(std::string(platform::trim_space(*text)), window->value_or(""),
                               saved->value("willQueue", false));
  return saved;
}

Result<json> run_import_skills(const Body& b) {
  DH_ARG(sources, b.args.texts("sources"));
  auto lines = import_skills(*b.engine, *sources);
  if (!lines) return fail(lines.error());
  return json(*lines);
}

Result<json> run_import_agents(const Body& b) {
  DH_ARG(sources, b.args.texts("sources"));
  auto lines = import_agents(*b.engine, *sources);
  if (!lines) return fail(lines.error());
  return json(*lines);
}

Result<json> run_launch(const Body& b) {
  auto started = b.engine->launch();
  if (!started) return fail(started.error());
  return json(*started);
}

Result<json> run_open_path(const Body& b) {
  DH_ARG(path, b.args.text("path"));
  // Only an existing absolute folder or an http(s) address reaches the opener.
  if (auto opened = open_with_explorer(*path); !opened) return fail(opened.error());
  return json(nullptr);
}

Result<json> run_set_mini(const Body& b) {
  if (!b.call.window)
    return fail(fmt::format("command {}: the calling web view is not the only web view of a window", b.call.name));
  DH_ARG(on, b.args.boolean("on"));
  if (auto done = set_mini(*b.call.window, *on); !done) return fail(done.error());
  return json(nullptr);
}

#undef DH_ARG

struct Command {
  std::string_view name;
  bool takes_engine;
  Run run;
};

constexpr std::array<Command, 14> commands{{
    {"boot", true, run_boot},
    {"prefetch", true, run_prefetch},
    {"deselect", true, run_deselect},
    {"commit", true, run_commit},
    {"snapshot", true, run_snapshot},
    {"disk_for", false, run_disk_for},
    {"save_keys", true, run_save_keys},
    {"save_mission", true, run_save_mission},
    {"import_skills", true, run_import_skills},
    {"import_agents", true, run_import_agents},
    {"launch", true, run_launch},
    {"open_path", false, run_open_path},
    {"set_mini", false, run_set_mini},
    {"save_choice", true, run_save_choice},
}};

// Runs on the command's own thread. The engine was looked up when the call came in, so the body
// needs nothing of the shell state.
void answer(const Command& command, const CommandCall& call, const Result<std::shared_ptr<Engine>>& engine) {
  Result<json> result = fail("");
  try {
    if (command.takes_engine && !engine) {
      result = fail(engine.error());
    } else {
      const CommandArgs args(call.name, call.args);
      result = command.run(Body{call, engine ? engine->get() : nullptr, args});
    }
  } catch (const std::exception& e) {
    result = fail(fmt::format("command {}: {}", call.name, e.what()));
  } catch (...) {
    result = fail(fmt::format("command {}: unexpected failure", call.name));
  }
  try {
    if (result)
      call.resolve(std::move(*result));
    else
      call.reject(std::move(result.error()));
  } catch (...) {
    // The page is gone or the shell could not carry the answer; nobody is left to tell.
  }
}

}  // namespace

Result<std::shared_ptr<Engine>> engine_state(const CommandCall& call, const ShellState& state) {
  if (auto engine = state.engine()) return engine;
  return fail(fmt::format("command {}: state `eng` is not ready", call.name));
}

bool dispatch_command(const CommandCall& call, ShellState& state) {
  const Command* command = nullptr;
  for (const Command& c : commands)
    if (c.name == call.name) command = &c;
  if (!command) return false;

  // Taken here rather than on the body's thread: a body then holds nothing of the shell state,
  // which may be gone before a straggling body ends.
  Result<std::shared_ptr<Engine>> engine = engine_state(call, state);
  auto started = state.spawn(fmt::format("command {}", call.name),
                             [command, call, engine = std::move(engine)](std::stop_token) {
                               answer(*command, call, engine);
                             });
  if (!started) {
    const std::string why = started.error().is(ErrorKind::cancelled) ? "the window is closing" : started.error();
    try {
      call.reject(fmt::format("command {}: cannot start: {}", call.name, why));
    } catch (...) {
    }
  }
  return true;
}

}  // namespace dh::shell

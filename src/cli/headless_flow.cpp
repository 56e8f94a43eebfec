// The terminal installer's flow: banner, machine, choice, keys, first mission, commit, progress,
// closing line and launch.
#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "cli/json_access.hpp"
#include "cli/headless.hpp"
#include "engine/boot.hpp"
#include "install/helper_client.hpp"
#include "install/keys_phase.hpp"
#include "manifest/manifest.hpp"
#include "manifest/paths.hpp"
#include "manifest/payload.hpp"
#include "platform/console.hpp"
#include "platform/json_text.hpp"
#include "platform/redact.hpp"
#include "platform/stop_signals.hpp"
#include "platform/unicode_text.hpp"

namespace dh::headless {

namespace {

using nlohmann::json;
using cli::flag_values;
using cli::has_flag;

std::optional<std::string> first_value(const cli::Args& args, std::string_view flag) {
  auto values = flag_values(args, flag);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

bool in_list(const std::vector<std::string>& list, const std::string& id) {
  for (const auto& piece : list)
    if (piece == id) return true;
  return false;
}

// One line from standard input; none at the end of input or on a read error.
std::optional<std::string> read_answer() {
  std::string line;
  if (!std::getline(std::cin, line)) {
    // The terminal closed while the question waited: that is no answer, but the stop its hang-up
    // brings. Its end of input is no cue to go on with the defaults meanwhile.
    if (platform::stdin_hung_up()) await_hang_up_stop();
    // A last line without its line end still counts.
    if (!line.empty()) return line;
    return std::nullopt;
  }
  return line;
}

// Component id -> its entry of the boot record's "components"; an entry whose id is not a string
// is filed under the empty id. The first entry of an id wins.
std::map<std::string, json> component_infos(const json& boot) {
  std::map<std::string, json> infos;
  const json* comps = member(boot, "components");
  if (!comps || !comps->is_array()) return infos;
  for (const json& entry : *comps) infos.emplace(string_at(member(entry, "id"), ""), entry);
  return infos;
}

std::string elapsed_text(std::chrono::steady_clock::duration d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return fmt::format("{}m {:02}s", secs / 60, secs % 60);
}

}  // namespace

int run(const cli::Args& args) {
  // A reader of our output that goes away must not end the install.
  platform::ignore_sigpipe();
  (void)platform::watch_stop_signals(stop_on_signal);
  // What an earlier run that was killed outright left behind goes first, with one line.
  if (auto removed = remove_stale_task_files(); !removed.empty())
    write_err(fmt::format("  ! {}\n", stale_task_files_line(removed)));
  return run_flow(args);
}

int run_flow(const cli::Args& args) {
  using namespace std::chrono_literals;

  // 1. Set-up: the flow keeps its own copy of the manifest for names, texts and the choice.
  const Manifest manifest = Manifest::embedded();
  const std::string title = installer_title(manifest);
  auto shared = std::make_shared<HeadlessShared>();
  PayloadSource payload = locate_payload(title);
  auto engine = Engine::create(manifest.clone(), std::move(payload), shared, true);
  engine->set_installer(installer_with_keys());
  // The engine ends here, on this thread, with its tasks joined, before the program exits. Left to
  // the last reference, it could end on a task's thread that still held one, which detaches
  // itself, and the process would exit while that thread still wrote and tidied up.
  struct EndEngine {
    Engine& engine;
    ~EndEngine() { engine.shutdown(); }
  } const end_engine{*engine};

  // 2. Terminal tests.
  const bool tty = platform::stdout_is_terminal();
  const bool auto_yes = has_flag(args, "--yes") || !platform::stdin_is_terminal();
  const bool list = has_flag(args, "--list");

  // 3. Banner.
  write_out("\n");
  using platform::escape_controls;
  write_out(fmt::format("  DUSKHARBOR \u00B7 {}\n", escape_controls(manifest.platform.edition)));
  std::string rule;
  for (int i = 0; i < 56; ++i) rule += "\u2500";
  write_out(fmt::format("  {}\n", rule));

  // 4. Boot and the machine.
  json boot;
  to_json(boot, engine->boot());
  write_out(machine_lines(boot));

  // 5. Component choice.
  const auto infos = component_infos(boot);
  const auto with = id_list(flag_values(args, "--with"));
  const auto without = id_list(flag_values(args, "--without"));
  std::vector<std::string> selected;
  for (const Component& c : manifest.components) {
    auto found = infos.find(c.id);
    // Not in the boot record (a live manifest without it): nothing to show or install for it.
    if (found == infos.end()) continue;
    const json& info = found->second;
    const json* download = member(info, "download");
    const std::string size = size_text(download ? *download : json());
    if (list) {
      write_out(list_row(c, info));
      continue;
    }
    const bool named_with = in_list(with, c.id);
    const bool named_without = in_list(without, c.id);
    bool answer = (is_recommended(info) || named_with || c.required) && !named_without;
    if (c.required) {
      answer = true;
    } else if (!auto_yes && !named_with && !named_without) {
      const std::string question =
          fmt::format("{} \u2014 {} ({})?", escape_controls(c.name), escape_controls(c.tagline), size);
      write_out(fmt::format("  {} [{}] ", question, answer ? "Y/n" : "y/N"));
      const auto line = read_answer();
      answer = answer_selects(line ? std::optional<std::string_view>(*line) : std::nullopt, answer);
    }
    if (answer) selected.push_back(c.id);
  }
  // 6. The list ends here: nothing is committed or saved.
  if (list) return 0;

  // 7. Keys: the values go to the engine only; no line of this flow shows them.
  if (auto keys = key_map(flag_values(args, "--key")); !keys.empty()) (void)engine->save_keys(keys, false);

  // 8. First mission.
  if (auto mission = first_value(args, "--mission")) {
    const auto window = first_value(args, "--mission-window");
    auto saved = engine->save_mission(*mission, window ? std::optional<std::string_view>(*window) : std::nullopt);
    if (!saved) write_err(fmt::format("  ! mission: {}\n", escape_controls(saved.error())));
  }

  // 9. Commit.
  if (auto committed = engine->commit(selected, first_value(args, "--models-dir")); !committed) {
    write_err(fmt::format("  {}\n", escape_controls(committed.error())));
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  NamesMap names;
  for (const Component& c : manifest.components) names.emplace(c.id, c.name);

  // 10. Progress until all-done.
  progress_loop(*engine, *shared, tty, names);
  const bool ok = shared->outcome().value_or(false);

  // 11. Give the local runtime up to 30 s to take the first mission.
  for (int count = 0; count <= 59; ++count) {
    const bool pending = engine->pending_mission_.read([](const auto& m) { return m.has_value(); });
    if (!pending || !engine->mission_running_.load()) break;
    std::this_thread::sleep_for(500ms);
  }

  // 12. Closing.
  print_queued_lines(*shared);
  write_out("\n");
  const std::string elapsed = elapsed_text(std::chrono::steady_clock::now() - started);
  write_out(closing_line(ok, elapsed, ok ? 0 : engine->discarded_downloads()));
  if (manifest.launch.url)
    write_out(fmt::format("  Open {}\n", escape_controls(platform::hide_passwords(
                                                 expand_placeholders(*manifest.launch.url, engine->dirs())))));

  // 13. Result.
  if (!ok) return 2;
  if (has_flag(args, "--no-launch")) return 0;
  (void)engine->launch();
  return 0;
}

}  // namespace dh::headless

#pragma once
// The terminal installer: the engine's terminal event sink, the progress loop and the flow that
// installs from a console, a pipe or a file without the window.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/entry.hpp"
#include "cli/progress_view.hpp"
#include "engine/engine.hpp"

namespace dh::headless {

// The terminal's EventSink: finished log lines waiting to be printed, and the outcome of the
// "all-done" milestone. Shared by the flow and the engine; each mutex is held for one append, swap
// or read only.
class HeadlessShared final : public EventSink {
 public:
  void emit(std::string_view name, nlohmann::json payload) override;

  void push_line(std::string line);
  // The queued lines, leaving the queue empty.
  std::vector<std::string> take_lines();

  void set_outcome(bool ok);
  // Empty until an "all-done" milestone arrived, then its `ok`.
  std::optional<bool> outcome() const;
  // Returns once the outcome is set, or after `limit`.
  void wait_outcome(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex lines_mutex_;
  std::vector<std::string> lines_;
  mutable std::mutex outcome_mutex_;
  mutable std::condition_variable outcome_set_;
  std::optional<bool> outcome_;
};

// The sink's one operation: "engine:log" queues its line, "engine:milestone" of kind "all-done"
// sets the outcome (true only for `ok` true); every other event is dropped.
void on_event(HeadlessShared& shared, std::string_view name, nlohmann::json payload);

// Writes to the standard streams. A failed write or flush is dropped: the install goes on when the
// reader of a pipe has gone away.
void write_out(std::string_view text);
void write_err(std::string_view text);

// Takes the queued lines out and prints each with "\n".
void print_queued_lines(HeadlessShared& shared);

// Until the outcome is set: pause (250 ms on a terminal, 2 s otherwise, ended early by the
// outcome), snapshot, print the frame.
void progress_loop(Engine& engine, HeadlessShared& shared, bool tty, const NamesMap& names);

// ---- The flow's pieces (pure; tested on their own; outside texts have their control characters
// escaped) ----

// Every value split at ",", each piece trimmed of Unicode white space; empty pieces kept.
std::vector<std::string> id_list(const std::vector<std::string>& values);

// "provider=key" values: split at the first "=", both sides trimmed; a value without "=" ignored;
// a later value for a provider replaces an earlier one.
std::map<std::string, std::string> key_map(const std::vector<std::string>& values);

// "{:.1} GB download" above 999,999,999 bytes, "{:.0} MB download" below, "included" when
// `download` is not a whole number above 0.
std::string size_text(const nlohmann::json& download);

// The answer to a component question: the default for an empty (trimmed) answer or none at all
// (end of input, read error); otherwise whether it begins with "y" or "Y".
bool answer_selects(std::optional<std::string_view> line, bool default_answer);

// The machine lines after the boot: the profile line, the free-space line when the disk figure is
// a number, one "  ! " line per eligibility issue, then "\n".
std::string machine_lines(const nlohmann::json& boot);

// The boot record entry's `recommended` is JSON true.
bool is_recommended(const nlohmann::json& info);

// One row of "--list": id, status and size text padded to 22, 12 and 18 columns, then the name.
std::string list_row(const Component& component, const nlohmann::json& info);

// The closing line: "  Ready in {elapsed}.\n" on success, else the line of an install that
// finished with errors. That one says a rerun resumes, unless downloads were thrown away for
// failing verification (`discarded`): those start over, and the line says so.
std::string closing_line(bool ok, std::string_view elapsed, std::size_t discarded);

// ---- Stopping on a stop signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT ...) ----

// What a stop signal prints to standard error.
extern const std::string_view stopped_line;

// The first stop signal (on the signal watcher's thread, the task files gone already): the flow
// prints nothing more, `stopped_line` goes to standard error if it can within a moment (after a
// hang-up the terminal takes nothing: the write gives up at once), and the process ends as the
// signal would (a shell reports 128 + its number: 130, 143, 129 ...) within a second, without
// waiting for the engine's tasks or the flow.
void stop_on_signal(int signal);

// For the flow once its terminal has hung up (its window or session closed): the SIGHUP that a
// hang-up brings is given up to 2 s to come (the first time only), and once its stop has begun the
// calling thread waits for the end; without one (the program was detached from the session's
// hang-up) it returns.
void await_hang_up_stop();

// ---- The flow ----

// Runs the flow on the calling thread and returns its exit code: 0, 1 or 2. The stop signals
// stop it (`stop_on_signal`); where no thread can be had to watch for them, they end the
// process at once, as they would otherwise.
int run(const cli::Args& args);

// Set-up, banner, boot, machine lines, choice ("--list" ends here with 0), keys, first mission,
// commit (refused: 1), progress, end wait, closing line, launch unless "--no-launch".
// 0 when all-done reported success, 2 when it reported failures.
int run_flow(const cli::Args& args);

}  // namespace dh::headless

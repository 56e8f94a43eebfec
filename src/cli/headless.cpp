// The terminal's event sink and its progress loop.
#include "cli/headless.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform/console.hpp"
#include "platform/redact.hpp"
#include "platform/stop_signals.hpp"
#include "platform/unicode_text.hpp"

namespace dh::headless {

namespace {

// One writer at a time: a stop's last line never lands inside a frame. Never released.
std::timed_mutex& output_mutex() {
  static auto* m = new std::timed_mutex;
  return *m;
}

// Set by a stop: the flow's writes from then on are dropped, so the stop line is the last text.
std::atomic<bool> stopping{false};

// Told when a stop begins, for a flow that waits for one. Never released.
struct StopSeen {
  std::mutex mutex;
  std::condition_variable begun;
};
StopSeen& stop_seen() {
  static auto* s = new StopSeen;
  return *s;
}

void write_unlocked(std::FILE* stream, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  // A closed pipe or a full disk: the text is lost, the next write tries afresh.
  std::clearerr(stream);
}

void write_to(std::FILE* stream, std::string_view text) {
  // Every text reaches the terminal here: no password of an address gets past, whatever made it.
  const std::string shown = platform::hide_passwords(text);
  std::lock_guard lock(output_mutex());
  if (stopping.load()) return;
  write_unlocked(stream, shown);
}

}  // namespace

const std::string_view stopped_line = "\n  Stopped \u2014 rerun to resume; finished parts are kept.\n";

void stop_on_signal(int signal) {
  using namespace std::chrono_literals;
  // Each step below has its bound, and this one holds for them all: whatever the other threads
  // are doing (reading the answer to a question, writing to a terminal paused with Ctrl-S), the
  // process ends by the signal within a second.
  platform::end_by_signal_after(signal, 900ms);
  {
    std::lock_guard lock(stop_seen().mutex);
    stopping = true;
  }
  stop_seen().begun.notify_all();
  // A frame being written to a moving terminal is let finish first; one that waits for a
  // stopped terminal or a pipe nobody reads is not waited for. The lock is kept: nothing of the
  // flow is written after the line.
  (void)output_mutex().try_lock_for(250ms);
  // Straight to the descriptor: standard error's stdio lock may be held by a write that waits.
  (void)platform::write_bounded(STDERR_FILENO, stopped_line, 300ms);
  // Nothing waits for the engine's tasks: a partial file holds what its resume record claims
  // (only flushed bytes), and every other file is written whole or replaced through a sibling.
  // A pending elevated step's task file went as the signal came, before any of this.
  platform::end_by_signal(signal);
}

void await_hang_up_stop() {
  using namespace std::chrono_literals;
  StopSeen& seen = stop_seen();
  std::unique_lock lock(seen.mutex);
  // Once: the questions after the first go on at once when no stop came.
  static bool waited = false;
  const auto limit = waited ? 0s : 2s;
  waited = true;
  if (!seen.begun.wait_for(lock, limit, [] { return stopping.load(); })) return;
  // The stop ends the process within a second; nothing more of the flow runs meanwhile.
  seen.begun.wait(lock, [] { return false; });
}

void HeadlessShared::emit(std::string_view name, nlohmann::json payload) { on_event(*this, name, std::move(payload)); }

void HeadlessShared::push_line(std::string line) {
  std::lock_guard lock(lines_mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> HeadlessShared::take_lines() {
  std::vector<std::string> out;
  {
    std::lock_guard lock(lines_mutex_);
    out.swap(lines_);
  }
  return out;
}

void HeadlessShared::set_outcome(bool ok) {
  {
    std::lock_guard lock(outcome_mutex_);
    outcome_ = ok;
  }
  outcome_set_.notify_all();
}

void HeadlessShared::wait_outcome(std::chrono::milliseconds limit) const {
  std::unique_lock lock(outcome_mutex_);
  outcome_set_.wait_for(lock, limit, [&] { return outcome_.has_value(); });
}

std::optional<bool> HeadlessShared::outcome() const {
  std::lock_guard lock(outcome_mutex_);
  return outcome_;
}

void on_event(HeadlessShared& shared, std::string_view name, nlohmann::json payload) {
  if (name == "engine:log") {
    shared.push_line(log_line(payload));
    return;
  }
  if (name == "engine:milestone") {
    if (!payload.is_object()) return;
    auto kind = payload.find("kind");
    if (kind == payload.end() || !kind->is_string()) return;
    // Only the end of the whole install decides: "core-ready" comes while background components
    // may still be downloading.
    if (kind->get_ref<const std::string&>() != "all-done") return;
    auto ok = payload.find("ok");
    shared.set_outcome(ok != payload.end() && ok->is_boolean() && ok->get<bool>());
  }
  // "engine:phase" and "engine:tick": the terminal polls snapshots instead.
}

void write_out(std::string_view text) { write_to(stdout, text); }
void write_err(std::string_view text) { write_to(stderr, text); }

void print_queued_lines(HeadlessShared& shared) {
  for (const auto& line : shared.take_lines()) write_out(platform::escape_controls(line) + '\n');
}

void progress_loop(Engine& engine, HeadlessShared& shared, bool tty, const NamesMap& names) {
  using namespace std::chrono_literals;
  FrameBuilder frames(tty);
  for (;;) {
    // The pause ends early when the install is over, so that the last frame and the closing
    // lines come at once.
    shared.wait_outcome(tty ? 250ms : 2s);
    const nlohmann::json snapshot = engine.snapshot();
    const auto lines = shared.take_lines();
    // The size as it is now: the terminal's window may have been resized since the last frame.
    write_out(frames.frame(lines, snapshot, names, tty ? platform::stdout_terminal_size() : std::nullopt));
    if (shared.outcome()) return;
  }
}

}  // namespace dh::headless

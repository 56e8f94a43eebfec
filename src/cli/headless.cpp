// The terminal's event sink and its progress loop.
#include "cli/headless.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/stop_signals.hpp"
#include "platform/unicode_text.hpp"

namespace dh::headless {

namespace {

// One writer at a time: a stop's last line never lands inside a frame. Never released.
std::timed_mutex& output_mutex() {
  static auto* m = new std::timed_mutex;
  return *m;
}

void write_unlocked(std::FILE* stream, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  // A closed pipe or a full disk: the text is lost, the next write tries afresh.
  std::clearerr(stream);
}

void write_to(std::FILE* stream, std::string_view text) {
  std::lock_guard lock(output_mutex());
  write_unlocked(stream, text);
}

// The engine that a stop signal cancels; none before the flow built it. Never released.
struct StopTarget {
  std::mutex mutex;
  std::weak_ptr<Engine> engine;
};

StopTarget& stop_target() {
  static auto* t = new StopTarget;
  return *t;
}

}  // namespace

const std::string_view stopped_line = "\n  Stopped \u2014 rerun to resume; finished parts are kept.\n";

void stop_on_signal(int signal) {
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(stop_target().mutex);
    engine = stop_target().engine.lock();
  }
  // Every job's cancel flag: transfers and hashing stop at their next check. Nothing waits for
  // them: a partial file holds what its resume record claims (only flushed bytes), and every
  // other file is written whole or replaced through a sibling, so the process may end now.
  if (engine) engine->cancel_all();
  // A frame being written is finished first; a reader that takes nothing does not hold the end.
  std::unique_lock out(output_mutex(), std::defer_lock);
  if (out.try_lock_for(std::chrono::milliseconds(500))) write_unlocked(stderr, stopped_line);
  platform::end_by_signal(signal);
}

void stop_cancels(const std::shared_ptr<Engine>& engine) {
  std::lock_guard lock(stop_target().mutex);
  stop_target().engine = engine;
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
  std::lock_guard lock(outcome_mutex_);
  outcome_ = ok;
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
    std::this_thread::sleep_for(tty ? 250ms : 2s);
    const nlohmann::json snapshot = engine.snapshot();
    const auto lines = shared.take_lines();
    write_out(frames.frame(lines, snapshot, names));
    if (shared.outcome()) return;
  }
}

}  // namespace dh::headless

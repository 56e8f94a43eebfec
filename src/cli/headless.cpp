// The terminal's event sink and its progress loop.
#include "cli/headless.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/unicode_text.hpp"

namespace dh::headless {

namespace {

void write_to(std::FILE* stream, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  // A closed pipe or a full disk: the text is lost, the next write tries afresh.
  std::clearerr(stream);
}

}  // namespace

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

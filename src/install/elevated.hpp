#pragma once
// The elevated side of the installer: the executor of a task's operations and the helper's two
// roles, one task file ("--elevated-task FILE") or a line protocol on standard input and output
// ("--elevated-serve"). Everything runs on the calling thread, one operation after the other.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "install/task.hpp"
#include "platform/json_text.hpp"
#include "platform/result.hpp"

namespace dh {

// Receives progress values {"progress": number or null, "text": ...}.
using ProgressSink = std::function<void(const json&)>;

// The line form: every value becomes one protocol line on standard output.
ProgressSink line_sink();
// The discarding form.
ProgressSink discarding_sink();

// Where the standard output of a Run operation's command goes.
enum class CommandOutput {
  Inherit,   // the helper's own standard output
  ToStderr,  // the helper's standard error: its standard output carries the protocol
};

// Runs the operations in order; the first failing one ends the task with its error text and the
// later ones are not started. Operations already done keep their effects.
Result<void> run_task(const Task& task, const ProgressSink& progress, CommandOutput command_output = CommandOutput::Inherit);

// One compact JSON line on standard output, written whole under a lock and flushed; write errors
// are ignored.
void emit_line(const json& value);

// The line protocol: {"ready":true} first, then one task per input line, each answered with
// {"ok":true} or {"error":...,"ok":false}; a line longer than 16 MiB is answered with an error
// and skipped. Returns when standard input ends or cannot be read.
void serve_helper();

// Reads one task from the file (only a regular file of the invoking user that nobody else can
// write, never through a link, of at most 16 MiB) and runs it. The file is left in place.
// Error texts of both roles have every control character escaped: they quote the task.
Result<void> run_task_file(const std::string& path);

// One line of apt-get's status output ("pmstatus:PKG:PERCENT:TEXT") as a progress value; none for
// any other line or an unreadable percentage.
std::optional<json> apt_status_progress(std::string_view line);

}  // namespace dh

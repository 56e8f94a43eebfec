#include "install/elevated.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "install/keystore.hpp"
#include "install/place.hpp"
#include "platform/checked_files.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/unicode_text.hpp"
#include "platform/utf8.hpp"

namespace dh {

namespace {

namespace fs = std::filesystem;
namespace pf = dh::platform;

// A throw-away run of a helper tool whose outcome does not matter.
void run_ignored(const std::string& program, std::vector<std::string> args) {
  pf::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  (void)pf::run_process(spec);
}

// The owner of the store folder itself (never of a link to it) as "uid:gid", unless it is
// root's: then the files stay root's.
std::optional<std::string> folder_owner(const pf::OpenFolder& dir) {
  auto owner = dir.owner();
  if (!owner || owner->first == 0) return std::nullopt;
  return fmt::format("{}:{}", owner->first, owner->second);
}

// Hands a file of the store to the owner. chown runs inside the folder that was opened, on the
// bare name with -h: neither a folder swapped in meanwhile nor a link at the name is followed.
void chown_in(const pf::OpenFolder& dir, std::string_view name, const std::optional<std::string>& owner) {
  if (!owner) return;
  pf::ProcessSpec spec;
  spec.program = "chown";
  spec.args = {"-h", "--", *owner, std::string(name)};
  spec.cwd = dir.handle_path();
  (void)pf::run_process(spec);
}

Result<void> run_keys(const Op::Keys& op, const ProgressSink& progress) {
  Notes notes;
  SealOptions options;
  options.notes = &notes;
  options.written = [&](const pf::OpenFolder& dir) {
    const std::optional<std::string> owner = op.owner ? op.owner : folder_owner(dir);
    chown_in(dir, "keys.json", owner);
    chown_in(dir, "secret.key", owner);
  };
  auto sealed = seal_key_store(op.dir, op.keys, options);
  for (const Note& n : notes) progress(json{{"progress", nullptr}, {"text", n.text}});
  if (!sealed) return fail(sealed.error());
  return {};
}

// Hands the placed file itself to the owner: its name, in a folder others may write, may lead
// elsewhere by now (a link, or a hard link to another file, put there since the rename).
void chown_placed(const pf::PlacedFile& file, const std::optional<std::string>& owner) {
  if (!owner) return;
  if (auto handle = file.handle_path()) run_ignored("chown", {"--", *owner, handle->string()});
}

Result<void> run_place(const Op::Place& op) {
  const fs::path parent = fs::path(op.dest).parent_path();
  if (!parent.empty()) {
    if (auto made = pf::create_dirs(parent); !made) return fail(fmt::format("mkdir {}: {}", parent.string(), made.error()));
  }
  std::optional<pf::PlacedFile> placed;
  if (op.movable) {
    auto moved = pf::move_into_place(op.src, op.dest);
    if (moved) placed = std::move(*moved);
    else if (moved.error().moved) return fail(fmt::format("copy to {}: {}", op.dest, moved.error().text));
  }
  if (!placed) {
    // A fresh sibling renamed over the destination: a link planted there is replaced, never
    // written through, and what is renamed is the file written.
    auto in = pf::File::open(op.src, pf::File::Mode::Read);
    if (!in) return fail(fmt::format("copy to {}: {}", op.dest, in.error()));
    DownloadProgress unseen;
    auto copied = copy_into_place(*in, op.dest, {.suffix = std::nullopt, .durable = true}, unseen);
    if (!copied) return fail(fmt::format("copy to {}: {}", op.dest, copied.error().cause));
    placed = std::move(*copied);
  }
  std::optional<std::string> owner = op.owner;
  if (!owner) owner = pf::env("PKEXEC_UID");
  if (!owner) owner = pf::env("SUDO_USER");
  chown_placed(*placed, owner);
  placed->set_mode(0644);
  return {};
}

// Splits apt-get's standard output into lines as it arrives.
class AptOutput {
 public:
  explicit AptOutput(const ProgressSink& progress) : progress_(progress) {}

  void feed(std::string_view chunk) {
    pending_.append(chunk);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending_.data() + start, nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      take(line);
    }
    pending_.erase(0, start);
  }
  void finish() {
    if (!pending_.empty()) take(pending_);
    pending_.clear();
  }
  const std::deque<std::string>& recent() const { return recent_; }

 private:
  void take(std::string_view raw) {
    std::string line = pf::to_utf8_lossy(raw);
    if (line.starts_with("pmstatus:")) {
      if (auto value = apt_status_progress(line)) progress_(*value);
      return;
    }
    if (pf::trim_space(line).empty()) return;
    recent_.push_back(std::move(line));
    if (recent_.size() > 6) recent_.pop_front();
  }

  const ProgressSink& progress_;
  std::string pending_;
  std::deque<std::string> recent_;
};

// The last line of the text that is not blank, its line end removed.
std::string last_nonblank_line(std::string_view text) {
  std::string found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!pf::trim_space(line).empty()) found = line;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return found;
}

Result<void> run_apt(const Op::Apt& op, const ProgressSink& progress) {
  pf::ProcessSpec spec;
  spec.program = "apt-get";
  spec.args = {"install", "-y", "--allow-downgrades", "-o", "APT::Status-Fd=1", "-o", "Dpkg::Use-Pty=0"};
  spec.args.insert(spec.args.end(), op.debs.begin(), op.debs.end());
  spec.env = {{"DEBIAN_FRONTEND", "noninteractive"}};
  AptOutput out(progress);
  auto done = pf::run_process_streaming(spec, [&](std::string_view chunk) { out.feed(chunk); });
  if (!done) return fail(fmt::format("apt-get: {}", done.error().text));
  out.finish();
  if (done->code == 0) return {};
  const std::string err = pf::is_utf8(done->err) ? done->err : std::string();
  std::string detail = last_nonblank_line(err);
  if (detail.empty() && !out.recent().empty()) detail = out.recent().back();
  return fail(fmt::format("apt-get exited with {}: {}", static_cast<std::int32_t>(done->code), detail));
}

Result<void> run_command_op(const Op::Run& op, CommandOutput command_output) {
  if (op.argv.empty()) return fail("empty command");
  pf::ProcessSpec spec;
  spec.program = op.argv[0];
  spec.args.assign(op.argv.begin() + 1, op.argv.end());
  spec.inherit_stdin = true;
  auto done = pf::run_attached(spec, command_output == CommandOutput::ToStderr);
  if (!done) return fail(fmt::format("{}: {}", op.argv[0], done.error().text));
  if (*done != 0) return fail(fmt::format("{} exited with {}", op.argv[0], static_cast<std::int32_t>(*done)));
  return {};
}

std::mutex& stdout_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

ProgressSink line_sink() {
  return [](const json& value) { emit_line(value); };
}

ProgressSink discarding_sink() {
  return [](const json&) {};
}

std::optional<json> apt_status_progress(std::string_view line) {
  if (!line.starts_with("pmstatus:")) return std::nullopt;
  std::string_view rest = line.substr(9);
  std::size_t c1 = rest.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  std::string_view after = rest.substr(c1 + 1);
  std::size_t c2 = after.find(':');
  std::string_view percent = after.substr(0, c2);
  std::string_view text = c2 == std::string_view::npos ? std::string_view() : after.substr(c2 + 1);

  // Decimal notation with an optional sign, or inf, infinity, nan in any case; nothing around it.
  std::string_view digits = percent;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] == '+' || digits[0] == '-' || digits.find('(') != std::string_view::npos)
    return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::general);
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // A literal beyond the range of a double reads as infinite (or as zero when tiny).
    const bool huge = digits.find_first_of("eE") == std::string_view::npos ||
                      digits.substr(digits.find_first_of("eE") + 1).find('-') == std::string_view::npos;
    value = huge ? INFINITY : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  if (negative) value = -value;
  json out = json::object();
  out["progress"] = std::isfinite(value) ? json(value) : json(nullptr);
  out["text"] = std::string(text);
  return out;
}

void emit_line(const json& value) {
  const std::string line = to_text(value) + "\n";
  std::lock_guard lock(stdout_lock());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Result<void> run_task(const Task& task, const ProgressSink& progress, CommandOutput command_output) {
  for (const Op& op : task.ops) {
    Result<void> r = std::visit(
        [&](const auto& v) -> Result<void> {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, Op::Keys>) return run_keys(v, progress);
          else if constexpr (std::is_same_v<V, Op::Place>) return run_place(v);
          else if constexpr (std::is_same_v<V, Op::Apt>) return run_apt(v, progress);
          else return run_command_op(v, command_output);
        },
        op.value);
    if (!r) return r;
  }
  return {};
}

namespace {

// A task is a few paths, arguments and keys; a task file or protocol line beyond this is no task,
// and reading it whole would cost memory many times its size.
constexpr std::size_t task_limit = 16u << 20;

enum class LineRead { line, too_long, end };

// One line of standard input: up to "\n" or the end of input, without the "\n" and without one
// "\r" before it. A line longer than the limit is read to its end and dropped.
LineRead read_line(std::string& line) {
  line.clear();
  std::streambuf* in = std::cin.rdbuf();
  bool any = false, too_long = false;
  for (;;) {
    const int c = in->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      if (!any) return LineRead::end;
      // Without a line feed (the last line of the input) there is no "\r\n" to undo.
      return too_long ? LineRead::too_long : LineRead::line;
    }
    any = true;
    if (c == '\n') break;
    if (line.size() < task_limit + 1)
      line.push_back(static_cast<char>(c));
    else
      too_long = true;
  }
  if (line.ends_with('\r')) line.pop_back();
  if (too_long || line.size() > task_limit) return LineRead::too_long;
  return LineRead::line;
}

std::string limit_text() { return fmt::format("{} MiB", task_limit >> 20); }

Result<void> run_task_file_unescaped(const std::string& path) {
  auto text = pf::read_user_file(path, task_limit);
  if (!text) return fail(fmt::format("read task: {}: {}", path, text.error()));
  if (!pf::is_utf8(*text)) return fail(fmt::format("read task: {}: stream did not contain valid UTF-8", path));
  auto task = read_task(*text);
  if (!task) return fail("parse task: " + task.error());
  return run_task(*task, discarding_sink());
}

}  // namespace

void serve_helper() {
  emit_line(json{{"ready", true}});
  const ProgressSink sink = line_sink();
  std::string line;
  for (LineRead got; (got = read_line(line)) != LineRead::end;) {
    std::optional<std::string> error;
    if (got == LineRead::too_long) {
      error = fmt::format("bad task: the line is longer than {}", limit_text());
    } else {
      if (!pf::is_utf8(line)) return;
      if (pf::trim_space(line).empty()) continue;
      if (auto task = read_task(line); !task) {
        error = "bad task: " + task.error();
      } else if (auto r = run_task(*task, sink, CommandOutput::ToStderr); !r) {
        // A command's own output must not reach the protocol stream, where it could pass for an answer.
        error = r.error();
      }
    }
    // Error texts quote the task (names, paths, commands): no control character of it reaches
    // whoever shows them.
    if (error)
      emit_line(json{{"error", pf::escape_controls(*error)}, {"ok", false}});
    else
      emit_line(json{{"ok", true}});
  }
}

Result<void> run_task_file(const std::string& path) {
  auto r = run_task_file_unescaped(path);
  if (!r) return fail(pf::escape_controls(r.error()));
  return {};
}

}  // namespace dh

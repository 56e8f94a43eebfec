/*
 * Starts programs, collects what they leave behind and turns failures into texts. An elevated run
 * passes through most of the code: the arguments are quoted into one PowerShell command, that
 * command is started like a plain program, and its exit code is judged under the name of the
 * program it wraps. The PATH search stands apart and starts nothing.
 */
#include "install/run.hpp"

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/unicode_text.hpp"
#include "platform/utf8.hpp"

namespace dh {
namespace {

// The last line of the trimmed text, without its line ending; empty when there is none.
std::string_view last_line(std::string_view text) {
  // Trimming comes first, or a final line break would leave an empty last line: "a\nb\n" gives
  // "b".
  text = platform::trim_space(text);
  auto nl = text.rfind('\n');
  std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

Result<ProcessOutput> run_command(const std::string& program, const std::vector<std::string>& args) {
  return run_command(program, args, -1);
}

Result<ProcessOutput> run_command(const std::string& program, const std::vector<std::string>& args, int cwd_fd) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.cwd_fd = cwd_fd;
  auto done = platform::run_process(spec);
  if (!done) {
    const auto& e = done.error();
    // The fixed text carries no program name, so a caller can compare the whole error with it.
    if (e.kind == platform::ProcessError::Kind::Start && e.os_code == platform::error_elevation_required)
      return fail(std::string(elevation_required));
    return fail(fmt::format("{}: {}", program, e.text));
  }
  return ProcessOutput{platform::to_utf8_lossy(done->out), platform::to_utf8_lossy(done->err), done->code};
}

// `detail` is a view into `output`, which is held by value here and so lives until the text is
// formatted.
Result<void> check_exit(ProcessOutput output, std::string_view name) {
  if (output.code == 0) return {};
  std::string_view detail = last_line(output.stderr_);
  if (detail.empty()) detail = last_line(output.stdout_);
  // A code with the top bit set reads as negative: 0xC0000005 is written as -1073741819.
  const auto code = static_cast<int32_t>(output.code);
  if (detail.empty()) return fail(fmt::format("{} exited with code {}", name, code));
  return fail(fmt::format("{} exited with code {}: {}", name, code, detail));
}

// For example, it's becomes 'it''s'.
std::string ps_quote(std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      auto third = static_cast<unsigned char>(text[i + 2]);
      if (third >= 0x98 && third <= 0x9B) {
        std::string_view quote = text.substr(i, 3);
        out += quote;
        out += quote;
        // Two bytes are skipped here and the third by the loop. Other sequences that start with E2
        // 80, or one cut off at the end, are copied byte by byte.
        i += 2;
        continue;
      }
    }
    out += c;
  }
  out += "'";
  return out;
}

std::string elevated_command(const std::string& program, const std::vector<std::string>& args) {
  std::string arg_part;
  // PowerShell refuses a parameter without its value, so an empty list leaves out -ArgumentList
  // altogether.
  if (!args.empty()) {
    arg_part = " -ArgumentList ";
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) arg_part += ",";
      arg_part += ps_quote(args[i]);
    }
  }
  // Without 'Stop' a declined prompt is a non-terminating error: $p stays empty and
  // "exit $p.ExitCode" exits 0, so the refusal would read as success.
  return fmt::format("$ErrorActionPreference = 'Stop'; $p = Start-Process -FilePath {}{} -Verb RunAs -PassThru -Wait; "
                     "exit $p.ExitCode",
                     ps_quote(program), arg_part);
}

Result<void> run_elevated(const std::string& program, const std::vector<std::string>& args) {
  auto output = run_command("powershell", {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                                           elevated_command(program, args)});
  // This is a failure to start PowerShell, not the program; a refused prompt shows up as an exit
  // code below.
  if (!output) return fail(output.error());
  return check_exit(std::move(*output), program);
}

std::optional<std::filesystem::path> which(std::string_view name) {
  namespace fs = std::filesystem;
  fs::path given{std::string(name)};
  // "bin/tool" has two path elements and is checked as given, without PATH or extensions; "tool"
  // has one and goes on to the search.
  if (given.has_root_path() || std::distance(given.begin(), given.end()) > 1) {
    std::error_code ec;
    if (fs::exists(given, ec)) return given;
    return std::nullopt;
  }
  auto path = platform::env("PATH");
  if (!path) return std::nullopt;
  std::string pathext = platform::env("PATHEXT").value_or(".EXE;.CMD;.BAT");
  std::vector<std::string> exts;
  size_t start = 0;
  while (true) {
    size_t end = pathext.find(';', start);
    // An empty piece, as in ".EXE;;.BAT", is kept, so the bare name is tried at that place in the
    // order.
    std::string piece = pathext.substr(start, end == std::string::npos ? std::string::npos : end - start);
    for (char& c : piece)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    exts.push_back(std::move(piece));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The error code overload makes a missing or unreadable candidate count as not found instead of
  // throwing.
  auto regular = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(p, ec));
  };
  // Folder order outranks extension order: the bare name in the first folder wins over an .exe in
  // the second.
  for (const auto& folder : platform::split_search_path(*path)) {
    for (const auto& ext : exts) {
      fs::path candidate = folder / (std::string(name) + ext);
      if (regular(candidate)) return candidate;
    }
    fs::path bare = folder / std::string(name);
    if (regular(bare)) return bare;
  }
  return std::nullopt;
}

}  // namespace dh

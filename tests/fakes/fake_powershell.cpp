// The fake PowerShell of the elevation road. It accepts exactly the arguments of an elevated
// start ("-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", text), parses
// the Start-Process text, records the call as one JSON line in "<kit>/powershell.log" (program,
// args, stop, command, and task_copy: a copy of the file after "--elevated-task", since the
// caller deletes it afterwards), then acts by the mode in "<kit>/powershell.mode":
//   approve (default)  run the program (standard streams on the null device), exit with its code;
//   decline            print the system's cancellation message on standard error, exit 1;
//   grant              add write access to the folder named in "<kit>/powershell.grant", then run
//                      as approve: administrator rights, simulated;
//   hold               a prompt nobody answers: wait (five minutes at most, then exit 1 as
//                      declined) until stopped; the log entry carries its process id.
// Like the real one, a failed Start-Process exits 1 only under "$ErrorActionPreference = 'Stop'";
// without it the script goes on to "exit $p.ExitCode" with an empty $p and exits 0.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "fake_common.hpp"

extern char** environ;

namespace {

constexpr std::string_view stop_prefix = "$ErrorActionPreference = 'Stop'; ";
constexpr std::string_view start_prefix = "$p = Start-Process -FilePath ";
constexpr std::string_view arg_list = " -ArgumentList ";
constexpr std::string_view tail = " -Verb RunAs -PassThru -Wait; exit $p.ExitCode";

// Length of a quote PowerShell reads as a single quote at text[i] (U+0027, U+2018..U+201B), or 0.
size_t quote_at(std::string_view text, size_t i) {
  if (i < text.size() && text[i] == '\'') return 1;
  if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
      static_cast<unsigned char>(text[i + 1]) == 0x80) {
    auto t = static_cast<unsigned char>(text[i + 2]);
    if (t >= 0x98 && t <= 0x9B) return 3;
  }
  return 0;
}

// A single-quoted literal at text[pos]; a doubled quote stands for one.
std::optional<std::string> literal(std::string_view text, size_t& pos) {
  size_t q = quote_at(text, pos);
  if (q == 0) return std::nullopt;
  pos += q;
  std::string value;
  while (pos < text.size()) {
    size_t len = quote_at(text, pos);
    if (len == 0) {
      value += text[pos++];
      continue;
    }
    size_t next = quote_at(text, pos + len);
    if (next != 0) {
      value += text.substr(pos, len);
      pos += len + next;
      continue;
    }
    pos += len;
    return value;
  }
  return std::nullopt;
}

struct Call {
  bool stop = false;
  std::string program;
  std::vector<std::string> args;
};

std::optional<Call> parse(std::string_view text) {
  Call call;
  if (text.starts_with(stop_prefix)) {
    call.stop = true;
    text.remove_prefix(stop_prefix.size());
  }
  if (!text.starts_with(start_prefix)) return std::nullopt;
  size_t pos = start_prefix.size();
  auto program = literal(text, pos);
  if (!program) return std::nullopt;
  call.program = *program;
  if (text.substr(pos).starts_with(arg_list)) {
    pos += arg_list.size();
    while (true) {
      auto arg = literal(text, pos);
      if (!arg) return std::nullopt;
      call.args.push_back(*arg);
      if (pos < text.size() && text[pos] == ',') {
        ++pos;
        continue;
      }
      break;
    }
  }
  if (text.substr(pos) != tail) return std::nullopt;
  return call;
}

int start_process_failed(const Call& call, const char* reason) {
  std::fprintf(stderr, "Start-Process : This command cannot be run due to the error: %s\n", reason);
  return call.stop ? 1 : 0;
}

int run(const Call& call) {
  std::vector<std::string> words;
  words.push_back(call.program);
  words.insert(words.end(), call.args.begin(), call.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, call.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return start_process_failed(call, "The system cannot find the file specified.");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  auto kit = fake::kit_dir();
  if (!kit) {
    std::fputs("powershell (fake): DH_FAKE_DIR is not set\n", stderr);
    return 127;
  }
  static const char* const prefix[] = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command"};
  bool shape = argc == 7;
  for (int i = 0; shape && i < 5; ++i) shape = std::strcmp(argv[i + 1], prefix[i]) == 0;
  if (!shape) {
    std::fputs("powershell (fake): unexpected arguments\n", stderr);
    return 64;
  }
  std::string command = argv[6];
  auto call = parse(command);
  if (!call) {
    std::fprintf(stderr, "powershell (fake): cannot parse the command: %s\n", command.c_str());
    return 65;
  }

  nlohmann::json entry{{"program", call->program}, {"args", call->args}, {"stop", call->stop}, {"command", command}};
  for (size_t i = 0; i + 1 < call->args.size(); ++i) {
    if (call->args[i] != "--elevated-task") continue;
    // The caller removes its task file once the elevated run is over: keep a copy to inspect.
    size_t n = 0;
    std::filesystem::path copy;
    do copy = *kit / ("task-" + std::to_string(++n) + ".json");
    while (std::filesystem::exists(copy));
    std::error_code ec;
    std::filesystem::copy_file(call->args[i + 1], copy, ec);
    entry["task_copy"] = ec ? nlohmann::json(nullptr) : nlohmann::json(copy.string());
  }
  std::string mode = fake::read_config(*kit / "powershell.mode").value_or("approve");
  while (!mode.empty() && (mode.back() == '\n' || mode.back() == ' ')) mode.pop_back();
  entry["mode"] = mode;
  entry["pid"] = static_cast<long>(::getpid());
  if (!fake::append_line(*kit / "powershell.log", entry)) {
    std::fputs("powershell (fake): cannot write its log\n", stderr);
    return 66;
  }

  if (mode == "decline") return start_process_failed(*call, "The operation was canceled by the user.");
  if (mode == "hold") {
    for (int waited = 0; waited < 300; ++waited) ::sleep(1);
    return start_process_failed(*call, "The operation was canceled by the user.");
  }
  if (mode == "grant") {
    std::string folder = fake::read_config(*kit / "powershell.grant").value_or("");
    while (!folder.empty() && folder.back() == '\n') folder.pop_back();
    struct stat st{};
    if (folder.empty() || ::stat(folder.c_str(), &st) != 0 ||
        ::chmod(folder.c_str(), (st.st_mode & 07777) | S_IWUSR | S_IWGRP | S_IWOTH) != 0) {
      std::fprintf(stderr, "powershell (fake): cannot grant write access to '%s'\n", folder.c_str());
      return 1;
    }
  } else if (mode != "approve") {
    std::fprintf(stderr, "powershell (fake): unknown mode '%s'\n", mode.c_str());
    return 67;
  }
  return run(*call);
}

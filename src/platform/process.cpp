#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/unicode_text.hpp"
#include "platform/utf8.hpp"

extern char** environ;

namespace dh::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Output still held open by a process the child left behind is read this long after the child ended.
constexpr std::chrono::milliseconds drain_after_exit{2000};
// Without a process descriptor the child's end is checked this often.
constexpr int exit_check_ms = 20;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

ProcessError start_error(int code) { return ProcessError{ProcessError::Kind::Start, code, os_error_text(code)}; }

// The file the system's program search would start, for the elevation stand-in below.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  std::string path;
  if (const char* p = std::getenv("PATH")) {
    path = p;
  } else {
    path = "/bin:/usr/bin";
  }
  size_t start = 0;
  while (true) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// This system has no executable manifests; a sidecar "<program>.manifest" that asks for
// "requireAdministrator" stands in for one, so the refusal to start such a program (error 740)
// and the elevated retry behind it can be exercised.
bool demands_elevation(const std::string& program) {
  auto file = resolve_program(program);
  if (!file) return false;
  std::ifstream in(*file + ".manifest", std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find("requireAdministrator") != std::string::npos;
}

// The child's environment: the caller's with the requested changes applied.
std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) vars.emplace_back(*e);
  for (const auto& [name, value] : spec.env) {
    std::erase_if(vars, [&](const std::string& v) { return v.size() > name.size() && v.compare(0, name.size(), name) == 0 && v[name.size()] == '='; });
    if (value) vars.push_back(name + "=" + *value);
  }
  return vars;
}

enum class Streams { Pipes, Null, Inherit, OutToErr };

// Starts the child. With Streams::Pipes, out_fd and err_fd receive the read ends of its output pipes.
std::expected<pid_t, ProcessError> spawn(const ProcessSpec& spec, Streams streams, bool new_session, Fd* out_fd,
                                         Fd* err_fd) {
  if (demands_elevation(spec.program)) return std::unexpected(start_error(error_elevation_required));

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  Fd out_r, out_w, err_r, err_w;
  if (streams == Streams::Pipes) {
    // Close-on-exec from the start: a child started by another thread meanwhile must not inherit them.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(start_error(errno));
    out_r = Fd(out_pipe[0]);
    out_w = Fd(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(start_error(errno));
    err_r = Fd(err_pipe[0]);
    err_w = Fd(err_pipe[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  if (!spec.inherit_stdin || new_session) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (streams == Streams::Pipes) {
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  } else if (streams == Streams::OutToErr) {
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  } else if (streams == Streams::Null) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());

  // The child starts with default signal dispositions and an empty mask, whatever this process set.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> args;
  args.reserve(spec.args.size() + 1);
  args.push_back(spec.program);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_vars;
  std::vector<char*> envp;
  char** child_env = environ;
  if (!spec.env.empty()) {
    env_vars = child_environment(spec);
    for (auto& v : env_vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    child_env = envp.data();
  }

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), child_env);
  if (rc != 0) return std::unexpected(start_error(rc));
  if (out_fd != nullptr) *out_fd = std::move(out_r);
  if (err_fd != nullptr) *err_fd = std::move(err_r);
  return pid;
}

// A descriptor that becomes readable when the child ends; -1 when the system has none.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

uint32_t exit_code(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return 1;
}

// Reaps the child, waiting for it; true when its status was collected.
bool reap(pid_t pid, int& status) {
  while (true) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

namespace {

std::expected<ProcessExit, ProcessError> run_piped(const ProcessSpec& spec, std::optional<std::chrono::milliseconds> limit,
                                                   const std::function<void(std::string_view)>* on_out) {
  const auto started = Clock::now();
  Fd out_fd, err_fd;
  auto spawned = spawn(spec, Streams::Pipes, false, &out_fd, &err_fd);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
  Fd pidfd(open_pidfd(pid));

  std::optional<Clock::time_point> deadline;
  if (limit) deadline = started + *limit;
  std::optional<Clock::time_point> drain_deadline;

  ProcessExit result;
  bool exited = false;
  int status = 0;
  std::optional<ProcessError> failure;

  // Kills the whole group, so that what the child started dies with it, and reaps the child.
  auto kill_group = [&] {
    ::kill(-pid, SIGKILL);
    if (!exited) {
      ::kill(pid, SIGKILL);
      int st = 0;
      reap(pid, st);
      exited = true;
    }
  };

  auto check_exit = [&] {
    if (exited) return;
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      exited = true;
      status = st;
      drain_deadline = Clock::now() + drain_after_exit;
    } else if (r < 0 && errno != EINTR) {
      failure = ProcessError{ProcessError::Kind::Wait, errno, os_error_text(errno)};
    }
  };

  char buf[16384];
  while (!failure) {
    if (exited && !out_fd.open() && !err_fd.open()) break;
    const auto now = Clock::now();
    if (deadline && now >= *deadline) {
      kill_group();
      return std::unexpected(ProcessError{ProcessError::Kind::TimedOut, 0,
                                          fmt::format("{}: no end within {} ms", spec.program, limit->count())});
    }
    if (exited && drain_deadline && now >= *drain_deadline) break;

    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, pid_i = -1;
    if (out_fd.open()) { out_i = n; fds[n++] = {out_fd.get(), POLLIN, 0}; }
    if (err_fd.open()) { err_i = n; fds[n++] = {err_fd.get(), POLLIN, 0}; }
    if (!exited && pidfd.open()) { pid_i = n; fds[n++] = {pidfd.get(), POLLIN, 0}; }

    int timeout = -1;
    auto bound = [&](Clock::time_point t) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
      int v = static_cast<int>(std::max<long long>(0, std::min<long long>(ms, 60'000)));
      timeout = timeout < 0 ? v : std::min(timeout, v);
    };
    if (deadline) bound(*deadline);
    if (exited && drain_deadline) bound(*drain_deadline);
    if (!exited && !pidfd.open()) timeout = timeout < 0 ? exit_check_ms : std::min(timeout, exit_check_ms);
    if (timeout < 0) timeout = 60'000;

    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      failure = ProcessError{ProcessError::Kind::Wait, errno, os_error_text(errno)};
      break;
    }
    auto drain = [&](int idx, Fd& fd, std::string& into) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<size_t>(got));
      } else if (got == 0) {
        fd.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        failure = ProcessError{ProcessError::Kind::Wait, errno, os_error_text(errno)};
      }
    };
    if (on_out != nullptr) {
      std::string chunk;
      drain(out_i, out_fd, chunk);
      if (!chunk.empty()) (*on_out)(chunk);
    } else {
      drain(out_i, out_fd, result.out);
    }
    drain(err_i, err_fd, result.err);
    if (pid_i >= 0 ? fds[pid_i].revents != 0 : !exited) check_exit();
  }

  if (failure) {
    kill_group();
    return std::unexpected(*failure);
  }
  result.code = exit_code(status);
  return result;
}

}  // namespace

std::expected<ProcessExit, ProcessError> run_process(const ProcessSpec& spec,
                                                     std::optional<std::chrono::milliseconds> limit) {
  return run_piped(spec, limit, nullptr);
}

std::expected<ProcessExit, ProcessError> run_process_streaming(const ProcessSpec& spec,
                                                               const std::function<void(std::string_view)>& on_out) {
  return run_piped(spec, std::nullopt, &on_out);
}

std::expected<uint32_t, ProcessError> run_attached(const ProcessSpec& spec, bool stdout_to_stderr) {
  auto spawned = spawn(spec, stdout_to_stderr ? Streams::OutToErr : Streams::Inherit, false, nullptr, nullptr);
  if (!spawned) return std::unexpected(spawned.error());
  int status = 0;
  if (!reap(*spawned, status)) return std::unexpected(ProcessError{ProcessError::Kind::Wait, errno, os_error_text(errno)});
  return exit_code(status);
}

std::expected<long, ProcessError> start_detached(const ProcessSpec& spec) {
  auto spawned = spawn(spec, Streams::Null, true, nullptr, nullptr);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
  // Nobody waits for a detached program; this thread collects its status so no zombie stays.
  // Without a thread to be had the program still runs; its status waits until this one ends.
  try {
    std::thread([pid] {
      int status = 0;
      reap(pid, status);
    }).detach();
  } catch (const std::exception&) {
  }
  return static_cast<long>(pid);
}

std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.inherit_stdin = true;
  auto done = run_process(spec, limit);
  if (!done || done->code != 0) return std::nullopt;
  return std::string(trim_space(to_utf8_lossy(done->out)));
}

std::vector<std::filesystem::path> split_search_path(std::string_view list) {
  std::vector<std::filesystem::path> folders;
  size_t start = 0;
  while (true) {
    size_t end = list.find(':', start);
    folders.emplace_back(std::string(list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return folders;
}

Result<void> make_runnable(const std::filesystem::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return fail(os_error_text(errno));
  if ((st.st_mode & S_IXUSR) != 0) return {};
  if (::chmod(file.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0) return fail(os_error_text(errno));
  return {};
}

namespace {

// When the process started, in nanoseconds since 1970 on the wall clock; none when it cannot be
// seen. The system counts it in clock ticks since it started.
std::optional<std::int64_t> process_start_ns(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid), std::ios::binary);
  if (!in) return std::nullopt;
  std::string stat(std::istreambuf_iterator<char>(in), {});
  // The name in brackets may hold anything, spaces and brackets too: the fields follow its last ")".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  // The start time is the 22nd field; the one after the name is the 3rd.
  std::string_view field;
  for (int i = 3; i <= 22; ++i) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const auto end = std::min(rest.find(' '), rest.size());
    field = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  std::uint64_t ticks = 0;
  if (std::from_chars(field.data(), field.data() + field.size(), ticks).ec != std::errc()) return std::nullopt;
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0) return std::nullopt;
  timespec boot{}, wall{};
  if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ::clock_gettime(CLOCK_REALTIME, &wall) != 0) return std::nullopt;
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  const auto tps = static_cast<std::uint64_t>(per_second);
  const auto since_boot = static_cast<std::int64_t>(ticks / tps * 1'000'000'000 + ticks % tps * 1'000'000'000 / tps);
  return ns(wall) - ns(boot) + since_boot;
}

}  // namespace

bool process_gone_since(long pid, std::int64_t written_ns) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    // No process has the id; or another user's has it, which this user's writer never was.
    if (errno == ESRCH || errno == EPERM) return true;
    return false;
  }
  // The id is this user's process now: the writer, or one that got the id after the writer ended
  // (later on, or after a restart of the system), which started after the writing. A margin
  // covers the clocks' resolution.
  const auto started = process_start_ns(static_cast<pid_t>(pid));
  constexpr std::int64_t margin_ns = 2'000'000'000;
  return started && *started > written_ns + margin_ns;
}

}  // namespace dh::platform

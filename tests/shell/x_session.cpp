/*
 * Starts a private X server and programs on it, then reports what they print, how they end and
 * which windows they show. The server has to be up before a Child, which copies its display into
 * the program's environment. The server, the programs and the load process go through spawn, which
 * gives each a process group that the matching destructor kills and reaps. In a Child, one thread
 * collects output lines and another the exit code, both under mutex_, and the waiting methods
 * sleep on cv_. Window queries run X tools through XServer::tool, and those that wait poll with
 * eventually.
 */
#include "shell/x_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "platform/process.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace dh::test::x {

namespace {

// Names are compared whole, so a change to HOME leaves HOMEDIR alone. A changed variable is
// dropped from the inherited list and appended once below, so the program never sees its old value
// beside the new one.
std::vector<std::string> merged_env(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : changes) replaced = replaced || n == name;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [n, v] : changes) out.push_back(n + "=" + v);
  return out;
}

// posix_spawn with the given standard output and error descriptors.
long spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
           int out_fd, int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copy made by dup2 lacks close-on-exec, so the program keeps descriptors 1 and 2 while the
  // originals close at exec. A negative descriptor leaves the inherited stream in place.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that the test ends the program with everything it started; every
  // signal at its default and none blocked, as from a shell, whatever the test runner set.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Group 0 means a new group whose id is the child's own pid; end_group relies on that equality.
  posix_spawnattr_setpgroup(&attr, 0);
  // The pointers borrow from program, args and env, which have to stay unchanged until
  // posix_spawnp returns.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// The guard matters: negating 0 would signal the test's own group, and negating -1 would address
// process 1.
void end_group(long pid) {
  if (pid <= 0) return;
  ::kill(-static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace

XServer::XServer() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // -displayfd: Xvfb picks a free display and writes its number once it accepts clients.
  const std::string fd = std::to_string(fds[1]);
  ::fcntl(fds[1], F_SETFD, 0);
  // Descriptor fds[1] has just lost its close-on-exec flag, so the number passed as text is valid
  // inside Xvfb.
  pid_ = spawn("Xvfb", {"-displayfd", fd, "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"},
               merged_env({}), -1, -1);
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    return;
  }
  // The parent's write end is closed by now, so if Xvfb dies early the read returns 0 instead of
  // blocking, and display_ stays empty, which ok() reports. An answer of "99" and a newline gives
  // ":99".
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

XServer::~XServer() {
  if (pid_ > 0) {
    end_group(pid_);
    // Without this wait the killed server would stay a zombie for as long as the test process
    // runs.
    int status = 0;
    ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  }
}

// argv needs at least the program name. An empty string means the tool succeeded and printed
// nothing; nullopt means it did not run to exit code 0.
std::optional<std::string> XServer::tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) const {
  platform::ProcessSpec spec;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.env = {{"DISPLAY", display_}};
  auto r = platform::run_process(spec, limit);
  if (!r || r->code != 0) return std::nullopt;
  std::string out = r->out;
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

// The tool's result is dropped, so the returned path alone does not prove that a picture was
// written.
std::filesystem::path XServer::screenshot(const std::string& name) const {
  const std::filesystem::path dir = std::filesystem::path(DH_BINARY_DIR) / "shell-shots";
  std::filesystem::create_directories(dir);
  const auto file = dir / (name + ".png");
  (void)tool({"import", "-window", "root", file.string()});
  return file;
}

Child::Child(const XServer& x, const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // The process id and the object's address keep the names of Child objects alive at the same time
  // apart, also across test processes. Errors go to a file, so no thread has to drain them.
  err_file_ = std::filesystem::temp_directory_path() / ("dh-shell-child-" + std::to_string(::getpid()) + "-" +
                                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".err");
  const int err_fd = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto changes = env;
  changes.emplace_back("DISPLAY", x.display());
  // If the start fails, pid_ is -1: the reader meets the end of the pipe once the parent's write
  // end is closed below, and the waiter records -1, so waiting methods still return.
  pid_ = spawn(program, args, merged_env(changes), fds[1], err_fd);
  ::close(fds[1]);
  if (err_fd >= 0) ::close(err_fd);
  out_fd_ = fds[0];
  reader_ = std::thread([this] {
    // Holds the unfinished line between reads: "REA" followed by "DY\nx" yields the line "READY"
    // and keeps "x".
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t at;
      while ((at = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, at));
        pending.erase(0, at + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    // Output that ends without a newline still counts as a last line.
    if (!pending.empty()) lines_.push_back(pending);
    cv_.notify_all();
  });
  // The exit is told apart from the end of output: helpers the program started may hold the
  // pipe open a little longer.
  waiter_ = std::thread([this] {
    int status = 0;
    // Waits without the mutex, so the reader can go on adding lines while the program runs.
    if (pid_ > 0) ::waitpid(static_cast<pid_t>(pid_), &status, 0);
    std::lock_guard lock(mutex_);
    // Exit code 3 stays 3, and an end by SIGKILL (9) becomes 137.
    code_ = pid_ <= 0 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    cv_.notify_all();
  });
}

Child::~Child() {
  // The program, if still running, and whatever it left running in its group (the web view's
  // own processes) end here.
  end_group(pid_);
  // The kill has to come first: the waiter blocks until the program ends, and the reader until
  // every holder of the pipe's write end is gone.
  if (waiter_.joinable()) waiter_.join();
  if (reader_.joinable()) reader_.join();
  // Closed only after the join, as the reader uses this descriptor until it ends.
  if (out_fd_ >= 0) ::close(out_fd_);
  std::error_code ec;
  std::filesystem::remove(err_file_, ec);
}

// Lines seen earlier count too, since each wake-up scans from the start. `also` runs with mutex_
// held, so it must not call methods of the same Child that lock it, such as lines().
std::optional<std::string> Child::wait_line(const std::string& prefix, std::chrono::milliseconds limit,
                                            const std::function<bool(const std::string&)>& also) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  cv_.wait_for(lock, limit, [&] {
    for (const auto& l : lines_)
      if (l.starts_with(prefix) && (!also || also(l))) {
        found = l;
        return true;
      }
    // The program's end also stops the wait, so a line that never came does not cost the whole
    // limit.
    return code_.has_value();
  });
  if (!found)
    for (const auto& l : lines_)
      if (l.starts_with(prefix) && (!also || also(l))) found = l;
  return found;
}

// Gives nullopt if the program still runs at the limit, and -1 if it never started.
std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, limit, [&] { return code_.has_value(); });
  return code_;
}

// Returns a copy, because the reader may still be appending.
std::vector<std::string> Child::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string Child::err() const { return read_file(err_file_); }

// The loop uses only shell builtins, so the load stays in this single process.
Spinner::Spinner() : pid_(spawn("sh", {"-c", "while :; do :; done"}, merged_env({}), -1, -1)) {}

Spinner::~Spinner() {
  if (pid_ <= 0) return;
  end_group(pid_);
  int status = 0;
  ::waitpid(static_cast<pid_t>(pid_), &status, 0);
}

// "REPORT {}" gives "{}"; a line without the prefix gives an empty string.
std::string report_json(const std::string& line) {
  const std::string prefix = "REPORT ";
  return line.starts_with(prefix) ? line.substr(prefix.size()) : std::string();
}

// The name is placed in a regular expression, anchored so that longer titles do not match; special
// characters in it keep their pattern meaning.
std::optional<std::string> wait_window(const XServer& x, const std::string& name, std::chrono::milliseconds limit) {
  std::optional<std::string> id;
  eventually(
      [&] {
        auto out = x.tool({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"});
        if (!out || out->empty()) return false;
        id = out->substr(0, out->find('\n'));
        return true;
      },
      limit);
  return id;
}

std::optional<Geometry> geometry(const XServer& x, const std::string& window) {
  auto out = x.tool({"xdotool", "getwindowgeometry", "--shell", window});
  if (!out) return std::nullopt;
  Geometry g;
  std::istringstream in(*out);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq);
    // Converts the value of each KEY=value line, even for keys not kept, and std::stoi throws if
    // it is no number.
    const int v = std::stoi(line.substr(eq + 1));
    if (k == "X") g.x = v;
    if (k == "Y") g.y = v;
    if (k == "WIDTH") g.width = v;
    if (k == "HEIGHT") g.height = v;
  }
  return g;
}

bool settles_at(const XServer& x, const std::string& window, const Geometry& want) {
  // A failed query yields nullopt, which differs from `want`, so polling goes on.
  return eventually([&] { return geometry(x, window) == want; });
}

// Only names the folders under `home`; nothing is created here.
std::vector<std::pair<std::string, std::string>> window_env(const std::filesystem::path& home) {
  return {
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_RUNTIME_DIR", (home / "run").string()},
      {"NO_AT_BRIDGE", "1"},
      {"GDK_BACKEND", "x11"},
      {"LSAN_OPTIONS", "suppressions=" + std::string(DH_SOURCE_DIR) + "/tests/shell/toolkit.supp"},
  };
}

std::vector<long> descendants_named(long root, const std::string& prefix) {
  struct Entry {
    long pid, ppid;
    std::string comm;
  };
  std::vector<Entry> all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = read_file(e.path() / "stat");
    // A process name may itself hold spaces or parentheses, hence the first "(" and the last ")".
    // From "42 (a) b) S 7" come the name "a) b", state S and parent 7.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    all.push_back({std::stol(name), ppid, stat.substr(open + 1, close - open - 1)});
  }
  // Entries may list a child before its parent, so passes repeat until one adds nothing. With root
  // 10, process 30 under 20 and 20 under 10, listed in that order, the first pass adds 20 and the
  // second 30.
  std::vector<long> inside{root}, out;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& e : all)
      if (std::find(inside.begin(), inside.end(), e.pid) == inside.end() &&
          std::find(inside.begin(), inside.end(), e.ppid) != inside.end()) {
        inside.push_back(e.pid);
        grew = true;
      }
  }
  for (const auto& e : all)
    if (e.pid != root && e.comm.starts_with(prefix) && std::find(inside.begin(), inside.end(), e.pid) != inside.end())
      out.push_back(e.pid);
  return out;
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  // The qualifier is needed because this function hides the one of the same name in the enclosing
  // namespace.
  return test::eventually(check, limit, 50ms);
}

}  // namespace dh::test::x

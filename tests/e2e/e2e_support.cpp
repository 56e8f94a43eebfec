#include "e2e/e2e_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace dh::test::e2e {

namespace fs = std::filesystem;

namespace {

constexpr auto run_limit = std::chrono::seconds(180);

// Reads what is there without blocking; false at end of file or on an error other than "again".
bool drain(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    return false;  // 0: end; EIO: the terminal's last holder is gone
  }
}

}  // namespace

Rig::Rig(DemoFeedOptions options) {
  fs::create_directories(sandbox());
  feed_ = std::make_unique<DemoFeed>(root_ / "feed", options);
  // A discrete GPU for the machine probe; PowerShell is not asked once nvidia-smi names one. A
  // plain script: the probe gives nvidia-smi 1.5 s, which the sanitized recording fake can miss on
  // a loaded machine, and then the program and the test driver would see different machines.
  write_script(kit_.bin() / "nvidia-smi", "#!/bin/sh\necho 'NVIDIA GeForce RTX 4090, 24564'\n");
  kit_.tool("xdg-open");
  env_.push_back(std::make_unique<ScopedEnv>("OSTRAVANE_SANDBOX", sandbox().string()));
  env_.push_back(std::make_unique<ScopedEnv>("OSTRAVANE_INSTALLERS_URL", feed_->base_url()));
  env_.push_back(std::make_unique<ScopedEnv>("OSTRAVANE_OFFLINE", std::nullopt));
  env_.push_back(std::make_unique<ScopedEnv>("OSTRAVANE_PAYLOAD_DIR", std::nullopt));
  env_.push_back(std::make_unique<ScopedEnv>("OSTRAVANE_AUTOPLAY", std::nullopt));
  env_.push_back(std::make_unique<ScopedEnv>("APPDIR", std::nullopt));
}

std::string file_sha256(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  return platform::sha256_hex(read_file(path));
}

fs::path Rig::models() const { return sandbox() / "localappdata/com.ostravane.duskharbor/models"; }
fs::path Rig::app_dir() const { return sandbox() / "localappdata/Duskharbor"; }
fs::path Rig::key_store_dir() const { return sandbox() / "localappdata/com.ostravane.duskharbor"; }

fs::path Rig::placed(const DemoArtifact& artifact) const {
  return (artifact.component == "duskharbor" ? app_dir() : models()) / artifact.file;
}

bool Rig::installed(const DemoArtifact& artifact) const { return file_sha256(placed(artifact)) == artifact.sha256; }

std::vector<std::string> Rig::installed_components() const {
  std::vector<std::string> out;
  for (const auto& a : feed_->artifacts()) {
    if (!out.empty() && out.back() == a.component) {
      if (!installed(a)) out.pop_back();
      continue;
    }
    if (installed(a)) out.push_back(a.component);
  }
  return out;
}

std::size_t Rig::gets_of(const std::string& file) const { return feed_->gets_of(file); }

fs::path Rig::cache() const { return sandbox() / "cache/Ostravane/installer/WIN"; }

Ran Rig::run(const std::vector<std::string>& args) { return run_under({}, args); }

Ran Rig::run_under(const std::vector<std::string>& wrapper, const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = DH_SETUP_EXE;
  spec.args = args;
  if (!wrapper.empty()) {
    spec.program = wrapper.front();
    spec.args.assign(wrapper.begin() + 1, wrapper.end());
    spec.args.push_back(DH_SETUP_EXE);
    spec.args.insert(spec.args.end(), args.begin(), args.end());
  }
  auto r = platform::run_process(spec, run_limit);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  if (!r) return {};
  return {static_cast<int>(r->code), r->out, r->err};
}

Ran Rig::run_on_terminal(const std::vector<std::string>& args, const std::string& input, bool tty_output) {
  Ran result;
  auto run = start_on_terminal(args, {.out = tty_output});
  if (!input.empty()) run->type(input);
  const auto status = run->wait(run_limit);
  if (!status) {
    ADD_FAILURE() << "the program did not end in time";
    return result;
  }
  result.out = tty_output ? run->shown() : run->out();
  result.out.erase(std::remove(result.out.begin(), result.out.end(), '\r'), result.out.end());
  result.err = run->err();
  result.code = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  return result;
}

std::unique_ptr<OnTerminal> Rig::start_on_terminal(const std::vector<std::string>& args, OnTerminal::Streams streams) {
  std::vector<std::string> argv{DH_SETUP_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<OnTerminal>(argv, streams);
}

OnTerminal::OnTerminal(const std::vector<std::string>& argv_text, Streams streams) {
  int slave = -1;
  if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed";
    return;
  }
  termios mode{};
  ::tcgetattr(slave, &mode);
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(slave, TCSANOW, &mode);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  std::vector<std::string> words = argv_text;
  std::vector<char*> argv;
  for (auto& a : words) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // A session of its own with the terminal as its controlling one: what is typed there (Ctrl-C)
    // reaches it as it would from a shell, every signal at its default.
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(streams.out ? slave : out_pipe[1], 1);
    ::dup2(streams.err ? slave : err_pipe[1], 2);
    ::close(master_);
    ::close(slave);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s <= SIGRTMAX; ++s) ::signal(s, SIG_DFL);
    if (!streams.cwd.empty() && ::chdir(streams.cwd.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  for (int fd : {master_, out_fd_, err_fd_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  EXPECT_GT(pid, 0) << "fork failed";
  pid_ = pid;
}

OnTerminal::~OnTerminal() {
  if (pid_ > 0 && !status_) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
  }
  for (int fd : {master_, out_fd_, err_fd_})
    if (fd >= 0) ::close(fd);
}

std::string OnTerminal::shown() const {
  std::string text = term_;
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

void OnTerminal::type(std::string_view keys) {
  if (master_ >= 0 && !keys.empty()) (void)!::write(master_, keys.data(), keys.size());
}

void OnTerminal::hang_up() {
  if (master_ < 0) return;
  ::close(master_);
  master_ = -1;
}

void OnTerminal::pump(int timeout_ms) {
  pollfd fds[3];
  nfds_t n = 0;
  for (int fd : {master_, out_fd_, err_fd_})
    if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
  ::poll(fds, n, timeout_ms);
  // At the end of a pipe, or once the terminal's last holder is gone, its descriptor is done.
  auto take = [](int& fd, std::string& into) {
    if (fd >= 0 && !drain(fd, into)) {
      ::close(fd);
      fd = -1;
    }
  };
  take(master_, term_);
  take(out_fd_, out_);
  take(err_fd_, err_);
  int status = 0;
  if (!status_ && pid_ > 0 && ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == pid_) {
    status_ = status;
    ended_at_ = std::chrono::steady_clock::now();
  }
}

bool OnTerminal::wait_for(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (shown().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || status_) return shown().find(text) != std::string::npos;
    pump(10);
  }
  return true;
}

void OnTerminal::read_for(std::chrono::milliseconds span) {
  const auto deadline = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < deadline) pump(10);
}

std::optional<int> OnTerminal::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_ && std::chrono::steady_clock::now() <= deadline) pump(10);
  if (!status_) return std::nullopt;
  // What the program wrote before it ended; a pipe that something it started still holds is
  // read no longer than this.
  const auto rest = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while ((out_fd_ >= 0 || err_fd_ >= 0) && std::chrono::steady_clock::now() < rest) pump(10);
  pump(0);
  return status_;
}

Started Rig::start(const std::vector<std::string>& args, const std::string& name) {
  Started run;
  run.out = root_ / (name + ".out");
  run.err = root_ / (name + ".err");
  std::vector<std::string> argv_text{DH_SETUP_EXE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // As from a shell: every signal at its default, none blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s <= SIGRTMAX; ++s) ::signal(s, SIG_DFL);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  for (int fd : {in, out, err}) ::close(fd);
  EXPECT_GT(pid, 0) << "fork failed";
  run.pid = pid;
  return run;
}

Started::Started(Started&& other) noexcept : pid(other.pid), out(std::move(other.out)), err(std::move(other.err)) {
  other.pid = -1;
}

Started::~Started() {
  if (pid <= 0) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
}

std::optional<int> Started::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = pid > 0 ? ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) : -1;
    if (got > 0) {
      pid = -1;
      return status;
    }
    if (got < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<fs::path> files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) out.push_back(it->path());
  return out;
}

std::uint64_t partial_bytes(const fs::path& dir) {
  std::uint64_t bytes = 0;
  std::error_code ec;
  for (const auto& f : files_under(dir))
    if (f.extension() == ".part") bytes += fs::file_size(f, ec);
  return bytes;
}

std::vector<std::string> partial_files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& f : files_under(dir))
    if (f.extension() == ".part" && fs::file_size(f, ec) > 0) out.push_back(f.stem().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool resumed_any(DemoFeed& feed, const std::vector<std::string>& files) {
  for (const auto& s : feed.server().served())
    if (s.method == "GET" && (s.status == 416 || (s.first && *s.first > 0)) &&
        std::find(files.begin(), files.end(), s.name) != files.end())
      return true;
  return false;
}

nlohmann::json boot_record() {
  platform::ProcessSpec spec;
  spec.program = DH_TESTDRIVE;
  spec.args = {"boot"};
  auto r = platform::run_process(spec, std::chrono::seconds(60));
  EXPECT_TRUE(r && r->code == 0);
  return r ? nlohmann::json::parse(r->out, nullptr, false) : nlohmann::json();
}

}  // namespace dh::test::e2e

#include "platform/stop_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/os_error.hpp"

namespace dh::platform {

namespace {

// SIGHUP: the terminal or the SSH session closed. It stops as the other two do, so that nothing
// that must not outlive the process (a task file with keys) is left behind.
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The handler's only work: one byte, the signal's number, for the watcher. Both ends are set
// before the handler is.
int wake_write = -1;

extern "C" void on_stop_signal(int signal) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signal);
  (void)!::write(wake_write, &b, 1);
  errno = saved;
}

void unblock(int signal) {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

// The transient files. Never released: the end may come while statics are torn down.
struct Transient {
  std::timed_mutex mutex;
  std::vector<std::string> paths;
};

Transient& transient() {
  static auto* t = new Transient;
  return *t;
}

// At the end: every transient file goes. The lock is kept, so that none is made after; a holder
// that does not let go within the bound (which only a hung file system could cause) is not
// waited for.
void remove_transient_files() {
  Transient& t = transient();
  if (!t.mutex.try_lock_for(std::chrono::milliseconds(250))) return;
  for (const auto& path : t.paths) ::unlink(path.c_str());
}

}  // namespace

Result<void> watch_stop_signals(std::function<void(int signal)> handler) {
  static std::atomic<bool> watching{false};
  if (watching.exchange(true)) return fail("the stop signals are watched already");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    watching = false;
    return fail(std::system_category().message(errno));
  }
  const int wake_read = fds[0];
  // The signals that get our handler: one the process was started with ignored stays ignored.
  std::vector<int> ours;
  for (int s : stop_signals) {
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ours.push_back(s);
  }
  try {
    std::thread([wake_read, ours, handler = std::move(handler)] {
      for (;;) {
        unsigned char b = 0;
        const ssize_t n = ::read(wake_read, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return;
        // A second signal while the clean-up runs ends the process at once; an ignored one is
        // still ignored.
        for (int s : ours) ::signal(s, SIG_DFL);
        handler(static_cast<int>(b));
      }
    }).detach();
  } catch (const std::system_error& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    watching = false;
    return fail(e.code().message());
  }
  wake_write = fds[1];
  for (int s : ours) {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // The other threads' calls go on undisturbed; the watcher acts.
    sa.sa_flags = SA_RESTART;
    ::sigaction(s, &sa, nullptr);
  }
  return {};
}

void end_by_signal_after(int signal, std::chrono::milliseconds limit) {
  // To this thread, which lets the signal through: its default action ends the whole process.
  unblock(signal);
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = signal;
  event._sigev_un._tid = ::gettid();
  timer_t timer{};
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return;
  const auto ms = std::max<long long>(1, limit.count());
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(ms / 1000);
  when.it_value.tv_nsec = static_cast<long>(ms % 1000 * 1'000'000);
  ::timer_settime(timer, 0, &when, nullptr);
}

void end_by_signal(int signal) {
  remove_transient_files();
  ::signal(signal, SIG_DFL);
  unblock(signal);
  ::raise(signal);
  std::_Exit(128 + signal);
}

void exit_now(int code) {
  remove_transient_files();
  std::fflush(nullptr);
  std::_Exit(code);
}

bool write_bounded(int fd, std::string_view text, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  while (!text.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool make_transient_file(const std::filesystem::path& path, const std::function<bool()>& make) {
  Transient& t = transient();
  std::lock_guard lock(t.mutex);
  if (!make()) return false;
  t.paths.push_back(path.string());
  return true;
}

Result<void> remove_transient_file(const std::filesystem::path& path) {
  Transient& t = transient();
  std::lock_guard lock(t.mutex);
  std::erase(t.paths, path.string());
  if (::unlink(path.c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace dh::platform

#include "platform/stop_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace dh::platform {

namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM};

// The handler's only work: one byte, the signal's number, for the watcher. Both ends are set
// before the handler is.
int wake_write = -1;

extern "C" void on_stop_signal(int signal) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signal);
  (void)!::write(wake_write, &b, 1);
  errno = saved;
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
  try {
    std::thread([wake_read, handler = std::move(handler)] {
      for (;;) {
        unsigned char b = 0;
        const ssize_t n = ::read(wake_read, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return;
        // A second signal while the clean-up runs ends the process at once.
        for (int s : stop_signals) ::signal(s, SIG_DFL);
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
  for (int s : stop_signals) {
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // The other threads' calls go on undisturbed; the watcher acts.
    sa.sa_flags = SA_RESTART;
    ::sigaction(s, &sa, nullptr);
  }
  return {};
}

void end_by_signal(int signal) {
  std::fflush(nullptr);
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);
}

void exit_now(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace dh::platform

/*
 * Thin wrappers over POSIX calls on descriptors 0, 1 and 2 and on SIGPIPE. They keep no state of
 * their own, so each query asks the system afresh.
 */
#include "platform/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace dh::platform {

void ensure_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only EBADF means the number is closed.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this one: the lower ones are open by now.
    int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // Covers open() returning another number, for instance when another thread took this one
    // first.
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool stdin_hung_up() {
  // The zero timeout makes poll return at once, and POLLHUP is reported whether or not it is
  // requested.
  pollfd p{STDIN_FILENO, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

std::optional<TerminalSize> stdout_terminal_size() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return TerminalSize{size.ws_col, size.ws_row};
}

}  // namespace dh::platform

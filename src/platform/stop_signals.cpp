#include "platform/stop_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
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

const std::vector<int>& stop_signal_list() {
  static const auto* list = [] {
    auto* l = new std::vector<int>{SIGHUP,  SIGINT,  SIGQUIT, SIGTRAP,   SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                                   SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
    // The real-time signals the C library leaves to programs (it keeps the first few for itself).
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) l->push_back(s);
    return l;
  }();
  return *list;
}

// ---- Transient files ----
// A list that the signal handler walks: nodes are only ever added, at the head, each with its
// path set before it is published and never changed after; a removed file's node is disarmed,
// never freed or reused, so a handler never reads a path that is being written. Everything the
// handler touches is a lock-free atomic or immutable.
struct TransientNode {
  std::string path;
  TransientNode* next = nullptr;
  std::atomic<bool> armed{true};
};

std::atomic<TransientNode*> transient_head{nullptr};
// Set once the process has begun to end: no transient file is made from then on.
std::atomic<bool> ending{false};
static_assert(std::atomic<TransientNode*>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Adding and removing among the threads of the program. Never released.
std::mutex& transient_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

// Async-signal-safe: the stop handler's first work, and the end's.
void remove_transient_files() {
  ending.store(true);
  for (TransientNode* n = transient_head.load(); n != nullptr; n = n->next)
    if (n->armed.load()) ::unlink(n->path.c_str());
}

// The handler's work: the transient files go at once, then one byte, the signal's number, for the
// watcher. Both ends of the pipe are set before the handler is.
int wake_write = -1;

extern "C" void on_stop_signal(int signal) {
  const int saved = errno;
  remove_transient_files();
  const unsigned char b = static_cast<unsigned char>(signal);
  // Never waits: the watcher needs one byte, and a flood of signals must not hold a thread here.
  (void)!::write(wake_write, &b, 1);
  errno = saved;
}

// The actions of the libraries whose signals are shared, by number; set before the shared handler.
struct sigaction library_actions[_NSIG];

extern "C" void on_shared_signal(int signal, siginfo_t* info, void* context) {
  // The library's own: sent by a thread of this process to one of its threads.
  if (info != nullptr && info->si_code == SI_TKILL && info->si_pid == ::getpid()) {
    const struct sigaction& library = library_actions[signal];
    if ((library.sa_flags & SA_SIGINFO) != 0) {
      library.sa_sigaction(signal, info, context);
    } else if (library.sa_handler != SIG_DFL && library.sa_handler != SIG_IGN) {
      library.sa_handler(signal);
    }
    return;
  }
  on_stop_signal(signal);
}

void unblock(int signal) {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

}  // namespace

std::span<const int> stop_signals() { return stop_signal_list(); }

Result<void> watch_stop_signals(std::function<void(int signal)> handler, std::span<const int> left_alone) {
  static std::atomic<bool> watching{false};
  if (watching.exchange(true)) return fail("the stop signals are watched already");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    watching = false;
    return fail(std::system_category().message(errno));
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  const int wake_read = fds[0];
  // The signals that get our handler: those at their default action. One the process was started
  // with ignored stays ignored; one that a library handles already stays with it.
  std::vector<int> ours;
  for (int s : stop_signal_list()) {
    if (std::find(left_alone.begin(), left_alone.end(), s) != left_alone.end()) continue;
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL) ours.push_back(s);
  }
  try {
    std::thread([wake_read, ours, handler = std::move(handler)] {
      for (;;) {
        unsigned char b = 0;
        const ssize_t n = ::read(wake_read, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return;
        // The transient files are gone by now (the handler removed them before it wrote the
        // byte): a further signal while the clean-up runs ends the process at once. An ignored
        // one is still ignored.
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
    // While one handler removes the files, the other stop signals wait for it on this thread.
    sigemptyset(&sa.sa_mask);
    for (int o : ours) sigaddset(&sa.sa_mask, o);
    // The other threads' calls go on undisturbed; the watcher acts.
    sa.sa_flags = SA_RESTART;
    ::sigaction(s, &sa, nullptr);
  }
  return {};
}

void share_stop_signal(int signal) {
  if (wake_write < 0 || signal <= 0 || signal >= _NSIG) return;
  struct sigaction library {};
  if (::sigaction(signal, nullptr, &library) != 0) return;
  if ((library.sa_flags & SA_SIGINFO) == 0 && library.sa_handler == SIG_IGN) return;
  library_actions[signal] = library;
  struct sigaction sa = library;
  sa.sa_sigaction = on_shared_signal;
  sa.sa_flags = (library.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
  ::sigaction(signal, &sa, nullptr);
}

void forbid_core_files() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_CORE, &limit) != 0) return;
  limit.rlim_cur = 0;
  (void)::setrlimit(RLIMIT_CORE, &limit);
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

std::expected<void, OsError> make_transient_file(const std::filesystem::path& path,
                                                 const std::function<std::expected<void, OsError>()>& make) {
  const OsError stopping{error_stopping, "the program is ending"};
  std::lock_guard lock(transient_mutex());
  if (ending.load()) return std::unexpected(stopping);
  // Kept before it is made: a stop from here on removes it, also one that comes while it is made.
  auto* node = new TransientNode{path.string(), transient_head.load()};
  transient_head.store(node);
  if (ending.load()) {
    node->armed = false;
    return std::unexpected(stopping);
  }
  auto made = make();
  if (!made) {
    node->armed = false;
    return made;
  }
  // A stop that began while the file was made may have removed the name before it existed.
  if (ending.load()) {
    ::unlink(node->path.c_str());
    node->armed = false;
    return std::unexpected(stopping);
  }
  return {};
}

Result<void> remove_transient_file(const std::filesystem::path& path) {
  std::lock_guard lock(transient_mutex());
  const std::string name = path.string();
  const int removed = ::unlink(name.c_str());
  const int error = errno;
  for (TransientNode* n = transient_head.load(); n != nullptr; n = n->next)
    if (n->path == name) n->armed = false;
  if (removed != 0) return fail(os_error_text(error));
  return {};
}

}  // namespace dh::platform

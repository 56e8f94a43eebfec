// How the process ends: transient files removed on every quick road out, a hung clean-up ended
// by its signal, and writes to a descriptor that takes nothing given up.
#include "platform/stop_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dh::test::ScratchDir;

bool make(const fs::path& path) {
  return dh::platform::make_transient_file(path, [&] { return dh::platform::create_exclusive_file(path, "keys", 0600); })
      .has_value();
}

TEST(StopSignals, TransientFilesGoWithTheProcessWhicheverWayItEndsAtOnce) {
  ScratchDir box;
  const fs::path kept = box / "task.json", removed = box / "done.json";
  // Made by the process, gone after its end.
  EXPECT_EXIT(
      {
        make(kept);
        dh::platform::exit_now(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EXIT(
      {
        make(kept);
        dh::platform::end_by_signal(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_FALSE(fs::exists(kept));

  // One its owner removed is forgotten: a file of that name made later by someone else stays.
  EXPECT_EXIT(
      {
        make(removed);
        if (!dh::platform::remove_transient_file(removed) || fs::exists(removed)) std::_Exit(3);
        (void)dh::platform::write_new_file(removed, "another's", 0600);
        dh::platform::exit_now(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::exists(removed));

  // A file that could not be made is not kept.
  auto refused = dh::platform::make_transient_file(box / "never", [] {
    return std::expected<void, dh::platform::OsError>(std::unexpect, dh::platform::os_error(EACCES));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EACCES);
}

// Every signal whose default ends the process, but those of the program's own faults, is a stop
// signal: SIGQUIT (Ctrl-\\), SIGUSR1, SIGPWR, the real-time ones ... as SIGINT, SIGTERM and SIGHUP.
TEST(StopSignals, EverySignalThatWouldEndTheProcessIsAStopSignal) {
  std::vector<int> expected{SIGHUP,  SIGINT,  SIGQUIT,   SIGTRAP, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                            SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) expected.push_back(s);
  const auto got = dh::platform::stop_signals();
  EXPECT_EQ(std::vector<int>(got.begin(), got.end()), expected);
}

// Each stop signal reaches the handler, and the transient files are gone before the handler runs
// (it finds none); a signal the process was started with ignored stays ignored, also once the
// clean-up of another has begun.
TEST(StopSignals, EachStopSignalEndsThroughTheCleanUpAndAnIgnoredOneStaysIgnored) {
  ScratchDir box;
  static fs::path kept;
  kept = box / "task.json";
  for (const int signal : dh::platform::stop_signals()) {
    SCOPED_TRACE(signal);
    EXPECT_EXIT(
        {
          ::signal(signal, SIG_DFL);
          make(kept);
          if (!dh::platform::watch_stop_signals([](int s) {
                if (fs::exists(kept)) std::_Exit(4);
                dh::platform::end_by_signal(s);
              }))
            std::_Exit(3);
          ::raise(signal);
          std::this_thread::sleep_for(60s);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(signal), "");
    EXPECT_FALSE(fs::exists(kept));
  }
  static int ignored = 0;
  for (const int signal : {SIGINT, SIGHUP, SIGQUIT, SIGUSR1}) {
    SCOPED_TRACE(signal);
    ignored = signal;
    EXPECT_EXIT(
        {
          ::signal(ignored, SIG_IGN);
          ::signal(SIGTERM, SIG_DFL);
          if (!dh::platform::watch_stop_signals([](int s) {
                ::raise(ignored);
                dh::platform::end_by_signal(s);
              }))
            std::_Exit(3);
          ::raise(SIGTERM);
          std::this_thread::sleep_for(60s);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
  }
}

// A second stop signal while the first one's clean-up still runs (a closed terminal sends two) may
// end the process at once, but never before the transient files are gone; none is made after the
// first.
TEST(StopSignals, ASecondSignalDuringTheCleanUpEndsTheProcessOnlyOnceTheFilesAreGone) {
  ScratchDir box;
  static fs::path kept, late;
  kept = box / "task.json";
  late = box / "late.json";
  static std::atomic<bool> begun{false};
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        make(kept);
        // A clean-up that takes its time, as one that waits for the terminal does.
        if (!dh::platform::watch_stop_signals([](int s) {
              begun = true;
              std::this_thread::sleep_for(60s);
              dh::platform::end_by_signal(s);
            }))
          std::_Exit(3);
        ::raise(SIGHUP);
        if (make(late)) std::_Exit(4);
        while (!begun) std::this_thread::yield();
        ::raise(SIGINT);
        std::this_thread::sleep_for(60s);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(late));
}

// A signal that a library took for its own (the web view's script engine stops its threads with
// SIGUSR1): the library's own, sent from one thread of the process to another, still reach its
// handler and stop nothing; one sent from outside is a stop.
TEST(StopSignals, ASharedSignalStillReachesItsLibraryAndFromOutsideIsAStop) {
  ScratchDir box;
  static fs::path kept;
  kept = box / "task.json";
  static std::atomic<int> library_got{0};
  EXPECT_EXIT(
      {
        ::signal(SIGUSR1, SIG_DFL);
        make(kept);
        const int left_alone[] = {SIGUSR1};
        if (!dh::platform::watch_stop_signals([](int s) { dh::platform::end_by_signal(s); }, left_alone))
          std::_Exit(3);
        struct sigaction library {};
        library.sa_sigaction = [](int, siginfo_t*, void*) { ++library_got; };
        library.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&library.sa_mask);
        ::sigaction(SIGUSR1, &library, nullptr);
        dh::platform::share_stop_signal(SIGUSR1);
        std::thread([] { ::pthread_kill(::pthread_self(), SIGUSR1); }).join();
        ::pthread_kill(::pthread_self(), SIGUSR1);
        if (library_got != 2 || !fs::exists(kept)) std::_Exit(4);
        // From outside: another process's kill.
        const std::string me = std::to_string(::getpid());
        if (std::system(("kill -USR1 " + me).c_str()) != 0) std::_Exit(5);
        std::this_thread::sleep_for(60s);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGUSR1), "");
  EXPECT_FALSE(fs::exists(kept));
}

TEST(StopSignals, AHungCleanUpIsEndedByItsSignal) {
  EXPECT_EXIT(
      {
        ::signal(SIGINT, SIG_DFL);
        dh::platform::end_by_signal_after(SIGINT, 100ms);
        std::this_thread::sleep_for(60s);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST(StopSignals, ABoundedWriteGivesUpOnADescriptorThatTakesNothing) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string text = "\n  Stopped.\n";
  EXPECT_TRUE(dh::platform::write_bounded(fds[1], text, 1s));
  std::string got(text.size(), '\0');
  ASSERT_EQ(::read(fds[0], got.data(), got.size()), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(got, text);

  // A pipe nobody reads, full to the brim.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  const std::string block(4096, 'x');
  while (::write(fds[1], block.data(), block.size()) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) & ~O_NONBLOCK);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(dh::platform::write_bounded(fds[1], text, 200ms));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace

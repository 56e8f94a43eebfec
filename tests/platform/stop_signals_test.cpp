// How the process ends: transient files removed on every quick road out, a hung clean-up ended
// by its signal, and writes to a descriptor that takes nothing given up.
#include "platform/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/files.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dh::test::ScratchDir;

bool make(const fs::path& path) {
  return dh::platform::make_transient_file(path, [&] { return dh::platform::replace_file(path, "keys").has_value(); });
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
        (void)dh::platform::replace_file(removed, "another's");
        dh::platform::exit_now(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::exists(removed));

  // A file that could not be made is not kept.
  EXPECT_FALSE(dh::platform::make_transient_file(box / "never", [] { return false; }));
}

// SIGINT, SIGTERM and SIGHUP (a closed terminal) each reach the handler, whose end removes the
// transient files; a signal the process was started with ignored stays ignored, also once the
// clean-up of another has begun.
TEST(StopSignals, EachStopSignalEndsThroughTheCleanUpAndAnIgnoredOneStaysIgnored) {
  ScratchDir box;
  const fs::path kept = box / "task.json";
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    EXPECT_EXIT(
        {
          ::signal(signal, SIG_DFL);
          make(kept);
          if (!dh::platform::watch_stop_signals([](int s) { dh::platform::end_by_signal(s); })) std::_Exit(3);
          ::raise(signal);
          std::this_thread::sleep_for(60s);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(signal), "");
    EXPECT_FALSE(fs::exists(kept));
  }
  static int ignored = 0;
  for (const int signal : {SIGINT, SIGHUP}) {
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

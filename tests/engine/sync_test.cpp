#include "engine/sync.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

TEST(CancellableSleep, RunsItsCourseOrEndsAtTheFlag) {
  std::atomic<bool> flag{false};
  auto t0 = clock_type::now();
  EXPECT_TRUE(dh::sleep_for(30ms, flag));
  EXPECT_GE(clock_type::now() - t0, 30ms);

  auto raise = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(30ms);
    flag = true;
  });
  t0 = clock_type::now();
  EXPECT_FALSE(dh::sleep_for(10s, flag));
  EXPECT_LT(clock_type::now() - t0, 2s);
  EXPECT_FALSE(dh::sleep_for(10s, flag));  // already raised: no wait at all
}

TEST(CancellableSleep, StopTokenWakesAtOnce) {
  std::stop_source src;
  EXPECT_TRUE(dh::sleep_for(20ms, src.get_token()));
  std::jthread stopper([&] {
    std::this_thread::sleep_for(30ms);
    src.request_stop();
  });
  auto t0 = clock_type::now();
  EXPECT_FALSE(dh::sleep_for(10s, src.get_token()));
  EXPECT_LT(clock_type::now() - t0, 2s);
}

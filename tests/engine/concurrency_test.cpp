/*
 * Runs the engine's lock, wait and task primitives against real threads, with short sleeps to make
 * the interesting interleavings happen. Each test builds its own objects, starts helper threads
 * that change, stop or close them, and checks both the result and, where it matters, the time
 * taken. Waits without a time limit hang the test if the expected wake-up never comes. Threads
 * capture locals by reference, so those locals are declared before the threads and the joins
 * happen before they go away.
 */
#include "engine/concurrency.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using dh::Guarded;
using dh::LockRank;
using dh::Semaphore;
using dh::TaskRegistry;
using dh::WaitStatus;
using dh::Watch;

namespace {

using Clock = std::chrono::steady_clock;

auto elapsed_since(Clock::time_point t0) { return Clock::now() - t0; }

}  // namespace

TEST(Guarded, RanksInOrderNestAndBreachesStopTheProgram) {
  Guarded<int> rates(LockRank::rates, 1);
  Guarded<int, std::shared_mutex> manifest(LockRank::manifest, 2);
  Guarded<int> core(LockRank::core, 3);
  Guarded<int> leaf(LockRank::leaf, 4);

  // Locks are taken rates, manifest, core, and each level adds its value on the way out: 3, then 2
  // + 3 = 5, then 1 + 5 = 6.
  int sum = rates.with([&](int& r) {
    return r + manifest.read([&](const int& m) { return m + core.with([](int& c) { return c; }); });
  });
  EXPECT_EQ(sum, 6);
  EXPECT_FALSE(dh::lock_check::any_held());

  // A death test runs its statement in a child process, so the locks taken there are never held in
  // this one and the same objects serve the next check.
  EXPECT_DEATH(core.with([&](int&) { return manifest.read([](const int& m) { return m; }); }), "out of order");
  EXPECT_DEATH(leaf.with([&](int&) { return core.with([](int& c) { return c; }); }), "leaf");
  // Taking the same lock again would deadlock on a plain mutex, so the rank check has to fire
  // before the lock blocks.
  EXPECT_DEATH(rates.with([&](int&) { return rates.with([](int& c) { return c; }); }), "out of order");
  // Waiting while an engine lock is held would stall every other user of that lock.
  Watch<bool> gate(false);
  // The 1ms limit ends the wait if the check is ever lost, so the test then fails instead of
  // hanging.
  EXPECT_DEATH(core.with([&](int&) { gate.wait_until([](bool v) { return v; }, {}, 1ms); }), "while holding");
  // A throw inside a locked section ends the program rather than leaving the value half-updated.
  EXPECT_DEATH(core.with([](int&) -> int { throw std::runtime_error("boom"); }), "");
}

TEST(Watch, WaitersWakeOnChangeCloseStopAndTimeout) {
  Watch<int> w(0);
  std::jthread setter([&] {
    std::this_thread::sleep_for(20ms);
    // This wakes nobody for good: 1 does not satisfy x >= 5, so the waiter must test its condition
    // again and go on waiting for the 5.
    w.set(1);
    std::this_thread::sleep_for(20ms);
    w.set(5);
  });
  auto [st, v] = w.wait_until([](int x) { return x >= 5; });
  EXPECT_EQ(st, WaitStatus::ready);
  EXPECT_EQ(v, 5);
  // Both sets must have returned before the version is read below, or a late change could end the
  // wait that is expected to time out.
  setter.join();

  // A condition that already holds returns at once, even on a closed watch.
  auto seen = w.version();
  EXPECT_EQ(w.wait_changed(seen, {}, 10ms), WaitStatus::timed_out);
  auto t0 = Clock::now();
  EXPECT_EQ(w.wait_until([](int x) { return x > 100; }, {}, 30ms).first, WaitStatus::timed_out);
  EXPECT_GE(elapsed_since(t0), 30ms);

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_EQ(w.wait_until([](int x) { return x > 100; }, stop.get_token()).first, WaitStatus::stopped);

  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    w.close();
  });
  auto [cst, cv] = w.wait_until([](int x) { return x > 100; });
  EXPECT_EQ(cst, WaitStatus::closed);
  EXPECT_EQ(cv, 5);
  // A closed watch refuses the value and keeps the 5.
  EXPECT_FALSE(w.set(7));
  EXPECT_EQ(w.get(), 5);
  EXPECT_EQ(w.wait_until([](int x) { return x == 5; }).first, WaitStatus::ready);
  EXPECT_EQ(w.wait_changed(seen), WaitStatus::closed);
}

TEST(Semaphore, NeverLendsMoreThanItsPermits) {
  Semaphore sem(2);
  std::atomic<int> inside{0}, most{0};
  {
    // The vector's end joins the workers, so the counts below are read after every permit is back.
    std::vector<std::jthread> workers;
    for (int i = 0; i < 6; ++i) {
      workers.emplace_back([&] {
        auto permit = sem.acquire();
        ASSERT_TRUE(permit.has_value());
        int now = ++inside;
        int prev = most.load();
        // Raises the maximum without losing a concurrent update: a failed exchange reloads prev.
        // With now = 2 and prev = 1, if another worker stores 2 first, prev becomes 2 and the loop
        // ends.
        while (now > prev && !most.compare_exchange_weak(prev, now)) {
        }
        std::this_thread::sleep_for(15ms);
        // Counted down before the permit goes out of scope, so inside never exceeds the permits
        // lent.
        --inside;
      });
    }
  }
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(sem.available(), 2u);

  // Moving a permit keeps one permit; releasing twice returns it once.
  auto a = sem.try_acquire();
  ASSERT_TRUE(a);
  Semaphore::Permit moved = std::move(*a);
  EXPECT_EQ(sem.available(), 1u);
  moved.release();
  moved.release();
  // The optional still holds the moved-from permit; destroying it must not give back a third.
  a.reset();
  EXPECT_EQ(sem.available(), 2u);
}

TEST(Semaphore, WaitersEndOnCloseCancelFlagAndStop) {
  Semaphore sem(1);
  // Takes the only permit, so each acquire below has to wait until something other than a permit
  // ends it.
  auto held = sem.acquire();
  ASSERT_TRUE(held);

  std::atomic<bool> cancel{false};
  std::jthread flagger([&] {
    std::this_thread::sleep_for(20ms);
    cancel = true;
  });
  // The flag is set without any notification, so the waiting acquire has to notice it by itself.
  auto r = sem.acquire({}, &cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  r = sem.acquire(stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");

  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    sem.close();
  });
  r = sem.acquire();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "semaphore closed");
  EXPECT_FALSE(sem.try_acquire());
  held->release();  // a permit held across the close is still given back safely
}

TEST(TaskRegistry, ShutdownStopsJoinsAndRefusesNewTasks) {
  TaskRegistry tasks;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tasks.spawn("waiter", [&](std::stop_token st) {
      // Nobody else can reach this watch, so only the stop token ends the wait.
      Watch<bool> never(false);
      never.wait_until([](bool v) { return v; }, st);
      ++ended;
    }));
  }
  // Finished tasks are reaped on the next spawn.
  ASSERT_TRUE(tasks.spawn("quick", [&](std::stop_token) { ++ended; }));
  while (ended.load() < 1) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(tasks.spawn("quick", [&](std::stop_token) { ++ended; }));
  while (tasks.running() > 3) std::this_thread::sleep_for(1ms);

  auto t0 = Clock::now();
  EXPECT_TRUE(tasks.shutdown(5s).empty());
  EXPECT_LT(elapsed_since(t0), 2500ms);  // stopped, not timed out
  // Three waiters and two quick tasks: each ran to its end before shutdown returned.
  EXPECT_EQ(ended.load(), 5);
  EXPECT_EQ(tasks.running(), 0u);
  EXPECT_TRUE(tasks.stopping());
  bool ran = false;
  EXPECT_FALSE(tasks.spawn("late", [&](std::stop_token) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(TaskRegistry, StragglerIsDetachedAfterTheBound) {
  // Shared and captured by value, because the detached thread outlives the registry's block.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    TaskRegistry tasks;
    tasks.spawn("stubborn", [release, finished](std::stop_token) {
      while (!release->load()) std::this_thread::sleep_for(1ms);  // ignores its stop token
      finished->store(true);
    });
    auto t0 = Clock::now();
    auto stragglers = tasks.shutdown(50ms);
    EXPECT_GE(elapsed_since(t0), 50ms);
    EXPECT_LT(elapsed_since(t0), 1s);
    EXPECT_EQ(stragglers, std::vector<std::string>{"stubborn"});
  }
  // The detached task still runs on what it owns after the registry is gone.
  release->store(true);
  while (!finished->load()) std::this_thread::sleep_for(1ms);
}

TEST(TaskRegistry, ShutdownFromInsideATaskDoesNotWaitForItself) {
  auto tasks = std::make_shared<TaskRegistry>();
  std::latch done(1);
  // Filled beforehand, so an empty list at the end can only come from shutdown.
  std::vector<std::string> stragglers{"unset"};
  tasks->spawn("closer", [&, tasks](std::stop_token) {
    auto t0 = Clock::now();
    // If the task waited for itself, this would use up the 5s and miss the limit below.
    stragglers = tasks->shutdown(5s);
    EXPECT_LT(elapsed_since(t0), 2500ms);
    done.count_down();
  });
  // Orders the task's write of stragglers before the read that follows.
  done.wait();
  EXPECT_TRUE(stragglers.empty());
}

/*
 * Runs the configuration store, the countdown timers and a scaled process clock from several
 * threads at once. Each test prepares the state its threads share, starts them, joins them all and
 * then checks the totals. That state is process-wide, so the order matters: reset or initialise
 * before the first thread, and take the scaled clock out again after the last.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/config.h"
#include "common/timers.h"
#include "support/test_root.h"

namespace {

// Several threads save their own blocks at first start; every block must survive whole.
TEST(ConfigConcurrency, ParallelUpdatesAndSavesKeepEveryBlock) {
  testsupport::TempRoot root;
  ZANTHCFG_ResetForTest();
  const uint16_t ids[] = {1, 2, 3, 6, 7, 8};
  std::vector<std::thread> threads;
  for (uint16_t id : ids) {
    threads.emplace_back([id] {
      std::vector<uint8_t> b(ZANTHCFG_BlockSize(id));
      for (int i = 0; i < 20; ++i) {
        // The high half of the byte names the block, the low half the round: block 3 in round 19
        // is filled with 3 * 16 + 3 = 51.
        std::memset(b.data(), id * 16 + i % 16, b.size());
        ZANTHCFG_UpdateSubData(id, b.data(), b.size(), 1);
        std::vector<uint8_t> back(b.size());
        ZANTHCFG_GetSubData(id, back.data(), back.size(), nullptr);
        // Holds because no other thread writes this block.
        EXPECT_EQ(back, b);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Reset and load again, so the comparison is with what was saved, not with what the threads left
  // in memory.
  ZANTHCFG_ResetForTest();
  ASSERT_EQ(ZANTHCFG_LoadConfig(1), 0);
  for (uint16_t id : ids) {
    std::vector<uint8_t> b(ZANTHCFG_BlockSize(id));
    ZANTHCFG_GetSubData(id, b.data(), b.size(), nullptr);
    EXPECT_EQ(b, std::vector<uint8_t>(b.size(), static_cast<uint8_t>(id * 16 + 19 % 16))) << "block " << id;
  }
  ZANTHCFG_ResetForTest();
}

TEST(TimerConcurrency, RequestReleaseAndPollingFromManyThreads) {
  TIMER_Init();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        uint16_t idx = TIMER_Request();
        // With no timer free the round is skipped, which does not count as a failure.
        if (idx == TIMER_NONE) continue;
        TIMER_Set(idx, 100000);
        if (TIMER_Get(idx) == 0) failures++;
        TIMER_Release(idx);
        // Timer 4 is shared by all eight threads on purpose, so its value is not checked.
        TIMER_Set(4, 10);
        TIMER_Get(4);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// A scaled clock installed at start-up is read, and waited on, by every thread: the loops'
// grids and timed waits, a producer waking a consumer, countdowns polled meanwhile.
TEST(ClockConcurrency, ThreadsWaitAndReadOnAScaledClock) {
  zclock::ScaledClock fast(25);
  zclock::Install(&fast);
  TIMER_Init();
  std::mutex m;
  std::condition_variable cv;
  int produced = 0, consumed = 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // a loop on a fixed grid
    zclock::Grid grid;
    for (int i = 0; i < 50; ++i) {
      TIMER_Set(3, 100);
      grid.Advance(std::chrono::milliseconds(20), std::chrono::milliseconds(20));
      grid.SleepUntilDeadline();
    }
  });
  threads.emplace_back([&] {  // a producer
    for (int i = 0; i < 50; ++i) {
      zclock::SleepFor(std::chrono::milliseconds(10));
      std::lock_guard lock(m);
      ++produced;
      cv.notify_all();
    }
    // Set without the mutex, so the consumer can miss this wake-up; its 50 ms bound lets it see
    // the flag anyway.
    stop.store(true);
    cv.notify_all();
  });
  threads.emplace_back([&] {  // a consumer waiting for work with a bound
    std::unique_lock lock(m);
    // Continues after the stop until nothing is left; one pass may take several items at once.
    while (!stop.load() || consumed < produced) {
      zclock::WaitFor(cv, lock, std::chrono::milliseconds(50), [&] { return consumed < produced || stop.load(); });
      consumed = produced;
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      TIMER_Get(3);
      zclock::MonotonicMs();
      zclock::Wall();
      zclock::SleepFor(std::chrono::milliseconds(5));
    }
  });
  for (auto& t : threads) t.join();
  // After the joins, as the installed clock lives on this test's stack.
  zclock::Install(nullptr);
  EXPECT_EQ(consumed, 50);
}

}  // namespace

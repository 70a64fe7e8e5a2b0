// The clock seam under a time scale: scaled clocks and the waits that shrink with them.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/timers.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

int64_t Ns(const timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

int64_t RealMonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Ns(ts);
}

int64_t RealWallNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Ns(ts);
}

// Installs a scaled clock for one test.
class ScaledTest : public ::testing::Test {
 protected:
  void Use(double scale) {
    auto next = std::make_unique<zclock::ScaledClock>(scale);
    zclock::Install(next.get());
    clock_ = std::move(next);
  }
  void TearDown() override { zclock::Install(nullptr); }
  std::unique_ptr<zclock::ScaledClock> clock_;
};

TEST_F(ScaledTest, BothClocksStartAtTheRealReadingsAndThenRunScaleTimesFaster) {
  const int64_t realMono = RealMonoNs(), realWall = RealWallNs();
  Use(20);
  const int64_t mono0 = Ns(zclock::Monotonic()), wall0 = Ns(zclock::Wall());
  EXPECT_NEAR(static_cast<double>(mono0 - realMono), 0.0, 50e6);
  EXPECT_NEAR(static_cast<double>(wall0 - realWall), 0.0, 50e6);

  const int64_t realStart = RealMonoNs();
  std::this_thread::sleep_for(50ms);
  const int64_t realSpan = RealMonoNs() - realStart;
  const int64_t monoSpan = Ns(zclock::Monotonic()) - mono0;
  const int64_t wallSpan = Ns(zclock::Wall()) - wall0;
  // Twenty times the real span, give or take the readings' own spacing.
  EXPECT_GE(monoSpan, 20 * 50'000'000);
  EXPECT_NEAR(static_cast<double>(monoSpan), 20.0 * static_cast<double>(realSpan), 20.0 * 5e6);
  EXPECT_NEAR(static_cast<double>(wallSpan), static_cast<double>(monoSpan), 20.0 * 5e6);
  EXPECT_GE(zclock::MonotonicMs(), mono0 / 1000000 + 1000);
}

TEST_F(ScaledTest, WaitsAreTheSpanDividedByTheScale) {
  const struct {
    double scale;
    std::chrono::nanoseconds span, real;
  } kCases[] = {
      {1, 100ms, 100ms}, {10, 100ms, 10ms}, {25, 20ms, 800us}, {50, 1s, 20ms}, {2.5, 1ms, 400us}, {10, -5ms, 0ms},
  };
  for (const auto& c : kCases) {
    Use(c.scale);
    EXPECT_EQ(zclock::Scale(), c.scale);
    EXPECT_EQ(zclock::ToReal(c.span), c.real) << c.scale;
  }
  // The real clocks and a fake clock wait in real time.
  zclock::Install(nullptr);
  EXPECT_EQ(zclock::ToReal(100ms), 100ms);
  zclock::ScopedFakeClock fake;
  EXPECT_EQ(zclock::Scale(), 1.0);
  EXPECT_EQ(zclock::ToReal(100ms), 100ms);
}

TEST_F(ScaledTest, ANonsenseScaleRunsInRealTime) {
  for (double bad : {0.0, -3.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(zclock::ScaledClock(bad).Scale(), 1.0);
}

// A sleep or a timed wait of one span of process time: the process clock moves at least that
// span, and the real time it takes is a small part of it.
TEST_F(ScaledTest, SleepsAndTimedWaitsTakeTheirSpanOfProcessTime) {
  Use(25);
  std::mutex m;
  std::condition_variable cv;
  const struct {
    const char* what;
    void (*wait)(std::mutex&, std::condition_variable&);
  } kWaits[] = {
      {"SleepFor", [](std::mutex&, std::condition_variable&) { zclock::SleepFor(500ms); }},
      {"WaitFor", [](std::mutex& mu, std::condition_variable& c) {
         std::unique_lock lock(mu);
         EXPECT_FALSE(zclock::WaitFor(c, lock, 500ms));
       }},
      {"WaitFor with a predicate", [](std::mutex& mu, std::condition_variable& c) {
         std::unique_lock lock(mu);
         EXPECT_FALSE(zclock::WaitFor(c, lock, 500ms, [] { return false; }));
       }},
      {"UTIL_Conditional_TimedWait", [](std::mutex& mu, std::condition_variable& c) {
         std::unique_lock lock(mu);
         EXPECT_EQ(UTIL_Conditional_TimedWait(c, lock, UTIL_MStoTS(500)), ETIMEDOUT);
       }},
  };
  for (const auto& w : kWaits) {
    SCOPED_TRACE(w.what);
    const int64_t processStart = zclock::MonotonicMs();
    const auto realStart = Steady::now();
    w.wait(m, cv);
    const auto real = Steady::now() - realStart;
    EXPECT_GE(zclock::MonotonicMs() - processStart, 500);
    EXPECT_GE(real, 19ms);
    EXPECT_LT(real, 250ms);  // without the scale it would be 500 ms
  }
}

TEST_F(ScaledTest, APredicateWaitEndsAsSoonAsItHolds) {
  Use(10);
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    std::lock_guard lock(m);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  EXPECT_TRUE(zclock::WaitFor(cv, lock, 1h, [&] { return ready; }));
  lock.unlock();
  t.join();
}

TEST_F(ScaledTest, CountdownTimersRunOnTheScaledClock) {
  Use(50);
  TIMER_Init();
  TIMER_Set(1, 1000);
  EXPECT_GT(TIMER_Get(1), 900u);
  zclock::SleepFor(1100ms);  // 22 ms of real time
  EXPECT_EQ(TIMER_Get(1), 0u);
}

// The grid keeps whole periods of process time after its origin: passes that take part of a
// period do not push the later ones back.
TEST_F(ScaledTest, GridPassesKeepTheirPeriodWithoutDrift) {
  Use(5);
  zclock::Grid grid;
  const int64_t start = Ns(zclock::Monotonic());
  for (int pass = 0; pass < 25; ++pass) {
    zclock::SleepFor(15ms);  // the pass's own work
    grid.Advance(20ms, 20ms);
    grid.SleepUntilDeadline();
  }
  const double ms = static_cast<double>(Ns(zclock::Monotonic()) - start) / 1e6;
  EXPECT_GE(ms, 500.0);
  // 35 ms per pass (work after the sleep) would give 875; the margin leaves room for a busy
  // machine's scheduling (60 ms of real time at this scale).
  EXPECT_LT(ms, 800.0);
}

TEST_F(ScaledTest, GridStartsAgainAfterAStall) {
  Use(10);
  zclock::Grid grid;
  zclock::SleepFor(100ms);  // five periods late
  auto before = Steady::now();
  grid.Advance(20ms, 3ms);
  // 3 ms of process time from now (0.3 ms of real time), not a burst of late passes.
  EXPECT_GE(grid.Deadline() - before, 300us);
  EXPECT_LE(grid.Deadline() - Steady::now(), 300us);
  before = Steady::now();
  grid.Restart();
  grid.Advance(20ms, 3ms);
  EXPECT_GE(grid.Deadline() - before, 2ms);  // one whole period
  EXPECT_LE(grid.Deadline() - Steady::now(), 2ms);
}

}  // namespace

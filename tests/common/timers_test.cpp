/*
 * Covers countdown timers, calendar and duration texts, timespec arithmetic and bounded mutex
 * waits. The timer tests run on a fake clock that they advance by hand, so their values are exact
 * and nothing sleeps. The mutex test uses the real clock, because it has to prove that a wait
 * really lasts as long as asked.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/clock.h"
#include "common/timers.h"

namespace {

class TimerTest : public ::testing::Test {
 protected:
  // The fake clock is a member and so already in place when the timers are initialised.
  void SetUp() override { TIMER_Init(); }
  zclock::ScopedFakeClock clock;
};

TEST_F(TimerTest, CountdownFollowsTheMonotonicClock) {
  TIMER_Set(1, 0);
  EXPECT_EQ(TIMER_Get(1), 0u);
  EXPECT_EQ(TIMER_Get(1), 0u);

  // 1500 ms less 1000 leaves 500; the next 1000 runs past the end, and the countdown stays at 0
  // instead of wrapping.
  TIMER_Set(2, 1500);
  clock->AdvanceMs(1000);
  EXPECT_EQ(TIMER_Get(2), 500u);
  clock->AdvanceMs(1000);
  EXPECT_EQ(TIMER_Get(2), 0u);

  // Less than a millisecond left reads 0.
  TIMER_Set(3, 10);
  clock->AdvanceNs(9'500'000);
  EXPECT_EQ(TIMER_Get(3), 0u);
}

TEST_F(TimerTest, WallClockJumpsDoNotMoveCountdowns) {
  TIMER_Set(1, 5000);
  clock->SetWall(0);
  EXPECT_EQ(TIMER_Get(1), 5000u);
}

TEST_F(TimerTest, OutOfRangeIndicesAreIgnored) {
  // Entries 0 to 11 are static, 12 to 27 have to be requested first, and 28 upwards do not exist.
  // Bad indices are ignored on writing and read as 0.
  TIMER_Set(40, 1000);
  EXPECT_EQ(TIMER_Get(28), 0u);
  EXPECT_EQ(TIMER_Get(40), 0u);
  // A dynamic entry that was never requested is not usable.
  TIMER_Set(12, 1000);
  EXPECT_EQ(TIMER_Get(12), 0u);
}

TEST_F(TimerTest, DynamicEntriesAreHandedOutLowestFirstUntilExhausted) {
  for (uint16_t i = 12; i < 28; ++i) EXPECT_EQ(TIMER_Request(), i);
  EXPECT_EQ(TIMER_Request(), TIMER_NONE);
  EXPECT_TRUE(TIMER_IsValidDynamic(15));
  TIMER_Release(15);
  EXPECT_FALSE(TIMER_IsValidDynamic(15));
  TIMER_Release(3);  // static entries cannot be released
  TIMER_Set(3, 100);
  EXPECT_EQ(TIMER_Get(3), 100u);
  // Entry 15 is the only free one after the release, so it is handed out again.
  EXPECT_EQ(TIMER_Request(), 15);
  EXPECT_FALSE(TIMER_IsValidDynamic(5));
}

struct DateCase {
  uint64_t secs;
  const char* text;
};

class DateTest : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateTest, SecondsToDateAndBack) {
  DAT dat{};
  char text[20];
  // The text takes 19 characters and its terminator, hence 20 bytes. Going back through the
  // structure shows that no field was lost on the way.
  UTIL_SecsToDAT(&dat, GetParam().secs, text, sizeof text);
  EXPECT_STREQ(text, GetParam().text);
  EXPECT_EQ(UTIL_DATToSecs(&dat), GetParam().secs);
}

// The cases sit on calendar edges: the epoch, the leap days of 2000 and 2024, and year ends.
// 951782400 + 86399 is the last second of 29 February 2000, and one more gives 1 March.
INSTANTIATE_TEST_SUITE_P(Calendar, DateTest,
                         ::testing::Values(DateCase{0, "01/01/1970 00:00:00"}, DateCase{951782400, "02/29/2000 00:00:00"},
                                           DateCase{951868799, "02/29/2000 23:59:59"}, DateCase{951868800, "03/01/2000 00:00:00"},
                                           DateCase{1767225599, "12/31/2025 23:59:59"},
                                           DateCase{1709164800, "02/29/2024 00:00:00"},
                                           DateCase{4102444799, "12/31/2099 23:59:59"}));

TEST(DateText, ShortBufferGivesEmptyText) {
  DAT dat{};
  dat.wYear = 7;
  // One byte too few for the terminator. The text becomes empty rather than cut, and the structure
  // keeps its old content.
  char text[19] = "xxxxxxxxxxxxxxxxxx";
  UTIL_SecsToDAT(&dat, 0, text, sizeof text);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(dat.wYear, 7);
}

TEST(DateText, MillisecondFraction) {
  char buf[24];
  // 1000 is not a valid millisecond part and is left out, while 7 is padded to three digits.
  EXPECT_STREQ(UTIL_TimeStringFromUTC(0, 1000, buf), "01/01/1970 00:00:00");
  EXPECT_STREQ(UTIL_TimeStringFromUTC(0, 7, buf), "01/01/1970 00:00:00.007");
}

TEST(DurationText, TimerStringsAndHMS) {
  char buf[16];
  EXPECT_STREQ(UTIL_FillTimerString(61000, buf), "1:01");
  // Minutes run on past 59, as there is no hour field: 3723 s is 62 * 60 + 3.
  EXPECT_STREQ(UTIL_FillTimerString(3723000, buf), "62:03");
  EXPECT_STREQ(UTIL_FillTimerStringSeconds(59, buf), "0:59");

  uint16_t h = 0, m = 0, s = 0;
  EXPECT_TRUE(UTIL_SecondsToHMS(3725, &h, &m, &s));
  EXPECT_EQ(h, 1);
  EXPECT_EQ(m, 2);
  EXPECT_EQ(s, 5);
  // Without an hour output the hours move into the minutes, so 3725 s gives 62 and 5.
  EXPECT_TRUE(UTIL_SecondsToHMS(3725, nullptr, &m, &s));
  EXPECT_EQ(m, 62);
  EXPECT_EQ(s, 5);
  // 65536 hours do not fit in 16 bits; the call returns false and the outputs stop at their
  // highest values.
  EXPECT_FALSE(UTIL_SecondsToHMS(65536ull * 3600, &h, &m, &s));
  EXPECT_EQ(h, 65535);
  EXPECT_EQ(m, 59);
  EXPECT_EQ(s, 59);
  EXPECT_FALSE(UTIL_SecondsToHMS(65536ull * 60, nullptr, &m, &s));
  EXPECT_EQ(m, 65535);
  EXPECT_FALSE(UTIL_SecondsToHMS(1, &h, nullptr, &s));
}

TEST(TimeStamps, ArithmeticNeverGoesNegative) {
  timespec a{5, 100};
  timespec b{3, 900000000};
  // The nanoseconds need a borrow: 5.000000100 - 3.900000000 is 1.100000100. The reverse would be
  // negative and gives zero.
  timespec d = UTIL_TSSubtract(a, b);
  EXPECT_EQ(d.tv_sec, 1);
  EXPECT_EQ(d.tv_nsec, 100000100);
  timespec z = UTIL_TSSubtract(b, a);
  EXPECT_EQ(z.tv_sec, 0);
  EXPECT_EQ(z.tv_nsec, 0);
  timespec s = UTIL_TSAdd(timespec{1, 999999999}, timespec{0, 1});
  EXPECT_EQ(s.tv_sec, 2);
  EXPECT_EQ(s.tv_nsec, 0);
  EXPECT_EQ(UTIL_TSCompare(a, b), 1);
  EXPECT_EQ(UTIL_TSCompare(b, a), -1);
  EXPECT_EQ(UTIL_TSCompare(a, a), 0);
  EXPECT_EQ(UTIL_TStoMS(timespec{2, 999999}), 2000);
  timespec t = UTIL_TSAdd(timespec{0, 0}, UTIL_MStoTS(1000));
  EXPECT_EQ(t.tv_sec, 1);
  EXPECT_EQ(t.tv_nsec, 0);
}

TEST(BoundedWaits, MutexWaitTimesOutAfterItsLimitOnTheRealClock) {
  std::timed_mutex m;
  // A second thread has to hold the mutex, since a thread may not wait for a timed_mutex that it
  // owns itself.
  std::thread holder([&] {
    m.lock();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m.unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The holder keeps the lock for about 300 ms. A limit of 0 only tries once, 60 ms ends while it
  // is still held, and 2000 ms outlasts it.
  EXPECT_EQ(UTIL_WaitMutexLock(m, 0), EBUSY);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(UTIL_WaitMutexLock(m, 60), ETIMEDOUT);
  auto waited = std::chrono::steady_clock::now() - start;
  // A wait that returned at once would mean the deadline was taken on the wrong clock.
  EXPECT_GE(waited, std::chrono::milliseconds(55));
  EXPECT_EQ(UTIL_WaitMutexLock(m, 2000), 0);
  m.unlock();
  holder.join();
}

}  // namespace

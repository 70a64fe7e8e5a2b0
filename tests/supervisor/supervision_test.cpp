/*
 * Drives supervision, watchdog and shutdown directly, with the test standing in for the
 * supervisor's main loop. Supervision passes work on a small local table, where a changing wWdf
 * shows that a thread is alive and wInactiveSecs counts the passes without change. Shutdown passes
 * work on the global sThreadList and are given the number of passes left, which decides when the
 * log thread must stop too. Tests that touch global state call SUP_ResetForTest first and last, so
 * that neither entries nor output levels carry over. GPIO writes go to files in a temporary root
 * and are read back from there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/timers.h"
#include "supervisor/supervisor.h"
#include "support/test_root.h"

namespace {

// Starts with three running entries and leaves the counters as ThreadEntry sets them up. The table
// is local, so these tests need no global reset.
class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& e : table) {
      e.pszName = "T";
      e.wState = THREAD_RUNNING;
    }
  }
  ThreadEntry table[3];
};

TEST_F(SupervisionTest, StalledThreadWarnsFromEightAndStarvesFromTen) {
  // The idle count equals the pass number: the stalled thread already counts 1 after the first
  // pass, passes 1 to 9 still report good, and pass 10 is the first to return false.
  for (int sec = 1; sec <= 12; ++sec) {
    table[0].wWdf++;
    table[2].wWdf++;  // thread 1 stalls
    bool good = SUP_SupervisionPass(table, 3, 0);
    EXPECT_EQ(table[1].wInactiveSecs, sec);
    EXPECT_EQ(good, sec < 10) << "second " << sec;
  }
  // A single step of the counter clears the whole idle time, and the watchdog is fed again at
  // once.
  table[1].wWdf++;
  EXPECT_TRUE(SUP_SupervisionPass(table, 3, 0));
  EXPECT_EQ(table[1].wInactiveSecs, 0);
}

// The loop's second is a second of the process's clock. At fifty times real time a stalled
// thread is warned about at 8 and starves the watchdog at 10 simulated seconds, a fraction of a
// real second, while threads that pass every 200 simulated ms are never counted idle.
TEST_F(SupervisionTest, AtATimeScaleAStallIsCaughtInSimulatedSeconds) {
  testsupport::TempRoot root;  // the heartbeat writes land in an empty tree
  // The installed clock is used through a pointer. Uninstall is declared after it and so destroyed
  // before it, which keeps the pointer from outliving the clock.
  zclock::ScaledClock fast(50);
  zclock::Install(&fast);
  struct Uninstall {
    ~Uninstall() { zclock::Install(nullptr); }
  } uninstall;
  std::atomic<bool> stop{false};
  // Sleeping 200 simulated ms is 4 real ms at this scale, so entries 0 and 2 move about five times
  // between two passes, while entry 1 is left alone.
  std::thread mover([&] {
    while (!stop.load()) {
      table[0].wWdf++;
      table[2].wWdf++;
      zclock::SleepFor(std::chrono::milliseconds(200));
    }
  });
  int64_t second = UTIL_GetUTC();
  // Lines the start up with a second's beginning, so that ten passes span nine full seconds.
  SUP_WaitForNextSecond(second);
  const auto realStart = std::chrono::steady_clock::now();
  const int64_t simStart = zclock::MonotonicMs();
  int starvedAt = 0;
  int64_t simAtStarve = 0;
  ::testing::internal::CaptureStdout();
  for (int pass = 1; pass <= 10; ++pass) {
    // Only the first starving pass is recorded; a later one must not overwrite its number or time.
    if (!SUP_SupervisionPass(table, 3, 0) && starvedAt == 0) {
      starvedAt = pass;
      simAtStarve = zclock::MonotonicMs();
    }
    // No wait follows the tenth pass, as it would only lengthen the measured real time.
    if (pass < 10) SUP_WaitForNextSecond(second);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  const auto real = std::chrono::steady_clock::now() - realStart;
  // The thread uses the table and the installed clock, so it has to end before either goes away.
  stop.store(true);
  mover.join();

  EXPECT_EQ(starvedAt, 10);
  EXPECT_EQ(table[1].wInactiveSecs, 10);
  EXPECT_EQ(table[0].wInactiveSecs, 0);
  EXPECT_EQ(table[2].wInactiveSecs, 0);
  EXPECT_NE(out.find("Thread activity warning, 1(T), 8 seconds."), std::string::npos) << out;
  EXPECT_EQ(out.find("Thread activity warning, 1(T), 7 seconds."), std::string::npos) << out;
  EXPECT_EQ(out.find("Thread activity warning, 0(T)"), std::string::npos) << out;
  // Nine simulated seconds from the first pass to the tenth, taking well under the nine real
  // seconds they take without a scale.
  EXPECT_NEAR(static_cast<double>(simAtStarve - simStart), 9000.0, 500.0);
  // Nine simulated seconds at x50 take about 180 ms, so 3 s leaves room for a loaded machine and
  // still rules out real-time running.
  EXPECT_LT(real, std::chrono::seconds(3));
}

// No counter moves here, so an ordinary running thread would starve the watchdog at the tenth
// pass. The hold-off drops by one per pass, from 12 to 0, and still covers the twelfth.
TEST_F(SupervisionTest, FinishedAndHeldOffThreadsNeverStarveTheWatchdog) {
  table[0].wState = THREAD_TERMINATED;
  table[1].wState = THREAD_UNSUPERVISED;
  table[2].wHoldOff = 12;
  for (int sec = 0; sec < 12; ++sec) EXPECT_TRUE(SUP_SupervisionPass(table, 3, 0));
  EXPECT_EQ(table[2].wHoldOff.load(), 0);
  EXPECT_EQ(table[0].wInactiveSecs, 0);
}

// Every entry starts as running and asked to run, so each request seen later comes from
// terminate_all_threads. No real threads exist; the tests play their part by setting wState.
class TerminationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SUP_ResetForTest();
    for (auto& e : sThreadList) {
      e.wState = THREAD_RUNNING;
      e.wReqCmd = THREAD_REQ_RUN;
    }
  }
  void TearDown() override { SUP_ResetForTest(); }
  testsupport::TempRoot root;
};

// The hook is a lambda without captures, so it reports through these globals, and the test has to
// reset the call count itself.
int sHookCalls = 0;
uint16_t sOplogReqAtHook = 0;

TEST_F(TerminationTest, LogIsAskedToStopOnlyAfterEveryOtherThread) {
  sHookCalls = 0;
  SUP_SetBeforeLogStopHook([] {
    ++sHookCalls;
    sOplogReqAtHook = sThreadList[0].wReqCmd.load();
  });
  // Entry 0 is the log. As long as another thread is running, it keeps its run request and the
  // hook is not called.
  EXPECT_FALSE(terminate_all_threads(11));
  for (int i = 1; i < SUP_THREAD_COUNT; ++i) EXPECT_EQ(sThreadList[i].wReqCmd.load(), THREAD_REQ_TERMINATE);
  EXPECT_EQ(sThreadList[0].wReqCmd.load(), THREAD_REQ_RUN);
  EXPECT_EQ(sHookCalls, 0);

  for (int i = 1; i < SUP_THREAD_COUNT; ++i) sThreadList[i].wState = THREAD_TERMINATED;
  // With the others finished, the same pass runs the hook and then asks the log to stop. It still
  // returns false, because the log itself has not ended.
  EXPECT_FALSE(terminate_all_threads(10));
  EXPECT_EQ(sHookCalls, 1);
  EXPECT_EQ(sOplogReqAtHook, THREAD_REQ_RUN);  // the hook still had the log running
  EXPECT_EQ(sThreadList[0].wReqCmd.load(), THREAD_REQ_TERMINATE);

  sThreadList[0].wState = THREAD_TERMINATED;
  // True means that every thread has terminated; the hook is not called a second time.
  EXPECT_TRUE(terminate_all_threads(9));
  EXPECT_EQ(sHookCalls, 1);
}

TEST_F(TerminationTest, LastPassStopsTheLogEvenWhenAThreadHangs) {
  // Counts 11 to 2 leave the log running, since the other threads never report their end. At count
  // 1 no later pass is left, so the log is asked regardless.
  for (int c = 11; c > 1; --c) EXPECT_FALSE(terminate_all_threads(c));
  EXPECT_EQ(sThreadList[0].wReqCmd.load(), THREAD_REQ_RUN);
  terminate_all_threads(1);
  EXPECT_EQ(sThreadList[0].wReqCmd.load(), THREAD_REQ_TERMINATE);
}

// The shutdown keeps its real-time bound of about 11 s at any scale.
TEST(TerminationPasses, GrowWithTheTimeScale) {
  const struct {
    double scale;
    int passes;
  } kCases[] = {{1, 11}, {10, 110}, {12.5, 143}, {50, 550}, {0.1, 11}};
  // The scale is rounded up to a whole number, at least 1, and multiplied by 11: 12.5 becomes 13
  // and gives 143, 0.1 becomes 1 and gives 11. At x50 a simulated second lasts 20 ms, so 550
  // passes again take 11 s.
  for (const auto& c : kCases) EXPECT_EQ(SUP_TermPasses(c.scale), c.passes) << c.scale;
}

TEST_F(TerminationTest, StatusOutputBlinksWhileShuttingDown) {
  root.WriteFile("/sys/class/gpio/export", "");
  root.WriteFile("/sys/class/gpio/gpio89/direction", "");
  root.WriteFile("/sys/class/gpio/gpio89/value", "");
  // Each pass writes the opposite level, so two calls in a row show both halves of the blink.
  terminate_all_threads(11);
  EXPECT_EQ(root.ReadFile("/sys/class/gpio/gpio89/value"), "0");
  terminate_all_threads(10);
  EXPECT_EQ(root.ReadFile("/sys/class/gpio/gpio89/value"), "1");
  EXPECT_EQ(root.ReadFile("/sys/class/gpio/gpio89/direction"), "out");
}

TEST(Watchdog, KickTogglesTheLineAndRetriesTheExport) {
  testsupport::TempRoot root;
  SUP_ResetForTest();
  kick_wdt(0);  // no sysfs tree: the kick fails without looping forever
  root.WriteFile("/sys/class/gpio/export", "");
  root.WriteFile("/sys/class/gpio/unexport", "");
  root.WriteFile("/sys/class/gpio/gpio131/direction", "");
  root.WriteFile("/sys/class/gpio/gpio131/value", "");
  kick_wdt(0);
  EXPECT_EQ(root.ReadFile("/sys/class/gpio/export"), "131");
  EXPECT_EQ(root.ReadFile("/sys/class/gpio/gpio131/value"), "0");
  // The level alternates from call to call, 0, 1, 0, so every kick produces an edge on the line.
  kick_wdt(0);
  EXPECT_EQ(root.ReadFile("/sys/class/gpio/gpio131/value"), "1");
  kick_wdt(0);
  EXPECT_EQ(root.ReadFile("/sys/class/gpio/gpio131/value"), "0");
  SUP_ResetForTest();
}

// A thread started from the table follows the entry protocol and is joined at the end.
void ProtocolThread(ThreadEntry* v) {
  // Enter comes first and Exit last, since the starter and the joiner follow the thread through
  // wState. The loop polls for the stop request and reports itself alive in every round.
  THREAD_Enter(v);
  THREAD_Alive(v);
  while (!THREAD_StopRequested(v)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    THREAD_Alive(v);
  }
  THREAD_Exit(v);
}

TEST(ThreadTable, StartedThreadRunsAndIsJoinedAfterItsEnd) {
  SUP_ResetForTest();
  // Static, so the record outlives the thread that is given its address.
  static SysIdent ident{};
  sThreadList[THR_GPS].pfnEntry = ProtocolThread;
  sThreadList[THR_GPS].wOptDebugLevel = 2;
  // After the identity, 7 lands in wParam and the five numbers 1 to 5 in qwParams, so index 4
  // holds 5.
  ASSERT_EQ(start_thread(THR_GPS, &ident, 7, 1, 2, 3, 4, 5), 0);
  ThreadEntry& e = sThreadList[THR_GPS];
  while (e.wState.load() != THREAD_RUNNING) std::this_thread::yield();
  EXPECT_EQ(e.wDebugLevel, 2);
  EXPECT_EQ(e.wParam, 7);
  EXPECT_EQ(e.qwParams[4], 5u);
  EXPECT_EQ(e.wStatus.load(), 2);
  EXPECT_NE(e.iTID.load(), 0);
  e.wReqCmd = THREAD_REQ_TERMINATE;
  while (e.wState.load() != THREAD_TERMINATED) std::this_thread::yield();
  // Called only after the entry shows THREAD_TERMINATED, so the join has at most the thread's last
  // instructions to wait for. Clearing bJoinable keeps the same thread from being joined twice.
  SUP_JoinFinishedThreads();
  EXPECT_FALSE(e.bJoinable);
  SUP_ResetForTest();
}

}  // namespace

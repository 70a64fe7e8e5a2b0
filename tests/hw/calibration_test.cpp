/*
 * Calibration runs are driven through the library's public calls and judged by the active
 * configuration they leave behind. A run is opened, filled point by point and finalised;
 * finalising validates the working values and, on success, puts them into the active
 * configuration, stamps them and sets wPendingChanges. Saving writes the active configuration to
 * the file and clears that flag, while reverting brings the stored one back. Transducer and flow
 * meter runs belong to the thread that opened them, so the tests call from a second thread both to
 * provoke refusals and to show that a run has ended.
 */
#include <thread>

#include "hw_fixture.h"

namespace {

using hwtest::HwTest;
using hwtest::Printed;

class HwCalibration : public HwTest {
 protected:
  // The time is read once, after the device is up, and stamps are compared with it for equality. A
  // test that moves the fake clock has to add the step itself, as the choke date test does with
  // first + 3600.
  void SetUp() override {
    HwTest::SetUp();
    InitDevice();
    now = static_cast<uint64_t>(zclock::Wall().tv_sec);
  }
  // Gives a copy taken at the moment of the call, so a test must call it again after a finalise,
  // save or revert to see the new state.
  LibConfig Active() {
    LibConfig c;
    ZANTHLIB_GetConfig(&c);
    return c;
  }
  // Runs f on another thread and returns its result.
  template <typename F>
  uint16_t OnOtherThread(F&& f) {
    // The join comes before r is read, so the two threads take turns and do not race. Only the
    // identity of the calling thread differs, which is what run ownership depends on.
    uint16_t r = 0;
    std::thread t([&] { r = f(); });
    t.join();
    return r;
  }
  uint64_t now = 0;
};

TEST_F(HwCalibration, SingleTransducerRunReplacesTheActiveRecord) {
  ASSERT_EQ(TRANSDUCER_InitCalibration(1), 0);
  // The last argument is the millivolt reading. Zero asks for one computed from the count, so
  // point 0 gets ZANTHLIB_CountsToMV(800), while the 3900 given for point 1 is kept.
  EXPECT_EQ(TRANSDUCER_SetCalPoint(1, 0, 800, 0, 0), 0);
  EXPECT_EQ(TRANSDUCER_SetCalPoint(1, 1, 3200, 9000, 3900), 0);
  std::string out = Printed([] { EXPECT_EQ(TRANSDUCER_FinalizeCalibration(1), 0); });
  EXPECT_NE(out.find("TRANSDUCER_FinalizeCalibration xdnum 1, status 0.\n"), std::string::npos);
  LibConfig c = Active();
  const TransducerCal& t = c.sTransducer[1];
  EXPECT_EQ(t.CalPt[0].RawValue, 800);
  EXPECT_EQ(t.CalPt[0].RawMV, ZANTHLIB_CountsToMV(800));
  EXPECT_EQ(t.CalPt[1].RawMV, 3900);
  EXPECT_EQ(t.CalState, CAL_STATE_GOOD);
  EXPECT_EQ(t.CalUTC, now);
  EXPECT_EQ(c.wPendingChanges, 1);
  EXPECT_EQ(c.dwCalibrateUTC, now);  // the only stamped item
  EXPECT_EQ(c.sTransducer[0].CalPt[0].RawValue, 822);
  // The run ended: a new one can start from another thread.
  EXPECT_EQ(OnOtherThread([] { return TRANSDUCER_InitCalibration(2); }), 0);
}

TEST_F(HwCalibration, PointRulesLeaveTheWorkingRecordUnchanged) {
  ASSERT_EQ(TRANSDUCER_InitCalibration(3), 0);
  // The rows build on each other and must stay in this order. Row four is refused because point 0
  // is still unset; row five sets it to 800/100, and the next two fail because 800 and 100 are
  // equal to point 0, not above it.
  struct {
    uint16_t adc, point, raw, value, expect;
  } cases[] = {
      {2, 0, 800, 0, ZANTHLIB_ERR_PARM},     // not the run's transducer
      {3, 2, 800, 0, ZANTHLIB_ERR_PARM},     // no point 2
      {3, 0, 0, 0, ZANTHLIB_ERR_PARM},       // raw and value both 0
      {3, 1, 3200, 9000, ZANTHLIB_ERR_PARM}, // point 0 not set yet
      {3, 0, 800, 100, 0},
      {3, 1, 800, 9000, ZANTHLIB_ERR_PARM},  // raw not above point 0
      {3, 1, 3200, 100, ZANTHLIB_ERR_PARM},  // value not above point 0
      {3, 1, 3200, 9000, 0},
  };
  for (auto c : cases)
    EXPECT_EQ(TRANSDUCER_SetCalPoint(c.adc, c.point, c.raw, c.value, 0), c.expect)
        << c.adc << "/" << c.point << "/" << c.raw << "/" << c.value;
  // Point 0 still holds 800/100 and point 1 holds 3200/9000 despite the refused calls in between,
  // so validation passes.
  EXPECT_EQ(TRANSDUCER_FinalizeCalibration(3), 0);
  EXPECT_EQ(Active().sTransducer[3].CalPt[1].CalValue, 9000);
}

TEST_F(HwCalibration, RawZeroTakesTheCurrentCount) {
  auto rec = hwtest::RunTimeRecord({0, 0, 1234, 0, 0, 0, 0, 0, 0});
  dev->SetRecord(rec.data());
  // The count is taken from the last scan, so a pass has to bring in the 1234 before the point is
  // set.
  Pass();
  ASSERT_EQ(TRANSDUCER_InitCalibration(2), 0);
  // The value must not be 0 here, because raw and value both 0 are refused as a parameter error.
  ASSERT_EQ(TRANSDUCER_SetCalPoint(2, 0, 0, 100, 0), 0);
  ASSERT_EQ(TRANSDUCER_SetCalPoint(2, 1, 3000, 9000, 0), 0);
  ASSERT_EQ(TRANSDUCER_FinalizeCalibration(2), 0);
  EXPECT_EQ(Active().sTransducer[2].CalPt[0].RawValue, 1234);
}

TEST_F(HwCalibration, OnlyTheOwningThreadUsesTheRun) {
  ASSERT_EQ(TRANSDUCER_InitCalibration(4), 0);
  // Asking for a different transducer does not help the second thread: one run at a time is open,
  // not one for each transducer.
  EXPECT_EQ(OnOtherThread([] { return TRANSDUCER_InitCalibration(5); }), ZANTHLIB_ERR_LOCK);
  EXPECT_EQ(OnOtherThread([] { return TRANSDUCER_SetCalPoint(4, 0, 800, 0, 0); }), ZANTHLIB_ERR_LOCK);
  std::string out =
      Printed([&] { EXPECT_EQ(OnOtherThread([] { return TRANSDUCER_FinalizeCalibration(4); }), ZANTHLIB_ERR_LOCK); });
  EXPECT_NE(out.find("TRANSDUCER_FinalizeCalibration xdnum 4, ThreadID Fail.\n"), std::string::npos);
  // The owner naming the wrong transducer gets a parameter error, not a lock error, and the
  // message shows both the number asked for and the run's own.
  out = Printed([] { EXPECT_EQ(TRANSDUCER_FinalizeCalibration(3), ZANTHLIB_ERR_PARM); });
  EXPECT_NE(out.find("TRANSDUCER_FinalizeCalibration xdnum 3, calxd 4. Fail.\n"), std::string::npos);
  // The refusals left the run open: the owner restarts it without waiting on itself.
  EXPECT_EQ(TRANSDUCER_InitCalibration(4), 0);
  EXPECT_EQ(TRANSDUCER_SetCalPoint(4, 0, 800, 0, 0), 0);
  EXPECT_EQ(TRANSDUCER_SetCalPoint(4, 1, 3300, 9100, 0), 0);
  EXPECT_EQ(TRANSDUCER_FinalizeCalibration(4), 0);
  EXPECT_EQ(Active().sTransducer[4].CalPt[1].RawValue, 3300);
}

TEST_F(HwCalibration, FailedValidationEndsTheRunWithoutChanges) {
  ASSERT_EQ(TRANSDUCER_InitCalibration(1), 0);
  ASSERT_EQ(TRANSDUCER_SetCalPoint(1, 0, 800, 0, 0), 0);
  // The call accepts 4050 because it is above point 0; the upper limit of 4000 is checked only
  // when the run is finalised.
  ASSERT_EQ(TRANSDUCER_SetCalPoint(1, 1, 4050, 9000, 0), 0);  // beyond CountsMax
  EXPECT_EQ(TRANSDUCER_FinalizeCalibration(1), ZANTHLIB_ERR_XCAL);
  EXPECT_EQ(Active().sTransducer[1].CalPt[1].RawValue, 3211);
  EXPECT_EQ(Active().wPendingChanges, 0);
  // Unlike a call refused for its thread or number, a failed validation closes the run, so another
  // thread can open the next one.
  EXPECT_EQ(OnOtherThread([] { return TRANSDUCER_InitCalibration(1); }), 0);
}

TEST_F(HwCalibration, GroupRunAppliesAllOrNothing) {
  // The value carries the transducer number, 9003 for transducer 3, so a record stored under the
  // wrong index would show.
  auto setGood = [](uint16_t a) {
    EXPECT_EQ(TRANSDUCER_SetCalPoint(a, 0, 810, 0, 0), 0);
    EXPECT_EQ(TRANSDUCER_SetCalPoint(a, 1, 3200, 9000 + a, 0), 0);
  };
  // Number 0 opens a group run, which takes points for transducers 0 to 4 and does not need them
  // in numerical order.
  ASSERT_EQ(TRANSDUCER_InitCalibration(0), 0);
  for (uint16_t a : {1, 2, 0, 4}) setGood(a);
  EXPECT_EQ(TRANSDUCER_SetCalPoint(3, 0, 810, 0, 0), 0);
  EXPECT_EQ(TRANSDUCER_SetCalPoint(3, 1, 4050, 9000, 0), 0);  // fails validation
  EXPECT_EQ(TRANSDUCER_FinalizeCalibration(0), ZANTHLIB_ERR_XCAL);
  LibConfig c = Active();
  // One bad record holds back all five: the default 9064 still stands for the four whose points
  // were good.
  for (int a = 0; a < 5; ++a) EXPECT_EQ(c.sTransducer[a].CalPt[1].CalValue, 9064) << a;
  EXPECT_EQ(c.wPendingChanges, 0);

  ASSERT_EQ(TRANSDUCER_InitCalibration(0), 0);
  for (uint16_t a : {1, 2, 3, 0, 4}) setGood(a);
  std::string out = Printed([] { EXPECT_EQ(TRANSDUCER_FinalizeCalibration(0), 0); });
  EXPECT_NE(out.find("TRANSDUCER_FinalizeCalibration xdnum 5, not included in group calibration.\n"),
            std::string::npos);
  c = Active();
  for (int a = 0; a < 5; ++a) {
    EXPECT_EQ(c.sTransducer[a].CalPt[1].CalValue, 9000 + a);
    EXPECT_EQ(c.sTransducer[a].CalUTC, now);
  }
  EXPECT_EQ(c.sTransducer[5].CalPt[1].CalValue, 10800);
  // The flag is 1 after five records changed, so it marks that something is pending and is not a
  // count.
  EXPECT_EQ(c.wPendingChanges, 1);
}

TEST_F(HwCalibration, FlowMeterRun) {
  ASSERT_EQ(FLOWMETER_InitCalibration(), 0);
  EXPECT_EQ(FLOWMETER_SetValidRange(16000, 10), ZANTHLIB_ERR_PARM);
  EXPECT_EQ(FLOWMETER_SetValidRange(10, 16000), 0);
  EXPECT_EQ(FLOWMETER_SetCalPoint(1, 500, 50), ZANTHLIB_ERR_PARM);  // point 0 missing
  EXPECT_EQ(FLOWMETER_SetCalPoint(12, 500, 50), ZANTHLIB_ERR_PARM);
  EXPECT_EQ(OnOtherThread([] { return FLOWMETER_SetCalPoint(0, 400, 0); }), ZANTHLIB_ERR_LOCK);
  EXPECT_EQ(OnOtherThread([] { return FLOWMETER_FinalizeCalibration(); }), ZANTHLIB_ERR_LOCK);
  // Point i gets count 400 + 100 * i and value 50 * i, so point 4 is 800/200 and point 11 is
  // 1500/550.
  for (uint16_t i = 0; i < 12; ++i) ASSERT_EQ(FLOWMETER_SetCalPoint(i, 400 + 100 * i, 50 * i), 0) << i;
  // A higher value does not make up for a low count: 100 is not above the 800 of point 4. Point 5
  // keeps 900/250, which lets the finalise below succeed.
  EXPECT_EQ(FLOWMETER_SetCalPoint(5, 100, 1000), ZANTHLIB_ERR_PARM);  // below point 4
  EXPECT_EQ(FLOWMETER_FinalizeCalibration(), 0);
  LibConfig c = Active();
  EXPECT_EQ(c.sFlowMeter.CountsMax, 16000);
  EXPECT_EQ(c.sFlowMeter.CalPt[11].RawValue, 1500);
  // Flow meter points take no millivolt argument and none is computed, unlike transducer points.
  EXPECT_EQ(c.sFlowMeter.CalPt[11].RawMV, 0);
  EXPECT_EQ(c.sFlowMeter.CalUTC, now);
  EXPECT_EQ(c.wPendingChanges, 1);

  // A new run starts with an empty working record, not with the active points. That is why setting
  // point 0 alone fails below although the active table is complete.
  ASSERT_EQ(FLOWMETER_InitCalibration(), 0);
  EXPECT_EQ(FLOWMETER_SetCalPoint(0, 400, 0), 0);
  EXPECT_EQ(FLOWMETER_FinalizeCalibration(), ZANTHLIB_ERR_XCAL);  // eleven points missing
  EXPECT_EQ(Active().sFlowMeter.CalPt[11].RawValue, 1500);
  EXPECT_EQ(OnOtherThread([] { return FLOWMETER_InitCalibration(); }), 0);
}

// The reset needs no open run, yet it counts as a calibration: it is stamped and left pending like
// a finalised one.
TEST_F(HwCalibration, FlowMeterDiagnosticResetInstallsDefaults) {
  EXPECT_EQ(FLOWMETER_ResetCalToDefault_DiagnosticUseOnly(), 0);
  LibConfig c = Active();
  EXPECT_EQ(c.sFlowMeter.CalPt[0].RawValue, 421);
  EXPECT_EQ(c.sFlowMeter.CalUTC, now);
  EXPECT_EQ(c.wPendingChanges, 1);
}

TEST_F(HwCalibration, SaveWritesBlockOneAndRevertRestoresIt) {
  ASSERT_EQ(ZANTHLIB_PrepareLibConfig(false), 0);  // defaults into the file
  EXPECT_EQ(ZANTHLIB_SavePendingConfigChanges(), 0);  // nothing pending
  ASSERT_EQ(TRANSDUCER_InitCalibration(1), 0);
  TRANSDUCER_SetCalPoint(1, 0, 800, 0, 0);
  TRANSDUCER_SetCalPoint(1, 1, 3300, 9100, 0);
  ASSERT_EQ(TRANSDUCER_FinalizeCalibration(1), 0);
  std::string out = Printed([] { EXPECT_EQ(ZANTHLIB_SavePendingConfigChanges(), 0); });
  EXPECT_NE(out.find("$$$$$$$End Save Pending Config Changes(0=Good): 0\n"), std::string::npos);
  EXPECT_EQ(Active().wPendingChanges, 0);
  // Dropping the loaded copy and loading again makes the read below show what reached the file,
  // not what the save left in memory.
  ZANTHCFG_ResetForTest();
  ASSERT_EQ(ZANTHCFG_LoadConfig(1), 0);
  LibConfig stored;
  ASSERT_EQ(LIBCFG_ReadBlock(stored), 0);
  EXPECT_EQ(stored.sTransducer[1].CalPt[1].RawValue, 3300);
  // The stored record carries a cleared flag too, so loading it later does not look like an
  // unsaved change.
  EXPECT_EQ(stored.wPendingChanges, 0);

  // A finalised but unsaved calibration is discarded by the revert.
  ASSERT_EQ(TRANSDUCER_InitCalibration(1), 0);
  TRANSDUCER_SetCalPoint(1, 0, 800, 0, 0);
  TRANSDUCER_SetCalPoint(1, 1, 3500, 9200, 0);
  ASSERT_EQ(TRANSDUCER_FinalizeCalibration(1), 0);
  EXPECT_EQ(Active().sTransducer[1].CalPt[1].RawValue, 3500);
  EXPECT_EQ(ZANTHLIB_RevertPendingConfigChanges(), 0);
  // The revert goes back to the 3300 saved above, not to the default 3211.
  EXPECT_EQ(Active().sTransducer[1].CalPt[1].RawValue, 3300);
  EXPECT_EQ(Active().wPendingChanges, 0);
}

TEST_F(HwCalibration, RevertRepairsTheStoredRecordLikeActivation) {
  LibConfig bad;
  SetLibDefConfig(&bad);
  bad.sTransducer[0].CountsMin = 4000;
  bad.sTransducer[0].CountsMax = 140;
  // Writing the block directly puts limits into the store that activation would have replaced.
  ASSERT_EQ(LIBCFG_WriteBlock(bad, 0), 0);
  ASSERT_EQ(CHOKE_InitializeCalibration(2), 0);
  CHOKE_SetCalPoint(2, 1500);
  ASSERT_EQ(CHOKE_FinalizeCalibration(2), 0);  // something pending
  EXPECT_EQ(ZANTHLIB_RevertPendingConfigChanges(), 0);
  LibConfig c = Active();
  EXPECT_EQ(c.sTransducer[0].CountsMin, 140);
  EXPECT_EQ(c.sTransducer[0].CountsMax, 4000);
  // The stored record holds no choke time, so the finalised 1500 is gone after the revert.
  EXPECT_EQ(c.sChoke.Valve[2].CalTimeMs, 0);
}

TEST_F(HwCalibration, ChokeWindowsExcludeBothEnds) {
  for (int v = 0; v < CHOKE_COUNT; ++v) {
    const ChokeWindow w = sChokeWindows[v];
    // Both limits are refused and the counts just inside them accepted. For valve 2 with its
    // window of 1300 to 1800, 1300 and 1800 fail while 1301 and 1799 pass.
    struct {
      uint16_t t, expect;
    } cases[] = {{w.wMin, ZANTHLIB_ERR_CHCAL},
                 {static_cast<uint16_t>(w.wMin + 1), 0},
                 {static_cast<uint16_t>(w.wMax - 1), 0},
                 {w.wMax, ZANTHLIB_ERR_CHCAL}};
    for (auto c : cases) {
      ASSERT_EQ(CHOKE_InitializeCalibration(v), 0);
      ASSERT_EQ(CHOKE_SetCalPoint(v, c.t), 0);
      EXPECT_EQ(CHOKE_FinalizeCalibration(v), c.expect) << pChokeValveNames[v] << " " << c.t;
    }
  }
  ChokeCal ch;
  CHOKE_GetCfg(&ch);
  // 1799 was the last accepted time; the failed 1800 after it left the active entry alone.
  EXPECT_EQ(ch.Valve[2].CalTimeMs, 1799);
}

TEST_F(HwCalibration, ChokeFinalisationKeepsOtherEntriesAndRecomputesTheOverallDate) {
  std::string out = Printed([&] {
    CHOKE_InitializeCalibration(2);
    CHOKE_SetCalPoint(2, 1300);
    EXPECT_EQ(CHOKE_FinalizeCalibration(2), ZANTHLIB_ERR_CHCAL);
  });
  EXPECT_NE(out.find("CHOKE_CalEntryValidate: E5 FAIL Range Value=1300, Min=1300, Max=1800\n"), std::string::npos);
  EXPECT_NE(out.find("CHOKE_FinalizeCalibration: Validation failed for valve 2 (status=61455)\n"), std::string::npos);
  out = Printed([&] {
    // A failed choke validation does not require a new initialise: the point is simply set again
    // and finalised.
    CHOKE_SetCalPoint(2, 1301);
    EXPECT_EQ(CHOKE_FinalizeCalibration(2), 0);
  });
  EXPECT_NE(out.find("CHOKE_CalEntryValidate: E5 OK (Value=1301, Range=1300\u20131800)\n"), std::string::npos);
  const uint64_t first = now;
  // An hour between the two finalisations gives the valves different stamps, so the overall date
  // shows which one it follows.
  clock->AdvanceMs(3600 * 1000);
  CHOKE_InitializeCalibration(3);
  CHOKE_SetCalPoint(3, 5500);
  ASSERT_EQ(CHOKE_FinalizeCalibration(3), 0);
  ChokeCal ch;
  CHOKE_GetCfg(&ch);
  EXPECT_EQ(ch.Valve[2].CalTimeMs, 1301);
  EXPECT_EQ(ch.Valve[2].CalUTC, first);
  EXPECT_EQ(ch.Valve[3].CalUTC, first + 3600);
  // The overall choke date is the older of the two stamps, although valve 3 was finalised last.
  EXPECT_EQ(ch.CalUTC, first);
  LibConfig c = Active();
  EXPECT_EQ(c.dwCalibrateUTC, first);
  EXPECT_EQ(c.wPendingChanges, 1);
  out = Printed([] {
    EXPECT_EQ(CHOKE_InitializeCalibration(6), ZANTHLIB_ERR_PARM);
    EXPECT_EQ(CHOKE_SetCalPoint(-1, 100), ZANTHLIB_ERR_PARM);
    EXPECT_EQ(CHOKE_FinalizeCalibration(6), ZANTHLIB_ERR_PARM);
  });
  // Exact equality also proves that the refused CHOKE_SetCalPoint(-1) prints nothing, while the
  // refused finalise prints two lines, one from validation and one of its own.
  EXPECT_EQ(out,
            "CHOKE_InitializeCalibration: Invalid valve enum (6)\n"
            "CHOKE_CalEntryValidate: Invalid valve enum (6)\n"
            "CHOKE_FinalizeCalibration: Validation failed for valve 6 (status=61443)\n");
}

TEST_F(HwCalibration, MaintainFlowFinalisation) {
  MF_ClearMaintFlowConfig();
  // The zero still counts in the divisor: (900 + 0 + 1100) / 3 gives 666 in whole numbers, and the
  // flows 100, 101 and 102 average 101.
  const uint64_t intervals[3] = {900, 0, 1100};
  for (uint16_t i = 0; i < 3; ++i) {
    MF_SetPulseInterval(i, intervals[i]);
    MF_SetFlowValueStdz(i, 100 + i);
  }
  std::string out = Printed([] {
    MF_SetPulseInterval(3, 5);
    MF_UpdateMaintFlowAverages();
  });
  EXPECT_NE(out.find("MF_SetPulseInterval: invalid index 3\n"), std::string::npos);
  EXPECT_NE(out.find("MF_UpdateMaintFlowAverages: PulseIntervalAvg = 666, FlowValueStdzAvg = 101\n"), std::string::npos);
  // A plausible average is not enough, as the single zero interval makes validation fail. The
  // active record keeps its empty state.
  EXPECT_EQ(MF_FinalizeCalibration(), ZANTHLIB_ERR_MFCAL);
  MaintFlowCal m;
  MF_GetCfg(&m);
  EXPECT_EQ(m.CalState, 0);
  EXPECT_EQ(m.PulseIntervalAvg, 0u);
  EXPECT_EQ(Active().wPendingChanges, 0);

  MF_SetPulseInterval(1, 1000);
  MF_SetFlowValueStdz(2, 1001);  // above 1000
  MF_UpdateMaintFlowAverages();
  EXPECT_EQ(MF_FinalizeCalibration(), ZANTHLIB_ERR_MFCAL);
  // The flow limit is inclusive: 1001 was refused and 1000 passes. The averages are computed again
  // before finalising, and 900, 1000 and 1100 now give 1000.
  MF_SetFlowValueStdz(2, 1000);
  MF_UpdateMaintFlowAverages();
  const uint64_t calBefore = Active().dwCalibrateUTC;
  EXPECT_EQ(MF_FinalizeCalibration(), 0);
  MF_GetCfg(&m);
  EXPECT_EQ(m.CalState, CAL_STATE_GOOD);
  EXPECT_EQ(m.CalUTC, now);
  EXPECT_EQ(m.PulseIntervalAvg, 1000u);
  EXPECT_EQ(Active().wPendingChanges, 1);
  // The maintain-flow stamp has no part in the system calibration date, which stays as it was.
  EXPECT_EQ(Active().dwCalibrateUTC, calBefore);
}

TEST_F(HwCalibration, DailyTestTimeIsKeptInTheFileAndCountsDown) {
  ASSERT_EQ(ZANTHLIB_PrepareLibConfig(false), 0);
  ASSERT_EQ(TRANSDUCER_InitCalibration(1), 0);
  TRANSDUCER_SetCalPoint(1, 0, 800, 0, 0);
  TRANSDUCER_SetCalPoint(1, 1, 3500, 9200, 0);
  ASSERT_EQ(TRANSDUCER_FinalizeCalibration(1), 0);  // pending, not to be saved by the daily test
  EXPECT_EQ(ZANTHLIB_SetDailyTestUTC(), now);
  EXPECT_EQ(ZANTHLIB_GetDailyTestUTC(), now);
  ZANTHCFG_ResetForTest();
  ASSERT_EQ(ZANTHCFG_LoadConfig(1), 0);
  LibConfig stored;
  ASSERT_EQ(LIBCFG_ReadBlock(stored), 0);
  EXPECT_EQ(stored.dwDailyTestUTC, now);
  // Only the daily test time reached the file. The pending 3500 did not go with it, so the stored
  // point is still the default 3211.
  EXPECT_EQ(stored.sTransducer[1].CalPt[1].RawValue, 3211);

  EXPECT_EQ(ZANTHLIB_GetDailyTestValidTimer(), 86400u);
  clock->AdvanceMs(3600 * 1000);
  EXPECT_EQ(ZANTHLIB_GetDailyTestValidTimer(), 82800u);
  clock->SetWall(static_cast<int64_t>(now + 86400));
  EXPECT_EQ(ZANTHLIB_GetDailyTestValidTimer(), 0u);
  // A clock set back before the test time gives 0, not more than a full day and not a wrapped
  // unsigned difference.
  clock->SetWall(static_cast<int64_t>(now - 1));
  EXPECT_EQ(ZANTHLIB_GetDailyTestValidTimer(), 0u);
}

}  // namespace

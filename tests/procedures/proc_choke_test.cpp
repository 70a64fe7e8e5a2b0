// Choke and maintained-flow calibrations on the simulated head: stored times inside their
// windows, refused chokes stored nowhere, and a maintained-flow record only when it is valid.
#include <algorithm>

#include "common/config.h"
#include "procedures/dt/dt.h"
#include "procedures/mf_walk.h"
#include "procedures/rig.h"
#include "support/test_root.h"

namespace proctest {
namespace {

namespace pv = pneusim;

// Ties a choke's display name to its entry in ChokeCal::Valve, to the global in which a
// calibration run leaves its time, and to the window that time must fall in. Looping over these
// compares the measured, active and filed times of one choke with each other.
struct ChokeRef {
  const char* name;
  int number;  // entry of the library's choke record
  uint16_t* time;
  CH_Window window;
};
// E2 is entry 0 of the record yet stands fifth here, so index Valve[] by number and not by the
// position in this array.
const ChokeRef kRefs[] = {{"E3", 1, &wChokeTaskTimeE3, CH_WINDOW_E3}, {"E5", 2, &wChokeTaskTimeE5, CH_WINDOW_E5},
                          {"E7", 3, &wChokeTaskTimeE7, CH_WINDOW_E7}, {"E8", 4, &wChokeTaskTimeE8, CH_WINDOW_E8},
                          {"E2", 0, &wChokeTaskTimeE2, CH_WINDOW_E2}, {"P2", 5, &wChokeTaskTimeP2, CH_WINDOW_P2}};

class ProcChoke : public ProcRig {
 public:
  // Saves go to a private configuration file.
  testsupport::TempRoot root;

  void SetUp() override {
    ProcRig::SetUp();
    model.setup().connection = pv::Connection::Plate;
    // A device's file as the start-up leaves it.
    LibConfig c;
    // Writes the library's present configuration out first, so that InFile() and InFileMF() find a
    // readable block even in a test that reads the file before it has saved anything.
    ZANTHLIB_GetConfig(&c);
    ASSERT_EQ(LIBCFG_WriteBlock(c, 1), 0);
  }
  // From the choke calibration's first screen to the results.
  bool CalibrateChokes(const std::vector<std::pair<std::string, bool>>& boxes) {
    // Stops on the results screen with nothing confirmed: the run's times are then in the
    // wChokeTaskTime globals, and a test can still take the stored values for comparison. The
    // limits are 60 s to the popup and 40 minutes for the chokes.
    ShowByName("scr175");
    Press("fnScr175ChokeCalStart", "", "Continue");
    Press("fnScr176ChokeCalSel", Boxes(boxes), "Continue");
    if (!RunUntilScreen("pup012", 60000)) return false;
    Press("fnpup012Continue", "", "Continue");
    return RunUntilScreen("scr187", 2400000);
  }
  ChokeCal Stored() {
    ChokeCal c;
    CHOKE_GetCfg(&c);
    return c;
  }
  // Loads the configuration again before reading its block. Comparing the result with Stored()
  // tells a time that was merely made active from one that was also saved. EXPECT is used because
  // ASSERT cannot stand in a function that returns a value.
  ChokeCal InFile() {
    EXPECT_EQ(ZANTHCFG_LoadConfig(0), 0);
    LibConfig stored;
    EXPECT_EQ(LIBCFG_ReadBlock(stored), 0);
    return stored.sChoke;
  }
};

TEST_F(ProcChoke, AllChokesOfAGoodHeadAreTimedInsideTheirWindowsAndStored) {
  ASSERT_TRUE(CalibrateChokes({{"ALL", true}}));
  // scr178 has to come back before each of the five exhaust screens, scr180 to scr184, and once
  // more before scr186 for P2.
  EXPECT_TRUE(InOrder(history, {"scr177", "scr170", "pup012", "scr178", "scr180", "scr178", "scr181", "scr178",
                                "scr182", "scr178", "scr183", "scr178", "scr184", "scr178", "scr186", "scr187"}))
      << Joined(history);
  for (const ChokeRef& r : kRefs) {
    SCOPED_TRACE(r.name);
    // Both comparisons are strict, since a time equal to the window's end is refused by the
    // library, as EveryAcceptedChokeIsCheckedBeforeAnyIsStored shows with wMin.
    EXPECT_GT(*r.time, r.window.wMin);
    EXPECT_LT(*r.time, r.window.wMax);
    EXPECT_NE(Param("TextBox1").find(std::string(r.name) + ": "), std::string::npos) << Param("TextBox1");
  }
  Press("fnScr187ChokeCalTimingConfirm", "", "Continue");
  ASSERT_EQ(shown, "pup015");
  Press("fnpup015Cnfm", "", "Yes");
  ASSERT_EQ(shown, "scr154");
  const ChokeCal active = Stored(), file = InFile();
  for (const ChokeRef& r : kRefs) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(active.Valve[r.number].CalTimeMs, *r.time);
    EXPECT_EQ(file.Valve[r.number].CalTimeMs, *r.time);
    EXPECT_GT(file.Valve[r.number].CalUTC, 0u);
  }
  Press("fnScr154CHCalVenting", "", "Continue");
  EXPECT_EQ(shown, "pup011");
  EXPECT_EQ(Valves(), 0u);
}

TEST_F(ProcChoke, ChokeOutOfItsWindowIsShownAndNothingDeclinedIsStored) {
  // A partly blocked E5 takes longer than its window allows.
  model.faults().chokeScale[pv::E5] = 0.7;
  ASSERT_TRUE(CalibrateChokes({{"E3", true}, {"E5", true}}));
  EXPECT_GT(wChokeTaskTimeE5, CH_WINDOW_E5.wMax);
  // Taken after the run but before the results are confirmed, so equality with it later proves
  // that neither the run nor the declined popup stored a time.
  const ChokeCal before = Stored();
  Press("fnScr187ChokeCalTimingConfirm", "", "Continue");
  ASSERT_EQ(shown, "pup014");
  EXPECT_NE(Param("ChokesOutOfRange").find("E5 "), std::string::npos) << Param("ChokesOutOfRange");
  EXPECT_EQ(Param("ChokesOutOfRange").find("E3"), std::string::npos) << Param("ChokesOutOfRange");
  Press("fnpup014Cnfm", "", "No");
  EXPECT_EQ(shown, "pup011");
  // A later save of another calibration writes nothing of this run.
  EXPECT_EQ(ZANTHLIB_SavePendingConfigChanges(), 0);
  EXPECT_EQ(InFile().Valve[1].CalTimeMs, before.Valve[1].CalTimeMs);
  EXPECT_EQ(InFile().Valve[2].CalTimeMs, before.Valve[2].CalTimeMs);
  EXPECT_EQ(Stored().Valve[1].CalTimeMs, before.Valve[1].CalTimeMs);

  // "Yes" stores the chokes in range only.
  ShowByName("scr187");
  // The run is not repeated: its times are still in the globals, so confirming the same screen
  // brings up the same question, this time to be answered with "Yes".
  Press("fnScr187ChokeCalTimingConfirm", "", "Continue");
  ASSERT_EQ(shown, "pup014");
  Press("fnpup014Cnfm", "", "Yes");
  ASSERT_EQ(shown, "scr154");
  EXPECT_EQ(InFile().Valve[1].CalTimeMs, wChokeTaskTimeE3);
  EXPECT_EQ(InFile().Valve[2].CalTimeMs, before.Valve[2].CalTimeMs);
}

TEST_F(ProcChoke, EveryAcceptedChokeIsCheckedBeforeAnyIsStored) {
  // On the window's end: accepted by the results screen, refused by the library.
  ShowByName("scr187");
  // The first popup is pup015, so the screen found no choke out of range; the library's refusal
  // shows up after "Yes" as pup014.
  wChokeTaskTimeE3 = CH_WINDOW_E3.wMin;
  wChokeTaskTimeE5 = 1560;
  const ChokeCal before = Stored();
  Press("fnScr187ChokeCalTimingConfirm", "", "Continue");
  ASSERT_EQ(shown, "pup015");
  Press("fnpup015Cnfm", "", "Yes");
  EXPECT_EQ(shown, "pup014");
  // E5 is the choke with an acceptable time. If each choke were checked and stored in turn, it
  // could be changed although E3 is refused and the operator is told so.
  EXPECT_EQ(Stored().Valve[2].CalTimeMs, before.Valve[2].CalTimeMs) << "E5 was finalised before E3 was refused";
  EXPECT_EQ(Stored().Valve[1].CalTimeMs, before.Valve[1].CalTimeMs);
  // Times beyond 16 bits saturate.
  EXPECT_EQ(CH_TimeFromTaskMs(70000), 65535);
  // 65535 is the largest value that fits and must pass unchanged. A plain cast of 70000 would wrap
  // to 4464, a believable but wrong time.
  EXPECT_EQ(CH_TimeFromTaskMs(65535), 65535);
  EXPECT_EQ(CH_TimeFromTaskMs(15460), 15460);
}

TEST_F(ProcChoke, RecoveringPressureAfterTheExhaustClosesDoesNotHoldTheStep) {
  // Once the list has ended, BP reads above the end pressure again.
  each = [&] {
    // The pin is set once the list reports success and not earlier, because a fixed BP during the
    // exhaust would disturb the timing itself. The step must then go on from the list's result,
    // whatever BP reads.
    if (shown == "scr180" && ENGINE_TaskListState() == ENG_TASKSTATE_SUCCESS) pins[PROC_ADC_BP] = Pin{6500, 0};
  };
  ASSERT_TRUE(CalibrateChokes({{"E3", true}})) << shown;
  EXPECT_GT(wChokeTaskTimeE3, CH_WINDOW_E3.wMin);
}

TEST_F(ProcChoke, P2AloneSkipsTheExhaustStabilisation) {
  ASSERT_TRUE(CalibrateChokes({{"P2", true}}));
  for (const char* e : {"scr180", "scr181", "scr182", "scr183", "scr184"})
    EXPECT_EQ(std::count(history.begin(), history.end(), e), 0) << e;
  EXPECT_TRUE(InOrder(history, {"pup012", "scr186", "scr187"})) << Joined(history);
  EXPECT_GT(wChokeTaskTimeP2, CH_WINDOW_P2.wMin);
  EXPECT_LT(wChokeTaskTimeP2, CH_WINDOW_P2.wMax);
  // The time globals outlive a test, so zero here means that no E3 time from an earlier run is
  // carried along with a selection that leaves E3 out.
  EXPECT_EQ(wChokeTaskTimeE3, 0);
  EXPECT_EQ(Param("TextBox1").find("<br>"), std::string::npos) << "one line for one choke";
}

TEST_F(ProcChoke, SelectionWithoutAChokeAsksAgain) {
  ShowByName("scr176");
  Press("fnScr176ChokeCalSel", "", "Continue");
  EXPECT_EQ(shown, "pup013");
  Press("fnpup013Continue", "", "Continue");
  // Boxes that are sent but unchecked must count the same as the empty list above; the presence of
  // a name is not a selection.
  Press("fnScr176ChokeCalSel", Boxes({{"E3", false}, {"ALL", false}}), "Continue");
  EXPECT_EQ(shown, "pup013");
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
}

// ---- maintained flow ----

class ProcMF : public ProcChoke {
 public:
  // To the save question.
  void Calibrate() {
    // A fatal failure in a helper returns from that helper alone, so the walk is wrapped to stop
    // here too. The tests call Calibrate() bare, and after a failure in it they carry on.
    ASSERT_NO_FATAL_FAILURE(WalkMaintainedFlowToResults(*this));
    Press("fnScr174MFCalDisplay", "", "Continue");
    ASSERT_EQ(shown, "pup009");
  }
  MaintFlowCal InFileMF() {
    EXPECT_EQ(ZANTHCFG_LoadConfig(0), 0);
    LibConfig stored;
    EXPECT_EQ(LIBCFG_ReadBlock(stored), 0);
    return stored.sMaintFlow;
  }
};

TEST_F(ProcMF, FourPassesKeepTheLastThreeAndTheRecordIsSaved) {
  // The hose assembly is what separates this test from
  // OutOfRangeRecordIsNeitherSavedNorReportedSaved, where the same walk gives a record that is not
  // good.
  model.setup().hoseAssembly = true;
  Calibrate();
  EXPECT_TRUE(InOrder(history, {"scr170", "pup012", "scr167", "scr168", "scr169", "scr171", "scr169", "scr171",
                                "scr169", "scr171", "scr169", "scr171", "scr172", "scr173", "scr174", "pup009"}))
      << Joined(history);
  MaintFlowCal cal;
  MF_GetCfg(&cal);
  ASSERT_EQ(cal.CalState, CAL_STATE_GOOD);
  for (int i = 0; i < 3; ++i) {
    // The pass arrays hold four results and the first is dropped: record entry 0 is pass 1 and
    // entry 2 is pass 3.
    EXPECT_EQ(cal.FlowValueStdz[i], dwMF_FlowValueStdz[i + 1]);
    EXPECT_EQ(cal.PulseInterval[i], dwMF_PulseInterval[i + 1]);
  }
  // The sum is formed before the division, which truncates; averaging already divided values could
  // come out lower.
  EXPECT_EQ(cal.FlowValueStdzAvg, (dwMF_FlowValueStdz[1] + dwMF_FlowValueStdz[2] + dwMF_FlowValueStdz[3]) / 3);
  EXPECT_EQ(cal.PulseIntervalAvg, (dwMF_PulseInterval[1] + dwMF_PulseInterval[2] + dwMF_PulseInterval[3]) / 3);
  // At 225 cim the engine pulses faster than at the standard flow.
  EXPECT_GT(dwMF_CalcIntervalAvg, 0u);
  EXPECT_GT(std::stod(Param("MFCalcValue")), 1.0);
  Press("fnPup009MFCalSave", "", "Yes");
  EXPECT_EQ(shown, "scr154");
  EXPECT_EQ(InFileMF().FlowValueStdzAvg, cal.FlowValueStdzAvg);
  EXPECT_EQ(InFileMF().CalState, CAL_STATE_GOOD);
}

TEST_F(ProcMF, ReductionThatNeverComesStartsOverAtTheFirstScreen) {
  model.setup().hoseAssembly = true;
  ShowByName("scr166");
  Press("fnScr166MFCalStart", "", "Continue");
  ASSERT_TRUE(RunUntilScreen("pup012", 10000)) << shown;
  Press("fnpup012Continue", "", "Continue");
  ASSERT_TRUE(RunUntilScreen("scr168", 200000)) << shown;
  Run(1000);
  // E8 sticks after scr168 has been reached and has run for a second, so the steps before it work
  // normally and the reduction is the first to fail.
  model.faults().stuckClosed |= pv::Bit(pv::E8);
  Press("fnScr168MFCalSet0CIM", "", "Continue");
  ASSERT_EQ(shown, "scr169");
  const int64_t start = elapsedMs;
  ASSERT_TRUE(RunUntilScreen("scr166", 70000)) << shown;
  // The step gives up after 60 s. The wait above allows 70 s, so what is measured is the step's
  // own timeout and not the limit of the wait.
  EXPECT_NEAR(elapsedMs - start, 60000, 300);
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
  EXPECT_TRUE(EngineIdle());
}

TEST_F(ProcMF, OutOfRangeRecordIsNeitherSavedNorReportedSaved) {
  // On the bare plate a pulse is more mass than a valid record may hold.
  Calibrate();
  // Read after the calibration but before "Yes", so the last check shows that the answer left the
  // filed average alone.
  const MaintFlowCal before = InFileMF();
  MaintFlowCal active;
  MF_GetCfg(&active);
  EXPECT_NE(active.CalState, CAL_STATE_GOOD);
  Press("fnPup009MFCalSave", "", "Yes");
  EXPECT_NE(shown, "scr154");
  EXPECT_EQ(shown, "pup011");
  EXPECT_EQ(InFileMF().FlowValueStdzAvg, before.FlowValueStdzAvg);
}

}  // namespace
}  // namespace proctest

// The single car test's record in lock step: a passed, a failed and a quit run each leave the
// outcome and steps they should, the pass is shown only once it is on disk, and a broken store
// is shown to the operator once while the test goes on.
#include <chrono>
#include <thread>

#include "procedures/path.h"
#include "platform/platform.h"
#include "records/records.h"
#include "support/test_root.h"

namespace proctest {
namespace {

using namespace std::chrono_literals;

class ProcRecordsTest : public ProcRig {
 public:
  void SetUp() override {
    ProcRig::SetUp();
    dir = root.path() + "/results";
  }
  void TearDown() override {
    RESULTS_StopForTest();
    ProcRig::TearDown();
  }

  // Main menu, car information and its confirmation: the record begins here.
  void CarInformation() {
    ShowByName("scr001MainMenu");
    Press("fnSingleCarTestPrep");
    const auto who = Forms({{0, "OP7"}, {1, "TTX 1234"}});
    Press("fnCarInfoSubmit", who + Boxes({{"Car is loaded", true}}), "Submit");
    Press("fnCarSetupCnfm", who, "Confirm");
  }
  RESULTS_Record Only() {
    RESULTS_Flush();
    const auto all = RESULTS_ReadAllForTest();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? RESULTS_Record{} : all[0];
  }
  // Passes while the writer works in real time.
  bool WaitForScreen(const std::string& name) {
    return RunUntil(
        [&] {
          if (shown == name) return true;
          std::this_thread::sleep_for(1ms);
          return false;
        },
        100000);
  }

  testsupport::TempRoot root;
  std::string dir;
};

TEST_F(ProcRecordsTest, PassedRunShowsThePassOnlyOnceItIsCommitted) {
  ASSERT_TRUE(RESULTS_StartForTest(dir));
  CarInformation();
  ASSERT_EQ(shown, "scr004SCTTestPrep");
  // Everything before the disconnect has passed; the disconnect is walked, one leak included.
  const uint32_t before = SCT_StepsRequired() & ~uint32_t{SCT_STEP_BCTAP | SCT_STEP_4PTAP};
  for (uint32_t bit = 1; bit; bit <<= 1)
    if (before & bit) SCT_StepPassed(bit);
  Show(SCT_StartDisconnect(), &sSharedDynParmList);
  Press("fnDiscProcBCLkgeCont", ",\"radioBtnSelected\":{\"id\":\"0\",\"text\":\"No (Pass)\",\"selected\":true}");
  ASSERT_TRUE(RunUntilScreen("scr084", 60000)) << shown;
  Press("fn4PRecLkgTestYes", "", "Yes");
  ASSERT_EQ(shown, "scrSCTTestFail");
  Press("fnSCTTestRetry", "", "Continue");
  ASSERT_EQ(shown, "scr084");
  Press("fn4PRecLkgTestNo", "", "No");
  ASSERT_EQ(shown, "scr085");

  RESULTS_StallForTest(400);  // a slow disk
  Press("fnDiscProcSub", "", "Submit");
  Run(1000);
  Press("fnDiscProcSub", "", "Submit");  // pressed again while it is being written
  Run(1000);
  EXPECT_EQ(shown, "scr085") << "pass shown before it was committed";
  ASSERT_TRUE(WaitForScreen("pup026")) << shown;
  const RESULTS_Record r = Only();
  EXPECT_EQ(r.strOutcome, "passed");
  EXPECT_EQ(r.strCar, "TTX 1234");
  EXPECT_EQ(r.strOperator, "OP7");
  EXPECT_EQ(r.strFeatures, "Car is loaded");
  EXPECT_EQ(r.strKind, "sct");
  LibConfig cfg;
  ZANTHLIB_GetConfig(&cfg);
  EXPECT_EQ(r.qwLastCal, static_cast<int64_t>(cfg.dwCalibrateUTC));
  EXPECT_EQ(r.qwLastDaily, static_cast<int64_t>(cfg.dwDailyTestUTC));
  // One row per verdict in order: the leak and its repair both stand.
  std::vector<std::string> rows;
  for (const auto& s : r.steps) rows.push_back(s.strName + ":" + s.strVerdict);
  ASSERT_GE(rows.size(), 4u);
  const std::vector<std::string> tail(rows.end() - 3, rows.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"BC pressure tap:pass", "4-pressure access tap:fail",
                                             "4-pressure access tap:pass"}));
  EXPECT_EQ(r.steps[r.steps.size() - 2].strFailure, "13.20.8 TESTING FAILED");
  EXPECT_NE(r.steps.back().strValuesJson.find("\"name\":\"BP\""), std::string::npos) << r.steps.back().strValuesJson;
  Press("fnPup026", "", "Continue");
  EXPECT_EQ(Only().strOutcome, "passed");  // the main menu after the pass ends nothing
}

TEST_F(ProcRecordsTest, FailedRunKeepsTheFailureScreensTitleAndQuitRunItsStep) {
  ASSERT_TRUE(RESULTS_StartForTest(dir));
  CarInformation();
  // No air at the end hoses: the flow-through test fails and the operator quits there.
  ShowByName("scr009SCTTstSetUp");
  ASSERT_TRUE(Drive([&] { return shown == "scr0124PFlowThruTest"; })) << shown;
  Press("fnFlowThruTstCnfm", Radio("No"), "Submit");
  ASSERT_EQ(shown, "scr134");
  PressHeader("fn4PBpRestrTst2Quit");
  RESULTS_Record r = Only();
  EXPECT_EQ(r.strOutcome, "failed");
  EXPECT_EQ(r.strOutcomeText, "13.4.1 BP Flow Through Test Failure");
  EXPECT_NE(r.strOutcomeStep.find("Flow Through"), std::string::npos) << r.strOutcomeStep;

  // A quit at the test preparation ends the record where the operator was.
  RESULTS_StopForTest();
  ASSERT_TRUE(RESULTS_StartForTest(root.path() + "/second"));
  history.clear();
  shown.clear();
  CarInformation();
  PressHeader("fnSCTTestPrepQuit");
  EXPECT_EQ(shown, "scrSCTQuitPopup");
  r = Only();
  EXPECT_EQ(r.strOutcome, "quit");
  EXPECT_EQ(r.strOutcomeStep, "13.1 Test Preparation");
  EXPECT_TRUE(r.steps.empty());
}

// A leaking BC tap sends the car to the venting for repairs: the run ends vented at that step.
TEST_F(ProcRecordsTest, LeakingBrakeCylinderTapEndsTheRunVented) {
  ASSERT_TRUE(RESULTS_StartForTest(dir));
  CarInformation();
  Show(SCT_StartDisconnect(), &sSharedDynParmList);
  Press("fnDiscProcBCLkgeCont", ",\"radioBtnSelected\":{\"id\":\"1\",\"text\":\"Yes (Fail)\",\"selected\":true}");
  const RESULTS_Record r = Only();
  EXPECT_EQ(r.strOutcome, "vented");
  EXPECT_EQ(r.strOutcomeStep, "BC pressure tap");
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_EQ(r.steps[0].strVerdict, "fail");
}

TEST_F(ProcRecordsTest, BrokenStoreIsShownOnceAndTheTestGoesOn) {
  platform::MakeDirs(dir + "/results.db");  // a directory where the database should be
  ASSERT_TRUE(RESULTS_StartForTest(dir));
  CarInformation();
  ASSERT_EQ(shown, "scrSCTSelErrorPopup");
  EXPECT_NE(Dyn(0).find("Results store:"), std::string::npos) << Dyn(0);
  Press("fnSCTSelError", "", "Continue");
  EXPECT_EQ(shown, "scr004SCTTestPrep");
  // The next test is not interrupted again for the same fault.
  CarInformation();
  EXPECT_EQ(shown, "scr004SCTTestPrep");
}

// The Utilities entries on the operator's screens: erase asks first and erases only what may go;
// Set Clock checks its entries and moves only the controller's clock on a workstation.
TEST_F(ProcRecordsTest, EraseAsksFirstAndSetClockSetsTheControllersClock) {
  ASSERT_TRUE(RESULTS_StartForTest(dir));
  CarInformation();
  PressHeader("fnSCTTestPrepQuit");  // one record, quit, not yet downloaded
  RESULTS_Flush();                   // the count the question shows is the writer's last
  ShowByName("scrUtilitiesMenu");
  const std::string menu = ",\"menuBtnSelected\":{\"id\":\"7\",\"text\":\"Erase Results\",\"selected\":true}";
  Press("fnEraseResults", menu, "Erase Results");
  ASSERT_EQ(shown, "scrEraseResults");
  EXPECT_NE(rendered.find("1 record(s) are stored"), std::string::npos) << rendered;
  Press("fnEraseResults", "", "Erase");
  ASSERT_TRUE(WaitForScreen("scrEraseResultsDone"));
  ASSERT_TRUE(RunUntil(
      [&] {
        std::this_thread::sleep_for(1ms);
        return rendered.find("record(s) erased") != std::string::npos;
      },
      20000))
      << rendered;
  EXPECT_NE(rendered.find("0 record(s) erased."), std::string::npos) << "a record not downloaded was erased";
  EXPECT_EQ(RESULTS_ReadAllForTest().size(), 1u);
  EXPECT_EQ(UITIMER_ActiveCount(), 0);

  ShowByName("scrUtilitiesMenu");
  Press("fnSetClock", ",\"menuBtnSelected\":{\"id\":\"1\",\"text\":\"Set Clock\",\"selected\":true}",
        "Set Clock");
  ASSERT_EQ(shown, "scrSetClock");
  EXPECT_NE(rendered.find("Controller clock: 2026-01-01"), std::string::npos) << rendered;
  Press("fnSetClock", Forms({{0, "2026-02-31"}, {1, "10:00:00"}}), "Set");
  EXPECT_EQ(shown, "scrSetClockDone");
  EXPECT_NE(rendered.find("YYYY-MM-DD"), std::string::npos) << rendered;
  Press("fnSetClock", "", "Continue");
  ASSERT_EQ(shown, "scrSetClock");
  Press("fnSetClock", Forms({{0, "2027-06-15"}, {1, "08:30:00"}}), "Set");
  EXPECT_NE(rendered.find("Clock set to 2027-06-15 08:30:00 UTC."), std::string::npos) << rendered;
  EXPECT_NEAR(static_cast<double>(zclock::Wall().tv_sec), 1813048200.0, 2.0);
  Press("fnSetClock", "", "Use GPS Time");
  EXPECT_NE(rendered.find("No GPS fix"), std::string::npos) << rendered;
  zclock::SetWallOffsetNs(0);
}

}  // namespace
}  // namespace proctest

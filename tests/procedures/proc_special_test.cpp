// The special tests in lock step, each from the single car test's hand-off to its return: the
// empty/load device (ordinary and slope-sheet) and the vent valve's stability and sensitivity.
#include "procedures/rig.h"
#include "procedures/special/spct.h"

namespace proctest {
namespace {

using namespace pneusim;

class ProcSpecial : public ProcRig {
 public:
  void SetUp() override {
    ProcRig::SetUp();
    SCT_StepsReset();
  }
  void CarFlag(const char* name, bool on) { APARM_CreateBool(UIRender_ParamList(), name, on); }
  // The head as the single car test leaves it: connected through 4P and CBP.
  void Connected() {
    PROC_CloseValves(0x3FFFFF);
    PROC_OpenValves(Bit(V4P) | Bit(CBP));
  }
  // The accelerated release's hand-off to the empty/load charge.
  void StartEmptyLoad() {
    model.chargeAll(30.0);
    Connected();
    const SCT_SpecialStarter start = SCT_GetSpecialStarter(SCT_Special::EmptyLoadCharge);
    ASSERT_NE(start, nullptr);
    PROC_OpenValves(Bit(B1) | Bit(B2) | Bit(B3));
    Show(start(), &sSharedDynParmList);
    ASSERT_EQ(shown, "scr094");
  }
  // Through the charge and the reduction as the car stands to the operator's empty setting.
  void ToEmptySetting() {
    ASSERT_TRUE(RunUntilScreen("pup024", 700000)) << Joined(history);
    // BC could build: neither its exhaust nor the flow path is left open.
    EXPECT_EQ(Valves() & (Bit(BCE) | Bit(F)), 0u);
    EXPECT_EQ(UITIMER_ActiveCount(), 0);
  }
};

// ---- Empty/load device ----

TEST_F(ProcSpecial, EmptyLoadDecisionIsSignedAndStrict) {
  struct Case {
    uint16_t loaded, empty;
    const char* want;
  } cases[] = {
      {4500, 2700, "scr098"},  // 18.00 below
      {4500, 2800, "scr097"},  // 17.00 below is not enough
      {4500, 1500, "scr096"},  // at 15.00: too low
      {4500, 1501, "scr098"},
      {1000, 2700, "scr097"},  // empty above loaded: no wrap to a large difference
      {0, 6000, "scr097"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.loaded) + " / " + std::to_string(c.empty));
    EXPECT_STREQ(SPCT_EmptyLoadVerdict(c.loaded, c.empty), c.want);
  }
}

TEST_F(ProcSpecial, EmptyLoadCarPassesAndFailsByItsDevice) {
  CarFlag("SCTEmptyLoad", true);
  struct Case {
    const char* what;
    std::function<void(Model&)> fault;
    const char* want;
  } cases[] = {
      {"good device", [](Model&) {}, "scr098"},
      {"device stuck at load", [](Model& m) { m.faults().eldStuckLoad = true; }, "scr097"},
      {"device limits too low", [](Model& m) { m.faults().eldEmptyPsi = 12; }, "scr096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model = Model();
    model.setup().connection = Connection::FourPressure;
    model.setup().emptyLoad = EmptyLoad::Load;
    c.fault(model);
    SCT_StepsReset();
    history.clear();
    ASSERT_NO_FATAL_FAILURE(StartEmptyLoad());
    ASSERT_NO_FATAL_FAILURE(ToEmptySetting());
    EXPECT_TRUE(InOrder(history, {"scr094", "scr095", "pup024"})) << Joined(history);
    const uint16_t loaded = wBC100_Prev;
    EXPECT_GT(loaded, 3500) << "the reference is an applied cylinder";
    model.setup().emptyLoad = EmptyLoad::Empty;
    Press("fnPup024", "", "Continue");
    EXPECT_EQ(shown, "scr095");
    ASSERT_TRUE(RunUntilScreen(c.want, 60000)) << shown;
    EXPECT_EQ(UITIMER_ActiveCount(), 0);
    if (std::string(c.want) == "scr098") {
      Press("fnEmtLoadTestNoLkg", "", "No Leakage (PASS)");
      EXPECT_EQ(shown, "scr083");
      EXPECT_NE(SCT_StepsPassed() & SCT_STEP_EMPTYLOAD, 0u);
    } else {
      EXPECT_EQ(SCT_StepsPassed() & SCT_STEP_EMPTYLOAD, 0u);
      // The repeat starts again from the charge.
      Press(std::string(c.want) == "scr096" ? "fnEmtLoadTestFailBCLowCont" : "fnEmtLoadTestFailBCHiCont", "",
            "Continue");
      EXPECT_EQ(shown, "scr094");
      PressHeader("fnSysChrgEmtLoadDevTestQuit");
      Run(200);
      EXPECT_EQ(shown, "scr137");
    }
    SCT4P_ResetTest(0x3FFFFF, 0);
  }
}

TEST_F(ProcSpecial, SoapTestLeakIsNoPassAndEveryQuitVents) {
  CarFlag("SCTEmptyLoad", true);
  ShowByName("scr098");
  Press("fnEmtLoadTestLkg", "", "Leakage (FAIL)");
  EXPECT_EQ(shown, "scr098");
  EXPECT_EQ(SCT_StepsPassed() & SCT_STEP_EMPTYLOAD, 0u);
  for (const char* quit : {"fnEmtLoadTestLkgQuit"}) {
    PressHeader(quit);
    Run(200);
    EXPECT_EQ(shown, "scr137");
  }
}

TEST_F(ProcSpecial, SlopeSheetCarWaitsForTheOperatorBeforeItsReduction) {
  CarFlag("SCTWTSlope", true);
  model.setup().emptyLoad = EmptyLoad::Load;
  ASSERT_NO_FATAL_FAILURE(StartEmptyLoad());
  ASSERT_TRUE(RunUntilScreen("scr100", 700000)) << Joined(history);
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
  const uint64_t valves = Valves();
  Run(60000);
  EXPECT_EQ(shown, "scr100") << "nothing may publish over the preparation";
  EXPECT_EQ(Valves(), valves);
  Press("fnWTSlopeSheetPrepCont", "", "Continue");
  EXPECT_EQ(shown, "scr095");
  ASSERT_NO_FATAL_FAILURE(ToEmptySetting());
}

// The final checklists end the test only when every step that applies passed.
TEST_F(ProcSpecial, DisconnectScreensCheckTheStepsPassed) {
  struct Case {
    const char* flag;
    const char* screen;
    const char* fn;
  } cases[] = {{"SCTEmptyLoad", "scr099", "fnELDUnloadDiscProcCont"},
               {"SCTEmptyLoad", "scr099", "fnELDUnloadDiscProcQuit"},
               {"SCTWTSlope", "scr101", "fnWTSlopeSheetDiscProcSub"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fn);
    CarFlag("SCTEmptyLoad", false);
    CarFlag("SCTWTSlope", false);
    CarFlag(c.flag, true);
    const SCT_Special which =
        std::string(c.screen) == "scr099" ? SCT_Special::EmptyLoadDisconnect : SCT_Special::SlopeSheetDisconnect;
    Show(SCT_GetSpecialStarter(which)(), &sSharedDynParmList);
    ASSERT_EQ(shown, c.screen);
    // Everything but the device's own test.
    SCT_StepsReset();
    SCT_StepPassed(SCT_StepsRequired() & ~uint32_t{SCT_STEP_EMPTYLOAD});
    Press(c.fn, "", "Continue");
    EXPECT_EQ(shown, "scrSCTTestFail");
    EXPECT_NE(Dyn(1).find("empty/load"), std::string::npos) << Dyn(1);
    ShowByName(c.screen);
    SCT_StepPassed(SCT_STEP_EMPTYLOAD);
    cSrvStabSysChrgFlag = 1;
    Press(c.fn, "", "Continue");
    EXPECT_EQ(shown, "pup026");
    EXPECT_EQ(cSrvStabSysChrgFlag, 0);
  }
}

// ---- Vent valve stability ----

TEST_F(ProcSpecial, VentValveStabilityPassesAndFailsOnAServiceRateTrip) {
  CarFlag("SCTVentValve", true);
  for (bool trips : {false, true}) {
    SCOPED_TRACE(trips ? "trips on a service rate" : "good valve");
    model = Model();
    model.setup().connection = Connection::FourPressure;
    model.setup().ventValve = true;
    if (trips) model.faults().ventTrip = VentTrip::ServiceRate;
    // The head's exhaust chokes are sized for a whole brake pipe: on one car's pipe E7 would
    // vent at an emergency rate. Scaled down, it makes the service rate the test asks for.
    model.faults().chokeScale[E7] = 0.2;
    model.chargeAll(90.0);
    Connected();
    history.clear();
    // As the soap test's pass hands over: P1 closed and E7 open.
    PROC_OpenValves(Bit(P1));
    SCT4P_ResetTest(Bit(P1), Bit(E7));
    Show(SCT_GetSpecialStarter(SCT_Special::VentValveStab)(), &sSharedDynParmList);
    ASSERT_EQ(shown, "scr102");
    bool fired = false;
    each = [&] { fired = fired || model.ventValveFired(); };
    ASSERT_TRUE(RunUntil([&] { return shown == "scr020" || shown == "scr109"; }, 120000)) << shown;
    each = nullptr;
    EXPECT_EQ(shown, trips ? "scr109" : "scr020");
    EXPECT_EQ(fired, trips);
    EXPECT_EQ(SCT_StepsPassed() & SCT_STEP_VVSTAB, trips ? 0u : SCT_STEP_VVSTAB);
    EXPECT_EQ(Valves() & Bit(E7), 0u);
    EXPECT_EQ(UITIMER_ActiveCount(), 0);
    if (!trips) continue;
    // After the repair the repeat recharges the emptied pipe and passes.
    model.faults().ventTrip = VentTrip::AsBuilt;
    model.setPsig(Vol::SUP, 110.0);
    Press("fnVentValveStabTestFailCont", "", "Continue");
    EXPECT_EQ(shown, "scr094");
    ASSERT_TRUE(RunUntil([&] { return shown == "scr020" || shown == "scr109"; }, 900000)) << Joined(history);
    EXPECT_EQ(shown, "scr020");
    EXPECT_TRUE(InOrder(history, {"scr109", "scr094", "scr102", "scr020"})) << Joined(history);
    EXPECT_NE(SCT_StepsPassed() & SCT_STEP_VVSTAB, 0u);
  }
}

// The soap test's pass hands a vent-valve car to the stability test; its procedure shows
// "scr102" on its first tick.
TEST_F(ProcSpecial, SoapTestPassHandsAVentValveCarToTheStabilityTest) {
  CarFlag("SCTVentValve", true);
  model.chargeAll(90.0);
  Connected();
  PROC_OpenValves(Bit(P1));
  ShowByName("scr0164PSysChrg");
  EXPECT_EQ(Press("fn4PSysChrgCnfm", Radio("No Leakage (PASS)"), "Submit"), nullptr);
  EXPECT_EQ(Valves() & (Bit(P1) | Bit(E7)), Bit(E7));
  Run(200);
  EXPECT_EQ(shown, "scr102");
  EXPECT_EQ(Param("StepDetail"), "Vent Valve Stability Test");
  PressHeader("fnVentValveStabTestQuit");
  Run(200);
  EXPECT_EQ(shown, "scr137");
}

// ---- Vent valve sensitivity ----

class ProcVentSensitivity : public ProcSpecial {
 public:
  // From the manual release's re-apply: a car after a 30 psi reduction.
  void StartSetUp() {
    CarFlag("SCTVentValve", true);
    model.setup().connection = Connection::FourPressure;
    model.setup().ventValve = true;
    model.chargeAll(60.0);
    Connected();
    SCT4P_ResetTest(0, 0);
    Show(SCT_GetSpecialStarter(SCT_Special::VentValveSenSetup)(), &sSharedDynParmList);
    ASSERT_EQ(shown, "scr106");
  }
  // The operator closes the cut-out cock, drains the car and opens the cock again.
  void DrainAndOpenCutOut() {
    model.setup().cutOutOpen = false;
    model.setup().releaseRod = true;
    model.setup().drainCocks = true;
    ASSERT_TRUE(RunUntilScreen("scr107", 180000)) << shown << " BP " << Reading(PROC_ADC_BP);
    EXPECT_EQ(Valves() & (Bit(E3) | Bit(E7)), 0u);
    model.setup().releaseRod = false;
    model.setup().drainCocks = false;
    Run(1000);
    EXPECT_NEAR(model.psig(Vol::TRAIN), 60.0, 0.5) << "the cut-out cock kept the train line's air";
    // The drained branch and head take about 40 % of the train line's air: from the 60 psi of
    // the reduction the pipe would settle near 35 psi, below the window, and the step would
    // wait. The train line is taken at 80 psi here so that it settles inside the window.
    model.setPsig(Vol::TRAIN, 80.0);
    // Slowly, as the warning says: a cock opened at once drops the train line fast enough to
    // set the vent valve off.
    model.faults().restriction = 0.03;
    model.setup().cutOutOpen = true;
  }
};

TEST_F(ProcVentSensitivity, EmergencyApplicationVentsThePipeAndGoesOnToApplicationSensitivity) {
  ASSERT_NO_FATAL_FAILURE(StartSetUp());
  ASSERT_NO_FATAL_FAILURE(DrainAndOpenCutOut());
  ASSERT_TRUE(RunUntilScreen("scr108", 60000)) << shown << " BP " << Reading(PROC_ADC_BP);
  EXPECT_GT(wBP100_Prev, 4000);
  EXPECT_LE(wBP100_Prev, 5000);
  ASSERT_TRUE(RunUntil([&] { return shown == "scr034a" || shown == "scr110"; }, 60000)) << shown;
  EXPECT_EQ(shown, "scr034a");
  EXPECT_TRUE(model.ventValveFired());
  EXPECT_NE(SCT_StepsPassed() & SCT_STEP_VVSENS, 0u);
  // E5 closed when the venting ended; the charge of the next step runs.
  EXPECT_EQ(Valves() & Bit(E5), 0u);
  EXPECT_EQ(Valves() & (Bit(B1) | Bit(B2) | Bit(B3)), Bit(B1) | Bit(B2) | Bit(B3));
}

TEST_F(ProcVentSensitivity, PipeThatDoesNotVentFailsAndClosesE5) {
  ASSERT_NO_FATAL_FAILURE(StartSetUp());
  model.faults().ventTrip = VentTrip::Never;
  model.faults().stuckClosed = Bit(E5);
  ASSERT_NO_FATAL_FAILURE(DrainAndOpenCutOut());
  ASSERT_TRUE(RunUntilScreen("scr108", 60000)) << shown;
  ASSERT_TRUE(RunUntil([&] { return shown == "scr034a" || shown == "scr110"; }, 60000)) << shown;
  EXPECT_EQ(shown, "scr110");
  EXPECT_EQ(Valves() & Bit(E5), 0u);
  EXPECT_TRUE(EngineIdle());
  EXPECT_EQ(SCT_StepsPassed() & SCT_STEP_VVSENS, 0u);
  PressHeader("fnVentValveEmApplQuit");
  Run(200);
  EXPECT_EQ(shown, "scr137");
}

TEST_F(ProcVentSensitivity, LimitsOfTheDrainAndOfTheCutOutWindow) {
  ASSERT_NO_FATAL_FAILURE(StartSetUp());
  // BP and BC at 1.99 psi: EM at 2.00 keeps the set-up, 1.99 moves on.
  for (uint16_t a : {PROC_ADC_BP, PROC_ADC_BC, PROC_ADC_AUX, PROC_ADC_BCDWN}) pins[a] = Pin{199, 0};
  pins[PROC_ADC_EM] = Pin{200, 0};
  Run(2000);
  EXPECT_EQ(shown, "scr106");
  pins[PROC_ADC_EM] = Pin{199, 0};
  Run(200);
  EXPECT_EQ(shown, "scr107");
  // BP at 40.00 psi does not start the 3 s wait; 40.01 does.
  pins[PROC_ADC_BP] = Pin{4000, 0};
  Run(5000);
  EXPECT_EQ(shown, "scr107");
  pins[PROC_ADC_BP] = Pin{4001, 0};
  Run(2900);
  EXPECT_EQ(shown, "scr107");
  Run(300);
  EXPECT_EQ(shown, "scr108");
  EXPECT_EQ(wBP100_Prev, 4001);
  for (auto& p : pins) p.reset();
  PressHeader("fnVentValveEmApplQuit");
  EXPECT_TRUE(EngineIdle());
}

TEST_F(ProcSpecial, FallRateIsPerSecondAndSigned) {
  EXPECT_EQ(SPCT_PressPerSec(4500, 2000), 2000);  // 40 psi in 2 s
  EXPECT_EQ(SPCT_PressPerSec(4500, 8000), 500);   // slower than 4000 ms is no zero
  EXPECT_EQ(SPCT_PressPerSec(4500, 0), 0);
  EXPECT_LT(SPCT_PressPerSec(400, 1000), 0);
}

}  // namespace
}  // namespace proctest

// Service stability and the retainer test in lock step.
#include "procedures/path.h"

namespace proctest {
namespace {

using pneusim::Bit;
using pneusim::Retainer;
using pneusim::Vol;
// The model's per-volume arrays such as leakCim take a plain index, and a scoped enum does not
// convert to one by itself, so the fault lambdas go through this cast.
constexpr size_t I(Vol v) { return static_cast<size_t>(v); }

// Valves the earlier steps leave open for these: the four-pressure ports and CBP.
constexpr uint64_t kPorts = V(pneusim::V4P) | V(pneusim::CBP);

// Where a test enters the sequence. Begin() builds for each value the state the preceding steps
// would have left, so a late step can be tested without running the long charges before it.
enum class Start { Charge, Reduction, RetCharge, RetBC, Exhaust };

// Fixture shared by all tests here. It adds the starting states and a scripted operator to
// ProcRig; the procedure under test is driven only through its screens, its Continue and Quit
// functions and the passing of simulated time.
class SrvStabRig : public ProcRig {
 public:
  // The car as the AAV test leaves it: charged and released, ports open.
  void PlaceCharged() {
    model.chargeAll(90);
    PROC_OpenValves(kPorts);
  }
  // Charges the car first and only then applies what is special to the chosen start, so the
  // retainer and cylinder settings are not made before the charge. Faults and pins are set by the
  // tests before this call and have to outlast it.
  void Begin(Start s) {
    PlaceCharged();
    switch (s) {
      case Start::Charge: Show(SCT_StartSrvStabCharge(), &sSharedDynParmList); break;
      case Start::Reduction:
        // "pup002" is shared by two steps and has one Continue function; the flag set beforehand
        // decides where it leads. With this one it goes to the service reduction on "scr058b",
        // with cRetSysChrgFlag to the retainer test on "scr070b".
        cSrvStabSysChrgFlag = 1;
        ShowByName("pup002");
        Press("fnpup002Continue", "", "Continue");
        break;
      case Start::RetCharge: Show(SCT_StartRetSysChrg(), &sSharedDynParmList); break;
      case Start::RetBC:
        // As the retainer's system charge leaves it: charging through P1, B1 and B2, at HP.
        PROC_OpenValves(V(pneusim::P1) | V(pneusim::B1) | V(pneusim::B2));
        // This start skips "pup021", where the operator would have moved the handle, so the handle
        // has to be set here.
        model.setup().retainer = Retainer::HighPressure;
        cRetSysChrgFlag = 1;
        ShowByName("pup002");
        Press("fnpup002Continue", "", "Continue");
        break;
      case Start::Exhaust:
        // The cylinder as the hold leaves it: held by the retainer at HP.
        model.setup().retainer = Retainer::HighPressure;
        // 15 psi lies inside the 10-16 psi band that the hold accepts and well above the 5 psi the
        // exhaust has to reach, so the step begins with something to vent.
        model.setPsig(Vol::BC, 15);
        model.setPsig(Vol::BCL, 15);
        Show(SCT_StartPerfRetTest(), &sSharedDynParmList);
        break;
    }
  }
  // The operator's hands: the retainer handle when the screens ask for it, and Continue on
  // "pup002".
  void Operate(bool toDirect = true) {
    // Answers at most one screen per call. The handle is moved before Continue is pressed, so the
    // next step already finds the retainer in the position it asked for. On other screens nothing
    // is pressed, and the step has to end by itself.
    if (shown == "pup021") {
      model.setup().retainer = Retainer::HighPressure;
      Press("fnRetSetHPCont", "", "Continue");
    } else if (shown == "scr072") {
      // With toDirect false the operator presses Continue without having moved the handle. RunTo()
      // uses the default and moves it.
      if (toDirect) model.setup().retainer = Retainer::Direct;
      Press("fnSetRetDirRelCont", "", "Continue");
    } else if (shown == "pup002") {
      Press("fnpup002Continue", "", "Continue");
    }
  }
  // Runs the steps, the operator answering, until one of the screens shows.
  bool RunTo(const std::vector<std::string>& screens, int64_t maxMs) {
    auto at = [&] { return std::find(screens.begin(), screens.end(), shown) != screens.end(); };
    for (int64_t t = 0; t < maxMs; t += 20) {
      // Looked at before the operator acts, so that a target such as "scr072", which Operate()
      // would answer, is left standing for the caller.
      if (at()) return true;
      Operate();
      // Looked at again because Press() can change the screen at once; without this a pass would
      // run on the target screen before the caller sees it.
      if (at()) return true;
      Pass();
    }
    // The last pass may have brought the screen up just as the time ran out.
    return at();
  }
  bool Open(int valve) { return (Valves() & Bit(valve)) != 0; }
  // Readings of BC, BP and EM pinned to exact values (0 leaves the model's).
  void PinBC(uint16_t v) { pins[PROC_ADC_BC] = Pin{v, 0}; }
  // Hands every channel back to the model. Tests that loop over several values call it between
  // cases, since a pin otherwise stays in force into the next one.
  void Unpin() {
    for (auto& p : pins) p.reset();
  }
};

// ---- A car fault for every failure screen ----

struct FaultCase {
  const char* name;
  Start start;
  // Sets the fault on the model before Begin(), so it acts from the first pass. It is called
  // without a check and must not be empty.
  std::function<void(pneusim::Model&)> car;
  std::vector<std::string> screens;  // in this order; the last ends the run
  int64_t maxMs;
  // Optional further checks, made while the failure screen is still up; the check may press its
  // buttons.
  std::function<void(SrvStabRig&)> check;
};

class SrvStabFaults : public SrvStabRig, public ::testing::WithParamInterface<FaultCase> {};

// Runs to the last screen only and then checks the path in the history. The list need not be the
// whole history: the reduction cases leave out the "pup002" that Begin() shows. A failure screen
// has to be at rest, with no timer running and the engine idle, because it waits for the operator.
TEST_P(SrvStabFaults, EndOnTheirFailureScreen) {
  const FaultCase& c = GetParam();
  c.car(model);
  Begin(c.start);
  ASSERT_TRUE(RunTo({c.screens.back()}, c.maxMs)) << Joined(history);
  EXPECT_TRUE(InOrder(history, c.screens)) << Joined(history);
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
  EXPECT_TRUE(EngineIdle());
  if (c.check) c.check(*this);
}

INSTANTIATE_TEST_SUITE_P(
    Cars, SrvStabFaults,
    ::testing::Values(
        FaultCase{"LeakingTrainLineNeverSettlesTheCharge",
                  Start::Charge, [](pneusim::Model& m) { m.faults().leakCim[I(Vol::TRAIN)] = 600; },
                  {"scr058a", "scr035"}, 700000,
                  [](SrvStabRig& r) {
                    EXPECT_EQ(r.Param("TextBox1"), "13.8 Service Stability System Charge.");
                    EXPECT_EQ(cSrvStabSysChrgFlag, 0);
                    // The charge is given its full 600 s before it is failed, which is why this
                    // case needs a run limit of 700 s.
                    EXPECT_GE(r.elapsedMs, 600000);
                    r.Press("fnAppSenFailCont", "", "Continue");
                    EXPECT_EQ(r.shown, "scr058a") << "Continue repeats this charge";
                  }},
        FaultCase{"EmergencyOnTheServiceReduction", Start::Reduction,
                  [](pneusim::Model& m) { m.faults().emergencyOnService = true; }, {"scr058b", "scr059"}, 70000,
                  [](SrvStabRig& r) {
                    // Asks the model itself, so the screen is known to come from a real emergency
                    // application and not from a reading that merely looked like one.
                    EXPECT_EQ(r.model.cvState(), pneusim::CvState::Emergency);
                    // rfind with position 0 is a starts-with test. The value behind the prefix
                    // depends on the model and is left open; the pinned tests further down check
                    // exact texts.
                    EXPECT_EQ(r.Param("TextBox1").rfind("BP = ", 0), 0u) << r.Param("TextBox1");
                    EXPECT_LT(r.elapsedMs, 30000) << "decided 2 s after 50 psi, not at the 60 s limit";
                  }},
        FaultCase{"BrakePipeLeakKeepsBPFromComingBack", Start::Reduction,
                  [](pneusim::Model& m) { m.faults().leakCim[I(Vol::TRAIN)] = 1500; },
                  {"scr058b", "scr058c", "scr060"}, 150000,
                  [](SrvStabRig& r) { EXPECT_EQ(r.Param("TextBox1").rfind("BP = 4", 0), 0u) << r.Param("TextBox1"); }},
        FaultCase{"EmergencyReservoirLeak", Start::Reduction,
                  [](pneusim::Model& m) { m.faults().leakCim[I(Vol::EM)] = 3000; },
                  {"scr058b", "scr058c", "scr061"}, 150000,
                  [](SrvStabRig& r) {
                    EXPECT_EQ(r.Param("TextBox2").rfind("EM change = -", 0), 0u) << r.Param("TextBox2");
                  }},
        FaultCase{"BrakeCylinderLeak", Start::Reduction,
                  [](pneusim::Model& m) { m.faults().leakCim[I(Vol::BC)] = 10000; },
                  {"scr058b", "scr058c", "scr062"}, 150000,
                  [](SrvStabRig& r) {
                    EXPECT_EQ(r.Param("TextBox1").rfind("BC = ", 0), 0u) << r.Param("TextBox1");
                    // The cylinder has to stay above 50.00 psi, so a reading of exactly 5000
                    // already belongs on this screen.
                    EXPECT_LE(r.Reading(PROC_ADC_BC), 5000);
                  }},
        FaultCase{"ControlValveFeedsTheCylinderWhileReleased", Start::RetCharge,
                  [](pneusim::Model& m) { m.faults().cvBcFeedC = 2; }, {"scr070a", "pup021", "scr070a", "scr018"},
                  200000,
                  [](SrvStabRig& r) {
                    EXPECT_EQ(cRetSysChrgFlag, 0);
                    // Readings are in hundredths of a psi: 281 is 2.81 psi, the lowest build-up
                    // that fails, while 280 still passes.
                    EXPECT_GE(r.Reading(PROC_ADC_BC), 281);
                  }},
        FaultCase{"RetainerThatDoesNotHold", Start::RetBC, [](pneusim::Model& m) { m.faults().retainerNoHold = true; },
                  {"scr070b", "scr071"}, 250000,
                  [](SrvStabRig& r) {
                    EXPECT_EQ(r.Param("TextBox1"),
                              "Drop in BC pressure exceeded 1.5 PSI in 20 seconds, after being set between 10-16 PSI.");
                    EXPECT_EQ(r.Param("TextBox2").rfind("BC change = -", 0), 0u) << r.Param("TextBox2");
                  }},
        FaultCase{"RetainerStuckAtHP", Start::RetBC, [](pneusim::Model& m) { m.faults().retainerStuckHp = true; },
                  {"scr070b", "scr072", "scr073", "scr074"}, 300000,
                  [](SrvStabRig& r) {
                    EXPECT_GT(r.Reading(PROC_ADC_BC), 500);
                    EXPECT_EQ(SCT_StepsPassed() & SCT_STEP_RETAINER, 0u);
                  }}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

// ---- A good car ----

TEST_F(SrvStabRig, GoodCarHoldsThroughServiceStabilityOnToPistonTravelVerification) {
  Begin(Start::Charge);
  ASSERT_TRUE(RunTo({"scr058c"}, 700000)) << Joined(history);
  EXPECT_TRUE(InOrder(history, {"scr058a", "pup002", "scr058b", "scr058c"})) << Joined(history);
  EXPECT_EQ(ENGINE_LoadedTask(), &sTask_Rate2) << "slow recharge back to 50 psi";
  EXPECT_NE(model.cvState(), pneusim::CvState::Emergency);
  // State 1 begins when BP is back at 50 psi and the references have been captured. The 15 s are
  // counted from here, not from the moment the screen appears, since the recharge before it takes
  // a time that depends on the car.
  ASSERT_TRUE(RunUntil([] { return sSCTCB.wStepState == 1; }, 60000));
  EXPECT_GE(Reading(PROC_ADC_BP), 5000);
  EXPECT_GT(Reading(PROC_ADC_BC), 5000);
  const int64_t captured = elapsedMs;
  ASSERT_TRUE(RunUntil([&] { return shown != "scr058c"; }, 16000));
  EXPECT_NEAR(elapsedMs - captured, 15000, 200);
  EXPECT_EQ(shown, "scr063");
  EXPECT_NE(SCT_StepsPassed() & SCT_STEP_SRVSTAB, 0u);
  EXPECT_TRUE(EngineIdle());
  // The ports in kPorts were open before the step and may stay so; they are masked out, and any
  // other valve within the mask must be closed.
  EXPECT_EQ(Valves() & ~kPorts & 0x3FFFu, 0u) << "nothing left venting or charging";
}

TEST_F(SrvStabRig, GoodCarWithoutSlackAdjusterGoesOnThroughTheRetainerTest) {
  // Set before the run because the parameter decides where a passed check leads: with it the
  // procedure skips "scr063" and goes straight to the retainer's charge on "scr070a".
  APARM_CreateBool(UIRender_ParamList(), "SCTScNoSlackAdj", true);
  Begin(Start::Charge);
  ASSERT_TRUE(RunTo({"scr070a"}, 900000)) << Joined(history);
  EXPECT_TRUE(Open(pneusim::P1));
  ASSERT_TRUE(RunTo({"scr073"}, 400000)) << Joined(history);
  // "scr070a" is listed twice on purpose: it shows once while the cylinder vents and again, after
  // the operator has set the retainer, for the charge at HP.
  EXPECT_TRUE(InOrder(history, {"scr058c", "scr070a", "pup021", "scr070a", "pup002", "scr070b", "scr072", "scr073"}))
      << Joined(history);
  EXPECT_FALSE(std::count(history.begin(), history.end(), std::string("scr063")));
  ASSERT_TRUE(RunUntil([&] { return shown != "scr073"; }, 21000));
  EXPECT_TRUE(Open(pneusim::P1) && Open(pneusim::F)) << "the emergency test's charge";
  const uint32_t both = SCT_STEP_SRVSTAB | SCT_STEP_RETAINER;
  EXPECT_EQ(SCT_StepsPassed() & both, both);
}

TEST_F(SrvStabRig, GoodRetainerHoldsAtHPAndExhaustsAtDirectRelease) {
  Begin(Start::RetCharge);
  ASSERT_TRUE(RunUntilScreen("pup021", 40000));
  EXPECT_LT(Reading(PROC_ADC_BC), 50);
  EXPECT_EQ(UITIMER_ActiveCount(), 0) << "nothing runs while the operator sets the retainer";
  model.setup().retainer = Retainer::HighPressure;
  Press("fnRetSetHPCont", "", "Continue");
  uint16_t maxBC = 0;
  // Watches BC during the whole wait, since a build-up that had gone again by the end would not
  // show in a single reading afterwards.
  each = [&] { maxBC = std::max(maxBC, Reading(PROC_ADC_BC)); };
  ASSERT_TRUE(RunUntilScreen("pup002", 61000));
  EXPECT_LT(maxBC, 281) << "no build-up while the system charges on at HP";
  EXPECT_EQ(cRetSysChrgFlag, 1);
  Press("fnpup002Continue", "", "Continue");
  EXPECT_EQ(shown, "scr070b");
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_ACTIVE);
  // Started over so that the peak checked below belongs to the task list alone.
  maxBC = 0;
  ASSERT_TRUE(RunUntil([] { return ENGINE_TaskListState() != ENG_TASKSTATE_ACTIVE; }, 60000));
  EXPECT_GT(maxBC, 3000) << "the list builds BC above 30 psi";
  // The hook is held by the fixture, which outlives this test body, and refers to the local maxBC,
  // so it is taken off once the peak has been checked.
  each = nullptr;
  ASSERT_TRUE(RunUntilScreen("scr072", 150000)) << Joined(history);
  EXPECT_EQ(model.cvState(), pneusim::CvState::Release) << "only the retainer holds the cylinder";
  EXPECT_GE(Reading(PROC_ADC_BC), 1000);
  EXPECT_LE(Reading(PROC_ADC_BC), 1600);
  model.setup().retainer = Retainer::Direct;
  Press("fnSetRetDirRelCont", "", "Continue");
  const int64_t start = elapsedMs;
  ASSERT_TRUE(RunUntil([&] { return shown != "scr073"; }, 21000));
  EXPECT_LT(elapsedMs - start, 20000);
  EXPECT_LE(Reading(PROC_ADC_BC), 500);
  EXPECT_NE(SCT_StepsPassed() & SCT_STEP_RETAINER, 0u);
  EXPECT_TRUE(Open(pneusim::P1) && Open(pneusim::F));
}

// ---- Exact limits, readings pinned ----

// The 15 s check with BP 50.00, EM 90.00 and BC 60.00 when it captures its references.
class SrvStabCheck : public SrvStabRig {
 public:
  // Pins the readings before Begin() so that the references come out as round numbers. With BP
  // already at 50.00 the reduction is decided after about 2 s and no recharge is needed, which is
  // why 5 s are enough to reach the check.
  void ToCheck() {
    pins[PROC_ADC_BP] = Pin{5000, 0};
    pins[PROC_ADC_EM] = Pin{9000, 0};
    pins[PROC_ADC_BC] = Pin{6000, 0};
    Begin(Start::Reduction);
    // Both conditions are needed: wStepState is shared by the steps, and the retainer test uses
    // the value 1 for a state of its own.
    ASSERT_TRUE(RunUntil([&] { return shown == "scr058c" && sSCTCB.wStepState == 1; }, 5000)) << shown;
  }
};

// Each row holds the readings after the capture, on either side of a limit. BP 4850 against the
// reference 5000 is -1.50 psi and passes, 4849 is -1.51 and fails. EM may fall by 1.00 psi from
// 9000. BC is judged by its value, not by its change: 5001 passes and 5000 fails.
TEST_F(SrvStabCheck, LimitsOfTheFifteenSecondCheck) {
  struct Case {
    uint16_t bp, em, bc;
    const char* want;
    // The text box that holds the expected text. "BC" marks the row whose text appears only on the
    // failure screen, in TextBox1.
    const char* box;
    const char* text;
  } cases[] = {
      {4850, 9000, 6000, "scr063", "TextBox1", "BP change = -1.50 psi"},
      {4849, 9000, 6000, "scr060", "TextBox1", "BP change = -1.51 psi"},
      {5200, 9000, 6000, "scr063", "TextBox1", "BP change = +2.00 psi"},  // a rise is no drop
      {5000, 8900, 6000, "scr063", "TextBox2", "EM change = -1.00 psi"},
      {5000, 8899, 6000, "scr061", "TextBox2", "EM change = -1.01 psi"},
      {5000, 9150, 6000, "scr063", "TextBox2", "EM change = +1.50 psi"},
      {5000, 9000, 5001, "scr063", "TextBox1", "BP change = 0.00 psi"},
      {5000, 9000, 5000, "scr062", "BC", "BC = 50.00 psi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.want) + " " + c.text);
    // Clears what the case before left behind. A passed case sets the SCT_STEP_SRVSTAB bit, and a
    // failing case after it expects that bit to be clear.
    SCT4P_ResetTest(sctv::kAll, 0);
    Unpin();
    ToCheck();
    const int64_t captured = elapsedMs;
    // Changed only after ToCheck() has seen the capture; pinned any earlier, these values would
    // become the references themselves and the change would read 0.00.
    pins[PROC_ADC_BP] = Pin{c.bp, 0};
    pins[PROC_ADC_EM] = Pin{c.em, 0};
    pins[PROC_ADC_BC] = Pin{c.bc, 0};
    Run(2000);
    EXPECT_EQ(shown, "scr058c");
    if (std::string(c.box) != "BC") {
      EXPECT_EQ(Param(c.box), c.text) << "the change shows while the check runs";
    }
    // 14 s on top of the 2 s already run make 16 s, just past the 15 s at which the check decides.
    ASSERT_TRUE(RunUntil([&] { return shown != "scr058c"; }, 14000));
    EXPECT_NEAR(elapsedMs - captured, 15000, 200);
    EXPECT_EQ(shown, c.want);
    if (std::string(c.want) != "scr063") {
      EXPECT_EQ(Param(std::string(c.box) == "BC" ? "TextBox1" : c.box), c.text) << "and on the failure screen";
    }
    EXPECT_EQ((SCT_StepsPassed() & SCT_STEP_SRVSTAB) != 0, std::string(c.want) == "scr063");
  }
}

TEST_F(SrvStabCheck, EmergencyDecisionTwoSecondsAfterFiftyPsi) {
  // The pinned BP is below 50 psi from the start, so only the 2 s wait is left to run. At 5.00 psi
  // or less the reduction is taken for an emergency; at 5.01 psi the procedure goes on to the
  // check.
  for (uint16_t bp : {500, 501}) {
    SCOPED_TRACE(bp);
    SCT4P_ResetTest(sctv::kAll, 0);
    Unpin();
    pins[PROC_ADC_BP] = Pin{bp, 0};
    Begin(Start::Reduction);
    ASSERT_TRUE(RunUntil([&] { return shown != "scr058b"; }, 3000));
    EXPECT_EQ(shown, bp == 500 ? "scr059" : "scr058c");
  }
}

TEST_F(SrvStabCheck, RepeatBelowFiftyPsiRechargesAndCanPass) {
  ToCheck();
  // 2.00 psi below the reference, which fails the check, and also below 50 psi, so the repeat has
  // to recharge before it can capture again.
  pins[PROC_ADC_BP] = Pin{4800, 0};
  ASSERT_TRUE(RunUntilScreen("scr060", 16000));
  Press("fnSrvStabVerBPReductFailCont", "", "Continue");
  EXPECT_EQ(shown, "scr058c");
  EXPECT_EQ(ENGINE_LoadedTask(), &sTask_Rate2) << "the recharge runs again";
  Run(20000);
  EXPECT_EQ(shown, "scr058c") << "waits for BP rather than timing out after 15 s";
  pins[PROC_ADC_BP] = Pin{5000, 0};
  ASSERT_TRUE(RunUntil([] { return sSCTCB.wStepState == 1; }, 1000));
  EXPECT_TRUE(RunUntil([] { return ENGINE_TaskState() != ENG_TASKSTATE_ACTIVE; }, 1000))
      << "the recharge ends at 50 psi";
  ASSERT_TRUE(RunUntil([&] { return shown != "scr058c"; }, 16000));
  EXPECT_EQ(shown, "scr063");
}

TEST_F(SrvStabCheck, RepeatsOfTheCheckAndOfTheReduction) {
  // At 50 psi a repeat of the check starts at once, without a recharge.
  ToCheck();
  pins[PROC_ADC_EM] = Pin{8800, 0};
  ASSERT_TRUE(RunUntilScreen("scr061", 16000));
  EXPECT_EQ(SCT_StepsPassed() & SCT_STEP_SRVSTAB, 0u);
  // The same reading that has just failed as a drop of 2.00 psi is now the reference, so the
  // repeat sees a change of 0.00 and passes.
  pins[PROC_ADC_EM] = Pin{8800, 0};
  Press("fnSrvStabVerEMDecFailCont", "", "Continue");
  EXPECT_TRUE(EngineIdle());
  ASSERT_TRUE(RunUntil([&] { return shown != "scr058c"; }, 16000));
  EXPECT_EQ(shown, "scr063") << "the EM reference is taken again";
  // The emergency's repeat starts the reduction again.
  ShowByName("scr059");
  Press("fnSrvStabEMTestFailCont", "", "Continue");
  EXPECT_EQ(shown, "scr058b");
  // Equality after masking shows that these three valves are open and that no other valve within
  // kMain is.
  EXPECT_EQ(Valves() & sctv::kMain, sctv::E3 | sctv::E2 | sctv::E8);
}

class RetainerLimits : public SrvStabRig {
 public:
  // Runs the engine's list with BC pinned above 30 psi, then pins BC to the value under test
  // before the procedure reads it after the list.
  void ListEndsWith(uint16_t bc) {
    // 31.00 psi satisfies the list's wait for more than 30 psi; with a lower value it would go on
    // repeating its BCC pulse.
    PinBC(3100);
    Begin(Start::RetBC);
    // The value under test is pinned only at index 8, when the list is past the build-up but still
    // active, so it is in place before the procedure first acts on BC.
    ASSERT_TRUE(RunUntil([] { return ENGINE_TaskListIndex() == 8; }, 15000));
    PinBC(bc);
    ASSERT_TRUE(RunUntil([] { return ENGINE_TaskListState() != ENG_TASKSTATE_ACTIVE; }, 6000));
    Run(100);  // the procedure's next call
  }
};

TEST_F(RetainerLimits, VentingEndsWhenBrakesHaveReleased) {
  for (uint16_t bc : {49, 50}) {
    SCOPED_TRACE(bc);
    SCT4P_ResetTest(sctv::kAll, 0);
    Unpin();
    PinBC(bc);
    Begin(Start::RetCharge);
    const int64_t start = elapsedMs;
    // The result is not checked because both ways out are expected: at 49 "pup021" appears after
    // about 19 s, at 50 the lambda stops the run just past 20 s with "scr070a" still showing.
    RunUntil([&] { return shown == "pup021" || elapsedMs - start > 20000; }, 25000);
    if (bc == 49) {
      EXPECT_EQ(shown, "pup021");
      EXPECT_NEAR(elapsedMs - start, 19000, 200);
      EXPECT_FALSE(Open(pneusim::BCE));
    } else {
      EXPECT_EQ(shown, "scr070a");
      EXPECT_TRUE(Open(pneusim::BCE)) << "another 15 s of venting";
      PinBC(49);
      EXPECT_TRUE(RunUntilScreen("pup021", 17000));
      EXPECT_NEAR(elapsedMs - start, 35000, 300);
    }
  }
}

TEST_F(RetainerLimits, BCAfterTheHPCharge) {
  for (uint16_t bc : {280, 281}) {
    SCOPED_TRACE(bc);
    SCT4P_ResetTest(sctv::kAll, 0);
    Unpin();
    Begin(Start::RetCharge);
    ASSERT_TRUE(RunUntilScreen("pup021", 40000));
    Press("fnRetSetHPCont", "", "Continue");
    // Pinned after the venting is over, since a value of 280 during it would keep the brakes from
    // counting as released and "pup021" would not appear.
    PinBC(bc);
    const int64_t start = elapsedMs;
    ASSERT_TRUE(RunUntil([&] { return shown != "scr070a"; }, 61000));
    EXPECT_NEAR(elapsedMs - start, 60000, 200);
    EXPECT_EQ(shown, bc == 280 ? "pup002" : "scr018");
    EXPECT_EQ(cRetSysChrgFlag, bc == 280 ? 1 : 0);
  }
}

TEST_F(RetainerLimits, TrimmingAfterTheList) {
  struct Case {
    uint16_t bc;
    uint16_t state;  // after the first decision
    int pulsed;      // valve pulsed once, or -1
  } cases[] = {{999, 1, pneusim::BCC}, {1000, 3, -1}, {1600, 3, -1}, {1601, 1, pneusim::BCE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bc);
    SCT4P_ResetTest(sctv::kAll, 0);
    Unpin();
    ListEndsWith(c.bc);
    EXPECT_EQ(sSCTCB.wStepState, c.state);
    if (c.pulsed < 0) {
      EXPECT_EQ(cChkBCFlag, 0);
      // The reading that ends the trimming is kept as the reference for the drop during the hold.
      EXPECT_EQ(wBC100_Prev, c.bc);
      continue;
    }
    // The flag records the direction of the last pulse: 1 for BCC, 2 for BCE, and 0 when none was
    // needed.
    EXPECT_EQ(cChkBCFlag, c.pulsed == pneusim::BCC ? 1 : 2);
    const ENG_TASK* pulse = c.pulsed == pneusim::BCC ? &sTask_PulseBCC : &sTask_PulseBCE;
    EXPECT_EQ(ENGINE_LoadedTask(), pulse);
    EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_IDLE) << "a single task, outside the list";
    // The whole pulse runs (the single task, not the idle list, is waited on), its valve
    // closes, and BC is not acted on for 5 s.
    const int64_t pulsed = elapsedMs;
    ASSERT_TRUE(RunUntil([] { return sSCTCB.wStepState == 2; }, 3000));
    EXPECT_GE(elapsedMs - pulsed, 200);
    EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_SUCCESS);
    EXPECT_FALSE(Open(c.pulsed));
    const int64_t settled = elapsedMs;
    ASSERT_TRUE(RunUntil([] { return sSCTCB.wStepState != 2; }, 6000));
    EXPECT_NEAR(elapsedMs - settled, 5000, 150);
  }
}

TEST_F(RetainerLimits, DropDuringTheTwentySecondHold) {
  // Measured from the 1500 at which the hold starts: 1351 is a drop of 1.49 psi and passes, 1350
  // is 1.50 and fails. Unlike the BP check, where a drop of exactly 1.50 passes, the limit itself
  // counts as a failure here.
  for (uint16_t end : {1351, 1350}) {
    SCOPED_TRACE(end);
    SCT4P_ResetTest(sctv::kAll, 0);
    Unpin();
    ListEndsWith(1500);
    // The reference must have been taken before BC is pinned to the end value, or no drop would be
    // seen.
    ASSERT_EQ(sSCTCB.wStepState, 3);
    PinBC(end);
    ASSERT_TRUE(RunUntil([&] { return shown != "scr070b"; }, 21000));
    EXPECT_EQ(shown, end == 1351 ? "scr072" : "scr071");
    if (end == 1350) {
      EXPECT_EQ(Param("TextBox2"), "BC change = -1.50 psi");
    }
  }
}

TEST_F(RetainerLimits, ExhaustReadOnceASecondWithinTwentySeconds) {
  // The pin overrides the 15 psi that Begin() puts into the model's cylinder. At 5.00 psi the
  // first reading, after 1 s, already passes.
  PinBC(500);
  Begin(Start::Exhaust);
  const int64_t start = elapsedMs;
  ASSERT_TRUE(RunUntil([&] { return shown != "scr073"; }, 3000));
  EXPECT_NEAR(elapsedMs - start, 1000, 100);
  EXPECT_NE(SCT_StepsPassed() & SCT_STEP_RETAINER, 0u);
  EXPECT_TRUE(Open(pneusim::P1) && Open(pneusim::F));

  SCT4P_ResetTest(sctv::kAll, 0);
  // One hundredth above the limit, so each reading fails and the step runs its full 20 s.
  PinBC(501);
  Show(SCT_StartPerfRetTest(), &sSharedDynParmList);
  const int64_t again = elapsedMs;
  ASSERT_TRUE(RunUntilScreen("scr074", 21000));
  EXPECT_NEAR(elapsedMs - again, 20000, 200);
  EXPECT_EQ(SCT_StepsPassed() & SCT_STEP_RETAINER, 0u);
  EXPECT_EQ(Param("TextBox1"), "BC = 5.01 psi");
  Press("fnRetTestExhBCFailCont", "", "Continue");
  EXPECT_EQ(shown, "scr073");
}

TEST_F(RetainerLimits, BCThatNeverSettlesEndsOnTheFailureScreen) {
  // Each BCC pulse leaves the reading where it was: the 120 s trimming limit ends it.
  ListEndsWith(500);
  // ListEndsWith() returns just after the list has ended, so this is close to the start of the 120
  // s trimming limit; the time the list took is not part of it.
  const int64_t start = elapsedMs;
  ASSERT_TRUE(RunUntilScreen("scr071", 125000));
  EXPECT_NEAR(elapsedMs - start, 120000, 300);
  EXPECT_EQ(Param("TextBox1"), "BC pressure could not be set between 10-16 PSI within 120 seconds.");
  EXPECT_TRUE(EngineIdle());
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
  EXPECT_FALSE(Open(pneusim::BCC));
  // The repeat starts the list again with a fresh limit.
  Unpin();
  Press("fnRetTestBCFailCont", "", "Continue");
  EXPECT_EQ(shown, "scr070b");
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_ACTIVE);
  // The pulses before the failure had set the flag to 1; the repeat must not carry that direction
  // over.
  EXPECT_EQ(cChkBCFlag, 0);
}

TEST_F(RetainerLimits, CylinderThatCannotBeBuiltEndsTheListInBoundedTime) {
  PinBC(2000);  // never above 30 psi: the list would repeat its BCC pulse for ever
  Begin(Start::RetBC);
  const int64_t start = elapsedMs;
  ASSERT_TRUE(RunUntilScreen("scr071", 65000));
  EXPECT_NEAR(elapsedMs - start, 60000, 300);
  EXPECT_EQ(Param("TextBox1"), "BC pressure could not be built above 30 PSI and vented back in time.");
  EXPECT_TRUE(EngineIdle());
  // Idle shows that the list was stopped along with the step; left active, it could go on pulsing
  // BCC behind the failure screen.
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_IDLE);
}

TEST_F(RetainerLimits, HPChargeRepeatAndInvalidReading) {
  Begin(Start::RetCharge);
  ASSERT_TRUE(RunUntilScreen("pup021", 40000));
  Press("fnRetSetHPCont", "", "Continue");
  // The second field is the channel's status, and a nonzero one makes the reading invalid. The
  // value 0 alone would pass as no build-up, so it is the status that must send the procedure to
  // "scr018".
  pins[PROC_ADC_BC] = Pin{0, 0xF005};
  ASSERT_TRUE(RunUntilScreen("scr018", 61000));
  EXPECT_NE(Param("TextBox1").find("Invalid BC reading (status 0xF005)"), std::string::npos);
  Unpin();
  Press("fnSysChrgBCFailCont", "", "Continue");
  EXPECT_EQ(shown, "scr070a");
  EXPECT_TRUE(Open(pneusim::P1));
}

// ---- Every Quit ends in the venting ----

struct QuitCase {
  const char* name;
  Start start;
  // May be empty for a car without faults; the test checks before it calls.
  std::function<void(pneusim::Model&)> car;
  const char* at;  // the screen the operator quits on
  // Some screens share a Quit function: "scr059" uses the one of the reduction and "scr062" the
  // one of the check.
  const char* quitFn;
};

class SrvStabQuit : public SrvStabRig, public ::testing::WithParamInterface<QuitCase> {};

// Quit has to end the same way from running steps and from failure screens: engine stopped, both
// charge flags cleared and exactly three valves open, with the ports closed too. Quit itself
// returns no screen; the venting's "scr137" comes up within the next 120 ms.
TEST_P(SrvStabQuit, EndsVented) {
  const QuitCase& q = GetParam();
  if (q.car) q.car(model);
  Begin(q.start);
  ASSERT_TRUE(RunTo({q.at}, 900000)) << Joined(history);
  // No operator acts during this second, so the screen has to stand by itself and a running step
  // is quit in the middle of its work.
  Run(1000);
  ASSERT_EQ(shown, q.at);
  EXPECT_EQ(PressHeader(q.quitFn), nullptr);
  EXPECT_TRUE(EngineIdle());
  EXPECT_EQ(Valves(), Bit(pneusim::B1) | Bit(pneusim::B2) | Bit(pneusim::P1));
  EXPECT_EQ(cSrvStabSysChrgFlag | cRetSysChrgFlag, 0);
  Run(120);
  EXPECT_EQ(shown, "scr137");
  EXPECT_EQ(UITIMER_ActiveCount(), 1) << "only the venting runs";
}

// The faults serve to reach a given screen and hold it. With P2 stuck closed, for example, the
// recharge cannot bring BP back, so "scr058c" is still waiting for it when Quit is pressed.
INSTANTIATE_TEST_SUITE_P(
    Steps, SrvStabQuit,
    ::testing::Values(QuitCase{"Charge", Start::Charge, nullptr, "scr058a", "fnSrvStabSysChrgQuit"},
                      QuitCase{"Reduction", Start::Reduction, nullptr, "scr058b", "fnSrvStabVerBPReductQuit"},
                      QuitCase{"CheckWhileRecharging", Start::Reduction,
                               [](pneusim::Model& m) { m.faults().stuckClosed = Bit(pneusim::P2); }, "scr058c",
                               "fnSrvStabVerBPQuit"},
                      QuitCase{"EmergencyFailure", Start::Reduction,
                               [](pneusim::Model& m) { m.faults().emergencyOnService = true; }, "scr059",
                               "fnSrvStabVerBPReductQuit"},
                      QuitCase{"BCFailure", Start::Reduction,
                               [](pneusim::Model& m) { m.faults().leakCim[I(Vol::BC)] = 10000; }, "scr062",
                               "fnSrvStabVerBPQuit"},
                      QuitCase{"RetainerCharge", Start::RetCharge, nullptr, "scr070a", "fnRetSysChrgQuit"},
                      QuitCase{"RetainerChargeFailure", Start::RetCharge,
                               [](pneusim::Model& m) { m.faults().cvBcFeedC = 2; }, "scr018", "fnSysChrgBCFailQuit"},
                      QuitCase{"RetainerListRunning", Start::RetBC, nullptr, "scr070b", "fnRetTestBCQuit"},
                      QuitCase{"RetainerHoldFailure", Start::RetBC,
                               [](pneusim::Model& m) { m.faults().retainerNoHold = true; }, "scr071",
                               "fnRetTestBCFailQuit"},
                      QuitCase{"SetDirectRelease", Start::RetBC, nullptr, "scr072", "fnSetRetDirRelQuit"},
                      QuitCase{"Exhaust", Start::Exhaust, nullptr, "scr073", "fnPerfRetTestQuit"},
                      QuitCase{"ExhaustFailure", Start::Exhaust,
                               [](pneusim::Model& m) { m.faults().retainerStuckHp = true; }, "scr074",
                               "fnRetTestExhBCFailQuit"}),
    [](const ::testing::TestParamInfo<QuitCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace proctest

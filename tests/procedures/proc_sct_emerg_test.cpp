// Emergency tests and the disconnect procedure in lock step.
#include "procedures/path.h"

namespace proctest {
namespace {

namespace pv = pneusim;
using pv::Bit;
using pv::Vol;
// Turns a volume's enumerator into an array index; the leak faults in the model are set per volume
// this way.
constexpr size_t I(Vol v) { return static_cast<size_t>(v); }

// Exact match anywhere in the history, with no regard to order. Use it to show that a screen
// appeared or never did; use InOrder where the sequence matters.
bool Saw(const std::vector<std::string>& history, const std::string& s) {
  return std::find(history.begin(), history.end(), s) != history.end();
}
// Every step the car must pass, but the ones these families mark themselves.
constexpr uint32_t kEarlierSteps = ((SCT_STEP_4PTAP << 1) - 1) & ~uint32_t{SCT_STEP_EMERGENCY | SCT_STEP_BCTAP |
                                                                          SCT_STEP_4PTAP};

// Fake special tests: count their starts and show a stand-in screen.
constexpr const char* kSpecialScreen = "scrPopupModal";
// The counters are static because a starter is registered as a plain function pointer and cannot
// carry a fixture with it. They therefore outlive a test and have to be zeroed before each use.
struct FakeSpecial {
  static inline int started[static_cast<size_t>(SCT_Special::kCount)] = {};
  // The test is a template argument so that each special test gets a function of its own with the
  // same signature. The address alone then tells which counter to raise.
  template <SCT_Special W>
  static const UIScreen* Start() {
    ++started[static_cast<size_t>(W)];
    return UIScreen_Record(kSpecialScreen);
  }
  static int Count(SCT_Special w) { return started[static_cast<size_t>(w)]; }
};

class ProcEmerg : public ProcRig {
 public:
  void SetUp() override {
    ProcRig::SetUp();
    for (int& n : FakeSpecial::started) n = 0;
  }
  // Starters are registered through a free function and not held by the fixture, so they are taken
  // out again here. Otherwise a later test of a car without the special test would still find one.
  void TearDown() override {
    for (auto w : {SCT_Special::EmptyLoadCharge, SCT_Special::EmptyLoadDisconnect, SCT_Special::SlopeSheetDisconnect})
      SCT_SetSpecialStarter(w, nullptr);
    ProcRig::TearDown();
  }
  void RegisterSpecials() {
    SCT_SetSpecialStarter(SCT_Special::EmptyLoadCharge, &FakeSpecial::Start<SCT_Special::EmptyLoadCharge>);
    SCT_SetSpecialStarter(SCT_Special::EmptyLoadDisconnect, &FakeSpecial::Start<SCT_Special::EmptyLoadDisconnect>);
    SCT_SetSpecialStarter(SCT_Special::SlopeSheetDisconnect, &FakeSpecial::Start<SCT_Special::SlopeSheetDisconnect>);
  }
  void CarFlag(const char* name, bool on) { APARM_CreateBool(UIRender_ParamList(), name, on); }

  // As the retainer test leaves the car: charged, released, retainer in direct release, the
  // head joined to the car.
  void PlaceAfterRetainer() {
    model.chargeAll(90);
    PROC_OpenValves(Bit(pv::V4P) | Bit(pv::CBP));
    Run(100);
  }
  void StartEmergency() {
    PlaceAfterRetainer();
    Show(SCT_StartEmergCharge(), &sSharedDynParmList);
  }
  // A car in the service application the emergency starts from.
  void PlaceInService() {
    // Charges the car to 90 psi, then vents through E3, E2 and E8 until BP reads below 5000.
    // Readings are in hundredths of a psi, so that is 50.00 psi. V4P and CBP stay open afterwards,
    // because the steps that follow read the car through them.
    model.chargeAll(90);
    PROC_OpenValves(Bit(pv::V4P) | Bit(pv::CBP) | Bit(pv::E3) | Bit(pv::E2) | Bit(pv::E8));
    // A failed ASSERT leaves only this helper. The calling test goes on with the valves still
    // venting, so a "stuck" message further down may have its cause here.
    ASSERT_TRUE(RunUntil([&] { return Reading(PROC_ADC_BP) < 5000; }, 60000));
    PROC_CloseValves(Bit(pv::E3) | Bit(pv::E2) | Bit(pv::E8));
    // Lets the pressures even out for 5 s with the vents closed, so that the next step starts from
    // a settled service application.
    Run(5000);
  }
  void StartDisconnectWithBrakesApplied() {
    PlaceInService();
    Show(SCT_StartDisconnect(), &sSharedDynParmList);
  }

  // Builds a fragment of JSON, not a whole object: it starts with a comma and has to follow other
  // members. The text is put in without escaping, so it must hold no quotes or backslashes.
  static std::string RadioId(int id, const std::string& text) {
    return ",\"radioBtnSelected\":{\"id\":\"" + std::to_string(id) + "\",\"text\":\"" + text +
           "\",\"selected\":true}";
  }

  // Walks steps (screen waited for, limit, operator act) until pred holds.
  bool Walk(const std::vector<Step>& steps, const std::function<bool()>& pred) {
    // Screens that change by themselves need no step, since the wait runs through them. A timeout
    // is reported here with the screen history; a list that ends with pred still false just
    // returns false, so callers must assert the result. A limit of 0 leaves no time to wait, for a
    // screen the act before has already brought up.
    for (const Step& s : steps) {
      if (!RunUntil([&] { return pred() || shown == s.waitFor; }, s.maxMs)) {
        ADD_FAILURE() << "stuck on " << shown << " waiting for " << s.waitFor << ": " << Joined(history);
        return false;
      }
      // Tested before the act so that the walk stops on the target screen without operating it.
      // WalkTo "scr084", for example, returns with the question still open and not after pressing
      // "No".
      if (pred()) return true;
      if (s.act) s.act(*this);
      // A press can change the screen at once. Testing again here catches a target such as
      // "scr092" that no step waits for, before any more time runs.
      if (pred()) return true;
    }
    return pred();
  }
  bool WalkTo(const std::vector<Step>& steps, const std::string& screen) {
    return Walk(steps, [&] { return shown == screen; });
  }

  static std::vector<Step> EmergencySteps() {
    // The operator acts only twice, at "pup002" and "pup010"; the screens between are passed on
    // timers and readings. The limits are simulated milliseconds. The last step has no act, so the
    // walk ends with "scr083" unanswered.
    return {
        {"pup002", 700000, [](ProcRig& r) { r.Press("fnpup002Continue", "", "Continue"); }},
        {"pup010", 200000, [](ProcRig& r) { r.Press("fnEmergApplCont", "", "Continue"); }},
        {"scr083", 400000, nullptr},
    };
  }
  static std::vector<Step> DisconnectSteps() {
    // These are the answers of a car without leaks. Only "scr084" gets a real limit, because the
    // head is drained on timed steps before it; the other screens follow directly from a press.
    return {
        {"scr083", 0,
         [](ProcRig& r) { r.Press("fnDiscProcBCLkgeCont", RadioId(0, "No (Pass)"), "Continue"); }},
        {"scr084", 60000, [](ProcRig& r) { r.Press("fn4PRecLkgTestNo", "", "No"); }},
        {"scr085", 0, [](ProcRig& r) { r.Press("fnDiscProcSub", "", "Submit"); }},
        {"pup026", 0, [](ProcRig& r) { r.Press("fnPup026", "", "Continue"); }},
        {"scr001MainMenu", 0, nullptr},
    };
  }
  // "scr083" stands twice in the joined list. The first entry only waits for it, and the second
  // finds it still shown and answers it.
  std::vector<Step> All() {
    std::vector<Step> s = EmergencySteps();
    for (const Step& d : DisconnectSteps()) s.push_back(d);
    return s;
  }

  // std::stod throws when the parameter is empty or does not start with a number, so a missing
  // value fails the test instead of counting as 0.
  double Psi(const char* param) { return std::stod(Param(param)); }
};

// ---- A good car ----

TEST_F(ProcEmerg, GoodCarPassesTheEmergencyTestsAndTheDisconnectToThePass) {
  // The three steps left out are those that the emergency and disconnect procedures mark
  // themselves. The comparison with the required steps at the end can therefore hold only if they
  // did so.
  SCT_StepPassed(kEarlierSteps);
  StartEmergency();
  int64_t ventStart = -1, below5At = -1;
  double serviceBC = 0, emergencyBC = 0, bpRise = 0;
  // Samples while the rig runs. serviceBC and emergencyBC are overwritten as long as their
  // condition holds, so each ends as the last reading before the procedure moved on; bpRise keeps
  // the highest rise shown over both release screens. The two times are taken once, with -1
  // meaning not yet.
  each = [&] {
    if (shown == "pup010") serviceBC = Reading(PROC_ADC_BC) / 100.0;
    if (ENGINE_LoadedTask() == &sTask_Rate7 && ventStart < 0) ventStart = elapsedMs;
    if (ventStart >= 0 && below5At < 0 && Reading(PROC_ADC_BP) < 500) below5At = elapsedMs;
    if (shown == "scr075b" && sSCTCB.wStepState == 2) emergencyBC = Reading(PROC_ADC_BC) / 100.0;
    if (shown == "scr078" || shown == "scr079") bpRise = std::max(bpRise, Psi("TextBox1"));
  };
  ASSERT_TRUE(WalkTo(EmergencySteps(), "scr083"));
  each = nullptr;
  EXPECT_TRUE(InOrder(history, {"scr075a", "pup002", "scr090", "pup010", "scr075b", "scr078", "scr081", "scr083"}))
      << Joined(history);
  EXPECT_FALSE(Saw(history, "scr079")) << Joined(history);
  // Guards the next check. If BP never fell below 5 psi, below5At is still -1 and the difference
  // is zero or negative, which would pass as "under 5000".
  EXPECT_GT(below5At - ventStart, 0);
  EXPECT_LT(below5At - ventStart, 5000) << "emergency at the rate-7 vent";
  EXPECT_NEAR(emergencyBC, 75, 4);
  EXPECT_GE(emergencyBC, serviceBC + 5);
  EXPECT_LE(bpRise, 1.0);
  EXPECT_NE(SCT_StepsPassed() & SCT_STEP_EMERGENCY, 0u);
  EXPECT_GT(Reading(PROC_ADC_BP), 3200) << "the accelerated release lifted BP";
  EXPECT_EQ(cSysChrgEmergTestFlag, 0);
  EXPECT_TRUE(EngineIdle());
  EXPECT_EQ(UITIMER_ActiveCount(), 0);

  ASSERT_TRUE(WalkTo(DisconnectSteps(), "scr001MainMenu"));
  EXPECT_TRUE(InOrder(history, {"scr083", "scr092", "scr084", "scr085", "pup026", "scr001MainMenu"}));
  EXPECT_EQ(SCT_StepsPassed() & SCT_StepsRequired(), SCT_StepsRequired());
  EXPECT_EQ(Valves(), 0u) << "head drained and closed before the hose comes off";
  EXPECT_LT(Reading(PROC_ADC_BP), 200);
  EXPECT_TRUE(EngineIdle());
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
}

TEST_F(ProcEmerg, OneEarlierStepNotPassedNeverEndsOnThePass) {
  // Clears a single bit, so the car goes through the same screens with the same good answers and
  // only the final count of steps can turn the result into a failure.
  SCT_StepPassed(kEarlierSteps & ~uint32_t{SCT_STEP_RETAINER});
  StartEmergency();
  ASSERT_TRUE(WalkTo(All(), "scrSCTTestFail"));
  EXPECT_FALSE(Saw(history, "pup026")) << Joined(history);
  EXPECT_EQ(Param("SCTTitleSection"), "13.21");
  EXPECT_EQ(Dyn(0), "Single Car Test Failed");
  EXPECT_EQ(Dyn(1), "Not passed: retainer");
  Press("fnSCTTestRetry", "", "Continue");
  EXPECT_EQ(shown, "scr001MainMenu");
}

TEST_F(ProcEmerg, TheResultListsEveryStepThatDidNotPass) {
  // Nothing before the disconnect passed: the list runs over two lines, never a pass.
  Show(SCT_StartDisconnect(), &sSharedDynParmList);
  ASSERT_TRUE(WalkTo(DisconnectSteps(), "scrSCTTestFail"));
  // rfind with position 0 can match only at the start, so this tests a prefix. The rest of the
  // list depends on where the line is broken and is checked by words in the second line.
  EXPECT_EQ(Dyn(1).rfind("Not passed: system leakage, piston travel", 0), 0u) << Dyn(1);
  EXPECT_LE(Dyn(1).size(), 127u);
  EXPECT_NE(Dyn(2).find("emergency"), std::string::npos) << Dyn(2);
  EXPECT_EQ(Dyn(2).find("tap"), std::string::npos) << "both taps passed: " << Dyn(2);
}

// ---- Failures, each reached by the car fault that causes it ----

struct FailCase {
  // Also becomes the name of the generated test, so it must be unique in its table and made of
  // letters, digits and underscores.
  const char* name;
  std::function<void(ProcEmerg&)> start;  // places the car and starts the step
  std::function<void(pv::Model&)> fault;
  std::vector<std::string> screens;  // in this order; the last is the failure
  std::function<void(ProcEmerg&)> check;
};

class ProcEmergFail : public ProcEmerg, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ProcEmergFail, Reaches) {
  const FailCase& c = GetParam();
  SCT_StepPassed(SCT_STEP_EMERGENCY);  // a mark from an earlier run must not survive a failure
  if (c.fault) c.fault(model);
  c.start(*this);
  const std::string want = c.screens.back();
  std::vector<Step> steps = EmergencySteps();
  // The repair loop shows none of the emergency screens, so it gets a walk of its own with one
  // long wait. That wait names the good ending, "scr083"; getting there instead of to the failure
  // makes the walk return false.
  if (c.screens.front() == "scr091") steps = {{"scr083", 700000, nullptr}};
  ASSERT_TRUE(WalkTo(steps, want)) << Joined(history);
  EXPECT_TRUE(InOrder(history, c.screens)) << Joined(history);
  EXPECT_TRUE(EngineIdle());
  EXPECT_EQ(UITIMER_ActiveCount(), 0) << "the failure screen stays";
  // The repair loop does not run the emergency test, so the mark set above says nothing about it
  // and is not checked.
  if (c.screens.front() != "scr091") {
    EXPECT_EQ(SCT_StepsPassed() & SCT_STEP_EMERGENCY, 0u);
  }
  if (c.check) c.check(*this);
}

void StartCharge(ProcEmerg& r) { r.StartEmergency(); }
// Enters charge and apply from the repair instructions directly, without first reporting a leak at
// the tap and venting the car.
void StartRepairLoop(ProcEmerg& r) {
  r.PlaceInService();
  r.ShowByName("scr091");
  r.Press("fnPrelInspInstrRepCont", "", "Continue");
}

// The first screen of a case chooses the walk and the last one is its target, so the order inside
// each list matters. The check then runs on the failure screen, where most cases also press
// Continue to see that the retry starts at the right step.
INSTANTIATE_TEST_SUITE_P(
    ProcCars, ProcEmergFail,
    ::testing::Values(
        FailCase{"LeakingCarNeverSettlesInTheCharge", StartCharge,
                 [](pv::Model& m) { m.faults().leakCim[I(Vol::AUX)] = 600; }, {"scr075a", "scr035"},
                 [](ProcEmerg& r) {
                   EXPECT_EQ(r.Param("TextBox1"), "13.9 Emergency Test Charge.");
                   EXPECT_NEAR(r.elapsedMs, 600000, 400);
                   EXPECT_EQ(cSysChrgEmergTestFlag, 0);
                   EXPECT_EQ(SCT_StepsPassed() & SCT_STEP_EMERGENCY, 0u);
                   // "scr035" Continue repeats this charge, not another family's.
                   const SCT_Charge* again = SCT_LastTimedOutCharge();
                   ASSERT_NE(again, nullptr);
                   EXPECT_STREQ(again->screen, "scr075a");
                   r.Show(SCT_StartCharge(again), &sSharedDynParmList);
                   r.Run(200);
                   EXPECT_EQ(r.shown, "scr075a");
                   // The mask names five valves and the expected value two of them, so this also
                   // proves that B1, B2 and B3 are closed. Valves outside the mask are left open
                   // to either state.
                   EXPECT_EQ(r.Valves() & (Bit(pv::P1) | Bit(pv::F) | Bit(pv::B1) | Bit(pv::B2) | Bit(pv::B3)),
                             Bit(pv::P1) | Bit(pv::F));
                   // With the leak gone the repeated charge must settle, which shows that the
                   // timeout left nothing behind that blocks it.
                   r.model.faults().leakCim[I(Vol::AUX)] = 0;
                   EXPECT_TRUE(r.RunUntilScreen("pup002", 60000));
                 }},
        FailCase{"DeadEmergencyValve", StartCharge, [](pv::Model& m) { m.faults().noEmergency = true; },
                 {"pup010", "scr075b", "scr076"},
                 [](ProcEmerg& r) {
                   EXPECT_GE(r.Psi("TextBox1"), 5.0);
                   EXPECT_EQ(r.Valves() & (Bit(pv::E7) | Bit(pv::E3) | Bit(pv::E2) | Bit(pv::E8)), 0u);
                   r.Press("fnEmergSenTestFailCont", "", "Continue");
                   EXPECT_EQ(r.shown, "scr075b");
                   EXPECT_EQ(ENGINE_LoadedTask(), &sTask_Rate7);
                 }},
        FailCase{"CylinderNotRaisedByTheEmergency", StartCharge,
                 [](pv::Model& m) { m.faults().noEmergencyBcRise = true; }, {"scr075b", "scr077"},
                 [](ProcEmerg& r) {
                   const double after = r.Psi("TextBox1"), service = r.Psi("TextBox2"), diff = r.Psi("TextBox3");
                   EXPECT_NEAR(service, 63, 3);
                   EXPECT_LT(diff, 5.0);
                   // The three values are texts with two decimals. Rounding each on its own can
                   // put the shown difference 0.01 off, and the extra 0.001 absorbs floating-point
                   // error.
                   EXPECT_NEAR(after - service, diff, 0.011);
                   // Repaired: the retry compares with the service reading, not with the
                   // cylinder the first emergency already raised.
                   r.model.faults().noEmergencyBcRise = false;
                   r.Press("fnEmergSenTestFailCont", "", "Continue");
                   EXPECT_EQ(r.shown, "scr075b");
                   ASSERT_TRUE(r.RunUntil([&] { return r.shown != "scr075b"; }, 70000));
                   EXPECT_EQ(r.shown, "scr078");
                   EXPECT_EQ(SCT_StepsPassed() & SCT_STEP_EMERGENCY, 0u) << "marked only at the accelerated release";
                 }},
        FailCase{"EmergencyReservoirLeakingIntoThePipe", StartCharge,
                 [](pv::Model& m) { m.faults().accelLeakC = 0.5; }, {"scr078", "scr079", "scr080"},
                 [](ProcEmerg& r) {
                   // The rise in the additional minute was over the limit. Continue repeats that
                   // minute alone, from a fresh base: the rise shows 0.00 and one timer runs.
                   EXPECT_GT(r.Psi("TextBox1"), 1.0);
                   r.Press("fnEmergApplRelTestFailCont", "", "Continue");
                   EXPECT_EQ(r.shown, "scr079");
                   EXPECT_EQ(r.Param("TextBox1"), "0.00");
                   EXPECT_EQ(UITIMER_ActiveCount(), 1);
                 }},
        FailCase{"NoAcceleratedRelease", StartCharge, [](pv::Model& m) { m.faults().noAccelRelease = true; },
                 {"scr078", "scr081", "scr082"},
                 [](ProcEmerg& r) {
                   // Charging is cut off at 28 psi and 32 psi is needed 10 s later. Without the
                   // accelerated release nothing lifts BP between the two, so the reading stays
                   // near the cutoff.
                   EXPECT_GE(r.Psi("TextBox1"), 27.0);
                   EXPECT_LT(r.Psi("TextBox1"), 32.0);
                   r.Press("fnEmergAccRelFailCont", "", "Continue");
                   EXPECT_EQ(r.shown, "scr081");
                   EXPECT_NE(r.Valves() & Bit(pv::P1), 0u);
                 }},
        FailCase{"LeakingCarNeverSettlesInTheChargeAndApply", StartRepairLoop,
                 [](pv::Model& m) { m.faults().leakCim[I(Vol::EM)] = 600; }, {"scr091", "scr135", "scr035"},
                 [](ProcEmerg& r) {
                   EXPECT_EQ(r.Param("TextBox1"), "Charge and Apply Brakes");
                   ASSERT_NE(SCT_LastTimedOutCharge(), nullptr);
                   EXPECT_STREQ(SCT_LastTimedOutCharge()->screen, "scr135");
                 }}),
    [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

// ---- The BC tap leak loop ----

TEST_F(ProcEmerg, LeakAtTheBCTapVentsRepairsRechargesAndAsksAgain) {
  StartDisconnectWithBrakesApplied();
  // The press itself returns no next screen; the venting runs first. The leak flag then has to
  // survive until "pup008", where it decides between the repair instructions and the main menu.
  EXPECT_EQ(Press("fnDiscProcBCLkgeCont", RadioId(1, "Yes (Fail)"), "Continue"), nullptr);
  EXPECT_EQ(cDiscProcBCLkgeFlag, 1);
  EXPECT_EQ(wChargeType, 1);
  ASSERT_TRUE(RunUntilScreen("pup007", 10300));
  Press("fnScr138VS4PVentAck", "", "Continue");
  ASSERT_TRUE(RunUntilScreen("pup008", 200000));
  model.setup().releaseRod = true;  // as the warning says
  Run(10000);
  model.setup().releaseRod = false;
  Press("fnPup008VSClsVlvRetMain", "", "Continue");
  ASSERT_EQ(shown, "scr091");
  // The flag is used up once it has led to "scr091". Left set, it would send a later quit to the
  // repair instructions too.
  EXPECT_EQ(cDiscProcBCLkgeFlag, 0);

  // Rate 2 must start only after the reduction's task has closed its vents.
  bool sawRate2 = false, rate2WithVentsOpen = false;
  each = [&] {
    if (ENGINE_LoadedTask() != &sTask_Rate2) return;
    sawRate2 = true;
    if (Valves() & (Bit(pv::E3) | Bit(pv::E2) | Bit(pv::E8))) rate2WithVentsOpen = true;
  };
  Press("fnPrelInspInstrRepCont", "", "Continue");
  EXPECT_EQ(shown, "scr135");
  ASSERT_TRUE(RunUntilScreen("scr083", 600000)) << Joined(history);
  each = nullptr;
  // Without this the next check would prove nothing, since a rate 2 that never ran also never ran
  // with the vents open.
  EXPECT_TRUE(sawRate2);
  EXPECT_FALSE(rate2WithVentsOpen);
  EXPECT_NEAR(Reading(PROC_ADC_BP), 6000, 50);
  EXPECT_GT(model.psig(Vol::BC), 20) << "brakes applied for the second soap test";
  EXPECT_TRUE(EngineIdle());
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
  EXPECT_EQ(SCT_StepsPassed() & SCT_STEP_BCTAP, 0u);

  Press("fnDiscProcBCLkgeCont", RadioId(0, "No (Pass)"), "Continue");
  EXPECT_EQ(shown, "scr092");
  EXPECT_NE(SCT_StepsPassed() & SCT_STEP_BCTAP, 0u);
  EXPECT_EQ(Valves() & Bit(pv::V4P), 0u);
}

TEST_F(ProcEmerg, BCTapWithoutAnAnswerAsksAgain) {
  Show(SCT_StartDisconnect(), &sSharedDynParmList);
  Press("fnDiscProcBCLkgeCont", "", "Continue");
  EXPECT_EQ(shown, "scr083");
  Press("fnDiscProcBCLkgeCont", RadioId(7, "Other"), "Continue");
  EXPECT_EQ(shown, "scr083");
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
}

// ---- Where the car goes after the accelerated release and the final checklist ----

TEST_F(ProcEmerg, EmptyLoadCarGoesToItsChargeOnlyWhenTheTestExists) {
  struct Case {
    const char* what;
    const char* flag;
    bool registered;
    bool special;  // else "scr083"
  } cases[] = {
      {"empty/load car with its test", "SCTEmptyLoad", true, true},
      {"slope-sheet car with its test", "SCTWTSlope", true, true},
      {"empty/load car without it", "SCTEmptyLoad", false, false},
      {"plain car", nullptr, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The car flags sit in a shared parameter list and outlast a pass of the loop, so both are
    // cleared before the one under test is set.
    CarFlag("SCTEmptyLoad", false);
    CarFlag("SCTWTSlope", false);
    if (c.flag) CarFlag(c.flag, true);
    if (c.registered) RegisterSpecials();
    history.clear();
    StartEmergency();
    // Flags no charge has set yet: left set they would misroute the next "pup002".
    each = [&] {
      if (shown == "scr081") cSrvStabSysChrgFlag = cAAVTestVerBPFlag = 1;
    };
    // Stops on either way out. The special test is recognised by its start counter and not by its
    // screen, which shows that the starter really was called.
    ASSERT_TRUE(Walk(EmergencySteps(), [&] {
      return shown == "scr083" || FakeSpecial::Count(SCT_Special::EmptyLoadCharge) > 0;
    })) << Joined(history);
    each = nullptr;
    EXPECT_EQ(shown, c.special ? kSpecialScreen : "scr083");
    EXPECT_NE(SCT_StepsPassed() & SCT_STEP_EMERGENCY, 0u);
    EXPECT_EQ(UITIMER_ActiveCount(), 0);
    if (c.special) {
      EXPECT_EQ(FakeSpecial::Count(SCT_Special::EmptyLoadCharge), 1);
      EXPECT_EQ(cSrvStabSysChrgFlag, 0);
      EXPECT_EQ(cAAVTestVerBPFlag, 0);
      EXPECT_EQ(Valves() & (Bit(pv::B1) | Bit(pv::B2) | Bit(pv::B3)), Bit(pv::B1) | Bit(pv::B2) | Bit(pv::B3));
    }
    // One fixture serves all the cases, so everything a case leaves behind is undone here. The
    // third case depends on it: it must find no starter although the two before it registered
    // them.
    for (int& n : FakeSpecial::started) n = 0;
    for (auto w : {SCT_Special::EmptyLoadCharge, SCT_Special::EmptyLoadDisconnect, SCT_Special::SlopeSheetDisconnect})
      SCT_SetSpecialStarter(w, nullptr);
    SCT4P_ResetTest(sctv::kAll, 0);
    SCT_ClearContinuationFlags();
    SCT_StepsReset();
  }
}

TEST_F(ProcEmerg, FinalChecklistFollowsTheCarsEquipment) {
  const SCT_Special* const none = nullptr;
  const SCT_Special eld = SCT_Special::EmptyLoadDisconnect, slope = SCT_Special::SlopeSheetDisconnect;
  struct Case {
    const char* what;
    bool emptyLoad, slope, registered, leak;
    const char* want;
    const SCT_Special* special;  // the special test started (its stand-in screen shown)
  } cases[] = {
      {"plain car, no leak", false, false, true, false, "scr085", none},
      {"plain car, leak: repair", false, false, true, true, "scrSCTTestFail", none},
      {"empty/load, no leak", true, false, true, false, kSpecialScreen, &eld},
      {"empty/load, leak", true, false, true, true, kSpecialScreen, &eld},
      {"slope sheet, no leak", false, true, true, false, "scr085", none},
      {"slope sheet, leak", false, true, true, true, kSpecialScreen, &slope},
      {"empty/load without its test, no leak", true, false, false, false, "scr085", none},
      {"slope sheet without its test, leak: repair", false, true, false, true, "scrSCTTestFail", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int& n : FakeSpecial::started) n = 0;
    CarFlag("SCTEmptyLoad", c.emptyLoad);
    CarFlag("SCTWTSlope", c.slope);
    if (c.registered) RegisterSpecials();
    // Opens the question directly and skips the drain, because only the branch after the answer is
    // tested.
    ShowByName("scr084");
    Press(c.leak ? "fn4PRecLkgTestYes" : "fn4PRecLkgTestNo", "", c.leak ? "Yes" : "No");
    EXPECT_EQ(shown, c.want);
    for (auto w : {eld, slope}) EXPECT_EQ(FakeSpecial::Count(w), c.special && *c.special == w ? 1 : 0);
    // The steps are not reset between cases. A leak case that follows one without a leak therefore
    // also proves that "Yes" takes back the mark the earlier "No" had set.
    EXPECT_EQ((SCT_StepsPassed() & SCT_STEP_4PTAP) != 0, !c.leak);
    if (std::string(c.want) == "scrSCTTestFail") {
      EXPECT_EQ(Param("SCTTitleSection"), "13.20.8");
      EXPECT_EQ(Dyn(0), "Leakage at the 4-Pressure access tap.");
      Press("fnSCTTestRetry", "", "Continue");
      EXPECT_EQ(shown, "scr084") << "soaped again after the repair";
    }
    for (auto w : {SCT_Special::EmptyLoadCharge, SCT_Special::EmptyLoadDisconnect, SCT_Special::SlopeSheetDisconnect})
      SCT_SetSpecialStarter(w, nullptr);
  }
}

// ---- Exact limits, with readings pinned ----

class ProcEmergLimits : public ProcEmerg {};

// The limit is strict: 375 holds the charge in state 1 for the whole 40 s, and one count less lets
// it through within 200 ms.
TEST_F(ProcEmergLimits, ChargeFlowOf375WaitsAnd374Passes) {
  StartEmergency();
  pins[PROC_ADC_FLOW] = Pin{375, 0};
  Run(40000);
  EXPECT_EQ(shown, "scr075a");
  EXPECT_EQ(sSCTCB.wStepState, 1);
  pins[PROC_ADC_FLOW] = Pin{374, 0};
  Run(200);
  EXPECT_EQ(shown, "pup002");
  EXPECT_EQ(cSysChrgEmergTestFlag, 1);
  EXPECT_EQ(Valves() & (Bit(pv::P1) | Bit(pv::F)), 0u);
}

TEST_F(ProcEmergLimits, EmergencyMustBringBPBelow5WithinFiveSeconds) {
  struct Case {
    uint16_t bp;
    bool applied;
  } cases[] = {{499, true}, {500, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bp);
    PlaceInService();
    Show(SCT_StartEmergAppl(), &sSharedDynParmList);
    ASSERT_EQ(shown, "scr075b");
    pins[PROC_ADC_BP] = Pin{c.bp, 0};
    // Even at 4.99 psi the step is still in state 0 after 4.9 s, so the verdict comes at the end
    // of the five seconds and not at the first low reading. The next 200 ms carry the run across
    // that point.
    Run(4900);
    EXPECT_EQ(sSCTCB.wStepState, 0);
    Run(200);
    if (c.applied) {
      EXPECT_EQ(shown, "scr075b");
      EXPECT_GE(sSCTCB.wStepState, 1);
    } else {
      EXPECT_EQ(shown, "scr076");
      EXPECT_EQ(Param("TextBox1"), "5.00");
    }
    pins[PROC_ADC_BP].reset();
    SCT4P_ResetTest(sctv::kAll, 0);
  }
}

TEST_F(ProcEmergLimits, CylinderExactlyFivePsiAboveTheServiceReadingPasses) {
  struct Case {
    uint16_t bc;
    const char* want;
    const char* diff;
  } cases[] = {{6500, "scr078", nullptr}, {6499, "scr077", "4.99"}, {5900, "scr077", "-1.00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bc);
    PlaceInService();
    // Pinned before the start because the service reading is taken there. The emergency reading is
    // pinned only afterwards: 65.00 - 60.00 gives 5.00 and passes, 64.99 gives 4.99 and fails, and
    // 59.00 gives -1.00, so the difference keeps its sign.
    pins[PROC_ADC_BC] = Pin{6000, 0};
    Show(SCT_StartEmergAppl(), &sSharedDynParmList);
    pins[PROC_ADC_BP] = Pin{0, 0};
    pins[PROC_ADC_BC] = Pin{c.bc, 0};
    ASSERT_TRUE(RunUntil([&] { return shown != "scr075b"; }, 70000));
    EXPECT_EQ(shown, c.want);
    if (c.diff) {
      EXPECT_EQ(Param("TextBox2"), "60.00");
      EXPECT_EQ(Param("TextBox3"), c.diff);
      // The retry keeps the service reading of the first application.
      Press("fnEmergSenTestFailCont", "", "Continue");
      // Changed only after the press, so a retry that took a new service reading would have taken
      // the failing one. From 64.99 the rise to 65.00 would be 0.01 and fail; from the kept 60.00
      // it is 5.00.
      pins[PROC_ADC_BC] = Pin{6500, 0};
      ASSERT_TRUE(RunUntil([&] { return shown != "scr075b"; }, 70000));
      EXPECT_EQ(shown, "scr078");
    }
    for (auto& p : pins) p.reset();
    SCT4P_ResetTest(sctv::kAll, 0);
  }
}

TEST_F(ProcEmergLimits, PipeRiseOf1PsiPassesAnd101StartsTheAdditionalMinute) {
  struct Case {
    uint16_t firstMinute, secondMinute;
    bool additional;
    const char* want;
  } cases[] = {
      {100, 0, false, "scr081"},
      {101, 200, true, "scr081"},  // the second minute counts from its own start
      {101, 302, true, "scr080"},
      {50, 0, false, "scr081"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstMinute);
    PlaceInService();
    pins[PROC_ADC_BC] = Pin{6000, 0};
    Show(SCT_StartEmergAppl(), &sSharedDynParmList);
    pins[PROC_ADC_BP] = Pin{0, 0};
    // 80.00 against a service reading of 60.00 passes the cylinder check with room to spare, so
    // only the pipe rise decides the case.
    pins[PROC_ADC_BC] = Pin{8000, 0};
    history.clear();
    ASSERT_TRUE(RunUntilScreen("scr078", 70000));
    pins[PROC_ADC_BP] = Pin{c.firstMinute, 0};
    ASSERT_TRUE(RunUntil([&] { return shown != "scr078"; }, 61000));
    if (shown == "scr079") {
      // Pinned once "scr079" is up, so that minute starts from 1.01 psi. A reading of 200 is then
      // a rise of 0.99 and passes; 302 is a rise of 2.01 and fails.
      pins[PROC_ADC_BP] = Pin{c.secondMinute, 0};
      ASSERT_TRUE(RunUntil([&] { return shown != "scr079"; }, 61000));
    }
    EXPECT_EQ(Saw(history, "scr079"), c.additional);
    EXPECT_EQ(shown, c.want);
    for (auto& p : pins) p.reset();
    SCT4P_ResetTest(sctv::kAll, 0);
  }
}

// 32.00 psi itself passes and 31.99 fails. The reading is judged 10 s after the charging valve
// closes, not when it closes.
TEST_F(ProcEmergLimits, AcceleratedReleaseNeedsMoreThan32Psi) {
  struct Case {
    uint16_t bp;
    const char* want;
  } cases[] = {{3200, "scr083"}, {3199, "scr082"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bp);
    PlaceInService();
    pins[PROC_ADC_BC] = Pin{6000, 0};
    Show(SCT_StartEmergAppl(), &sSharedDynParmList);
    pins[PROC_ADC_BP] = Pin{0, 0};
    pins[PROC_ADC_BC] = Pin{8000, 0};
    ASSERT_TRUE(RunUntilScreen("scr081", 200000));
    EXPECT_NE(Valves() & Bit(pv::P1), 0u);
    pins[PROC_ADC_BP] = Pin{2799, 0};
    Run(1000);
    EXPECT_NE(Valves() & Bit(pv::P1), 0u) << "charging on below 28 psi";
    pins[PROC_ADC_BP] = Pin{2800, 0};
    Run(200);
    EXPECT_EQ(Valves() & Bit(pv::P1), 0u);
    const int64_t cutoff = elapsedMs;
    // Set only after the cutoff at 28.00 psi, as the car's own release would lift BP then. The
    // charging valve is already closed, so this value is what the end of the 10 s finds.
    pins[PROC_ADC_BP] = Pin{c.bp, 0};
    ASSERT_TRUE(RunUntil([&] { return shown != "scr081"; }, 11000));
    EXPECT_NEAR(elapsedMs - cutoff, 10000, 200);
    EXPECT_EQ(shown, c.want);
    if (std::string(c.want) == "scr082") {
      EXPECT_EQ(Param("TextBox1"), "31.99");
    }
    for (auto& p : pins) p.reset();
    SCT4P_ResetTest(sctv::kAll, 0);
  }
}

TEST_F(ProcEmergLimits, DrainHoldsTheValvesOpenUntilBPIsBelow2Psi) {
  Show(SCT_StartDisconnect(), &sSharedDynParmList);
  pins[PROC_ADC_BP] = Pin{200, 0};
  Press("fnDiscProcBCLkgeCont", RadioId(0, "No (Pass)"), "Continue");
  ASSERT_EQ(shown, "scr092");
  const uint64_t drain = Bit(pv::BCE) | Bit(pv::B1) | Bit(pv::E5) | Bit(pv::B2) | Bit(pv::CBP);
  Run(5000);
  // Compares the whole set, so one closed valve is enough to differ. The check at 6 s then needs
  // all five open.
  EXPECT_NE(Valves() & drain, drain) << "CBP closed for the first 5 s";
  Run(1000);
  EXPECT_EQ(Valves() & drain, drain);
  Run(10000);
  EXPECT_EQ(Valves() & drain, drain) << "2.00 psi is not drained";
  EXPECT_EQ(sSCTCB.wStepState, 3);
  // 1.99 psi is the first reading under the limit. The valves close within 200 ms, but the next
  // screen comes only after another 5 s.
  pins[PROC_ADC_BP] = Pin{199, 0};
  Run(200);
  EXPECT_EQ(Valves() & drain, 0u);
  const int64_t closed = elapsedMs;
  ASSERT_TRUE(RunUntilScreen("scr084", 6000));
  EXPECT_NEAR(elapsedMs - closed, 5000, 200);
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
}

TEST_F(ProcEmergLimits, InvalidReadingsNeverPassAStep) {
  // A dead BP transducer reads 0, which would look like an applied emergency.
  PlaceInService();
  Show(SCT_StartEmergAppl(), &sSharedDynParmList);
  // The second member of a pin is the status, 0 for a valid reading. The value 0 alone would pass
  // as below 5 psi, so the status has to be looked at before the value.
  pins[PROC_ADC_BP] = Pin{0, 0xF005};
  ASSERT_TRUE(RunUntil([&] { return shown != "scr075b"; }, 6000));
  EXPECT_EQ(shown, "scr076");
  EXPECT_NE(Param("TextBox1").find("Invalid BP reading (status 0xF005)"), std::string::npos);
  EXPECT_TRUE(EngineIdle());
}

// ---- Every quit ends vented ----

struct QuitCase {
  const char* name;
  std::function<void(ProcEmerg&)> reach;
  const char* quitFn;
};

class ProcEmergQuit : public ProcEmerg, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(ProcEmergQuit, EndsVented) {
  const QuitCase& q = GetParam();
  // With all the steps marked, a quit that slipped into the final checklist would end on "pup026".
  // The last check of this test can then tell the difference.
  SCT_StepPassed(kEarlierSteps | SCT_STEP_EMERGENCY | SCT_STEP_BCTAP | SCT_STEP_4PTAP);
  q.reach(*this);
  // An ASSERT inside reach returns only from that function. Without this line the quit would be
  // pressed on whatever screen the car got stuck on.
  if (HasFatalFailure()) return;
  const std::string at = shown;
  EXPECT_EQ(PressHeader(q.quitFn), nullptr) << "at " << at;
  EXPECT_TRUE(EngineIdle());
  // The quit sets these valves at once, before the venting screen appears; the exact comparison
  // means that no valve of the step it left is still open.
  EXPECT_EQ(Valves(), Bit(pv::B1) | Bit(pv::B2) | Bit(pv::P1));
  EXPECT_EQ(cSysChrgEmergTestFlag, 0);
  Run(120);
  EXPECT_EQ(shown, "scr137");
  EXPECT_EQ(UITIMER_ActiveCount(), 1) << "only the venting runs";
  ASSERT_TRUE(RunUntilScreen("pup007", 10300));
  Press("fnScr138VS4PVentAck", "", "Continue");
  ASSERT_TRUE(RunUntilScreen("pup008", 200000)) << "BP " << Reading(PROC_ADC_BP);
  Press("fnPup008VSClsVlvRetMain", "", "Continue");
  EXPECT_EQ(shown, "scr001MainMenu");
  EXPECT_EQ(Valves(), 0u);
  EXPECT_TRUE(EngineIdle());
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
  EXPECT_FALSE(Saw(history, "pup026")) << Joined(history);
}

// Drives a good (or faulty) car to the screen, optionally until cond holds there.
std::function<void(ProcEmerg&)> At(const char* screen, std::function<void(pv::Model&)> fault = nullptr,
                                   std::function<bool()> cond = nullptr) {
  // Captures by value because the function runs long after At has returned. The screen and cond
  // must hold together, which lets a case stop in one state of a screen that passes through
  // several.
  return [=](ProcEmerg& r) {
    if (fault) fault(r.model);
    r.StartEmergency();
    ASSERT_TRUE(r.Walk(r.All(), [&] { return r.shown == screen && (!cond || cond()); })) << Joined(r.history);
  };
}
// Picks the moment when an engine task is running, so that the quit has to stop the task as well
// as leave the screen.
bool EngineBusy() { return ENGINE_TaskState() == ENG_TASKSTATE_ACTIVE; }

// Screens that a good car never shows are reached with the fault that leads to them. "scr083" and
// "scr085" use the same quit button, and neither may count as a pass.
INSTANTIATE_TEST_SUITE_P(
    ProcSteps, ProcEmergQuit,
    ::testing::Values(
        QuitCase{"Charge", At("scr075a", nullptr, [] { return sSCTCB.wStepState == 1; }), "fnSysChrgEmTestQuit"},
        QuitCase{"ServiceReductionWithEngine", At("scr090", nullptr, EngineBusy), "fnServRedQuit"},
        QuitCase{"EmergencyVent", At("scr075b", nullptr, EngineBusy), "fnEmergTestQuit"},
        QuitCase{"EmergencyEqualising", At("scr075b", nullptr, [] { return sSCTCB.wStepState == 2; }),
                 "fnEmergTestQuit"},
        QuitCase{"EmergencyFailure", At("scr076", [](pv::Model& m) { m.faults().noEmergency = true; }),
                 "fnEmergSenTestFailQuit"},
        QuitCase{"EqualisationFailure", At("scr077", [](pv::Model& m) { m.faults().noEmergencyBcRise = true; }),
                 "fnEmergEquPressFailQuit"},
        QuitCase{"ReleaseCheck", At("scr078"), "fnEmergApplRelTestQuit"},
        QuitCase{"AdditionalMinute", At("scr079", [](pv::Model& m) { m.faults().accelLeakC = 0.5; }),
                 "fnEmergApplRelTestContQuit"},
        QuitCase{"ReleaseFailure", At("scr080", [](pv::Model& m) { m.faults().accelLeakC = 0.5; }),
                 "fnEmergApplRelTestFailQuit"},
        QuitCase{"AcceleratedRelease", At("scr081"), "fnVerfEmergAccRelQuit"},
        QuitCase{"AcceleratedReleaseFailure", At("scr082", [](pv::Model& m) { m.faults().noAccelRelease = true; }),
                 "fnEmergAccRelFailQuit"},
        QuitCase{"BCTapIsNoPass", At("scr083"), "fnDiscProcQuit"},
        QuitCase{"Drain", At("scr092"), "fnBPRestrTest4PQuit"},
        QuitCase{"AccessTap", At("scr084"), "fn4PRecLkgTestQuit"},
        QuitCase{"ChecklistIsNoPass", At("scr085"), "fnDiscProcQuit"},
        QuitCase{"RepairInstructions",
                 [](ProcEmerg& r) {
                   // A walk through a good car does not come by the repair instructions, so the
                   // screen is opened directly on a car with its brakes applied.
                   r.PlaceInService();
                   r.ShowByName("scr091");
                 },
                 "fnPrelInspInstrRepBCQuit"},
        QuitCase{"ChargeAndApplyReducing",
                 [](ProcEmerg& r) {
                   StartRepairLoop(r);
                   // Waits for the reduction that follows the charge, while its task is active, so
                   // the quit comes with the engine in the middle of a vent.
                   ASSERT_TRUE(r.RunUntil([] { return sSCTCB.wStepState == 7 && EngineBusy(); }, 600000));
                 },
                 "fnChrgApplBrksQuit"}),
    [](const ::testing::TestParamInfo<QuitCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace proctest

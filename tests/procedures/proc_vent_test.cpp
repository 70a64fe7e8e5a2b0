// Venting sequences, their end screens, and every quit of the preliminary tests ending vented.
#include <map>

#include "procedures/path.h"

namespace proctest {
namespace {

using pneusim::Bit;
namespace pv = pneusim;

// Drives the venting procedures through the rig's operator presses and virtual clock, then checks
// screens, open valves, wVentingType and remaining timers. The first group starts a venting from
// its own screens with four-pressure hoses, the end-of-car hose or the blanking plate, and ends it
// by draining, timeout, a lost reading or a quit. The ProcQuit cases walk the single car test to a
// given step, quit there and follow the venting that the quit must start. Pinned brake pipe
// readings replace the model's where a test needs the pipe to stay up, drop at a chosen moment or
// fail. Procedure selectors such as wVentingType are globals, so loops that reuse one fixture set
// them before each case.
class ProcVent : public ProcRig {
 public:
  // Virtual time at which each valve of mask first opened, from now on.
  std::map<int, int64_t> WatchOpenings(uint64_t mask, int64_t ms) {
    // Sampling happens once a pass, so times are multiples of 20 ms and a valve that opens and
    // closes within one pass goes unseen. A valve already open at the call counts only after it
    // has closed and opened again, and a valve that never opens has no entry.
    std::map<int, int64_t> at;
    const int64_t start = elapsedMs;
    uint64_t before = Valves();
    for (int64_t t = 0; t < ms; t += 20) {
      Pass();
      const uint64_t now = Valves();
      // Only a closed-to-open edge counts, and at.count keeps the first one: a valve opening at
      // 3000 and again at 5000 is reported as 3000.
      for (int v = 0; v < 22; ++v)
        if ((mask & Bit(v)) && (now & Bit(v)) && !(before & Bit(v)) && !at.count(v)) at[v] = elapsedMs - start;
      before = now;
    }
    return at;
  }
};

// The procedure has two phases. The first holds B1, B2 and P1 open until pup007 asks for an
// acknowledgement with all valves shut. The second opens valves one at a time and then waits for
// the pipe to drain.
TEST_F(ProcVent, FourPressureSequenceOpensInOrderAndEndsAtOnceWhenDrained) {
  model.chargeAll(60);
  ShowByName("scr136");
  Press("fnScr137VS4P", "", "4-Pressure");
  EXPECT_EQ(shown, "scr137");
  EXPECT_EQ(Valves(), Bit(pv::B1) | Bit(pv::B2) | Bit(pv::P1));
  ASSERT_TRUE(RunUntilScreen("pup007", 10200));
  EXPECT_EQ(Valves(), 0u);
  Press("fnScr138VS4PVentAck", "", "Continue");
  EXPECT_EQ(shown, "scr138");
  EXPECT_EQ(Valves(), Bit(pv::BCE) | Bit(pv::V4P));
  pins[PROC_ADC_BP] = Pin{250, 0};  // hold the pipe up while the order is watched
  // The 12200 ms window leaves 200 ms after the last expected opening at 12000, more than the 120
  // ms tolerance, so a CBP opening that is late but acceptable is still caught.
  auto at = WatchOpenings(0x7FFF, 12200);
  const std::pair<int, int64_t> want[] = {{pv::E3, 2000}, {pv::B1, 3000}, {pv::E2, 4000},
                                          {pv::B2, 5000}, {pv::E7, 6000}, {pv::CBP, 12000}};
  for (auto [v, ms] : want) {
    SCOPED_TRACE(std::string(pv::ValveName(v)));
    // The check must come before at[v], because operator[] would insert a 0 for a valve that never
    // opened and hide the real reason for the failure.
    ASSERT_TRUE(at.count(v));
    EXPECT_NEAR(at[v], ms, 120);
  }
  EXPECT_EQ(shown, "scr138");
  // Dropping the pin from 250 to 150 is what ends the venting: within 120 ms, or six passes,
  // pup008 must follow without waiting for the rest of the time limit.
  pins[PROC_ADC_BP] = Pin{150, 0};
  Run(120);
  EXPECT_EQ(shown, "pup008");
  EXPECT_EQ(wVentingType, 1);
  // The end screen stays and nothing more opens while the operator pulls the release rod.
  const uint64_t open = Valves();
  EXPECT_EQ(open, 0x61EEu & ~Bit(pv::P1));
  Run(30000);
  EXPECT_EQ(shown, "pup008");
  EXPECT_EQ(Valves(), open);
  // With no timer left, the procedure cannot move on by itself, so the valves stay open until
  // Continue is pressed.
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
  Press("fnPup008VSClsVlvRetMain", "", "Continue");
  EXPECT_EQ(shown, "scr001MainMenu");
  EXPECT_EQ(Valves(), 0u);
  EXPECT_EQ(wVentingType, 0);
}

TEST_F(ProcVent, PipeThatStaysUpEndsInTheFailureScreenAndItsContinueCloses) {
  ShowByName("scr136");
  Press("fnScr137VS4P", "", "4-Pressure");
  ASSERT_TRUE(RunUntilScreen("pup007", 10200));
  Press("fnScr138VS4PVentAck", "", "Continue");
  // 201 is just above the 200 that the quit tests accept as drained, so the pipe counts as charged
  // for the whole wait.
  pins[PROC_ADC_BP] = Pin{201, 0};
  // The 180 s limit is measured from the moment step state 6 is reached, not from the
  // acknowledgement; the opening steps before it take about 12 s and would spoil the measurement.
  ASSERT_TRUE(RunUntil([] { return sSCTCB.wStepState == 6; }, 13000));
  const int64_t start = elapsedMs;
  ASSERT_TRUE(RunUntilScreen("scr179", 181000));
  EXPECT_NEAR(elapsedMs - start, 180000, 120);
  EXPECT_EQ(wVentingType, 1);
  Run(5000);
  EXPECT_EQ(shown, "scr179");
  EXPECT_EQ(Valves(), 0x61EEu & ~Bit(pv::P1));
  // A failed venting returns to the venting menu scr136, whereas a completed one goes to the main
  // menu.
  Press("fnScr179VSClsVlvRet", "", "Continue");
  EXPECT_EQ(shown, "scr136");
  EXPECT_EQ(Valves(), 0u);
}

TEST_F(ProcVent, LostReadingsNeverEndAVentingAsVented) {
  struct Case {
    const char* what;
    // Brings the rig to the point where this kind of venting is watching the pipe, so that the
    // lost reading arrives in the middle of it.
    std::function<void(ProcRig&)> start;
    uint16_t type;
  } cases[] = {
      {"four-pressure",
       [](ProcRig& r) {
         r.ShowByName("scr136");
         r.Press("fnScr137VS4P", "", "4-Pressure");
         r.RunUntilScreen("pup007", 10200);
         r.Press("fnScr138VS4PVentAck", "", "Continue");
         r.RunUntil([] { return sSCTCB.wStepState == 6; }, 13000);
       },
       1},
      {"end-of-car hose",
       [](ProcRig& r) {
         r.ShowByName("pup007");
         r.Press("fnScr138VS4PVentAck", "", "Continue");
         r.Run(1100);
       },
       2},
      {"blanking plate",
       [](ProcRig& r) {
         iCalVerifyMode = 0;
         r.ShowByName("pup011");
         r.Press("fnPup011VSBlkgPlt", "", "Continue");
         r.Run(2100);
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A type left at 1 by the four-pressure case would send the hose case into phase two of the
    // four-pressure venting, since both use the same acknowledge function.
    wVentingType = 0;
    pins[PROC_ADC_BP] = Pin{500, 0};  // a charged pipe until the link is lost
    c.start(*this);
    // The value 0 alone would look like an empty pipe. The nonzero status marks the reading as
    // invalid, and the procedure must go by that and end in the failure screen.
    pins[PROC_ADC_BP] = Pin{0, 0xF00A};
    Run(200);
    EXPECT_EQ(shown, "scr179");
    EXPECT_EQ(wVentingType, c.type);
    EXPECT_NE(Dyn(0).find("Invalid BP reading"), std::string::npos);
    EXPECT_EQ(UITIMER_ActiveCount(), 0);
    // The blanking plate case sets this selector to 0 before it starts, so here the failure path
    // must have put it back to -1.
    EXPECT_EQ(iCalVerifyMode, -1);
    Press("fnScr179VSClsVlvRet", "", "Continue");
    EXPECT_EQ(shown, "scr136");
  }
}

TEST_F(ProcVent, EndOfCarHoseVenting) {
  model.chargeAll(40);
  ShowByName("scr136");
  // The hose method is reached by a button of type screen, which shows pup007 directly and runs no
  // function. The type is therefore still unset when the acknowledgement is pressed.
  Press("pup007", "", "EOC", "screen");
  Press("fnScr138VS4PVentAck", "", "Continue");
  EXPECT_EQ(shown, "scr138");
  EXPECT_EQ(Valves(), Bit(pv::V4P));
  Run(1100);
  // V4P opens first on its own; the remaining valves must have joined it by 1100 ms.
  EXPECT_EQ(Valves(), 0x84Au | Bit(pv::V4P));
  ASSERT_TRUE(RunUntilScreen("pup008", 180000));
  EXPECT_EQ(wVentingType, 2);
  Press("fnPup008VSClsVlvRetMain", "", "Continue");
  EXPECT_EQ(Valves(), 0u);
}

// pup007 and its acknowledge function serve both methods, and wVentingType decides between them.
// With 1, BCE opens together with V4P as in the four-pressure venting; the hose venting would open
// V4P alone.
TEST_F(ProcVent, LeftoverFourPressureTypeTurnsTheHoseChoiceIntoPhaseTwo) {
  wVentingType = 1;
  ShowByName("pup007");
  Press("fnScr138VS4PVentAck", "", "Continue");
  EXPECT_EQ(Valves(), Bit(pv::BCE) | Bit(pv::V4P));
  EXPECT_EQ(Param("StepDetail"), "Venting System 4P ACK");
}

// The selectors are tried in an order. A set wCalType leads to scr143 even though verify is 0 in
// the same case, verify 0 leads to scr190, monitor 2 with verify at -1 leads to scr143, and with
// none set the main menu follows.
TEST_F(ProcVent, BlankingPlateEndFollowsTheSelectorsAndClearsThem) {
  struct Case {
    uint16_t cal;
    int verify, monitor;
    bool dt;
    const char* want;
  } cases[] = {
      {1, 0, 0, true, "scr143"},
      {0, 0, -1, false, "scr190"},
      {0, -1, 2, false, "scr143"},
      {0, -1, -1, true, "scr001MainMenu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    model.setup().connection = pv::Connection::Plate;
    // The previous case drained the car, so it is charged again to give this one something to
    // vent.
    model.chargeAll(30);
    wCalType = c.cal;
    iCalVerifyMode = c.verify;
    iCalMonitorMode = c.monitor;
    bDT_Flag = c.dt;
    ShowByName("pup011");
    const UIScreen* endScreen = nullptr;
    each = [&] {
      if (UITIMER_ActiveCount() == 0 && !endScreen) endScreen = UIScreen_Record(shown.c_str());
    };
    Press("fnPup011VSBlkgPlt", "", "Continue");
    EXPECT_EQ(Valves(), Bit(pv::V4P));
    ASSERT_TRUE(RunUntil([] { return UITIMER_ActiveCount() == 0; }, 185000));
    // The callback refers to endScreen, a local of this iteration, and must not run once that is
    // gone.
    each = nullptr;
    // Screens of families not built yet are absent: the procedure then returns none.
    if (UIScreen_Record(c.want)) {
      EXPECT_EQ(shown, c.want);
    }
    EXPECT_EQ(wCalType, 0);
    EXPECT_EQ(iCalVerifyMode, -1);
    EXPECT_EQ(iCalMonitorMode, -1);
    EXPECT_FALSE(bDT_Flag);
    EXPECT_EQ(wVentingType, 0);
    EXPECT_EQ(Valves(), 0u);
  }
}

TEST_F(ProcVent, QuitsCloseEveryValve) {
  struct Case {
    const char* start;
    const char* startFn;
    const char* quitFn;
    const char* want;
    const char* text;
  } cases[] = {
      {"scr136", "fnScr137VS4P", "fnScr138VS4PVentQuit", "scr001MainMenu", "4P Venting System Quit"},
      {"pup011", "fnPup011VSBlkgPlt", "fnScr138VS4PVentQuit", "scr001MainMenu", "4P Venting System Quit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startFn);
    ShowByName(c.start);
    Press(c.startFn, "", "x");
    Run(3000);
    // Both cases use the same header quit, so the plate venting too reports the four-pressure text
    // here; its own text comes from the timer's quit below.
    PressHeader(c.quitFn);
    EXPECT_EQ(shown, c.want);
    EXPECT_EQ(Valves(), 0u);
    EXPECT_EQ(UITIMER_ActiveCount(), 0);
    EXPECT_EQ(wVentingType, 0);
    EXPECT_EQ(Dyn(0), c.text);
  }
  // The hose and plate methods' own quit function.
  ShowByName("pup011");
  Press("fnPup011VSBlkgPlt", "", "Continue");
  // Called directly, not through a button, because this quit belongs to the running timer and is
  // not looked up by name.
  EXPECT_EQ(UITIMER_DoQuit(nullptr), UIScreen_Record("scrSCTStubPopup"));
  EXPECT_EQ(Dyn(0), "EOC Venting System Quit");
  EXPECT_EQ(Valves(), 0u);
}

// ---- Every quit of the preliminary tests ends vented, engine idle, valves at rest ----

ProcRig* gRig = nullptr;
bool Shown(ProcRig* r, const char* s) { return r && r->shown == s; }

struct QuitCase {
  const char* name;
  // Optional change to the car, such as a seeded fault, made before the walk starts; null leaves
  // the car sound.
  std::function<void(ProcRig&)> car;
  std::function<bool()> at;  // where the operator quits
  const char* quitFn;
  // True when the quit is the header button, false when it is an action button of the template;
  // the two are sent in differently shaped commands.
  bool header;
};

class ProcQuit : public ProcVent, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(ProcQuit, EndsVented) {
  const QuitCase& q = GetParam();
  gRig = this;
  if (q.car) q.car(*this);
  ASSERT_TRUE(Drive(q.at)) << shown;
  // Read before the press, since the quit itself stops the engine; it serves only the failure
  // message.
  const bool engineWasBusy = ENGINE_TaskState() == ENG_TASKSTATE_ACTIVE;
  const UIScreen* r = q.header ? PressHeader(q.quitFn) : Press(q.quitFn, "", "Fail Test");
  EXPECT_EQ(r, nullptr);  // the venting shows its own screen
  EXPECT_TRUE(EngineIdle()) << (engineWasBusy ? "engine was busy" : "");
  EXPECT_EQ(Valves(), Bit(pv::B1) | Bit(pv::B2) | Bit(pv::P1));
  Run(120);
  EXPECT_EQ(shown, "scr137");
  ASSERT_TRUE(RunUntilScreen("pup007", 10200));
  Press("fnScr138VS4PVentAck", "", "Continue");
  // The opening steps take about 12 s and the drain limit is 180 s, together 192 s, so a venting
  // that fails has already reached scr179 when these 200 s run out.
  ASSERT_TRUE(RunUntilScreen("pup008", 200000)) << "BP " << Reading(PROC_ADC_BP);
  EXPECT_LE(Reading(PROC_ADC_BP), 200);
  Press("fnPup008VSClsVlvRetMain", "", "Continue");
  EXPECT_EQ(shown, "scr001MainMenu");
  EXPECT_EQ(Valves(), 0u);
  EXPECT_TRUE(EngineIdle());
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
  Run(5000);
  EXPECT_EQ(Valves(), 0u);
}


// The steps range from the first drain to the leakage test, including one with an engine task
// running. The two failure cases seed a model fault so that the normal walk ends on a failure
// screen. The names become part of the test names and must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    ProcSteps, ProcQuit,
    ::testing::Values(
        QuitCase{"RestrictionDrain", nullptr, [] { return Shown(gRig, "scr0104PBpRestrTst1"); },
                 "fn4PBpRestrTst1Quit", true},
        QuitCase{"Rate1Check", nullptr, [] { return Shown(gRig, "scr0104PBpRestrTst2"); }, "fn4PBpRestrTst1Quit",
                 true},
        QuitCase{"FlowThrough", nullptr, [] { return Shown(gRig, "scr0124PFlowThruTest"); }, "fn4PBpRestrTst2Quit",
                 true},
        QuitCase{"DummyCouplings", nullptr, [] { return Shown(gRig, "scr0134PApplyDummyCouplings"); },
                 "fn4PBpRestrTst2Quit", true},
        QuitCase{"PrelimDrain", nullptr, [] { return Shown(gRig, "scr014a"); }, "fnPrelimChrgTst1Quit", true},
        QuitCase{"PrelimMaintainWithEngine", nullptr,
                 [] { return Shown(gRig, "scr014b") && ENGINE_TaskState() == ENG_TASKSTATE_ACTIVE; },
                 "fnPrelimChrgTst2Quit", true},
        QuitCase{"SoapTest", nullptr, [] { return Shown(gRig, "scr0164PSysChrg"); }, "fnSysChrgQuit", true},
        QuitCase{"SystemLeakage", nullptr, [] { return Shown(gRig, "scr017") && gRig->elapsedMs > 0; },
                 "fnSysChrgSysLkgQuit", true},
        QuitCase{"RestrictionFailure", [](ProcRig& r) { r.model.faults().restriction = 0.01; },
                 [] { return Shown(gRig, "scr0114PBpRestTstFail"); }, "fn4PBpRestTstFailQuit", false},
        QuitCase{"AuxiliaryFailure", [](ProcRig& r) { r.model.faults().leakCim[static_cast<size_t>(pv::Vol::AUX)] = 200000; },
                 [] { return Shown(gRig, "scr0154PPrelimChrgTstFail"); }, "fnPrelimChrgTstFailQuit", true}),
    [](const ::testing::TestParamInfo<QuitCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace proctest

namespace proctest {
namespace {

// Checks that an aborted test leaves nothing behind that blocks the next one: the engine must
// accept new tasks, and the car, not quite empty, must still get through the restriction test.
TEST_F(ProcVent, SecondTestAfterAQuitAndVentRunsToTheEnd) {
  ASSERT_TRUE(Drive([&] { return shown == "scr014b" && ENGINE_TaskState() == ENG_TASKSTATE_ACTIVE; }));
  Run(5000);
  PressHeader("fnPrelimChrgTst2Quit");
  ASSERT_TRUE(RunUntilScreen("pup007", 10300));
  Press("fnScr138VS4PVentAck", "", "Continue");
  ASSERT_TRUE(RunUntilScreen("pup008", 200000));
  // The warning's instruction: pull the release rod until the car is drained.
  model.setup().releaseRod = true;
  Run(20000);
  model.setup().releaseRod = false;
  Press("fnPup008VSClsVlvRetMain", "", "Continue");
  ASSERT_EQ(shown, "scr001MainMenu");
  // The head lines still hold the reservoirs' last pounds: the next drain may run out of
  // time, and the operator retries it.
  ShowByName("scr009SCTTstSetUp");
  history.clear();
  ASSERT_TRUE(Drive([&] { return shown == "scr0104PBpRestrTst2" || shown == "scr0114PBpRestTstFail"; }));
  int retries = 0;
  // At most three retries are allowed. If the third also times out, the loop ends on the failure
  // screen and the assertion after it fails.
  while (shown == "scr0114PBpRestTstFail" && retries < 3) {
    EXPECT_EQ(Dyn(0), "Timeout waiting for reservoirs to drain.");
    ++retries;
    Press("fnSCTBpRestrTstFailCont", "", "Retry");
    RunUntil([&] { return shown == "scr0104PBpRestrTst2" || shown == "scr0114PBpRestTstFail"; }, 11000);
  }
  ASSERT_EQ(shown, "scr0104PBpRestrTst2");
  ASSERT_TRUE(Drive([&] { return shown == "pup002"; }, 1));
  EXPECT_TRUE(EngineIdle());
}

}  // namespace
}  // namespace proctest

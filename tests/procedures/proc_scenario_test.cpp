// Whole-car scenarios in lock step: a car with a fault, the operator's answers and hands, and
// the screens, valves and engine state that must follow.
#include "procedures/path.h"

namespace proctest {
namespace {

using pneusim::Vol;
// The leakCim fault table is indexed by volume, and this cast turns the enumerator into its index.
constexpr size_t I(Vol v) { return static_cast<size_t>(v); }

// One row of the table below. A null car leaves the rig as it was set up, which is the good car,
// and a null check asks for nothing beyond the order of the screens.
struct Scenario {
  const char* name;
  std::function<void(ProcRig&)> car;  // faults and car equipment
  const char* until;                   // screen the standard path runs to
  std::vector<std::string> screens;    // in this order among the screens shown
  std::function<void(ProcRig&)> check;
};

class ProcScenario : public ProcRig, public ::testing::WithParamInterface<Scenario> {};

// Faults go in before the first screen, so they act on the whole path. The ASSERT on the final
// screen stops a row that went elsewhere, so its check does not press buttons on a screen that is
// not there.
TEST_P(ProcScenario, Runs) {
  const Scenario& sc = GetParam();
  if (sc.car) sc.car(*this);
  ASSERT_TRUE(Drive([&] { return shown == sc.until; })) << Joined(history);
  EXPECT_TRUE(InOrder(history, sc.screens)) << Joined(history);
  if (sc.check) sc.check(*this);
}

// The screens a good car shows between the start of the restriction test and the continuation
// pop-up. InOrder takes this as an order among the screens shown.
const std::vector<std::string> kChain = {"scr0104PBpRestrTst1", "scr0104PBpRestrTst2", "scr0124PFlowThruTest",
                                         "scr0134PApplyDummyCouplings", "scr014a", "scr014b", "scr0164PSysChrg",
                                         "scr017", "pup002"};

// The rows run the same path and differ in the fault and in the screen where the run must stop.
// Several checks then press the failure screen's button, which also proves where the repeat
// starts: the restriction test for a restriction failure, and scr014a for a charge or leakage
// failure.
INSTANTIATE_TEST_SUITE_P(
    ProcCars, ProcScenario,
    ::testing::Values(
        Scenario{"GoodCarReachesTheContinuationPopUp", nullptr, "pup002", kChain,
                 [](ProcRig& r) {
                   EXPECT_EQ(cSysChrgSysLkgFlag, 1);
                   EXPECT_EQ(r.Valves() & pneusim::Bit(pneusim::F), 0u);
                   EXPECT_NE(r.Valves() & pneusim::Bit(pneusim::P1), 0u);
                   EXPECT_TRUE(r.EngineIdle());
                   EXPECT_EQ(UITIMER_ActiveCount(), 0);
                   // Readings are in hundredths of a psi, so this asks for at least 89.00 psi. It
                   // is the lower end of the band that the leakage test holds BP to, where 8899
                   // already counts as outside.
                   EXPECT_GE(r.Reading(PROC_ADC_BP), 8900);
                 }},
        Scenario{"RestrictedTrainlineFailsTheRate1Check",
                 [](ProcRig& r) { r.model.faults().restriction = 0.01; }, "scr0114PBpRestTstFail",
                 {"scr0104PBpRestrTst1", "scr0104PBpRestrTst2", "scr0114PBpRestTstFail"},
                 [](ProcRig& r) {
                   EXPECT_EQ(r.Dyn(0), "Trainline restriction - with Charging Rate 1, excess BP pressure buildup");
                   EXPECT_NE(r.Dyn(1).find("Maximum allowed Pipe Pressure = 5.7psi"), std::string::npos);
                   // Compared for equality, not masked, so a valve left open besides V4P fails the
                   // row too.
                   EXPECT_EQ(r.Valves(), pneusim::Bit(pneusim::V4P));
                   EXPECT_EQ(UITIMER_ActiveCount(), 0);
                   r.Press("fnSCTBpRestrTstFailCont", "", "Retry");
                   EXPECT_EQ(r.shown, "scr0104PBpRestrTst1");
                   EXPECT_EQ(r.Valves(), 0x40B6u);
                 }},
        Scenario{"VolumeThatDoesNotDrainTimesOut",
                 [](ProcRig& r) {
                   // The volumes start at 40 psi, far above the 0.3 psi limit, and with E5 stuck
                   // closed they do not drain in time. From empty volumes the step would pass on
                   // at an early tick and the timeout would not be seen.
                   r.model.chargeAll(40);
                   r.model.faults().stuckClosed = pneusim::Bit(pneusim::E5);
                 },
                 "scr0114PBpRestTstFail", {"scr0104PBpRestrTst1", "scr0114PBpRestTstFail"},
                 [](ProcRig& r) {
                   EXPECT_EQ(r.Dyn(0), "Timeout waiting for reservoirs to drain.");
                   EXPECT_EQ(r.Dyn(1), "BP, BC, BCExt, AUX, and EM must be below 0.3psi");
                   // The wait adds a dot at each two-second tick, so five dots belong to the
                   // ten-second timeout.
                   EXPECT_NE(r.Param("TextBox1").find("....."), std::string::npos);
                   // The clock is read as it stands, without subtracting a start, so the 200 ms of
                   // slack also has to cover the passes before the wait began.
                   EXPECT_GE(r.elapsedMs, 10000);
                   EXPECT_LE(r.elapsedMs, 10200);
                 }},
        Scenario{"LeakingAuxiliaryReservoirFailsPreliminaryCharge",
                 [](ProcRig& r) { r.model.faults().leakCim[I(Vol::AUX)] = 200000; }, "scr0154PPrelimChrgTstFail",
                 {"scr014a", "scr014b", "scr0154PPrelimChrgTstFail"},
                 [](ProcRig& r) {
                   // rfind with position 0 can match at the front alone, which makes it a
                   // starts-with test. "AUX = 0." means a reading under 1.00 psi, the lowest value
                   // the preliminary charge accepts.
                   EXPECT_EQ(r.Param("TextBox1").rfind("AUX = 0.", 0), 0u) << r.Param("TextBox1");
                   EXPECT_TRUE(r.EngineIdle());
                   EXPECT_EQ(UITIMER_ActiveCount(), 0);
                   r.Press("fnPrelimChrgTstFailCont", "", "Continue");
                   // The button does not bring the next screen up by itself here. It appears in
                   // the passes that follow, so the test runs a little before looking.
                   r.Run(120);
                   EXPECT_EQ(r.shown, "scr014a");
                 }},
        Scenario{"LeakingEmergencyReservoirFailsPreliminaryCharge",
                 [](ProcRig& r) { r.model.faults().leakCim[I(Vol::EM)] = 300000; }, "scr0864PPrelimChrgTstFail2",
                 {"scr014b", "scr0864PPrelimChrgTstFail2"},
                 [](ProcRig& r) {
                   // The EM reading must be at least 0.31 psi to pass, so a failing value from
                   // below starts with a zero.
                   EXPECT_EQ(r.Param("TextBox1").rfind("EM = 0.", 0), 0u) << r.Param("TextBox1");
                   EXPECT_TRUE(r.EngineIdle());
                   r.Press("fnPrelimChrgTstFail2Cont", "", "Continue");
                   r.Run(120);
                   EXPECT_EQ(r.shown, "scr014a");
                 }},
        Scenario{"ReservoirLeakageOverTheLimitTimesOut",
                 [](ProcRig& r) { r.model.faults().leakCim[I(Vol::AUX)] = 400; }, "scr019", {"scr017", "scr019"},
                 [](ProcRig& r) {
                   EXPECT_EQ(r.Param("TextBox1").rfind("Flow = ", 0), 0u);
                   // The prefix "Flow = " is seven characters long, and stoi stops at the unit
                   // behind the number. A flow of 225 still passes, so the value shown must be
                   // above it.
                   EXPECT_GT(std::stoi(r.Param("TextBox1").substr(7)), 225);
                   EXPECT_EQ(r.Valves() & 0x5F24u, 0u);
                   EXPECT_EQ(cSysChrgSysLkgFlag, 0);
                   r.Press("fnSysChrgSysLkgFailCont", "", "Continue");
                   r.Run(120);
                   EXPECT_EQ(r.shown, "scr014a");
                 }},
        Scenario{"RegulatorBelowTheBandNeverStabilises",
                 [](ProcRig& r) { r.model.setup().regulatorPsi = 85.0; }, "scr019", {"scr017", "scr019"}, nullptr}),
    [](const ::testing::TestParamInfo<Scenario>& i) { return std::string(i.param.name); });

// ---- Operator answers that change the path ----

class ProcAnswers : public ProcRig {};

// The flow-through test has to end by itself, close B3 and leave the question to the operator.
// Answering "No" leads to the failure screen, and Continue there must start the same test again
// with one procedure registered.
TEST_F(ProcAnswers, NoFlowAtTheEndHosesShowsTheFailureAndRestarts) {
  ASSERT_TRUE(Drive([&] { return shown == "scr0124PFlowThruTest"; }));
  // The fault goes in after the flow-through screen is up. Put in earlier, it would fail the rate
  // 1 check as the restricted car does, and the path would not get this far.
  model.faults().restriction = 0.0;  // an angle cock closed: nothing reaches the hoses
  ASSERT_TRUE(RunUntil([] { return UITIMER_ActiveCount() == 0; }, 10000));
  EXPECT_EQ(Valves() & pneusim::Bit(pneusim::B3), 0u);
  EXPECT_GE(Reading(PROC_ADC_BP), 1000);
  Press("fnFlowThruTstCnfm", Radio("No"), "Submit");
  EXPECT_EQ(shown, "scr134");
  Press("fnsFlowThruTstFailCnfm", "", "Continue");
  EXPECT_EQ(shown, "scr0124PFlowThruTest");
  EXPECT_EQ(UITIMER_ActiveCount(), 1);
}

TEST_F(ProcAnswers, FlowThroughCyclesB3OneSecondOpenAndAFifthClosed) {
  ASSERT_TRUE(Drive([&] { return shown == "scr0124PFlowThruTest"; }));
  // Each entry holds the time of a change and the state B3 changed to.
  std::vector<std::pair<int64_t, bool>> edges;
  bool last = (Valves() & pneusim::Bit(pneusim::B3)) != 0;
  // At the 20 ms a pass that ProcAppSen::Operate counts, 250 passes are 5 s. One cycle takes 1.2
  // s, so about eight changes are expected and the four required below leave room.
  for (int i = 0; i < 250; ++i) {
    Pass();
    const bool open = (Valves() & pneusim::Bit(pneusim::B3)) != 0;
    if (open != last) edges.emplace_back(elapsedMs, open);
    last = open;
  }
  ASSERT_GE(edges.size(), 4u);
  // Starting at 1 measures from one recorded change to the next. The phase already running when
  // the loop began has no known start and is left out.
  for (size_t i = 1; i < edges.size(); ++i) {
    const int64_t d = edges[i].first - edges[i - 1].first;
    // The earlier change says which phase the interval was: if B3 opened there, the interval is
    // the open time of 1000 ms, otherwise the closed time of 200 ms.
    if (edges[i - 1].second)
      EXPECT_NEAR(d, 1000, 100);
    else
      EXPECT_NEAR(d, 200, 100);
  }
}

TEST_F(ProcAnswers, LeakageInTheSoapTestRestartsPreliminaryCharge) {
  ASSERT_TRUE(Drive([&] { return shown == "scr0164PSysChrg"; }));
  Run(1000);
  // A null result means the press itself brings no screen. The restart shows up in the passes run
  // next.
  EXPECT_EQ(Press("fn4PSysChrgCnfm", Radio("Leakage (FAIL)"), "Submit"), nullptr);
  Run(120);
  EXPECT_EQ(shown, "scr014a");
}

// Without a choice the handler has to leave everything running. A count of 0 would mean the charge
// had been stopped, and 2 that it had been registered twice.
TEST_F(ProcAnswers, SoapTestWithoutAnswerAsksAgain) {
  ASSERT_TRUE(Drive([&] { return shown == "scr0164PSysChrg"; }));
  Press("fn4PSysChrgCnfm", "", "Submit");
  EXPECT_EQ(shown, "scr0164PSysChrg");
  EXPECT_EQ(UITIMER_ActiveCount(), 1);  // the system charge still runs
}

TEST_F(ProcAnswers, VentValveCarWithoutItsSpecialTestGoesOnToLeakage) {
  // With no starter registered, the car's SCTVentValve parameter alone must not divert the path.
  SCT_SetVentValveStabStarter(nullptr);
  APARM_CreateBool(UIRender_ParamList(), "SCTVentValve", true);
  ASSERT_TRUE(Drive([&] { return shown == "scr017"; }));
  // Static, so that the lambda below can set it without a capture.
  static bool started = false;
  // The initialiser runs once per process, so a repeated run of this test would otherwise begin
  // with the value true.
  started = false;
  SCT_SetVentValveStabStarter([]() -> const UIScreen* {
    started = true;
    return nullptr;
  });
  // With the special test present the soap test's pass goes there instead.
  ShowByName("scr0164PSysChrg");
  EXPECT_EQ(Press("fn4PSysChrgCnfm", Radio("No Leakage (PASS)"), "Submit"), nullptr);
  EXPECT_TRUE(started);
  EXPECT_NE(Valves() & pneusim::Bit(pneusim::E7), 0u);
  EXPECT_EQ(Valves() & pneusim::Bit(pneusim::P1), 0u);
  // The starter is set through a free function, not held by the fixture, so it is taken out again
  // before the next test.
  SCT_SetVentValveStabStarter(nullptr);
}

// ---- Exact limits, with readings pinned ----

class ProcLimits : public ProcRig {
 public:
  // Pins the five pressure channels and leaves the flow channel to the model. The second field of
  // a Pin is the reading's status, and 0 marks a valid reading.
  void PinAll(uint16_t v) {
    for (uint16_t a : {PROC_ADC_BP, PROC_ADC_BC, PROC_ADC_AUX, PROC_ADC_EM, PROC_ADC_BCDWN}) pins[a] = Pin{v, 0};
  }
  // After the reset the readings come from the plant model again.
  void Unpin() {
    for (auto& p : pins) p.reset();
  }
};

TEST_F(ProcLimits, RestrictionLimitAppliesAfterTwoSecondsAbove570) {
  struct Case {
    const char* what;
    uint16_t early;  // BP during the first 1.8 s of rate 1
    uint16_t late;   // BP afterwards
    bool fails;
  } cases[] = {
      {"6 psi in the first 2 s is allowed", 600, 100, false},
      {"exactly 5.70 psi passes", 570, 570, false},
      {"5.71 psi after 2 s fails", 100, 571, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Unpin();
    ShowByName("scr009SCTTstSetUp");
    // Each case starts over from the set-up screen with the pins released and both dummy flags
    // cleared, so what the previous case left does not decide this one.
    model.setup().dummyA = model.setup().dummyB = false;
    ASSERT_TRUE(Drive([&] { return shown == "scr0104PBpRestrTst2"; }));
    // The early value holds for 1.8 s, just short of the two seconds in which the limit does not
    // yet apply. The late value is then in place before the limit starts to count.
    pins[PROC_ADC_BP] = Pin{c.early, 0};
    Run(1800);
    EXPECT_EQ(shown, "scr0104PBpRestrTst2");
    pins[PROC_ADC_BP] = Pin{c.late, 0};
    RunUntil([&] { return shown != "scr0104PBpRestrTst2"; }, 15000);
    EXPECT_EQ(shown, c.fails ? "scr0114PBpRestTstFail" : "scr0124PFlowThruTest");
    if (c.fails) {
      // The failing reading is 5.71 psi, but the text has one decimal, so the limit and the
      // reading look the same.
      EXPECT_EQ(Dyn(1), "Maximum allowed Pipe Pressure = 5.7psi, Brake Pipe Pressure = 5.7psi");
    }
    SCT4P_ResetTest(0x3FFFFF, 0);
    // Clearing the name keeps a wait in the next case from being met by the screen this case ended
    // on.
    shown.clear();
  }
}

// The readings are held at 1.00 psi, above the 0.3 psi limit, until 3 s and then released. The
// limit is looked at on two-second ticks, so the one at 2 s still refuses and the one at 4 s
// passes. Those two ticks also leave the two dots.
TEST_F(ProcLimits, ReservoirsDrainedAfterThreeSecondsStartRate1OnTheNextTwoSecondTick) {
  ShowByName("scr009SCTTstSetUp");
  PinAll(100);
  Press("fnSCTTstSetUpCnfm", Boxes(AllSetUpBoxes()), "Start Test");
  const int64_t start = elapsedMs;
  Run(3000);
  Unpin();
  ASSERT_TRUE(RunUntilScreen("scr0104PBpRestrTst2", 5000));
  EXPECT_NEAR(elapsedMs - start, 4000, 120);
  EXPECT_EQ(Param("TextBox1"), "..");
  EXPECT_EQ(Valves(), pneusim::Bit(pneusim::BCE) | pneusim::Bit(pneusim::V4P) | pneusim::Bit(pneusim::CBP) |
                          pneusim::Bit(pneusim::P1));
}

// Both ends of each band are tried one count apart. AUX passes from 1.00 to 8.00 psi and EM from
// 0.31 to 4.99 psi, ends included. The failing rows keep the other reservoir inside its band, so
// the screen tells which of the two was refused.
TEST_F(ProcLimits, PreliminaryChargeBands) {
  struct Case {
    uint16_t aux, em;
    const char* want;
  } cases[] = {
      {800, 31, "scr0164PSysChrg"},  {100, 499, "scr0164PSysChrg"},
      {99, 200, "scr0154PPrelimChrgTstFail"}, {801, 200, "scr0154PPrelimChrgTstFail"},
      {400, 500, "scr0864PPrelimChrgTstFail2"}, {400, 30, "scr0864PPrelimChrgTstFail2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.aux) + "/" + std::to_string(c.em));
    Unpin();
    SCT4P_ResetTest(0x3FFFFF, 0);
    model.chargeAll(0);
    ShowByName("scr0134PApplyDummyCouplings");
    Press("fnAppDummyCouplingCont", "", "Continue");
    // The pins must wait until the charge is really running. Set earlier, they would also feed the
    // steps before it.
    ASSERT_TRUE(RunUntil([] { return sSCTCB.wStepState == 1 && ENGINE_TaskState() == ENG_TASKSTATE_ACTIVE; },
                         60000));
    pins[PROC_ADC_AUX] = Pin{c.aux, 0};
    pins[PROC_ADC_EM] = Pin{c.em, 0};
    ASSERT_TRUE(RunUntil([&] { return shown != "scr014b"; }, 25000));
    EXPECT_EQ(shown, c.want);
    EXPECT_TRUE(EngineIdle());
    if (std::string(c.want) == "scr0154PPrelimChrgTstFail") {
      char t[32];
      // The hundredths are padded to two digits: 99 gives "0.99" and 801 gives "8.01".
      std::snprintf(t, sizeof t, "AUX = %u.%02u psi", c.aux / 100, c.aux % 100);
      EXPECT_EQ(Param("TextBox1"), t);
    }
  }
}

TEST_F(ProcLimits, LeakageStabilisationRestartsWhenBPLeavesTheBand) {
  ASSERT_TRUE(Drive([&] { return shown == "scr0164PSysChrg"; }));
  pins[PROC_ADC_BP] = Pin{9000, 0};
  pins[PROC_ADC_FLOW] = Pin{100, 0};
  Press("fn4PSysChrgCnfm", Radio("No Leakage (PASS)"), "Submit");
  ASSERT_EQ(shown, "scr017");
  EXPECT_EQ(sSCTCB.wStepState, 1);
  const int64_t start = elapsedMs;
  ASSERT_TRUE(RunUntil([] { return sSCTCB.wStepState == 2; }, 1000));
  Run(50000);
  // 8899 is one count below the band. 200 ms of it must throw away the 50 s already gathered.
  pins[PROC_ADC_BP] = Pin{8899, 0};
  Run(200);
  pins[PROC_ADC_BP] = Pin{9000, 0};
  ASSERT_TRUE(RunUntil([] { return sSCTCB.wStepState == 3; }, 120000));
  // 50 s in the band, 0.2 s outside and then a full new minute make 110.2 s. Without the restart
  // step 3 would come after about 60 s.
  EXPECT_NEAR(elapsedMs - start, 110200, 300);

  // A flow of 226 keeps the test waiting until the 10-minute limit.
  pins[PROC_ADC_FLOW] = Pin{226, 0};
  ASSERT_TRUE(RunUntilScreen("scr019", 600000));
  EXPECT_EQ(sSCTCB.wStepState, 3);
  // The ten minutes count from the entry into scr017, not from the end of the stabilisation, of
  // which about 110 s are already gone here.
  EXPECT_NEAR(elapsedMs - start, 600000, 300);
  EXPECT_EQ(Param("TextBox1"), "Flow = 226 cim");
}

TEST_F(ProcLimits, FlowAtTheLimitPassesThreeTimes) {
  ASSERT_TRUE(Drive([&] { return shown == "scr0164PSysChrg"; }));
  pins[PROC_ADC_BP] = Pin{9000, 0};
  // 225 is the highest flow that passes, one count under the 226 that runs into the time limit in
  // the test above.
  pins[PROC_ADC_FLOW] = Pin{225, 0};
  Press("fn4PSysChrgCnfm", Radio("No Leakage (PASS)"), "Submit");
  ASSERT_TRUE(RunUntilScreen("pup002", 200000));
  EXPECT_EQ(cSysChrgSysLkgFlag, 1);
}

TEST_F(ProcLimits, InvalidReadingsNeverSatisfyALimit) {
  // While draining, a dead BP transducer reads 0: the step must fail, not pass on.
  ShowByName("scr009SCTTstSetUp");
  pins[PROC_ADC_BP] = Pin{0, 0xF005};
  Press("fnSCTTstSetUpCnfm", Boxes(AllSetUpBoxes()), "Start Test");
  // 3 s is well short of the ten-second drain timeout, so the failure has to come from the
  // reading's status at a tick and not from the time running out.
  Run(3000);
  EXPECT_EQ(shown, "scr0114PBpRestTstFail");
  EXPECT_NE(Dyn(0).find("Invalid BP reading (status 0xF005)"), std::string::npos);
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
  EXPECT_EQ(Valves(), pneusim::Bit(pneusim::V4P));
}

}  // namespace
}  // namespace proctest

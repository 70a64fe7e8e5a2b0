// Continuation, service reduction, piston travel, rigging and manual release in lock step.
#include <set>

#include "procedures/path.h"

namespace proctest {
namespace {

namespace pv = pneusim;
using pv::Bit;
// Full valve mask that the looping tests hand to SCT4P_ResetTest after a case, so that valves
// opened in one round do not colour the next round's checks.
constexpr uint64_t kAllValves = sctv::kAll;

// UI procedure names as the timer table keeps them (15 characters). The preparation's name is
// also the one the application sensitivity charge is registered under.
const std::set<std::string> kOurProcs = {"SCT_SrvReductPr", "SCT_PrepManRelF", "SCT_ManRelFnSys",
                                         "SCT_ManRelFnVer"};
// Kept out of kOurProcs because the name alone does not tell who owns the registration.
// OursRunning counts it only while "scr029a" is shown.
const char kPrepProc[] = "SCT_PrepManRelT";

// Fixture for this procedure family. Its helpers put the modelled car into a starting state, pin
// readings, answer screens as an operator would and check the hand-over. They are public because
// the parameter lambdas further down call them from outside the class.
class ProcCont : public ProcRig {
 public:
  void SetUp() override {
    ProcRig::SetUp();
    SCT_StartRigging();  // the family's own state starts afresh, as in a new test
  }
  void TearDown() override {
    // The starters are set through a global call, so one installed by a test is taken out here.
    // Otherwise its lambda would still divert vent valve cars in later tests.
    SCT_SetSpecialStarter(SCT_Special::VentValveStab, nullptr);
    SCT_SetSpecialStarter(SCT_Special::VentValveSenSetup, nullptr);
    ProcRig::TearDown();
  }

  // Names of the registered UI procedures.
  std::set<std::string> Procs() {
    // Being a set, the result merges two registrations of one name into one entry. Tests that care
    // about the number of running procedures check UITIMER_ActiveCount instead.
    std::set<std::string> out;
    for (int i = 0; i < UITIMER_SLOTS; ++i) {
      char name[40] = {};
      // A false return means the slot gives no name, and it is skipped. The buffer is cleared for
      // each slot, so no characters of the previous name can remain.
      if (UITIMER_FunctionInfo(i, name, sizeof name, nullptr, nullptr, nullptr)) out.insert(name);
    }
    return out;
  }
  // Tells whether a procedure of this family is still registered. The preparation's name is shared
  // with the application sensitivity charge, so it counts as ours on "scr029a" alone. Without that
  // condition a successful hand-over would look like a procedure left running.
  bool OursRunning() {
    for (const std::string& n : Procs())
      if (kOurProcs.count(n) || (n == kPrepProc && shown == "scr029a")) return true;
    return false;
  }
  // For screens returned by the SCT_Start functions. The start has already set up the step, so the
  // screen is only displayed, together with the shared dynamic parameter list.
  void ShowStarted(const UIScreen* s) { Show(s, &sSharedDynParmList); }
  // Fixes a converter reading regardless of the model, in hundredths of a psi: 5001 is 50.01 psi.
  // The second member is zero for a good reading; the service reduction test puts 0xF00A there for
  // one that cannot be trusted.
  void Pin(uint16_t adc, uint16_t value) { pins[adc] = proctest::Pin{value, 0}; }
  void SetFlag(const char* name, bool v) { APARM_CreateBool(UIRender_ParamList(), name, v); }

  // A car as the leakage test leaves it: charged, released, its ports joined to the head.
  void ChargedCar(double psi = 88) {
    // The default of 88 psi is well above both the 50 psi end of the service reduction and the 2
    // psi end of the preparation, so either step has air to vent.
    model.chargeAll(psi);
    PROC_OpenValves(Bit(pv::V4P));
    Run(40);  // the readings follow the car
  }
  // The car after the manual release, ready for the charge: blocks and connectors off, branch
  // cut out, reservoirs as an emergency left them, cylinder empty, the pipe vented.
  void ReleasedCarForCharge() {
    model.chargeAll(76);
    // The emergency volumes are raised after chargeAll, which would otherwise overwrite them with
    // 76 psi. The order of these calls matters.
    model.setPsig(pv::Vol::EM, 83);
    model.setPsig(pv::Vol::EML, 83);
    model.setup().dummyA = model.setup().dummyB = false;
    model.setup().cutOutOpen = false;
    // The pipe vented with the rod held, long enough for the valve to settle released.
    model.setValves(0);
    model.setup().releaseRod = true;
    // The four pipe volumes are set one by one. The rod must already be held here, because a
    // sudden loss of pipe pressure is what makes a brake valve apply.
    for (pv::Vol v : {pv::Vol::BPH, pv::Vol::PORT, pv::Vol::BRANCH, pv::Vol::TRAIN}) model.setPsig(v, 0);
    // Steps the model alone, without running the procedures, so nothing in the program under test
    // reacts while the car is being prepared.
    model.step(10);
    model.setup().releaseRod = false;
    PROC_OpenValves(Bit(pv::V4P));
    Run(40);  // the readings follow the car
  }
  // The car charged to 80 psi on its branch with the brakes released (as "scr031b" finds it).
  void CarAt80() {
    // The train side is emptied after chargeAll and the cut-out is closed, so the 80 psi belongs
    // to the car and its branch. V4P and CBP are opened for the readings.
    model.chargeAll(80);
    model.setup().dummyA = model.setup().dummyB = false;
    model.setup().cutOutOpen = false;
    model.setPsig(pv::Vol::TRAIN, 0);
    PROC_OpenValves(Bit(pv::V4P) | Bit(pv::CBP));
    Run(40);  // the readings follow the car
  }

  // The operator's standard answers from the rigging inspection on, until one of the given
  // screens shows.
  bool OperateUntil(const std::set<std::string>& stops, int64_t maxMs) {
    // The limit counts passes of 20 ms. The three seconds with the release rod pulled are run
    // inside an answer and are not counted, so the simulated time can exceed maxMs.
    for (int64_t t = 0; t < maxMs; t += 20) {
      // Checked before a screen is answered, so a stop screen such as "scr030b" is left untouched
      // for the caller to act on.
      if (stops.count(shown)) return true;
      if (shown == "scr028") {
        Press("fnRigAndAngCont", Boxes(RiggingBoxes()), "Continue");
      } else if (shown == "scr030a") {
        // The rod is worked on the model before the question is answered, so the answer below
        // follows from what the cylinder really did.
        model.setup().releaseRod = true;
        Run(3000);
        model.setup().releaseRod = false;
        // The operator answers what the piston did; sure of it when asked again.
        if (model.psig(pv::Vol::BC) > 5) {
          // No leads to "scr031a", and Yes there starts the ten-second check all the same. A stuck
          // rod therefore does not end the walk at the question.
          Press("fnManRelFnCnfm", "", "No");
          Press("fnManRelFnFailCnfm", "", "Yes");
        } else {
          Press("fnManRelFnCnfm", "", "Yes");
        }
      } else if (shown == "scr033") {
        // The car is changed before the boxes are ticked. With the blocks still on, the charge
        // that follows would run on a car other than the one the boxes describe.
        model.setup().dummyA = model.setup().dummyB = false;
        model.setup().cutOutOpen = false;
        Press("fnTestPrepCont", Boxes(TestPrepBoxes()), "Continue");
      }
      Pass();
    }
    // Looks once more after the loop, since the last pass may have brought up the wanted screen.
    return stops.count(shown) > 0;
  }
  // The application sensitivity charge took over, or (while it is not built) nothing of ours runs.
  void ExpectHandedOver() {
    EXPECT_FALSE(OursRunning());
    // The screen may be absent, or present with nothing started. The stricter checks on the screen
    // and the three B valves apply only when both the record and a running procedure exist.
    if (UIScreen_Record("scr034a") && UITIMER_ActiveCount() > 0) {
      EXPECT_EQ(shown, "scr034a");
      EXPECT_EQ(Valves() & (Bit(pv::B1) | Bit(pv::B2) | Bit(pv::B3)), Bit(pv::B1) | Bit(pv::B2) | Bit(pv::B3));
    }
  }
};

// ---- The standard path ----

TEST_F(ProcCont, GoodCarFromTheLeakageTestToTheApplicationSensitivityCharge) {
  ASSERT_TRUE(Drive([&] { return shown == "pup002"; }));
  // The screens of the leakage test are dropped, so the expected list can begin with the first
  // screen after "pup002".
  history.clear();
  const bool appSens = UIScreen_Record("scr034a") != nullptr;
  // There are two ways to finish: the next test's screen, or "scr030c" left standing with none of
  // our procedures running when no next test takes over.
  ASSERT_TRUE(Drive([&] { return shown == "scr034a" || (shown == "scr030c" && !OursRunning()); }, 4));
  const std::vector<std::string> want = {"scr229", "scr020",  "scr026", "scr027", "scr028",
                                         "scr029a", "scr030a", "scr030b", "scr033", "scr030c"};
  // Must be an ASSERT. If the history were shorter than the list, the iterator range in the next
  // statement would run past its end.
  ASSERT_GE(history.size(), want.size());
  // Compares the beginning of the history only, since "scr034a" may follow the ten listed screens.
  EXPECT_EQ(std::vector<std::string>(history.begin(), history.begin() + static_cast<long>(want.size())), want);
  if (appSens) {
    EXPECT_EQ(shown, "scr034a");
  }
  ExpectHandedOver();
  const uint32_t passed = SCT_StepsPassed();
  for (uint32_t step : {SCT_STEP_SYSLEAKAGE, SCT_STEP_PISTONTRAVEL, SCT_STEP_RIGGING, SCT_STEP_MANUALRELEASE})
    EXPECT_TRUE(passed & step) << step;
  // The release rod emptied the cylinder and the brakes stayed released through the charge.
  EXPECT_LT(model.psig(pv::Vol::BC), 2.8);
  EXPECT_EQ(Param("SCTResPistTv1_2"), "7.25");
  EXPECT_EQ(cSysChrgSysLkgFlag, 0);
}

// ---- Continuation of "pup002" ----

TEST_F(ProcCont, ContinuationServesTheEarlierRowAndLeavesTheOtherSet) {
  ChargedCar();
  // Both flags are set at once to show the order of service. The leakage flag wins and is cleared
  // alone; the second press finds the 80 psi flag still set, serves it and clears it.
  cSysChrgSysLkgFlag = 1;
  cManRelFnSysChrg80Flag = 1;
  ShowByName("pup002");
  Press("fnpup002Continue", "", "Continue");
  EXPECT_EQ(shown, "scr229");
  EXPECT_EQ(cSysChrgSysLkgFlag, 0);
  EXPECT_EQ(cManRelFnSysChrg80Flag, 1);
  EXPECT_EQ(Param("StepDetail"), "Service Reduction");
  EXPECT_EQ(Procs(), std::set<std::string>{"SCT_SrvReductPr"});
  SCT4P_ResetTest(Bit(pv::E7), 0);

  ShowByName("pup002");
  Press("fnpup002Continue", "", "Continue");
  EXPECT_EQ(shown, "scr030d");
  EXPECT_EQ(cManRelFnSysChrg80Flag, 0);
  // The pipe pressure at the start is stored as the reference for the 30 psi reduction, which is
  // measured from here and not from a nominal 80 psi.
  EXPECT_EQ(wManRelBP, Reading(PROC_ADC_BP));
  EXPECT_EQ(Valves() & 0x848u, 0x848u);
  EXPECT_EQ(Procs(), std::set<std::string>{"SCT_ManRelFnVer"});
  SCT4P_ResetTest(0x848, 0);

  // Nothing set: no screen.
  ShowByName("pup002");
  EXPECT_EQ(UICTRL_SCT_Pup002Cont(nullptr), nullptr);
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
}

TEST_F(ProcCont, VentValveCarGoesToTheStabilityTestOnlyWhenItExists) {
  SCT_SetSpecialStarter(SCT_Special::VentValveStab, nullptr);
  ChargedCar();
  SetFlag("SCTVentValve", true);
  // P1 is opened beforehand so that finding it closed at the stability test, with E7 open, means
  // something.
  PROC_OpenValves(Bit(pv::P1));
  cSysChrgSysLkgFlag = 1;
  ShowByName("pup002");
  Press("fnpup002Continue", "", "Continue");
  EXPECT_EQ(shown, "scr229");  // no stability test built: as a car without vent valve
  SCT4P_ResetTest(Bit(pv::E7), Bit(pv::P1));

  SCT_SetSpecialStarter(SCT_Special::VentValveStab, [] { return UIScreen_Record("scr017"); });
  // Set again because the first continuation used the flag up; without it the second press would
  // have nothing to continue.
  cSysChrgSysLkgFlag = 1;
  ShowByName("pup002");
  Press("fnpup002Continue", "", "Continue");
  EXPECT_EQ(shown, "scr017");
  EXPECT_EQ(Param("StepDetail"), "Vent Valve Stability Test");
  EXPECT_EQ(Valves() & (Bit(pv::P1) | Bit(pv::E7)), Bit(pv::E7));
  EXPECT_FALSE(OursRunning());
}

// ---- Service reduction ----

TEST_F(ProcCont, ServiceReductionEndsAtFiftyPsi) {
  ChargedCar();
  // One hundredth above the end point. Five seconds at 50.01 psi must leave the screen and E7 as
  // they are, while 5000 ends the step, so the limit itself counts as reduced.
  Pin(PROC_ADC_BP, 5001);
  ShowStarted(SCT_StartServiceReduction());
  EXPECT_EQ(shown, "scr229");
  EXPECT_TRUE(Valves() & Bit(pv::E7));
  Run(5000);
  EXPECT_EQ(shown, "scr229");
  Pin(PROC_ADC_BP, 5000);
  // The hold test further down takes 100 ms as one call of the procedure, so 120 ms gives it a
  // call that sees the new reading.
  Run(120);
  EXPECT_EQ(shown, "scr020");
  EXPECT_FALSE(Valves() & Bit(pv::E7));
  EXPECT_EQ(UITIMER_ActiveCount(), 0);

  // Already at 49 psi: the question at the first call.
  Pin(PROC_ADC_BP, 4900);
  ShowStarted(SCT_StartServiceReduction());
  Run(120);
  EXPECT_EQ(shown, "scr020");

  // A reading that cannot be trusted is never taken as reduced.
  pins[PROC_ADC_BP] = proctest::Pin{0, 0xF00A};
  // The value 0 would by itself be far below 50 psi. Only the status keeps the step from ending,
  // so this shows that the status is looked at before the value. E7 stays open and the text names
  // the bad reading.
  ShowStarted(SCT_StartServiceReduction());
  Run(1000);
  EXPECT_EQ(shown, "scr229");
  EXPECT_NE(Param("TextBox1").find("Invalid BP reading"), std::string::npos);
  EXPECT_TRUE(Valves() & Bit(pv::E7));
}

// ---- Piston travel ----

TEST_F(ProcCont, FirstMeasurementsAreReadInHundredthsAndMissingFieldsKeepTheirValues) {
  ShowByName("scr020");
  Press("fnPistTrvlYes", "", "Yes");
  EXPECT_EQ(shown, "scr026");
  EXPECT_EQ(Param("SCTTitleSection"), "13.8.5.1");
  EXPECT_EQ(Param("StepDetail"), "Piston Travel Measurement");
  // Form id 0 is piston 1, id 3 is piston 4. Blanks around a number are dropped and a missing
  // leading zero is accepted. 8.125 is an exact tie and goes up to 8.13, where formatting that
  // rounds ties to even would give 8.12.
  Press("fnPistTrvlSubmit", Forms({{0, "7"}, {1, " 8.125 "}, {2, "7.5"}, {3, ".75"}}), "Submit");
  EXPECT_EQ(shown, "scr027");
  EXPECT_EQ(Param("TextBox1"), "7.00");
  EXPECT_EQ(Param("TextBox2"), "8.13");
  EXPECT_EQ(Param("TextBox3"), "7.50");
  EXPECT_EQ(Param("TextBox4"), "0.75");
  EXPECT_EQ(Param("SCTResPistTv1_2"), "8.13");
  Press("fnPistTrvlVerifNo", "", "No");
  EXPECT_EQ(shown, "scr026");
  // Only piston 1 is sent. A field that is absent keeps its stored travel, unlike a field sent
  // empty, which the next test expects to be refused.
  Press("fnPistTrvlSubmit", Forms({{0, "6.90"}}), "Submit");
  EXPECT_EQ(Param("SCTResPistTv1_1"), "6.90");
  EXPECT_EQ(Param("SCTResPistTv1_2"), "8.13");
  EXPECT_EQ(Param("SCTResPistTv1_4"), "0.75");
  EXPECT_EQ(Param("TextBox4"), "0.75");
  Press("fnPistTrvlVerifYes", "", "Yes");
  EXPECT_EQ(shown, "scr028");
  EXPECT_TRUE(SCT_StepsPassed() & SCT_STEP_PISTONTRAVEL);
}

TEST_F(ProcCont, EntriesThatAreNoTravelAreRefused) {
  // Several of these would get through a plain strtod: "nan", "inf", "1e1" as 10, "0x8" as 8, and
  // "7.5.1" as 7.5 if the rest were ignored. "30.01" is just past the upper limit.
  const std::string refused[] = {"",   "abc",  "nan",   "inf",  "-1",  "30.01", "7.5.1",
                                 "1e1", "0x8", "7,5",  "  ",   "+7",  "99999999999999999999"};
  for (const char* screen : {"scr026", "scr063"}) {
    // A first entry on record.
    ShowByName("scr026");
    Press("fnPistTrvlSubmit", Forms({{0, "7.00"}, {1, "7.00"}, {2, "7.00"}, {3, "7.00"}}), "Submit");
    const std::string fn = std::string(screen) == "scr026" ? "fnPistTrvlSubmit" : "fnPistTrvlVerSub063";
    for (const std::string& bad : refused) {
      SCOPED_TRACE(std::string(screen) + " '" + bad + "'");
      ShowByName(screen);
      // A good value for piston 1 goes along with a bad one for piston 3. The entry is taken whole
      // or not at all, so piston 1 must still read 7.00 and not 7.10.
      Press(fn, Forms({{0, "7.10"}, {2, bad}}), "Submit");
      EXPECT_EQ(shown, screen);
      EXPECT_NE(Dyn(0).find("Piston 3 entry"), std::string::npos) << Dyn(0);
      EXPECT_NE(rendered.find("refused"), std::string::npos);
      EXPECT_EQ(Param("SCTResPistTv1_1"), "7.00");
      EXPECT_EQ(cPistTrvlVerFlag, 0);
    }
    // JSON numbers: finite ones in range are travels, the rest are not.
    for (const char* number : {"1e400", "-3", "31"}) {
      SCOPED_TRACE(number);
      ShowByName(screen);
      Press(fn, std::string(R"(,"formValues":[{"id":0,"type":"input","label":"f","value":)") + number + "}]",
            "Submit");
      EXPECT_EQ(shown, screen);
      EXPECT_NE(Dyn(0).find("Piston 1 entry"), std::string::npos);
    }
    ShowByName("scr026");
    // 7.125 is exact in binary, so this is a true tie. It must become 7.13 here just as the text
    // form does.
    Press("fnPistTrvlSubmit", R"(,"formValues":[{"id":0,"type":"input","label":"f","value":7.125}])", "Submit");
    EXPECT_EQ(Param("SCTResPistTv1_1"), "7.13");
    EXPECT_FALSE(SCT_StepsPassed() & SCT_STEP_PISTONVERIFY);
  }
}

TEST_F(ProcCont, SecondMeasurementAgreesWithinHalfAnInchCountedInHundredths) {
  struct Case {
    const char* first;
    const char* second;
    bool in;
  } cases[] = {{"6.75", "7.25", true}, {"6.75", "7.30", false}, {"7.60", "8.10", true},
               {"8.10", "7.60", true}, {"7.60", "8.11", false}, {"7.25", "6.74", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    ShowByName("scr026");
    Press("fnPistTrvlSubmit", Forms({{0, c.first}, {1, "7.00"}, {2, "7.00"}, {3, "7.00"}}), "Submit");
    ShowStarted(SCT_StartPistonVerify());
    EXPECT_EQ(shown, "scr063");
    // Pistons 3 and 4 differ by 40 hundredths, one up and one down, so they stay within tolerance
    // and piston 1 alone decides each case.
    Press("fnPistTrvlVerSub063", Forms({{0, c.second}, {1, "7.00"}, {2, "7.40"}, {3, "6.60"}}), "Submit");
    EXPECT_EQ(Param("SCTResPistTv2_1"), c.second);
    EXPECT_EQ(Param("TextBox2"), "");
    if (c.in) {
      EXPECT_NE(shown, "pup025");
      EXPECT_EQ(Param("TextBox1"), "");
      EXPECT_EQ(cPistTrvlVerFlag, 0);
      EXPECT_TRUE(SCT_StepsPassed() & SCT_STEP_PISTONVERIFY);
      if (UIScreen_Record("scr070a") && UITIMER_ActiveCount() > 0) {
        EXPECT_EQ(shown, "scr070a");
      }
    } else {
      EXPECT_EQ(shown, "pup025");
      EXPECT_EQ(Param("TextBox1"), std::string("Piston1 is out-of-tolerance: 1st Entry: ") + c.first +
                                       "  2nd Entry: " + c.second + "\n");
      EXPECT_EQ(cPistTrvlVerFlag, 1);
      EXPECT_FALSE(SCT_StepsPassed() & SCT_STEP_PISTONVERIFY);
    }
    // An agreeing measurement may already have started the next test, so the valves and the flag
    // are put back before the next round.
    SCT4P_ResetTest(kAllValves, 0);
    cPistTrvlVerFlag = 0;
  }
}

TEST_F(ProcCont, SecondMeasurementNeverShowsTheLastAttemptsTexts) {
  ShowByName("scr026");
  Press("fnPistTrvlSubmit", Forms({{0, "7.00"}, {1, "7.00"}, {2, "7.00"}, {3, "7.00"}}), "Submit");
  ShowStarted(SCT_StartPistonVerify());
  // Pistons 1 and 4 are off by 100 hundredths and leave texts in boxes 1 and 4. The second attempt
  // fails on piston 2 instead, so anything left in those two boxes would be a stale message.
  Press("fnPistTrvlVerSub063", Forms({{0, "8.00"}, {1, "7.00"}, {2, "7.00"}, {3, "8.00"}}), "Submit");
  ASSERT_EQ(shown, "pup025");
  EXPECT_NE(rendered.find("Piston4 is out-of-tolerance"), std::string::npos);
  // Back to the options; verifying again leads to the second measurement.
  Press("scr021", "", "Continue", "screen");
  EXPECT_EQ(shown, "scr021");
  // The flag set by the failed attempt decides where this button leads: to "scr063" while it is
  // set, to "scr026" otherwise. It is cleared on the way, so it serves one retry.
  Press("fnVerfPistTrvl", "", "Verify Piston Travel");
  EXPECT_EQ(shown, "scr063");
  EXPECT_EQ(cPistTrvlVerFlag, 0);
  EXPECT_EQ(Param("TextBox1"), "");
  Press("fnPistTrvlVerSub063", Forms({{0, "7.00"}, {1, "7.60"}, {2, "7.00"}, {3, "7.00"}}), "Submit");
  ASSERT_EQ(shown, "pup025");
  EXPECT_EQ(Param("TextBox1"), "");
  EXPECT_EQ(Param("TextBox4"), "");
  EXPECT_EQ(Param("TextBox2"), "Piston2 is out-of-tolerance: 1st Entry: 7.00  2nd Entry: 7.60\n");
  EXPECT_EQ(rendered.find("Piston1"), std::string::npos);
  // Without the flag the options lead to the first measurement.
  Press("scr021", "", "Continue", "screen");
  cPistTrvlVerFlag = 0;
  Press("fnVerfPistTrvl", "", "Verify Piston Travel");
  EXPECT_EQ(shown, "scr026");
}

TEST_F(ProcCont, TravelOutOfRangeOffersTheSlackAdjusterOptions) {
  ShowByName("scr020");
  Press("fnPistTrvlNo", "", "No");
  EXPECT_EQ(shown, "pup003");
  EXPECT_EQ(Dyn(0), "User indicated that Piston Travel is not withing range.");
  EXPECT_FALSE(SCT_StepsPassed() & SCT_STEP_PISTONTRAVEL);
  Press("fnPup003Back", "", "Back");
  EXPECT_EQ(shown, "scr020");
  Press("fnPistTrvlNo", "", "No");
  Press("fnPup003Cont", "", "Continue");
  EXPECT_EQ(shown, "scr021");

  const UIScreen* manOps = Press("fnUseManOpCycBrks", "", "Use Manual Operations to Cycle Brakes");
  // Compared with the looked-up record and not with a name, so the check also holds when "scr128"
  // has no record and both sides are null.
  EXPECT_EQ(manOps, UIScreen_Record("scr128"));
  EXPECT_EQ(wChargeType, 1);
  EXPECT_EQ(wSoftConnType, 1);
  EXPECT_EQ(cCycSlackAdjFlag, 1);
  // Cleared by hand because the venting below has to set the cycling flag and the charge type
  // itself; values left from this press would hide it if it did not.
  cCycSlackAdjFlag = 0;
  wChargeType = wSoftConnType = 0;

  // Vent for repairs: the venting ends on "Vent for Repairs", whose end test vents again and
  // ends the test.
  ChargedCar(40);
  ShowByName("scr021");
  // The handler returns no screen of its own. The venting procedure brings up "pup007" later,
  // which is why the test then runs the clock.
  EXPECT_EQ(Press("fnVentForRepairs", "", "Vent for Repairs"), nullptr);
  EXPECT_EQ(cCycSlackAdjFlag, 1);
  EXPECT_EQ(wChargeType, 1);
  ASSERT_TRUE(RunUntilScreen("pup007", 10300));
  Press("fnScr138VS4PVentAck", "", "Continue");
  ASSERT_TRUE(RunUntilScreen("pup008", 200000));
  Press("fnPup008VSClsVlvRetMain", "", "Continue");
  ASSERT_EQ(shown, "scr023");
  // The cycling flag sends the end of the venting to "scr023" instead of the main menu, and it is
  // cleared once used. The vent for repair flag does the same further down, leading to "scr232".
  EXPECT_EQ(cCycSlackAdjFlag, 0);
  EXPECT_EQ(Press("fnUseMOSetPistTrvl", "", "x"), UIScreen_Record("scr128"));
  EXPECT_EQ(cVentForRepFlag, 1);
  EXPECT_EQ(wSoftConnType, 1);
  cVentForRepFlag = 0;
  ShowByName("scr023");
  EXPECT_EQ(Press("fnVentEndTest", "", "Vent and End Test"), nullptr);
  EXPECT_EQ(cVentForRepFlag, 1);
  ASSERT_TRUE(RunUntilScreen("pup007", 10300));
  Press("fnScr138VS4PVentAck", "", "Continue");
  ASSERT_TRUE(RunUntilScreen("pup008", 200000));
  Press("fnPup008VSClsVlvRetMain", "", "Continue");
  ASSERT_EQ(shown, "scr232");
  Press("fnVSCTEndCont", "", "Continue");
  EXPECT_EQ(shown, "scr001MainMenu");
  EXPECT_EQ(Valves(), 0u);
}

// ---- Rigging and the check-box screens ----

TEST_F(ProcCont, CheckBoxScreensNeedEveryBoxAndReturnToThemselves) {
  // Three ways of falling short are tried: a box sent as unticked, a box left out of the message,
  // and no form at all. A missing box must count as unticked.
  auto two = RiggingBoxes();
  two[1].second = false;
  auto prepTwo = TestPrepBoxes();
  prepTwo[2].second = false;
  struct Case {
    const char* screen;
    const char* fn;
    std::string boxes;
  } cases[] = {{"scr028", "fnRigAndAngCont", Boxes(two)},
               {"scr028", "fnRigAndAngCont", ""},
               {"scr028", "fnRigAndAngCont", Boxes({two[0], two[2]})},
               {"scr033", "fnTestPrepCont", Boxes(prepTwo)},
               {"scr033", "fnTestPrepCont", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.screen) + c.boxes);
    ShowByName(c.screen);
    Press(c.fn, c.boxes, "Continue");
    EXPECT_EQ(shown, "pup001");
    EXPECT_EQ(UITIMER_ActiveCount(), 0);
    // "pup001" is shared by both check-box screens, so it has to go back to the one that raised
    // it. That memory is used up by the return, and a further call gives null.
    Press("fnpup001Continue", "", "Continue");
    EXPECT_EQ(shown, c.screen);
  }
  EXPECT_EQ(UICTRL_SCT_SelErrCont_Pup001(nullptr), nullptr);  // nothing asked for it
  // A reported rigging problem takes the mark back; both answers return to the inspection.
  SCT_StepPassed(SCT_STEP_RIGGING);
  ShowByName("scr028");
  Press("fnRigAndAngProb", "", "Rigging/Angularity Problem");
  EXPECT_EQ(shown, "pup006");
  Press("fnUserSelCnfmBack", "", "Back");
  EXPECT_EQ(shown, "scr028");
  // Reporting a problem does not take the mark back by itself; backing out keeps it. It goes only
  // once the report is confirmed, a few lines down.
  EXPECT_TRUE(SCT_StepsPassed() & SCT_STEP_RIGGING);
  Press("fnRigAndAngProb", "", "Rigging/Angularity Problem");
  Press("fnUserSelCnfmCont", "", "Yes,Continue");
  EXPECT_EQ(shown, "scr028");
  EXPECT_FALSE(SCT_StepsPassed() & SCT_STEP_RIGGING);
  // All three: the preparation starts.
  ChargedCar();
  Press("fnRigAndAngCont", Boxes(RiggingBoxes()), "Continue");
  EXPECT_EQ(shown, "scr029a");
  EXPECT_TRUE(SCT_StepsPassed() & SCT_STEP_RIGGING);
  EXPECT_EQ(Procs(), std::set<std::string>{kPrepProc});
}

TEST_F(ProcCont, PreparationEndsAtTwoPsiAndLeavesTheVentsOpen) {
  ChargedCar();
  Pin(PROC_ADC_BP, 201);
  ShowStarted(SCT_StartRigging());
  Press("fnRigAndAngCont", Boxes(RiggingBoxes()), "Continue");
  // The vents open in stages: E3 at once, E7 not yet. Both are open 300 ms later.
  EXPECT_EQ(Valves() & (Bit(pv::E3) | Bit(pv::E7)), Bit(pv::E3));
  Run(300);
  EXPECT_EQ(Valves() & (Bit(pv::E3) | Bit(pv::E7)), Bit(pv::E3) | Bit(pv::E7));
  Run(5000);
  EXPECT_EQ(shown, "scr029a");
  // 2.00 psi ends the preparation, 2.01 did not. The vents stay open because the release rod
  // question follows; the ten-second check closes them itself.
  Pin(PROC_ADC_BP, 200);
  Run(120);
  EXPECT_EQ(shown, "scr030a");
  EXPECT_EQ(Valves() & (Bit(pv::E3) | Bit(pv::E7)), Bit(pv::E3) | Bit(pv::E7));
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
}

// ---- The release rod question and the ten-second check ----

TEST_F(ProcCont, YesAndNoMustBeExact) {
  struct Case {
    const char* screen;
    const char* fn;
    const char* no;  // where No leads
  } cases[] = {{"scr030a", "fnManRelFnCnfm", "scr031a"},
               {"scr031a", "fnManRelFnFailCnfm", "scr030a"},
               {"scr031b", "fnManRelFnSysChrgFailCnfm", "scr032"}};
  for (const Case& c : cases) {
    // Near misses of both answers: other case, a trailing blank, a longer word with the same
    // beginning, and nothing. A comparison by prefix or without regard to case would let some of
    // them through and start or skip a check.
    for (const char* other : {"yes", "YES", "Yes ", "Yesterday", "no", "Not", ""}) {
      SCOPED_TRACE(std::string(c.fn) + " '" + other + "'");
      ShowByName(c.screen);
      EXPECT_EQ(Press(c.fn, "", other), nullptr);
      EXPECT_EQ(shown, c.screen);
      EXPECT_EQ(UITIMER_ActiveCount(), 0);
    }
    ShowByName(c.screen);
    Press(c.fn, "", "No");
    EXPECT_EQ(shown, c.no);
  }
  // A menu button counts before the action button.
  const std::string msg = R"({"commandSeqNum":1,"template":{"name":"text_actionRow",)"
                          R"("menuBtnSelected":{"id":"0","text":"No","optype":"function","opname":"fnManRelFnCnfm"},)"
                          R"("actionBtnSelected":{"id":"0","text":"Yes","optype":"function","opname":"fnManRelFnCnfm"}}})";
  JSONControls* p = JSONParse_ParseControls(msg.c_str(), 0);
  ASSERT_NE(p, nullptr);
  // The message carries No in the menu button and Yes in the action button. "scr031a" is where No
  // leads, so the menu button was the one used.
  EXPECT_EQ(UICTRL_SCT_ManRelFnCnfm_030A(p), UIScreen_Record("scr031a"));
}

// The BP rise must stay below 2.50 psi with BP itself below 7.00, and the reservoir falls below
// 1.00. 450 to 699 is a rise of 2.49 and passes; 600 to 700 rises just 1.00 but fails on the
// level. In the last row 0 minus 450 must give -4.50; kept in 16 unsigned bits it would be 65086,
// a huge false rise.
TEST_F(ProcCont, TenSecondCheckDecidesOnSignedDifferences) {
  struct Case {
    const char* what;
    uint16_t bp0, aux0, em0;  // when the check starts
    uint16_t bp, aux, em;     // after ten seconds
    const char* want;
    const char* bpText;
    const char* auxText;
  } cases[] = {
      {"all just inside", 450, 7000, 7000, 699, 6901, 7000, "scr033", "2.49", "0.99"},
      {"AUX fell exactly 1.00", 450, 7000, 7000, 699, 6900, 7000, "scr124", "2.49", "1.00"},
      {"BP at 7.00", 600, 7000, 7000, 700, 7000, 7000, "scr123", "1.00", "0.00"},
      {"BP rose exactly 2.50", 100, 7000, 7000, 350, 7000, 7000, "scr123", "2.50", "0.00"},
      {"EM fell 1.00", 0, 7000, 7000, 0, 7000, 6900, "scr125", "0.00", "0.00"},
      {"reservoirs rose, BP fell", 450, 7000, 7000, 0, 7200, 7300, "scr033", "-4.50", "-2.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChargedCar();
    Pin(PROC_ADC_BP, c.bp0);
    Pin(PROC_ADC_AUX, c.aux0);
    Pin(PROC_ADC_EM, c.em0);
    ShowByName("scr030a");
    // Opened here as the preparation would leave them, so that the check below can see Yes close
    // both.
    PROC_OpenValves(Bit(pv::E3) | Bit(pv::E7));
    Press("fnManRelFnCnfm", "", "Yes");
    ASSERT_EQ(shown, "scr030b");
    EXPECT_EQ(Valves() & (Bit(pv::E3) | Bit(pv::E7)), 0u);
    EXPECT_EQ(Param("TimerString"), "0:10");
    // The starting readings are taken at the press, so the pins may change only afterwards. The
    // new values must show in the texts while the screen stays: the verdict waits for the full ten
    // seconds.
    Run(2000);
    Pin(PROC_ADC_BP, c.bp);
    Pin(PROC_ADC_AUX, c.aux);
    Pin(PROC_ADC_EM, c.em);
    Run(1000);
    EXPECT_EQ(shown, "scr030b");
    EXPECT_EQ(Param("TextBox1"), c.bpText);
    EXPECT_EQ(Param("TextBox2"), c.auxText);
    EXPECT_NE(rendered.find(std::string("BP rise: ") + c.bpText + " psi"), std::string::npos);
    // Three of the ten seconds have passed, so 8 s covers the remaining seven with one to spare.
    ASSERT_TRUE(RunUntil([&] { return shown != "scr030b"; }, 8000));
    EXPECT_EQ(shown, c.want);
    EXPECT_EQ(UITIMER_ActiveCount(), 0);
    if (std::string(c.want) == "scr033") {
      EXPECT_EQ(Valves() & (Bit(pv::BCE) | Bit(pv::E5)), Bit(pv::BCE) | Bit(pv::E5));
    } else {
      EXPECT_FALSE(SCT_StepsPassed() & SCT_STEP_MANUALRELEASE);
      EXPECT_NE(Dyn(0).find("rise"), std::string::npos);
    }
    SCT4P_ResetTest(kAllValves, 0);
  }
}

TEST_F(ProcCont, CylinderThatDidNotRetractIsNeverMarkedPassed) {
  ReleasedCarForCharge();
  ShowByName("scr030a");
  Press("fnManRelFnCnfm", "", "No");
  // The car itself is sound and passes both the check and the hold. What must prevent the mark is
  // the earlier No, which has to be remembered through the whole charge.
  Press("fnManRelFnFailCnfm", "", "Yes");  // the operator is sure: the check still runs
  ASSERT_TRUE(RunUntilScreen("scr033", 11000));
  Press("fnTestPrepCont", Boxes(TestPrepBoxes()), "Continue");
  ASSERT_TRUE(RunUntil([&] { return !OursRunning(); }, 200000));
  EXPECT_NE(shown, "scr031b");
  EXPECT_FALSE(SCT_StepsPassed() & SCT_STEP_MANUALRELEASE);
  ExpectHandedOver();
}

// ---- Charge to 80 psi and the hold ----

TEST_F(ProcCont, HoldPassesBelowTwoPointEightPsiOfCylinder) {
  // 2.79 psi passes and 2.80 fails, so the limit itself does not count as released.
  for (uint16_t bc : {uint16_t{279}, uint16_t{280}}) {
    SCOPED_TRACE(bc);
    // The first round earns the mark. Without this reset the second round would find it already
    // set and its check for a missing mark would fail.
    SCT_StepsReset();
    ReleasedCarForCharge();
    Pin(PROC_ADC_BP, 7999);
    ShowStarted(SCT_StartManRelCharge80());
    EXPECT_EQ(shown, "scr030c");
    // BCE and E5, which the ten-second check leaves open, must be closed again here, while P1 and
    // CBP are open for the charge.
    EXPECT_EQ(Valves() & (Bit(pv::P1) | Bit(pv::CBP) | Bit(pv::BCE) | Bit(pv::E5)), Bit(pv::P1) | Bit(pv::CBP));
    // 80.00 psi one call before the limit: the hold starts, no failure.
    ASSERT_TRUE(RunUntil([] { return sSCTCB.dwTimer1MS <= 100; }, 181000));
    Pin(PROC_ADC_BP, 8000);
    Run(100);
    EXPECT_EQ(shown, "scr030c");
    EXPECT_EQ(sSCTCB.wStepState, 1);
    EXPECT_FALSE(Valves() & Bit(pv::P1));
    Pin(PROC_ADC_BC, bc);
    // After 14 s of the 15 s hold the procedure must still be running, although the cylinder
    // reading has been final since the start. The next wait covers the last second.
    Run(14000);
    EXPECT_TRUE(OursRunning());
    ASSERT_TRUE(RunUntil([&] { return !OursRunning(); }, 1500));
    if (bc < 280) {
      EXPECT_TRUE(SCT_StepsPassed() & SCT_STEP_MANUALRELEASE);
      ExpectHandedOver();
    } else {
      EXPECT_EQ(shown, "scr031b");
      EXPECT_FALSE(SCT_StepsPassed() & SCT_STEP_MANUALRELEASE);
      EXPECT_EQ(Dyn(0), "BC 2.80 psi after the 15 s hold (below 2.80 psi needed).");
    }
    SCT4P_ResetTest(kAllValves, 0);
    pins = {};
  }
}

// ---- Failures by the car's faults, and how each Continue repeats the step ----

struct FaultCase {
  const char* name;
  const char* start;  // "rigging" or "scr031b"
  // Applied after the car has been charged, so a leak or a stuck part acts on the step under test
  // and not on the preparation of the car.
  std::function<void(pv::Model&)> fault;
  const char* want;
  const char* detail = nullptr;  // how the failure text begins
};

class ProcContFaults : public ProcCont, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ProcContFaults, ReachTheirFailureScreenAndContinueRepeats) {
  const FaultCase& c = GetParam();
  // Holds the hand-over screen and the failure screens of the other cases too. A case that goes
  // wrong then stops at once on the wrong screen, and the comparison names it, instead of running
  // into the time limit.
  const std::set<std::string> stops = {"scr123", "scr124", "scr125", "scr031b", "scr030e", "scr034a"};
  if (std::string(c.start) == "rigging") {
    ChargedCar();
    c.fault(model);
    ShowStarted(SCT_StartRigging());
  } else {
    CarAt80();
    c.fault(model);
    ShowByName("scr031b");
    Press("fnManRelFnSysChrgFailCnfm", "", "Yes");
    ASSERT_EQ(shown, "scr030d");
  }
  ASSERT_TRUE(OperateUntil(stops, 400000)) << shown;
  EXPECT_EQ(shown, c.want);
  EXPECT_FALSE(OursRunning());
  EXPECT_FALSE(SCT_StepsPassed() & SCT_STEP_MANUALRELEASE);
  EXPECT_TRUE(EngineIdle());
  if (c.detail) {
    // rfind from position 0 matches at the very beginning only. The rest of the text holds a
    // simulated reading and is left open.
    EXPECT_EQ(Dyn(0).rfind(c.detail, 0), 0u) << Dyn(0);
  }
  const std::string w = c.want;
  if (w == "scr123" || w == "scr124" || w == "scr125") {
    // The three failures of the ten-second check have a handler each, but all of them repeat from
    // the preparation: E7 opens again and the release rod question returns, without a second
    // rigging inspection.
    const char* fn = w == "scr123" ? "fnManRelFnBPFail" : w == "scr124" ? "fnManRelFnAUXFail" : "fnManRelFnEMFail";
    Press(fn, "", "Continue");
    EXPECT_TRUE(Valves() & Bit(pv::E7));
    ASSERT_TRUE(RunUntilScreen("scr030a", 60000));
    Press("fnManRelFnCnfm", "", "Yes");
    EXPECT_EQ(shown, "scr030b");
  } else if (w == "scr031b") {
    Press("fnManRelFnSysChrgFailCnfm", "", "No");
    EXPECT_EQ(shown, "scr032");
    Press("fnManRelFnCont", "", "Continue");
    EXPECT_EQ(shown, "scr030c");
    EXPECT_TRUE(OursRunning());
  } else if (w == "scr030e") {
    Press("fnManRelFnBrksFailCont", "", "Continue");
    EXPECT_EQ(shown, "scr031b");
    Press("fnManRelFnSysChrgFailCnfm", "", "Yes");
    EXPECT_EQ(shown, "scr030d");
  }
}

// Each fault is chosen to be noticed by one stage: leaks at the reservoirs by the ten-second
// check, a branch leak by the hold, and a 75 psi regulator by the charge, which can never reach
// 80, hence a text beginning with "BP 7".
INSTANTIATE_TEST_SUITE_P(
    ManualRelease, ProcContFaults,
    ::testing::Values(
        FaultCase{"ReservoirAirLeaksBackIntoThePipe", "rigging", [](pv::Model& m) { m.faults().emBackflowC = 6; },
                  "scr123"},
        FaultCase{"AuxiliaryReservoirLeak", "rigging",
                  [](pv::Model& m) { m.faults().leakCim[static_cast<size_t>(pv::Vol::AUX)] = 3000; }, "scr124"},
        FaultCase{"EmergencyReservoirLeak", "rigging",
                  [](pv::Model& m) { m.faults().leakCim[static_cast<size_t>(pv::Vol::EM)] = 4000; }, "scr125"},
        FaultCase{"PipeLeakReappliesDuringTheHold", "rigging",
                  [](pv::Model& m) { m.faults().leakCim[static_cast<size_t>(pv::Vol::BRANCH)] = 1000; }, "scr031b",
                  "BC "},
        // The cylinder stays applied and keeps drawing the emergency reservoir.
        FaultCase{"ReleaseRodStuck", "rigging", [](pv::Model& m) { m.faults().releaseRodStuck = true; }, "scr125"},
        FaultCase{"RegulatorBelowEighty", "rigging", [](pv::Model& m) { m.setup().regulatorPsi = 75; }, "scr031b",
                  "BP 7"},
        FaultCase{"ValveDoesNotApplyAgain", "scr031b",
                  [](pv::Model& m) { m.faults().noApply = m.faults().noEmergency = true; }, "scr030e"}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

// ---- The 30 psi reduction ----

TEST_F(ProcCont, ReapplyHandsOverWithoutMarkingTheReleasePassed) {
  CarAt80();
  ShowByName("scr031b");
  Press("fnManRelFnSysChrgFailCnfm", "", "Yes");
  ASSERT_EQ(shown, "scr030d");
  EXPECT_EQ(wManRelBP, Reading(PROC_ADC_BP));
  ASSERT_TRUE(RunUntil([] { return sSCTCB.wStepState == 1; }, 60000));
  // From a start of 80.00 psi this means 50.00 or less: 8000 - 3000 = 5000. The valves that made
  // the reduction must be closed by the time the hold state is reached.
  EXPECT_LE(Reading(PROC_ADC_BP), wManRelBP - 3000);
  EXPECT_EQ(Valves() & 0x848u, 0u);
  ASSERT_TRUE(RunUntil([&] { return !OursRunning(); }, 15200));
  // More than 5.00 psi in the cylinder shows that the brakes applied again. That proves the valve
  // works but not that the release held, so the step mark stays off.
  EXPECT_GT(Reading(PROC_ADC_BC), 500);
  EXPECT_FALSE(SCT_StepsPassed() & SCT_STEP_MANUALRELEASE);
  ExpectHandedOver();
}

TEST_F(ProcCont, ReapplyOfAVentValveCarGoesToTheSensitivitySetUpWhenItExists) {
  for (bool starter : {false, true}) {
    SCOPED_TRACE(starter);
    CarAt80();
    // With these faults the brakes cannot apply, so the two rounds must end differently: "scr030e"
    // without a starter, and the starter's screen when one is installed, with the cylinder not
    // judged.
    model.faults().noApply = model.faults().noEmergency = true;  // the set-up, where it exists, decides
    SetFlag("SCTVentValve", true);
    SCT_SpecialStarter s = nullptr;
    if (starter) s = [] { return UIScreen_Record("scr017"); };
    SCT_SetSpecialStarter(SCT_Special::VentValveSenSetup, s);
    ShowByName("scr031b");
    Press("fnManRelFnSysChrgFailCnfm", "", "Yes");
    ASSERT_TRUE(RunUntil([&] { return !OursRunning(); }, 80000));
    EXPECT_EQ(shown, starter ? "scr017" : "scr030e");
    if (starter) {
      EXPECT_EQ(Param("StepDetail"), "Vent Valve Sensitivity Setup Test");
    }
    SCT4P_ResetTest(kAllValves, 0);
    // The faults live in the model and would otherwise stay in force when CarAt80 prepares the
    // next round.
    model.faults() = pv::Faults{};
  }
}

// ---- Every Quit ends in the venting ----

struct QuitCase {
  // Also serves as the name of the generated test, so a screen may appear only once in the list
  // below.
  const char* screen;
  const char* quitFn;
  std::function<void(ProcCont&)> reach;  // nullptr: the screen is shown with nothing running
};

class ProcContQuit : public ProcCont, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(ProcContQuit, EndsInTheVentingWithNothingOfOursLeft) {
  const QuitCase& q = GetParam();
  ChargedCar();
  if (q.reach)
    q.reach(*this);
  else
    ShowByName(q.screen);
  // Confirms that the reach function really arrived. A Quit pressed on some other screen would
  // prove nothing about this one.
  ASSERT_EQ(shown, q.screen);
  cAppSenTestFlag = 1;  // any continuation left over is forgotten
  EXPECT_EQ(PressHeader(q.quitFn), nullptr);
  EXPECT_TRUE(EngineIdle());
  // An exact comparison of the whole valve state: valves of the interrupted step must be closed,
  // not merely joined by those of the venting.
  EXPECT_EQ(Valves(), Bit(pv::B1) | Bit(pv::B2) | Bit(pv::P1));
  EXPECT_EQ(cAppSenTestFlag, 0);
  Run(120);
  EXPECT_EQ(shown, "scr137");
  // The exact set shows both that the venting has started and that no procedure of the interrupted
  // step is still registered beside it.
  EXPECT_EQ(Procs(), std::set<std::string>{"VS_4PVenting"}) << shown;
}

// A free lambda taking the fixture, so that it can be used directly as a reach function and also
// as the first half of the one for "scr030a".
const auto kStartRigging = [](ProcCont& r) {
  r.ShowStarted(SCT_StartRigging());
  r.Press("fnRigAndAngCont", ProcRig::Boxes(RiggingBoxes()), "Continue");
};

INSTANTIATE_TEST_SUITE_P(
    Steps, ProcContQuit,
    ::testing::Values(
        QuitCase{"scr229", "fnSrvReductQuit", [](ProcCont& r) { r.ShowStarted(SCT_StartServiceReduction()); }},
        QuitCase{"scr020", "fnPistTrvlQuit", nullptr}, QuitCase{"scr021", "fnPistTrvlQuit", nullptr},
        QuitCase{"scr023", "fnPistTrvlQuit", nullptr}, QuitCase{"scr026", "fnPistTrvlQuit", nullptr},
        QuitCase{"scr027", "fnPistTrvlQuit", nullptr}, QuitCase{"scr063", "fnPistTrvlVerQuit", nullptr},
        QuitCase{"scr028", "fnRigAndAngQuit", nullptr},
        QuitCase{"scr029a", "fnPrepManRelTestQuit", kStartRigging},
        QuitCase{"scr030a", "fnManRelFnQuit",
                 [](ProcCont& r) {
                   kStartRigging(r);
                   r.RunUntilScreen("scr030a", 30000);
                 }},
        QuitCase{"scr031a", "fnManRelFnFailQuit", nullptr},
        QuitCase{"scr030b", "fnManRelFnTestQuit",
                 [](ProcCont& r) {
                   r.ShowByName("scr030a");
                   r.Press("fnManRelFnCnfm", "", "Yes");
                   // Three seconds into the ten-second check, so the Quit meets a running
                   // procedure with its timer partly used.
                   r.Run(3000);
                 }},
        QuitCase{"scr123", "fnManRelFnTestQuit", nullptr}, QuitCase{"scr124", "fnManRelFnTestQuit", nullptr},
        QuitCase{"scr125", "fnManRelFnTestQuit", nullptr}, QuitCase{"scr033", "fnTestPrepQuit", nullptr},
        QuitCase{"scr030c", "fnManRelFnSysChrg80Quit",
                 [](ProcCont& r) {
                   r.ReleasedCarForCharge();
                   r.ShowStarted(SCT_StartManRelCharge80());
                   r.Run(2000);
                 }},
        QuitCase{"scr031b", "fnManRelFnSysChrgFailQuit", nullptr},
        QuitCase{"scr032", "fnManRelFnSysChrgFailQuit", nullptr},
        QuitCase{"scr030d", "fnManRelFnVerBrksQuit",
                 [](ProcCont& r) {
                   r.CarAt80();
                   r.ShowByName("scr031b");
                   r.Press("fnManRelFnSysChrgFailCnfm", "", "Yes");
                   r.Run(2000);
                 }},
        QuitCase{"scr030e", "fnManRelFnVerBrksQuit", nullptr}),
    [](const ::testing::TestParamInfo<QuitCase>& i) { return std::string(i.param.screen); });

// The cases above stop once the venting has begun. This one follows it to the end: with no repair
// flag set it returns to the main menu, with the valves closed and no timer left.
TEST_F(ProcCont, QuitDuringTheTenSecondCheckVentsTheCarToTheEnd) {
  ChargedCar();
  ShowStarted(SCT_StartRigging());
  ASSERT_TRUE(OperateUntil({"scr030b"}, 60000));
  Run(2000);
  PressHeader("fnManRelFnTestQuit");
  ASSERT_TRUE(RunUntilScreen("pup007", 10300));
  Press("fnScr138VS4PVentAck", "", "Continue");
  ASSERT_TRUE(RunUntilScreen("pup008", 200000));
  Press("fnPup008VSClsVlvRetMain", "", "Continue");
  EXPECT_EQ(shown, "scr001MainMenu");
  EXPECT_EQ(Valves(), 0u);
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
  EXPECT_TRUE(EngineIdle());
}

}  // namespace
}  // namespace proctest

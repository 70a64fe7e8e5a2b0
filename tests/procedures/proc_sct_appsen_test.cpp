// Application sensitivity, leakage, quick service, release sensitivity and AAV in lock step.
#include <cstring>

#include "procedures/rig.h"

namespace proctest {
namespace {

using pneusim::Bit;
using pneusim::Vol;
namespace pv = pneusim;
// Index of a volume in the leakCim fault table.
constexpr size_t I(Vol v) { return static_cast<size_t>(v); }

// Names of the UI procedures still registered.
std::vector<std::string> Procedures() {
  std::vector<std::string> names;
  for (int i = 0; i < UITIMER_SLOTS; ++i) {
    // Cleared on each turn, so a name from the slot before cannot show through. A slot whose
    // period is 0 is not counted as registered.
    char n[40] = {};
    uint16_t period = 0;
    if (UITIMER_FunctionInfo(i, n, sizeof n, &period, nullptr, nullptr) && period > 0) names.push_back(n);
  }
  return names;
}

// Registered names as the timer table keeps them (15 characters).
std::vector<std::string> Names(std::initializer_list<const char*> names) {
  std::vector<std::string> v;
  // "SCT_AppSenTest_Proc" becomes "SCT_AppSenTest_". Comparing the full name with the table would
  // not match, so expected lists go through this function.
  for (const char* n : names) v.push_back(std::string(n).substr(0, 15));
  return v;
}

// Places the car in the state an earlier step would have left it in, then starts a single step
// directly. This avoids driving the whole path for each case. Operate then plays the operator
// until a screen or condition is reached.
class ProcAppSen : public ProcRig {
 public:
  void SetUp() override {
    ProcRig::SetUp();
    // Bits for passed steps from an earlier test would otherwise satisfy the checks on
    // SCT_StepsPassed.
    SCT_StepsReset();
  }
  // As the manual release test leaves the car: charged to 80 psi and released, the ports open.
  void PlaceAfterManualRelease() {
    model.chargeAll(80);
    PROC_OpenValves(Bit(pv::V4P) | Bit(pv::CBP));
    // One pass of the plant lets the model act on the valves just opened before a step reads its
    // pressures.
    PlantPass();
  }
  // Charged to about 90 psi and released, the ports open.
  void PlaceCharged() {
    model.chargeAll(90);
    PROC_OpenValves(Bit(pv::V4P) | Bit(pv::CBP));
    PlantPass();
  }
  // Applied and lapped by a reduction from 90 psi to bpPsi.
  void PlaceApplied(double bpPsi) {
    PlaceCharged();
    PROC_OpenValves(Bit(pv::E8));
    // The target is in psi and readings are in hundredths, so 80 psi waits for 8000 or less. The
    // helper returns void, which the ASSERT needs.
    ASSERT_TRUE(RunUntil([&] { return Reading(PROC_ADC_BP) <= bpPsi * 100; }, 200000));
    PROC_CloseValves(Bit(pv::E8));
    // With the vent closed, the pressures get 10 s to settle before the next step takes its
    // references.
    Run(10000);
  }
  // The argument is evaluated before the body runs, so whatever the step's start function does has
  // happened by the time scr033 appears.
  void Start(const UIScreen* s) {
    ShowByName("scr033");
    Show(s, &sSharedDynParmList);
  }
  // The operator at the questions: Continue on "pup002", the exhaust answer by what the car
  // did, Continue on "pup020". Runs until the screen named, or the time is up.
  bool Operate(const std::string& until, int64_t maxMs) {
    return Operate([&] { return shown == until; }, maxMs);
  }
  bool Operate(const std::function<bool()>& done, int64_t maxMs) {
    // A turn that answers a question counts 20 ms like a pass, so a question that stays up cannot
    // hold the loop for ever. The two seconds of listening below are not counted, so maxMs bounds
    // the turns and not the exact plant time.
    for (int64_t t = 0; t < maxMs; t += 20) {
      // The condition is looked at before a question is answered, so a caller can stop on "pup002"
      // or scr053b itself.
      if (done()) return true;
      if (shown == "pup002") {
        Press("fnpup002Continue", "", "Continue");
        continue;
      }
      // The exhaust question is answered once per test. If it comes back, the loop just passes
      // time and leaves the screen to the caller.
      if (shown == "scr053b" && !answered) {
        answered = true;
        // The reading of the model follows two seconds later, so an exhaust that has only just
        // begun is still heard.
        Run(2000);
        // An emergency's blast is an exhaust at the emergency portion too.
        const bool heard = model.aavExhaustIn3() > 100 || model.cvState() == pv::CvState::Emergency;
        Press("fnAAVFnExhEMCnfm", "", heard ? "Yes" : "No");
        continue;
      }
      if (shown == "pup020") {
        Press("fnPup020", "", "Continue");
        continue;
      }
      Pass();
    }
    // The last pass may have met the condition, so it is asked once more after the time is up.
    return done();
  }
  bool answered = false;
};

// ---- One row per failure screen, each reached by the car fault that causes it ----

struct FaultCase {
  // A row places the car, adds the fault, starts the step and names the screens up to the failure.
  // Because the fault comes after the placing, charging and applying run on a healthy car. The
  // piston travel row needs it earlier and sets it inside place.
  const char* name;
  std::function<void(ProcAppSen&)> place;  // where the previous steps left the car
  std::function<void(pv::Faults&)> fault;
  std::function<const UIScreen*()> start;
  std::vector<std::string> screens;  // in this order; the last is the failure
  uint32_t failedStep;
  std::function<void(ProcAppSen&)> check;
};

// GoogleTest finds this overload and prints the row's name in its messages, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ProcAppSenFaults : public ProcAppSen, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ProcAppSenFaults, ReachTheirFailureScreen) {
  const FaultCase& c = GetParam();
  c.place(*this);
  if (c.fault) c.fault(model.faults());
  // The step is marked as passed beforehand. The later check that its bit is 0 then proves that
  // the failure took it back, and not just that it was never set.
  SCT_StepPassed(c.failedStep);
  Start(c.start());
  ASSERT_TRUE(Operate(c.screens.back(), 900000)) << Joined(history);
  EXPECT_TRUE(InOrder(history, c.screens)) << Joined(history);
  EXPECT_EQ(SCT_StepsPassed() & c.failedStep, 0u);
  // A failure screen must wait with no procedure registered, or a procedure still running could
  // change the valves or the screen behind it.
  EXPECT_TRUE(Procedures().empty()) << Joined(Procedures());
  if (c.check) c.check(*this);
}

// The continuation of "pup002" with one family's flag set.
const UIScreen* Cont(uint8_t* flag) {
  *flag = 1;
  return UICTRL_SCT_Pup002Cont(nullptr);
}

// Where a check presses Continue, it proves that the repeat begins at the right place with the
// right valves. That place depends on what the car still holds: a charged pipe can repeat the
// reduction, an emptied one needs a new charge.
INSTANTIATE_TEST_SUITE_P(
    ProcCars, ProcAppSenFaults,
    ::testing::Values(
        FaultCase{"ChargeThatNeverSettlesTimesOut", [](ProcAppSen& r) { r.PlaceAfterManualRelease(); },
                  [](pv::Faults& f) { f.leakCim[I(Vol::TRAIN)] = 600; }, SCT_StartAppSenCharge,
                  {"scr034a", "scr035"}, SCT_STEP_APPSENS,
                  [](ProcAppSen& r) {
                    // scr035 serves both this charge and the AAV charge. The text, and where
                    // Continue leads, tell whose failure it is.
                    EXPECT_EQ(r.Param("TextBox1"), "13.13.1 Application Sensitivity Failure (System Leakage)");
                    EXPECT_EQ(cAppSenTestFlag, 0);
                    r.Press("fnAppSenFailCont", "", "Continue");
                    EXPECT_EQ(r.shown, "scr034a");
                    EXPECT_EQ(Procedures(), Names({"SCT_AppSenTest_Proc"}));
                    // The three B valves are masked and compared together, so the row fails if one
                    // of them stays closed on the repeat.
                    EXPECT_EQ(r.Valves() & (Bit(pv::B1) | Bit(pv::B2) | Bit(pv::B3)),
                              Bit(pv::B1) | Bit(pv::B2) | Bit(pv::B3));
                  }},
        FaultCase{"AAVChargeTimeOutRepeatsTheAAVCharge", [](ProcAppSen& r) { r.PlaceCharged(); },
                  [](pv::Faults& f) { f.leakCim[I(Vol::TRAIN)] = 600; }, SCT_StartAAVCharge, {"scr051", "scr035"},
                  SCT_STEP_AAV,
                  [](ProcAppSen& r) {
                    // The same screen and button as in the row above, but the run was started for
                    // the AAV test and must go back to scr051, not scr034a.
                    EXPECT_EQ(r.Param("TextBox1"), "13.17.1 AAV Test Failure (System Leakage)");
                    r.Press("fnAppSenFailCont", "", "Continue");
                    EXPECT_EQ(r.shown, "scr051");
                    EXPECT_EQ(Procedures(), Names({"SCT_AAVTest_Proc"}));
                  }},
        FaultCase{"InsensitiveValveDoesNotApplyOnThreePsi", [](ProcAppSen& r) { r.PlaceCharged(); },
                  [](pv::Faults& f) { f.applyThrPsi = 4.0; },
                  [] { return Cont(&cAppSenTestFlag); }, {"scr034b", "scr036"},
                  SCT_STEP_APPSENS,
                  [](ProcAppSen& r) {
                    // The valve applies at 4.0 psi in this row while the reduction stops at 3 psi,
                    // so the cylinder stays under the 6.00 psi it has to reach.
                    EXPECT_EQ(r.Valves() & Bit(pv::E8), 0u) << "no vent left open behind the failure";
                    EXPECT_LT(r.Reading(PROC_ADC_BC), 600);
                    r.Press("fnAppSenBPReductFailCont", "", "Continue");
                    EXPECT_EQ(r.shown, "scr034b");
                    EXPECT_NE(r.Valves() & Bit(pv::E8), 0u);
                    // The repeat takes its BP reference anew. Measured from the old one, the 3 psi
                    // already vented would end the new reduction at once.
                    EXPECT_EQ(wAppSenBP, r.Reading(PROC_ADC_BP));
                  }},
        FaultCase{"ShortPistonTravelOverfillsTheCylinder",
                  [](ProcAppSen& r) {
                    // Set before the charge, so the car has the short travel from the start. The
                    // smaller cylinder volume then brings BC above the 30.00 psi upper limit.
                    r.model.setup().pistonTravelIn = 2.0;
                    r.PlaceCharged();
                  },
                  nullptr, SCT_StartStabPress, {"scr037", "scr038"}, SCT_STEP_APPSENS,
                  [](ProcAppSen& r) {
                    EXPECT_GT(r.Reading(PROC_ADC_BC), 3000);
                    EXPECT_TRUE(r.EngineIdle());
                    r.Press("fnBrkCylAppLkgFAilCont", "", "Continue");
                    EXPECT_EQ(r.shown, "scr037");
                    // The repeat enters at step 2 with E8 open, which means it goes straight to
                    // the reduction.
                    EXPECT_EQ(sSCTCB.wStepState, 2);
                    EXPECT_NE(r.Valves() & Bit(pv::E8), 0u);
                  }},
        FaultCase{"LeakingCylinderLosesPressureInTheMinute", [](ProcAppSen& r) { r.PlaceCharged(); },
                  [](pv::Faults& f) { f.leakCim[I(Vol::BC)] = 400; }, SCT_StartStabPress,
                  {"scr037", "scr041", "scr042"}, SCT_STEP_BCLEAKAGE,
                  [](ProcAppSen& r) {
                    // The decrease has its own wording, since the same screen also reports a
                    // cylinder that gains pressure.
                    EXPECT_EQ(r.Param("TextBox1").rfind("BC decreased", 0), 0u) << r.Param("TextBox1");
                  }},
        FaultCase{"LeakingBrakePipeNeedsTooManyMaintainPulses", [](ProcAppSen& r) { r.PlaceCharged(); },
                  [](pv::Faults& f) { f.leakCim[I(Vol::TRAIN)] = 240; }, SCT_StartStabPress,
                  {"scr037", "scr041", "scr043"}, SCT_STEP_BCLEAKAGE, nullptr},
        FaultCase{"LeakingAuxiliaryReservoir", [](ProcAppSen& r) { r.PlaceCharged(); },
                  [](pv::Faults& f) { f.leakCim[I(Vol::AUX)] = 80; }, SCT_StartStabPress,
                  {"scr037", "scr041", "scr044"}, SCT_STEP_BCLEAKAGE, nullptr},
        FaultCase{"LeakingEmergencyReservoir", [](ProcAppSen& r) { r.PlaceCharged(); },
                  [](pv::Faults& f) { f.leakCim[I(Vol::EM)] = 300; }, SCT_StartStabPress,
                  {"scr037", "scr041", "scr045"}, SCT_STEP_BCLEAKAGE, nullptr},
        FaultCase{"DeadLimitingValveLeavesTheCylinderEmpty", [](ProcAppSen& r) { r.PlaceApplied(80); },
                  [](pv::Faults& f) { f.noLimiting = true; }, SCT_StartQuickService, {"scr046", "scr047"},
                  SCT_STEP_QUICKSERVICE,
                  [](ProcAppSen& r) {
                    // The quick service step needs BC above 6.00 psi, so a reading of exactly 600
                    // is a failure as well.
                    EXPECT_LE(r.Reading(PROC_ADC_BC), 600);
                    EXPECT_NE(r.Valves() & Bit(pv::V4P), 0u) << "ports stay connected for the repeat";
                    r.Press("fnQuickSrvLimitValTestFailCont", "", "Continue");
                    EXPECT_EQ(r.shown, "scr046");
                    // The mask includes BCE and BCC to show that both are closed again when the
                    // repeat starts, with B1 open.
                    EXPECT_EQ(r.Valves() & (Bit(pv::B1) | Bit(pv::BCE) | Bit(pv::BCC)), Bit(pv::B1));
                  }},
        FaultCase{"ValveThatDoesNotRelease", [](ProcAppSen& r) { r.PlaceApplied(80); },
                  [](pv::Faults& f) { f.noRelease = true; }, SCT_StartRelSen, {"scr048", "scr049"},
                  SCT_STEP_RELSENS,
                  [](ProcAppSen& r) {
                    EXPECT_TRUE(r.EngineIdle());
                    r.Press("fnRelSenBrkRelFailCont", "", "Continue");
                    EXPECT_EQ(r.shown, "scr048");
                    // Both valves of the recharge must be open again, or the repeat would have
                    // nothing to release the brake with.
                    EXPECT_EQ(r.Valves() & (Bit(pv::BCC) | Bit(pv::B1)), Bit(pv::BCC) | Bit(pv::B1));
                  }},
        FaultCase{"ValveThatReleasesTooEarly", [](ProcAppSen& r) { r.PlaceApplied(80); },
                  [](pv::Faults& f) { f.releaseThrPsi = 0.5; }, SCT_StartRelSen, {"scr048", "scr050"},
                  SCT_STEP_RELSENS, [](ProcAppSen& r) { EXPECT_EQ(r.Param("TextBox1"), "less than 0.7"); }},
        // On the slow recharge BP does not rise 2.5 psi in 45 s.
        FaultCase{"ValveThatReleasesTooLate", [](ProcAppSen& r) { r.PlaceApplied(80); },
                  [](pv::Faults& f) { f.releaseThrPsi = 2.5; }, SCT_StartRelSen, {"scr048", "scr049"},
                  SCT_STEP_RELSENS, nullptr},
        FaultCase{"EmergencyOnTheThirtyPsiReduction", [](ProcAppSen& r) { r.PlaceCharged(); },
                  [](pv::Faults& f) { f.emergencyOnService = true; },
                  [] { return Cont(&cAAVTestFlag); }, {"scr053a", "scr053b", "scr055", "scr056"}, SCT_STEP_AAV,
                  [](ProcAppSen& r) {
                    // The emergency empties the pipe. Operate hears its blast and answers "Yes",
                    // so the run reaches scr055 before the failure is found there.
                    EXPECT_LE(r.Reading(PROC_ADC_BP), 500);
                    EXPECT_EQ(cAAVTestVerBPFlag, 1) << "caught at the start of the run-on check";
                    // From an empty pipe only a new charge can start the test again.
                    r.Press("fnAAVTestEmAppFailCont", "", "Continue");
                    EXPECT_EQ(r.shown, "scr051");
                    EXPECT_EQ(cAAVTestFlag, 1);
                  }},
        FaultCase{"DeadAAVLeavesTheReductionTooSlow", [](ProcAppSen& r) { r.PlaceCharged(); },
                  [](pv::Faults& f) { f.aavDead = true; },
                  [] { return Cont(&cAAVTestFlag); }, {"scr053a", "scr056"}, SCT_STEP_AAV,
                  [](ProcAppSen& r) {
                    // Without the AAV the pipe is still above 60 psi when the time is up, so
                    // unlike the emergency row the repeat can start with the reduction and needs
                    // no charge.
                    EXPECT_GT(r.Reading(PROC_ADC_BP), 6000);
                    EXPECT_EQ(r.Valves() & Bit(pv::E8), 0u);
                    r.Press("fnAAVTestEmAppFailCont", "", "Continue");
                    EXPECT_EQ(r.shown, "scr053a");
                    EXPECT_NE(r.Valves() & Bit(pv::E8), 0u);
                  }},
        FaultCase{"AAVWithoutExhaustAtTheEmergencyPortion", [](ProcAppSen& r) { r.PlaceCharged(); },
                  [](pv::Faults& f) { f.aavQuiet = true; },
                  [] { return Cont(&cAAVTestFlag); }, {"scr053a", "scr053b", "pup020", "scr054"},
                  SCT_STEP_AAV,
                  [](ProcAppSen& r) {
                    // The simulated operator hears nothing and answers "No", which leads through
                    // the confirmation in "pup020" to the failure. Continue then asks the exhaust
                    // question again.
                    r.Press("fnAAVFnUsrInFailCont", "", "Continue");
                    EXPECT_EQ(r.shown, "scr053b");
                  }},
        FaultCase{"AAVThatRunsOn", [](ProcAppSen& r) { r.PlaceCharged(); },
                  [](pv::Faults& f) { f.aavRunOnC = 4.0; },
                  [] { return Cont(&cAAVTestFlag); }, {"scr053a", "scr053b", "scr055", "scr057"},
                  SCT_STEP_AAV,
                  [](ProcAppSen& r) {
                    // A pipe that goes on falling must not hand over to the service stability
                    // charge, so its flag has to stay 0.
                    EXPECT_EQ(cSrvStabSysChrgFlag, 0);
                    r.Press("fnAAVTestVerBPFailCont", "", "Continue");
                    EXPECT_EQ(r.shown, "scr051");
                  }}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

// ---- A good car from the application sensitivity charge to the service stability hand-off ----

TEST_F(ProcAppSen, GoodCarPassesEveryStepToTheServiceStabilityCharge) {
  PlaceAfterManualRelease();
  Start(SCT_StartAppSenCharge());
  // The first start registers this procedure, while the repeat after a failure registers
  // SCT_AppSenTest_Proc instead.
  EXPECT_EQ(Procedures(), Names({"SCT_PrepManRelTest_Proc"}));
  // Here -1 means that the moment has not been seen yet. The counts and pressures below use 0 for
  // the same purpose.
  int64_t reductionStart = -1, appliedAfterMs = -1, aavReductionStart = -1, aavReductionMs = -1;
  int stabHeldPasses = 0, stabLostPasses = 0, minuteLostPasses = 0;
  uint16_t minuteStartCount = 0, minuteEndCount = 0, stabBC = 0, qsBC = 0;
  double releaseGap = -1, exhaust = 0, runOnFall = 99;
  uint16_t runOnStart = 0;
  // The rig calls this hook while it runs, so it has to find each moment by the screen and the
  // step state.
  each = [&] {
    if (shown == "scr034b") {
      if (reductionStart < 0) reductionStart = elapsedMs;
      if (appliedAfterMs < 0 && Reading(PROC_ADC_BC) >= 600) appliedAfterMs = elapsedMs - reductionStart;
    }
    // The maintain list takes over from the charge list and holds BP from then on.
    const bool maintaining =
        ENGINE_LoadedTaskList() == &sTaskList_Maint80BP_P2_New && ENGINE_TaskListState() == ENG_TASKSTATE_ACTIVE;
    // Passes with and without the maintain list are counted apart. Requiring some held passes as
    // well as no lost ones keeps the check from succeeding when this step was not seen at all.
    if (shown == "scr037" && sSCTCB.wStepState == 4) (maintaining ? stabHeldPasses : stabLostPasses)++;
    if (shown == "scr041" && !maintaining) minuteLostPasses++;
    // Both values are tested because the interval count may truly be 0 at the start. Once the BC
    // reference has been stored, the start is not taken a second time.
    if (shown == "scr041" && minuteStartCount == 0 && stabBC == 0) {
      minuteStartCount = ENGINE_GetMFCalcIntervalCount();
      stabBC = wAppSenBC;
    }
    // The timer counts down, so this overwrites the value during the last 100 ms and leaves the
    // latest count before the minute ends.
    if (shown == "scr041" && sSCTCB.dwTimer1MS <= 100) minuteEndCount = ENGINE_GetMFCalcIntervalCount();
    if (shown == "scr048" && qsBC == 0) qsBC = Reading(PROC_ADC_BC);
    // The gap is taken at the first sight of step 3, which is when the release has been
    // recognised. Later the pressures move on and would give another difference.
    if (shown == "scr048" && sSCTCB.wStepState == 3 && releaseGap < 0)
      releaseGap = (Reading(PROC_ADC_BP) - Reading(PROC_ADC_AUX)) / 100.0;
    if (shown == "scr053a" && aavReductionStart < 0) aavReductionStart = elapsedMs;
    if (shown == "scr053b" && aavReductionMs < 0) aavReductionMs = elapsedMs - aavReductionStart;
    if (shown == "scr053b") exhaust = model.aavExhaustIn3();
    if (shown == "scr055" && sSCTCB.wStepState == 1) {
      // The reference is the step's own stored BP, not a reading taken by the test, so the fall is
      // measured from the same point as in the procedure.
      if (!runOnStart) runOnStart = wRelSenBPPrev;
      runOnFall = (runOnStart - Reading(PROC_ADC_BP)) / 100.0;
    }
  };
  const uint32_t mine =
      SCT_STEP_APPSENS | SCT_STEP_BCLEAKAGE | SCT_STEP_QUICKSERVICE | SCT_STEP_RELSENS | SCT_STEP_AAV;
  // The flag alone is not enough to stop on. The run goes on until the bits of the five steps are
  // set as well.
  ASSERT_TRUE(Operate([&] { return cSrvStabSysChrgFlag == 1 && (SCT_StepsPassed() & mine) == mine; }, 1500000))
      << Joined(history);
  // The hook refers to variables of this test body and is removed now that the measurements are
  // complete.
  each = nullptr;
  EXPECT_TRUE(InOrder(history, {"scr034a", "pup002", "scr034b", "scr037", "scr041", "scr046", "scr048", "scr051",
                                "pup002", "scr053a", "scr053b", "scr055"}))
      << Joined(history);
  // Realistic numbers on the way.
  EXPECT_GT(appliedAfterMs, 0);
  EXPECT_LT(appliedAfterMs, 25000) << "BC 6 psi after the 3 psi reduction";
  EXPECT_GT(stabBC, 1500);
  // The reduction is about 10.75 psi, and 2 to 2.4 times that gives roughly 21.5 to 25.8 psi. The
  // limits of 15 and 28 psi leave room on both sides.
  EXPECT_LT(stabBC, 2800) << "about 2 to 2.4 times the reduction from 90.75 to 80 psi";
  EXPECT_GT(stabHeldPasses, 0);
  EXPECT_EQ(stabLostPasses, 0) << "no stale terminate may end the new maintain list";
  EXPECT_EQ(minuteLostPasses, 0);
  // The cast keeps the difference in 16 bits, so it stays right if the counter wraps: from 65534
  // to 2 gives 4, where plain int arithmetic would give -65532.
  EXPECT_LE(static_cast<uint16_t>(minuteEndCount - minuteStartCount), 5) << "a tight car needs no maintain pulses";
  EXPECT_GT(qsBC, 600);
  EXPECT_LT(qsBC, 1200) << "limiting valve";
  // The same band, ends included, that the differential test below pins at 70 and 220.
  EXPECT_GE(releaseGap, 0.7);
  EXPECT_LE(releaseGap, 2.2);
  EXPECT_GT(aavReductionMs, 0);
  EXPECT_LT(aavReductionMs, 60000) << "the AAV speeds the reduction to 60 psi";
  EXPECT_GT(exhaust, 100) << "AAV exhaust";
  EXPECT_LT(runOnFall, 1.5);
  // The hand-off: flag, ledger, valves of the service stability charge.
  EXPECT_EQ(SCT_StepsPassed() & mine, mine);
  // The flags are joined with OR, so the result is 0 only if none of the four is still raised.
  EXPECT_EQ(cAppSenTestFlag | cAAVTestFlag | cAAVTnBPReductFlag | cAAVTestVerBPFlag, 0);
  const uint64_t charge = Bit(pv::B1) | Bit(pv::B2) | Bit(pv::B3);
  EXPECT_EQ(Valves() & charge, charge);
  for (const std::string& n : Procedures())
    EXPECT_EQ(std::string(n).rfind("SCT_SrvStab", 0), 0u) << "only the service stability charge may run: " << n;
}

// With SCTABDSEm set, a passed release test has to lead straight to the service stability charge.
// The AAV step must also vanish from the required steps, or the ledger would wait for a step that
// is not run.
TEST_F(ProcAppSen, ABDSCarSkipsTheAAVTest) {
  APARM_CreateBool(UIRender_ParamList(), "SCTABDSEm", true);
  PlaceApplied(80);
  Start(SCT_StartRelSen());
  ASSERT_TRUE(RunUntil([] { return cSrvStabSysChrgFlag == 1; }, 100000)) << Joined(history);
  EXPECT_NE(SCT_StepsPassed() & SCT_STEP_RELSENS, 0u);
  EXPECT_EQ(cAAVTestFlag, 0);
  EXPECT_EQ(cAAVTestVerBPFlag, 0);
  // A search through the whole history also catches a charge screen that came up and was left
  // again before the run ended.
  EXPECT_EQ(std::count(history.begin(), history.end(), "scr051"), 0);
  EXPECT_EQ(SCT_StepsRequired() & SCT_STEP_AAV, 0u);
}

// ---- The leakage minute: pulse limit and repeats ----

TEST_F(ProcAppSen, PulseLimitComesFromTheMaintainedFlowCalibration) {
  // The limit is the number of pulses in a minute that amounts to 225 cim. At 750 ms there are 80
  // pulses for 180 cim, so 225 cim allows 80 x 225 / 180 = 100. At 867 ms the same sum gives 86.5,
  // cut to 86. An interval of 0 or 10001, or a calibration not marked good, must give the default.
  struct Case {
    uint16_t state;
    uint64_t interval;
    uint16_t limit;
  } cases[] = {
      {CAL_STATE_GOOD, 867, 86},            // this head: 180 cim every 867 ms, so 225 cim is 86 a minute
      {CAL_STATE_GOOD, 750, 100},           // bigger pulses need fewer
      {CAL_STATE_GOOD, 0, SCT_LEAK_PULSES_DEFAULT},
      {CAL_STATE_GOOD, 10001, SCT_LEAK_PULSES_DEFAULT},
      {CAL_STATE_ERROR, 750, SCT_LEAK_PULSES_DEFAULT},
  };
  // Starts from the library's defaults and changes just the two calibration fields, so nothing
  // else in the configuration can influence the limit. The caller expects 0 for success.
  auto calibrate = [](uint16_t state, uint64_t interval) {
    LibConfig cfg;
    SetLibDefConfig(&cfg);
    cfg.sMaintFlow.CalState = state;
    cfg.sMaintFlow.PulseIntervalAvg = interval;
    return ZANTHLIB_SetConfig(&cfg);
  };
  for (const Case& c : cases) {
    ASSERT_EQ(calibrate(c.state, c.interval), 0);
    EXPECT_EQ(SCT_LeakagePulseLimit(), c.limit) << c.interval;
  }
  // The leaking car that fails on the default passes on a head whose calibration allows 100.
  ASSERT_EQ(calibrate(CAL_STATE_GOOD, 750), 0);
  PlaceCharged();
  // The same leak as in the row that ends on scr043, so the changed limit alone makes the
  // difference.
  model.faults().leakCim[I(Vol::TRAIN)] = 240;
  Start(SCT_StartStabPress());
  // Waiting for either failure screen as well ends a wrong run at once, and the check below then
  // names the screen reached.
  ASSERT_TRUE(RunUntil([&] { return shown == "scr046" || shown == "scr043" || shown == "scr038"; }, 400000));
  EXPECT_EQ(shown, "scr046");
}

unsigned PulsesShown(const std::string& text) {
  unsigned n = 0, limit = 0;
  // The count is accepted when both numbers were found. Any other text gives 0, which fails the
  // comparison with the default limit in the test below.
  return std::sscanf(text.c_str(), "Maintain pulses in one minute = %u (limit %u)", &n, &limit) == 2 ? n : 0;
}

TEST_F(ProcAppSen, RepeatedLeakageMinuteHoldsBPAgainAndKeepsTheReservoirReferences) {
  PlaceCharged();
  model.faults().leakCim[I(Vol::TRAIN)] = 240;
  Start(SCT_StartStabPress());
  ASSERT_TRUE(RunUntilScreen("scr043", 400000)) << Joined(history);
  const unsigned first = PulsesShown(Param("TextBox1"));
  EXPECT_GT(first, SCT_LEAK_PULSES_DEFAULT);
  EXPECT_TRUE(EngineIdle()) << "the minute ends its maintain list";
  // The references for the reservoirs are kept for comparison, because the repeat must go on
  // judging them from the first minute's start.
  const uint16_t aux = wAppSenAUX, em = wAppSenEM;
  model.faults().leakCim[I(Vol::AUX)] = 0;
  // Three seconds with no maintain list let the leaking pipe sag, so the repeat has some pressure
  // to win back.
  Run(3000);
  Press("fnBrkCylAppLkgFailSLCont", "", "Continue");
  EXPECT_EQ(shown, "scr041");
  EXPECT_EQ(ENGINE_LoadedTaskList(), &sTaskList_Maint80BP_P2_New);
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_ACTIVE);
  EXPECT_EQ(wAppSenAUX, aux);
  EXPECT_EQ(wAppSenEM, em);
  // BC, unlike the two reservoirs, gets a new reference from the present reading.
  EXPECT_EQ(wAppSenBC, Reading(PROC_ADC_BC));
  // Starts at the largest 16-bit value, so the first reading replaces it.
  uint16_t lowest = 0xFFFF;
  each = [&] { lowest = std::min(lowest, Reading(PROC_ADC_BP)); };
  ASSERT_TRUE(RunUntilScreen("scr043", 61000));
  EXPECT_GT(lowest, 7950) << "BP held through the repeat";
  const unsigned second = PulsesShown(Param("TextBox1"));
  // A count carried over from the first minute would be about twice as high, far outside the
  // tolerance of 6.
  EXPECT_NEAR(second, first, 6) << "the pulses of this minute, not of both";
}

// ---- Exact limits, with readings pinned ----

class ProcAppSenLimits : public ProcAppSen {
 public:
  // This method hides the type of the same name inside the class, hence the qualified
  // proctest::Pin. The status 0 makes the reading valid.
  void Pin(uint16_t adc, uint16_t v) { pins[adc] = proctest::Pin{v, 0}; }
  void Unpin() {
    for (auto& p : pins) p.reset();
  }
};

TEST_F(ProcAppSenLimits, ChargeEndsAtAFlowOf375) {
  PlaceAfterManualRelease();
  Start(SCT_StartAppSenCharge());
  ASSERT_TRUE(RunUntil([] { return sSCTCB.wStepState == 6; }, 300000));
  Pin(PROC_ADC_FLOW, 376);
  // The flow is held one count too high until the timer has run out. From then on the flow is what
  // keeps the step waiting, and the change to 375 can be seen alone.
  ASSERT_TRUE(RunUntil([] { return sSCTCB.dwTimer2MS == 0; }, 20000));
  Run(3000);
  EXPECT_EQ(shown, "scr034a");
  Pin(PROC_ADC_FLOW, 375);
  Run(200);
  EXPECT_EQ(shown, "pup002");
  EXPECT_EQ(cAppSenTestFlag, 1);
  EXPECT_EQ(Valves() & (Bit(pv::BCE) | Bit(pv::F)), 0u);
}

// The end of the reduction is tried at a fall of 2.99 and 3.00 psi from the reference of 90.00,
// and the cylinder at 5.99 and 6.00 psi. In both, the exact value already counts.
TEST_F(ProcAppSenLimits, ReductionEndsAtAFallOfThreePsi) {
  PlaceCharged();
  Pin(PROC_ADC_BP, 9000);
  Start(Cont(&cAppSenTestFlag));
  EXPECT_EQ(wAppSenBP, 9000);
  // B1, B2 and P1 are in the mask to prove that they are closed, since a pipe still being fed
  // would not show a true reduction.
  EXPECT_EQ(Valves() & (Bit(pv::B1) | Bit(pv::B2) | Bit(pv::P1) | Bit(pv::E8)), Bit(pv::E8));
  Pin(PROC_ADC_BP, 8701);
  Run(1000);
  EXPECT_EQ(sSCTCB.wStepState, 0);
  EXPECT_NE(Valves() & Bit(pv::E8), 0u);
  Pin(PROC_ADC_BP, 8700);
  Run(200);
  EXPECT_EQ(sSCTCB.wStepState, 1);
  EXPECT_EQ(Valves() & Bit(pv::E8), 0u);
  Pin(PROC_ADC_BC, 599);
  Run(1000);
  EXPECT_EQ(shown, "scr034b");
  Pin(PROC_ADC_BC, 600);
  Run(200);
  EXPECT_EQ(shown, "scr037");
  EXPECT_NE(SCT_StepsPassed() & SCT_STEP_APPSENS, 0u);
}

// The cylinder passes from 12.01 to 30.00 psi. The lower end is exclusive and the upper inclusive,
// so the four rows sit one count apart on each side.
TEST_F(ProcAppSenLimits, StabilisedCylinderBand) {
  struct Case {
    uint16_t bc;
    const char* want;
  } cases[] = {{1200, "scr038"}, {1201, "scr041"}, {3000, "scr041"}, {3001, "scr038"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bc);
    SCT4P_ResetTest(sctv::kAll, Bit(pv::V4P) | Bit(pv::CBP));
    history.clear();
    Pin(PROC_ADC_BP, 8000);
    Pin(PROC_ADC_BC, c.bc);
    ShowByName("scr038");
    // Continue on the failure screen enters the stabilisation at its reduction. BP is pinned at
    // the 80 psi it aims for, so the charge is skipped and the clock below measures the
    // stabilisation alone.
    Press("fnBrkCylAppLkgFAilCont", "", "Continue");
    const int64_t start = elapsedMs;
    ASSERT_TRUE(RunUntil([&] { return shown != "scr037"; }, 95000));
    EXPECT_EQ(shown, c.want);
    // Out of the band it fails once the 75 s are over; inside it the minute starts at 90 s.
    EXPECT_NEAR(elapsedMs - start, std::string(c.want) == "scr038" ? 75000 : 90000, 300);
  }
}

// BC may move less than 1.00 psi either way, AUX may lose up to 0.40 and EM less than 1.00.
// Reservoir gains have to pass: AUX from 8000 to 8100 would look like a loss of 65436 if the
// difference were kept as an unsigned 16-bit number.
TEST_F(ProcAppSenLimits, LeakageMinuteDecisionsAreSigned) {
  struct Case {
    const char* what;
    uint16_t bc, aux, em;
    const char* want;
  } cases[] = {
      {"BC up 0.99", 2099, 8000, 9000, "scr046"},  {"BC up 1.00", 2100, 8000, 9000, "scr042"},
      {"BC down 1.00", 1900, 8000, 9000, "scr042"}, {"AUX down 0.40", 2000, 7960, 9000, "scr046"},
      {"AUX down 0.41", 2000, 7959, 9000, "scr044"}, {"AUX up is no loss", 2000, 8100, 9000, "scr046"},
      {"EM down 0.99", 2000, 8000, 8901, "scr046"},  {"EM down 1.00", 2000, 8000, 8900, "scr045"},
      {"EM up is no loss", 2000, 8000, 9200, "scr046"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SCT4P_ResetTest(sctv::kAll, Bit(pv::V4P) | Bit(pv::CBP));
    Pin(PROC_ADC_BP, 8000);
    Pin(PROC_ADC_BC, 2000);
    Pin(PROC_ADC_AUX, 8000);
    Pin(PROC_ADC_EM, 9000);
    Start(SCT_StartBrkCylLeakage());
    ASSERT_EQ(shown, "scr041");
    // The references are taken at the start of the minute. The new readings come in half way, so
    // they must differ from the references when the minute ends.
    Run(30000);
    Pin(PROC_ADC_BC, c.bc);
    Pin(PROC_ADC_AUX, c.aux);
    Pin(PROC_ADC_EM, c.em);
    ASSERT_TRUE(RunUntil([&] { return shown != "scr041"; }, 31000));
    EXPECT_EQ(shown, c.want);
    if (std::string(c.want) == "scr042") {
      // Both directions end on the same screen, so the wording is what shows that the sign was
      // kept.
      EXPECT_EQ(Param("TextBox1").rfind(c.bc > 2000 ? "BC increased" : "BC decreased", 0), 0u) << Param("TextBox1");
    }
  }
}

TEST_F(ProcAppSenLimits, QuickServicePassesAboveSixPsi) {
  Pin(PROC_ADC_BC, 100);
  Start(SCT_StartQuickService());
  EXPECT_EQ(Valves() & (Bit(pv::B1) | Bit(pv::V4P) | Bit(pv::CBP)), Bit(pv::B1) | Bit(pv::V4P) | Bit(pv::CBP));
  ASSERT_TRUE(RunUntil([] { return sSCTCB.wStepState == 2; }, 5000));
  // A high BC lets step 2 finish. Step 3 must then have switched over from filling to venting the
  // cylinder: BCC closed and BCE open.
  Pin(PROC_ADC_BC, 6000);
  ASSERT_TRUE(RunUntil([] { return sSCTCB.wStepState == 3; }, 500));
  EXPECT_EQ(Valves() & (Bit(pv::BCC) | Bit(pv::BCE) | Bit(pv::P2) | Bit(pv::F)),
            Bit(pv::BCE) | Bit(pv::P2) | Bit(pv::F));
  Pin(PROC_ADC_BC, 100);
  ASSERT_TRUE(RunUntil([] { return sSCTCB.wStepState == 7; }, 20000));
  // Exactly 6.00 psi is not enough, however long it lasts. 6.01 passes within 200 ms.
  Pin(PROC_ADC_BC, 600);
  Run(5000);
  EXPECT_EQ(shown, "scr046");
  Pin(PROC_ADC_BC, 601);
  Run(200);
  EXPECT_EQ(shown, "scr048");
  EXPECT_EQ(Valves() & (Bit(pv::BCC) | Bit(pv::B1) | Bit(pv::P2) | Bit(pv::F)), Bit(pv::BCC) | Bit(pv::B1));
}

// Release sensitivity with pinned BC samples and differential.
class ProcRelSenLimits : public ProcAppSenLimits {
 public:
  // Runs the recharge with the samples given (the last repeats), BP - AUX pinned to gap.
  void Recharge(std::vector<uint16_t> samples, uint16_t gap) {
    Pin(PROC_ADC_AUX, 8000);
    // With AUX at 80.00 psi the gap is added to BP, so a gap of 70 pins BP at 80.70 psi.
    Pin(PROC_ADC_BP, static_cast<uint16_t>(8000 + gap));
    Pin(PROC_ADC_BC, samples[0]);
    Start(SCT_StartRelSen());
    ASSERT_TRUE(RunUntil([] { return sSCTCB.wStepState == 2; }, 20000));
    EXPECT_EQ(wRelSenBC[0], samples[0]);
    // The samples are captured by value because the hook goes on running after this function has
    // returned.
    each = [this, samples] {
      // The pin is set one sample ahead of the counter, so the value is in place before the step
      // reads it. The index stops at the last sample, which then repeats.
      const size_t next = std::min<size_t>(cReadBCCounter + 1u, samples.size() - 1);
      Pin(PROC_ADC_BC, samples[next]);
    };
  }
};

TEST_F(ProcRelSenLimits, HalfAPsiOverFourSamplesIsTheRelease) {
  // The fifth sample is 0.49 psi below the first, one count short of a release. The extra sample
  // keeps the value steady while the test looks on.
  Recharge({4000, 3980, 3970, 3960, 3951, 3951}, 100);
  ASSERT_TRUE(RunUntil([] { return cReadBCCounter == 4; }, 10000));
  Run(200);
  EXPECT_EQ(sSCTCB.wStepState, 2) << "0.49 psi is no release";
  // The hook has to go first. Left in place, it would overwrite the first sample pinned by the
  // next Recharge.
  each = nullptr;
  SCT4P_ResetTest(0, 0);

  Recharge({4000, 3980, 3970, 3960, 3950}, 100);
  ASSERT_TRUE(RunUntil([] { return cReadBCCounter == 4; }, 10000));
  EXPECT_EQ(sSCTCB.wStepState, 3);
  EXPECT_TRUE(EngineIdle()) << "the recharge stops";
  ASSERT_TRUE(RunUntil([&] { return shown != "scr048"; }, 1000));
  EXPECT_EQ(shown, "scr051");
}

TEST_F(ProcRelSenLimits, ReleaseOnTheCallTheTimeRunsOutCounts) {
  // The first five samples are flat, so the release cannot be seen before the sixth, which lies
  // 0.50 psi below them.
  Recharge({4000, 4000, 4000, 4000, 4000, 3950}, 100);
  ASSERT_TRUE(RunUntil([] { return cReadBCCounter == 4; }, 10000));
  // The next sample and the end of the 45 s fall on the same call.
  sSCTCB.dwTimer1MS = sSCTCB.dwTimer2MS;
  // The release must win over the timeout when both fall due together. The other order would lead
  // to scr049 and leave the step unpassed.
  ASSERT_TRUE(RunUntil([&] { return shown != "scr048"; }, 2000));
  EXPECT_EQ(shown, "scr051");
  EXPECT_NE(SCT_StepsPassed() & SCT_STEP_RELSENS, 0u);
}

// A release counts as good with BP 0.70 to 2.20 psi above AUX, ends included. One count outside
// leads to scr050, with a text that names the side.
TEST_F(ProcRelSenLimits, DifferentialBand) {
  struct Case {
    uint16_t gap;
    const char* want;
    const char* text;
  } cases[] = {{70, "scr051", ""}, {220, "scr051", ""}, {69, "scr050", "less than 0.7"},
               {221, "scr050", "greater than 2.2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap);
    each = nullptr;
    SCT4P_ResetTest(0, 0);
    // Clears the text of the case before, so that it cannot satisfy this case's comparison.
    APARM_SetParam_String(UIRender_ParamList(), "TextBox1", "", 0);
    Recharge({4000, 3980, 3970, 3960, 3950}, c.gap);
    ASSERT_TRUE(RunUntil([&] { return shown != "scr048"; }, 10000));
    EXPECT_EQ(shown, c.want);
    if (*c.text) {
      EXPECT_EQ(Param("TextBox1"), c.text);
    }
  }
}

TEST_F(ProcAppSenLimits, RunOnBelowOneAndAHalfPsiPasses) {
  // A fall of 1.49 psi passes and 1.50 fails, so the limit itself is excluded.
  for (uint16_t fall : {149, 150}) {
    SCOPED_TRACE(fall);
    SCT4P_ResetTest(0, 0);
    // The first case raises this flag. Without clearing it, the wait in the second case would end
    // at once.
    cSrvStabSysChrgFlag = 0;
    Pin(PROC_ADC_BP, 6000);
    ShowByName("scr053b");
    Press("fnAAVFnExhEMCnfm", "", "Yes");
    EXPECT_EQ(shown, "scr055");
    EXPECT_EQ(cAAVTestVerBPFlag, 1);
    Run(200);
    // The reference is taken in the first passes of the check and the flag goes down with it. BP
    // may be changed only after that, or the fall would become part of the reference.
    EXPECT_EQ(wRelSenBPPrev, 6000);
    EXPECT_EQ(cAAVTestVerBPFlag, 0);
    Pin(PROC_ADC_BP, static_cast<uint16_t>(6000 - fall));
    // A negative iUITimer shows that the step has given up its timer, which covers the failing
    // case. The passing case is recognised by the hand-off flag.
    ASSERT_TRUE(RunUntil([] { return sSCTCB.iUITimer < 0 || cSrvStabSysChrgFlag; }, 16000));
    Run(200);
    if (fall < 150) {
      EXPECT_EQ(cSrvStabSysChrgFlag, 1);
      EXPECT_NE(SCT_StepsPassed() & SCT_STEP_AAV, 0u);
    } else {
      EXPECT_EQ(shown, "scr057");
      EXPECT_EQ(cSrvStabSysChrgFlag, 0);
    }
  }
}

TEST_F(ProcAppSen, ExhaustQuestionWithoutAnAnswerAsksAgain) {
  PlaceCharged();
  Start(Cont(&cAAVTestFlag));
  ASSERT_TRUE(RunUntilScreen("scr053b", 70000));
  EXPECT_FALSE(EngineIdle()) << "the slow recharge runs while the operator looks";
  // An answer other than "Yes" or "No" must leave the screen, the engine and the procedures as
  // they are, since the recharge is still going on.
  for (const char* text : {"x", "Maybe"}) {
    Press("fnAAVFnExhEMCnfm", "", text);
    EXPECT_EQ(shown, "scr053b");
  }
  EXPECT_FALSE(Procedures().empty()) << "nothing was stopped";
  Press("fnAAVFnExhEMCnfm", "", "No");
  EXPECT_EQ(shown, "pup020");
  EXPECT_TRUE(EngineIdle());
  // Back from the confirmation reopens the question, and "Yes" is then accepted as if "No" had not
  // been given.
  Press("fnUserSelBack", "", "Back");
  EXPECT_EQ(shown, "scr053b");
  Press("fnAAVFnExhEMCnfm", "", "Yes");
  EXPECT_EQ(shown, "scr055");
}

// ---- Every Quit ends vented ----

struct QuitCase {
  // A row places the car, starts a step, waits for the moment described by at and presses the Quit
  // named last.
  const char* name;
  std::function<void(ProcAppSen&)> place;
  std::function<const UIScreen*()> start;
  std::function<bool(ProcAppSen&)> at;
  const char* quit;
};

// Gives GoogleTest the row's name to print.
void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class ProcAppSenQuit : public ProcAppSen, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(ProcAppSenQuit, EndsVented) {
  const QuitCase& q = GetParam();
  q.place(*this);
  Start(q.start());
  ASSERT_TRUE(Operate([&] { return q.at(*this); }, 400000)) << Joined(history);
  EXPECT_EQ(PressHeader(q.quit), nullptr);
  EXPECT_TRUE(EngineIdle());
  // A flag left raised would send the next "pup002" Continue into a test that was abandoned.
  EXPECT_EQ(cAppSenTestFlag | cAAVTestFlag | cSrvStabSysChrgFlag | cAAVTnBPReductFlag | cAAVTestVerBPFlag, 0);
  Run(120);
  EXPECT_EQ(shown, "scr137");
  const std::vector<std::string> mine =
      Names({"SCT_PrepManRelTest_Proc", "SCT_AppSenTest_Proc", "SCT_ManRelFnVerBrksProc", "SCT_AppSenBPReductProc",
             "SCT_StabPress_Proc", "SCT_BrkCylAppLkg_Proc", "SCT_QuickSrvLimitValTest_Proc", "SCT_RelSenTest_Proc",
             "SCT_AAVTest_Proc", "SCT_AAVFnExhEM_Proc"});
  // Other procedures may still run, because the venting after a Quit is a procedure itself. Only
  // the names listed above must be gone.
  for (const std::string& n : Procedures()) EXPECT_EQ(std::count(mine.begin(), mine.end(), n), 0) << n;
  ASSERT_TRUE(RunUntilScreen("pup007", 10200));
  Press("fnScr138VS4PVentAck", "", "Continue");
  ASSERT_TRUE(RunUntilScreen("pup008", 200000)) << "BP " << Reading(PROC_ADC_BP);
  // Quit does not end at its first screen: the run has to come through pup007 and pup008 with BP
  // down to 2.00 psi or less.
  EXPECT_LE(Reading(PROC_ADC_BP), 200);
}

// A state of -1 accepts any step of the screen. The clock must also be past the first second, so
// that Quit does not fall on the very first passes. Time spent in placing the car counts too.
bool At(ProcAppSen& r, const char* screen, int state = -1) {
  return r.shown == screen && (state < 0 || sSCTCB.wStepState == state) && r.elapsedMs > 1000;
}

// The rows press Quit while a list is charging, maintaining or venting, at the operator's question
// and on two failure screens. The leakage row waits until under 50 s are left, so about 10 s of
// the minute have run.
INSTANTIATE_TEST_SUITE_P(
    ProcSteps, ProcAppSenQuit,
    ::testing::Values(
        QuitCase{"Charge", [](ProcAppSen& r) { r.PlaceAfterManualRelease(); }, SCT_StartAppSenCharge,
                 [](ProcAppSen& r) { return At(r, "scr034a", 1); }, "fnAppSenTestQuit"},
        QuitCase{"Reduction", [](ProcAppSen& r) { r.PlaceCharged(); }, [] { return Cont(&cAppSenTestFlag); },
                 [](ProcAppSen& r) { return At(r, "scr034b"); }, "fnAppSenBPReductQuit"},
        QuitCase{"StabilisationWithMaintainList", [](ProcAppSen& r) { r.PlaceCharged(); }, SCT_StartStabPress,
                 [](ProcAppSen& r) { return At(r, "scr037", 4); }, "fnStabPressQuit"},
        QuitCase{"LeakageMinute", [](ProcAppSen& r) { r.PlaceCharged(); }, SCT_StartStabPress,
                 [](ProcAppSen& r) { return At(r, "scr041") && sSCTCB.dwTimer1MS < 50000; }, "fnBrkCylAppLkgQuit"},
        QuitCase{"QuickService", [](ProcAppSen& r) { r.PlaceApplied(80); }, SCT_StartQuickService,
                 [](ProcAppSen& r) { return At(r, "scr046", 3); }, "fnQuickSrvLimitValTestQuit"},
        QuitCase{"ReleaseSensitivityRecharging", [](ProcAppSen& r) { r.PlaceApplied(80); }, SCT_StartRelSen,
                 [](ProcAppSen& r) { return At(r, "scr048", 2); }, "fnRelSenTestQuit"},
        QuitCase{"AAVCharge", [](ProcAppSen& r) { r.PlaceCharged(); }, SCT_StartAAVCharge,
                 [](ProcAppSen& r) { return At(r, "scr051"); }, "fnAAVTestQuit"},
        QuitCase{"AAVReduction", [](ProcAppSen& r) { r.PlaceCharged(); }, [] { return Cont(&cAAVTestFlag); },
                 [](ProcAppSen& r) { return At(r, "scr053a"); }, "fnAAVFnBPReductQuit"},
        QuitCase{"ExhaustQuestionRecharging", [](ProcAppSen& r) { r.PlaceCharged(); },
                 [] { return Cont(&cAAVTestFlag); },
                 [](ProcAppSen& r) { return At(r, "scr053b") && !r.EngineIdle(); }, "fnAAVFnExhEMQuit"},
        QuitCase{"RunOnCheck", [](ProcAppSen& r) { r.PlaceCharged(); }, [] { return Cont(&cAAVTestFlag); },
                 [](ProcAppSen& r) { return At(r, "scr055", 1); }, "fnAAVTestVerBPQuit"},
        QuitCase{"ReductionFailure",
                 [](ProcAppSen& r) {
                   r.PlaceCharged();
                   // This table has no column for faults, so it is set once the car is placed. At
                   // 4.0 psi the 3 psi reduction does not apply the brake, and the run ends on
                   // scr036.
                   r.model.faults().applyThrPsi = 4.0;
                 },
                 [] { return Cont(&cAppSenTestFlag); }, [](ProcAppSen& r) { return At(r, "scr036"); },
                 "fnAppSenBPReductQuit"},
        QuitCase{"EmergencyFailure",
                 [](ProcAppSen& r) {
                   r.PlaceCharged();
                   // With the AAV dead the reduction is too slow, which brings the run to scr056.
                   r.model.faults().aavDead = true;
                 },
                 [] { return Cont(&cAAVTestFlag); }, [](ProcAppSen& r) { return At(r, "scr056"); },
                 "fnAAVTestEmAppFailQuit"}),
    [](const ::testing::TestParamInfo<QuitCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace proctest

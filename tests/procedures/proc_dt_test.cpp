// The daily test on the simulated head: a pass after a real maintained-flow calibration that
// records the daily-test time in the configuration file, every step's failure screen reached by
// its simulator knob, and the exits that must leave nothing behind.
#include <cmath>
#include <map>
#include <tuple>

#include "common/config.h"
#include "pneusim/control.h"
#include "pneusim/dailytest.h"
#include "procedures/dt/dt.h"
#include "procedures/mf_walk.h"
#include "procedures/rig.h"
#include "records/records.h"
#include "support/test_root.h"

namespace proctest {
namespace {

namespace pv = pneusim;

const std::vector<std::pair<std::string, bool>>& DTBoxes() {
  static const std::vector<std::pair<std::string, bool>> b = {
      {"1: Install gladhand adapter with dummy or blanking plate.", true},
      {"2: Connect Brake Cylinder tubing to the BC fitting on the hose assembly.", true},
      {"3: Connect Brake Cylinder tubing to the BC downstream port on the front of the ZANTH.", true}};
  return b;
}

bool IsFailureScreen(const std::string& rendered) { return rendered.find("#fa9696") != std::string::npos; }

class ProcDT : public ProcRig {
 public:
  // Saves go to a private configuration file.
  testsupport::TempRoot root;

  void SetUp() override {
    ProcRig::SetUp();
    // The daily test's set-up: hose assembly with its plate, BC tubing to the BCdwn port.
    model.setup().connection = pv::Connection::Plate;
    model.setup().hoseAssembly = true;
    model.setup().bcTubing = true;
  }
  void TearDown() override {
    RESULTS_StopForTest();
    ProcRig::TearDown();
  }
  std::vector<RESULTS_Record> Records() {
    RESULTS_Flush();
    return RESULTS_ReadAllForTest();
  }

  void SetCalibration(uint64_t stdz) {
    LibConfig c;
    ZANTHLIB_GetConfig(&c);
    c.sMaintFlow.CalState = CAL_STATE_GOOD;
    c.sMaintFlow.FlowValueStdzAvg = stdz;
    for (auto& v : c.sMaintFlow.FlowValueStdz) v = stdz;
    c.sMaintFlow.PulseIntervalAvg = 700;
    ASSERT_EQ(ZANTHLIB_SetConfig(&c), 0);
  }

  // The maintained-flow calibration as the operator walks it, answering "Yes" to the save.
  void CalibrateMaintainedFlow() {
    ASSERT_NO_FATAL_FAILURE(WalkMaintainedFlowToResults(*this));
    model.setup().needleCim = 0;
    Press("fnScr174MFCalDisplay", "", "Continue");
    ASSERT_EQ(shown, "pup009");
    Press("fnPup009MFCalSave", "", "Yes");
    ASSERT_EQ(shown, "scr154");
    Press("fnScr154MFCalVenting", "", "Continue");
    ASSERT_EQ(shown, "pup011");
    Press("fnPup011VSBlkgPlt", "", "Continue");
    ASSERT_TRUE(RunUntil([&] { return shown != "scr138"; }, 200000));
  }

  // From the main menu to the first end of the daily test (pass pop-up, a failure screen or the
  // tubing question); the piston answers are the operator's.
  std::string RunDailyTest(const char* extend = "Yes (Pistons extend)", const char* retract = "Yes",
                           int64_t maxMs = 900000, const std::string& stopAt = "") {
    history.clear();
    ShowByName("scr001MainMenu");
    Press("scr199", "", "Daily Test", "screen");
    Press("fnscr199DTSetup", "", "Continue");
    Press("fnpup017Continue", "", "Continue");
    if (!RunUntilScreen("scr200", 3000)) return shown;
    Press("fnscr200DTPistonChkExt", "", extend);
    if (IsFailureScreen(rendered)) return shown;
    Press("fnscr202DTPistonChkRetrt", "", retract);
    if (IsFailureScreen(rendered)) return shown;
    Press("fnscr204DTSetup2", Boxes(DTBoxes()), "Continue");
    if (!RunUntil([&] { return shown == "scr230" || IsFailureScreen(rendered); }, 20000)) return shown;
    if (shown != "scr230" || stopAt == "scr230") return shown;
    Press("fnScr230DTGenInspecIns", "", "Continue");
    RunUntil(
        [&] {
          if (shown == "scr219") Press("fnScr219DTTubingCont", "", "Continue");
          return shown == "pup019" || shown == "pup018" || IsFailureScreen(rendered) || shown == stopAt;
        },
        maxMs);
    return shown;
  }

  // After a failure: its Continue vents and the venting returns to the main menu.
  void ConfirmAndVent(const char* fn) {
    Press(fn, "", "Continue");
    ASSERT_EQ(shown, "pup011");
    EXPECT_EQ(Valves(), 0u);
    EXPECT_FALSE(bDT_Flag);
    Press("fnPup011VSBlkgPlt", "", "Continue");
    ASSERT_TRUE(RunUntilScreen("scr001MainMenu", 200000)) << shown;
  }
};

// ---- the pass ----

TEST_F(ProcDT, GoodHeadPassesAgainstItsOwnCalibrationAndTheTimeIsKeptInTheFile) {
  CalibrateMaintainedFlow();
  MaintFlowCal cal;
  MF_GetCfg(&cal);
  ASSERT_EQ(cal.CalState, CAL_STATE_GOOD);
  ASSERT_TRUE(RESULTS_StartForTest(root.path() + "/results"));
  const uint64_t before = ZANTHLIB_GetDailyTestUTC();
  EXPECT_EQ(ZANTHLIB_GetDailyTestValidTimer(), 0u) << "the default time is long expired";

  // Nothing may open an exhaust while P1 feeds the pipe during the valve checks.
  bool exhaustWithP1 = false;
  each = [&] {
    const uint64_t v = Valves();
    if (shown == "scr227" && (v & pv::Bit(pv::P1)) && (v & (pv::Bit(pv::E2) | pv::Bit(pv::E7) | pv::Bit(pv::E5))))
      exhaustWithP1 = true;
  };
  ASSERT_EQ(RunDailyTest(), "pup019") << Joined(history);
  each = nullptr;
  EXPECT_TRUE(InOrder(history, {"scr199", "pup017", "scr200", "scr202", "scr204", "scr205", "scr230", "scr207",
                                "scr209", "scr211", "scr212", "scr218", "scr221", "scr223", "scr225", "scr214",
                                "scr216", "scr227", "pup019"}))
      << Joined(history);
  EXPECT_FALSE(exhaustWithP1);
  // One pulsed-flow measurement, within 10 % of the calibration it was compared with.
  const uint64_t d = dwDT_FlowValueStdz[0];
  EXPECT_GT(d, 0u);
  EXPECT_LE(std::llabs(static_cast<long long>(d) - static_cast<long long>(cal.FlowValueStdzAvg)) * 100,
            10LL * static_cast<long long>(cal.FlowValueStdzAvg));
  EXPECT_GT(dwDT_BP2, dwDT_BP1);
  EXPECT_EQ(ENGINE_UserTermPending(), 0) << "no terminate request left for the next engine user";
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
  // The pass is on record with a row for every check, each passed.
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].strKind, "daily");
  EXPECT_EQ(records[0].strOutcome, "passed");
  std::vector<std::string> steps;
  for (const auto& st : records[0].steps) {
    EXPECT_EQ(st.strVerdict, "pass") << st.strName;
    steps.push_back(st.strName);
  }
  EXPECT_TRUE(InOrder(steps, {"Piston Check Extend", "Transducer Zero Check"})) << Joined(steps);
  EXPECT_GE(steps.size(), 10u) << Joined(steps);

  const uint64_t at = ZANTHLIB_GetDailyTestUTC();
  EXPECT_GT(at, before);
  EXPECT_GT(ZANTHLIB_GetDailyTestValidTimer(), 86000u);
  // A calibration answered "No" reverts to the file, and a restart reads the file: both keep it.
  ZANTHLIB_RevertPendingConfigChanges();
  EXPECT_EQ(ZANTHLIB_GetDailyTestUTC(), at);
  ASSERT_EQ(ZANTHCFG_LoadConfig(0), 0);
  LibConfig stored;
  ASSERT_EQ(LIBCFG_ReadBlock(stored), 0);
  EXPECT_EQ(stored.dwDailyTestUTC, at);
  EXPECT_EQ(stored.sMaintFlow.FlowValueStdzAvg, cal.FlowValueStdzAvg);
  // The start-up activates block 1 of the file: the test is valid again after a restart.
  LibConfig boot;
  SetLibDefConfig(&boot);
  ASSERT_EQ(ZANTHLIB_SetConfig(&boot), 0);
  EXPECT_EQ(ZANTHLIB_GetDailyTestValidTimer(), 0u);
  ASSERT_EQ(ZANTHLIB_SetConfig(&stored), 0);
  EXPECT_GT(ZANTHLIB_GetDailyTestValidTimer(), 86000u);

  Press("fnPup019Cont", "", "Continue");
  EXPECT_EQ(shown, "pup011");
  EXPECT_FALSE(bDT_Flag);
  Press("fnPup011VSBlkgPlt", "", "Continue");
  EXPECT_TRUE(RunUntilScreen("scr001MainMenu", 200000)) << shown;
}

// ---- every step's failure ----

TEST_F(ProcDT, EachStepFailsOnItsKnobSaysWhatWasMeasuredEndsItselfAndVents) {
  struct Expect {
    const char* confirm;  // the failure screen's Continue
    const char* param;    // a read-out of the failure screen and a part of it
    const char* contains;
  };
  const std::map<std::string, Expect> expect = {
      {"zero", {"fnscr208DTFailCnfm", "TextBox1", "BC: 6"}},
      {"regulator", {"fnscr208DTFailCnfm", "TextBox1", "BP reading was 8"}},
      {"flowmeter", {"fnscr210DTFailCnfm", "DTPressValue", "9"}},
      {"bp_leak", {"fnscr222DTFailCnfm", "TextBox1", "BP leakage exceeded 1 PSI/minute</br>Actual leakage: "}},
      {"aux_rise",
       {"fnscr222DTFailCnfm", "TextBox2", "AUX pressure rise was 0.3 PSI/minute or greater.</br>Actual leakage: AUX: "}},
      {"charge", {"fnscr220DTFailCnfm", "TextBox1", "EMER: "}},
      {"sys_leak", {"fnscr222DTFailCnfm", "TextBox1", "EMER: "}},
      {"drain", {"fnscr224DTFailCnfm", "TextBox1", "BC: "}},
      {"drain_leak", {"fnscr224DTFailCnfm", "TextBox1", "BP: "}},
      {"stabilize", {"fnscr217DTFailCnfm", "TextBox2", "Pressure reading was "}},
      {"pulse", {"fnscr217DTFailCnfm", "DTCalcValue", "."}},
      {"valve", {"fnscr228DTFailCnfm", "DTValveName", "E2"}}};
  ASSERT_EQ(expect.size(), pv::DailyTestKnobs().size());
  ASSERT_TRUE(RESULTS_StartForTest(root.path() + "/results"));
  for (const pv::DailyTestKnob& k : pv::DailyTestKnobs()) {
    SCOPED_TRACE(k.name);
    model = pv::Model(model.setup());
    model.setup().regulatorPsi = 90.75;
    SetCalibration(840);
    ASSERT_TRUE(pv::ApplyDailyTestKnob(model, k.name));
    EXPECT_EQ(RunDailyTest(), k.screen) << Joined(history);
    const Expect& e = expect.at(k.name);
    EXPECT_NE(Param(e.param).find(e.contains), std::string::npos) << Param(e.param);
    // The failing step has ended: no procedure, no engine work, no request left pending.
    EXPECT_EQ(UITIMER_ActiveCount(), 0);
    EXPECT_TRUE(EngineIdle());
    EXPECT_EQ(ENGINE_UserTermPending(), 0);
    ConfirmAndVent(e.confirm);
  }
  // Each run is on record as failed at its step, with the failure screen's title.
  const auto records = Records();
  ASSERT_EQ(records.size(), pv::DailyTestKnobs().size());
  for (const auto& r : records) {
    EXPECT_EQ(r.strOutcome, "failed") << r.strOutcomeStep;
    EXPECT_FALSE(r.strOutcomeStep.empty());
    EXPECT_NE(r.strOutcomeText.find("Failure"), std::string::npos) << r.strOutcomeText;
    ASSERT_FALSE(r.steps.empty());
    EXPECT_EQ(r.steps.back().strVerdict, "fail") << r.steps.back().strName;
    EXPECT_EQ(r.steps.back().strFailure, r.strOutcomeText);
  }
}

TEST_F(ProcDT, ReservoirRiseAloneLeavesNoStaleFirstLine) {
  SetCalibration(840);
  APARM_SetParam_String(UIRender_ParamList(), "TextBox1", "from an earlier step", 0);
  model.faults().seatLeakC[pv::BCC] = 0.002;
  EXPECT_EQ(RunDailyTest(), "scr213");
  EXPECT_EQ(Param("TextBox1"), "");
  EXPECT_NE(Param("TextBox2").find("BC pressure rise"), std::string::npos) << Param("TextBox2");
}

TEST_F(ProcDT, OperatorAnswersAndTheTubingQuestionEndWhereTheyShould) {
  SetCalibration(840);
  EXPECT_EQ(RunDailyTest("No (Pistons did NOT extend)"), "scr201");
  ConfirmAndVent("fnscr208DTFailCnfm");
  EXPECT_EQ(RunDailyTest("Yes (Pistons extend)", "No"), "scr203");
  ConfirmAndVent("fnscr208DTFailCnfm");

  // Tubing not connected: the question comes before anything else of the charge, "Yes" fails.
  model.setup().bcTubing = false;
  EXPECT_EQ(RunDailyTest(), "pup018");
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
  Press("fnpup018YesNo", "", "Yes");
  EXPECT_EQ(shown, "scr220");
  EXPECT_EQ(Param("TextBox1"), "BCDwn: 0.");
  ConfirmAndVent("fnscr220DTFailCnfm");
}

TEST_F(ProcDT, HeadThatCannotChargeFailsAfterOneRetryInsteadOfLooping) {
  SetCalibration(840);
  ASSERT_TRUE(pv::ApplyDailyTestKnob(model, "charge"));
  EXPECT_EQ(RunDailyTest(), "scr220");
  EXPECT_EQ(std::count(history.begin(), history.end(), "scr219"), 1) << Joined(history);
  EXPECT_NE(Param("TextBox1").find("EMER: "), std::string::npos) << Param("TextBox1");
}

TEST_F(ProcDT, UntrustedTransducerFailsTheZeroCheck) {
  SetCalibration(840);
  pins[PROC_ADC_AUX] = Pin{0, 0xF005};
  EXPECT_EQ(RunDailyTest(), "scr206");
  EXPECT_NE(Param("TextBox1").find("Invalid AUX reading"), std::string::npos) << Param("TextBox1");
}

TEST_F(ProcDT, StabilisedPressureAtOrAboveTheEndOfThePulseTestFails) {
  // A start at 80.50 would end the pulses at once with no rise: the stabilisation refuses it.
  SetCalibration(840);
  each = [&] {
    if (shown == "scr214" && sSCTCB.wStepState == 4 && sSCTCB.dwTimer1MS <= 200) pins[PROC_ADC_BP] = Pin{8050, 0};
  };
  EXPECT_EQ(RunDailyTest(), "scr215");
  each = nullptr;
  EXPECT_EQ(Param("TextBox2"), "Pressure reading was 80.50 PSI.");
  EXPECT_EQ(ENGINE_UserTermPending(), 0);
}

TEST_F(ProcDT, PulseValueTenPercentOffPassesElevenPercentFails) {
  SetCalibration(840);
  ASSERT_EQ(RunDailyTest(), "pup019");
  const uint64_t d = dwDT_FlowValueStdz[0];
  ASSERT_GT(d, 100u);
  ConfirmAndVent("fnPup019Cont");
  // The middle of the calibrated values that put this measurement pct above them.
  auto calibrationFor = [d](uint64_t pct) {
    std::vector<uint64_t> cs;
    for (uint64_t c = d; c > d / 2; --c)
      if ((d - c) * 100 / c == pct) cs.push_back(c);
    return cs.empty() ? uint64_t{0} : cs[cs.size() / 2];
  };
  for (const auto& [pct, want] : {std::pair<uint64_t, const char*>{10, "pup019"}, {11, "scr217"}}) {
    SCOPED_TRACE(pct);
    model = pv::Model(model.setup());
    SetCalibration(calibrationFor(pct));
    ASSERT_EQ(RunDailyTest(), want) << Joined(history);
    if (std::string(want) == "scr217") {
      EXPECT_EQ(Param("TextBox2"), "11");
      ConfirmAndVent("fnscr217DTFailCnfm");
    } else {
      ConfirmAndVent("fnPup019Cont");
    }
  }
}

TEST_F(ProcDT, LimitsOfTheZeroRegulatorFlowAndLeakageChecks) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, uint16_t, uint16_t>> pins;  // while this screen shows: channel, value
    const char* stopAt;  // the next step's screen: the check passed
    const char* want;
  } cases[] = {
      {"BC 0.50 is zero", {{"scr205", PROC_ADC_BC, 50}}, "scr230", "scr230"},
      {"BC 0.51 is not", {{"scr205", PROC_ADC_BC, 51}}, "scr230", "scr206"},
      {"BP 92.00 is regulated", {{"scr207", PROC_ADC_BP, 9200}}, "scr209", "scr209"},
      {"BP 92.01 is not", {{"scr207", PROC_ADC_BP, 9201}}, "scr209", "scr208"},
      {"375 cim passes", {{"scr209", PROC_ADC_FLOW, 375}}, "scr211", "scr211"},
      {"376 cim fails", {{"scr209", PROC_ADC_FLOW, 376}}, "scr211", "scr210"},
      {"BP falls 1.00", {{"scr211", PROC_ADC_BP, 9000}, {"scr212", PROC_ADC_BP, 8900}}, "scr218", "scr218"},
      {"BP falls 1.01", {{"scr211", PROC_ADC_BP, 9000}, {"scr212", PROC_ADC_BP, 8899}}, "scr218", "scr213"},
      {"BP rises alone", {{"scr211", PROC_ADC_BP, 9000}, {"scr212", PROC_ADC_BP, 9150}}, "scr218", "scr218"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model = pv::Model(model.setup());
    SetCalibration(840);
    each = [&] {
      for (auto& p : pins) p.reset();
      for (const auto& [screen, adc, value] : c.pins)
        if (shown == screen) pins[adc] = Pin{value, 0};
    };
    EXPECT_EQ(RunDailyTest("Yes (Pistons extend)", "Yes", 900000, c.stopAt), c.want) << Joined(history);
    each = nullptr;
    for (auto& p : pins) p.reset();
    if (std::string(c.want) == "scr210") {
      EXPECT_EQ(Param("DTPressValue"), "376");
    }
    ConfirmAndVent("fnscr208DTFailCnfm");
  }
}

TEST_F(ProcDT, DeadPulseValveEndsThePulseTestInsteadOfWaitingForEver) {
  SetCalibration(840);
  model.faults().stuckClosed |= pv::Bit(pv::P2);
  EXPECT_EQ(RunDailyTest(), "scr217") << Joined(history);
  EXPECT_EQ(Param("DTCalcValue"), "0.0000");
  EXPECT_EQ(Param("TextBox2"), "100");
  EXPECT_TRUE(EngineIdle());
}

TEST_F(ProcDT, WithoutACalibrationThePulseTestCannotPass) {
  EXPECT_EQ(RunDailyTest(), "scr217");
  EXPECT_EQ(Param("TextBox2"), "100");
  EXPECT_EQ(Param("MFCalcValue"), "0.0000");
}

TEST_F(ProcDT, QuitAndSelectionErrorLeaveNoDailyTestBehind) {
  SetCalibration(840);
  ShowByName("scr001MainMenu");
  Press("scr199", "", "Daily Test", "screen");
  Press("fnscr199DTSetup", "", "Continue");
  Press("fnpup017Continue", "", "Continue");
  ASSERT_TRUE(RunUntilScreen("scr200", 3000));
  Press("fnscr200DTPistonChkExt", "", "Yes (Pistons extend)");
  Press("fnscr202DTPistonChkRetrt", "", "Yes");
  // An unticked box: the pop-up returns to the set-up screen.
  auto boxes = DTBoxes();
  boxes[1].second = false;
  Press("fnscr204DTSetup2", Boxes(boxes), "Continue");
  ASSERT_EQ(shown, "pup001");
  Press("fnpup001Continue", "", "Continue");
  ASSERT_EQ(shown, "scr204");
  Press("fnscr204DTSetup2", Boxes(DTBoxes()), "Continue");
  ASSERT_TRUE(RunUntilScreen("scr230", 20000));
  Press("fnScr230DTGenInspecIns", "", "Continue");
  Run(5000);
  PressHeader("fnscr208DTFailCnfm");
  EXPECT_EQ(shown, "pup011");
  EXPECT_EQ(Valves(), 0u);
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
  EXPECT_FALSE(bDT_Flag);
  // The shared pop-up no longer leads back into the daily test.
  ShowByName("pup001");
  Press("fnpup001Continue", "", "Continue");
  EXPECT_NE(shown, "scr204");
}

TEST(DTKnobs, ControlChannelSetsEachKnobAndRefusesUnknownOnes) {
  pv::Session session;
  EXPECT_EQ(pv::ExecuteCommand(session, "set hose_assembly 1").reply.rfind("OK", 0), 0u);
  EXPECT_TRUE(session.model.setup().hoseAssembly);
  EXPECT_EQ(pv::ExecuteCommand(session, "fault dt drain").reply.rfind("OK", 0), 0u);
  EXPECT_TRUE(session.model.faults().stuckClosed & pv::Bit(pv::BCE));
  EXPECT_EQ(pv::ExecuteCommand(session, "fault dt nonsense").reply.rfind("ERR", 0), 0u);
  EXPECT_EQ(pv::ExecuteCommand(session, "fault dt").reply.rfind("ERR", 0), 0u);
  EXPECT_EQ(pv::ExecuteCommand(session, "fault clear").reply.rfind("OK", 0), 0u);
  EXPECT_FALSE(session.model.faults().stuckClosed & pv::Bit(pv::BCE));
  for (const pv::DailyTestKnob& k : pv::DailyTestKnobs())
    EXPECT_EQ(pv::ExecuteCommand(session, std::string("fault dt ") + k.name).reply.rfind("OK", 0), 0u) << k.name;
}

// ---- pulse-mass formulas ----

TEST(MFFormula, DensityPulseMassAndIntervalByTable) {
  EXPECT_NEAR(calculate_internal_density(14.75, 70), 4.3496e-5, 1e-9);
  struct Row {
    uint64_t t100, patm100, bp1, bp2;
    uint16_t pulses;
    uint64_t stdz, interval;
  } rows[] = {
      {7500, 1475, 7950, 8050, 12, 1179, 903},
      {7500, 1475, 7900, 8030, 10, 1840, 1410},
      // The standardised mass does not depend on the temperature.
      {3200, 1475, 7950, 8050, 12, 1179, 903},
      {7500, 1475, 7950, 8050, 1, 14154, 10847},
      // No rise, a fall and no pulses: a failed pass, never a negative or infinite value.
      {7500, 1475, 8000, 8000, 10, 0, 0},
      {7500, 1475, 8050, 7950, 10, 0, 0},
      {7500, 1475, 7950, 8050, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.bp1) + "->" + std::to_string(r.bp2) + " n=" + std::to_string(r.pulses));
    const MF_CalcRecord c = MF_CalculateCalibration(r.t100, r.patm100, r.bp1, r.bp2, r.pulses);
    EXPECT_EQ(c.dwFlowValueStdz, r.stdz);
    EXPECT_EQ(c.dwPulseInterval, r.interval);
    EXPECT_EQ(c.bValid, r.stdz != 0);
    EXPECT_EQ(MF_CalculateStdzPulseMass(r.t100, r.patm100, r.bp1, r.bp2, r.pulses), r.stdz);
  }
}

}  // namespace
}  // namespace proctest

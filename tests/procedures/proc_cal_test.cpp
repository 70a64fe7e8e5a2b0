// Calibration from the operator interface: the transducer, supply and flow-meter dialogues on
// the simulated head, the save question and its revert, refused entries, and the monitor branch.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

#include "procedures/cal/cal_internal.h"
#include "pneusim/rates.h"
#include "procedures/rig.h"
#include "records/records.h"
#include "support/test_root.h"

namespace proctest {
namespace {

using pneusim::Bit;
using pneusim::Vol;
namespace pv = pneusim;

std::vector<uint8_t> XdcrImage(const LibConfig& c, uint16_t adc) {
  std::vector<uint8_t> b(TransducerCal::kBytes);
  LIBCFG_EncodeTransducer(c.sTransducer[adc], b.data());
  return b;
}
std::vector<uint8_t> FlowImage(const LibConfig& c) {
  std::vector<uint8_t> b(FlowMeterCal::kBytes);
  LIBCFG_EncodeFlowMeter(c.sFlowMeter, b.data());
  return b;
}
LibConfig Active() {
  LibConfig c;
  ZANTHLIB_GetConfig(&c);
  return c;
}

class ProcCal : public ProcRig {
 public:
  void SetUp() override {
    ProcRig::SetUp();
    model.setup().connection = pv::Connection::Plate;
    model.setup().bcTubing = true;
    // A stored file to start from, as on a device.
    LibConfig c = Active();
    ASSERT_EQ(LIBCFG_WriteBlock(c, 1), 0);
  }
  void TearDown() override {
    CAL_ClearGraphs();
    ProcRig::TearDown();
  }

  // A menu press as the client sends it: the menu button alone.
  const UIScreen* PressMenu(const std::string& opname, int id, const std::string& text) {
    EXPECT_NE(rendered.find("\"" + opname + "\""), std::string::npos) << opname << " is not offered by " << shown;
    return Send("\"menuBtnSelected\":{\"id\":\"" + std::to_string(id) + "\",\"text\":\"" + text +
                    "\",\"optype\":\"function\",\"opname\":\"" + opname + "\"}",
                opname);
  }
  // A form with one numeric (not text) value.
  const UIScreen* SubmitNumber(const std::string& opname, const std::string& number) {
    return Send("\"actionBtnSelected\":{\"id\":\"0\",\"text\":\"Continue\",\"optype\":\"function\",\"opname\":\"" +
                    opname + "\"},\"formValues\":[{\"id\":0,\"type\":\"input\",\"label\":\"f\",\"value\":" + number +
                    "}]",
                opname);
  }
  const UIScreen* Send(const std::string& body, const std::string& opname) {
    const std::string msg = "{\"commandSeqNum\":" + std::to_string(++seq_) + ",\"template\":{\"name\":\"" +
                            shownKind + "\"," + body + "}}";
    JSONControls* parsed = JSONParse_ParseControls(msg.c_str(), 0);
    EXPECT_NE(parsed, nullptr) << msg;
    if (!parsed) return nullptr;
    DPARM* dyn = nullptr;
    const UIScreen* s = UIFunction_Find(parsed, opname.c_str(), &dyn);
    Show(s, dyn);
    return s;
  }

  // Master gauge on the head's BP manifold, as the operator reads it.
  std::string Gauge(Vol v) {
    char t[16];
    std::snprintf(t, sizeof t, "%.2f", model.psig(v));
    return t;
  }

  // The transducer dialogue from the menu to the save question ("pup009").
  void TransducersToSaveQuestion(const std::string& expect = "pup009") {
    ShowByName("scr143");
    PressMenu("fnScr143", 0, "Calibrate Sensors");
    ASSERT_EQ(shown, "scr144");
    PressMenu("fnScr144CalType", 0, "Transducers");
    ASSERT_EQ(shown, "scr145");
    EXPECT_EQ(wCalType, 1u);
    Press("fnScr145XCal0psiPrep", "", "Continue");
    ASSERT_EQ(shown, "scr146");
    EXPECT_EQ(Valves(), 0x3Eu);
    Run(3000);
    Press("fnScr146XCal0psi", "", "Continue");
    ASSERT_EQ(shown, "scr147");
    PressMenu("fnScr147XCal0psiConfirm", 0, "ACCEPT");
    ASSERT_EQ(shown, "scr148");
    EXPECT_EQ(Valves(), 0x325u);
    Run(20000);
    Press("fnScr148XCal90psi", Forms({{0, Gauge(Vol::BPH)}}), "Continue");
    ASSERT_EQ(shown, "scr149");
    PressMenu("fnScr149XCal90psiCnfm", 0, "Accept");
    ASSERT_EQ(shown, expect);
    if (expect == "pup009") {
      EXPECT_EQ(Param("TextBox1"), "fnPup009XCalSave");
    }
  }

  // True reading of a transducer (psi) against what the controller converts.
  double Error(uint16_t adc) {
    return TRANSDUCER_Pressure(adc, nullptr) / 100.0 - (model.transducerPsig(adc) - model.faults().xdOffsetPsi[adc]);
  }

  uint64_t seq_ = 100000;
  testsupport::TempRoot root;
};

// ---- Transducers ----

TEST_F(ProcCal, TransducerCalibrationCorrectsOffsetsAndIsStoredInTheFile) {
  model.faults().xdOffsetPsi[PROC_ADC_BP] = 1.5;
  model.faults().xdOffsetPsi[PROC_ADC_AUX] = -0.8;
  model.faults().xdOffsetPsi[PROC_ADC_BCDWN] = 0.6;
  Run(2000);
  // Before: the controller reads the offsets.
  model.chargeAll(0);
  Run(200);
  EXPECT_GT(std::fabs(Error(PROC_ADC_BP)), 1.0);
  TransducersToSaveQuestion();
  Press("fnPup009XCalSave", "", "Yes");
  ASSERT_EQ(shown, "scr154");
  EXPECT_NE(rendered.find("Calibration data has been saved successfully!"), std::string::npos);
  EXPECT_EQ(Param("TextBox1"), "fnScr154XCalVenting");
  // Every brake transducer now reads the gauge (here at the reference).
  Run(100);
  const uint16_t kBrake[] = {PROC_ADC_BC, PROC_ADC_BP, PROC_ADC_AUX, PROC_ADC_EM, PROC_ADC_BCDWN};
  for (uint16_t adc : kBrake) {
    SCOPED_TRACE(adc);
    EXPECT_GT(model.transducerPsig(adc), 85.0);
    EXPECT_NEAR(Error(adc), 0.0, 0.1);
  }
  const LibConfig active = Active();
  EXPECT_EQ(active.wPendingChanges, 0);
  // The file holds the new records.
  ZANTHCFG_ResetForTest();
  ASSERT_EQ(ZANTHCFG_LoadConfig(0), 0);
  LibConfig stored;
  ASSERT_EQ(LIBCFG_ReadBlock(stored), 0);
  for (uint16_t adc = 0; adc < 5; ++adc) EXPECT_EQ(XdcrImage(stored, adc), XdcrImage(active, adc)) << adc;
  EXPECT_EQ(stored.sTransducer[PROC_ADC_BP].CalState, CAL_STATE_GOOD);
  // Continue vents through the blanking-plate venting and ends on the calibration menu.
  Press("fnScr154XCalVenting", "", "Continue");
  ASSERT_EQ(shown, "pup011");
  Press("fnPup011VSBlkgPlt", "", "Continue");
  ASSERT_TRUE(RunUntilScreen("scr143", 200000)) << Joined(history);
  EXPECT_EQ(wCalType, 0u);
  EXPECT_LT(model.psig(Vol::BPH), 0.5);
  // And at 0 psi after the venting.
  model.chargeAll(0);
  Run(100);
  for (uint16_t adc : kBrake) EXPECT_NEAR(Error(adc), 0.0, 0.1) << adc;
}

TEST_F(ProcCal, NoRevertsOnlyTheCalibrationsOwnRecord) {
  model.faults().xdOffsetPsi[PROC_ADC_BP] = 1.5;
  // An unsaved flow-meter change and a daily-test pass stand before the calibration.
  ASSERT_EQ(FLOWMETER_ResetCalToDefault_DiagnosticUseOnly(), 0);
  const LibConfig before = Active();
  ASSERT_EQ(before.wPendingChanges, 1);
  TransducersToSaveQuestion();
  const uint64_t dailyTest = ZANTHLIB_SetDailyTestUTC();
  EXPECT_NE(XdcrImage(Active(), PROC_ADC_BP), XdcrImage(before, PROC_ADC_BP));
  Press("fnPup009XCalSave", "", "No");
  EXPECT_EQ(shown, "pup011");
  const LibConfig after = Active();
  for (uint16_t adc = 0; adc < ZANTHLIB_NUM_XDCR; ++adc) EXPECT_EQ(XdcrImage(after, adc), XdcrImage(before, adc));
  EXPECT_EQ(FlowImage(after), FlowImage(before));
  EXPECT_EQ(after.wPendingChanges, 1);
  EXPECT_EQ(after.dwDailyTestUTC, dailyTest);
  EXPECT_EQ(after.dwCalibrateUTC, before.dwCalibrateUTC);
  EXPECT_GT(std::fabs(Error(PROC_ADC_BP)), 1.0);
}

TEST_F(ProcCal, NoWithNothingElsePendingLeavesTheActiveRecordByteIdentical) {
  const LibConfig before = Active();
  TransducersToSaveQuestion();
  Press("fnPup009XCalSave", "", "No");
  EXPECT_EQ(shown, "pup011");
  std::vector<uint8_t> a(LIBCFG_SIZE), b(LIBCFG_SIZE);
  LIBCFG_Encode(before, a.data());
  LIBCFG_Encode(Active(), b.data());
  EXPECT_EQ(a, b);
  // An answer that is neither asks again.
  TransducersToSaveQuestion();
  Press("fnPup009XCalSave", "", "Maybe");
  EXPECT_EQ(shown, "pup009");
}

TEST_F(ProcCal, FailedSaveIsNeverShownAsSuccessAndCanBeRetried) {
  TransducersToSaveQuestion();
  const std::string dir = root.Real("/opt/QMB/Config");
  const std::string aside = dir + ".aside";
  ASSERT_EQ(::rename(dir.c_str(), aside.c_str()), 0);
  root.WriteFile("/opt/QMB/Config", "not a directory");
  Press("fnPup009XCalSave", "", "Yes");
  EXPECT_EQ(shown, "pup009a");
  EXPECT_EQ(rendered.find("saved successfully"), std::string::npos);
  EXPECT_NE(Param("CalSaveError"), "0");
  EXPECT_EQ(Param("TextBox1"), "fnPup009XCalSave");
  EXPECT_EQ(Active().wPendingChanges, 1);
  // The file is back: Yes on the failure pop-up saves.
  std::filesystem::remove(dir);
  ASSERT_EQ(::rename(aside.c_str(), dir.c_str()), 0);
  Press("fnPup009XCalSave", "", "Yes");
  EXPECT_EQ(shown, "scr154");
  ZANTHCFG_ResetForTest();
  ASSERT_EQ(ZANTHCFG_LoadConfig(0), 0);
  LibConfig stored;
  ASSERT_EQ(LIBCFG_ReadBlock(stored), 0);
  EXPECT_EQ(XdcrImage(stored, PROC_ADC_BP), XdcrImage(Active(), PROC_ADC_BP));
}

TEST_F(ProcCal, FailedGroupEndsTheRunAndChangesNothing) {
  // Without the tubing the BCdwn port reads 0 at both points: its second point is refused.
  model.setup().bcTubing = false;
  const LibConfig before = Active();
  ShowByName("scr145");
  Press("fnScr145XCal0psiPrep", "", "Continue");
  Run(2000);
  Press("fnScr146XCal0psi", "", "Continue");
  PressMenu("fnScr147XCal0psiConfirm", 0, "ACCEPT");
  Run(20000);
  Press("fnScr148XCal90psi", Forms({{0, Gauge(Vol::BPH)}}), "Continue");
  PressMenu("fnScr149XCal90psiCnfm", 0, "Accept");
  EXPECT_EQ(shown, "pup011");
  for (uint16_t adc = 0; adc < ZANTHLIB_NUM_XDCR; ++adc) EXPECT_EQ(XdcrImage(Active(), adc), XdcrImage(before, adc));
  // The run is over: another thread can start and end one.
  uint16_t st = 1;
  std::thread([&] {
    st = TRANSDUCER_InitCalibration(0);
    if (st == 0) st = TRANSDUCER_FinalizeCalibration(0);
  }).join();
  EXPECT_EQ(st, 0);
  // A replayed Accept without new points is refused.
  ShowByName("scr149");
  PressMenu("fnScr149XCal90psiCnfm", 0, "Accept");
  EXPECT_EQ(shown, "scr145");
}

TEST_F(ProcCal, DialogueAnswersAndQuits) {
  ShowByName("scr147");
  PressMenu("fnScr147XCal0psiConfirm", 1, "REPEAT");
  EXPECT_EQ(shown, "scr145");
  ShowByName("scr149");
  PressMenu("fnScr149XCal90psiCnfm", 1, "Repeat");
  EXPECT_EQ(shown, "scr148");
  ShowByName("scr149");
  PressMenu("fnScr149XCal90psiCnfm", 2, "Other");
  EXPECT_EQ(shown, "scr149");
  // Quit after valves moved: all closed, the venting pop-up.
  ShowByName("scr145");
  Press("fnScr145XCal0psiPrep", "", "Continue");
  Press("fnScr146XCal0psi", "", "Continue");
  PressMenu("fnScr147XCal0psiConfirm", 0, "ACCEPT");
  ASSERT_EQ(shown, "scr148");
  PressHeader("fnScr148XCal90psiQuit");
  EXPECT_EQ(shown, "pup011");
  EXPECT_EQ(Valves(), 0u);
  // Quit before anything moved clears the selectors.
  ShowByName("scr144");
  PressMenu("fnScr144CalType", 0, "Transducers");
  PressHeader("fnXCal0psiPrepQuit");
  EXPECT_EQ(shown, "scr143");
  EXPECT_EQ(wCalType, 0u);
  EXPECT_EQ(iCalVerifyMode, -1);
  EXPECT_EQ(iCalMonitorMode, -1);
  // An unknown type leaves the menu.
  ShowByName("scr144");
  PressMenu("fnScr144CalType", 9, "Nothing");
  EXPECT_EQ(shown, "scr144");
  EXPECT_EQ(wCalType, 0u);
}

// Each calibration run leaves one record: its points, the calibration's verdict and how it
// ended (saved, not saved, failed).
TEST_F(ProcCal, CalibrationRunsLeaveTheirRecords) {
  ASSERT_TRUE(RESULTS_StartForTest(root.path() + "/results"));
  TransducersToSaveQuestion();
  Press("fnPup009XCalSave", "", "Yes");
  ASSERT_EQ(shown, "scr154");
  TransducersToSaveQuestion();
  Press("fnPup009XCalSave", "", "No");
  model.setup().bcTubing = false;  // BCdwn refused
  TransducersToSaveQuestion("pup011");
  RESULTS_Flush();
  std::vector<RESULTS_Record> all = RESULTS_ReadAllForTest();
  RESULTS_StopForTest();
  ASSERT_EQ(all.size(), 3u);
  std::sort(all.begin(), all.end(), [](const RESULTS_Record& a, const RESULTS_Record& b) { return a.id < b.id; });
  for (const RESULTS_Record& r : all) {
    EXPECT_EQ(r.strKind, "calibration");
    EXPECT_EQ(r.strTitle, "Transducer Calibration");
    ASSERT_EQ(r.steps.size(), 3u);
    EXPECT_EQ(r.steps[0].strName, "Zero point (0 psi)");
    EXPECT_NE(r.steps[1].strValuesJson.find("\"Reference\""), std::string::npos) << r.steps[1].strValuesJson;
    EXPECT_EQ(r.steps[2].strName, "Calibration");
  }
  EXPECT_EQ(all[0].strOutcome, "passed");
  EXPECT_EQ(all[1].strOutcome, "quit");
  EXPECT_EQ(all[1].strOutcomeText, "Calibration data not saved");
  EXPECT_EQ(all[2].strOutcome, "failed");
  EXPECT_EQ(all[2].steps[2].strVerdict, "fail");
  EXPECT_NE(all[2].strOutcomeText.find("BCdwn"), std::string::npos) << all[2].strOutcomeText;
}

// ---- Refused entries ----

struct Entry {
  const char* value;
  bool number;  // sent as a JSON number instead of text
  bool taken;
};

TEST_F(ProcCal, ReferenceEntriesAreCheckedBeforeAnyConversion) {
  const Entry transducer[] = {
      {"90.49", false, false}, {"91.01", false, false}, {"90.50", false, true},   {"91.00", false, true},
      {"90.75", true, true},   {"90.495", false, false}, {"-90.75", false, false}, {"-90.75", true, false},
      {"1e9", false, false},   {"1e300", true, false},   {"nan", false, false},    {"inf", false, false},
      {"abc", false, false},   {"", false, false},       {"0x5A", false, false},   {"90.75abc", false, false},
      {"99999999999999999999", false, false},           {"90..5", false, false},  {" 90.6 ", false, true},
  };
  for (const Entry& e : transducer) {
    SCOPED_TRACE(e.value);
    ShowByName("scr148");
    APARM_SetParam_String(SCT_List(), "CalEntryError", "", 0);
    if (e.number)
      SubmitNumber("fnScr148XCal90psi", e.value);
    else
      Press("fnScr148XCal90psi", Forms({{0, e.value}}), "Continue");
    if (e.taken) {
      EXPECT_EQ(shown, "scr149");
      EXPECT_EQ(Param("CalEntryError"), "");
      EXPECT_NEAR(std::atof(Dyn(5).c_str()), std::atof(e.value), 0.005);
    } else {
      EXPECT_EQ(shown, "scr148");
      EXPECT_NE(Param("CalEntryError").find("refused"), std::string::npos) << Param("CalEntryError");
    }
  }
  // No entry at all.
  ShowByName("scr148");
  Press("fnScr148XCal90psi", "", "Continue");
  EXPECT_EQ(shown, "scr148");
  EXPECT_NE(Param("CalEntryError"), "");

  const Entry supply[] = {{"99.99", false, false}, {"100.00", false, true}, {"125.00", false, true},
                          {"125.01", false, false}, {"-110", false, false}, {"110", true, true}};
  for (const Entry& e : supply) {
    SCOPED_TRACE(e.value);
    ShowByName("scr159");
    if (e.number)
      SubmitNumber("fnScr159SCalMaxpsi", e.value);
    else
      Press("fnScr159SCalMaxpsi", Forms({{0, e.value}}), "Submit");
    EXPECT_EQ(shown, e.taken ? "scr160" : "scr158");
  }
}

// ---- Supply ----

TEST_F(ProcCal, SupplyCalibrationCorrectsItsOffsetAndContinuesToVenting) {
  model.faults().xdOffsetPsi[5] = 2.0;
  ShowByName("scr144");
  PressMenu("fnScr144CalType", 4, "Supply");
  ASSERT_EQ(shown, "scr156");
  EXPECT_EQ(wCalType, 5u);
  Press("fnScr156SCal0psiPrep", "", "Continue");
  ASSERT_EQ(shown, "scr157");
  // The operator shuts the shop supply off and bleeds it.
  model.setup().supplyOn = false;
  model.setPsig(Vol::SUP, 0);
  Run(1000);
  Press("fnScr157SCal0psi", "", "Continue");
  ASSERT_EQ(shown, "scr158");
  PressMenu("fnScr158SCal0psiConfirm", 1, "REPEAT");
  ASSERT_EQ(shown, "scr157");
  Press("fnScr157SCal0psi", "", "Continue");
  PressMenu("fnScr158SCal0psiConfirm", 0, "ACCEPT");
  ASSERT_EQ(shown, "scr159");
  model.setup().supplyOn = true;
  model.setup().supplyPsi = 115.0;
  Run(5000);
  Press("fnScr159SCalMaxpsi", Forms({{0, Gauge(Vol::SUP)}}), "Submit");
  ASSERT_EQ(shown, "scr160");
  PressMenu("fnScr160SCalMaxpsiConfirm", 0, "Accept");
  ASSERT_EQ(shown, "pup009");
  EXPECT_EQ(Param("TextBox1"), "fnPup009SCalSave");
  Press("fnPup009SCalSave", "", "Yes");
  ASSERT_EQ(shown, "scr154");
  EXPECT_EQ(Param("TextBox1"), "fnScr154SCalVenting");
  Run(100);
  EXPECT_NEAR(Error(5), 0.0, 0.1);
  // The venting function of the supply exists and leads to the venting pop-up.
  Press("fnScr154SCalVenting", "", "Continue");
  EXPECT_EQ(shown, "pup011");
}

TEST_F(ProcCal, SupplyNoGoesBackToTheMenuWithItsRecordRestored) {
  const LibConfig before = Active();
  ShowByName("scr157");
  model.setup().supplyOn = false;
  model.setPsig(Vol::SUP, 0);
  Run(500);
  Press("fnScr157SCal0psi", "", "Continue");
  PressMenu("fnScr158SCal0psiConfirm", 0, "ACCEPT");
  model.setup().supplyOn = true;
  Run(5000);
  Press("fnScr159SCalMaxpsi", Forms({{0, "110.00"}}), "Submit");
  PressMenu("fnScr160SCalMaxpsiConfirm", 0, "Accept");
  ASSERT_EQ(shown, "pup009");
  Press("fnPup009SCalSave", "", "No");
  EXPECT_EQ(shown, "scr143");
  EXPECT_EQ(XdcrImage(Active(), 5), XdcrImage(before, 5));
  EXPECT_EQ(Active().wPendingChanges, 0);
}

TEST_F(ProcCal, FailedSupplyCalibrationStaysForAnotherAttemptAndEndsTheRun) {
  // The operator forgot to bleed the supply: both points read the same count.
  const LibConfig before = Active();
  ShowByName("scr157");
  Run(500);
  Press("fnScr157SCal0psi", "", "Continue");
  PressMenu("fnScr158SCal0psiConfirm", 0, "ACCEPT");
  Press("fnScr159SCalMaxpsi", Forms({{0, "110.00"}}), "Submit");
  ASSERT_EQ(shown, "scr160");
  PressMenu("fnScr160SCalMaxpsiConfirm", 0, "Accept");
  EXPECT_EQ(shown, "scr160");
  EXPECT_EQ(XdcrImage(Active(), 5), XdcrImage(before, 5));
  uint16_t st = 1;
  std::thread([&] {
    st = TRANSDUCER_InitCalibration(5);
    if (st == 0) TRANSDUCER_FinalizeCalibration(5);
  }).join();
  EXPECT_EQ(st, 0);
  PressHeader("fnSCalQuit");
  EXPECT_EQ(shown, "scr143");
  EXPECT_EQ(wCalType, 0u);
}

// ---- Flow meter ----

class ProcCalFlow : public ProcCal {
 public:
  // Charge, then the first point screen.
  void ChargeToFirstPoint() {
    ShowByName("scr150");
    Press("fnScr150FCalPrep", "", "Continue");
    ASSERT_EQ(shown, "scr151");
    EXPECT_EQ(Valves(), 0x4180u);
    // F opens only once BP has reached 50 psi; the charge lasts 90 s whatever the pressure.
    bool fBefore50 = false;
    each = [&] {
      if ((Valves() & Bit(pv::F)) && TRANSDUCER_Pressure(PROC_ADC_BP, nullptr) < 4990) fBefore50 = true;
    };
    ASSERT_TRUE(RunUntilScreen("scr152", 91000));
    each = nullptr;
    EXPECT_FALSE(fBefore50);
    EXPECT_NEAR(elapsedMs, 90000, 300);
    EXPECT_EQ(Valves() & (Bit(pv::P1) | Bit(pv::F)), Bit(pv::F));
  }
  // Sets the needle for point i, samples and answers.
  void Point(int i, double needle, const char* answer = "ACCEPT") {
    ASSERT_EQ(shown, "scr152");
    EXPECT_EQ(Dyn(0), std::to_string(i + 1));
    model.setup().needleCim = needle;
    Run(3000);
    Press("fnScr152FCalPoint", "", "Continue");
    ASSERT_EQ(shown, "scr153");
    PressMenu("fnScr153FCalPointConfirm", 0, answer);
  }
};

constexpr double kTargets[12] = {0, 50, 100, 120, 150, 200, 250, 300, 350, 400, 450, 500};

TEST_F(ProcCalFlow, TwelvePointsCalibrateAndAReplayIsRefused) {
  ChargeToFirstPoint();
  Point(0, kTargets[0], "REPEAT");
  EXPECT_EQ(shown, "scr152");
  for (int i = 0; i < 12; ++i) Point(i, kTargets[i]);
  ASSERT_EQ(shown, "pup009") << Joined(history);
  EXPECT_EQ(Valves() & Bit(pv::F), 0u);
  EXPECT_EQ(Active().sFlowMeter.CalState, CAL_STATE_GOOD);
  const FCalTable table = sFCalTable;
  // A repeated ACCEPT and a replayed point command past the twelfth point change nothing.
  EXPECT_EQ(Send("\"menuBtnSelected\":{\"id\":\"0\",\"text\":\"ACCEPT\",\"optype\":\"function\",\"opname\":"
                 "\"fnScr153FCalPointConfirm\"}",
                 "fnScr153FCalPointConfirm"),
            nullptr);
  EXPECT_EQ(Send("\"actionBtnSelected\":{\"id\":\"0\",\"text\":\"Continue\",\"optype\":\"function\",\"opname\":"
                 "\"fnScr152FCalPoint\"}",
                 "fnScr152FCalPoint"),
            nullptr);
  EXPECT_EQ(std::memcmp(&table, &sFCalTable, sizeof table), 0);
  EXPECT_EQ(sFCalTable.iCalPoint, 11);
  ShowByName("pup009");
  Press("fnPup009FCalSave", "", "Yes");
  EXPECT_EQ(shown, "scr154");
  // Flow now reads the needle within a few cim.
  model.setup().needleCim = 250;
  model.setValves(Bit(pv::P1) | Bit(pv::V4P) | Bit(pv::CBP) | Bit(pv::F));
  Run(3000);
  EXPECT_NEAR(FLOWMETER_Rate(nullptr), model.flowCim(), 5.0);
}

TEST_F(ProcCalFlow, AFallingCountFailsAtFinalisationAndFreesTheRun) {
  const LibConfig before = Active();
  ChargeToFirstPoint();
  for (int i = 0; i < 12; ++i) Point(i, i == 6 ? 100.0 : kTargets[i]);
  EXPECT_EQ(shown, "scr150");
  EXPECT_EQ(FlowImage(Active()), FlowImage(before));
  uint16_t st = 1;
  std::thread([&] {
    st = FLOWMETER_InitCalibration();
    if (st == 0) FLOWMETER_FinalizeCalibration();
  }).join();
  EXPECT_EQ(st, 0);
}

TEST_F(ProcCalFlow, QuitDuringTheChargeStopsIt) {
  ShowByName("scr150");
  Press("fnScr150FCalPrep", "", "Continue");
  Run(5000);
  PressHeader("fnFMCalChrgBPQuit");
  EXPECT_EQ(shown, "pup011");
  EXPECT_EQ(Valves(), 0u);
  Run(100000);
  EXPECT_EQ(shown, "pup011");
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
}

}  // namespace
}  // namespace proctest

// ---- Monitor branch and rate curves ----

namespace proctest {
namespace {

struct Curve {
  std::vector<std::pair<double, double>> pts;
};
Curve ParseCurve(const char* text) {
  Curve c;
  cJSON* doc = cJSON_Parse(text ? text : "");
  EXPECT_NE(doc, nullptr) << (text ? text : "(none)");
  if (!doc) return c;
  cJSON* p = nullptr;
  cJSON_ArrayForEach(p, doc) {
    c.pts.emplace_back(cJSON_GetObjectItem(p, "x")->valuedouble, cJSON_GetObjectItem(p, "y")->valuedouble);
  }
  cJSON_Delete(doc);
  return c;
}

double PolyAt(const double* c, double t) {
  t = std::max(t, 0.0);
  return ((c[0] * t + c[1]) * t + c[2]) * t + c[3];
}

class ProcCalRates : public ProcCal {
 public:
  // Runs rate id from the rate menu to the graph screen.
  void RunRate(int id) {
    ShowByName("scr190");
    PressMenu("fnScr190Cal", id, gChargeDischargeRateBounds[id].menuText);
    ASSERT_EQ(shown, gChargeDischargeRateBounds[id].firstScreen);
    ASSERT_TRUE(RunUntilScreen("scr189", 400000)) << Joined(history);
  }
};

// Each rate through its exhaust set (the charge through P2): the curve made of the engine's
// start records lies inside its envelope, and the three graph texts have the documented form.
TEST_F(ProcCalRates, EveryRateDrawsInsideItsEnvelope) {
  const std::regex kFormat(R"(\[(\{"x":-?\d+\.\d\d,"y":-?\d+\.\d\d\}(,(?=\{)|(?=\])))*\])");
  // The charges start from a vented head; each discharge charges to 90 psi itself.
  for (int id : {0, 5, 1, 2, 3, 4, 6, 7, 8}) {
    const RateBounds& e = gChargeDischargeRateBounds[id];
    SCOPED_TRACE(e.title);
    model.chargeAll(0);
    RunRate(id);
    EXPECT_EQ(iCalVerifyMode, id);
    EXPECT_EQ(Param("SCTTitle"), e.title);
    EXPECT_EQ(UITIMER_ActiveCount(), 0);
    for (int g = 0; g < 3; ++g) EXPECT_TRUE(std::regex_match(UICTRL_Cal_GetGraph(g), kFormat)) << g;
    const Curve a = ParseCurve(UICTRL_Cal_GetGraph(0)), lo = ParseCurve(UICTRL_Cal_GetGraph(1)),
                hi = ParseCurve(UICTRL_Cal_GetGraph(2));
    ASSERT_GT(a.pts.size(), 10u);
    // The sampling ran its whole range: the stop of the 90 psi hold before it left nothing
    // that would end the rate's task early.
    // (the last record is the last restart before the end pressure: within one sample's step).
    constexpr double kEnd[CAL_RATE_COUNT] = {50, 60, 40, 30, 30, 50, 60, 40, 30};
    const double step = std::fabs(a.pts.back().second - a.pts[a.pts.size() - 2].second) + 0.5;
    if (e.bCharge)
      EXPECT_GT(a.pts.back().second, kEnd[id] - step);
    else
      EXPECT_LT(a.pts.back().second, kEnd[id] + step);
    ASSERT_EQ(lo.pts.size(), a.pts.size());
    ASSERT_EQ(hi.pts.size(), a.pts.size());
    EXPECT_EQ(a.pts[0].first, 0.0);
    for (size_t i = 0; i < a.pts.size(); ++i) {
      const double t = a.pts[i].first;
      auto poly = [t](const double* c) { return ((c[0] * t + c[1]) * t + c[2]) * t + c[3]; };
      EXPECT_NEAR(lo.pts[i].second, poly(e.lower), 0.0051);
      EXPECT_NEAR(hi.pts[i].second, poly(e.upper), 0.0051);
      EXPECT_EQ(lo.pts[i].first, t);
      // Inside the envelope within one sampling period (the first record comes one restart
      // after the rate began) and a quarter psi.
      const double lows[] = {poly(e.lower), PolyAt(e.lower, t - 0.1), PolyAt(e.lower, t + 0.1)};
      const double highs[] = {poly(e.upper), PolyAt(e.upper, t - 0.1), PolyAt(e.upper, t + 0.1)};
      EXPECT_GE(a.pts[i].second, *std::min_element(std::begin(lows), std::end(lows)) - 0.25) << "t=" << t;
      EXPECT_LE(a.pts[i].second, *std::max_element(std::begin(highs), std::end(highs)) + 0.25) << "t=" << t;
    }
    // The graph screen carries the three arrays and the axis labels.
    cJSON* doc = cJSON_Parse(rendered.c_str());
    ASSERT_NE(doc, nullptr);
    const cJSON* graph = cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "template"), "body"), "graph");
    ASSERT_NE(graph, nullptr) << rendered.substr(0, 300);
    for (const char* k : {"actual", "lower", "upper"})
      EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(graph, k)), static_cast<int>(a.pts.size())) << k;
    EXPECT_STREQ(cJSON_GetObjectItem(graph, "xAxisLabel")->valuestring, "Time(s)");
    cJSON_Delete(doc);
  }
}

TEST_F(ProcCalRates, TooFastAndTooSlowHeadsLeaveTheEnvelope) {
  struct Case {
    int id;
    double scale;
    bool below;  // the curve falls below the lower bound (else rises above the upper)
  };
  const Case cases[] = {{0, pv::kRateSlow, true}, {0, pv::kRateFast, false}, {1, pv::kRateFast, true},
                        {1, pv::kRateSlow, false}, {4, pv::kRateSlow, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(gChargeDischargeRateBounds[c.id].title) + " x" + std::to_string(c.scale));
    pv::SetRateScale(model.faults(), c.scale);
    model.chargeAll(0);
    RunRate(c.id);
    const Curve a = ParseCurve(UICTRL_Cal_GetGraph(0)), lo = ParseCurve(UICTRL_Cal_GetGraph(1)),
                hi = ParseCurve(UICTRL_Cal_GetGraph(2));
    ASSERT_GT(a.pts.size(), 3u);
    size_t out = 0;
    for (size_t i = 1; i < a.pts.size(); ++i)
      out += c.below ? a.pts[i].second < lo.pts[i].second - 0.5 : a.pts[i].second > hi.pts[i].second + 0.5;
    EXPECT_GT(out, a.pts.size() / 3);
  }
}

// The stabilisation shows the short name and counts down from 4:00; the run shows the title
// with a clock from 0:00; a second verification replaces every graph text.
TEST_F(ProcCalRates, DischargeScreensAndASecondVerificationReplacesTheGraphs) {
  RunRate(1);
  const std::string first = UICTRL_Cal_GetGraph(0);
  model.chargeAll(0);
  ShowByName("scr190");
  const int64_t start = elapsedMs;
  PressMenu("fnScr190Cal", 3, "Discharge Rate #6");
  ASSERT_EQ(shown, "scr231");
  Run(1100);
  EXPECT_EQ(Param("TextBox1"), "6");
  EXPECT_EQ(Param("TimerString"), "3:59");
  EXPECT_NE(rendered.find("(Discharge Rate #6)"), std::string::npos);
  ASSERT_TRUE(RunUntilScreen("scr191", 241000));
  EXPECT_NEAR(elapsedMs - start, 240000, 300);
  EXPECT_EQ(Param("TextBox1"), "Discharge Rate #6 Verification");
  EXPECT_EQ(Param("TimerString"), "0:00");
  EXPECT_NE(rendered.find("Performing Discharge Rate #6 Verification."), std::string::npos);
  ASSERT_TRUE(RunUntilScreen("scr189", 60000));
  EXPECT_NE(first, UICTRL_Cal_GetGraph(0));
  EXPECT_EQ(rendered.find(first), std::string::npos);
  // Continue on the graph vents, then the rate menu again.
  Press("fnScr189Cal", "", "Continue");
  ASSERT_EQ(shown, "pup011");
  Press("fnPup011VSBlkgPlt", "", "Continue");
  ASSERT_TRUE(RunUntilScreen("scr190", 200000)) << Joined(history);
  EXPECT_EQ(iCalVerifyMode, -1);
  EXPECT_LT(model.psig(Vol::BPH), 0.5);
}

// Quit while the head is held at 90 psi ends the hold and the procedure; a quit during the
// sampling leaves no stop request behind for the next verification.
TEST_F(ProcCalRates, QuitVentsAndLeavesNoStaleStopRequest) {
  ShowByName("scr190");
  PressMenu("fnScr190Cal", 1, "Discharge Rate #4");
  Run(120000);
  ASSERT_EQ(shown, "scr231");
  ASSERT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_ACTIVE);
  PressHeader("fnCalQuitVent");
  ASSERT_EQ(shown, "pup011");
  Run(3000);
  EXPECT_EQ(shown, "pup011");  // nothing paints over the pop-up
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
  EXPECT_NE(ENGINE_TaskState(), ENG_TASKSTATE_ACTIVE);
  Press("fnPup011VSBlkgPlt", "", "Continue");
  ASSERT_TRUE(RunUntilScreen("scr190", 200000)) << Joined(history);
  EXPECT_EQ(iCalVerifyMode, -1);
  // Now quit during the sampling itself (its task has no cancel terminator).
  PressMenu("fnScr190Cal", 1, "Discharge Rate #4");
  ASSERT_TRUE(RunUntilScreen("scr191", 242000));
  Run(2000);
  PressHeader("fnCalQuitVent");
  ASSERT_EQ(shown, "pup011");
  Press("fnPup011VSBlkgPlt", "", "Continue");
  ASSERT_TRUE(RunUntilScreen("scr190", 200000)) << Joined(history);
  EXPECT_EQ(ENGINE_UserTermPending(), 0);
  // The next verification samples its whole range.
  RunRate(1);
  const Curve a = ParseCurve(UICTRL_Cal_GetGraph(0));
  ASSERT_GT(a.pts.size(), 100u);
  EXPECT_LT(a.pts.back().second, 60.5);
}

TEST_F(ProcCalRates, RateMenuRefusalsAndItsQuit) {
  ShowByName("scr190");
  PressMenu("fnScr190Cal", 9, "Nothing");
  EXPECT_EQ(shown, "scr190");
  EXPECT_EQ(iCalVerifyMode, -1);
  Press("fnScr190Cal", "", "x");
  EXPECT_EQ(shown, "scr190");
  // Quit on a vented head: straight to the menu.
  PressHeader("fnCalQuit");
  EXPECT_EQ(shown, "scr143");
  // Quit on a charged head: vented first, then the menu.
  model.chargeAll(60);
  Run(200);
  ShowByName("scr190");
  PressHeader("fnCalQuit");
  ASSERT_EQ(shown, "pup011");
  Press("fnPup011VSBlkgPlt", "", "Continue");
  ASSERT_TRUE(RunUntilScreen("scr143", 200000)) << Joined(history);
  EXPECT_LT(model.psig(Vol::BPH), 0.5);
  EXPECT_EQ(iCalMonitorMode, -1);
}

// ---- Monitors ----

TEST_F(ProcCal, TransducerMonitorShowsLiveVoltagesAndReturnVents) {
  ShowByName("scr143");
  PressMenu("fnScr143", 1, "Monitor");
  ASSERT_EQ(shown, "scr161");
  Press("fnScr161Cal", "", "Continue");
  EXPECT_EQ(shown, "scr161");
  Press("fnScr161Cal", Radio("transducer"), "Continue");
  ASSERT_EQ(shown, "scr163");
  EXPECT_EQ(iCalMonitorMode, 0);
  Press("fnScr163", "", "Continue");
  ASSERT_EQ(shown, "scr164");
  EXPECT_EQ(Valves(), 0x40A4u);
  EXPECT_EQ(Param("TextBox1"), "<i>Select Charge or Exhaust</i>");
  const double idle = std::atof(Dyn(0).c_str());
  PressMenu("fnScr164", 0, "Charge");
  EXPECT_EQ(Param("TextBox1"), "Charge");
  EXPECT_EQ(Valves(), 0x40A4u | 0x101u);
  Run(20000);
  EXPECT_EQ(shown, "scr164");
  EXPECT_GT(std::atof(Dyn(0).c_str()), idle + 1.0);  // BP volts follow the charge
  PressMenu("fnScr164", 1, "Exhaust");
  EXPECT_EQ(Valves(), 0x40A4u | 0x84Au);
  Run(20000);
  PressMenu("fnScr164", 0, "Charge");
  Run(20000);
  ASSERT_GT(model.psig(Vol::BPH), 80.0);
  // Return after a charge vents before the menu.
  Send("\"actionBtnSelected\":{\"id\":\"0\",\"text\":\"Return\",\"optype\":\"function\",\"opname\":\"fnScr164\"}",
       "fnScr164");
  ASSERT_EQ(shown, "pup011");
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
  Press("fnPup011VSBlkgPlt", "", "Continue");
  ASSERT_TRUE(RunUntilScreen("scr143", 200000)) << Joined(history);
  EXPECT_LT(model.psig(Vol::BPH), 0.5);
  EXPECT_EQ(iCalMonitorMode, -1);
}

TEST_F(ProcCal, FlowMonitorChargesThenCountsAndContinueVents) {
  ShowByName("scr161");
  Press("fnScr161Cal", Radio("Flow Meter"), "Continue");
  ASSERT_EQ(shown, "scr162");
  EXPECT_EQ(iCalMonitorMode, 2);
  Press("fnScr162", "", "Continue");
  ASSERT_EQ(shown, "scr165");
  EXPECT_EQ(Valves(), 0x4180u);
  EXPECT_EQ(Param("TextBox1"), "<i>Measuring...</i>");
  ASSERT_TRUE(RunUntil([&] { return Valves() & Bit(pv::F); }, 120000));
  EXPECT_GT(TRANSDUCER_Pressure(PROC_ADC_BP, nullptr), 8899);
  EXPECT_EQ(Valves() & Bit(pv::P1), 0u);
  model.setup().needleCim = 200;
  Run(2000);
  const double shownCount = std::atof(Param("TextBox1").c_str());
  EXPECT_GT(shownCount, 100.0);
  EXPECT_NEAR(shownCount, FLOWMETER_RawCount(), 0.05 * FLOWMETER_RawCount());
  Press("fnScr165", "", "Continue");
  ASSERT_EQ(shown, "pup011");
  Press("fnPup011VSBlkgPlt", "", "Continue");
  ASSERT_TRUE(RunUntilScreen("scr143", 200000)) << Joined(history);
}

// ---- Graph texts ----

TEST(CalGraph, PointsBoundsAndSlotCopies) {
  const TimePressurePoint two[] = {{0, 90}, {0.1, 89.954}};
  char* t = TimePressurePoints_ToJSON(two, 2);
  EXPECT_STREQ(t, R"([{"x":0.00,"y":90.00},{"x":0.10,"y":89.95}])");
  std::free(t);
  t = TimePressurePoints_ToJSON(nullptr, 5);
  EXPECT_STREQ(t, "[]");
  std::free(t);
  const double lo[4] = {0, 0, 0.575, 40}, hi[4] = {0, 0, 0.695, 40};
  CalcBoundsResult b = ZANTH_Cal_CalcPressureBounds(two, 2, lo, hi);
  ASSERT_EQ(b.count, 2u);
  EXPECT_DOUBLE_EQ(b.pLower[1].dPressure, 40.0575);
  EXPECT_DOUBLE_EQ(b.pUpper[1].dPressure, 40.0695);
  ZANTH_Cal_DestroyPressureBounds(&b);
  EXPECT_EQ(b.count, 0u);
  CalcBoundsResult none = ZANTH_Cal_CalcPressureBounds(two, 2, lo, nullptr);
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.pLower, nullptr);
  CalcBoundsResult empty = ZANTH_Cal_CalcPressureBounds(nullptr, 0, lo, hi);
  EXPECT_EQ(empty.count, 0u);
  // Slot copies: an index past 2 writes nothing; an empty slot copies ""; a short buffer cuts.
  CAL_ClearGraphs();
  char buf[8] = "ABCDEFG";
  EXPECT_EQ(ZANTH_Cal_GetGraphString(3, buf + 2, buf, sizeof buf), buf + 2);
  EXPECT_STREQ(buf, "ABCDEFG");
  EXPECT_EQ(ZANTH_Cal_GetGraphString(0, buf, buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(ZANTH_Cal_GetGraphString(0, nullptr, buf, sizeof buf), nullptr);
  // No start records: three empty arrays.
  ENGINE_Init();
  CAL_BuildCurves(gChargeDischargeRateBounds[1]);
  for (int g = 0; g < 3; ++g) EXPECT_STREQ(UICTRL_Cal_GetGraph(g), "[]") << g;
  CAL_ClearGraphs();
}
}  // namespace
}  // namespace proctest

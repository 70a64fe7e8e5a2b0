// Calibration from the operator interface: the transducer, supply and flow-meter dialogues on
// the simulated head, the save question and its revert, refused entries, and the monitor branch.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "procedures/cal/cal_internal.h"
#include "procedures/rig.h"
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
  void TransducersToSaveQuestion() {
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
    ASSERT_EQ(shown, "pup009");
    EXPECT_EQ(Param("TextBox1"), "fnPup009XCalSave");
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

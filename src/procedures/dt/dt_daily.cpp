// The daily test: interface pistons, transducer zero, regulator, flow meter, BP and system
// leakage, drain and leakage into the drained lines, a pulsed-flow comparison with the
// maintained-flow calibration and the individual valve checks. A pass records the time.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "engine/engine.h"
#include "engine/task_library.h"
#include "hw/zanthlib.h"
#include "peripherals/iio.h"
#include "procedures/dt/dt.h"
#include "procedures/proc_io.h"
#include "procedures/sct/sct.h"
#include "procedures/vs/vs.h"
#include "records/records.h"
#include "ui/uifunc.h"

// Runs a chain of timed steps. A step procedure is called repeatedly with the time since its last
// call, lets the timer in sSCTCB run, reads pressures, and then starts its successor or ends in a
// failure screen. Button handlers start the chain and carry it on where the operator has to
// answer. Pressures are in hundredths of a psi, and valves keep their state between steps, so a
// step relies on what the one before it left open or closed. Quits and failure confirmations meet
// in ResetAndVent.
uint8_t cDT_ChkB1_Flag = 0, cDT_ChkB2_Flag = 0, cDT_ChkB3_Flag = 0;
// References for later comparison, written by StoreRefs. They outlive a step because the step that
// takes them is not the one that compares with them. The valve checks reuse dwDT_ReadBP for the
// pressure before a pulse.
uint64_t dwDT_ReadBP = 0, dwDT_ReadBC = 0, dwDT_ReadBCEXT = 0, dwDT_ReadAUX = 0, dwDT_ReadEM = 0;
// Pressures at the end of a leakage test, written by StoreEnds. In both sets the BCEXT value comes
// from the BCdwn channel.
uint64_t dwDT_LeakageBP_Press = 0, dwDT_LeakageBC_Press = 0, dwDT_LeakageBCEXT_Press = 0, dwDT_LeakageAUX_Press = 0,
         dwDT_LeakageEM_Press = 0;
// BP before and after the pulses: BP1 is taken at the end of the maintained hold, BP2 when the
// pulses are stopped. Both go into the standardised mass.
uint64_t dwDT_BP1 = 0, dwDT_BP2 = 0;
// Indexed by wDT_FlowCount % 3. The pulse preparation sets the count to 0 and nothing here raises
// it, so a run writes and reads slot 0.
uint64_t dwDT_FlowValueStdz[3] = {};
uint16_t wDT_FlowCount = 0;

// Declared ahead because steps are started from code that stands before their definitions, such as
// a passed check naming the next check's procedure.
const UIScreen* UICTRL_DT_Cont_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_DT_Transducer0Chk_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_DT_SysChrgRegChk_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_DT_FMChokeChk_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_DT_StabilizeBP_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_DT_LeakageTest_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_DT_SysCharge_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_DT_SysLeakageTest_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_DT_DrainBPBCTest_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_DT_LeakageBPBCTest_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_DT_PFTestPrep_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_DT_PFTest_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_DT_IndValChkE2_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_DT_IndValChkE7_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_DT_IndValChkE5_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_DT_IndValChkF_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_DT_IndValChkB3_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);

namespace {

using namespace sctv;
// A single-bit valve mask like those from sctv, so it can be combined with them in one call, as in
// DC | P1.
constexpr uint64_t DC = bit(20);

// Inclusive limit: a reading of 50 still counts as zero, 51 fails.
constexpr uint16_t kZeroMax = 50;           // 0.50 psi
// Inclusive band of 89.00 to 92.00 psi for the regulator check.
constexpr uint16_t kRegMin = 8900, kRegMax = 9200;
constexpr uint16_t kChokeFlowMin = 225, kChokeFlowMax = 375;
constexpr int kLeakFallMax = 100;           // more than 1.00 psi a minute fails
constexpr int kRiseMax = 30;                // more than 0.30 psi fails (BP leakage test)
constexpr int kDrainedRiseMax = 30;         // 0.30 psi or more fails (leakage into BP and BC)
// One count inside the regulator band at both ends: exactly 89.00 or 92.00 psi passes the
// regulator check but not the system charge.
constexpr uint16_t kChargedMin = 8901, kChargedMax = 9199;
constexpr uint16_t kDrainedMax = 50;
// P1 is opened once BP has reached 20.01 psi, and closed again at 79.50 psi, where the engine's
// maintaining list takes over.
constexpr uint16_t kPFOpenP1At = 2001, kPFMaintainAt = 7950;
constexpr uint16_t kValveCheckBP = 8900;
constexpr int kMaxPercent = 10;
// Bounds on waits that would otherwise last for ever on a dead valve.
constexpr uint64_t kPFPrepLimitMs = 180000;
// Compared with a timer that counts up, unlike the other step timers.
constexpr uint64_t kPFPulseLimitMs = 60000;

// The set-up screen was already retried once after an out-of-range charge: the next one fails.
bool sChargeRetried = false;

// The run's test record: a check's row is written when the next begins or when it fails.
bool sRecording = false;
// The check now running. It is empty between RecordBegin and the first RecordNext, which tells
// RecordNext that there is no earlier row to write.
std::string sRecStep;

// Must run before the first Begin of a run, because RecordNext does nothing while sRecording is
// false.
void RecordBegin() {
  RESULTS_Begin(RESULTS_KIND_DAILY, "Daily Test");
  sRecording = true;
  sRecStep.clear();
}

// Reaching a new step is what proves the previous one passed, so that one's row is written here as
// a pass. A repeated name is ignored, so restarting a step under the same name adds no second row.
void RecordNext(const char* step) {
  if (!sRecording || !step || !*step || sRecStep == step) return;
  if (!sRecStep.empty()) SCT_RecordOtherStep(sRecStep.c_str(), true, nullptr);
  sRecStep = step;
}

// Closes the record once; later calls return at the guard. That lets ResetAndVent report a quit
// unconditionally: after a failure or a pass the record is already closed and the result stays. A
// quit writes no row for the unfinished step but still passes its name to RESULTS_Finish.
void RecordEnd(RESULTS_Outcome outcome, const char* failureTitle = "") {
  if (!sRecording) return;
  sRecording = false;
  if (outcome != RESULTS_QUIT) SCT_RecordOtherStep(sRecStep.c_str(), outcome == RESULTS_PASSED, failureTitle);
  RESULTS_Finish(outcome, sRecStep.c_str(), failureTitle);
}

// Every failure screen of the test has "Failure" in its title: it ends the record.
const UIScreen* Show(const char* name) {
  // Besides finding the screen, this has a side effect on the record, so failure screens must be
  // shown through here. After the record has ended the title is no longer looked at.
  const UIScreen* s = SCT_Screen(name);
  if (sRecording && s) {
    char title[160] = {};
    SCT_ScreenTitle(s, title, sizeof title);
    if (std::strstr(title, "Failure")) RecordEnd(RESULTS_FAILED, title);
  }
  return s;
}
void SetText(const char* name, const char* text) { APARM_SetParam_String(SCT_List(), name, text, 0); }

// Starts a timed step. The record moves on first, which marks the previous check as passed, so
// call this only once that check has really succeeded. The detail text serves both as the
// displayed step and as the record's row name.
void Begin(const char* procName, SCT_StepProc proc, uint16_t state, uint64_t timer1Ms, const char* detail,
           SCT_QuitFn quit = UICTRL_DT_Setup2_Quit) {
  RecordNext(detail);
  SCT_SetTestStepInfo(SCT_List(), "", "", "", detail);
  SCT_BeginStep(procName, proc, quit, state, timer1Ms, 0);
  SCT_SetTimerString(timer1Ms);
}

// Ends the running step: its procedure and any engine work; valves stay.
void EndStep() { SCT4P_ResetTest(0, 0); }

// Reloads the timer within a running step. The shown seconds are set to 0xFFFF, which no timer
// here comes near, so the next refresh cannot take the new time for the one already displayed.
void LoadTimer(uint64_t ms) {
  sSCTCB.dwTimer1MS = ms;
  sSCTCB.wShownSeconds = 0xFFFF;
}

// What a step returns while its timer still runs: the same screen, with the remaining time passed
// on for display.
const UIScreen* Waiting(const char* screen) { return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show(screen)); }

// The operator's answer: the pressed button's text begins with "Yes" or "No".
char Answer(const JSONControls* parsed) {
  // A menu button takes precedence over an action button. No input, no text or any other text
  // gives 0, which the callers treat as no answer.
  if (!parsed) return 0;
  const char* t = parsed->bMenuBtn ? parsed->sMenuBtn.szText : parsed->bActionBtn ? parsed->sActionBtn.szText : nullptr;
  if (!t) return 0;
  if (std::strncmp(t, "Yes", 3) == 0) return 'Y';
  if (std::strncmp(t, "No", 2) == 0) return 'N';
  return 0;
}

// One set of readings in hundredths of a psi, so 8950 is 89.50 psi.
struct Five {
  uint16_t bp = 0, bc = 0, bcdwn = 0, aux = 0, em = 0;
};

// Reads the five pressures; false with the first untrusted one named in *bad.
bool ReadFive(Five* r, std::string* bad) {
  struct Ch {
    uint16_t adc;
    uint16_t* out;
    const char* name;
  } chans[] = {{PROC_ADC_BP, &r->bp, "BP"},
               {PROC_ADC_BC, &r->bc, "BC"},
               {PROC_ADC_BCDWN, &r->bcdwn, "BCdwn"},
               {PROC_ADC_AUX, &r->aux, "AUX"},
               {PROC_ADC_EM, &r->em, "EM"}};
  // Stops at the first bad channel, so after a false return the later fields have not been read
  // and the set must not be compared or stored.
  for (const Ch& c : chans) {
    uint16_t st = 0;
    if (!SCT_ReadPressure(c.adc, c.out, &st)) {
      char t[APARM_VALUE_SIZE];
      SCT_InvalidReadingText(t, sizeof t, c.name, st);
      *bad = t;
      return false;
    }
  }
  return true;
}

// Sets the starting point for the next comparison. Where valves are closed at the end of a step,
// it is called again with readings taken after closing, so that the pressure change from closing
// them is not counted as leakage.
void StoreRefs(const Five& r) {
  dwDT_ReadBP = r.bp;
  dwDT_ReadBC = r.bc;
  dwDT_ReadBCEXT = r.bcdwn;
  dwDT_ReadAUX = r.aux;
  dwDT_ReadEM = r.em;
}

void StoreEnds(const Five& r) {
  dwDT_LeakageBP_Press = r.bp;
  dwDT_LeakageBC_Press = r.bc;
  dwDT_LeakageBCEXT_Press = r.bcdwn;
  dwDT_LeakageAUX_Press = r.aux;
  dwDT_LeakageEM_Press = r.em;
}

// A step failed: it ends, its texts are set, its failure screen shows.
const UIScreen* Fail(const char* screen, const char* text1 = nullptr, const char* text2 = nullptr) {
  // Valves are left as they are; they are reset when the operator confirms or quits. A null text
  // leaves its box untouched, while an empty string clears what an earlier step put there.
  EndStep();
  if (text1) SetText("TextBox1", text1);
  if (text2) SetText("TextBox2", text2);
  return Show(screen);
}

// "AUX: 12, BC: 40" from entries, the trailing separator removed.
void AppendEntry(std::string* s, const char* label, long value) {
  // Values are printed as raw hundredths, so "AUX: 12" means 0.12 psi.
  char t[48];
  std::snprintf(t, sizeof t, "%s: %ld, ", label, value);
  *s += t;
}
std::string Trimmed(std::string s) {
  // Removes just one trailing separator; text without one, or an empty string, comes back
  // unchanged.
  if (s.size() >= 2 && s.compare(s.size() - 2, 2, ", ") == 0) s.resize(s.size() - 2);
  return s;
}

// Signed on purpose: a reference of 8990 and a reading of 8995 give -5, which is below any limit.
// Subtracting the unsigned values directly would wrap to a huge number and look like a leak.
long Diff(uint64_t a, uint64_t b) { return static_cast<long>(a) - static_cast<long>(b); }

double TempHundredthsF() {
  const double c = IIO_GetTemp();
  // The standardised mass does not depend on the temperature; an unusable reading takes 75 F.
  if (IIO_GetSensorStatus(IIO_TEMPERATURE) != IIO_OK || !std::isfinite(c) || c < -60 || c > 100) return 7500;
  // Converts to hundredths of a degree Fahrenheit: 25 C gives 77 F and returns 7700.
  return std::round((c * 9.0 / 5.0 + 32.0) * 100.0);
}

// Every way out of the daily test: valves reset, flag and quit function cleared, then venting.
const UIScreen* ResetAndVent() {
  // Has an effect only if the record is still open, that is, when the operator leaves before a
  // failure or a pass.
  RecordEnd(RESULTS_QUIT);
  SCT4P_ResetTest(kAll, 0);
  UITIMER_UnRegisterQuitFunction();
  bDT_Flag = false;
  sChargeRetried = false;
  return Show("pup011");
}

}  // namespace

// ---- A to D: set-up, pistons, check boxes ----

const UIScreen* UICTRL_DT_Setup_Scr199(JSONControls*) {
  // Stays set for the whole test, also after a failure or a pass, until ResetAndVent clears it.
  bDT_Flag = true;
  sChargeRetried = false;
  return Show("pup017");
}

const UIScreen* UICTRL_DT_Continue_Pup017(JSONControls*) {
  EndStep();
  RecordBegin();
  // These valves get one second before the step procedure opens V4P as well and asks about the
  // pistons.
  PROC_OpenValves(BCE | B1 | E3 | E5 | B2 | CBP);
  Begin("DT_Cont", UICTRL_DT_Cont_Proc, 0, 1000, "Piston Check Extend");
  return nullptr;
}

const UIScreen* UICTRL_DT_Cont_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.dwTimer1MS > 0) return nullptr;
  PROC_OpenValves(V4P);
  EndStep();
  sSCTCB.wStepState = 1;
  return Show("scr200");
}

// Yes closes V4P and CBP, so the next question is about the pistons retracting. An unclear answer
// shows the same question again and leaves the valves alone.
const UIScreen* UICTRL_DT_PistonChkExt_Scr200(JSONControls* parsed) {
  switch (Answer(parsed)) {
    case 'Y':
      PROC_CloseValves(V4P | CBP);
      return Show("scr202");
    case 'N':
      return Show("scr201");
    default:
      return Show("scr200");
  }
}

const UIScreen* UICTRL_DT_PistonChkRetrt_Scr202(JSONControls* parsed) {
  switch (Answer(parsed)) {
    case 'Y':
      return Show("scr204");
    case 'N':
      return Show("scr203");
    default:
      return Show("scr202");
  }
}

const UIScreen* UICTRL_DT_Setup2_Scr204(JSONControls* parsed) {
  // Cleared on each submission, so a box ticked in an earlier attempt does not count now.
  cDT_ChkB1_Flag = cDT_ChkB2_Flag = cDT_ChkB3_Flag = 0;
  const int n = parsed ? parsed->wNumCheckBoxes : 0;
  for (int i = 0; i < n && i < JSONPARSE_MAX_CHECKBOXES; ++i) {
    const JSONParse_Button& b = parsed->sCheckBoxes[i];
    std::printf("CheckBox[%d], '%s', %s\n", i, b.szText, b.dwSelected ? "TRUE" : "false");
    if (!b.dwSelected) continue;
    // Boxes are recognised by the first character of their text, not by position, so the screen's
    // labels must keep starting with 1, 2 and 3.
    if (b.szText[0] == '1') cDT_ChkB1_Flag = 1;
    if (b.szText[0] == '2') cDT_ChkB2_Flag = 1;
    if (b.szText[0] == '3') cDT_ChkB3_Flag = 1;
  }
  // Nothing has been switched yet at this point, so the operator can complete the boxes and submit
  // again.
  if (!(cDT_ChkB1_Flag && cDT_ChkB2_Flag && cDT_ChkB3_Flag)) return Show("pup001");
  PROC_CloseValves(B1);
  Begin("DT_Cont", UICTRL_DT_Transducer0Chk_Proc, 0, 10000, "Transducer Zero Check");
  return Show("scr205");
}

// ---- E: transducer zero ----

const UIScreen* UICTRL_DT_Transducer0Chk_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.dwTimer1MS > 0) return Waiting("scr205");
  // State 0 ends the 10 s vent: the valves are closed and one more second passes so the pressures
  // can settle. State 1 then takes the reading that is judged.
  if (sSCTCB.wStepState == 0) {
    PROC_CloseValves(CBP | E3 | E5 | BCE | B1 | B2);
    sSCTCB.wStepState = 1;
    LoadTimer(1000);
    return Show("scr205");
  }
  Five r;
  std::string bad;
  // A transducer that cannot be read has not shown zero.
  if (!ReadFive(&r, &bad)) return Fail("scr206", bad.c_str());
  StoreRefs(r);
  std::string high;
  if (r.bp > kZeroMax) AppendEntry(&high, "BP", r.bp);
  if (r.bc > kZeroMax) AppendEntry(&high, "BC", r.bc);
  if (r.bcdwn > kZeroMax) AppendEntry(&high, "BCdwn", r.bcdwn);
  if (r.aux > kZeroMax) AppendEntry(&high, "AUX", r.aux);
  if (r.em > kZeroMax) AppendEntry(&high, "EMER", r.em);
  if (!high.empty()) return Fail("scr206", Trimmed(high).c_str());
  EndStep();
  // Opened already here, so the system is charging while the inspection instructions are on screen
  // and before the 60 s limit of the regulator check starts.
  PROC_OpenValves(CBP | V4P | P1);
  return Show("scr230");
}

// ---- F: regulator ----

const UIScreen* UICTRL_DT_GenInspecIns_Scr230(JSONControls*) {
  EndStep();
  Begin("DT_Cont", UICTRL_DT_SysChrgRegChk_Proc, 0, 60000, "Sytem Charge and Regulator Check",
        UICTRL_DT_GenInspecIns_Quit);
  SetText("TextBox1", "<h1><b>Charging system to perform regulator check.</b></h1>");
  return Show("scr207");
}

// State 0 waits up to 60 s for BP to enter the band, state 1 requires it to stay there for 20 s.
// BP is read on each call, so an invalid reading fails the check at once, even early in the
// charge.
const UIScreen* UICTRL_DT_SysChrgRegChk_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  uint16_t bp = 0, st = 0;
  if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) {
    char t[APARM_VALUE_SIZE];
    SCT_InvalidReadingText(t, sizeof t, "BP", st);
    return Fail("scr208", t);
  }
  const bool inBand = bp >= kRegMin && bp <= kRegMax;
  char reading[48];
  // Splits hundredths into whole and fraction: 8895 is shown as 88.95.
  std::snprintf(reading, sizeof reading, "BP reading was %u.%02u PSI.", bp / 100, bp % 100);
  if (sSCTCB.wStepState == 0) {
    // Tested before the timeout, so a BP that gets into the band on the very call where the timer
    // runs out still goes on to the hold.
    if (inBand) {
      sSCTCB.wStepState = 1;
      LoadTimer(20000);
      SetText("TextBox1", "<h1><b>Holding BP pressure for 20 seconds.</b></h1>");
      return Show("scr207");
    }
    if (sSCTCB.dwTimer1MS == 0) return Fail("scr208", reading);
    return Waiting("scr207");
  }
  // Tested before the hold timer, so one reading outside the band fails the check, and the last
  // reading at 20 s has to be in it too.
  if (!inBand) return Fail("scr208", reading);
  if (sSCTCB.dwTimer1MS > 0) return Waiting("scr207");
  EndStep();
  // P1 is still open from the charge, so there is a supply while the flow through DC is measured.
  PROC_OpenValves(DC);
  Begin("DT_FMChokeChk", UICTRL_DT_FMChokeChk_Proc, 0, 10000, "Flow Meter Choke Check");
  return Show("scr209");
}

// ---- G: flow meter on the daily-check choke ----

const UIScreen* UICTRL_DT_FMChokeChk_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.dwTimer1MS > 0) return Waiting("scr209");
  uint16_t flow = 0, st = 0;
  // The status is kept because an invalid reading is reported with its code rather than as a flow
  // of 0.
  const bool valid = SCT_ReadFlow(&flow, &st);
  if (valid && flow >= kChokeFlowMin && flow <= kChokeFlowMax) {
    EndStep();
    // Closing both ends the supply, so the BP that is left can stabilise before the leakage test.
    PROC_CloseValves(DC | P1);
    Begin("DT_StabilizeBP", UICTRL_DT_StabilizeBP_Proc, 0, 60000, "Stabilize BP for Leakage Test");
    return Show("scr211");
  }
  std::printf("Close DC, P1 Failure. wFlow = %d\n", flow);
  EndStep();
  // Closed on failure as well, so no flow continues while the failure screen waits. Fail is not
  // used because this screen takes its text from DTPressValue and not from the text boxes.
  PROC_CloseValves(DC | P1);
  char t[32];
  if (valid)
    std::snprintf(t, sizeof t, "%u", flow);
  else
    std::snprintf(t, sizeof t, "invalid (status 0x%04X)", st);
  SetText("DTPressValue", t);
  return Show("scr210");
}

// ---- H, I: stabilise and BP leakage ----

const UIScreen* UICTRL_DT_StabilizeBP_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.dwTimer1MS > 0) return Waiting("scr211");
  Five r;
  std::string bad;
  if (!ReadFive(&r, &bad)) return Fail("scr213", bad.c_str(), "");
  // The references are taken before V4P and CBP open, so a pressure change caused by opening them
  // counts in the leakage result.
  StoreRefs(r);
  EndStep();
  PROC_OpenValves(V4P | CBP);
  Begin("DT_LeakageTest", UICTRL_DT_LeakageTest_Proc, 0, 60000, "Leakage Test");
  return Show("scr212");
}

// The step lasts 60 s, so the plain difference is already the rate per minute. BP may fall by up
// to 1.00 psi while AUX, BC and EM may rise by up to 0.30 psi, since a rise there means pressure
// is getting in from elsewhere. With a reference of 9050 and an end of 8930, the fall is 120 and
// is shown as 1.20.
const UIScreen* UICTRL_DT_LeakageTest_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.dwTimer1MS > 0) return Waiting("scr212");
  Five r;
  std::string bad;
  if (!ReadFive(&r, &bad)) return Fail("scr213", bad.c_str(), "");
  StoreEnds(r);
  const long bpFall = Diff(dwDT_ReadBP, r.bp);
  const long auxRise = Diff(r.aux, dwDT_ReadAUX), bcRise = Diff(r.bc, dwDT_ReadBC), emRise = Diff(r.em, dwDT_ReadEM);
  const bool bpFault = bpFall > kLeakFallMax;
  const bool auxF = auxRise > kRiseMax, bcF = bcRise > kRiseMax, emF = emRise > kRiseMax;
  if (!bpFault && !auxF && !bcF && !emF) {
    PROC_OpenValves(P1 | B1 | B2 | BCC);
    EndStep();
    Begin("DT_SysCharge", UICTRL_DT_SysCharge_Proc, 0, 60000, "System Charge");
    return Show("scr218");
  }
  std::string t1;
  // A rise of AUX also brings up the BP line, but the measured rate is added only when BP itself
  // fell too far.
  if (bpFault || auxF) {
    t1 = "BP leakage exceeded 1 PSI/minute";
    if (bpFault) {
      char t[64];
      std::snprintf(t, sizeof t, "</br>Actual leakage: %ld.%02ld PSI/minute.", bpFall / 100, bpFall % 100);
      t1 += t;
    }
  }
  std::string t2;
  if (auxF || bcF || emF) {
    const char* names[3];
    int n = 0;
    if (auxF) names[n++] = "AUX";
    if (emF) names[n++] = "EMER";
    if (bcF) names[n++] = "BC";
    for (int i = 0; i < n; ++i) {
      // Joins the names for the sentence: three give "AUX, EMER, and BC", two give "AUX, and BC".
      // The values after it follow their own order and carry their own labels.
      if (i > 0) t2 += i == n - 1 ? ", and " : ", ";
      t2 += names[i];
    }
    t2 += " pressure rise was 0.3 PSI/minute or greater.</br>Actual leakage: ";
    std::string vals;
    if (auxF) AppendEntry(&vals, "AUX", auxRise);
    if (bcF) AppendEntry(&vals, "BC", bcRise);
    if (emF) AppendEntry(&vals, "EMER", emRise);
    t2 += Trimmed(vals) + ".";
  }
  // No stale text from an earlier step: a rise of BC or EM alone leaves the first line empty.
  return Fail("scr213", t1.c_str(), t2.c_str());
}

// ---- J, K: system charge and the BC tubing ----

const UIScreen* UICTRL_DT_SysCharge_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.dwTimer1MS > 0) return Waiting("scr218");
  Five r;
  std::string bad;
  if (!ReadFive(&r, &bad)) return Fail("scr220", bad.c_str());
  // Stored before the range check because the pup018 handler shows dwDT_ReadBCEXT after this step
  // has ended.
  StoreRefs(r);
  auto in = [](uint16_t v) { return v >= kChargedMin && v <= kChargedMax; };
  if (!in(r.bcdwn)) {
    EndStep();
    return Show("pup018");
  }
  if (in(r.bp) && in(r.aux) && in(r.bc) && in(r.em)) {
    PROC_CloseValves(P1 | B1 | B2 | BCC);
    // Read again with the supply closed, so the leakage test starts from the sealed pressures.
    // These second readings are not checked against the charge range.
    if (!ReadFive(&r, &bad)) return Fail("scr220", bad.c_str());
    StoreRefs(r);
    EndStep();
    sChargeRetried = false;
    Begin("DT_SysLeakageTest", UICTRL_DT_SysLeakageTest_Proc, 0, 60000, "System Leakage Test");
    return Show("scr221");
  }
  std::string t;
  if (!in(r.aux)) AppendEntry(&t, "AUX", r.aux);
  if (!in(r.bc)) AppendEntry(&t, "BC", r.bc);
  if (!in(r.bp)) AppendEntry(&t, "BP", r.bp);
  if (!in(r.em)) AppendEntry(&t, "EMER", r.em);
  // One more charge after the tubing instructions; a head that still cannot charge fails.
  if (sChargeRetried) return Fail("scr220", Trimmed(t).c_str());
  SetText("TextBox1", Trimmed(t).c_str());
  EndStep();
  return Show("scr219");
}

// Yes accepts the failure and shows the stored BCdwn reading; No leads to the tubing instructions
// and another charge. Without a clear answer no new screen is returned.
const UIScreen* UICTRL_DT_WarnYesNo_Pup018(JSONControls* parsed) {
  switch (Answer(parsed)) {
    case 'Y': {
      char t[32];
      std::snprintf(t, sizeof t, "BCDwn: %ld.", static_cast<long>(dwDT_ReadBCEXT));
      SetText("TextBox1", t);
      return Show("scr220");
    }
    case 'N':
      return Show("scr219");
    default:
      return nullptr;
  }
}

const UIScreen* UICTRL_DT_TubingConnChk_Scr219(JSONControls*) {
  // Opens the same valves as the first charge, whichever way the instructions were reached; ending
  // a step does not change them.
  PROC_OpenValves(P1 | B1 | B2 | BCC);
  EndStep();
  sChargeRetried = true;
  Begin("DT_Cont", UICTRL_DT_SysCharge_Proc, 0, 60000, "System Charge All");
  return Show("scr218");
}

// ---- L, M, N: system leakage, drain, leakage into the drained lines ----

const UIScreen* UICTRL_DT_SysLeakageTest_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.dwTimer1MS > 0) return Waiting("scr221");
  Five r;
  std::string bad;
  if (!ReadFive(&r, &bad)) return Fail("scr222", bad.c_str());
  StoreEnds(r);
  std::string t;
  auto fall = [](uint64_t ref, uint16_t now) { return Diff(ref, now); };
  if (fall(dwDT_ReadAUX, r.aux) > kLeakFallMax) AppendEntry(&t, "AUX", fall(dwDT_ReadAUX, r.aux));
  if (fall(dwDT_ReadBC, r.bc) > kLeakFallMax) AppendEntry(&t, "BC", fall(dwDT_ReadBC, r.bc));
  if (fall(dwDT_ReadBCEXT, r.bcdwn) > kLeakFallMax) AppendEntry(&t, "BCDWN", fall(dwDT_ReadBCEXT, r.bcdwn));
  if (fall(dwDT_ReadBP, r.bp) > kLeakFallMax) AppendEntry(&t, "BP", fall(dwDT_ReadBP, r.bp));
  if (fall(dwDT_ReadEM, r.em) > kLeakFallMax) AppendEntry(&t, "EMER", fall(dwDT_ReadEM, r.em));
  if (!t.empty()) return Fail("scr222", Trimmed(t).c_str());
  // CBP is closed before the exhausts BCE and E3 open for the drain.
  PROC_CloseValves(CBP);
  PROC_OpenValves(BCE | E3);
  StoreRefs(r);
  EndStep();
  Begin("DT_DrainBPBCTest", UICTRL_DT_DrainBPBCTest_Proc, 0, 60000, "Drain BP amd BC Test");
  return Show("scr223");
}

const UIScreen* UICTRL_DT_DrainBPBCTest_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.dwTimer1MS > 0) return Waiting("scr223");
  Five r;
  std::string bad;
  if (!ReadFive(&r, &bad)) return Fail("scr224", bad.c_str());
  // Only BP and BC decide. BCdwn is added to the failure text when it is high but does not cause a
  // failure by itself.
  if (r.bp <= kDrainedMax && r.bc <= kDrainedMax) {
    PROC_CloseValves(BCE | E3);
    // Taken after the exhausts close, so the rise is measured from the sealed state and not from
    // the end of the drain.
    if (!ReadFive(&r, &bad)) return Fail("scr224", bad.c_str());
    StoreRefs(r);
    EndStep();
    Begin("DT_LeakageBPBCTest", UICTRL_DT_LeakageBPBCTest_Proc, 0, 60000, "Leakage BP amd BC Test");
    return Show("scr225");
  }
  std::string t;
  char e[32];
  if (r.bp > kDrainedMax) {
    std::snprintf(e, sizeof e, "BP: %u  ", r.bp);
    t += e;
  }
  if (r.bc > kDrainedMax) {
    std::snprintf(e, sizeof e, "BC: %u  ", r.bc);
    t += e;
  }
  if (r.bcdwn > kDrainedMax) {
    std::snprintf(e, sizeof e, "BCdwn: %u", r.bcdwn);
    t += e;
  }
  return Fail("scr224", t.c_str());
}

// A rise in a drained line means pressure is leaking in. The limit itself fails here, unlike in
// the BP leakage test: from a reference of 12, a reading of 41 passes and 42 fails.
const UIScreen* UICTRL_DT_LeakageBPBCTest_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.dwTimer1MS > 0) return Waiting("scr225");
  Five r;
  std::string bad;
  if (!ReadFive(&r, &bad)) return Fail("scr226", bad.c_str());
  StoreEnds(r);
  std::string t;
  const long bcRise = Diff(r.bc, dwDT_ReadBC), bcdRise = Diff(r.bcdwn, dwDT_ReadBCEXT), bpRise = Diff(r.bp, dwDT_ReadBP);
  if (bcRise >= kDrainedRiseMax) AppendEntry(&t, "BC", bcRise);
  if (bcdRise >= kDrainedRiseMax) AppendEntry(&t, "BCDWN", bcdRise);
  if (bpRise >= kDrainedRiseMax) AppendEntry(&t, "BP", bpRise);
  if (!t.empty()) return Fail("scr226", Trimmed(t).c_str());
  // Opens the drained lines again, as the pulse preparation waits until all five pressures are
  // down before it goes on.
  PROC_OpenValves(BCE | E3 | B1 | B2);
  EndStep();
  Begin("DT_PFTestPrep", UICTRL_DT_PFTestPrep_Proc, 0, 0, "Pulse Flow Test Prep");
  return Show("scr214");
}

// ---- O, P: pulsed flow against the maintained-flow calibration ----

const UIScreen* UICTRL_DT_PFTestPrep_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  // The overall limit covers the states that wait for a pressure. State 4 is left out because its
  // own timer ends it.
  if (sSCTCB.wStepState < 4 && sSCTCB.dwElapsedMS >= kPFPrepLimitMs) {
    uint16_t bp = 0;
    SCT_ReadPressure(PROC_ADC_BP, &bp);
    char t2[64];
    std::snprintf(t2, sizeof t2, "Pressure reading was %u.%02u PSI.", bp / 100, bp % 100);
    return Fail("scr215", "<b>Unable to stabilize BP pressure within the required range (78-81 PSI).</b>", t2);
  }
  switch (sSCTCB.wStepState) {
    case 0: {
      wDT_FlowCount = 0;
      Five r;
      std::string bad;
      if (!ReadFive(&r, &bad)) return Fail("scr215", bad.c_str(), "");
      // Until all five are down to 0.50 psi nothing is closed and this state repeats, bounded by
      // the limit above.
      if (r.bp <= kDrainedMax && r.bc <= kDrainedMax && r.bcdwn <= kDrainedMax && r.aux <= kDrainedMax &&
          r.em <= kDrainedMax) {
        PROC_CloseValves(B1 | B2 | BCE | E3);
        sSCTCB.wStepState = 1;
        LoadTimer(1000);
      }
      return nullptr;
    }
    case 1:
      if (sSCTCB.dwTimer1MS > 0) return nullptr;
      PROC_OpenValves(CBP);
      sSCTCB.wStepState = 2;
      return nullptr;
    case 2:
    case 3: {
      uint16_t bp = 0, st = 0;
      if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) {
        char t[APARM_VALUE_SIZE];
        SCT_InvalidReadingText(t, sizeof t, "BP", st);
        return Fail("scr215", t, "");
      }
      if (sSCTCB.wStepState == 2) {
        // P1 joins in only after BP has come up this far; state 3 then waits for the upper mark
        // with P1 open.
        if (bp >= kPFOpenP1At) {
          PROC_OpenValves(P1);
          sSCTCB.wStepState = 3;
        }
        return nullptr;
      }
      if (bp < kPFMaintainAt) return nullptr;
      std::printf("UICTRL_DT_PFTestPrep_Proc(): ***** Maintaining 79.5PSI. *****\n");
      // P1 is closed before the engine list starts, so the direct charge and the list do not both
      // act on BP.
      PROC_CloseValves(P1);
      SCT_StartEngineList(&sTaskList_Maint79_5BP_New);
      sSCTCB.wStepState = 4;
      LoadTimer(70000);
      return Show("scr214");
    }
    case 4: {
      if (sSCTCB.dwTimer1MS > 0) return Waiting("scr214");
      uint16_t bp = 0, st = 0;
      const bool valid = SCT_ReadPressure(PROC_ADC_BP, &bp, &st);
      // Read while the engine still maintains the pressure, then kept as the starting BP for the
      // mass calculation.
      dwDT_BP1 = bp;
      // Stopped and cleared here, so the pulse list starts on an idle engine and no request
      // to terminate is left for it.
      SCT_StopEngineWork();
      PROC_CloseValves(E8 | P2);
      if (valid && bp >= DT_PF_START_MIN && bp <= DT_PF_START_MAX) {
        sSCTCB.wStepState = 5;
        return nullptr;
      }
      char t2[64];
      std::snprintf(t2, sizeof t2, "Pressure reading was %u.%02u PSI.", bp / 100, bp % 100);
      return Fail("scr215", "<b>Unable to stabilize BP pressure within the required range (78-81 PSI).</b>", t2);
    }
    default:
      // Must come before the pulse list starts: ending the step also ends engine work, so in the
      // other order the new list would be stopped at once.
      EndStep();
      SCT_StartEngineList(&sTaskList_PulseP2_80_5PSI_New);
      SCT_SetTestStepInfo(SCT_List(), "", "", "", "Pulse Flow Test");
      // Begin is not used, since this timer counts up from 0. The record is therefore not moved
      // on, and the pulsed test stays under the preparation's row until the E2 check begins.
      SCT_BeginStep("DT_PFTest", UICTRL_DT_PFTest_Proc, UICTRL_DT_Setup2_Quit, 0, 0, 0);
      sSCTCB.wTimerMode = SCT_TIMER_COUNT_UP;
      SCT_SetTimerString(0);
      return Show("scr216");
  }
}

// State 0 lets the pulses run until BP is high enough or 60 s have passed, then stops them and
// computes the mass. State 1, on the next call, compares it with the calibration.
const UIScreen* UICTRL_DT_PFTest_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.wStepState == 0) {
    uint16_t bp = 0, st = 0;
    if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) {
      char t[APARM_VALUE_SIZE];
      SCT_InvalidReadingText(t, sizeof t, "BP", st);
      return Fail("scr217", nullptr, t);
    }
    // Pulses that never raise BP enough are measured as they are when the time is up.
    if (bp <= DT_PF_END_ABOVE && sSCTCB.dwTimer1MS < kPFPulseLimitMs) return Waiting("scr216");
    dwDT_BP2 = bp;
    // Pulses actually fired: the starts of the pulse task in this list run.
    const uint64_t fired = ENGINE_GetTaskStartCount(0, 0);
    // The start count is read before this, while the list is still the one that fired the pulses.
    SCT_StopEngineWork();
    PROC_CloseValves(P2);
    const double temp100 = TempHundredthsF();
    std::printf("UICTRL_DT_PFTest_Proc(): Temp = %.2f C, Barom = %.2f\n", IIO_GetTemp(), IIO_GetBarom());
    // Capped instead of cast directly, as a count above 65535 would otherwise wrap to a small
    // number and distort the mass.
    const uint16_t pulses = static_cast<uint16_t>(fired > 0xFFFF ? 0xFFFF : fired);
    dwDT_FlowValueStdz[wDT_FlowCount % 3] =
        MF_CalculateStdzPulseMass(static_cast<uint64_t>(temp100), 1475, dwDT_BP1, dwDT_BP2, pulses);
    std::printf("UICTRL_DT_PFTest_Proc(): BP1 = %lu, BP2 = %lu, pulses = %u, stdz = %lu\n",
                static_cast<unsigned long>(dwDT_BP1), static_cast<unsigned long>(dwDT_BP2), pulses,
                static_cast<unsigned long>(dwDT_FlowValueStdz[wDT_FlowCount % 3]));
    sSCTCB.wStepState = 1;
    return nullptr;
  }
  // One measurement is taken; it is compared with the calibration's average of three.
  const uint64_t d = dwDT_FlowValueStdz[wDT_FlowCount % 3];
  MaintFlowCal cal;
  MF_GetCfg(&cal);
  // A calibration that is not in the good state counts as none: the average is taken as 0, which
  // fails the comparison and is shown as 0.0000.
  const uint64_t c = cal.CalState == CAL_STATE_GOOD ? cal.FlowValueStdzAvg : 0;
  // Without a calibration or without a measured rise there is nothing that agrees.
  uint64_t percent = 100;
  // The larger value comes first because the operands are unsigned. The division drops the
  // fraction: with c = 2000, d = 2219 gives 10 and passes, d = 2220 gives 11 and fails.
  if (c != 0 && d != 0) percent = (d > c ? d - c : c - d) * 100 / c;
  if (c != 0 && d != 0 && percent <= kMaxPercent) {
    std::printf("UICTRL_DT_PFTest_Proc(): DT Flow value stdz: %ld\n", static_cast<long>(d));
    // Starts recharging BP for the first valve check, which waits for 89 psi.
    PROC_OpenValves(P1);
    EndStep();
    Begin("DT_IndValChkE2", UICTRL_DT_IndValChkE2_Proc, 0, 0, "Individual Valve Check E2.");
    return Show("scr227");
  }
  char t[48];
  std::snprintf(t, sizeof t, "%.4f", static_cast<double>(c));
  SetText("MFCalcValue", t);
  std::snprintf(t, sizeof t, "%.4f", static_cast<double>(d));
  SetText("DTCalcValue", t);
  std::snprintf(t, sizeof t, "%lu", static_cast<unsigned long>(percent));
  return Fail("scr217", nullptr, t);
}

// ---- Q: individual valves ----
namespace {

// One valve check: hold P1 closed, read "before", pulse, settle, read "after".
struct ValveCheck {
  const char* name;
  uint64_t valve;
  uint64_t pulseMs;
  bool fill;  // a fill valve must raise BP, an exhaust lower it
};

// States: 0 lead-in done -> close P1; 1 settle -> before, open; 2 open -> close; 3 settle -> after.
const UIScreen* RunCheck(const ValveCheck& v, const UIScreen* (*onPass)()) {
  if (sSCTCB.dwTimer1MS > 0) return Waiting("scr227");
  uint16_t bp = 0, st = 0;
  auto read = [&]() -> bool { return SCT_ReadPressure(PROC_ADC_BP, &bp, &st); };
  auto failed = [&]() {
    EndStep();
    SetText("DTValveName", v.name);
    return Show("scr228");
  };
  switch (sSCTCB.wStepState) {
    case 0:
      PROC_CloseValves(P1);
      sSCTCB.wStepState = 1;
      LoadTimer(v.fill ? 0 : 1000);
      return nullptr;
    case 1:
      if (!read()) return failed();
      // Kept outside the function because the reading after the pulse is taken on a later call.
      dwDT_ReadBP = bp;
      std::printf("BP reading before opening %s is %ld\n", v.name, static_cast<long>(bp));
      PROC_OpenValves(v.valve);
      sSCTCB.wStepState = 2;
      LoadTimer(v.pulseMs);
      return nullptr;
    case 2:
      PROC_CloseValves(v.valve);
      sSCTCB.wStepState = 3;
      // Gives BP 200 ms to settle after the valve closes before it is read again.
      LoadTimer(200);
      return nullptr;
    default: {
      if (!read()) return failed();
      std::printf("BP reading after closing %s is %ld, DT_ReadBP = %ld\n", v.name, static_cast<long>(bp),
                  static_cast<long>(dwDT_ReadBP));
      // Any change in the right direction is enough, but no change fails: from 8950 an exhaust
      // passes with 8949 and fails with 8950.
      const bool ok = v.fill ? bp > dwDT_ReadBP : bp < dwDT_ReadBP;
      if (!ok) return failed();
      return onPass();
    }
  }
}

const ValveCheck kE2{"E2", E2, 100, false}, kE7{"E7", E7, 200, false}, kE5{"E5", E5, 100, false},
    kF{"F", F, 5000, true}, kB3{"B3", B3, 100, true};

// Opens P1 again to make up the pressure the last exhaust let out, and allows 5 s for it. Unlike
// the E2 check, this lead-in goes by time alone and does not test BP.
const UIScreen* NextExhaust(SCT_StepProc proc, const char* procName, const char* detail) {
  PROC_OpenValves(P1);
  EndStep();
  Begin(procName, proc, 0, 5000, detail);
  return Show("scr227");
}
const UIScreen* AfterE2() { return NextExhaust(UICTRL_DT_IndValChkE7_Proc, "DT_IndValChkE7", "Individual Valve Check E7."); }
const UIScreen* AfterE7() { return NextExhaust(UICTRL_DT_IndValChkE5_Proc, "DT_IndValChkE5", "Individual Valve Check E5."); }
const UIScreen* AfterE5() {
  // P1 stays closed: the fill checks start from the BP the last exhaust left.
  EndStep();
  // Starts in state 1 with no time to wait, so the first call already takes the reading before the
  // pulse.
  Begin("DT_IndValChkF", UICTRL_DT_IndValChkF_Proc, 1, 0, "Individual Valve Check F.");
  return Show("scr227");
}
const UIScreen* AfterF() {
  EndStep();
  // Also starts in state 1: the BP that F has left is the starting point for B3.
  Begin("DT_IndValChkB3", UICTRL_DT_IndValChkB3_Proc, 1, 0, "Individual Valve Check B3.");
  return Show("scr227");
}
const UIScreen* Passed() {
  // Ends the step but not the test as a whole: the valves and bDT_Flag stay as they are until the
  // operator continues from pup019.
  EndStep();
  // Kept in the configuration file as well, so the pass survives a restart and a discarded
  // calibration.
  ZANTHLIB_SetDailyTestUTC();
  UITIMER_UnRegisterQuitFunction();
  RecordEnd(RESULTS_PASSED);
  return Show("pup019");
}

}  // namespace

const UIScreen* UICTRL_DT_IndValChkE2_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  // The lead-in: BP charged through P1 to 89 psi, then 5 s more.
  if (sSCTCB.wSubState == 0) {
    uint16_t bp = 0, st = 0;
    if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) {
      EndStep();
      SetText("DTValveName", "E2");
      return Show("scr228");
    }
    if (bp < kValveCheckBP) return nullptr;
    sSCTCB.wSubState = 1;
    // The pulsed-flow test ran this timer upwards; here it has to run down to 0, as RunCheck waits
    // for that.
    sSCTCB.wTimerMode = SCT_TIMER_COUNT_DOWN;
    LoadTimer(5000);
    return nullptr;
  }
  return RunCheck(kE2, AfterE2);
}
const UIScreen* UICTRL_DT_IndValChkE7_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  return RunCheck(kE7, AfterE7);
}
const UIScreen* UICTRL_DT_IndValChkE5_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  return RunCheck(kE5, AfterE5);
}
const UIScreen* UICTRL_DT_IndValChkF_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  return RunCheck(kF, AfterF);
}
const UIScreen* UICTRL_DT_IndValChkB3_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  return RunCheck(kB3, Passed);
}

// ---- Failure confirmations, quits and the pass ----

const UIScreen* UICTRL_DT_SysChrgRegInspFail_Scr208(JSONControls*) { return ResetAndVent(); }
const UIScreen* UICTRL_DT_FMChokeChkFail_Scr210(JSONControls*) { return ResetAndVent(); }
const UIScreen* UICTRL_DT_SysChrgFailCnfm_Scr220(JSONControls*) { return ResetAndVent(); }
const UIScreen* UICTRL_DT_SysLeakageFailCnfm_Scr222(JSONControls*) { return ResetAndVent(); }
const UIScreen* UICTRL_DT_DrainBPBCFailCnfm_Scr224(JSONControls*) { return ResetAndVent(); }
const UIScreen* UICTRL_DT_PFTestFailCnfm_Scr217(JSONControls*) { return ResetAndVent(); }
const UIScreen* UICTRL_DT_IndValChkFailCnfm_Scr228(JSONControls*) { return ResetAndVent(); }
// The default quit function of Begin, so it covers any step that does not name another.
const UIScreen* UICTRL_DT_Setup2_Quit(JSONControls*) { return ResetAndVent(); }
const UIScreen* UICTRL_DT_GenInspecIns_Quit(JSONControls*) { return ResetAndVent(); }
// The pass is already recorded by now, so the quit that ResetAndVent reports is ignored and just
// the valves, flags and screen are dealt with.
const UIScreen* UICTRL_DT_PassCont_Pup019(JSONControls*) { return ResetAndVent(); }

// Ties the function names used by the screens to the button handlers above. Step procedures and
// quit functions are missing from the table on purpose: they are handed over when a step begins. A
// handler added for a new screen needs an entry here.
void DT_Bind() {
  static const UIFunctionBinding kBindings[] = {
      {"fnscr199DTSetup", UICTRL_DT_Setup_Scr199},
      {"fnpup017Continue", UICTRL_DT_Continue_Pup017},
      {"fnscr200DTPistonChkExt", UICTRL_DT_PistonChkExt_Scr200},
      {"fnscr202DTPistonChkRetrt", UICTRL_DT_PistonChkRetrt_Scr202},
      {"fnscr204DTSetup2", UICTRL_DT_Setup2_Scr204},
      {"fnScr230DTGenInspecIns", UICTRL_DT_GenInspecIns_Scr230},
      {"fnscr208DTFailCnfm", UICTRL_DT_SysChrgRegInspFail_Scr208},
      {"fnscr210DTFailCnfm", UICTRL_DT_FMChokeChkFail_Scr210},
      {"fnpup018YesNo", UICTRL_DT_WarnYesNo_Pup018},
      {"fnScr219DTTubingCont", UICTRL_DT_TubingConnChk_Scr219},
      {"fnscr220DTFailCnfm", UICTRL_DT_SysChrgFailCnfm_Scr220},
      {"fnscr222DTFailCnfm", UICTRL_DT_SysLeakageFailCnfm_Scr222},
      {"fnscr224DTFailCnfm", UICTRL_DT_DrainBPBCFailCnfm_Scr224},
      {"fnscr217DTFailCnfm", UICTRL_DT_PFTestFailCnfm_Scr217},
      {"fnscr228DTFailCnfm", UICTRL_DT_IndValChkFailCnfm_Scr228},
      {"fnPup019Cont", UICTRL_DT_PassCont_Pup019},
  };
  UIFunction_Bind(kBindings, std::size(kBindings));
  DT_BindCalibration();
}

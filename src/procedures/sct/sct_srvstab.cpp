// Service stability: a charge to 89-95 psi, a reduction to 50 psi that must not set off an
// emergency, a slow recharge back to 50 psi, and 15 s in which BP, EM and BC must hold.
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "engine/engine.h"
#include "engine/task_library.h"
#include "procedures/proc_io.h"
#include "procedures/sct/sct.h"
#include "ui/uifunc.h"

// Declared ahead because kCharge, StartReduction and StartCheck pass the tick and quit functions
// as pointers before their bodies appear.
const UIScreen* UICTRL_SCT_SrvStabSysChrg_Proc_058A(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SCT_SrvStabVerBPReduct_Proc_058B(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SCT_SrvStabVerBP_Proc_058C(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SCT_SrvStabSysChrgQuit_058A(JSONControls* parsed);
const UIScreen* UICTRL_SCT_SrvStabVerBPReductQuit_058B(JSONControls* parsed);
const UIScreen* UICTRL_SCT_SrvStabVerBPQuit_058C(JSONControls* parsed);
const UIScreen* UICTRL_SCT_SrvStabEMTestFailCont_059(JSONControls* parsed);
const UIScreen* UICTRL_SCT_SrvStabVerBPReductCont_060(JSONControls* parsed);
const UIScreen* UICTRL_SCT_SrvStabVerEMDecCont_061(JSONControls* parsed);
const UIScreen* UICTRL_SCT_SrvStabVerBCCont_062(JSONControls* parsed);

// References for the 15 s check, in hundredths of a psi, rewritten in the same tick that starts
// its clock. The vent valve sensitivity test stores its starting BP in wBP100_Prev as well, so a
// value does not outlive the step that took it.
uint16_t wBP100_Prev = 0;
uint16_t wEM100_Prev = 0;

namespace {

using namespace sctv;

// At this point E3 and E2 close and E8 alone takes the pipe down the last 5 psi.
constexpr uint16_t kCloseE3E2At = 5500;    // 55.00 psi
constexpr uint16_t kReducedTo = 5000;      // 50.00 psi, also the recharge target
constexpr uint16_t kEmergencyBP = 500;     // 5.00 psi or less 2 s after the reduction
constexpr int32_t kMaxBPDrop = 151;        // 1.51 psi or more fails
constexpr int32_t kMaxEMDrop = 100;        // more than 1.00 psi fails
constexpr uint16_t kMinBC = 5000;          // 50.00 psi or less fails
constexpr uint64_t kReductionMs = 60000;
constexpr uint64_t kReducedSettleMs = 2000;
constexpr uint64_t kRechargeMs = 60000;
constexpr uint64_t kCheckMs = 15000;

const UIScreen* Show(const char* name) { return SCT_Screen(name); }
void SetText(const char* name, const char* text) { APARM_SetParam_String(SCT_List(), name, text, 0); }

// A change in hundredths of a psi, signed: "BP change = -1.20 psi", "+0.25", "0.00".
void SetChange(const char* param, const char* label, int32_t hundredths) {
  char t[48];
  // The sign is printed apart from the digits because integer division would lose it: -5 / 100 is
  // 0, yet the text must read "-0.05".
  const int32_t a = std::abs(hundredths);
  std::snprintf(t, sizeof t, "%s change = %s%d.%02d psi", label, hundredths < 0 ? "-" : hundredths > 0 ? "+" : "",
                a / 100, a % 100);
  SetText(param, t);
}

void SetPressure(const char* param, const char* label, uint16_t value) {
  char t[48];
  std::snprintf(t, sizeof t, "%s = %u.%02u psi", label, value / 100, value % 100);
  SetText(param, t);
}

// Ends the running step and records the failure before the screen appears. It leaves the text
// boxes alone, so callers may fill them before or after this call.
const UIScreen* Fail(const char* screen) {
  SCT4P_ResetTest(0, 0);
  SCT_StepFailed(SCT_STEP_SRVSTAB);
  return Show(screen);
}

// An untrusted reading never decides a limit: the step fails on it with the reason shown.
const UIScreen* InvalidReading(const char* channel, uint16_t status, const char* screen, const char* textBox) {
  char t[APARM_VALUE_SIZE];
  SCT_InvalidReadingText(t, sizeof t, channel, status);
  const UIScreen* s = Fail(screen);
  SetText(textBox, t);
  return s;
}

// The slow recharge: P2 pulses until the step ends them.
void StartRecharge() {
  ENGINE_ClearTaskList();
  ENGINE_StartTask(&sTask_Rate2, ENG_OPPARAM_DEFAULT);
  sSCTCB.wEngineInUse = 1;
}

const UIScreen* OnCharged() {
  // Steers the continue from "pup002" to the service stability reduction. The charge and reduction
  // quits clear it again, so that a later charge is not sent here.
  cSrvStabSysChrgFlag = 1;
  SCT4P_ResetTest(0, 0);
  return Show("pup002");
}

// Shared by the starter and the tick, so both work on the same charge description; OnCharged is
// the step's own ending.
const SCT_Charge kCharge = {
    "SCT_SrvStabSysChrg_Proc", UICTRL_SCT_SrvStabSysChrg_Proc_058A, UICTRL_SCT_SrvStabSysChrgQuit_058A, "scr058a",
    "13.8 Service Stability System Charge.", OnCharged};

// The main valves close first, so the pipe falls only through the three exhausts opened next. The
// 60 s limit covers the whole step, settling included.
const UIScreen* StartReduction() {
  PROC_CloseValves(kMain);
  PROC_OpenValves(E3 | E2 | E8);
  SCT_BeginStep("SCT_RelSenTest_Proc", UICTRL_SCT_SrvStabVerBPReduct_Proc_058B, UICTRL_SCT_SrvStabVerBPReductQuit_058B,
                0, kReductionMs, 0);
  SCT_SetTimerString(0);
  return Show("scr058b");
}

void ClearReadouts() {
  SetText("TextBox1", "");
  SetText("TextBox2", "");
}

// The check waits in state 0 for BP at 50 psi, recharging when it is below.
const UIScreen* StartCheck(bool recharge) {
  // Callers pass false when BP already stands at 50 psi or could not be read; state 0 then decides
  // on its first tick.
  if (recharge) StartRecharge();
  SCT_BeginStep("SCT_SrvStabVerBP_Proc", UICTRL_SCT_SrvStabVerBP_Proc_058C, UICTRL_SCT_SrvStabVerBPQuit_058C, 0,
                kRechargeMs, 0);
  SCT_SetTimerString(kRechargeMs);
  ClearReadouts();
  return Show("scr058c");
}

const UIScreen* Passed() {
  SCT4P_ResetTest(0, 0);
  SCT_StepPassed(SCT_STEP_SRVSTAB);
  // Cars with this flag skip the piston verification and go straight on to the next charge.
  if (SCT_CarFlag("SCTScNoSlackAdj")) return SCT_StartRetSysChrg();
  const UIScreen* next = SCT_StartPistonVerify();
  // A null from the piston step means it has no screen to offer, and scr063 takes its place.
  return next ? next : Show("scr063");
}

}  // namespace

// ---- Charge ----

const UIScreen* SCT_StartSrvStabCharge() { return SCT_StartCharge(&kCharge); }

const UIScreen* UICTRL_SCT_SrvStabSysChrg_Proc_058A(int, uint16_t sinceLastMs, uint64_t) {
  return SCT_ChargeProc(&kCharge, sinceLastMs);
}

// ---- Reduction to 50 psi ----

const UIScreen* SCT_ContSrvStabReduction() { return StartReduction(); }

// State 0 waits for 55 psi, state 1 for 50 psi, state 2 for the 2 s settling. One tick makes at
// most one move: a first reading of 49.80 psi closes E3 and E2 now and E8 on the next tick.
const UIScreen* UICTRL_SCT_SrvStabVerBPReduct_Proc_058B(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  const uint16_t state = sSCTCB.wStepState;
  if (state > 2) return nullptr;
  uint16_t bp = 0, st = 0;
  if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) return InvalidReading("BP", st, "scr059", "TextBox1");
  if (state == 0 && bp <= kCloseE3E2At) {
    PROC_CloseValves(E3 | E2);
    sSCTCB.wStepState = 1;
  } else if (state == 1 && bp <= kReducedTo) {
    PROC_CloseValves(E8);
    sSCTCB.dwTimer2MS = kReducedSettleMs;
    sSCTCB.dwElapsedMS = 0;
    sSCTCB.wStepState = 2;
  } else if (state == 2 && sSCTCB.dwTimer2MS == 0) {
    // An emergency would have emptied the pipe within the 2 s. A reading of 500 fails and 501 goes
    // on to the recharge.
    if (bp <= kEmergencyBP) {
      SetPressure("TextBox1", "BP", bp);
      return Fail("scr059");
    }
    SCT4P_ResetTest(0, 0);
    return StartCheck(true);
  }
  // The limit keeps running through state 2, since only dwTimer2MS is set there. It is tested
  // after the moves above, so a settling that has just finished is judged on BP and not on time.
  if (sSCTCB.dwTimer1MS == 0) {
    SetPressure("TextBox1", "BP", bp);
    return Fail("scr059");
  }
  // Reads the state afresh, not the copy taken on entry, so the tick that closes E8 already shows
  // the settling time counting up.
  const uint64_t shown = sSCTCB.wStepState == 2 ? sSCTCB.dwElapsedMS : sSCTCB.dwTimer1MS;
  return SCT_RefreshTimer(shown, Show("scr058b"));
}

// ---- 15 s check ----

const UIScreen* UICTRL_SCT_SrvStabVerBP_Proc_058C(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  const uint16_t state = sSCTCB.wStepState;
  if (state > 1) return nullptr;
  uint16_t bp = 0, em = 0, bc = 0, st = 0;
  if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) return InvalidReading("BP", st, "scr060", "TextBox1");
  if (!SCT_ReadPressure(PROC_ADC_EM, &em, &st)) return InvalidReading("EM", st, "scr061", "TextBox2");
  if (!SCT_ReadPressure(PROC_ADC_BC, &bc, &st)) return InvalidReading("BC", st, "scr062", "TextBox1");
  if (state == 0) {
    if (bp >= kReducedTo) {
      ENGINE_UserTerminate();  // the recharge has done its part
      wBP100_Prev = bp;
      wEM100_Prev = em;
      sSCTCB.wStepState = 1;
      // The timer that limited the recharge now becomes the 15 s countdown, so time spent
      // recharging does not shorten the check.
      sSCTCB.dwTimer1MS = kCheckMs;
      sSCTCB.dwTimer2MS = sSCTCB.dwElapsedMS = 0;
      SCT_SetTimerString(kCheckMs);
      SetChange("TextBox1", "BP", 0);
      SetChange("TextBox2", "EM", 0);
      return Show("scr058c");
    }
    // Tested after the pressure, so BP arriving on the very last tick still starts the check.
    if (sSCTCB.dwTimer1MS == 0) {
      ENGINE_UserTerminate();
      SetPressure("TextBox1", "BP", bp);
      return Fail("scr060");
    }
    return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr058c"));
  }
  // Signed: a rise is no drop.
  const int32_t bpDrop = static_cast<int32_t>(wBP100_Prev) - bp;
  const int32_t emDrop = static_cast<int32_t>(wEM100_Prev) - em;
  // Negated because the display shows a change: a drop of 120 appears as "-1.20 psi".
  SetChange("TextBox1", "BP", -bpDrop);
  SetChange("TextBox2", "EM", -emDrop);
  if (sSCTCB.dwTimer1MS > 0) return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr058c"));
  // Limits are judged once, when the 15 s are over, and the first one broken picks the screen.
  // From 50.10 psi, 48.60 is a drop of 150 and passes, 48.59 is 151 and fails; for EM a drop of
  // 100 passes and 101 fails.
  if (bpDrop >= kMaxBPDrop) return Fail("scr060");
  if (emDrop > kMaxEMDrop) return Fail("scr061");
  if (bc <= kMinBC) {
    SetPressure("TextBox1", "BC", bc);
    return Fail("scr062");
  }
  return Passed();
}

// ---- Repeats ----

const UIScreen* UICTRL_SCT_SrvStabEMTestFailCont_059(JSONControls*) {
  SCT4P_ResetTest(0, 0);
  // StartReduction does not blank the boxes itself, unlike StartCheck, so the failed run's text is
  // removed here.
  ClearReadouts();
  return StartReduction();
}

namespace {
// A repeat captures its references once BP is back at 50 psi; below it the recharge runs again,
// or the repeat could only time out.
const UIScreen* RepeatCheck() {
  SCT4P_ResetTest(0, 0);
  uint16_t bp = 0;
  const bool valid = SCT_ReadPressure(PROC_ADC_BP, &bp);
  // Provisional: state 0 overwrites it when the 15 s begin.
  wBP100_Prev = bp;
  // An unreadable BP starts no recharge; the check's first tick then fails with the reason if the
  // reading is still invalid.
  return StartCheck(valid && bp < kReducedTo);
}
}  // namespace

const UIScreen* UICTRL_SCT_SrvStabVerBPReductCont_060(JSONControls*) { return RepeatCheck(); }
const UIScreen* UICTRL_SCT_SrvStabVerEMDecCont_061(JSONControls*) { return RepeatCheck(); }
const UIScreen* UICTRL_SCT_SrvStabVerBCCont_062(JSONControls*) { return RepeatCheck(); }

// ---- Quits ----

const UIScreen* UICTRL_SCT_SrvStabSysChrgQuit_058A(JSONControls*) {
  cSrvStabSysChrgFlag = 0;
  return SCT_QuitToVent();
}
const UIScreen* UICTRL_SCT_SrvStabVerBPReductQuit_058B(JSONControls*) {
  cSrvStabSysChrgFlag = 0;
  return SCT_QuitToVent();
}
const UIScreen* UICTRL_SCT_SrvStabVerBPQuit_058C(JSONControls*) { return SCT_QuitToVent(); }

// Holds the operator's buttons only. The tick functions are absent because they are reached
// through SCT_BeginStep and kCharge.
void SCT_BindSrvStab() {
  static const UIFunctionBinding kBindings[] = {
      {"fnSrvStabSysChrgQuit", UICTRL_SCT_SrvStabSysChrgQuit_058A},
      {"fnSrvStabVerBPReductQuit", UICTRL_SCT_SrvStabVerBPReductQuit_058B},
      {"fnSrvStabEMTestFailCont", UICTRL_SCT_SrvStabEMTestFailCont_059},
      {"fnSrvStabVerBPQuit", UICTRL_SCT_SrvStabVerBPQuit_058C},
      {"fnSrvStabVerBPReductFailCont", UICTRL_SCT_SrvStabVerBPReductCont_060},
      {"fnSrvStabVerEMDecFailCont", UICTRL_SCT_SrvStabVerEMDecCont_061},
      {"fnSrvStabVerBCFailCont", UICTRL_SCT_SrvStabVerBCCont_062},
  };
  UIFunction_Bind(kBindings, std::size(kBindings));
}

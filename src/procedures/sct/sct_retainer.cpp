// Retainer test: a charge with the brakes released and the retainer at HP (BC must not build),
// BC built and trimmed into 10-16 psi where the retainer must hold it for 20 s, and the exhaust
// to 5 psi within 20 s once the retainer is back at direct release.
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "engine/engine.h"
#include "engine/task_library.h"
#include "procedures/proc_io.h"
#include "procedures/sct/sct.h"
#include "ui/uifunc.h"

// Checks in three timed steps that the retainer keeps brake cylinder pressure and later lets it
// go. The first vents BC, stops at pup021 for the operator to set the retainer, and charges; the
// second builds BC, pulses it into the band and holds it; the third watches it exhaust and, on a
// pass, starts the emergency charge. Each step has one timer procedure driven by
// sSCTCB.wStepState, and the operator's continue buttons lead from one step to the next. Failures
// go through Fail, which resets the test, gives the verdict and returns the screen.
const UIScreen* UICTRL_SCT_RetSysChrg_Proc_070A(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SCT_RetTestBC_Proc_070B(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SCT_PerfRetTest_Proc_073(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SCT_RetSysChrgQuit_070A(JSONControls* parsed);
const UIScreen* UICTRL_SCT_SysChrgBCFailQuit_018(JSONControls* parsed);
const UIScreen* UICTRL_SCT_RetTestBCQuit_070B(JSONControls* parsed);
const UIScreen* UICTRL_SCT_RetTestBCFailQuit_071(JSONControls* parsed);
const UIScreen* UICTRL_SCT_SetRetDirRelQuit_072(JSONControls* parsed);
const UIScreen* UICTRL_SCT_PerfRetTestQuit_073(JSONControls* parsed);
const UIScreen* UICTRL_SCT_RetTestExhBCFailQuit_074(JSONControls* parsed);
const UIScreen* UICTRL_SCT_RetSetHPCont_P021(JSONControls* parsed);
const UIScreen* UICTRL_SCT_SysChrgBCFailCont_018(JSONControls* parsed);
const UIScreen* UICTRL_SCT_RetTestBCFailCont_071(JSONControls* parsed);
const UIScreen* UICTRL_SCT_SetRetDirRelCont_072(JSONControls* parsed);
const UIScreen* UICTRL_SCT_RetTestExhBCFailCont_074(JSONControls* parsed);

// Valve used by the last trimming pulse. kNotTrimming also means that the 120 s trimming limit has
// not started yet.
uint8_t cChkBCFlag = 0;
uint16_t wBC100_Prev = 0;

namespace {

using namespace sctv;

constexpr uint16_t kReleasedBelow = 50;     // 0.50 psi: brakes released
constexpr uint16_t kHPChargeMaxBC = 281;    // 2.81 psi or more after the HP charge fails
constexpr uint16_t kBandLow = 1000;         // 10.00 psi
constexpr uint16_t kBandHigh = 1600;        // 16.00 psi
constexpr int32_t kMaxHoldDrop = 150;       // 1.50 psi or more in the hold fails
constexpr uint16_t kExhaustedBC = 500;      // 5.00 psi
constexpr uint64_t kStartDelayMs = 3000;
constexpr uint64_t kVentMs = 15000;
constexpr uint64_t kVentPauseMs = 1000;
constexpr uint64_t kHPChargeMs = 60000;
// The engine's build-and-vent list must end within this; a cylinder that cannot be built to
// 30 psi, or vented to 14, would otherwise keep the list going.
constexpr uint64_t kListLimitMs = 60000;
constexpr uint64_t kTrimLimitMs = 120000;
constexpr uint64_t kSettleMs = 5000;
constexpr uint64_t kHoldMs = 20000;
constexpr uint64_t kExhaustReadMs = 1000;
constexpr uint64_t kExhaustLimitMs = 20000;

enum : uint8_t { kNotTrimming = 0, kAfterBCC = 1, kAfterBCE = 2 };

const UIScreen* Show(const char* name) { return SCT_Screen(name); }
void SetText(const char* name, const char* text) { APARM_SetParam_String(SCT_List(), name, text, 0); }

void PressureText(char* out, size_t n, uint16_t bc) { std::snprintf(out, n, "BC = %u.%02u psi", bc / 100, bc % 100); }

// Signed: "BC change = -0.40 psi", "+0.10", "0.00".
void ChangeText(char* out, size_t n, int32_t hundredths) {
  const int32_t a = std::abs(hundredths);
  std::snprintf(out, n, "BC change = %s%d.%02d psi", hundredths < 0 ? "-" : hundredths > 0 ? "+" : "", a / 100,
                a % 100);
}

void SetBC(uint16_t bc) {
  char t[48];
  PressureText(t, sizeof t, bc);
  SetText("TextBox1", t);
}

// The verdict is given before the screen is returned, as the run's record adds the title of the
// failure screen that follows to the failed row.
const UIScreen* Fail(const char* screen) {
  SCT4P_ResetTest(0, 0);
  SCT_StepFailed(SCT_STEP_RETAINER);
  return Show(screen);
}

// "scr071" has more than one cause: the reason goes first, the reading after it.
const UIScreen* FailBCTest(const char* reason, const char* detail) {
  SetText("TextBox1", reason);
  SetText("TextBox2", detail);
  return Fail("scr071");
}

const UIScreen* InvalidReading(const char* channel, uint16_t status, const char* screen) {
  char t[APARM_VALUE_SIZE];
  SCT_InvalidReadingText(t, sizeof t, channel, status);
  SetText("TextBox1", t);
  // scr071 also uses TextBox2, so a reading left there by an earlier failure is blanked.
  SetText("TextBox2", "");
  return Fail(screen);
}

// A single pulse task in the engine, outside any list.
void StartPulse(const ENG_TASK* task) {
  // The list is cleared because state 0 of the BC test looks at the list's state, while state 1
  // follows the single task started here.
  ENGINE_ClearTaskList();
  ENGINE_StartTask(task, ENG_OPPARAM_DEFAULT);
  sSCTCB.wEngineInUse = 1;
}

bool TaskRunning() {
  // A task that is pending or being processed again counts as running too. Any other state is
  // taken as the end of the pulse, and the valve is then closed.
  const uint16_t s = ENGINE_TaskState();
  return s == ENG_TASKSTATE_ACTIVE || s == ENG_TASKSTATE_PENDING || s == ENG_TASKSTATE_REPROC;
}

const UIScreen* StartRetainerBC() {
  SCT4P_ResetTest(0, 0);
  // The reservoirs are charged. With B1 and B2 open the head would hold AUX at BP, and a
  // valve that applies while its cylinder is built could never release: the retainer acts only
  // on a released valve.
  PROC_CloseValves(B1 | B2);
  // Also gives a repeated test its own full 120 s, since the limit starts at the first pulse after
  // this.
  cChkBCFlag = kNotTrimming;
  SCT_StartEngineList(&sTaskList_RetTestBC);
  SCT_BeginStep("SCT_RetTestBC_Proc", UICTRL_SCT_RetTestBC_Proc_070B, UICTRL_SCT_RetTestBCQuit_070B, 0, kListLimitMs,
                0);
  SCT_SetTimerString(kListLimitMs);
  SetText("TextBox1", "");
  SetText("TextBox2", "");
  return Show("scr070b");
}

}  // namespace

// ---- System charge with the retainer at HP ----

const UIScreen* SCT_StartRetSysChrg() {
  SCT4P_ResetTest(0, 0);
  PROC_OpenValves(P1);
  SCT_BeginStep("SCT_RetSysChrg_Proc", UICTRL_SCT_RetSysChrg_Proc_070A, UICTRL_SCT_RetSysChrgQuit_070A, 0,
                kStartDelayMs, 0);
  SCT_SetTimerString(kStartDelayMs);
  SetText("TextBox1", "");
  return Show("scr070a");
}

// States 0 to 2 vent BC and check it: a 3 s wait, 15 s with BCE open, a 1 s pause with it closed,
// then a reading. State 3 is the 60 s charge, entered from pup021 and judged by one reading at its
// end.
const UIScreen* UICTRL_SCT_RetSysChrg_Proc_070A(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  const uint16_t state = sSCTCB.wStepState;
  if (state > 3) return nullptr;
  const bool t1Out = sSCTCB.dwTimer1MS == 0;
  if (state == 0 && t1Out) {
    PROC_OpenValves(BCE | B1 | B2);
    sSCTCB.dwTimer1MS = kVentMs;
    sSCTCB.wStepState = 1;
  } else if (state == 1 && t1Out) {
    PROC_CloseValves(BCE);
    sSCTCB.dwTimer1MS = kVentPauseMs;
    sSCTCB.wStepState = 2;
  } else if ((state == 2 || state == 3) && t1Out) {
    uint16_t bc = 0, st = 0;
    if (!SCT_ReadPressure(PROC_ADC_BC, &bc, &st)) {
      cRetSysChrgFlag = 0;
      return InvalidReading("BC", st, "scr018");
    }
    SetBC(bc);
    if (state == 2) {
      // dwTimer1MS is still 0 here, so the next call opens BCE without the 3 s delay. A BC of 50
      // goes round again; 49 moves on.
      if (bc >= kReleasedBelow) {
        sSCTCB.wStepState = 0;  // not released yet: vent again at once
        return nullptr;
      }
      PROC_CloseValves(BCE);
      SCT4P_ResetTest(0, 0);
      return Show("pup021");
    }
    // A BC of 280 passes, 281 fails. The flag is set for pup002, which the AAV charge uses as
    // well, and cleared on the failing paths.
    if (bc < kHPChargeMaxBC) {
      SCT4P_ResetTest(0, 0);
      cRetSysChrgFlag = 1;
      return Show("pup002");
    }
    cRetSysChrgFlag = 0;
    return Fail("scr018");
  }
  return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr070a"));
}

// Starts the same procedure at state 3, so the venting is not repeated after the operator has set
// the retainer.
const UIScreen* UICTRL_SCT_RetSetHPCont_P021(JSONControls*) {
  SCT_BeginStep("SCT_RetSysChrg_Proc", UICTRL_SCT_RetSysChrg_Proc_070A, UICTRL_SCT_RetSysChrgQuit_070A, 3,
                kHPChargeMs, 0);
  SCT_SetTimerString(kHPChargeMs);
  return Show("scr070a");
}

const UIScreen* UICTRL_SCT_SysChrgBCFailCont_018(JSONControls*) { return SCT_StartRetSysChrg(); }

// ---- BC build, trim into 10-16 psi, 20 s hold ----

const UIScreen* SCT_ContRetTestBC() { return StartRetainerBC(); }

// State 0 waits for the engine's list and then judges BC, 1 waits for a trimming pulse to end, 2
// lets BC settle for 5 s and goes back to 0, and 3 is the hold. States 0, 1 and 2 repeat until BC
// is in the band or the limit runs out.
const UIScreen* UICTRL_SCT_RetTestBC_Proc_070B(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  const uint16_t state = sSCTCB.wStepState;
  if (state > 3) return nullptr;
  uint16_t bc = 0, st = 0;
  if (!SCT_ReadPressure(PROC_ADC_BC, &bc, &st)) return InvalidReading("BC", st, "scr071");
  const bool t1Out = sSCTCB.dwTimer1MS == 0;
  if (state == 3) {
    // From 1300, a BC of 1150 has dropped 150 and fails; 1151 has dropped 149 and passes. The drop
    // is judged when the 20 s are over; until then it is just shown.
    const int32_t drop = static_cast<int32_t>(wBC100_Prev) - bc;  // a rise is no drop
    char change[48];
    ChangeText(change, sizeof change, -drop);
    SetText("TextBox1", change);
    if (!t1Out) return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr070b"));
    if (drop >= kMaxHoldDrop)
      return FailBCTest("Drop in BC pressure exceeded 1.5 PSI in 20 seconds, after being set between 10-16 PSI.",
                        change);
    SCT4P_ResetTest(0, 0);
    return Show("scr072");
  }
  SetBC(bc);
  if (state == 0) {
    // After a trimming pulse the list is no longer active, so state 0 goes straight to the
    // reading, and the 60 s limit applies to the build alone.
    if (ENGINE_TaskListState() == ENG_TASKSTATE_ACTIVE) {
      if (t1Out) {
        char t[48];
        PressureText(t, sizeof t, bc);
        return FailBCTest("BC pressure could not be built above 30 PSI and vented back in time.", t);
      }
      return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr070b"));
    }
    // Both edges belong to the band. A BC in the band starts the hold even if the trimming limit
    // has run out by this call.
    if (bc >= kBandLow && bc <= kBandHigh) {
      cChkBCFlag = kNotTrimming;
      wBC100_Prev = bc;
      sSCTCB.dwTimer1MS = kHoldMs;
      sSCTCB.wStepState = 3;
      char change[48];
      ChangeText(change, sizeof change, 0);
      SetText("TextBox1", change);
    } else {
      // At 950 a BCC pulse is to raise BC, at 1650 a BCE pulse is to lower it; after settling, a
      // fresh reading decides whether another is needed.
      const bool low = bc < kBandLow;
      StartPulse(low ? &sTask_PulseBCC : &sTask_PulseBCE);
      // Has to come before cChkBCFlag is changed: the limit is set at the first pulse, and later
      // pulses share what is left of it.
      if (cChkBCFlag == kNotTrimming) sSCTCB.dwTimer1MS = kTrimLimitMs;
      cChkBCFlag = low ? kAfterBCC : kAfterBCE;
      sSCTCB.wStepState = 1;
    }
    sSCTCB.dwTimer2MS = sSCTCB.dwElapsedMS = 0;
    SCT_SetTimerString(sSCTCB.dwTimer1MS);
    return Show("scr070b");
  }
  // States 1 and 2: one pulse and its settling, under the trimming limit.
  if (t1Out) {
    char t[48];
    PressureText(t, sizeof t, bc);
    return FailBCTest("BC pressure could not be set between 10-16 PSI within 120 seconds.", t);
  }
  if (state == 1 && !TaskRunning()) {
    PROC_CloseValves(cChkBCFlag == kAfterBCC ? BCC : BCE);
    sSCTCB.dwTimer2MS = kSettleMs;
    sSCTCB.wStepState = 2;
  } else if (state == 2 && sSCTCB.dwTimer2MS == 0) {
    sSCTCB.wStepState = 0;
  }
  return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr070b"));
}

const UIScreen* UICTRL_SCT_RetTestBCFailCont_071(JSONControls*) {
  // A repeat builds BC again and does not go back to the charge or the retainer setting.
  cRetSysChrgFlag = 0;
  return StartRetainerBC();
}

// ---- Exhaust with the retainer at direct release ----

const UIScreen* SCT_StartPerfRetTest() {
  SCT4P_ResetTest(0, 0);
  SCT_BeginStep("SCT_PerfRetTest_Proc", UICTRL_SCT_PerfRetTest_Proc_073, UICTRL_SCT_PerfRetTestQuit_073, 0,
                kExhaustReadMs, 0);
  SCT_SetTimerString(0);
  SetText("TextBox1", "");
  return Show("scr073");
}

const UIScreen* UICTRL_SCT_SetRetDirRelCont_072(JSONControls*) { return SCT_StartPerfRetTest(); }
const UIScreen* UICTRL_SCT_RetTestExhBCFailCont_074(JSONControls*) { return SCT_StartPerfRetTest(); }

const UIScreen* UICTRL_SCT_PerfRetTest_Proc_073(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.wStepState != 0) return nullptr;
  if (sSCTCB.dwTimer1MS == 0) {
    uint16_t bc = 0, st = 0;
    if (!SCT_ReadPressure(PROC_ADC_BC, &bc, &st)) return InvalidReading("BC", st, "scr074");
    SetBC(bc);
    if (bc <= kExhaustedBC) {
      SCT4P_ResetTest(0, 0);
      SCT_StepPassed(SCT_STEP_RETAINER);
      PROC_OpenValves(P1 | F);
      const UIScreen* next = SCT_StartEmergCharge();
      // SCT_StartEmergCharge may return nullptr, which would give no new screen after the pass, so
      // scr075a takes its place.
      return next ? next : Show("scr075a");
    }
    sSCTCB.dwTimer1MS = kExhaustReadMs;
  }
  // Tested after the reading, so a BC of 500 read on the call that reaches 20 s still passes.
  if (sSCTCB.dwElapsedMS >= kExhaustLimitMs) return Fail("scr074");
  return SCT_RefreshTimer(sSCTCB.dwElapsedMS, Show("scr073"));
}

// ---- Quits ----

const UIScreen* UICTRL_SCT_RetSysChrgQuit_070A(JSONControls*) {
  cRetSysChrgFlag = 0;
  return SCT_QuitToVent();
}
const UIScreen* UICTRL_SCT_SysChrgBCFailQuit_018(JSONControls*) {
  cRetSysChrgFlag = 0;
  return SCT_QuitToVent();
}
const UIScreen* UICTRL_SCT_RetTestBCQuit_070B(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_RetTestBCFailQuit_071(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_SetRetDirRelQuit_072(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_PerfRetTestQuit_073(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_RetTestExhBCFailQuit_074(JSONControls*) { return SCT_QuitToVent(); }

void SCT_BindRetainer() {
  static const UIFunctionBinding kBindings[] = {
      {"fnRetSysChrgQuit", UICTRL_SCT_RetSysChrgQuit_070A},
      {"fnRetSetHPCont", UICTRL_SCT_RetSetHPCont_P021},
      {"fnSysChrgBCFailQuit", UICTRL_SCT_SysChrgBCFailQuit_018},
      {"fnSysChrgBCFailCont", UICTRL_SCT_SysChrgBCFailCont_018},
      {"fnRetTestBCQuit", UICTRL_SCT_RetTestBCQuit_070B},
      {"fnRetTestBCFailQuit", UICTRL_SCT_RetTestBCFailQuit_071},
      {"fnRetTestBCFailCont", UICTRL_SCT_RetTestBCFailCont_071},
      {"fnSetRetDirRelQuit", UICTRL_SCT_SetRetDirRelQuit_072},
      {"fnSetRetDirRelCont", UICTRL_SCT_SetRetDirRelCont_072},
      {"fnPerfRetTestQuit", UICTRL_SCT_PerfRetTestQuit_073},
      {"fnRetTestExhBCFailQuit", UICTRL_SCT_RetTestExhBCFailQuit_074},
      {"fnRetTestExhBCFailCont", UICTRL_SCT_RetTestExhBCFailCont_074},
  };
  UIFunction_Bind(kBindings, std::size(kBindings));
}

/*
 * Carries out the operator's manual valve work: each button handler sets valves and returns the
 * screen to show next. The connection answers are kept in wChargeType and wSoftConnType, and later
 * operations read them to choose their valves. Simple operations finish within the handler, while
 * timed ones begin a step whose callback continues from the state in sSCTCB. Slow charge and the
 * BP hold are toggles that hand the work to the task engine. The repeating pulse is separate, with
 * its own timer and its state in sPulse. MO_BindFunctions ties the handlers to the names that
 * screens use.
 */
#include "procedures/manops/manops.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "common/clock.h"
#include "engine/engine.h"
#include "engine/task_library.h"
#include "oplog/oplog.h"
#include "procedures/proc_io.h"
#include "procedures/sct/sct.h"
#include "telemetry/mqttrt.h"
#include "ui/mqttui.h"
#include "ui/render.h"
#include "ui/uifunc.h"

// Both counters act as flags: 0 means the next press starts the operation, anything else means it
// stops it. Reset zeroes them, so a start has to set its flag after calling Reset.
uint16_t wSlowChargeCount = 0;
uint16_t wMaintBPPressCount = 0;

namespace {

using namespace sctv;

// Bits 0 to 14, where bit n stands for valve n.
constexpr uint64_t kHead = 0x7FFF;
constexpr uint64_t kMaintHoldAboveBP = 200;  // 2.00 psi
constexpr char kPulseScreen[] = "scrManPulse";

const UIScreen* Show(const char* name) { return SCT_Screen(name); }
const UIScreen* Menu() { return Show("scr128"); }
void SetText(const char* name, const char* text) { APARM_SetParam_String(SCT_List(), name, text, 0); }

// A reset also ends whatever either toggle had running, so the toggles say so too: the next
// press then starts rather than "stops" what no longer runs.
void Reset(uint64_t closeSet, uint64_t openSet) {
  SCT4P_ResetTest(closeSet, openSet);
  wSlowChargeCount = 0;
  wMaintBPPressCount = 0;
}

// The value 2 comes from an N answer in UICTRL_MOSoftConnectionCnfm. Before any answer it is 0,
// which counts as not closed.
bool CutOutClosed() { return wSoftConnType == 2; }

const char* MenuText(const JSONControls* parsed) {
  if (!parsed) return nullptr;
  if (parsed->bMenuBtn) return parsed->sMenuBtn.szText;
  return nullptr;
}

void QuitEntry(const char* text) {
  DPARM_Reset(&sSharedDynParmList, 1);
  DPARM_SetParam_String(&sSharedDynParmList, 0, text, 0);
}

// With these at zero, the charge takes the four-pressure path, since it tests only for type 2, and
// CutOutClosed is false.
void ClearManOpState() {
  wChargeType = 0;
  wSlowChargeCount = 0;
  wMaintBPPressCount = 0;
  wSoftConnType = 0;
}

// ---- Manual pulse state ----
struct PulseState {
  uint16_t wValve = 22;
  uint16_t wPulseMs = 0;
  uint16_t wRestMs = 0;
  uint16_t wRepeat = 0;
  uint32_t dwLeftMs = 0;  // pulse plus rest can exceed 16 bits
  // A negative index means no pulse is repeating. StopRepeating and MO_PulseRepeating both go by
  // this alone.
  int iTimerIDX = -1;
  // Who the repeating pulse runs for: it stops once that no longer holds.
  std::string szClient;
  uint16_t wSessionState = 0;
  // Noted at the start, so a repeat begun from some other screen is not ended by a change of
  // screen.
  bool bOnPulseScreen = false;
};
PulseState sPulse;

// The width is set again before each pulse, converted from milliseconds to microseconds: 250
// becomes 250000.
void PulseOnce() {
  ProcEngineHw& hw = PROC_EngineHw();
  hw.SetPulseWidth(sPulse.wValve, uint64_t{sPulse.wPulseMs} * 1000);
  hw.Pulse(sPulse.wValve);
}

// Does nothing when no repeat is running, so any exit path may call it. A null reason marks a stop
// that needs no log entry.
void StopRepeating(const char* why) {
  if (sPulse.iTimerIDX < 0) return;
  // Only while the slot is still ours: a restarted session clears the table under us.
  char name[16] = {};
  if (UITIMER_FunctionInfo(sPulse.iTimerIDX, name, sizeof name, nullptr, nullptr, nullptr) &&
      std::strcmp(name, "ManPulse") == 0)
    UITIMER_Unregister(sPulse.iTimerIDX, nullptr);
  // Cleared even if the slot now belongs to someone else; otherwise MO_PulseRepeating would go on
  // reporting true.
  sPulse.iTimerIDX = -1;
  // A pulse under way ends now rather than at its width.
  if (sPulse.wValve <= MO_VALVE_MAX) PROC_CloseValves(uint64_t{1} << sPulse.wValve);
  if (why) OpLog_Log(OPLOG_INFO, "MQTTUI", "Repeating valve pulse stopped: %s.", why);
}

bool TopIsPulseScreen() {
  const UIScreen* top = UISCREEN_PeekScreenHandle(0);
  return top && std::strcmp(top->szScreenName, kPulseScreen) == 0;
}

// Why a repeating pulse must stop now (nullptr: it may go on).
const char* Unattended() {
  if (MQTTUI_ControllingClient() != sPulse.szClient) return "the controlling client changed";
  // Applies only to a repeat begun in a connected session. One begun without a session is not
  // stopped for lacking one.
  if (sPulse.wSessionState == MQTTUI_ST_CONNECTED && MQTTUI_GetState() != MQTTUI_ST_CONNECTED)
    return "the client session ended";
  if (sPulse.bOnPulseScreen && !TopIsPulseScreen()) return "another screen is shown";
  return nullptr;
}

// ---- Pulse entries ----
// A whole number in [lo, hi] from a form entry, checked before any narrowing.
enum class Entry { Missing, Ok, Bad };
// Writes to out only on Ok. Missing therefore keeps the caller's default and is no error, while
// Bad is meant to refuse the whole request.
Entry ReadEntry(const JSONParse_FormEntry& e, long lo, long hi, uint16_t* out) {
  long v = 0;
  if (e.sValue.dwType == APARM_TYPE_DOUBLE) {
    double d = 0;
    // The value sits in raw bytes, so it is copied out rather than read through a cast pointer,
    // which could break alignment and aliasing rules.
    std::memcpy(&d, e.sValue.bValue, sizeof d);
    if (!std::isfinite(d)) return Entry::Bad;
    // The fraction is dropped before the range test, so 12.9 counts as 12 and -0.5 passes a lower
    // limit of 0.
    d = std::trunc(d);
    if (d < static_cast<double>(lo) || d > static_cast<double>(hi)) return Entry::Bad;
    v = static_cast<long>(d);
  } else if (e.sValue.dwType == APARM_TYPE_STRING) {
    const char* s = reinterpret_cast<const char*>(e.sValue.bValue);
    while (*s == ' ') ++s;
    // Text is stricter than a number: " 250 " is accepted, but a blank field, "-1" and "2.5" are
    // Bad.
    if (*s < '0' || *s > '9') return Entry::Bad;
    for (; *s >= '0' && *s <= '9'; ++s) {
      v = v * 10 + (*s - '0');
      if (v > hi) return Entry::Bad;  // stops long before the accumulator could overflow
    }
    while (*s == ' ') ++s;
    if (*s) return Entry::Bad;
    if (v < lo) return Entry::Bad;
  } else {
    return Entry::Missing;  // another type leaves the default
  }
  *out = static_cast<uint16_t>(v);
  return Entry::Ok;
}

}  // namespace

// ---- Connection method ----

const UIScreen* UICTRL_MO4P_4PEOCCnfm(JSONControls* parsed) {
  wSlowChargeCount = 0;
  wMaintBPPressCount = 0;
  const char* text = MenuText(parsed);
  if (!text) return Show("scr126");
  // The choice rests on the button's label, so the text on the screen must match exactly. Any
  // other label shows the same question again.
  if (std::strcmp(text, "4 Pressure") == 0) {
    // No valve moves yet; that waits for the yes/no answer handled by UICTRL_MOSoftConnectionCnfm.
    wChargeType = 1;
    return Show("scr127");
  }
  if (std::strcmp(text, "EOC") == 0) {
    PROC_CloseValves(kMain);
    wChargeType = 2;
    SetText("chargetype", "charge (EOC)");
    return Menu();
  }
  return Show("scr126");
}

const UIScreen* UICTRL_MOSoftConnectionCnfm(JSONControls* parsed) {
  // Zero means neither answer was given, so the question is shown again and no valve is touched.
  const char answer = SCT_CheckYesNoResponse(parsed);
  if (answer == 0) {
    wSoftConnType = 0;
    return Show("scr127");
  }
  Reset(0, 0);
  // Closing the whole head first means the connection starts from a known state, with just the
  // valves named below open.
  PROC_CloseValves(kHead);
  if (answer == 'N') {
    wSoftConnType = 2;
    PROC_OpenValves(B1 | B2 | P1 | CBP);
  } else {
    wSoftConnType = 1;
    PROC_OpenValves(B1 | B2 | P1);
  }
  SCT_SetTestStepInfo(SCT_List(), nullptr, nullptr, nullptr, "Manual Operations");
  SCT_BeginStep("MO4P_SoftConn", UICTRL_MO4P_SoftConn_Proc, UICTRL_MO4P_ManOp_Quit, 0, 10000, 0);
  return Show("scr127");
}

const UIScreen* UICTRL_MO4P_SoftConn_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  // Runs twice over: first for the connection time, then for the short wait set in state 0. The
  // countdown is shown during both.
  if (sSCTCB.dwTimer1MS > 0) return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr141"));
  if (sSCTCB.wStepState == 0) {
    // First expiry: the charging valves close, and one second passes before V4P is opened. CBP,
    // opened for an N answer, is not in this set.
    PROC_CloseValves(B1 | B2 | P1);
    sSCTCB.wStepState = 1;
    sSCTCB.dwTimer1MS = 1000;
    SetText("chargetype", "charge (4P)");
    SCT_SetTestStepInfo(SCT_List(), nullptr, nullptr, nullptr, "Soft Connection 0.");
    return Menu();
  }
  // Second expiry: the reset ends the sequence and opens V4P in the same call.
  Reset(0, V4P);
  SetText("chargetype", "charge (4P)");
  SCT_SetTestStepInfo(SCT_List(), nullptr, nullptr, nullptr, "Soft Connection 1.");
  return Menu();
}

// ---- Menu operations ----

const UIScreen* UICTRL_MO4P_Charge4PEOC(JSONControls*) {
  Reset(0, 0);
  // A charge type never chosen is 0 and also comes this way. P1 opens first and the step's
  // callback adds B1 and B2 later.
  if (wChargeType != 2) {
    std::printf("Charge Type 4P and Open P1.\n");
    PROC_CloseValves(kMain);
    PROC_OpenValves(P1);
    SCT_SetTestStepInfo(SCT_List(), nullptr, nullptr, nullptr, "Charge 4PEOC");
    SCT_BeginStep("MO4P_Charge4P", UICTRL_MO4P_Charge4PEOC_Proc, UICTRL_MO4P_ManOp_Quit, 0, 4000, 0);
    return nullptr;
  }
  std::printf("Charge Type EOC.\n");
  // As the four-pressure charge: no vent valve of an earlier operation stays open under P1.
  PROC_CloseValves(kMain);
  PROC_OpenValves(V4P | P1);
  PROC_CloseValves(CBP);
  return Menu();
}

const UIScreen* UICTRL_MO4P_Charge4PEOC_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.dwTimer1MS > 0) return nullptr;
  std::printf("Open B1 and B2 for Charge Rate1.\n");
  // The toggle flags were already cleared when the charge began, so the plain reset is enough
  // here.
  SCT4P_ResetTest(0, B1 | B2);
  return Menu();
}

const UIScreen* UICTRL_MO4P_SlowCharge(JSONControls*) {
  // With the cut-out not closed this is a plain opening of P2, and the toggle below is not used.
  if (!CutOutClosed()) {
    PROC_CloseValves(kMain);
    PROC_OpenValves(P2);
    return Menu();
  }
  if (wSlowChargeCount == 0) {
    std::printf("MO4P Slow Charge - Start pulsing test.\n");
    Reset(0, 0);
    PROC_CloseValves(kMain);
    SCT_SetTestStepInfo(SCT_List(), nullptr, nullptr, nullptr, "Manual Operations Slow Charge Pulsing");
    ENGINE_ClearTaskList();
    ENGINE_StartTask(&sTask_Rate2, ENG_OPPARAM_DEFAULT);
    // Owned by the block, so any reset or quit stops the pulsing.
    sSCTCB.wEngineInUse = 1;
    // Set last, because the Reset above would have cleared it.
    wSlowChargeCount = 1;
    return Menu();
  }
  std::printf("MO4P Slow Charge - Stop pulsing test.\n");
  // P2 is passed as the set to close, so that stopping between pulses or during one leaves it
  // shut.
  Reset(P2, 0);
  return Menu();
}

const UIScreen* UICTRL_MO4P_SystemLap(JSONControls*) {
  // Opens nothing and leaves CBP and V4P as they are, so the connection chosen earlier is kept.
  PROC_CloseValves(B1 | E3 | B2 | E2 | P1 | P2 | E8 | E7);
  return Menu();
}

const UIScreen* UICTRL_MO4P_SlowReduction(JSONControls*) {
  Reset(0, 0);
  PROC_CloseValves(kMain);
  // The reduction path depends on the connection answer: E8 with the cut-out closed, E3 otherwise.
  PROC_OpenValves(CutOutClosed() ? E8 : E3);
  return Menu();
}

const UIScreen* UICTRL_MO4P_ShortStability(JSONControls*) {
  Reset(0, 0);
  PROC_CloseValves(kMain);
  PROC_OpenValves(CutOutClosed() ? (E3 | E2 | E8) : E7);
  return Menu();
}

const UIScreen* UICTRL_MO4P_LongStability(JSONControls*) {
  Reset(0, 0);
  // The Reset has already run, so a press ends a running toggle even when there are no valves to
  // move.
  if (CutOutClosed()) {
    std::printf("Nothing to do.\n");
    return Menu();
  }
  PROC_CloseValves(kMain);
  PROC_OpenValves(E3 | E2 | E7);
  return Menu();
}

const UIScreen* UICTRL_MO4P_Emergency(JSONControls*) {
  Reset(0, 0);
  PROC_CloseValves(kMain);
  // One valve, E5, serves when the cut-out is not closed; otherwise four exhaust valves open
  // together.
  PROC_OpenValves(CutOutClosed() ? (E3 | E2 | E8 | E7) : E5);
  return Menu();
}

const UIScreen* UICTRL_MO4P_ReadFlow(JSONControls*) {
  Reset(0, 0);
  PROC_CloseValves(kMain);
  PROC_OpenValves(F);
  return Menu();
}

const UIScreen* UICTRL_MO4P_MaintBPPress(JSONControls*) {
  if (wMaintBPPressCount != 0) {
    std::printf("MO4P Maintain BP Pressure - Stop test.\n");
    // The whole main set and the hold's own CBP: BP must neither vent nor charge once the
    // operator has stopped (the connection's 4P stays as it was).
    Reset(kMain | CBP, 0);
    return Menu();
  }
  // BP is read before the Reset, so a refused start leaves the current operation undisturbed.
  uint16_t bp = 0, st = 0;
  if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) {
    // No hold on a reading that cannot be trusted: it would charge or vent blindly.
    OpLog_Log(OPLOG_ERROR, "MQTTUI", "Maintain BP Pressure not started: BP reading status 0x%04X.", st);
    return Menu();
  }
  Reset(0, 0);
  PROC_CloseValves(kMain);
  SCT_SetTestStepInfo(SCT_List(), nullptr, nullptr, nullptr, "Manual Operations Maintain BP Pressure");
  // Summed in more than 16 bits and limited before narrowing. A BP of 9000 gives 9200, or 92.00
  // psi, while 65500 would wrap to 164 in 16 bits.
  const uint32_t target = uint32_t{bp} + kMaintHoldAboveBP;
  ENGINE_SetUserTargetPSI(static_cast<uint16_t>(target > ENG_USER_TARGET_MAX ? ENG_USER_TARGET_MAX : target));
  SCT_BeginStep("MO4P_MaintBPPress", UICTRL_MO4P_MaintBPPress_Proc, UICTRL_MO4P_MaintBPPress_Quit, 0, 0, 0);
  if (sSCTCB.iUITimer >= 0) {
    // The hold looks every 500 ms; the step helper registers at 100 ms.
    UITIMER_Unregister(sSCTCB.iUITimer, nullptr);
    sSCTCB.iUITimer = UITIMER_Register("MO4P_MaintBPPress", 500, UICTRL_MO4P_MaintBPPress_Proc, 0);
  }
  sSCTCB.wEngineInUse = 1;
  wMaintBPPressCount = 1;
  return Menu();
}

const UIScreen* UICTRL_MO4P_MaintBPPress_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  // The hold is launched once. In state 1 later ticks only run the step timers, and the engine
  // does the work.
  if (sSCTCB.wStepState != 0) return nullptr;
  uint16_t bp = 0;
  // A failed reading leaves the state at 0, so the next tick tries again.
  if (!SCT_ReadPressure(PROC_ADC_BP, &bp)) return nullptr;
  // Replaces the target set at the button press with the BP measured now, without the added 2.00
  // psi.
  ENGINE_SetUserTargetPSI(bp > ENG_USER_TARGET_MAX ? ENG_USER_TARGET_MAX : bp);
  ENGINE_ClearTaskList();
  uint16_t status = 0;
  ENGINE_StartTaskList(&sTaskList_HoldTargetBP, &status, kHead, CBP);
  sSCTCB.wEngineInUse = 1;
  std::printf("UICTRL_MO4P_MaintBPPress: Using task engine to charge/hold BP\n");
  sSCTCB.wStepState = 1;
  return nullptr;
}

namespace {
// Closes every valve in kAll, clears the manual state and picks the screen to return to. Each flag
// works once and the slack adjuster flag goes first. If both are set, this quit clears only that
// one. With alwaysStub both are dropped and the popup is shown.
const UIScreen* QuitToMenuOrTest(const char* entry, bool alwaysStub) {
  SCT4P_ResetTest(kAll, 0);
  QuitEntry(entry);
  ClearManOpState();
  if (!alwaysStub && cCycSlackAdjFlag) {
    cCycSlackAdjFlag = 0;
    return Show("scr021");
  }
  if (!alwaysStub && cVentForRepFlag) {
    cVentForRepFlag = 0;
    return Show("scr023");
  }
  cCycSlackAdjFlag = cVentForRepFlag = 0;
  return Show("scrSCTStubPopup");
}
}  // namespace

const UIScreen* UICTRL_MO4P_ManOp_Quit(JSONControls*) {
  return QuitToMenuOrTest("MO 4P Soft Connection Test Quit", false);
}

const UIScreen* UICTRL_MO4P_MaintBPPress_Quit(JSONControls*) {
  return QuitToMenuOrTest("MO Maintain BP Pressure Quit", true);
}

// ---- Manual valve control ----

namespace {
const UIScreen* AfterValveChange() {
  JSONRT_SetFlowMeterVisibility(1);
  // Lets the valves report their new state before the list is read.
  zclock::SleepFor(std::chrono::milliseconds(20));
  UICTRL_UpdateValveStateParams(SCT_List());
  // The screen on top is returned again so the operator stays where the button was pressed; the
  // named screen serves only when the stack is empty.
  const UIScreen* top = UISCREEN_PeekScreenHandle(0);
  return top ? top : Show("scrManVentValveCtrl");
}
}  // namespace

const UIScreen* UICTRL_ManCloseAllValves(JSONControls*) {
  PROC_CloseValves(kAll);
  return AfterValveChange();
}

const UIScreen* UICTRL_ManOpenSelectedValve(JSONControls* parsed) {
  // With no box ticked no command is sent, but the valve states are still refreshed.
  if (const uint64_t x = UICTRL_BuildValveBitsFromCheckBoxes(parsed)) PROC_OpenValves(x);
  return AfterValveChange();
}

const UIScreen* UICTRL_ManCloseSelectedValve(JSONControls* parsed) {
  if (const uint64_t x = UICTRL_BuildValveBitsFromCheckBoxes(parsed)) PROC_CloseValves(x);
  return AfterValveChange();
}

const UIScreen* UICTRL_ManToggleSelected(JSONControls* parsed) {
  // One snapshot decides both moves, so a valve just opened is not closed again by the second.
  // With states 0110 and ticks 0011, 0001 opens and 0010 closes.
  const uint64_t s = PROC_ValveStates();
  const uint64_t x = UICTRL_BuildValveBitsFromCheckBoxes(parsed);
  if (x & ~s) PROC_OpenValves(x & ~s);
  if (x & s) PROC_CloseValves(x & s);
  return AfterValveChange();
}

// ---- Manual valve pulse ----

bool MO_ParsePulseRequest(const JSONControls* parsed, MO_PulseRequest* out) {
  MO_PulseRequest r;
  // With fewer than four entries the form is ignored and the request's defaults are judged by the
  // final check.
  if (parsed && parsed->wNumFormEntries >= 4) {
    struct Field {
      long lo, hi;
      uint16_t* dst;
    };
    // The order must match the form: valve, pulse, rest, repeat.
    const Field fields[4] = {{0, MO_VALVE_MAX, &r.wValve},
                             {MO_PULSE_MIN_MS, MO_PULSE_MAX_MS, &r.wPulseMs},
                             {0, 65535, &r.wRestMs},
                             {0, 1, &r.wRepeat}};
    for (int i = 0; i < 4; ++i)
      if (ReadEntry(parsed->sFormEntries[i], fields[i].lo, fields[i].hi, fields[i].dst) == Entry::Bad) {
        // The caller prints the request even when it is refused, so the fields read so far are
        // handed over. Later ones keep their defaults.
        if (out) *out = r;
        return false;
      }
  }
  if (out) *out = r;
  // Checked again because a Missing entry keeps a default that ReadEntry never tested.
  return r.wValve <= MO_VALVE_MAX && r.wPulseMs >= MO_PULSE_MIN_MS && r.wPulseMs <= MO_PULSE_MAX_MS;
}

const UIScreen* fnManPulseStart(JSONControls* parsed) {
  MO_PulseRequest r;
  const bool ok = MO_ParsePulseRequest(parsed, &r);
  std::printf("Manual Valve Pulse Command: Valve# %u, PulseMS %u, RestMS %u, Repeat %u\n", r.wValve, r.wPulseMs,
              r.wRestMs, r.wRepeat);
  // A refused request returns before sPulse is written, so a repeat already running goes on with
  // its old values.
  if (!ok) return nullptr;
  sPulse.wValve = r.wValve;
  sPulse.wPulseMs = r.wPulseMs;
  sPulse.wRestMs = r.wRestMs;
  sPulse.wRepeat = r.wRepeat;
  // The first pulse goes out at once; the timer only supplies those that follow.
  PulseOnce();
  if (!r.wRepeat) {
    StopRepeating(nullptr);
    return nullptr;
  }
  // Counted from start to start: a 200 ms pulse with 800 ms rest repeats every 1000 ms.
  sPulse.dwLeftMs = uint32_t{r.wPulseMs} + r.wRestMs;
  // These three record the conditions at the start, which Unattended compares with the present on
  // every tick.
  sPulse.szClient = MQTTUI_ControllingClient();
  sPulse.wSessionState = MQTTUI_GetState();
  sPulse.bOnPulseScreen = TopIsPulseScreen();
  // A new start during a repeat keeps the existing timer and just changes what it does.
  if (sPulse.iTimerIDX < 0) {
    sPulse.iTimerIDX = UITIMER_Register("ManPulse", 50, UICTRL_ManPulseTimer, 0);
    if (sPulse.iTimerIDX < 0) OpLog_Log(OPLOG_ERROR, "MQTTUI", "No UI timer slot for the repeating pulse.");
  }
  return nullptr;
}

const UIScreen* UICTRL_ManPulseTimer(int, uint16_t sinceLastMs, uint64_t) {
  // Tested before the time is counted, so no further pulse is sent once control has been lost.
  if (const char* why = Unattended()) {
    StopRepeating(why);
    return nullptr;
  }
  if (sPulse.dwLeftMs > sinceLastMs) {
    sPulse.dwLeftMs -= sinceLastMs;
    return nullptr;
  }
  // The full period is loaded again and any overshoot is dropped. With 50 ms ticks a period of 120
  // ms leaves 70, then 20, and fires on the third tick, after 150 ms.
  sPulse.dwLeftMs = uint32_t{sPulse.wPulseMs} + sPulse.wRestMs;
  PulseOnce();
  return nullptr;
}

const UIScreen* fnManPulseStop(JSONControls*) {
  StopRepeating(nullptr);
  return nullptr;
}

const UIScreen* fnManPulseQuit(JSONControls*) {
  StopRepeating(nullptr);
  // The repeat is stopped first, whatever screen follows. With nothing to go back to, the main
  // menu takes its place.
  if (const UIScreen* prev = UISCREEN_PopScreenHandle()) return prev;
  std::printf("fnManPulseQuit: no previous screen, showing the main menu.\n");
  const UIScreen* menu = Show("scr001MainMenu");
  if (!menu) std::printf("fnManPulseQuit: main menu not found.\n");
  return menu;
}

bool MO_PulseRepeating() { return sPulse.iTimerIDX >= 0; }

void MO_BindFunctions() {
  // This forgets the timer index without unregistering the timer, so call it while no pulse is
  // repeating.
  sPulse = PulseState{};
  wSlowChargeCount = wMaintBPPressCount = 0;
  // Static, so the table still exists after this function returns.
  static const UIFunctionBinding kBindings[] = {
      {"fnManCloseAllValves", UICTRL_ManCloseAllValves},
      {"fnManOpenSelectedValve", UICTRL_ManOpenSelectedValve},
      {"fnManCloseSelectedValve", UICTRL_ManCloseSelectedValve},
      {"fnManToggleSelected", UICTRL_ManToggleSelected},
      {"fnManPulseStart", fnManPulseStart},
      {"fnManPulseStop", fnManPulseStop},
      {"fnManPulseQuit", fnManPulseQuit},
      {"fnMO4PManOpQuit", UICTRL_MO4P_ManOp_Quit},
      {"fnMO4PSoftConnectionCnfm", UICTRL_MOSoftConnectionCnfm},
      {"fnMO4PCharge4PEOC", UICTRL_MO4P_Charge4PEOC},
      {"fnMO4PSlowCharge", UICTRL_MO4P_SlowCharge},
      {"fnMO4PSlowReduction", UICTRL_MO4P_SlowReduction},
      {"fnMO4PShortStability", UICTRL_MO4P_ShortStability},
      {"fnMO4PLongStability", UICTRL_MO4P_LongStability},
      {"fnMO4PEmergency", UICTRL_MO4P_Emergency},
      {"fnMO4PReadFlow", UICTRL_MO4P_ReadFlow},
      {"fnMO4PSystemLap", UICTRL_MO4P_SystemLap},
      {"fnMO4PMaintBPPress", UICTRL_MO4P_MaintBPPress},
      {"fnMO4PEOCCnfm", UICTRL_MO4P_4PEOCCnfm},
  };
  UIFunction_Bind(kBindings, std::size(kBindings));
}

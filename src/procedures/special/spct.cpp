/*
 * Runs the empty/load device test and the vent valve stability and sensitivity tests, and handles
 * the disconnect screens that end a test. SPCT_BindFunctions must run first: it registers the
 * operator handlers by name and gives the SCT code the starters for these sequences. A starter
 * sets valves and calls SCT_BeginStep with a tick and a quit function; the tick then reads
 * pressures, moves sSCTCB.wStepState forward and records a pass or failure. wBC100_Prev and
 * wBP100_Prev carry a reference pressure from one phase or step to the next, so the phases must
 * run in order.
 */
#include "procedures/special/spct.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "engine/engine.h"
#include "oplog/oplog.h"
#include "procedures/proc_io.h"
#include "procedures/sct/sct.h"
#include "ui/uifunc.h"

namespace {

using namespace sctv;

const UIScreen* Show(const char* name) { return SCT_Screen(name); }
void SetText(const char* name, const char* text) { APARM_SetParam_String(SCT_List(), name, text, 0); }

// Records the failed step before handing screen and reason to SCT_FailStep. The text may be null:
// the count is then 0, so the null entry is not offered as a reason.
const UIScreen* Failure(const char* screen, uint32_t step, const char* text) {
  SCT_StepFailed(step);
  const char* texts[1] = {text};
  return SCT_FailStep(0, 0, Show(screen), text ? 1 : 0, texts);
}

// The reason goes to two places, the text box on the screen and the failure text passed on by
// Failure.
const UIScreen* InvalidFailure(const char* screen, uint32_t step, const char* channel, uint16_t status) {
  char t[APARM_VALUE_SIZE];
  SCT_InvalidReadingText(t, sizeof t, channel, status);
  SetText("TextBox1", t);
  return Failure(screen, step, t);
}

// ---- Empty/load device ----

const UIScreen* EldCharged();
const UIScreen* UICTRL_SPCT_SysChrgEmtLoadDevTestQuit_094(JSONControls*) { return SCT_QuitToVent(); }
// The tick function for this charge hands the same structure back to SCT_ChargeProc; EldCharged
// decides what follows a finished charge.
const SCT_Charge kEldCharge = {"SPCT_SysChrgEmtLoadDevTest_Proc", UICTRL_SPCT_SysChrgEmtLoadDevTest_Proc_094,
                               UICTRL_SPCT_SysChrgEmtLoadDevTestQuit_094, "scr094", "13.20 System Charge Screen.",
                               EldCharged};

// Phases of the 30 psi reduction: first with the device as the car stands (the loaded
// reference), then with the device set to empty.
constexpr uint16_t kLoadedPhase = 0, kEmptyPhase = 1;

const UIScreen* UICTRL_SPCT_EmtLoadTestQuit_095(JSONControls*) { return SCT_QuitToVent(); }

const UIScreen* StartReduction(uint16_t phase) {
  SCT_BeginStep("SPCT_EmtLoadTest_Proc", UICTRL_SPCT_EmtLoadTest_Proc_095, UICTRL_SPCT_EmtLoadTestQuit_095, 0, 0,
                0);
  // The two phases share one tick function. This value tells it, after the settling time, whether
  // to store BC as the reference or compare it with the stored one.
  sSCTCB.wSubState = phase;
  // As the charge-and-apply twin's reduction: only the exhaust is open, so the reservoirs stay
  // apart from the pipe and the control valve applies.
  PROC_CloseValves(kMain);
  PROC_OpenValves(E8);
  SCT_SetTimerString(0);
  return Show("scr095");
}

const UIScreen* EldCharged() {
  // As the charge-and-apply twin: BC must be able to build, so its exhaust and the flow
  // meter path close before any reduction.
  PROC_CloseValves(BCE | F);
  // No continuation flag is set: nothing after this charge goes on through "pup002", and a
  // flag left set would send a later one to the service stability reduction.
  if (SCT_CarFlag("SCTWTSlope")) {
    // The slope-sheet device is prepared by hand: nothing runs until the operator continues.
    cAAVTestVerBPFlag = 0;
    SCT4P_ResetTest(0, 0);
    return Show("scr100");
  }
  // Other cars begin the loaded phase at once; a slope-sheet car begins the same phase from the
  // continue on scr100.
  return StartReduction(kLoadedPhase);
}

const UIScreen* StartEmptyLoadCharge() {
  SCT_SetTestStepInfo(SCT_List(), "13.20", nullptr, nullptr, "Empty/Load Device System Charge");
  return SCT_StartCharge(&kEldCharge);
}

const UIScreen* UICTRL_SPCT_EmtLoadSetupTestCont_093(JSONControls* parsed) {
  // With a box left open the operator stays on scr093 with the message, and the step information
  // is not yet changed.
  if (!SCT_TstSetUpCheckCheckBoxResponse(parsed))
    return SCT_DoTstSetUpErrPopUp(Show("scr093"), "All options must be selected to continue.");
  SCT_SetTestStepInfo(SCT_List(), "13.4", nullptr, nullptr, nullptr);
  return UICTRL_SCT_BpRestrTstConns_010A(parsed);
}
const UIScreen* UICTRL_SPCT_EmtLoadSetupTestQuit_093(JSONControls*) { return SCT_QuitToVent(); }

// Continues from "pup024", which appears at the end of the loaded phase. By then wBC100_Prev holds
// the loaded reference that the empty phase needs.
const UIScreen* UICTRL_SPCT_SetELDEmtCont_pup024(JSONControls*) { return StartReduction(kEmptyPhase); }

// A repeat starts from the charge: the reference needs a released car and the device as the
// car stands, which the failed run has left behind.
const UIScreen* UICTRL_SPCT_EmtLoadTestFailBCLowCont_096(JSONControls*) { return StartEmptyLoadCharge(); }
const UIScreen* UICTRL_SPCT_EmtLoadTestFailBCHiCont_097(JSONControls*) { return StartEmptyLoadCharge(); }
const UIScreen* UICTRL_SPCT_EmtLoadTestFailBCLowQuit_096(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SPCT_EmtLoadTestFailBCHiQuit_097(JSONControls*) { return SCT_QuitToVent(); }

// The pass is recorded here and not by the pressure verdict: good pressures only lead to scr098,
// where the operator's answer about leakage settles the step.
const UIScreen* UICTRL_SPCT_EmtLoadTestNoLkg_098(JSONControls*) {
  SCT_StepPassed(SCT_STEP_EMPTYLOAD);
  return SCT_StartDisconnect();
}
// Stays on scr098 after recording the failure, so the operator still has that screen's other
// buttons.
const UIScreen* UICTRL_SPCT_EmtLoadTestLkg_098(JSONControls*) {
  SCT_StepFailed(SCT_STEP_EMPTYLOAD);
  return Show("scr098");
}
const UIScreen* UICTRL_SPCT_EmtLoadTestLkgQuit_098(JSONControls*) { return SCT_QuitToVent(); }

// The end of the test: the pass only when every step that applies passed.
const UIScreen* EndOfTest() {
  SCT4P_ResetTest(0, 0);
  // A continuation flag left over from this car would steer the next charge to the wrong step.
  SCT_ClearContinuationFlags();
  return SCT_EndOfTest();
}
const UIScreen* UICTRL_SPCT_ELDUnloadDiscProcCont_099(JSONControls*) { return EndOfTest(); }
// Quitting a disconnect screen ends the test just as continuing does, without SCT_QuitToVent.
const UIScreen* UICTRL_SPCT_ELDUnloadDiscProcQuit_099(JSONControls*) { return EndOfTest(); }
const UIScreen* UICTRL_SPCT_WTSlopeSheetDiscProcSub_101(JSONControls*) { return EndOfTest(); }
const UIScreen* UICTRL_SPCT_WTSlopeSheetDiscProcQuit_101(JSONControls*) { return EndOfTest(); }

const UIScreen* UICTRL_SPCT_WTSlopeSheetPrepCont_100(JSONControls*) { return StartReduction(kLoadedPhase); }
const UIScreen* UICTRL_SPCT_WTSlopeSheetPrepQuit_100(JSONControls*) { return SCT_QuitToVent(); }

// ---- Vent valve stability ----

const UIScreen* UICTRL_SPCT_VentValveStabTestQuit_102(JSONControls*) { return SCT_QuitToVent(); }

// Reached in two ways, from VentValveStabStarter and from StabCharged. Either way P1 is already
// closed and E7 open, because this function touches no valve.
const UIScreen* StartStability() {
  SCT_BeginStep("SPCT_VentValveStabTestProc", UICTRL_SPCT_VentValveStabTest_Proc_102,
                UICTRL_SPCT_VentValveStabTestQuit_102, 0, 0, 0);
  // The clock is left to the first tick: the soap test's pass shows no screen of its own, and
  // that tick then publishes "scr102".
  return Show("scr102");
}

// The caller has closed P1, opened E7 and named the step.
const UIScreen* VentValveStabStarter() { return StartStability(); }

// Does for the repeat what the starter's caller does for the first run: closes P1, opens E7 and
// names the step.
const UIScreen* StabCharged() {
  SCT4P_ResetTest(P1, E7);
  SCT_SetTestStepInfo(SCT_List(), nullptr, nullptr, nullptr, "Vent Valve Stability Test");
  return StartStability();
}
// Declared ahead because this function and kStabCharge refer to each other.
const UIScreen* UICTRL_SPCT_VentValveStabCharge_Proc(int, uint16_t sinceLastMs, uint64_t);
const SCT_Charge kStabCharge = {"SPCT_VentValveStabTestProc", UICTRL_SPCT_VentValveStabCharge_Proc,
                                UICTRL_SPCT_VentValveStabTestQuit_102, "scr094", "13.5.2.1 System Charge",
                                StabCharged};
const UIScreen* UICTRL_SPCT_VentValveStabCharge_Proc(int, uint16_t sinceLastMs, uint64_t) {
  return SCT_ChargeProc(&kStabCharge, sinceLastMs);
}

// After an emergency the brake pipe is empty: the repeat charges it before the reduction, or
// the reduction would "end" at once and fail again.
const UIScreen* UICTRL_SPCT_VentValveStabTestFailcont_109(JSONControls*) { return SCT_StartCharge(&kStabCharge); }

// ---- Vent valve sensitivity ----

const UIScreen* UICTRL_SPCT_VentValveSenSetupTestQuit_106(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SPCT_VentValveOpenBPCOQuit_107(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SPCT_VentValveEmApplQuit_108(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SPCT_VentValveBPCOTestSetupQuit_103(JSONControls*) { return SCT_QuitToVent(); }

const UIScreen* VentValveSenSetupStarter() {
  // The brake pipe drains through the head while the operator drains the reservoirs with the
  // release rod; nothing else would bring it below 2 psi.
  PROC_OpenValves(E3 | E7);
  // The step gets no time limit; its tick waits until all five pressures are low.
  SCT_BeginStep("SPCT_VentValveSenSetupTestProc", UICTRL_SPCT_VentValveSenSetupTest_Proc_106,
                UICTRL_SPCT_VentValveSenSetupTestQuit_106, 0, 0, 0);
  SCT_SetTimerString(0);
  return Show("scr106");
}

// Hands over to the manual release step of the SCT code, whose own tick and quit functions are
// installed here.
const UIScreen* UICTRL_SPCT_VentValveBPCOTestSetupCont_103(JSONControls*) {
  PROC_OpenValves(E3);
  SCT_BeginStep("SCT_PrepManRelTest_Proc", UICTRL_SCT_PrepManRelTest_Proc_029A, UICTRL_SCT_PrepManRelTestQuit_029A,
                0, 200, 0);
  return Show("scr029a");
}

// Only shows the screen again. The step moves on by pressure, in its tick function, not by this
// button.
const UIScreen* UICTRL_SPCT_VentValveOpenBPCOCont_107(JSONControls*) { return Show("scr107"); }

// Vents the brake pipe through E5 until it is below 5.01 psi; E5 closes however it ends.
ENG_TASK MakeVentTask() {
  ENG_TASK t{};
  t.bDefined = 1;
  t.wContext = 2;
  t.pszDescr = "Vent E5 to 5 psi BP";
  t.sOps[0] = {ENG_OPTYPE_VALVEOPEN, 0, E5};
  // Builds the endings of the task. All share the control that closes the main valves and the
  // operation that ends the task, which is why E5 does not stay open after a cancel or a timeout.
  auto term = [](const char* d, uint16_t type, uint16_t result, uint64_t items, int64_t value) {
    ENG_TERMINATOR x{};
    x.pszDescr = d;
    x.wType = type;
    x.wResult = result;
    x.dwItems = items;
    x.lValue = value;
    x.wCtrl = ENG_TERMCTRL_CLOSEMAIN;
    x.wOp = ENG_TERMOP_TERMINATE;
    return x;
  };
  // A cancel also ends as a success, so the task state alone does not prove that the pipe was
  // vented; the tick function checks BP as well.
  t.sTerms[0] = term("User Cancel", ENG_TERMTYPE_USER, ENG_TASKSTATE_SUCCESS, 0, 0);
  // The limit is in hundredths of a psi, so 5.01 psi is written as 501.
  t.sTerms[1] = term("5 psi reached", ENG_TERMTYPE_LOWPSI, ENG_TASKSTATE_SUCCESS, 0x2, 501);
  // The one ending that reports failure: the pressure did not fall within the time allowed.
  t.sTerms[2] = term("BP above 5 psi", ENG_TERMTYPE_TIMEOUT, ENG_TASKSTATE_FAIL, 0,
                     static_cast<int64_t>(SPCT_VV_VENT_LIMIT_MS));
  return t;
}
// Built once and kept for the whole run, so the pointer given to ENGINE_StartTask stays valid
// while the engine works on it.
const ENG_TASK sTask_VentValveE5 = MakeVentTask();

}  // namespace

// Picks the next screen from the two BC readings. Too little BC with the device at empty comes
// first, as a difference means nothing without a working application; then the loaded reading must
// exceed the empty one by more than the minimum, and a difference equal to it goes to scr097.
const char* SPCT_EmptyLoadVerdict(uint16_t loadedBC, uint16_t emptyBC) {
  if (emptyBC <= SPCT_ELD_BC_MIN) return "scr096";
  // Signed, so an empty reading above the loaded one gives a negative difference: 3000 and 3200
  // give -200.
  const int32_t difference = static_cast<int32_t>(loadedBC) - static_cast<int32_t>(emptyBC);
  return difference > SPCT_ELD_MIN_DIFFERENCE ? "scr098" : "scr097";
}

// Average fall in hundredths of a psi per second, from the starting BP down to the emergency
// limit. A start at or below that limit gives zero or less, which the caller treats as a failure.
int32_t SPCT_PressPerSec(uint16_t startBP, uint64_t ventMs) {
  // Avoids a division by zero; the 0 also counts as a failure for the caller.
  if (ventMs == 0) return 0;
  const int64_t fall = static_cast<int64_t>(startBP) - SPCT_VV_EMERGENCY_BP;
  // Multiplying first keeps the fraction: a fall of 8500 in 2000 ms gives 4250, or 42.50 psi per
  // second, where dividing first would give 4000.
  return static_cast<int32_t>(fall * 1000 / static_cast<int64_t>(ventMs));
}

const UIScreen* UICTRL_SPCT_SysChrgEmtLoadDevTest_Proc_094(int, uint16_t sinceLastMs, uint64_t) {
  return SCT_ChargeProc(&kEldCharge, sinceLastMs);
}

// Runs once for each phase. State 0 lets BP fall through E8 to the reduced pressure, with no time
// limit; state 1 waits 10 s for BC to settle and then stores or judges it.
const UIScreen* UICTRL_SPCT_EmtLoadTest_Proc_095(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  uint16_t bp = 0, bc = 0, st = 0;
  switch (sSCTCB.wStepState) {
    case 0:
      if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) return InvalidFailure("scr097", SCT_STEP_EMPTYLOAD, "BP", st);
      if (bp > SPCT_ELD_REDUCED_BP) return SCT_RefreshTimer(sSCTCB.dwElapsedMS, Show("scr095"));
      // Closing the exhaust holds the pipe at the reduced pressure while BC builds.
      PROC_CloseValves(E8);
      sSCTCB.wStepState = 1;
      sSCTCB.dwTimer1MS = 10000;
      sSCTCB.dwTimer2MS = 0;
      SCT_SetTimerString(10000);
      return Show("scr095");
    case 1:
      // BC is not read before the 10 s are over, so an invalid reading during the wait does not
      // fail the test.
      if (sSCTCB.dwTimer1MS > 0) return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr095"));
      if (!SCT_ReadPressure(PROC_ADC_BC, &bc, &st)) return InvalidFailure("scr096", SCT_STEP_EMPTYLOAD, "BC", st);
      SCT4P_ResetTest(0, 0);
      // Read after SCT4P_ResetTest, so this depends on the reset leaving wSubState as it was.
      if (sSCTCB.wSubState == kLoadedPhase) {
        // No result is recorded yet; the operator must first set the device to empty and continue
        // from "pup024".
        wBC100_Prev = bc;
        return Show("pup024");
      }
      {
        const char* verdict = SPCT_EmptyLoadVerdict(wBC100_Prev, bc);
        char t[APARM_VALUE_SIZE];
        // Whole and hundredths are printed apart: 1234 becomes "12.34".
        std::snprintf(t, sizeof t, "BC %u.%02u psi empty, %u.%02u psi as the car stands.", bc / 100u, bc % 100u,
                      wBC100_Prev / 100u, wBC100_Prev % 100u);
        SetText("TextBox1", t);
        OpLog_Log(OPLOG_INFO, "MQTTUI", "Empty/load test: %s", t);
        // The screen name serves as the verdict. On scr098 the result stays open until the
        // operator answers about leakage; the other two screens are failures.
        if (std::strcmp(verdict, "scr098") != 0) SCT_StepFailed(SCT_STEP_EMPTYLOAD);
        return Show(verdict);
      }
    default:
      return nullptr;
  }
}

// State 0 reduces BP through E7, state 1 closes it and waits 10 s. The valve is stable if the
// service reduction did not set off an emergency, which shows as BP still above the emergency
// limit.
const UIScreen* UICTRL_SPCT_VentValveStabTest_Proc_102(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  uint16_t bp = 0, st = 0;
  switch (sSCTCB.wStepState) {
    case 0:
      if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) return InvalidFailure("scr109", SCT_STEP_VVSTAB, "BP", st);
      if (bp > SPCT_VV_STAB_END_BP) return SCT_RefreshTimer(sSCTCB.dwElapsedMS, Show("scr102"));
      PROC_CloseValves(E7);
      sSCTCB.wStepState = 1;
      sSCTCB.dwTimer1MS = 10000;
      sSCTCB.dwTimer2MS = 0;
      SCT_SetTimerString(10000);
      return Show("scr102");
    case 1:
      if (sSCTCB.dwTimer1MS > 0) return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr102"));
      // Read again after the wait, because the value that ended the reduction says nothing about
      // what happened since.
      if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) return InvalidFailure("scr109", SCT_STEP_VVSTAB, "BP", st);
      SCT4P_ResetTest(0, 0);
      // A reading equal to the limit already counts as an emergency.
      if (bp <= SPCT_VV_EMERGENCY_BP) {
        SCT_StepFailed(SCT_STEP_VVSTAB);
        return Show("scr109");
      }
      SCT_StepPassed(SCT_STEP_VVSTAB);
      return Show("scr020");
    default:
      return nullptr;
  }
}

// Waits until pipe, cylinder and reservoirs are all below the drained limit, then closes the two
// exhausts and starts the next step. There is no time limit, as the operator drains the reservoirs
// by hand.
const UIScreen* UICTRL_SPCT_VentValveSenSetupTest_Proc_106(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.wStepState != 0) return nullptr;
  // Rows 0 and 1 are the pipe and the cylinder, rows 2 to 4 the reservoirs; the tests below use
  // these positions, so a new row needs a new test.
  struct {
    uint16_t adc;
    const char* name;
    uint16_t value;
  } r[] = {{PROC_ADC_BP, "BP", 0}, {PROC_ADC_BC, "BC", 0}, {PROC_ADC_BCDWN, "BCdwn", 0},
           {PROC_ADC_AUX, "AUX", 0}, {PROC_ADC_EM, "EM", 0}};
  // By reference, so that the reading lands in the table and not in a copy.
  for (auto& x : r) {
    uint16_t st = 0;
    if (!SCT_ReadPressure(x.adc, &x.value, &st)) {
      // Never taken as drained; the operator sees why the step waits.
      char t[APARM_VALUE_SIZE];
      SCT_InvalidReadingText(t, sizeof t, x.name, st);
      SetText("TextBox1", t);
      // Waits instead of failing: the next tick reads again, and the step continues once the
      // channel recovers.
      return SCT_RefreshTimer(sSCTCB.dwElapsedMS, Show("scr106"));
    }
  }
  const bool pipeAndCylinder = r[0].value < SPCT_VV_DRAINED && r[1].value < SPCT_VV_DRAINED;
  const bool reservoirs = r[2].value < SPCT_VV_DRAINED && r[3].value < SPCT_VV_DRAINED && r[4].value < SPCT_VV_DRAINED;
  if (!pipeAndCylinder || !reservoirs) return SCT_RefreshTimer(sSCTCB.dwElapsedMS, Show("scr106"));
  // Removes the message an earlier invalid reading may have left.
  SetText("TextBox1", "");
  // Closes the two valves that VentValveSenSetupStarter opened for draining.
  SCT4P_ResetTest(E3 | E7, 0);
  SCT_BeginStep("SPCT_VentValveOpenBPCO_Proc", UICTRL_SPCT_VentValveOpenBPCO_Proc_107,
                UICTRL_SPCT_VentValveOpenBPCOQuit_107, 0, 0, 0);
  return Show("scr107");
}

// State 0 waits for BP to enter the allowed band, state 1 holds for 3 s and then starts the
// emergency venting.
const UIScreen* UICTRL_SPCT_VentValveOpenBPCO_Proc_107(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  uint16_t bp = 0, st = 0;
  const bool valid = SCT_ReadPressure(PROC_ADC_BP, &bp, &st);
  switch (sSCTCB.wStepState) {
    case 0:
      // Both ends of the band count as inside. An invalid reading merely keeps the step waiting
      // here, whereas at the end of the 3 s it fails the test.
      if (valid && bp >= SPCT_VV_BPCO_LOW && bp <= SPCT_VV_BPCO_HIGH) {
        sSCTCB.wStepState = 1;
        sSCTCB.dwElapsedMS = 0;
        sSCTCB.dwTimer1MS = 3000;
        sSCTCB.dwTimer2MS = 0;
      }
      return SCT_RefreshTimer(sSCTCB.dwElapsedMS, Show("scr107"));
    case 1:
      if (sSCTCB.dwTimer1MS > 0) return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr107"));
      if (!valid) return InvalidFailure("scr110", SCT_STEP_VVSENS, "BP", st);
      // Taken just before the venting starts, since the rate is worked out from this pressure.
      wBP100_Prev = bp;
      SCT4P_ResetTest(0, 0);
      ENGINE_ClearTaskList();
      ENGINE_StartTask(&sTask_VentValveE5, ENG_OPPARAM_DEFAULT);
      sSCTCB.wEngineInUse = 1;
      SCT_BeginStep("SPCT_VentValveEmAppl_Proc", UICTRL_SPCT_VentValveEmAppl_Proc_108,
                    UICTRL_SPCT_VentValveEmApplQuit_108, 0, 0, 0);
      SCT_SetTimerString(0);
      return Show("scr108");
    default:
      return nullptr;
  }
}

// Waits for the venting task to end, then judges it by its result, the remaining BP and the rate
// of fall.
const UIScreen* UICTRL_SPCT_VentValveEmAppl_Proc_108(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.wStepState != 0) return nullptr;
  const uint16_t state = ENGINE_TaskState();
  // Pending counts as running, so a task that has not begun yet is not mistaken for a finished
  // one.
  if (state == ENG_TASKSTATE_ACTIVE || state == ENG_TASKSTATE_PENDING)
    return SCT_RefreshTimer(sSCTCB.dwElapsedMS, Show("scr108"));
  // The time is fetched before SCT_StopEngineWork releases the engine.
  const uint64_t ventMs = ENGINE_TaskTotalMS();
  const int32_t rate = SPCT_PressPerSec(wBP100_Prev, ventMs);
  std::printf("*** SCR108 PressPerSec = %d\n", rate);
  uint16_t bp = 0, st = 0;
  const bool valid = SCT_ReadPressure(PROC_ADC_BP, &bp, &st);
  // The venting closed E5 however it ended; the engine is released here.
  SCT_StopEngineWork();
  PROC_CloseValves(E5);
  // A success is not enough, since a cancel ends the same way: BP must also be at or below the
  // emergency limit and the rate positive.
  if (state != ENG_TASKSTATE_SUCCESS || !valid || bp > SPCT_VV_EMERGENCY_BP || rate <= 0) {
    char t[APARM_VALUE_SIZE];
    // The cast matches %llu, because the type behind uint64_t differs between platforms.
    std::snprintf(t, sizeof t, "BP %u.%02u psi after %llu ms of emergency venting.", bp / 100u, bp % 100u,
                  static_cast<unsigned long long>(ventMs));
    SetText("TextBox1", t);
    return Failure("scr110", SCT_STEP_VVSENS, t);
  }
  SCT_StepPassed(SCT_STEP_VVSENS);
  return SCT_StartAppSenCharge();
}

// Connects the button handlers by name and registers the starters. The functions in the unnamed
// namespace cannot be called by name from elsewhere, so other code reaches them through these two
// tables.
void SPCT_BindFunctions() {
  static const UIFunctionBinding kBindings[] = {
      {"fnEmtLoadSetupTestCont", UICTRL_SPCT_EmtLoadSetupTestCont_093},
      {"fnEmtLoadSetupTestQuit", UICTRL_SPCT_EmtLoadSetupTestQuit_093},
      {"fnSysChrgEmtLoadDevTestQuit", UICTRL_SPCT_SysChrgEmtLoadDevTestQuit_094},
      {"fnPup024", UICTRL_SPCT_SetELDEmtCont_pup024},
      {"fnEmtLoadTestQuit", UICTRL_SPCT_EmtLoadTestQuit_095},
      {"fnEmtLoadTestFailBCLowQuit", UICTRL_SPCT_EmtLoadTestFailBCLowQuit_096},
      {"fnEmtLoadTestFailBCLowCont", UICTRL_SPCT_EmtLoadTestFailBCLowCont_096},
      {"fnEmtLoadTestFailBCHiQuit", UICTRL_SPCT_EmtLoadTestFailBCHiQuit_097},
      {"fnEmtLoadTestFailBCHiCont", UICTRL_SPCT_EmtLoadTestFailBCHiCont_097},
      {"fnEmtLoadTestLkgQuit", UICTRL_SPCT_EmtLoadTestLkgQuit_098},
      {"fnEmtLoadTestNoLkg", UICTRL_SPCT_EmtLoadTestNoLkg_098},
      {"fnEmtLoadTestLkg", UICTRL_SPCT_EmtLoadTestLkg_098},
      {"fnELDUnloadDiscProcQuit", UICTRL_SPCT_ELDUnloadDiscProcQuit_099},
      {"fnELDUnloadDiscProcCont", UICTRL_SPCT_ELDUnloadDiscProcCont_099},
      {"fnWTSlopeSheetPrepCont", UICTRL_SPCT_WTSlopeSheetPrepCont_100},
      {"fnWTSlopeSheetPrepQuit", UICTRL_SPCT_WTSlopeSheetPrepQuit_100},
      {"fnWTSlopeSheetDiscProcSub", UICTRL_SPCT_WTSlopeSheetDiscProcSub_101},
      {"fnWTSlopeSheetDiscProcQuit", UICTRL_SPCT_WTSlopeSheetDiscProcQuit_101},
      {"fnVentValveStabTestQuit", UICTRL_SPCT_VentValveStabTestQuit_102},
      {"fnVentValveStabTestFailCont", UICTRL_SPCT_VentValveStabTestFailcont_109},
      {"fnVentValveBPCOTestSetupQuit", UICTRL_SPCT_VentValveBPCOTestSetupQuit_103},
      {"fnVentValveBPCOTestSetupCont", UICTRL_SPCT_VentValveBPCOTestSetupCont_103},
      {"fnVentValveSenSetupTestQuit", UICTRL_SPCT_VentValveSenSetupTestQuit_106},
      {"fnVentValveOpenBPCOQuit", UICTRL_SPCT_VentValveOpenBPCOQuit_107},
      {"fnVentValveOpenBPCOCont", UICTRL_SPCT_VentValveOpenBPCOCont_107},
      {"fnVentValveEmApplQuit", UICTRL_SPCT_VentValveEmApplQuit_108},
  };
  UIFunction_Bind(kBindings, std::size(kBindings));
  // Setup and disconnect need no step of their own: their starters just show a screen, and its
  // buttons carry on.
  SCT_SetSpecialStarter(SCT_Special::EmptyLoadSetup, [] { return Show("scr093"); });
  SCT_SetSpecialStarter(SCT_Special::VentValveStab, VentValveStabStarter);
  SCT_SetSpecialStarter(SCT_Special::VentValveSenSetup, VentValveSenSetupStarter);
  SCT_SetSpecialStarter(SCT_Special::EmptyLoadCharge, StartEmptyLoadCharge);
  SCT_SetSpecialStarter(SCT_Special::EmptyLoadDisconnect, [] { return Show("scr099"); });
  SCT_SetSpecialStarter(SCT_Special::SlopeSheetDisconnect, [] { return Show("scr101"); });
}

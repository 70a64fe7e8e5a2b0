// Preliminary tests and system charge: restriction, flow-through, dummy couplings,
// preliminary charging, system charge with the soap test, and system leakage.
#include <cstdio>

#include "engine/engine.h"
#include "engine/task_library.h"
#include "procedures/proc_io.h"
#include "procedures/sct/sct.h"
#include "procedures/vs/vs.h"
#include "ui/uifunc.h"

// Takes the car from drained reservoirs through a restriction test, a flow-through test, dummy
// couplings, a preliminary charge and the system charge to a timed leakage test. Each starter sets
// valves and gives SCT_BeginStep a procedure, which is called repeatedly, runs the timers in
// sSCTCB and uses wStepState to choose its phase. Operator answers link the tests, and a failed
// one can be started again from its own screen. The order matters, since each test relies on
// valves and pressures left by the one before.
SCT_VentValveStabStarter SCT_GetVentValveStabStarter();

namespace {

// The constant is 64 bits wide before the shift, so the masks and their combinations share one
// type.
constexpr uint64_t bit(int n) { return uint64_t{1} << n; }
constexpr uint64_t BCE = bit(1), B1 = bit(2), E5 = bit(4), B2 = bit(5), P1 = bit(8), B3 = bit(10), E8 = bit(11),
                   F = bit(12), CBP = bit(14), V4P = bit(7);
// Bits 0 to 14, of which CBP is the highest; kAll below reaches up to bit 21.
constexpr uint64_t kHead = 0x7FFF;
constexpr uint64_t kAll = 0x3FFFFF;

// Drained means strictly below this: 0.29 psi will do, 0.30 psi will not.
constexpr uint16_t kDrainedBelow = 30;       // 0.30 psi
constexpr uint16_t kRestrictionMax = 570;    // 5.70 psi
constexpr uint16_t kFlowThruStop = 1000;     // 10.00 psi
constexpr uint16_t kPrelimBP = 2000;         // 20.00 psi
// Both ends are allowed, here and for EM: AUX may read 1.00 to 8.00 psi, EM 0.31 to 4.99 psi.
constexpr uint16_t kAuxMin = 100, kAuxMax = 800;
constexpr uint16_t kEmMin = 31, kEmMax = 499;
constexpr uint16_t kSysChrgBP = 8700;        // 87.00 psi
constexpr uint16_t kLkgBandLow = 8900, kLkgBandHigh = 9500;
constexpr uint16_t kLkgMaxFlow = 225;

const char kRetryText[] =
    "Select 'Retry' to re-start the flowthrough/restriction test, or select 'Fail Test' to exit with failure.";

// Holds up to 24 dots and the terminator; the drain phase adds one dot every two seconds.
char sDrainProgress[25] = ".";

const UIScreen* Show(const char* name) { return SCT_Screen(name); }

void SetText(const char* name, const char* text) { APARM_SetParam_String(SCT_List(), name, text, 0); }

// The value is in hundredths, so 1234 appears as "12.34 psi". The remainder keeps two digits,
// without which 5.07 would read 5.7.
void SetPressureText(const char* label, uint16_t value) {
  char t[48];
  std::snprintf(t, sizeof t, "%s = %u.%02u psi", label, value / 100, value % 100);
  SetText("TextBox1", t);
}

// Adapts the restart to the retry signature. Both arguments are dropped, since the start handler
// begins from scratch and does not look at its input.
const UIScreen* RetryRestriction(JSONControls*, SCTCB*) { return UICTRL_SCT_BpRestrTstStart_010A(nullptr); }

// A restriction-test failure: everything closed but 4P, the failure screen with retry.
const UIScreen* RestrictionFailure(const char* l1, const char* l2) {
  const char* texts[3] = {l1, l2, kRetryText};
  const UIScreen* s = SCT_FailStep(kAll, V4P, Show("scr0114PBpRestTstFail"), 3, texts);
  // Set after SCT_FailStep, so that these values stand whatever that call leaves in the control
  // block. The retry then restarts the test from the drain.
  sSCTCB.pReturnPage = nullptr;
  sSCTCB.pfnRetry1 = RetryRestriction;
  return s;
}

const UIScreen* InvalidReading(const char* channel, uint16_t status, uint64_t closeSet, uint64_t openSet,
                               const char* screen) {
  char t[APARM_VALUE_SIZE];
  SCT_InvalidReadingText(t, sizeof t, channel, status);
  // The text goes to TextBox1 as well as into the list for SCT_FailStep, because the failure
  // screens used here also show measured values in that box.
  SetText("TextBox1", t);
  const char* texts[1] = {t};
  return SCT_FailStep(closeSet, openSet, Show(screen), 1, texts);
}

void StartFlowThrough() {
  // P1 is shut so that the brake pipe is now fed through the pulsed B3 alone. State 0 of the
  // procedure means B3 is open, which is why it is opened before the step begins.
  PROC_CloseValves(P1);
  PROC_OpenValves(B3);
  SCT_BeginStep("SCT_FlowThruTst_Proc", UICTRL_SCT_BpRestrTst2_Proc_010B, UICTRL_SCT_BpRestrTst2Quit_010B, 0, 1000,
                0);
}

const UIScreen* StartPrelimCharge() {
  PROC_OpenValves(B1 | B2);
  SCT_SetTestStepInfo(SCT_List(), "13.6", nullptr, nullptr, "Preliminary Charging Test");
  // The 5000 ms is the clock for the whole phase and the 1000 ms is its first part; the procedure
  // adds a second part of 4000 ms, so the two end together.
  SCT_BeginStep("SCT_PrelimChrgTst1", UICTRL_SCT_PrelimChrgTst1_Proc_014A, UICTRL_SCT_PrelimChrgTst1Quit_014A, 0,
                5000, 1000);
  SCT_SetTimerString(5000);
  return Show("scr014a");
}

const UIScreen* Vent() { return SCT_QuitToVent(); }

// What the leakage test waits for, in the operator's words, with the band and flow target.
void SetLeakagePhaseText(uint16_t state, uint16_t bp, uint16_t flow, uint64_t leftMs) {
  char t[APARM_VALUE_SIZE];
  // Rounded up, so the display reaches 0 only when no time is left: 59001 ms shows 60 s and 1 ms
  // still shows 1 s.
  const unsigned secs = static_cast<unsigned>((leftMs + 999) / 1000);
  switch (state) {
    case 0:
      std::snprintf(t, sizeof t, "Charging: brake pipe to %u psi (BP %u.%02u psi)", kSysChrgBP / 100, bp / 100,
                    bp % 100);
      break;
    case 1:
      std::snprintf(t, sizeof t, "Stabilising: brake pipe into %u to %u psi (BP %u.%02u psi)", kLkgBandLow / 100,
                    kLkgBandHigh / 100, bp / 100, bp % 100);
      break;
    case 2:
      std::snprintf(t, sizeof t, "Stabilising: holding %u to %u psi, %u s left (BP %u.%02u psi)", kLkgBandLow / 100,
                    kLkgBandHigh / 100, secs, bp / 100, bp % 100);
      break;
    case 4:
    case 6:
      std::snprintf(t, sizeof t, "Short brake pipe reduction before flow check %u of 3", state == 4 ? 2u : 3u);
      break;
    default:
      // States 3, 5 and 7 are the flow checks and map to 1, 2 and 3; the even states 4 and 6 are
      // the reductions before checks 2 and 3.
      std::snprintf(t, sizeof t, "Flow check %u of 3: %u cim, target %u cim or less", state <= 3 ? 1u : state <= 5 ? 2u : 3u,
                    flow, kLkgMaxFlow);
      break;
  }
  SetText("StepDetail", t);
}

}  // namespace

// ---- Restriction test ----

const UIScreen* UICTRL_SCT_BpRestrTstStart_010A(JSONControls*) {
  SCT4P_ResetTest(0, 0);
  // Closing bits 0 to 14 first means that, among them, just the valves opened on the next line are
  // open, whatever the previous step left behind.
  PROC_CloseValves(kHead);
  PROC_OpenValves(BCE | B1 | bit(4) | B2 | V4P | CBP);
  SCT_SetTestStepInfo(SCT_List(), "13.4", nullptr, nullptr,
                      "Venting Valves opened to drain aux, emergency, cylinder, and pipe");
  // Ten seconds is the limit for draining; the two seconds pace the progress dots and also set the
  // moments at which a drained car is accepted.
  SCT_BeginStep("SCT_BpRestrTst_Proc", UICTRL_SCT_BpRestrTst_Proc_010A, UICTRL_SCT_BpRestrTst1Quit_010A, 0, 10000,
                2000);
  std::snprintf(sDrainProgress, sizeof sDrainProgress, ".");
  SetText("TextBox1", sDrainProgress);
  return Show("scr0104PBpRestrTst1");
}

const UIScreen* UICTRL_SCT_BpRestrTstConns_010A(JSONControls* p) { return UICTRL_SCT_BpRestrTstStart_010A(p); }
const UIScreen* UICTRL_SCT_BpRestrTstFailCont_011(JSONControls* p) { return UICTRL_SCT_BpRestrTstStart_010A(p); }

const UIScreen* UICTRL_SCT_BpRestrTst_Proc_010A(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.wStepState == 0) {
    static const struct {
      uint16_t adc;
      const char* name;
    } kDrain[] = {{PROC_ADC_BP, "BP"}, {PROC_ADC_BC, "BC"}, {PROC_ADC_BCDWN, "BCdwn"}, {PROC_ADC_AUX, "AUX"},
                  {PROC_ADC_EM, "EM"}};
    // Worked out afresh on each pass, so all five pressures must be low in the same pass. One
    // unreadable channel fails the test at once.
    bool drained = true;
    for (const auto& d : kDrain) {
      uint16_t v = 0, st = 0;
      if (!SCT_ReadPressure(d.adc, &v, &st))
        return InvalidReading(d.name, st, kAll, V4P, "scr0114PBpRestTstFail");
      if (v >= kDrainedBelow) drained = false;
    }
    // A car that is drained on the pass where the time runs out is not failed, as this asks for
    // both conditions.
    if (!drained && sSCTCB.dwTimer1MS == 0) {
      char l2[80];
      std::snprintf(l2, sizeof l2, "BP, BC, BCExt, AUX, and EM must be below %d.%1dpsi", kDrainedBelow / 100,
                    (kDrainedBelow % 100) / 10);
      return RestrictionFailure("Timeout waiting for reservoirs to drain.", l2);
    }
    if (!drained && sSCTCB.dwTimer2MS == 0) {
      const size_t n = std::char_traits<char>::length(sDrainProgress);
      // Leaves room for the new dot and its terminator; when the buffer is full the text stops
      // growing but the timer is still reloaded.
      if (n + 1 < sizeof sDrainProgress) {
        sDrainProgress[n] = '.';
        sDrainProgress[n + 1] = '\0';
      }
      SetText("TextBox1", sDrainProgress);
      sSCTCB.dwTimer2MS = 2000;
      return Show("scr0104PBpRestrTst1");
    }
    // Waits for the two-second mark even when the pressures are already low: a car drained after 3
    // s moves on at 4 s.
    if (drained && sSCTCB.dwTimer2MS == 0) {
      // The drain paths through B1, E5 and B2 are shut before P1 lets air in. BCE, V4P and CBP
      // stay open from the start of the test.
      PROC_CloseValves(B1 | E5 | B2);
      PROC_OpenValves(P1);
      sSCTCB.wStepState = 1;
      sSCTCB.dwTimer1MS = 15000;
      // The pressure limit is not applied during the first two seconds of the 15 s charge.
      sSCTCB.dwTimer2MS = 2000;
      sSCTCB.dwElapsedMS = 0;
      SCT_SetTimerString(0);
      SCT_SetTestStepInfo(SCT_List(), "13.4.1", nullptr, nullptr,
                          "Charging Rate 1, checking for restrictions (BP must remain below 5.7psi).");
      return Show("scr0104PBpRestrTst2");
    }
    return nullptr;
  }
  uint16_t bp = 0, st = 0;
  if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) return InvalidReading("BP", st, kAll, V4P, "scr0114PBpRestTstFail");
  // 5.70 psi is still accepted and 5.71 psi fails. Later passes keep checking until the 15 s are
  // over, so a late build-up is caught too.
  if (sSCTCB.dwTimer2MS == 0 && bp > kRestrictionMax) {
    // One decimal is shown and the rest is cut off, so 5.78 psi appears as 5.7.
    char l2[96];
    std::snprintf(l2, sizeof l2, "Maximum allowed Pipe Pressure = %d.%1dpsi, Brake Pipe Pressure = %d.%1dpsi",
                  kRestrictionMax / 100, (kRestrictionMax % 100) / 10, bp / 100, (bp % 100) / 10);
    return RestrictionFailure("Trainline restriction - with Charging Rate 1, excess BP pressure buildup", l2);
  }
  if (sSCTCB.dwTimer1MS > 0) return SCT_RefreshTimer(sSCTCB.dwElapsedMS, Show("scr0104PBpRestrTst2"));
  SCT4P_ResetTest(0, 0);
  StartFlowThrough();
  return Show("scr0124PFlowThruTest");
}

// ---- Flow-through test ----

const UIScreen* UICTRL_SCT_BpRestrTst2_Proc_010B(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  uint16_t bp = 0;
  // A pressure that cannot be read must not keep B3 cycling; the operator's answer decides.
  if (!SCT_ReadPressure(PROC_ADC_BP, &bp) || bp >= kFlowThruStop) {
    // The pulsing ends here at 10.00 psi, but no result is recorded and no screen changes; the
    // operator's Yes or No decides the test.
    PROC_CloseValves(B3);
    SCT4P_ResetTest(0, 0);
    return nullptr;
  }
  if (sSCTCB.dwTimer1MS > 0) return nullptr;
  // B3 is open for 1000 ms in state 0 and shut for 200 ms in state 1, so one full cycle takes 1.2
  // s.
  if (sSCTCB.wStepState == 0) {
    PROC_CloseValves(B3);
    sSCTCB.wStepState = 1;
    sSCTCB.dwTimer1MS = 200;
  } else {
    PROC_OpenValves(B3);
    sSCTCB.wStepState = 0;
    sSCTCB.dwTimer1MS = 1000;
  }
  sSCTCB.dwElapsedMS = 0;
  return nullptr;
}

const UIScreen* UICTRL_SCT_FlowThruTstCnfm_012(JSONControls* parsed) {
  switch (SCT_CheckYesNoResponse(parsed)) {
    case 'N':
      // The answer may arrive while B3 is open in its cycle, so both answers close it explicitly.
      // An unclear answer leaves the cycle running.
      SCT4P_ResetTest(B3, 0);
      DPARM_Reset(&sSharedDynParmList, 2);
      return Show("scr134");
    case 'Y':
      SCT_SetTestStepInfo(SCT_List(), "13.4.1.2", nullptr, nullptr, "Apply Dummy Couplings");
      SCT4P_ResetTest(B3, 0);
      return Show("scr0134PApplyDummyCouplings");
    default:
      return Show("scr0124PFlowThruTest");
  }
}

const UIScreen* UICTRL_SCT_FlowThruTstFailCnfm_134(JSONControls*) {
  StartFlowThrough();
  return Show("scr0124PFlowThruTest");
}

// ---- Preliminary charging test ----

const UIScreen* UICTRL_SCT_AppDummyCouplingCont_013(JSONControls*) { return StartPrelimCharge(); }

const UIScreen* UICTRL_SCT_PrelimChrgTst1_Proc_014A(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  // E5 joins B1 and B2 after one second, and four seconds later the phase ends, which matches the
  // 5 s on the clock.
  if (sSCTCB.wStepState == 0 && sSCTCB.dwTimer2MS == 0) {
    PROC_OpenValves(E5);
    sSCTCB.wStepState = 1;
    sSCTCB.dwTimer2MS = 4000;
    sSCTCB.dwElapsedMS = 0;
    return Show("scr014a");
  }
  if (sSCTCB.wStepState == 1 && sSCTCB.dwTimer2MS == 0) {
    // Closes the three valves of this phase together with BCE, which has been open since the
    // restriction test, before P1 starts the charge.
    SCT4P_ResetTest(BCE | B1 | E5 | B2, P1);
    SCT_SetTestStepInfo(SCT_List(), "13.6", nullptr, nullptr, "Preliminary Charging Test.");
    SCT_BeginStep("SCT_PrelimChrgTst1_Proc", UICTRL_SCT_PrelimChrgTst2_Proc_014B, UICTRL_SCT_PrelimChrgTst2Quit_014B,
                  0, 0, 0);
    return Show("scr014b");
  }
  return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr014a"));
}

const UIScreen* UICTRL_SCT_PrelimChrgTst2_Proc_014B(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  switch (sSCTCB.wStepState) {
    case 0: {
      uint16_t bp = 0, st = 0;
      if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st))
        return InvalidReading("BP", st, P1, 0, "scr0154PPrelimChrgTstFail");
      // No time limit applies to reaching 20.00 psi; only an unreadable BP ends this wait, with P1
      // closed.
      if (bp < kPrelimBP) return nullptr;
      PROC_CloseValves(P1);
      SCT_StartEngineList(&sTaskList_Maint20BP_P1_New);
      sSCTCB.wStepState = 1;
      sSCTCB.dwTimer1MS = 20000;
      sSCTCB.dwElapsedMS = 0;
      return Show("scr014b");
    }
    case 1: {
      if (sSCTCB.dwTimer1MS > 0) return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr014b"));
      // This state can run several times while the engine task winds down, so the stop request
      // depends on the engine still being in use.
      if (sSCTCB.wEngineInUse) SCT_StopEngineWork();
      // Closed again after the stop request, so that charging through P1 does not go on while AUX
      // and EM are judged.
      PROC_CloseValves(P1);
      PROC_OpenValves(V4P);
      uint16_t aux = 0, em = 0, st = 0;
      if (!SCT_ReadPressure(PROC_ADC_AUX, &aux, &st))
        return InvalidReading("AUX", st, 0, 0, "scr0154PPrelimChrgTstFail");
      if (!SCT_ReadPressure(PROC_ADC_EM, &em, &st))
        return InvalidReading("EM", st, 0, 0, "scr0864PPrelimChrgTstFail2");
      // AUX is judged on each of these passes, while EM is judged only after the engine task is no
      // longer active.
      if (aux < kAuxMin || aux > kAuxMax) {
        SCT4P_ResetTest(0, 0);
        SetPressureText("AUX", aux);
        return Show("scr0154PPrelimChrgTstFail");
      }
      // The maintain task may take a pass to run its cancel; decide once it has.
      if (ENGINE_TaskState() == ENG_TASKSTATE_ACTIVE) return nullptr;
      if (em < kEmMin || em > kEmMax) {
        SCT4P_ResetTest(0, 0);
        SetPressureText("EM", em);
        return Show("scr0864PPrelimChrgTstFail2");
      }
      PROC_OpenValves(B3);
      sSCTCB.wStepState = 2;
      sSCTCB.dwTimer1MS = 1000;
      sSCTCB.dwElapsedMS = 0;
      SCT_SetTimerString(1000);
      return Show("scr014b");
    }
    default:
      if (sSCTCB.dwTimer1MS > 0) return nullptr;
      // B1 and B2 join B3, opened one second earlier, for the system charge that now begins.
      PROC_OpenValves(B1 | B2);
      SCT4P_ResetTest(0, 0);
      SCT_BeginStep("SCT_SysChrg_Proc", UICTRL_SCT_SysChrg_Proc_016, nullptr, 0, 0, 0);
      return Show("scr0164PSysChrg");
  }
}

const UIScreen* UICTRL_SCT_PrelimChrgTstFailCont_015(JSONControls*) {
  StartPrelimCharge();
  return nullptr;
}
const UIScreen* UICTRL_SCT_PrelimChrgTstFail2Cont_086(JSONControls*) {
  StartPrelimCharge();
  return nullptr;
}

// ---- System charge and soap test ----

const UIScreen* UICTRL_SCT_SysChrg_Proc_016(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.wStepState != 0) return nullptr;
  uint16_t bp = 0;
  // An unreadable BP is treated like one below 87.00 psi: the step goes on waiting, and the
  // operator can still answer from the screen.
  if (!SCT_ReadPressure(PROC_ADC_BP, &bp) || bp < kSysChrgBP) return nullptr;
  PROC_CloseValves(B3 | CBP);
  PROC_OpenValves(P1);
  SCT4P_ResetTest(0, 0);
  return Show("scr0164PSysChrg");
}

const UIScreen* UICTRL_SCT_SysChrgCnfm_016(JSONControls* parsed) {
  const char answer = SCT_CheckYesNoResponse(parsed);
  // An unclear answer repeats the question and changes no valves.
  if (answer == 0) return Show("scr0164PSysChrg");
  SCT4P_ResetTest(0, 0);
  if (answer == 'N') {
    StartPrelimCharge();
    return nullptr;
  }
  APARM* list = SCT_List();
  bool found = false;
  // The flag counts only if the parameter exists, so a car without it goes on to the leakage test.
  const bool ventValve = APARM_GetParam_Bool(list, "SCTVentValve", &found) && found;
  if (ventValve && SCT_GetVentValveStabStarter()) {
    PROC_CloseValves(P1);
    PROC_OpenValves(bit(13));
    SCT_SetTestStepInfo(list, nullptr, nullptr, nullptr, "Vent Valve Stability Test");
    sSCTCB.wStepState = 0;
    sSCTCB.dwTimer1MS = sSCTCB.dwTimer2MS = 0;
    SCT_GetVentValveStabStarter()();
    return nullptr;
  }
  SCT_SetTestStepInfo(list, "13.4.1.2", nullptr, nullptr, nullptr);
  uint16_t bp = 0;
  uint16_t state = 0;
  // At 87.00 psi or more the leakage test starts in state 1, with the same valve changes its state
  // 0 would make on the way out. An unreadable BP takes the other branch, and the procedure then
  // deals with it.
  if (SCT_ReadPressure(PROC_ADC_BP, &bp) && bp >= kSysChrgBP) {
    PROC_CloseValves(B3 | CBP);
    PROC_OpenValves(P1 | F);
    state = 1;
  } else {
    PROC_OpenValves(B1 | B2 | B3);
  }
  // The 600000 ms is one limit of ten minutes for all phases together; it is not reloaded between
  // them.
  SCT_BeginStep("SCT_SysChrgSysLkg_Proc", UICTRL_SCT_SysChrgSysLkg_Proc_017, UICTRL_SCT_SysChrgSysLkgQuit_017, state,
                600000, 0);
  SCT_SetTimerString(0);
  return Show("scr017");
}

// ---- System leakage ----

const UIScreen* UICTRL_SCT_SysChrgSysLkg_Proc_017(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  uint16_t bp = 0, flow = 0, st = 0;
  if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) {
    PROC_CloseValves(B1 | B2 | P1 | bit(9) | B3 | E8 | F | CBP);
    return InvalidReading("BP", st, 0, 0, "scr019");
  }
  if (!SCT_ReadFlow(&flow, &st)) {
    PROC_CloseValves(B1 | B2 | P1 | bit(9) | B3 | E8 | F | CBP);
    return InvalidReading("flow", st, 0, 0, "scr019");
  }
  // Checked ahead of the phases, so a flow that becomes good enough on this very pass still comes
  // too late.
  if (sSCTCB.dwTimer1MS == 0) {
    PROC_CloseValves(B1 | B2 | P1 | bit(9) | B3 | E8 | F | CBP);
    SCT4P_ResetTest(0, 0);
    char t[48];
    std::snprintf(t, sizeof t, "Flow = %u cim", flow);
    SetText("TextBox1", t);
    return Show("scr019");
  }
  const bool inBand = bp >= kLkgBandLow && bp <= kLkgBandHigh;
  // Taken before the switch, so a timer loaded by one phase is not mistaken for an expired one in
  // the same pass.
  const bool t2Out = sSCTCB.dwTimer2MS == 0;
  // The text describes the phase the pass starts in; after a change of phase the new wording
  // follows on the next pass.
  SetLeakagePhaseText(sSCTCB.wStepState, bp, flow, sSCTCB.dwTimer2MS);
  switch (sSCTCB.wStepState) {
    case 0:
      if (bp >= kSysChrgBP) {
        PROC_CloseValves(B3 | CBP);
        PROC_OpenValves(P1 | F);
        sSCTCB.wStepState = 1;
        sSCTCB.dwTimer2MS = 0;
      }
      break;
    case 1:
      if (inBand) {
        sSCTCB.wStepState = 2;
        sSCTCB.dwTimer2MS = 60000;
      }
      break;
    case 2:
      if (!inBand) {
        // One reading outside the band restarts the full minute: 88.99 psi after 59 s means
        // another 60 s, counted from the last pass outside the band.
        sSCTCB.dwTimer2MS = 60000;
      } else if (t2Out) {
        // With P1 shut, the flow is given 10 s to settle before it is judged. From entering the
        // band the shortest run is 60 + 10 + 0.4 + 10 + 0.4 + 10 = 90.8 s.
        PROC_CloseValves(P1);
        sSCTCB.wStepState = 3;
        sSCTCB.dwTimer2MS = 10000;
      }
      break;
    case 3:
      // A flow above 225 cim does not fail the test here; the phase keeps looking until the flow
      // drops or the ten minutes are used up.
      if (t2Out && flow <= kLkgMaxFlow) {
        std::printf("***** Test Flow = %d\n", flow);
        PROC_OpenValves(E8);
        sSCTCB.wStepState = 4;
        // E8 stays open for about 0.4 s, a short reduction after which the flow has to settle
        // again and be checked anew.
        sSCTCB.dwTimer2MS = 400;
      }
      break;
    case 4:
      if (t2Out) {
        PROC_CloseValves(E8);
        sSCTCB.wStepState = 5;
        sSCTCB.dwTimer2MS = 10000;
      }
      break;
    case 5:
      if (t2Out && flow <= kLkgMaxFlow) {
        // The last check is made with B1 and B2 shut, unlike the first two.
        PROC_CloseValves(B1 | B2);
        PROC_OpenValves(E8);
        sSCTCB.wStepState = 6;
        sSCTCB.dwTimer2MS = 400;
      }
      break;
    case 6:
      if (t2Out) {
        PROC_CloseValves(E8);
        sSCTCB.wStepState = 7;
        sSCTCB.dwTimer2MS = 10000;
      }
      break;
    default:
      // Third flow check. As before, a flow that is too high just waits, and only a good one marks
      // the step as passed.
      if (t2Out) {
        PROC_CloseValves(E8);
        if (flow <= kLkgMaxFlow) {
          SCT4P_ResetTest(F, P1);
          SCT_StepPassed(SCT_STEP_SYSLEAKAGE);
          cSysChrgSysLkgFlag = 1;
          return Show("pup002");
        }
      }
      break;
  }
  // Reached by all phases except a pass, so the elapsed time keeps running on the screen while the
  // phases change.
  return SCT_RefreshTimer(sSCTCB.dwElapsedMS, Show("scr017"));
}

const UIScreen* UICTRL_SCT_SysChrgSysLkgFailCont_017(JSONControls*) {
  StartPrelimCharge();
  return nullptr;
}

// ---- Quits: every one ends in the four-pressure venting ----

const UIScreen* UICTRL_SCT_SysChrgQuit_016(JSONControls*) { return Vent(); }
const UIScreen* UICTRL_SCT_BpRestrTst1Quit_010A(JSONControls*) { return Vent(); }
const UIScreen* UICTRL_SCT_BpRestrTst2Quit_010B(JSONControls*) { return Vent(); }
const UIScreen* UICTRL_SCT_BpRestrTstFailQuit_011(JSONControls*) { return Vent(); }
const UIScreen* UICTRL_SCT_PrelimChrgTst1Quit_014A(JSONControls*) { return Vent(); }
const UIScreen* UICTRL_SCT_PrelimChrgTst2Quit_014B(JSONControls*) { return Vent(); }
const UIScreen* UICTRL_SCT_PrelimChrgTstFailQuit_015(JSONControls*) { return Vent(); }
const UIScreen* UICTRL_SCT_SysChrgSysLkgQuit_017(JSONControls*) { return Vent(); }

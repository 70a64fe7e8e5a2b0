// Application sensitivity, brake cylinder leakage and quick service.
#include <cstdio>
#include <iterator>

#include "engine/engine.h"
#include "engine/task_library.h"
#include "hw/zanthlib.h"
#include "procedures/proc_io.h"
#include "procedures/sct/sct.h"
#include "ui/uifunc.h"

// Reference pressures in hundredths of a psi, taken when the leakage minute starts and compared
// with fresh readings when it ends. RepeatLeakageMinute renews only the BC value.
uint16_t wAppSenBC = 0;
uint16_t wAppSenAUX = 0;
uint16_t wAppSenEM = 0;

namespace {

using namespace sctv;

constexpr uint16_t kReduction = 300;       // 3.00 psi
constexpr uint16_t kAppliedBC = 600;       // 6.00 psi
constexpr uint16_t kStabBP = 8000;         // 80.00 psi
// Both ends of the band are exact: 1200 fails, 1201 passes, 3000 passes and 3001 fails.
constexpr uint16_t kStabBCLow = 1201;      // BC must be above 12.00 psi ...
constexpr uint16_t kStabBCHigh = 3000;     // ... and at most 30.00 psi
constexpr int kBCChangeMax = 100;          // a change of 1.00 psi either way fails
constexpr int kAuxFallMax = 41;            // 0.41 psi
constexpr int kEmFallMax = 100;            // 1.00 psi
constexpr uint16_t kQsChargedBC = 6000;    // 60.00 psi
constexpr uint16_t kQsVentedBC = 200;      // below 2.00 psi
constexpr uint16_t kQsRefilledBC = 600;    // above 6.00 psi
constexpr uint64_t kQsStuckMs = 60000;     // longest the vent of the cylinder may take

// Pulse count of the maintain list when the leakage minute started.
uint16_t sLeakStartCount = 0;

// Goes through SCT_Screen, which also hands the screen to SCT_RecordScreen. Even a call whose
// result is thrown away, as on a tick where SCT_RefreshTimer returns nullptr, has that side
// effect.
const UIScreen* Show(const char* name) { return SCT_Screen(name); }
void SetText(const char* name, const char* text) { APARM_SetParam_String(SCT_List(), name, text, 0); }

// Signed difference a - b of two pressures, as "1.23" or "-1.23" psi.
void PsiText(char* out, size_t size, const char* label, int hundredths) {
  // The sign is printed on its own because integer division would lose it for small values: -50 /
  // 100 is 0, yet the text must read "-0.50". With the magnitude split off, -123 gives "-1.23".
  const int a = hundredths < 0 ? -hundredths : hundredths;
  std::snprintf(out, size, "%s = %s%d.%02d psi", label, hundredths < 0 ? "-" : "", a / 100, a % 100);
}

// A reading that cannot be trusted fails the step; the failure screen says which one.
const UIScreen* InvalidReading(const char* channel, uint16_t status, uint64_t closeSet, const char* screen,
                               uint32_t step) {
  // The reset comes first and ends the calling procedure and any engine list; closeSet names the
  // valves that the failed state may have left open. The text goes into TextBox1, which the reset
  // does not touch.
  char t[APARM_VALUE_SIZE];
  SCT_InvalidReadingText(t, sizeof t, channel, status);
  SCT4P_ResetTest(closeSet, 0);
  SetText("TextBox1", t);
  SCT_StepFailed(step);
  return Show(screen);
}

// ---- Charge ----

const UIScreen* AppSenCharged() {
  // Runs as the onCharged callback while the charge procedure is still registered, so the reset
  // here is what ends it. B1 and B2 stay open until StartReduction closes them.
  SCT4P_ResetTest(BCE | F, 0);
  cAppSenTestFlag = 1;
  return Show("pup002");
}

// The two descriptors differ only in the procedure name. Their shared timer procedure hands this
// one to SCT_ChargeProc in both cases, so a repeated charge that fails is also remembered under
// this address.
const SCT_Charge kAppSenCharge = {"SCT_PrepManRelTest_Proc",     UICTRL_SCT_AppSenTest_Proc_034A,
                                      UICTRL_SCT_AppSenTestQuit_034A, "scr034a",
                                      "13.13.1 Application Sensitivity Failure (System Leakage)", AppSenCharged};
// The same charge when the operator repeats it.
const SCT_Charge kAppSenChargeRepeat = {"SCT_AppSenTest_Proc",          UICTRL_SCT_AppSenTest_Proc_034A,
                                            UICTRL_SCT_AppSenTestQuit_034A, "scr034a",
                                            "13.13.1 Application Sensitivity Failure (System Leakage)",
                                            AppSenCharged};

// ---- Reduction ----

const UIScreen* StartReduction(const char* procName) {
  // The BP reference is read before any valve moves, so the drop is measured from the pressure
  // ahead of the vent. If the reading is invalid, E8 has not been opened yet and the close set can
  // be 0.
  uint16_t bp = 0, st = 0;
  if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) return InvalidReading("BP", st, 0, "scr036", SCT_STEP_APPSENS);
  wAppSenBP = bp;
  PROC_CloseValves(B1 | B2 | P1);
  PROC_OpenValves(E8);
  // The 25 seconds cover both states together, the BP drop and the wait for BC. The change of
  // state does not reload the timer.
  SCT_BeginStep(procName, UICTRL_SCT_AppSenBPReduct_Proc_034B, UICTRL_SCT_AppSenBPReductQuit_034B, 0, 25000, 0);
  SCT_SetTimerString(25000);
  return Show("scr034b");
}

// ---- Stabilisation ----

const UIScreen* StartStabilisation(const char* procName, uint16_t state, uint64_t t1, uint64_t t2) {
  // The state and both times are parameters because a repeat skips the first two states and enters
  // at state 2 with the times that state 1 would have loaded.
  SCT_BeginStep(procName, UICTRL_SCT_StabPress_Proc_037, UICTRL_SCT_StabPressQuit_037, state, t1, t2);
  SCT_SetTimerString(t1);
  return Show("scr037");
}

// Closes E8 whichever state failed. State 2 is the one that still has it open; in the later states
// it is already closed.
const UIScreen* StabilisationFailure(const char* text) {
  SCT4P_ResetTest(E8, 0);
  SetText("TextBox1", text);
  SCT_StepFailed(SCT_STEP_APPSENS);
  return Show("scr038");
}

// ---- Leakage minute ----

const UIScreen* StartLeakageMinute() {
  // Taken after the caller has seen to the maintain list, so earlier pulses do not count. The
  // difference is cut to 16 bits when the minute ends, so a counter passing its 16-bit limit does
  // no harm: a start of 65530 and an end of 20 give 26 pulses.
  sLeakStartCount = ENGINE_GetMFCalcIntervalCount();
  SCT_BeginStep("SCT_BrkCylAppLkg_Proc", UICTRL_SCT_BrkCylAppLkg_Proc_041, UICTRL_SCT_BrkCylAppLkgQuit_041, 0,
                60000, 0);
  SCT_SetTimerString(60000);
  return Show("scr041");
}

// The maintain list must hold BP through the whole minute; one that ended is started again.
void EnsureMaintainList() {
  // A list with a terminate request pending is treated as ended even while it still reports
  // active, since it would not last through the minute.
  if (ENGINE_LoadedTaskList() == &sTaskList_Maint80BP_P2_New && ENGINE_TaskListState() == ENG_TASKSTATE_ACTIVE &&
      !ENGINE_UserTermPending())
    return;
  // Old work is stopped completely before the new list starts, so its terminate request cannot hit
  // the new one.
  if (sSCTCB.wEngineInUse) SCT_StopEngineWork();
  SCT_StartEngineList(&sTaskList_Maint80BP_P2_New);
}

// The reset gets no valves to close, so the valve set stays as it is. RepeatLeakageMinute relies
// on that, as it opens none itself.
const UIScreen* LeakageFailure(const char* screen, const char* text) {
  SCT4P_ResetTest(0, 0);
  SetText("TextBox1", text);
  SCT_StepFailed(SCT_STEP_BCLEAKAGE);
  return Show(screen);
}

// ---- Quick service ----

const UIScreen* QuickServiceFailure(uint64_t closeSet, const char* text) {
  // The close set comes from the caller because each state of the quick service procedure has
  // different valves open.
  SCT4P_ResetTest(closeSet, 0);
  SetText("TextBox1", text);
  SCT_StepFailed(SCT_STEP_QUICKSERVICE);
  return Show("scr047");
}

}  // namespace

// ---- Maintain-pulse limit of the leakage minute ----

uint16_t SCT_LeakagePulseLimit() {
  // The maintained-flow calibration holds the interval of the 200 ms P2 pulses (the very pulses
  // of the maintain list) that keeps the standard flow of 3.0 cubic inches of free air a second,
  // 180 cim, going into the pipe at 80 psi. A leak of 225 cim needs 225/180 times that rate:
  //   pulses per minute = 60000 ms / interval * 225 / 180 = 75000 / interval.
  MaintFlowCal cal;
  MF_GetCfg(&cal);
  // The lower bound also keeps the division below from dividing by zero. An interval of 500 ms
  // allows 150 pulses and one of 10000 ms allows 7, as the quotient is rounded down.
  if (cal.CalState == CAL_STATE_GOOD && cal.PulseIntervalAvg >= 1 && cal.PulseIntervalAvg <= 10000) {
    const uint64_t limit = 75000 / cal.PulseIntervalAvg;
    // An interval of 1 ms would give 75000, which does not fit in 16 bits, so it is held at 65535
    // instead of wrapping to a far lower limit.
    return static_cast<uint16_t>(limit > 0xFFFF ? 0xFFFF : limit);
  }
  return SCT_LEAK_PULSES_DEFAULT;
}

// ---- Starters ----

const UIScreen* SCT_StartAppSenCharge() { return SCT_StartCharge(&kAppSenCharge); }

const UIScreen* SCT_ContAppSenReduction() { return StartReduction("SCT_ManRelFnVerBrksProc"); }

const UIScreen* SCT_StartStabPress() {
  // The reset ends the reduction procedure that called this. P1 and F then stay open for the 4
  // seconds of state 0, while V4P is left open by the later states.
  SCT4P_ResetTest(0, 0);
  PROC_OpenValves(V4P | P1 | F);
  return StartStabilisation("SCT_PrepManRelTest_Proc", 0, 4000, 0);
}

const UIScreen* SCT_StartBrkCylLeakage() {
  // All three channels are read before any reference is stored, so an invalid reading cannot leave
  // a mix of old and new values.
  uint16_t bc = 0, aux = 0, em = 0, st = 0;
  if (!SCT_ReadPressure(PROC_ADC_BC, &bc, &st)) return InvalidReading("BC", st, 0, "scr042", SCT_STEP_BCLEAKAGE);
  if (!SCT_ReadPressure(PROC_ADC_AUX, &aux, &st)) return InvalidReading("AUX", st, 0, "scr044", SCT_STEP_BCLEAKAGE);
  if (!SCT_ReadPressure(PROC_ADC_EM, &em, &st)) return InvalidReading("EM", st, 0, "scr045", SCT_STEP_BCLEAKAGE);
  wAppSenBC = bc;
  wAppSenAUX = aux;
  wAppSenEM = em;
  // The maintain list keeps running: only the stabilisation's procedure ends.
  SCT_EndProcedure();
  // Together with SCT_EndProcedure this does the work of SCT4P_ResetTest except for stopping the
  // engine. A full reset here would end the maintain list just before the minute that depends on
  // it.
  DPARM_Reset(&sSharedDynParmList, 0);
  EnsureMaintainList();
  return StartLeakageMinute();
}

const UIScreen* SCT_StartQuickService() {
  // Ends the maintain list of the leakage minute, if one is still marked as running, before the
  // valves of this test are set.
  SCT4P_ResetTest(0, 0);
  PROC_OpenValves(B1 | V4P | CBP);
  SCT_BeginStep("SCT_QuickSrvLimitValTest_Proc", UICTRL_SCT_QuickSrvLimitValTest_Proc_046,
                UICTRL_SCT_QuickSrvLimitValTestQuit_046, 0, 1000, 0);
  SCT_SetTimerString(1000);
  return Show("scr046");
}

// ---- Timer procedures ----

const UIScreen* UICTRL_SCT_AppSenTest_Proc_034A(int, uint16_t sinceLastMs, uint64_t) {
  // SCT_ChargeProc returns scr035 for an invalid reading as well as for a timeout, and for nothing
  // else with this descriptor, so comparing the screens is how a failed charge is recognised.
  const UIScreen* s = SCT_ChargeProc(&kAppSenCharge, sinceLastMs);
  if (s && s == Show("scr035")) SCT_StepFailed(SCT_STEP_APPSENS);
  return s;
}

const UIScreen* UICTRL_SCT_AppSenBPReduct_Proc_034B(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.wStepState > 1) return nullptr;
  uint16_t bp = 0, bc = 0, st = 0;
  if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) return InvalidReading("BP", st, E8, "scr036", SCT_STEP_APPSENS);
  if (!SCT_ReadPressure(PROC_ADC_BC, &bc, &st)) return InvalidReading("BC", st, E8, "scr036", SCT_STEP_APPSENS);
  if (sSCTCB.wStepState == 0) {
    // The subtraction is signed, so a BP above the reference gives a negative drop and not a huge
    // one. With a reference of 9000, E8 closes once BP reads 8700 or less.
    if (static_cast<int>(wAppSenBP) - bp >= kReduction) {
      PROC_CloseValves(E8);
      sSCTCB.wStepState = 1;
    }
  } else if (bc >= kAppliedBC) {
    SCT_StepPassed(SCT_STEP_APPSENS);
    return SCT_StartStabPress();
  }
  // Tested after the pressures, so a BC that reaches 6.00 psi on the very tick the time runs out
  // still passes.
  if (sSCTCB.dwTimer1MS == 0) {
    char t[APARM_VALUE_SIZE], r[48], b[32];
    PsiText(r, sizeof r, "BP reduction", static_cast<int>(wAppSenBP) - bp);
    PsiText(b, sizeof b, "BC", bc);
    std::snprintf(t, sizeof t, "%s, %s", r, b);
    // The vent must not stay open behind a failure screen.
    SCT4P_ResetTest(E8, 0);
    SetText("TextBox1", t);
    SCT_StepFailed(SCT_STEP_APPSENS);
    return Show("scr036");
  }
  return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr034b"));
}

const UIScreen* UICTRL_SCT_StabPress_Proc_037(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  const uint16_t state = sSCTCB.wStepState;
  if (state > 4) return nullptr;
  uint16_t bp = 0, bc = 0, st = 0;
  if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) return InvalidReading("BP", st, E8, "scr038", SCT_STEP_APPSENS);
  if (!SCT_ReadPressure(PROC_ADC_BC, &bc, &st)) return InvalidReading("BC", st, E8, "scr038", SCT_STEP_APPSENS);
  // Captured before the switch, so it tells whether the timer of the current state ran out, even
  // after a case has loaded a new time.
  const bool t1Out = sSCTCB.dwTimer1MS == 0;
  switch (state) {
    case 0:
      if (t1Out) {
        PROC_CloseValves(P1 | F);
        sSCTCB.dwTimer1MS = 1000;
        sSCTCB.dwTimer2MS = 0;
        sSCTCB.dwElapsedMS = 0;
        sSCTCB.wStepState = 1;
      }
      break;
    case 1:
      if (t1Out) {
        PROC_OpenValves(E8);
        // Both countdowns start together and run on through states 2 to 4 without a reload. BC is
        // ignored for the first 75 seconds and must then stay within its band for the remaining
        // 15, until the 90 seconds end and the leakage minute starts.
        sSCTCB.dwTimer1MS = 90000;
        sSCTCB.dwTimer2MS = 75000;
        sSCTCB.dwElapsedMS = 0;
        sSCTCB.wStepState = 2;
        return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr037"));
      }
      break;
    case 2:
      // E8 lowers BP to 80 psi or just under; the charge list then brings it back up, so the
      // maintain list takes over from a rising pressure.
      if (bp <= kStabBP) {
        PROC_CloseValves(E8);
        if (sSCTCB.wEngineInUse) SCT_StopEngineWork();
        SCT_StartEngineList(&sTaskList_Below79BPCharge80BP_Rate_2);
        sSCTCB.wStepState = 3;
      } else if (t1Out) {
        return StabilisationFailure("BP did not reach 80 PSI within 90 seconds.");
      }
      break;
    case 3:
      // BP is looked at before the time, so reaching 80 psi on the last tick counts.
      // SCT_StopEngineWork can block this procedure for a moment while the charge list ends.
      if (bp >= kStabBP) {
        // The charge list ends with its cancel consumed before the maintain list starts, so
        // no terminate request is left over for the new list.
        SCT_StopEngineWork();
        SCT_StartEngineList(&sTaskList_Maint80BP_P2_New);
        sSCTCB.wStepState = 4;
      } else if (t1Out) {
        return StabilisationFailure("BP did not stabilize at 80 PSI within 90 seconds.");
      }
      break;
    default:
      // Checked on each tick once the 75 seconds are over, so one reading outside the band fails
      // the step at once.
      if (sSCTCB.dwTimer2MS == 0 && (bc < kStabBCLow || bc > kStabBCHigh)) {
        char t[48];
        PsiText(t, sizeof t, "BC", bc);
        return StabilisationFailure(t);
      }
      if (t1Out) {
        if (sSCTCB.dwTimer2MS > 0) {
          char t[48];
          PsiText(t, sizeof t, "BC", bc);
          return StabilisationFailure(t);
        }
        return SCT_StartBrkCylLeakage();
      }
      break;
  }
  return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr037"));
}

const UIScreen* UICTRL_SCT_BrkCylAppLkg_Proc_041(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.wStepState != 0) return nullptr;
  if (sSCTCB.dwTimer1MS > 0) return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr041"));
  // One snapshot at the end of the minute, taken before the maintain list is ended.
  const uint16_t pulses = static_cast<uint16_t>(ENGINE_GetMFCalcIntervalCount() - sLeakStartCount);
  uint16_t bc = 0, aux = 0, em = 0, st = 0;
  if (!SCT_ReadPressure(PROC_ADC_BC, &bc, &st)) return InvalidReading("BC", st, 0, "scr042", SCT_STEP_BCLEAKAGE);
  if (!SCT_ReadPressure(PROC_ADC_AUX, &aux, &st)) return InvalidReading("AUX", st, 0, "scr044", SCT_STEP_BCLEAKAGE);
  if (!SCT_ReadPressure(PROC_ADC_EM, &em, &st)) return InvalidReading("EM", st, 0, "scr045", SCT_STEP_BCLEAKAGE);
  // The list is stopped only after all readings are in, so they are taken with BP still being
  // held. On an invalid reading the reset in InvalidReading stops it instead.
  if (sSCTCB.wEngineInUse) SCT_StopEngineWork();
  char t[APARM_VALUE_SIZE];

  const int bcChange = static_cast<int>(bc) - wAppSenBC;
  std::printf("***** BC differential = %d\n", bcChange);
  // A change counts in both directions: from 1500, a reading of 1599 passes while 1600 and 1400
  // fail. The checks run in the order BC, pulses, AUX, EM, and only the first failure is shown.
  if (bcChange >= kBCChangeMax || -bcChange >= kBCChangeMax) {
    PsiText(t, sizeof t, bcChange > 0 ? "BC increased, change" : "BC decreased, change", bcChange);
    return LeakageFailure("scr042", t);
  }

  const uint16_t limit = SCT_LeakagePulseLimit();
  std::printf("***** Calc Interval Count = %d\n", pulses);
  std::printf("Pulses per minute = %u (limit %u)\n", pulses, limit);
  // A count equal to the limit still passes.
  if (pulses > limit) {
    std::snprintf(t, sizeof t, "Maintain pulses in one minute = %u (limit %u)", pulses, limit);
    return LeakageFailure("scr043", t);
  }

  const int auxFall = static_cast<int>(wAppSenAUX) - aux;
  // Only a fall can fail: a reservoir that rose gives a negative value and passes. A fall of 40
  // passes and 41 fails.
  if (auxFall >= kAuxFallMax) {
    PsiText(t, sizeof t, "AUX decrease", auxFall);
    return LeakageFailure("scr044", t);
  }

  const int emFall = static_cast<int>(wAppSenEM) - em;
  if (emFall >= kEmFallMax) {
    PsiText(t, sizeof t, "EM decrease", emFall);
    return LeakageFailure("scr045", t);
  }

  SCT_StepPassed(SCT_STEP_BCLEAKAGE);
  return SCT_StartQuickService();
}

const UIScreen* UICTRL_SCT_QuickSrvLimitValTest_Proc_046(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  const uint16_t state = sSCTCB.wStepState;
  if (state > 7) return nullptr;
  uint16_t bc = 0, st = 0;
  // BC is read in each state, so an invalid reading can come with any valves open. That is why the
  // whole kMain set is closed.
  if (!SCT_ReadPressure(PROC_ADC_BC, &bc, &st)) {
    char t[APARM_VALUE_SIZE];
    SCT_InvalidReadingText(t, sizeof t, "BC", st);
    return QuickServiceFailure(kMain, t);
  }
  const bool t1Out = sSCTCB.dwTimer1MS == 0;
  const bool t2Out = sSCTCB.dwTimer2MS == 0;
  char t[APARM_VALUE_SIZE];
  switch (state) {
    case 0:
      if (t1Out) {
        PROC_OpenValves(BCC | E8);
        sSCTCB.dwTimer1MS = 3000;
        sSCTCB.dwTimer2MS = 0;
        sSCTCB.wStepState = 1;
      }
      break;
    case 1:
      if (t1Out) {
        PROC_CloseValves(E8);
        sSCTCB.dwTimer1MS = 60000;
        sSCTCB.dwTimer2MS = 0;
        sSCTCB.wStepState = 2;
      }
      break;
    case 2:
      // BCC is closed before BCE opens, so the cylinder is not charged and vented at the same
      // time.
      if (bc >= kQsChargedBC) {
        PROC_CloseValves(BCC);
        PROC_OpenValves(BCE | P2 | F);
        // Guard for the vent: a cylinder that never empties must not hang the test.
        sSCTCB.dwTimer2MS = kQsStuckMs;
        sSCTCB.wStepState = 3;
      } else if (t1Out) {
        PsiText(t, sizeof t, "BC did not reach 60 PSI within 60 seconds, BC", bc);
        return QuickServiceFailure(BCC | BCE | B1, t);
      }
      break;
    case 3:
      if (bc < kQsVentedBC) {
        // Starts the 15 second wait and gives state 4 a new 60 second guard of its own,
        // independent of how long the vent took.
        sSCTCB.dwTimer1MS = 15000;
        sSCTCB.dwTimer2MS = kQsStuckMs;
        sSCTCB.wStepState = 4;
      } else if (t2Out) {
        PsiText(t, sizeof t, "BC did not vent below 2 PSI, BC", bc);
        return QuickServiceFailure(BCE | P2 | F, t);
      }
      break;
    case 4:
      // BC has to be below 2.00 psi when the 15 seconds are over, not all through them. If it
      // reads 250 at that moment the state goes on waiting, and a reading of 190 five seconds
      // later moves on.
      if (t1Out && bc < kQsVentedBC) {
        PROC_CloseValves(BCE | P2 | F);
        PROC_OpenValves(E8);
        sSCTCB.dwTimer1MS = 1500;
        sSCTCB.dwTimer2MS = 0;
        sSCTCB.wStepState = 5;
        // From here on the clock is no longer refreshed; states 5 and 6 return the screen only
        // when they switch valves.
        return nullptr;
      }
      if (t2Out) {
        PsiText(t, sizeof t, "BC did not stay below 2 PSI, BC", bc);
        return QuickServiceFailure(BCE | P2 | F, t);
      }
      break;
    case 5:
      if (t1Out) {
        PROC_CloseValves(E8);
        sSCTCB.dwTimer1MS = 1500;
        // This minute already runs during state 6, so about 58.5 seconds are left for the refill
        // once P2 and F open.
        sSCTCB.dwTimer2MS = 60000;
        sSCTCB.wStepState = 6;
        return Show("scr046");
      }
      return nullptr;
    case 6:
      if (t1Out) {
        PROC_OpenValves(P2 | F);
        sSCTCB.dwTimer1MS = 0;
        sSCTCB.wStepState = 7;
        return Show("scr046");
      }
      return nullptr;
    default:
      // The comparison is strict: 600 keeps waiting and 601 passes. It comes before the timeout,
      // so a refill on the last tick still counts.
      if (bc > kQsRefilledBC) {
        SCT4P_ResetTest(P2 | F, 0);
        SCT_StepPassed(SCT_STEP_QUICKSERVICE);
        return SCT_StartRelSen();
      }
      if (t2Out) {
        // The head's ports stay connected so that a repeat can run at once.
        PsiText(t, sizeof t, "BC", bc);
        return QuickServiceFailure(kMain, t);
      }
      return nullptr;
  }
  return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr046"));
}

// ---- Repeats ----

const UIScreen* UICTRL_SCT_AppSenFailCont_035(JSONControls*) {
  // Screen scr035 serves every charge run by SCT_ChargeProc, so the remembered descriptor decides
  // which one is repeated. With none remembered, or with this test's own, the repeat descriptor is
  // used.
  const SCT_Charge* charge = SCT_LastTimedOutCharge();
  if (!charge || charge == &kAppSenCharge) charge = &kAppSenChargeRepeat;
  return SCT_StartCharge(charge);
}

const UIScreen* UICTRL_SCT_AppSenBPReductFailCont_036(JSONControls*) {
  // Stops what may still run before StartReduction takes a new BP reference, so the 3.00 psi drop
  // is counted afresh.
  SCT4P_ResetTest(0, 0);
  return StartReduction("SCT_AppSenBPReductProc");
}

const UIScreen* UICTRL_SCT_BrkCylAppLkgFailCont_038(JSONControls*) {
  SCT4P_ResetTest(0, 0);
  // State 1, which normally opens E8, is skipped by entering at state 2, so the valve has to be
  // opened here.
  PROC_OpenValves(E8);
  return StartStabilisation("SCT_StabPress_Proc", 2, 90000, 75000);
}

namespace {
// A repeat of the leakage minute holds BP again with a fresh maintain list, so the pulses
// counted are this minute's; the reservoir references stay from the first attempt.
const UIScreen* RepeatLeakageMinute() {
  SCT4P_ResetTest(0, 0);
  uint16_t bc = 0, st = 0;
  if (!SCT_ReadPressure(PROC_ADC_BC, &bc, &st)) return InvalidReading("BC", st, 0, "scr042", SCT_STEP_BCLEAKAGE);
  wAppSenBC = bc;
  SCT_StartEngineList(&sTaskList_Maint80BP_P2_New);
  return StartLeakageMinute();
}
}  // namespace

// Whichever check failed, the whole minute is run again and all four checks are made anew.
const UIScreen* UICTRL_SCT_BrkCylAppLkgFailBCCont_042(JSONControls*) { return RepeatLeakageMinute(); }
const UIScreen* UICTRL_SCT_BrkCylAppLkgFailSLCont_043(JSONControls*) { return RepeatLeakageMinute(); }
const UIScreen* UICTRL_SCT_BrkCylAppLkgFailAUXCont_044(JSONControls*) { return RepeatLeakageMinute(); }
const UIScreen* UICTRL_SCT_BrkCylAppLkgFailEMCont_045(JSONControls*) { return RepeatLeakageMinute(); }

// A repeat starts where the first attempt did (main valves closed, AUX joined to BP through B1):
// after a failure B1 is closed, and without it the recharge of the last phase would release the
// car, so the limiting valve could never be seen.
const UIScreen* UICTRL_SCT_QuickSrvLimitValTestCont_047(JSONControls*) {
  SCT4P_ResetTest(kMain, 0);
  return SCT_StartQuickService();
}

// ---- Quits ----

const UIScreen* UICTRL_SCT_AppSenTestQuit_034A(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_AppSenBPReductQuit_034B(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_StabPressQuit_037(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_BrkCylAppLkgQuit_041(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_QuickSrvLimitValTestQuit_046(JSONControls*) { return SCT_QuitToVent(); }

void SCT_BindAppSens() {
  // Static, so the table outlives the call whether or not the binder keeps pointers into it. Note
  // that fnBrkCylAppLkgFAilCont leads to the repeat of the stabilisation, not of the leakage
  // minute.
  static const UIFunctionBinding kBindings[] = {
      {"fnAppSenTestQuit", UICTRL_SCT_AppSenTestQuit_034A},
      {"fnAppSenFailCont", UICTRL_SCT_AppSenFailCont_035},
      {"fnAppSenBPReductQuit", UICTRL_SCT_AppSenBPReductQuit_034B},
      {"fnAppSenBPReductFailCont", UICTRL_SCT_AppSenBPReductFailCont_036},
      {"fnStabPressQuit", UICTRL_SCT_StabPressQuit_037},
      {"fnBrkCylAppLkgFAilCont", UICTRL_SCT_BrkCylAppLkgFailCont_038},
      {"fnBrkCylAppLkgQuit", UICTRL_SCT_BrkCylAppLkgQuit_041},
      {"fnBrkCylAppLkgFailBCCont", UICTRL_SCT_BrkCylAppLkgFailBCCont_042},
      {"fnBrkCylAppLkgFailSLCont", UICTRL_SCT_BrkCylAppLkgFailSLCont_043},
      {"fnBrkCylAppLkgFailAUXCont", UICTRL_SCT_BrkCylAppLkgFailAUXCont_044},
      {"fnBrkCylAppLkgFailEMCont", UICTRL_SCT_BrkCylAppLkgFailEMCont_045},
      {"fnQuickSrvLimitValTestQuit", UICTRL_SCT_QuickSrvLimitValTestQuit_046},
      {"fnQuickSrvLimitValTestFailCont", UICTRL_SCT_QuickSrvLimitValTestCont_047},
  };
  UIFunction_Bind(kBindings, std::size(kBindings));
}

// Release sensitivity and the accelerated application valve.
#include <cstdio>
#include <iterator>

#include "engine/engine.h"
#include "engine/task_library.h"
#include "procedures/proc_io.h"
#include "procedures/sct/sct.h"
#include "ui/uifunc.h"

// Runs the release sensitivity test and then, unless the car carries the SCTABDSEm flag, the AAV
// test; a pass leads on to the service stability charge. Each step's timer procedure moves
// sSCTCB.wStepState on as its timers reach zero and returns the screen to show, or nullptr for
// none. The AAV part goes through a charge, a BP reduction, a recharge with a question to the
// operator and a 15 s run-on check. Its flags outlive a failed step, so the continue buttons know
// where to start again. Pressures are whole hundredths of a psi.
uint16_t wRelSenBC[SCT_RELSEN_SAMPLES] = {};
uint8_t cReadBCCounter = 0;
// BP at the first reading of the run-on check; the fall is measured from it.
uint16_t wRelSenBPPrev = 0;

namespace {

using namespace sctv;

constexpr int kReleaseDrop = 50;            // 0.50 psi over four seconds: the brakes release
constexpr int kDiffLow = 70, kDiffHigh = 220;  // BP - AUX after the release, 0.70 to 2.20 psi
constexpr uint16_t kAAVReducedBP = 6000;    // 60.00 psi
constexpr uint16_t kEmergencyBP = 500;      // 5.00 psi or less: an emergency application
constexpr int kRunOnFall = 150;             // 1.50 psi in 15 s
constexpr uint16_t kRate2Pulses = 0x000F;

const UIScreen* Show(const char* name) { return SCT_Screen(name); }
void SetText(const char* name, const char* text) { APARM_SetParam_String(SCT_List(), name, text, 0); }

// The sign is printed apart from the number because -40 / 100 is 0 in integer division and would
// lose it: -40 gives "-0.40".
void PsiText(char* out, size_t size, const char* label, int hundredths) {
  const int a = hundredths < 0 ? -hundredths : hundredths;
  std::snprintf(out, size, "%s = %s%d.%02d psi", label, hundredths < 0 ? "-" : "", a / 100, a % 100);
}

// Ends the step as failed when a channel cannot be read. The verdict comes before the screen is
// returned, since the run's record adds that screen's title to the failed row just written.
const UIScreen* InvalidReading(const char* channel, uint16_t status, const char* screen, uint32_t step) {
  char t[APARM_VALUE_SIZE];
  SCT_InvalidReadingText(t, sizeof t, channel, status);
  SCT4P_ResetTest(0, 0);
  SetText("TextBox1", t);
  SCT_StepFailed(step);
  return Show(screen);
}

// The slow recharge of the release sensitivity and the exhaust question.
void StartRate2() {
  if (sSCTCB.wEngineInUse) SCT_StopEngineWork();
  ENGINE_ClearTaskList();
  ENGINE_StartTask(&sTask_Rate2, kRate2Pulses);
  sSCTCB.wEngineInUse = 1;
}

// The next step after release sensitivity or the AAV test: the service stability charge.
const UIScreen* ToServiceStability() {
  // Tells the continue handler of a failed charge (052) to repeat the service stability charge
  // instead of the AAV charge.
  cSrvStabSysChrgFlag = 1;
  SCT4P_ResetTest(0, 0);
  PROC_OpenValves(B1 | B2 | B3);
  return SCT_StartSrvStabCharge();
}

// ---- AAV charge ----

const UIScreen* AAVCharged() {
  // The retainer's HP charge ends on the same pup002; there cRetSysChrgFlag is set, here
  // cAAVTestFlag.
  SCT4P_ResetTest(0, 0);
  cAAVTestFlag = 1;
  return Show("pup002");
}

const SCT_Charge kAAVCharge = {"SCT_AAVTest_Proc",          UICTRL_SCT_AAVTest_Proc_051,
                                   UICTRL_SCT_AAVTestQuit_051, "scr051",
                                   "13.17.1 AAV Test Failure (System Leakage)", AAVCharged};

// ---- AAV reduction and run-on check ----

const UIScreen* StartAAVReduction() {
  // Stays set if the reduction fails, which lets the continue button of scr056 repeat just this
  // part. BP has 60 s to come down, while the operator sees the time counting up from 0.
  cAAVTnBPReductFlag = 1;
  PROC_OpenValves(E8);
  SCT_BeginStep("SCT_RelSenTest_Proc", UICTRL_SCT_AAVFnBPReduct_Proc_053A, UICTRL_SCT_AAVFnBPReductQuit_053A, 0,
                60000, 0);
  SCT_SetTimerString(0);
  return Show("scr053a");
}

const UIScreen* StartRunOnCheck() {
  cAAVTestVerBPFlag = 1;
  SetText("TextBox1", "");
  SCT_BeginStep("SCT_RelSenTest_Proc", UICTRL_SCT_AAVFnVerBP_Proc_055, UICTRL_SCT_AAVTestVerBpQuit_055, 0, 0, 0);
  SCT_SetTimerString(0);
  return Show("scr055");
}

const UIScreen* EmergencyApplied(uint16_t bp) {
  char t[48];
  PsiText(t, sizeof t, "BP", bp);
  SCT4P_ResetTest(E8, 0);
  SetText("TextBox1", t);
  SCT_StepFailed(SCT_STEP_AAV);
  return Show("scr056");
}

// Yes or No from the button the operator pressed (or a radio answer), by the same words as
// every other answer.
char ExhaustAnswer(const JSONControls* parsed) {
  // Returns 0 for no answer. A button is judged by copying it into the radio field of an otherwise
  // empty probe; the menu button goes first, then the action button, then the controls as they
  // came.
  if (!parsed) return 0;
  static JSONControls probe;
  for (const auto* b : {parsed->bMenuBtn ? &parsed->sMenuBtn : nullptr,
                        parsed->bActionBtn ? &parsed->sActionBtn : nullptr}) {
    if (!b) continue;
    probe = JSONControls{};
    probe.bRadioBtn = 1;
    probe.sRadioBtn = *b;
    if (const char a = SCT_CheckYesNoResponse(&probe)) return a;
  }
  return SCT_CheckYesNoResponse(parsed);
}

}  // namespace

// ---- Starters ----

const UIScreen* SCT_StartRelSen() {
  // The timer procedure later closes the two valves named second: BCC after 500 ms, B1 15 s after
  // that.
  SCT4P_ResetTest(P2 | F, BCC | B1);
  SetText("TextBox1", "");
  SCT_BeginStep("SCT_RelSenTest_Proc", UICTRL_SCT_RelSenTest_Proc_048, UICTRL_SCT_RelSenTestQuit_048, 0, 500, 0);
  SCT_SetTimerString(500);
  return Show("scr048");
}

const UIScreen* SCT_StartAAVCharge() {
  const UIScreen* s = SCT_StartCharge(&kAAVCharge);
  cAAVTestFlag = 1;
  return s;
}

const UIScreen* SCT_ContAAVReduction() {
  PROC_CloseValves(kMain);
  return StartAAVReduction();
}

// ---- Timer procedures ----

const UIScreen* UICTRL_SCT_RelSenTest_Proc_048(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  const uint16_t state = sSCTCB.wStepState;
  if (state > 3) return nullptr;
  uint16_t bc = 0, st = 0;
  if (!SCT_ReadPressure(PROC_ADC_BC, &bc, &st)) return InvalidReading("BC", st, "scr049", SCT_STEP_RELSENS);
  const bool t1Out = sSCTCB.dwTimer1MS == 0;
  if (state == 0 || state == 1) {
    if (t1Out && state == 0) {
      PROC_CloseValves(BCC);
      sSCTCB.dwTimer1MS = 15000;
      sSCTCB.dwTimer2MS = 0;
      sSCTCB.dwElapsedMS = 0;
      sSCTCB.wStepState = 1;
    } else if (t1Out) {
      PROC_CloseValves(B1);
      StartRate2();
      sSCTCB.wStepState = 2;
      cReadBCCounter = 0;
      // Sample 0 is taken at the start of the recharge, sample 1 after 500 ms and the later ones 1
      // s apart.
      wRelSenBC[0] = bc;
      sSCTCB.dwTimer1MS = 45000;
      sSCTCB.dwTimer2MS = 500;
      sSCTCB.dwElapsedMS = 0;
    }
    return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr048"));
  }
  if (state == 2) {
    if (sSCTCB.dwTimer2MS == 0 && cReadBCCounter + 1 < SCT_RELSEN_SAMPLES) {
      ++cReadBCCounter;
      wRelSenBC[cReadBCCounter] = bc;
      sSCTCB.dwTimer2MS = 1000;
      char t[48];
      PsiText(t, sizeof t, "BC", bc);
      SetText("TextBox1", t);
      // Needs sample 4 or later, so that there is one four places back. With 1250 then 1200 the
      // fall is 50 and the brakes count as released; with 1201 it is 49 and sampling goes on.
      if (cReadBCCounter > 3 &&
          static_cast<int>(wRelSenBC[cReadBCCounter - 4]) - wRelSenBC[cReadBCCounter] >= kReleaseDrop) {
        std::printf("*****Stop Task Rate 2.\n");
        SCT_StopEngineWork();
        sSCTCB.wStepState = 3;
        return nullptr;
      }
    }
    // A release seen on this very call counts, even when the 45 s have just run out.
    if (t1Out) {
      std::printf("*****Timeout Stop Task Rate 2.\n");
      SCT4P_ResetTest(0, 0);
      SCT_StepFailed(SCT_STEP_RELSENS);
      return Show("scr049");
    }
    return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr048"));
  }
  uint16_t bp = 0, aux = 0;
  if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) return InvalidReading("BP", st, "scr050", SCT_STEP_RELSENS);
  if (!SCT_ReadPressure(PROC_ADC_AUX, &aux, &st)) return InvalidReading("AUX", st, "scr050", SCT_STEP_RELSENS);
  // Signed, as AUX can be above BP: 8900 against 8930 gives -30, reported as less than 0.7. The
  // limits themselves, 70 and 220, pass.
  const int d = static_cast<int>(bp) - aux;
  if (d < kDiffLow || d > kDiffHigh) {
    char t[48];
    PsiText(t, sizeof t, "BP - AUX", d);
    SCT4P_ResetTest(0, 0);
    SetText("TextBox1", d < kDiffLow ? "less than 0.7" : "greater than 2.2");
    SetText("TextBox2", t);
    SCT_StepFailed(SCT_STEP_RELSENS);
    return Show("scr050");
  }
  SCT_StepPassed(SCT_STEP_RELSENS);
  if (SCT_CarFlag("SCTABDSEm")) {
    cAAVTestVerBPFlag = 0;
    return ToServiceStability();
  }
  SCT4P_ResetTest(0, 0);
  return SCT_StartAAVCharge();
}

const UIScreen* UICTRL_SCT_AAVTest_Proc_051(int, uint16_t sinceLastMs, uint64_t) {
  const UIScreen* s = SCT_ChargeProc(&kAAVCharge, sinceLastMs);
  // A charge that ends on scr035 counts as an AAV failure. The test compares pointers, so it
  // relies on SCT_Screen giving the same pointer for the same name.
  if (s && s == Show("scr035")) SCT_StepFailed(SCT_STEP_AAV);
  return s;
}

const UIScreen* UICTRL_SCT_AAVFnBPReduct_Proc_053A(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.wStepState > 1) return nullptr;
  uint16_t bp = 0, st = 0;
  if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) {
    PROC_CloseValves(E8);
    return InvalidReading("BP", st, "scr056", SCT_STEP_AAV);
  }
  // State 0 waits for BP to come down to 60 psi; state 1 then gives it 2 s with E8 closed, to see
  // whether it goes on falling by itself. After that wait a BP of 480 is an emergency, 5850 is
  // not.
  if (sSCTCB.wStepState == 0) {
    if (bp <= kAAVReducedBP) {
      PROC_CloseValves(E8);
      sSCTCB.dwTimer2MS = 2000;
      sSCTCB.wStepState = 1;
    }
  } else if (sSCTCB.dwTimer2MS == 0) {
    if (bp <= kEmergencyBP) return EmergencyApplied(bp);
    // Cleared on success, or a failure in the run-on check could send the operator back to the
    // reduction.
    cAAVTnBPReductFlag = 0;
    // StartRate2 has to follow the reset, because a reset is what ends this recharge in the next
    // step.
    SCT4P_ResetTest(0, 0);
    StartRate2();
    SCT_BeginStep("SCT_AAVFnExhEM_Proc", UICTRL_SCT_AAVFnExhEM_Proc_053B, UICTRL_SCT_AAVFnExhEMQuit_053B, 0, 0, 0);
    return Show("scr053b");
  }
  if (sSCTCB.dwTimer1MS == 0) {
    char t[APARM_VALUE_SIZE], b[32];
    PsiText(b, sizeof b, "BP", bp);
    std::snprintf(t, sizeof t, "BP did not reach 60 PSI within 60 seconds, %s", b);
    SCT4P_ResetTest(E8, 0);
    SetText("TextBox1", t);
    SCT_StepFailed(SCT_STEP_AAV);
    return Show("scr056");
  }
  return SCT_RefreshTimer(sSCTCB.dwElapsedMS, Show("scr053a"));
}

const UIScreen* UICTRL_SCT_AAVFnExhEM_Proc_053B(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.wStepState != 0) return nullptr;
  uint16_t bp = 0;
  // An unreadable BP does not end the recharge by itself; the operator's answer does.
  if (SCT_ReadPressure(PROC_ADC_BP, &bp) && bp >= kAAVReducedBP) {
    std::printf("***BP >= 60PSI***\n");
    SCT4P_ResetTest(0, 0);
  }
  return Show("scr053b");
}

const UIScreen* UICTRL_SCT_AAVFnVerBP_Proc_055(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  const uint16_t state = sSCTCB.wStepState;
  if (state > 1) return nullptr;
  uint16_t bp = 0, st = 0;
  if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) return InvalidReading("BP", st, "scr057", SCT_STEP_AAV);
  if (state == 0) {
    wRelSenBPPrev = bp;
    if (bp <= kEmergencyBP) return EmergencyApplied(bp);
    sSCTCB.wStepState = 1;
    // From here on a failure shows scr057, whose continue button starts again from the charge, so
    // the flag has done its work.
    cAAVTestVerBPFlag = 0;
    sSCTCB.dwTimer1MS = 15000;
    sSCTCB.dwTimer2MS = 0;
    return Show("scr055");
  }
  // A rise gives a negative fall and passes. From 6000, a BP of 5850 has fallen 150 and fails;
  // 5851 has fallen 149 and passes. Nothing is judged before the 15 s are over.
  const int fall = static_cast<int>(wRelSenBPPrev) - bp;
  char t[48];
  PsiText(t, sizeof t, "BP decrease", fall);
  SetText("TextBox1", t);
  if (sSCTCB.dwTimer1MS > 0) return SCT_RefreshTimer(sSCTCB.dwElapsedMS, Show("scr055"));
  if (fall >= kRunOnFall) {
    SCT4P_ResetTest(0, 0);
    SetText("TextBox1", t);
    SCT_StepFailed(SCT_STEP_AAV);
    return Show("scr057");
  }
  cAAVTestVerBPFlag = 0;
  SCT_StepPassed(SCT_STEP_AAV);
  return ToServiceStability();
}

// ---- Answers ----

const UIScreen* UICTRL_SCT_AAVFnExhEMCnfm_053B(JSONControls* parsed) {
  const char answer = ExhaustAnswer(parsed);
  // No answer asks again; the recharge goes on meanwhile.
  if (answer == 0) return Show("scr053b");
  SCT4P_ResetTest(0, 0);
  if (answer == 'N') return Show("pup020");
  return StartRunOnCheck();
}

const UIScreen* UICTRL_SCT_UserSelBack_P020(JSONControls*) { return Show("scr053b"); }

const UIScreen* UICTRL_SCT_UserSelCont_Pup020(JSONControls*) {
  // The failure is recorded here, once the operator confirms the No in the pop-up, and not when No
  // is first pressed.
  SCT_StepFailed(SCT_STEP_AAV);
  return Show("scr054");
}

const UIScreen* UICTRL_SCT_AAVFnUsrInFailCont_054(JSONControls*) { return Show("scr053b"); }

// ---- Repeats ----

const UIScreen* UICTRL_SCT_RelSenBrkRelFailCont_049(JSONControls*) { return SCT_StartRelSen(); }
const UIScreen* UICTRL_SCT_RelSenBPAUXDiffFailCont_050(JSONControls*) { return SCT_StartRelSen(); }

const UIScreen* UICTRL_SCT_AAVTestEmAppFailCont_056(JSONControls*) {
  // BP is read before the reset, and an unreadable BP counts as an empty pipe, so a doubtful state
  // starts over from the charge. A reduction that timed out at 63 psi repeats the reduction alone.
  uint16_t bp = 0;
  const bool vented = !SCT_ReadPressure(PROC_ADC_BP, &bp) || bp <= kEmergencyBP;
  SCT4P_ResetTest(0, 0);
  // After an emergency the pipe is empty: the test can only start again from its charge.
  if (!vented && cAAVTnBPReductFlag) return StartAAVReduction();
  if (!vented && cAAVTestVerBPFlag) return StartRunOnCheck();
  return SCT_StartAAVCharge();
}

const UIScreen* UICTRL_SCT_AAVTestVerBPFailCont_057(JSONControls*) { return SCT_StartAAVCharge(); }

const UIScreen* UICTRL_SCT_AAVTestSysLkgFailCont_052(JSONControls*) {
  SCT4P_ResetTest(0, 0);
  if (cSrvStabSysChrgFlag) {
    PROC_OpenValves(B1 | B2 | B3);
    return SCT_StartSrvStabCharge();
  }
  return SCT_StartAAVCharge();
}

// ---- Quits ----

const UIScreen* UICTRL_SCT_RelSenTestQuit_048(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_AAVTestQuit_051(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_AAVFnExhEMQuit_053B(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_AAVTestEmAppFailQuit_056(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_AAVFnBPReductQuit_053A(JSONControls*) {
  cAAVTnBPReductFlag = 0;
  return SCT_QuitToVent();
}
const UIScreen* UICTRL_SCT_AAVTestVerBpQuit_055(JSONControls*) {
  cAAVTestVerBPFlag = 0;
  return SCT_QuitToVent();
}

void SCT_BindRelSens() {
  static const UIFunctionBinding kBindings[] = {
      {"fnRelSenTestQuit", UICTRL_SCT_RelSenTestQuit_048},
      {"fnRelSenBrkRelFailCont", UICTRL_SCT_RelSenBrkRelFailCont_049},
      {"fnRelSenBPAUXDiffFailCont", UICTRL_SCT_RelSenBPAUXDiffFailCont_050},
      {"fnAAVTestQuit", UICTRL_SCT_AAVTestQuit_051},
      {"fnAAVTestSysLkgFailCont", UICTRL_SCT_AAVTestSysLkgFailCont_052},
      {"fnAAVFnBPReductQuit", UICTRL_SCT_AAVFnBPReductQuit_053A},
      {"fnAAVTestEmAppFailQuit", UICTRL_SCT_AAVTestEmAppFailQuit_056},
      {"fnAAVTestEmAppFailCont", UICTRL_SCT_AAVTestEmAppFailCont_056},
      {"fnAAVFnExhEMQuit", UICTRL_SCT_AAVFnExhEMQuit_053B},
      {"fnAAVFnExhEMCnfm", UICTRL_SCT_AAVFnExhEMCnfm_053B},
      {"fnPup020", UICTRL_SCT_UserSelCont_Pup020},
      {"fnUserSelBack", UICTRL_SCT_UserSelBack_P020},
      {"fnAAVFnUsrInFailCont", UICTRL_SCT_AAVFnUsrInFailCont_054},
      {"fnAAVTestVerBPQuit", UICTRL_SCT_AAVTestVerBpQuit_055},
      {"fnAAVTestVerBPFailCont", UICTRL_SCT_AAVTestVerBPFailCont_057},
  };
  UIFunction_Bind(kBindings, std::size(kBindings));
}

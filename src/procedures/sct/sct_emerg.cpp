// Emergency tests: system charge, 40 psi service reduction, emergency application and
// equalisation, release check after the emergency and the accelerated release.
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "engine/engine.h"
#include "engine/task_library.h"
#include "procedures/proc_io.h"
#include "procedures/sct/sct.h"
#include "ui/uifunc.h"

namespace {

using namespace sctv;

constexpr uint16_t kChargeFlowBelow = 375;   // cim
constexpr uint64_t kChargeLimitMs = 600000;
constexpr uint16_t kServiceBP = 5000;        // 50.00 psi
constexpr uint16_t kEmergencyBPBelow = 500;  // 5.00 psi
constexpr int kMinBCRise = 500;              // 5.00 psi above the service reading
constexpr int kMaxBPRise = 100;              // 1.00 psi a minute
constexpr uint16_t kAccelCutoffBP = 2800;    // 28.00 psi
constexpr uint16_t kAccelRiseBP = 3200;      // 32.00 psi

const char kChargeTimeoutText[] = "13.9 Emergency Test Charge.";

// BC in the service application, taken when the emergency application starts; its retries
// compare against it too (BC read after an emergency would already be raised).
uint16_t wBC100_Prev = 0;
bool bServiceBCValid = false;
// BP at the start of each one-minute release check.
uint16_t wBP100_Prev = 0;

const UIScreen* Show(const char* name) { return SCT_Screen(name); }
void SetText(const char* name, const char* text) { APARM_SetParam_String(SCT_List(), name, text, 0); }

// Hundredths of a psi as signed psi with two decimals.
void PsiText(char* out, size_t size, int hundredths) {
  const int a = std::abs(hundredths);
  std::snprintf(out, size, "%s%d.%02d", hundredths < 0 ? "-" : "", a / 100, a % 100);
}
void SetPsiText(const char* name, int hundredths) {
  char t[24];
  PsiText(t, sizeof t, hundredths);
  SetText(name, t);
}

// A task started alone in the engine on the step's behalf.
void StartTask(const ENG_TASK* task) {
  ENGINE_ClearTaskList();
  ENGINE_StartTask(task, ENG_OPPARAM_DEFAULT);
  sSCTCB.wEngineInUse = 1;
}

// True once the engine task has ended (its cancel has run); asks it to end until then.
bool TaskEnded() {
  const uint16_t s = ENGINE_TaskState();
  if (s != ENG_TASKSTATE_ACTIVE && s != ENG_TASKSTATE_PENDING) return true;
  ENGINE_UserTerminate();
  return false;
}

const UIScreen* Fail(const char* screen) {
  SCT4P_ResetTest(0, 0);
  SCT_StepFailed(SCT_STEP_EMERGENCY);
  return Show(screen);
}

// A decision on a reading that cannot be trusted fails the step, the reason in "TextBox1".
const UIScreen* FailInvalid(const char* channel, uint16_t status, const char* screen) {
  const UIScreen* s = Fail(screen);
  char t[APARM_VALUE_SIZE];
  SCT_InvalidReadingText(t, sizeof t, channel, status);
  SetText("TextBox1", t);
  return s;
}

const UIScreen* UICTRL_SCT_SysChrgEmTest_Proc_075A(int, uint16_t sinceLastMs, uint64_t);
const UIScreen* UICTRL_SCT_ServReduct_Proc_090(int, uint16_t sinceLastMs, uint64_t);
const UIScreen* UICTRL_SCT_EmergTest_Proc_075B(int, uint16_t sinceLastMs, uint64_t);
const UIScreen* UICTRL_SCT_EmergApplRelTest_Proc_078(int, uint16_t sinceLastMs, uint64_t);
const UIScreen* UICTRL_SCT_EmergApplRelTestCont_Proc_079(int, uint16_t sinceLastMs, uint64_t);
const UIScreen* UICTRL_SCT_EmergAccRel_Proc_081(int, uint16_t sinceLastMs, uint64_t);
const UIScreen* UICTRL_SCT_SysChrgEmTestQuit_075A(JSONControls*);
const UIScreen* UICTRL_SCT_ServReductQuit_090(JSONControls*);
const UIScreen* UICTRL_SCT_EmergTestQuit_075B(JSONControls*);
const UIScreen* UICTRL_SCT_EmergApplRelTestQuit_078(JSONControls*);
const UIScreen* UICTRL_SCT_EmergApplRelTestContQuit_079(JSONControls*);
const UIScreen* UICTRL_SCT_EmergAccRelQuit_081(JSONControls*);

// The charge as the shared repeat of a timed-out charge knows it ("scr035" Continue).
const SCT_Charge kEmergCharge = {"SCT_SysChrgEmTest_Proc", UICTRL_SCT_SysChrgEmTest_Proc_075A,
                                     UICTRL_SCT_SysChrgEmTestQuit_075A, "scr075a", kChargeTimeoutText, nullptr};

// Sub-state 1 marks a charge set up by its starter.
void SetUpCharge() {
  PROC_OpenValves(P1 | F);
  sSCTCB.dwTimer1MS = 15000;
  sSCTCB.wSubState = 1;
}

const UIScreen* ChargeFailure(const char* text) {
  SCT_SetTimedOutCharge(&kEmergCharge);
  SCT4P_ResetTest(0, 0);
  SCT_StepFailed(SCT_STEP_EMERGENCY);
  SetText("TextBox1", text);
  return Show("scr035");
}

const UIScreen* UICTRL_SCT_SysChrgEmTest_Proc_075A(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  // Repeated through the shared charge start ("scr035" Continue), which opened B1, B2 and B3.
  if (sSCTCB.wStepState == 0 && sSCTCB.wSubState == 0) {
    PROC_CloseValves(B1 | B2 | B3);
    SetUpCharge();
  }
  uint16_t flow = 0, st = 0;
  if (!SCT_ReadFlow(&flow, &st)) {
    char t[APARM_VALUE_SIZE];
    SCT_InvalidReadingText(t, sizeof t, "flow", st);
    return ChargeFailure(t);
  }
  switch (sSCTCB.wStepState) {
    case 0:
      if (sSCTCB.dwTimer1MS == 0) {
        PROC_CloseValves(P1);
        sSCTCB.dwTimer1MS = 15000;
        sSCTCB.wStepState = 1;
      }
      break;
    case 1:
      if (sSCTCB.dwTimer1MS == 0 && flow < kChargeFlowBelow) {
        std::printf("***Flow rate < 375***\n");
        PROC_CloseValves(F);
        SCT4P_ResetTest(0, 0);
        cSysChrgEmergTestFlag = 1;
        return Show("pup002");
      }
      break;
    default:
      return nullptr;
  }
  if (sSCTCB.dwElapsedMS >= kChargeLimitMs) return ChargeFailure(kChargeTimeoutText);
  return SCT_RefreshTimer(sSCTCB.dwElapsedMS, Show("scr075a"));
}

// ---- Service reduction ----

const UIScreen* UICTRL_SCT_ServReduct_Proc_090(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  uint16_t bp = 0;
  // A reading that cannot be used decides nothing; the reduction waits for a good one.
  const bool bpValid = SCT_ReadPressure(PROC_ADC_BP, &bp);
  switch (sSCTCB.wStepState) {
    case 0:
      if (bpValid && bp < kServiceBP) {
        ENGINE_UserTerminate();
        sSCTCB.dwTimer1MS = 2000;
        sSCTCB.dwElapsedMS = 0;
        sSCTCB.wStepState = 1;
      }
      break;
    case 1:
      // Rate 2 starts only after the reduction's task has closed its valves.
      if (sSCTCB.dwTimer1MS == 0 && TaskEnded()) {
        StartTask(&sTask_Rate2);
        sSCTCB.wStepState = 2;
      }
      break;
    case 2:
      if (bpValid && bp >= kServiceBP) {
        ENGINE_UserTerminate();
        sSCTCB.dwTimer1MS = 10000;
        sSCTCB.dwElapsedMS = 0;
        sSCTCB.wStepState = 3;
      }
      break;
    case 3:
      if (sSCTCB.dwTimer1MS == 0) {
        SCT4P_ResetTest(0, 0);
        cSysChrgEmergTestFlag = 1;
        return Show("pup010");
      }
      break;
    default:
      return nullptr;
  }
  return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr090"));
}

// ---- Emergency application ----

const UIScreen* StartEmergency() {
  SCT4P_ResetTest(0, 0);
  StartTask(&sTask_Rate7);
  cSysChrgEmergTestFlag = 0;
  SCT_BeginStep("SCT_EmergTest_Proc", UICTRL_SCT_EmergTest_Proc_075B, UICTRL_SCT_EmergTestQuit_075B, 0, 5000, 0);
  SCT_SetTimerString(5000);
  return Show("scr075b");
}

const UIScreen* UICTRL_SCT_EmergApplCont_P010(JSONControls*) {
  // The service reading is taken as the application starts.
  uint16_t bc = 0;
  bServiceBCValid = SCT_ReadPressure(PROC_ADC_BC, &bc);
  wBC100_Prev = bc;
  return StartEmergency();
}

// Repeats keep the service reading: the cylinder already holds the emergency's air.
const UIScreen* UICTRL_SCT_EmergSenTestFailCont_076(JSONControls*) { return StartEmergency(); }
const UIScreen* UICTRL_SCT_EmergEquPressFailCont_077(JSONControls*) { return StartEmergency(); }

const UIScreen* StartReleaseCheck(SCT_StepProc proc, const char* procName, SCT_QuitFn quit, const char* screen) {
  SCT4P_ResetTest(0, 0);
  uint16_t bp = 0, st = 0;
  if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) return FailInvalid("BP", st, "scr080");
  wBP100_Prev = bp;
  SetPsiText("TextBox1", 0);
  SCT_BeginStep(procName, proc, quit, 0, 60000, 0);
  SCT_SetTimerString(60000);
  return Show(screen);
}

const UIScreen* StartAccelRelease() {
  SCT4P_ResetTest(0, 0);
  PROC_OpenValves(P1);
  SCT_BeginStep("SCT_EmergApplRelTest_Proc", UICTRL_SCT_EmergAccRel_Proc_081, UICTRL_SCT_EmergAccRelQuit_081, 0, 0,
                0);
  return Show("scr081");
}

const UIScreen* UICTRL_SCT_EmergTest_Proc_075B(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  switch (sSCTCB.wStepState) {
    case 0: {
      if (sSCTCB.dwTimer1MS > 0) break;
      uint16_t bp = 0, st = 0;
      if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) return FailInvalid("BP", st, "scr076");
      if (bp >= kEmergencyBPBelow) {
        const UIScreen* s = Fail("scr076");
        SetPsiText("TextBox1", bp);
        return s;
      }
      ENGINE_UserTerminate();
      sSCTCB.dwTimer1MS = 0;
      sSCTCB.wStepState = 1;
      return nullptr;
    }
    case 1:
      // E5 opens once the rate-7 task has run its close, which would shut it again.
      if (!TaskEnded()) return nullptr;
      PROC_OpenValves(E5);
      sSCTCB.dwTimer1MS = 60000;
      sSCTCB.dwTimer2MS = 0;
      sSCTCB.dwElapsedMS = 0;
      SCT_SetTimerString(60000);
      sSCTCB.wStepState = 2;
      return Show("scr075b");
    case 2: {
      if (sSCTCB.dwTimer1MS > 0) break;
      PROC_CloseValves(E5);
      uint16_t bc = 0, st = 0;
      if (!SCT_ReadPressure(PROC_ADC_BC, &bc, &st)) return FailInvalid("BC", st, "scr077");
      if (!bServiceBCValid) return FailInvalid("BC", 0xF000, "scr077");
      const int rise = static_cast<int>(bc) - static_cast<int>(wBC100_Prev);
      if (rise < kMinBCRise) {
        const UIScreen* s = Fail("scr077");
        SetPsiText("TextBox1", bc);
        SetPsiText("TextBox2", wBC100_Prev);
        SetPsiText("TextBox3", rise);
        return s;
      }
      return StartReleaseCheck(UICTRL_SCT_EmergApplRelTest_Proc_078, "SCT_EmergApplRelTest_Proc",
                               UICTRL_SCT_EmergApplRelTestQuit_078, "scr078");
    }
    default:
      return nullptr;
  }
  return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr075b"));
}

// ---- Release check after the emergency ----

// One minute of the release check; rise > 1.00 psi calls tooMuch, otherwise the accelerated
// release starts.
const UIScreen* ReleaseMinute(uint16_t sinceLastMs, const char* screen, const UIScreen* (*tooMuch)()) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.wStepState != 0) return nullptr;
  uint16_t bp = 0, st = 0;
  const bool valid = SCT_ReadPressure(PROC_ADC_BP, &bp, &st);
  const int rise = static_cast<int>(bp) - static_cast<int>(wBP100_Prev);
  if (sSCTCB.dwTimer1MS > 0) {
    const UIScreen* s = SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show(screen));
    if (s && valid) SetPsiText("TextBox1", rise);
    return s;
  }
  if (!valid) return FailInvalid("BP", st, "scr080");
  SetPsiText("TextBox1", rise);
  if (rise > kMaxBPRise) return tooMuch();
  return StartAccelRelease();
}

const UIScreen* StartAdditionalMinute() {
  return StartReleaseCheck(UICTRL_SCT_EmergApplRelTestCont_Proc_079, "SCT_EmergApplRelTestCont_Proc",
                           UICTRL_SCT_EmergApplRelTestContQuit_079, "scr079");
}

// "TextBox1" keeps the rise that failed.
const UIScreen* AdditionalMinuteFailed() { return Fail("scr080"); }

const UIScreen* UICTRL_SCT_EmergApplRelTest_Proc_078(int, uint16_t sinceLastMs, uint64_t) {
  return ReleaseMinute(sinceLastMs, "scr078", StartAdditionalMinute);
}

const UIScreen* UICTRL_SCT_EmergApplRelTestCont_Proc_079(int, uint16_t sinceLastMs, uint64_t) {
  return ReleaseMinute(sinceLastMs, "scr079", AdditionalMinuteFailed);
}

const UIScreen* UICTRL_SCT_EmergApplRelTestCont_080(JSONControls*) { return StartAdditionalMinute(); }

// ---- Accelerated release ----

const UIScreen* UICTRL_SCT_EmergAccRel_Proc_081(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  uint16_t bp = 0, st = 0;
  const bool valid = SCT_ReadPressure(PROC_ADC_BP, &bp, &st);
  switch (sSCTCB.wStepState) {
    case 0:
      if (valid && bp >= kAccelCutoffBP) {
        PROC_CloseValves(P1);
        sSCTCB.wStepState = 1;
        sSCTCB.dwTimer1MS = 10000;
        sSCTCB.dwTimer2MS = 0;
        sSCTCB.dwElapsedMS = 0;
        SCT_SetTimerString(10000);
        return Show("scr081");
      }
      return nullptr;
    case 1: {
      if (sSCTCB.dwTimer1MS > 0) return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr081"));
      if (!valid) return FailInvalid("BP", st, "scr082");
      if (bp < kAccelRiseBP) {
        const UIScreen* s = Fail("scr082");
        SetPsiText("TextBox1", bp);
        return s;
      }
      SCT_StepPassed(SCT_STEP_EMERGENCY);
      SCT4P_ResetTest(0, 0);
      const SCT_SpecialStarter eld = SCT_GetSpecialStarter(SCT_Special::EmptyLoadCharge);
      if (eld && (SCT_CarFlag("SCTEmptyLoad") || SCT_CarFlag("SCTWTSlope"))) {
        // The empty/load charge sets its own continuation flag when it ends; one set here
        // would send a later "pup002" to the service stability reduction.
        cAAVTestVerBPFlag = 0;
        cSrvStabSysChrgFlag = 0;
        PROC_OpenValves(B1 | B2 | B3);
        sSCTCB.wStepState = 0;
        sSCTCB.dwTimer1MS = sSCTCB.dwTimer2MS = sSCTCB.dwElapsedMS = 0;
        return eld();
      }
      return SCT_StartDisconnect();
    }
    default:
      return nullptr;
  }
}

const UIScreen* UICTRL_SCT_EmergAccRelFailCont_082(JSONControls*) { return StartAccelRelease(); }

// ---- Quits: every one ends in the four-pressure venting ----

const UIScreen* UICTRL_SCT_SysChrgEmTestQuit_075A(JSONControls*) {
  cSysChrgEmergTestFlag = 0;
  return SCT_QuitToVent();
}
const UIScreen* UICTRL_SCT_ServReductQuit_090(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_EmergTestQuit_075B(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_EmergSenTestFailQuit_076(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_EmergEquPressFailQuit_077(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_EmergApplRelTestQuit_078(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_EmergApplRelTestContQuit_079(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_EmergApplRelTestQuit_080(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_EmergAccRelQuit_081(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_EmergAccRelFailQuit_082(JSONControls*) { return SCT_QuitToVent(); }

}  // namespace

const UIScreen* SCT_StartEmergCharge() {
  SCT4P_ResetTest(0, 0);
  SCT_BeginStep(kEmergCharge.procName, kEmergCharge.proc, kEmergCharge.quit, 0, 15000, 0);
  SetUpCharge();
  SCT_SetTimerString(0);
  return Show("scr075a");
}

const UIScreen* SCT_ContEmergServReduct() {
  StartTask(&sTask_Rate5);
  SCT_BeginStep("SCT_ServReduct_Proc", UICTRL_SCT_ServReduct_Proc_090, UICTRL_SCT_ServReductQuit_090, 0, 0, 0);
  SCT_SetTimerString(0);
  return Show("scr090");
}

const UIScreen* SCT_StartEmergAppl() { return UICTRL_SCT_EmergApplCont_P010(nullptr); }

void SCT_BindEmergency() {
  static const UIFunctionBinding kBindings[] = {
      {"fnSysChrgEmTestQuit", UICTRL_SCT_SysChrgEmTestQuit_075A},
      {"fnServRedQuit", UICTRL_SCT_ServReductQuit_090},
      {"fnEmergApplCont", UICTRL_SCT_EmergApplCont_P010},
      {"fnEmergTestQuit", UICTRL_SCT_EmergTestQuit_075B},
      {"fnEmergSenTestFailQuit", UICTRL_SCT_EmergSenTestFailQuit_076},
      {"fnEmergSenTestFailCont", UICTRL_SCT_EmergSenTestFailCont_076},
      {"fnEmergEquPressFailQuit", UICTRL_SCT_EmergEquPressFailQuit_077},
      {"fnEmergSenTestFailCont", UICTRL_SCT_EmergEquPressFailCont_077},
      {"fnEmergApplRelTestQuit", UICTRL_SCT_EmergApplRelTestQuit_078},
      {"fnEmergApplRelTestContQuit", UICTRL_SCT_EmergApplRelTestContQuit_079},
      {"fnEmergApplRelTestFailQuit", UICTRL_SCT_EmergApplRelTestQuit_080},
      {"fnEmergApplRelTestFailCont", UICTRL_SCT_EmergApplRelTestCont_080},
      {"fnVerfEmergAccRelQuit", UICTRL_SCT_EmergAccRelQuit_081},
      {"fnEmergAccRelFailQuit", UICTRL_SCT_EmergAccRelFailQuit_082},
      {"fnEmergAccRelFailCont", UICTRL_SCT_EmergAccRelFailCont_082},
  };
  UIFunction_Bind(kBindings, std::size(kBindings));
}

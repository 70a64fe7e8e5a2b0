// The single car test: its control block, the step helpers every guided procedure shares, and
// the front end and preliminary steps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/aparm.h"
#include "ui/json_parse.h"
#include "ui/screens.h"

struct SCTCB;
using SCT_RetryFn = const UIScreen* (*)(JSONControls* parsed, SCTCB* block);

struct SCTCB {
  uint16_t wTestKind = 0;
  uint16_t wStepState = 0;
  uint16_t wSubState = 0;
  uint16_t wEngineInUse = 0;
  uint16_t wTimerMode = 0;
  uint16_t wShownSeconds = 0;
  uint64_t dwTimer1MS = 0;
  uint64_t dwTimer2MS = 0;
  uint64_t dwElapsedMS = 0;
  int32_t iUITimer = -1;
  const UIScreen* pReturnPage = nullptr;
  const UIScreen* pReturnPage2 = nullptr;
  SCT_RetryFn pfnRetry1 = nullptr;
  SCT_RetryFn pfnRetry2 = nullptr;
};
extern SCTCB sSCTCB;

inline constexpr uint64_t SCT_TIMER_CAP_MS = 7200000;
inline constexpr uint16_t SCT_TIMER_COUNT_UP = 1;
inline constexpr uint16_t SCT_TIMER_COUNT_DOWN = 2;

// Flags other steps set and the venting's end reads.
extern uint8_t cCycSlackAdjFlag;
extern uint8_t cVentForRepFlag;
extern uint8_t cDiscProcBCLkgeFlag;
extern uint8_t cSysChrgSysLkgFlag;

// Continuation flags: the recharge step of each family sets its flag just before it shows
// "pup002"; the continuation serves the first flag set and clears it.
extern uint8_t cManRelFnSysChrg80Flag;
extern uint8_t cAppSenTestFlag;
extern uint8_t cAAVTestFlag;
extern uint8_t cSrvStabSysChrgFlag;
extern uint8_t cRetSysChrgFlag;
extern uint8_t cSysChrgEmergTestFlag;
extern uint8_t cAAVTnBPReductFlag;
extern uint8_t cAAVTestVerBPFlag;
extern uint8_t cPistTrvlVerFlag;
// Captured at the continuation for the step that follows.
extern uint16_t wManRelBP;
extern uint16_t wAppSenBP;
// Read by manual operations and the venting.
extern uint16_t wChargeType;
extern uint16_t wSoftConnType;
// Clears every continuation flag (a new test and every way out of one).
void SCT_ClearContinuationFlags();

// Valve bits as the steps name them.
namespace sctv {
constexpr uint64_t bit(int n) { return uint64_t{1} << n; }
inline constexpr uint64_t BCC = bit(0), BCE = bit(1), B1 = bit(2), E3 = bit(3), E5 = bit(4), B2 = bit(5),
                          E2 = bit(6), V4P = bit(7), P1 = bit(8), P2 = bit(9), B3 = bit(10), E8 = bit(11),
                          F = bit(12), E7 = bit(13), CBP = bit(14);
inline constexpr uint64_t kMain = 0x3F7F;  // every valve 0..13 but 4P
inline constexpr uint64_t kAll = 0x3FFFFF;
}  // namespace sctv

// ---- Shared operations ----
void SCT_Init();
void SCT_InitAParms(APARM* list);
void SCT_ResetAParms(APARM* list);
// nullptr leaves a parameter unchanged; "" clears it.
void SCT_SetTestStepInfo(APARM* list, const char* titleSection, const char* section, const char* subSection,
                         const char* stepDetail);
void SCT_RunTestTimers(SCTCB* block, uint64_t intervalMs);
char SCT_CheckYesNoResponse(const JSONControls* message);
int SCT_TstSetUpCheckCheckBoxResponse(const JSONControls* message);
const UIScreen* SCT_DoErrorPopUp(const UIScreen* returnScreen, const char* text);
const UIScreen* SCT_DoPrelimInspErrPopUp(const UIScreen* returnScreen, const char* text);
const UIScreen* SCT_DoHandBrkTstErrPopUp(const UIScreen* returnScreen, const char* text);
const UIScreen* SCT_DoTstSetUpErrPopUp(const UIScreen* returnScreen, const char* text);
void SCT4P_ResetTest(uint64_t closeSet, uint64_t openSet);
void SCT_ResetCarParams(APARM* list, bool resetOperator, bool resetSpecial);
void SCT_ResetLastCarParams(APARM* list);
void SCT_SaveLastCarParams(APARM* list);
void SCT_LoadLastCarParams(APARM* list);
void SCT_ParseCarInfoParams(const JSONControls* message, APARM* list);

// ---- Step framework ----
// The named list the steps write (the operator interface's list).
APARM* SCT_List();
// A registered screen or return-only record by name (nullptr when not built).
const UIScreen* SCT_Screen(const char* name);
using SCT_StepProc = const UIScreen* (*)(int slot, uint16_t sinceLastMs, uint64_t userValue);
using SCT_QuitFn = const UIScreen* (*)(JSONControls* parsed);
// Starts a step's timer procedure: gives up any procedure the block still holds, counts down,
// loads both timers, zeroes the elapsed time, registers the quit function (nullptr keeps the
// one registered) and the procedure.
void SCT_BeginStep(const char* procName, SCT_StepProc proc, SCT_QuitFn quit, uint16_t state, uint64_t timer1Ms,
                   uint64_t timer2Ms);
// Ends the running procedure only (valves, engine and texts untouched): an end screen stays.
void SCT_EndProcedure();
// Failure of a step: reset first (which clears the dynamic list), then the failure texts.
const UIScreen* SCT_FailStep(uint64_t closeSet, uint64_t openSet, const UIScreen* screen, int textCount,
                             const char* const* texts);
// Writes "TimerString" from ms when its whole seconds differ from those last shown; the
// screen then, nullptr otherwise.
const UIScreen* SCT_RefreshTimer(uint64_t ms, const UIScreen* screen);
void SCT_SetTimerString(uint64_t ms);
// The only way a step stops engine work: user-terminate, wait until the task is no longer
// Active (its cancel action has run), clear the list and the task.
void SCT_StopEngineWork();
// Starts a list in the engine on the step's behalf (marks the block as owning engine work).
uint16_t SCT_StartEngineList(const void* list);
// How SCT_StopEngineWork waits for one slice of ms (default: sleeps). A lock-step rig runs
// engine passes instead.
using SCT_WaitHook = void (*)(uint32_t ms);
void SCT_SetEngineWaitHook(SCT_WaitHook hook);
inline constexpr uint32_t SCT_ENGINE_STOP_WAIT_MS = 1000;
// Reads a pressure; false (and *pStatus) when the reading must not be used.
bool SCT_ReadPressure(uint16_t adc, uint16_t* pValue, uint16_t* pStatus = nullptr);
bool SCT_ReadFlow(uint16_t* pValue, uint16_t* pStatus = nullptr);
// Text for a failed step on an untrusted reading, e.g. "Invalid BP reading (status 0xF005)".
void SCT_InvalidReadingText(char* out, size_t size, const char* channel, uint16_t status);

// Every way out of a running step: stop the step, clear the continuation flags, start the
// four-pressure venting. Returns no screen (the venting shows its own).
const UIScreen* SCT_QuitToVent();

// ---- Shared charge: BP to 89-95 psi, then flow at most 375 cim, within 10 minutes ----
struct SCT_Charge {
  const char* procName;        // name the timer procedure is registered under
  SCT_StepProc proc;           // the family's named procedure; it calls SCT_ChargeProc
  SCT_QuitFn quit;             // header Quit of the charge screen
  const char* screen;          // shown while charging
  const char* timeoutText;     // "TextBox1" of "scr035" on a time-out
  // Once the flow has settled; returns the next screen (the step has not been reset).
  const UIScreen* (*onCharged)();
};
// Opens B1, B2 and B3 and starts the charge (state 0, timers and elapsed 0).
const UIScreen* SCT_StartCharge(const SCT_Charge* charge);
// One call of the charge on behalf of the charge's procedure.
const UIScreen* SCT_ChargeProc(const SCT_Charge* charge, uint16_t sinceLastMs);
// The charge that last timed out ("scr035" Continue repeats it); nullptr when none did.
const SCT_Charge* SCT_LastTimedOutCharge();

// ---- Which steps passed in this run ("pup026" only when all that apply did) ----
enum SCT_StepBit : uint32_t {
  SCT_STEP_SYSLEAKAGE = 1u << 0,
  SCT_STEP_PISTONTRAVEL = 1u << 1,
  SCT_STEP_RIGGING = 1u << 2,
  SCT_STEP_MANUALRELEASE = 1u << 3,
  SCT_STEP_APPSENS = 1u << 4,
  SCT_STEP_BCLEAKAGE = 1u << 5,
  SCT_STEP_QUICKSERVICE = 1u << 6,
  SCT_STEP_RELSENS = 1u << 7,
  SCT_STEP_AAV = 1u << 8,          // not for ABD/ABDS emergency valves
  SCT_STEP_SRVSTAB = 1u << 9,
  SCT_STEP_PISTONVERIFY = 1u << 10,  // not for cars without slack adjuster
  SCT_STEP_RETAINER = 1u << 11,
  SCT_STEP_EMERGENCY = 1u << 12,
  SCT_STEP_BCTAP = 1u << 13,
  SCT_STEP_4PTAP = 1u << 14,
  // Special tests, required when the car carries the device and its test is there.
  SCT_STEP_EMPTYLOAD = 1u << 15,
  SCT_STEP_VVSTAB = 1u << 16,
  SCT_STEP_VVSENS = 1u << 17,
};
void SCT_StepsReset();
// Each verdict also goes to the run's record.
void SCT_StepPassed(uint32_t step);
// A failure takes the mark back until the step passes again.
void SCT_StepFailed(uint32_t step);
uint32_t SCT_StepsPassed();
// The steps this car must pass (from its car information).
uint32_t SCT_StepsRequired();
// End of a run: "pup026" when every required step passed, else the failure naming the rest.
const UIScreen* SCT_EndOfTest();

// ---- Hand-offs to the special tests (no starter: the car goes on as one without it) ----
enum class SCT_Special {
  EmptyLoadSetup,      // after the hand brake test ("scr093")
  VentValveStab,       // after the system leakage test ("scr102")
  VentValveSenSetup,   // after the manual release re-apply ("scr106")
  EmptyLoadCharge,     // after the accelerated release ("scr094")
  EmptyLoadDisconnect, // final checklist ("scr099")
  SlopeSheetDisconnect,// final checklist ("scr101")
  kCount
};
using SCT_SpecialStarter = const UIScreen* (*)();
void SCT_SetSpecialStarter(SCT_Special which, SCT_SpecialStarter starter);
SCT_SpecialStarter SCT_GetSpecialStarter(SCT_Special which);
// True when the car parameter exists and is true.
bool SCT_CarFlag(const char* name);

// ---- Starters of the steps, one per step, so a test can begin anywhere ----
// Continuation of "pup002", one per family row (each clears nothing: the table does).
const UIScreen* SCT_ContServiceReduction();  // after the system leakage test
const UIScreen* SCT_ContManRelReapply();     // cManRelFnSysChrg80Flag
const UIScreen* SCT_ContAppSenReduction();   // cAppSenTestFlag
const UIScreen* SCT_ContAAVReduction();      // cAAVTestFlag
const UIScreen* SCT_ContSrvStabReduction();  // cSrvStabSysChrgFlag
const UIScreen* SCT_ContRetTestBC();         // cRetSysChrgFlag
const UIScreen* SCT_ContEmergServReduct();   // cSysChrgEmergTestFlag
// Piston travel and manual release.
const UIScreen* SCT_StartServiceReduction();
const UIScreen* SCT_StartRigging();          // "scr028"
const UIScreen* SCT_StartManRelCharge80();   // "scr030c"
// Application sensitivity, leakage, quick service.
const UIScreen* SCT_StartAppSenCharge();     // "scr034a"
const UIScreen* SCT_StartStabPress();        // "scr037"
const UIScreen* SCT_StartBrkCylLeakage();    // "scr041"
const UIScreen* SCT_StartQuickService();     // "scr046"
// Release sensitivity and AAV.
const UIScreen* SCT_StartRelSen();           // "scr048"
const UIScreen* SCT_StartAAVCharge();        // "scr051"
// Service stability.
const UIScreen* SCT_StartSrvStabCharge();    // "scr058a"
// Piston travel verification ("scr063").
const UIScreen* SCT_StartPistonVerify();
// Retainer.
const UIScreen* SCT_StartRetSysChrg();       // "scr070a"
const UIScreen* SCT_StartPerfRetTest();      // "scr073"
// Emergency.
const UIScreen* SCT_StartEmergCharge();      // "scr075a"
const UIScreen* SCT_StartEmergAppl();        // "scr075b"
// Disconnect.
const UIScreen* SCT_StartDisconnect();       // "scr083"

const UIScreen* UICTRL_SCT_Pup002Cont(JSONControls* parsed);

// UI function bindings of each family (called by the procedures' start-up).
void SCT_BindContinuation();
void SCT_BindManualRelease();
void SCT_BindAppSens();
void SCT_BindRelSens();
void SCT_BindSrvStab();
void SCT_BindRetainer();
void SCT_BindEmergency();
void SCT_BindDisconnect();

// Starter of the vent-valve stability test of the special tests; without it the soap test's
// pass goes on to the system leakage test.
using SCT_VentValveStabStarter = const UIScreen* (*)();
void SCT_SetVentValveStabStarter(SCT_VentValveStabStarter starter);

// ---- UI functions and procedures of the front end ----
const UIScreen* UICTRL_SingleCarTestPrep(JSONControls* parsed);
const UIScreen* UICTRL_LastCarSetup(JSONControls* parsed);
const UIScreen* UICTRL_ResetCarInfo(JSONControls* parsed);
const UIScreen* UICTRL_CarInfoSpecialCarSetup_002(JSONControls* parsed);
const UIScreen* UICTRL_SCT_SpecialCarSetupBack_002A(JSONControls* parsed);
const UIScreen* UICTRL_SCT_SpecialCarSave_002A(JSONControls* parsed);
const UIScreen* UICTRL_SCT_CarInfoSubmit_002(JSONControls* parsed);
const UIScreen* UICTRL_SCT_CarInfoMainMenu_002(JSONControls* parsed);
const UIScreen* UICTRL_SCT_CarSetupMainMenu_003(JSONControls* parsed);
const UIScreen* UICTRL_SCT_CarSetupCnfm_003(JSONControls* parsed);
const UIScreen* UICTRL_SCT_TestPrepSubmit_004(JSONControls* parsed);
const UIScreen* UICTRL_SCT_PrelimInspCnfm_005(JSONControls* parsed);
const UIScreen* UICTRL_SCT_GenInspCont_006(JSONControls* parsed);
const UIScreen* UICTRL_SCT_HandBrkTstCnfm_007(JSONControls* parsed);
const UIScreen* UICTRL_SCT_HandBrkTstInstCont_008(JSONControls* parsed);
const UIScreen* UICTRL_SCT_TstSetUpCnfm_009(JSONControls* parsed);
const UIScreen* UICTRL_SCTSelError(JSONControls* parsed);
const UIScreen* UICTRL_SCTRetryOpt1(JSONControls* parsed);
const UIScreen* UICTRL_SCTRetryOpt2(JSONControls* parsed);
const UIScreen* UICTRL_SCTWarning(JSONControls* parsed);
const UIScreen* UICTRL_SCTTestRetry(JSONControls* parsed);
const UIScreen* UICTRL_SCTTestFail(JSONControls* parsed);
const UIScreen* UICTRL_SCTTestsPass(JSONControls* parsed);
const UIScreen* UICTRL_SCTQuit(JSONControls* parsed);
const UIScreen* UICTRL_SCTBpRestTstStart(JSONControls* parsed);
const UIScreen* UICTRL_SCT_TestPrepQuit_004(JSONControls* parsed);
const UIScreen* UICTRL_SCT_PrelimInspQuit_005(JSONControls* parsed);
const UIScreen* UICTRL_SCT_GenInspQuit_006(JSONControls* parsed);
const UIScreen* UICTRL_SCT_HandBrkTstQuit_007(JSONControls* parsed);
const UIScreen* UICTRL_SCT_HandBrkTstInstQuit_008(JSONControls* parsed);
const UIScreen* UICTRL_SCT_TstSetUpQuit_009(JSONControls* parsed);
const UIScreen* UICTRL_SCTQuitWithParam(JSONControls* parsed, const char* text);

// ---- Preliminary tests and system charge ----
const UIScreen* UICTRL_SCT_BpRestrTstStart_010A(JSONControls* parsed);
const UIScreen* UICTRL_SCT_BpRestrTstConns_010A(JSONControls* parsed);
const UIScreen* UICTRL_SCT_BpRestrTstFailCont_011(JSONControls* parsed);
const UIScreen* UICTRL_SCT_FlowThruTstCnfm_012(JSONControls* parsed);
const UIScreen* UICTRL_SCT_FlowThruTstFailCnfm_134(JSONControls* parsed);
const UIScreen* UICTRL_SCT_AppDummyCouplingCont_013(JSONControls* parsed);
const UIScreen* UICTRL_SCT_PrelimChrgTstFailCont_015(JSONControls* parsed);
const UIScreen* UICTRL_SCT_PrelimChrgTstFail2Cont_086(JSONControls* parsed);
const UIScreen* UICTRL_SCT_SysChrgCnfm_016(JSONControls* parsed);
const UIScreen* UICTRL_SCT_SysChrgSysLkgFailCont_017(JSONControls* parsed);
const UIScreen* UICTRL_SCT_SysChrgQuit_016(JSONControls* parsed);
const UIScreen* UICTRL_SCT_BpRestrTst1Quit_010A(JSONControls* parsed);
const UIScreen* UICTRL_SCT_BpRestrTst2Quit_010B(JSONControls* parsed);
const UIScreen* UICTRL_SCT_BpRestrTstFailQuit_011(JSONControls* parsed);
const UIScreen* UICTRL_SCT_PrelimChrgTst1Quit_014A(JSONControls* parsed);
const UIScreen* UICTRL_SCT_PrelimChrgTst2Quit_014B(JSONControls* parsed);
const UIScreen* UICTRL_SCT_PrelimChrgTstFailQuit_015(JSONControls* parsed);
const UIScreen* UICTRL_SCT_SysChrgSysLkgQuit_017(JSONControls* parsed);

const UIScreen* UICTRL_SCT_BpRestrTst_Proc_010A(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SCT_BpRestrTst2_Proc_010B(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SCT_PrelimChrgTst1_Proc_014A(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SCT_PrelimChrgTst2_Proc_014B(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SCT_SysChrg_Proc_016(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SCT_SysChrgSysLkg_Proc_017(int slot, uint16_t sinceLastMs, uint64_t userValue);

// ---- Service reduction, piston travel, rigging and manual release ----
const UIScreen* UICTRL_SCT_SrvReductProc_229(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SCT_SrvReductQuit_229(JSONControls* parsed);
const UIScreen* UICTRL_SCT_PistTrvlYes_020(JSONControls* parsed);
const UIScreen* UICTRL_SCT_PistTrvlNo_020(JSONControls* parsed);
const UIScreen* UICTRL_SCT_Pup003Back(JSONControls* parsed);
const UIScreen* UICTRL_SCT_Pup003Cont(JSONControls* parsed);
const UIScreen* UICTRL_SCT_UseManOpCycBrks_021(JSONControls* parsed);
const UIScreen* UICTRL_SCT_VentForRepairs_021(JSONControls* parsed);
const UIScreen* UICTRL_SCT_VerfPistTrvl_021(JSONControls* parsed);
const UIScreen* UICTRL_SCT_MOSetPistTrvl_023(JSONControls* parsed);
const UIScreen* UICTRL_SCT_VentEndTest_023(JSONControls* parsed);
const UIScreen* UICTRL_SCT_EndCont_232(JSONControls* parsed);
const UIScreen* UICTRL_SCT_PistTrvlQuit_020(JSONControls* parsed);
const UIScreen* UICTRL_SCT_PistTrvlQuit_026(JSONControls* parsed);
const UIScreen* UICTRL_SCT_PistTrvlSubmit_026(JSONControls* parsed);
const UIScreen* UICTRL_SCT_PistTrvlVerifYes_027(JSONControls* parsed);
const UIScreen* UICTRL_SCT_PistTrvlVerifNo_027(JSONControls* parsed);
const UIScreen* UICTRL_SCT_PistTrvlVerQuit_063(JSONControls* parsed);
const UIScreen* UICTRL_SCT_PistTrvlVerSub_063(JSONControls* parsed);

const UIScreen* UICTRL_SCT_RigAndAngCont_028(JSONControls* parsed);
const UIScreen* UICTRL_SCT_RigAndAngProb_028(JSONControls* parsed);
const UIScreen* UICTRL_SCT_SelCnfmBack_Pup006(JSONControls* parsed);
const UIScreen* UICTRL_SCT_SelCnfmCont_Pup006(JSONControls* parsed);
// "pup001" Continue, shared with the daily test's set-up.
const UIScreen* UICTRL_SCT_SelErrCont_Pup001(JSONControls* parsed);
const UIScreen* UICTRL_SCT_ManRelFnCnfm_030A(JSONControls* parsed);
const UIScreen* UICTRL_SCT_ManRelFnFailCnfm_031A(JSONControls* parsed);
const UIScreen* UICTRL_SCT_ManRelFnBPFail_123(JSONControls* parsed);
const UIScreen* UICTRL_SCT_ManRelFnAUXFail_124(JSONControls* parsed);
const UIScreen* UICTRL_SCT_ManRelFnEMFail_125(JSONControls* parsed);
const UIScreen* UICTRL_SCT_TestPrepCont_033(JSONControls* parsed);
const UIScreen* UICTRL_SCT_ManRelFnCont_032(JSONControls* parsed);
const UIScreen* UICTRL_SCT_ManRelFnSysChrgFailCnfm_031B(JSONControls* parsed);
const UIScreen* UICTRL_SCT_ManRelFnBrksFailCont_030E(JSONControls* parsed);
const UIScreen* UICTRL_SCT_RigAndAngQuit_028(JSONControls* parsed);
const UIScreen* UICTRL_SCT_PrepManRelTestQuit_029A(JSONControls* parsed);
const UIScreen* UICTRL_SCT_ManRelFnQuit_030A(JSONControls* parsed);
const UIScreen* UICTRL_SCT_ManRelFnTestQuit_030B(JSONControls* parsed);
const UIScreen* UICTRL_SCT_ManRelFnFailQuit_031A(JSONControls* parsed);
const UIScreen* UICTRL_SCT_TestPrepQuit_033(JSONControls* parsed);
const UIScreen* UICTRL_SCT_ManRelFnSysChrg80Quit_030C(JSONControls* parsed);
const UIScreen* UICTRL_SCT_ManRelFnSysChrgFailQuit_031B(JSONControls* parsed);
const UIScreen* UICTRL_SCT_ManRelFnVerBrksQuit_030D(JSONControls* parsed);
const UIScreen* UICTRL_SCT_PrepManRelTest_Proc_029A(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SCT_PrepManRelFnTest_Proc_030B(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SCT_ManRelFnSysChrg80_Proc_030C(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SCT_ManRelFnVerBrks_Proc_030D(int slot, uint16_t sinceLastMs, uint64_t userValue);
// Readings the ten-second manual release check compares (hundredths of a psi).
extern uint16_t wBP_Prev, wAUX_Prev, wEM_Prev, wBP_Curr, wAUX_Curr, wEM_Curr;

// ---- Emergency tests and disconnect ----
// Records a charge that ended in "scr035" outside SCT_ChargeProc (its own time-out, or states
// after the shared ones), so that "scr035" Continue repeats that charge.
void SCT_SetTimedOutCharge(const SCT_Charge* charge);

// ---- Application sensitivity, leakage and quick service ----
// BC, AUX and EM at the start of the leakage minute (hundredths of a psi).
extern uint16_t wAppSenBC, wAppSenAUX, wAppSenEM;
// Most maintain pulses the leakage minute may take: from the maintained-flow calibration, or
// without a valid one this default for a nominal head (a 200 ms P2 pulse into 80 psi carries
// about 2.6 cubic inches of free air, so 225 cim takes 87 pulses a minute).
inline constexpr uint16_t SCT_LEAK_PULSES_DEFAULT = 87;
uint16_t SCT_LeakagePulseLimit();
const UIScreen* UICTRL_SCT_AppSenTestQuit_034A(JSONControls* parsed);
const UIScreen* UICTRL_SCT_AppSenBPReductQuit_034B(JSONControls* parsed);
const UIScreen* UICTRL_SCT_StabPressQuit_037(JSONControls* parsed);
const UIScreen* UICTRL_SCT_BrkCylAppLkgQuit_041(JSONControls* parsed);
const UIScreen* UICTRL_SCT_QuickSrvLimitValTestQuit_046(JSONControls* parsed);
const UIScreen* UICTRL_SCT_AppSenFailCont_035(JSONControls* parsed);
const UIScreen* UICTRL_SCT_AppSenBPReductFailCont_036(JSONControls* parsed);
const UIScreen* UICTRL_SCT_BrkCylAppLkgFailCont_038(JSONControls* parsed);
const UIScreen* UICTRL_SCT_BrkCylAppLkgFailBCCont_042(JSONControls* parsed);
const UIScreen* UICTRL_SCT_BrkCylAppLkgFailSLCont_043(JSONControls* parsed);
const UIScreen* UICTRL_SCT_BrkCylAppLkgFailAUXCont_044(JSONControls* parsed);
const UIScreen* UICTRL_SCT_BrkCylAppLkgFailEMCont_045(JSONControls* parsed);
const UIScreen* UICTRL_SCT_QuickSrvLimitValTestCont_047(JSONControls* parsed);
const UIScreen* UICTRL_SCT_AppSenTest_Proc_034A(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SCT_AppSenBPReduct_Proc_034B(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SCT_StabPress_Proc_037(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SCT_BrkCylAppLkg_Proc_041(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SCT_QuickSrvLimitValTest_Proc_046(int slot, uint16_t sinceLastMs, uint64_t userValue);

// ---- Release sensitivity and AAV ----
inline constexpr int SCT_RELSEN_SAMPLES = 90;
// BC once a second during the slow recharge (index 0 at its start), the newest index, and BP
// at the start of the run-on check.
extern uint16_t wRelSenBC[SCT_RELSEN_SAMPLES];
extern uint8_t cReadBCCounter;
extern uint16_t wRelSenBPPrev;
const UIScreen* UICTRL_SCT_RelSenTestQuit_048(JSONControls* parsed);
const UIScreen* UICTRL_SCT_AAVTestQuit_051(JSONControls* parsed);
const UIScreen* UICTRL_SCT_AAVFnExhEMQuit_053B(JSONControls* parsed);
const UIScreen* UICTRL_SCT_AAVTestEmAppFailQuit_056(JSONControls* parsed);
const UIScreen* UICTRL_SCT_AAVFnBPReductQuit_053A(JSONControls* parsed);
const UIScreen* UICTRL_SCT_AAVTestVerBpQuit_055(JSONControls* parsed);
const UIScreen* UICTRL_SCT_RelSenBrkRelFailCont_049(JSONControls* parsed);
const UIScreen* UICTRL_SCT_RelSenBPAUXDiffFailCont_050(JSONControls* parsed);
const UIScreen* UICTRL_SCT_AAVFnExhEMCnfm_053B(JSONControls* parsed);
const UIScreen* UICTRL_SCT_UserSelBack_P020(JSONControls* parsed);
const UIScreen* UICTRL_SCT_UserSelCont_Pup020(JSONControls* parsed);
const UIScreen* UICTRL_SCT_AAVFnUsrInFailCont_054(JSONControls* parsed);
const UIScreen* UICTRL_SCT_AAVTestEmAppFailCont_056(JSONControls* parsed);
const UIScreen* UICTRL_SCT_AAVTestVerBPFailCont_057(JSONControls* parsed);
const UIScreen* UICTRL_SCT_AAVTestSysLkgFailCont_052(JSONControls* parsed);
const UIScreen* UICTRL_SCT_RelSenTest_Proc_048(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SCT_AAVTest_Proc_051(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SCT_AAVFnBPReduct_Proc_053A(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SCT_AAVFnExhEM_Proc_053B(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SCT_AAVFnVerBP_Proc_055(int slot, uint16_t sinceLastMs, uint64_t userValue);

// ---- Service stability and retainer ----
// BP and EM (hundredths of a psi) at the start of the 15 s service stability check.
extern uint16_t wBP100_Prev, wEM100_Prev;
// Retainer trimming: 0 not trimming, 1 after a BCC pulse, 2 after a BCE pulse (the 120 s limit
// runs while it is not 0); BC at the start of the 20 s hold.
extern uint8_t cChkBCFlag;
extern uint16_t wBC100_Prev;

// ---- The run's test record (sct_records.cpp) ----
// Opens the record from the confirmed car information; next, or an error pop-up before it when
// the results store has a fault the operator has not yet been told about.
const UIScreen* SCT_RecordBeginThen(const UIScreen* next);
void SCT_RecordStep(uint32_t bits, bool passed);
// Every screen a step returns: failure titles, where the run is, and its end.
void SCT_RecordScreen(const UIScreen* screen);
// The run ends without a pass (quit, or vented for repairs, or failed when a failure stands).
void SCT_RecordQuit();
// The run ends failed; missing = the required steps not passed.
void SCT_RecordFailed(uint32_t missing);
// The pass: "pup026" once the record is committed (nullptr meanwhile, a procedure shows it).
const UIScreen* SCT_RecordPass();
bool SCT_RecordSaving();
// Another procedure's record (the daily test): a step with the readings it ended on, and the
// title of a screen (empty when it has none).
void SCT_RecordOtherStep(const char* step, bool passed, const char* failureTitle);
void SCT_ScreenTitle(const UIScreen* screen, char* out, size_t size);
// Trace sampler and the results functions of the Utilities menu.
void SCT_BindRecords();

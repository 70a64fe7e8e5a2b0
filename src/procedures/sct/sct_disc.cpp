// Disconnect procedure: BC pressure tap (with the repair and charge-and-apply loop), the
// drain before the hose comes off, the 4-pressure access tap and the final checklist.
#include <cstring>
#include <iterator>
#include <string>

#include "engine/engine.h"
#include "engine/task_library.h"
#include "procedures/proc_io.h"
#include "procedures/sct/sct.h"
#include "ui/uifunc.h"

namespace {

using namespace sctv;

// Exclusive: 199 counts as drained, 200 does not.
constexpr uint16_t kDrainedBelow = 200;  // 2.00 psi
// Used in both directions: BP is first reduced to this value or below, then raised until it is at
// or above it.
constexpr uint16_t kApplyBP = 6000;      // 60.00 psi
// 10 minutes, compared with dwElapsedMS while brakes are being applied.
constexpr uint64_t kChargeLimitMs = 600000;
constexpr int kNoLeakId = 0, kLeakId = 1;

const UIScreen* Show(const char* name) { return SCT_Screen(name); }
void SetText(const char* name, const char* text) { APARM_SetParam_String(SCT_List(), name, text, 0); }

// The task list is emptied first, so a task left from an earlier step cannot run beside the new
// one.
void StartTask(const ENG_TASK* task) {
  ENGINE_ClearTaskList();
  ENGINE_StartTask(task, ENG_OPPARAM_DEFAULT);
  sSCTCB.wEngineInUse = 1;
}

const UIScreen* UICTRL_SCT_BPRestrTest_Proc_092(int, uint16_t sinceLastMs, uint64_t);
const UIScreen* UICTRL_SCT_ChrgApplBrks_Proc_135(int, uint16_t sinceLastMs, uint64_t);
const UIScreen* UICTRL_SCT_BPRestrTest4PQuit_092(JSONControls*);
const UIScreen* UICTRL_SCT_ChrgApplBrksQuit_135(JSONControls*);
const UIScreen* ChargedApply();

const char kChargeTimeoutText[] = "Charge and Apply Brakes";
// Ties the shared charge to screen 135. SCT_ChargeProc handles step states up to 6; ChargedApply
// then sets state 7, from which the procedure for screen 135 does its own work.
const SCT_Charge kChrgApply = {"SCT_ChrgApplBrks_Proc", UICTRL_SCT_ChrgApplBrks_Proc_135,
                                   UICTRL_SCT_ChrgApplBrksQuit_135, "scr135", kChargeTimeoutText, ChargedApply};

// ---- Failure pop-up of the disconnect ("scrSCTTestFail", Continue takes pReturnPage) ----

const UIScreen* TestFailed(const char* section, const UIScreen* continueTo, const char* l1, const char* l2,
                           const char* l3) {
  SCT_SetTestStepInfo(SCT_List(), section, nullptr, nullptr, nullptr);
  const char* lines[3] = {l1, l2, l3};
  DPARM_Reset(&sSharedDynParmList, 3);
  // A null line is stored as an empty string, so callers may pass fewer than three texts.
  for (int i = 0; i < 3; ++i) DPARM_SetParam_String(&sSharedDynParmList, i, lines[i] ? lines[i] : "", 0);
  // Clears a retry set by an earlier failure, which must not be offered here; Continue goes to
  // pReturnPage.
  sSCTCB.pfnRetry1 = nullptr;
  sSCTCB.pReturnPage = continueTo;
  return Show("scrSCTTestFail");
}

struct StepName {
  uint32_t bit;
  const char* name;
};
// Names appear in the message in this order. A step bit without a row would still fail the test
// but would not be named.
const StepName kStepNames[] = {
    {SCT_STEP_SYSLEAKAGE, "system leakage"},
    {SCT_STEP_PISTONTRAVEL, "piston travel"},
    {SCT_STEP_RIGGING, "rigging"},
    {SCT_STEP_MANUALRELEASE, "manual release"},
    {SCT_STEP_APPSENS, "application sensitivity"},
    {SCT_STEP_BCLEAKAGE, "BC leakage"},
    {SCT_STEP_QUICKSERVICE, "quick service"},
    {SCT_STEP_RELSENS, "release sensitivity"},
    {SCT_STEP_AAV, "AAV"},
    {SCT_STEP_SRVSTAB, "service stability"},
    {SCT_STEP_PISTONVERIFY, "piston travel verification"},
    {SCT_STEP_RETAINER, "retainer"},
    {SCT_STEP_EMERGENCY, "emergency"},
    {SCT_STEP_BCTAP, "BC pressure tap"},
    {SCT_STEP_4PTAP, "4-pressure access tap"},
    {SCT_STEP_EMPTYLOAD, "empty/load"},
    {SCT_STEP_VVSTAB, "vent valve stability"},
    {SCT_STEP_VVSENS, "vent valve sensitivity"},
};

// The steps that did not pass, over two lines of a pop-up.
void MissingSteps(uint32_t missing, std::string& l1, std::string& l2) {
  std::string all = "Not passed: ";
  bool first = true;
  for (const StepName& s : kStepNames) {
    if (!(missing & s.bit)) continue;
    if (!first) all += ", ";
    all += s.name;
    first = false;
  }
  // One character of the parameter size is reserved for the terminator.
  const size_t max = APARM_VALUE_SIZE - 1;
  // If the text is too long, it is cut at the last separator that begins before the limit, so no
  // name is split and the first line fits.
  const size_t cut = all.size() <= max ? all.size() : all.rfind(", ", max - 1);
  l1 = all.substr(0, cut);
  // The two characters of ", " are skipped at the cut. The second line is limited to max
  // characters; when everything fits on the first line it is empty.
  l2 = cut < all.size() ? all.substr(cut + 2, max) : "";
}

// ---- BC pressure tap ----

const UIScreen* UICTRL_SCT_DisProcBCLkgeCont_083(JSONControls* parsed) {
  // No form or no selected button gives -1, which matches neither answer and shows scr083 again.
  const int id = parsed && parsed->bRadioBtn ? parsed->sRadioBtn.iId : -1;
  if (id == kNoLeakId) {
    SCT_StepPassed(SCT_STEP_BCTAP);
    SCT4P_ResetTest(V4P, 0);
    // Starts the drain in state 0 with a first wait of 5000 ms, the same time shown on the screen.
    SCT_BeginStep("SCT_BPRestrTest_Proc", UICTRL_SCT_BPRestrTest_Proc_092, UICTRL_SCT_BPRestrTest4PQuit_092, 0, 5000,
                  0);
    SCT_SetTimerString(5000);
    return Show("scr092");
  }
  if (id == kLeakId) {
    SCT_StepFailed(SCT_STEP_BCTAP);
    // A leak leads out through the venting; the flag and charge type are set first because
    // SCT_QuitToVent leaves this procedure.
    cDiscProcBCLkgeFlag = 1;
    wChargeType = 1;
    return SCT_QuitToVent();
  }
  return Show("scr083");
}

// ---- Drain before the hose comes off ----

const UIScreen* UICTRL_SCT_BPRestrTest_Proc_092(int, uint16_t sinceLastMs, uint64_t) {
  // Timers advance before t1Out is taken, so a wait that ends during this call is acted on at
  // once.
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  const bool t1Out = sSCTCB.dwTimer1MS == 0;
  // Each transition reloads timer 1 and clears the other times. A zero timer counts as expired, so
  // next(2, 0) makes state 2 act on the very next call.
  auto next = [](uint16_t state, uint64_t timer1) {
    sSCTCB.wStepState = state;
    sSCTCB.dwTimer1MS = timer1;
    sSCTCB.dwTimer2MS = sSCTCB.dwElapsedMS = 0;
  };
  switch (sSCTCB.wStepState) {
    case 0:
      if (t1Out) {
        // CBP is closed first, the other valves open 200 ms later, and CBP opens again on the
        // following call, once the path behind it is open.
        PROC_CloseValves(CBP);
        next(1, 200);
      }
      break;
    case 1:
      if (t1Out) {
        PROC_OpenValves(BCE | B1 | E5 | B2);
        next(2, 0);
      }
      break;
    case 2:
      if (t1Out) {
        PROC_OpenValves(CBP);
        next(3, 0);
      }
      break;
    case 3: {
      // A reading that cannot be used keeps the head venting.
      uint16_t bp = 0;
      if (SCT_ReadPressure(PROC_ADC_BP, &bp) && bp < kDrainedBelow) {
        PROC_CloseValves(BCE | B1 | E5 | B2 | CBP);
        // After the valves close, 5 seconds pass before the operator is sent on to scr084.
        next(4, 5000);
      }
      break;
    }
    case 4:
      if (t1Out) {
        SCT4P_ResetTest(0, 0);
        return Show("scr084");
      }
      break;
    default:
      return nullptr;
  }
  // The display follows timer 1, so it counts down the fixed waits and stands at zero while state
  // 3 waits for the pressure.
  return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr092"));
}

// ---- 4-pressure access tap and the final checklist ----

const UIScreen* Special(SCT_Special which) {
  // Returns nullptr when the car's special procedure has no starter; callers then use their
  // ordinary screen.
  const SCT_SpecialStarter s = SCT_GetSpecialStarter(which);
  return s ? s() : nullptr;
}

const UIScreen* UICTRL_SCT_4PRecLkgTestYes_084(JSONControls*) {
  // The failure is recorded before branching, so it stands even when a special disconnect takes
  // over.
  SCT_StepFailed(SCT_STEP_4PTAP);
  // Empty/load has priority: for a car with both flags the slope sheet is not tried, even if the
  // empty/load starter is absent.
  if (SCT_CarFlag("SCTEmptyLoad")) {
    if (const UIScreen* s = Special(SCT_Special::EmptyLoadDisconnect)) return s;
  } else if (SCT_CarFlag("SCTWTSlope")) {
    if (const UIScreen* s = Special(SCT_Special::SlopeSheetDisconnect)) return s;
  }
  // A leak is no pass: the cover is repaired and soaped again.
  return TestFailed("13.20.8", Show("scr084"), "Leakage at the 4-Pressure access tap.",
                    "Repair or replace the access plate cover and its seal.",
                    "Select 'Continue' to soap the cover and BC tap again.");
}

const UIScreen* UICTRL_SCT_4PRecLkgTestNo_084(JSONControls*) {
  SCT_StepPassed(SCT_STEP_4PTAP);
  if (SCT_CarFlag("SCTEmptyLoad"))
    if (const UIScreen* s = Special(SCT_Special::EmptyLoadDisconnect)) return s;
  return Show("scr085");
}

const UIScreen* UICTRL_SCT_DiscProcSub_085(JSONControls*) {
  const uint32_t required = SCT_StepsRequired();
  // Only required steps count. With required 0111 and passed 1101, missing is 0010: the extra pass
  // in the top bit does not make up for it.
  const uint32_t missing = required & ~SCT_StepsPassed();
  if (!missing) return SCT_RecordPass();
  std::string l1, l2;
  MissingSteps(missing, l1, l2);
  SCT_RecordFailed(missing);
  // l1 and l2 live until this call returns, so their c_str pointers remain valid while TestFailed
  // fills the list.
  return TestFailed("13.21", Show("scr001MainMenu"), "Single Car Test Failed", l1.c_str(), l2.c_str());
}

const UIScreen* UICTRL_SCT_SCTPassCont_Pup026(JSONControls*) { return Show("scr001MainMenu"); }

// ---- Repair of the BC tap: charge, apply and soap again ----

const UIScreen* UICTRL_SCT_PrelInspInstrRepBCCont_091(JSONControls*) {
  // The venting closed 4P and CBP: without them the charge would not reach the car.
  SCT4P_ResetTest(0, 0);
  // These open after the reset, because a reset following them could close them again.
  PROC_OpenValves(V4P | CBP);
  return SCT_StartCharge(&kChrgApply);
}

const UIScreen* ChargedApply() {
  // Called when the charge is done: valves BCE and F are closed before the Rate 5 reduction
  // begins.
  PROC_CloseValves(BCE | F);
  StartTask(&sTask_Rate5);
  sSCTCB.wStepState = 7;
  sSCTCB.wSubState = 0;
  // No new screen here; the next call in state 7 refreshes scr135.
  return nullptr;
}

// Shared by a timeout and an unusable reading. It names kChrgApply as the charge that stopped,
// resets the valves and shows the given reason on scr035.
const UIScreen* ChargeFailure(const char* text) {
  SCT_SetTimedOutCharge(&kChrgApply);
  SCT4P_ResetTest(0, 0);
  SetText("TextBox1", text);
  return Show("scr035");
}

const UIScreen* UICTRL_SCT_ChrgApplBrks_Proc_135(int, uint16_t sinceLastMs, uint64_t) {
  // SCT_ChargeProc receives the elapsed time itself, so SCT_RunTestTimers below is reached only
  // from state 7 on and time is not counted twice here.
  if (sSCTCB.wStepState <= 6) return SCT_ChargeProc(&kChrgApply, sinceLastMs);
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  uint16_t bp = 0, st = 0;
  // Unlike the drain, which goes on venting, an unusable reading stops the application, since
  // neither pressure limit could be detected.
  if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) {
    char t[APARM_VALUE_SIZE];
    SCT_InvalidReadingText(t, sizeof t, "BP", st);
    return ChargeFailure(t);
  }
  switch (sSCTCB.wStepState) {
    case 7:
      // Sub-state 0 waits for BP to fall to 60.00 psi, then asks the engine to stop; sub-state 1
      // waits for that stop.
      if (sSCTCB.wSubState == 0) {
        if (bp <= kApplyBP) {
          ENGINE_UserTerminate();
          sSCTCB.wSubState = 1;
        }
      } else {
        // Rate 2 starts only once the reduction's task has ended and closed its valves.
        const uint16_t s = ENGINE_TaskState();
        // A pending task counts as still running, and the stop is requested again on each call
        // until neither state is reported.
        if (s == ENG_TASKSTATE_ACTIVE || s == ENG_TASKSTATE_PENDING) {
          ENGINE_UserTerminate();
        } else {
          StartTask(&sTask_Rate2);
          sSCTCB.wStepState = 8;
          sSCTCB.wSubState = 0;
        }
      }
      break;
    case 8:
      // At 5999 the application continues; at 6000 the valves are reset and the disconnect starts
      // over at scr083, so the tap is soaped again.
      if (bp >= kApplyBP) {
        SCT4P_ResetTest(0, 0);
        return SCT_StartDisconnect();
      }
      break;
    default:
      return nullptr;
  }
  // Checked after the switch, so reaching the pressure in the same call as the limit still counts
  // as success.
  if (sSCTCB.dwElapsedMS >= kChargeLimitMs) return ChargeFailure(kChargeTimeoutText);
  return SCT_RefreshTimer(sSCTCB.dwElapsedMS, Show("scr135"));
}

// ---- Quits: every one ends in the four-pressure venting, none shows a pass ----

const UIScreen* UICTRL_SCT_DiscProcQuit_085(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_4PRecLkgTestQuit_084(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_BPRestrTest4PQuit_092(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_PrelInspInstrRepBCQuit_091(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_ChrgApplBrksQuit_135(JSONControls*) { return SCT_QuitToVent(); }

}  // namespace

// Entered again after the repair loop, so it resets the valves itself rather than relying on the
// previous step.
const UIScreen* SCT_StartDisconnect() {
  SCT4P_ResetTest(0, 0);
  SCT_SetTestStepInfo(SCT_List(), "13.20.7", nullptr, nullptr, "Disconnect Procedure");
  return Show("scr083");
}

// Reuses the checklist's evaluation; the null form is acceptable because that handler does not
// read its argument.
const UIScreen* SCT_EndOfTest() { return UICTRL_SCT_DiscProcSub_085(nullptr); }

void SCT_BindDisconnect() {
  // "fnPrelInspInstrRepCont" has two rows with the same handler, so their relative order makes no
  // difference.
  static const UIFunctionBinding kBindings[] = {
      {"fnDiscProcBCLkgeCont", UICTRL_SCT_DisProcBCLkgeCont_083},
      {"fn4PRecLkgTestQuit", UICTRL_SCT_4PRecLkgTestQuit_084},
      {"fn4PRecLkgTestYes", UICTRL_SCT_4PRecLkgTestYes_084},
      {"fn4PRecLkgTestNo", UICTRL_SCT_4PRecLkgTestNo_084},
      {"fnDiscProcQuit", UICTRL_SCT_DiscProcQuit_085},
      {"fnDiscProcSub", UICTRL_SCT_DiscProcSub_085},
      {"fnPrelInspInstrRepBCQuit", UICTRL_SCT_PrelInspInstrRepBCQuit_091},
      {"fnPrelInspInstrRepCont", UICTRL_SCT_PrelInspInstrRepBCCont_091},
      {"fnBPRestrTest4PQuit", UICTRL_SCT_BPRestrTest4PQuit_092},
      {"fnPrelInspInstrRepCont", UICTRL_SCT_PrelInspInstrRepBCCont_091},
      {"fnChrgApplBrksQuit", UICTRL_SCT_ChrgApplBrksQuit_135},
      {"fnPup026", UICTRL_SCT_SCTPassCont_Pup026},
  };
  UIFunction_Bind(kBindings, std::size(kBindings));
}

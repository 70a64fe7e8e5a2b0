// Monitor branch of the calibration menu: transducer and flow-meter monitors, rate curves.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "engine/engine.h"
#include "engine/task_library.h"
#include "hw/zanthlib.h"
#include "procedures/cal/cal_internal.h"
#include "procedures/proc_io.h"
#include "procedures/sct/sct.h"
#include "procedures/vs/vs.h"
#include "ui/uifunc.h"

// Titles of the charge rates carry an en dash between 40 and 50.
const RateBounds gChargeDischargeRateBounds[CAL_RATE_COUNT] = {
    {{0, 0, 0.575, 40}, {0, 0, 0.695, 40}, 1, 0, "Charge Rate #2 Verification (40\u201350 PSI)", "2",
     "Charge Rate #2", &sTask_VerifyChargeRate2, "scr188"},
    {{-0.000745, 0.051, -2.26, 89}, {-0.000559, 0.0399, -1.89, 91}, 0, 1, "Discharge Rate #4 Verification", "4",
     "Discharge Rate #4", &sTask_VerifyDischargeRate4, "scr231"},
    {{-0.364, 4.36, -27.504, 89}, {-0.218, 3.148, -23.318, 91}, 0, 1, "Discharge Rate #5 Verification", "5",
     "Discharge Rate #5", &sTask_VerifyDischargeRate5, "scr231"},
    {{-2.047, 15.906, -55.527, 89}, {-0.53, 6.269, -33.94, 91}, 0, 1, "Discharge Rate #6 Verification", "6",
     "Discharge Rate #6", &sTask_VerifyDischargeRate6, "scr231"},
    {{-20.266, 76.01, -124.508, 89}, {-9.018, 49.681, -103.799, 91}, 0, 1, "Discharge Rate #7 Verification", "7",
     "Discharge Rate #7", &sTask_VerifyDischargeRate7, "scr231"},
    {{0, 0, 0.575, 40}, {0, 0, 0.695, 40}, 1, 0, "Charge Rate #2 Fixed Volume Verification (40\u201350 PSI)",
     "2 Fixed Volume", "Charge Rate #2 (Fixed Volume BP)", &sTask_VerifyChargeRate2, "scr188"},
    {{-0.0003, 0.0189, -1.35, 89}, {-0.000003, 0.001, -0.33, 91}, 0, 1, "Discharge Rate #4 Fixed Volume Verification",
     "4 Fixed Volume", "Discharge Rate #4 (Fixed Volume BP)", &sTask_VerifyDischargeRate4FixedVolume, "scr231"},
    {{-0.19, 2.5, -18.6, 89}, {-0.0094, 0.334, -6.89, 91}, 0, 1, "Discharge Rate #5 Fixed Volume Verification",
     "5 Fixed Volume", "Discharge Rate #5 (Fixed Volume BP)", &sTask_VerifyDischargeRate5FixedVolume, "scr231"},
    {{-10.3, 40.5, -80.8, 89}, {-0.248, 3.39, -23.9, 91}, 0, 1, "Discharge Rate #7 Fixed Volume Verification",
     "7 Fixed Volume", "Discharge Rate #7 (Fixed Volume BP)", &sTask_VerifyDischargeRate7FixedVolume, "scr231"},
};

namespace {

using namespace sctv;

constexpr uint64_t kMonitorXdcrOpen = 0x40A4;  // B1, B2, 4P, CBP
constexpr uint64_t kMonitorFlowOpen = 0x4180;  // 4P, P1, CBP
constexpr uint64_t kHead = 0x7FFF;             // valves 0 to 14
// The charge and exhaust sets share no bit, so closing one set does not touch a valve of the
// other.
constexpr uint64_t kChargeSet = 0x101;         // BCC, P1
constexpr uint64_t kExhaustSet = 0x84A;        // BCE, E3, E2, E8
constexpr uint16_t kPressurised = 100;         // 1.00 psi: above this the head is vented
const char* const kSelectText = "<i>Select Charge or Exhaust</i>";
const char* const kMeasuring = "<i>Measuring...</i>";

const UIScreen* Show(const char* name) { return SCT_Screen(name); }
void SetText(const char* name, const char* text) { APARM_SetParam_String(SCT_List(), name, text, 0); }

void StartProc(const char* name, SCT_StepProc proc) { SCT_BeginStep(name, proc, nullptr, 0, 0, 0); }

// The table row of the selected rate, or nullptr while iCalVerifyMode is -1. The rate procedures
// fetch it again on each call, so the mode must stay set for as long as they run.
const RateBounds* Entry() {
  return iCalVerifyMode >= 0 && iCalVerifyMode < CAL_RATE_COUNT ? &gChargeDischargeRateBounds[iCalVerifyMode]
                                                                : nullptr;
}

void WriteMonitorVoltages() {
  DPARM_Reset(&sSharedDynParmList, 5);
  // Slots 0 to 4 are filled by position, in the order BP, AUX, EM, BC, BCDWN. Changing this order
  // changes which reading appears in which slot.
  const uint16_t order[5] = {PROC_ADC_BP, PROC_ADC_AUX, PROC_ADC_EM, PROC_ADC_BC, PROC_ADC_BCDWN};
  for (int i = 0; i < 5; ++i) DPARM_SetParam_UInt(&sSharedDynParmList, i, TRANSDUCER_Voltage(order[i]), 3);
}

// Whole seconds of ms differ from those last shown: store them. True when they did.
bool NewSecond(uint64_t ms) {
  const uint16_t s = static_cast<uint16_t>(ms / 1000);
  // Only a difference counts, so the test serves rising and falling times alike: after 240 was
  // shown, 239999 ms gives 239 and reports a change. The wrap at 16 bits merely looks like another
  // change.
  if (s == sSCTCB.wShownSeconds) return false;
  sSCTCB.wShownSeconds = s;
  return true;
}

// One channel is enough for true, and the remaining ones are then not read. A valid reading of
// exactly 1.00 psi does not count as pressurised.
bool HeadPressurised() {
  for (uint16_t adc : {PROC_ADC_BC, PROC_ADC_BP, PROC_ADC_AUX, PROC_ADC_EM}) {
    uint16_t st = 0;
    const uint16_t p = PROC_Pressure(adc, &st);
    // An untrusted reading counts as pressurised: venting is the safe side.
    if (!PROC_ReadingValid(st) || p > kPressurised) return true;
  }
  return false;
}

}  // namespace

// ---- Monitor menu ----

const UIScreen* UICTRL_Cal_Scr161(JSONControls* parsed) {
  // Earlier choices are dropped first, so an empty or unmatched answer leaves no monitor or rate
  // selected.
  iCalVerifyMode = -1;
  iCalMonitorMode = -1;
  wCalType = 0;
  if (!parsed || !parsed->bRadioBtn) {
    std::printf("CAL_SCR161: No Radio Button selected. Rerendering screen.\n");
    return Show("scr161");
  }
  const char* t = parsed->sRadioBtn.szText;
  if (strcasestr(t, "Transducer")) {
    iCalMonitorMode = 0;
    return Show("scr163");
  }
  if (strcasestr(t, "Flow Meter")) {
    iCalMonitorMode = 2;
    return Show("scr162");
  }
  // The rate branch sets no mode here; the rate itself is chosen by UICTRL_Cal_Scr190.
  if (strcasestr(t, "Rate Curves")) return Show("scr190");
  std::printf("CAL_SCR161: No option matched. Rerendering screen.\n");
  return Show("scr161");
}

const UIScreen* UICTRL_Cal_Quit(JSONControls*) {
  std::printf("Exiting: Calibration Quit header button press received.\n");
  SCT4P_ResetTest(kAll, 0);
  // The rate menu may stand on a head a verification left charged: vent it first, and let
  // the venting end on the calibration menu.
  if (HeadPressurised()) {
    // The selectors are not cleared on this path, so monitor mode 1 is still set when the venting
    // pop-up appears. Only the unpressurised path clears them and goes straight to the menu.
    iCalVerifyMode = -1;
    iCalMonitorMode = 1;
    return CAL_ShowVentPopup();
  }
  VS_ClearSelectors();
  return Show("scr143");
}

// Quit for a head that is to be vented without checking its pressure first. The engine is asked to
// stop, then the procedure ends, and only then does the pop-up appear. iCalVerifyMode and
// iCalMonitorMode are left as they were.
const UIScreen* UICTRL_Cal_Quit_Vent(JSONControls*) {
  std::printf("Exiting: Calibration Quit header button press received.\n");
  ENGINE_UserTerminate();
  // The procedure stops here: left running it would put its screen over the pop-up. The
  // venting's reset stops the engine work.
  SCT_EndProcedure();
  return CAL_ShowVentPopup();
}

// ---- Transducer monitor ----

const UIScreen* UICTRL_CAL_MonitorTransducer_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  // Calls within an already shown second return nullptr, so the voltages are refreshed at most
  // once a second.
  if (!NewSecond(sSCTCB.dwElapsedMS)) return nullptr;
  std::printf("UICTRL_CAL_MonitorTransducer_Proc() - %u\n", TRANSDUCER_Voltage(PROC_ADC_BP));
  WriteMonitorVoltages();
  return Show("scr164");
}

// Sets the monitor's valves, starts its periodic procedure and returns the first screen at once.
// The main valves close before the monitor's own set opens, so nothing from an earlier state stays
// open among them.
const UIScreen* UICTRL_Cal_Scr163(JSONControls*) {
  PROC_CloseValves(kMain);
  PROC_OpenValves(kMonitorXdcrOpen);
  SetText("TextBox1", kSelectText);
  StartProc("CAL_MonitorTransducer", UICTRL_CAL_MonitorTransducer_Proc);
  // Second 0 counts as shown because the screen is returned right below with fresh voltages. The
  // procedure draws again when the elapsed time reaches another second.
  sSCTCB.wShownSeconds = 0;
  WriteMonitorVoltages();
  return Show("scr164");
}

const UIScreen* UICTRL_Cal_Scr164(JSONControls* parsed) {
  if (parsed && parsed->bMenuBtn) {
    if (parsed->sMenuBtn.iId == 0) {
      // The opposite set closes before the chosen one opens, in this branch and in the exhaust
      // branch, so the two paths are not commanded open together when the operator switches.
      PROC_CloseValves(kExhaustSet);
      PROC_OpenValves(kChargeSet);
      SetText("TextBox1", "Charge");
    } else if (parsed->sMenuBtn.iId == 1) {
      PROC_CloseValves(kChargeSet);
      PROC_OpenValves(kExhaustSet);
      SetText("TextBox1", "Exhaust");
    } else {
      // Another menu item closes both sets and brings the prompt back, leaving the head neither
      // charging nor exhausting.
      PROC_CloseValves(kChargeSet | kExhaustSet);
      SetText("TextBox1", kSelectText);
    }
    WriteMonitorVoltages();
    return Show("scr164");
  }
  if (parsed && parsed->bActionBtn) {
    if (parsed->sActionBtn.iId != 0) {
      std::printf("CAL_SCR164_Check_Response, unknown action button selected.\n");
      return nullptr;
    }
    // Return closes the head valves and resets the test before the venting pop-up, so the
    // monitor's charge path is shut by then.
    PROC_CloseValves(kHead);
    SCT4P_ResetTest(0, 0);
    // After Charge the head holds the regulator's pressure: Return vents before the menu.
    return CAL_ShowVentPopup();
  }
  std::printf("CAL_SCR164_Check_Response, Error: fall through logic path.\n");
  return nullptr;
}

// ---- Flow-meter monitor ----

const UIScreen* UICTRL_CAL_MonitorFlow_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  // Three sub-states: 0 waits for the brake pipe to fill, 1 switches the valves once, and 2 shows
  // the raw flow count until the operator leaves. A change of sub-state takes effect on the next
  // call.
  switch (sSCTCB.wSubState) {
    case 0: {
      uint16_t bp = 0;
      // Pressures are in hundredths of a psi, so the test passes from 89.00 psi upwards. Without a
      // usable reading the procedure stays here and keeps showing the measuring text.
      if (SCT_ReadPressure(PROC_ADC_BP, &bp) && bp > 8899) {
        std::printf("UICTRL_CAL_MonitorFlow_Proc()-0\n");
        sSCTCB.wSubState = 1;
      }
      if (!NewSecond(sSCTCB.dwElapsedMS)) return nullptr;
      SetText("TextBox1", kMeasuring);
      return Show("scr165");
    }
    case 1:
      std::printf("UICTRL_CAL_MonitorFlow_Proc()-1\n");
      PROC_CloseValves(P1);
      PROC_OpenValves(F);
      sSCTCB.wSubState = 2;
      // From here on wShownSeconds holds quarter seconds. 0xFFFF differs from any count reached in
      // the first hours, so the first call in sub-state 2 draws at once.
      sSCTCB.wShownSeconds = 0xFFFF;
      return nullptr;
    case 2: {
      // The count is refreshed up to four times a second: 1250 ms is quarter 5, and the next
      // redraw comes at 1500 ms.
      const uint16_t quarter = static_cast<uint16_t>(sSCTCB.dwElapsedMS / 250);
      if (quarter == sSCTCB.wShownSeconds) return nullptr;
      sSCTCB.wShownSeconds = quarter;
      char t[16];
      std::snprintf(t, sizeof t, "%u", FLOWMETER_RawCount());
      SetText("TextBox1", t);
      return Show("scr165");
    }
    default:
      std::printf("UICTRL_CAL_MonitorFlow_Proc()-Default error case\n");
      return nullptr;
  }
}

const UIScreen* UICTRL_Cal_Scr162(JSONControls*) {
  PROC_CloseValves(kMain);
  PROC_OpenValves(kMonitorFlowOpen);
  // The transducer monitor fills this same shared list, so it is reset before the flow screen is
  // shown.
  DPARM_Reset(&sSharedDynParmList, 5);
  SetText("TextBox1", kMeasuring);
  StartProc("CAL_MonitorFlow", UICTRL_CAL_MonitorFlow_Proc);
  sSCTCB.wShownSeconds = 0;
  return Show("scr165");
}

// Only action button 0 leaves the monitor. It closes the head valves and resets the test first,
// then goes to venting; other input returns nullptr and the monitor carries on.
const UIScreen* UICTRL_Cal_Scr165(JSONControls* parsed) {
  if (!parsed || !parsed->bActionBtn) return nullptr;
  if (parsed->sActionBtn.iId != 0) {
    std::printf("CAL_SCR165_Check_Response, unknown action button selected.\n");
    return nullptr;
  }
  std::printf("CAL_SCR165_Check_Response, Return button selected.\n");
  PROC_CloseValves(kHead);
  SCT4P_ResetTest(0, 0);
  return CAL_ShowVentPopup();
}

// ---- Rate verification ----

const UIScreen* UICTRL_CAL_VerifyCharge_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  const RateBounds* e = Entry();
  // State 0 opens P2, state 1 waits for pressure, state 2 lets it settle, and state 3 waits for
  // the engine to finish. The elapsed time restarts only in state 0, so the time shown covers the
  // filling and the settling as well.
  switch (sSCTCB.wStepState) {
    case 0:
      PROC_OpenValves(P2);
      sSCTCB.wStepState = 1;
      sSCTCB.wTimerMode = SCT_TIMER_COUNT_DOWN;
      sSCTCB.wShownSeconds = 0;
      sSCTCB.dwTimer1MS = 0;
      sSCTCB.dwElapsedMS = 0;
      SCT_SetTimerString(0);
      return Show("scr188");
    case 1: {
      uint16_t bp = 0;
      // The brake pipe must read 30.00 psi or more before P2 closes and the settling time begins.
      if (SCT_ReadPressure(PROC_ADC_BP, &bp) && bp > 2999) {
        PROC_CloseValves(P2);
        // Sixty seconds on the countdown timer. It must be loaded before state 2 is entered,
        // because that state takes a zero timer as the end of the wait.
        sSCTCB.dwTimer1MS = 60000;
        sSCTCB.wStepState = 2;
      }
      break;
    }
    case 2:
      if (sSCTCB.dwTimer1MS == 0) {
        // The list is fixed because both charge rows of the table are rate #2. A further charge
        // rate would need its own list here, since the row's task pointer is not used by this
        // procedure.
        SCT_StartEngineList(&sTaskList_VerifyChargeRate2);
        sSCTCB.wStepState = 3;
        SCT_SetTimerString(sSCTCB.dwElapsedMS);
        return Show("scr188");
      }
      break;
    case 3:
      // Other list states, and a missing table row, keep the procedure in this state with only the
      // timer display going on.
      if (ENGINE_TaskListState() == ENG_TASKSTATE_SUCCESS && e) {
        // The curves are built from the engine's start records before the test is reset. The title
        // is set after the reset, just ahead of the result screen.
        CAL_BuildCurves(*e);
        SCT4P_ResetTest(0, 0);
        SetText("SCTTitle", e->title);
        return Show("scr189");
      }
      break;
    default:
      std::printf("CAL_PROC_VER_CHAR: ERROR: Fall through logic path\n");
      return nullptr;
  }
  if (static_cast<uint16_t>(sSCTCB.dwElapsedMS / 1000) == sSCTCB.wShownSeconds) return nullptr;
  SCT_SetTimerString(sSCTCB.dwElapsedMS);
  return Show("scr188");
}

const UIScreen* UICTRL_CAL_VerifyDischarge_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  SCT_SetTestStepInfo(SCT_List(), nullptr, nullptr, nullptr, "CAL Verify Discharge");
  const RateBounds* e = Entry();
  // Without a selected rate nothing is started, polled or drawn.
  if (!e) return nullptr;
  switch (sSCTCB.wStepState) {
    case 0:
      // The request of the hold's stop was dropped by the clear: this task runs in full.
      ENGINE_StartTask(static_cast<const ENG_TASK*>(e->task), 0x000F);
      // The discharge runs the single task of the selected row, unlike the charge, which runs a
      // task list. State 1 therefore polls ENGINE_TaskState instead of the list's state.
      sSCTCB.wEngineInUse = 1;
      sSCTCB.wStepState = 1;
      SetText("TextBox1", e->title);
      SCT_SetTimerString(sSCTCB.dwElapsedMS);
      return Show("scr191");
    case 1:
      if (ENGINE_TaskState() == ENG_TASKSTATE_SUCCESS) {
        // Same order as in the charge procedure: curves first, then the reset, then the title for
        // the result screen.
        CAL_BuildCurves(*e);
        SCT4P_ResetTest(0, 0);
        SetText("SCTTitle", e->title);
        return Show("scr189");
      }
      if (static_cast<uint16_t>(sSCTCB.dwElapsedMS / 1000) == sSCTCB.wShownSeconds) return nullptr;
      SetText("TextBox1", e->title);
      SCT_SetTimerString(sSCTCB.dwElapsedMS);
      return Show("scr191");
    default:
      std::printf("AL_PROC_VER_DIS: Invalid Case\n");
      return nullptr;
  }
}

// Brings the head to a steady pressure before a discharge is measured, then hands over to
// UICTRL_CAL_VerifyDischarge_Proc. P1 stays open for 60 s, closes for 1 s, and an engine list then
// holds the pressure until the countdown ends.
const UIScreen* UICTRL_CAL_VerifyDischarge_Stab_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  const RateBounds* e = Entry();
  if (!e) return nullptr;
  switch (sSCTCB.wStepState) {
    case 0:
      PROC_OpenValves(P1);
      sSCTCB.wTimerMode = SCT_TIMER_COUNT_DOWN;
      // The countdown spans all the phases, while the elapsed time restarts for each one. Of the
      // 240 s, 60 go to filling and 1 to the pause, which leaves about 179 s for the engine's
      // hold.
      sSCTCB.dwTimer1MS = 240000;
      sSCTCB.dwElapsedMS = 0;
      sSCTCB.wStepState = 1;
      // 240 is shown straight away, so the next redraw comes when the countdown falls to 239.
      sSCTCB.wShownSeconds = 240;
      SetText("TextBox1", e->shortName);
      SCT_SetTimerString(sSCTCB.dwTimer1MS);
      return Show("scr231");
    case 1:
      if (sSCTCB.dwElapsedMS >= 60000) {
        PROC_CloseValves(P1);
        sSCTCB.dwElapsedMS = 0;
        sSCTCB.wStepState = 2;
      }
      break;
    case 2:
      // A pause of one second between closing P1 and giving control to the engine list.
      if (sSCTCB.dwElapsedMS >= 1000) {
        SCT_StartEngineList(&sTaskList_Maint90BP_New);
        sSCTCB.dwElapsedMS = 0;
        sSCTCB.wStepState = 3;
      }
      break;
    case 3:
      if (sSCTCB.dwTimer1MS == 0) {
        // The hold is stopped and its list cleared before the next procedure begins, because that
        // one starts its own engine task in its first state.
        ENGINE_UserTerminate();
        ENGINE_ClearTaskList();
        SCT4P_ResetTest(0, 0);
        PROC_CloseValves(B3 | E8);
        sSCTCB.dwTimer1MS = sSCTCB.dwTimer2MS = 0;
        // The next procedure uses the same step state, so it must be back at 0 for its task to be
        // started.
        sSCTCB.wStepState = 0;
        StartProc("CAL_VerifyDischarge", UICTRL_CAL_VerifyDischarge_Proc);
        sSCTCB.wShownSeconds = 0;
        SetText("TextBox1", e->title);
        SCT_SetTimerString(0);
        return Show("scr191");
      }
      break;
    default:
      return nullptr;
  }
  // Redraws follow the countdown and not the elapsed time, which jumps back to 0 between the
  // phases.
  if (!NewSecond(sSCTCB.dwTimer1MS)) return nullptr;
  SetText("TextBox1", e->shortName);
  SCT_SetTimerString(sSCTCB.dwTimer1MS);
  return Show("scr231");
}

const UIScreen* UICTRL_Cal_Scr190(JSONControls* parsed) {
  iCalVerifyMode = -1;
  if (!parsed || !parsed->bMenuBtn) {
    std::printf("CAL_SCR190: No button pressed. Rerendering screen.\n");
    return Show("scr190");
  }
  const int id = parsed->sMenuBtn.iId;
  // The button id is used directly as the table index, so the menu's items must keep the table's
  // order. Id 5, for example, selects the fixed-volume charge rate.
  if (id < 0 || id >= CAL_RATE_COUNT || !gChargeDischargeRateBounds[id].firstScreen) {
    std::printf("CAL_SCR190: No option matched (id=%d). Rerendering screen.\n", id);
    return Show("scr190");
  }
  // Must be set before a procedure starts, since the procedures find their rate only through this
  // index.
  iCalVerifyMode = id;
  const RateBounds& e = gChargeDischargeRateBounds[id];
  std::printf("CAL_SCR190: Selected %s\n", e.title);
  // Whatever an earlier run left in the engine (a stop request included) goes first.
  SCT4P_ResetTest(0, 0);
  ENGINE_ClearTaskList();
  ENGINE_ClearTask();
  // Both branches begin with all valves closed except V4P and CBP. The charge branch then closes
  // the head again and opens P2 as well, while the discharge branch leaves P1 to its stabilising
  // procedure.
  PROC_CloseValves(kAll);
  PROC_OpenValves(V4P | CBP);
  if (e.bCharge) {
    SCT_SetTestStepInfo(SCT_List(), "", "", "", "CAL Verify Charge");
    PROC_CloseValves(kHead);
    PROC_OpenValves(V4P | P2 | CBP);
    StartProc("CAL_VerifyCharge", UICTRL_CAL_VerifyCharge_Proc);
  } else if (e.bDischarge) {
    SCT_SetTestStepInfo(SCT_List(), "", "", "", "CAL Verify Discharge");
    StartProc("CAL_VerifyDischargeStab", UICTRL_CAL_VerifyDischarge_Stab_Proc);
  } else {
    std::printf("CAL_SCR190: Error: Fall Through state.... Reloading screen\n");
    return Show("scr190");
  }
  // The row names its own first screen: "scr188" for charge rates and "scr231" for discharge
  // rates.
  return Show(e.firstScreen);
}

// The input is not examined, so whatever answer arrives from the result screen resets the test and
// leads to venting. The selected rate is not cleared here; UICTRL_Cal_Scr190 does that on its next
// answer.
const UIScreen* UICTRL_Cal_Scr189(JSONControls*) {
  std::printf("UICTRL_Cal_Scr189()\n");
  // The rate's task leaves the head charged: vent, then back to the rate menu.
  SCT4P_ResetTest(0, 0);
  return CAL_ShowVentPopup();
}

namespace {

const UIFunctionBinding kBindings[] = {
    {"fnScr161Cal", UICTRL_Cal_Scr161}, {"fnScr162", UICTRL_Cal_Scr162},
    {"fnScr163", UICTRL_Cal_Scr163},    {"fnScr164", UICTRL_Cal_Scr164},
    {"fnScr165", UICTRL_Cal_Scr165},    {"fnScr190Cal", UICTRL_Cal_Scr190},
    {"fnScr189Cal", UICTRL_Cal_Scr189}, {"fnCalQuit", UICTRL_Cal_Quit},
    {"fnCalQuitVent", UICTRL_Cal_Quit_Vent},
};

}  // namespace

void CAL_BindMonitor() { UIFunction_Bind(kBindings, std::size(kBindings)); }

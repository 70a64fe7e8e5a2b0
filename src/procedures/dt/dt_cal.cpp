// Maintained-flow and choke calibrations of the test head, on the blanking plate.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "engine/engine.h"
#include "engine/task_library.h"
#include "hw/zanthlib.h"
#include "procedures/cal/cal.h"
#include "procedures/dt/dt.h"
#include "procedures/proc_io.h"
#include "procedures/sct/sct.h"
#include "procedures/vs/vs.h"
#include "ui/uifunc.h"

// Index of the current pulse pass. It runs from 0 to 3 inside ComputePass and is set back to 0
// when either the 0 CIM or the 225 CIM step starts.
uint16_t wPulseCount = 0;
uint64_t dwMF_BP1 = 0, dwMF_BP2 = 0;
// Slot 0 keeps the conditioning pass. Slots 1 to 3 are the passes that reach the library and the
// averages.
uint64_t dwMF_PulseInterval[4] = {}, dwMF_FlowValueStdz[4] = {};
uint64_t dwMF_PulseIntervalAvg = 0, dwMF_FlowValueStdzAvg = 0, dwMF_CalcIntervalAvg = 0;
MF_CalcRecord sMF_CalRecord;

// A flag means "chosen and still to be measured". UICTRL_CH_CheckSelect_Proc clears each one as
// its choke finishes, and uses what is left to decide what to run next.
uint8_t cCH_E3_Flag = 0, cCH_E5_Flag = 0, cCH_E7_Flag = 0, cCH_E8_Flag = 0, cCH_E2_Flag = 0, cCH_P2_Flag = 0;
// Measured times in ms. 0 stands for "no measurement", so the results, the window check and the
// save all pass over such a choke.
uint16_t wChokeTaskTimeE3 = 0, wChokeTaskTimeE5 = 0, wChokeTaskTimeE7 = 0, wChokeTaskTimeE8 = 0, wChokeTaskTimeE2 = 0,
         wChokeTaskTimeP2 = 0;
// 0 is not judged, 1 is inside the results window, 2 is outside it. Only a choke marked 1 can be
// saved.
uint8_t cCHE3Pass = 0, cCHE5Pass = 0, cCHE7Pass = 0, cCHE8Pass = 0, cCHE2Pass = 0, cCHP2Pass = 0;

// Declared here because the button handlers hand these procs to Step before their definitions
// appear.
const UIScreen* UICTRL_MF_CalStart_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_MF_SysCharge_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_MF_Reduce10PSI_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_MF_Maint80PSI_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_CH_DrainResv_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_CH_Purge_Air_Tank_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_CH_CheckSelect_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);

namespace {

using namespace sctv;

constexpr uint64_t kHeadSet = 0x7FFF;
// BP readings are hundredths of a psi, so this band is 89.00 to 91.00 psi, both ends included.
constexpr uint16_t kMFChargedMin = 8900, kMFChargedMax = 9100;
// Highest flow reading that still counts as settled while the system charge is checked. The 0 CIM
// start is stricter and asks for exactly 0.
constexpr uint16_t kMFSettledFlow = 49;
constexpr uint16_t kMFReduceTo = 8000;
// The pulses end at 80.30 psi, 0.30 psi above the highest pressure they may start from
// (kMFReduceTo).
constexpr uint16_t kMFPulseEnd = 8030;
constexpr uint16_t kDrainedBelow = 21;

// Pulses of the current pass, counted when its pulse list is cleared.
uint16_t sMFPulses = 0;
// The last maintained-flow finalisation gave a record that can be saved.
bool sMFRecordValid = false;

// The two "fn" names must stay the same as the entries in DT_BindCalibration, because the save
// question and the venting step are looked up by these strings.
const CAL_SaveFlow kMFFlow = {"fnPup009MFCalSave", "fnScr154MFCalVenting", "pup011", "UICTRL_MFCalSave(): ",
                              CAL_REC_MAINTFLOW};
// A failed save asks again through the results' own question.
const CAL_SaveFlow kChokeFlow = {"fnpup015Cnfm", "fnScr154CHCalVenting", "pup011", "UICTRL_CH_InRange_Pup015(): ",
                                 CAL_REC_CHOKE};

const UIScreen* Show(const char* name) { return SCT_Screen(name); }
void SetText(const char* name, const char* text) { APARM_SetParam_String(SCT_List(), name, text, 0); }

// Starts a polled step: proc is then called on each tick with the time since the last one, and
// timer1Ms is the count it begins with. A timer of 0 suits a step whose first state waits for a
// pressure instead of a time.
void Step(const char* procName, SCT_StepProc proc, SCT_QuitFn quit, uint64_t timer1Ms, const char* detail) {
  SCT_SetTestStepInfo(SCT_List(), "", "", "", detail);
  SCT_BeginStep(procName, proc, quit, 0, timer1Ms, 0);
  SCT_SetTimerString(timer1Ms);
}

// Loads a new countdown inside a running step. 0xFFFF matches no count these steps load (the
// longest is 240 s), so the next refresh cannot mistake the new time for one already shown.
void LoadTimer(uint64_t ms) {
  sSCTCB.dwTimer1MS = ms;
  sSCTCB.wShownSeconds = 0xFFFF;
}

// The usual "keep waiting" answer of a proc: same screen, with its clock brought up to date.
const UIScreen* Clock(const char* screen) { return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show(screen)); }

uint16_t ReadBP() {
  uint16_t bp = 0;
  SCT_ReadPressure(PROC_ADC_BP, &bp);
  return bp;
}

// Clears the running list first, so a new list replaces the old one instead of joining it. Mind
// the argument order: the valves to close come before the valves to open.
void StartList(const ENG_TASKLIST* list, uint64_t closeSet, uint64_t openSet) {
  ENGINE_ClearTaskList();
  uint16_t st = 0;
  ENGINE_StartTaskList(list, &st, closeSet, openSet);
  sSCTCB.wEngineInUse = 1;
}

// Common exit of the quit handlers. The list is cleared before the reset so that no task goes on
// driving valves, and the quit function is unregistered because its step is over. With an entry
// text the shared parameter list is replaced by that single string; with nullptr it is left as it
// is.
const UIScreen* QuitAll(const char* entry, const char* screen) {
  ENGINE_ClearTaskList();
  SCT4P_ResetTest(kAll, 0);
  UITIMER_UnRegisterQuitFunction();
  if (entry) {
    DPARM_Reset(&sSharedDynParmList, 1);
    DPARM_SetParam_String(&sSharedDynParmList, 0, entry, 0);
  }
  return Show(screen);
}

// ---- chokes ----
struct Choke {
  // Compared letter for letter with the check box text, and also shown in the results.
  const char* name;
  int number;  // index of the library's choke record
  // The flag, time and pass pointers lead to the globals declared in the header, so this table and
  // code that uses those globals see the same values.
  uint8_t* flag;
  uint16_t* time;
  uint8_t* pass;
  CH_Window window;
  // The timed list. Its total run time is the measurement.
  const ENG_TASKLIST* list;
  uint16_t endBP;
  // Closed by hand once the list has ended, whether it succeeded or failed.
  uint64_t valve;
  const char* screen;
};
// Table order is measuring order, with P2 last because it needs its own preparation. It differs
// from the library's numbering: E2 is entry 4 here but record 0 there.
const Choke kChokes[] = {
    {"E3", 1, &cCH_E3_Flag, &wChokeTaskTimeE3, &cCHE3Pass, CH_WINDOW_E3, &sTaskList_Discharge_60BP_E3, 6000, E3,
     "scr180"},
    {"E5", 2, &cCH_E5_Flag, &wChokeTaskTimeE5, &cCHE5Pass, CH_WINDOW_E5, &sTaskList_Discharge_10BP_E5, 1000, E5,
     "scr181"},
    {"E7", 3, &cCH_E7_Flag, &wChokeTaskTimeE7, &cCHE7Pass, CH_WINDOW_E7, &sTaskList_Discharge_10BP_E7, 1000, E7,
     "scr182"},
    {"E8", 4, &cCH_E8_Flag, &wChokeTaskTimeE8, &cCHE8Pass, CH_WINDOW_E8, &sTaskList_Discharge_60BP_E8, 6000, E8,
     "scr183"},
    {"E2", 0, &cCH_E2_Flag, &wChokeTaskTimeE2, &cCHE2Pass, CH_WINDOW_E2, &sTaskList_Discharge_10BP_E2, 1000, E2,
     "scr184"},
    {"P2", 5, &cCH_P2_Flag, &wChokeTaskTimeP2, &cCHP2Pass, CH_WINDOW_P2, &sTaskList_Charge50BP_New, 5000, P2,
     "scr186"},
};
// Both the index of P2 and the number of E chokes before it. FirstFlaggedE depends on this, so a
// new E choke must go before P2 and raise this value.
constexpr size_t kP2 = 5;
// Order of the library updates on "Yes".
constexpr size_t kSaveOrder[] = {4, 0, 1, 2, 3, 5};

// Gives the E choke being measured. It is asked again on every tick, so the flag has to stay set
// until the time is stored; clearing it earlier would switch chokes in the middle of a run.
const Choke* FirstFlaggedE() {
  for (size_t i = 0; i < kP2; ++i)
    if (*kChokes[i].flag) return &kChokes[i];
  return nullptr;
}

// Wipes flags, times and verdicts of all the chokes, so a time from an earlier run cannot show up
// in the results or be saved with the new selection.
void ClearChokeRun() {
  for (const Choke& c : kChokes) *c.flag = 0, *c.time = 0, *c.pass = 0;
  SetText("ChokesOutOfRange", "");
  APARM_CreateString(SCT_List(), "ChokesInRange", "");
}

// Total run time of the current list, with a negative value taken as 0 and a long one held at the
// 16-bit limit. Callers take it before they clear the task list.
uint16_t SnapshotTime() { return CH_TimeFromTaskMs(static_cast<uint64_t>(std::max<int64_t>(0, ENGINE_GetTaskLog().lTaskTotalMS))); }

const UIScreen* ChokeResults() {
  std::string msg1;
  for (const Choke& c : kChokes) {
    if (*c.time == 0) continue;
    char line[64];
    std::snprintf(line, sizeof line, "%s: %.2f seconds", c.name, *c.time / 1000.0);
    if (!msg1.empty()) msg1 += "<br>";
    msg1 += line;
  }
  SetText("TextBox1", msg1.c_str());
  std::printf("UICTRL_CH_CheckSelect_Proc: E3 = %.2f, E5 = %.2f, E7 = %.2f, E8 = %.2f, E2 = %.2f, P2 = %.2f \n",
              wChokeTaskTimeE3 / 1000.0, wChokeTaskTimeE5 / 1000.0, wChokeTaskTimeE7 / 1000.0,
              wChokeTaskTimeE8 / 1000.0, wChokeTaskTimeE2 / 1000.0, wChokeTaskTimeP2 / 1000.0);
  SCT4P_ResetTest(0, 0);
  return Show("scr187");
}

// A measured choke is done once its list has ended; BP may recover after the valve closes.
bool ListEnded(bool* failed) {
  // A failed list also counts as ended, otherwise the caller would poll for ever. The failure is
  // passed back separately so that its time can be dropped.
  const uint16_t s = ENGINE_TaskListState();
  *failed = s == ENG_TASKSTATE_FAIL;
  return s == ENG_TASKSTATE_SUCCESS || s == ENG_TASKSTATE_FAIL;
}

// Shared answer to the in-range and out-of-range questions. "Yes" works in two rounds, first
// checking all accepted chokes and then storing them. Chokes outside their window are skipped, so
// they do not stop the good ones from being saved.
const UIScreen* ChokeSave(const char* who, JSONControls* parsed) {
  std::printf("%s()\n", who);
  if (!parsed) return nullptr;
  const char t = CAL_YesNo(parsed);
  if (t == 'N') {
    // What the operator declined must not stay pending for a later save.
    CAL_RevertPending(&kChokeFlow);
    return Show("pup011");
  }
  if (t != 'Y') {
    if (parsed->bActionBtn || parsed->bMenuBtn) std::printf("%s(): Error - Logic fall thru.\n", who);
    return nullptr;
  }
  // Every accepted choke must pass the library's own check before any of them is stored.
  for (size_t i : kSaveOrder) {
    const Choke& c = kChokes[i];
    if (*c.pass != 1) continue;
    // This is the library's own window, and here its limits are excluded: a time equal to wMin or
    // wMax is refused. The results window counts its limits in, so a choke can pass there and
    // still be turned down here.
    const ChokeWindow w = sChokeWindows[c.number];
    if (*c.time <= w.wMin || *c.time >= w.wMax) {
      std::printf("%s(): Invalid Choke Calibration Points\n", who);
      return Show("pup014");
    }
  }
  CAL_BeginPending(&kChokeFlow);
  // The order 4, 0, 1, 2, 3, 5 turns into library records 0 to 5, rising.
  for (size_t i : kSaveOrder) {
    const Choke& c = kChokes[i];
    if (*c.pass != 1) continue;
    CHOKE_InitializeCalibration(c.number);
    CHOKE_SetCalPoint(c.number, *c.time);
    if (CHOKE_FinalizeCalibration(c.number) != 0) {
      std::printf("%s(): Invalid Choke Calibration Points\n", who);
      // Gives up the whole set, including chokes already finalised in this loop, so a save holds
      // either all accepted chokes or none.
      CAL_RevertPending(&kChokeFlow);
      return Show("pup014");
    }
  }
  return CAL_SavePending(&kChokeFlow);
}

}  // namespace

// ==== Maintained flow ====

const UIScreen* UICTRL_MF_CalStart_Scr166(JSONControls*) {
  MF_InitCalibration();
  // Forgets the verdict of an earlier run. Until UICTRL_MF_CalDisplay_Scr174 finalises a new
  // record, "Yes" saves nothing.
  sMFRecordValid = false;
  // Both calibrations share "pup012". 3 sends its Continue to the maintained-flow charge, 4 to the
  // chokes.
  wCalType = 3;
  SCT4P_ResetTest(0, 0);
  // Everything is shut first so that valves left over from earlier work do not stay open beside
  // the three opened next.
  PROC_CloseValves(kHeadSet);
  PROC_OpenValves(V4P | P1 | CBP);
  Step("MF_CalStart", UICTRL_MF_CalStart_Proc, nullptr, 5000, "Maintain Flow Cal Start");
  SetText("TextBox1", "Maintain Flow Calibration.");
  return Show("scr170");
}

const UIScreen* UICTRL_MF_CalStart_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.dwTimer1MS > 0) return Clock("scr170");
  // No valve is closed by name here; P1, opened at the start, is closed in state 2 of
  // UICTRL_MF_SysCharge_Proc.
  SCT4P_ResetTest(0, 0);
  return Show("pup012");
}

const UIScreen* UICTRL_MF_SysCharge_Pup012(JSONControls*) {
  SCT4P_ResetTest(0, 0);
  if (wCalType == 3) {
    Step("MF_SysCharge", UICTRL_MF_SysCharge_Proc, UICTRL_MF_SysCharge_Quit, 0, "Maintain Flow System Charge");
    return Show("scr167");
  }
  if (wCalType == 4) return UICTRL_CH_Scr178();
  std::printf("UICTRL_MF_SysCharge_Pup012(): Error Logic fall through path\n");
  return nullptr;
}

// Each tick handles one state. Returning Clock() means "not yet"; a break means the state is done
// and leads to the increment at the end. The order is: reach 89 to 91 psi, hold 45 s, open F for 5
// s, then open E8 twice (300 ms and 600 ms) and wait after each for the flow to settle.
const UIScreen* UICTRL_MF_SysCharge_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  std::printf("UICTRL_MF_SysCharge_Proc()\n");
  const uint16_t bp = ReadBP();
  // A failed reading becomes the largest value, which is above the settled limit, so the step
  // waits instead of passing on a missing measurement.
  uint16_t flow = 0xFFFF;
  if (!SCT_ReadFlow(&flow)) flow = 0xFFFF;
  // Taken before the switch, so a timer loaded in one state is first judged on a later tick.
  const bool out = sSCTCB.dwTimer1MS == 0;
  const uint16_t state = sSCTCB.wStepState;
  switch (state) {
    case 0:
      std::printf("UICTRL_MF_SysCharge_Proc(): SYS Charge BP = %d \n", bp);
      if (bp < kMFChargedMin || bp > kMFChargedMax) return Clock("scr167");
      LoadTimer(45000);
      break;
    case 1:
      if (!out) return Clock("scr167");
      ENGINE_ClearTaskList();
      PROC_OpenValves(F);
      LoadTimer(5000);
      break;
    case 2:
      if (!out) return Clock("scr167");
      PROC_CloseValves(P1);
      PROC_OpenValves(E8);
      LoadTimer(300);
      break;
    case 3:
      if (!out) return Clock("scr167");
      PROC_CloseValves(E8);
      // No timer is loaded here. The next state reads the flow on a following tick, when E8 has
      // already been told to close.
      break;
    case 4:
      if (flow > kMFSettledFlow) return Clock("scr167");
      PROC_OpenValves(E8);
      LoadTimer(600);
      break;
    case 5:
      if (!out) return Clock("scr167");
      PROC_CloseValves(E8);
      break;
    default:
      if (flow > kMFSettledFlow) return Clock("scr167");
      PROC_CloseValves(F);
      SCT4P_ResetTest(0, 0);
      return Show("scr168");
  }
  // Reached only through a break; the waiting paths and the last state return earlier.
  sSCTCB.wStepState = static_cast<uint16_t>(state + 1);
  return Show("scr167");
}

const UIScreen* UICTRL_MF_CalSet0CIM_Scr168(JSONControls*) {
  SCT4P_ResetTest(0, 0);
  uint16_t flow = 0;
  // The pulse passes may start only from a flow that was read successfully and is exactly 0.
  // Otherwise no new screen is given and no step starts.
  if (!SCT_ReadFlow(&flow) || flow != 0) return nullptr;
  wPulseCount = 0;
  // The 60 s are the limit for bringing BP down in the first state, not a fixed wait.
  Step("MF_CalSet0CIM", UICTRL_MF_Reduce10PSI_Proc, UICTRL_MF_CalSet0CIM_Quit, 60000, "Maintain Flow 10PSI Reduction");
  return Show("scr169");
}

namespace {
// One pass computed from the readings taken; the first is conditioning only.
const UIScreen* ComputePass() {
  std::printf("PulseCount = %d \n", wPulseCount);
  // Temperature and atmosphere are fixed inputs, both times 100: 75.00 F and 14.75 psia. Only the
  // two pressures and the pulse count come from the pass.
  sMF_CalRecord = MF_CalculateCalibration(7500, 1475, dwMF_BP1, dwMF_BP2, sMFPulses);
  // Held at 3 so that a higher count could not write past the four slots.
  const uint16_t i = wPulseCount < 4 ? wPulseCount : 3;
  dwMF_PulseInterval[i] = sMF_CalRecord.dwPulseInterval;
  dwMF_FlowValueStdz[i] = sMF_CalRecord.dwFlowValueStdz;
  std::printf("Pulse Interval = %ld, Flow Value Stdz = %ld, dwMF_BP1 = %ld, dwMF_BP2 = %ld, N = %ld \n",
              static_cast<long>(dwMF_PulseInterval[i]), static_cast<long>(dwMF_FlowValueStdz[i]),
              static_cast<long>(dwMF_BP1), static_cast<long>(dwMF_BP2), static_cast<long>(sMFPulses));
  // Passes 1, 2 and 3 fill library slots 0, 1 and 2; pass 0 is not handed over.
  if (i >= 1) {
    MF_SetPulseInterval(static_cast<uint16_t>(i - 1), dwMF_PulseInterval[i]);
    MF_SetFlowValueStdz(static_cast<uint16_t>(i - 1), dwMF_FlowValueStdz[i]);
  }
  ++wPulseCount;
  // More passes to go: both state counters return to 0, so the next tick starts the discharge list
  // again with a fresh 60 s limit.
  if (wPulseCount < 4) {
    SCT_SetTestStepInfo(SCT_List(), "", "", "", "Pulse P2 for 200MS");
    sSCTCB.wStepState = 0;
    sSCTCB.wSubState = 0;
    sSCTCB.wTimerMode = SCT_TIMER_COUNT_DOWN;
    LoadTimer(60000);
    return Show("scr169");
  }
  SCT4P_ResetTest(0, 0);
  // Started after the reset, so pressure is held at 80 psi while the operator is at the next
  // screen.
  StartList(&sTaskList_Maint80BP_P2_New, kMain, V4P | CBP);
  std::printf("PulseInterval0 = %ld, PulseInterval1 = %ld, PulseInterval2 = %ld \n",
              static_cast<long>(dwMF_PulseInterval[1]), static_cast<long>(dwMF_PulseInterval[2]),
              static_cast<long>(dwMF_PulseInterval[3]));
  // Whole-number mean of the three counted passes, with the remainder dropped: 3001, 3002 and 3004
  // ms add up to 9007 and give 3002.
  dwMF_PulseIntervalAvg = (dwMF_PulseInterval[1] + dwMF_PulseInterval[2] + dwMF_PulseInterval[3]) / 3;
  dwMF_FlowValueStdzAvg = (dwMF_FlowValueStdz[1] + dwMF_FlowValueStdz[2] + dwMF_FlowValueStdz[3]) / 3;
  MF_UpdateMaintFlowAverages();
  std::printf("Average PulseInterval = %ld, Average FlowValueStdz = %ld\n", static_cast<long>(dwMF_PulseIntervalAvg),
              static_cast<long>(dwMF_FlowValueStdzAvg));
  return Show("scr172");
}

// Start count of the pulse task, held at 65535 so that a larger number does not wrap round to a
// small one. It has to be read while the pulse list is still loaded.
uint16_t PulsesFired() {
  const uint64_t n = ENGINE_GetTaskStartCount(0, 0);
  return static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n);
}
}  // namespace

// Runs one pass: discharge to 80.00 psi or less, hold for 5 s, pulse P2 up to 80.30 psi, settle
// for 5 s, compute. ComputePass then either sends it back to state 0 or ends the step.
const UIScreen* UICTRL_MF_Reduce10PSI_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  std::printf("Reduce 10 PSI Proc.\n");
  const uint16_t bp = ReadBP();
  const bool out = sSCTCB.dwTimer1MS == 0;
  switch (sSCTCB.wStepState) {
    case 0:
      // The sub-state makes sure the discharge list is started once, not again on every tick.
      if (sSCTCB.wSubState == 0) {
        StartList(&sTaskList_Discharge_79_5PSI, 0, V4P | CBP);
        sSCTCB.wSubState = 1;
      }
      dwMF_BP1 = bp;
      std::printf("reduce 10 psi BP = %ld \n", static_cast<long>(dwMF_BP1));
      if (bp <= kMFReduceTo) {
        StartList(&sTaskList_Maint79_5BP_New, E8, V4P | CBP);
        SCT_SetTestStepInfo(SCT_List(), "", "", "", "Stay at 79.5PSI for 5 seconds.");
        LoadTimer(5000);
        sSCTCB.wStepState = 1;
        return Show("scr169");
      }
      // Looked at after the pressure, so reaching the target on the very last tick still counts as
      // success.
      if (out) {
        ENGINE_ClearTaskList();
        SCT4P_ResetTest(kMain, 0);
        sSCTCB.dwTimer1MS = sSCTCB.dwTimer2MS = 0;
        std::printf("Reduce 10 PSI Proc-0: Timeout occured\n");
        return Show("scr166");
      }
      return Clock("scr169");
    case 1:
      if (!out) return Clock("scr169");
      // Overwrites the value from the discharge. The pulse pass is computed from this held
      // pressure, not from the one seen while air was still flowing.
      dwMF_BP1 = bp;
      std::printf("Maintain 79.5 psi BP = %ld \n", static_cast<long>(dwMF_BP1));
      // The hold is over but BP is still above 80.00 psi, so the state repeats on each tick until
      // it is low enough.
      if (bp > kMFReduceTo) return nullptr;
      std::printf("PSI is <= 79.5\n");
      StartList(&sTaskList_PulseP2_80_5PSI_New, kMain, V4P | CBP);
      SCT_SetTestStepInfo(SCT_List(), "", "", "", "Pulse P2 for 200MS");
      LoadTimer(60000);
      sSCTCB.wStepState = 2;
      return Show("scr171");
    case 2:
      dwMF_BP2 = bp;
      if (bp >= kMFPulseEnd || out) {
        // The order matters: the count is taken before the engine work is stopped. P2 is then
        // closed by hand because the stop may fall in the middle of a pulse.
        sMFPulses = PulsesFired();
        SCT_StopEngineWork();
        PROC_CloseValves(P2);
        // After a timeout there is no settling period. The last BP is used as it is, and a pass
        // without a rise yields an invalid record with value 0.
        if (out) return ComputePass();
        LoadTimer(5000);
        sSCTCB.wStepState = 3;
        return Show("scr171");
      }
      return Clock("scr171");
    default:
      if (!out) return Clock("scr171");
      // Read again after 5 s so that the rise is taken between two settled pressures. With BP1 =
      // 7950 and BP2 = 8040 it is 90, or 0.90 psi, produced by sMFPulses pulses.
      dwMF_BP2 = bp;
      return ComputePass();
  }
}

const UIScreen* UICTRL_MF_CalSet225CIM_Scr172(JSONControls*) {
  wPulseCount = 0;
  SCT4P_ResetTest(0, 0);
  StartList(&sTaskList_Maint80BP_P2_New, 0, V4P | CBP);
  Step("MF_CalSet225CIM", UICTRL_MF_Maint80PSI_Proc, UICTRL_MF_CalSet0CIM_Quit, 30000, "Maintain Flow 80 PSI");
  return Show("scr173");
}

// Lets the 80 psi maintaining list run for 30 s, then derives the mean time between its pulses for
// comparison with the calibrated interval. The result is worked out on the tick after the timer
// ends.
const UIScreen* UICTRL_MF_Maint80PSI_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  std::printf("Maintain 80 PSI\n");
  if (sSCTCB.wStepState == 0) {
    if (sSCTCB.dwTimer1MS > 0) return Clock("scr173");
    sSCTCB.wStepState = 1;
    return nullptr;
  }
  uint64_t times[ENG_MF_INTERVALS] = {};
  // Copied out before the reset that follows.
  const uint16_t n = ENGINE_GetMFCalcIntervals(times);
  SCT4P_ResetTest(0, 0);
  dwMF_CalcIntervalAvg = 0;
  // One interval needs two times. With times 1000, 4000 and 7000 ms, n is 3 and the mean is (7000
  // - 1000) / 2 = 3000 ms.
  if (n >= 2) {
    const uint64_t last = times[n > ENG_MF_INTERVALS ? ENG_MF_INTERVALS - 1 : n - 1];
    dwMF_CalcIntervalAvg = last > times[0] ? (last - times[0]) / (n - 1) : 0;
  }
  std::printf("Average CalcInterval = %ld \n", static_cast<long>(dwMF_CalcIntervalAvg));
  std::printf("Average PulseInterval = %ld \n", static_cast<long>(dwMF_PulseIntervalAvg));
  // The values are unsigned, so the smaller is always taken from the larger; the other way round
  // would wrap to a huge number.
  if (dwMF_CalcIntervalAvg > dwMF_PulseIntervalAvg)
    std::printf("CalInterval delta = %ld \n", static_cast<long>(dwMF_CalcIntervalAvg - dwMF_PulseIntervalAvg));
  else
    std::printf("PulseInterval delta = %ld \n", static_cast<long>(dwMF_PulseIntervalAvg - dwMF_CalcIntervalAvg));
  // Shown as the screen names it: pulses a second.
  char t[32];
  // A mean of 3000 ms shows as 0.333. A mean of 0 shows as 0.000 instead of being divided by.
  std::snprintf(t, sizeof t, "%.3f", dwMF_CalcIntervalAvg ? 1000.0 / static_cast<double>(dwMF_CalcIntervalAvg) : 0.0);
  SetText("MFCalcValue", t);
  return Show("scr174");
}

const UIScreen* UICTRL_MF_CalDisplay_Scr174(JSONControls*) {
  // Must come before the finalisation so that the new record belongs to the pending change, which
  // can still be declined. The question is asked even if the record is out of range; the answer
  // handler then refuses to store it.
  CAL_BeginPending(&kMFFlow);
  sMFRecordValid = MF_FinalizeCalibration() == 0;
  return CAL_AskSave(&kMFFlow);
}

const UIScreen* UICTRL_MFCalSave_Pup009(JSONControls* parsed) {
  // Only "Yes" to an unusable record is caught here. Any other answer, and any answer to a usable
  // record, takes the common save path.
  if (!sMFRecordValid && CAL_YesNo(parsed) == 'Y') {
    // An out-of-range record was never made pending: nothing is saved, and it is not said to be.
    std::printf("UICTRL_MFCalSave(): Maintained flow calibration values out of range, nothing saved\n");
    CAL_RevertPending(&kMFFlow);
    return Show("pup011");
  }
  return CAL_SaveAnswer(parsed, &kMFFlow);
}

const UIScreen* UICTRL_MFCalVenting_Scr154(JSONControls*) {
  SCT4P_ResetTest(kAll, 0);
  return CAL_ShowVentPopup();
}

const UIScreen* UICTRL_MF_CalQuit(JSONControls*) {
  std::printf("UICTRL_MF_SysCharge_Quit()\n");
  return QuitAll(nullptr, "pup011");
}
const UIScreen* UICTRL_MF_SysCharge_Quit(JSONControls*) { return QuitAll(nullptr, "pup011"); }
const UIScreen* UICTRL_MF_CalSet0CIM_Quit(JSONControls*) {
  std::printf("UICTRL_MF_CalSet0CIM_Quit()\n");
  return QuitAll(nullptr, "pup011");
}

// ==== Chokes ====

const UIScreen* UICTRL_CH_CalStart_Scr175(JSONControls*) {
  wCalType = 4;
  return Show("scr176");
}
const UIScreen* UICTRL_CH_CalQuit_Scr175(JSONControls*) {
  // With 0 set, Continue on "pup012" leads to neither calibration.
  wCalType = 0;
  return Show("scr143");
}
const UIScreen* UICTRL_CH_CalSelQuit_Scr176(JSONControls*) {
  wCalType = 0;
  return Show("scr143");
}
const UIScreen* UICTRL_CH_Continue_Pup013(JSONControls*) { return Show("scr176"); }

const UIScreen* UICTRL_CH_CalSelect_Scr176(JSONControls* parsed) {
  std::printf("UICTRL_CH_CalStart()\n");
  wCalType = 4;
  SCT4P_ResetTest(kHeadSet, 0);
  ClearChokeRun();
  // A missing message is treated like one without check boxes, and the operator is asked to
  // choose.
  const int n = parsed ? parsed->wNumCheckBoxes : 0;
  if (n == 0) return Show("pup013");
  bool any = false;
  for (int i = 0; i < n && i < JSONPARSE_MAX_CHECKBOXES; ++i) {
    const JSONParse_Button& b = parsed->sCheckBoxes[i];
    std::printf("CheckBox[%d], '%s', %s\n", i, b.szText, b.dwSelected ? "TRUE" : "false");
    if (!b.dwSelected) continue;
    // "ALL" sets every flag; single boxes ticked as well only set the same flags again.
    if (std::strcmp(b.szText, "ALL") == 0) {
      std::printf("ALL\n");
      for (const Choke& c : kChokes) *c.flag = 1;
      any = true;
      continue;
    }
    for (const Choke& c : kChokes)
      if (std::strcmp(b.szText, c.name) == 0) {
        *c.flag = 1;
        any = true;
        std::printf("%s\n", c.name);
      }
  }
  // Boxes came in, but none was ticked or none had a known name. No valve has been opened up to
  // this point.
  if (!any) return Show("pup013");
  PROC_OpenValves(CBP);
  std::printf("UICTRL_CH_Drain_Resv()\n");
  SCT4P_ResetTest(0, 0);
  StartList(&sTaskList_DrainResvTester, 0, 0);
  Step("CH_DrainResv", UICTRL_CH_DrainResv_Proc, UICTRL_CH_DrainResvQuit_Scr177, 5000, "Choke Drain Reservoirs");
  return Show("scr177");
}

const UIScreen* UICTRL_CH_DrainResv_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  std::printf("UICTRL_CH_Drain_Resv_Proc()\n");
  // Both conditions must hold: at least 5 s have passed and BP is 0.20 psi or less. There is no
  // upper time limit, so a slow drain ends by pressure or by Quit.
  if (sSCTCB.dwTimer1MS > 0 || ReadBP() >= kDrainedBelow) return Clock("scr177");
  SCT4P_ResetTest(0, 0);
  ENGINE_ClearTaskList();
  PROC_CloseValves(BCE | B1 | E5 | B2);
  std::printf("UICTRL_CH_PurgeAirTank_Scr170()\n");
  StartList(&sTaskList_Purge_Air_Tank, 0, 0);
  Step("CH_PurgeAirTank", UICTRL_CH_Purge_Air_Tank_Proc, UICTRL_CH_MFCalQuit_Scr170, 5000, "Choke Purge Air Tank");
  // "scr170" also serves the maintained-flow calibration, so its text has to be set for the
  // chokes.
  SetText("TextBox1", "Choke Calibration.");
  return Show("scr170");
}

const UIScreen* UICTRL_CH_Purge_Air_Tank_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  std::printf("UICTRL_CH_Purge_Air_Tank_Proc()\n");
  if (sSCTCB.dwTimer1MS > 0) return Clock("scr170");
  SCT4P_ResetTest(0, 0);
  ENGINE_ClearTaskList();
  PROC_CloseValves(P1);
  // Continue on this question reaches UICTRL_CH_Scr178 because wCalType is 4.
  return Show("pup012");
}

const UIScreen* UICTRL_CH_Scr178() {
  std::printf("UICTRL_CH_Scr178()\n");
  SCT4P_ResetTest(0, 0);
  Step("CH_CheckSelect", UICTRL_CH_CheckSelect_Proc, UICTRL_CH_CalQuit, 240000, "Choke SCR178");
  return Show("scr178");
}

// Measures all chosen chokes in one step: the E chokes in table order, then P2. Both halves use
// the same state counter, so it must be back at 0 whenever a choke is finished. Preparation counts
// down, while the measurement itself counts up.
const UIScreen* UICTRL_CH_CheckSelect_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  std::printf("UICTRL_CH_Select_Proc()\n");
  // Time spent in the current state, since each change of state that relies on it sets the counter
  // to 0. It is separate from the countdown, which runs on across states.
  const uint64_t el = sSCTCB.dwElapsedMS;
  const uint16_t bp = ReadBP();
  bool listFailed = false;
  if (const Choke* c = FirstFlaggedE()) {
    switch (sSCTCB.wStepState) {
      case 0:
        std::printf("UICTRL_CH_CheckSelect_Proc: Testing E chokes - 0\n");
        PROC_OpenValves(P1);
        sSCTCB.wTimerMode = SCT_TIMER_COUNT_DOWN;
        // One countdown covers states 1 to 3. After 60 s with P1 open and 1 s with it closed,
        // about 179 s remain for holding 90 psi before the measurement.
        LoadTimer(240000);
        sSCTCB.dwElapsedMS = 0;
        sSCTCB.wStepState = 1;
        return Show("scr178");
      case 1:
        if (el >= 60000) {
          std::printf("UICTRL_CH_CheckSelect_Proc: Testing E Chokes - 1\n");
          PROC_CloseValves(P1);
          sSCTCB.dwElapsedMS = 0;
          sSCTCB.wStepState = 2;
        }
        return Clock("scr178");
      case 2:
        if (el >= 1000) {
          std::printf("UICTRL_CH_CheckSelect_Proc: Testing E Chokes - 2.\n");
          StartList(&sTaskList_Maint90BP_New, 0, 0);
          sSCTCB.dwElapsedMS = 0;
          sSCTCB.wStepState = 3;
        }
        return Clock("scr178");
      case 3:
        if (sSCTCB.dwTimer1MS > 0) return Clock("scr178");
        ENGINE_ClearTaskList();
        PROC_CloseValves(B3 | E8);
        // From here the clock shows how long the measurement has been running, so both timers
        // restart from 0. The stored time comes from the engine's log, not from this clock.
        sSCTCB.dwTimer1MS = sSCTCB.dwTimer2MS = 0;
        sSCTCB.wTimerMode = SCT_TIMER_COUNT_UP;
        sSCTCB.wShownSeconds = 0xFFFF;
        std::printf("UICTRL_CH_CheckSelect_Proc: Testing %s Chokes - 3\n", c->name);
        StartList(c->list, 0, 0);
        sSCTCB.wStepState = 4;
        return Show(c->screen);
      default:
        if (!ListEnded(&listFailed)) return Clock(c->screen);
        std::printf("UICTRL_CH_CheckSelect_Proc: Testing %s Chokes - 4\n", c->name);
        PROC_CloseValves(c->valve);
        // A list that failed measured nothing.
        *c->time = listFailed ? 0 : SnapshotTime();
        *c->flag = 0;
        // Comes after the time has been taken from the log.
        ENGINE_ClearTaskList();
        std::printf("UICTRL_CH_CheckSelect_Proc: Choke %s Time = %d \n", c->name, *c->time);
        // Each further choke goes through the full charge and hold again, so every E choke starts
        // from the same conditions.
        sSCTCB.wStepState = 0;
        if (FirstFlaggedE() || cCH_P2_Flag) return Show("scr178");
        std::printf("UICTRL_CH_CheckSelect_Proc: Chokes Test Completed.\n");
        ENGINE_ClearTaskList();
        return ChokeResults();
    }
  }
  // No E choke is flagged at this point. Without P2 there is nothing left to measure.
  if (!cCH_P2_Flag) return ChokeResults();
  const Choke& p2 = kChokes[kP2];
  switch (sSCTCB.wStepState) {
    case 0:
      std::printf("UICTRL_CH_CheckSelect_Proc: Testing P2 Choke - 0\n");
      PROC_OpenValves(E5);
      sSCTCB.wTimerMode = SCT_TIMER_COUNT_DOWN;
      // This countdown covers states 1 to 4: E5 open for 30 s, closed for 60 s, then P2 fills to
      // 30 psi and the rest is waiting time.
      LoadTimer(180000);
      sSCTCB.dwElapsedMS = 0;
      sSCTCB.wStepState = 1;
      return Show("scr186");
    case 1:
      if (el >= 30000) {
        std::printf("UICTRL_CH_CheckSelect_Proc: Testing P2 Choke - 1\n");
        PROC_CloseValves(E5);
        sSCTCB.dwElapsedMS = 0;
        sSCTCB.wStepState = 2;
      }
      return Clock("scr186");
    case 2:
      if (el >= 60000) {
        std::printf("UICTRL_CH_CheckSelect_Proc: Testing P2 Choke - 2\n");
        PROC_OpenValves(P2);
        sSCTCB.dwElapsedMS = 0;
        sSCTCB.wStepState = 3;
      }
      return Clock("scr186");
    case 3:
      // Ends on pressure alone, at 30.00 psi. If the fill outlasts the countdown, the next state
      // goes on without a wait.
      if (bp >= 3000) {
        std::printf("UICTRL_CH_CheckSelect_Proc: Testing P2 Choke - 3\n");
        PROC_CloseValves(P2);
        sSCTCB.wStepState = 4;
      }
      return Clock("scr186");
    case 4:
      if (sSCTCB.dwTimer1MS > 0) return Clock("scr186");
      std::printf("UICTRL_CH_CheckSelect_Proc: Testing P2 Choke - 4\n");
      StartList(p2.list, 0, 0);
      // The clock changes to counting up for the timed charge, as it does for the E chokes.
      sSCTCB.dwTimer1MS = sSCTCB.dwTimer2MS = 0;
      sSCTCB.wTimerMode = SCT_TIMER_COUNT_UP;
      sSCTCB.wShownSeconds = 0xFFFF;
      sSCTCB.wStepState = 5;
      return Show("scr186");
    default:
      if (!ListEnded(&listFailed)) return Clock("scr186");
      std::printf("UICTRL_CH_CheckSelect_Proc: Testing P2 Choke - 5\n");
      cCH_P2_Flag = 0;
      PROC_CloseValves(P2);
      // As with the E chokes, a failed list stores 0 and P2 is left out of the results.
      wChokeTaskTimeP2 = listFailed ? 0 : SnapshotTime();
      ENGINE_ClearTaskList();
      std::printf("UICTRL_CH_CheckSelect_Proc: Testing P2 Choke completed.\n");
      return ChokeResults();
  }
}

// Sorts the measured chokes into two lists by their window and marks them for ChokeSave. One choke
// outside its window is enough to bring up the out-of-range question, where "Yes" still saves
// those that passed.
const UIScreen* UICTRL_CH_CalTimeCnfm_Scr187(JSONControls*) {
  std::printf("CH_CalTimeCnfm_Scr187\n");
  PROC_CloseValves(kHeadSet);
  std::string out, in;
  bool anyOut = false;
  for (const Choke& c : kChokes) {
    *c.flag = 0;
    *c.pass = 0;
    // The verdict stays 0 for an unmeasured choke, so it is neither listed nor saved.
    if (*c.time == 0) continue;
    char e[48];
    // Seconds and thousandths from whole numbers, without rounding: 15230 gives "15.230" and 1305
    // gives "1.305".
    std::snprintf(e, sizeof e, "%s %u.%03u", c.name, *c.time / 1000, *c.time % 1000);
    // Both limits belong to the window: for E5, 1800 ms passes and 1801 ms does not.
    if (*c.time >= c.window.wMin && *c.time <= c.window.wMax) {
      *c.pass = 1;
      if (!in.empty()) in += ", ";
      in += e;
    } else {
      *c.pass = 2;
      anyOut = true;
      if (!out.empty()) out += ", ";
      out += e;
    }
  }
  SetText("ChokesOutOfRange", out.c_str());
  APARM_CreateString(SCT_List(), "ChokesInRange", in.c_str());
  return Show(anyOut ? "pup014" : "pup015");
}

const UIScreen* UICTRL_CH_OutRange_Pup014(JSONControls* parsed) { return ChokeSave("UICTRL_CH_OutRange_Pup014", parsed); }
const UIScreen* UICTRL_CH_InRange_Pup015(JSONControls* parsed) { return ChokeSave("UICTRL_CH_InRange_Pup015", parsed); }

const UIScreen* UICTRL_CHCalVenting_Scr154(JSONControls*) {
  SCT4P_ResetTest(kAll, 0);
  return CAL_ShowVentPopup();
}

const UIScreen* UICTRL_CH_DrainResvQuit_Scr177(JSONControls*) { return QuitAll("Choke Drain Reservoirs Quit", "pup011"); }
const UIScreen* UICTRL_CH_MFCalQuit_Scr170(JSONControls*) {
  // The choke calibration is left altogether, so a later Continue on "pup012" must not lead back
  // into it.
  wCalType = 0;
  return QuitAll("Maintain Flow Calibration Quit", "scrSCTStubPopup");
}
const UIScreen* UICTRL_CH_CalQuit(JSONControls*) {
  std::printf("UICTRL_CH_CalQuit()\n");
  return QuitAll(nullptr, "pup011");
}

// Ties the names used by the screens to their handlers. The quit handlers given only to Step, such
// as UICTRL_MF_SysCharge_Quit, need no entry. A renamed string must also be changed in kMFFlow or
// kChokeFlow if it appears there.
void DT_BindCalibration() {
  static const UIFunctionBinding kBindings[] = {
      {"fnScr166MFCalStart", UICTRL_MF_CalStart_Scr166},
      {"fnpup012Continue", UICTRL_MF_SysCharge_Pup012},
      {"fnScr168MFCalSet0CIM", UICTRL_MF_CalSet0CIM_Scr168},
      {"fnScr172MFCalSet225Maint", UICTRL_MF_CalSet225CIM_Scr172},
      {"fnScr174MFCalDisplay", UICTRL_MF_CalDisplay_Scr174},
      {"fnPup009MFCalSave", UICTRL_MFCalSave_Pup009},
      {"fnScr154MFCalVenting", UICTRL_MFCalVenting_Scr154},
      {"fnMFMeasurementQuit", UICTRL_MF_CalQuit},
      {"fnScr175ChokeCalStart", UICTRL_CH_CalStart_Scr175},
      {"fnScr175ChockCalQuit", UICTRL_CH_CalQuit_Scr175},
      {"fnScr176ChockCalSelQuit", UICTRL_CH_CalSelQuit_Scr176},
      {"fnScr176ChokeCalSel", UICTRL_CH_CalSelect_Scr176},
      {"fnpup013Continue", UICTRL_CH_Continue_Pup013},
      {"fnChockCalDrainResvQuit", UICTRL_CH_DrainResvQuit_Scr177},
      {"fnCH_MFCalQuit", UICTRL_CH_MFCalQuit_Scr170},
      {"fnScr187ChokeCalTimingConfirm", UICTRL_CH_CalTimeCnfm_Scr187},
      {"fnpup014Cnfm", UICTRL_CH_OutRange_Pup014},
      {"fnpup015Cnfm", UICTRL_CH_InRange_Pup015},
      {"fnScr154CHCalVenting", UICTRL_CHCalVenting_Scr154},
      {"fnChokeCalQuit", UICTRL_CH_CalQuit},
  };
  UIFunction_Bind(kBindings, std::size(kBindings));
}

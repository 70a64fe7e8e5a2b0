// Maintained-flow monitor and P2 impact test, both control sequences on the task engine.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/timers.h"
#include "common/util.h"
#include "engine/engine.h"
#include "engine/task_library.h"
#include "hw/zanthlib.h"
#include "oplog/oplog.h"
#include "procedures/diag/ctrlseq.h"
#include "procedures/diag/diag.h"
#include "procedures/proc_io.h"
#include "ui/aparm.h"
#include "ui/render.h"

namespace {

constexpr uint64_t bit(int n) { return uint64_t{1} << n; }
constexpr uint16_t kP2 = 9;
constexpr uint64_t E8 = bit(11), CBP = bit(14);
constexpr uint64_t kHeadSet = 0x7FFF;  // valves 0 to 14
constexpr uint64_t kAllValves = 0x3FFFFF;

struct FlowRow {
  uint16_t wMS;
  uint16_t wFlow;
  uint16_t wUnused1;
  uint16_t wUnused2;
};
// Pulse widths in ms against flow in cim. PFLOW_CalcFlow relies on ascending widths and on the
// zero row that ends the table.
constexpr FlowRow sFlowTable[] = {{47, 50, 0, 0},   {72, 100, 0, 0},  {96, 150, 0, 0},  {120, 200, 0, 0},
                                  {195, 250, 0, 0}, {265, 300, 0, 0}, {345, 350, 0, 0}, {458, 400, 0, 0},
                                  {555, 450, 0, 0}, {650, 500, 0, 0}, {800, 550, 0, 0}, {0, 0, 0, 0}};

// The history is a ring: the index is the slot written next, and the count grows until all 32
// slots are in use.
struct PulseHistory {
  uint16_t wPulseHistory[PFLOW_HISTORY_SIZE] = {};
  uint16_t wPulseHistoryIdx = 0;
  uint16_t wPulseHistoryCount = 0;
  uint16_t wAvgPulseMS = 0;
  // Task start count at the last sample; a higher count means a new pulse cycle.
  uint64_t dwPrevTaskStartCount = 0;
  uint16_t wTimerDownSeconds = 0;
  uint16_t wTimerUpSeconds = 0;
  char cDebugText[256] = {};
};
PulseHistory sHist;

// The width, sum, count and cycle time belong to the width being measured, while the table
// collects the results of the whole test.
struct ImpactTest {
  uint16_t wPulseMS = 0;
  uint64_t dwPulseSumMS = 0;
  uint16_t wPulseCount = 0;
  uint64_t dwPulseCycleTime = 0;
  // Next free table row and, at the same time, the number of rows filled.
  uint16_t iEntryIdx = 0;
  uint16_t wBPStart = 0;
  uint16_t wBPEnd = 0;
  PFLOW_IMPACT sP2Impact[PFLOW_IMPACT_ENTRIES] = {};
};
ImpactTest sImpact;

// Monitor band and impact-test thresholds, hundredths of a psi.
constexpr uint16_t kMonLow = 7990, kMonHigh = 8100;
constexpr uint16_t kImpLow = 7950, kImpHigh = 8150;
constexpr uint16_t kImpVentTo = 7800, kImpStepMax = 8200;
// Widths run 200, 220 and so on up to 980, which makes 40 steps and matches the 40 table rows.
constexpr uint16_t kImpFirstMS = 200, kImpStepMS = 20, kImpLastMS = 980;
constexpr uint16_t kImpMaxPulses = 20;

const UIScreen* Monitor() { return UIScreen_Record("scrPFMonitor"); }

void SetTimerText(uint16_t seconds) {
  char t[32] = {};
  UTIL_FillTimerStringSeconds(seconds, t);
  APARM_SetParam_String(UIRender_ParamList(), "TimerString", t, 0);
}

// Shows at most three lines; a missing text becomes an empty line.
void Lines(int count, const char* a, const char* b = nullptr, const char* c = nullptr) {
  DPARM_Reset(&sSharedDynParmList, count);
  const char* texts[3] = {a, b, c};
  for (int i = 0; i < count && i < 3; ++i) DPARM_SetParam_String(&sSharedDynParmList, i, texts[i] ? texts[i] : "", 0);
}

// A reading that cannot be trusted reads as none.
bool ReadBP(uint16_t* bp) {
  // The value is written even when the status is bad, so callers must check the result before
  // using it.
  uint16_t st = 0;
  *bp = PROC_Pressure(PROC_ADC_BP, &st);
  return PROC_ReadingValid(st);
}

unsigned long UL(uint64_t v) { return static_cast<unsigned long>(v); }

// Starts of the list's pulse and no-pulse tasks: all starts less those of the maintain task,
// which is started again after every pulse. Both counts are read without the engine lock, so
// a start between the reads shows as a changed maintain count and the reading is dropped.
bool PulseCycleCount(uint64_t* out) {
  // For example, 5 maintain starts before and after with 11 starts in all gives 6.
  const uint64_t before = ENGINE_GetTaskStartCount(0, 0);
  const uint64_t all = ENGINE_GetTaskStartCount(ENG_MAX_LIST_TASKS, 0);
  const uint64_t after = ENGINE_GetTaskStartCount(0, 0);
  if (before != after || all < after) return false;
  *out = all - after;
  return true;
}

// Returns the screen only when clock 1 has entered a new second; reading the seconds marks them as
// shown.
const UIScreen* ShowUpSeconds() {
  if (!CTRLSeq_TimerNewSec(1)) return nullptr;
  sHist.wTimerUpSeconds = CTRLSeq_TimerValSec(1);
  SetTimerText(sHist.wTimerUpSeconds);
  return Monitor();
}

const UIScreen* TakeSample(uint64_t count) {
  // Stored first, so the same start count is not sampled again on the next tick.
  sHist.dwPrevTaskStartCount = count;
  uint16_t w = ENGINE_TaskContext();
  // A width under 50 ms enters the history as 0 and still counts as a sample, which pulls the
  // average down.
  if (w < 50) w = 0;
  PFLOW_AddPulseTimeMSToHistory(w);
  sHist.wAvgPulseMS = PFLOW_AveragePulseTimeMSFromHistory(PFLOW_MONITOR_WINDOW_MS);
  const uint16_t flow = sHist.wAvgPulseMS ? PFLOW_CalcFlow(sHist.wAvgPulseMS) : 0;
  FLOWMETER_SetPulsedRate(flow);
  char l2[APARM_VALUE_SIZE] = {};
  std::snprintf(l2, sizeof l2, "Sample Count %lu, Pulse = %ums, Avg = %ums, calcflow = %ucim", UL(count), w,
                sHist.wAvgPulseMS, flow);
  Lines(3, "Maintained Flow monitoring active.", l2, sHist.cDebugText);
  SetTimerText(sHist.wTimerUpSeconds);
  std::printf("PFLOW [TS%lu]: Pulse = %ums, avg %umscalc flow = %ucim. Main Timer %lu, Total Timer %lu, Up Timer %u\n",
              UL(count), w, sHist.wAvgPulseMS, flow, UL(CTRLSeq_TimerValMS(0)), UL(CTRLSeq_TimerValMS(1)),
              sHist.wTimerUpSeconds);
  return Monitor();
}

}  // namespace

// ---- Flow table and pulse history ----

uint16_t PFLOW_CalcFlow(uint16_t ms) {
  if (ms == 0) return 0;
  // Finds the first row at least as wide as the pulse, or the zero row when the pulse is wider
  // than them all.
  size_t ii = 0;
  while (sFlowTable[ii].wMS != 0 && sFlowTable[ii].wMS < ms) ++ii;
  const FlowRow& row = sFlowTable[ii];
  double calc = 0;
  if (row.wMS == ms) {
    std::printf("PFLOW_CalcFlow: Exact match: ms = %u, idx %u, flow = %u\n", ms, static_cast<unsigned>(ii), row.wFlow);
    return row.wFlow;
  }
  if (ii == 0) {
    // Below the first row the flow is scaled in proportion: 20 ms gives 20 / 47 * 50 = 21.3,
    // returned as 21.
    calc = static_cast<double>(ms) / sFlowTable[0].wMS * sFlowTable[0].wFlow;
    std::printf("PFLOW_CalcFlow: < min entry: ms = %u, flow[0] = %u, calc = %f\n", ms, sFlowTable[0].wFlow, calc);
  } else if (row.wMS == 0) {
    const FlowRow& last = sFlowTable[ii - 1];
    // Above the last row that row's ratio goes on: 1000 ms gives 1000 / 800 * 550 = 687.5,
    // returned as 687.
    calc = static_cast<double>(ms) / last.wMS * last.wFlow;
    std::printf("PFLOW_CalcFlow: > max entry: ms = %u, flow[max] = %u, calc = %f\n", ms, last.wFlow, calc);
  } else {
    // Between two rows the flow is interpolated: 100 ms lies 4/24 of the way from 96 to 120, so
    // 150 + 50 * 4/24 = 158.3, returned as 158.
    const FlowRow& lo = sFlowTable[ii - 1];
    const double span = static_cast<double>(row.wFlow) - lo.wFlow;
    const double pct = static_cast<double>(ms - lo.wMS) / (row.wMS - lo.wMS);
    calc = lo.wFlow + span * pct;
    std::printf("PFLOW_CalcFlow: ms = %u, idx = %u, flow[ii] = %u, flow[ii-1] = %u, span = %f, pct = %f, calc = %f\n",
                ms, static_cast<unsigned>(ii), row.wFlow, lo.wFlow, span, pct, calc);
  }
  // Converting a larger double to uint16_t would be undefined. With the present table even 65535
  // ms gives only about 45055, so the limit matters if the rows change.
  if (calc >= 65535.0) return 65535;
  return static_cast<uint16_t>(calc);
}

void PFLOW_AddPulseTimeMSToHistory(uint16_t ms) {
  sHist.wPulseHistory[sHist.wPulseHistoryIdx] = ms;
  // The index wraps from 31 to 0, so a full ring overwrites its oldest entry.
  sHist.wPulseHistoryIdx = static_cast<uint16_t>((sHist.wPulseHistoryIdx + 1) % PFLOW_HISTORY_SIZE);
  if (sHist.wPulseHistoryCount < PFLOW_HISTORY_SIZE) ++sHist.wPulseHistoryCount;
}

// The stored start count goes back to zero too, so that the first counted start of the next list
// is taken as a sample.
void PFLOW_ClearPulseHistory() {
  std::memset(sHist.wPulseHistory, 0, sizeof sHist.wPulseHistory);
  sHist.wPulseHistoryIdx = 0;
  sHist.wPulseHistoryCount = 0;
  sHist.wAvgPulseMS = 0;
  sHist.dwPrevTaskStartCount = 0;
}

uint16_t PFLOW_AveragePulseTimeMSFromHistory(uint16_t windowMs) {
  const int idx = sHist.wPulseHistoryIdx;
  const int count = sHist.wPulseHistoryCount;
  // One sample is taken for each 2000 ms of the window, so 30000 ms asks for 15, or for as many as
  // exist. An empty history or a window under 2000 ms averages to 0.
  int n = windowMs / 2000;
  if (count < n) n = count;
  if (n == 0) {
    UTIL_CopyText(sHist.cDebugText, sizeof sHist.cDebugText, "0 samples - average = 0");
    return 0;
  }
  auto newest = [&](int back) {
    // Adding twice the ring size keeps the index positive: with the next slot at 0, the newest
    // entry is (0 - 1 + 64) % 32 = 31.
    return static_cast<int>(sHist.wPulseHistory[(idx - back + 2 * PFLOW_HISTORY_SIZE) % PFLOW_HISTORY_SIZE]);
  };
  // With three samples or fewer the last three would be the whole history, so there is no older
  // level to compare them with.
  const bool haveM3 = count > 3;
  const int a = newest(1), b = newest(2), c = newest(3);
  const int m3 = haveM3 ? (a + b + c) / 3 : 0;

  // Oldest slot of the window: with next slot 2 and 5 samples it is 29, and the loop reads 29, 30,
  // 31, 0, 1.
  const int first = (idx - n + 2 * PFLOW_HISTORY_SIZE) % PFLOW_HISTORY_SIZE;
  char* text = sHist.cDebugText;
  const size_t size = sizeof sHist.cDebugText;
  int len = std::snprintf(text, size, "[%d-%d]:", first, idx);
  long sum = 0;
  for (int k = 0; k < n; ++k) {
    const unsigned v = sHist.wPulseHistory[(first + k) % PFLOW_HISTORY_SIZE];
    sum += v;
    // snprintf returns the length the text would have had, so the length is checked before it
    // serves as an offset. A full buffer only shortens the text; the sum goes on.
    if (len >= 0 && static_cast<size_t>(len) < size) len += std::snprintf(text + len, size - len, " %3u", v);
  }
  // A clear jump replaces this average: twelve samples of 300 and then three of 500 average 340,
  // and as all three differ by 160, more than 100, the result becomes 500.
  int avg = static_cast<int>(sum / n);

  // Signed differences: a new level below the average is as rapid a change as one above it.
  if (haveM3 && std::abs(m3 - avg) > 100 && std::abs(a - avg) > 100 && std::abs(b - avg) > 100 &&
      std::abs(c - avg) > 100) {
    std::printf(
        "PFLOW_AveragePulseTimeMSFromHistory: Rapid change.  Prev avg %d, Last 3 pulses avg %d (%d, %d, %d), delta avg "
        "%d (%d, %d, %d).\n",
        avg, m3, a, b, c, std::abs(m3 - avg), std::abs(a - avg), std::abs(b - avg), std::abs(c - avg));
    len = std::snprintf(text, size, "[%d] - rapid change, avg update to %d", idx, m3);
    // The whole history takes the new level. Otherwise the older samples would pull the next
    // average back and could trigger the change again.
    for (int k = 1; k <= count; ++k)
      sHist.wPulseHistory[(idx - k + 2 * PFLOW_HISTORY_SIZE) % PFLOW_HISTORY_SIZE] = static_cast<uint16_t>(m3);
    avg = m3;
    // Keeps the logged total in step with the replaced average: 500 over 15 samples gives 7500.
    sum = static_cast<long>(m3) * n;
  }
  if (len >= 0 && static_cast<size_t>(len) < size) std::snprintf(text + len, size - len, ", total %5lu", UL(sum));
  std::printf("PFLOW_AveragePulseTimeMSFromHistory: ms = %u, entrycount=%d, histidx = %d, total = %lu, avg = %d\n",
              windowMs, count, idx, UL(sum), avg);
  return static_cast<uint16_t>(avg);
}

uint16_t PFLOW_HistoryCount() { return sHist.wPulseHistoryCount; }
uint16_t PFLOW_HistoryIdx() { return sHist.wPulseHistoryIdx; }
uint16_t PFLOW_HistoryEntry(int slot) { return slot >= 0 && slot < PFLOW_HISTORY_SIZE ? sHist.wPulseHistory[slot] : 0; }
uint16_t PFLOW_AvgPulseMS() { return sHist.wAvgPulseMS; }
const char* PFLOW_DebugText() { return sHist.cDebugText; }

// ---- Maintained-flow monitor ----

int PFlow_StartMeasurementProc() {
  // The closing mask includes CBP, so CBP has to be opened afterwards.
  PROC_CloseValves(kAllValves);
  PROC_OpenValves(CBP);
  return 0;
}

const UIScreen* fnPFManualMonitorStart(JSONControls*) {
  CTRLSEQ_DEF def;
  def.pszTitleSection = "Manual Maintained Flow Measurement";
  def.dwParam[0] = 20000;    // stabilisation
  def.dwParam[1] = 7200000;  // longest measurement
  def.pfnStep = PFlow_MeasureProc;
  // No success or fail callback is set, so those endings also arrive at this quit callback.
  def.pfnQuit = fnPFManualMeasureQuit;
  // Comes before the valves are touched, so without a slot they stay as they are.
  if (!CTRLSeq_StartByStruct(100, 0, &def)) {
    OpLog_Log(OPLOG_ERROR, "MQTTUI", "No UI timer slot for the pulsed-flow monitor.");
    return nullptr;
  }
  CTRLSeq_SetTimerMode(0, CTRLSEQ_TIMER_DOWN);
  // Clock 0 counts waiting times down and clock 1 counts the elapsed time up. Both are set here
  // because the start has just cleared them.
  CTRLSeq_SetTimerMS(0, 2000);
  CTRLSeq_SetTimerMode(1, CTRLSEQ_TIMER_UP);
  CTRLSeq_SetTimerMS(1, 0);
  sHist.wTimerUpSeconds = CTRLSeq_TimerValSec(1);
  sHist.wTimerDownSeconds = CTRLSeq_TimerValSec(0);
  std::printf("PFlow_StartMeasurementProc: Closing all valves starting the timer proc.\n");
  std::printf(" (Opening valve CBP)\n");
  PFlow_StartMeasurementProc();
  DPARM_Reset(&sSharedDynParmList, 0);
  SetTimerText(0);
  return Monitor();
}

// States: 0 starts the hold list, 1 waits for the pressure band, 2 lets it stabilise, 3 samples
// pulses, 4 ends as success and 5 as failure. A step returns a screen only when something shown
// has changed.
const UIScreen* PFlow_MeasureProc(int, uint16_t, uint64_t) {
  uint16_t bp = 0;
  const bool bpValid = ReadBP(&bp);
  switch (CTRLSeq_State()) {
    case 0:
      ENGINE_ClearTaskList();
      CTRLSeq_StartEngineList(&sTaskList_Hold80BP, kHeadSet, CBP);
      CTRLSeq_SetState(1);
      std::printf("UICTRL_PF_MeasureProc: Using task engine to charge/hold BP 80psi\n");
      Lines(1, "Obtaining and holding at 80psi.");
      return Monitor();
    case 1:
      // An invalid reading, or one outside 79.90 to 81.00 psi, restarts the 2 seconds, so the
      // pressure must stay in the band without a break.
      if (!bpValid || bp < kMonLow || bp > kMonHigh) CTRLSeq_SetTimerMS(0, 2000);
      if (CTRLSeq_TimerValMS(0) == 0) {
        CTRLSeq_SetState(2);
        const uint64_t ms = CTRLSeq_DWParam(0);
        CTRLSeq_SetTimerMS(0, ms);
        sHist.wTimerUpSeconds = CTRLSeq_TimerValSec(1);
        std::printf("UICTRL_PF_MeasureProc: Stabilizing BP 80psi for %lu.%03lu seconds\n", UL(ms / 1000),
                    UL(ms % 1000));
        Lines(1, "Stabilizing at 80psi.");
        SetTimerText(sHist.wTimerUpSeconds);
        return Monitor();
      }
      return ShowUpSeconds();
    case 2:
      if (CTRLSeq_TimerValMS(0) == 0) {
        ENGINE_ClearTaskList();
        // Emptied before the pulse list starts, so widths and start counts of an earlier run do
        // not mix with the new ones.
        PFLOW_ClearPulseHistory();
        CTRLSeq_StartEngineList(&sTaskList_PulsedFlow_80PSI, kHeadSet, CBP);
        CTRLSeq_SetState(3);
        // The measuring time starts here; charging and stabilising do not count towards the limit.
        CTRLSeq_SetTimerMS(1, 0);
        const uint64_t ms = CTRLSeq_DWParam(1);
        std::printf("UICTRL_PF_MeasureProc: Performing pulsed-flow measurement for %lu.%03lu seconds\n", UL(ms / 1000),
                    UL(ms % 1000));
        Lines(1, "Starting flow monitor.");
        sHist.wTimerUpSeconds = 0;
        return Monitor();
      }
      // Clock 0 is shown as a countdown, redrawn once per second.
      if (!CTRLSeq_TimerNewSec(0)) return nullptr;
      sHist.wTimerDownSeconds = CTRLSeq_TimerValSec(0);
      SetTimerText(sHist.wTimerDownSeconds);
      return Monitor();
    case 3: {
      const uint16_t listState = ENGINE_TaskListState();
      // Clock 1 stops at 7200000 ms, which equals the limit set at the start; a higher limit would
      // not be reached. The list is still loaded here and is cleared by the reset inside
      // CTRLSeq_Success on the next tick.
      if (CTRLSeq_TimerValMS(1) >= CTRLSeq_DWParam(1)) {
        CTRLSeq_SetState(4);
        return nullptr;
      }
      // The state was read before this clear, so both the choice of ending and the message use the
      // list's own final state.
      if (listState != ENG_TASKSTATE_ACTIVE) {
        ENGINE_ClearTaskList();
        CTRLSeq_SetState(listState == ENG_TASKSTATE_SUCCESS ? 4 : 5);
        char l2[APARM_VALUE_SIZE] = {};
        std::snprintf(l2, sizeof l2, "Termination state =  %u", listState);
        Lines(2, "Maintained Flow monitoring engine terminated.", l2);
        SetTimerText(sHist.wTimerUpSeconds);
        return Monitor();
      }
      uint64_t count = 0;
      // A dropped or unchanged count is no new pulse; the tick then only updates the elapsed time.
      if (PulseCycleCount(&count) && count > sHist.dwPrevTaskStartCount) return TakeSample(count);
      return ShowUpSeconds();
    }
    case 4:
      return CTRLSeq_Success(0);
    default:
      return CTRLSeq_Fail(0);
  }
}

// Goes through the sequence, so its timer slot and engine list are released before
// fnPFManualMeasureQuit picks the screen.
const UIScreen* fnPFlowMeasureQuit(JSONControls*) {
  std::printf(
      "fnPFlowMeasureQuit:  User quit during Pulsed Flow stuff.  Passing quit to the control sequence handler.\n");
  return CTRLSeq_Quit(0);
}

const UIScreen* fnPFManualMeasureQuit(uint64_t, uint64_t) {
  std::printf(
      "fnPFManualMeasureQuit:  User quit during Pulsed Flow stuff.  Called via Control Sequence handler. Going to "
      "main menu.\n");
  return UIScreen_Record("scr001MainMenu");
}

// ---- P2 impact test ----

uint16_t PFLOW_InitP2ImpactPulse(uint16_t ms) {
  // A new width starts with empty sums, so the results of the previous one must be in the table
  // before this call.
  sImpact.wPulseMS = ms;
  sImpact.dwPulseSumMS = 0;
  sImpact.wPulseCount = 0;
  const uint16_t status = PROC_EngineHw().SetPulseWidth(kP2, uint64_t{ms} * 1000);
  // Pulse length plus one second for the pressure to settle: 200 ms gives a cycle of 1200 ms.
  sImpact.dwPulseCycleTime = uint64_t{ms} + 1000;
  std::printf("PFLOW: Init P2 Impact Pulse (%u ms pulse, %lu ms rate)\n", ms, UL(sImpact.dwPulseCycleTime));
  return status;
}

void PFLOW_StartP2ImpactPulse() {
  PROC_EngineHw().Pulse(kP2);
  // Clock 0 reaches zero when the pulse and its settling time are over; state 4 of the test waits
  // for that.
  CTRLSeq_SetTimerMS(0, sImpact.dwPulseCycleTime);
  std::printf("PFLOW: Pulse P2\n");
}

void PFLOW_UpdateTableEntry() {
  // Guards the table's end and the divisions by the pulse count below.
  if (sImpact.iEntryIdx >= PFLOW_IMPACT_ENTRIES || sImpact.wPulseCount == 0) {
    std::printf("PFLOW: UpdateTableEntry error idx %d, pulse count %u!\n", sImpact.iEntryIdx, sImpact.wPulseCount);
    return;
  }
  // Without a rise the unsigned difference would wrap to a huge value, so the width gets no row.
  if (sImpact.wBPEnd <= sImpact.wBPStart) {
    std::printf("PFLOW: UpdateTableEntry error BP start %u, end %u!\n", sImpact.wBPStart, sImpact.wBPEnd);
    return;
  }
  const unsigned delta = sImpact.wBPEnd - sImpact.wBPStart;
  PFLOW_IMPACT& e = sImpact.sP2Impact[sImpact.iEntryIdx];
  e.wPulseMS = static_cast<uint16_t>(sImpact.dwPulseSumMS / sImpact.wPulseCount);
  e.wDeltaBP = static_cast<uint16_t>((delta + 5) / sImpact.wPulseCount);
  std::printf(
      "PFLOW: UpdateTableEntry[%d]: BP start %u, end %u (total-delta %u, delta-per-pulse %u).  %u pulses %lu total ms "
      "(%u ave ms)\n",
      sImpact.iEntryIdx, sImpact.wBPStart, sImpact.wBPEnd, delta, e.wDeltaBP, sImpact.wPulseCount,
      UL(sImpact.dwPulseSumMS), e.wPulseMS);
  // Only a stored row moves the index, so rows have no gaps, but a row number does not tell the
  // width; wPulseMS does.
  ++sImpact.iEntryIdx;
}

int PFLOW_ImpactEntryCount() { return sImpact.iEntryIdx; }
PFLOW_IMPACT PFLOW_ImpactEntry(int i) {
  return i >= 0 && i < PFLOW_IMPACT_ENTRIES ? sImpact.sP2Impact[i] : PFLOW_IMPACT{0, 0};
}
uint16_t PFLOW_ImpactPulseMS() { return sImpact.wPulseMS; }

namespace {

// The next width, or the end of the test: the last step is 980 ms (the valve takes at most
// 995 ms), and a width the valve refused is never measured.
void NextImpactStep() {
  // After 960 comes 980, the last width; from there 1000 is over the limit and the test goes on to
  // its report.
  const unsigned next = sImpact.wPulseMS + kImpStepMS;
  if (sImpact.iEntryIdx >= PFLOW_IMPACT_ENTRIES || next > kImpLastMS) {
    CTRLSeq_SetState(5);
    return;
  }
  if (const uint16_t st = PFLOW_InitP2ImpactPulse(static_cast<uint16_t>(next)); st != 0) {
    std::printf("PFLOW: P2 refused a %u ms pulse (status 0x%04X), ending the test.\n", next, st);
    CTRLSeq_SetState(5);
    return;
  }
  CTRLSeq_SetState(2);
}

}  // namespace

const UIScreen* fnPFlowTestStart(JSONControls*) {
  std::printf("fnPFlowTestStart: Closing all valves starting the timer proc.\n");
  std::printf(" (Opening valve CBP)\n");
  PROC_CloseValves(kAllValves);
  PROC_OpenValves(CBP);
  CTRLSEQ_DEF def;
  def.pszTitleSection = "PulseFlow diagnostic kludge ops";
  def.pfnStep = PF_P2ImpactProc;
  def.pfnQuit = PFlow_TestQuitDone;
  if (!CTRLSeq_StartByStruct(100, 0, &def)) {
    OpLog_Log(OPLOG_ERROR, "MQTTUI", "No UI timer slot for the pulsed-flow impact test.");
    return nullptr;
  }
  CTRLSeq_SetState(0);
  return UIScreen_Record("scrPFlowTest");
}

// States: 0 starts the hold list, 1 waits for the band, 2 vents, 3 takes the starting pressure, 4
// pulses and counts, 5 prints the table and 6 idles until the user quits. States 2 to 4 repeat for
// each width.
const UIScreen* PF_P2ImpactProc(int, uint16_t, uint64_t) {
  uint16_t bp = 0;
  const bool bpValid = ReadBP(&bp);
  switch (CTRLSeq_State()) {
    case 0:
      ENGINE_ClearTaskList();
      CTRLSeq_StartEngineList(&sTaskList_Hold80BP, kHeadSet, CBP);
      CTRLSeq_SetState(1);
      std::printf("UICTRL_PF_P2ImpactProc: Using task engine to charge/hold BP 80psi\n");
      break;
    case 1:
      // An invalid reading or one outside 79.50 to 81.50 psi sets the wait back to 5 seconds.
      if (!bpValid || bp < kImpLow || bp > kImpHigh) CTRLSeq_SetTimerMS(0, 5000);
      if (CTRLSeq_TimerValMS(0) == 0) {
        ENGINE_ClearTaskList();
        // A correction of the hold list may have left a charge or vent valve open.
        PROC_CloseValves(kHeadSet & ~CBP);
        // Cleared only now, so the results of the previous test can be read until this one begins
        // to measure.
        sImpact = ImpactTest{};
        if (const uint16_t st = PFLOW_InitP2ImpactPulse(kImpFirstMS); st != 0) {
          std::printf("PFLOW: P2 refused a %u ms pulse (status 0x%04X), ending the test.\n", kImpFirstMS, st);
          CTRLSeq_SetState(5);
          break;
        }
        CTRLSeq_SetState(2);
      }
      break;
    case 2:
      if (!bpValid) {
        PROC_CloseValves(E8);  // never vent blind
        break;
      }
      // Each width starts from 78.00 psi or below, which leaves room for the rise up to 82.00.
      if (bp <= kImpVentTo) {
        PROC_CloseValves(E8);
        CTRLSeq_SetState(3);
        // Three seconds for the pressure to settle before state 3 takes it as the start value.
        CTRLSeq_SetTimerMS(0, 3000);
      } else {
        PROC_OpenValves(E8);
      }
      break;
    case 3:
      // The clock stays at zero, so an invalid reading only delays the start value to a later
      // tick.
      if (CTRLSeq_TimerValMS(0) == 0 && bpValid) {
        sImpact.wBPStart = bp;
        PFLOW_StartP2ImpactPulse();
        CTRLSeq_SetState(4);
      }
      break;
    case 4:
      // A pulse is counted once its cycle is over and the pressure reads valid; until then the
      // state just waits.
      if (CTRLSeq_TimerValMS(0) != 0 || !bpValid) break;
      ++sImpact.wPulseCount;
      sImpact.dwPulseSumMS += sImpact.wPulseMS;
      // A width is finished at 82.00 psi or after 20 pulses, so one that hardly raises the
      // pressure ends too.
      if (bp >= kImpStepMax || sImpact.wPulseCount >= kImpMaxPulses) {
        std::printf("BP100 %u, pulseCount %u.  Max reached.\n", bp, sImpact.wPulseCount);
        sImpact.wBPEnd = bp;
        // Must come before NextImpactStep, which sets the pulse sum and count back to zero for the
        // next width.
        PFLOW_UpdateTableEntry();
        NextImpactStep();
      } else {
        PFLOW_StartP2ImpactPulse();
      }
      break;
    case 5:
      std::printf("PFLOW_P2ImpactProc:  %d table entries:\n", sImpact.iEntryIdx);
      for (int i = 0; i < sImpact.iEntryIdx; ++i)
        std::printf(" [%d]: PulseMS = %u, DeltaBP = %u\n", i, sImpact.sP2Impact[i].wPulseMS,
                    sImpact.sP2Impact[i].wDeltaBP);
      // State 6 does nothing, so the table is printed once.
      CTRLSeq_SetState(6);
      break;
    default:
      break;
  }
  return nullptr;
}

namespace {
const UIScreen* TestQuitText() {
  std::printf("UICTRL_PFlowQuit:  User quit during Pulsed Flow stuff.  Going to main menu.\n");
  return UIScreen_Record("scr001MainMenu");
}
}  // namespace

// The button hands over to the sequence, whose quit callback says it once.
const UIScreen* fnPFlowTestQuit(JSONControls*) {
  // If another sequence or none is running, quitting here would end the wrong one, so only the
  // message and the main menu follow.
  if (!CTRLSeq_Running(PF_P2ImpactProc)) return TestQuitText();
  return CTRLSeq_Quit(0);
}

const UIScreen* PFlow_TestQuitDone(uint64_t, uint64_t) { return TestQuitText(); }

// Clears the data only; a running sequence is not stopped here.
void PFLOW_ResetForSession() {
  sHist = PulseHistory{};
  sImpact = ImpactTest{};
}

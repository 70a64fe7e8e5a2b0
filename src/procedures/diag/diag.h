// Diagnostics tools on the task engine: the maintained-flow monitor, the P2 impact test and
// the engine test screen.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/json_parse.h"
#include "ui/screens.h"

// ---- Pulsed flow ----
inline constexpr int PFLOW_HISTORY_SIZE = 32;
inline constexpr int PFLOW_IMPACT_ENTRIES = 40;
inline constexpr uint16_t PFLOW_MONITOR_WINDOW_MS = 30000;

struct PFLOW_IMPACT {
  uint16_t wPulseMS;
  uint16_t wDeltaBP;  // BP rise per pulse, hundredths of a psi
};

uint16_t PFLOW_CalcFlow(uint16_t ms);
uint16_t PFLOW_AveragePulseTimeMSFromHistory(uint16_t windowMs);
void PFLOW_AddPulseTimeMSToHistory(uint16_t ms);
void PFLOW_ClearPulseHistory();
// 0 when P2 took the width; a refused width is returned as the library's status.
uint16_t PFLOW_InitP2ImpactPulse(uint16_t ms);
void PFLOW_StartP2ImpactPulse();
void PFLOW_UpdateTableEntry();
int PFlow_StartMeasurementProc();

const UIScreen* PFlow_MeasureProc(int slot, uint16_t elapsedMs, uint64_t userValue);
const UIScreen* PF_P2ImpactProc(int slot, uint16_t elapsedMs, uint64_t userValue);

const UIScreen* fnPFManualMonitorStart(JSONControls* parsed);
const UIScreen* fnPFlowMeasureQuit(JSONControls* parsed);
const UIScreen* fnPFManualMeasureQuit(uint64_t argument, uint64_t reserved);
const UIScreen* fnPFlowTestStart(JSONControls* parsed);
// The impact test's Quit button; the sequence's quit callback is PFlow_TestQuitDone.
const UIScreen* fnPFlowTestQuit(JSONControls* parsed);
const UIScreen* PFlow_TestQuitDone(uint64_t argument, uint64_t reserved);

// What the monitor and the impact test hold (tests and service read-outs).
uint16_t PFLOW_HistoryCount();
uint16_t PFLOW_HistoryIdx();
uint16_t PFLOW_HistoryEntry(int slot);
uint16_t PFLOW_AvgPulseMS();
const char* PFLOW_DebugText();
int PFLOW_ImpactEntryCount();
PFLOW_IMPACT PFLOW_ImpactEntry(int i);
uint16_t PFLOW_ImpactPulseMS();
// Empty history and impact table (session start).
void PFLOW_ResetForSession();

// ---- Engine test ----
const UIScreen* UICTRL_EngTestPrep(JSONControls* parsed);
const UIScreen* UICTRL_EngTestCharge90(JSONControls* parsed);
const UIScreen* UICTRL_EngTestHold80(JSONControls* parsed);
const UIScreen* UICTRL_EngTestHold20(JSONControls* parsed);
const UIScreen* UICTRL_ResetEngine(JSONControls* parsed);
const UIScreen* UICTRL_EngTestExit(JSONControls* parsed);
const UIScreen* UICTRL_EngTestTimer(int slot, uint16_t elapsedMs, uint64_t userValue);
int UICTRL_EngTestTimerIdx();
uint16_t UICTRL_EngTestState();

// Session start: no sequence, no engine test, empty history.
void DIAG_Init();
// Binds the diagnostics' UI functions.
void DIAG_BindFunctions();

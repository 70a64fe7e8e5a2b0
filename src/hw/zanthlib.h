// The hardware library: PLD device and ADC scan, conversion through the calibration records,
// calibration runs, valves and LEDs. Derived values are written by the scan thread (and the
// simulator link) and read lock-free by every other thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "hw/hw_records.h"
#include "hw/pld_device.h"

// ---- Start-up and shutdown ----
// Opens /dev/PLD (simulation when it is missing or forced), starts the scan thread. 0, or
// 0xF001 when the thread could not be created.
uint16_t ZANTHLIB_Init(uint16_t debugLevel, uint8_t forceSim);

// The same with an injected device (nullptr = none) and, for tests, without the scan thread
// (then ZANTHLIB_ScanPass drives it) and with a shorter device-lock limit.
struct ZANTHLIB_Options {
  std::shared_ptr<PldDevice> device;
  bool openBoardDevice = false;  // ignore `device` and open /dev/PLD
  bool forceSim = false;
  bool startScanThread = true;
  uint16_t debugLevel = 0;
  uint32_t lockTimeoutMs = 500;
};
uint16_t ZANTHLIB_InitWith(const ZANTHLIB_Options& options);

// Stops and joins the scan thread. The device stays open for late callers (the process
// ends soon after); a new initialisation replaces it.
void ZANTHLIB_Shutdown();

// One scan pass at the monotonic time now. Returns the milliseconds the thread would sleep.
uint32_t ZANTHLIB_ScanPass();
// Advances the simulated valve pulses by a pass period (ms); the scan pass calls it.
void ZANTHLIB_AdvanceSimPulses(uint32_t periodMs);

// Supervisor helpers for block 1: with a loaded file the record comes from it, else the
// defaults are built and saved. Returns the status of that save (0 when none was needed).
uint16_t ZANTHLIB_PrepareLibConfig(bool loaded);

// ---- Status, lookups, statistics ----
const char* ZANTHLIB_StatusText(uint16_t code, int longText);
uint64_t ZANTHLIB_ADCNumToBit(uint16_t adc);
uint16_t ZANTHLIB_ADCBitToNum(uint64_t bit);
uint64_t ZANTHLIB_ThreadLoopRateUSec();
// The same period in nanoseconds (the service report shows it in microseconds).
uint64_t ZANTHLIB_ThreadLoopPeriodNs();

inline constexpr int ZANTHLIB_NUM_STATS = 9;
struct ZANTHLIB_Stats {
  uint64_t dwScanPasses;
  uint64_t dwGoodReads;
  uint64_t dwFailedReads;
  uint64_t dwRegReads;
  uint64_t dwRegWrites;
  uint64_t dwSpare1;
  uint64_t dwFlowRxBytes;
  uint64_t dwFlowRxValues;
  uint64_t dwSpare2;
};
void ZANTHLIB_GetStats(ZANTHLIB_Stats* pStats);
void ZANTHLIB_ClearStats();

uint16_t ZANTHLIB_GetMiscCtrlReg();
uint16_t ZANTHLIB_GetMiscStatusReg();
uint16_t ZANTHLIB_GetFrontPanelSwitchState();
uint16_t ZANTHLIB_GetPLDInfo();
uint16_t ZANTHLIB_SetPLDDRVDebugLevel(uint16_t level);
// Device status word of the last runtime record.
uint16_t ZANTHLIB_GetPLDStatus();
// Copy of the last runtime record (PLD_RUNTIME_SIZE bytes).
void ZANTHLIB_GetRunTime(uint8_t* pOut);
bool ZANTHLIB_DevicePresent();

uint64_t ZANTHLIB_GetCalibrationUTC();
uint64_t ZANTHLIB_GetTransducerCalUTC(uint16_t adc);
uint64_t ZANTHLIB_GetFlowMeterCalUTC();
uint64_t ZANTHLIB_GetDailyTestUTC();
// Records now as the daily-test time and keeps it in block 1 of the file.
uint64_t ZANTHLIB_SetDailyTestUTC();
uint64_t ZANTHLIB_GetDailyTestValidTimer();
uint64_t ZANTHLIB_GetUpTime();
uint64_t ZANTHLIB_GetOldestCalUTC();
uint64_t ZANTHLIB_CalcSystemCalUTC(const LibConfig& cfg);

// ---- Simulator link ----
inline constexpr size_t ZANTHLIB_SIMCMD_SIZE = 368;
uint8_t ZANTHLIB_SimEnabled();
uint8_t ZANTHLIB_SimDataValid();
void ZANTHLIB_UpdateSimData(const uint8_t* pRecord, uint16_t flowRaw);
void ZANTHLIB_InvalidateSimData();
void ZANTHLIB_GetSimCmdData(uint8_t* pOut);
// Simulated open set alone.
uint64_t ZANTHLIB_SimOpenSet();

// ---- Conversion and accessors ----
uint16_t ZANTHLIB_CountsToMV(uint16_t count);
struct NormResult {
  uint16_t wStatus;
  uint16_t wMV;
  uint16_t wValue;
};
NormResult ZANTHLIB_Normalize(uint16_t raw, const CalPoint* pts, uint16_t n, uint16_t defStatus);

uint16_t TRANSDUCER_RawCount(uint16_t adc);
uint16_t TRANSDUCER_Voltage(uint16_t adc);
uint16_t TRANSDUCER_Pressure(uint16_t adc, uint16_t* pStatus);
int64_t TRANSDUCER_ChangeRate(uint16_t adc, uint16_t* pStatus);
uint16_t FLOWMETER_RawCount();
uint16_t FLOWMETER_Voltage();
uint16_t FLOWMETER_Rate(uint16_t* pStatus);
void FLOWMETER_SetPulsedRate(uint16_t rate);
bool FLOWMETER_PulseMode();
uint16_t BATTERY_RawCount();
uint16_t BATTERY_VoltageMV(uint16_t* pStatus, uint8_t* pACPresent, uint8_t* pDCPresent);
void TRANSDUCER_GetCfg(uint16_t adc, TransducerCal* pOut);
void FLOWMETER_GetCfg(FlowMeterCal* pOut);
void BATTERY_GetCfg(BatteryCal* pOut);
void MF_GetCfg(MaintFlowCal* pOut);
void CHOKE_GetCfg(ChokeCal* pOut);
// Copy of the whole active configuration.
void ZANTHLIB_GetConfig(LibConfig* pOut);

// ---- Configuration ----
uint16_t ZANTHLIB_SetConfig(const LibConfig* pConfig);
uint16_t ZANTHLIB_SavePendingConfigChanges();
uint16_t ZANTHLIB_RevertPendingConfigChanges();
uint16_t TRANSDUCER_CalEntryValidate(uint16_t adc, TransducerCal* pRec, bool stamp);
uint16_t FLOWMETER_CalEntryValidate(FlowMeterCal* pRec, bool stamp);

// ---- Calibration runs ----
uint16_t TRANSDUCER_InitCalibration(uint16_t adc);
uint16_t TRANSDUCER_SetCalPoint(uint16_t adc, uint16_t point, uint16_t raw, uint16_t value, uint16_t mV);
uint16_t TRANSDUCER_FinalizeCalibration(uint16_t adc);
uint16_t FLOWMETER_InitCalibration();
uint16_t FLOWMETER_SetValidRange(uint16_t min, uint16_t max);
uint16_t FLOWMETER_SetCalPoint(uint16_t point, uint16_t raw, uint16_t value);
uint16_t FLOWMETER_FinalizeCalibration();
uint16_t FLOWMETER_ResetCalToDefault_DiagnosticUseOnly();
uint16_t CHOKE_InitializeCalibration(int valve);
uint16_t CHOKE_SetCalPoint(int valve, uint16_t timeMs);
uint16_t CHOKE_FinalizeCalibration(int valve);
struct ChokeWindow {
  uint16_t wMin;  // both ends excluded
  uint16_t wMax;
};
extern const ChokeWindow sChokeWindows[CHOKE_COUNT];
void MF_ClearMaintFlowConfig();
void MF_SetPulseInterval(uint16_t i, uint64_t value);
void MF_SetFlowValueStdz(uint16_t i, uint64_t value);
void MF_UpdateMaintFlowAverages();
uint16_t MF_FinalizeCalibration();

// ---- Valves ----
uint64_t ZANTHLIB_ValveNumToBit(uint16_t num);
uint16_t ZANTHLIB_ValveNumToPLDIdx(uint16_t num);
uint64_t ZANTHLIB_ValvePLDIdxToBit(uint16_t idx);

uint16_t VALVECTRL_Open(uint16_t num);
uint16_t VALVECTRL_Close(uint16_t num);
uint16_t VALVECTRL_Pulse(uint16_t num);
uint64_t VALVECTRL_OpenMulti(uint64_t set);
uint64_t VALVECTRL_CloseMulti(uint64_t set);
uint64_t VALVECTRL_SetMulti(uint64_t set);
uint64_t VALVECTRL_PulseMulti(uint64_t set);
uint16_t VALVECTRL_SetPulseWidth(uint16_t num, uint32_t usec);
uint16_t VALVECTRL_ValveState(uint16_t num);
uint64_t VALVECTRL_ValveStateMulti();

// ---- LEDs ----
inline constexpr uint32_t LEDCTRL_KEEP_WIDTH = 0xFFFFFFFF;
uint16_t LEDCTRL_Set(uint16_t led, uint16_t mode, uint32_t pulseWidth);
uint16_t LEDCTRL_CurrentMode(uint16_t led);
uint64_t LEDCtrlCurrentPulseWidth(uint16_t led);
void LEDCTRL_SetManualControlState(uint8_t flag);
uint8_t LEDCTRL_IsInManualControlState();

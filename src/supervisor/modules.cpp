/*
 * Joins the subsystems through small adapter objects and hook functions, so that the engine, the
 * telemetry and the diagnostic dump reach the hardware library without calling it directly.
 * EarlyInit installs the adapters before the supervisor starts a thread; the parameter adapter
 * stays without a target until CreateSharedParamList attaches the list. The remaining functions
 * are the supervisor's steps in order: library configuration, library start, service registration
 * and, at the end, a shutdown that closes the valves before the library stops.
 */
#include "supervisor/modules.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/clock.h"
#include "engine/engine.h"
#include "engine/engine_hw.h"
#include "hw/hw_records.h"
#include "hw/udpsim.h"
#include "hw/zanthlib.h"
#include "oplog/oplog.h"
#include "peripherals/diagdump.h"
#include "peripherals/gps.h"
#include "peripherals/iio.h"
#include "platform/platform.h"
#include "procedures/procedures.h"
#include "procedures/sct/sct.h"
#include "supervisor/supervisor.h"
#include "telemetry/ccp_link.h"
#include "telemetry/ccp_svc.h"
#include "telemetry/hw_access.h"
#include "telemetry/mqttrt.h"
#include "ui/aparm.h"
#include "ui/mqttui.h"
#include "ui/uifunc.h"

namespace {

// The engine moves valves and reads pressures through the hardware library.
class EngineHwLib final : public EngineHw {
 public:
  uint64_t OpenMulti(uint64_t valves) override { return VALVECTRL_OpenMulti(valves); }
  uint64_t CloseMulti(uint64_t valves) override { return VALVECTRL_CloseMulti(valves); }
  uint16_t SetPulseWidth(uint16_t valve, uint64_t usec) override {
    // Widths beyond the library's 32 bits are passed as its largest value, which it refuses.
    return VALVECTRL_SetPulseWidth(valve, static_cast<uint32_t>(std::min<uint64_t>(usec, UINT32_MAX)));
  }
  uint16_t Pulse(uint16_t valve) override { return VALVECTRL_Pulse(valve); }
  uint16_t Pressure(uint16_t adc, uint16_t* pStatus) override { return TRANSDUCER_Pressure(adc, pStatus); }
  uint16_t FlowRate(uint16_t* pStatus) override { return FLOWMETER_Rate(pStatus); }
};

// The engine's eight status parameters go into the shared parameter list.
class EngineParamsToList final : public EngineParamSink {
 public:
  // A value that arrives before Attach, or after the list allocation failed, is dropped without a
  // report to the engine.
  void SetText(const char* name, const char* value) override {
    if (list_) APARM_CreateString(list_, name, value);
  }
  void SetNumber(const char* name, uint32_t value) override {
    if (list_) APARM_CreateUInt(list_, name, value, 0);
  }
  // A plain pointer store without a lock: the supervisor attaches the list before it starts the
  // engine thread.
  void Attach(APARM* list) { list_ = list; }

 private:
  APARM* list_ = nullptr;
};

// One diagnostic-dump sample from the hardware library's lock-free values.
class DiagDumpHwLib final : public DiagDumpHardware {
 public:
  // Fills the whole sample from separate library calls, so its values are read one after another
  // and not at a single instant.
  void Read(DiagDumpSample& out) override {
    uint64_t valves = VALVECTRL_ValveStateMulti();
    // Bit 31 of the returned set marks a failed query, so it must be tested before the other bits
    // are taken as valve states.
    out.bValvesValid = (valves & (1ull << 31)) == 0;
    out.dwValves = out.bValvesValid ? valves : 0;
    for (uint16_t adc = 0; adc < 8; ++adc) {
      uint16_t status = 0;
      uint16_t value = TRANSDUCER_Pressure(adc, &status);
      // An error code takes the place of the value: status 0xF001 is stored as 0xF001, while a
      // status below 0xF000 keeps the measured pressure. A reader of the sample must therefore
      // treat values from 0xF000 up as codes.
      out.wPressure[adc] = status >= 0xF000 ? status : value;
      out.wRaw[adc] = TRANSDUCER_RawCount(adc);
    }
    uint16_t flowStatus = 0;
    uint16_t flow = FLOWMETER_Rate(&flowStatus);
    out.wFlow = flowStatus >= 0xF000 ? flowStatus : flow;
    uint16_t batStatus = 0;
    // The same call fills the two supply flags of the sample, whether or not the voltage is then
    // replaced by an error code.
    uint16_t mv = BATTERY_VoltageMV(&batStatus, &out.bAC, &out.bDC);
    out.wBatteryMV = batStatus >= 0xF000 ? batStatus : mv;
    out.wRawFlow = FLOWMETER_RawCount();
    out.wRawBattery = BATTERY_RawCount();
  }
};


// The real-time record and the service commands read and move the hardware through here.
class TelemetryHwLib final : public telemetry::HwAccess {
 public:
  uint16_t TransducerRawCount(uint16_t adc) override { return TRANSDUCER_RawCount(adc); }
  uint16_t TransducerVoltage(uint16_t adc) override { return TRANSDUCER_Voltage(adc); }
  uint16_t TransducerPressure(uint16_t adc, uint16_t* pStatus) override { return TRANSDUCER_Pressure(adc, pStatus); }
  int64_t TransducerChangeRate(uint16_t adc, uint16_t* pStatus) override { return TRANSDUCER_ChangeRate(adc, pStatus); }
  uint16_t FlowRawCount() override { return FLOWMETER_RawCount(); }
  uint16_t FlowVoltage() override { return FLOWMETER_Voltage(); }
  uint16_t FlowRate(uint16_t* pStatus) override { return FLOWMETER_Rate(pStatus); }
  bool FlowPulseMode() override { return FLOWMETER_PulseMode(); }
  uint16_t BatteryRawCount() override { return BATTERY_RawCount(); }
  uint16_t BatteryVoltageMV(uint16_t* pStatus, uint8_t* pAC, uint8_t* pDC) override {
    return BATTERY_VoltageMV(pStatus, pAC, pDC);
  }
  // The result tells only whether there was a record to fill; the library call's own outcome is
  // not passed on.
  bool TransducerGetCfg(uint16_t adc, telemetry::CalRecord* out) override {
    TransducerCal cal;
    TRANSDUCER_GetCfg(adc, &cal);
    return Copy(cal, out);
  }
  bool FlowGetCfg(telemetry::CalRecord* out) override {
    FlowMeterCal cal;
    FLOWMETER_GetCfg(&cal);
    return Copy(cal, out);
  }
  bool BatteryGetCfg(telemetry::CalRecord* out) override {
    BatteryCal cal;
    BATTERY_GetCfg(&cal);
    return Copy(cal, out);
  }
  uint16_t FlowResetCalToDefault() override { return FLOWMETER_ResetCalToDefault_DiagnosticUseOnly(); }
  uint32_t GetPLDInfo() override { return ZANTHLIB_GetPLDInfo(); }
  uint16_t SetPLDDRVDebugLevel(uint16_t level) override { return ZANTHLIB_SetPLDDRVDebugLevel(level); }
  uint16_t GetMiscCtrlReg() override { return ZANTHLIB_GetMiscCtrlReg(); }
  uint16_t GetMiscStatusReg() override { return ZANTHLIB_GetMiscStatusReg(); }
  uint16_t GetFrontPanelSwitchState() override { return ZANTHLIB_GetFrontPanelSwitchState(); }
  // The report labels the loop rate in microseconds.
  uint64_t ThreadLoopRateUSec() override { return ZANTHLIB_ThreadLoopPeriodNs() / 1000; }
  // Renames the library's counters for the report: its register reads and writes appear there as
  // ioctl reads and writes, and its failed reads as bad reads.
  void GetStats(telemetry::LibStats* out) override {
    ZANTHLIB_Stats st{};
    ZANTHLIB_GetStats(&st);
    if (!out) return;
    out->qwPasses = st.dwScanPasses;
    out->qwGoodReads = st.dwGoodReads;
    out->qwBadReads = st.dwFailedReads;
    out->qwIoctlReads = st.dwRegReads;
    out->qwIoctlWrites = st.dwRegWrites;
    out->qwSpare1 = st.dwSpare1;
    out->qwFlowRcvBytes = st.dwFlowRxBytes;
    out->qwFlowRcvVals = st.dwFlowRxValues;
    out->qwSpare2 = st.dwSpare2;
  }
  void ClearStats() override { ZANTHLIB_ClearStats(); }
  uint64_t GetCalibrationUTC() override { return ZANTHLIB_GetCalibrationUTC(); }
  uint64_t GetTransducerCalUTC(uint16_t adc) override { return ZANTHLIB_GetTransducerCalUTC(adc); }
  uint64_t GetFlowMeterCalUTC() override { return ZANTHLIB_GetFlowMeterCalUTC(); }
  uint64_t GetOldestCalUTC() override { return ZANTHLIB_GetOldestCalUTC(); }
  uint64_t GetDailyTestValidTimer() override { return ZANTHLIB_GetDailyTestValidTimer(); }
  uint64_t GetUpTime() override { return ZANTHLIB_GetUpTime(); }
  uint16_t ValveOpen(uint16_t num) override { return VALVECTRL_Open(num); }
  uint16_t ValveClose(uint16_t num) override { return VALVECTRL_Close(num); }
  uint16_t ValvePulse(uint16_t num) override { return VALVECTRL_Pulse(num); }
  uint64_t ValveOpenMulti(uint64_t set) override { return VALVECTRL_OpenMulti(set); }
  uint64_t ValveCloseMulti(uint64_t set) override { return VALVECTRL_CloseMulti(set); }
  uint64_t ValvePulseMulti(uint64_t set) override { return VALVECTRL_PulseMulti(set); }
  // The limit replaces a plain narrowing, which would wrap: 5,000,000,000 would become 705,032,704
  // and look like a usable width, whereas limited it becomes 4,294,967,295.
  uint16_t ValveSetPulseWidth(uint16_t num, uint64_t usec) override {
    return VALVECTRL_SetPulseWidth(num, static_cast<uint32_t>(std::min<uint64_t>(usec, UINT32_MAX)));
  }
  uint16_t ValveState(uint16_t num) override { return VALVECTRL_ValveState(num); }
  uint64_t ValveStateMulti() override { return VALVECTRL_ValveStateMulti(); }
  uint16_t LedSet(uint16_t led, uint16_t mode, uint32_t usec) override { return LEDCTRL_Set(led, mode, usec); }
  uint8_t LedCurrentMode(uint16_t led) override { return static_cast<uint8_t>(LEDCTRL_CurrentMode(led)); }
  // Widths above 32 bits are reported as the largest 32-bit value instead of their low bits.
  uint32_t LedCurrentPulseWidth(uint16_t led) override {
    return static_cast<uint32_t>(std::min<uint64_t>(LEDCtrlCurrentPulseWidth(led), UINT32_MAX));
  }
  void LedSetManualControlState(bool manual) override { LEDCTRL_SetManualControlState(manual ? 1 : 0); }
  bool LedIsInManualControlState() override { return LEDCTRL_IsInManualControlState() != 0; }
  const char* StatusText(uint16_t code, bool longText) override { return ZANTHLIB_StatusText(code, longText ? 1 : 0); }

 private:
  // A template because the calibration types differ in their number of points N; one body serves
  // them through their common base.
  template <size_t N>
  static bool Copy(const AnalogCal<N>& cal, telemetry::CalRecord* out) {
    if (!out) return false;
    *out = telemetry::CalRecord{};
    out->CalUTC = cal.CalUTC;
    out->CountsMin = cal.CountsMin;
    out->CountsMax = cal.CountsMax;
    out->CalState = cal.CalState;
    out->NumCalPoints = cal.NumCalPoints;
    // Stops at the smaller of N and the 12 points copied at most. With fewer points than that, the
    // rest keep the values the fresh record was given above. NumCalPoints is copied as it stands
    // and does not steer this loop.
    for (size_t i = 0; i < N && i < 12; ++i) {
      out->Points[i].RawValue = cal.CalPt[i].RawValue;
      out->Points[i].RawMV = cal.CalPt[i].RawMV;
      out->Points[i].CalValue = cal.CalPt[i].CalValue;
    }
    return true;
  }
};

// These objects are handed out by address in EarlyInit, so they have static storage and outlast
// the threads that use them.
EngineHwLib sEngineHw;
TelemetryHwLib sTelemetryHw;
EngineParamsToList sEngineParams;
DiagDumpHwLib sDiagDumpHw;

uint64_t UiValveStates() {
  uint64_t valves = VALVECTRL_ValveStateMulti();
  return (valves & (1ull << 31)) ? 0 : valves;  // a failed query never shows open valves
}

// Limits both times to 16 bits before the call: 70000 ms becomes 65535, where a bare cast would
// give 4464. The hook's type wants a status, and this one reports 0 whatever the values were.
uint16_t UiDiagDumpSetMode(uint16_t mode, uint32_t rateMs, uint32_t noChangeMs) {
  DiagDump_SetMode(mode, static_cast<uint16_t>(std::min<uint32_t>(rateMs, UINT16_MAX)),
                   static_cast<uint16_t>(std::min<uint32_t>(noChangeMs, UINT16_MAX)));
  return 0;
}

}  // namespace

namespace modules {

// The supervisor stores the result in its thread table; a nullptr there makes start_thread refuse
// the index with EINVAL.
ThreadFunction ThreadFunctionFor(uint16_t index) {
  switch (index) {
    case THR_OPLOG: return OpLog_HandlerThread;
    case THR_CCP: return CCP_HandlerThread;
    case THR_MQTTRT: return MQTTRT_HandlerThread;
    case THR_MQTTUI: return MQTTUI_HandlerThread;
    case THR_DIAGDUMP: return DiagDump_HandlerThread;
    case THR_UDPSIM: return UDPSIM_HandlerThread;
    case THR_GPS: return GPS_HandlerThread;
    case THR_IIO: return IIO_HandlerThread;
    case THR_ENGINE: return ENGINE_HandlerThread;
    default: return nullptr;
  }
}

// The record is printed after the preparation, so the text shows what the library will be given.
// Defaults built for a bad file are not printed.
uint16_t PrepareLibConfig(bool loaded) {
  uint16_t status = ZANTHLIB_PrepareLibConfig(loaded);
  if (loaded) ZANTHCFG_PrintLibConfig(&sLibConfig);
  return status;
}

// Runs after the configuration is loaded and before the log thread, the first in the table, is
// created. The hooks and adapters can therefore be set without locking.
void EarlyInit() {
  UDPSIM_Settings sim;
  // The simulator port comes from the environment, with the built-in port handed over as the
  // fallback.
  sim.wPort = platform::EnvPort("ZANTH_SIM_PORT", UDPSIM_DEFAULT_PORT);
  UDPSIM_Configure(sim);
  ENGINE_Init();
  telemetry::HW_Install(&sTelemetryHw);
  ENGINE_SetHw(&sEngineHw);
  ENGINE_SetParamSink(&sEngineParams);
  DiagDump_SetHardware(&sDiagDumpHw);
  UICTRL_Hooks hooks;
  hooks.pfnValveStates = UiValveStates;
  hooks.pfnDiagDumpSetMode = UiDiagDumpSetMode;
  UICTRL_SetHooks(hooks);
  // The guided procedures bind their UI functions before the operator session starts.
  PROC_Init();
  // A step that stops engine work waits in engine time, which follows the time scale.
  SCT_SetEngineWaitHook([](uint32_t ms) { zclock::SleepFor(std::chrono::milliseconds(ms)); });

  // The real-time publisher logs in to the broker exactly as the operator interface does.
  MQTTUI_BrokerCredentials cred;
  // When the credentials can't be read, the publisher's security settings are left as they were
  // and the start-up goes on.
  if (MQTTUI_ReadBrokerCredentials(cred)) {
    mqtt::Security security;
    security.strUser = cred.user;
    security.strPassword = cred.password;
    security.strCaFile = cred.caFile;
    security.strCertFile = cred.certFile;
    security.strKeyFile = cred.keyFile;
    // The CA file alone decides on TLS: a certificate or key file named without it does not switch
    // TLS on.
    security.bTls = !cred.caFile.empty();
    mqttrt::SetSecurity(security);
    std::fill(security.strPassword.begin(), security.strPassword.end(), '\0');
  }
}

uint16_t LibInit(uint16_t debugLevel, bool simEnabled) {
  return ZANTHLIB_Init(debugLevel, simEnabled ? 1 : 0);
}

uint16_t LibSetConfig() { return ZANTHLIB_SetConfig(&sLibConfig); }

// The supervisor runs this as its hook ahead of the log thread's stop request, so the lines
// written here can still reach the log. The close must come before ZANTHLIB_Shutdown, since it
// goes through that library.
void LibShutdown() {
  // Every thread has stopped, the engine's work included: nothing may leave the test head
  // pressurised behind a stopped controller.
  const uint64_t state = VALVECTRL_ValveStateMulti();
  // A failed query counts as no known open valve here; the test further down handles that case by
  // its error bit. The mask drops bits that belong to no valve.
  const uint64_t open = (state & (1ull << 31)) ? 0 : state & VALVE_ALL_MASK;
  if (open) {
    std::string names;
    // Collects the names in bit order with single blanks between them: a state of 0x05 lists
    // valves 0 and 2.
    for (uint16_t v = 0; v < VALVE_COUNT; ++v) {
      if (!((open >> v) & 1)) continue;
      if (!names.empty()) names += ' ';
      names += ZANTHLIB_ValveName(v, false);
    }
    std::printf("ZANTHCtrl: closing valves left open at shutdown: %s\n", names.c_str());
    OpLog_Log(OPLOG_BASIC, "ZANTHCtrl", "Shutdown: closing open valves %s.", names.c_str());
  }
  // A board whose state could not be read gets the close all the same.
  if (open || ((state & (1ull << 31)) && ZANTHLIB_DevicePresent())) VALVECTRL_CloseMulti(VALVE_ALL_MASK);
  // Sent after the close command and while the library still runs, and only in simulation.
  if (ZANTHLIB_SimEnabled()) UDPSIM_SendFinal();
  ZANTHLIB_Shutdown();
}

// A failed CCP start returns at once with no callback registered. The supervisor logs a false
// result and carries on without stopping the process.
bool CcpInit(ThreadEntry* ccpView) {
  if (!ZANTHCtrl_CCP_Init(ccpView)) return false;
  // The service commands every other module answers.
  bool ok = CCPSVC_Register(5, MQTTUI_SvcCmd);
  // The call stands left of && so that it runs even after an earlier failure; with ok first, one
  // refused registration would skip the ones behind it.
  ok = CCPSVC_Register(6, UDPSIM_SvcCmd) && ok;
  ok = CCPSVC_Register(7, DiagDump_SvcCmd) && ok;
  ok = CCPSVC_Register(8, CCP_SvcGPSCmd) && ok;
  ok = CCPSVC_Register(9, CCP_SvcIIOCmd) && ok;
  ok = CCPSVC_Register(11, ENGINE_SvcCmd) && ok;
  return ok;
}

// The list travels as void* because the supervisor passes it to the threads as a plain 64-bit
// parameter. On a failed allocation the engine's adapter stays detached and the threads get 0.
void* CreateSharedParamList(const SysIdent& ident) {
  APARM* list = APARM_AllocList(128);
  if (!list) return nullptr;
  char swpart[6] = {};
  char swrev[3] = {};
  // "62840-17": the part number before the hyphen, the two-digit revision after it.
  std::snprintf(swpart, sizeof swpart, "%.5s", ident.szSWPartNum);
  // Offset 6 skips the five digits and the hyphen, so the identity must already be built:
  // "62840-17" gives "17". A part number of another shape would be cut in the wrong place.
  std::snprintf(swrev, sizeof swrev, "%.2s", ident.szSWPartNum + 6);
  APARM_CreateString(list, "hwpartnum", ident.szHWPartNum);
  APARM_CreateString(list, "swpartnum", swpart);
  APARM_CreateString(list, "swrevdate", ident.szBuildDate);
  APARM_CreateString(list, "swrev", swrev);
  APARM_CreateString(list, "serialnum", ident.szSerialNum);
  // Attached after the identity parameters, so those are created first and the engine's status
  // parameters follow them.
  sEngineParams.Attach(list);
  return list;
}

}  // namespace modules

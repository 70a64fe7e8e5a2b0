// What telemetry and the service commands need from the hardware library, behind one seam:
// the supervisor installs an adapter onto the real library; tests install fakes. The
// default answers like a unit without device or simulator (0xF000 everywhere).
#pragma once

#include <cstdint>

namespace telemetry {

inline constexpr uint16_t HW_NODEV = 0xF000;
inline constexpr uint16_t HW_LOCK = 0xF002;
inline constexpr uint16_t HW_PARM = 0xF003;
inline constexpr uint16_t HW_STATUS_FIRST = 0xF000;
inline constexpr uint64_t HW_SET_FAIL = 0xFFFFF000ull;
inline constexpr uint64_t HW_SET_FAIL_BIT = 1ull << 31;

inline constexpr uint16_t kValveCount = 22;
inline constexpr uint16_t kLedCount = 3;

struct LibStats {
  uint64_t qwPasses = 0, qwGoodReads = 0, qwBadReads = 0, qwIoctlReads = 0, qwIoctlWrites = 0,
           qwSpare1 = 0, qwFlowRcvBytes = 0, qwFlowRcvVals = 0, qwSpare2 = 0;
};

struct CalPoint {
  uint16_t RawValue = 0;
  uint16_t RawMV = 0;
  uint16_t CalValue = 0;
};

// Active calibration record as the accessors copy it out (12 points for the flow meter,
// 2 for transducers and battery).
struct CalRecord {
  uint64_t CalUTC = 0;
  uint16_t CountsMin = 0;
  uint16_t CountsMax = 0;
  uint16_t CalState = 0;
  uint16_t NumCalPoints = 0;
  CalPoint Points[12];
};

class HwAccess {
 public:
  virtual ~HwAccess() = default;

  // Analog channels 0-7, flow meter, battery.
  virtual uint16_t TransducerRawCount(uint16_t /*adc*/) { return HW_NODEV; }
  virtual uint16_t TransducerVoltage(uint16_t /*adc*/) { return HW_NODEV; }
  virtual uint16_t TransducerPressure(uint16_t /*adc*/, uint16_t* pStatus) { return Fail(pStatus); }
  virtual int64_t TransducerChangeRate(uint16_t /*adc*/, uint16_t* pStatus) { return Fail(pStatus); }
  virtual uint16_t FlowRawCount() { return HW_NODEV; }
  virtual uint16_t FlowVoltage() { return HW_NODEV; }
  virtual uint16_t FlowRate(uint16_t* pStatus) { return Fail(pStatus); }
  virtual bool FlowPulseMode() { return false; }
  virtual uint16_t BatteryRawCount() { return HW_NODEV; }
  virtual uint16_t BatteryVoltageMV(uint16_t* pStatus, uint8_t* pAC, uint8_t* pDC) {
    if (pAC) *pAC = 0;
    if (pDC) *pDC = 0;
    return Fail(pStatus);
  }
  virtual bool TransducerGetCfg(uint16_t /*adc*/, CalRecord* /*out*/) { return false; }
  virtual bool FlowGetCfg(CalRecord* /*out*/) { return false; }
  virtual bool BatteryGetCfg(CalRecord* /*out*/) { return false; }
  virtual uint16_t FlowResetCalToDefault() { return HW_NODEV; }

  // Library information.
  virtual uint32_t GetPLDInfo() { return 0; }
  virtual uint16_t SetPLDDRVDebugLevel(uint16_t /*level*/) { return HW_NODEV; }
  virtual uint16_t GetMiscCtrlReg() { return HW_NODEV; }
  virtual uint16_t GetMiscStatusReg() { return HW_NODEV; }
  virtual uint16_t GetFrontPanelSwitchState() { return 0xF00E; }
  virtual uint64_t ThreadLoopRateUSec() { return 0; }
  virtual void GetStats(LibStats* /*out*/) {}
  virtual void ClearStats() {}
  virtual uint64_t GetCalibrationUTC() { return 0; }
  virtual uint64_t GetTransducerCalUTC(uint16_t /*adc*/) { return 0; }
  virtual uint64_t GetFlowMeterCalUTC() { return 0; }
  virtual uint64_t GetOldestCalUTC() { return 0; }
  virtual uint64_t GetDailyTestValidTimer() { return 0; }
  virtual uint64_t GetUpTime() { return 0; }

  // Valves (number 0-21, sets bit n = valve n).
  virtual uint16_t ValveOpen(uint16_t /*num*/) { return HW_NODEV; }
  virtual uint16_t ValveClose(uint16_t /*num*/) { return HW_NODEV; }
  virtual uint16_t ValvePulse(uint16_t /*num*/) { return HW_NODEV; }
  virtual uint64_t ValveOpenMulti(uint64_t /*set*/) { return HW_SET_FAIL; }
  virtual uint64_t ValveCloseMulti(uint64_t /*set*/) { return HW_SET_FAIL; }
  virtual uint64_t ValvePulseMulti(uint64_t /*set*/) { return HW_SET_FAIL; }
  virtual uint16_t ValveSetPulseWidth(uint16_t /*num*/, uint64_t /*usec*/) { return HW_NODEV; }
  virtual uint16_t ValveState(uint16_t /*num*/) { return HW_NODEV; }
  virtual uint64_t ValveStateMulti() { return HW_SET_FAIL; }

  // LEDs 0 RED, 1 BLUE, 2 GREEN.
  virtual uint16_t LedSet(uint16_t /*led*/, uint16_t /*mode*/, uint32_t /*usec*/) { return HW_NODEV; }
  virtual uint8_t LedCurrentMode(uint16_t /*led*/) { return 0; }
  virtual uint32_t LedCurrentPulseWidth(uint16_t /*led*/) { return 0; }
  virtual void LedSetManualControlState(bool /*manual*/) {}
  virtual bool LedIsInManualControlState() { return false; }

  // Short ("Drvr") or long ("Driver fail") text of a status code.
  virtual const char* StatusText(uint16_t code, bool longText);

 private:
  static uint16_t Fail(uint16_t* pStatus) {
    if (pStatus) *pStatus = 0xF001;
    return 0;
  }
};

// The adapter in force (never null: a default stand-in until one is installed). The caller
// keeps ownership; install before the threads start.
void HW_Install(HwAccess* hw);
HwAccess& HW();

// True when a valve-set result reports a failure rather than valve bits.
inline bool HW_SetFailed(uint64_t result) {
  return (result & HW_SET_FAIL_BIT) != 0 || (result >= 0xF000 && result <= 0xF00F);
}

// Name tables as the service replies and the real-time record print them.
extern const char* const pADCNames[11];
extern const char* const pADCUnits[11];
extern const char* const pPLDValveNames[23];     // padded to three characters
extern const char* const pPLDLEDNames[3];
extern const char* const pPLDLEDModeNamesLong[9];
extern const char* const cCalStateStr[5];

const char* StatusTextDefault(uint16_t code, bool longText);
// Valve name for any number (index 22 "INV" for everything out of range).
const char* ValveName(uint32_t num);
const char* LedModeLong(uint32_t mode);

}  // namespace telemetry

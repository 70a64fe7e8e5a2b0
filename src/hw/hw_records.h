// Records of the hardware library: status codes, channel and valve numbering, the
// calibration records and the 600-byte library configuration block with its byte image.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Status codes (a valid value is always below ZANTHLIB_STATUS_FIRST) ----
inline constexpr uint16_t ZANTHLIB_OK = 0x0000;
inline constexpr uint16_t ZANTHLIB_STATUS_FIRST = 0xF000;
inline constexpr uint16_t ZANTHLIB_VALUE_MAX = 0xEFFF;
inline constexpr uint16_t ZANTHLIB_ERR_DRVR = 0xF000;
inline constexpr uint16_t ZANTHLIB_ERR_THRD = 0xF001;
inline constexpr uint16_t ZANTHLIB_ERR_LOCK = 0xF002;
inline constexpr uint16_t ZANTHLIB_ERR_PARM = 0xF003;
inline constexpr uint16_t ZANTHLIB_ERR_XCAL = 0xF004;
inline constexpr uint16_t ZANTHLIB_ERR_XADC = 0xF005;
inline constexpr uint16_t ZANTHLIB_ERR_XNRM = 0xF006;
inline constexpr uint16_t ZANTHLIB_ERR_FHTO = 0xF007;
inline constexpr uint16_t ZANTHLIB_ERR_FCAL = 0xF008;
inline constexpr uint16_t ZANTHLIB_ERR_FADC = 0xF009;
inline constexpr uint16_t ZANTHLIB_ERR_FNRM = 0xF00A;
inline constexpr uint16_t ZANTHLIB_ERR_BCAL = 0xF00B;
inline constexpr uint16_t ZANTHLIB_ERR_BADC = 0xF00C;
inline constexpr uint16_t ZANTHLIB_ERR_BNRM = 0xF00D;
inline constexpr uint16_t ZANTHLIB_ERR_GPIO = 0xF00E;
inline constexpr uint16_t ZANTHLIB_ERR_CHCAL = 0xF00F;
inline constexpr uint16_t ZANTHLIB_ERR_MFCAL = 0xF010;  // outside the text table

// Set functions return 64-bit words; bit 31 marks a failure.
inline constexpr uint64_t VALVECTRL_FAIL_BIT = 0x80000000ull;
inline constexpr uint64_t VALVECTRL_SET_NODEV = 0xFFFFF000ull;
inline constexpr uint64_t VALVECTRL_SET_LOCK = 0xFFFFF002ull;
inline constexpr uint64_t VALVECTRL_SET_PARM = 0xFFFFF003ull;

// ---- Analog channels ----
inline constexpr uint16_t ADC_BC = 0;
inline constexpr uint16_t ADC_BP = 1;
inline constexpr uint16_t ADC_AUX = 2;
inline constexpr uint16_t ADC_EM = 3;
inline constexpr uint16_t ADC_BCDWN = 4;
inline constexpr uint16_t ADC_SUPPLY = 5;
inline constexpr uint16_t ADC_FLOW = 6;
inline constexpr uint16_t ADC_SPARE2 = 7;
inline constexpr uint16_t ADC_BATTERY = 8;
inline constexpr uint16_t ADC_PSEUDO = 9;
inline constexpr uint16_t ZANTHLIB_NUM_XDCR = 8;

extern const char* const pADCNames[11];
extern const char* const pADCRawNames[11];
extern const char* const pADCUnits[11];
struct ADCBit {
  uint16_t wADC;
  uint64_t dwBit;
};
extern const ADCBit sADCToBit[10];

// ---- Valves ----
inline constexpr uint16_t VALVE_COUNT = 22;
inline constexpr uint64_t VALVE_ALL_MASK = (1ull << VALVE_COUNT) - 1;
inline constexpr uint16_t VALVE_BCC = 0, VALVE_BCE = 1, VALVE_B1 = 2, VALVE_E3 = 3, VALVE_E5 = 4,
                          VALVE_B2 = 5, VALVE_E2 = 6, VALVE_4P = 7, VALVE_P1 = 8, VALVE_P2 = 9,
                          VALVE_B3 = 10, VALVE_E8 = 11, VALVE_F = 12, VALVE_E7 = 13, VALVE_CBP = 14,
                          VALVE_P16 = 15, VALVE_P17 = 16, VALVE_P18 = 17, VALVE_P19 = 18,
                          VALVE_P20 = 19, VALVE_DC = 20, VALVE_SP2 = 21, VALVE_INVALID = 22;
struct ValveEnumBit {
  uint16_t wValve;
  uint16_t wPLDIdx;
  uint64_t dwBit;
};
extern const ValveEnumBit sValveEnumToBit[23];
extern const char* const pPLDValveNames[23];
extern const char* const pPLDValveNamesNoPadding[23];

// Name of a valve number ("INV" for any number that is not a valve).
const char* ZANTHLIB_ValveName(uint16_t num, bool padded);

// ---- LEDs and device status texts ----
extern const char* const pPLDLEDNames[3];
extern const char* const pPLDLEDModeNames[9];
extern const char* const pPLDLEDModeNamesLong[9];
extern const char* const pPLDStatusText[9];
// Mode text ("INV" for a mode byte the device should never report).
const char* LEDCTRL_ModeName(uint16_t mode, bool longText);
// Text of a device status word ("<invalid>" from 8 on).
const char* ZANTHLIB_PLDStatusText(uint16_t status);

// ---- Calibration records ----
inline constexpr uint16_t CAL_STATE_INIT = 0;
inline constexpr uint16_t CAL_STATE_PENDING = 1;
inline constexpr uint16_t CAL_STATE_ERROR = 2;
inline constexpr uint16_t CAL_STATE_GOOD = 3;
extern const char* const cCalStateStr[4];
// State name, "UNKNOWN" above 3.
const char* ZANTHLIB_CalStateText(uint16_t state);

struct CalPoint {
  uint16_t RawValue = 0;
  uint16_t RawMV = 0;  // 0 = derive from the count
  uint16_t CalValue = 0;
};

// Transducer and battery records hold two points (32 bytes), the flow meter twelve (88 bytes).
template <size_t N>
struct AnalogCal {
  static constexpr size_t kPoints = N;
  static constexpr size_t kBytes = 16 + 6 * N + (N == 2 ? 4 : 0);
  uint64_t CalUTC = 0;
  uint16_t CountsMin = 0;
  uint16_t CountsMax = 0;
  uint16_t CalState = 0;
  uint16_t NumCalPoints = 0;
  CalPoint CalPt[N]{};
  uint32_t dwReserved = 0;  // transducer and battery records only
};
using TransducerCal = AnalogCal<2>;
using BatteryCal = AnalogCal<2>;
using FlowMeterCal = AnalogCal<12>;

struct MaintFlowCal {
  static constexpr size_t kBytes = 80;
  uint64_t CalUTC = 0;
  uint16_t CalState = 0;
  uint8_t bReserved[6]{};
  uint64_t PulseInterval[3]{};
  uint64_t FlowValueStdz[3]{};
  uint64_t PulseIntervalAvg = 0;
  uint64_t FlowValueStdzAvg = 0;
};

inline constexpr uint16_t CHOKE_COUNT = 6;
extern const char* const pChokeValveNames[CHOKE_COUNT];
struct ChokeEntry {
  uint64_t CalUTC = 0;
  uint16_t CalState = 0;
  uint16_t CalTimeMs = 0;
  uint32_t dwReserved = 0;
};
struct ChokeCal {
  static constexpr size_t kBytes = 112;
  uint64_t CalUTC = 0;
  uint16_t CalState = 0;
  uint8_t bReserved[6]{};
  ChokeEntry Valve[CHOKE_COUNT]{};
};

// The library configuration record (block 1 of the configuration file).
inline constexpr size_t LIBCFG_SIZE = 600;
struct LibConfig {
  uint8_t bReserved0[6]{};
  uint16_t wPendingChanges = 0;
  uint64_t dwCalibrateUTC = 0;
  uint64_t dwDailyTestUTC = 0;
  uint16_t wReserved24 = 0;
  uint16_t wReserved26 = 0;
  uint16_t wScanPeriodMs = 0;
  uint16_t wReserved30 = 0;
  BatteryCal sBattery;
  FlowMeterCal sFlowMeter;
  TransducerCal sTransducer[ZANTHLIB_NUM_XDCR];
  MaintFlowCal sMaintFlow;
  ChokeCal sChoke;
};

// Explicit little-endian images of the records.
void LIBCFG_EncodeTransducer(const TransducerCal& r, uint8_t* out);
void LIBCFG_DecodeTransducer(const uint8_t* in, TransducerCal& r);
void LIBCFG_EncodeFlowMeter(const FlowMeterCal& r, uint8_t* out);
void LIBCFG_DecodeFlowMeter(const uint8_t* in, FlowMeterCal& r);
void LIBCFG_EncodeMaintFlow(const MaintFlowCal& r, uint8_t* out);
void LIBCFG_DecodeMaintFlow(const uint8_t* in, MaintFlowCal& r);
void LIBCFG_EncodeChoke(const ChokeCal& r, uint8_t* out);
void LIBCFG_DecodeChoke(const uint8_t* in, ChokeCal& r);
void LIBCFG_Encode(const LibConfig& cfg, uint8_t* out);  // LIBCFG_SIZE bytes
void LIBCFG_Decode(const uint8_t* in, LibConfig& cfg);

// Block 1 of the configuration image to and from a record (status of the config module).
uint16_t LIBCFG_ReadBlock(LibConfig& cfg);
uint16_t LIBCFG_WriteBlock(const LibConfig& cfg, int save);

// ---- Defaults ----
void BATTERY_SetDefaultCal(BatteryCal* pCal);
void FLOWMETER_SetDefaultCal(FlowMeterCal* pCal);
void TRANSDUCER_SetDefaultCal(uint16_t adc, TransducerCal* pCal);
// Defaults into sLibConfig (the supervisor's copy of block 1), or into the given record.
extern LibConfig sLibConfig;
void SetLibDefConfig();
void SetLibDefConfig(LibConfig* pCfg);

// ---- Console printers of the calibration records ----
void ZANTHCFG_PrintTransducerConfig(const TransducerCal* rec);
void ZANTHCFG_PrintBatteryConfig(const BatteryCal* rec);
void ZANTHCFG_PrintFlowmeterConfig(const FlowMeterCal* rec);
void ZANTHCFG_PrintAllTransducers(const TransducerCal* recs, int count);
void ZANTHCFG_PrintMaintainFlowConfig(const MaintFlowCal* rec);
void ZANTHCFG_PrintChokeConfig(const ChokeCal* rec);
// Battery, flow meter, all transducers, choke and maintain flow of one record (start-up).
void ZANTHCFG_PrintLibConfig(const LibConfig* cfg);
// From block 1 of the configuration image: flow meter, all transducers, choke, maintain flow.
void ZANTHCFG_PrintConfigFileCalibrations();

/*
 * Converts the library's configuration between LibConfig and a fixed-offset byte image, fills in
 * default calibrations, and prints records and code names as text. LIBCFG_ReadBlock fetches the
 * image from the config store and decodes it into the caller's struct; LIBCFG_WriteBlock encodes a
 * struct and hands the image back. The encoders and decoders mirror each other offset by offset,
 * so a layout change has to be made in both. Setting defaults changes only the struct in memory,
 * and the result reaches the store only through a later LIBCFG_WriteBlock.
 */
#include "hw/hw_records.h"

#include <cstdio>

#include "common/config.h"
#include "common/util.h"

// The three ADC tables are parallel: one index picks the display name, raw channel name and unit.
// Index 6, for example, gives "Flow", "XD7" and "cim". Slot 10 is the invalid entry in each of
// them.
const char* const pADCNames[11] = {"BC",     "BP",   "AUX",     "EM",     "BCdwn",    "Supply",
                                   "Flow",   "Spare2", "Battery", "Pseudo", "<invalid>"};
const char* const pADCRawNames[11] = {"XD1", "XD2", "XD3", "XD4", "XD5", "XD6",
                                      "XD7", "XD8", "BAT", "PSU", "INV"};
const char* const pADCUnits[11] = {"psi", "psi", "psi", "psi",   "psi",  "psi",
                                   "cim", "psi", "volts", "<n/a>", "<n/a>"};
// The mask can't be computed as 1 << index: channel 6 uses 0x100, while 7 and 8 use 0x40 and 0x80.
// Channel 9 has no bit, so its mask is 0.
const ADCBit sADCToBit[10] = {{0, 0x1},  {1, 0x2},   {2, 0x4},  {3, 0x8},  {4, 0x10},
                              {5, 0x20}, {6, 0x100}, {7, 0x40}, {8, 0x80}, {9, 0}};

// For entries 0 to 21 the mask is 1 shifted by the index. The last entry pairs index 22 with 65535
// and an empty mask, so using it selects no valve.
const ValveEnumBit sValveEnumToBit[23] = {
    {0, 0, 1ull << 0},    {1, 1, 1ull << 1},    {2, 2, 1ull << 2},    {3, 3, 1ull << 3},
    {4, 4, 1ull << 4},    {5, 5, 1ull << 5},    {6, 6, 1ull << 6},    {7, 7, 1ull << 7},
    {8, 8, 1ull << 8},    {9, 9, 1ull << 9},    {10, 10, 1ull << 10}, {11, 11, 1ull << 11},
    {12, 12, 1ull << 12}, {13, 13, 1ull << 13}, {14, 14, 1ull << 14}, {15, 15, 1ull << 15},
    {16, 16, 1ull << 16}, {17, 17, 1ull << 17}, {18, 18, 1ull << 18}, {19, 19, 1ull << 19},
    {20, 20, 1ull << 20}, {21, 21, 1ull << 21}, {22, 65535, 0}};
// Names here are padded to three characters so that columns line up. The order must match
// pPLDValveNamesNoPadding, because ZANTHLIB_ValveName uses one index for both tables.
const char* const pPLDValveNames[23] = {"BCC", "BCE", " B1", " E3", " E5", " B2", " E2", " 4P",
                                        " P1", " P2", " B3", " E8", "  F", " E7", "CBP", "p16",
                                        "p17", "p18", "p19", "p20", " DC", "sp2", "INV"};
const char* const pPLDValveNamesNoPadding[23] = {"BCC", "BCE", "B1",  "E3",  "E5",  "B2",  "E2", "4P",
                                                 "P1",  "P2",  "B3",  "E8",  "F",   "E7",  "CBP", "p16",
                                                 "p17", "p18", "p19", "p20", "DC",  "sp2", "INV"};

const char* const pPLDLEDNames[3] = {"RED", "BLUE", "GREEN"};
const char* const pPLDLEDModeNames[9] = {"OFF", "FFL", "SFL", " ON", "PLS", "MP0", "MP1", "MP2", "INV"};
const char* const pPLDLEDModeNamesLong[9] = {"Off", "Fast-Flash", "Slow-Flash", " ON", "Pulse",
                                             "MP0", "MP1",        "MP2",        "INV"};
const char* const pPLDStatusText[9] = {"OK",           "Initializing",     "Register Error",
                                       "Memory Error", "ID Mismatch",      "Invalid Argument",
                                       "Transfer Error", "Sim Error",      "<invalid>"};

// Any number from 22 up is mapped to slot 22, "INV", so the lookup stays inside the tables. For
// example, 5 gives " B2" padded and "B2" unpadded, while 65535 gives "INV" either way.
const char* ZANTHLIB_ValveName(uint16_t num, bool padded) {
  const uint16_t i = num < 22 ? num : 22;
  return padded ? pPLDValveNames[i] : pPLDValveNamesNoPadding[i];
}

// Modes 0 to 7 index the chosen table directly and anything larger falls to slot 8, "INV". Adding
// a mode means extending both tables and moving this limit.
const char* LEDCTRL_ModeName(uint16_t mode, bool longText) {
  const uint16_t i = mode < 8 ? mode : 8;
  return longText ? pPLDLEDModeNamesLong[i] : pPLDLEDModeNames[i];
}

const char* ZANTHLIB_PLDStatusText(uint16_t status) { return pPLDStatusText[status < 8 ? status : 8]; }

const char* const cCalStateStr[4] = {"INIT", "PENDING", "ERROR", "GOOD"};
// Unlike the lookups above, the table has no invalid slot, so values above 3 return a separate
// "UNKNOWN" string.
const char* ZANTHLIB_CalStateText(uint16_t state) { return state <= 3 ? cCalStateStr[state] : "UNKNOWN"; }

// Indexed by position in ChokeCal::Valve, not by valve number: choke entry 0 is E2, which is valve
// 6 in the valve name tables.
const char* const pChokeValveNames[CHOKE_COUNT] = {"E2", "E3", "E5", "E7", "E8", "P2"};

// ---- byte images ----
namespace {

// Shared by the battery, transducer and flow meter records, which differ in their number of
// points. A 16-byte header is followed by 6 bytes per point, so point 1 starts at 16 + 6 = 22. Two
// points end at byte 28, and the reserved word brings the record to 32 bytes; twelve points end at
// 16 + 72 = 88 with no reserved word.
template <size_t N>
void EncodeAnalog(const AnalogCal<N>& r, uint8_t* out) {
  bytes::PutLE64(out, r.CalUTC);
  bytes::PutLE16(out + 8, r.CountsMin);
  bytes::PutLE16(out + 10, r.CountsMax);
  bytes::PutLE16(out + 12, r.CalState);
  bytes::PutLE16(out + 14, r.NumCalPoints);
  for (size_t i = 0; i < N; ++i) {
    uint8_t* p = out + 16 + 6 * i;
    bytes::PutLE16(p, r.CalPt[i].RawValue);
    bytes::PutLE16(p + 2, r.CalPt[i].RawMV);
    bytes::PutLE16(p + 4, r.CalPt[i].CalValue);
  }
  // Only the two-point layout has room for this word. With twelve points, offset 28 is where point
  // 2 begins, and writing here would overwrite it.
  if constexpr (N == 2) bytes::PutLE32(out + 28, r.dwReserved);
}

// Reads the offsets that EncodeAnalog writes. All N points are loaded whatever NumCalPoints says,
// so the count has no effect on how many bytes are consumed.
template <size_t N>
void DecodeAnalog(const uint8_t* in, AnalogCal<N>& r) {
  r.CalUTC = bytes::GetLE64(in);
  r.CountsMin = bytes::GetLE16(in + 8);
  r.CountsMax = bytes::GetLE16(in + 10);
  r.CalState = bytes::GetLE16(in + 12);
  r.NumCalPoints = bytes::GetLE16(in + 14);
  for (size_t i = 0; i < N; ++i) {
    const uint8_t* p = in + 16 + 6 * i;
    r.CalPt[i] = {bytes::GetLE16(p), bytes::GetLE16(p + 2), bytes::GetLE16(p + 4)};
  }
  // In a flow meter record these bytes belong to point 2, so the reserved word is set to 0
  // instead. A nonzero value there does not survive an encode and decode.
  r.dwReserved = N == 2 ? bytes::GetLE32(in + 28) : 0;
}

void CopyBytes(uint8_t* dst, const uint8_t* src, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = src[i];
}

// Byte offsets of the sub-records within the image. Bytes 0 to 31 hold the general fields, and the
// records then follow without gaps: battery 32, flow meter 64, eight transducers from 152,
// maintain-flow 408, choke 488. The assertions stop the build if a changed record size no longer
// fits its slot.
constexpr size_t kOffBattery = 32;
constexpr size_t kOffFlow = 64;
constexpr size_t kOffXdcr = 152;
constexpr size_t kOffMaintFlow = 408;
constexpr size_t kOffChoke = 488;
static_assert(kOffFlow - kOffBattery == BatteryCal::kBytes);
static_assert(kOffXdcr - kOffFlow == FlowMeterCal::kBytes);
static_assert(kOffMaintFlow - kOffXdcr == 8 * TransducerCal::kBytes);
static_assert(kOffChoke + ChokeCal::kBytes == LIBCFG_SIZE);

}  // namespace

void LIBCFG_EncodeTransducer(const TransducerCal& r, uint8_t* out) { EncodeAnalog(r, out); }
void LIBCFG_DecodeTransducer(const uint8_t* in, TransducerCal& r) { DecodeAnalog(in, r); }
void LIBCFG_EncodeFlowMeter(const FlowMeterCal& r, uint8_t* out) { EncodeAnalog(r, out); }
void LIBCFG_DecodeFlowMeter(const uint8_t* in, FlowMeterCal& r) { DecodeAnalog(in, r); }

// Fills 80 bytes, ending with the average at 72 to 79, which is exactly the space between
// kOffMaintFlow and kOffChoke. A longer record would run into the choke data.
void LIBCFG_EncodeMaintFlow(const MaintFlowCal& r, uint8_t* out) {
  bytes::PutLE64(out, r.CalUTC);
  bytes::PutLE16(out + 8, r.CalState);
  // Reserved bytes are carried through rather than cleared, so reading a block and writing it back
  // keeps their contents.
  CopyBytes(out + 10, r.bReserved, 6);
  for (int i = 0; i < 3; ++i) bytes::PutLE64(out + 16 + 8 * i, r.PulseInterval[i]);
  for (int i = 0; i < 3; ++i) bytes::PutLE64(out + 40 + 8 * i, r.FlowValueStdz[i]);
  bytes::PutLE64(out + 64, r.PulseIntervalAvg);
  bytes::PutLE64(out + 72, r.FlowValueStdzAvg);
}

void LIBCFG_DecodeMaintFlow(const uint8_t* in, MaintFlowCal& r) {
  r.CalUTC = bytes::GetLE64(in);
  r.CalState = bytes::GetLE16(in + 8);
  CopyBytes(r.bReserved, in + 10, 6);
  for (int i = 0; i < 3; ++i) r.PulseInterval[i] = bytes::GetLE64(in + 16 + 8 * i);
  for (int i = 0; i < 3; ++i) r.FlowValueStdz[i] = bytes::GetLE64(in + 40 + 8 * i);
  r.PulseIntervalAvg = bytes::GetLE64(in + 64);
  r.FlowValueStdzAvg = bytes::GetLE64(in + 72);
}

void LIBCFG_EncodeChoke(const ChokeCal& r, uint8_t* out) {
  bytes::PutLE64(out, r.CalUTC);
  bytes::PutLE16(out + 8, r.CalState);
  CopyBytes(out + 10, r.bReserved, 6);
  for (int i = 0; i < CHOKE_COUNT; ++i) {
    // Valve entries are 16 bytes each after a 16-byte header. Entry 5 starts at 16 + 80 = 96
    // within the record, or byte 584 of the whole image.
    uint8_t* p = out + 16 + 16 * i;
    bytes::PutLE64(p, r.Valve[i].CalUTC);
    bytes::PutLE16(p + 8, r.Valve[i].CalState);
    bytes::PutLE16(p + 10, r.Valve[i].CalTimeMs);
    bytes::PutLE32(p + 12, r.Valve[i].dwReserved);
  }
}

void LIBCFG_DecodeChoke(const uint8_t* in, ChokeCal& r) {
  r.CalUTC = bytes::GetLE64(in);
  r.CalState = bytes::GetLE16(in + 8);
  CopyBytes(r.bReserved, in + 10, 6);
  for (int i = 0; i < CHOKE_COUNT; ++i) {
    const uint8_t* p = in + 16 + 16 * i;
    r.Valve[i] = {bytes::GetLE64(p), bytes::GetLE16(p + 8), bytes::GetLE16(p + 10), bytes::GetLE32(p + 12)};
  }
}

// The output buffer must hold LIBCFG_SIZE bytes. Every field is taken from the struct, reserved
// ones included, so a caller changing one setting should start from a loaded configuration.
void LIBCFG_Encode(const LibConfig& c, uint8_t* out) {
  CopyBytes(out, c.bReserved0, 6);
  bytes::PutLE16(out + 6, c.wPendingChanges);
  bytes::PutLE64(out + 8, c.dwCalibrateUTC);
  bytes::PutLE64(out + 16, c.dwDailyTestUTC);
  bytes::PutLE16(out + 24, c.wReserved24);
  bytes::PutLE16(out + 26, c.wReserved26);
  bytes::PutLE16(out + 28, c.wScanPeriodMs);
  bytes::PutLE16(out + 30, c.wReserved30);
  EncodeAnalog(c.sBattery, out + kOffBattery);
  EncodeAnalog(c.sFlowMeter, out + kOffFlow);
  // The stride of 32 is the two-point record size. Transducer 7 starts at 152 + 224 = 376 and ends
  // at 408, where maintain-flow begins.
  for (int i = 0; i < ZANTHLIB_NUM_XDCR; ++i) EncodeAnalog(c.sTransducer[i], out + kOffXdcr + 32 * i);
  LIBCFG_EncodeMaintFlow(c.sMaintFlow, out + kOffMaintFlow);
  LIBCFG_EncodeChoke(c.sChoke, out + kOffChoke);
}

void LIBCFG_Decode(const uint8_t* in, LibConfig& c) {
  CopyBytes(c.bReserved0, in, 6);
  c.wPendingChanges = bytes::GetLE16(in + 6);
  c.dwCalibrateUTC = bytes::GetLE64(in + 8);
  c.dwDailyTestUTC = bytes::GetLE64(in + 16);
  c.wReserved24 = bytes::GetLE16(in + 24);
  c.wReserved26 = bytes::GetLE16(in + 26);
  c.wScanPeriodMs = bytes::GetLE16(in + 28);
  c.wReserved30 = bytes::GetLE16(in + 30);
  DecodeAnalog(in + kOffBattery, c.sBattery);
  DecodeAnalog(in + kOffFlow, c.sFlowMeter);
  for (int i = 0; i < ZANTHLIB_NUM_XDCR; ++i) DecodeAnalog(in + kOffXdcr + 32 * i, c.sTransducer[i]);
  LIBCFG_DecodeMaintFlow(in + kOffMaintFlow, c.sMaintFlow);
  LIBCFG_DecodeChoke(in + kOffChoke, c.sChoke);
}

// Returns the store's status, with 0 meaning success. On any other value cfg is left as the caller
// passed it, so the status must be checked before relying on its contents.
uint16_t LIBCFG_ReadBlock(LibConfig& cfg) {
  // Zeroed first so that any bytes the fetch leaves unwritten decode as zero instead of stack
  // contents.
  uint8_t img[LIBCFG_SIZE] = {};
  uint16_t st = ZANTHCFG_GetSubData(ZANTHCFG_BLK_LIB, img, sizeof img, nullptr);
  if (st == 0) LIBCFG_Decode(img, cfg);
  return st;
}

// Replaces the whole library block rather than single fields. The save argument is passed on
// unchanged, and the store's status is returned.
uint16_t LIBCFG_WriteBlock(const LibConfig& cfg, int save) {
  uint8_t img[LIBCFG_SIZE] = {};
  LIBCFG_Encode(cfg, img);
  return ZANTHCFG_UpdateSubData(ZANTHCFG_BLK_LIB, img, sizeof img, save);
}

// ---- defaults ----
namespace {
struct XdcrDefault {
  CalPoint p0, p1;
};
// Low and high calibration points for transducers 0 to 6, each as raw count, millivolts and
// calibrated value. The first five reach 9064 at the top point, the last two 10800. There is no
// row for transducer 7.
constexpr XdcrDefault kXdcrDefaults[7] = {
    {{822, 1006, 0}, {3211, 3921, 9064}},  {{825, 1010, 0}, {3211, 3921, 9064}},
    {{818, 1001, 0}, {3204, 3912, 9064}},  {{826, 1011, 0}, {3215, 3926, 9064}},
    {{828, 1013, 0}, {3208, 3917, 9064}},  {{822, 1006, 0}, {3608, 4405, 10800}},
    {{822, 1006, 0}, {3608, 4405, 10800}},
};
// Points rise in both raw count and calibrated value. Steps are 50 apart from an extra point at
// 120, so spacing can't be assumed even.
constexpr CalPoint kFlowDefaults[12] = {{421, 510, 0},     {548, 664, 50},    {684, 828, 100},
                                        {738, 893, 120},   {819, 992, 150},   {955, 1156, 200},
                                        {1090, 1319, 250}, {1225, 1483, 300}, {1361, 1647, 350},
                                        {1496, 1811, 400}, {1632, 1975, 450}, {1767, 2139, 500}};
}  // namespace

// Shared in-memory configuration, filled by the SetLibDefConfig overload without arguments.
// Reading the stored block does not update it unless it is passed to LIBCFG_ReadBlock.
LibConfig sLibConfig;

void BATTERY_SetDefaultCal(BatteryCal* pCal) {
  if (!pCal) {
    std::printf("BATTERY_SetDefaultCal: Null config pointer.  Default not set.\n");
    return;
  }
  // The timestamp is saved before the record is reset, so applying defaults does not change the
  // recorded calibration time. Everything else is replaced.
  uint64_t utc = pCal->CalUTC;
  *pCal = BatteryCal{};
  pCal->CalUTC = utc;
  pCal->CountsMin = 0;
  pCal->CountsMax = 4095;
  pCal->CalState = CAL_STATE_GOOD;
  pCal->NumCalPoints = 2;
  // Raw millivolts and calibrated value are the same in both battery points, so count 1970 stands
  // for 9200 in either field.
  pCal->CalPt[0] = {1970, 9200, 9200};
  pCal->CalPt[1] = {3374, 15300, 15300};
  std::printf("BATTERY_SetDefaultCal:  Default configuration set.\n");
}

void FLOWMETER_SetDefaultCal(FlowMeterCal* pCal) {
  if (!pCal) {
    std::printf("FLOWMETER_SetDefaultCal: Null config pointer.  Default not set.\n");
    return;
  }
  uint64_t utc = pCal->CalUTC;
  *pCal = FlowMeterCal{};
  pCal->CalUTC = utc;
  pCal->CountsMin = 300;
  pCal->CountsMax = 4000;
  pCal->CalState = CAL_STATE_GOOD;
  pCal->NumCalPoints = 12;
  // The loop bound, NumCalPoints and the table length must all stay at 12.
  for (int i = 0; i < 12; ++i) pCal->CalPt[i] = kFlowDefaults[i];
  std::printf("FLOWMETER_SetDefaultCal:  Default configuration set.\n");
}

// Sets the two-point defaults for one transducer, keeping its calibration time. For adc 7 and up,
// count limits and points go back to those of an empty TransducerCal, while time and state are
// kept.
void TRANSDUCER_SetDefaultCal(uint16_t adc, TransducerCal* pCal) {
  if (!pCal) {
    std::printf("TRANSDUCER_SetDefaultCal[%u]: Null config pointer.  Default not set.\n", adc);
    return;
  }
  const uint64_t utc = pCal->CalUTC;
  const uint16_t state = pCal->CalState;
  *pCal = TransducerCal{};
  pCal->CalUTC = utc;
  pCal->CalState = state;  // transducer 7 has no defaults and keeps its state
  // Also guards the table lookup, since kXdcrDefaults has rows only for 0 to 6.
  if (adc < 7) {
    pCal->CountsMin = 140;
    pCal->CountsMax = 4000;
    pCal->CalState = CAL_STATE_GOOD;
    pCal->NumCalPoints = 2;
    pCal->CalPt[0] = kXdcrDefaults[adc].p0;
    pCal->CalPt[1] = kXdcrDefaults[adc].p1;
  }
  std::printf("TRANSDUCER_SetDefaultCal[%u]:  Default configuration set.\n", adc);
}

void SetLibDefConfig() { SetLibDefConfig(&sLibConfig); }

// Resets the whole configuration before filling it in, so earlier calibration times are gone by
// the time the per-record functions try to preserve them. Maintain-flow and choke get no defaults
// here and stay as LibConfig{} leaves them. A null pointer returns without output.
void SetLibDefConfig(LibConfig* pCfg) {
  if (!pCfg) return;
  std::printf("SetLibDefConfig(): Begin Set Default Config\n");
  *pCfg = LibConfig{};
  // Both times get the same fixed value instead of the current clock, so the defaults are
  // identical on every run.
  pCfg->dwCalibrateUTC = 1577836800;
  pCfg->dwDailyTestUTC = 1577836800;
  pCfg->wReserved24 = 16;
  pCfg->wReserved26 = 2;
  pCfg->wScanPeriodMs = 20;
  std::printf("SetLibDefConfig(): Config[dwCalibrateUTC]: %lu\n", pCfg->dwCalibrateUTC);
  std::printf("SetLibDefConfig(): Config[dwDailyTestUTC]: %lu\n", pCfg->dwDailyTestUTC);
  BATTERY_SetDefaultCal(&pCfg->sBattery);
  ZANTHCFG_PrintBatteryConfig(&pCfg->sBattery);
  FLOWMETER_SetDefaultCal(&pCfg->sFlowMeter);
  ZANTHCFG_PrintFlowmeterConfig(&pCfg->sFlowMeter);
  for (uint16_t i = 0; i < ZANTHLIB_NUM_XDCR; ++i) TRANSDUCER_SetDefaultCal(i, &pCfg->sTransducer[i]);
  ZANTHCFG_PrintAllTransducers(pCfg->sTransducer, ZANTHLIB_NUM_XDCR);
  std::printf("SetLibDefConfig(): Default config saved to sLibConfig \n");
  std::printf("SetLibDefConfig(): End Set Default Config \n");
}

// ---- printers ----
namespace {
// Prints all N point slots even when NumCalPoints is smaller, so unused slots show up in the
// output too.
template <size_t N>
void PrintAnalog(const char* title, const AnalogCal<N>& r) {
  std::printf("%s\n", title);
  std::printf("CalUTC=%lu, CountsMin=%u, CountsMax=%u, CalState=%u (%s), NumCalPoints=%u\n", r.CalUTC,
              r.CountsMin, r.CountsMax, r.CalState, ZANTHLIB_CalStateText(r.CalState), r.NumCalPoints);
  for (size_t i = 0; i < N; ++i)
    std::printf("  CalPoint[%d]: RawValue=%u, RawMV=%u, CalValue=%u\n", static_cast<int>(i),
                r.CalPt[i].RawValue, r.CalPt[i].RawMV, r.CalPt[i].CalValue);
}
}  // namespace

void ZANTHCFG_PrintTransducerConfig(const TransducerCal* rec) {
  if (!rec) {
    std::printf("Transducer Config: <NULL>\n");
    return;
  }
  PrintAnalog("=== Transducer Config ===", *rec);
}

void ZANTHCFG_PrintBatteryConfig(const BatteryCal* rec) {
  if (!rec) {
    std::printf("Battery Config: <NULL>\n");
    return;
  }
  PrintAnalog("=== Battery Config ===", *rec);
}

void ZANTHCFG_PrintFlowmeterConfig(const FlowMeterCal* rec) {
  if (!rec) {
    std::printf("Flowmeter Config: <NULL>\n");
    return;
  }
  PrintAnalog("=== Flowmeter Config ===", *rec);
}

void ZANTHCFG_PrintAllTransducers(const TransducerCal* recs, int count) {
  std::printf("=== All Transducers (%d total) ===\n", count);
  // The heading with the count has already been printed, so a null array yields that line alone.
  if (!recs) return;
  for (int i = 0; i < count; ++i) {
    std::printf("--- Transducer[%d] ---\n", i);
    ZANTHCFG_PrintTransducerConfig(&recs[i]);
  }
}

void ZANTHCFG_PrintMaintainFlowConfig(const MaintFlowCal* rec) {
  if (!rec) {
    std::printf("MaintFlow Config: <NULL>\n");
    return;
  }
  std::printf("=== MaintFlow Config ===\n");
  std::printf("CalUTC=%lu, CalState=%u (%s), PulseIntervalAvg=%lu, FlowValueStdzAvg=%lu\n", rec->CalUTC,
              rec->CalState, ZANTHLIB_CalStateText(rec->CalState), rec->PulseIntervalAvg, rec->FlowValueStdzAvg);
  for (int i = 0; i < 3; ++i) std::printf(", PulseInterval[%d]=%lu\n", i, rec->PulseInterval[i]);
  for (int i = 0; i < 3; ++i) std::printf(", FlowValueStdz[%d]=%lu\n", i, rec->FlowValueStdz[i]);
  std::printf("\n");
}

void ZANTHCFG_PrintChokeConfig(const ChokeCal* rec) {
  if (!rec) {
    std::printf("Choke Config: <NULL>\n");
    return;
  }
  std::printf("=== Choke Config ===\n");
  std::printf("Overall CalUTC=%lu, CalState=%u (%s)\n", rec->CalUTC, rec->CalState,
              ZANTHLIB_CalStateText(rec->CalState));
  // The name table and Valve share the same index, so reordering one without the other would label
  // the results wrongly.
  for (int i = 0; i < CHOKE_COUNT; ++i)
    std::printf("  Valve %s: CalUTC=%lu, CalState=%u (%s), CalTimeMs=%u\n", pChokeValveNames[i],
                rec->Valve[i].CalUTC, rec->Valve[i].CalState, ZANTHLIB_CalStateText(rec->Valve[i].CalState),
                rec->Valve[i].CalTimeMs);
}

// Prints the calibration records only; the general fields, such as the scan period and the two
// configuration times, are not shown.
void ZANTHCFG_PrintLibConfig(const LibConfig* cfg) {
  if (!cfg) return;
  ZANTHCFG_PrintBatteryConfig(&cfg->sBattery);
  ZANTHCFG_PrintFlowmeterConfig(&cfg->sFlowMeter);
  ZANTHCFG_PrintAllTransducers(cfg->sTransducer, ZANTHLIB_NUM_XDCR);
  ZANTHCFG_PrintChokeConfig(&cfg->sChoke);
  ZANTHCFG_PrintMaintainFlowConfig(&cfg->sMaintFlow);
}

// Works on a local copy read from the store, so the output can differ from what sLibConfig holds.
// The battery record is decoded with the rest but not printed.
void ZANTHCFG_PrintConfigFileCalibrations() {
  LibConfig cfg;
  LIBCFG_ReadBlock(cfg);
  ZANTHCFG_PrintFlowmeterConfig(&cfg.sFlowMeter);
  ZANTHCFG_PrintAllTransducers(cfg.sTransducer, ZANTHLIB_NUM_XDCR);
  ZANTHCFG_PrintChokeConfig(&cfg.sChoke);
  ZANTHCFG_PrintMaintainFlowConfig(&cfg.sMaintFlow);
}

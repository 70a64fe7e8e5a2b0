// Diagnostic dump: samples of valves, pressures, flow, battery and the board sensors written
// as CSV lines into size-limited files, at a fixed or a variable rate, and service command 7.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/svc.h"
#include "common/thread_entry.h"

inline constexpr uint16_t DD_MODE_DISABLED = 0;
inline constexpr uint16_t DD_MODE_FIXED = 1;
inline constexpr uint16_t DD_MODE_VARIABLE = 2;
extern const char* const strDDMode[4];

// Option bits.
inline constexpr uint8_t DD_OPT_TIME = 0x01;
inline constexpr uint8_t DD_OPT_MS = 0x02;
inline constexpr uint8_t DD_OPT_RAWADC = 0x04;
inline constexpr uint8_t DD_OPT_VALVES = 0x08;
inline constexpr uint8_t DD_OPT_ACCEL = 0x10;
inline constexpr uint8_t DD_OPT_GYRO = 0x20;
inline constexpr uint8_t DD_OPT_BAROM = 0x40;
inline constexpr uint8_t DD_OPT_KEEP = 0x80;  // no setter changes it

inline constexpr uint16_t DD_LOW_SUPPLY = 6000;  // hundredths of a psi

// Configuration block 6 (270 bytes, little-endian).
inline constexpr size_t DD_CFG_SIZE = 270;
struct DDCfgData {
  uint16_t wMode = DD_MODE_DISABLED;
  uint16_t wScanMs = 20;
  uint16_t wNoChangeMs = 10000;
  uint16_t wLowSupplyS = 30;
  uint8_t bOptions = DD_OPT_RAWADC;
  uint8_t bReserved = 0;
  uint16_t wMaxStorageMB = 256;
  uint16_t wMaxFileMB = 8;
  char szPath[256] = "/opt/QMB/DumpFiles";
};
void DiagDump_EncodeConfig(const DDCfgData& cfg, uint8_t* out);
void DiagDump_DecodeConfig(const uint8_t* in, DDCfgData& cfg);
// 0 when valid, else the number of the first field out of range (1 = mode ... 8 = path).
uint16_t DiagDump_ValidateConfig(const DDCfgData& cfg);
// Defaults with the option bits of cfg kept and RawADC added.
void DiagDump_DefaultConfig(DDCfgData& cfg);

// One sample of the pneumatic state. Readings of 0xF000 and above are hardware status codes,
// not values, and are written as empty fields.
struct DiagDumpSample {
  uint64_t dwValves = 0;
  bool bValvesValid = false;
  uint16_t wFlow = 0xF000;
  uint16_t wBatteryMV = 0xF000;
  uint8_t bAC = 0, bDC = 0;
  uint16_t wPressure[8] = {0xF000, 0xF000, 0xF000, 0xF000, 0xF000, 0xF000, 0xF000, 0xF000};
  uint16_t wRawFlow = 0xF000;
  uint16_t wRawBattery = 0xF000;
  uint16_t wRaw[8] = {0xF000, 0xF000, 0xF000, 0xF000, 0xF000, 0xF000, 0xF000, 0xF000};
};

// Where the samples come from: the hardware library supplies the real one.
class DiagDumpHardware {
 public:
  virtual ~DiagDumpHardware() = default;
  virtual void Read(DiagDumpSample& out) = 0;
};
// nullptr = no hardware (every reading invalid). The object must outlive its use.
void DiagDump_SetHardware(DiagDumpHardware* hw);

// Board sensor values, written when their options are on; an invalid one is an empty field.
struct DiagDumpSensors {
  double dAccel[3] = {};
  double dGyro[3] = {};
  double dBarom = 0.0;
  double dTemp = 0.0;
  bool bAccelValid = false, bGyroValid = false, bBaromValid = false, bTempValid = false;
};
void DiagDump_ReadSensors(DiagDumpSensors& out);

// ---- Interfaces used by the rest of the system ----
void DiagDump_HandlerThread(ThreadEntry* view);
void DiagDump_SetMode(uint16_t mode, uint16_t rateMs, uint16_t noChangeMs);
void DiagDump_SvcCmd(SvcClient& client, const char* text);

// ---- CSV lines (each ends with CR LF) ----
std::string DiagDump_Header1(uint8_t options);
std::string DiagDump_Header2(uint8_t options);
std::string DiagDump_DataLine(uint8_t options, const DiagDumpSample& s, const DiagDumpSensors& sensors,
                              int64_t utcSecs, uint16_t utcMs, uint64_t totalMs);

// ---- The thread's pieces, driven one at a time by tests ----
void DiagDump_Init(ThreadEntry* view);
// One loop pass: ticks when the scan interval has passed on the monotonic clock; returns the
// milliseconds until the next tick is due.
int64_t DiagDump_LoopPass();
// One tick with the time since the previous one.
void DiagDump_Tick(uint64_t elapsedMs);
void DiagDump_Shutdown();

struct DiagDumpStatus {
  uint16_t wActiveMode;
  bool bFileOpen;
  std::string strFile;  // real path of the open (or last) file
  uint64_t qwLines;
  uint64_t qwBytes;
  uint64_t qwSamples;
  uint64_t qwSampleMs;
  uint64_t qwTotalMs;
};
DiagDumpStatus DiagDump_GetStatus();
// The settings the thread runs with (after the hand-over at its ticks).
DDCfgData DiagDump_GetActiveConfig();

// The board path of a logging path given to "7,P": the dump directory itself or a directory
// below it, given relative to it or in full; false for "." or ".." components, other absolute
// paths and control characters.
bool DiagDump_DumpPath(std::string_view text, std::string* boardPath);
// Whether a board logging path is in the dump directory now: lexically, and with no symlink
// on the way from the dump directory (the directories that do not exist yet are made there).
bool DiagDump_DirInsideDumpRoot(const char* boardPath);

// Deletes the oldest dump files in realDir (exact dump-name pattern, regular files only, never
// keepName) until the remaining ones total at most maxBytes. Returns how many were deleted.
int DiagDump_EnforceStorage(const std::string& realDir, uint64_t maxBytes, const std::string& keepName);
bool DiagDump_IsDumpName(const std::string& name);

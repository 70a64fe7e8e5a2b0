/*
 * Records valve, pressure, flow, battery and motion readings as CSV files, either at a fixed rate
 * or mainly when a value changes. The thread sleeps between scan ticks; a tick first takes over
 * pending requests, then samples the hardware, opens a file if needed, writes a line and closes
 * the file once it is full. Other threads do not touch the file: they edit shared settings under a
 * lock and raise flags that the next tick consumes. Before a new dump is created, the oldest ones
 * are deleted to stay within the storage limit. Init must run before the first tick.
 */
#include "peripherals/diagdump.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/config.h"
#include "common/timers.h"
#include "common/util.h"
#include "oplog/oplog.h"
#include "peripherals/iio.h"
#include "peripherals/periph_log.h"
#include "platform/platform.h"

const char* const strDDMode[4] = {"Disabled", "Fixed-Rate", "Variable-Rate", "<invalid>"};

namespace {

constexpr const char* kDumpPrefix = "ZANTH_DiagDump_";
// File and storage limits count decimal megabytes, so 8 MB is 8,000,000 bytes.
constexpr uint64_t kMB = 1000000;
const char* const kChannelNames[8] = {"BC", "BP", "AUX", "EM", "BCdwn", "Supply", "Flow", "Spare2"};
// The position is the bit number in dwValves. Reordering names would mislabel columns, and the
// count must stay equal to the 22 used in the second header and the data line.
const char* const kValveNames[22] = {"BCC", "BCE", "B1",  "E3",  "E5",  "B2",  "E2",  "4P",  "P1", "P2",  "B3",
                                     "E8",  "F",   "E7",  "CBP", "p16", "p17", "p18", "p19", "p20", "DC", "sp2"};

// Readings from 0xF000 (61440) upward mean "no value": they become empty CSV fields and do not
// count as low supply.
bool Invalid(uint16_t v) { return v >= 0xF000; }

const char* ModeText(uint16_t mode) { return strDDMode[mode <= 2 ? mode : 3]; }

// Just the pointer is kept, so the object must outlive its use by the thread. Null is allowed:
// samples then hold their default values.
std::atomic<DiagDumpHardware*> sHardware{nullptr};

// Settings as the service command and the operator interface see and change them; the thread
// takes a copy at its next tick.
std::mutex sCfgLock;
// Guarded by sCfgLock.
DDCfgData sSharedCfg;

// Plain members belong to the dump thread. What other threads read or request goes through the
// atomics, and the path through its own lock.
struct DDState {
  ThreadEntry* view = nullptr;
  uint16_t wDebug = 0;
  const char* source = "DIAGDUMP";
  uint16_t wThreadIdx = 4;
  // Replaced as a whole at the start of a tick, so the settings cannot change halfway through one.
  DDCfgData cfg;  // thread's copy

  std::atomic<uint16_t> wActiveMode{DD_MODE_DISABLED};
  std::atomic<bool> bModeChangeReq{false};
  std::atomic<bool> bNewFileReq{false};
  std::atomic<bool> bCfgPending{false};
  // Sample time runs since the last written line, total time since Init. Samples count hardware
  // reads, while lines and bytes restart with each file opened.
  std::atomic<uint64_t> qwSampleMs{0}, qwTotalMs{0}, qwSamples{0}, qwLines{0}, qwBytes{0};
  std::atomic<uint16_t> wSupply{0xF000};

  // After the first sample from Init, this holds the last sample written, not the last one taken,
  // so variable mode compares against what is in the file.
  DiagDumpSample last;
  DiagDumpSensors sensors;

  int fd = -1;
  std::atomic<bool> bFileOpen{false};
  std::mutex pathLock;
  std::string path;
  // The two error flags limit the console message to the first failure in a row; a later success
  // arms them again. The operation log still gets an entry for each failure.
  bool bOpenErrorShown = false;
  bool bHeaderErrorShown = false;

  int64_t lastWallSec = 0;
  int64_t lastTickMs = 0;
  int64_t nextTickMs = 0;
};

DDState sDD;

void Print(uint16_t minLevel, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Print(uint16_t minLevel, const char* format, ...) {
  if (sDD.wDebug < minLevel) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

std::string CurrentPath() {
  std::lock_guard lock(sDD.pathLock);
  return sDD.path;
}

std::string RealDir(const char* boardPath) {
  std::string p(boardPath);
  return !p.empty() && p[0] == '/' ? platform::Path(p) : p;
}

void TakeSample(DiagDumpSample& s) {
  s = DiagDumpSample{};
  // The sample was reset just before, so without hardware no old reading is carried over.
  if (DiagDumpHardware* hw = sHardware.load()) hw->Read(s);
  sDD.qwSamples.fetch_add(1, std::memory_order_relaxed);
  sDD.wSupply.store(s.wPressure[5], std::memory_order_relaxed);
}

// An invalid reading is not low: a failed supply sensor leaves logging at its normal rate.
bool SupplyLow(const DiagDumpSample& s) { return !Invalid(s.wPressure[5]) && s.wPressure[5] < DD_LOW_SUPPLY; }

// Raw ADC counts are left out, so a change in them alone does not cause a line. The compared
// values have no dead band: a difference of 1 is a change.
bool SameValues(const DiagDumpSample& a, const DiagDumpSample& b) {
  if (a.bValvesValid != b.bValvesValid || a.dwValves != b.dwValves) return false;
  if (a.wFlow != b.wFlow || a.wBatteryMV != b.wBatteryMV || a.bAC != b.bAC || a.bDC != b.bDC) return false;
  return std::equal(std::begin(a.wPressure), std::end(a.wPressure), std::begin(b.wPressure));
}

void CloseFile() {
  if (sDD.fd >= 0) ::close(sDD.fd);
  sDD.fd = -1;
  sDD.bFileOpen.store(false);
}

// Stops the running mode but leaves the configured mode alone. Logging resumes at the next mode
// change request, which any saved setting also raises.
void Disable() { sDD.wActiveMode.store(DD_MODE_DISABLED); }

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // write may take part of the text, so the loop goes on from what was accepted. An interrupted
    // call is repeated; a result of 0 counts as failure, which keeps the loop from spinning.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Once made, the directory still resolves below the dump directory (nothing was swapped in).
bool ResolvesInsideDumpRoot(const std::string& realDir) {
  char dirBuf[PATH_MAX], rootBuf[PATH_MAX];
  const std::string root = platform::Path(platform::kDumpDir);
  // Both paths are resolved through symlinks before comparing. A path that does not exist fails
  // here, so the directory must have been made first.
  if (!::realpath(realDir.c_str(), dirBuf) || !::realpath(root.c_str(), rootBuf)) return false;
  const std::string d(dirBuf), r(rootBuf);
  // The separator test keeps a sibling out: with root /x/dump, /x/dump/a passes and /x/dump2 does
  // not.
  return d == r || (d.size() > r.size() && d.compare(0, r.size(), r) == 0 && d[r.size()] == '/');
}

bool OpenFile() {
  CloseFile();
  sDD.qwLines.store(0);
  sDD.qwBytes.store(0);
  const std::string dir = RealDir(sDD.cfg.szPath);
  int64_t utc = UTIL_GetUTC();
  DAT d{};
  UTIL_SecsToDAT(&d, static_cast<uint64_t>(utc), nullptr, 0);
  const std::string stem = UTIL_Format("%s%04u%02u%02u_%02u%02u%02u", kDumpPrefix, d.wYear, d.wMonth, d.wDay, d.wHour,
                               d.wMinute, d.wSecond);
  std::string path = dir + "/" + stem + ".csv";

  int fd = -1;
  // The path is checked again here because settings read from the configuration block pass
  // ValidateConfig, which only rejects an empty path.
  if (!DiagDump_DirInsideDumpRoot(sDD.cfg.szPath)) {
    if (!sDD.bOpenErrorShown) std::printf("DiagDump: logging path '%s' is outside the dump directory.\n", sDD.cfg.szPath);
    periph::Log(OPLOG_ERROR, sDD.wThreadIdx, sDD.source, "Logging path '%s' outside the dump directory refused",
                sDD.cfg.szPath);
  } else if (platform::MakeDirs(dir) && ResolvesInsideDumpRoot(dir)) {
    uint64_t maxStore = uint64_t{sDD.cfg.wMaxStorageMB} * kMB;
    // Space for one full file is set aside in advance. With 256 MB of storage and 8 MB files, the
    // older dumps are cut to 248,000,000 bytes; if a file may be as large as the storage, the
    // target is 0.
    uint64_t room = uint64_t{sDD.cfg.wMaxFileMB} * kMB;
    DiagDump_EnforceStorage(dir, maxStore > room ? maxStore - room : 0, std::string());
    // A reopen within the same second must not empty the dump just closed.
    for (int n = 0; n < 1000; ++n) {
      path = n == 0 ? dir + "/" + stem + ".csv" : UTIL_Format("%s/%s_%d.csv", dir.c_str(), stem.c_str(), n);
      // O_EXCL makes the open fail if the name already exists, even as a symlink, so no existing
      // file is truncated or followed.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      // Only an existing name leads to the next suffix, up to _999; other errors would come back
      // for each name, so they end the search.
      if (fd >= 0 || errno != EEXIST) break;
    }
  }
  {
    std::lock_guard lock(sDD.pathLock);
    // Set before the result is tested, so after a failure the status shows the name that was
    // tried.
    sDD.path = path;
  }
  if (fd < 0) {
    if (!sDD.bOpenErrorShown) std::printf("DiagDump: Error opening file '%s' for write.\n", path.c_str());
    sDD.bOpenErrorShown = true;
    periph::Log(OPLOG_ERROR, sDD.wThreadIdx, sDD.source, "Error opening file '%s'", path.c_str());
    // Without this the next tick would try to open again, at scan rate. The refused path above
    // also ends here, since fd is still -1.
    Disable();
    return false;
  }
  sDD.bOpenErrorShown = false;
  sDD.fd = fd;
  sDD.bFileOpen.store(true);
  Print(1, "DiagDump: Opened file '%s' for write.\n", path.c_str());
  periph::Log(OPLOG_INFO, sDD.wThreadIdx, sDD.source, "%s logging - Opened file '%s'",
              sDD.wActiveMode.load() == DD_MODE_FIXED ? "Fixed-rate" : "Variable-rate", path.c_str());
  std::string header = DiagDump_Header1(sDD.cfg.bOptions) + DiagDump_Header2(sDD.cfg.bOptions);
  if (!WriteAll(fd, header)) {
    if (!sDD.bHeaderErrorShown) std::printf("DiagDump: Error writing header lines to file '%s'.\n", path.c_str());
    sDD.bHeaderErrorShown = true;
    periph::Log(OPLOG_ERROR, sDD.wThreadIdx, sDD.source, "Error writing header to file '%s'", path.c_str());
    CloseFile();
    Disable();
    return false;
  }
  sDD.bHeaderErrorShown = false;
  // The header counts toward the size limit.
  sDD.qwBytes.store(header.size());
  Print(1, "DiagDump: Header lines written to '%s'.\n", path.c_str());
  return true;
}

void WriteSample(const DiagDumpSample& s) {
  if (sDD.fd < 0) {
    Disable();
    return;
  }
  uint16_t ms = 0;
  int64_t utc = UTIL_GetUTC(&ms);
  std::string line = DiagDump_DataLine(sDD.cfg.bOptions, s, sDD.sensors, utc, ms, sDD.qwTotalMs.load());
  if (!WriteAll(sDD.fd, line)) {
    periph::Log(OPLOG_ERROR, sDD.wThreadIdx, sDD.source, "Error writing data to file '%s'", CurrentPath().c_str());
    CloseFile();
    Disable();
    return;
  }
  // Restarts the interval that the no-change and low-supply rates are measured against; it is not
  // reset when the write fails.
  sDD.qwSampleMs.store(0);
  sDD.qwBytes.fetch_add(line.size());
  sDD.qwLines.fetch_add(1);
  sDD.last = s;
}

// Replaces normal logging while the supply is low. With wLowSupplyS at 30, a line is written once
// 30000 ms have passed since the last one, whatever the scan rate or mode.
void LowSupply(const DiagDumpSample& s) {
  // Zero means no logging at low supply: the file is closed, and the tick opens a new one when the
  // pressure is back.
  if (sDD.cfg.wLowSupplyS == 0) {
    if (sDD.fd >= 0) {
      periph::Log(OPLOG_INFO, sDD.wThreadIdx, sDD.source, "Supply pressure low threshold (%upsi).  Closing file '%s'",
                  DD_LOW_SUPPLY / 100u, CurrentPath().c_str());
      CloseFile();
    }
    return;
  }
  if (sDD.fd < 0 && !OpenFile()) return;
  if (sDD.qwSampleMs.load() >= uint64_t{sDD.cfg.wLowSupplyS} * 1000) WriteSample(s);
}

void Report() {
  ThreadEntry* v = sDD.view;
  if (!v) return;
  THREAD_Alive(v);
  v->wSubState.store(sDD.wActiveMode.load());
}

// Saves the shared settings and hands them to the thread. Caller holds sCfgLock.
uint16_t SaveLocked() {
  uint8_t block[DD_CFG_SIZE];
  DiagDump_EncodeConfig(sSharedCfg, block);
  uint16_t st = ZANTHCFG_UpdateSubData(ZANTHCFG_BLK_DIAGDUMP, block, sizeof block, 1);
  // Raised even when the save failed: the new settings then apply to this run, and the returned
  // status tells the caller they were not stored.
  sDD.bCfgPending.store(true);
  sDD.bModeChangeReq.store(true);
  return st;
}

// saveStatus: 0 saved, else the configuration file's failure (reported, never as updated).
std::string ConfigReport(bool updated, uint16_t saveStatus = 0) {
  DDCfgData c;
  {
    // The mutex is not recursive, so callers must have released sCfgLock; DiagDump_SvcCmd builds
    // its reply after its locked block for this reason.
    std::lock_guard lock(sCfgLock);
    c = sSharedCfg;
  }
  uint8_t o = c.bOptions;
  std::string r = UTIL_Format(
      "DiagDump: %s Config- mode %s (rate %ums, nochngrate %ums, lowsupply %us%s), Options%s%s%s%s%s%s%s, max "
      "filesize %uMB, max storagespace %uMB\r\nLogging path '%s'\r\n",
      !updated ? "" : saveStatus == 0 ? "(updated)" : UTIL_Format("(NOT saved, status %u)", saveStatus).c_str(),
      ModeText(c.wMode), c.wScanMs, c.wNoChangeMs, c.wLowSupplyS,
      c.wLowSupplyS == 0 ? "[disable]" : "", o & DD_OPT_TIME ? " Time" : "", o & DD_OPT_MS ? " MS" : "",
      o & DD_OPT_RAWADC ? " RawADC" : "", o & DD_OPT_VALVES ? " Valves" : "", o & DD_OPT_ACCEL ? " Accel" : "",
      o & DD_OPT_GYRO ? " Gyro" : "", o & DD_OPT_BAROM ? " Barom" : "", c.wMaxFileMB, c.wMaxStorageMB, c.szPath);
  // Depends on the configured mode. After a write error the active mode can read Disabled while
  // the configured one is still Fixed-Rate.
  if (c.wMode != DD_MODE_DISABLED) {
    r += UTIL_Format("Active Mode %s, Current file '%s' (%lu samples, %lu bytes), SampleMS %lu, TotalMS %lu\r\n",
             ModeText(sDD.wActiveMode.load()), CurrentPath().c_str(), static_cast<unsigned long>(sDD.qwLines.load()),
             static_cast<unsigned long>(sDD.qwBytes.load()), static_cast<unsigned long>(sDD.qwSampleMs.load()),
             static_cast<unsigned long>(sDD.qwTotalMs.load()));
  }
  return r;
}

bool ParseNumber(const std::string& text, unsigned long& value) {
  size_t k = 0;
  while (k < text.size() && text[k] == ' ') ++k;
  // A digit is required because strtoul accepts a sign and would turn "-1" into a huge value. Text
  // after the number is ignored, so "20ms" gives 20.
  if (k == text.size() || text[k] < '0' || text[k] > '9') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoul(text.c_str() + k, &end, 10);
  return errno != ERANGE;
}

// A missing, unreadable or out-of-range field gives the default and is not clamped: "5" with
// limits 10 to 60000 and default 20 gives 20. The upper limit must fit in 16 bits.
uint16_t InRange(const std::vector<std::string>& f, size_t i, unsigned long lo, unsigned long hi, uint16_t dflt) {
  unsigned long v = 0;
  if (i < f.size() && ParseNumber(f[i], v) && v >= lo && v <= hi) return static_cast<uint16_t>(v);
  return dflt;
}

uint8_t OptionsFrom(const std::vector<std::string>& f, size_t first, uint8_t previous) {
  // Options are set anew: bits outside DD_OPT_KEEP are cleared unless a field names them. Only the
  // first non-blank letter of a field counts, and unknown letters are skipped.
  uint8_t o = previous & DD_OPT_KEEP;
  for (size_t i = first; i < f.size(); ++i) {
    size_t k = f[i].find_first_not_of(' ');
    if (k == std::string::npos) continue;
    switch (std::toupper(static_cast<unsigned char>(f[i][k]))) {
      case 'T': o |= DD_OPT_TIME; break;
      case 'M': o |= DD_OPT_MS; break;
      case 'R': o |= DD_OPT_RAWADC; break;
      case 'V': o |= DD_OPT_VALVES; break;
      case 'A': o |= DD_OPT_ACCEL; break;
      case 'G': o |= DD_OPT_GYRO; break;
      case 'B': o |= DD_OPT_BAROM; break;
      default: break;
    }
  }
  return o;
}

// Tells "L,30" from a bare "L" or "L, ", which changes nothing and just returns the report.
bool HasValue(const std::vector<std::string>& f, size_t i) {
  return i < f.size() && f[i].find_first_not_of(' ') != std::string::npos;
}

}  // namespace

// ---- Configuration ----

void DiagDump_EncodeConfig(const DDCfgData& cfg, uint8_t* out) {
  std::memset(out, 0, DD_CFG_SIZE);
  bytes::PutLE16(out + 0, cfg.wMode);
  bytes::PutLE16(out + 2, cfg.wScanMs);
  bytes::PutLE16(out + 4, cfg.wNoChangeMs);
  bytes::PutLE16(out + 6, cfg.wLowSupplyS);
  out[8] = cfg.bOptions;
  out[9] = cfg.bReserved;
  bytes::PutLE16(out + 10, cfg.wMaxStorageMB);
  bytes::PutLE16(out + 12, cfg.wMaxFileMB);
  size_t len = UTIL_FieldLen(cfg.szPath, sizeof cfg.szPath);
  // The cap keeps the last byte of the 256-byte path field at zero, as set by the memset above.
  if (len > 255) len = 255;
  std::memcpy(out + 14, cfg.szPath, len);
}

void DiagDump_DecodeConfig(const uint8_t* in, DDCfgData& cfg) {
  cfg.wMode = bytes::GetLE16(in + 0);
  cfg.wScanMs = bytes::GetLE16(in + 2);
  cfg.wNoChangeMs = bytes::GetLE16(in + 4);
  cfg.wLowSupplyS = bytes::GetLE16(in + 6);
  cfg.bOptions = in[8];
  cfg.bReserved = in[9];
  cfg.wMaxStorageMB = bytes::GetLE16(in + 10);
  cfg.wMaxFileMB = bytes::GetLE16(in + 12);
  size_t len = UTIL_FieldLen(reinterpret_cast<const char*>(in + 14), 256);
  // A field filled to the end is cut to 255 characters, so the copy stays terminated.
  if (len > 255) len = 255;
  std::memset(cfg.szPath, 0, sizeof cfg.szPath);
  std::memcpy(cfg.szPath, in + 14, len);
}

// Returns 0 when valid, otherwise a code for the first check that fails. DiagDump_Init uses 9 for
// a block that is absent or of the wrong size.
uint16_t DiagDump_ValidateConfig(const DDCfgData& c) {
  if (c.wMode > DD_MODE_VARIABLE) return 1;
  if (c.wScanMs < 10 || c.wScanMs > 60000) return 2;
  if (c.wNoChangeMs < 10 || c.wNoChangeMs > 60000) return 3;
  if (c.wLowSupplyS > 600) return 4;
  if (c.wMaxStorageMB < 1 || c.wMaxStorageMB > 4096) return 6;
  if (c.wMaxFileMB < 1 || c.wMaxFileMB > 32) return 7;
  if (c.szPath[0] == '\0') return 8;
  return 0;
}

void DiagDump_DefaultConfig(DDCfgData& cfg) {
  // Read before cfg is overwritten: the option bits already set survive the defaults, with raw ADC
  // added.
  uint8_t options = static_cast<uint8_t>(cfg.bOptions | DD_OPT_RAWADC);
  cfg = DDCfgData{};
  cfg.bOptions = options;
}

void DiagDump_SetHardware(DiagDumpHardware* hw) { sHardware.store(hw); }

void DiagDump_ReadSensors(DiagDumpSensors& out) {
  out = DiagDumpSensors{};
  IIO_GetAccel(&out.dAccel[0], &out.dAccel[1], &out.dAccel[2]);
  IIO_GetGyro(&out.dGyro[0], &out.dGyro[1], &out.dGyro[2]);
  out.dBarom = IIO_GetBarom();
  out.dTemp = IIO_GetTemp();
  // Validity is kept beside the values, so a failed sensor becomes empty fields in the data line
  // instead of a number.
  out.bAccelValid = IIO_GetSensorStatus(IIO_ACCEL) == IIO_OK;
  out.bGyroValid = IIO_GetSensorStatus(IIO_GYRO) == IIO_OK;
  out.bBaromValid = IIO_GetSensorStatus(IIO_PRESSURE) == IIO_OK;
  out.bTempValid = IIO_GetSensorStatus(IIO_TEMPERATURE) == IIO_OK;
}

// ---- CSV ----

std::string DiagDump_Header1(uint8_t o) {
  // Both headers and the data line must test the same options in the same order, or the columns
  // shift. With no options there are 13 columns; raw ADC alone makes 23, since eight pressures,
  // flow and battery each gain one.
  std::string h;
  if (o & DD_OPT_TIME) h += "Date,Time,";
  if (o & DD_OPT_MS) h += "Elapsed,";
  h += "Valve,";
  if (o & DD_OPT_VALVES)
    for (const char* v : kValveNames) h += std::string(v) + ",";
  for (const char* c : kChannelNames) h += (o & DD_OPT_RAWADC) ? UTIL_Format("%s,%s,", c, c) : UTIL_Format("%s,", c);
  h += (o & DD_OPT_RAWADC) ? "Flow,Flow,Batt,Batt,AC,DC" : "Flow,Batt,AC,DC";
  if (o & DD_OPT_ACCEL) h += ",accel,accel,accel";
  if (o & DD_OPT_GYRO) h += ",gyro,gyro,gyro";
  if (o & DD_OPT_BAROM) h += ",bar1,bar2,bar1,bar2";
  return h + "\r\n";
}

std::string DiagDump_Header2(uint8_t o) {
  std::string h;
  if (o & DD_OPT_TIME) h += "MM/DD/YYYY,hh:mm:ss.msec,";
  if (o & DD_OPT_MS) h += "MSecs,";
  h += "Bits,";
  if (o & DD_OPT_VALVES)
    for (int i = 0; i < 22; ++i) h += "0/1,";
  // Must match the eight channel names in the first header.
  for (int i = 0; i < 8; ++i) h += (o & DD_OPT_RAWADC) ? "psi,Counts," : "psi,";
  h += (o & DD_OPT_RAWADC) ? "cim,Counts,Volts,Counts,in,in" : "cim,Volts,in,in";
  if (o & DD_OPT_ACCEL) h += ",X,Y,Z";
  if (o & DD_OPT_GYRO) h += ",X,Y,Z";
  if (o & DD_OPT_BAROM) h += ",hPA,hPA,dC,dC";
  return h + "\r\n";
}

std::string DiagDump_DataLine(uint8_t o, const DiagDumpSample& s, const DiagDumpSensors& sn, int64_t utcSecs,
                              uint16_t utcMs, uint64_t totalMs) {
  std::string l;
  // An invalid count becomes an empty field; the caller adds the comma, so the column stays in
  // place.
  auto count = [](uint16_t v) { return Invalid(v) ? std::string() : UTIL_Format("%u", v); };
  if (o & DD_OPT_TIME) {
    DAT d{};
    UTIL_SecsToDAT(&d, utcSecs < 0 ? 0 : static_cast<uint64_t>(utcSecs), nullptr, 0);
    // The clamp to 999 keeps the millisecond part at three digits.
    l += UTIL_Format("%02u/%02u/%04u,%02u:%02u:%02u.%03u,", d.wMonth, d.wDay, d.wYear, d.wHour, d.wMinute, d.wSecond,
             utcMs > 999 ? 999 : utcMs);
  }
  if (o & DD_OPT_MS) l += UTIL_Format("%lu,", static_cast<unsigned long>(totalMs));
  // The valves appear first as one hex mask. With the valve option, the bits follow from bit 0 up:
  // 0x00000005 puts a 1 under BCC and B1.
  l += s.bValvesValid ? UTIL_Format("0x%08lX,", static_cast<unsigned long>(s.dwValves)) : std::string(",");
  if (o & DD_OPT_VALVES)
    for (int i = 0; i < 22; ++i) l += s.bValvesValid ? UTIL_Format("%d,", static_cast<int>((s.dwValves >> i) & 1)) : ",";
  for (int i = 0; i < 8; ++i) {
    uint16_t p = s.wPressure[i];
    // Pressures are in hundredths of a psi: 12345 is written as 123.45.
    l += Invalid(p) ? std::string(",") : UTIL_Format("%u.%02u,", p / 100u, p % 100u);
    if (o & DD_OPT_RAWADC) l += count(s.wRaw[i]) + ",";
  }
  // From here on fields bring their own leading comma, so the line ends without a trailing one,
  // whichever options are on.
  l += count(s.wFlow);
  if (o & DD_OPT_RAWADC) (l += ',') += count(s.wRawFlow);
  // Millivolts are written as volts: 12600 becomes 12.600.
  l += Invalid(s.wBatteryMV) ? std::string(",") : UTIL_Format(",%u.%03u", s.wBatteryMV / 1000u, s.wBatteryMV % 1000u);
  if (o & DD_OPT_RAWADC) (l += ',') += count(s.wRawBattery);
  l += UTIL_Format(",%d,%d", s.bAC ? 1 : 0, s.bDC ? 1 : 0);
  if (o & DD_OPT_ACCEL)
    l += sn.bAccelValid ? UTIL_Format(",%f, %f, %f", sn.dAccel[0], sn.dAccel[1], sn.dAccel[2]) : std::string(",,,");
  if (o & DD_OPT_GYRO)
    l += sn.bGyroValid ? UTIL_Format(",%f, %f, %f", sn.dGyro[0], sn.dGyro[1], sn.dGyro[2]) : std::string(",,,");
  // There are two columns per quantity but one sensor reading; the second column is a constant
  // 0.0, even when the first is empty.
  if (o & DD_OPT_BAROM) {
    l += sn.bBaromValid ? UTIL_Format(",%f,0.0", sn.dBarom) : std::string(",,0.0");
    l += sn.bTempValid ? UTIL_Format(",%f,0.0", sn.dTemp) : std::string(",,0.0");
  }
  return l + "\r\n";
}

// ---- Storage limit ----

bool DiagDump_IsDumpName(const std::string& name) {
  // ZANTH_DiagDump_YYYYMMDD_hhmmss[_n].csv
  const size_t p = std::strlen(kDumpPrefix);
  // The shortest valid name has 34 characters: 15 for the prefix, 15 for the time stamp and 4 for
  // the extension. The fixed positions read below depend on this test.
  if (name.size() < p + 15 + 4 || name.compare(0, p, kDumpPrefix) != 0) return false;
  if (name.compare(name.size() - 4, 4, ".csv") != 0) return false;
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i)
      if (name[i] < '0' || name[i] > '9') return false;
    return true;
  };
  if (!digits(p, 8) || name[p + 8] != '_' || !digits(p + 9, 6)) return false;
  size_t rest = p + 15;
  size_t end = name.size() - 4;
  if (rest == end) return true;
  // The length includes the underscore, so 2 to 4 allows suffixes of one to three digits, the
  // range that OpenFile creates.
  if (name[rest] != '_' || end - rest < 2 || end - rest > 4) return false;
  return digits(rest + 1, end - rest - 1);
}

namespace {

// The components of a path below the dump directory; false for anything but plain names.
bool PlainComponents(std::string_view rel, std::vector<std::string>* out) {
  out->clear();
  for (char ch : rel)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) return false;
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string_view c = rel.substr(0, slash);
    if (c == "." || c == "..") return false;
    // Empty parts from doubled or trailing slashes are dropped: "a//b/" gives a and b.
    if (!c.empty()) out->emplace_back(c);
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return true;
}

// The part of a board path below the dump directory; false when it is not there.
bool BelowDumpRoot(std::string_view board, std::string_view* rel) {
  const std::string_view root = platform::kDumpDir;
  if (board.compare(0, root.size(), root) != 0) return false;
  std::string_view rest = board.substr(root.size());
  // The character after the root must be a slash, or a directory whose name merely starts with the
  // root's name would pass.
  if (!rest.empty() && rest[0] != '/') return false;
  *rel = rest;
  return true;
}

}  // namespace

// Accepts a path relative to the dump directory or a full one below it, and builds the result from
// checked parts: "run1//a/" becomes the dump directory plus "/run1/a". The output is written only
// on success and may be null.
bool DiagDump_DumpPath(std::string_view text, std::string* boardPath) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return false;
  std::string_view rel = text;
  if (text[0] == '/' && !BelowDumpRoot(text, &rel)) return false;
  std::vector<std::string> parts;
  if (!PlainComponents(rel, &parts)) return false;
  std::string out(platform::kDumpDir);
  for (const auto& c : parts) out += "/" + c;
  // 255 characters plus the terminator fill the path field.
  if (out.size() > 255) return false;
  if (boardPath) *boardPath = out;
  return true;
}

bool DiagDump_DirInsideDumpRoot(const char* boardPath) {
  std::string_view rel;
  std::vector<std::string> parts;
  if (!boardPath || !BelowDumpRoot(boardPath, &rel) || !PlainComponents(rel, &parts)) return false;
  // Adds one component at a time, so a symlink anywhere below the root is seen by lstat itself and
  // not followed. The root is not tested here; ResolvesInsideDumpRoot compares resolved paths once
  // the directory exists.
  std::string real = platform::Path(platform::kDumpDir);
  for (const auto& c : parts) {
    real += "/" + c;
    struct stat st {};
    if (::lstat(real.c_str(), &st) != 0) return errno == ENOENT;  // the rest is made below the root
    if (!S_ISDIR(st.st_mode)) return false;                        // a symlink or a file on the way
  }
  return true;
}

int DiagDump_EnforceStorage(const std::string& realDir, uint64_t maxBytes, const std::string& keepName) {
  int dfd = ::open(realDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  // On success the stream owns dfd, and closedir closes it too. The descriptor stays usable until
  // then, so the size check and the delete both work in the directory that was listed.
  DIR* dir = ::fdopendir(dfd);
  if (!dir) {
    ::close(dfd);
    return 0;
  }
  struct Entry {
    std::string name;
    uint64_t size;
    unsigned long suffix;
  };
  std::vector<Entry> files;
  uint64_t total = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // Files with other names are neither counted nor deleted.
    if (!DiagDump_IsDumpName(name)) continue;
    struct stat st {};
    // The link itself is examined: symlinks and directories that carry a dump name are skipped.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    unsigned long suffix = 0;
    size_t stamp = std::strlen(kDumpPrefix) + 15;
    if (name[stamp] == '_') suffix = std::strtoul(name.c_str() + stamp + 1, nullptr, 10);
    files.push_back({name, static_cast<uint64_t>(st.st_size), suffix});
    total += static_cast<uint64_t>(st.st_size);
  }
  // Oldest first by time stamp, then by suffix as a number. A plain text sort would put _10 before
  // _9; a name without a suffix counts as 0 and comes first.
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    const size_t n = std::strlen(kDumpPrefix) + 15;
    int c = a.name.compare(0, n, b.name, 0, n);
    return c != 0 ? c < 0 : a.suffix < b.suffix;
  });
  int deleted = 0;
  for (const Entry& f : files) {
    // Tested before each delete: files of 100, 80 and 60 MB with a limit of 150 lose only the
    // first, leaving 140.
    if (total <= maxBytes) break;
    if (f.name == keepName) continue;
    // A file that cannot be deleted stays in the total, so the next newer one is tried instead.
    if (::unlinkat(dfd, f.name.c_str(), 0) == 0) {
      total -= f.size;
      ++deleted;
    }
  }
  ::closedir(dir);
  return deleted;
}

// ---- Thread ----

void DiagDump_Init(ThreadEntry* view) {
  // Init can run again on the same state, so a file left open is closed before the counters and
  // path are reset.
  CloseFile();
  sDD.view = view;
  sDD.wDebug = view ? view->wDebugLevel : 0;
  sDD.source = view && view->pszThreadName ? view->pszThreadName : "DIAGDUMP";
  sDD.wThreadIdx = view ? view->wThreadIdx : 4;
  sDD.bModeChangeReq.store(false);
  sDD.bNewFileReq.store(false);
  sDD.bCfgPending.store(false);
  sDD.qwSampleMs.store(0);
  sDD.qwTotalMs.store(0);
  sDD.qwSamples.store(0);
  sDD.qwLines.store(0);
  sDD.qwBytes.store(0);
  sDD.bOpenErrorShown = sDD.bHeaderErrorShown = false;
  {
    std::lock_guard lock(sDD.pathLock);
    sDD.path.clear();
  }

  uint8_t block[DD_CFG_SIZE] = {};
  size_t size = 0;
  uint16_t rc = ZANTHCFG_GetSubData(ZANTHCFG_BLK_DIAGDUMP, block, sizeof block, &size);
  DDCfgData cfg;
  // The block was zeroed, so decoding gives defined values even when nothing was read; result 9
  // then rejects them whatever they are.
  DiagDump_DecodeConfig(block, cfg);
  uint16_t result = rc != ZANTHCFG_OK || size != DD_CFG_SIZE ? 9 : DiagDump_ValidateConfig(cfg);
  {
    std::lock_guard lock(sCfgLock);
    if (result != 0) {
      std::printf("DiagDump Config data invalid - setting defaults (result %u):\n", result);
      DiagDump_DefaultConfig(cfg);
      sSharedCfg = cfg;
      DiagDump_EncodeConfig(cfg, block);
      ZANTHCFG_UpdateSubData(ZANTHCFG_BLK_DIAGDUMP, block, sizeof block, 1);
    }
    sSharedCfg = cfg;
  }
  sDD.cfg = cfg;
  if (sDD.wDebug > 0) {
    std::printf(
        " DiagDump Configuration:\n -- Mode = %d(%s), Scan Interval = %ums (max %ums if no change, %us if supply < "
        "%upsi),\r\n",
        cfg.wMode, ModeText(cfg.wMode), cfg.wScanMs, cfg.wNoChangeMs, cfg.wLowSupplyS, DD_LOW_SUPPLY / 100u);
    std::printf("  -- Max File Space %uMB, Max File Size %uMB, Logging path '%s'.\r\n", cfg.wMaxStorageMB,
                cfg.wMaxFileMB, cfg.szPath);
    std::printf("DiagDump Thread loop started.\n");
  }
  TakeSample(sDD.last);
  // The start of the first elapsed interval; the first tick is due one scan period later.
  sDD.lastTickMs = zclock::MonotonicMs();
  sDD.nextTickMs = sDD.lastTickMs + cfg.wScanMs;
  sDD.wActiveMode.store(cfg.wMode);
  DiagDump_ReadSensors(sDD.sensors);
  sDD.lastWallSec = zclock::Wall().tv_sec;
}

void DiagDump_Tick(uint64_t elapsedMs) {
  // Time is added up before any request is handled, so a line written in this tick already
  // includes it.
  sDD.qwSampleMs.fetch_add(elapsedMs);
  sDD.qwTotalMs.fetch_add(elapsedMs);
  const char* src = sDD.source;
  const uint16_t idx = sDD.wThreadIdx;

  // The flag is cleared before the copy is made. A change that arrives during the copy sets it
  // again and is picked up at the next tick.
  if (sDD.bCfgPending.exchange(false)) {
    DDCfgData next;
    {
      std::lock_guard lock(sCfgLock);
      next = sSharedCfg;
    }
    // The open file's header names its columns; new columns or a new place need a new file.
    if (sDD.fd >= 0 && (next.bOptions != sDD.cfg.bOptions || std::strcmp(next.szPath, sDD.cfg.szPath) != 0)) {
      periph::Log(OPLOG_INFO, idx, src, "Settings changed.  Closing file '%s'", CurrentPath().c_str());
      CloseFile();
    }
    sDD.cfg = next;
  }
  if (sDD.bModeChangeReq.exchange(false)) {
    uint16_t active = sDD.wActiveMode.load();
    if (sDD.cfg.wMode != active)
      periph::Log(OPLOG_INFO, idx, src, "Mode change from %s to %s", ModeText(active), ModeText(sDD.cfg.wMode));
    sDD.wActiveMode.store(sDD.cfg.wMode);
  }
  // Closing is enough: the mode code further down opens a new file when it finds none. A request
  // made with no file open is dropped.
  if (sDD.bNewFileReq.exchange(false) && sDD.fd >= 0) {
    periph::Log(OPLOG_INFO, idx, src, "User requested new file. Closing file '%s'", CurrentPath().c_str());
    CloseFile();
  }
  int64_t sec = zclock::Wall().tv_sec;
  // The motion and barometer sensors are read when the wall-clock second changes, so lines at a 20
  // ms scan repeat their values. They are also read just before a file is opened, so its first
  // line is current.
  if (sec != sDD.lastWallSec) {
    sDD.lastWallSec = sec;
    DiagDump_ReadSensors(sDD.sensors);
  }

  switch (sDD.wActiveMode.load()) {
    case DD_MODE_FIXED: {
      DiagDumpSample s;
      TakeSample(s);
      if (SupplyLow(s)) {
        LowSupply(s);
      } else if (sDD.fd >= 0) {
        WriteSample(s);
      } else {
        DiagDump_ReadSensors(sDD.sensors);
        if (OpenFile()) WriteSample(s);
      }
      break;
    }
    case DD_MODE_VARIABLE: {
      DiagDumpSample s;
      TakeSample(s);
      if (SupplyLow(s)) {
        LowSupply(s);
        break;
      }
      bool opened = false;
      if (sDD.fd < 0) {
        DiagDump_ReadSensors(sDD.sensors);
        opened = OpenFile();
        if (!opened) break;
      }
      // Written for the first line of a file, for a changed value, or when the no-change time is
      // up: at 10000 ms, steady readings still give a line about every 10 seconds.
      if (opened || !SameValues(s, sDD.last) || sDD.qwSampleMs.load() >= sDD.cfg.wNoChangeMs) WriteSample(s);
      break;
    }
    default:
      if (sDD.fd >= 0) {
        periph::Log(OPLOG_INFO, idx, src, "Logging disabled.  Closing file '%s'", CurrentPath().c_str());
        CloseFile();
      }
      break;
  }

  // Integer division: an 8 MB limit is met at 8,000,000 bytes, after the line that crosses it, so
  // a file can run slightly over. The next tick that needs a file opens a new one.
  if (sDD.fd >= 0 && sDD.qwBytes.load() / kMB >= sDD.cfg.wMaxFileMB) {
    periph::Log(OPLOG_INFO, idx, src, "Max size reached (%uMB).  Closing file '%s'", sDD.cfg.wMaxFileMB,
                CurrentPath().c_str());
    CloseFile();
  }
}

// Returns the milliseconds to wait, which can be zero or negative when the tick ran past its next
// due time; the handler's clamp turns that into 1 ms.
int64_t DiagDump_LoopPass() {
  int64_t now = zclock::MonotonicMs();
  if (now >= sDD.nextTickMs) {
    // Scheduled from the last tick: a late tick shortens the next period, a long stall
    // restarts the schedule instead of producing a burst of catch-up ticks.
    uint64_t elapsed = static_cast<uint64_t>(now - sDD.lastTickMs);
    sDD.lastTickMs = now;
    // With a 20 ms scan due at 1000, a tick run at 1005 leaves the next due at 1020; one run at
    // 1050 finds 1020 already past and moves to 1070. A new scan rate is copied inside the tick,
    // so it counts from the following one.
    sDD.nextTickMs += sDD.cfg.wScanMs;
    if (sDD.nextTickMs <= now) sDD.nextTickMs = now + sDD.cfg.wScanMs;
    DiagDump_Tick(elapsed);
  }
  Report();
  // Switched off, a tick only looks for a mode change: a tenth of a second is soon enough.
  if (sDD.wActiveMode.load() == 0 && !sDD.bModeChangeReq.load()) return 100;
  return sDD.nextTickMs - zclock::MonotonicMs();
}

void DiagDump_Shutdown() { CloseFile(); }

void DiagDump_HandlerThread(ThreadEntry* view) {
  THREAD_Enter(view);
  // Set here as well as in Init because the log call below already uses both values.
  sDD.wThreadIdx = view->wThreadIdx;
  sDD.source = view->pszThreadName ? view->pszThreadName : "DIAGDUMP";
  periph::Log(OPLOG_INFO, sDD.wThreadIdx, sDD.source, "Subsystem thread created, TID=%d", view->iTID.load());
  std::printf(" DiagDump HandlerThread starting, TID=%d\n", view->iTID.load());
  DiagDump_Init(view);
  while (!THREAD_StopRequested(view)) {
    // Work happens only at the scan ticks: sleep until the next one instead of polling each
    // millisecond (bounded, so a stop request is seen promptly).
    int64_t wait = DiagDump_LoopPass();
    zclock::SleepFor(std::chrono::milliseconds(std::clamp<int64_t>(wait, 1, 100)));
  }
  std::printf("DiagDump: Thread shut down.\n");
  DiagDump_Shutdown();
  THREAD_Exit(view);
}

// ---- Other threads ----

DiagDumpStatus DiagDump_GetStatus() {
  // The fields are read one after another, not as one snapshot, so counters may come from
  // neighbouring ticks.
  return {sDD.wActiveMode.load(), sDD.bFileOpen.load(), CurrentPath(),       sDD.qwLines.load(),
          sDD.qwBytes.load(),     sDD.qwSamples.load(), sDD.qwSampleMs.load(), sDD.qwTotalMs.load()};
}

DDCfgData DiagDump_GetActiveConfig() { return sDD.cfg; }

// Changes the running settings without storing them. They reach the configuration file with the
// next service command that saves, since that writes the whole shared block.
void DiagDump_SetMode(uint16_t mode, uint16_t rateMs, uint16_t noChangeMs) {
  if (mode > DD_MODE_VARIABLE) return;
  {
    std::lock_guard lock(sCfgLock);
    if (mode == DD_MODE_DISABLED) {
      sSharedCfg.wMode = DD_MODE_DISABLED;
    } else {
      // A bad rate leaves before any field is changed or flag raised, so the old settings stay in
      // force. Switching off does not look at the rates.
      if (rateMs < 10 || rateMs > 60000 || noChangeMs < 10 || noChangeMs > 60000) return;
      sSharedCfg.wMode = mode;
      sSharedCfg.wScanMs = rateMs;
      sSharedCfg.wNoChangeMs = noChangeMs;
      sSharedCfg.bOptions = static_cast<uint8_t>((sSharedCfg.bOptions & DD_OPT_KEEP) | DD_OPT_TIME | DD_OPT_MS |
                                                 DD_OPT_RAWADC | DD_OPT_ACCEL | DD_OPT_GYRO | DD_OPT_BAROM);
    }
  }
  sDD.bCfgPending.store(true);
  sDD.bModeChangeReq.store(true);
}

void DiagDump_SvcCmd(SvcClient& client, const char* text) {
  std::string_view s(text ? text : "");
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  std::vector<std::string> f;
  // "V,20,5000,T" gives four fields. A trailing comma adds none, so "L," counts as a command
  // without a value.
  for (std::string_view rest = s; !rest.empty();) {
    size_t comma = rest.find(',');
    f.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  char cmd = '\0';
  if (!f.empty()) {
    size_t k = f[0].find_first_not_of(' ');
    // The first non-blank letter decides, in either case: "fixed,50" acts as F. N, Z and unknown
    // letters leave the settings alone in the switch below.
    if (k != std::string::npos) cmd = static_cast<char>(std::toupper(static_cast<unsigned char>(f[0][k])));
  }
  bool saved = false;
  uint16_t saveStatus = 0;
  std::string refused;
  {
    // Held across the edit and the save, so a change from another thread cannot mix into the
    // stored block.
    std::lock_guard lock(sCfgLock);
    DDCfgData& c = sSharedCfg;
    switch (cmd) {
      case 'D':
        c.wMode = DD_MODE_DISABLED;
        saved = true;
        break;
      case 'F':
        c.wMode = DD_MODE_FIXED;
        c.wScanMs = InRange(f, 1, 10, 60000, 20);
        c.bOptions = OptionsFrom(f, 2, c.bOptions);
        saved = true;
        break;
      case 'V':
        c.wMode = DD_MODE_VARIABLE;
        c.wScanMs = InRange(f, 1, 10, 60000, 20);
        c.wNoChangeMs = InRange(f, 2, 10, 60000, 10000);
        c.bOptions = OptionsFrom(f, 3, c.bOptions);
        saved = true;
        break;
      case 'L':
        if (HasValue(f, 1)) {
          // Zero is accepted and turns low-supply logging off, while a value such as 700 gives 30.
          c.wLowSupplyS = InRange(f, 1, 0, 600, 30);
          saved = true;
        }
        break;
      case 'P':
        if (HasValue(f, 1)) {
          // Everything after the first comma: a path may itself hold commas.
          std::string board;
          if (!DiagDump_DumpPath(s.substr(s.find(',') + 1), &board)) {
            refused = "DiagDump: logging path refused (a directory below " + std::string(platform::kDumpDir) +
                      ", without '..').\r\n";
            break;
          }
          // Clears the old path first, so no end of a longer one remains and the copy is
          // terminated.
          std::memset(c.szPath, 0, sizeof c.szPath);
          std::memcpy(c.szPath, board.data(), std::min<size_t>(board.size(), sizeof c.szPath - 1));
          saved = true;
        }
        break;
      case 'S':
        if (HasValue(f, 1)) {
          c.wMaxFileMB = InRange(f, 1, 1, 32, 8);
          saved = true;
        }
        break;
      case 'T':
        if (HasValue(f, 1)) {
          c.wMaxStorageMB = InRange(f, 1, 8, 4096, 256);
          saved = true;
        }
        break;
      default:
        break;
    }
    if (saved) saveStatus = SaveLocked();
  }
  if (cmd == 'N') {
    // The atomic flag stands in for the descriptor, which belongs to the dump thread. That thread
    // closes the file at its next tick, after this reply.
    if (sDD.bFileOpen.load()) {
      sDD.bNewFileReq.store(true);
      CCP_SendReply(client, "DiagDump requesting new file.");
    } else {
      CCP_SendReply(client, "DiagDump no file opened, new file request ignored.");
    }
    return;
  }
  if (cmd == 'Z') {
    uint16_t sp = sDD.wSupply.load();
    CCP_SendReply(client, UTIL_Format("DiagDump, Supply pressure %u.%02upsi (sample count %lu)", sp / 100u, sp % 100u,
                              static_cast<unsigned long>(sDD.qwSamples.load())));
    return;
  }
  CCP_SendReply(client, refused + ConfigReport(saved, saveStatus));
}

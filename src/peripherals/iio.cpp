/*
 * Samples four sensors through sysfs attribute files and turns raw counts into scaled averages.
 * IIO_HandlerThread runs IIO_LoopPass over and over: a pending init request configures the devices
 * first, then each pass adds one raw reading per sensor to its record. An average closes when
 * enough samples are in or when the period runs out, and is then copied into atomics. The records
 * are shared under one mutex, which the service command also takes, while the simple getters read
 * only the atomics. IIO_Init must run before the first pass, since it loads the configuration and
 * raises the init request.
 */
#include "peripherals/iio.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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
#include "peripherals/periph_log.h"
#include "platform/platform.h"

namespace {

// Extended minima start at plus this value and maxima at minus it, so the first completed average
// replaces both, as long as scaled values stay inside that range.
constexpr double kExtStart = 100000000.0;
// The raw minimum starts high and the raw maximum low, so the first sample of a period sets both.
// This holds for counts between -100000000 and 100000000.
constexpr int64_t kRawMinStart = 100000000;
constexpr int64_t kRawMaxStart = -100000000;
// The extended count still rises at 65529 and stops at 65530, which keeps the 16-bit counter from
// wrapping to 0 and restarting the mean.
constexpr uint16_t kExtCountLimit = 65529;
constexpr double kForcedTempScale = 0.01;
constexpr double kForcedPressureScale = 0.000244140625;

// Indexed directly by the IIO_* status value, so the order must follow those constants.
const char* const strStatus[9] = {"OK/Good",        "Bad",            "Param Error", "Freq Error", "Scale Error",
                                  "Sysfs Get Fail", "Sysfs Set Fail", "No Device",   "Init Req"};

// Real time at any time scale: a sensor takes its own time to settle.
void DefaultSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }
std::atomic<void (*)()> sSettle{DefaultSettle};

// The sensor thread does the sampling; other threads reach the records through the lock and the
// averages through the atomics. The plain members outside the lock, such as the loop counter and
// period end, are for the sensor thread alone.
struct IIOState {
  // Doubles as request and result: IIO_INIT_REQ makes the next pass initialise, and that pass
  // replaces it with the module status.
  std::atomic<uint16_t> wStatus{IIO_INIT_REQ};
  uint16_t wDebug = 0;
  ThreadEntry* view = nullptr;
  const char* source = "IIO";
  uint16_t wThreadIdx = 7;
  IIOCfgData cfg;
  // Deadline on the monotonic clock, so a wall clock change cannot stretch or cut a period.
  int64_t periodEndMs = 0;
  uint64_t loops = 0;
  std::atomic<uint64_t> loopsLastSecond{0};
  int64_t lastWallSec = 0;

  std::mutex lock;  // the four records
  IIOSensor1D pressure, temperature;
  IIOSensor3D accel, gyro;

  // Published averages for the lock-free getters.
  std::atomic<double> aTemp{0.0}, aBarom{0.0};
  std::atomic<double> aAccel[3] = {}, aGyro[3] = {};
  // Indexed by IIOSensorId, in the order pressure, temperature, accel, gyro.
  std::atomic<uint16_t> aStatus[4] = {};
};

IIOState sIIO;
// Each IIO_ReadItemString call overwrites this buffer, so a text needed beyond the next read must
// be copied first.
char sItemBuffer[512];

void Print(uint16_t minLevel, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Print(uint16_t minLevel, const char* format, ...) {
  if (sIIO.wDebug < minLevel) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

// Only absolute paths are mapped through the platform root; a relative path is used as given.
std::string RealAttr(const char* devicePath, const char* attribute) {
  std::string p = std::string(devicePath) + "/" + attribute;
  return p[0] == '/' ? platform::Path(p) : p;
}

// Reads one attribute; an empty or non-numeric text is a failed read, never a 0 sample.
bool ReadNumber(const char* dev, const char* attr, int64_t& value, uint16_t& status) {
  const char* text = IIO_ReadItemString(dev, attr, &status);
  if (status != IIO_OK) return false;
  char* end = nullptr;
  // strtoll sets errno only on failure, so an ERANGE left from an earlier call would otherwise
  // reject a good number.
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  // No digits or an overflow counts as a failed read, and value keeps what the caller had in it.
  // Text after the digits is ignored: "12 x" reads as 12.
  if (end == text || errno == ERANGE) {
    status = IIO_SYSFS_GET_FAIL;
    return false;
  }
  value = v;
  return true;
}

bool ReadDouble(const char* dev, const char* attr, double& value, uint16_t& status) {
  const char* text = IIO_ReadItemString(dev, attr, &status);
  // Copied out of the shared buffer so the text can be parsed and then logged independently of
  // later reads.
  std::string copy = text;
  if (status == IIO_OK) {
    char* end = nullptr;
    double v = std::strtod(copy.c_str(), &end);
    if (end == copy.c_str())
      status = IIO_SYSFS_GET_FAIL;
    else
      value = v;
  }
  Print(3, "IIO_ReadItemFloat(%s, %s) = %s (status %s)\n", dev, attr, copy.c_str(), IIO_StatusText(status));
  return status == IIO_OK;
}

// Restarts the long-term statistics and leaves the current average alone. With the count at 0, the
// next average becomes the whole extended mean. The caller holds the record lock if the record is
// shared.
void ClearExtended(IIOSensor3D& s) {
  s.wExtCount = 0;
  for (int i = 0; i < 3; ++i) {
    s.dExtAvg[i] = 0.0;
    s.dExtMin[i] = kExtStart;
    s.dExtMax[i] = -kExtStart;
  }
  s.qwExtMinUTC = s.qwExtMaxUTC = 0;
  s.wExtMinMs = s.wExtMaxMs = 0;
}

// Empties the record but keeps its device path. The min and max need their start values here,
// because the zeros of a fresh record would hide a minimum above 0 or a maximum below 0.
void Reset3D(IIOSensor3D& s) {
  char path[48];
  std::memcpy(path, s.szPath, sizeof path);
  s = IIOSensor3D{};
  std::memcpy(s.szPath, path, sizeof path);
  for (int i = 0; i < 3; ++i) {
    s.qwMin[i] = kRawMinStart;
    s.qwMax[i] = kRawMaxStart;
  }
  ClearExtended(s);
}

// Called with the record lock held, so averages and statuses come from one state of the records.
// Each atomic is stored on its own, so a lock-free reader may still see values from two successive
// averages.
void Publish1D() {
  sIIO.aBarom.store(sIIO.pressure.dAvg);
  sIIO.aTemp.store(sIIO.temperature.dAvg);
  sIIO.aStatus[IIO_PRESSURE].store(sIIO.pressure.wStatus);
  sIIO.aStatus[IIO_TEMPERATURE].store(sIIO.temperature.wStatus);
}

void Publish3D() {
  for (int i = 0; i < 3; ++i) {
    sIIO.aAccel[i].store(sIIO.accel.dAvg[i]);
    sIIO.aGyro[i].store(sIIO.gyro.dAvg[i]);
  }
  sIIO.aStatus[IIO_ACCEL].store(sIIO.accel.wStatus);
  sIIO.aStatus[IIO_GYRO].store(sIIO.gyro.wStatus);
}

// Caller holds the record lock. True when an average was completed.
bool Calc1DAverage(IIOSensor1D& s) {
  if (s.wSamples == 0) return false;
  int64_t n = s.wSamples;
  // The raw average is an integer division and drops the fraction, while dAvg keeps it: a sum of
  // 100 over 3 samples gives a raw average of 33, but 33.33 times the scale in dAvg.
  s.qwRawAvg = s.qwSum / n;
  s.dAvg = static_cast<double>(s.qwSum) / static_cast<double>(n) * s.dScale;
  s.wLastCount = s.wSamples;
  ++s.wAverages;
  s.qwSum = 0;
  s.wSamples = 0;
  return true;
}

// Caller holds the record lock. An empty period is no average: nothing reaches the
// extended statistics and the last values stay.
bool Calc3DAverage(IIOSensor3D& s) {
  if (s.wSamples == 0) return false;
  int64_t n = s.wSamples;
  for (int i = 0; i < 3; ++i) {
    s.qwRawAvg[i] = s.qwSum[i] / n;
    s.dAvg[i] = static_cast<double>(s.qwSum[i]) / static_cast<double>(n) * s.dScale;
    // Min and max are scaled here, before the raw ones go back to their start values for the next
    // period.
    s.dMin[i] = static_cast<double>(s.qwMin[i]) * s.dScale;
    s.dMax[i] = static_cast<double>(s.qwMax[i]) * s.dScale;
    s.qwSum[i] = 0;
    s.qwMin[i] = kRawMinStart;
    s.qwMax[i] = kRawMaxStart;
  }
  s.wLastCount = s.wSamples;
  s.wSamples = 0;
  ++s.wAverages;
  // Running mean without a stored sum: a mean of 2.0 over 3 averages followed by a new 4.0 gives
  // (2.0 * 3 + 4.0) / 4 = 2.5. Once the count reaches 65530 the mean stays frozen, while the
  // extended min and max below go on updating.
  if (s.wExtCount <= kExtCountLimit) {
    for (int i = 0; i < 3; ++i)
      s.dExtAvg[i] = (s.dExtAvg[i] * s.wExtCount + s.dAvg[i]) / (s.wExtCount + 1.0);
    ++s.wExtCount;
  }
  uint16_t ms = 0;
  int64_t utc = UTIL_GetUTC(&ms);
  for (int i = 0; i < 3; ++i) {
    // The three axes share one time stamp for the minimum and one for the maximum, so a new
    // extreme on one axis moves the stamp for the others too.
    if (s.dMin[i] < s.dExtMin[i]) {
      s.dExtMin[i] = s.dMin[i];
      s.qwExtMinUTC = utc;
      s.wExtMinMs = ms;
    }
    if (s.dMax[i] > s.dExtMax[i]) {
      s.dExtMax[i] = s.dMax[i];
      s.qwExtMaxUTC = utc;
      s.wExtMaxMs = ms;
    }
  }
  return true;
}

// Returns true when the temperature average completed.
bool Proc1DSensors() {
  int64_t vp = 0, vt = 0;
  uint16_t sp = IIO_OK, st = IIO_OK;
  bool okP = ReadNumber(sIIO.pressure.szPath, "in_pressure_raw", vp, sp);
  bool okT = ReadNumber(sIIO.temperature.szPath, "in_temp_raw", vt, st);
  bool tempDone = false;
  std::lock_guard lock(sIIO.lock);
  // Overwritten on each pass, so a frequency or scale error left by IIO_InitSensors lasts in the
  // record only until the next read. A missing device stays IIO_NO_DEVICE because its empty path
  // gives that status again.
  sIIO.pressure.wStatus = sp;
  sIIO.temperature.wStatus = st;
  if (okP) {
    sIIO.pressure.qwSum += vp;
    if (++sIIO.pressure.wSamples >= sIIO.cfg.wSamplesPerAvg) Calc1DAverage(sIIO.pressure);
  }
  if (okT) {
    sIIO.temperature.qwSum += vt;
    if (++sIIO.temperature.wSamples >= sIIO.cfg.wSamplesPerAvg) tempDone = Calc1DAverage(sIIO.temperature);
  }
  // Published even when no average closed, since the statuses may have changed.
  Publish1D();
  return tempDone;
}

// Adds one reading of all three axes, or none: a failed axis drops the whole sample, so the axes
// share one sample count. The caller holds the record lock.
bool Sample3D(IIOSensor3D& s, const char* const attrs[3], const int64_t v[3], uint16_t status) {
  (void)attrs;
  s.wStatus = status;
  if (status != IIO_OK) return false;
  for (int i = 0; i < 3; ++i) {
    s.qwSum[i] += v[i];
    if (v[i] < s.qwMin[i]) s.qwMin[i] = v[i];
    if (v[i] > s.qwMax[i]) s.qwMax[i] = v[i];
  }
  if (++s.wSamples >= sIIO.cfg.wSamplesPerAvg) return Calc3DAverage(s);
  return false;
}

bool Proc3DSensors() {
  static const char* const accelAttrs[3] = {"in_accel_x_raw", "in_accel_y_raw", "in_accel_z_raw"};
  static const char* const gyroAttrs[3] = {"in_anglvel_x_raw", "in_anglvel_y_raw", "in_anglvel_z_raw"};
  int64_t a[3] = {}, g[3] = {};
  uint16_t sa = IIO_OK, sg = IIO_OK;
  for (int i = 0; i < 3; ++i) {
    uint16_t s = IIO_OK;
    ReadNumber(sIIO.accel.szPath, accelAttrs[i], a[i], s);
    // IIO_OK is 0, so one failed axis is enough to make the result nonzero. The three reads share
    // a path, so they give either 7 each time or a mix of 0 and 5, and the OR is a real status
    // code.
    sa |= s;
    s = IIO_OK;
    ReadNumber(sIIO.gyro.szPath, gyroAttrs[i], g[i], s);
    sg |= s;
  }
  std::lock_guard lock(sIIO.lock);
  bool done = Sample3D(sIIO.accel, accelAttrs, a, sa);
  // The call stands left of the || so that the gyro is sampled even when the accel average has
  // just completed.
  done = Sample3D(sIIO.gyro, gyroAttrs, g, sg) || done;
  Publish3D();
  return done;
}

// Closes the averages with whatever samples have arrived when the period ends. A sensor without
// samples keeps its last values.
void CompleteAll() {
  std::lock_guard lock(sIIO.lock);
  Calc1DAverage(sIIO.pressure);
  Calc1DAverage(sIIO.temperature);
  Calc3DAverage(sIIO.accel);
  Calc3DAverage(sIIO.gyro);
  Publish1D();
  Publish3D();
}

void RestartPeriod() { sIIO.periodEndMs = zclock::MonotonicMs() + sIIO.cfg.wAvgPeriodMs; }

// IIO_Init accepts a null view, in which case there is no thread entry to report to.
void Report() {
  ThreadEntry* v = sIIO.view;
  if (!v) return;
  uint16_t st = sIIO.wStatus.load();
  THREAD_Alive(v);
  v->wSubState.store(st);
  v->wStatus.store(st != 0 ? 3 : 1);
}

std::string Report1D(const IIOSensor1D& s, const char* label, const char* unit, bool raw) {
  std::string r = UTIL_Format("[%u]%s: (status '%s') %lf%s", s.wAverages, label, IIO_StatusText(s.wStatus), s.dAvg, unit);
  if (raw)
    r += UTIL_Format(". Raw: Accum %ld [%u], Ave %ld, scale %f, freq %f.", static_cast<long>(s.qwSum), s.wLastCount,
             static_cast<long>(s.qwRawAvg), s.dScale, s.dFreq);
  return r;
}

// Formats a copy of the live record so the lock is not held while the text is built. Option C
// clears the extended statistics, E reports them with their time stamps, R adds raw values, and
// other letters give the plain average.
std::string Report3D(IIOSensor3D& live, const char* label, const char* unit, char option) {
  if (option == 'C') {
    {
      std::lock_guard lock(sIIO.lock);
      ClearExtended(live);
    }
    return UTIL_Format("%s: Clearing extended values.", label);
  }
  IIOSensor3D s;
  {
    std::lock_guard lock(sIIO.lock);
    s = live;
  }
  bool ext = option == 'E';
  const double* avg = ext ? s.dExtAvg : s.dAvg;
  const double* mn = ext ? s.dExtMin : s.dMin;
  const double* mx = ext ? s.dExtMax : s.dMax;
  std::string minWhen, maxWhen;
  if (ext) {
    char t[24];
    // Each time text goes into its own string before t is reused for the next one.
    minWhen = UTIL_Format(" [%s]", UTIL_TimeStringFromUTC(s.qwExtMinUTC, s.wExtMinMs, t));
    maxWhen = UTIL_Format(" [%s]", UTIL_TimeStringFromUTC(s.qwExtMaxUTC, s.wExtMaxMs, t));
  }
  std::string r = UTIL_Format("[%u]%s%s: (status '%s') ", s.wAverages, label, ext ? "(ext)" : "", IIO_StatusText(s.wStatus));
  r += UTIL_Format("(%lf, %lf, %lf)%s", avg[0], avg[1], avg[2], unit);
  r += UTIL_Format(", min (%lf, %lf, %lf)%s%s", mn[0], mn[1], mn[2], unit, minWhen.c_str());
  r += UTIL_Format(", max (%lf, %lf, %lf)%s%s", mx[0], mx[1], mx[2], unit, maxWhen.c_str());
  if (option == 'R')
    r += UTIL_Format(". Raw: Accum (%ld, %ld, %ld) [%u], Ave (%ld, %ld, %ld), scale %f, freq %f.", static_cast<long>(s.qwSum[0]),
             static_cast<long>(s.qwSum[1]), static_cast<long>(s.qwSum[2]), s.wLastCount,
             static_cast<long>(s.qwRawAvg[0]), static_cast<long>(s.qwRawAvg[1]), static_cast<long>(s.qwRawAvg[2]),
             s.dScale, s.dFreq);
  return r;
}

}  // namespace

// Status values 0 to 8 have a text; larger ones never reach the table.
const char* IIO_StatusText(uint16_t status) { return status <= 8 ? strStatus[status] : "<invalid>"; }

// ---- Configuration ----

void IIO_EncodeConfig(const IIOCfgData& cfg, uint8_t* out) {
  out[0] = cfg.bBaromRate;
  out[1] = cfg.bMotionRate;
  out[2] = cfg.bAccelScale;
  out[3] = cfg.bGyroScale;
  bytes::PutLE16(out + 4, cfg.wSamplesPerAvg);
  bytes::PutLE16(out + 6, cfg.wAvgPeriodMs);
}

// Copies the bytes without checking them; the caller runs IIO_ConfigValid on the result.
void IIO_DecodeConfig(const uint8_t* in, IIOCfgData& cfg) {
  cfg.bBaromRate = in[0];
  cfg.bMotionRate = in[1];
  cfg.bAccelScale = in[2];
  cfg.bGyroScale = in[3];
  cfg.wSamplesPerAvg = bytes::GetLE16(in + 4);
  cfg.wAvgPeriodMs = bytes::GetLE16(in + 6);
}

// A sample count of 0 would close an average on each sample, and a period of 0 would expire on
// each pass. The rate and scale indices need no check, because their lookups fall back to a
// default.
bool IIO_ConfigValid(const IIOCfgData& cfg) { return cfg.wSamplesPerAvg != 0 && cfg.wAvgPeriodMs != 0; }

void IIO_SetDefConfig(IIOCfgData& cfg) {
  cfg = IIOCfgData{};
  uint8_t block[IIO_CFG_SIZE];
  IIO_EncodeConfig(cfg, block);
  ZANTHCFG_UpdateSubData(ZANTHCFG_BLK_IIO, block, sizeof block, 1);
}

// The fallback equals the entry for the default index 2, so a bad index acts like the default
// configuration. The three lookups below follow the same pattern with default index 1.
double IIO_BaromRateHz(uint8_t idx) {
  static const double t[] = {1, 10, 25, 50, 75, 100, 200};
  return idx <= 6 ? t[idx] : 25.0;
}
double IIO_MotionRateHz(uint8_t idx) {
  static const double t[] = {12.5, 26, 52, 104, 208, 416, 833, 0};
  return idx <= 7 ? t[idx] : 26.0;
}
double IIO_AccelScale(uint8_t idx) {
  static const double t[] = {0.000061, 0.000122, 0.000244, 0.000488};
  return idx <= 3 ? t[idx] : 0.000122;
}
double IIO_GyroScale(uint8_t idx) {
  static const double t[] = {0.004375, 0.00875, 0.0175, 0.035, 0.07};
  return idx <= 4 ? t[idx] : 0.00875;
}

// ---- Sysfs ----

const char* IIO_ReadItemString(const char* devicePath, const char* attribute, uint16_t* status) {
  uint16_t dummy = 0;
  uint16_t& st = status ? *status : dummy;
  sItemBuffer[0] = '\0';
  if (!devicePath || !attribute) {
    st = IIO_PARAM_ERROR;
    return sItemBuffer;
  }
  if (devicePath[0] == '\0') {
    st = IIO_NO_DEVICE;
    return sItemBuffer;
  }
  // Opened afresh for each read, so the driver is asked for a current value.
  int fd = ::open(RealAttr(devicePath, attribute).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    st = IIO_SYSFS_GET_FAIL;
    return sItemBuffer;
  }
  size_t len = 0;
  // One byte is kept for the terminator, so a longer line is cut at 511 characters. The loop ends
  // at the first newline, at end of file or on an error other than an interrupted call.
  while (len < sizeof sItemBuffer - 1) {
    ssize_t n = ::read(fd, sItemBuffer + len, sizeof sItemBuffer - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
    if (std::memchr(sItemBuffer, '\n', len)) break;
  }
  ::close(fd);
  sItemBuffer[len] = '\0';
  sItemBuffer[std::strcspn(sItemBuffer, "\r\n")] = '\0';
  st = IIO_OK;
  return sItemBuffer;
}

// A failed read and a true zero both return 0; only the status tells them apart.
int64_t IIO_ReadItemLong(const char* devicePath, const char* attribute, uint16_t* status) {
  const char* text = IIO_ReadItemString(devicePath, attribute, status);
  return text[0] ? std::strtoll(text, nullptr, 10) : 0;
}

double IIO_ReadItemFloat(const char* devicePath, const char* attribute, uint16_t* status) {
  const char* text = IIO_ReadItemString(devicePath, attribute, status);
  return text[0] ? std::strtod(text, nullptr) : 0.0;
}

// Returns 1 on success and 0 on failure. An empty device path is reported as IIO_SYSFS_SET_FAIL
// here, unlike the read side, which gives IIO_NO_DEVICE.
int IIO_WriteItemString(const char* devicePath, const char* attribute, const char* text, uint16_t* status) {
  uint16_t dummy = 0;
  uint16_t& st = status ? *status : dummy;
  if (!devicePath || !attribute || !text) {
    st = IIO_PARAM_ERROR;
    return 0;
  }
  bool ok = false;
  if (devicePath[0] != '\0') {
    int fd = ::open(RealAttr(devicePath, attribute).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0) {
      size_t len = std::strlen(text);
      ssize_t n;
      // Only an interrupted call is retried. A partial write counts as failure, because sending
      // the rest separately would look like a second value to a sysfs attribute.
      do {
        n = ::write(fd, text, len);
      } while (n < 0 && errno == EINTR);
      ok = n == static_cast<ssize_t>(len);
      if (::close(fd) != 0) ok = false;
    }
  }
  st = ok ? IIO_OK : IIO_SYSFS_SET_FAIL;
  Print(3, "IIO_WriteItemString(%s, %s, %s) = %s\n", devicePath, attribute, text, IIO_StatusText(st));
  return ok ? 1 : 0;
}

int IIO_WriteItemLong(const char* devicePath, const char* attribute, long value, uint16_t* status) {
  char text[32];
  std::snprintf(text, sizeof text, "%ld", value);
  return IIO_WriteItemString(devicePath, attribute, text, status);
}

// %f writes six decimals, which is just enough for the finest scale in the tables, 0.000061.
int IIO_WriteItemFloat(const char* devicePath, const char* attribute, double value, uint16_t* status) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", value);
  return IIO_WriteItemString(devicePath, attribute, text, status);
}

// ---- Initialisation ----

void IIO_ScanDevicePaths() {
  Print(2, "IIO: Scanning Sysfs paths for available devices\n");
  for (int n = 0; n <= 9; ++n) {
    char dev[48];
    std::snprintf(dev, sizeof dev, "%s/iio:device%d", std::string(platform::kSysIio).c_str(), n);
    uint16_t st = IIO_OK;
    std::string name = IIO_ReadItemString(dev, "name", &st);
    if (st != IIO_OK) continue;
    const char* what = "unknown, ignored.";
    if (name == "lsm6ds3h_accel") {
      UTIL_CopyText(sIIO.accel.szPath, sizeof sIIO.accel.szPath, dev);
      what = "Accelerometer!";
    } else if (name == "lsm6ds3h_gyro") {
      UTIL_CopyText(sIIO.gyro.szPath, sizeof sIIO.gyro.szPath, dev);
      what = "Gyro!";
    } else if (name == "lps22hh") {
      // One chip supplies both values, so both records get the same path.
      UTIL_CopyText(sIIO.pressure.szPath, sizeof sIIO.pressure.szPath, dev);
      UTIL_CopyText(sIIO.temperature.szPath, sizeof sIIO.temperature.szPath, dev);
      what = "Pressure/Temperature!";
    }
    Print(2, "IIO Device '%s' name = '%s': %s\n", dev, name.c_str(), what);
  }
}

// Resets the records, finds the devices, writes rates and scales, waits for the drivers, then
// reads the settings back. It works on local copies and stores them under the lock at the end.
// Returns the first sensor error, or IIO_OK.
uint16_t IIO_InitSensors(double pressureHz, double motionHz, double accelScale, double gyroScale) {
  {
    std::lock_guard lock(sIIO.lock);
    sIIO.pressure = IIOSensor1D{};
    sIIO.temperature = IIOSensor1D{};
    // Reset3D keeps the path, so it is cleared first; otherwise a device that has gone would still
    // look present.
    std::memset(sIIO.accel.szPath, 0, sizeof sIIO.accel.szPath);
    std::memset(sIIO.gyro.szPath, 0, sizeof sIIO.gyro.szPath);
    Reset3D(sIIO.accel);
    Reset3D(sIIO.gyro);
    IIO_ScanDevicePaths();
    for (IIOSensor1D* s : {&sIIO.pressure, &sIIO.temperature})
      if (!s->szPath[0]) s->wStatus = IIO_NO_DEVICE;
    for (IIOSensor3D* s : {&sIIO.accel, &sIIO.gyro})
      if (!s->szPath[0]) s->wStatus = IIO_NO_DEVICE;
  }
  Print(2, "IIO_InitSensors(p-freq %f, a-freq %f, a-scale %f, g-scale %f).\n", pressureHz, motionHz, accelScale,
        gyroScale);
  // Sysfs I/O runs without the record lock; only this thread writes the records.
  IIOSensor1D p = sIIO.pressure, t = sIIO.temperature;
  IIOSensor3D a = sIIO.accel, g = sIIO.gyro;
  uint16_t st = IIO_OK;

  if (p.szPath[0]) {
    // Pressure and temperature share one device and one rate, so a failure marks both.
    if (!IIO_WriteItemFloat(p.szPath, "sampling_frequency", pressureHz, &st)) p.wStatus = t.wStatus = IIO_FREQ_ERROR;
  }
  if (a.szPath[0] && !IIO_WriteItemFloat(a.szPath, "sampling_frequency", motionHz, &st)) a.wStatus = IIO_FREQ_ERROR;
  if (g.szPath[0] && !IIO_WriteItemFloat(g.szPath, "sampling_frequency", motionHz, &st)) g.wStatus = IIO_FREQ_ERROR;
  // Runs after the frequency write, so a scale error replaces a frequency error for the same
  // sensor.
  if (a.szPath[0] && !IIO_WriteItemFloat(a.szPath, "in_accel_scale", accelScale, &st)) a.wStatus = IIO_SCALE_ERROR;
  if (g.szPath[0] && !IIO_WriteItemFloat(g.szPath, "in_anglvel_scale", gyroScale, &st)) g.wStatus = IIO_SCALE_ERROR;
  sSettle.load()();

  if (p.szPath[0]) {
    double v = 0.0;
    // The scale is read back only while the status is still good, so an earlier error is not
    // replaced by a read error.
    if (p.wStatus == IIO_OK) {
      if (ReadDouble(p.szPath, "in_pressure_scale", v, st))
        p.dScale = v;
      else
        p.wStatus = st;
    }
    if (t.wStatus == IIO_OK) {
      if (ReadDouble(t.szPath, "in_temp_scale", v, st))
        t.dScale = v;
      else
        t.wStatus = st;
    }
    if (ReadDouble(p.szPath, "sampling_frequency", v, st)) {
      p.dFreq = t.dFreq = v;
    } else {
      p.wStatus = t.wStatus = IIO_FREQ_ERROR;
    }
  }
  Print(2, "IIO: Pressure init: Status %d/%d, Freq %f, scale %f\n", p.wStatus, st, p.dFreq, p.dScale);
  Print(2, "IIO: Temperature init: Status %d/%d, Freq %f, scale %f\n", t.wStatus, st, t.dFreq, t.dScale);

  // A successful read-back does not clear an error from the write step. If both reads fail, the
  // scale error is the one that remains.
  auto readBack = [&](IIOSensor3D& s, const char* scaleAttr) {
    if (!s.szPath[0]) return;
    double v = 0.0;
    if (ReadDouble(s.szPath, "sampling_frequency", v, st))
      s.dFreq = v;
    else
      s.wStatus = IIO_FREQ_ERROR;
    if (ReadDouble(s.szPath, scaleAttr, v, st))
      s.dScale = v;
    else
      s.wStatus = IIO_SCALE_ERROR;
  };
  readBack(a, "in_accel_scale");
  readBack(g, "in_anglvel_scale");
  Print(2, "IIO: Accel init: Status %d/%d, Freq %f, scale %f\n", a.wStatus, st, a.dFreq, a.dScale);
  Print(2, "IIO: Gyro init: Status %d/%d, Freq %f, scale %f\n", g.wStatus, st, g.dFreq, g.dScale);

  // First error in the order pressure, temperature, accel, gyro: statuses 0, 0, 7, 4 give 7.
  uint16_t module = IIO_OK;
  for (uint16_t s : {p.wStatus, t.wStatus, a.wStatus, g.wStatus})
    if (module == IIO_OK && s != IIO_OK) module = s;

  // The drivers report scales that do not match their raw counts; the known factors win.
  t.dScale = kForcedTempScale;
  p.dScale = kForcedPressureScale;
  Print(2, "IIO: driver bug compensation, forcing temp scaling = %f, pressure scaling = %f.\n", t.dScale, p.dScale);
  // Applied to the scale just read back, so repeated initialisation does not divide twice: a
  // read-back of 0.00122 becomes 0.000122. The module status was settled above and is not
  // affected.
  a.dScale /= 10.0;
  g.dScale /= 10.0;
  Print(2, "IIO: driver bug compensation, 10x divide accel scaling = %f, gyro scaling = %f.\n", a.dScale, g.dScale);

  std::lock_guard lock(sIIO.lock);
  sIIO.pressure = p;
  sIIO.temperature = t;
  sIIO.accel = a;
  sIIO.gyro = g;
  Publish1D();
  Publish3D();
  return module;
}

// ---- Thread ----

void IIO_Init(ThreadEntry* view) {
  sIIO.view = view;
  sIIO.wDebug = view ? view->wDebugLevel : 0;
  sIIO.source = view && view->pszThreadName ? view->pszThreadName : "IIO";
  sIIO.wThreadIdx = view ? view->wThreadIdx : 7;
  sIIO.wStatus.store(IIO_INIT_REQ);
  sIIO.loops = 0;
  sIIO.loopsLastSecond.store(0);
  sIIO.lastWallSec = zclock::Wall().tv_sec;
  {
    std::lock_guard lock(sIIO.lock);
    sIIO.pressure = IIOSensor1D{};
    sIIO.temperature = IIOSensor1D{};
    sIIO.accel = IIOSensor3D{};
    sIIO.gyro = IIOSensor3D{};
    Reset3D(sIIO.accel);
    Reset3D(sIIO.gyro);
    Publish1D();
    Publish3D();
  }
  uint8_t block[IIO_CFG_SIZE] = {};
  size_t size = 0;
  uint16_t rc = ZANTHCFG_GetSubData(ZANTHCFG_BLK_IIO, block, sizeof block, &size);
  IIOCfgData cfg;
  IIO_DecodeConfig(block, cfg);
  // A failed lookup, a wrong size or a zero count or period leads to the defaults, which are also
  // written back to the configuration.
  if (rc != ZANTHCFG_OK || size != IIO_CFG_SIZE || !IIO_ConfigValid(cfg)) {
    std::printf("IIO: Configuration data invalid, setting to default.\n");
    IIO_SetDefConfig(cfg);
  }
  sIIO.cfg = cfg;
}

// Judged by the published statuses, which are IIO_OK after IIO_Init, so the answer means something
// only once initialisation has run.
bool IIO_AnySensorPresent() {
  for (const auto& st : sIIO.aStatus)
    if (st.load() != IIO_NO_DEVICE) return true;
  return false;
}

void IIO_LoopPass() {
  if (sIIO.wStatus.load() == IIO_INIT_REQ) {
    Print(2, "IIO: Initialization requested.\n");
    const IIOCfgData& c = sIIO.cfg;
    sIIO.wStatus.store(IIO_InitSensors(IIO_BaromRateHz(c.bBaromRate), IIO_MotionRateHz(c.bMotionRate),
                                       IIO_AccelScale(c.bAccelScale), IIO_GyroScale(c.bGyroScale)));
    // Started after initialisation, so the settling wait does not use up part of the first period.
    RestartPeriod();
    Proc1DSensors();
    Proc3DSensors();
  } else {
    // Two separate calls, so the motion sensors are read even when the temperature average has
    // completed.
    bool temp = Proc1DSensors();
    bool motion = Proc3DSensors();
    // A completed count pushes the deadline back. With the default 30 samples and a 4.5 ms sleep,
    // the sleeps add up to about 135 ms, well below the 1000 ms period, so the deadline matters
    // mainly when reads are slow or failing.
    if (temp || motion) RestartPeriod();
  }
  if (zclock::MonotonicMs() >= sIIO.periodEndMs) {
    CompleteAll();
    RestartPeriod();
  }
  Report();
  ++sIIO.loops;
  int64_t sec = zclock::Wall().tv_sec;
  // At each change of the wall clock second, the passes counted so far become the published loop
  // rate and the count starts again.
  if (sec != sIIO.lastWallSec) {
    sIIO.lastWallSec = sec;
    sIIO.loopsLastSecond.store(sIIO.loops);
    sIIO.loops = 0;
  }
}

// THREAD_Enter comes before IIO_Init, and THREAD_Exit last. A stop request is seen between passes,
// so it waits for at most one pass and one sleep.
void IIO_HandlerThread(ThreadEntry* view) {
  THREAD_Enter(view);
  IIO_Init(view);
  periph::Log(OPLOG_INFO, sIIO.wThreadIdx, sIIO.source, "Subsystem thread created, TID=%d", view->iTID.load());
  std::printf("IIO thread started. TID=%d, Thread Debug Level %d, tmridx %d.\n", view->iTID.load(), sIIO.wDebug, -1);
  while (!THREAD_StopRequested(view)) {
    IIO_LoopPass();
    // Without any sensor (a workstation) there is nothing to sample: pass slowly instead of
    // reading missing files two hundred times a second.
    bool initialised = sIIO.wStatus.load() != IIO_INIT_REQ;
    zclock::SleepFor(initialised && !IIO_AnySensorPresent() ? std::chrono::microseconds(100000)
                                                            : std::chrono::microseconds(4500));
  }
  std::printf("IIO thread Shutting down...\n");
  THREAD_Exit(view);
}

// ---- Readers ----

double IIO_GetTemp() { return sIIO.aTemp.load(); }
double IIO_GetBarom() { return sIIO.aBarom.load(); }
// Null pointers are skipped, so a caller can ask for single axes. The axes are loaded one by one
// and may straddle an update; IIO_GetRecords gives a consistent set.
void IIO_GetAccel(double* x, double* y, double* z) {
  if (x) *x = sIIO.aAccel[0].load();
  if (y) *y = sIIO.aAccel[1].load();
  if (z) *z = sIIO.aAccel[2].load();
}
void IIO_GetGyro(double* x, double* y, double* z) {
  if (x) *x = sIIO.aGyro[0].load();
  if (y) *y = sIIO.aGyro[1].load();
  if (z) *z = sIIO.aGyro[2].load();
}
// Reports IIO_INIT_REQ until initialisation has finished, whatever the sensor index. After that an
// index outside 0 to 3 gives IIO_PARAM_ERROR.
uint16_t IIO_GetSensorStatus(int sensor) {
  if (sIIO.wStatus.load() == IIO_INIT_REQ) return IIO_INIT_REQ;
  return sensor >= 0 && sensor < 4 ? sIIO.aStatus[sensor].load() : IIO_PARAM_ERROR;
}
uint16_t IIO_GetModuleStatus() { return sIIO.wStatus.load(); }
const IIOCfgData& IIO_GetConfig() { return sIIO.cfg; }

void IIO_GetRecords(IIOSensor1D& pressure, IIOSensor1D& temperature, IIOSensor3D& accel, IIOSensor3D& gyro) {
  std::lock_guard lock(sIIO.lock);
  pressure = sIIO.pressure;
  temperature = sIIO.temperature;
  accel = sIIO.accel;
  gyro = sIIO.gyro;
}

// A null hook restores the default 10 ms wait.
void IIO_SetSettleHook(void (*hook)()) { sSettle.store(hook ? hook : DefaultSettle); }

// ---- Service command 9 ----

void CCP_SvcIIOCmd(SvcClient& client, const char* text) {
  std::vector<std::string> f;
  std::string_view s(text ? text : "");
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  while (!s.empty()) {
    size_t comma = s.find(',');
    f.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // Skips leading spaces and ignores case, so " accel" selects A. A missing or blank field gives
  // '\0', which matches no option. The unsigned char cast is needed because toupper is undefined
  // for negative values.
  auto letter = [&](size_t i) -> char {
    if (i >= f.size()) return '\0';
    for (char c : f[i])
      if (c != ' ') return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return '\0';
  };
  std::string reply;
  switch (letter(0)) {
    case 'A':
      reply = Report3D(sIIO.accel, "IIO: Accel", "g", letter(1));
      break;
    case 'G':
      reply = Report3D(sIIO.gyro, "IIO: Gyro", "dps", letter(1));
      break;
    case 'P':
    case 'T': {
      // Copied under the lock so that the report is built from one consistent record after the
      // lock is released.
      IIOSensor1D rec;
      {
        std::lock_guard lock(sIIO.lock);
        rec = letter(0) == 'P' ? sIIO.pressure : sIIO.temperature;
      }
      reply = letter(0) == 'P' ? Report1D(rec, "IIO: Pressure", "hPa", letter(1) == 'R')
                               : Report1D(rec, "IIO: Temperature", "C", letter(1) == 'R');
      break;
    }
    default: {
      // The averages come from the atomics and the statuses from the locked records, so the two
      // can be one update apart.
      double ax, ay, az, gx, gy, gz;
      IIO_GetAccel(&ax, &ay, &az);
      IIO_GetGyro(&gx, &gy, &gz);
      uint16_t st[4];
      {
        std::lock_guard lock(sIIO.lock);
        st[0] = sIIO.pressure.wStatus;
        st[1] = sIIO.temperature.wStatus;
        st[2] = sIIO.accel.wStatus;
        st[3] = sIIO.gyro.wStatus;
      }
      reply = UTIL_Format("IIO: P=%fmb [%s], T=%fc [%s], A=(%f,%f,%f) [%s], G=(%f,%f,%F) [%s]. LPS=%lu", IIO_GetBarom(),
                  IIO_StatusText(st[0]), IIO_GetTemp(), IIO_StatusText(st[1]), ax, ay, az, IIO_StatusText(st[2]), gx,
                  gy, gz, IIO_StatusText(st[3]), static_cast<unsigned long>(sIIO.loopsLastSecond.load()));
      break;
    }
  }
  CCP_SendReply(client, reply);
}

/*
 * Turns the byte stream of a serial GPS receiver into decoded records, a fix status, a position
 * and operations log entries, and answers service command 8. GPS_LoopPass opens the port or
 * gathers bytes into a line; a finished line goes through the checksum test to the parser that
 * sParseMap names, which fills its record in sGPS. When the wall-clock second changes,
 * GPS_OnSecond ages the records, derives the status and position from what is left and decides
 * whether to log. sGPS.lock guards records, positions and the once-a-second snapshot that readers
 * copy. The port and the line buffer are used without a lock, so they must stay with the GPS
 * thread.
 */
#include "peripherals/gps.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/timers.h"
#include "common/util.h"
#include "oplog/oplog.h"
#include "peripherals/periph_log.h"
#include "platform/platform.h"

// Indexed by the GPS status value; the service command falls back to entry 0 for a value above 5.
const char* const cSummaryStatusStr[6] = {"GPS module fault", "No GPS message info", "No GPS signal",
                                          "No Fix",           "GPS Fix",             "GNSS Fix"};
const char* const cGSAFixStr[4] = {"Invalid", "No Fix", "2D", "3D"};
// Indexed by bQuality; ParseGGA stores a quality outside 0 to 6 as 0, which keeps the index in
// range.
const char* const cGGAFixStr[7] = {"Invalid", "GPS", "DGPS", "PPS", "RTK", "FRTK", "EstDR"};

namespace {

// A complete line reloads this, so the receiver counts as faulty after ten one-second passes
// without a line.
constexpr uint16_t kWatchdogMs = 10000;
// Counted in empty waits of GPS_ProcSerialMsg, about 1 ms each, so a partial line is given up
// after roughly 50 ms of silence.
constexpr uint16_t kGapWaits = 50;
// Counted down once per change of the wall-clock second, not in measured time.
constexpr uint16_t kRetrySeconds = 10;
constexpr uint16_t kRingSize = 64;
// Ten minutes: with an unchanged fix and less than a mile travelled, the log still gets an entry
// once this has passed.
constexpr int64_t kRelogMs = 600000;
constexpr unsigned kResetLine = 29;

void DefaultSleep(int ms) { zclock::SleepFor(std::chrono::milliseconds(ms)); }
// Waits go through this pointer so that a test can replace them; it is atomic because it may be
// changed while the thread runs.
std::atomic<void (*)(int)> sSleep{DefaultSleep};

// Port settings survive the state reset at thread start.
std::mutex sPortLock;
std::string sPortPath{platform::kGpsTty};
int64_t sPortBaud = 9600;

// The mutex and the atomics make this impossible to copy, so GPS_Init resets it field by field; a
// new field needs its own reset there. sParseMap holds addresses inside rec, so records must be
// overwritten in place.
struct GpsState {
  uint16_t wDebug = 0;
  std::string device;
  int64_t baud = 9600;
  int fd = -1;
  ThreadEntry* view = nullptr;
  const char* source = "GPS";
  uint16_t wThreadIdx = 6;

  // Receive line: owned by the GPS thread.
  char line[GPS_LINE_MAX + 1] = {};
  uint16_t wLen = 0;
  // Empty waits left before the partial line is dropped; a stored byte sets it back to kGapWaits.
  uint16_t wGap = 0;
  bool bOverflow = false;
  // The line buffer holds a finished sentence, which stays readable until the next byte or
  // GPS_ClearLine.
  bool bComplete = false;

  // The last 64 raw bytes for the R command. Its elements are atomic because they are read without
  // the lock while bytes arrive.
  std::atomic<uint8_t> ring[kRingSize] = {};
  std::atomic<uint16_t> wRingIdx{0};

  std::mutex lock;  // records, positions
  // Read on its own without the lock; readers who need the matching secRec take the lock around
  // both.
  std::atomic<uint16_t> wStatus{GPS_STATUS_NOINFO};
  uint16_t wWatchdog = kWatchdogMs;
  GpsRecords rec;
  // The records as they were when the status was last computed: what the status says and the
  // summary that goes with it come from the same second.
  GpsRecords secRec;
  std::atomic<uint64_t> counters[GPS_CNT_COUNT] = {};
  // Kept outside counters, so the D,C command does not clear it.
  std::atomic<uint64_t> overflows{0};
  // cur is the position of the latest second, last the one at the latest log decision; distance is
  // the miles between them.
  GpsPosition cur, last;
  double distance = 0.0;

  uint16_t wLastLogStatus = 0xFFFF;  // nothing logged yet
  int64_t lastLogMs = 0;
  uint16_t wRetry = 0;
  int64_t lastWallSec = 0;
};

GpsState sGPS;

void Print(uint16_t minLevel, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Print(uint16_t minLevel, const char* format, ...) {
  // The level is copied from the thread entry in GPS_Init, so a later change there has no effect
  // here until the next init.
  if (sGPS.wDebug < minLevel) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

// Relaxed order is enough because no other data depends on a counter's value.
void Count(int idx) { sGPS.counters[idx].fetch_add(1, std::memory_order_relaxed); }

// Value with one decimal, sign kept even between -1 and 0.
std::string Tenths(int64_t v) {
  // Adding 1 before negating keeps the smallest int64_t from overflowing. For -5 this gives 4 + 1
  // = 5, printed as -0.5.
  uint64_t a = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  return UTIL_Format("%s%llu.%llu", v < 0 ? "-" : "", static_cast<unsigned long long>(a / 10),
             static_cast<unsigned long long>(a % 10));
}

// Metres with one decimal; the no-altitude marker shows as unknown, as a missing speed does.
std::string Altitude(int64_t v) { return v == GPS_NO_ALTITUDE ? std::string("?.?") : Tenths(v); }

// qwMin is in ten-thousandths of a minute: 48 degrees with 70380 prints as 48:7.0380 and the
// hemisphere letter, or a star when there is none.
std::string Coord(const GpsCoord& c) {
  return UTIL_Format("%d:%ld.%04ld%c", c.bDeg, static_cast<long>(c.qwMin / 10000), static_cast<long>(c.qwMin % 10000),
             c.cHemi ? c.cHemi : '*');
}

std::string DateTime(int64_t utc) {
  char text[24];
  UTIL_TimeStringFromUTC(utc, 1000, text);
  return text;
}

// The caller holds the lock. The last logged position is left alone; GPS_Init clears it
// separately.
void ClearRecordsLocked() {
  sGPS.rec = GpsRecords{};
  sGPS.secRec = GpsRecords{};
  sGPS.cur = GpsPosition{};
  sGPS.distance = 0.0;
}

// The receiver is gone: status 0 at once, nothing stale kept.
void DropReceiver() {
  std::lock_guard lock(sGPS.lock);
  sGPS.wStatus.store(GPS_STATUS_FAULT);
  // With the watchdog at 0 the next GPS_ProcTimeouts still reports a fault; the status recovers
  // only after a complete line reloads it.
  sGPS.wWatchdog = 0;
  ClearRecordsLocked();
}

void ClosePort() {
  if (sGPS.fd >= 0) ::close(sGPS.fd);
  // The value -1 is what GPS_LoopPass takes as a closed port, and it makes a second call harmless.
  sGPS.fd = -1;
}

// ---- Field parsing ----

struct Fields {
  std::vector<std::string> v;
  bool Has(size_t i) const { return i < v.size(); }
  // There is no bounds check, so call Has first. The pointer lives only as long as this object.
  const char* operator[](size_t i) const { return v[i].c_str(); }
};

// Cuts the checksum off at the last star and keeps empty fields, so a field's index equals its
// place in the sentence and index 0 is the tag. "$GNRMC,,V*00" gives the three fields "$GNRMC", ""
// and "V".
Fields Split(const char* line) {
  Fields f;
  std::string_view s(line);
  size_t star = s.rfind('*');
  if (star != std::string_view::npos) s = s.substr(0, star);
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    f.v.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return f;
}

long ParseInt(const char* text) {
  while (*text == ' ') ++text;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  // Text without a number and values outside the range of long both become 0; anything after the
  // digits is ignored.
  if (end == text || errno == ERANGE) return 0;
  return v;
}

uint8_t Clamp8(long v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
uint16_t Clamp16(int64_t v) { return static_cast<uint16_t>(v < 0 ? 0 : (v > 65535 ? 65535 : v)); }

// hhmmss[.fff]: true when the six time digits are there.
bool ParseTime(const char* text, GpsTime& t) {
  size_t digits = 0;
  while (text[digits] >= '0' && text[digits] <= '9') ++digits;
  // On failure t is left untouched, and callers use the result to decide whether the record gets a
  // lifetime.
  if (digits != 6 || (text[6] != '\0' && text[6] != '.')) return false;
  auto two = [&](int i) { return static_cast<uint8_t>((text[i] - '0') * 10 + (text[i + 1] - '0')); };
  t.bHour = two(0);
  t.bMinute = two(2);
  t.bSecond = two(4);
  t.wFracMs = 0;
  if (text[6] == '.') {
    unsigned ms = 0;
    int n = 0;
    // Takes up to three decimals and cuts the rest; the next loop pads short fractions, so .5
    // becomes 500 ms and .1239 becomes 123 ms.
    for (const char* p = text + 7; *p >= '0' && *p <= '9' && n < 3; ++p, ++n) ms = ms * 10 + (*p - '0');
    for (; n < 3; ++n) ms *= 10;
    t.wFracMs = static_cast<uint16_t>(ms);
  }
  return true;
}

int64_t SecondsOfDay(const GpsTime& t) { return t.bHour * 3600 + t.bMinute * 60 + t.bSecond; }

// GGA and GNS carry a time but no date, so the UTC day comes from the host clock: now - now %
// 86400 is midnight, and 01:02:03 adds 3723 seconds.
int64_t TodayWithTime(const GpsTime& t) {
  int64_t now = zclock::Wall().tv_sec;
  return now - now % 86400 + SecondsOfDay(t);
}

void CopyRaw(char* dst, const char* line) { UTIL_CopyText(dst, GPS_RAW_TEXT, line); }

void ParseGSA(const char* line, void* pRec) {
  auto& r = *static_cast<GpsGNGSA*>(pRec);
  // The whole record is reset first, so a sentence that ends early leaves the remaining fields at
  // their defaults, not at values from the previous sentence.
  r = GpsGNGSA{};
  CopyRaw(r.szRaw, line);
  // GPS_ProcTimeouts takes 1000 off each second and resets the record on the third pass unless a
  // new sentence arrives before that.
  r.wLifeMs = 3000;
  Fields f = Split(line);
  if (!f.Has(2)) return;
  long mode = ParseInt(f[2]);
  r.bFixMode = static_cast<uint8_t>(mode >= 1 && mode <= 3 ? mode : 0);
  if (!f.Has(15)) return;
  // DOP values are kept in tenths and cut, not rounded: 1.25 becomes 12.
  r.wPDOP = Clamp16(GPS_ParseScaled(f[15], 1));
  if (!f.Has(16)) return;
  r.wHDOP = Clamp16(GPS_ParseScaled(f[16], 1));
  if (!f.Has(17)) return;
  r.wVDOP = Clamp16(GPS_ParseScaled(f[17], 1));
}

void ParseRMC(const char* line, void* pRec) {
  auto& r = *static_cast<GpsGNRMC*>(pRec);
  r = GpsGNRMC{};
  CopyRaw(r.szRaw, line);
  Fields f = Split(line);
  if (!f.Has(1)) return;
  // Without a valid time the lifetime stays 0: the other fields are still filled, but the record
  // counts as absent for the status, the fix tests and the summary.
  if (ParseTime(f[1], r.sTime)) r.wLifeMs = 3000;
  if (!f.Has(2)) return;
  r.cStatus = f[2][0];
  if (!f.Has(4)) return;
  r.sLat = GPS_ParseCoord(f[3], f[4]);
  if (!f.Has(6)) return;
  r.sLon = GPS_ParseCoord(f[5], f[6]);
  if (!f.Has(7)) return;
  r.qwSpeed = GPS_ParseScaled(f[7], 2);
  if (!f.Has(8)) return;
  r.qwCourse = GPS_ParseScaled(f[8], 2);
  if (!f.Has(9)) return;
  const char* d = f[9];
  // A date field that is not six digits, or whose day or month is out of range, leaves this date
  // of 1 January 2000 combined with the sentence's time.
  DAT dat{1, 1, 2000, r.sTime.bHour, r.sTime.bMinute, r.sTime.bSecond};
  bool digits = std::strlen(d) == 6;
  for (int i = 0; digits && i < 6; ++i) digits = d[i] >= '0' && d[i] <= '9';
  if (digits) {
    // The field is ddmmyy: 230324 gives day 23, month 3 and year 2024.
    unsigned day = (d[0] - '0') * 10 + (d[1] - '0');
    unsigned month = (d[2] - '0') * 10 + (d[3] - '0');
    unsigned yy = (d[4] - '0') * 10 + (d[5] - '0');
    if (day >= 1 && day <= 31 && month >= 1 && month <= 12) {
      dat.wDay = static_cast<uint16_t>(day);
      dat.wMonth = static_cast<uint16_t>(month);
      dat.wYear = static_cast<uint16_t>(2000 + yy);
    }
  }
  r.wYear = dat.wYear;
  r.bMonth = static_cast<uint8_t>(dat.wMonth);
  r.bDay = static_cast<uint8_t>(dat.wDay);
  r.sTime.qwUTC = static_cast<int64_t>(UTIL_DATToSecs(&dat));
  if (!f.Has(10)) return;
  r.wMagVar = Clamp16(GPS_ParseScaled(f[10], 1));
  if (!f.Has(11)) return;
  r.cMagDir = f[11][0];
}

// The fix sentences (GGA, GNS) share their first fields: time, latitude, longitude. False when
// the sentence ends before the longitude.
template <typename Rec>
bool ParseFixHead(const char* line, Rec& r, Fields& f) {
  CopyRaw(r.szRaw, line);
  f = Split(line);
  if (!f.Has(1)) return false;
  // Only a valid time makes the record live, so GnsHasFix and GgaHasFix reject a sentence without
  // one even if its coordinates parse.
  if (ParseTime(f[1], r.sTime)) {
    r.wLifeMs = 3000;
    r.sTime.qwUTC = TodayWithTime(r.sTime);
  }
  if (!f.Has(3)) return false;
  r.sLat = GPS_ParseCoord(f[2], f[3]);
  if (!f.Has(5)) return false;
  r.sLon = GPS_ParseCoord(f[4], f[5]);
  return true;
}

void ParseGGA(const char* line, void* pRec) {
  auto& r = *static_cast<GpsGNGGA*>(pRec);
  r = GpsGNGGA{};
  r.qwAlt = GPS_NO_ALTITUDE;  // until the sentence gives one
  Fields f;
  if (!ParseFixHead(line, r, f)) return;
  if (!f.Has(6)) return;
  long q = ParseInt(f[6]);
  // Qualities above 6 are stored as 0, which GgaHasFix takes as no fix.
  r.bQuality = static_cast<uint8_t>(q >= 0 && q <= 6 ? q : 0);
  if (!f.Has(7)) return;
  r.bSats = Clamp8(ParseInt(f[7]));
  if (!f.Has(8)) return;
  r.wHDOP = Clamp16(GPS_ParseScaled(f[8], 1));
  if (!f.Has(9)) return;
  // An empty field must stay apart from a real altitude of 0.0, hence the marker.
  r.qwAlt = f[9][0] ? GPS_ParseScaled(f[9], 1) : GPS_NO_ALTITUDE;
  if (!f.Has(11)) return;
  r.qwGeoSep = GPS_ParseScaled(f[11], 1);
  if (!f.Has(13)) return;
  r.wDgpsAge = Clamp16(GPS_ParseScaled(f[13], 1));
  if (!f.Has(14)) return;
  r.wDgpsRef = Clamp16(ParseInt(f[14]));
}

void ParseGNS(const char* line, void* pRec) {
  auto& r = *static_cast<GpsGNGNS*>(pRec);
  r = GpsGNGNS{};
  r.qwAlt = GPS_NO_ALTITUDE;  // until the sentence gives one
  Fields f;
  if (!ParseFixHead(line, r, f)) return;
  if (!f.Has(6)) return;
  r.cMode[0] = f[6][0];
  // The second letter is read only when the first exists; in an empty field the first character is
  // already the terminator. Letters after the second are ignored.
  r.cMode[1] = f[6][0] ? f[6][1] : '\0';
  if (!f.Has(7)) return;
  r.bSats = Clamp8(ParseInt(f[7]));
  if (!f.Has(8)) return;
  r.wHDOP = Clamp16(GPS_ParseScaled(f[8], 1));
  if (!f.Has(9)) return;
  r.qwAlt = f[9][0] ? GPS_ParseScaled(f[9], 1) : GPS_NO_ALTITUDE;
  if (!f.Has(10)) return;
  r.qwGeoSep = GPS_ParseScaled(f[10], 1);
  if (!f.Has(11)) return;
  r.wDgpsAge = Clamp16(GPS_ParseScaled(f[11], 1));
  if (!f.Has(12)) return;
  r.wDgpsRef = Clamp16(ParseInt(f[12]));
}

int PopCount(const uint64_t (&bits)[4]) {
  int n = 0;
  for (uint64_t w : bits) n += __builtin_popcountll(w);
  return n;
}

// Satellites in view of one constellation over one epoch: the union of the satellite numbers
// of all its groups (one group per signal on multi-band receivers), at least the largest
// count one group announced. A group that starts again for a signal already seen opens the
// next epoch.
void ParseGSVCommon(const char* line, GpsGSV& r, bool gps) {
  // Built beside r because the satellites and signals gathered so far in r may still have to be
  // carried over.
  GpsGSV next;
  CopyRaw(next.szRaw, line);
  // Longer than the 3000 ms of the other records, so the satellite count survives more missed
  // seconds.
  next.wLifeMs = 10000;
  Fields f = Split(line);
  if (!f.Has(3)) {
    r = next;
    return;
  }
  const long msgNum = ParseInt(f[2]);
  // Fields after the count come in fours (number, elevation, azimuth, SNR); one more at the
  // end is the signal.
  const size_t extra = f.v.size() > 4 ? f.v.size() - 4 : 0;
  // With 20 fields, extra is 16 and there is no signal field; with 21 it is 17, so the last field
  // is the signal. Sentences without one count as signal 0.
  const long signal = extra % 4 == 1 ? ParseInt(f[f.v.size() - 1]) : 0;
  // Signal numbers outside 0 to 31 share bit 31, which keeps the shift within 32 bits.
  const uint32_t signalBit = 1u << static_cast<uint32_t>(signal >= 0 && signal < 32 ? signal : 31);
  // Message 1 of signal 1 followed by message 1 of signal 7 stays in one epoch, because bit 7 is
  // not set yet. The next message 1 of signal 1 finds its bit set and starts afresh. An expired
  // record also starts afresh.
  const bool newEpoch = r.wLifeMs == 0 || (msgNum <= 1 && (r.dwSignals & signalBit));
  if (!newEpoch) {
    std::memcpy(next.qwSatSeen, r.qwSatSeen, sizeof next.qwSatSeen);
    next.dwSignals = r.dwSignals;
    next.bMaxGroupCount = r.bMaxGroupCount;
  }
  next.dwSignals |= signalBit;
  long n = ParseInt(f[3]);
  // A GPS count of 32 is the receiver's "unknown": the group adds nothing.
  if (!(gps && n == 32)) {
    next.bMaxGroupCount = std::max(next.bMaxGroupCount, Clamp8(n));
    // Leaves the signal field out, which would otherwise be taken for a satellite number.
    const size_t end = f.v.size() - (extra % 4 == 1 ? 1 : 0);
    for (size_t i = 4; i < end; i += 4) {
      if (!f[i][0]) continue;
      long sv = ParseInt(f[i]);
      // One bit per satellite number in four 64-bit words: number 65 sets bit 1 of word 1. A
      // satellite seen on two signals sets the same bit, so it counts once.
      if (sv >= 1 && sv <= 255) next.qwSatSeen[sv / 64] |= 1ull << (sv % 64);
    }
  }
  // Eight satellites on one signal and four of the same on another give 8, not 12. The announced
  // count wins when some satellite numbers were left empty.
  next.bSatsInView = Clamp8(std::max<long>(PopCount(next.qwSatSeen), next.bMaxGroupCount));
  r = next;
}
// The flag turns on the rule that a count of 32 means unknown, which applies to GPS groups and not
// to GLONASS.
void ParseGPGSV(const char* line, void* pRec) { ParseGSVCommon(line, *static_cast<GpsGSV*>(pRec), true); }
void ParseGLGSV(const char* line, void* pRec) { ParseGSVCommon(line, *static_cast<GpsGSV*>(pRec), false); }

struct ParseEntry {
  const char* tag;
  void (*parse)(const char* line, void* rec);
  void* rec;
  size_t size;
  int counter;
  bool anyTalker;  // fix, position and DOP: whichever constellation set the receiver uses
};

// GPS_ParseSerialMsg stops at the first match and at the null tag, so a new entry goes before the
// last one. Parsers write through these addresses and need the lock held.
const ParseEntry sParseMap[] = {
    {"$GNGSA", ParseGSA, &sGPS.rec.sGSA, sizeof(GpsGNGSA), GPS_CNT_GNGSA, true},
    {"$GNRMC", ParseRMC, &sGPS.rec.sRMC, sizeof(GpsGNRMC), GPS_CNT_GNRMC, true},
    {"$GNGGA", ParseGGA, &sGPS.rec.sGGA, sizeof(GpsGNGGA), GPS_CNT_GNGGA, true},
    {"$GNGNS", ParseGNS, &sGPS.rec.sGNS, sizeof(GpsGNGNS), GPS_CNT_GNGNS, true},
    {"$GPGSV", ParseGPGSV, &sGPS.rec.sGPGSV, sizeof(GpsGSV), GPS_CNT_GPGSV, false},
    {"$GLGSV", ParseGLGSV, &sGPS.rec.sGLGSV, sizeof(GpsGSV), GPS_CNT_GLGSV, false},
    {nullptr, nullptr, nullptr, 0, 0, false},
};

// GPS, GLONASS, Galileo, BeiDou, QZSS, or several combined.
bool KnownTalker(const char* line) {
  static const char* const kTalkers[] = {"GP", "GL", "GA", "GB", "GQ", "GN"};
  // The second letter is compared only after the first matched, so a line that ends right after
  // the dollar sign is not read past its end.
  for (const char* t : kTalkers)
    if (line[1] == t[0] && line[2] == t[1]) return true;
  return false;
}

bool TagMatches(const ParseEntry& e, const char* line) {
  // GSV must match talker and type, which keeps the GPS and GLONASS counts apart. For the others
  // the type alone decides: $GPRMC matches the $GNRMC entry because both have RMC at offset 3.
  if (!e.anyTalker) return std::strncmp(line, e.tag, 6) == 0;
  return line[0] == '$' && KnownTalker(line) && std::strncmp(line + 3, e.tag + 3, 3) == 0;
}

// ---- Fix detection: the receiver's own quality words, never the coordinates ----

bool GnsHasFix(const GpsGNGNS& r) {
  if (r.wLifeMs == 0) return false;
  // The test for a null character is needed because strchr also finds the terminator and would
  // report a fix for an empty mode.
  for (char c : r.cMode)
    if (c && std::strchr("ADPRFE", c)) return true;
  return false;
}
bool GgaHasFix(const GpsGNGGA& r) { return r.wLifeMs > 0 && r.bQuality >= 1 && r.bQuality <= 6; }
bool RmcHasFix(const GpsGNRMC& r) { return r.wLifeMs > 0 && r.cStatus == 'A'; }

// The order of the tests is the priority: a silent receiver outranks everything, then no live
// record, then a GNS fix, then a GGA fix. Satellites in view only separate no fix from no signal.
// The caller holds the lock.
uint16_t StatusFromRecordsLocked() {
  const GpsRecords& r = sGPS.rec;
  if (sGPS.wWatchdog == 0) return GPS_STATUS_FAULT;
  bool alive = r.sGSA.wLifeMs || r.sRMC.wLifeMs || r.sGGA.wLifeMs || r.sGNS.wLifeMs || r.sGPGSV.wLifeMs ||
               r.sGLGSV.wLifeMs;
  if (!alive) return GPS_STATUS_NOINFO;
  if (GnsHasFix(r.sGNS)) return GPS_STATUS_GNSSFIX;
  if (GgaHasFix(r.sGGA)) return GPS_STATUS_FIX;
  if (r.sGPGSV.bSatsInView + r.sGLGSV.bSatsInView > 0) return GPS_STATUS_NOFIX;
  return GPS_STATUS_NOSIGNAL;
}

double Degrees(const GpsCoord& c) {
  // 48 degrees and 70380 ten-thousandths of a minute give 48 + 7.038 / 60 = 48.1173, negative for
  // south and west.
  double d = c.bDeg + static_cast<double>(c.qwMin) / 10000.0 / 60.0;
  return (c.cHemi == 'S' || c.cHemi == 'W') ? -d : d;
}

double DistanceLocked() {
  if (!sGPS.cur.bValid || !sGPS.last.bValid) return 0.0;
  double dLat = (Degrees(sGPS.cur.sLat) - Degrees(sGPS.last.sLat)) * 69.1;
  double dLon = (Degrees(sGPS.cur.sLon) - Degrees(sGPS.last.sLon)) * 53.0;
  return std::sqrt(dLat * dLat + dLon * dLon);
}

std::string Hundredths(int64_t v) {
  uint64_t a = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  // The two-digit remainder keeps the zero in values such as 2205, which prints as 22.05.
  return UTIL_Format("%s%llu.%02llu", v < 0 ? "-" : "", static_cast<unsigned long long>(a / 100),
             static_cast<unsigned long long>(a % 100));
}

std::string Summary(const GpsRecords& r, bool gnss) {
  const char* head = gnss ? "GNSS Fix." : "GPS Fix.";
  const GpsTime* fixTime;
  const GpsCoord *lat, *lon;
  int sats;
  int64_t alt;
  uint16_t fixHdop;
  if (gnss) {
    // An expired record has been reset, so its zero coordinates are reported as invalid data
    // instead of being printed.
    if (r.sGNS.wLifeMs == 0) return UTIL_Format("%s (Invalid data)", head);
    fixTime = &r.sGNS.sTime;
    lat = &r.sGNS.sLat;
    lon = &r.sGNS.sLon;
    sats = r.sGNS.bSats;
    alt = r.sGNS.qwAlt;
    fixHdop = r.sGNS.wHDOP;
  } else {
    if (r.sGGA.wLifeMs == 0) return UTIL_Format("%s (Invalid data)", head);
    fixTime = &r.sGGA.sTime;
    lat = &r.sGGA.sLat;
    lon = &r.sGGA.sLon;
    sats = r.sGGA.bSats;
    alt = r.sGGA.qwAlt;
    fixHdop = r.sGGA.wHDOP;
  }
  // RMC time is preferred because that sentence carries its own date; the fix sentences borrow the
  // day from the host clock.
  const GpsTime& t = r.sRMC.wLifeMs ? r.sRMC.sTime : *fixTime;
  std::string spd = r.sRMC.wLifeMs ? "Spd=" + Hundredths(r.sRMC.qwSpeed) : std::string("Spd=?.?");
  // A GSA value of 0 means that none was received, so the fix sentence's own HDOP is used.
  uint16_t hdop = r.sGSA.wHDOP ? r.sGSA.wHDOP : fixHdop;
  return UTIL_Format("%s %s.%03u, (%s, %s), Sats=%d, Alt=%s, %s, HDOP=%d.%d, VDOP=%d.%d, PDOP=%d.%d", head,
             DateTime(t.qwUTC).c_str(), t.wFracMs, Coord(*lat).c_str(), Coord(*lon).c_str(), sats,
             Altitude(alt).c_str(), spd.c_str(), hdop / 10, hdop % 10, r.sGSA.wVDOP / 10, r.sGSA.wVDOP % 10,
             r.sGSA.wPDOP / 10, r.sGSA.wPDOP % 10);
}


std::string TimeField(const GpsTime& t) {
  return UTIL_Format("%s.%03d (0x%08lX)", DateTime(t.qwUTC).c_str(), t.wFracMs, static_cast<unsigned long>(t.qwUTC));
}

std::string BuildMsg(const GpsRecords& r, int type, bool raw) {
  static const char* const tags[7] = {"", "GNGSA", "GNRMC", "GNGGA", "GNGNS", "GPGSV", "GLGSV"};
  // The three arrays share the message number as index; entry 0 only fills the place because
  // numbering starts at 1.
  const char* raws[7] = {"", r.sGSA.szRaw, r.sRMC.szRaw, r.sGGA.szRaw, r.sGNS.szRaw, r.sGPGSV.szRaw, r.sGLGSV.szRaw};
  uint16_t lives[7] = {0, r.sGSA.wLifeMs, r.sRMC.wLifeMs, r.sGGA.wLifeMs, r.sGNS.wLifeMs, r.sGPGSV.wLifeMs,
                       r.sGLGSV.wLifeMs};
  if (type < 1 || type > 6) return {};
  // Comes before the lifetime test, so the text of a sentence without a valid time can still be
  // shown.
  if (raw) return UTIL_Format("%s Raw Msg: '%s'\r\n", tags[type], raws[type]);
  if (lives[type] == 0) return UTIL_Format("%s: Invalid\r\n", tags[type]);
  switch (type) {
    case 1: {
      const auto& g = r.sGSA;
      return UTIL_Format("GNGSA: Fix=%s, PDOP=%d.%d, HDOP=%d.%d, VDOP=%d.%d\r\n", cGSAFixStr[g.bFixMode <= 3 ? g.bFixMode : 0],
                 g.wPDOP / 10, g.wPDOP % 10, g.wHDOP / 10, g.wHDOP % 10, g.wVDOP / 10, g.wVDOP % 10);
    }
    case 2: {
      const auto& m = r.sRMC;
      // Made into a string so that a missing direction prints nothing; printing the character
      // itself would put a null byte into the reply.
      const char dir[2] = {m.cMagDir, '\0'};
      return UTIL_Format("GNRMC: Time=%s, Lat=%s, Lon=%s, Spd=%s, Course=%s, MagVar=%d.%d%s\r\n", TimeField(m.sTime).c_str(),
                 Coord(m.sLat).c_str(), Coord(m.sLon).c_str(), Hundredths(m.qwSpeed).c_str(),
                 Hundredths(m.qwCourse).c_str(), m.wMagVar / 10, m.wMagVar % 10, dir);
    }
    case 3: {
      const auto& g = r.sGGA;
      return UTIL_Format("GNGGA: Time=%s, Lat=%s, Lon=%s, Fix=%s, Sats=%d, HDOP=%d.%d, Alt=%s, GSep=%s, DGPSAge=%d.%d, "
                 "DGPSRefID=%d\r\n",
                 TimeField(g.sTime).c_str(), Coord(g.sLat).c_str(), Coord(g.sLon).c_str(),
                 cGGAFixStr[g.bQuality <= 6 ? g.bQuality : 0], g.bSats, g.wHDOP / 10, g.wHDOP % 10,
                 Altitude(g.qwAlt).c_str(), Tenths(g.qwGeoSep).c_str(), g.wDgpsAge / 10, g.wDgpsAge % 10, g.wDgpsRef);
    }
    case 4: {
      const auto& g = r.sGNS;
      return UTIL_Format("GNGNS: Time=%s,Lat=%s, Lon=%s, Mode=%c%c, Sats=%d, HDOP=%d.%d, Alt=%s, GSep=%s, DGPSAge=%d.%d, "
                 "DGPSRefID=%d\r\n",
                 TimeField(g.sTime).c_str(), Coord(g.sLat).c_str(), Coord(g.sLon).c_str(),
                 g.cMode[0] ? g.cMode[0] : '-', g.cMode[1] ? g.cMode[1] : '-', g.bSats, g.wHDOP / 10, g.wHDOP % 10,
                 Altitude(g.qwAlt).c_str(), Tenths(g.qwGeoSep).c_str(), g.wDgpsAge / 10, g.wDgpsAge % 10, g.wDgpsRef);
    }
    case 5:
      return UTIL_Format("GPGSV: NumSats=%d\r\n", r.sGPGSV.bSatsInView);
    default:
      return UTIL_Format("GLGSV: NumSats=%d\r\n", r.sGLGSV.bSatsInView);
  }
}

speed_t SpeedFor(int64_t baud) {
  switch (baud) {
    case 1200: return B1200;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    // A rate that is not listed opens the port at 9600.
    default: return B9600;
  }
}

void Report() {
  ThreadEntry* v = sGPS.view;
  if (!v) return;
  uint16_t st = sGPS.wStatus.load();
  THREAD_Alive(v);
  // A receiver fault is reported as 3, any other status as 1, even without a fix; the exact status
  // goes into wSubState.
  v->wStatus.store(st != GPS_STATUS_FAULT ? 1 : 3);
  v->wSubState.store(st);
}

}  // namespace

// ---- Port ----

void GPS_SetPort(const char* boardPath, int64_t baud) {
  // The settings are only stored here. The thread copies them in GPS_Init, so a change applies
  // from its next start.
  std::lock_guard lock(sPortLock);
  sPortPath = boardPath && *boardPath ? boardPath : std::string(platform::kGpsTty);
  sPortBaud = baud >= 1200 && baud <= 230400 ? baud : 9600;
}

int GPS_OpenPort(const char* realPath, int64_t baud) {
  if (!realPath) {
    errno = EINVAL;
    return -1;
  }
  // O_NOCTTY keeps the receiver's line from becoming the controlling terminal, and O_NONBLOCK
  // keeps open and read from waiting.
  int fd = ::open(realPath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    // close may overwrite errno, and the caller reports the error from tcgetattr.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  // These settings switch off echo, line editing and character translation, so the bytes arrive as
  // sent.
  tio.c_iflag = IGNBRK;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cflag = CS8 | CREAD | CLOCAL;
  // Reads do not wait for data. GPS_ProcSerialMsg polls first, so a read of 0 bytes after a ready
  // poll can be taken as end of file.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  speed_t sp = SpeedFor(baud);
  ::cfsetispeed(&tio, sp);
  ::cfsetospeed(&tio, sp);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  ::tcflush(fd, TCIFLUSH);
  // A pseudo-terminal has no modem lines; the receiver does not need RTS to talk.
  int rts = TIOCM_RTS;
  (void)::ioctl(fd, TIOCMBIS, &rts);
  return fd;
}

// Holds the reset line low for one second. A failure ends the attempt with a debug message and
// returns nothing, so the thread carries on without the reset.
void UBLOX_ResetChip() {
  std::string chip = platform::Path(platform::kGpsResetChip);
  int fd = ::open(chip.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    Print(1, "UBLOX_ResetChip: Unabled to open %s: %s\r\n", chip.c_str(), std::strerror(errno));
    return;
  }
  gpiochip_info info{};
  if (::ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) < 0) {
    Print(1, "UBLOX_ResetChip: Unable to get chip info from ioctl: %s\r\n", std::strerror(errno));
    ::close(fd);
    return;
  }
  gpiohandle_request req{};
  req.lineoffsets[0] = kResetLine;
  req.lines = 1;
  req.flags = GPIOHANDLE_REQUEST_OUTPUT;
  // The line is requested high, so that taking it over does not already start a reset.
  req.default_values[0] = 1;
  UTIL_CopyText(req.consumer_label, sizeof req.consumer_label, "gps-reset");
  if (::ioctl(fd, GPIO_GET_LINEHANDLE_IOCTL, &req) < 0) {
    Print(1, "UBLOX_ResetChip: Unable to get reset line output handle from ioctl : %s\r\n", std::strerror(errno));
    ::close(fd);
    return;
  }
  ::close(fd);
  // The line handle in req.fd stays usable after the chip descriptor is closed, but must itself be
  // closed on every way out.
  gpiohandle_data data{};
  if (::ioctl(req.fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data) < 0) {
    Print(1, "UBLOX_ResetChip: Unable to get line value using ioctl : %s\r\n", std::strerror(errno));
    ::close(req.fd);
    return;
  }
  Print(1, "UBLOX_ResetChip: GPS Reset = %d\r\n", data.values[0]);
  Print(1, "UBLOX_ResetChip: Issuing GPS reset for 1 second...\r");
  data.values[0] = 0;
  if (::ioctl(req.fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data) < 0) {
    Print(1, "UBLOX_ResetChip: Unable to drop line value using ioctl : %s\r\n", std::strerror(errno));
    ::close(req.fd);
    return;
  }
  sSleep.load()(1000);
  data.values[0] = 1;
  if (::ioctl(req.fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data) < 0) {
    Print(1, "UBLOX_ResetChip: Unable to raise line value using ioctl : %s\r\n", std::strerror(errno));
    ::close(req.fd);
    return;
  }
  if (::ioctl(req.fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data) == 0)
    Print(1, "UBLOX_ResetChip: GPS Reset now = %d\r\n", data.values[0]);
  ::close(req.fd);
}

// ---- NMEA helpers ----

bool GPS_ChecksumOk(const char* line) {
  if (!line || line[0] != '$') return false;
  const char* star = std::strrchr(line, '*');
  // The star must be followed by exactly two characters, so a cut-off checksum or trailing text
  // fails.
  if (!star || std::strlen(star) != 3) return false;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  int hi = hex(star[1]), lo = hex(star[2]);
  if (hi < 0 || lo < 0) return false;
  uint8_t sum = 0;
  // XOR of the characters between the dollar sign and the star: "$AB*03" passes because 0x41 ^
  // 0x42 is 0x03.
  for (const char* p = line + 1; p < star; ++p) sum ^= static_cast<uint8_t>(*p);
  return sum == ((hi << 4) | lo);
}

// Reads a decimal number as an integer scaled by a power of ten, without floating point; extra
// decimals are cut. "-1.257" with two decimals gives 1 * 100 + 25, returned as -125.
int64_t GPS_ParseScaled(const char* text, int decimals) {
  if (!text) return 0;
  while (*text == ' ') ++text;
  bool neg = false;
  if (*text == '-') {
    neg = true;
    ++text;
  }
  int64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  int64_t whole = 0;
  int digits = 0;
  // Digits after the twelfth are skipped without being added, which keeps the scaled value within
  // 64 bits for the up to four decimals used here.
  for (; *text >= '0' && *text <= '9'; ++text)
    if (++digits <= 12) whole = whole * 10 + (*text - '0');
  int64_t frac = 0;
  int n = 0;
  if (*text == '.') {
    for (++text; *text >= '0' && *text <= '9' && n < decimals; ++text, ++n) frac = frac * 10 + (*text - '0');
  }
  // Pads a short fraction: .5 with two decimals becomes 50.
  for (; n < decimals; ++n) frac *= 10;
  int64_t v = whole * scale + frac;
  return neg ? -v : v;
}

GpsCoord GPS_ParseCoord(const char* value, const char* hemi) {
  GpsCoord c;
  if (hemi && (hemi[0] == 'N' || hemi[0] == 'S' || hemi[0] == 'E' || hemi[0] == 'W')) c.cHemi = hemi[0];
  if (!value) return c;
  int64_t scaled = GPS_ParseScaled(value, 4);  // dddmm.mmmm x 10,000
  // The hemisphere letter carries the direction, so a sign in the number is dropped.
  if (scaled < 0) scaled = -scaled;
  int64_t whole = scaled / 10000;
  // 4807.038 scales to 48070380, so whole is 4807, the degrees are 48 and the minutes are 7 *
  // 10000 + 380 = 70380.
  int64_t deg = whole / 100;
  c.bDeg = static_cast<uint8_t>(deg > 255 ? 255 : deg);
  c.qwMin = (whole % 100) * 10000 + scaled % 10000;
  return c;
}

// ---- Receiving ----

bool GPS_PortOpen() { return sGPS.fd >= 0; }

std::string GPS_CurrentLine() { return sGPS.bComplete ? std::string(sGPS.line, sGPS.wLen) : std::string(); }

void GPS_ClearLine() {
  sGPS.wLen = 0;
  sGPS.line[0] = '\0';
  sGPS.bOverflow = false;
  sGPS.bComplete = false;
}

// Called once for each empty wait. It throws away a sentence that stopped halfway, so that its
// start is not joined to later bytes.
void GPS_FeedGap() {
  if (sGPS.wGap > 0 && --sGPS.wGap == 0 && (sGPS.wLen > 0 || sGPS.bOverflow)) {
    Count(GPS_CNT_GAPS);
    sGPS.line[sGPS.wLen] = '\0';
    Print(2, "GPS: Gap error '%s' (%d bytes)\n", sGPS.line, sGPS.wLen);
    GPS_ClearLine();
  }
}

// Returns true only for the byte that completes a line; the caller must take the line before
// feeding the next byte.
bool GPS_FeedByte(uint8_t byte) {
  if (sGPS.bComplete) GPS_ClearLine();
  Count(GPS_CNT_RCV);
  uint16_t idx = sGPS.wRingIdx.load(std::memory_order_relaxed);
  sGPS.ring[idx].store(byte, std::memory_order_relaxed);
  sGPS.wRingIdx.store(static_cast<uint16_t>((idx + 1) % kRingSize), std::memory_order_relaxed);

  if (byte == '\r' || byte == '\n') {
    Count(GPS_CNT_CRLF);
    if (sGPS.bOverflow) {
      sGPS.overflows.fetch_add(1, std::memory_order_relaxed);
      GPS_ClearLine();
      return false;
    }
    // With CR LF the CR completes the line and the LF finds an empty one, so the pair yields one
    // sentence.
    if (sGPS.wLen == 0) return false;
    sGPS.line[sGPS.wLen] = '\0';
    // A tag such as $GNRMC takes six characters, so a shorter line cannot hold a tag and any data.
    if (sGPS.wLen < 7) {
      Count(GPS_CNT_SHORT);
      GPS_ClearLine();
      return false;
    }
    Print(3, "GPS: Rcv '%s' (%d bytes)\n", sGPS.line, sGPS.wLen);
    sGPS.bComplete = true;
    // Stops the gap countdown, so that silence after a finished sentence is not counted as a gap
    // error.
    sGPS.wGap = 0;
    return true;
  }
  if (byte == '$') {
    // A dollar sign always starts a new sentence, so the receiver is back in step after a lost
    // line end; what came before it is dropped.
    GPS_ClearLine();
    sGPS.line[0] = '$';
    sGPS.wLen = 1;
  } else if (sGPS.wLen < GPS_LINE_MAX) {
    // The buffer has one byte more than GPS_LINE_MAX, which leaves room for the terminator.
    sGPS.line[sGPS.wLen++] = static_cast<char>(byte);
  } else {
    sGPS.bOverflow = true;  // the rest of this line is dropped at its end
  }
  sGPS.wGap = kGapWaits;
  return false;
}

// Reads one byte at a time and returns as soon as a line is complete; later bytes wait in the
// driver for the next call. False means that the budget ran out or the port was lost.
bool GPS_ProcSerialMsg(uint16_t budgetMs) {
  Count(GPS_CNT_SERS);
  if (sGPS.bComplete) GPS_ClearLine();
  const int64_t deadline = zclock::MonotonicMs() + budgetMs;
  // Each empty wait lasts at least 1 ms of real time, so this bound holds the budget even
  // when the clock is not moving.
  uint32_t emptyWaits = 0;
  while (sGPS.fd >= 0 && zclock::MonotonicMs() < deadline && emptyWaits < budgetMs) {
    pollfd p{sGPS.fd, POLLIN, 0};
    Count(GPS_CNT_WAITS);
    int r = ::poll(&p, 1, 1);
    if (r < 0 && errno == EINTR) continue;
    uint8_t byte = 0;
    ssize_t n = 0;
    if (r > 0) {
      n = ::read(sGPS.fd, &byte, 1);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    }
    if (r < 0 || n < 0 || (r > 0 && n == 0)) {
      // The error text is taken before ClosePort, which could change errno.
      Print(1, "GPS: Serial port read error '%s'.", r > 0 && n == 0 ? "end of file" : std::strerror(errno));
      ClosePort();
      DropReceiver();
      GPS_ClearLine();
      return false;
    }
    // Only real silence advances the gap countdown; interrupted waits and reads have already gone
    // back to the top of the loop.
    if (r == 0) {
      ++emptyWaits;
      GPS_FeedGap();
      continue;
    }
    if (GPS_FeedByte(byte)) return true;
  }
  return false;
}

void GPS_ParseSerialMsg(const char* line) {
  if (!line) return;
  if (!GPS_ChecksumOk(line)) {
    Count(GPS_CNT_CRC);
    Print(2, "GPS: Checksum error '%s'\n", line);
    return;
  }
  // Held through the parser because it resets and refills a record in several steps, which a
  // reader must not see half done.
  std::lock_guard lock(sGPS.lock);
  for (const ParseEntry* e = sParseMap; e->tag; ++e) {
    if (TagMatches(*e, line)) {
      Print(2, "GPS: Parsing message '%s'\n", line);
      e->parse(line, e->rec);
      Count(e->counter);
      return;
    }
  }
  // Unknown sentences are counted only at debug level 2 and above, so the parse figure does not
  // grow below that.
  if (sGPS.wDebug >= 2) {
    Count(GPS_CNT_PARSE);
    Print(2, "GPS: Message not parsed '%s'\n", line);
  }
}

void GPS_ProcLine(const char* line) {
  {
    // The lock is released before GPS_ParseSerialMsg takes it again; std::mutex is not recursive,
    // so holding it across the call would deadlock.
    std::lock_guard lock(sGPS.lock);
    // Reloaded before the checksum test: even a garbled line shows that the receiver is talking.
    sGPS.wWatchdog = kWatchdogMs;
  }
  GPS_ParseSerialMsg(line);
}

// ---- Once a second ----

void GPS_ProcTimeouts(uint16_t intervalMs) {
  std::lock_guard lock(sGPS.lock);
  sGPS.wWatchdog = sGPS.wWatchdog > intervalMs ? static_cast<uint16_t>(sGPS.wWatchdog - intervalMs) : 0;
  auto age = [&](auto& rec) {
    // A record that never became live is left as it is, so its raw text stays available until the
    // next sentence of its type.
    if (rec.wLifeMs == 0) return;
    if (rec.wLifeMs <= intervalMs)
      rec = std::remove_reference_t<decltype(rec)>{};
    else
      rec.wLifeMs = static_cast<uint16_t>(rec.wLifeMs - intervalMs);
  };
  age(sGPS.rec.sGSA);
  age(sGPS.rec.sRMC);
  age(sGPS.rec.sGGA);
  age(sGPS.rec.sGNS);
  age(sGPS.rec.sGPGSV);
  age(sGPS.rec.sGLGSV);
  // Computed after the ageing, so an expired record no longer supports a fix; the snapshot below
  // then matches this status.
  sGPS.wStatus.store(StatusFromRecordsLocked());
  sGPS.secRec = sGPS.rec;
}

void GPS_UpdatePositions() {
  std::lock_guard lock(sGPS.lock);
  const GpsRecords& r = sGPS.rec;
  GpsPosition p;
  // Same priority as the status, with RMC as the last resort; it has no altitude, so the marker is
  // stored.
  if (GnsHasFix(r.sGNS)) {
    p = {true, r.sGNS.sLat, r.sGNS.sLon, r.sGNS.qwAlt};
  } else if (GgaHasFix(r.sGGA)) {
    p = {true, r.sGGA.sLat, r.sGGA.sLon, r.sGGA.qwAlt};
  } else if (RmcHasFix(r.sRMC)) {
    p = {true, r.sRMC.sLat, r.sRMC.sLon, GPS_NO_ALTITUDE};
  }
  sGPS.cur = p;
  sGPS.distance = DistanceLocked();
}

double GPS_DistanceSinceLastLogEntry() {
  std::lock_guard lock(sGPS.lock);
  return DistanceLocked();
}

void GPS_ProcLogging() {
  int64_t now = zclock::MonotonicMs();
  GpsRecords copy;
  uint16_t status;
  {
    std::lock_guard lock(sGPS.lock);
    status = sGPS.wStatus.load();
    // Without a status change or a mile of travel, only a fix is logged again, and only after more
    // than ten minutes.
    if (status == sGPS.wLastLogStatus && sGPS.distance < 1.0) {
      bool due = now - sGPS.lastLogMs > kRelogMs && (status == GPS_STATUS_FIX || status == GPS_STATUS_GNSSFIX);
      if (!due) return;
    }
    // The reference position and time move on even when the status writes no entry, as NOINFO
    // does, so the next distance counts from here.
    sGPS.last = sGPS.cur;
    sGPS.distance = 0.0;
    sGPS.wLastLogStatus = status;
    sGPS.lastLogMs = now;
    // The snapshot belongs to the status taken above, whereas rec may already hold newer
    // sentences. The entry is written from the copy after the lock is released.
    copy = sGPS.secRec;
  }
  const char* src = sGPS.source;
  uint16_t idx = sGPS.wThreadIdx;
  switch (status) {
    case GPS_STATUS_FAULT:
      periph::Log(OPLOG_INFO, idx, src, "GPS device not responding.");
      break;
    case GPS_STATUS_NOINFO:
      break;
    case GPS_STATUS_NOSIGNAL:
      periph::Log(OPLOG_INFO, idx, src, "No Signal / information received.");
      break;
    case GPS_STATUS_NOFIX: {
      int gps = copy.sGPGSV.bSatsInView, gl = copy.sGLGSV.bSatsInView;
      periph::Log(OPLOG_INFO, idx, src, "No Fix. %d sats visible (%d GPS, %d GNSS).", gps + gl, gps, gl);
      break;
    }
    case GPS_STATUS_FIX:
      periph::Log(OPLOG_INFO, idx, src, "%s", Summary(copy, false).c_str());
      break;
    default:
      periph::Log(OPLOG_INFO, idx, src, "%s", Summary(copy, true).c_str());
      break;
  }
}

// The order matters: ageing sets the status and removes stale records, the position then comes
// from live ones, and logging uses both with the new distance.
void GPS_OnSecond() {
  GPS_ProcTimeouts(1000);
  GPS_UpdatePositions();
  GPS_ProcLogging();
}

// ---- Thread ----

void GPS_Init(ThreadEntry* view) {
  // Closes a port left from an earlier run, so that a restart does not leak the descriptor.
  ClosePort();
  {
    std::lock_guard lock(sGPS.lock);
    ClearRecordsLocked();
    sGPS.last = GpsPosition{};
    sGPS.wWatchdog = kWatchdogMs;
    sGPS.wStatus.store(GPS_STATUS_NOINFO);
  }
  for (auto& c : sGPS.counters) c.store(0);
  for (auto& b : sGPS.ring) b.store(0);
  sGPS.wRingIdx.store(0);
  sGPS.overflows.store(0);
  GPS_ClearLine();
  sGPS.wGap = 0;
  // No real status has this value, so the first second passes the change test in GPS_ProcLogging.
  sGPS.wLastLogStatus = 0xFFFF;
  sGPS.lastLogMs = 0;
  sGPS.wRetry = 0;
  sGPS.lastWallSec = zclock::Wall().tv_sec;
  sGPS.view = view;
  sGPS.wDebug = view ? view->wDebugLevel : 0;
  sGPS.source = view && view->pszThreadName ? view->pszThreadName : "GPS";
  sGPS.wThreadIdx = view ? view->wThreadIdx : 6;
  {
    std::lock_guard lock(sPortLock);
    sGPS.device = sPortPath;
    sGPS.baud = sPortBaud;
  }
  // A baud rate in the first thread parameter overrides the stored setting when it is in range.
  if (view && view->qwParams[0] >= 1200 && view->qwParams[0] <= 230400)
    sGPS.baud = static_cast<int64_t>(view->qwParams[0]);
}

void GPS_LoopPass() {
  if (sGPS.fd < 0 && sGPS.wRetry == 0) {
    // An absolute device name is a board path and is mapped by the platform layer; any other name
    // is used as it stands.
    std::string real = sGPS.device[0] == '/' ? platform::Path(sGPS.device) : sGPS.device;
    sGPS.fd = GPS_OpenPort(real.c_str(), sGPS.baud);
    if (sGPS.fd < 0) {
      // Taken at once because DropReceiver could change errno before the message is printed.
      const char* err = std::strerror(errno);
      DropReceiver();
      sGPS.wRetry = kRetrySeconds;
      Print(2, "GPS: Serial port (%s, %ld baud) error '%s'.\n", sGPS.device.c_str(), static_cast<long>(sGPS.baud),
            err);
    } else {
      Print(1, "GPS: Serial port opened (%s, %ld baud).\n", sGPS.device.c_str(), static_cast<long>(sGPS.baud));
    }
    sSleep.load()(100);
    // The chip is reset after a failed open too. A pass that tries to open the port therefore
    // blocks for over a second when the reset goes through.
    UBLOX_ResetChip();
    GPS_ClearLine();
  } else if (sGPS.fd < 0) {
    // Keeps the thread from spinning at full speed while it waits for the next attempt.
    sSleep.load()(100);
  } else if (GPS_ProcSerialMsg(100)) {
    std::string line = GPS_CurrentLine();
    GPS_ProcLine(line.c_str());
    GPS_ClearLine();
  }
  Report();
  int64_t sec = zclock::Wall().tv_sec;
  // Tests for a change, not for elapsed time: a pass longer than a second leads to one
  // GPS_OnSecond, and the seconds in between are not made up.
  if (sec != sGPS.lastWallSec) {
    sGPS.lastWallSec = sec;
    if (sGPS.wRetry > 0) --sGPS.wRetry;
    GPS_OnSecond();
  }
}

void GPS_Shutdown() { ClosePort(); }

void GPS_HandlerThread(ThreadEntry* view) {
  THREAD_Enter(view);
  GPS_Init(view);
  // Comes after GPS_Init, which sets the source name and thread index used here.
  periph::Log(OPLOG_INFO, sGPS.wThreadIdx, sGPS.source, "Subsystem thread created, TID=%d", view->iTID.load());
  std::printf("GPS thread started. TID=%d, Thread Debug Level %d, device '%s', %ld baud, tmridx %d.\n",
              view->iTID.load(), sGPS.wDebug, sGPS.device.c_str(), static_cast<long>(sGPS.baud), -1);
  while (!THREAD_StopRequested(view)) GPS_LoopPass();
  std::printf("GPS thread Shutting down...\n");
  GPS_Shutdown();
  THREAD_Exit(view);
}

// ---- Readers ----

uint16_t GPS_GetStatus() { return sGPS.wStatus.load(); }

void GPS_GetRecords(GpsRecords& out) {
  std::lock_guard lock(sGPS.lock);
  out = sGPS.rec;
}

void GPS_GetPositions(GpsPosition& current, GpsPosition& lastLogged) {
  std::lock_guard lock(sGPS.lock);
  current = sGPS.cur;
  lastLogged = sGPS.last;
}

uint64_t GPS_GetCounter(int index) {
  return index >= 0 && index < GPS_CNT_COUNT ? sGPS.counters[index].load(std::memory_order_relaxed) : 0;
}

uint64_t GPS_GetOverflowCount() { return sGPS.overflows.load(); }

// Uses the live records, so it can be newer than the status; the service command uses the snapshot
// instead.
std::string GPS_BuildSummary_GPS() {
  GpsRecords copy;
  GPS_GetRecords(copy);
  return Summary(copy, false);
}

std::string GPS_BuildSummary_GNSS() {
  GpsRecords copy;
  GPS_GetRecords(copy);
  return Summary(copy, true);
}

std::string GPS_BuildMsg(int type, bool raw) {
  GpsRecords copy;
  GPS_GetRecords(copy);
  return BuildMsg(copy, type, raw);
}

void GPS_SetSleepForTest(void (*sleeper)(int ms)) { sSleep.store(sleeper ? sleeper : DefaultSleep); }

// ---- Service command 8 ----

void CCP_SvcGPSCmd(SvcClient& client, const char* text) {
  std::vector<std::string> f;
  {
    std::string_view s(text ? text : "");
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    size_t start = 0;
    // Empty text produces no fields at all, so letter(0) is the null character and the plain
    // status is sent.
    while (start <= s.size() && !s.empty()) {
      size_t comma = s.find(',', start);
      f.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  // First character of a field that is not a space, in upper case; a missing and a blank field
  // both give the null character, so " m, 3, r" works like "M,3,R".
  auto letter = [&](size_t i) -> char {
    if (i >= f.size()) return '\0';
    size_t k = 0;
    while (k < f[i].size() && f[i][k] == ' ') ++k;
    return k < f[i].size() ? static_cast<char>(std::toupper(static_cast<unsigned char>(f[i][k]))) : '\0';
  };
  // The status and the records of the same second, taken together.
  uint16_t st;
  GpsRecords second;
  {
    std::lock_guard lock(sGPS.lock);
    st = sGPS.wStatus.load();
    second = sGPS.secRec;
  }
  const char* stText = cSummaryStatusStr[st <= 5 ? st : 0];
  std::string reply;
  switch (letter(0)) {
    case '\0':
      reply = UTIL_Format("GPS: %s.\r\n", stText);
      break;
    case 'S': {
      reply = UTIL_Format("GPS: %s.", stText);
      if (st == GPS_STATUS_FIX) {
        reply += " " + Summary(second, false);
      } else if (st == GPS_STATUS_GNSSFIX) {
        reply += " " + Summary(second, true);
      } else if (st == GPS_STATUS_NOFIX) {
        const GpsRecords& copy = second;
        int gps = copy.sGPGSV.bSatsInView, gl = copy.sGLGSV.bSatsInView;
        reply += UTIL_Format(" %d sats visible (%d GPS, %d GNSS).", gps + gl, gps, gl);
      }
      break;
    }
    case 'D': {
      // Clearing comes before reading, so the reply to D,C already shows the restarted counts.
      if (letter(1) == 'C')
        for (auto& c : sGPS.counters) c.store(0, std::memory_order_relaxed);
      uint64_t c[GPS_CNT_COUNT];
      for (int i = 0; i < GPS_CNT_COUNT; ++i) c[i] = GPS_GetCounter(i);
      auto u = [](uint64_t v) { return static_cast<unsigned long>(v); };
      reply = UTIL_Format("GPS Diags: %lu sers, %lu waits, %lu rcv, %lu gaps, %lu crlf, %lu short, %lu crc, %lu parse\r\n",
                  u(c[0]), u(c[1]), u(c[2]), u(c[3]), u(c[4]), u(c[5]), u(c[6]), u(c[7]));
      reply += UTIL_Format("Msgs: %lu GNGSA, %lu GNRMC, %lu GNGGA, %lu GNGNS, %lu GPGSV, %lu GLGSV", u(c[8]), u(c[9]),
                   u(c[10]), u(c[11]), u(c[12]), u(c[13]));
      break;
    }
    case 'L': {
      GpsPosition cur, last;
      GPS_GetPositions(cur, last);
      if (cur.bValid && last.bValid) {
        reply = UTIL_Format("Current position (%s, %s), Alt=%s. Last-Logged (%s, %s), Alt=%s.  Distance %f miles",
                    Coord(cur.sLat).c_str(), Coord(cur.sLon).c_str(), Altitude(cur.qwAlt).c_str(),
                    Coord(last.sLat).c_str(), Coord(last.sLon).c_str(), Altitude(last.qwAlt).c_str(),
                    GPS_DistanceSinceLastLogEntry());
      } else {
        reply = "Current and/or Last-Logged position invalid.  Distance not calculated.";
      }
      break;
    }
    case 'M': {
      // A missing or unreadable number becomes 0, which selects all six messages.
      long n = f.size() > 1 ? ParseInt(f[1].c_str()) : 0;
      bool raw = letter(2) == 'R';
      if (n < 0 || n > 6) {
        reply =
            "For GPS status, enter message type (1=GNGSA, 2=GNRMC, 3=GNGGA, 4=GNGNS, 5=GPGSV, 6=GLGSV), or nothing "
            "for all messages.";
      } else {
        GpsRecords copy;
        GPS_GetRecords(copy);
        for (int t = 1; t <= 6; ++t)
          if (n == 0 || n == t) reply += BuildMsg(copy, t, raw);
      }
      break;
    }
    case 'R': {
      reply = "GPS Raw Rcv:";
      uint16_t next = sGPS.wRingIdx.load(std::memory_order_relaxed);
      // The index points to the slot written next, so the newest byte is one before it; adding
      // kRingSize first turns index 0 into 63.
      uint16_t newest = static_cast<uint16_t>((next + kRingSize - 1) % kRingSize);
      // Printed in buffer order, not in order of arrival: the star marks the newest byte, and once
      // the ring is full the oldest one follows it.
      for (uint16_t i = 0; i < kRingSize; ++i)
        reply += UTIL_Format("%c%02X", i == newest ? '*' : ' ', sGPS.ring[i].load(std::memory_order_relaxed));
      break;
    }
    default:
      reply = "Command Not Implemented";
      break;
  }
  CCP_SendReply(client, reply);
}

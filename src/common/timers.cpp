/*
 * Keeps a fixed table of countdown timers and supplies the calendar, text, time-stamp and
 * bounded-wait helpers that go with it. TIMER_Init has to run first, because setting or reading an
 * entry that is not marked in use does nothing or returns 0. TIMER_Set stores an absolute expiry
 * on the monotonic clock, and TIMER_Get works out what is left on demand, so no thread counts the
 * timers down. The calendar functions count days from 1970 through the cumulative month tables.
 * The text functions fall back to two shared buffers when given no buffer, so a later call
 * overwrites an earlier result.
 */
#include "common/timers.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/clock.h"

namespace {

struct TimerEntry {
  // Atomic so that TIMER_Set, TIMER_Get and TIMER_IsValidDynamic can test it without the
  // management lock.
  std::atomic<bool> bInUse{false};
  std::mutex mutex;
  // Absolute monotonic time; zero seconds and zero nanoseconds together mean that no countdown is
  // running.
  timespec tsExpire{};
};

TimerEntry sTIMER[TIMER_COUNT];
// Guards handing out and giving back entries. Where an entry mutex is needed too, it is taken
// second; keep that order to avoid a deadlock.
std::mutex sTimerMgmtLock;

// The plain four-year rule agrees with the Gregorian calendar from 1901 to 2099, since 2000 was
// itself a leap year.
bool IsLeap(uint32_t year) { return year % 4 == 0; }

char sTimeText[24];
char sTimerText[16];

}  // namespace

const uint16_t UTIL_nDays_To_Month[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
const uint16_t UTIL_nDays_To_Month_Leap[13] = {0,   31,  60,  91,  121, 152, 182,
                                               213, 244, 274, 305, 335, 366};
const uint16_t UTIL_nDays_In_Month[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const uint16_t UTIL_nDays_In_Month_Leap[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

timespec UTIL_MStoTS(uint64_t ms) {
  // Whole seconds are taken off while more than 1000 ms remain, so 1000 ms stays as 1e9 ns;
  // the one-carry add normalises it.
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  uint64_t rest = ms % 1000;
  if (rest == 0 && ms >= 1000) {
    ts.tv_sec -= 1;
    rest = 1000;
  }
  ts.tv_nsec = static_cast<long>(rest * 1000000);
  return ts;
}

void TIMER_Init() {
  std::lock_guard lock(sTimerMgmtLock);
  for (uint16_t i = 0; i < TIMER_COUNT; ++i) {
    std::lock_guard entryLock(sTIMER[i].mutex);
    sTIMER[i].tsExpire = timespec{};
    // Indices below TIMER_FIRST_DYNAMIC belong to fixed owners and start out in use; the others
    // start free for TIMER_Request.
    sTIMER[i].bInUse.store(i < TIMER_FIRST_DYNAMIC, std::memory_order_release);
  }
}

uint16_t TIMER_Request() {
  std::lock_guard lock(sTimerMgmtLock);
  for (uint16_t i = TIMER_FIRST_DYNAMIC; i < TIMER_COUNT; ++i) {
    if (!sTIMER[i].bInUse.load(std::memory_order_acquire)) {
      {
        std::lock_guard entryLock(sTIMER[i].mutex);
        // Cleared before the entry is marked in use, so the new holder cannot read time left over
        // from the previous one; TIMER_Release leaves the old expiry in place.
        sTIMER[i].tsExpire = timespec{};
      }
      sTIMER[i].bInUse.store(true, std::memory_order_release);
      return i;
    }
  }
  return TIMER_NONE;
}

void TIMER_Release(uint16_t index) {
  std::lock_guard lock(sTimerMgmtLock);
  if (index >= TIMER_FIRST_DYNAMIC && index < TIMER_COUNT) {
    sTIMER[index].bInUse.store(false, std::memory_order_release);
  }
}

bool TIMER_IsValidDynamic(uint16_t index) {
  return index >= TIMER_FIRST_DYNAMIC && index < TIMER_COUNT &&
         sTIMER[index].bInUse.load(std::memory_order_acquire);
}

void TIMER_Set(uint16_t index, uint64_t ms) {
  if (index >= TIMER_COUNT || !sTIMER[index].bInUse.load(std::memory_order_acquire)) return;
  // With ms = 0 the expiry equals the present moment, so the next TIMER_Get finds it passed and
  // returns 0.
  timespec expire = UTIL_TSAdd(zclock::Monotonic(), UTIL_MStoTS(ms));
  std::lock_guard lock(sTIMER[index].mutex);
  sTIMER[index].tsExpire = expire;
}

uint64_t TIMER_Get(uint16_t index) {
  if (index >= TIMER_COUNT || !sTIMER[index].bInUse.load(std::memory_order_acquire)) return 0;
  timespec now = zclock::Monotonic();
  std::lock_guard lock(sTIMER[index].mutex);
  timespec& exp = sTIMER[index].tsExpire;
  if (exp.tv_sec == 0 && exp.tv_nsec == 0) return 0;
  if (UTIL_TSCompare(exp, now) <= 0) {
    // Resetting to zero lets later calls return at the earlier check until the timer is set again.
    exp = timespec{};
    return 0;
  }
  // Part milliseconds are cut off, so 0 is already returned during the last millisecond before
  // expiry.
  int64_t left = UTIL_TStoMS(UTIL_TSSubtract(exp, now));
  return left > 0 ? static_cast<uint64_t>(left) : 0;
}

void TIMER_Cleanup() {
  // The mutexes live as long as the process; marking the entries invalid is enough and
  // keeps a late TIMER_Get of a stopping thread harmless.
  for (auto& t : sTIMER) t.bInUse.store(false, std::memory_order_release);
}

int64_t UTIL_GetUTC(uint16_t* pMs) {
  timespec now = zclock::Wall();
  if (pMs) {
    long ms = now.tv_nsec / 1000000;
    *pMs = static_cast<uint16_t>(ms > 999 ? 999 : ms);
  }
  return static_cast<int64_t>(now.tv_sec);
}

void UTIL_SecsToDAT(DAT* pDat, uint64_t secs, char* pText, size_t textLen) {
  // The text "MM/DD/YYYY HH:MM:SS" takes 19 characters plus the NUL. A shorter buffer ends the
  // call before pDat is filled.
  if (pText && textLen < 20) {
    if (textLen > 0) pText[0] = '\0';
    return;
  }
  if (!pDat) return;
  pDat->wSecond = static_cast<uint16_t>(secs % 60);
  pDat->wMinute = static_cast<uint16_t>((secs / 60) % 60);
  pDat->wHour = static_cast<uint16_t>((secs / 3600) % 24);
  uint64_t days = secs / 86400;
  uint32_t year = 1970;
  for (;;) {
    uint64_t len = IsLeap(year) ? 366 : 365;
    if (days < len) break;
    days -= len;
    ++year;
  }
  // The table holds the days before each month. In a common year, day 59 passes table[1] = 31 and
  // table[2] = 59, which gives month 3 and day 59 - 59 + 1 = 1, the first of March.
  const uint16_t* table = IsLeap(year) ? UTIL_nDays_To_Month_Leap : UTIL_nDays_To_Month;
  uint16_t month = 1;
  while (month < 12 && table[month] <= days) ++month;
  pDat->wYear = static_cast<uint16_t>(year);
  pDat->wMonth = month;
  pDat->wDay = static_cast<uint16_t>(days - table[month - 1] + 1);
  if (pText) {
    std::snprintf(pText, textLen, "%02u/%02u/%04u %02u:%02u:%02u", pDat->wMonth, pDat->wDay,
                  pDat->wYear, pDat->wHour, pDat->wMinute, pDat->wSecond);
  }
}

// Inverse of UTIL_SecsToDAT. For 03/01/2024 the years give 19723 days and the leap table adds 60,
// so 19783 * 86400 = 1709251200. A month outside 1 to 12 counts as January, and day 0 as the
// first.
uint64_t UTIL_DATToSecs(const DAT* pDat) {
  if (!pDat) return 0;
  uint64_t days = 0;
  for (uint32_t y = 1970; y < pDat->wYear; ++y) days += IsLeap(y) ? 366 : 365;
  const uint16_t* table = IsLeap(pDat->wYear) ? UTIL_nDays_To_Month_Leap : UTIL_nDays_To_Month;
  uint16_t m = pDat->wMonth >= 1 && pDat->wMonth <= 12 ? pDat->wMonth : 1;
  days += table[m - 1];
  days += pDat->wDay > 0 ? pDat->wDay - 1u : 0u;
  return days * 86400 + pDat->wHour * 3600ull + pDat->wMinute * 60ull + pDat->wSecond;
}

const char* UTIL_TimeStringFromUTC(int64_t secs, uint16_t ms, char* pText) {
  char* out = pText ? pText : sTimeText;
  DAT dat{};
  // Times before 1970 are shown as the start of 1970. The 24 bytes are exactly 19 for date and
  // time, 4 for ".mmm" and the NUL; ms of 1000 or more leaves the fraction out.
  UTIL_SecsToDAT(&dat, secs < 0 ? 0 : static_cast<uint64_t>(secs), out, 24);
  if (ms < 1000) {
    size_t len = std::strlen(out);
    std::snprintf(out + len, 24 - len, ".%03u", ms);
  }
  return out;
}

// Without pHours the minutes carry the whole time: 3725 s gives 1, 2, 5 with hours and 62, 5
// without. A value too large for 16 bits is held at the maximum and reported as false.
bool UTIL_SecondsToHMS(uint64_t secs, uint16_t* pHours, uint16_t* pMinutes, uint16_t* pSeconds) {
  if (!pMinutes || !pSeconds) return false;
  if (pHours) {
    uint64_t hours = secs / 3600;
    if (hours > 65535) {
      *pHours = 65535;
      *pMinutes = 59;
      *pSeconds = 59;
      return false;
    }
    uint64_t rest = secs % 3600;
    *pHours = static_cast<uint16_t>(hours);
    *pMinutes = static_cast<uint16_t>(rest / 60);
    *pSeconds = static_cast<uint16_t>(rest % 60);
    return true;
  }
  uint64_t minutes = secs / 60;
  if (minutes > 65535) {
    *pMinutes = 65535;
    *pSeconds = 59;
    return false;
  }
  *pMinutes = static_cast<uint16_t>(minutes);
  *pSeconds = static_cast<uint16_t>(secs % 60);
  return true;
}

const char* UTIL_FillTimerStringSeconds(uint64_t secs, char* pText) {
  char* out = pText ? pText : sTimerText;
  // The cast keeps the minutes within 16 bits, so the longest text is "65535:59", which fits the
  // 16 bytes.
  std::snprintf(out, 16, "%u:%02u", static_cast<unsigned>(static_cast<uint16_t>(secs / 60)),
                static_cast<unsigned>(secs % 60));
  return out;
}

const char* UTIL_FillTimerString(uint64_t ms, char* pText) {
  return UTIL_FillTimerStringSeconds(ms / 1000, pText);
}

timespec UTIL_TSAdd(const timespec& a, const timespec& b) {
  timespec r{};
  r.tv_sec = a.tv_sec + b.tv_sec;
  r.tv_nsec = a.tv_nsec + b.tv_nsec;
  // One carry is enough while each input holds at most 1e9 ns and one of them less, as the sum
  // then stays below 2e9.
  if (r.tv_nsec >= 1000000000L) {
    r.tv_sec += 1;
    r.tv_nsec -= 1000000000L;
  }
  return r;
}

timespec UTIL_TSSubtract(const timespec& a, const timespec& b) {
  // The result is never negative: when a is not later than b it is zero.
  if (UTIL_TSCompare(a, b) <= 0) return timespec{};
  timespec r{};
  r.tv_sec = a.tv_sec - b.tv_sec;
  r.tv_nsec = a.tv_nsec - b.tv_nsec;
  // Borrows one second: 5.2 s - 3.9 s first gives 2 s and -700000000 ns, then 1 s and 300000000
  // ns.
  if (r.tv_nsec < 0) {
    r.tv_sec -= 1;
    r.tv_nsec += 1000000000L;
  }
  return r;
}

int UTIL_TSCompare(const timespec& a, const timespec& b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
  return 0;
}

int64_t UTIL_TStoMS(const timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// No condition is tested here, and a condition variable may wake without a notification, so the
// caller has to check its own condition after a return of 0.
int UTIL_Conditional_TimedWait(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
                               const timespec& relTimeout) {
  auto rel = std::chrono::seconds(relTimeout.tv_sec) + std::chrono::nanoseconds(relTimeout.tv_nsec);
  return zclock::WaitFor(cond, lock, rel) ? 0 : ETIMEDOUT;
}

int UTIL_WaitMutexLock(std::timed_mutex& mutex, uint64_t ms) {
  if (mutex.try_lock()) return 0;
  if (ms == 0) return EBUSY;
  // Polled against a steady-clock deadline: the library's timed lock goes through a call the
  // thread sanitizer cannot follow, and these waits are short and rare. Real time also under a
  // time scale: the limit bounds another thread's real work.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The pause doubles from 20 us up to 1280 us, so a short hold is noticed quickly and a long one
  // costs little CPU time. The last sleep may run past the deadline by about one pause.
  auto pause = std::chrono::microseconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(pause);
    if (mutex.try_lock()) return 0;
    if (pause < std::chrono::microseconds(1000)) pause *= 2;
  }
  return ETIMEDOUT;
}

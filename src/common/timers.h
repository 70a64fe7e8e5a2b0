// Countdown timers, calendar helpers, monotonic time-stamp arithmetic and bounded waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

// ---- Countdown timers (indices 0-11 static, 12-27 handed out on request) ----
inline constexpr uint16_t TIMER_COUNT = 28;
inline constexpr uint16_t TIMER_FIRST_DYNAMIC = 12;
inline constexpr uint16_t TIMER_NONE = 65535;

// Static timer numbers of their owning modules.
inline constexpr uint16_t TIMER_SUPERVISOR = 0;
inline constexpr uint16_t TIMER_MQTTRT = 3;
inline constexpr uint16_t TIMER_MQTTUI_A = 4;
inline constexpr uint16_t TIMER_MQTTUI_B = 5;
inline constexpr uint16_t TIMER_CCP = 8;
inline constexpr uint16_t TIMER_CCPUDP = 9;
inline constexpr uint16_t TIMER_DIAGDUMP = 10;

void TIMER_Init();
uint16_t TIMER_Request();
void TIMER_Release(uint16_t index);
bool TIMER_IsValidDynamic(uint16_t index);
void TIMER_Set(uint16_t index, uint64_t ms);
uint64_t TIMER_Get(uint16_t index);
void TIMER_Cleanup();

// ---- Calendar (UTC) ----
struct DAT {
  uint16_t wMonth;
  uint16_t wDay;
  uint16_t wYear;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
};

extern const uint16_t UTIL_nDays_To_Month[13];
extern const uint16_t UTIL_nDays_To_Month_Leap[13];
extern const uint16_t UTIL_nDays_In_Month[13];
extern const uint16_t UTIL_nDays_In_Month_Leap[13];

int64_t UTIL_GetUTC(uint16_t* pMs = nullptr);
void UTIL_SecsToDAT(DAT* pDat, uint64_t secs, char* pText, size_t textLen);
uint64_t UTIL_DATToSecs(const DAT* pDat);
// pText must hold 24 bytes; nullptr selects a shared static buffer.
const char* UTIL_TimeStringFromUTC(int64_t secs, uint16_t ms, char* pText);
bool UTIL_SecondsToHMS(uint64_t secs, uint16_t* pHours, uint16_t* pMinutes, uint16_t* pSeconds);
// pText must hold 16 bytes; nullptr selects a shared static buffer.
const char* UTIL_FillTimerString(uint64_t ms, char* pText);
const char* UTIL_FillTimerStringSeconds(uint64_t secs, char* pText);

// ---- Monotonic time stamps and bounded waits ----
timespec UTIL_TSAdd(const timespec& a, const timespec& b);
timespec UTIL_TSSubtract(const timespec& a, const timespec& b);
int UTIL_TSCompare(const timespec& a, const timespec& b);
int64_t UTIL_TStoMS(const timespec& ts);
timespec UTIL_MStoTS(uint64_t ms);

// Waits (caller holds lock) until notified or relTimeout has passed on the monotonic clock.
// 0 when woken, ETIMEDOUT otherwise.
int UTIL_Conditional_TimedWait(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
                               const timespec& relTimeout);
// 0 = locked; ms = 0 is a single try (EBUSY), else ETIMEDOUT after ms milliseconds.
int UTIL_WaitMutexLock(std::timed_mutex& mutex, uint64_t ms);

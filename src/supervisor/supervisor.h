// The process supervisor: options, identity record, thread table, one-second supervision,
// watchdog and heartbeat outputs, and the ordered shutdown.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <string>

#include "common/thread_entry.h"

inline constexpr int SUP_THREAD_COUNT = 9;
inline constexpr int SUP_GPIO_HEARTBEAT = 88;
inline constexpr int SUP_GPIO_STATUS = 89;
inline constexpr int SUP_GPIO_WATCHDOG = 131;
inline constexpr int SUP_TERM_PASSES = 11;
// A simulation may run up to this many times faster than real time.
inline constexpr double SUP_TIME_SCALE_MIN = 1.0;
inline constexpr double SUP_TIME_SCALE_MAX = 50.0;
inline constexpr const char* SUP_TIME_SCALE_ENV = "ZANTH_TIME_SCALE";

// Table indices.
enum : uint16_t {
  THR_OPLOG = 0,
  THR_CCP = 1,
  THR_MQTTRT = 2,
  THR_MQTTUI = 3,
  THR_DIAGDUMP = 4,
  THR_UDPSIM = 5,
  THR_GPS = 6,
  THR_IIO = 7,
  THR_ENGINE = 8,
};

extern const char cszAppNameVersion[];
extern ThreadEntry sThreadList[SUP_THREAD_COUNT];
extern std::atomic<int> term_request;
static_assert(std::atomic<int>::is_always_lock_free, "signal handler writes this word");

struct SupOptions {
  uint16_t wMainDebugLevel = 0;
  uint16_t wLibDebugLevel = 0;
  bool bSimEnabled = false;
  uint16_t wOplogVerbosity = 3;
  uint16_t wThreadDebug[SUP_THREAD_COUNT] = {};
  bool bTimeScaleGiven = false;
  std::string strTimeScale;  // the text of --time-scale as given
};

// Parses the command line as the board's start scripts give it; unknown options are ignored.
void SUP_ParseOptions(int argc, char** argv, SupOptions& opts);

// The time scale of this run: --time-scale, else the environment value (nullptr or empty =
// none given), else 1. A scale given at all needs forced simulation and no board device, and
// must be a number from 1 to 50; otherwise false with the message for standard error.
bool SUP_ResolveTimeScale(const char* option, const char* env, bool simForced, bool devicePresent, double* pScale,
                          std::string* pWhy);
// Termination passes at a scale: the shutdown keeps its real-time bound of about 11 s, as the
// threads' socket and broker time-outs do not speed up.
int SUP_TermPasses(double scale);
// Sleeps to the next second of the wall clock (driving the heartbeat as it goes) and keeps it.
void SUP_WaitForNextSecond(int64_t& lastSecond);

// Fills the identity record; the serial number comes from the boot environment.
void SUP_BuildIdentity(SysIdent& ident);
const char* GetUBootSerialNum();

// Resets the table to its initial state (names, state 0).
void SUP_InitThreadTable();
int start_thread(uint16_t index, const SysIdent* pSysIdent, uint16_t wParam, uint64_t p1, uint64_t p2,
                 uint64_t p3, uint64_t p4, uint64_t p5);

// One supervision check over the table; true when every supervised thread showed activity
// recently enough to feed the watchdog.
bool SUP_SupervisionPass(ThreadEntry* table, int count, uint16_t debugLevel);
// One termination pass. OPLOG is asked to stop only after every other thread has ended (or on
// the last pass), so their shutdown lines reach the file. True when all entries show 4 or 5.
bool terminate_all_threads(int countdown);
// Called once, when every thread but OPLOG has ended (the hardware library stops its scan
// thread here, while the log still runs).
void SUP_SetBeforeLogStopHook(void (*hook)());
// Joins every created thread that has reported its end.
void SUP_JoinFinishedThreads();

void kick_wdt(uint16_t level);
void term_function(int sig);
// SIGTERM and SIGINT to term_function: installed before anything else, so every termination
// request is an orderly stop.
void SUP_InstallSignalHandlers();
void SEGFAULT_InitHandler(ThreadEntry* table, int count);
void SEGFAULT_Handler(int sig, siginfo_t* info, void* context);

// Test support: forget the watchdog line and shutdown state between cases.
void SUP_ResetForTest();

// The process: start-up, supervision, shutdown. Returns the exit status.
int SUP_Run(int argc, char** argv);

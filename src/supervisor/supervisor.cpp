/*
 * Runs the controller process from start to stop. SUP_Run reads the options, settles the clock,
 * loads the configuration, starts the log thread and then the others, and enters a loop paced by
 * the wall-clock second. Each pass compares the threads' activity counters and feeds the watchdog
 * only when none has stalled; a stop signal sets a flag that the same loop turns into a countdown.
 * The thread table is the shared state: the supervisor writes requests into it and reads states
 * and counters back, and the log thread is asked to stop last.
 */
#include "supervisor/supervisor.h"

#include <getopt.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/config.h"
#include "common/timers.h"
#include "common/util.h"
#include "oplog/oplog.h"
#include "platform/platform.h"
#include "platform/sd_notify.h"
#include "supervisor/config_blocks.h"
#include "supervisor/modules.h"
#include "zanth_version.h"

const char cszAppNameVersion[] = "QMB_ZANTHCtrl Ver: 1.00Date: 21-Mar-2025";

// Indexed by the THR_ constants; slot 0 is the log, which terminate_all_threads relies on when it
// starts its loop at 1.
ThreadEntry sThreadList[SUP_THREAD_COUNT];
// Constant-initialised, so a signal that arrives while other statics are still being built sets a
// value that no later initialisation overwrites.
std::atomic<int> term_request{0};

namespace {

// The order must match the THR_ constants, because names and thread functions are looked up with
// the same index.
constexpr const char* kThreadNames[SUP_THREAD_COUNT] = {"OPLOG",  "CCP", "MQTTRT", "MQTTUI", "DIAGDUMP",
                                                        "UDPSIM", "GPS", "IIO",    "ENGINE"};
constexpr const char* kHWPartNum = "R2600";
// Five digits, a hyphen and the revision: the shared parameter list cuts the text at these
// positions.
constexpr const char* kSWPartNum = "62840-" ZANTH_SW_REVISION;
constexpr const char* kDefaultSerial = "12345678";
// getopt value of the long-only option (outside the range of option letters).
constexpr int kOptTimeScale = 0x100;

uint16_t sMainDebugLevel = 0;
// This flag and the next one latch steps that must happen once, as the termination function runs
// again on every pass of the countdown.
bool sShutdownLogged = false;
bool sBeforeLogStopDone = false;
void (*sBeforeLogStop)() = nullptr;

// Watchdog line state kept between kicks.
bool bExportGood = false;
// The level the next kick writes.
int iToggleVal = 0;
// Outcome of the latest kick. It starts true, so a good first kick logs nothing while a failed one
// is logged.
bool bKickGood = true;

// A signal handler gets no argument of its own, so the table to search is kept here.
ThreadEntry* pMonitoredThreadList = nullptr;
int iNumMonitoredThreads = 0;

// Backs the pointer GetUBootSerialNum returns; the next call overwrites it.
char sSerialBuf[128];

// Gives pthreads the signature it needs. The argument points into the static thread table, so it
// stays valid for as long as the thread runs.
void* ThreadTrampoline(void* arg) {
  auto* entry = static_cast<ThreadEntry*>(arg);
  entry->pfnEntry(entry);
  return nullptr;
}

void DriveOutput(int line, unsigned value) {
  UTIL_GPIO_Export(line);  // fails when already exported; the value is what matters
  UTIL_GPIO_SetDirection(line, "out");
  UTIL_GPIO_SetValue(line, value);
}

// "Mmm dd yyyy", the day padded with a blank: the compiler's own date text.
void FormatBuildDate(char* out, size_t len) { UTIL_CopyText(out, len, __DATE__); }

}  // namespace

// Options with an unknown letter are skipped, and a value without leading digits counts as 0.
// Fields of opts whose option is absent keep what the caller put there.
void SUP_ParseOptions(int argc, char** argv, SupOptions& opts) {
  static const option kLong[] = {
      {"supdebug", required_argument, nullptr, 's'},  {"zanthdebug", required_argument, nullptr, 'a'},
      {"realtimedebug", required_argument, nullptr, 'r'}, {"webuidebug", required_argument, nullptr, 'u'},
      {"ccpdebug", required_argument, nullptr, 'c'},  {"oplogdebug", required_argument, nullptr, 'o'},
      {"oplogverbo", required_argument, nullptr, 'O'}, {"gpsdebug", required_argument, nullptr, 'g'},
      {"iiodebug", required_argument, nullptr, 'i'},  {"engine", required_argument, nullptr, 'e'},
      {"udpSIMmode", no_argument, nullptr, 'S'},      {"time-scale", required_argument, nullptr, kOptTimeScale},
      {nullptr, 0, nullptr, 0},
  };
  auto threadLevel = [&](uint16_t index, long n) {
    // Narrowed before the comparison, so negative input falls out of range: -1 becomes 65535 and
    // gives level 0, as does 5.
    auto v = static_cast<uint16_t>(n);
    opts.wThreadDebug[index] = v < 5 ? v : 0;
    if (opts.wThreadDebug[index] != 0)
      std::printf("ZANTHCtrl: %s debug level = %d\n", kThreadNames[index], opts.wThreadDebug[index]);
  };
  optind = 0;  // full rescan, also when called more than once
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "s:a:r:u:c:o:O:g:i:e:S", kLong, nullptr)) != -1) {
    long n = optarg ? std::strtol(optarg, nullptr, 10) : 0;
    switch (c) {
      case 's':
        // Unlike the thread levels, an out-of-range value leaves the earlier setting alone: with 7
        // the level stays what it was.
        if (static_cast<uint16_t>(n) <= 4) opts.wMainDebugLevel = static_cast<uint16_t>(n);
        break;
      case 'a':
        if (static_cast<uint16_t>(n) <= 4) opts.wLibDebugLevel = static_cast<uint16_t>(n);
        break;
      case 'r': threadLevel(THR_MQTTRT, n); break;
      case 'u': threadLevel(THR_MQTTUI, n); break;
      case 'c': threadLevel(THR_CCP, n); break;
      case 'o': threadLevel(THR_OPLOG, n); break;
      case 'g': threadLevel(THR_GPS, n); break;
      case 'i': threadLevel(THR_IIO, n); break;
      case 'e': threadLevel(THR_ENGINE, n); break;
      // Values above 5 become 3, so 9 is taken as 3 while 5 stays 5.
      case 'O':
        // A negative value passes through as "above 5" to OPLOG, which then keeps the stored one.
        opts.wOplogVerbosity = n > 5 ? 3 : static_cast<uint16_t>(n);
        break;
      case 'S': opts.bSimEnabled = true; break;
      case kOptTimeScale:
        opts.bTimeScaleGiven = true;
        opts.strTimeScale = optarg ? optarg : "";
        break;
      default: break;
    }
  }
}

// The option outranks the environment, even when it is empty: an empty option is refused as no
// number, while an empty variable means no scale. Once a text is given, even "1" needs the forced
// simulation and no device. On refusal *pScale is left at 1.0 and *pWhy holds the message; on
// success *pWhy is untouched.
bool SUP_ResolveTimeScale(const char* option, const char* env, bool simForced, bool devicePresent, double* pScale,
                          std::string* pWhy) {
  *pScale = 1.0;
  const bool fromEnv = option == nullptr;
  const char* text = fromEnv ? env : option;
  if (fromEnv && (text == nullptr || *text == '\0')) return true;
  const std::string origin = fromEnv ? std::string(" (from ") + SUP_TIME_SCALE_ENV + ")" : std::string();
  if (!simForced) {
    *pWhy = "ZANTHCtrl: time scale refused" + origin + ": only a forced simulation (-S) may run faster than real time.";
    return false;
  }
  if (devicePresent) {
    *pWhy = "ZANTHCtrl: time scale refused" + origin +
            ": the board's device /dev/PLD is present; a time scale is for a workstation simulation only.";
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const double v = text ? std::strtod(text, &end) : 0.0;
  // Each test catches another input: end == text a text without a number, *end a tail as in "10x",
  // errno an overflow such as 1e999, and isfinite the "nan" and "inf" that strtod accepts.
  if (!text || end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || v < SUP_TIME_SCALE_MIN ||
      v > SUP_TIME_SCALE_MAX) {
    *pWhy = "ZANTHCtrl: time scale '" + std::string(text ? text : "") + "'" + origin +
            " refused: give a number from 1 to 50.";
    return false;
  }
  *pScale = v;
  return true;
}

// The passes are paced by the scaled clock and get shorter in real time, so their number grows to
// give the threads about as long to stop. The factor is rounded up: 2.5 gives three times
// SUP_TERM_PASSES.
int SUP_TermPasses(double scale) {
  return SUP_TERM_PASSES * static_cast<int>(std::ceil(std::clamp(scale, SUP_TIME_SCALE_MIN, SUP_TIME_SCALE_MAX)));
}

void SUP_WaitForNextSecond(int64_t& lastSecond) {
  for (;;) {
    // Sleep to just past the next wall-clock second rather than polling every 100 ms; the
    // heartbeat still changes with the second's parity.
    uint16_t ms = 0;
    UTIL_GetUTC(&ms);
    // At 990 ms into the second this sleeps 12 ms, 2 ms past the boundary. Right at the start of a
    // second it would be 1002 ms and is cut to 1000.
    zclock::SleepFor(std::chrono::milliseconds(std::min<int>(1000 - ms + 2, 1000)));
    int64_t now = UTIL_GetUTC();
    DriveOutput(SUP_GPIO_HEARTBEAT, now % 2 == 0 ? 1 : 0);
    // An early wake-up finds the same second and goes round again. Testing for a difference, not
    // an increase, also lets the loop end when the clock is set back.
    if (now != lastSecond) {
      lastSecond = now;
      return;
    }
  }
}

// The command's result is not looked at: a failed call that leaves no text ends in the default
// serial number through the length test below.
const char* GetUBootSerialNum() {
  std::memset(sSerialBuf, 0, sizeof sSerialBuf);
  std::string out;
  platform::RunCapture({"fw_printenv", "-n", "serialnum"}, out, 127);
  // The tool ends its output with a line break, which must not become part of the serial number.
  auto nl = out.find_first_of("\r\n");
  if (nl != std::string::npos) out.resize(nl);
  UTIL_CopyText(sSerialBuf, sizeof sSerialBuf, out.c_str());
  std::printf("Obtaining serial# '%s'\n", sSerialBuf);
  // Three characters or fewer count as no serial number, so "123" is replaced and "1234" is kept.
  if (std::strlen(sSerialBuf) <= 3) {
    UTIL_CopyText(sSerialBuf, sizeof sSerialBuf, kDefaultSerial);
    std::printf("Error retrieving serial#, setting default '%s'\n", sSerialBuf);
  }
  return sSerialBuf;
}

// Clears the record first, so fields not filled here read as empty text. The serial number comes
// from a command run on this call.
void SUP_BuildIdentity(SysIdent& ident) {
  std::memset(&ident, 0, sizeof ident);
  UTIL_CopyText(ident.szHWPartNum, sizeof ident.szHWPartNum, kHWPartNum);
  UTIL_CopyText(ident.szSWPartNum, sizeof ident.szSWPartNum, kSWPartNum);
  FormatBuildDate(ident.szBuildDate, sizeof ident.szBuildDate);
  UTIL_CopyText(ident.szBootloaderInfo, sizeof ident.szBootloaderInfo, "73105-");
  UTIL_CopyText(ident.szKernelInfo, sizeof ident.szKernelInfo, "73106-");
  UTIL_CopyText(ident.szAuxPartNum, sizeof ident.szAuxPartNum, "78411-00");
  UTIL_CopyText(ident.szSerialNum, 15, GetUBootSerialNum());
}

// Sets names, indices and entry functions but creates no thread. The debug levels from the options
// are stored afterwards, and start_thread depends on both.
void SUP_InitThreadTable() {
  for (int i = 0; i < SUP_THREAD_COUNT; ++i) {
    ThreadEntry& e = sThreadList[i];
    e.pszName = kThreadNames[i];
    e.pszThreadName = e.pszName;
    e.wThreadIdx = static_cast<uint16_t>(i);
    e.wState.store(THREAD_NOT_STARTED);
    e.wReqCmd.store(0);
    e.pfnEntry = modules::ThreadFunctionFor(static_cast<uint16_t>(i));
  }
}

// Returns 0, EINVAL for an index that has no function, or the error of pthread_create. The table
// entry is filled completely before the thread is created, because the thread may read it at once.
int start_thread(uint16_t index, const SysIdent* pSysIdent, uint16_t wParam, uint64_t p1, uint64_t p2,
                 uint64_t p3, uint64_t p4, uint64_t p5) {
  if (index >= SUP_THREAD_COUNT || !sThreadList[index].pfnEntry) return EINVAL;
  ThreadEntry& e = sThreadList[index];
  std::printf("ZANTHCtrl: Creating thread %s.\n", e.pszName);
  e.wThreadIdx = index;
  e.pszThreadName = e.pszName;
  e.wReqCmd.store(THREAD_REQ_RUN);
  e.wState.store(THREAD_NOT_STARTED);
  e.wStatus.store(2);
  // Both counters start equal, so a thread that never counts up is seen as inactive from its first
  // supervised pass.
  e.wWdf.store(0);
  e.wLastWdf = 0;
  e.wHoldOff.store(0);
  // The level from the command line is kept apart and copied on each start, so a level changed at
  // run time does not outlast a restart.
  e.wDebugLevel = e.wOptDebugLevel;
  e.wParam = wParam;
  e.qwParams[0] = p1;
  e.qwParams[1] = p2;
  e.qwParams[2] = p3;
  e.qwParams[3] = p4;
  e.qwParams[4] = p5;
  e.pSysIdent = pSysIdent;
  pthread_t handle{};
  // Kept joinable (not detached) so the shutdown can wait for each thread's end.
  int rc = pthread_create(&handle, nullptr, ThreadTrampoline, &e);
  if (rc != 0) {
    std::printf("ZANTHCtrl: Error %d creating thread %s.\n", rc, e.pszName);
    OpLog_Log(OPLOG_ERROR, e.pszName, "Error %d creating subsystem.", rc);
    return rc;
  }
  e.hThread.store(handle);
  // Set after the handle is stored: the join and the fault handler use the handle only when this
  // flag is true.
  e.bJoinable = true;
  OpLog_Log(OPLOG_INFO, e.pszName, "Subsystem created.");
  return 0;
}

// Expects one call a second, as its counters are passes reported as seconds. It returns false
// while at least one thread has been inactive for 10 passes, which holds back the watchdog feed. A
// thread that could not be created remains in the not-started state and so also runs into this
// limit.
bool SUP_SupervisionPass(ThreadEntry* table, int count, uint16_t debugLevel) {
  bool good = true;
  for (int i = 0; i < count; ++i) {
    ThreadEntry& e = table[i];
    uint16_t state = e.wState.load();
    if (state == THREAD_TERMINATED || state == THREAD_UNSUPERVISED) {
      // finished or outside supervision: never starves the watchdog
    } else if (uint16_t hold = e.wHoldOff.load(); hold != 0) {
      // A hold-off of 3 excuses the thread for three passes, and the inactivity count starts from
      // zero after them.
      e.wHoldOff.store(static_cast<uint16_t>(hold - 1));
      e.wInactiveSecs = 0;
    } else if (uint16_t wdf = e.wWdf.load(); wdf != e.wLastWdf) {
      // Only a change matters, so the 16-bit counter may wrap from 65535 to 0 and still count as
      // activity.
      e.wLastWdf = wdf;
      e.wInactiveSecs = 0;
    } else {
      e.wInactiveSecs = static_cast<uint16_t>(e.wInactiveSecs + 1);
      if (e.wInactiveSecs >= 8) {
        std::printf("Thread activity warning, %d(%s), %d seconds.\n", i, e.pszName, e.wInactiveSecs);
        // The console gets the warning on each pass from 8 on, the log only at exactly 8, so a
        // stalled thread does not fill it.
        if (e.wInactiveSecs == 8) OpLog_Log(OPLOG_ERROR, e.pszName, "Subsystem '%s' inactivity warning.", e.pszName);
      }
      if (e.wInactiveSecs >= 10) good = false;
    }
    if (debugLevel != 0 && state != THREAD_UNSUPERVISED) {
      std::printf(
          "ZANTHCtrl: Thread %s: reqCmd %d, state %d, status %d, wdf %04X, params %d/ %ld / %ld / %ld / %ld / "
          "0x%08lX\n",
          e.pszName, e.wReqCmd.load(), state, e.wStatus.load(), e.wWdf.load(), e.wParam,
          static_cast<long>(e.qwParams[0]), static_cast<long>(e.qwParams[1]), static_cast<long>(e.qwParams[2]),
          static_cast<long>(e.qwParams[3]), static_cast<unsigned long>(e.qwParams[4]));
    }
  }
  if (debugLevel != 0) std::printf("\n");
  return good;
}

// The hook runs once, just before the log thread is asked to stop; nullptr means no hook.
void SUP_SetBeforeLogStopHook(void (*hook)()) { sBeforeLogStop = hook; }

// Called once per pass with a falling countdown until it returns true. Requests are stored again
// each time, and the threads end in their own time; nothing is killed or waited for here.
bool terminate_all_threads(int countdown) {
  DriveOutput(SUP_GPIO_STATUS, (countdown % 2) ? 0 : 1);
  std::printf("ZANTHCtrl: termination timeout %d\n", countdown);
  if (!sShutdownLogged) {
    OpLog_Log(OPLOG_BASIC, "ZANTHCtrl", "System Shutdown Initiated.");
    sShutdownLogged = true;
  }
  bool othersDone = true;
  // Index 0, the log, is left out and asked further down. An unsupervised thread gets no request
  // and does not hold up the end.
  for (int i = 1; i < SUP_THREAD_COUNT; ++i) {
    ThreadEntry& e = sThreadList[i];
    uint16_t state = e.wState.load();
    if (state == THREAD_UNSUPERVISED) continue;
    e.wReqCmd.store(THREAD_REQ_TERMINATE);
    if (state != THREAD_TERMINATED) othersDone = false;
  }
  // With the countdown at 1 the hook runs even though some threads have not ended, since there is
  // no later pass for it.
  if ((othersDone || countdown <= 1) && !sBeforeLogStopDone) {
    sBeforeLogStopDone = true;
    if (sBeforeLogStop) sBeforeLogStop();
  }
  // The log goes last: it drains what the others queued on their way out.
  if (othersDone || countdown <= 1) {
    if (sThreadList[0].wState.load() != THREAD_UNSUPERVISED) sThreadList[0].wReqCmd.store(THREAD_REQ_TERMINATE);
  }
  bool all = true;
  // The states are read afresh and now include the log, which has usually only just been asked;
  // the result therefore tends to turn true a pass or more later.
  for (auto& e : sThreadList) {
    uint16_t state = e.wState.load();
    if (state != THREAD_TERMINATED && state != THREAD_UNSUPERVISED) all = false;
  }
  return all;
}

// A join waits for the thread's end, so threads that have not reported termination are passed
// over; joining them could block the shutdown for good. Clearing the flag prevents a second join.
void SUP_JoinFinishedThreads() {
  for (auto& e : sThreadList) {
    if (e.bJoinable && e.wState.load() == THREAD_TERMINATED) {
      pthread_join(e.hThread.load(), nullptr);
      e.bJoinable = false;
    }
  }
}

// Feeds the watchdog by changing the level of its line. The level argument sets only the amount of
// console output: 0 prints nothing, 1 and up errors, above 2 each step too.
void kick_wdt(uint16_t level) {
  const bool before = bKickGood;
  // Runs until the line has been exported once and is skipped on later kicks. The unexport may
  // fail when nothing was exported, which does not stop the export attempt.
  while (!bExportGood) {
    if (level > 2) std::printf("%s %d: unexport %d.\n", __func__, __LINE__, SUP_GPIO_WATCHDOG);
    if (!UTIL_GPIO_Unexport(SUP_GPIO_WATCHDOG) && level > 0)
      std::printf("%s %d: error unexporting %d.\n", __func__, __LINE__, SUP_GPIO_WATCHDOG);
    if (level > 2) std::printf("%s %d: export %d.\n", __func__, __LINE__, SUP_GPIO_WATCHDOG);
    if (UTIL_GPIO_Export(SUP_GPIO_WATCHDOG)) {
      bExportGood = true;
    } else {
      if (level > 0) std::printf("%s %d: error exporting %d.\n", __func__, __LINE__, SUP_GPIO_WATCHDOG);
      break;  // no line to feed here; try again on the next kick instead of spinning
    }
  }
  if (!UTIL_GPIO_SetDirection(SUP_GPIO_WATCHDOG, "out") && level > 2)
    std::printf("%s %d: error setting direction %d.\n", __func__, __LINE__, SUP_GPIO_WATCHDOG);
  if (UTIL_GPIO_SetValue(SUP_GPIO_WATCHDOG, static_cast<unsigned>(iToggleVal))) {
    bKickGood = true;
    if (level > 2)
      std::printf("%s %d: setting %d value = %d (get=%d).\n", __func__, __LINE__, SUP_GPIO_WATCHDOG, iToggleVal,
                  UTIL_GPIO_GetValue(SUP_GPIO_WATCHDOG));
    // Flipped only after a successful write: after a failed one the same level is tried again, so
    // the line's sequence 0, 1, 0, 1 has no gap.
    iToggleVal = iToggleVal ? 0 : 1;
  } else {
    bKickGood = false;
    if (level > 0) std::printf("%s %d: error setting %d value %d.\n", __func__, __LINE__, SUP_GPIO_WATCHDOG, iToggleVal);
  }
  // Only a change of outcome is logged, or a lasting failure would add a line with every kick.
  if (bKickGood != before) {
    if (bKickGood)
      OpLog_Log(OPLOG_BASIC, "ZANTHCtrl", "Watchdog kicker active.");
    else
      OpLog_Log(OPLOG_ERROR, "ZANTHCtrl", "Watchdog kicker error.");
  }
}

// Runs in signal context, so it keeps to an atomic store and write(), with no printf or log call
// that could need a lock held by the interrupted code. The main loop does the actual stopping.
void term_function(int /*sig*/) {
  term_request.store(1);
  static const char kMsg[] = "ZANTHCtrl: termination requested.\n";
  ssize_t ignored = ::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
  (void)ignored;
}

void SEGFAULT_InitHandler(ThreadEntry* table, int count) {
  pMonitoredThreadList = table;
  iNumMonitoredThreads = count;
  struct sigaction sa {};
  sa.sa_sigaction = SEGFAULT_Handler;
  // Selects the three-argument handler form, which delivers the faulting address.
  sa.sa_flags = SA_SIGINFO;
  sigfillset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
}

void SEGFAULT_Handler(int sig, siginfo_t* info, void* /*context*/) {
  const char* name = "(unk)";
  pthread_t self = pthread_self();
  // Only threads of the table can be named; a fault in the main thread is reported as "(unk)".
  for (int i = 0; i < iNumMonitoredThreads; ++i) {
    if (pMonitoredThreadList[i].bJoinable && pthread_equal(pMonitoredThreadList[i].hThread.load(), self)) {
      name = pMonitoredThreadList[i].pszName;
      break;
    }
  }
  char line[160];
  int n = std::snprintf(line, sizeof line, "SEGFAULT [pid %d (%s)]: si_pid=%d, si_uid=%d, addresssi_addr=0x%08lX\n",
                        static_cast<int>(::getpid()), name, info ? static_cast<int>(info->si_pid) : 0,
                        info ? static_cast<int>(info->si_uid) : 0,
                        info ? reinterpret_cast<unsigned long>(info->si_addr) : 0UL);
  if (n > 0) {
    // snprintf returns the length the full text would have had, so the count is limited to the 159
    // characters that fit beside the terminator.
    ssize_t ignored = ::write(STDERR_FILENO, line, static_cast<size_t>(n < 160 ? n : 159));
    (void)ignored;
  }
  // The signal is blocked while its handler runs, so the raised one is delivered on return and
  // meets the default action: the process ends as by an ordinary segmentation fault.
  signal(sig, SIG_DFL);
  raise(sig);
}

// Puts back the latches, the watchdog state and the table's states. It neither stops nor joins
// threads, so none should be running.
void SUP_ResetForTest() {
  bExportGood = false;
  iToggleVal = 0;
  bKickGood = true;
  sShutdownLogged = false;
  sBeforeLogStopDone = false;
  sBeforeLogStop = nullptr;
  term_request.store(0);
  SUP_InitThreadTable();
}

// Called before the static initialisers and again from SUP_Run; repeating it only installs the
// same handlers again.
void SUP_InstallSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = term_function;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  // Ctrl-C at a workstation ends the process the same orderly way.
  sigaction(SIGINT, &sa, nullptr);
  // A launcher may hand the signals over blocked: a stop requested then would wait forever.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Returns 2 for a refused time scale, before a thread or an output line is touched, and otherwise
// ends with status 0. Failures of the configuration, the library or a single thread are reported
// and the start goes on.
int SUP_Run(int argc, char** argv) {
  SUP_InstallSignalHandlers();
  // Flushes at each line even when the output goes to a pipe or file, where it would otherwise be
  // held back in blocks.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("ZANTHCtrl: Starting, main PID = %d\n", static_cast<int>(::getpid()));
  SUP_InitThreadTable();

  SupOptions opts;
  SUP_ParseOptions(argc, argv, opts);
  double scale = 1.0;
  std::string why;
  const bool devicePresent = ::access(platform::Path(platform::kDevPLD).c_str(), F_OK) == 0;
  // nullptr stands for an option not given, which lets the environment count; an option given with
  // an empty text is passed on as such.
  if (!SUP_ResolveTimeScale(opts.bTimeScaleGiven ? opts.strTimeScale.c_str() : nullptr,
                            std::getenv(SUP_TIME_SCALE_ENV), opts.bSimEnabled, devicePresent, &scale, &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 2;
  }
  if (scale != 1.0) {
    // Installed before anything reads a clock; it lives as long as the process.
    zclock::Install(new zclock::ScaledClock(scale));
    // Waits shrink with the scale, a wake-up's slack would not: the least slack for this
    // thread and every thread it starts.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::printf("ZANTHCtrl: simulation, time runs x%g faster than real time\n", scale);
  }
  sMainDebugLevel = opts.wMainDebugLevel;
  // Has to precede the first start_thread, which copies this level into the running one.
  for (int i = 0; i < SUP_THREAD_COUNT; ++i) sThreadList[i].wOptDebugLevel = opts.wThreadDebug[i];

  // Static because the threads keep the pointer, also when some of them outlive the main loop.
  static SysIdent ident;
  SUP_BuildIdentity(ident);
  // Feeds the line once before the slower start-up steps; the next kick comes with the first good
  // supervision pass.
  kick_wdt(3);
  SEGFAULT_InitHandler(sThreadList, SUP_THREAD_COUNT);

  std::printf("ZANTHCTRL: Begin Config File Processing\n");
  std::printf("ZANTHCTRL: Reading Config File\n");
  // The checks must be registered before the load, which applies them.
  CFGBLOCKS_Install();
  uint16_t loadStatus = ZANTHCFG_LoadConfig(1);
  // Kept until the log thread runs, as is the load status; both are logged further down.
  const uint32_t invalidBlocks = ZANTHCFG_InvalidBlocks();
  std::printf("ZANTHCTRL: Read Config File... Status: %s\n", loadStatus == 0 ? "OK" : "ERROR");
  uint16_t defaultSaveStatus = 0;
  if (loadStatus == 0) {
    std::printf("ZANTHCTRL: Load Config Good\n");
    modules::PrepareLibConfig(true);
  } else {
    std::printf("ZANTHCTRL: Config File Load Not Good\n");
    defaultSaveStatus = modules::PrepareLibConfig(false);
    std::printf("ZANTHCTRL: Config File Write Complete... Status: %s\n", defaultSaveStatus == 0 ? "OK" : "ERROR");
  }
  std::printf("ZANTHCTRL: End Config File Processing\n");

  TIMER_Init();
  modules::EarlyInit();
  DriveOutput(SUP_GPIO_STATUS, 0);

  // Started ahead of the others so that their creation and early errors find a running log.
  start_thread(THR_OPLOG, &ident, opts.wOplogVerbosity, 0, 0, 0, 0, 0);
  // Real time at any scale: the log thread's start does not speed up.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  OpLog_Log(OPLOG_BASIC, "ZANTHCtrl", "ZANTHCtrl Startup HPN %s, SPN %s, SN %s, PID=%d", ident.szHWPartNum,
            ident.szSWPartNum, ident.szSerialNum, static_cast<int>(::getpid()));
  if (scale != 1.0) OpLog_Log(OPLOG_BASIC, "ZANTHCtrl", "Simulation time scale x%g.", scale);
  if (loadStatus != 0)
    OpLog_Log(OPLOG_ERROR, "ZANTHCtrl", "Config File Load error %d.  Default Config status %d", loadStatus,
              defaultSaveStatus);
  // One bit per block number: a mask of 0x88 reports blocks 3 and 7.
  for (uint16_t id = 1; id < 32; ++id)
    if ((invalidBlocks >> id) & 1)
      OpLog_Log(OPLOG_ERROR, "ZANTHCtrl", "Config block %u invalid, replaced by defaults.", id);

  // Static, since the thread receives only the address as its last parameter.
  static const char kCcpInterface[] = "wlan0";
  start_thread(THR_CCP, &ident, 0, 0, 0, 0, 0, reinterpret_cast<uint64_t>(kCcpInterface));
  if (!modules::CcpInit(&sThreadList[THR_CCP]))
    OpLog_Log(OPLOG_ERROR, "ZANTHCtrl", "Error registering CCP callback functions.  QMBCOM not operational.");

  TIMER_Set(TIMER_SUPERVISOR, 30000);
  // Must exist before the MQTT threads start, because they get its address at creation.
  void* pAParmList = modules::CreateSharedParamList(ident);

  const char* simSuffix = opts.bSimEnabled ? " (forcing simulation)" : "";
  if (sMainDebugLevel)
    std::printf("Calling ZANTHLIB_Init(Debug level %d%s)\r\n", opts.wLibDebugLevel,
                opts.bSimEnabled ? ", (forcing simulation)" : "");
  std::printf("ZANTHCTRL: Start ZANTH Configuration Activation\n");
  if (modules::LibInit(opts.wLibDebugLevel, opts.bSimEnabled) == 0) {
    std::printf("ZANTHLIB_Init(%u%s) good.\r\n", opts.wLibDebugLevel, simSuffix);
    if (modules::LibSetConfig() == 0)
      std::printf("ZANTHCTRL: ZANTHLIB_SetConfig() successful.\r\n");
    else
      std::printf("ZANTHCTRL: ZANTHLIB_SetConfig() failed.  Calibration items not set.\r\n");
  } else {
    std::printf("ZANTHLIB_Init(%u%s) FAILED!\r\n", opts.wLibDebugLevel, simSuffix);
  }
  std::printf("ZANTHCTRL: End ZANTH Configuration Activation\n");
  // Registered even when the library start failed, so the shutdown hook runs in either case.
  SUP_SetBeforeLogStopHook(modules::LibShutdown);

  const auto parm = reinterpret_cast<uint64_t>(pAParmList);
  start_thread(THR_MQTTRT, &ident, 0, 0, 0, 0, 0, parm);
  start_thread(THR_MQTTUI, &ident, 0, 0, 0, 0, 0, parm);
  // These start after the library, the adapters and the parameter list are set up, with the engine
  // as the last one.
  for (uint16_t idx : {THR_GPS, THR_IIO, THR_DIAGDUMP, THR_UDPSIM, THR_ENGINE}) start_thread(idx, &ident, 0, 0, 0, 0, 0, 0);
  std::fflush(stdout);

  int countdown = SUP_TermPasses(zclock::Scale());
  bool allDone = false;
  bool serviceReady = false;
  int64_t lastSecond = UTIL_GetUTC();
  for (;;) {
    // Also runs during the countdown, so the watchdog stays fed while the threads stop, as long as
    // none of them stalls.
    if (SUP_SupervisionPass(sThreadList, SUP_THREAD_COUNT, sMainDebugLevel)) {
      kick_wdt(sMainDebugLevel);
      // Under systemd: ready at the first good pass, then fed exactly like the hardware line.
      platform::ServiceNotify(serviceReady ? "WATCHDOG=1" : "READY=1\nWATCHDOG=1");
      serviceReady = true;
    }
    if (term_request.load()) {
      allDone = terminate_all_threads(countdown);
      // The call above sees the values down to 1, which triggers its last-chance steps; then 0
      // ends the loop even with threads left.
      --countdown;
    }
    if (allDone || countdown <= 0) break;
    SUP_WaitForNextSecond(lastSecond);
    uint64_t left = TIMER_Get(TIMER_SUPERVISOR);
    if (left && sMainDebugLevel) std::printf("ZANTHCtrl - timer = %ld.\n", static_cast<long>(left));
  }

  DriveOutput(SUP_GPIO_HEARTBEAT, 1);
  DriveOutput(SUP_GPIO_STATUS, 1);
  if (allDone) std::printf("ZANTHCtrl: All threads report termination.\n");
  SUP_JoinFinishedThreads();
  // Timer mutexes outlive the threads: cleaned only once every thread has reported its end.
  if (allDone) TIMER_Cleanup();
  // Needed before the exit below, since _Exit does not flush the streams.
  std::fflush(stdout);
  if (!allDone) {
    std::fprintf(stderr, "ZANTHCtrl: threads still running at shutdown, exiting anyway.\n");
    // Leaves without running static destructors, which would tear down objects that the remaining
    // threads still use.
    std::_Exit(0);
  }
  return 0;
}

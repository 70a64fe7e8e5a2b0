/*
 * Runs a log that other threads can write to without waiting for the disk. A call is filtered by
 * verbosity, formatted and put in a fixed ring under one mutex; the handler thread takes entries
 * out, turns them into dated lines and appends them to the file. The same thread syncs the file
 * about once a second while lines arrive, reports lost messages and trims the log through the
 * backup file. The queue must be created before a call is accepted, and the configuration
 * installed before the file is opened.
 */
#include "oplog/oplog.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/config.h"
#include "common/thread_entry.h"
#include "common/timers.h"
#include "common/util.h"
#include "oplog/oplog_internal.h"
#include "platform/platform.h"

// Indexed by level or by verbosity. Index 6 is the text for an unknown level, and 7 matches
// OPLOG_USE_STD, so the order is tied to the OPLOG_ constants.
const char* const cVerboStr[8] = {"BASIC", "ERROR", "WARN ", "INFO ", "DEBUG", "IKS  ", "(unk)", "UseStd"};

namespace {

// One slot stays empty so that a full ring differs from an empty one: at most 127 entries can
// wait.
constexpr uint16_t kQueueLen = 128;
constexpr uint64_t kMinLines = 20000;
constexpr uint64_t kMaxLines = 200000;
constexpr const char* kDefaultBackup = "/opt/QMB/Logs/ZANTH_OpLog.bak";
constexpr const char* kDefaultLog = "/opt/QMB/Logs/ZANTH_OpLog.txt";

struct QueueEntry {
  int64_t secs;
  uint16_t ms;
  uint16_t level;
  char source[12];
  char text[128];
};

// Producer side: one mutex guards the ring; the condition wakes the writer.
std::mutex sQueueLock;
std::condition_variable sQueueCond;
QueueEntry sQueue[kQueueLen];
uint16_t sHead = 0;
uint16_t sTail = 0;
std::atomic<bool> sQueueReady{false};

std::atomic<uint16_t> sStdVerbosity{1};
// Zero until SetConfig runs, so a LogEx call with an index up to 63 passes only level 0 before
// then.
std::atomic<uint16_t> sThreadVerbosity[64];
std::atomic<uint16_t> sDebugLevel{0};
std::atomic<uint64_t> sDropped{0};

// Writer side: touched by the OPLOG thread only (tests drive it single-threaded).
struct WriterState {
  OpLogConfig cfg{};
  FILE* file = nullptr;
  // Counts lines taken from the queue since the last reset, not the lines in the file; it grows
  // even when no file is open.
  uint64_t lines = 0;
  bool unsyncedLines = false;
} sWriter;

std::string RealPath(const char* boardPath) {
  // Paths in the configuration are board paths; the platform root moves them.
  if (boardPath[0] == '/') return platform::Path(boardPath);
  return boardPath;
}

// A thread index above 63 or a stored value above 5, such as OPLOG_USE_STD, falls back to the
// standard verbosity.
uint16_t VerbosityFor(uint16_t threadIdx) {
  if (threadIdx <= 63) {
    uint16_t v = sThreadVerbosity[threadIdx].load(std::memory_order_relaxed);
    if (v <= 5) return v;
  }
  return sStdVerbosity.load(std::memory_order_relaxed);
}

uint16_t Enqueue(uint16_t level, uint16_t verbosity, const char* source, const char* format, va_list args) {
  if (!sQueueReady.load(std::memory_order_acquire)) return 1;
  // Higher numbers are more detailed: with verbosity 1, level 3 is filtered and reported as 0, the
  // same result as a queued message.
  if (level > verbosity) return 0;

  char text[128];
  // Formatting is done on the stack before the lock is taken, so a slow format does not hold up
  // other callers. Text beyond 127 characters is cut.
  std::vsnprintf(text, sizeof text, format, args);
  UTIL_ScrubControl(text);
  char src[12];
  UTIL_CopyText(src, sizeof src, source ? source : "");
  UTIL_ScrubControl(src);

  uint16_t ms = 0;
  int64_t secs = UTIL_GetUTC(&ms);
  uint16_t head;
  uint16_t tail;
  {
    std::lock_guard lock(sQueueLock);
    uint16_t next = static_cast<uint16_t>((sHead + 1) % kQueueLen);
    // Full when advancing the head would meet the tail: with head 127 and tail 0, next wraps to 0
    // and the new message is dropped. Older entries are kept.
    if (next == sTail) {
      sDropped.fetch_add(1, std::memory_order_relaxed);
      return 2;
    }
    QueueEntry& e = sQueue[sHead];
    e.secs = secs;
    e.ms = ms;
    e.level = level;
    std::memcpy(e.source, src, sizeof src);
    std::memcpy(e.text, text, sizeof text);
    sHead = next;
    head = sHead;
    tail = sTail;
    // The writer tests for an empty ring under this same lock before it waits, so a wakeup cannot
    // fall between its test and its wait.
    sQueueCond.notify_all();
  }
  if (sDebugLevel.load(std::memory_order_relaxed) > 2)
    std::printf("OpLog_Log [%d/%d]: %ld.%03d, %d, %s, %s\n", head, tail, static_cast<long>(secs), ms, level, src,
                text);
  return 0;
}

bool SyncFile() {
  if (!sWriter.file) return false;
  // fflush moves the stdio buffer to the kernel; fsync then moves it to the disk. Without the
  // first step fsync would miss buffered lines.
  std::fflush(sWriter.file);
  return ::fsync(::fileno(sWriter.file)) == 0;
}

bool ProcessQueueEntry() {
  QueueEntry e;
  uint16_t head;
  uint16_t tail;
  {
    std::lock_guard lock(sQueueLock);
    if (sHead == sTail) {
      if (sDebugLevel.load() > 2) std::printf("OpLog_ProcessQueueEntry: Queue empty.\n");
      return false;
    }
    // The entry is copied out and its slot released under the lock; formatting and file output
    // follow outside it, so disk delays do not block callers.
    e = sQueue[sTail];
    sTail = static_cast<uint16_t>((sTail + 1) % kQueueLen);
    head = sHead;
    tail = sTail;
  }
  uint16_t level = e.level > 6 ? 6 : e.level;
  DAT dat{};
  char date[24];
  UTIL_SecsToDAT(&dat, e.secs < 0 ? 0 : static_cast<uint64_t>(e.secs), date, sizeof date);
  // The longest possible line is 182 characters: 23 for the date, up to 5 for the milliseconds, 12
  // for the source, 127 for the text and 15 fixed or level characters. Recheck the buffer if a
  // field grows.
  char line[200];
  std::snprintf(line, sizeof line, "%s.%03d [%s] - %*s: %s\n", date, e.ms, cVerboStr[level], 12, e.source, e.text);
  if (sWriter.file) {
    std::fputs(line, sWriter.file);
    std::fflush(sWriter.file);
    sWriter.unsyncedLines = true;
  }
  uint16_t dbg = sDebugLevel.load();
  if (dbg) std::printf("OpLog_Log: %s", line);
  if (dbg > 2) std::printf("OpLog_ProcessQueueEntry [%d/%d].\n", head, tail);
  ++sWriter.lines;
  return true;
}

bool CopyFile(const std::string& from, const std::string& to) {
  FILE* in = std::fopen(from.c_str(), "rb");
  if (!in) return false;
  std::string tmp = to + ".tmp";
  FILE* out = std::fopen(tmp.c_str(), "wb");
  if (!out) {
    std::fclose(in);
    return false;
  }
  char buf[8192];
  size_t n;
  bool ok = true;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) ok = ok && std::fwrite(buf, 1, n, out) == n;
  std::fclose(in);
  ok = ok && std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
  // fclose stands first so that it runs even after an earlier failure; its own result counts too,
  // since it may report a late write error.
  ok = std::fclose(out) == 0 && ok;
  // Renamed into place, so a crash during the copy leaves the old log, never half of one.
  ok = ok && std::rename(tmp.c_str(), to.c_str()) == 0;
  if (!ok) std::remove(tmp.c_str());
  return ok;
}

// Writes the newest maxLines lines of the log to the backup, replacing it.
bool WriteTail(const std::string& log, const std::string& backup, uint64_t maxLines) {
  // First pass: count the lines, taking an unterminated last line as one. A log that cannot be
  // opened counts as empty, and the backup is then replaced by an empty file.
  uint64_t total = 0;
  if (FILE* in = std::fopen(log.c_str(), "rb")) {
    int c;
    int last = '\n';
    while ((c = std::fgetc(in)) != EOF) {
      if (c == '\n') ++total;
      last = c;
    }
    if (last != '\n') ++total;
    std::fclose(in);
  }
  std::string tmp = backup + ".tmp";
  FILE* out = std::fopen(tmp.c_str(), "wb");
  if (!out) return false;
  bool ok = true;
  if (FILE* in = std::fopen(log.c_str(), "rb")) {
    // Second pass: with 50010 lines and a limit of 50000, the first 10 newlines are skipped and
    // the rest is copied. The skip count carries over from one buffer to the next, so a line may
    // span two reads.
    uint64_t skip = total > maxLines ? total - maxLines : 0;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
      size_t start = 0;
      while (skip > 0 && start < n) {
        if (buf[start++] == '\n') --skip;
      }
      if (start < n) ok = ok && std::fwrite(buf + start, 1, n - start, out) == n - start;
    }
    std::fclose(in);
  }
  ok = ok && std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
  ok = std::fclose(out) == 0 && ok;
  ok = ok && std::rename(tmp.c_str(), backup.c_str()) == 0;
  if (!ok) std::remove(tmp.c_str());
  return ok;
}

bool ValidConfig(const OpLogConfig& c) {
  return c.qwMaxLines >= kMinLines && c.qwMaxLines <= kMaxLines && c.szBackupPath[0] != '\0' &&
         c.szLogPath[0] != '\0';
}

void CopyField(char* dst, const uint8_t* src) {
  // The scan is bounded to 255 bytes, which leaves at least one zero byte at the end of the
  // 256-byte destination.
  size_t n = UTIL_FieldLen(reinterpret_cast<const char*>(src), 255);
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, 256 - n);
}

}  // namespace

// ---- public calls ----

uint16_t OpLog_Log(uint16_t level, const char* source, const char* format, ...) {
  va_list args;
  va_start(args, format);
  uint16_t r = Enqueue(level, sStdVerbosity.load(std::memory_order_relaxed), source, format, args);
  va_end(args);
  return r;
}

uint16_t OpLog_LogEx(uint16_t level, uint16_t threadIdx, const char* source, const char* format, ...) {
  va_list args;
  va_start(args, format);
  uint16_t r = Enqueue(level, VerbosityFor(threadIdx), source, format, args);
  va_end(args);
  return r;
}

uint16_t OpLog_GetMyVerbosity(uint16_t threadIdx) {
  if (threadIdx <= 63) {
    uint16_t v = sThreadVerbosity[threadIdx].load(std::memory_order_relaxed);
    if (v <= 5) return v;
  }
  return OPLOG_USE_STD;
}

uint64_t OpLog_DroppedCount() { return sDropped.load(); }

void OpLog_DefaultConfig(OpLogConfig& cfg) {
  std::memset(&cfg, 0, sizeof cfg);
  cfg.qwMaxLines = 50000;
  UTIL_CopyText(cfg.szBackupPath, sizeof cfg.szBackupPath, kDefaultBackup);
  UTIL_CopyText(cfg.szLogPath, sizeof cfg.szLogPath, kDefaultLog);
  cfg.wStdVerbosity = 1;
  for (auto& v : cfg.wThreadVerbosity) v = OPLOG_USE_STD;
}

void OpLog_EncodeConfig(const OpLogConfig& cfg, uint8_t* out) {
  // Clearing first gives both paths their final zero (bytes 263 and 519) and zeroes the 6 bytes
  // after the last verbosity, which ends at 650.
  std::memset(out, 0, OPLOG_CFG_SIZE);
  bytes::PutLE64(out, cfg.qwMaxLines);
  std::memcpy(out + 8, cfg.szBackupPath, 255);
  std::memcpy(out + 264, cfg.szLogPath, 255);
  bytes::PutLE16(out + 520, cfg.wStdVerbosity);
  for (int i = 0; i < 64; ++i) bytes::PutLE16(out + 522 + 2 * i, cfg.wThreadVerbosity[i]);
}

void OpLog_DecodeConfig(const uint8_t* in, OpLogConfig& cfg) {
  cfg.qwMaxLines = bytes::GetLE64(in);
  // A path that fills its field is cut inside it, never read beyond.
  CopyField(cfg.szBackupPath, in + 8);
  CopyField(cfg.szLogPath, in + 264);
  cfg.wStdVerbosity = bytes::GetLE16(in + 520);
  for (int i = 0; i < 64; ++i) cfg.wThreadVerbosity[i] = bytes::GetLE16(in + 522 + 2 * i);
}

namespace oplog {

void CreateQueue() {
  std::lock_guard lock(sQueueLock);
  sHead = sTail = 0;
  sQueueReady.store(true, std::memory_order_release);
}

void DestroyQueue() {
  std::lock_guard lock(sQueueLock);
  sQueueReady.store(false, std::memory_order_release);
  sHead = sTail = 0;
}

void SetConfig(const OpLogConfig& cfg, uint16_t stdVerbosity) {
  // The writer state has no lock, so this belongs on the writer thread; the verbosities are
  // atomics because callers read them at the same time.
  sWriter.cfg = cfg;
  sStdVerbosity.store(stdVerbosity);
  for (int i = 0; i < 64; ++i) sThreadVerbosity[i].store(cfg.wThreadVerbosity[i]);
}

void CloseFile() {
  if (!sWriter.file) return;
  SyncFile();
  std::fclose(sWriter.file);
  sWriter.file = nullptr;
}

bool CutFile() {
  // The log is about to be replaced by a rename. A handle left open would go on writing to the
  // old, unlinked file.
  CloseFile();
  std::string log = RealPath(sWriter.cfg.szLogPath);
  std::string backup = RealPath(sWriter.cfg.szBackupPath);
  bool ok = WriteTail(log, backup, sWriter.cfg.qwMaxLines) && CopyFile(backup, log);
  // Reopened even when the cut failed, so logging carries on in whatever log is in place. Append
  // mode keeps the existing lines.
  sWriter.file = std::fopen(log.c_str(), "ab");
  return ok && sWriter.file != nullptr;
}

bool OpenFile() {
  CloseFile();
  if (sWriter.cfg.szLogPath[0] == '\0') {
    std::printf("OpLog - No output filename specified.  Logging disabled.\n");
    return false;
  }
  std::string log = RealPath(sWriter.cfg.szLogPath);
  auto slash = log.rfind('/');
  if (slash != std::string::npos && slash > 0) platform::MakeDirs(log.substr(0, slash));
  CutFile();
  // The counter restarts here because CutFile has just brought the file within its limit.
  sWriter.lines = 0;
  if (!sWriter.file) {
    std::printf("OpLog - error opening file '%s'.  Logging disabled.\n", sWriter.cfg.szLogPath);
    return false;
  }
  std::printf("OpLog - Logging to file '%s'.\n", sWriter.cfg.szLogPath);
  uint16_t v = sStdVerbosity.load();
  // This goes through the queue like any other message, so it reaches the file at the next drain,
  // not here.
  OpLog_Log(OPLOG_BASIC, "OPLOG", "OpLog file opened, standard verbosity = %d(%s).", v, cVerboStr[v > 7 ? 6 : v]);
  return true;
}

int DrainQueue() {
  int n = 0;
  while (ProcessQueueEntry()) ++n;
  return n;
}

uint64_t LinesWritten() { return sWriter.lines; }

}  // namespace oplog

void OpLog_HandlerThread(ThreadEntry* view) {
  sWriter = WriterState{};
  THREAD_Enter(view);
  sDebugLevel.store(view->wDebugLevel);
  std::printf("OpLog thread started. TID=%d, Thread Debug Level %d, Queue size %d.\n", view->iTID.load(),
              view->wDebugLevel, kQueueLen);
  oplog::CreateQueue();

  OpLogConfig cfg{};
  uint8_t block[OPLOG_CFG_SIZE] = {};
  // The block starts as zeros. If nothing is read into it, the line limit decodes to 0, fails
  // ValidConfig and brings in the defaults.
  ZANTHCFG_GetSubData(ZANTHCFG_BLK_OPLOG, block, sizeof block, nullptr);
  OpLog_DecodeConfig(block, cfg);
  if (!ValidConfig(cfg)) {
    std::printf("OpLog: Configuration data invalid, setting to default.\n");
    OpLog_DefaultConfig(cfg);
    OpLog_EncodeConfig(cfg, block);
    ZANTHCFG_UpdateSubData(ZANTHCFG_BLK_OPLOG, block, sizeof block, 1);
    std::printf(
        "OpLog - Default Config set: Standard verbosity %d (%s), all thread verbosity 'use standard', log file "
        "'%s', max lines %ld.\n",
        cfg.wStdVerbosity, cVerboStr[cfg.wStdVerbosity], cfg.szLogPath, static_cast<long>(cfg.qwMaxLines));
  }
  uint16_t verbosity = cfg.wStdVerbosity;
  // A thread parameter of 0 to 5 overrides the configured verbosity for this run; the stored
  // configuration is left alone.
  if (view->wParam <= 5) verbosity = view->wParam;
  oplog::SetConfig(cfg, verbosity);

  oplog::OpenFile();
  int countdown = 60;
  OpLog_Log(OPLOG_INFO, view->pszThreadName, "Subsystem thread created, TID=%d", view->iTID.load());
  THREAD_Alive(view);

  int64_t lastSecond = UTIL_GetUTC();
  uint64_t linesAtLastSecond = sWriter.lines;
  uint64_t droppedReported = sDropped.load();
  while (!THREAD_StopRequested(view)) {
    {
      std::unique_lock lock(sQueueLock);
      // The wait is limited to 100 ms, so that the stop request, the alive report and the
      // once-a-second work are still handled when no message arrives.
      if (sHead == sTail) UTIL_Conditional_TimedWait(sQueueCond, lock, UTIL_MStoTS(100));
    }
    oplog::DrainQueue();
    THREAD_Alive(view);

    int64_t now = UTIL_GetUTC();
    if (now != lastSecond) {
      lastSecond = now;
      if (sWriter.lines != linesAtLastSecond && sWriter.unsyncedLines) {
        SyncFile();
        sWriter.unsyncedLines = false;
      }
      linesAtLastSecond = sWriter.lines;
      uint64_t dropped = sDropped.load();
      // Reports new losses and the running total: after 5 reported drops, a count of 12 gives "7 /
      // 12". Level BASIC passes at any verbosity.
      if (dropped != droppedReported) {
        OpLog_Log(OPLOG_BASIC, "OPLOG", "Flooding Log, evt %d / %d.", static_cast<int>(dropped - droppedReported),
                  static_cast<int>(dropped));
        droppedReported = dropped;
      }
      if (--countdown <= 0) {
        countdown = 60;
        // Checked after 60 second changes, about once a minute. With 9999 lines or fewer since the
        // last reset the cut is put off and counting goes on, which avoids rewriting the whole
        // file for a few lines.
        if (sWriter.lines > 9999) {
          if (sWriter.cfg.szLogPath[0] != '\0') oplog::CutFile();
          sWriter.lines = 0;
        }
      }
    }
  }
  std::printf("OpLog thread Shutting down...\n");
  // The shutdown lines of every other thread are queued by now: write them before closing.
  oplog::DrainQueue();
  oplog::CloseFile();
  THREAD_Exit(view);
}

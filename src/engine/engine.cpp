/*
 * Runs valve tasks, alone or as a list, until a pressure, flow, time or user condition ends them.
 * A start call carries out the valve operations in the caller's thread under the engine lock and
 * leaves the task active. The engine thread then calls ENGINE_ProcessPass, where ProcessTask looks
 * for a firing terminator and ProcessList or FinishAloneTask acts on it. The shared state sits in
 * g, and g.pTermHit hands the hit from one step to the next within a pass. ENGINE_Init comes
 * first, and starts are refused until ENGINE_Activate. Task definitions and their texts are held
 * by pointer, so they must stay valid while loaded.
 */
#include "engine/engine.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/svc.h"
#include "common/thread_entry.h"
#include "common/util.h"
#include "engine/engine_internal.h"
#include "engine/engine_text.h"
#include "oplog/oplog.h"

namespace {

using engine::TextBuf;

// Longest wait for the engine lock in a start, a clear, a record copy or a pass before it gives
// up.
constexpr uint64_t kLockWaitMs = 500;
constexpr int64_t kPassPeriodMs = 20;
// Compared with "greater than", so publishing is due from 250 ms on; with exact 20 ms passes that
// is the 13th pass, at 260 ms.
constexpr uint64_t kUiPublishAfterMs = 249;
// This value and the next replace the task's own context once it has ended or failed.
constexpr uint16_t kContextEnded = 6;
constexpr uint16_t kContextFailed = 7;
constexpr uint16_t kNoReadFault = 0xF001;

// Terminator channel bits 0-8 name ADC channels; the last three are out of ADC order.
constexpr std::array<uint16_t, 9> kChannelBitToAdc = {0, 1, 2, 3, 4, 5, 7, 8, 6};

// Shown as the terminator description when a list could not start one of its tasks.
constexpr const char* kRefusedText[] = {
    "Task start refused (Good)",    "Task start refused (Inactive)", "Task start refused (Param)",
    "Task start refused (Invalid)", "Task start refused (Busy)",     "Task start refused (OpFail)",
    "Task start refused (MutexFail)"};

// The table is indexed by the status value, so its order has to follow the ENG_TASKSTATUS numbers.
// The texts are static because g.pszTermDescr keeps the pointer.
const char* RefusedText(uint16_t status) {
  return status < std::size(kRefusedText) ? kRefusedText[status] : "Task start refused";
}

// These three replace a null text before it reaches a "%s", which must not be given a null
// pointer.
const char* OrInactive(const char* s) { return s ? s : "Inactive"; }
const char* OrNA(const char* s) { return s ? s : "N/A"; }
const char* OrNull(const char* s) { return s ? s : "<NULL>"; }

// Without an installed adapter every valve call fails and every reading is invalid.
class NullHw final : public EngineHw {
 public:
  // Bit 31 is set, which MultiFailed takes as an error; the 0xF000 of the pulse calls does the
  // same for PulseFailed.
  uint64_t OpenMulti(uint64_t) override { return 0xFFFFF000; }
  uint64_t CloseMulti(uint64_t) override { return 0xFFFFF000; }
  uint16_t SetPulseWidth(uint16_t, uint64_t) override { return 0xF000; }
  uint16_t Pulse(uint16_t) override { return 0xF000; }
  uint16_t Pressure(uint16_t, uint16_t* pStatus) override {
    if (pStatus) *pStatus = kNoReadFault;
    return 0;
  }
  uint16_t FlowRate(uint16_t* pStatus) override {
    if (pStatus) *pStatus = kNoReadFault;
    return 0;
  }
};

// Atomic counters, because some are raised without the engine lock, such as lockFailed, and
// ENGINE_SvcCmd reads them without it.
struct Stats {
  std::atomic<uint64_t> elapsedMs{0};
  // Starts high so that the first measured pass replaces it.
  std::atomic<uint64_t> passMin{0xFFFFFFFF};
  std::atomic<uint64_t> passMax{0};
  std::atomic<uint64_t> threadLoops{0};
  std::atomic<uint64_t> uiUpdates{0};
  std::atomic<uint64_t> taskStarts{0};
  std::atomic<uint64_t> taskLoops{0};
  std::atomic<uint64_t> listStarts{0};
  std::atomic<uint64_t> listLoops{0};
  std::atomic<uint64_t> lockAcquired{0};
  std::atomic<uint64_t> lockReleased{0};
  std::atomic<uint64_t> lockFailed{0};
  std::atomic<uint64_t> userTermAccepted{0};
  std::atomic<uint64_t> userTermConsumed{0};

  void Clear() {
    for (auto* c : {&elapsedMs, &passMax, &threadLoops, &uiUpdates, &taskStarts, &taskLoops, &listStarts,
                    &listLoops, &lockAcquired, &lockReleased, &lockFailed, &userTermAccepted, &userTermConsumed}) {
      c->store(0);
    }
    // Kept out of the loop because a minimum reset to 0 could not be lowered by a later pass.
    passMin.store(0xFFFFFFFF);
  }
};

// The engine control block. Fields read by the lock-free getters are atomics; the others are
// touched only with the engine lock held (or by the engine thread alone, where noted).
struct EngCB {
  // 0 is stopped and 2 is active; the start functions accept work only at 2.
  std::atomic<uint16_t> wEngState{0};
  // 1 while a user cancel waits to be picked up by a user terminator; Fires sets it back to 0 when
  // it takes it.
  std::atomic<uint16_t> wUserTermReq{0};
  std::atomic<uint16_t> wUserTargetPSI{0};
  Stats stats;

  std::atomic<const ENG_TASKLIST*> pTaskList{nullptr};
  std::atomic<uint16_t> wListState{ENG_TASKSTATE_IDLE};
  std::atomic<uint16_t> wListTargetPSI{0};
  std::atomic<uint16_t> wListIdx{0};
  std::atomic<uint64_t> dwListMS{0};
  // Starts per list position, while dwListTaskStarts also counts tasks reached by a jump that are
  // not in the list.
  std::array<std::atomic<uint64_t>, ENG_MAX_LIST_TASKS> dwStartCount{};
  std::atomic<uint64_t> dwListTaskStarts{0};

  std::atomic<const ENG_TASK*> pTask{nullptr};
  std::atomic<uint16_t> wTaskState{ENG_TASKSTATE_IDLE};
  std::atomic<uint16_t> wTaskContext{0};
  // Points into the sTerms of a task definition and is reset at the end of a pass that got the
  // lock.
  const ENG_TERMINATOR* pTermHit = nullptr;
  uint16_t wTaskOpParam = 0;
  // Time since the latest start, reprocessing included; terminator timeouts and holdoffs are
  // measured against it.
  std::atomic<uint64_t> dwTaskCycleMS{0};
  // Also runs on through a reprocessing when the start carries ENG_OPPARAM_KEEP_TOTAL.
  std::atomic<uint64_t> dwTaskTotalMS{0};
  uint16_t wStackDepth = 0;
  // Tasks left by a jump, waiting for a pop to start them again.
  std::array<const ENG_TASK*, ENG_STACK_DEPTH> pTaskStack{};

  std::atomic<ThreadEntry*> pThreadEntry{nullptr};
  std::atomic<const char*> pszTaskDescr{nullptr};
  std::atomic<const char*> pszTermDescr{nullptr};
  std::atomic<const char*> pszListDescr{nullptr};

  std::array<ENG_STARTRECORD, ENG_MAX_START_RECORDS> sTaskStartRecords{};
  uint16_t wIdxStartRecord = 0;

  // Copies taken when a terminator fires, so the figures can still be read after a follow-up start
  // has reset the live ones.
  std::atomic<const char*> logTaskDescr{nullptr};
  std::atomic<const char*> logTermDescr{nullptr};
  std::atomic<const char*> logListDescr{nullptr};
  std::atomic<int64_t> logListMS{0};
  std::atomic<int64_t> logTaskTotalMS{0};

  // List time at each jump made by a list; once the array is full, the last slot is overwritten.
  std::array<std::atomic<uint64_t>, ENG_MF_INTERVALS> dwMF_CalcIntervalArray{};
  std::atomic<uint16_t> wMF_CalcIntervalCount{0};
  uint64_t dwNextStepCount = 0;

  std::atomic<uint16_t> wTermReadStatus{0};
  // Collects read faults during a pass and is copied to wTermReadStatus once at the end, so a
  // getter does not see the cleared value in between.
  uint16_t wPassReadStatus = 0;

  // Engine thread only.
  uint64_t dwCarryMS = 0;
  uint64_t dwUiAccumMS = 0;
};

EngCB g;
std::timed_mutex gLock;
NullHw gNullHw;
std::atomic<EngineHw*> gHw{nullptr};
std::atomic<EngineParamSink*> gSink{nullptr};

// Calls go to whatever adapter is installed at that moment, which therefore has to stay alive
// while the engine runs.
EngineHw& Hw() {
  EngineHw* hw = gHw.load();
  return hw ? *hw : gNullHw;
}

const char* Src() {
  ThreadEntry* v = g.pThreadEntry.load();
  return v && v->pszThreadName ? v->pszThreadName : "ENGINE";
}

uint16_t Dbg() {
  ThreadEntry* v = g.pThreadEntry.load();
  return v ? v->wDebugLevel : 0;
}

// Wall time can jump when the clock is set, so it serves for time stamps and not for measuring.
uint64_t WallMs() {
  const timespec ts = zclock::Wall();
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

void AtomicMin(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load();
  // A failed exchange loads the present value into cur, so the loop ends once v is stored or is no
  // longer smaller.
  while (v < cur && !a.compare_exchange_weak(cur, v)) {
  }
}

void AtomicMax(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load();
  while (v > cur && !a.compare_exchange_weak(cur, v)) {
  }
}

// Bounded wait by polling try_lock: the timed lock calls of the C++ library go through a
// pthread call the thread sanitizer does not model, which would hide every lock it guards.
bool LockWithin(std::timed_mutex& m, uint64_t ms) {
  if (m.try_lock()) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Tries at least once more after a sleep, even with ms = 0.
  do {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (m.try_lock()) return true;
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// The engine lock with a bounded wait; acquisitions, releases and failures are counted.
class EngineLock {
 public:
  // Construction may fail after kLockWaitMs, so a caller has to test the object before touching
  // data that the lock guards.
  EngineLock() : locked_(LockWithin(gLock, kLockWaitMs)) {
    (locked_ ? g.stats.lockAcquired : g.stats.lockFailed).fetch_add(1);
  }
  ~EngineLock() {
    if (locked_) {
      gLock.unlock();
      g.stats.lockReleased.fetch_add(1);
    }
  }
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;
  explicit operator bool() const { return locked_; }

 private:
  bool locked_;
};

// ---- Clearing ----
void ClearTaskPart() {
  // Only fields are reset; no valve is moved. The start records and the log copies stay, so they
  // can still be fetched after a clear.
  g.pTask = nullptr;
  g.wTaskState = ENG_TASKSTATE_IDLE;
  g.wTaskContext = 0;
  g.pTermHit = nullptr;
  g.wTaskOpParam = 0;
  g.dwTaskCycleMS = 0;
  g.dwTaskTotalMS = 0;
  g.pszTaskDescr = nullptr;
  g.pszTermDescr = nullptr;
}

void ClearStartCounts() {
  for (auto& c : g.dwStartCount) c = 0;
  g.dwListTaskStarts = 0;
}

// Leaves the task fields alone; callers that want those gone as well also call ClearTaskPart.
void ClearListPart() {
  g.pTaskList = nullptr;
  g.wListState = ENG_TASKSTATE_IDLE;
  g.wListTargetPSI = 0;
  g.wListIdx = 0;
  g.dwListMS = 0;
  ClearStartCounts();
  g.pszListDescr = nullptr;
  g.wStackDepth = 0;
}

// ---- Valve operations ----
constexpr bool MultiFailed(uint64_t r) { return (r & 0x80000000u) != 0; }
// A set bit among the top four means failure: 0x0FFF passes and 0x1000 does not.
constexpr bool PulseFailed(uint16_t r) { return (r & 0xF000u) != 0; }

bool PerformOp(const ENG_TASKOP& op) {
  EngineHw& hw = Hw();
  switch (op.wType) {
    case ENG_OPTYPE_VALVEOPEN:
      return !MultiFailed(hw.OpenMulti(op.dwItems));
    case ENG_OPTYPE_VALVECLOSE:
      return !MultiFailed(hw.CloseMulti(op.dwItems));
    case ENG_OPTYPE_VALVESET:
      // Only the main valves follow the pattern; 4P, CBP and above keep their state.
      if (MultiFailed(hw.CloseMulti(ENG_MAIN_VALVES & ~op.dwItems))) return false;
      // Opening comes after closing and is skipped if the close failed. Masking with
      // ENG_MAIN_VALVES keeps bits outside the main set from having an effect.
      return !MultiFailed(hw.OpenMulti(ENG_MAIN_VALVES & op.dwItems));
    case ENG_OPTYPE_VALVEPULSE:
      // Valves 0 to 21 are looked at in rising order: items 0x5 pulses valves 0 and 2. The width
      // is set before the pulse that uses it, and the first failure stops the rest.
      for (uint16_t n = 0; n < 22; ++n) {
        if ((op.dwItems & (uint64_t{1} << n)) == 0) continue;
        if (PulseFailed(hw.SetPulseWidth(n, op.dwParam))) return false;
        if (PulseFailed(hw.Pulse(n))) return false;
      }
      return true;
    case ENG_OPTYPE_CHARGE:
    case ENG_OPTYPE_VENT:
      return false;
    default:  // Monitor, and types this engine does not know
      return true;
  }
}

// Closing action of a terminator. The results of the valve calls are not looked at, so a failure
// here does not change the task state.
void PerformCtrl(uint16_t ctrl) {
  EngineHw& hw = Hw();
  auto close = [&](uint64_t set, const char* msg) {
    OpLog_Log(OPLOG_INFO, Src(), "%s", msg);
    hw.CloseMulti(set);
  };
  switch (ctrl) {
    case ENG_TERMCTRL_CLOSEALL: close(ENG_ALL_VALVES, "Closing all valves."); break;
    case ENG_TERMCTRL_CLOSECHARGE: close(ENG_CHARGE_VALVES, "Closing charge valves."); break;
    case ENG_TERMCTRL_VENTSYSTEM:
      // The charge valves are told to close before the two open commands go out.
      close(ENG_CHARGE_VALVES, "Closing charge valves, opening vent valves.");
      hw.OpenMulti(0x24);
      hw.OpenMulti(ENG_VENT_VALVES);
      break;
    case ENG_TERMCTRL_CLOSEP1: close(0x100, "Closing P1 valve."); break;
    case ENG_TERMCTRL_CLOSEP2: close(0x200, "Closing P2 valve."); break;
    case ENG_TERMCTRL_CLOSEE8: close(0x800, "Closing E8 valve."); break;
    case ENG_TERMCTRL_CLOSEB3: close(0x400, "Closing B3 valve."); break;
    case ENG_TERMCTRL_CLOSEMAIN: close(ENG_MAIN_VALVES, "Closing main valves."); break;
    default: break;
  }
}

// ---- Start records ----
void AppendStartRecord(const ENG_TASK* task) {
  if (Dbg() > 0) std::printf("ENGINE: Start Task Reprocessing: %llu\n", static_cast<unsigned long long>(WallMs()));
  // When the array is full, new records are dropped and the earliest ones are kept.
  if (g.wIdxStartRecord >= ENG_MAX_START_RECORDS) {
    if (Dbg() > 0) std::printf("ZANTHEngine: Task Record Array Full\n");
    return;
  }
  ENG_STARTRECORD& r = g.sTaskStartRecords[g.wIdxStartRecord++];
  r = ENG_STARTRECORD{};
  r.dwTimeMS = WallMs();
  r.dwTotalMS = g.dwTaskTotalMS;
  r.dwCycleMS = g.dwTaskCycleMS;
  if (task->pszDescr) {
    // The text is copied, so a record does not depend on the task definition; strncpy adds no NUL
    // to a cut text, hence the next line.
    std::strncpy(r.szDescr, task->pszDescr, sizeof(r.szDescr) - 1);
    r.szDescr[sizeof(r.szDescr) - 1] = '\0';
  }
  EngineHw& hw = Hw();
  // The order has to match ADC channels 0 to 4, since the loop index is used for both. Read faults
  // are not noted in the record.
  uint16_t* dest[] = {&r.wBC, &r.wBP, &r.wAUX, &r.wEM, &r.wBCdwn};
  for (uint16_t adc = 0; adc < 5; ++adc) *dest[adc] = hw.Pressure(adc, nullptr);
}

void PrintStartRecords() {
  // Output appears only at a debug level above 0; the records themselves are kept either way.
  if (Dbg() == 0) return;
  if (g.wIdxStartRecord == 0) {
    std::printf("No Task Start Records available.\n");
    return;
  }
  std::printf("Printing %d Task Start Records:\n", g.wIdxStartRecord);
  for (uint16_t i = 0; i < g.wIdxStartRecord; ++i) {
    const ENG_STARTRECORD& r = g.sTaskStartRecords[i];
    std::printf(" [%u] %llu.%03llu '%s' cycle %llu total %llu: BC %u BP %u AUX %u EM %u BCdwn %u\n", i,
                static_cast<unsigned long long>(r.dwTimeMS / 1000), static_cast<unsigned long long>(r.dwTimeMS % 1000),
                r.szDescr, static_cast<unsigned long long>(r.dwCycleMS), static_cast<unsigned long long>(r.dwTotalMS),
                r.wBC, r.wBP, r.wAUX, r.wEM, r.wBCdwn);
  }
}

// ---- Task start (lock held) ----
uint16_t Refuse(const ENG_TASK* task, uint16_t opParam, uint16_t status, uint16_t* pStatus) {
  OpLog_Log(OPLOG_INFO, Src(), "Error '%s' Task '%s', OpParam = 0x%04X.", ENGINE_TaskStatusText(status),
            OrInactive(task ? task->pszDescr : nullptr), opParam);
  // Sets Fail whatever the state was, and drops the hit so that ProcessList finds nothing to
  // follow up. The task pointer and its description are not changed here.
  g.wTaskState = ENG_TASKSTATE_FAIL;
  g.pTermHit = nullptr;
  if (pStatus) *pStatus = status;
  return ENG_TASKSTATE_FAIL;
}

// Common entry for starts by callers, list steps, jumps, pops and reprocessing. The lock must be
// held. It returns the new task state and puts the reason in pStatus when one is given.
uint16_t StartTaskLocked(const ENG_TASK* task, uint16_t opParam, uint16_t* pStatus) {
  if (g.wEngState != 2) return Refuse(task, opParam, ENG_TASKSTATUS_INACTIVE, pStatus);
  if (!task) return Refuse(task, opParam, ENG_TASKSTATUS_PARAM, pStatus);
  if (!task->bDefined) return Refuse(task, opParam, ENG_TASKSTATUS_INVALID, pStatus);

  g.stats.taskStarts.fetch_add(1);
  if (g.wListState == ENG_TASKSTATE_ACTIVE) {
    g.dwListTaskStarts.fetch_add(1);
    if (const ENG_TASKLIST* list = g.pTaskList.load()) {
      for (size_t i = 0; i < ENG_MAX_LIST_TASKS; ++i) {
        // Only the first matching position counts, so a task listed twice collects its starts at
        // the lower index.
        if (list->pTasks[i] == task) {
          g.dwStartCount[i].fetch_add(1);
          break;
        }
      }
    }
  }

  // A restart needs both the same task and the Reprocess state, which the terminator's result or
  // ProcessList sets just before the call.
  const bool restart = task == g.pTask.load() && g.wTaskState == ENG_TASKSTATE_REPROC;
  // Moving to another task wipes the old values, total time included, so ENG_OPPARAM_KEEP_TOTAL
  // only carries the total on within the same task.
  if (!restart && task != g.pTask.load() && g.wTaskState != ENG_TASKSTATE_IDLE) ClearTaskPart();

  g.pTask = task;
  g.pTermHit = nullptr;
  g.pszTaskDescr = task->pszDescr;
  g.pszTermDescr = nullptr;
  g.wTaskOpParam = opParam;
  // Readers without the lock see Pending while the valves are being worked; Active follows only
  // when the operations have succeeded.
  g.wTaskState = ENG_TASKSTATE_PENDING;
  g.dwTaskCycleMS = 0;
  if ((opParam & ENG_OPPARAM_KEEP_TOTAL) == 0) g.dwTaskTotalMS = 0;

  if (restart) {
    // Only restarts are recorded. A fresh start empties the array, so the records cover the
    // reprocessings of one run.
    AppendStartRecord(task);
  } else {
    g.wIdxStartRecord = 0;
  }

  if (task->wContext >= 9 && task->wContext <= 14) {
    // Contexts 9 to 14 take their value from operation 0 to 5: context 10 with sOps[1].dwParam =
    // 30000 gives 30. Context 8 leaves the present value as it is.
    g.wTaskContext = static_cast<uint16_t>(task->sOps[task->wContext - 9].dwParam / 1000);
  } else if (task->wContext != 8) {
    g.wTaskContext = task->wContext;
  }

  if (restart) {
    OpLog_Log(OPLOG_DEBUG, Src(), "ReProcessing Task '%s', OpParam = 0x%04X.", OrInactive(task->pszDescr), opParam);
  } else {
    OpLog_Log(OPLOG_INFO, Src(), "Starting Task '%s', OpParam = 0x%04X.", OrInactive(task->pszDescr), opParam);
  }

  for (size_t i = 0; i < ENG_MAX_OPS; ++i) {
    const ENG_TASKOP& op = task->sOps[i];
    // Bit i of opParam enables operation i, so 0x0005 performs operations 0 and 2 and skips the
    // others.
    if ((opParam & (1u << i)) == 0 || op.wType == ENG_OPTYPE_NONE) continue;
    // The first failure ends the start; valves already moved by earlier operations are not moved
    // back.
    if (!PerformOp(op)) return Refuse(task, opParam, ENG_TASKSTATUS_OPFAIL, pStatus);
  }

  g.wTaskState = ENG_TASKSTATE_ACTIVE;
  if (pStatus) *pStatus = ENG_TASKSTATUS_GOOD;
  return ENG_TASKSTATE_ACTIVE;
}

// ---- Terminators ----
template <typename Pred>
bool AnyChannel(uint64_t items, Pred pred) {
  EngineHw& hw = Hw();
  for (size_t bit = 0; bit < kChannelBitToAdc.size(); ++bit) {
    // Through the table, bit 6 reads ADC 7 and bit 8 reads ADC 6.
    if ((items & (uint64_t{1} << bit)) == 0) continue;
    uint16_t status = 0;
    const uint16_t value = hw.Pressure(kChannelBitToAdc[bit], &status);
    // The last fault seen in a pass is the one reported. The value is still compared after a
    // fault.
    if (status != 0) g.wPassReadStatus = status;
    // One matching channel is enough, and those after it are not read in this call. With no bits
    // set the result is false.
    if (pred(static_cast<int64_t>(value))) return true;
  }
  return false;
}

bool Fires(const ENG_TERMINATOR& t) {
  // The list target was fixed when the list started, so it does not follow later changes of the
  // user target.
  const int64_t target = g.wListTargetPSI;
  auto absolute = [&]() -> int64_t {
    const uint16_t v = static_cast<uint16_t>(t.lValue);
    // ENG_USER_TARGET stands for the user's target, read anew at each check, so a change takes
    // effect while the task runs.
    return v == ENG_USER_TARGET ? g.wUserTargetPSI.load() : v;
  };
  auto relative = [&]() -> int64_t {
    const int64_t sum = target + t.lValue;
    // With a target of 3000 and lValue -200 the threshold is 2800; with a target of 100 the sum is
    // negative and 0 is used.
    return sum < 0 ? 0 : sum;
  };
  switch (t.wType) {
    case ENG_TERMTYPE_USER: {
      uint16_t expected = 1;
      // Test and reset happen in one step, so one request ends one task and a terminator further
      // on cannot use it again.
      if (!g.wUserTermReq.compare_exchange_strong(expected, 0)) return false;
      g.stats.userTermConsumed.fetch_add(1);
      return true;
    }
    case ENG_TERMTYPE_TIMEOUT:
      // A limit of zero or less fires at the first check; this test also keeps a negative value
      // from turning into a huge unsigned one.
      return t.lValue <= 0 || g.dwTaskCycleMS >= static_cast<uint64_t>(t.lValue);
    case ENG_TERMTYPE_LOWPSI: {
      const int64_t thr = absolute();
      // The pressure comparisons are strict, so a reading equal to the threshold does not fire.
      return AnyChannel(t.dwItems, [thr](int64_t p) { return p < thr; });
    }
    case ENG_TERMTYPE_HIPSI: {
      const int64_t thr = absolute();
      return AnyChannel(t.dwItems, [thr](int64_t p) { return p > thr; });
    }
    case ENG_TERMTYPE_LOWPSIRELATIVE: {
      const int64_t thr = relative();
      return AnyChannel(t.dwItems, [thr](int64_t p) { return p < thr; });
    }
    case ENG_TERMTYPE_HIPSIRELATIVE: {
      const int64_t thr = relative();
      return AnyChannel(t.dwItems, [thr](int64_t p) { return p > thr; });
    }
    case ENG_TERMTYPE_LOWFLOW:
      // No status is asked for, so a fault in a flow reading does not show in the terminator read
      // status.
      return static_cast<int64_t>(Hw().FlowRate(nullptr)) < t.lValue;
    case ENG_TERMTYPE_HIFLOW:
      return static_cast<int64_t>(Hw().FlowRate(nullptr)) > t.lValue;
    case ENG_TERMTYPE_HIPSITARGET:
      return AnyChannel(t.dwItems, [target](int64_t p) { return p > target; });
    case ENG_TERMTYPE_LOWPSITARGET:
      return AnyChannel(t.dwItems, [target](int64_t p) { return p < target; });
    default:
      return false;
  }
}

void LogListEnd() {
  OpLog_Log(OPLOG_INFO, Src(), "Terminating Task List '%s' (%s).", OrInactive(g.pszListDescr.load()),
            ENGINE_TaskStateText(g.wListState));
}

void LogTaskEnd(const char* termDescr) {
  OpLog_Log(OPLOG_INFO, Src(), "Terminating Task '%s' (%s).", OrInactive(g.pszTaskDescr.load()), OrNA(termDescr));
}

// Call it after the refused start, because it replaces the description and context that
// StartTaskLocked may have set. The text must be static, as only the pointer is kept.
void FailTask(const char* text) {
  g.wTaskState = ENG_TASKSTATE_FAIL;
  g.wTaskContext = kContextFailed;
  g.pszTermDescr = text;
  LogTaskEnd(text);
}

void Push(const ENG_TASK* task) {
  // On a full stack nothing is stored, and the tasks already there stay.
  if (g.wStackDepth < ENG_STACK_DEPTH) g.pTaskStack[g.wStackDepth++] = task;
}

const ENG_TASK* Pop() {
  // An empty stack gives null, which the callers turn into a failed task.
  if (g.wStackDepth == 0 || g.pTaskStack[g.wStackDepth - 1] == nullptr) return nullptr;
  return g.pTaskStack[--g.wStackDepth];
}

// Follow-up of a task that ran alone and has ended.
void FinishAloneTask(const ENG_TERMINATOR* slot) {
  // The valve action comes before a possible jump or pop, so the operations of the next task work
  // on its outcome.
  if (slot) PerformCtrl(slot->wCtrl);
  g.pszTermDescr = slot ? slot->pszDescr : "N/A";
  g.wTaskContext = g.wTaskState == ENG_TASKSTATE_FAIL ? kContextFailed : kContextEnded;
  LogTaskEnd(g.pszTermDescr.load());
  // There is no slot when a reprocessing start was refused, since Refuse cleared the hit; the task
  // then just ends as failed.
  if (!slot) return;
  switch (slot->wOp) {
    // The task state was already set from the terminator's result, so only the records are
    // printed.
    case ENG_TERMOP_TERMINATE:
      PrintStartRecords();
      break;
    case ENG_TERMOP_NEXTTASK:
    case ENG_TERMOP_PREVTASK:
      // Without a list there is no neighbour to step to, so this counts as a successful end.
      g.wTaskState = ENG_TASKSTATE_SUCCESS;
      PrintStartRecords();
      break;
    case ENG_TERMOP_JUMPTASK:
      if (!slot->pJumpTask) {
        FailTask("Invalid task jump pointer");
      } else {
        // Pushed before the start, which replaces g.pTask. The slot stays readable although the
        // start clears g.pTermHit, as it lies in the task definition.
        Push(g.pTask.load());
        StartTaskLocked(slot->pJumpTask, slot->wOpParam, nullptr);
      }
      break;
    case ENG_TERMOP_POPTASK:
      if (const ENG_TASK* back = Pop()) {
        StartTaskLocked(back, slot->wOpParam, nullptr);
      } else {
        FailTask("Invalid task pop pointer");
      }
      break;
    default:  // Reprocess outside a list stops, as do unknown values
      break;
  }
}

// Runs with the lock held and the task active. It adds the time, checks the terminators, restarts
// the task on a Reprocess result and leaves other follow-ups to ProcessList or FinishAloneTask.
void ProcessTask(uint64_t ms) {
  g.dwTaskCycleMS.fetch_add(ms);
  g.dwTaskTotalMS.fetch_add(ms);
  g.stats.taskLoops.fetch_add(1);
  g.wPassReadStatus = 0;

  const ENG_TASK* task = g.pTask.load();
  // The order of the terminators is their priority: a hit whose result is not Active ends the
  // loop, so later entries are not checked.
  for (size_t i = 0; i < ENG_MAX_TERMS && g.wTaskState == ENG_TASKSTATE_ACTIVE; ++i) {
    const ENG_TERMINATOR& t = task->sTerms[i];
    // With a holdoff of 500 ms the first check happens once the cycle time has reached 500. A user
    // request is not used up while its terminator is held off.
    if (t.wType == ENG_TERMTYPE_NONE || t.dwHoldoffMS > g.dwTaskCycleMS) continue;
    if (Fires(t)) {
      g.wTaskState = t.wResult;
      g.pTermHit = &t;
    }
  }
  g.wTermReadStatus = g.wPassReadStatus;

  if (g.pTermHit) {
    // Copied before a follow-up start can replace the descriptions and set the times to zero.
    g.logTaskDescr = g.pszTaskDescr.load();
    g.logTermDescr = g.pszTermDescr.load();
    g.logListDescr = g.pszListDescr.load();
    g.logListMS = static_cast<int64_t>(g.dwListMS.load());
    g.logTaskTotalMS = static_cast<int64_t>(g.dwTaskTotalMS.load());
    if (g.wTaskState == ENG_TASKSTATE_REPROC) {
      if (Dbg() > 0) std::printf("ENGINE: Task Reprocessing: %llu\n", static_cast<unsigned long long>(WallMs()));
      uint16_t status = ENG_TASKSTATUS_GOOD;
      // A successful restart clears the hit and sets the state to Active, so ProcessList finds
      // nothing to do and the list stays on this task.
      if (StartTaskLocked(task, g.pTermHit->wOpParam & ENG_OPPARAM_KEEP_TOTAL, &status) != ENG_TASKSTATE_ACTIVE &&
          g.wListState == ENG_TASKSTATE_ACTIVE) {
        g.wListState = ENG_TASKSTATE_FAIL;
        FailTask(RefusedText(status));
        // Logged here because ENGINE_ProcessPass skips ProcessList once the list is no longer
        // active.
        LogListEnd();
        return;
      }
    }
  }
  if (g.wTaskState == ENG_TASKSTATE_ACTIVE) return;
  // In a running list, ProcessList takes over the hit later in the same pass.
  if (g.wListState == ENG_TASKSTATE_ACTIVE) return;
  FinishAloneTask(g.pTermHit);
}

// Starts a task on the list's behalf; a refusal ends the list, since no terminator is left
// that could move it on.
void StartInList(const ENG_TASK* task, uint16_t opParam) {
  uint16_t status = ENG_TASKSTATUS_GOOD;
  if (StartTaskLocked(task, opParam, &status) == ENG_TASKSTATE_ACTIVE) return;
  // Only the state is set; ProcessList logs the end of the list when it finishes.
  g.wListState = ENG_TASKSTATE_FAIL;
  FailTask(RefusedText(status));
}

bool Usable(const ENG_TASK* t) { return t && t->bDefined; }

// Runs after ProcessTask with the lock held. Without a hit it only adds time; otherwise it ends
// the task, performs the valve action and carries out the terminator's operation.
void ProcessList(uint64_t ms) {
  g.dwListMS.fetch_add(ms);
  g.stats.listLoops.fetch_add(1);

  if (const ENG_TERMINATOR* slot = g.pTermHit) {
    const ENG_TASKLIST* list = g.pTaskList.load();
    g.wTaskContext = g.wTaskState == ENG_TASKSTATE_FAIL ? kContextFailed : kContextEnded;
    g.pszTermDescr = slot->pszDescr;
    LogTaskEnd(slot->pszDescr);
    // Done before the next start, so the operations of the next task have the last word on the
    // valves.
    PerformCtrl(slot->wCtrl);
    const uint16_t idx = g.wListIdx;
    switch (slot->wOp) {
      case ENG_TERMOP_NEXTTASK: {
        ++g.dwNextStepCount;
        // The end of the array, an empty position or an undefined task all mean that the list is
        // finished, which is a success.
        const ENG_TASK* next = idx + 1u < ENG_MAX_LIST_TASKS ? list->pTasks[idx + 1] : nullptr;
        if (Usable(next)) {
          // The index moves before the start, so it names the refused task if that start fails.
          g.wListIdx = static_cast<uint16_t>(idx + 1);
          StartInList(next, slot->wOpParam);
        } else {
          g.wListState = ENG_TASKSTATE_SUCCESS;
          g.wTaskState = ENG_TASKSTATE_SUCCESS;
          g.wTaskContext = kContextEnded;
        }
        PrintStartRecords();
        break;
      }
      case ENG_TERMOP_PREVTASK: {
        const ENG_TASK* prev = idx > 0 ? list->pTasks[idx - 1] : nullptr;
        if (Usable(prev)) {
          g.wListIdx = static_cast<uint16_t>(idx - 1);
          StartInList(prev, slot->wOpParam);
        } else {
          // Unlike stepping past the end, stepping back from the first task or onto an unusable
          // one fails the list.
          g.wListState = ENG_TASKSTATE_FAIL;
          FailTask("Stepped beyond start of task list");
        }
        PrintStartRecords();
        break;
      }
      case ENG_TERMOP_JUMPTASK:
        if (slot->pJumpTask) {
          // The count goes on rising when the array is full, so it can be larger than the number
          // of slots.
          const uint16_t n = g.wMF_CalcIntervalCount;
          g.dwMF_CalcIntervalArray[n < ENG_MF_INTERVALS ? n : ENG_MF_INTERVALS - 1] = g.dwListMS.load();
          g.wMF_CalcIntervalCount = static_cast<uint16_t>(n + 1);
          if (Dbg() > 0) std::printf("ENGINE CalcInterval = %ld \n", static_cast<long>(g.dwListMS.load()));
          // A jump does not move wListIdx: after a jump from index 3, a later next-task step goes
          // on to index 4.
          Push(g.pTask.load());
          StartInList(slot->pJumpTask, slot->wOpParam);
        } else {
          g.wListState = ENG_TASKSTATE_FAIL;
          FailTask("Invalid task jump pointer");
        }
        break;
      case ENG_TERMOP_POPTASK:
        if (const ENG_TASK* back = Pop()) {
          StartInList(back, slot->wOpParam);
        } else {
          g.wListState = ENG_TASKSTATE_FAIL;
          FailTask("Invalid task pop pointer");
        }
        break;
      case ENG_TERMOP_REPROCESS:
        // The state now holds the terminator's result, so Reprocess is set to make StartTaskLocked
        // treat this as a restart.
        g.wTaskState = ENG_TASKSTATE_REPROC;
        StartInList(g.pTask.load(), slot->wOpParam & ENG_OPPARAM_KEEP_TOTAL);
        break;
      case ENG_TERMOP_TERMINATE:
        // The terminator's result becomes the final state of the list as well as of the task.
        g.wListState = slot->wResult;
        PrintStartRecords();
        break;
      default:
        break;
    }
  }
  // Catches the ends set in the cases above, so each of them is logged in one place.
  if (g.wListState != ENG_TASKSTATE_ACTIVE) LogListEnd();
}

// Loads a list and starts its first task, with the lock held. The checks come before the first
// change to g, and a refusal is returned as Fail with its reason in pStatus.
uint16_t StartTaskListLocked(const ENG_TASKLIST* list, uint16_t* pStatus, uint64_t closeSet, uint64_t openSet) {
  uint16_t refusal = ENG_TASKSTATUS_GOOD;
  if (g.wEngState != 2) {
    refusal = ENG_TASKSTATUS_INACTIVE;
  } else if (!list) {
    refusal = ENG_TASKSTATUS_PARAM;
  } else if (g.wTaskState == ENG_TASKSTATE_ACTIVE || g.wListState == ENG_TASKSTATE_ACTIVE) {
    refusal = ENG_TASKSTATUS_BUSY;
  }
  if (refusal != ENG_TASKSTATUS_GOOD) {
    OpLog_Log(OPLOG_INFO, Src(), "Error %u Starting Task List '%s'.", refusal, OrInactive(g.pszListDescr.load()));
    if (pStatus) *pStatus = refusal;
    return ENG_TASKSTATE_FAIL;
  }
  // Only now: a refused start must not disturb the running list's bookkeeping.
  g.wMF_CalcIntervalCount = 0;
  g.dwNextStepCount = 0;
  // A cancel left over from earlier work must not end the new list.
  g.wUserTermReq = 0;

  // Resolved once here, so the target-based terminators keep this value until the list ends.
  const uint16_t target = list->wTargetPSI == ENG_USER_TARGET ? g.wUserTargetPSI.load() : list->wTargetPSI;
  g.stats.listStarts.fetch_add(1);
  if (g.wListState != ENG_TASKSTATE_IDLE) {
    ClearListPart();
    if (g.wTaskState != ENG_TASKSTATE_IDLE) ClearTaskPart();
  }
  // Repeated because ClearListPart is skipped for an idle list, while a task that ran alone may
  // have left entries on the stack.
  g.wStackDepth = 0;
  ClearStartCounts();

  g.pTaskList = list;
  // Set before the first task starts, so that StartTaskLocked counts that start for the list.
  g.wListState = ENG_TASKSTATE_ACTIVE;
  g.wListTargetPSI = target;
  g.wListIdx = 0;
  g.dwListMS = 0;
  g.pszListDescr = list->pszDescr;
  OpLog_Log(OPLOG_INFO, Src(), "Starting Task List '%s'.", OrInactive(list->pszDescr));

  EngineHw& hw = Hw();
  // Bits outside ENG_LIST_VALVE_MASK are dropped. Closing comes first, so a valve named in both
  // sets is opened last, before the first task's own operations.
  if (closeSet & ENG_LIST_VALVE_MASK) hw.CloseMulti(closeSet & ENG_LIST_VALVE_MASK);
  if (openSet & ENG_LIST_VALVE_MASK) hw.OpenMulti(openSet & ENG_LIST_VALVE_MASK);

  uint16_t status = ENG_TASKSTATUS_GOOD;
  const uint16_t r = StartTaskLocked(list->pTasks[0], ENG_OPPARAM_DEFAULT, &status);
  if (pStatus) *pStatus = status;
  if (r == ENG_TASKSTATE_ACTIVE) return ENG_TASKSTATE_ACTIVE;
  // A list whose first task cannot start has failed; leaving it Active would hang its caller.
  g.wListState = ENG_TASKSTATE_FAIL;
  FailTask(RefusedText(status));
  LogListEnd();
  return ENG_TASKSTATE_FAIL;
}

void PublishParams() {
  EngineParamSink* sink = gSink.load();
  // The sink is optional; without one nothing is published.
  if (!sink) return;
  sink->SetText("EngTaskState", ENGINE_TaskStateText(g.wTaskState));
  sink->SetText("EngTaskDescr", OrInactive(g.pszTaskDescr.load()));
  sink->SetText("EngTermDescr", OrNA(g.pszTermDescr.load()));
  sink->SetText("EngListState", ENGINE_TaskStateText(g.wListState));
  sink->SetText("EngListDescr", OrInactive(g.pszListDescr.load()));
  // Cut to 32 bits, so a published time starts again from 0 after about 49.7 days.
  sink->SetNumber("EngTaskCTime", static_cast<uint32_t>(g.dwTaskCycleMS.load()));
  sink->SetNumber("EngTaskTime", static_cast<uint32_t>(g.dwTaskTotalMS.load()));
  sink->SetNumber("EngListTime", static_cast<uint32_t>(g.dwListMS.load()));
}

// Leaves the engine stopped. The adapter and the sink are not touched, so they may be installed
// before ENGINE_Init.
void ResetAll() {
  g.wEngState = 0;
  g.wUserTermReq = 0;
  g.wUserTargetPSI = 0;
  g.stats.Clear();
  ClearListPart();
  ClearTaskPart();
  g.pThreadEntry = nullptr;
  g.wIdxStartRecord = 0;
  g.logTaskDescr = nullptr;
  g.logTermDescr = nullptr;
  g.logListDescr = nullptr;
  g.logListMS = 0;
  g.logTaskTotalMS = 0;
  for (auto& v : g.dwMF_CalcIntervalArray) v = 0;
  g.wMF_CalcIntervalCount = 0;
  g.dwNextStepCount = 0;
  g.wTermReadStatus = 0;
  g.wPassReadStatus = 0;
  g.dwCarryMS = 0;
  g.dwUiAccumMS = 0;
}

// ---- Text output ----
void BuildTaskInfo(TextBuf& out, int idx, const ENG_TASK* task) {
  char idxText[24] = "";
  // Index 0 prints no number, while the -1 passed by the service command prints as "[idx -1]".
  if (idx != 0) std::snprintf(idxText, sizeof(idxText), " [idx %d]", idx);
  if (!task) {
    out.Append("Task%s pointer null.", idxText);
    return;
  }
  if (!task->bDefined) {
    out.Append("Task%s not defined.", idxText);
    return;
  }
  int ops = 0;
  int terms = 0;
  for (const auto& op : task->sOps) ops += op.wType != ENG_OPTYPE_NONE;
  for (const auto& t : task->sTerms) terms += t.wType != ENG_TERMTYPE_NONE;
  out.Append("Task%s '%s', context %u.  %d Ops, %d Terminators.\r\n", idxText, OrInactive(task->pszDescr),
             task->wContext, ops, terms);
  for (size_t i = 0; i < ENG_MAX_OPS; ++i) {
    const ENG_TASKOP& op = task->sOps[i];
    if (op.wType == ENG_OPTYPE_NONE) continue;
    out.Append(" op[%2d]: %s (param=%lu, items=0x%08lX)\r\n", static_cast<int>(i), ENGINE_OpTypeText(op.wType),
               static_cast<unsigned long>(op.dwParam), static_cast<unsigned long>(op.dwItems));
  }
  for (size_t i = 0; i < ENG_MAX_TERMS; ++i) {
    const ENG_TERMINATOR& t = task->sTerms[i];
    if (t.wType == ENG_TERMTYPE_NONE) continue;
    out.Append(" term[%2d]: %s (items=0x%08lX, val=%ld, h/o=%lu, Ctrl=%s, Op=%s, OpParam=%u)\r\n",
               static_cast<int>(i), ENGINE_TermTypeText(t.wType), static_cast<unsigned long>(t.dwItems),
               static_cast<long>(t.lValue), static_cast<unsigned long>(t.dwHoldoffMS), ENGINE_TermCtrlText(t.wCtrl),
               ENGINE_TermOpText(t.wOp), t.wOpParam);
  }
}

// Splits "a,b,..." into trimmed arguments (at most 4 are looked at).
struct Args {
  std::array<std::string_view, 4> v{};
  size_t n = 0;
};

// The parts are views into text, which has to outlive them. " s , c" gives "s" and "c"; an empty
// text gives one empty part, and a null one gives none.
Args SplitArgs(const char* text) {
  Args a;
  if (!text) return a;
  std::string_view rest(text);
  while (a.n < a.v.size()) {
    const size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    a.v[a.n++] = part;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return a;
}

// The unsigned cast is needed because toupper must not be given a negative value other than EOF.
char Upper(std::string_view s) { return s.empty() ? '\0' : static_cast<char>(std::toupper(static_cast<unsigned char>(s[0]))); }

bool ParseIndex(std::string_view s, unsigned* out) {
  // Five digits at most keep the value at 99999 or below, so it cannot overflow. The output is
  // written only on success.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::timed_mutex& engine::LockForTests() { return gLock; }

// ---- Installation ----
void ENGINE_SetHw(EngineHw* hw) { gHw = hw; }
void ENGINE_SetParamSink(EngineParamSink* sink) { gSink = sink; }

// ---- Lifecycle ----
void ENGINE_Init() {
  std::lock_guard<std::timed_mutex> lk(gLock);
  ResetAll();
}

void ENGINE_Activate(ThreadEntry* view) {
  // Set before the state, so that a start accepted from then on already logs under the thread's
  // name.
  g.pThreadEntry = view;
  g.wEngState = 2;
  PublishParams();
}

// Only refuses later starts; the loaded task and list keep their state and no valve is moved.
void ENGINE_Deactivate() { g.wEngState = 0; }

// One step of the engine: book the time, run the task and list parts under the lock, then publish.
// The carry and publish sums are not locked, so a single thread has to make these calls.
void ENGINE_ProcessPass(int64_t elapsedMs) {
  g.stats.threadLoops.fetch_add(1);
  uint64_t ms = 0;
  if (elapsedMs < 0) {
    std::printf("ENGINE_HandlerThread(): Warning: negative elapsed (%lld ms)\n", static_cast<long long>(elapsedMs));
    // A negative step adds no time to the running work and shows up as a minimum of 0.
    g.stats.passMin = 0;
  } else {
    ms = static_cast<uint64_t>(elapsedMs);
    g.stats.elapsedMs.fetch_add(ms);
    g.dwUiAccumMS += ms;
    AtomicMin(g.stats.passMin, ms);
    AtomicMax(g.stats.passMax, ms);
  }
  // If the lock is missed, the time stays here for the next pass: two steps of 20 ms then run as
  // one of 40, and no task time is lost.
  g.dwCarryMS += ms;
  {
    EngineLock lock;
    if (lock) {
      const uint64_t run = g.dwCarryMS;
      g.dwCarryMS = 0;
      // The task goes first, so a terminator that fires is followed up by the list in the same
      // pass.
      if (g.wTaskState == ENG_TASKSTATE_ACTIVE) ProcessTask(run);
      if (g.wListState == ENG_TASKSTATE_ACTIVE) ProcessList(run);
      // The slot belongs to this pass only; a refused follow-up must not repeat next pass.
      g.pTermHit = nullptr;
    }
  }
  if (g.dwUiAccumMS > kUiPublishAfterMs) {
    // Outside the lock's scope, so a slow sink does not hold up starts and clears.
    PublishParams();
    g.stats.uiUpdates.fetch_add(1);
    g.dwUiAccumMS = 0;
  }
}

// Below the scan, whose readings it acts on, and above every ordinary thread.
constexpr int kEnginePriority = 10;
// Passes go on at this pace without work, which keeps the alive signal and the published values up
// to date.
constexpr int64_t kIdlePassPeriodMs = 100;

namespace {

// Wakes the thread out of its idle wait when work is started (innermost lock).
std::mutex sWakeMu;
std::condition_variable sWakeCv;
// Remembers a wake-up that comes before the thread has begun to wait, so a start in that gap is
// not missed.
std::atomic<bool> sWakeReq{false};

void WakeEngine() {
  {
    std::lock_guard wakeLock(sWakeMu);
    // Set under the mutex so that the change cannot fall between the waiter's check and its sleep.
    // The start functions hold the engine lock here, so never take that lock while holding
    // sWakeMu.
    sWakeReq.store(true);
  }
  sWakeCv.notify_all();
}

bool Running(uint16_t state) {
  return state == ENG_TASKSTATE_PENDING || state == ENG_TASKSTATE_ACTIVE || state == ENG_TASKSTATE_REPROC;
}

// Reads two atomics without the lock. A start that slips in after the check is caught by the wake
// flag.
bool EngineIdle() { return !Running(g.wTaskState.load()) && !Running(g.wListState.load()); }

}  // namespace

// Thread body: it activates the engine, runs passes until a stop is requested, then deactivates
// it. The loop chooses between the idle wait and the fixed grid after each pass.
void ENGINE_HandlerThread(ThreadEntry* view) {
  THREAD_Enter(view);
  std::printf("Task Engine thread started. TID=%d, Thread IDX %u, Debug Level %d.\n", view->iTID.load(),
              view->wThreadIdx, view->wDebugLevel);
  OpLog_Log(OPLOG_INFO, view->pszThreadName ? view->pszThreadName : "ENGINE", "Subsystem thread created, TID=%d",
            view->iTID.load());
  ENGINE_Activate(view);
  UTIL_SetLoopThreadPriority(kEnginePriority);
  int64_t prev = zclock::MonotonicMs();
  // Passes start on a fixed 20 ms grid (a late wake-up does not push every later pass back);
  // after a stall longer than a period the grid starts again. With no work the thread waits
  // longer, and a start wakes it at once.
  zclock::Grid grid;
  while (!THREAD_StopRequested(view)) {
    const int64_t start = zclock::MonotonicMs();
    THREAD_Alive(view);
    // The real time since the last pass is handed on, so task times stay right even when a pass
    // comes late.
    ENGINE_ProcessPass(start - prev);
    prev = start;
    if (EngineIdle()) {
      std::unique_lock wakeLock(sWakeMu);
      zclock::WaitFor(sWakeCv, wakeLock, std::chrono::milliseconds(kIdlePassPeriodMs), [] { return sWakeReq.load(); });
      // Reset while the mutex is still held. A request made during busy passes stays set and only
      // cuts the first idle wait short.
      sWakeReq.store(false);
      // The idle wait did not follow the grid, so its old deadline no longer fits.
      grid.Restart();
      continue;
    }
    grid.Advance(std::chrono::milliseconds(kPassPeriodMs), std::chrono::milliseconds(kPassPeriodMs));
    grid.SleepUntilDeadline();
  }
  // From here on new starts are refused, as no thread is left to carry them through.
  ENGINE_Deactivate();
  OpLog_Log(OPLOG_INFO, Src(), "Subsystem thread shutdown.");
  THREAD_Exit(view);
}

// ---- Starting and stopping ----
uint16_t ENGINE_StartTask(const ENG_TASK* pTask, uint16_t wOpParam, uint16_t* pStatus) {
  EngineLock lock;
  // pStatus is not written in this case; only the return value tells of the missed lock.
  if (!lock) return ENG_START_MUTEXFAIL;
  // A pending cancel was meant for the work this start replaces.
  g.wUserTermReq = 0;
  // The valve operations run inside this call, so the caller waits for them and the result already
  // includes their failure.
  const uint16_t r = StartTaskLocked(pTask, wOpParam, pStatus);
  WakeEngine();
  return r;
}

uint16_t ENGINE_StartTaskList(const ENG_TASKLIST* pList, uint16_t* pStatus, uint64_t dwCloseValves,
                              uint64_t dwOpenValves) {
  EngineLock lock;
  if (!lock) return ENG_START_MUTEXFAIL;
  // Here a waiting cancel is dropped only if the list is accepted, so a refused start leaves the
  // running work's cancel in place.
  const uint16_t r = StartTaskListLocked(pList, pStatus, dwCloseValves, dwOpenValves);
  WakeEngine();
  return r;
}

void ENGINE_ClearTask() {
  EngineLock lock;
  if (!lock) return;
  g.wUserTermReq = 0;
  // Clearing does not move valves; they stay as the task left them.
  if (g.wTaskState != ENG_TASKSTATE_IDLE) ClearTaskPart();
}

void ENGINE_ClearTaskList() {
  EngineLock lock;
  if (!lock) return;
  if (g.wListState == ENG_TASKSTATE_IDLE) return;  // a task started alone keeps running, cancel included
  g.wUserTermReq = 0;
  ClearListPart();
  if (g.wTaskState != ENG_TASKSTATE_IDLE) ClearTaskPart();
}

// ---- Lock-free ----
void ENGINE_UserTerminate() {
  // Accepted only for an active task. The request takes effect through a user terminator whose
  // holdoff is over; without one the task keeps running.
  if (g.wTaskState != ENG_TASKSTATE_ACTIVE) return;
  g.wUserTermReq = 1;
  g.stats.userTermAccepted.fetch_add(1);
}

uint16_t ENGINE_TaskState() {
  const uint16_t s = g.wTaskState;
  // Terminator results are copied into the state unchecked, so the value is limited to 6 for
  // callers.
  return s > 6 ? 6 : s;
}

uint16_t ENGINE_TaskListState() {
  const uint16_t s = g.wListState;
  return s > 6 ? 6 : s;
}

const char* ENGINE_TaskDescriptionStr() { return OrInactive(g.pszTaskDescr.load()); }
const char* ENGINE_TaskListDescriptionStr() { return OrInactive(g.pszListDescr.load()); }
const char* ENGINE_TaskTerminatorDescriptionStr() { return OrNA(g.pszTermDescr.load()); }
uint16_t ENGINE_TaskContext() { return g.wTaskContext; }
uint64_t ENGINE_TaskCycleMS() { return g.dwTaskCycleMS; }
uint64_t ENGINE_TaskTotalMS() { return g.dwTaskTotalMS; }
uint64_t ENGINE_TaskListTotalMS() { return g.dwListMS; }
uint16_t ENGINE_TaskListIndex() { return g.wListIdx; }
uint16_t ENGINE_EngineState() { return g.wEngState; }
uint16_t ENGINE_UserTermPending() { return g.wUserTermReq; }
const ENG_TASK* ENGINE_LoadedTask() { return g.pTask; }
const ENG_TASKLIST* ENGINE_LoadedTaskList() { return g.pTaskList; }
uint16_t ENGINE_TerminatorReadStatus() { return g.wTermReadStatus; }

uint64_t ENGINE_GetTaskStartCount(uint16_t wFirst, uint16_t wLast) {
  // A first index outside the list asks for the total, which includes tasks reached by a jump.
  if (wFirst >= ENG_MAX_LIST_TASKS) return g.dwListTaskStarts;
  const uint16_t last = wLast < ENG_MAX_LIST_TASKS - 1 ? wLast : ENG_MAX_LIST_TASKS - 1;
  uint64_t sum = 0;
  // Both ends are included, so 2 to 4 adds three positions; a last index below the first gives 0.
  for (uint16_t i = wFirst; i <= last; ++i) sum += g.dwStartCount[i];
  return sum;
}

uint16_t ENGINE_SetUserTargetPSI(uint16_t wTarget) {
  // A target above the limit is refused with 0 and the earlier one stays in force.
  if (wTarget > ENG_USER_TARGET_MAX) return 0;
  g.wUserTargetPSI = wTarget;
  return 1;
}

uint16_t ENGINE_GetUserTargetPSI() { return g.wUserTargetPSI; }

size_t ENGINE_CopyTaskStartRecords(std::unique_ptr<ENG_STARTRECORD[]>* pDest) {
  if (!pDest) return 0;
  // Emptied first, so a return of 0 leaves the caller with a null pointer rather than old records.
  pDest->reset();
  EngineLock lock;
  if (!lock || g.wIdxStartRecord == 0) return 0;
  const size_t n = g.wIdxStartRecord;
  // Allocation failure gives null instead of an exception and is reported as 0 records.
  std::unique_ptr<ENG_STARTRECORD[]> copy(new (std::nothrow) ENG_STARTRECORD[n]);
  if (!copy) return 0;
  for (size_t i = 0; i < n; ++i) copy[i] = g.sTaskStartRecords[i];
  *pDest = std::move(copy);
  return n;
}

// The fields are read one after another without the lock, so a terminator firing meanwhile can
// leave old and new values side by side.
ENG_TASKLOG ENGINE_GetTaskLog() {
  ENG_TASKLOG log;
  log.pszTaskDescr = g.logTaskDescr;
  log.pszTermDescr = g.logTermDescr;
  log.pszListDescr = g.logListDescr;
  log.lListMS = g.logListMS;
  log.lTaskTotalMS = g.logTaskTotalMS;
  return log;
}

uint16_t ENGINE_GetMFCalcIntervalCount() { return g.wMF_CalcIntervalCount; }

// Copies the whole array, but the returned count may be larger than ENG_MF_INTERVALS, so limit it
// before using it as an index bound.
uint16_t ENGINE_GetMFCalcIntervals(uint64_t (&out)[ENG_MF_INTERVALS]) {
  for (size_t i = 0; i < ENG_MF_INTERVALS; ++i) out[i] = g.dwMF_CalcIntervalArray[i];
  return g.wMF_CalcIntervalCount;
}

size_t ENGINE_BuildTaskInfoString(int idx, const ENG_TASK* pTask, char* pBuf, size_t bufLen) {
  if (!pBuf || bufLen == 0) return 0;
  TextBuf out(pBuf, bufLen);
  BuildTaskInfo(out, idx, pTask);
  return out.Finish();
}

// Answers a service command chosen by its first letter: S for statistics, with C as second
// argument to clear them, T for the loaded task, L for the list, and otherwise the general state.
// It does not take the engine lock, so it answers while another thread holds it, but the values
// may come from different moments.
void ENGINE_SvcCmd(SvcClient& client, const char* args) {
  char reply[ENGINE_SVC_REPLY_MAX];
  TextBuf out(reply, sizeof(reply));
  const Args a = SplitArgs(args);
  const char sel = a.n > 0 ? Upper(a.v[0]) : '\0';
  const Stats& s = g.stats;
  auto ul = [](uint64_t v) { return static_cast<unsigned long>(v); };

  if (sel == 'S' && a.n > 1 && Upper(a.v[1]) == 'C') {
    g.stats.Clear();
    out.Append("Engine Statistics cleared.");
  } else if (sel == 'S') {
    out.Append("Engine Stats: Elapsed MS %lu, Thread Loops %lu, Loop Min %lu, Max %lu\r\n", ul(s.elapsedMs),
               ul(s.threadLoops), ul(s.passMin), ul(s.passMax));
    out.Append("  UI Param Updates %lu, User terms %lu / %lu\r\n", ul(s.uiUpdates), ul(s.userTermAccepted),
               ul(s.userTermConsumed));
    out.Append("  Task Starts %lu, loops %lu.  List Starts %lu, loops %lu\r\n", ul(s.taskStarts), ul(s.taskLoops),
               ul(s.listStarts), ul(s.listLoops));
    out.Append("  Mutex locks %lu, unlocks %lu, fails %lu", ul(s.lockAcquired), ul(s.lockReleased),
               ul(s.lockFailed));
  } else if (sel == 'T') {
    BuildTaskInfo(out, -1, g.pTask.load());
  } else if (sel == 'L') {
    const ENG_TASKLIST* list = g.pTaskList.load();
    unsigned idx = 0;
    if (!list) {
      out.Append("No task list available.\n");
    } else if (a.n > 1 && ParseIndex(a.v[1], &idx) && idx < ENG_MAX_LIST_TASKS) {
      BuildTaskInfo(out, static_cast<int>(idx), list->pTasks[idx]);
    } else {
      out.Append("Task List: Idx %u, descr '%s'\r\n", g.wListIdx.load(), OrInactive(list->pszDescr));
      for (unsigned i = 0; i < ENG_MAX_LIST_TASKS; ++i) {
        const ENG_TASK* t = list->pTasks[i];
        if (Usable(t)) out.Append("[%2u]: '%s'.\r\n", i, OrInactive(t->pszDescr));
      }
    }
  } else {
    out.Append(
        "Task Engine: State %u, List state %u, Timer %lu, TaskIdx %u.  Task state %u, Cycletime %lu, TotalTime "
        "%lu\r\n",
        g.wEngState.load(), g.wListState.load(), ul(g.dwListMS), g.wListIdx.load(), g.wTaskState.load(),
        ul(g.dwTaskCycleMS), ul(g.dwTaskTotalMS));
    out.Append("TaskListDescr: '%s'\r\nTaskDescr: '%s'\r\nTermDescr: '%s'", OrNull(g.pszListDescr.load()),
               OrNull(g.pszTaskDescr.load()), OrNull(g.pszTermDescr.load()));
  }
  const size_t len = out.Finish();
  CCP_SendReply(client, std::string_view(reply, len));
}

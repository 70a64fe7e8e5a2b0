// The thread-table entry every long-running thread receives, the identity record, and the
// entry protocol helpers all table threads follow.
#pragma once

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

struct SysIdent {
  char szSerialNum[16];
  char szHWPartNum[16];
  char szSWPartNum[16];
  char szBuildDate[32];
  char szBootloaderInfo[128];
  char szKernelInfo[128];
  char szAuxPartNum[16];
  uint8_t bStatusFlags[128];
};

// Thread states.
inline constexpr uint16_t THREAD_NOT_STARTED = 0;
inline constexpr uint16_t THREAD_STARTING = 1;
inline constexpr uint16_t THREAD_RUNNING = 2;
inline constexpr uint16_t THREAD_TERMINATED = 4;
inline constexpr uint16_t THREAD_UNSUPERVISED = 5;
// Requests.
inline constexpr uint16_t THREAD_REQ_RUN = 2;
inline constexpr uint16_t THREAD_REQ_TERMINATE = 4;

struct ThreadEntry;
using ThreadFunction = void (*)(ThreadEntry* view);

// Words a thread and the supervisor share without a lock are atomics.
struct ThreadEntry {
  const char* pszName = nullptr;
  std::atomic<pthread_t> hThread{};
  const char* pszThreadName = nullptr;
  uint16_t wThreadIdx = 0;
  std::atomic<int32_t> iTID{0};
  std::atomic<uint16_t> wReqCmd{0};
  std::atomic<uint16_t> wState{THREAD_NOT_STARTED};
  std::atomic<uint16_t> wStatus{0};
  std::atomic<uint16_t> wWdf{0};
  uint16_t wLastWdf = 0;
  std::atomic<uint16_t> wHoldOff{0};
  uint16_t wDebugLevel = 0;
  std::atomic<uint16_t> wSubState{0};
  uint16_t wParam = 0;
  uint64_t qwParams[5] = {};
  const SysIdent* pSysIdent = nullptr;
  uint16_t wOptDebugLevel = 0;
  uint16_t wInactiveSecs = 0;
  ThreadFunction pfnEntry = nullptr;
  bool bJoinable = false;  // a thread was created for this entry and not yet joined
};

// Entry protocol step 1: state 1 and the kernel thread id.
inline void THREAD_Enter(ThreadEntry* v) {
  v->wState.store(THREAD_STARTING);
  v->iTID.store(static_cast<int32_t>(::syscall(SYS_gettid)));
}

// Steps 2 and 3: running (unless already terminated) and one more unit of activity.
inline void THREAD_Alive(ThreadEntry* v) {
  uint16_t expected = v->wState.load();
  if (expected != THREAD_TERMINATED) v->wState.compare_exchange_strong(expected, THREAD_RUNNING);
  v->wWdf.fetch_add(1, std::memory_order_relaxed);
}

inline bool THREAD_StopRequested(const ThreadEntry* v) {
  return v->wReqCmd.load() == THREAD_REQ_TERMINATE;
}

// Step 4: the thread's last act.
inline void THREAD_Exit(ThreadEntry* v) { v->wState.store(THREAD_TERMINATED); }

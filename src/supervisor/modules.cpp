#include "supervisor/modules.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "oplog/oplog.h"
#include "supervisor/supervisor.h"

namespace {

// Stand-in for a subsystem that is not built yet: it follows the entry protocol so the
// supervisor, the watchdog and the shutdown treat it like the real thread. Each subsystem
// replaces its entry when it lands.
void PlaceholderThread(ThreadEntry* view) {
  THREAD_Enter(view);
  OpLog_LogEx(OPLOG_INFO, view->wThreadIdx, view->pszThreadName, "Subsystem thread created, TID=%d",
              view->iTID.load());
  THREAD_Alive(view);
  while (!THREAD_StopRequested(view)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    THREAD_Alive(view);
  }
  THREAD_Exit(view);
}

}  // namespace

namespace modules {

ThreadFunction ThreadFunctionFor(uint16_t index) {
  switch (index) {
    case THR_OPLOG:
      return OpLog_HandlerThread;
    default:
      return PlaceholderThread;
  }
}

uint16_t PrepareLibConfig(bool /*loaded*/) { return 0; }

uint16_t LibInit(uint16_t /*debugLevel*/, bool /*simEnabled*/) { return 1; }

uint16_t LibSetConfig() { return 1; }

void LibShutdown() {}

bool CcpInit(ThreadEntry* /*ccpView*/) { return false; }

void* CreateSharedParamList(const SysIdent& /*ident*/) { return nullptr; }

}  // namespace modules

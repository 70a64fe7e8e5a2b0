// Engine test screen: three library lists, an engine reset and the engine's status
// parameters, refreshed once a second.
#include <cstdio>
#include <iterator>

#include "engine/engine.h"
#include "engine/task_library.h"
#include "oplog/oplog.h"
#include "procedures/diag/ctrlseq.h"
#include "procedures/diag/diag.h"
#include "ui/uifunc.h"

namespace {

// Each pending state is one request waiting for the engine to stop; UICTRL_EngTestTimer carries it
// out.
enum : uint16_t {
  ENGTEST_STATE_NONE = 0,
  ENGTEST_STATE_90PENDING = 1,
  ENGTEST_STATE_80PENDING = 2,
  ENGTEST_STATE_20PENDING = 3,
  ENGTEST_STATE_RESETPENDING = 4,
  ENGTEST_STATE_EXITPENDING = 5,
};

struct EngTest {
  uint16_t wState = ENGTEST_STATE_NONE;
  int iTimerIDX = -1;
  uint16_t wTimerCallCount = 0;
  // Milliseconds since the last periodic refresh or completed request.
  uint64_t dwElapsedSinceUpdate = 0;
};
EngTest sEngTest;

constexpr const char* kTimerName = "EngTest";
constexpr uint64_t kHeadSet = 0x7FFF;
constexpr uint64_t CBP = uint64_t{1} << 14;

const UIScreen* Screen() { return UIScreen_Record("scrEngineTest"); }

// Every registration under the test's name goes, so leaving and re-entering never leaves two
// procedures on one state.
void ReleaseTimer() {
  // Slot -1 selects by name; the loop ends once the result is negative, when no registration is
  // left.
  while (UITIMER_Unregister(-1, kTimerName) >= 0) {
  }
  sEngTest.iTimerIDX = -1;
}

// Only asks the engine to stop and notes what comes next. There is one state, so a second request
// made before the engine is idle replaces the first.
const UIScreen* Request(const char* name, uint16_t state) {
  std::printf("%s\n", name);
  ENGINE_UserTerminate();
  sEngTest.wState = state;
  return Screen();
}

void StartList(const ENG_TASKLIST* list) {
  uint16_t status = 0;
  // A failed start is only logged; the timer procedure drops the request either way, so it is not
  // retried.
  if (ENGINE_StartTaskList(list, &status, kHeadSet, CBP) != ENG_TASKSTATE_ACTIVE)
    OpLog_Log(OPLOG_ERROR, "MQTTUI", "Engine test: list '%s' did not start (%u).", list->pszDescr, status);
}

}  // namespace

// Old registrations are released before the new one, and the refresh clock starts again. If no
// slot is obtained, the negative index makes UICTRL_EngTestExit leave directly.
const UIScreen* UICTRL_EngTestPrep(JSONControls*) {
  std::printf("UICTRL_EngTestPrep\n");
  ReleaseTimer();
  sEngTest.iTimerIDX = UITIMER_Register(kTimerName, 100, UICTRL_EngTestTimer, 0);
  sEngTest.wState = ENGTEST_STATE_NONE;
  sEngTest.dwElapsedSinceUpdate = 0;
  std::printf("UICTRL_EngTestPrep: iTimerIDX = %i\n", sEngTest.iTimerIDX);
  return Screen();
}

const UIScreen* UICTRL_EngTestCharge90(JSONControls*) {
  return Request("UICTRL_EngTestCharge90", ENGTEST_STATE_90PENDING);
}
const UIScreen* UICTRL_EngTestHold80(JSONControls*) { return Request("UICTRL_EngTestHold80", ENGTEST_STATE_80PENDING); }
const UIScreen* UICTRL_EngTestHold20(JSONControls*) { return Request("UICTRL_EngTestHold20", ENGTEST_STATE_20PENDING); }
const UIScreen* UICTRL_ResetEngine(JSONControls*) { return Request("UICTRL_ResetEngine", ENGTEST_STATE_RESETPENDING); }

const UIScreen* UICTRL_EngTestExit(JSONControls*) {
  // Without a timer procedure nothing would ever act on the request: leave at once.
  if (sEngTest.iTimerIDX < 0) {
    std::printf("UICTRL_EngTestExit\n");
    ENGINE_UserTerminate();
    sEngTest.wState = ENGTEST_STATE_EXITPENDING;
    return UIScreen_Record("scrDiagnostics");
  }
  return Request("UICTRL_EngTestExit", ENGTEST_STATE_EXITPENDING);
}

// While the engine is busy or nothing is requested, this only refreshes the screen. Otherwise it
// carries out the pending request, once.
const UIScreen* UICTRL_EngTestTimer(int, uint16_t elapsedMs, uint64_t) {
  ++sEngTest.wTimerCallCount;
  sEngTest.dwElapsedSinceUpdate += elapsedMs;
  if (ENGINE_TaskListState() == ENG_TASKSTATE_ACTIVE || ENGINE_TaskState() == ENG_TASKSTATE_ACTIVE ||
      sEngTest.wState == ENGTEST_STATE_NONE) {
    // At 100 ms per tick the tenth tick reaches 1000 and returns the screen; the nine before it
    // return nullptr.
    if (sEngTest.dwElapsedSinceUpdate > 999) {
      sEngTest.dwElapsedSinceUpdate = 0;
      return Screen();
    }
    return nullptr;
  }
  // Copied to unsigned to match %u in the messages; the 16-bit counter itself wraps after 65535.
  const unsigned calls = sEngTest.wTimerCallCount;
  switch (sEngTest.wState) {
    case ENGTEST_STATE_90PENDING:
      std::printf("UICTRL_EngTestTimer[%u]: ENGTEST_STATE_90PENDING\n", calls);
      StartList(&sTaskList_ChargeBP);
      break;
    case ENGTEST_STATE_80PENDING:
      std::printf("UICTRL_EngTestTimer[%u]: ENGTEST_STATE_80PENDING\n", calls);
      StartList(&sTaskList_Hold80BP);
      break;
    case ENGTEST_STATE_20PENDING:
      std::printf("UICTRL_EngTestTimer[%u]: ENGTEST_STATE_20PENDING\n", calls);
      StartList(&sTaskList_Hold20BP);
      break;
    case ENGTEST_STATE_RESETPENDING:
      std::printf("UICTRL_EngTestTimer[%u]: ENGTEST_STATE_RESETPENDING\n", calls);
      ENGINE_ClearTaskList();
      break;
    // Returns before the state is cleared, so the exit request stays visible in
    // UICTRL_EngTestState after the timer is gone.
    case ENGTEST_STATE_EXITPENDING:
      std::printf("UICTRL_EngTestTimer[%u]: ENGTEST_STATE_EXITPENDING\n", calls);
      ReleaseTimer();
      return UIScreen_Record("scrDiagnostics");
    default:
      break;
  }
  // Clearing the state keeps the next tick from starting the same list again.
  sEngTest.wState = ENGTEST_STATE_NONE;
  sEngTest.dwElapsedSinceUpdate = 0;
  return Screen();
}

int UICTRL_EngTestTimerIdx() { return sEngTest.iTimerIDX; }
uint16_t UICTRL_EngTestState() { return sEngTest.wState; }

// ---- Family start-up ----

namespace {
// Joins the names used by the UI with their handlers, for the engine test and for both pulsed-flow
// procedures.
const UIFunctionBinding kBindings[] = {
    {"fnEngTestPrep", UICTRL_EngTestPrep},
    {"fnEngTestExit", UICTRL_EngTestExit},
    {"fnEngTestCharge90", UICTRL_EngTestCharge90},
    {"fnEngTestHold80", UICTRL_EngTestHold80},
    {"fnEngTestHold20", UICTRL_EngTestHold20},
    {"fnEngTestResetEngine", UICTRL_ResetEngine},
    {"fnPFlowTestStart", fnPFlowTestStart},
    {"fnPFlowTestQuit", fnPFlowTestQuit},
    {"fnPFManualMonitorStart", fnPFManualMonitorStart},
    {"fnPFlowMeasureQuit", fnPFlowMeasureQuit},
};
}  // namespace

// Only the records are put back to their defaults; no timer is unregistered and no engine list is
// cleared here.
void DIAG_Init() {
  CTRLSeq_Init();
  sEngTest = EngTest{};
  PFLOW_ResetForSession();
}

void DIAG_BindFunctions() { UIFunction_Bind(kBindings, std::size(kBindings)); }

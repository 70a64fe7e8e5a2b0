// The engine thread running while procedures start, cancel and clear work from another thread
// and the service command reads the engine from a third.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/svc.h"
#include "common/thread_entry.h"
#include "engine/engine.h"
#include "engine/plant.h"
#include "engine/task_library.h"

namespace enginetest {
namespace {

// Throws the replies away and only counts their bytes, so the service thread does the full work of
// building them.
class NullClient final : public SvcClient {
 public:
  void Reply(std::string_view text) override { bytes += text.size(); }
  size_t bytes = 0;
};

// Procedures' side: cycles through the library's lists and lone tasks.
void Procedures(const std::atomic<bool>& stop, std::atomic<uint64_t>& actions) {
  const ENG_TASKLIST* lists[] = {&sTaskList_Hold80BP, &sTaskList_PulsedFlow_80PSI, &sTaskList_Maint80BP_P2_New,
                                 &sTaskList_RetTestBC};
  const ENG_TASK* tasks[] = {&sTask_Rate2, &sTask_VerifyDischargeRate7, &sTask_PulseBCC};
  size_t i = 0;
  while (!stop.load()) {
    uint16_t status = 0;
    // Six steps make a round, and i / 6 picks the next list or task for each new round. Start
    // results are ignored, because a refusal is normal under this load.
    switch (i % 6) {
      case 0:
        ENGINE_ClearTaskList();
        ENGINE_StartTaskList(lists[(i / 6) % 4], &status, 0x7FFF, 0x4000);
        break;
      case 1:
        ENGINE_UserTerminate();
        break;
      case 2:
        ENGINE_StartTask(tasks[(i / 6) % 3], ENG_OPPARAM_DEFAULT, &status);
        break;
      case 3: {
        std::unique_ptr<ENG_STARTRECORD[]> recs;
        ENGINE_CopyTaskStartRecords(&recs);
        ENGINE_SetUserTargetPSI(static_cast<uint16_t>(7000 + i % 2000));
        break;
      }
      case 4:
        // Ends the task that step 2 started alone, since ENGINE_ClearTaskList spares it and the
        // next list start would be refused as busy.
        ENGINE_ClearTask();
        break;
      // Pure reads, mixed in so that state, texts and the log are fetched while passes change
      // them.
      default:
        (void)ENGINE_TaskState();
        (void)ENGINE_TaskListState();
        (void)ENGINE_TaskDescriptionStr();
        (void)ENGINE_TaskTerminatorDescriptionStr();
        (void)ENGINE_GetTaskStartCount(40, 0);
        (void)ENGINE_GetTaskLog();
        break;
    }
    ++i;
    actions.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
}

// Asks for each report in turn, including a list entry by index, at a different pace from the
// procedures thread.
void Service(const std::atomic<bool>& stop) {
  NullClient client;
  const char* cmds[] = {"", "S", "T", "L", "L,0", "L,3"};
  size_t i = 0;
  while (!stop.load()) {
    ENGINE_SvcCmd(client, cmds[i++ % 6]);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

TEST(EngineConcurrency, ThreadRunsWhileProceduresStartAndClearWork) {
  Plant plant;
  plant.Pin(0, 2500);
  plant.Pin(1, 8150);
  ENGINE_Init();
  ENGINE_SetHw(&plant);

  ThreadEntry view;
  view.pszName = "ENGINE";
  view.pszThreadName = "ENGINE";
  view.wThreadIdx = 8;
  view.wReqCmd = THREAD_REQ_RUN;
  std::thread engine(ENGINE_HandlerThread, &view);
  while (ENGINE_EngineState() != 2) std::this_thread::yield();

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> actions{0};
  std::thread procedures(Procedures, std::cref(stop), std::ref(actions));
  std::thread service(Service, std::cref(stop));
  // A fixed stretch of real concurrency, not a wait for any engine timer.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The callers are stopped and joined before the engine is told to end, so the engine runs for as
  // long as they use it.
  stop = true;
  procedures.join();
  service.join();

  view.wReqCmd = THREAD_REQ_TERMINATE;
  engine.join();
  EXPECT_EQ(view.wState.load(), THREAD_TERMINATED);
  EXPECT_EQ(ENGINE_EngineState(), 0);
  EXPECT_GT(view.wWdf.load(), 10);
  // At 300 microseconds or more per step, 1.5 s allows up to about 5000 actions; the low bound
  // leaves room for a slow machine.
  EXPECT_GT(actions.load(), 100u);

  uint16_t status = 0;
  EXPECT_EQ(ENGINE_StartTask(&sTask_Rate2, ENG_OPPARAM_DEFAULT, &status), ENG_TASKSTATE_FAIL);
  EXPECT_EQ(status, ENG_TASKSTATUS_INACTIVE) << "no starts once the thread has ended";
  // The plant is a local object, so the engine has to let go of it before the test returns.
  ENGINE_SetHw(nullptr);
  ENGINE_Init();
}

// Drives the passes directly instead of through the engine thread. Without a pause between them,
// and with 20 ms counted for each, engine time runs much faster than real time and more passes
// meet the starts and clears.
TEST(EngineConcurrency, BackToBackPassesAgainstStartsAndClears) {
  Plant plant;
  plant.Pin(1, 7990);
  ENGINE_Init();
  ENGINE_SetHw(&plant);
  ENGINE_Activate(nullptr);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> actions{0};
  std::thread passes([&] {
    while (!stop.load()) ENGINE_ProcessPass(20);
  });
  std::thread procedures(Procedures, std::cref(stop), std::ref(actions));
  while (actions.load() < 2000) std::this_thread::yield();
  // Both threads are joined before the engine is deactivated and the plant removed.
  stop = true;
  procedures.join();
  passes.join();
  ENGINE_Deactivate();
  ENGINE_SetHw(nullptr);
  ENGINE_Init();
}

}  // namespace
}  // namespace enginetest

// A step stopping engine work while the engine thread runs it: after the stop helper returns,
// nothing of the step's list is left running, however the two threads interleave.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/thread_entry.h"
#include "engine/engine.h"
#include "engine/plant.h"
#include "engine/task_library.h"
#include "procedures/sct/sct.h"

namespace {

TEST(ProcConcurrency, StopHelperLeavesTheEngineIdleWhileItsThreadRuns) {
  enginetest::Plant plant;
  plant.Pin(1, 1850);  // below the maintain band: the list keeps pulsing P1
  ENGINE_Init();
  ENGINE_SetHw(&plant);
  ThreadEntry view;
  view.pszName = "ENGINE";
  view.pszThreadName = "ENGINE";
  view.wThreadIdx = 8;
  view.wReqCmd = THREAD_REQ_RUN;
  std::thread engine(ENGINE_HandlerThread, &view);
  while (ENGINE_EngineState() != 2) std::this_thread::yield();
  sSCTCB = SCTCB{};

  int stoppedWhileActive = 0;
  for (int i = 0; i < 40; ++i) {
    SCT_StartEngineList(&sTaskList_Maint20BP_P1_New);
    ASSERT_EQ(sSCTCB.wEngineInUse, 1);
    // Vary where in the engine's cycle the stop lands.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + (i * 7) % 45));
    if (ENGINE_TaskState() == ENG_TASKSTATE_ACTIVE) ++stoppedWhileActive;
    SCT_StopEngineWork();
    EXPECT_NE(ENGINE_TaskState(), ENG_TASKSTATE_ACTIVE);
    EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_IDLE);
    EXPECT_EQ(ENGINE_LoadedTask(), nullptr);
    EXPECT_EQ(sSCTCB.wEngineInUse, 0);
  }
  EXPECT_GT(stoppedWhileActive, 10);

  view.wReqCmd = THREAD_REQ_TERMINATE;
  engine.join();
  ENGINE_SetHw(nullptr);
  ENGINE_Init();
}

}  // namespace

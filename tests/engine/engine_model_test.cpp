// Library lists run by the engine against the pneumatic plant: the corrections and widths
// they pick, the pressures they reach and the records they leave.
#include <gtest/gtest.h>

#include <string>

#include "engine/rig.h"
#include "engine/task_library.h"

namespace enginetest {
namespace {

using EngineModel = EngineRig;

constexpr uint16_t kAllMain = 0x7FFF;

// Every case is a deviation from 80.10 psi, not from 80.00: 80.45 is +0.35 and 78.90 is -1.2. The
// reading at exactly +0.30 belongs to the E8 pulse, while +0.35 already takes the 25 ms E2 pulse.
// Beyond these bands the correction opens a valve and leaves it open instead of pulsing.
TEST_F(EngineModel, HoldListPicksTheCorrectionByDeviation) {
  struct Case {
    const char* name;
    double bp;
    const ENG_TASK* correction;
    uint16_t pulsedValve;  // 0xFFFF: the correction opens its valve instead
    // Microseconds, so 25000 is the 25 ms pulse; not checked when the correction opens its valve.
    uint64_t widthUs;
  } cases[] = {
      {"+0.35 psi", 80.45, &sTask_PulseE2_25ms_Legacy, kE2, 25000},
      {"exactly +0.30 psi", 80.40, &sTask_PulseE8_100ms_Legacy, kE8, 100000},
      {"+0.65 psi", 80.75, &sTask_PulseE2_100ms_Legacy, kE2, 100000},
      {"+1.2 psi", 81.30, &sTask_VentE8_Legacy, 0xFFFF, 0},
      {"-0.25 psi", 79.85, &sTask_PulseP2_150ms_Legacy, kP2, 150000},
      {"-0.35 psi", 79.75, &sTask_PulseP2_200ms_Legacy, kP2, 200000},
      {"-1.2 psi", 78.90, &sTask_ChargeP1_Legacy, 0xFFFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one plant and engine, so each begins by dropping the previous list and
    // closing the valves that a vent or charge case left open. The pressure is set after the step,
    // so gas moving during it cannot shift the start value, and the log is cleared last so that it
    // holds this case's pulses alone.
    ENGINE_ClearTaskList();
    plant.CloseMulti(0x3FFFFF);
    plant.Step(1000);
    plant.SetBP(c.bp);
    plant.ClearLog();
    ASSERT_EQ(ENGINE_StartTaskList(&sTaskList_Hold80BP, nullptr, kAllMain, Bit(kCBP)), ENG_TASKSTATE_ACTIVE);
    Pass();
    EXPECT_EQ(ENGINE_LoadedTask(), c.correction) << ENGINE_TaskDescriptionStr();
    const auto pulses = plant.Pulses();
    if (c.pulsedValve == 0xFFFF) {
      EXPECT_TRUE(pulses.empty());
      // The correction's second operation carries its valve bits; one of them being open is
      // enough.
      EXPECT_NE(plant.OpenSet() & c.correction->sOps[1].dwItems, 0u);
    } else {
      ASSERT_EQ(pulses.size(), 1u);
      EXPECT_EQ(pulses[0].first, c.pulsedValve);
      EXPECT_EQ(pulses[0].second, c.widthUs);
    }
  }
}

// Starts 3.4 psi above the 80.10 centre and must end between 79.90 and 80.30. The list is still
// active after the run because holding has no end of its own; a user cancel ends it, and that
// counts as success, not failure.
TEST_F(EngineModel, HoldListSettlesNearItsTargetAndCountsEachCorrection) {
  plant.SetBP(83.5);
  ASSERT_EQ(ENGINE_StartTaskList(&sTaskList_Hold80BP, nullptr, kAllMain, Bit(kCBP)), ENG_TASKSTATE_ACTIVE);
  Run(30000);
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_ACTIVE);
  EXPECT_NEAR(plant.BP(), 80.10, 0.2);
  EXPECT_GE(ENGINE_GetTaskStartCount(1, 31), 2u) << "corrections are counted as list entries";
  ENGINE_UserTerminate();
  EXPECT_TRUE(RunUntil([] { return ENGINE_TaskListState() != ENG_TASKSTATE_ACTIVE; }, 2000));
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_SUCCESS);
  EXPECT_STREQ(ENGINE_TaskTerminatorDescriptionStr(), "User Cancel");
}

// Pinned readings are in hundredths of a psi and the deficit is taken from 8000: 7970 is 0.30 psi
// short and gives 350, a P2 pulse of 350000 us. Each boundary value falls in the band of the
// smaller deficit, so 7940 gives 900 and only 7939 gives 960; at 7993 no pulse is made.
TEST_F(EngineModel, PulsedFlowPicksTheWidthByDeficit) {
  struct Case {
    const char* name;
    uint16_t bp;
    uint16_t width;  // 0: the no-pulse task
  } cases[] = {
      {"0.61 psi", 7939, 960},  {"exactly 0.60 psi", 7940, 900}, {"0.30 psi", 7970, 350},
      {"exactly 0.15 psi", 7985, 200}, {"0.14 psi", 7986, 200},  {"0.08 psi", 7992, 120},
      {"exactly 0.07 psi", 7993, 0},   {"at target", 8000, 0},   {"above target", 8100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ENGINE_ClearTaskList();
    plant.Pin(1, c.bp);
    plant.ClearLog();
    ASSERT_EQ(ENGINE_StartTaskList(&sTaskList_PulsedFlow_80PSI, nullptr, kAllMain, Bit(kCBP)),
              ENG_TASKSTATE_ACTIVE);
    // The context is 4 until the first pass picks a task; from then on it carries the chosen width
    // in milliseconds, or 0 for no pulse.
    EXPECT_EQ(ENGINE_TaskContext(), 4);
    Pass();
    EXPECT_EQ(ENGINE_TaskContext(), c.width);
    const auto pulses = plant.Pulses();
    if (c.width == 0) {
      EXPECT_EQ(ENGINE_LoadedTask(), &sTask_PfPulseP2_NoPulse);
      EXPECT_TRUE(pulses.empty());
    } else {
      ASSERT_EQ(pulses.size(), 1u);
      EXPECT_EQ(pulses[0], std::make_pair(uint16_t{kP2}, uint64_t{c.width} * 1000));
    }
  }
}

// The larger limit is strict: 7500 is exactly 5.00 psi short and still reports the 1.5 psi
// terminator, while 7499 reports the 5.0 psi one.
TEST_F(EngineModel, PulsedFlowFailsBeyondItsDeficitLimit) {
  struct Case {
    uint16_t bp;
    const char* term;
  } cases[] = {{7840, "BP -1.5psi"}, {7500, "BP -1.5psi"}, {7499, "BP -5.0psi"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bp);
    ENGINE_ClearTaskList();
    plant.Pin(1, c.bp);
    ASSERT_EQ(ENGINE_StartTaskList(&sTaskList_PulsedFlow_80PSI, nullptr, kAllMain, Bit(kCBP)),
              ENG_TASKSTATE_ACTIVE);
    // Cleared after the start, so that the exact comparison below sees the failing pass alone: one
    // close of all 22 valve bits and no pulse before or after it.
    plant.ClearLog();
    Pass();
    EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_FAIL);
    EXPECT_STREQ(ENGINE_TaskTerminatorDescriptionStr(), c.term);
    EXPECT_EQ(ENGINE_TaskContext(), 7);
    const std::vector<HwCall> closeAll = {{HwCall::kClose, 0x3FFFFF}};
    EXPECT_EQ(plant.TakeCalls(), closeAll);
  }
}

TEST_F(EngineModel, PulsedFlowHoldsALeakingPipeWithOneStartPerCycle) {
  plant.SetBP(80.0);
  plant.SetLeak(0.15);
  ASSERT_EQ(ENGINE_StartTaskList(&sTaskList_PulsedFlow_80PSI, nullptr, kAllMain, Bit(kCBP)), ENG_TASKSTATE_ACTIVE);
  // Read after the start, so entering the list is not counted as a cycle.
  uint64_t lastEntryStarts = ENGINE_GetTaskStartCount(0, 0);
  int cycles = 0;
  // The pressure is not pinned here, so pulses must make up for the leak. The state is checked on
  // every pass to stop at the moment a deficit fails the list. More than 60 cycles in 120 s means
  // one in under 2 s on average.
  for (int t = 0; t < 120000; t += 20) {
    Pass();
    ASSERT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_ACTIVE) << "at " << t << " ms, BP " << plant.BP();
    const uint64_t starts = ENGINE_GetTaskStartCount(0, 0);
    if (starts != lastEntryStarts) {
      ++cycles;
      lastEntryStarts = starts;
    }
  }
  EXPECT_GT(cycles, 60);
  EXPECT_NEAR(plant.BP(), 80.0, 1.0);
}

TEST_F(EngineModel, Below79ListChargesFrom79_8ToAbove80) {
  plant.SetBP(79.8);
  ASSERT_EQ(ENGINE_StartTaskList(&sTaskList_Below79BPCharge80BP_Rate_2, nullptr, kAllMain, Bit(kCBP)),
            ENG_TASKSTATE_ACTIVE);
  Pass();
  EXPECT_EQ(ENGINE_LoadedTask(), &sTask_ChargeBPTargetPSI_Rate_2) << "the monitor fires below 81.00 at once";
  ASSERT_TRUE(RunUntil([] { return ENGINE_TaskListState() != ENG_TASKSTATE_ACTIVE; }, 20000));
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_SUCCESS);
  EXPECT_STREQ(ENGINE_TaskTerminatorDescriptionStr(), "Target psi reached");
  EXPECT_GT(plant.BP(), 80.00);
  EXPECT_LT(plant.BP(), 80.30);
  // The charge is made of P2 pulses of one fixed width, 128 ms, whatever deficit remains; the
  // 80.30 ceiling above bounds the overshoot.
  for (const auto& [valve, width] : plant.Pulses()) {
    EXPECT_EQ(valve, kP2);
    EXPECT_EQ(width, 128000u);
  }
}

// The task restarts itself while it discharges through E3, and each start leaves a record of time
// and pressure. Over 40 records therefore means at least 4 s of discharge.
TEST_F(EngineModel, VerifyTaskLeavesAStartRecordEvery100Ms) {
  plant.SetBP(80.0);
  ASSERT_EQ(ENGINE_StartTask(&sTask_VerifyDischargeRate4, ENG_OPPARAM_DEFAULT), ENG_TASKSTATE_ACTIVE);
  EXPECT_EQ(plant.OpenSet(), Bit(kE3));
  ASSERT_TRUE(RunUntil([] { return ENGINE_TaskState() != ENG_TASKSTATE_ACTIVE; }, 20000));
  EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_SUCCESS);
  EXPECT_STREQ(ENGINE_TaskTerminatorDescriptionStr(), "Target psi reached");
  EXPECT_EQ(plant.OpenSet(), 0u) << "closes the main valves at the end";
  EXPECT_LT(plant.BP(), 60.0);
  std::unique_ptr<ENG_STARTRECORD[]> recs;
  const size_t n = ENGINE_CopyTaskStartRecords(&recs);
  // Must stop the test on failure, since the first and last records are indexed below.
  ASSERT_GT(n, 40u);
  for (size_t i = 1; i < n; ++i) {
    EXPECT_EQ(recs[i].dwTimeMS - recs[i - 1].dwTimeMS, 100u) << i;
    EXPECT_LT(recs[i].wBP, recs[i - 1].wBP) << i;
  }
  EXPECT_STREQ(recs[0].szDescr, "Verify Discharge rate 4 to 60 PSI With 100ms samp");
  // In hundredths of a psi. The last start still saw 60.00 or more, although the final pressure is
  // lower: crossing the target ends the task without another start.
  EXPECT_GE(recs[n - 1].wBP, 6000);
}

TEST_F(EngineModel, VerifyChargeListChargesThenSamplesTo50Psi) {
  plant.SetBP(0.0);
  ASSERT_EQ(ENGINE_StartTaskList(&sTaskList_VerifyChargeRate2, nullptr, 0, 0), ENG_TASKSTATE_ACTIVE);
  // Entry 2 is the sampling entry. It restarts in place, so the index stays at 2 while its start
  // count and the records grow.
  ASSERT_TRUE(RunUntil([] { return ENGINE_TaskListIndex() == 2; }, 60000));
  EXPECT_GT(plant.BP(), 40.0);
  ASSERT_TRUE(RunUntil([] { return ENGINE_TaskListState() != ENG_TASKSTATE_ACTIVE; }, 60000));
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_SUCCESS);
  EXPECT_GT(plant.BP(), 50.0);
  std::unique_ptr<ENG_STARTRECORD[]> recs;
  EXPECT_GT(ENGINE_CopyTaskStartRecords(&recs), 10u);
  EXPECT_GT(ENGINE_GetTaskStartCount(2, 2), 10u) << "restarts count for the entry";
}

// Flow stays at 300 at first, so the list charges, stabilises, tests the flow and falls back to
// stabilising; with 100 the same path leads on to entry 3.
TEST_F(EngineModel, ChargeListProvesLowFlowAfterItsHoldOff) {
  plant.SetBP(0.0);
  plant.SetFlow(300);
  ASSERT_EQ(ENGINE_StartTaskList(&sTaskList_ChargeBP, nullptr, kAllMain, Bit(kCBP)), ENG_TASKSTATE_ACTIVE);
  EXPECT_EQ(ENGINE_TaskContext(), 1);
  ASSERT_TRUE(RunUntil([] { return ENGINE_TaskListIndex() == 1; }, 60000));
  EXPECT_GT(plant.BP(), 89.99);
  EXPECT_EQ(ENGINE_TaskContext(), 3);
  // Flow is still excessive here, so leaving the stabilising entry depends on time and not on low
  // flow.
  ASSERT_TRUE(RunUntil([] { return ENGINE_TaskListIndex() == 2; }, 10100));
  // 980 ms stays inside the hold-off and the next 40 ms reach 1020, which places its end at about
  // one second.
  Run(980);
  EXPECT_EQ(ENGINE_TaskListIndex(), 2) << "excess flow is ignored during the hold-off";
  Run(40);
  EXPECT_EQ(ENGINE_TaskListIndex(), 1) << "excess flow returns to stabilising";
  EXPECT_STREQ(ENGINE_TaskTerminatorDescriptionStr(), "N/A");

  plant.SetFlow(100);
  // The wait covers a whole new stabilising period as well as the flow test, because the list went
  // back to entry 1.
  ASSERT_TRUE(RunUntil([] { return ENGINE_TaskListIndex() == 3; }, 13000));
  EXPECT_EQ(ENGINE_TaskContext(), 4);
  EXPECT_EQ(plant.OpenSet() & ENG_MAIN_VALVES, Bit(kF));
  ENGINE_UserTerminate();
  Pass();
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_SUCCESS);
  EXPECT_EQ(plant.OpenSet(), 0u);
}

TEST_F(EngineModel, RetainerListEndsAfterItsHoldWhateverBcDoesBelow14Psi) {
  plant.SetBC(0.0);
  ASSERT_EQ(ENGINE_StartTaskList(&sTaskList_RetTestBC, nullptr, kAllMain, 0), ENG_TASKSTATE_ACTIVE);
  ASSERT_TRUE(RunUntil([] { return ENGINE_TaskListIndex() == 7; }, 30000));
  // Pinned only once entry 7 is reached, so the earlier entries see the cylinder really fill. 1000
  // is 10.00 psi, under the 14 psi limit; the start count of 1 for entry 6 shows that the list did
  // not go back to pulse again.
  plant.Pin(0, 1000);  // the cylinder leaks off: no further BCE pulse, the list holds and ends
  ASSERT_TRUE(RunUntil([] { return ENGINE_TaskListState() != ENG_TASKSTATE_ACTIVE; }, 6000));
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_SUCCESS);
  EXPECT_EQ(ENGINE_GetTaskStartCount(6, 6), 1u);
  EXPECT_STREQ(ENGINE_TaskTerminatorDescriptionStr(), "Delay 5S");

  // Holding above 14 psi it ends the same way.
  plant.Unpin(0);
  plant.SetBC(0.0);
  ASSERT_EQ(ENGINE_StartTaskList(&sTaskList_RetTestBC, nullptr, kAllMain, 0), ENG_TASKSTATE_ACTIVE);
  ASSERT_TRUE(RunUntil([] { return ENGINE_TaskListIndex() == 7; }, 30000));
  plant.Pin(0, 2000);
  ASSERT_TRUE(RunUntil([] { return ENGINE_TaskListState() != ENG_TASKSTATE_ACTIVE; }, 6000));
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_SUCCESS);
  EXPECT_STREQ(ENGINE_TaskTerminatorDescriptionStr(), "Delay 5S");
}

// The expected start of the reply is the first list entry's heading, present before any pass has
// run.
TEST_F(EngineModel, LongTaskDescriptionIsCutAtAWholeLine) {
  ASSERT_EQ(ENGINE_StartTaskList(&sTaskList_PulsedFlow_80PSI, nullptr, 0, 0), ENG_TASKSTATE_ACTIVE);
  CapturingClient c;
  ENGINE_SvcCmd(c, "L,0");
  ASSERT_EQ(c.replies.size(), 1u);
  const std::string& r = c.replies[0];
  EXPECT_LT(r.size(), ENGINE_SVC_REPLY_MAX);
  EXPECT_EQ(r.rfind("Task 'Pulse P2 to maintain target PSI, measure flow, fail at -5psi', context 4.  1 Ops, 21 "
                    "Terminators.\r\n",
                    0),
            0u);
  // The mark begins with the line break that ends the last whole line kept.
  const std::string mark = "\r\n...(truncated)";
  ASSERT_GE(r.size(), mark.size());
  EXPECT_EQ(r.substr(r.size() - mark.size()), mark);
  char full[4096];
  const size_t n = ENGINE_BuildTaskInfoString(0, &sTask_PulseFlow_Maintain_TargetPSI, full, sizeof(full));
  EXPECT_GT(n, 1280u);
  // Adding 2 keeps that line break in the compared text, so the match proves both that the kept
  // part is unaltered and that the cut falls at a line end. A cut in mid-line would put the break
  // where the full text has other characters.
  EXPECT_EQ(std::string(full, n).rfind(r.substr(0, r.size() - mark.size() + 2), 0), 0u);
}

}  // namespace
}  // namespace enginetest

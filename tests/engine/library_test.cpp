// Library-wide consistency of the constant tasks and lists, the regular families, and exact
// values of the records the procedures depend on.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "engine/task_library.h"

namespace {

// Compares addresses, not contents, so a copied record with equal fields does not count as a
// library task. The jump and list checks below rely on that: a pointer to a stray duplicate fails
// them.
bool InLibrary(const ENG_TASK* t) {
  for (const auto& e : ENGINE_LibraryTasks()) {
    if (e.pTask == t) return true;
  }
  return false;
}

// True for each operation but TERMINATE, including reprocess and pop. RecordsAreWellFormed uses it
// to decide which wOpParam a terminator must carry.
bool StartsATask(uint16_t op) { return op != ENG_TERMOP_TERMINATE; }

// Pins the two table sizes, so adding or removing a library entry means changing these numbers
// too. The round trip through the find functions shows that a name leads back to the same object,
// not to an equal one.
TEST(EngineLibrary, HoldsEveryTaskAndListOnceUnderItsName) {
  EXPECT_EQ(ENGINE_LibraryTasks().size(), 98u);
  EXPECT_EQ(ENGINE_LibraryTaskLists().size(), 23u);
  // Tasks and lists go into the same two sets, so a list may not reuse the name of a task either.
  // insert().second is false for a duplicate, which is what fails the check.
  std::set<std::string> names;
  std::set<const void*> objects;
  for (const auto& e : ENGINE_LibraryTasks()) {
    EXPECT_TRUE(names.insert(e.pszName).second) << e.pszName;
    EXPECT_TRUE(objects.insert(e.pTask).second) << e.pszName;
    EXPECT_EQ(ENGINE_FindTask(e.pszName), e.pTask);
  }
  for (const auto& e : ENGINE_LibraryTaskLists()) {
    EXPECT_TRUE(names.insert(e.pszName).second) << e.pszName;
    EXPECT_TRUE(objects.insert(e.pList).second) << e.pszName;
    EXPECT_EQ(ENGINE_FindTaskList(e.pszName), e.pList);
  }
  EXPECT_EQ(ENGINE_FindTask("sTask_NoSuchTask"), nullptr);
  // sTask_Rate2 exists, but as a task. The two lookups must stay separate, so asking for it as a
  // list has to give null.
  EXPECT_EQ(ENGINE_FindTaskList("sTask_Rate2"), nullptr);
}

// Lookups by name are plain strings, so a renamed entry would still compile and show up only when
// the lookup returns null. The checks are EXPECT, not ASSERT, so one run reports all the missing
// names.
TEST(EngineLibrary, EveryNameTheProceduresStartExists) {
  // These are 23 names, as many as the library has lists, whereas the task array below names only
  // 14 of the 98 tasks.
  const char* const lists[] = {
      "sTaskList_Below79BPCharge80BP_Rate_2", "sTaskList_Charge50BP_New",      "sTaskList_ChargeBP",
      "sTaskList_Discharge_10BP_E2",          "sTaskList_Discharge_10BP_E5",   "sTaskList_Discharge_10BP_E7",
      "sTaskList_Discharge_60BP_E3",          "sTaskList_Discharge_60BP_E8",   "sTaskList_Discharge_79_5PSI",
      "sTaskList_DrainResvTester",            "sTaskList_Hold20BP",            "sTaskList_Hold80BP",
      "sTaskList_HoldTargetBP",               "sTaskList_Maint20BP_P1_New",    "sTaskList_Maint79_5BP_New",
      "sTaskList_Maint80BP_P2_New",           "sTaskList_Maint90BP_New",       "sTaskList_PulseP2_80_5PSI_New",
      "sTaskList_PulsedFlow_80PSI",           "sTaskList_Purge_Air_Tank",      "sTaskList_RetTestBC",
      "sTaskList_VerifyChargeRate2",          "sTaskList_4PFastChargeBP"};
  const char* const tasks[] = {"sTask_PulseBCC",
                               "sTask_PulseBCE",
                               "sTask_Rate2",
                               "sTask_Rate5",
                               "sTask_Rate7",
                               "sTask_VentE5_5PSI",
                               "sTask_VerifyChargeRate2",
                               "sTask_VerifyDischargeRate4",
                               "sTask_VerifyDischargeRate4FixedVolume",
                               "sTask_VerifyDischargeRate5",
                               "sTask_VerifyDischargeRate5FixedVolume",
                               "sTask_VerifyDischargeRate6",
                               "sTask_VerifyDischargeRate7",
                               "sTask_VerifyDischargeRate7FixedVolume"};
  for (const char* n : lists) EXPECT_NE(ENGINE_FindTaskList(n), nullptr) << n;
  for (const char* n : tasks) EXPECT_NE(ENGINE_FindTask(n), nullptr) << n;
}

// Checks rules that hold for each record whatever its purpose. Exact values are left to the table
// tests further down, so a new task is covered here without adding a row.
TEST(EngineLibrary, RecordsAreWellFormed) {
  const std::set<uint16_t> contexts = {1, 2, 3, 4, 8, 10};
  for (const auto& e : ENGINE_LibraryTasks()) {
    SCOPED_TRACE(e.pszName);
    const ENG_TASK& t = *e.pTask;
    EXPECT_EQ(t.bDefined, 1);
    EXPECT_EQ(t.wKind, 0);
    ASSERT_NE(t.pszDescr, nullptr);
    EXPECT_GT(std::string(t.pszDescr).size(), 0u);
    EXPECT_TRUE(contexts.count(t.wContext)) << t.wContext;
    for (size_t i = 0; i < ENG_MAX_OPS; ++i) {
      const ENG_TASKOP& op = t.sOps[i];
      // Empty slots are skipped instead of ending the loop, so a used slot behind a gap is still
      // checked.
      if (op.wType == ENG_OPTYPE_NONE) continue;
      EXPECT_LT(i, 4u) << "slots 4 and 5 are never enabled by the library";
      EXPECT_GE(op.wType, ENG_OPTYPE_VALVEOPEN);
      EXPECT_LE(op.wType, ENG_OPTYPE_VALVEPULSE);
      EXPECT_NE(op.dwItems, 0u);
      EXPECT_EQ(op.dwItems & ~ENG_ALL_VALVES, 0u) << "valve set beyond 22 bits";
      if (op.wType == ENG_OPTYPE_VALVEPULSE) {
        // Pulse widths are microseconds in whole milliseconds, up to 995 ms. That is also the
        // largest width Plant::SetPulseWidth accepts; a longer one would be refused with 0xF003
        // and leave the previous width in place.
        EXPECT_LE(op.dwParam, 995000u);
        EXPECT_EQ(op.dwParam % 1000, 0u);
      } else {
        // Only a pulse has a parameter. A nonzero value on any other operation type fails here.
        EXPECT_EQ(op.dwParam, 0u);
      }
    }
    int used = 0;
    for (const ENG_TERMINATOR& term : t.sTerms) {
      // A gap does not end the terminator array: sTask_Rate2 has slot 1 empty and its delay in
      // slot 2. Stopping at the first empty slot would leave that delay unchecked.
      if (term.wType == ENG_TERMTYPE_NONE) continue;
      ++used;
      EXPECT_LE(term.wType, ENG_TERMTYPE_LOWPSITARGET);
      ASSERT_NE(term.pszDescr, nullptr);
      EXPECT_TRUE(term.wResult == ENG_TASKSTATE_SUCCESS || term.wResult == ENG_TASKSTATE_FAIL ||
                  term.wResult == ENG_TASKSTATE_REPROC);
      // Compares two truth values, so the REPROC result and the REPROCESS operation must appear
      // together or not at all. Either one alone fails.
      EXPECT_EQ(term.wResult == ENG_TASKSTATE_REPROC, term.wOp == ENG_TERMOP_REPROCESS);
      // Nine channel bits are allowed, matching the nine pressure channels of the Plant model.
      // There channel 0 is BC and channel 1 is BP, so a terminator on BP carries 0x2.
      EXPECT_EQ(term.dwItems & ~uint64_t{0x1FF}, 0u);
      EXPECT_LE(term.wCtrl, ENG_TERMCTRL_CLOSEMAIN);
      EXPECT_LE(term.wOp, ENG_TERMOP_POPTASK);
      EXPECT_EQ(term.wOpParam, StartsATask(term.wOp) ? ENG_OPPARAM_DEFAULT : 0);
      // The target pointer is set exactly when the operation is a jump. A leftover pointer on
      // another operation fails just as a jump without a target does.
      EXPECT_EQ(term.pJumpTask != nullptr, term.wOp == ENG_TERMOP_JUMPTASK);
      if (term.pJumpTask) {
        EXPECT_TRUE(InLibrary(term.pJumpTask));
      }
    }
    EXPECT_GT(used, 0) << "a task no terminator can end";
  }
}

// A jump target runs on behalf of the task that jumped to it, so it has to hand control back by
// popping. The test walks the jumping terminators and inspects each target's own terminators.
TEST(EngineLibrary, EveryJumpTargetReturnsByPop) {
  size_t targets = 0;
  for (const auto& e : ENGINE_LibraryTasks()) {
    for (const ENG_TERMINATOR& term : e.pTask->sTerms) {
      if (term.wOp != ENG_TERMOP_JUMPTASK) continue;
      ++targets;
      SCOPED_TRACE(std::string(e.pszName) + " -> " + term.pJumpTask->pszDescr);
      bool pops = false;
      for (const ENG_TERMINATOR& back : term.pJumpTask->sTerms) {
        if (back.wType == ENG_TERMTYPE_NONE) continue;
        // One popping terminator is enough, since others may end the run, for example on a user
        // cancel. The three checks below forbid moving along the list or jumping again, which
        // keeps jumps one level deep.
        pops |= back.wOp == ENG_TERMOP_POPTASK;
        EXPECT_NE(back.wOp, ENG_TERMOP_NEXTTASK);
        EXPECT_NE(back.wOp, ENG_TERMOP_PREVTASK);
        EXPECT_NE(back.wOp, ENG_TERMOP_JUMPTASK);
      }
      EXPECT_TRUE(pops);
    }
  }
  // Counts jumping terminators, not distinct targets, 39 in all; sTask_PulseP2_128ms_Pop is
  // reached from two tasks and counts twice. The last 18 belong to the pulsed flow task: slots 3
  // to 19 give 17 and slot 20 gives one more.
  EXPECT_EQ(targets, 13u + 1 + 2 + 2 + 1 + 1 + 1 + 18);
}

TEST(EngineLibrary, ListsAreContiguousAndHoldOnlyLibraryTasks) {
  for (const auto& e : ENGINE_LibraryTaskLists()) {
    SCOPED_TRACE(e.pszName);
    const ENG_TASKLIST& l = *e.pList;
    ASSERT_NE(l.pszDescr, nullptr);
    // A target is either a pressure in hundredths of a psi up to the user maximum, or the marker
    // ENG_USER_TARGET. 7950 means 79.50 psi.
    EXPECT_TRUE(l.wTargetPSI <= ENG_USER_TARGET_MAX || l.wTargetPSI == ENG_USER_TARGET);
    ASSERT_NE(l.pTasks[0], nullptr);
    bool ended = false;
    // The loop goes on after the first null, because only then can a task behind a gap be noticed.
    // Entries() below counts up to the first null and would silently miss such a task.
    for (const ENG_TASK* t : l.pTasks) {
      if (!t) {
        ended = true;
        continue;
      }
      EXPECT_FALSE(ended) << "gap before the end of the list";
      EXPECT_TRUE(InLibrary(t));
    }
  }
}

// ---- Families ----
size_t Entries(const ENG_TASKLIST& l) {
  // The bound is tested before the element is read, so a completely full list, which has no
  // closing null, yields ENG_MAX_LIST_TASKS without reading past the array.
  size_t n = 0;
  while (n < ENG_MAX_LIST_TASKS && l.pTasks[n]) ++n;
  return n;
}

// The three hold lists must be the same sequence of tasks with a different wTargetPSI. The
// comparison runs over the whole array, so the null tail has to match as well as the 22 entries.
TEST(EngineLibrary, HoldListsShareTheirEntriesAndDifferInTarget) {
  const ENG_TASKLIST* lists[] = {&sTaskList_HoldTargetBP, &sTaskList_Hold20BP, &sTaskList_Hold80BP};
  const uint16_t targets[] = {65535, 2000, 8010};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lists[i]->wTargetPSI, targets[i]);
    ASSERT_EQ(Entries(*lists[i]), 22u);
    for (size_t k = 0; k < ENG_MAX_LIST_TASKS; ++k) EXPECT_EQ(lists[i]->pTasks[k], sTaskList_Hold80BP.pTasks[k]);
  }
  EXPECT_EQ(sTaskList_Hold80BP.pTasks[0], &sTask_HoldTargetPSI);
  EXPECT_EQ(sTaskList_Hold80BP.pTasks[17], &sTask_PulseP2_300ms_Legacy);
  EXPECT_EQ(sTaskList_Hold80BP.pTasks[21], &sTask_PulseP2_200ms_Legacy);
  // The 150 ms pulse is no entry of the hold lists, yet it is still used: slot 12 of
  // sTask_HoldTargetPSI jumps to it at 0.2 psi below target.
  for (const ENG_TASK* t : sTaskList_Hold80BP.pTasks) EXPECT_NE(t, &sTask_PulseP2_150ms_Legacy);

  // Every hold correction closes the main valves but B1, B2 (and its own valve) first.
  for (size_t k = 1; k < 22; ++k) {
    const ENG_TASK& c = *sTaskList_Hold80BP.pTasks[k];
    SCOPED_TRACE(c.pszDescr);
    EXPECT_EQ(c.sOps[0].wType, ENG_OPTYPE_VALVECLOSE);
    const uint64_t own = c.sOps[1].dwItems;
    // A correction that opens a valve leaves that valve out of its closing set, so it is not shut
    // just before being opened. For E2 (0x40) keep is 0x24 | 0x40 = 0x64. A pulsing correction
    // keeps only B1 and B2 (0x24), so its own valve is closed before the pulse.
    const uint64_t keep = c.sOps[1].wType == ENG_OPTYPE_VALVEOPEN ? 0x24 | own : 0x24;
    EXPECT_EQ(c.sOps[0].dwItems, ENG_MAIN_VALVES & ~keep);
  }
}

// Slots 3 to 19 form a ladder: as the BP deficit shrinks, the P2 pulse gets shorter. The test
// derives description, timeout and order from the width alone, so changing one width means
// changing its text and its delay as well.
TEST(EngineLibrary, PulsedFlowWidthsFollowTheirRule) {
  const ENG_TASK& m = sTask_PulseFlow_Maintain_TargetPSI;
  // Both starting values are limits for slot 3: its offset must be above -151 hundredths, and its
  // width must be below 1000 ms. From there offsets must strictly rise and widths strictly fall,
  // so equal neighbours fail.
  int64_t prevOffset = -151;
  uint64_t prevWidth = 1000;
  for (size_t slot = 3; slot <= 19; ++slot) {
    const ENG_TERMINATOR& term = m.sTerms[slot];
    SCOPED_TRACE(slot);
    ASSERT_EQ(term.wType, ENG_TERMTYPE_LOWPSIRELATIVE);
    EXPECT_GT(term.lValue, prevOffset) << "a larger deficit must come first";
    prevOffset = term.lValue;
    const ENG_TASK& p = *term.pJumpTask;
    // Microseconds become milliseconds, so the 960 ms task stores 960000 and must be called "Pulse
    // P2 960ms".
    const uint64_t width = p.sOps[1].dwParam / 1000;
    EXPECT_LT(width, prevWidth);
    prevWidth = width;
    char descr[32];
    std::snprintf(descr, sizeof(descr), "Pulse P2 %llums", static_cast<unsigned long long>(width));
    EXPECT_STREQ(p.pszDescr, descr);
    EXPECT_EQ(p.wContext, 10);
    EXPECT_EQ(p.sOps[0].dwItems, ENG_MAIN_VALVES & ~uint64_t{0x24});
    EXPECT_EQ(p.sOps[1].dwItems, 0x200u);
    EXPECT_EQ(p.sTerms[0].wType, ENG_TERMTYPE_TIMEOUT);
    // The timeout covers the pulse plus one second before control returns to the maintaining task.
    // A 120 ms pulse therefore pops after 1120 ms, a 960 ms pulse after 1960 ms.
    EXPECT_EQ(p.sTerms[0].lValue, static_cast<int64_t>(1000 + width));
    EXPECT_EQ(p.sTerms[0].wOp, ENG_TERMOP_POPTASK);
    EXPECT_STREQ(p.sTerms[0].pszDescr, "Pulse Delay");
  }
  EXPECT_EQ(prevWidth, 120u);
  // Slot 20 comes after all the offsets and takes what they leave over. Its target closes the main
  // valves and has an empty second operation, so no pulse is fired.
  EXPECT_EQ(m.sTerms[20].pJumpTask, &sTask_PfPulseP2_NoPulse);
  EXPECT_EQ(m.sTerms[21].wType, ENG_TERMTYPE_NONE);
}

// Each discharge stage opens one valve and moves to the next task when BP falls to its end
// pressure. sTaskList_Discharge_60BP_E8 chains two of them: E8 down to 8000, then E8 down to 6000.
// The user cancel sits in slot 0 and closes the main valves.
TEST(EngineLibrary, DischargesOpenTheirValveAndEndAtTheirPressure) {
  struct Row {
    const ENG_TASK* task;
    // Valve is a one-bit set and end is in hundredths of a psi: 0x800 is bit 11, E8, and 6000 is
    // 60.00 psi.
    uint64_t valve;
    int64_t end;
  } rows[] = {
      {&sTask_Discharge80PSI_E2, 0x40, 8000},  {&sTask_Discharge10PSI_E2, 0x40, 1000},
      {&sTask_Discharge80PSI_E3, 0x8, 8000},   {&sTask_Discharge60PSI_E3, 0x8, 6000},
      {&sTask_Discharge80PSI_E5, 0x10, 8000},  {&sTask_Discharge10PSI_E5, 0x10, 1000},
      {&sTask_Discharge80PSI_E7, 0x2000, 8000}, {&sTask_Discharge10PSI_E7, 0x2000, 1000},
      {&sTask_Discharge80PSI_E8, 0x800, 8000}, {&sTask_Discharge60PSI_E8, 0x800, 6000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.task->pszDescr);
    EXPECT_EQ(r.task->wContext, 2);
    EXPECT_EQ(r.task->sOps[0].wType, ENG_OPTYPE_VALVEOPEN);
    EXPECT_EQ(r.task->sOps[0].dwItems, r.valve);
    EXPECT_EQ(r.task->sTerms[0].wType, ENG_TERMTYPE_USER);
    EXPECT_EQ(r.task->sTerms[0].wCtrl, ENG_TERMCTRL_CLOSEMAIN);
    EXPECT_EQ(r.task->sTerms[1].wType, ENG_TERMTYPE_LOWPSI);
    EXPECT_EQ(r.task->sTerms[1].lValue, r.end);
    EXPECT_EQ(r.task->sTerms[1].dwItems, 0x2u);
    EXPECT_EQ(r.task->sTerms[1].wOp, ENG_TERMOP_NEXTTASK);
  }
}

// ---- Exact values the procedures rely on ----
struct SlotCase {
  const char* name;
  const ENG_TASK* task;
  size_t slot;
  uint16_t type;
  uint64_t items;
  int64_t value;
  uint64_t holdoff;
  uint16_t result;
  uint16_t ctrl;
  uint16_t op;
  const ENG_TASK* jump;
  const char* descr;
};

// The slot index is part of what is checked: moving a terminator to another slot fails even if its
// fields stay the same. The thresholds are exact to one hundredth, so 501, 3001 and 1399 must not
// be rounded to 5, 30 and 14 psi.
TEST(EngineLibrary, SlotsCarryTheirExactValues) {
  const SlotCase cases[] = {
      {"charge user", &sTask_ChargeTargetBP, 0, 1, 0, 0, 0, 4, 1, 0, nullptr, "User Cancel"},
      {"charge target", &sTask_ChargeTargetBP, 1, 6, 2, -1, 0, 3, 0, 2, nullptr, "target psi reached"},
      {"fast charge", &sTask_4PFastChargeTargetBPLess1, 1, 6, 2, -100, 0, 3, 0, 2, nullptr, "target psi -1 reached"},
      {"excess flow", &sTask_TestFlow, 1, 8, 0, 250, 1000, 3, 0, 3, nullptr, "Excess Flow"},
      {"flow user", &sTask_TestFlow, 0, 1, 0, 0, 0, 3, 1, 0, nullptr, "User Cancel"},
      {"hold +3", &sTask_HoldTargetPSI, 1, 6, 2, 300, 0, 3, 0, 4, &sTask_VentE2_Legacy, "BP +3psi"},
      {"hold +0.3", &sTask_HoldTargetPSI, 5, 6, 2, 30, 0, 3, 0, 4, &sTask_PulseE2_25ms_Legacy, "BP +0.3psi"},
      {"hold -0.2", &sTask_HoldTargetPSI, 12, 5, 2, -20, 0, 3, 0, 4, &sTask_PulseP2_150ms_Legacy, "BP -0.2psi"},
      {"hold user", &sTask_HoldTargetPSI, 0, 1, 0, 0, 0, 3, 8, 0, nullptr, "User Cancel"},
      {"charge P2 user", &sTask_ChargeP2_Legacy, 0, 1, 0, 0, 0, 3, 8, 0, nullptr, "User Cancel"},
      {"charge P2 delay", &sTask_ChargeP2_Legacy, 1, 2, 0, 10, 0, 3, 0, 5, nullptr, "Charge Delay"},
      {"P2 300 delay", &sTask_PulseP2_300ms_Legacy, 0, 2, 0, 400, 0, 3, 0, 5, nullptr, "Pulse Delay"},
      {"maint E8", &sTask_MaintBPTargetPSI_P2_E8_New, 1, 6, 2, 30, 2000, 3, 0, 4, &sTask_PulseE8_100ms_Pop_New,
       "BP +0.3psi"},
      {"maint B3", &sTask_MaintTargetPSI_B3_E8_New, 2, 5, 2, -30, 500, 3, 0, 4, &sTask_PulseB3_100ms_Pop_New,
       "BP -0.3psi"},
      {"monitor", &sTask_BPMonitorTargetMinus1PSI, 1, 5, 2, 100, 0, 3, 0, 2, nullptr, "BP -1psi"},
      {"rate 2 list target", &sTask_ChargeBPTargetPSI_Rate_2, 1, 9, 2, 0, 0, 3, 0, 0, nullptr, "Target psi reached"},
      {"rate 2 list delay", &sTask_ChargeBPTargetPSI_Rate_2, 2, 2, 0, 250, 0, 3, 0, 4, &sTask_PulseP2_128ms_Pop,
       "Delay 250MS"},
      {"128 pop", &sTask_PulseP2_128ms_Pop, 0, 2, 0, 130, 0, 3, 0, 5, nullptr, "130ms delay P2 128ms Pulse"},
      {"repeat prev", &sTask_Previous_Task_500ms_Delay_BP_Target_PSI_New, 2, 2, 0, 500, 0, 3, 0, 3, nullptr,
       "500ms Delay for Previous Task 500ms Delay to BP Target"},
      {"rate 2 user", &sTask_Rate2, 0, 1, 0, 0, 0, 3, 5, 0, nullptr, "User Cancel"},
      {"rate 2 gap", &sTask_Rate2, 1, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr},
      {"rate 2 delay", &sTask_Rate2, 2, 2, 0, 250, 0, 3, 0, 4, &sTask_PulseP2_128ms_Pop, "Delay 250MS"},
      {"vent 5 psi", &sTask_VentE5_5PSI, 1, 3, 1, 501, 0, 3, 0, 2, nullptr, "5 psi reached"},
      {"close main user", &sTask_CloseMainValves, 0, 1, 0, 0, 0, 3, 0, 0, nullptr, "User Cancel"},
      {"verify charge gap", &sTask_VerifyChargeRate2, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr},
      {"verify charge sample", &sTask_VerifyChargeRate2, 1, 2, 0, 90, 0, 5, 0, 1, nullptr, "Sample Delay"},
      {"verify charge end", &sTask_VerifyChargeRate2, 2, 4, 2, 5000, 0, 3, 8, 2, nullptr, "Target psi reached"},
      {"verify 4 sample first", &sTask_VerifyDischargeRate4, 0, 2, 0, 90, 0, 5, 0, 1, nullptr, "Sample Delay"},
      {"verify 4 end", &sTask_VerifyDischargeRate4, 1, 3, 2, 6000, 0, 3, 8, 2, nullptr, "Target psi reached"},
      {"verify 7 sample", &sTask_VerifyDischargeRate7, 1, 2, 0, 50, 0, 5, 0, 1, nullptr, "Sample Delay"},
      {"vent 79.5", &sTask_VentE8_To_79_5PSI, 0, 3, 2, 7950, 0, 3, 0, 2, nullptr, "79.5psi reached"},
      {"purge never", &sTask_PurgeAirTank, 1, 4, 0, 100, 0, 3, 0, 2, nullptr, "Purge Delay"},
      {"check 30 low", &sTask_CheckBC30PSI, 2, 3, 1, 3001, 0, 3, 0, 3, nullptr, "30 psi not reached"},
      {"check 14 high", &sTask_CheckBC14PSI, 1, 4, 1, 1399, 0, 3, 0, 2, nullptr, "14 psi reached"},
      {"pf -5", &sTask_PulseFlow_Maintain_TargetPSI, 1, 5, 2, -500, 0, 4, 1, 0, nullptr, "BP -5.0psi"},
      {"pf -1.5", &sTask_PulseFlow_Maintain_TargetPSI, 2, 5, 2, -150, 0, 4, 1, 0, nullptr, "BP -1.5psi"},
      {"pf 250", &sTask_PulseFlow_Maintain_TargetPSI, 16, 5, 2, -15, 0, 3, 0, 4, &sTask_PfPulseP2_250ms,
       "BP -0.14psi"},
      {"pf 120", &sTask_PulseFlow_Maintain_TargetPSI, 19, 5, 2, -7, 0, 3, 0, 4, &sTask_PfPulseP2_120ms,
       "BP -0.07psi"},
      {"pf none", &sTask_PulseFlow_Maintain_TargetPSI, 20, 2, 0, 0, 0, 3, 0, 4, &sTask_PfPulseP2_NoPulse,
       "No Change"},
  };
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ENG_TERMINATOR& t = c.task->sTerms[c.slot];
    EXPECT_EQ(t.wType, c.type);
    EXPECT_EQ(t.dwItems, c.items);
    EXPECT_EQ(t.lValue, c.value);
    EXPECT_EQ(t.dwHoldoffMS, c.holdoff);
    EXPECT_EQ(t.wResult, c.result);
    EXPECT_EQ(t.wCtrl, c.ctrl);
    EXPECT_EQ(t.wOp, c.op);
    EXPECT_EQ(t.pJumpTask, c.jump);
    // A null description in the table marks a slot that must be empty. The record's text then has
    // to be a null pointer; an empty string does not pass.
    if (c.descr) {
      EXPECT_STREQ(t.pszDescr, c.descr);
    } else {
      EXPECT_EQ(t.pszDescr, nullptr);
    }
  }
}

// One expected valve operation: param is the pulse width in microseconds and 0 for other types,
// items is the set of valves as bits.
struct OpCase {
  const char* name;
  const ENG_TASK* task;
  size_t slot;
  uint16_t type;
  uint64_t param;
  uint64_t items;
};

TEST(EngineLibrary, OperationsCarryTheirExactValues) {
  // The sets can be read with the Valve numbering in plant.h: 0x848 is E3 (0x8) + E2 (0x40) + E8
  // (0x800), 0x2848 adds E7 (0x2000), and 0x4080 is 4P + CBP. 0x3FFFFF is all 22 valves.
  const OpCase cases[] = {
      {"charge set", &sTask_ChargeTargetBP, 0, 4, 0, 0x300},
      {"fast set", &sTask_4PFastChargeTargetBPLess1, 0, 4, 0, 0x724},
      {"flow set", &sTask_TestFlow, 0, 4, 0, 0x1000},
      {"vent E2 close", &sTask_VentE2_Legacy, 0, 3, 0, 0x3F7F & ~uint64_t{0x64}},
      {"vent E2 open", &sTask_VentE2_Legacy, 1, 2, 0, 0x40},
      {"pulse E8 25", &sTask_PulseE8_25ms_Legacy, 1, 5, 25000, 0x800},
      {"pulse P2 200 new", &sTask_PulseP2_200ms_New, 0, 5, 200000, 0x200},
      {"128 pop", &sTask_PulseP2_128ms_Pop, 0, 5, 128000, 0x200},
      {"rate 5 close all", &sTask_Rate5, 0, 3, 0, 0x3FFFFF},
      {"rate 5 4P CBP", &sTask_Rate5, 1, 2, 0, 0x4080},
      {"rate 5 vents", &sTask_Rate5, 2, 2, 0, 0x848},
      {"rate 7 vents", &sTask_Rate7, 2, 2, 0, 0x2848},
      {"BCC pulse", &sTask_PulseBCC, 0, 5, 100000, 0x1},
      {"BCE pulse", &sTask_PulseBCE, 0, 5, 200000, 0x2},
      {"close main", &sTask_CloseMainValves, 0, 3, 0, 0x3F5B},
      {"verify 6", &sTask_VerifyDischargeRate6, 0, 2, 0, 0x2048},
      {"verify 7 fixed", &sTask_VerifyDischargeRate7FixedVolume, 0, 2, 0, 0x2848},
      {"purge", &sTask_PurgeAirTank, 0, 2, 0, 0x4180},
      {"drain", &sTask_Drain_Reservoirs, 0, 2, 0, 0x4036},
      {"BCC close", &sTask_CloseBCCOpenBCE, 0, 3, 0, 0x1},
      {"BCE open", &sTask_CloseBCCOpenBCE, 1, 2, 0, 0x2},
      {"pf close", &sTask_PulseFlow_Maintain_TargetPSI, 0, 3, 0, 0x3F5B},
      {"pf 960", &sTask_PfPulseP2_960ms, 1, 5, 960000, 0x200},
      {"no pulse", &sTask_PfPulseP2_NoPulse, 0, 3, 0, 0x3F5B},
      {"no pulse slot 1", &sTask_PfPulseP2_NoPulse, 1, 0, 0, 0},
  };
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ENG_TASKOP& op = c.task->sOps[c.slot];
    EXPECT_EQ(op.wType, c.type);
    EXPECT_EQ(op.dwParam, c.param);
    EXPECT_EQ(op.dwItems, c.items);
  }
}

// Entries are compared by position, because order and repetition carry meaning. The retainer test
// lists sTask_PulseBCC three times, and the repeating task in the 80.5 psi list goes back to
// whichever task stands before it.
TEST(EngineLibrary, ListsCarryTheirTextsTargetsAndEntries) {
  struct Case {
    const ENG_TASKLIST* list;
    const char* descr;
    uint16_t target;
    std::vector<const ENG_TASK*> entries;
  } cases[] = {
      {&sTaskList_ChargeBP,
       "Rate 1+2 Charge and Stabilize BP",
       9000,
       {&sTask_ChargeTargetBP, &sTask_StabilizeRegBP, &sTask_TestFlow, &sTask_HoldRegBP}},
      {&sTaskList_Maint79_5BP_New, "Maintain 79.5 PSI with P2 and E8", 7950, {&sTask_MaintBPTargetPSI_P2_E8_New}},
      {&sTaskList_Below79BPCharge80BP_Rate_2,
       "BP Belows 79 Charge to 80 PSI with Rate 2",
       8000,
       {&sTask_BPMonitorTargetMinus1PSI, &sTask_ChargeBPTargetPSI_Rate_2}},
      {&sTaskList_PulseP2_80_5PSI_New,
       "Pulse P2 200MS on 500ms off repetitively until User Cancel or BP above Target PSI",
       8050,
       {&sTask_PulseP2_200ms_New, &sTask_Previous_Task_500ms_Delay_BP_Target_PSI_New}},
      {&sTaskList_VerifyChargeRate2,
       "Charge BP to 50 PSI",
       0,
       {&sTask_CloseMainValves, &sTask_Charge40PSI_P2, &sTask_VerifyChargeRate2}},
      {&sTaskList_Discharge_60BP_E8,
       "Discharge BP to 60 PSI",
       0,
       {&sTask_CloseMainValves, &sTask_Discharge80PSI_E8, &sTask_Discharge60PSI_E8}},
      {&sTaskList_Discharge_79_5PSI, "Rate 4 to 79.5psi", 0, {&sTask_VentE8_To_79_5PSI}},
      {&sTaskList_RetTestBC,
       "Performing Retainer Test BC",
       0,
       {&sTask_PulseBCC, &sTask_PulseBCC, &sTask_PulseBCC, &sTask_CheckBC30PSI, &sTask_CloseBCCOpenBCE,
        &sTask_CloseBCE500MS, &sTask_PulseBCE, &sTask_CheckBC14PSI, &sTask_CloseBCE5S}},
      {&sTaskList_PulsedFlow_80PSI, "Pulse P2 to measure flow at 80psi", 8000, {&sTask_PulseFlow_Maintain_TargetPSI}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descr);
    EXPECT_STREQ(c.list->pszDescr, c.descr);
    EXPECT_EQ(c.list->wTargetPSI, c.target);
    // ASSERT stops this test when the lengths differ. The loop below runs only over the expected
    // entries and would not notice extra ones in the library.
    ASSERT_EQ(Entries(*c.list), c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i) EXPECT_EQ(c.list->pTasks[i], c.entries[i]) << i;
  }
  EXPECT_STREQ(sTask_Previous_Task_500ms_Delay_BP_Target_PSI_New.pszDescr,
               "Repeat previous task after 500ms delay until User Cancel or BP above target PSI.");
  EXPECT_STREQ(sTask_VerifyDischargeRate6.pszDescr,
               "Verify Discharge rate 6 to 30 PSI With 100ms sampling restarts.");
  EXPECT_STREQ(sTask_PfPulseP2_NoPulse.pszDescr, "No Pulse");
}

}  // namespace

// The table interpreter: terminator kinds, operations, control actions, follow-ups and the
// public operations, on hand-made tasks against the plant with pinned readings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "engine/engine_internal.h"
#include "engine/rig.h"

namespace enginetest {
namespace {

// Builds one terminator and leaves everything not passed at zero, so there is no hold-off, control
// action or jump target unless a test adds it. The operation parameter is 0 for a plain
// termination and ENG_OPPARAM_DEFAULT for the follow-ups, where it selects the operation slots
// that the next task may run.
ENG_TERMINATOR Term(uint16_t type, int64_t value, uint64_t items = 0, uint16_t result = ENG_TASKSTATE_SUCCESS,
                    uint16_t op = ENG_TERMOP_TERMINATE, const char* descr = "hit") {
  ENG_TERMINATOR t{};
  t.pszDescr = descr;
  t.wType = type;
  t.wResult = result;
  t.dwItems = items;
  t.lValue = value;
  t.wOp = op;
  t.wOpParam = op == ENG_TERMOP_TERMINATE ? 0 : ENG_OPPARAM_DEFAULT;
  return t;
}

// The target is held by pointer and not by list index, so it need not be an entry of the list, but
// it has to outlive the run.
ENG_TERMINATOR JumpTo(const ENG_TASK* target, uint16_t type, int64_t value, uint64_t items = 0) {
  ENG_TERMINATOR t = Term(type, value, items, ENG_TASKSTATE_SUCCESS, ENG_TERMOP_JUMPTASK, "jump");
  t.pJumpTask = target;
  return t;
}

// Operations fill the slots from 0 in the order given, while each terminator goes to the slot
// named with it, so a test can leave gaps. Slots not filled stay zero and count as unused.
ENG_TASK MakeTask(const char* descr, std::initializer_list<std::pair<size_t, ENG_TERMINATOR>> terms,
                  std::initializer_list<ENG_TASKOP> ops = {}, uint16_t context = 3) {
  ENG_TASK t{};
  t.bDefined = 1;
  t.wContext = context;
  t.pszDescr = descr;
  size_t i = 0;
  for (const auto& op : ops) t.sOps[i++] = op;
  for (const auto& [slot, term] : terms) t.sTerms[slot] = term;
  return t;
}

// The list keeps pointers to the tasks, which therefore have to live as long as it runs. Entries
// not filled stay null, and stepping onto one ends the list.
ENG_TASKLIST MakeList(const char* descr, uint16_t target, std::initializer_list<const ENG_TASK*> tasks) {
  ENG_TASKLIST l{};
  l.pszDescr = descr;
  l.wTargetPSI = target;
  size_t i = 0;
  for (const ENG_TASK* t : tasks) l.pTasks[i++] = t;
  return l;
}

using EngineExec = EngineRig;

// ---- Terminator kinds ----
struct TermCase {
  const char* name;
  ENG_TERMINATOR term;
  // Target of the list in hundredths of a psi, the base for the relative and target kinds.
  uint16_t target;
  // Used in place of the threshold when that is 65535.
  uint16_t userTarget;
  uint16_t adc;      // channel pinned to `reading`
  uint16_t reading;
  uint16_t flow;
  // Whether the terminator has to fire in the single pass that each case gets.
  bool fires;
};

// Pressure and flow comparisons are strict: against 9100 a reading of 9100 does nothing and 9101
// fires. The relative kinds add a signed offset to the list target and stop at 0, so 500 - 800
// gives 0, which a reading of 1 exceeds and a reading of 0 does not. The timeout differs, as it
// fires as soon as its time is reached.
TEST_F(EngineExec, TerminatorKindsCompareStrictlyAgainstTheirThreshold) {
  const uint64_t kBP = 0x2;
  // Channel bit 1 reads ADC 1, but bits 6, 7 and 8 read ADC 7, 8 and 6, so bit and ADC numbers
  // must not be mixed up. The threshold 0x10000 + 6000 is cut to 16 bits and acts as 6000.
  const TermCase cases[] = {
      {"HiPSI at threshold", Term(ENG_TERMTYPE_HIPSI, 9100, kBP), 0, 0, 1, 9100, 0, false},
      {"HiPSI above", Term(ENG_TERMTYPE_HIPSI, 9100, kBP), 0, 0, 1, 9101, 0, true},
      {"LowPSI at threshold", Term(ENG_TERMTYPE_LOWPSI, 6000, kBP), 0, 0, 1, 6000, 0, false},
      {"LowPSI below", Term(ENG_TERMTYPE_LOWPSI, 6000, kBP), 0, 0, 1, 5999, 0, true},
      {"LowPSI only low 16 bits count", Term(ENG_TERMTYPE_LOWPSI, 0x10000 + 6000, kBP), 0, 0, 1, 5999, 0, true},
      {"HiPSI 65535 is the user target", Term(ENG_TERMTYPE_HIPSI, 65535, kBP), 0, 5000, 1, 5000, 0, false},
      {"HiPSI above the user target", Term(ENG_TERMTYPE_HIPSI, 65535, kBP), 0, 5000, 1, 5001, 0, true},
      {"LowPSI below the user target", Term(ENG_TERMTYPE_LOWPSI, 65535, kBP), 0, 5000, 1, 4999, 0, true},
      {"HiPSIRelative at T-0.01", Term(ENG_TERMTYPE_HIPSIRELATIVE, -1, kBP), 9000, 0, 1, 8999, 0, false},
      {"HiPSIRelative above T-0.01", Term(ENG_TERMTYPE_HIPSIRELATIVE, -1, kBP), 9000, 0, 1, 9000, 0, true},
      {"LowPSIRelative negative sum clamps to 0", Term(ENG_TERMTYPE_LOWPSIRELATIVE, -800, kBP), 500, 0, 1, 0, 0,
       false},
      {"HiPSIRelative negative sum clamps to 0", Term(ENG_TERMTYPE_HIPSIRELATIVE, -800, kBP), 500, 0, 1, 1, 0,
       true},
      {"HiPSIRelative clamped sum is not exceeded by 0", Term(ENG_TERMTYPE_HIPSIRELATIVE, -800, kBP), 500, 0, 1, 0,
       0, false},
      {"LowPSIRelative below T+1.00", Term(ENG_TERMTYPE_LOWPSIRELATIVE, 100, kBP), 8000, 0, 1, 8099, 0, true},
      {"HiPSITarget at target", Term(ENG_TERMTYPE_HIPSITARGET, 0, kBP), 8000, 0, 1, 8000, 0, false},
      {"HiPSITarget above", Term(ENG_TERMTYPE_HIPSITARGET, 0, kBP), 8000, 0, 1, 8001, 0, true},
      {"LowPSITarget below", Term(ENG_TERMTYPE_LOWPSITARGET, 0, kBP), 8000, 0, 1, 7999, 0, true},
      {"LowPSITarget at target", Term(ENG_TERMTYPE_LOWPSITARGET, 0, kBP), 8000, 0, 1, 8000, 0, false},
      {"empty channel set never fires", Term(ENG_TERMTYPE_HIPSI, 100, 0), 0, 0, 1, 9000, 0, false},
      {"other channel does not count", Term(ENG_TERMTYPE_HIPSI, 100, 0x1), 0, 0, 1, 9000, 0, false},
      {"channel bit 6 reads ADC 7", Term(ENG_TERMTYPE_HIPSI, 100, 1u << 6), 0, 0, 7, 200, 0, true},
      {"channel bit 7 reads ADC 8", Term(ENG_TERMTYPE_HIPSI, 100, 1u << 7), 0, 0, 8, 200, 0, true},
      {"channel bit 8 reads ADC 6", Term(ENG_TERMTYPE_HIPSI, 100, 1u << 8), 0, 0, 6, 200, 0, true},
      {"channel bit 6 does not read ADC 6", Term(ENG_TERMTYPE_HIPSI, 100, 1u << 6), 0, 0, 6, 200, 0, false},
      {"bits above 8 are ignored", Term(ENG_TERMTYPE_HIPSI, 100, 1u << 9), 0, 0, 1, 9000, 0, false},
      {"LowFlow below", Term(ENG_TERMTYPE_LOWFLOW, 100), 0, 0, 1, 0, 99, true},
      {"LowFlow at threshold", Term(ENG_TERMTYPE_LOWFLOW, 100), 0, 0, 1, 0, 100, false},
      {"HiFlow ignores the channel set", Term(ENG_TERMTYPE_HIFLOW, 250, 0x1FF), 0, 0, 1, 0, 251, true},
      {"HiFlow at threshold", Term(ENG_TERMTYPE_HIFLOW, 250), 0, 0, 1, 0, 250, false},
      {"Timeout 0 fires in the first pass", Term(ENG_TERMTYPE_TIMEOUT, 0), 0, 0, 1, 0, 0, true},
      {"kinds above 10 never fire", Term(11, 0, kBP), 0, 0, 1, 9000, 0, false},
  };
  for (const TermCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that does not fire leaves its list active, and a new list start would then be refused
    // as busy.
    ENGINE_ClearTaskList();
    // With the other channels at 0, a terminator that reads the wrong one gives the wrong result
    // instead of passing by chance.
    for (uint16_t adc = 0; adc < 9; ++adc) plant.Pin(adc, 0);
    plant.Pin(c.adc, c.reading);
    plant.SetFlow(c.flow);
    ASSERT_EQ(ENGINE_SetUserTargetPSI(c.userTarget), 1);
    const ENG_TASK task = MakeTask("probe", {{0, c.term}});
    // The task is wrapped in a list because the target comes from there.
    const ENG_TASKLIST list = MakeList("probe list", c.target, {&task});
    ASSERT_EQ(ENGINE_StartTaskList(&list, nullptr, 0, 0), ENG_TASKSTATE_ACTIVE);
    Pass();
    EXPECT_EQ(ENGINE_TaskState(), c.fires ? ENG_TASKSTATE_SUCCESS : ENG_TASKSTATE_ACTIVE);
    EXPECT_EQ(ENGINE_TaskListState(), c.fires ? ENG_TASKSTATE_SUCCESS : ENG_TASKSTATE_ACTIVE);
  }
}

// Slots are checked in rising order and the first match ends the search. Slots 0 and 2 are empty
// and slot 1 is held off, so in the first pass slot 3 decides, although slot 1 has the same
// condition.
TEST_F(EngineExec, FirstFiringSlotDecidesAndEmptyOrHeldOffSlotsAreSkipped) {
  plant.Pin(1, 5000);
  ENG_TERMINATOR held = Term(ENG_TERMTYPE_HIPSI, 100, 0x2, ENG_TASKSTATE_FAIL, ENG_TERMOP_TERMINATE, "held off");
  held.dwHoldoffMS = 100;
  const ENG_TASK task =
      MakeTask("order", {{1, held},
                         {3, Term(ENG_TERMTYPE_HIPSI, 100, 0x2, ENG_TASKSTATE_SUCCESS, ENG_TERMOP_TERMINATE, "third")}});
  ASSERT_EQ(ENGINE_StartTask(&task, ENG_OPPARAM_DEFAULT), ENG_TASKSTATE_ACTIVE);
  Pass();
  EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_SUCCESS);
  EXPECT_STREQ(ENGINE_TaskTerminatorDescriptionStr(), "third");
  // The context becomes 6 after a success and 7 after a failure, in place of the task's own value.
  EXPECT_EQ(ENGINE_TaskContext(), 6);

  // Once the hold-off has passed, the earlier slot wins.
  ASSERT_EQ(ENGINE_StartTask(&task, ENG_OPPARAM_DEFAULT), ENG_TASKSTATE_ACTIVE);
  // Zero pressure keeps both slots quiet while five passes use up the 100 ms hold-off. When the
  // pressure returns, both conditions hold and slot 1 wins by its position.
  plant.Pin(1, 0);
  Run(100);
  EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_ACTIVE) << ENGINE_TaskTerminatorDescriptionStr();
  plant.Pin(1, 5000);
  Pass();
  EXPECT_STREQ(ENGINE_TaskTerminatorDescriptionStr(), "held off");
  EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_FAIL);
  EXPECT_EQ(ENGINE_TaskContext(), 7);
}

// A bad transducer status neither blocks nor triggers a pressure terminator; the value alone
// decides. The status is kept for the caller to look at.
TEST_F(EngineExec, PressureTerminatorsActOnTheValueAndExposeABadStatus) {
  plant.Pin(1, 9000, 0xF001);
  const ENG_TASK task = MakeTask("dead transducer", {{0, Term(ENG_TERMTYPE_HIPSI, 9100, 0x2)}});
  ASSERT_EQ(ENGINE_StartTask(&task, 0), ENG_TASKSTATE_ACTIVE);
  Pass();
  EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_ACTIVE);
  EXPECT_EQ(ENGINE_TerminatorReadStatus(), 0xF001);
  plant.Pin(1, 9101, 0xF001);
  Pass();
  EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_SUCCESS) << "the status does not stop the comparison";
  ASSERT_EQ(ENGINE_StartTask(&task, 0), ENG_TASKSTATE_ACTIVE);
  // A good reading replaces the old status, so the bad one does not stick.
  plant.Pin(1, 9000);
  Pass();
  EXPECT_EQ(ENGINE_TerminatorReadStatus(), 0);
}

// Each pass here counts 20 ms. After four passes the task stands at 80 ms and is still active; the
// fifth brings it to 100 and the timeout fires at equality.
TEST_F(EngineExec, TimeoutCountsWholePassesAndTheTaskClocks) {
  const ENG_TASK task = MakeTask("wait", {{0, Term(ENG_TERMTYPE_TIMEOUT, 100)}});
  ASSERT_EQ(ENGINE_StartTask(&task, 0), ENG_TASKSTATE_ACTIVE);
  Run(80);
  EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_ACTIVE);
  EXPECT_EQ(ENGINE_TaskCycleMS(), 80u);
  Pass();
  EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_SUCCESS);
  EXPECT_EQ(ENGINE_TaskTotalMS(), 100u);
}

// ---- Operations ----
TEST_F(EngineExec, OperationSlotsRunOnlyWhenEnabledByOpParam) {
  ENG_TASKOP open{ENG_OPTYPE_VALVEOPEN, 0, Bit(kP2)};
  ENG_TASKOP close{ENG_OPTYPE_VALVECLOSE, 0, Bit(kE8)};
  // An operation type that the engine does not know is skipped without an error, so the start
  // still succeeds.
  ENG_TASKOP unknown{42, 0, Bit(kE2)};
  const ENG_TASK task = MakeTask("ops", {}, {open, close, unknown});
  // Bit n of the parameter enables operation slot n. With 0x0002 only slot 1 runs and closes E8;
  // 0x000F enables all three slots in use, of which the unknown one makes no valve call.
  struct Case {
    uint16_t opParam;
    std::vector<HwCall> calls;
  } cases[] = {
      {0x0000, {}},
      {0x0001, {{HwCall::kOpen, Bit(kP2)}}},
      {0x0002, {{HwCall::kClose, Bit(kE8)}}},
      {0x000F, {{HwCall::kOpen, Bit(kP2)}, {HwCall::kClose, Bit(kE8)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opParam);
    plant.TakeCalls();
    // A value that is not expected back shows whether the call wrote a status at all.
    uint16_t status = 99;
    EXPECT_EQ(ENGINE_StartTask(&task, c.opParam, &status), ENG_TASKSTATE_ACTIVE);
    EXPECT_EQ(status, ENG_TASKSTATUS_GOOD);
    EXPECT_EQ(plant.TakeCalls(), c.calls);
  }
}

// A valve set closes the main valves that it does not name and opens those that it does. E8 was
// open and not named, so it closes, while 4P was not named either and stays open because it is not
// a main valve.
TEST_F(EngineExec, ValveSetMovesOnlyMainValvesAndPulseSetsEachWidthFirst) {
  plant.OpenMulti(Bit(kCBP) | Bit(k4P) | Bit(kE8));
  const ENG_TASK set = MakeTask("set", {}, {{ENG_OPTYPE_VALVESET, 0, Bit(kP1) | Bit(kP2) | Bit(kCBP)}});
  ASSERT_EQ(ENGINE_StartTask(&set, ENG_OPPARAM_DEFAULT), ENG_TASKSTATE_ACTIVE);
  EXPECT_EQ(plant.OpenSet(), Bit(kCBP) | Bit(k4P) | Bit(kP1) | Bit(kP2));

  plant.TakeCalls();
  // Unlike an open or close, which goes out as one call for the whole set, a pulse is sent valve
  // by valve. The width has to be set before each pulse, or the valve would move with an older
  // one.
  const ENG_TASK pulse = MakeTask("pulse", {}, {{ENG_OPTYPE_VALVEPULSE, 25000, Bit(kE8) | Bit(kE2)}});
  ASSERT_EQ(ENGINE_StartTask(&pulse, ENG_OPPARAM_DEFAULT), ENG_TASKSTATE_ACTIVE);
  const std::vector<HwCall> expected = {{HwCall::kWidth, kE2, 25000},
                                        {HwCall::kPulse, kE2},
                                        {HwCall::kWidth, kE8, 25000},
                                        {HwCall::kPulse, kE8}};
  EXPECT_EQ(plant.TakeCalls(), expected);
}

// An operation that fails ends the start at once with OpFail. Slot 1 would open E7, so any call
// with E7 shows that the engine carried on after the failure.
TEST_F(EngineExec, FailingOperationRefusesTheStartAndSkipsLaterSlots) {
  struct Case {
    const char* name;
    ENG_TASKOP failing;
    bool failMulti;
  } cases[] = {
      {"Charge is not supported", {ENG_OPTYPE_CHARGE, 0, Bit(kP1)}, false},
      {"Vent is not supported", {ENG_OPTYPE_VENT, 0, Bit(kE2)}, false},
      {"pulse width out of range", {ENG_OPTYPE_VALVEPULSE, 1000000, Bit(kP2)}, false},
      {"valve interface error", {ENG_OPTYPE_VALVEOPEN, 0, Bit(kP2)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The timeout of 0 is a trap: it would fire in the next pass and turn the state into a success
    // if the refused task were still evaluated.
    const ENG_TASK task = MakeTask("failing", {{0, Term(ENG_TERMTYPE_TIMEOUT, 0)}},
                                   {c.failing, {ENG_OPTYPE_VALVEOPEN, 0, Bit(kE7)}});
    plant.FailMulti(c.failMulti);
    plant.TakeCalls();
    uint16_t status = 0;
    EXPECT_EQ(ENGINE_StartTask(&task, ENG_OPPARAM_DEFAULT, &status), ENG_TASKSTATE_FAIL);
    EXPECT_EQ(status, ENG_TASKSTATUS_OPFAIL);
    EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_FAIL);
    for (const HwCall& call : plant.TakeCalls()) EXPECT_NE(call.arg, Bit(kE7)) << "later slot performed";
    // The plant works again from here, so the state has to stay failed because of the refusal and
    // not because of the valve interface.
    plant.FailMulti(false);
    Pass();
    EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_FAIL) << "a refused task is not evaluated";
  }
}

// A null pointer gives Param, a task not marked as defined gives Invalid, and an engine that is
// switched off gives Inactive.
TEST_F(EngineExec, RefusedStartsReportTheirStatus) {
  ENG_TASK undefined = MakeTask("undefined", {});
  undefined.bDefined = 0;
  uint16_t status = 0;
  EXPECT_EQ(ENGINE_StartTask(nullptr, 0, &status), ENG_TASKSTATE_FAIL);
  EXPECT_EQ(status, ENG_TASKSTATUS_PARAM);
  EXPECT_EQ(ENGINE_StartTask(&undefined, 0, &status), ENG_TASKSTATE_FAIL);
  EXPECT_EQ(status, ENG_TASKSTATUS_INVALID);
  EXPECT_EQ(ENGINE_StartTaskList(nullptr, &status, 0, 0), ENG_TASKSTATE_FAIL);
  EXPECT_EQ(status, ENG_TASKSTATUS_PARAM);

  ENGINE_Deactivate();
  const ENG_TASK task = MakeTask("t", {});
  const ENG_TASKLIST list = MakeList("l", 0, {&task});
  EXPECT_EQ(ENGINE_StartTask(&task, 0, &status), ENG_TASKSTATE_FAIL);
  EXPECT_EQ(status, ENG_TASKSTATUS_INACTIVE);
  EXPECT_EQ(ENGINE_StartTaskList(&list, &status, 0, 0), ENG_TASKSTATE_FAIL);
  EXPECT_EQ(status, ENG_TASKSTATUS_INACTIVE);
  // A list refused for this reason leaves the list state idle. A list whose first task fails to
  // start ends up as failed instead.
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_IDLE);
}

// ---- Control actions ----
TEST_F(EngineExec, ControlActionsCloseAndOpenTheirValveSets) {
  // The order of the vent calls matters. 0x1725 is closed first and contains both valves of 0x24,
  // which are opened again afterwards; the other way round they would end up closed. 0x1725 and
  // 0x285A share no valve and together make 0x3F7F, the set of main valves. The value 9 lies past
  // the last action and moves nothing.
  struct Case {
    uint16_t ctrl;
    std::vector<HwCall> calls;
  } cases[] = {
      {ENG_TERMCTRL_NOACTION, {}},
      {ENG_TERMCTRL_CLOSEALL, {{HwCall::kClose, 0x3FFFFF}}},
      {ENG_TERMCTRL_CLOSECHARGE, {{HwCall::kClose, 0x1725}}},
      {ENG_TERMCTRL_VENTSYSTEM, {{HwCall::kClose, 0x1725}, {HwCall::kOpen, 0x24}, {HwCall::kOpen, 0x285A}}},
      {ENG_TERMCTRL_CLOSEP1, {{HwCall::kClose, 0x100}}},
      {ENG_TERMCTRL_CLOSEP2, {{HwCall::kClose, 0x200}}},
      {ENG_TERMCTRL_CLOSEE8, {{HwCall::kClose, 0x800}}},
      {ENG_TERMCTRL_CLOSEB3, {{HwCall::kClose, 0x400}}},
      {ENG_TERMCTRL_CLOSEMAIN, {{HwCall::kClose, 0x3F7F}}},
      {9, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ctrl);
    // A timeout of 0 fires in the first pass, so one pass is enough to see the action.
    ENG_TERMINATOR t = Term(ENG_TERMTYPE_TIMEOUT, 0);
    t.wCtrl = c.ctrl;
    const ENG_TASK task = MakeTask("ctrl", {{0, t}});
    ASSERT_EQ(ENGINE_StartTask(&task, 0), ENG_TASKSTATE_ACTIVE);
    // Drops the calls recorded up to the start, so that only those of the terminator are compared.
    plant.TakeCalls();
    Pass();
    EXPECT_EQ(plant.TakeCalls(), c.calls);
    // Inside a list the action is the same.
    ENGINE_ClearTask();
    const ENG_TASKLIST list = MakeList("ctrl list", 0, {&task});
    ASSERT_EQ(ENGINE_StartTaskList(&list, nullptr, 0, 0), ENG_TASKSTATE_ACTIVE);
    plant.TakeCalls();
    Pass();
    EXPECT_EQ(plant.TakeCalls(), c.calls);
    ENGINE_ClearTaskList();
  }
  EXPECT_STREQ(ENGINE_TermCtrlText(4), "Close P1");
  EXPECT_STREQ(ENGINE_TermCtrlText(8), "Close Main Valves");
  EXPECT_STREQ(ENGINE_TermCtrlText(9), "<unk>");
}

// Both masks are cut to the low 15 bits: 0x3FFFFF becomes 0x7FFF and valve 20 drops out of the
// opening set. Closing comes first, so CBP, which is in both masks, ends up open.
TEST_F(EngineExec, ListStartMovesOnlyValvesZeroToFourteen) {
  const ENG_TASK task = MakeTask("t", {});
  const ENG_TASKLIST list = MakeList("l", 0, {&task});
  plant.TakeCalls();
  ASSERT_EQ(ENGINE_StartTaskList(&list, nullptr, 0x3FFFFF, Bit(kCBP) | Bit(20)), ENG_TASKSTATE_ACTIVE);
  const std::vector<HwCall> expected = {{HwCall::kClose, 0x7FFF}, {HwCall::kOpen, Bit(kCBP)}};
  EXPECT_EQ(plant.TakeCalls(), expected);
}

// ---- Context ----
TEST_F(EngineExec, ContextFollowsTheTaskOrItsPulseWidth) {
  // Each start replaces the running task, so the checks also cover what remains of the one before.
  const ENG_TASK charge = MakeTask("charge", {}, {}, 1);
  const ENG_TASK aux = MakeTask("aux", {}, {}, 8);
  // Context 10 is not reported as such; the pulse width from the operation table takes its place,
  // divided by 1000, so 960000 gives 960. Slot 0 has no width and slot 1 supplies it. The table is
  // read even though the start parameter 0 runs no operation.
  const ENG_TASK width = MakeTask("width", {}, {{ENG_OPTYPE_MONITOR}, {ENG_OPTYPE_MONITOR, 960000}}, 10);
  const ENG_TASK nopulse = MakeTask("nopulse", {}, {{ENG_OPTYPE_MONITOR}}, 10);
  ENGINE_StartTask(&charge, 0);
  EXPECT_EQ(ENGINE_TaskContext(), 1);
  ENGINE_StartTask(&aux, 0);
  EXPECT_EQ(ENGINE_TaskContext(), 0) << "the replaced task's part is cleared first";
  ENGINE_StartTask(&width, 0);
  EXPECT_EQ(ENGINE_TaskContext(), 960);
  ENGINE_StartTask(&nopulse, 0);
  EXPECT_EQ(ENGINE_TaskContext(), 0);
}

// ---- List follow-ups ----
TEST_F(EngineExec, ListEndsWithSuccessPastItsLastEntryAndFailsBeforeItsFirst) {
  // Both tasks fire in their first pass, so each pass moves the list by one entry.
  const ENG_TASK next = MakeTask("next", {{0, Term(ENG_TERMTYPE_TIMEOUT, 0, 0, 3, ENG_TERMOP_NEXTTASK, "n")}});
  const ENG_TASK prev = MakeTask("prev", {{0, Term(ENG_TERMTYPE_TIMEOUT, 0, 0, 3, ENG_TERMOP_PREVTASK, "p")}});
  const ENG_TASKLIST forward = MakeList("forward", 0, {&next, &next});
  ASSERT_EQ(ENGINE_StartTaskList(&forward, nullptr, 0, 0), ENG_TASKSTATE_ACTIVE);
  Pass();
  EXPECT_EQ(ENGINE_TaskListIndex(), 1);
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_ACTIVE);
  // The step past entry 1 finds no further task, and that is the normal, successful end of a list.
  Pass();
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_SUCCESS);
  EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_SUCCESS);
  EXPECT_EQ(ENGINE_TaskContext(), 6);

  ENGINE_ClearTaskList();
  // Stepping back from entry 0 has nowhere to go and is an error, even though the terminator
  // itself carries a success result.
  const ENG_TASKLIST backward = MakeList("backward", 0, {&prev});
  ASSERT_EQ(ENGINE_StartTaskList(&backward, nullptr, 0, 0), ENG_TASKSTATE_ACTIVE);
  Pass();
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_FAIL);
  EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_FAIL);
  EXPECT_STREQ(ENGINE_TaskTerminatorDescriptionStr(), "Stepped beyond start of task list");
  EXPECT_EQ(ENGINE_TaskContext(), 7);
}

// A follow-up that cannot be carried out fails the work and replaces the terminator's own text
// with the reason.
TEST_F(EngineExec, BadJumpOrPopFailsOnceAndDoesNotRepeat) {
  struct Case {
    const char* name;
    uint16_t op;
    const char* text;
  } cases[] = {
      {"jump without target", ENG_TERMOP_JUMPTASK, "Invalid task jump pointer"},
      {"pop from an empty stack", ENG_TERMOP_POPTASK, "Invalid task pop pointer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Term leaves the jump pointer null, and nothing has jumped before, so the stack is empty too.
    const ENG_TASK task = MakeTask("bad", {{0, Term(ENG_TERMTYPE_TIMEOUT, 0, 0, 3, c.op, "x")}});
    // Alone and in a list.
    ASSERT_EQ(ENGINE_StartTask(&task, 0), ENG_TASKSTATE_ACTIVE);
    Pass();
    EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_FAIL);
    EXPECT_STREQ(ENGINE_TaskTerminatorDescriptionStr(), c.text);
    ENGINE_ClearTask();

    const ENG_TASKLIST list = MakeList("bad list", 0, {&task});
    ASSERT_EQ(ENGINE_StartTaskList(&list, nullptr, 0, 0), ENG_TASKSTATE_ACTIVE);
    Pass();
    EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_FAIL);
    EXPECT_STREQ(ENGINE_TaskTerminatorDescriptionStr(), c.text);
    // The list clock serves as the witness: if it stands still over five more passes, the list is
    // no longer being processed.
    const uint64_t loops = ENGINE_TaskListTotalMS();
    Run(100);
    EXPECT_EQ(ENGINE_TaskListTotalMS(), loops) << "an ended list is not processed again";
    ENGINE_ClearTaskList();
  }
}

// A start refused during a list step leaves nobody to return a status to, so the status goes into
// the terminator text and both task and list fail.
TEST_F(EngineExec, RefusedStartInsideAListEndsTheListWithItsStatus) {
  const ENG_TASK first = MakeTask("first", {{0, Term(ENG_TERMTYPE_TIMEOUT, 0, 0, 3, ENG_TERMOP_NEXTTASK, "n")}});
  // Charge is an operation that the engine refuses. The follow-up passes ENG_OPPARAM_DEFAULT, so
  // slot 0 is enabled and the start of this task fails.
  const ENG_TASK broken = MakeTask("broken", {}, {{ENG_OPTYPE_CHARGE, 0, Bit(kP1)}});
  const ENG_TASKLIST list = MakeList("refusing", 0, {&first, &broken});
  ASSERT_EQ(ENGINE_StartTaskList(&list, nullptr, 0, 0), ENG_TASKSTATE_ACTIVE);
  Pass();
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_FAIL);
  EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_FAIL);
  EXPECT_STREQ(ENGINE_TaskTerminatorDescriptionStr(), "Task start refused (OpFail)");

  // A list whose first task cannot start has failed as well.
  ENGINE_ClearTaskList();
  const ENG_TASKLIST bad = MakeList("bad first", 0, {&broken});
  uint16_t status = 0;
  EXPECT_EQ(ENGINE_StartTaskList(&bad, &status, 0, 0), ENG_TASKSTATE_FAIL);
  EXPECT_EQ(status, ENG_TASKSTATUS_OPFAIL);
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_FAIL);
}

// The maintain task jumps to a pulse task and the pulse task pops back to it. The return is a
// fresh start of the maintain task, so its 250 ms count from 0 again.
TEST_F(EngineExec, JumpedTaskPopsBackAndTheTimeoutRestartsAfterEachReturn) {
  ENG_TERMINATOR pop = Term(ENG_TERMTYPE_TIMEOUT, 100, 0, 3, ENG_TERMOP_POPTASK, "pop");
  const ENG_TASK pulse = MakeTask("pulse", {{0, pop}}, {}, 8);
  ENG_TERMINATOR user = Term(ENG_TERMTYPE_USER, 0, 0, 3, ENG_TERMOP_TERMINATE, "User Cancel");
  const ENG_TASK maint = MakeTask("maint", {{0, user}, {1, JumpTo(&pulse, ENG_TERMTYPE_TIMEOUT, 250)}});
  const ENG_TASKLIST list = MakeList("maint list", 0, {&maint});
  ASSERT_EQ(ENGINE_StartTaskList(&list, nullptr, 0, 0), ENG_TASKSTATE_ACTIVE);

  // One round takes 360 ms. With passes of 20 ms the 250 ms timeout fires at 260, and the pulse
  // task then runs for 100.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Run(240);
    EXPECT_EQ(ENGINE_LoadedTask(), &maint);
    Pass();  // 260 ms
    EXPECT_EQ(ENGINE_LoadedTask(), &pulse);
    Run(100);
    EXPECT_EQ(ENGINE_LoadedTask(), &maint);
    EXPECT_EQ(ENGINE_TaskCycleMS(), 0u);
  }
  // The intervals hold the list time of each jump: the first is at 260 and the second one round
  // later, at 260 + 360 = 620.
  EXPECT_EQ(ENGINE_GetMFCalcIntervalCount(), 3);
  uint64_t intervals[ENG_MF_INTERVALS];
  ENGINE_GetMFCalcIntervals(intervals);
  EXPECT_EQ(intervals[0], 260u);
  EXPECT_EQ(intervals[1], 620u);

  // A cancel made while the pulse task runs waits for the maintain task.
  Run(260);
  ASSERT_EQ(ENGINE_LoadedTask(), &pulse);
  ENGINE_UserTerminate();
  // The pulse task has no User slot, so the request stays pending and is not lost.
  Run(80);
  EXPECT_EQ(ENGINE_LoadedTask(), &pulse);
  EXPECT_EQ(ENGINE_UserTermPending(), 1);
  // The pulse task pops back at its 100 ms, and in the pass after that the maintain task's slot 0
  // takes the request.
  Run(40);
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_SUCCESS);
  EXPECT_STREQ(ENGINE_TaskTerminatorDescriptionStr(), "User Cancel");
  EXPECT_EQ(ENGINE_UserTermPending(), 0);
}

TEST_F(EngineExec, RepeatedJumpsKeepTheLatestIntervalInTheLastEntry) {
  // Past 128 jumps the stack is full and the push is skipped; the list runs on.
  ENG_TASK self{};
  // The task jumps to itself, so it has to exist before its own address can go into the
  // terminator.
  self.bDefined = 1;
  self.pszDescr = "self";
  self.sTerms[0] = JumpTo(&self, ENG_TERMTYPE_TIMEOUT, 0);
  const ENG_TASKLIST list = MakeList("deep", 0, {&self});
  ASSERT_EQ(ENGINE_StartTaskList(&list, nullptr, 0, 0), ENG_TASKSTATE_ACTIVE);
  // With a timeout of 0 each pass makes one jump, so 130 passes go past both the stack of 128 and
  // the 30 intervals kept. The count still rises to 130, while the last interval is overwritten
  // each time.
  Run(20 * 130);
  EXPECT_EQ(ENGINE_GetMFCalcIntervalCount(), 130);
  uint64_t intervals[ENG_MF_INTERVALS];
  ENGINE_GetMFCalcIntervals(intervals);
  EXPECT_EQ(intervals[29], 20u * 130) << "the last entry holds the latest jump";
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_ACTIVE);
}

// ---- Restarts and start records ----
TEST_F(EngineExec, ReprocRestartPerformsNoOperationAndRecordsAStart) {
  // The start record also takes the pressure, so the plant is given a known one.
  plant.SetBP(80.0);
  ENG_TERMINATOR sample = Term(ENG_TERMTYPE_TIMEOUT, 90, 0, ENG_TASKSTATE_REPROC, ENG_TERMOP_REPROCESS, "Sample Delay");
  const ENG_TASK task = MakeTask("A sampling task whose description is longer than forty-nine characters",
                                 {{0, sample}}, {{ENG_OPTYPE_VALVEOPEN, 0, Bit(kE3)}}, 2);
  ASSERT_EQ(ENGINE_StartTask(&task, ENG_OPPARAM_DEFAULT), ENG_TASKSTATE_ACTIVE);
  plant.TakeCalls();
  // The 90 ms timeout fires in the fifth pass, at 100 ms, and the task starts again within that
  // same pass. Both clocks therefore read 0.
  Run(100);
  EXPECT_TRUE(plant.TakeCalls().empty()) << "a restart moves no valve";
  EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_ACTIVE);
  EXPECT_EQ(ENGINE_TaskCycleMS(), 0u);
  EXPECT_EQ(ENGINE_TaskTotalMS(), 0u);
  std::unique_ptr<ENG_STARTRECORD[]> recs;
  ASSERT_EQ(ENGINE_CopyTaskStartRecords(&recs), 1u);
  // The record has its own fixed text field, and longer descriptions are cut to 49 characters.
  EXPECT_EQ(std::strlen(recs[0].szDescr), 49u);
  EXPECT_EQ(recs[0].dwCycleMS, 0u);
  EXPECT_NEAR(recs[0].wBP, 8000 - 40, 10);
  EXPECT_EQ(ENGINE_CopyTaskStartRecords(nullptr), 0u);

  // Every other start empties the records.
  ASSERT_EQ(ENGINE_StartTask(&task, ENG_OPPARAM_DEFAULT), ENG_TASKSTATE_ACTIVE);
  EXPECT_EQ(ENGINE_CopyTaskStartRecords(&recs), 0u);
  EXPECT_EQ(recs, nullptr);
}

// Without the keep-total bit a restart sets both clocks back to 0; with it only the cycle clock
// starts over.
TEST_F(EngineExec, KeepTotalBitCarriesTheTotalAcrossRestarts) {
  ENG_TERMINATOR sample = Term(ENG_TERMTYPE_TIMEOUT, 40, 0, ENG_TASKSTATE_REPROC, ENG_TERMOP_REPROCESS, "s");
  sample.wOpParam = ENG_OPPARAM_KEEP_TOTAL | ENG_OPPARAM_DEFAULT;
  const ENG_TASK task = MakeTask("keep", {{0, sample}});
  ASSERT_EQ(ENGINE_StartTask(&task, 0), ENG_TASKSTATE_ACTIVE);
  // The restarts come at 40, 80 and 120 ms. Each adds one record, and the third holds the total of
  // 120.
  Run(120);
  EXPECT_EQ(ENGINE_TaskTotalMS(), 120u);
  std::unique_ptr<ENG_STARTRECORD[]> recs;
  ASSERT_EQ(ENGINE_CopyTaskStartRecords(&recs), 3u);
  EXPECT_EQ(recs[2].dwTotalMS, 120u);
}

// The task restarts in each pass, so 1001 passes make one restart more than the array can hold.
// The extra one is not recorded, but the task runs on.
TEST_F(EngineExec, StartRecordArrayHoldsAThousandRestarts) {
  const ENG_TASK task =
      MakeTask("spin", {{0, Term(ENG_TERMTYPE_TIMEOUT, 0, 0, ENG_TASKSTATE_REPROC, ENG_TERMOP_REPROCESS)}});
  ASSERT_EQ(ENGINE_StartTask(&task, 0), ENG_TASKSTATE_ACTIVE);
  for (int i = 0; i < 1001; ++i) ENGINE_ProcessPass(20);
  std::unique_ptr<ENG_STARTRECORD[]> recs;
  EXPECT_EQ(ENGINE_CopyTaskStartRecords(&recs), 1000u);
  EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_ACTIVE);
}

// The log describes the task that fired and not the one loaded after it. In the pass that ends a,
// task b is already started when the log is read, so the snapshot has to be taken before the step.
TEST_F(EngineExec, TerminatorSnapshotIsTakenBeforeTheFollowUp) {
  const ENG_TASK a = MakeTask("a", {{0, Term(ENG_TERMTYPE_TIMEOUT, 60, 0, 3, ENG_TERMOP_NEXTTASK, "na")}});
  const ENG_TASK b = MakeTask("b", {{0, Term(ENG_TERMTYPE_TIMEOUT, 100, 0, 3, ENG_TERMOP_NEXTTASK, "nb")}});
  const ENG_TASKLIST list = MakeList("snap", 0, {&a, &b});
  ASSERT_EQ(ENGINE_StartTaskList(&list, nullptr, 0, 0), ENG_TASKSTATE_ACTIVE);
  Run(60);
  ENG_TASKLOG log = ENGINE_GetTaskLog();
  EXPECT_STREQ(log.pszTaskDescr, "a");
  EXPECT_STREQ(log.pszListDescr, "snap");
  EXPECT_EQ(log.lTaskTotalMS, 60);
  // Task b fires at list time 160, but the list clock is advanced later in the pass and still
  // stood at 140 when the snapshot was taken.
  Run(100);
  log = ENGINE_GetTaskLog();
  EXPECT_STREQ(log.pszTaskDescr, "b");
  EXPECT_EQ(log.lTaskTotalMS, 100);
  EXPECT_EQ(log.lListMS, 140) << "list time of the pass before the list processing";
}

// ---- Start counts and targets ----
TEST_F(EngineExec, StartCountsPerEntryAndForTheWholeRun) {
  // Both tasks are entries of the list, although the pulse task is reached by a jump and never by
  // stepping.
  const ENG_TASK pulse = MakeTask("pulse", {{0, Term(ENG_TERMTYPE_TIMEOUT, 0, 0, 3, ENG_TERMOP_POPTASK)}});
  const ENG_TASK maint = MakeTask("maint", {{1, JumpTo(&pulse, ENG_TERMTYPE_TIMEOUT, 0)}});
  const ENG_TASKLIST list = MakeList("counted", 0, {&maint, &pulse});
  ASSERT_EQ(ENGINE_StartTaskList(&list, nullptr, 0, 0), ENG_TASKSTATE_ACTIVE);
  Run(20 * 6);  // three jumps, three pops
  // Entry 0 has its first start and three returns, which makes 4. Entry 1 has one start for each
  // jump, 3 in all, and is counted even though it was reached through the pointer.
  EXPECT_EQ(ENGINE_GetTaskStartCount(0, 0), 4u);
  EXPECT_EQ(ENGINE_GetTaskStartCount(1, 1), 3u);
  EXPECT_EQ(ENGINE_GetTaskStartCount(0, 31), 7u);
  // The arguments are the first and last entry of a range. An end beyond the list is accepted, a
  // first entry past the end asks for the whole run, and a range that runs backwards gives 0.
  EXPECT_EQ(ENGINE_GetTaskStartCount(1, 200), 3u);
  EXPECT_EQ(ENGINE_GetTaskStartCount(40, 0), 7u);
  EXPECT_EQ(ENGINE_GetTaskStartCount(5, 2), 0u);
}

TEST_F(EngineExec, UserTargetIsBoundedAndTakenByAListAtItsStart) {
  // 10000 is the highest target accepted. A refused value leaves the old one in place.
  EXPECT_EQ(ENGINE_SetUserTargetPSI(10001), 0);
  EXPECT_EQ(ENGINE_GetUserTargetPSI(), 0);
  EXPECT_EQ(ENGINE_SetUserTargetPSI(10000), 1);
  EXPECT_EQ(ENGINE_GetUserTargetPSI(), 10000);
  ASSERT_EQ(ENGINE_SetUserTargetPSI(6000), 1);
  const ENG_TASK task = MakeTask("t", {{0, Term(ENG_TERMTYPE_HIPSITARGET, 0, 0x2)}});
  const ENG_TASKLIST list = MakeList("user", ENG_USER_TARGET, {&task});
  ASSERT_EQ(ENGINE_StartTaskList(&list, nullptr, 0, 0), ENG_TASKSTATE_ACTIVE);
  ASSERT_EQ(ENGINE_SetUserTargetPSI(9000), 1);  // too late for this run
  // 6001 lies above the 6000 taken at the start and below the later 9000, so the terminator fires
  // only if the list kept its own copy.
  plant.Pin(1, 6001);
  Pass();
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_SUCCESS);
}

// ---- Busy, replacement, clearing ----
TEST_F(EngineExec, ListStartIsRefusedWhileBusyAndKeepsTheRunningListsCounts) {
  // The two tasks jump and pop in alternate passes without end, so the list stays active for as
  // long as the test needs it.
  const ENG_TASK pulse = MakeTask("pulse", {{0, Term(ENG_TERMTYPE_TIMEOUT, 0, 0, 3, ENG_TERMOP_POPTASK)}});
  const ENG_TASK maint = MakeTask("maint", {{1, JumpTo(&pulse, ENG_TERMTYPE_TIMEOUT, 0)}});
  const ENG_TASKLIST list = MakeList("running", 0, {&maint});
  ASSERT_EQ(ENGINE_StartTaskList(&list, nullptr, 0, 0), ENG_TASKSTATE_ACTIVE);
  Run(40);
  ASSERT_EQ(ENGINE_GetMFCalcIntervalCount(), 1);
  plant.TakeCalls();
  uint16_t status = 0;
  // The start would close 0x7FFF if it got that far. The check for running work has to come before
  // any valve call and before the counts are cleared, or a refused start would disturb the list in
  // progress.
  EXPECT_EQ(ENGINE_StartTaskList(&list, &status, 0x7FFF, 0), ENG_TASKSTATE_FAIL);
  EXPECT_EQ(status, ENG_TASKSTATUS_BUSY);
  EXPECT_EQ(ENGINE_GetMFCalcIntervalCount(), 1);
  EXPECT_TRUE(plant.TakeCalls().empty());
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_ACTIVE);

  // Also busy with a task running alone.
  ENGINE_ClearTaskList();
  ASSERT_EQ(ENGINE_StartTask(&maint, 0), ENG_TASKSTATE_ACTIVE);
  EXPECT_EQ(ENGINE_StartTaskList(&list, &status, 0, 0), ENG_TASKSTATE_FAIL);
  EXPECT_EQ(status, ENG_TASKSTATUS_BUSY);
}

// A task start is not refused while another task runs, unlike a list start. The old task is
// dropped without its terminators or control actions, so the valves stay where it left them.
TEST_F(EngineExec, StartingATaskReplacesTheActiveOneWithoutTouchingValves) {
  const ENG_TASK a = MakeTask("a", {});
  const ENG_TASK b = MakeTask("b", {});
  ASSERT_EQ(ENGINE_StartTask(&a, 0), ENG_TASKSTATE_ACTIVE);
  plant.TakeCalls();
  ASSERT_EQ(ENGINE_StartTask(&b, 0), ENG_TASKSTATE_ACTIVE);
  EXPECT_TRUE(plant.TakeCalls().empty());
  EXPECT_STREQ(ENGINE_TaskDescriptionStr(), "b");
}

// The two clear calls differ in reach: the list call needs a loaded list to act on, while
// ENGINE_ClearTask takes the current task however it was started.
TEST_F(EngineExec, ClearingNeverMovesAValveAndClearTaskListSparesATaskStartedAlone) {
  const ENG_TASK task = MakeTask("alone", {{0, Term(ENG_TERMTYPE_USER, 0)}});
  ASSERT_EQ(ENGINE_StartTask(&task, 0), ENG_TASKSTATE_ACTIVE);
  plant.TakeCalls();
  ENGINE_ClearTaskList();
  EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_ACTIVE);
  ENGINE_ClearTask();
  EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_IDLE);
  // With nothing loaded the text calls return fixed words and not null, so callers can print them
  // directly.
  EXPECT_STREQ(ENGINE_TaskDescriptionStr(), "Inactive");
  EXPECT_STREQ(ENGINE_TaskTerminatorDescriptionStr(), "N/A");
  EXPECT_STREQ(ENGINE_TaskListDescriptionStr(), "Inactive");
  EXPECT_TRUE(plant.TakeCalls().empty());
}

// A cancel must not outlive the work it was meant for.
TEST_F(EngineExec, PendingUserTerminateIsDroppedWithTheWorkItWasFor) {
  // Its User slot ends in failure, so a request left over from earlier work would show at once as
  // a failed task.
  const ENG_TASK cancellable =
      MakeTask("cancellable", {{0, Term(ENG_TERMTYPE_USER, 0, 0, ENG_TASKSTATE_FAIL)}});
  // This task has no User slot and lasts 200 ms, which gives time to make a request that nothing
  // takes yet.
  const ENG_TASK pulse = MakeTask("pulse", {{0, Term(ENG_TERMTYPE_TIMEOUT, 200, 0, 3, ENG_TERMOP_POPTASK)}});
  const ENG_TASK maint = MakeTask("maint", {{0, Term(ENG_TERMTYPE_USER, 0, 0, ENG_TASKSTATE_FAIL)},
                                            {1, JumpTo(&pulse, ENG_TERMTYPE_TIMEOUT, 0)}});
  const ENG_TASKLIST list = MakeList("next procedure", 0, {&cancellable});
  const ENG_TASKLIST maintList = MakeList("maint", 0, {&maint});
  struct Case {
    const char* name;
    std::function<void()> drop;
  } cases[] = {
      {"ClearTask", [] { ENGINE_ClearTask(); }},
      {"ClearTaskList", [] { ENGINE_ClearTaskList(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Request made while a pulse task runs, then the procedure quits and starts anew.
    ASSERT_EQ(ENGINE_StartTaskList(&maintList, nullptr, 0, 0), ENG_TASKSTATE_ACTIVE);
    // The jump has a timeout of 0, so the first pass already loads the pulse task.
    Pass();
    ASSERT_EQ(ENGINE_LoadedTask(), &pulse);
    ENGINE_UserTerminate();
    ASSERT_EQ(ENGINE_UserTermPending(), 1);
    c.drop();
    EXPECT_EQ(ENGINE_UserTermPending(), 0);
    // ENGINE_ClearTask takes away only the task, so the list has to be cleared too before a new
    // one may start.
    ENGINE_ClearTaskList();
    ASSERT_EQ(ENGINE_StartTaskList(&list, nullptr, 0, 0), ENG_TASKSTATE_ACTIVE);
    Pass();
    EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_ACTIVE) << "next procedure's first task survived";
    ENGINE_ClearTaskList();
  }

  // Starting work directly drops it too.
  ASSERT_EQ(ENGINE_StartTaskList(&maintList, nullptr, 0, 0), ENG_TASKSTATE_ACTIVE);
  Pass();
  ENGINE_UserTerminate();
  ASSERT_EQ(ENGINE_StartTask(&cancellable, 0), ENG_TASKSTATE_ACTIVE);
  EXPECT_EQ(ENGINE_UserTermPending(), 0);
  Pass();
  EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_ACTIVE);
  ENGINE_UserTerminate();
  ENGINE_ClearTaskList();
  ASSERT_EQ(ENGINE_StartTaskList(&list, nullptr, 0, 0), ENG_TASKSTATE_ACTIVE);
  ENGINE_UserTerminate();
  // A pass of zero length is enough, because a User terminator does not depend on time.
  ENGINE_ProcessPass(0);
  EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_FAIL) << "a request for the running list still works";
  ENGINE_UserTerminate();
  EXPECT_EQ(ENGINE_UserTermPending(), 0) << "no active task";
  ASSERT_EQ(ENGINE_StartTask(&cancellable, 0), ENG_TASKSTATE_ACTIVE);
  // The request belongs to the task now running. If the refused list start cleared it, the cancel
  // of that task would be lost.
  ENGINE_UserTerminate();
  ASSERT_EQ(ENGINE_StartTaskList(&list, nullptr, 0, 0), ENG_TASKSTATE_FAIL) << "busy";
  EXPECT_EQ(ENGINE_UserTermPending(), 1) << "a refused list start leaves the running work's request";

  // A request left by a task that ended without a User slot does not reach the next list.
  ENGINE_ClearTask();
  // This task ends by its timeout before anything can take the request, so the request is still
  // pending after the work is over. The next list start has to drop it.
  const ENG_TASK shortPulse = MakeTask("short", {{0, Term(ENG_TERMTYPE_TIMEOUT, 20)}});
  ASSERT_EQ(ENGINE_StartTask(&shortPulse, 0), ENG_TASKSTATE_ACTIVE);
  ENGINE_UserTerminate();
  Pass();
  ASSERT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_SUCCESS);
  ASSERT_EQ(ENGINE_UserTermPending(), 1);
  ASSERT_EQ(ENGINE_StartTaskList(&list, nullptr, 0, 0), ENG_TASKSTATE_ACTIVE);
  Pass();
  EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_ACTIVE);

  // Without an active task a request is ignored.
  ENGINE_ClearTaskList();
  ENGINE_ClearTask();
  ENGINE_UserTerminate();
  EXPECT_EQ(ENGINE_UserTermPending(), 0);

  // A task running alone keeps its request across ClearTaskList with no list loaded.
  ASSERT_EQ(ENGINE_StartTask(&cancellable, 0), ENG_TASKSTATE_ACTIVE);
  // ENGINE_ClearTaskList finds no list and therefore leaves both the task and its request alone,
  // so the next pass carries out the cancel.
  ENGINE_UserTerminate();
  ENGINE_ClearTaskList();
  Pass();
  EXPECT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_FAIL);
}

// ---- Passes, time and parameters ----
TEST_F(EngineExec, NegativeElapsedCountsAsZero) {
  const ENG_TASK task = MakeTask("t", {});
  ASSERT_EQ(ENGINE_StartTask(&task, 0), ENG_TASKSTATE_ACTIVE);
  // A clock that steps backwards must not shorten the task time, so the pass runs with 0 ms. The
  // statistics count the same corrected value, which is why the minimum is 0 as well.
  ENGINE_ProcessPass(-5);
  EXPECT_EQ(ENGINE_TaskCycleMS(), 0u);
  EXPECT_NE(Svc("S").find("Loop Min 0,"), std::string::npos);
}

TEST_F(EngineExec, ParametersArePublishedAboutEvery250Ms) {
  // Publications are compared with the count at the start, since the engine has already published
  // once by then.
  const size_t atStart = params.Publications();
  EXPECT_EQ(atStart, 1u) << "published once when the engine starts";
  EXPECT_EQ(params.Text("EngTaskState"), "Idle");
  EXPECT_EQ(params.Text("EngTaskDescr"), "Inactive");
  EXPECT_EQ(params.Text("EngTermDescr"), "N/A");
  const ENG_TASK task = MakeTask("published", {});
  const ENG_TASKLIST list = MakeList("published list", 0, {&task});
  ASSERT_EQ(ENGINE_StartTaskList(&list, nullptr, 0, 0), ENG_TASKSTATE_ACTIVE);
  // Passes of 20 ms never land on 250. Twelve of them reach 240 and publish nothing; the
  // thirteenth reaches 260 and publishes with that time.
  Run(240);
  EXPECT_EQ(params.Publications(), atStart);
  Pass();
  EXPECT_EQ(params.Publications(), atStart + 1);
  EXPECT_EQ(params.Text("EngTaskState"), "Active");
  EXPECT_EQ(params.Text("EngTaskDescr"), "published");
  EXPECT_EQ(params.Text("EngListState"), "Active");
  EXPECT_EQ(params.Text("EngListDescr"), "published list");
  EXPECT_EQ(params.Number("EngTaskCTime"), 260u);
  EXPECT_EQ(params.Number("EngTaskTime"), 260u);
  EXPECT_EQ(params.Number("EngListTime"), 260u);
}

// The elapsed time of a skipped pass is added to the next one, so timeouts do not run late when
// the lock was busy.
TEST_F(EngineExec, APassThatMissesTheLockCarriesItsTimeOver) {
  const ENG_TASK task = MakeTask("t", {});
  ASSERT_EQ(ENGINE_StartTask(&task, 0), ENG_TASKSTATE_ACTIVE);
  std::timed_mutex& lock = engine::LockForTests();
  {
    std::lock_guard<std::timed_mutex> held(lock);
    // The pass runs in a thread of its own because this one holds the lock.
    std::thread passer([] { ENGINE_ProcessPass(20); });  // waits its bounded 500 ms, then skips
    passer.join();
    EXPECT_EQ(ENGINE_TaskCycleMS(), 0u);
    EXPECT_EQ(ENGINE_StartTask(&task, 0), ENG_START_MUTEXFAIL);
  }
  // 20 ms from the skipped pass and 20 from this one make 40.
  ENGINE_ProcessPass(20);
  EXPECT_EQ(ENGINE_TaskCycleMS(), 40u);
  // The two failures are the skipped pass and the refused start.
  EXPECT_NE(Svc("S").find("fails 2"), std::string::npos) << Svc("S");
}

// ---- Texts ----
TEST_F(EngineExec, TaskInfoStringListsUsedSlots) {
  // The terminator sits in slot 2 and prints as slot 2, so the text gives real slot numbers and
  // leaves out the empty ones. The operation parameter 15 is ENG_OPPARAM_DEFAULT.
  ENG_TERMINATOR t = Term(ENG_TERMTYPE_LOWPSIRELATIVE, -30, 0x2, 3, ENG_TERMOP_JUMPTASK, "BP -0.3psi");
  t.dwHoldoffMS = 500;
  t.wCtrl = ENG_TERMCTRL_CLOSEMAIN;
  const ENG_TASK task = MakeTask("Sample", {{2, t}}, {{ENG_OPTYPE_VALVEPULSE, 200000, 0x200}}, 8);
  char buf[512];
  ENGINE_BuildTaskInfoString(0, &task, buf, sizeof(buf));
  EXPECT_STREQ(buf,
               "Task 'Sample', context 8.  1 Ops, 1 Terminators.\r\n"
               " op[ 0]: ValvePulse (param=200000, items=0x00000200)\r\n"
               " term[ 2]: LowPSIRelative (items=0x00000002, val=-30, h/o=500, Ctrl=Close Main Valves, "
               "Op=JumpTask, OpParam=15)\r\n");
  // A null or undefined task gives one line with the index passed in, and its slots are not read.
  ENGINE_BuildTaskInfoString(3, nullptr, buf, sizeof(buf));
  EXPECT_STREQ(buf, "Task [idx 3] pointer null.");
  ENG_TASK undefined = task;
  undefined.bDefined = 0;
  ENGINE_BuildTaskInfoString(-1, &undefined, buf, sizeof(buf));
  EXPECT_STREQ(buf, "Task [idx -1] not defined.");

  // A short buffer keeps whole lines only.
  char small[130];
  // The first two lines take 50 and 54 characters and the marker 14, together 118 of the 130
  // bytes. The terminator line no longer fits and is left out whole. The return value is the
  // length of the text, marker included.
  const size_t n = ENGINE_BuildTaskInfoString(0, &task, small, sizeof(small));
  EXPECT_EQ(std::string(small, n),
            "Task 'Sample', context 8.  1 Ops, 1 Terminators.\r\n"
            " op[ 0]: ValvePulse (param=200000, items=0x00000200)\r\n...(truncated)");
}

TEST_F(EngineExec, ServiceCommandReportsStateListsAndStatistics) {
  // An empty command gives the general state. It shows missing descriptions as <NULL>, unlike the
  // text calls, which return words such as Inactive.
  EXPECT_EQ(Svc(""),
            "Task Engine: State 2, List state 0, Timer 0, TaskIdx 0.  Task state 0, Cycletime 0, TotalTime 0\r\n"
            "TaskListDescr: '<NULL>'\r\nTaskDescr: '<NULL>'\r\nTermDescr: '<NULL>'");
  EXPECT_EQ(Svc("l"), "No task list available.\n");
  const ENG_TASK a = MakeTask("first", {{0, Term(ENG_TERMTYPE_TIMEOUT, 20, 0, 3, ENG_TERMOP_NEXTTASK, "n")}});
  // The undefined entry in the middle separates the three answers: it is left out of the list
  // overview, and asking for it says that it is not defined, while an entry past the end has a
  // null pointer.
  ENG_TASK hidden = a;
  hidden.bDefined = 0;
  const ENG_TASKLIST list = MakeList("svc list", 0, {&a, &hidden, &a});
  ASSERT_EQ(ENGINE_StartTaskList(&list, nullptr, 0, 0), ENG_TASKSTATE_ACTIVE);
  Pass();
  // The list has already ended in state 3, which is success, because the step from entry 0 met the
  // undefined entry. The index therefore still reads 0.
  EXPECT_EQ(Svc("L"), "Task List: Idx 0, descr 'svc list'\r\n[ 0]: 'first'.\r\n[ 2]: 'first'.\r\n");
  EXPECT_EQ(Svc("L, 1"), "Task [idx 1] not defined.");
  EXPECT_EQ(Svc("L,5"), "Task [idx 5] pointer null.");
  // An index that is out of range or not a number falls back to the overview.
  EXPECT_EQ(Svc("L,32").rfind("Task List:", 0), 0u);
  EXPECT_EQ(Svc("L,x").rfind("Task List:", 0), 0u);
  EXPECT_EQ(Svc("t").rfind("Task [idx -1] 'first', context 3.", 0), 0u);
  // Unknown letters give the general state as well. Upper and lower case mean the same.
  EXPECT_EQ(Svc("X"),
            "Task Engine: State 2, List state 3, Timer 20, TaskIdx 0.  Task state 3, Cycletime 20, TotalTime 20\r\n"
            "TaskListDescr: 'svc list'\r\nTaskDescr: 'first'\r\nTermDescr: 'n'");
  const std::string stats = Svc("S");
  EXPECT_EQ(stats.rfind("Engine Stats: Elapsed MS 20, Thread Loops 1, Loop Min 20, Max 20\r\n", 0), 0u) << stats;
  EXPECT_NE(stats.find("List Starts 1, loops 1"), std::string::npos) << stats;
  EXPECT_EQ(Svc("s,clear"), "Engine Statistics cleared.");
  // After clearing, the minimum starts at the highest 32-bit value, so the next pass is sure to
  // replace it.
  EXPECT_NE(Svc("S").find("Loop Min 4294967295, Max 0"), std::string::npos);
}

// Most pairs take the last known value and the one after it, so adding a value to an enumeration
// without its text is noticed here.
TEST(EngineTexts, EnumerationTextsAndUnknownValues) {
  EXPECT_STREQ(ENGINE_TaskStateText(5), "Reproc");
  EXPECT_STREQ(ENGINE_TaskStateText(6), "<unk>");
  EXPECT_STREQ(ENGINE_TaskStatusText(6), "MutexFail");
  EXPECT_STREQ(ENGINE_OpTypeText(3), "ValveCose");
  EXPECT_STREQ(ENGINE_OpTypeText(8), "<unk>");
  EXPECT_STREQ(ENGINE_TermTypeText(10), "LowPSITarget");
  EXPECT_STREQ(ENGINE_TermTypeText(11), "<unk>");
  EXPECT_STREQ(ENGINE_TermOpText(5), "PopTask");
  EXPECT_STREQ(ENGINE_TermOpText(6), "<unk>");
}

}  // namespace
}  // namespace enginetest

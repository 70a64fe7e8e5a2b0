// The constant task library: every task and task list the procedures start, by name.
#pragma once

#include <span>
#include <string_view>

#include "engine/engine_types.h"

// clang-format off
#define ZANTH_ENGINE_TASKS(X)                                                              \
  /* regulated charge and flow proof */                                                    \
  X(sTask_ChargeTargetBP) X(sTask_4PFastChargeTargetBPLess1) X(sTask_4PChargeTargetBP)     \
  X(sTask_StabilizeRegBP) X(sTask_TestFlow) X(sTask_HoldRegBP)                             \
  /* hold at target with graded corrections */                                             \
  X(sTask_HoldTargetPSI)                                                                   \
  X(sTask_VentE2_Legacy) X(sTask_VentE3_Legacy) X(sTask_VentE5_Legacy)                     \
  X(sTask_VentE7_Legacy) X(sTask_VentE8_Legacy)                                            \
  X(sTask_ChargeP1_Legacy) X(sTask_ChargeP2_Legacy)                                        \
  X(sTask_PulseE2_25ms_Legacy) X(sTask_PulseE2_50ms_Legacy) X(sTask_PulseE2_100ms_Legacy)  \
  X(sTask_PulseE7_25ms_Legacy) X(sTask_PulseE7_50ms_Legacy) X(sTask_PulseE7_100ms_Legacy)  \
  X(sTask_PulseE8_25ms_Legacy) X(sTask_PulseE8_50ms_Legacy) X(sTask_PulseE8_100ms_Legacy)  \
  X(sTask_PulseP2_50ms_Legacy) X(sTask_PulseP2_75ms_Legacy) X(sTask_PulseP2_100ms_Legacy)  \
  X(sTask_PulseP2_150ms_Legacy) X(sTask_PulseP2_200ms_Legacy) X(sTask_PulseP2_300ms_Legacy) \
  /* maintain with short pulses */                                                         \
  X(sTask_MaintTargetPSI_P2_New) X(sTask_MaintBPTargetPSI_P2_E8_New)                       \
  X(sTask_MaintTargetPSI_B3_E8_New) X(sTask_MaintTargetBP_P1_New)                          \
  X(sTask_BPMonitorTargetMinus1PSI) X(sTask_ChargeBPTargetPSI_Rate_2)                      \
  X(sTask_PulseP2_200ms_New) X(sTask_Previous_Task_500ms_Delay_BP_Target_PSI_New)          \
  X(sTask_PulseP1_100ms_Pop_New) X(sTask_PulseP2_100ms_Pop_New) X(sTask_PulseP2_128ms_Pop) \
  X(sTask_PulseP2_200ms_Pop_New) X(sTask_PulseB3_100ms_Pop_New)                            \
  X(sTask_PulseE8_80ms_Pop_New) X(sTask_PulseE8_100ms_Pop_New)                             \
  /* started alone */                                                                      \
  X(sTask_Rate2) X(sTask_Rate5) X(sTask_Rate7) X(sTask_VentE5_5PSI)                        \
  X(sTask_PulseBCC) X(sTask_PulseBCE)                                                      \
  /* rate verification */                                                                  \
  X(sTask_CloseMainValves) X(sTask_Charge40PSI_P2) X(sTask_VerifyChargeRate2)              \
  X(sTask_VerifyDischargeRate4) X(sTask_VerifyDischargeRate5)                              \
  X(sTask_VerifyDischargeRate6) X(sTask_VerifyDischargeRate7)                              \
  X(sTask_VerifyDischargeRate4FixedVolume) X(sTask_VerifyDischargeRate5FixedVolume)        \
  X(sTask_VerifyDischargeRate7FixedVolume)                                                 \
  /* choke, discharge and maintain-flow support */                                         \
  X(sTask_Discharge80PSI_E2) X(sTask_Discharge10PSI_E2)                                    \
  X(sTask_Discharge80PSI_E3) X(sTask_Discharge60PSI_E3)                                    \
  X(sTask_Discharge80PSI_E5) X(sTask_Discharge10PSI_E5)                                    \
  X(sTask_Discharge80PSI_E7) X(sTask_Discharge10PSI_E7)                                    \
  X(sTask_Discharge80PSI_E8) X(sTask_Discharge60PSI_E8)                                    \
  X(sTask_Charge50PSI_P2) X(sTask_VentE8_To_79_5PSI) X(sTask_PurgeAirTank)                 \
  X(sTask_Drain_Reservoirs)                                                                \
  /* retainer test */                                                                      \
  X(sTask_CheckBC30PSI) X(sTask_CloseBCCOpenBCE) X(sTask_CloseBCE500MS)                    \
  X(sTask_CheckBC14PSI) X(sTask_CloseBCE5S)                                                \
  /* pulsed-flow measurement */                                                            \
  X(sTask_PulseFlow_Maintain_TargetPSI)                                                    \
  X(sTask_PfPulseP2_960ms) X(sTask_PfPulseP2_900ms) X(sTask_PfPulseP2_800ms)               \
  X(sTask_PfPulseP2_750ms) X(sTask_PfPulseP2_700ms) X(sTask_PfPulseP2_650ms)               \
  X(sTask_PfPulseP2_600ms) X(sTask_PfPulseP2_550ms) X(sTask_PfPulseP2_500ms)               \
  X(sTask_PfPulseP2_450ms) X(sTask_PfPulseP2_400ms) X(sTask_PfPulseP2_350ms)               \
  X(sTask_PfPulseP2_300ms) X(sTask_PfPulseP2_250ms) X(sTask_PfPulseP2_200ms)               \
  X(sTask_PfPulseP2_150ms) X(sTask_PfPulseP2_120ms) X(sTask_PfPulseP2_NoPulse)

#define ZANTH_ENGINE_TASKLISTS(X)                                                          \
  X(sTaskList_ChargeBP) X(sTaskList_4PFastChargeBP)                                        \
  X(sTaskList_HoldTargetBP) X(sTaskList_Hold20BP) X(sTaskList_Hold80BP)                    \
  X(sTaskList_Maint80BP_P2_New) X(sTaskList_Maint79_5BP_New) X(sTaskList_Maint90BP_New)    \
  X(sTaskList_Maint20BP_P1_New) X(sTaskList_Below79BPCharge80BP_Rate_2)                    \
  X(sTaskList_PulseP2_80_5PSI_New)                                                         \
  X(sTaskList_VerifyChargeRate2)                                                           \
  X(sTaskList_Discharge_10BP_E2) X(sTaskList_Discharge_60BP_E3)                            \
  X(sTaskList_Discharge_10BP_E5) X(sTaskList_Discharge_10BP_E7)                            \
  X(sTaskList_Discharge_60BP_E8) X(sTaskList_Charge50BP_New)                               \
  X(sTaskList_Discharge_79_5PSI) X(sTaskList_Purge_Air_Tank) X(sTaskList_DrainResvTester)  \
  X(sTaskList_RetTestBC)                                                                   \
  X(sTaskList_PulsedFlow_80PSI)
// clang-format on

#define ZANTH_ENGINE_DECLARE_TASK(name) extern const ENG_TASK name;
// For the first entry this gives "extern const ENG_TASKLIST sTaskList_ChargeBP;". The extern
// matters because a const object at namespace scope is otherwise private to its source file in
// C++. A definition must therefore see this declaration, or say extern itself, for other files to
// link to it.
#define ZANTH_ENGINE_DECLARE_TASKLIST(name) extern const ENG_TASKLIST name;
// These two expansions only declare the objects. A name added to a list without a matching
// definition still compiles, and fails at link time once something uses it. A name entered twice
// also passes here, since repeating an identical extern declaration is legal. The helper macros
// are undefined afterwards, while the two list macros stay available so that an including file can
// expand them with its own X.
ZANTH_ENGINE_TASKS(ZANTH_ENGINE_DECLARE_TASK)
ZANTH_ENGINE_TASKLISTS(ZANTH_ENGINE_DECLARE_TASKLIST)
#undef ZANTH_ENGINE_DECLARE_TASK
#undef ZANTH_ENGINE_DECLARE_TASKLIST

struct ENG_TASKNAME {
  // Pairs the spelling of an object's identifier, for example "sTask_TestFlow", with the object's
  // address, so text can be resolved to a task at run time. The entry holds plain pointers and
  // owns neither the text nor the task.
  const char* pszName;
  const ENG_TASK* pTask;
};
// The same pairing for task lists. It is a separate type, so a task and a task list can't be mixed
// up in a table or in a lookup result.
struct ENG_TASKLISTNAME {
  const char* pszName;
  const ENG_TASKLIST* pList;
};

// Every library object with its object name, in library order.
std::span<const ENG_TASKNAME> ENGINE_LibraryTasks();
// A span is a view, not a copy: it carries a pointer and a length, so the caller frees nothing and
// can loop over it directly. The const element type keeps callers from changing the entries
// through it.
std::span<const ENG_TASKLISTNAME> ENGINE_LibraryTaskLists();
// Lookups by object name; nullptr when there is none.
const ENG_TASK* ENGINE_FindTask(std::string_view name);
// The name is a string_view, so it may be a slice of a longer text and need not end in a zero
// byte; an implementation must compare by length. Callers have to test the result before using it,
// because an unknown name is reported only through the null pointer.
const ENG_TASKLIST* ENGINE_FindTaskList(std::string_view name);

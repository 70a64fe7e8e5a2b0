// The task engine: runs one library task (and optionally the list it belongs to) in 20 ms
// passes on behalf of the operator procedures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/engine_hw.h"
#include "engine/engine_types.h"

struct ThreadEntry;
class SvcClient;

// Returned by the start calls when the engine lock was not obtained (status word untouched).
inline constexpr uint16_t ENG_START_MUTEXFAIL = 6;
// The CCP reply buffer the service command formats into.
inline constexpr size_t ENGINE_SVC_REPLY_MAX = 1280;

// ---- Lifecycle (supervisor / lock-step rig) ----
// Resets the whole control block; call before any thread that uses the engine starts.
void ENGINE_Init();
// What the thread does around its loop: engine running (state 2) / stopped (state 0).
void ENGINE_Activate(ThreadEntry* view);
void ENGINE_Deactivate();
// One engine pass with the given elapsed time; negative counts as 0. Time of a pass that
// misses the lock is carried into the next one.
void ENGINE_ProcessPass(int64_t elapsedMs);
// Thread-table entry 8.
void ENGINE_HandlerThread(ThreadEntry* view);

// ---- Starting and stopping work (take the engine lock) ----
uint16_t ENGINE_StartTask(const ENG_TASK* pTask, uint16_t wOpParam, uint16_t* pStatus = nullptr);
uint16_t ENGINE_StartTaskList(const ENG_TASKLIST* pList, uint16_t* pStatus, uint64_t dwCloseValves,
                              uint64_t dwOpenValves);
void ENGINE_ClearTask();
void ENGINE_ClearTaskList();

// ---- Lock-free requests and getters (may be one pass old) ----
void ENGINE_UserTerminate();
uint16_t ENGINE_TaskState();
uint16_t ENGINE_TaskListState();
const char* ENGINE_TaskDescriptionStr();
const char* ENGINE_TaskListDescriptionStr();
const char* ENGINE_TaskTerminatorDescriptionStr();
uint16_t ENGINE_TaskContext();
uint64_t ENGINE_TaskCycleMS();
uint64_t ENGINE_TaskTotalMS();
uint64_t ENGINE_TaskListTotalMS();
uint16_t ENGINE_TaskListIndex();
uint64_t ENGINE_GetTaskStartCount(uint16_t wFirst, uint16_t wLast);
uint16_t ENGINE_SetUserTargetPSI(uint16_t wTarget);
uint16_t ENGINE_GetUserTargetPSI();
uint16_t ENGINE_EngineState();
uint16_t ENGINE_UserTermPending();
// The loaded task (nullptr when none) and list.
const ENG_TASK* ENGINE_LoadedTask();
const ENG_TASKLIST* ENGINE_LoadedTaskList();
// Status of the latest pressure read by a terminator that did not report good (0 when all
// the reads of the last pass were good). Terminators themselves act on the value only.
uint16_t ENGINE_TerminatorReadStatus();

// Start records of the current start sequence, copied under the engine lock into a new array.
size_t ENGINE_CopyTaskStartRecords(std::unique_ptr<ENG_STARTRECORD[]>* pDest);
// Terminator snapshot and the maintain-flow interval record.
ENG_TASKLOG ENGINE_GetTaskLog();
uint16_t ENGINE_GetMFCalcIntervalCount();
// Copies all 30 entries; returns the count.
uint16_t ENGINE_GetMFCalcIntervals(uint64_t (&out)[ENG_MF_INTERVALS]);

// Description text of a task (bounded; a long text ends at a whole line with "...(truncated)").
size_t ENGINE_BuildTaskInfoString(int idx, const ENG_TASK* pTask, char* pBuf, size_t bufLen);
// Service command 11 (the text after "11,").
void ENGINE_SvcCmd(SvcClient& client, const char* args);

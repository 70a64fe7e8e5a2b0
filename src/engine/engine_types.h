// Records of the task engine: tasks, terminators, task lists, start records and the
// enumerations with their display texts. All tasks and lists are program constants.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Enumerations ----
enum ENG_TASKSTATE : uint16_t {
  ENG_TASKSTATE_IDLE = 0,
  ENG_TASKSTATE_PENDING = 1,
  ENG_TASKSTATE_ACTIVE = 2,
  ENG_TASKSTATE_SUCCESS = 3,
  ENG_TASKSTATE_FAIL = 4,
  ENG_TASKSTATE_REPROC = 5,
};

enum ENG_TASKSTATUS : uint16_t {
  ENG_TASKSTATUS_GOOD = 0,
  ENG_TASKSTATUS_INACTIVE = 1,
  ENG_TASKSTATUS_PARAM = 2,
  ENG_TASKSTATUS_INVALID = 3,
  ENG_TASKSTATUS_BUSY = 4,
  ENG_TASKSTATUS_OPFAIL = 5,
  ENG_TASKSTATUS_MUTEXFAIL = 6,
};

enum ENG_OPTYPE : uint16_t {
  ENG_OPTYPE_NONE = 0,
  ENG_OPTYPE_MONITOR = 1,
  ENG_OPTYPE_VALVEOPEN = 2,
  ENG_OPTYPE_VALVECLOSE = 3,
  ENG_OPTYPE_VALVESET = 4,
  ENG_OPTYPE_VALVEPULSE = 5,
  ENG_OPTYPE_CHARGE = 6,
  ENG_OPTYPE_VENT = 7,
};

enum ENG_TERMTYPE : uint16_t {
  ENG_TERMTYPE_NONE = 0,
  ENG_TERMTYPE_USER = 1,
  ENG_TERMTYPE_TIMEOUT = 2,
  ENG_TERMTYPE_LOWPSI = 3,
  ENG_TERMTYPE_HIPSI = 4,
  ENG_TERMTYPE_LOWPSIRELATIVE = 5,
  ENG_TERMTYPE_HIPSIRELATIVE = 6,
  ENG_TERMTYPE_LOWFLOW = 7,
  ENG_TERMTYPE_HIFLOW = 8,
  ENG_TERMTYPE_HIPSITARGET = 9,
  ENG_TERMTYPE_LOWPSITARGET = 10,
};

enum ENG_TERMOP : uint16_t {
  ENG_TERMOP_TERMINATE = 0,
  ENG_TERMOP_REPROCESS = 1,
  ENG_TERMOP_NEXTTASK = 2,
  ENG_TERMOP_PREVTASK = 3,
  ENG_TERMOP_JUMPTASK = 4,
  ENG_TERMOP_POPTASK = 5,
};

enum ENG_TERMCTRL : uint16_t {
  ENG_TERMCTRL_NOACTION = 0,
  ENG_TERMCTRL_CLOSEALL = 1,
  ENG_TERMCTRL_CLOSECHARGE = 2,
  ENG_TERMCTRL_VENTSYSTEM = 3,
  ENG_TERMCTRL_CLOSEP1 = 4,
  ENG_TERMCTRL_CLOSEP2 = 5,
  ENG_TERMCTRL_CLOSEE8 = 6,
  ENG_TERMCTRL_CLOSEB3 = 7,
  ENG_TERMCTRL_CLOSEMAIN = 8,
};

// ---- Valve sets used by the engine and the library ----
inline constexpr uint64_t ENG_MAIN_VALVES = 0x3F7F;
inline constexpr uint64_t ENG_CHARGE_VALVES = 0x1725;
inline constexpr uint64_t ENG_VENT_VALVES = 0x285A;
inline constexpr uint64_t ENG_ALL_VALVES = 0x3FFFFF;
// Valves a list start may move.
inline constexpr uint64_t ENG_LIST_VALVE_MASK = 0x7FFF;

// Target value in a threshold or list target that stands for the user target.
inline constexpr uint16_t ENG_USER_TARGET = 65535;
inline constexpr uint16_t ENG_USER_TARGET_MAX = 10000;

// OpParam bits.
inline constexpr uint16_t ENG_OPPARAM_DEFAULT = 0x000F;
inline constexpr uint16_t ENG_OPPARAM_KEEP_TOTAL = 0x0080;

inline constexpr size_t ENG_MAX_OPS = 6;
inline constexpr size_t ENG_MAX_TERMS = 24;
inline constexpr size_t ENG_MAX_LIST_TASKS = 32;
inline constexpr size_t ENG_STACK_DEPTH = 128;
inline constexpr size_t ENG_MAX_START_RECORDS = 1000;
inline constexpr size_t ENG_MF_INTERVALS = 30;

// ---- Records ----
struct ENG_TASK;

struct ENG_TASKOP {
  uint16_t wType = ENG_OPTYPE_NONE;
  uint64_t dwParam = 0;  // pulse width, microseconds
  uint64_t dwItems = 0;  // valve set
};

struct ENG_TERMINATOR {
  const char* pszDescr = nullptr;
  uint16_t wType = ENG_TERMTYPE_NONE;
  uint16_t wResult = ENG_TASKSTATE_IDLE;
  uint64_t dwItems = 0;  // channel set of the pressure kinds
  int64_t lValue = 0;
  uint64_t dwHoldoffMS = 0;
  uint16_t wCtrl = ENG_TERMCTRL_NOACTION;
  uint16_t wOp = ENG_TERMOP_TERMINATE;
  uint16_t wOpParam = 0;
  const ENG_TASK* pJumpTask = nullptr;
};

struct ENG_TASK {
  uint8_t bDefined = 0;
  uint16_t wContext = 0;
  uint16_t wKind = 0;
  const char* pszDescr = nullptr;
  ENG_TASKOP sOps[ENG_MAX_OPS] = {};
  ENG_TERMINATOR sTerms[ENG_MAX_TERMS] = {};
};

struct ENG_TASKLIST {
  const char* pszDescr = nullptr;
  uint16_t wTargetPSI = 0;
  const ENG_TASK* pTasks[ENG_MAX_LIST_TASKS] = {};
};

// Pressure snapshot taken at each restart of the loaded task.
struct ENG_STARTRECORD {
  uint64_t dwTimeMS = 0;   // wall clock, ms since the epoch
  uint64_t dwTotalMS = 0;  // task total time right after the restart
  uint64_t dwCycleMS = 0;  // task cycle time right after the restart
  char szDescr[50] = {};
  uint16_t wBC = 0;
  uint16_t wBP = 0;
  uint16_t wAUX = 0;
  uint16_t wEM = 0;
  uint16_t wBCdwn = 0;
};

// Snapshot taken whenever a terminator fires, before its follow-up.
struct ENG_TASKLOG {
  const char* pszTaskDescr = nullptr;
  const char* pszTermDescr = nullptr;
  const char* pszListDescr = nullptr;
  int64_t lListMS = 0;
  int64_t lTaskTotalMS = 0;
};

// ---- Display texts ("<unk>" outside each table) ----
const char* ENGINE_TaskStateText(uint16_t state);
const char* ENGINE_TaskStatusText(uint16_t status);
const char* ENGINE_OpTypeText(uint16_t type);
const char* ENGINE_TermTypeText(uint16_t type);
const char* ENGINE_TermOpText(uint16_t op);
const char* ENGINE_TermCtrlText(uint16_t ctrl);

/*
 * Connects names in button presses to handlers, and keeps the screen history and the periodic
 * procedures those handlers rely on. UIFunction_Find looks a name up in the fixed row table and
 * calls the handler held in the parallel array sRowFn, which this module's own bindings enter
 * before outside ones. The screen stack stores names under a lock and turns them into records only
 * on request. The timer slots carry no lock: UITIMER_DoCalls runs due procedures, which may
 * register or unregister slots while it walks them.
 */
#include "ui/uifunc.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/util.h"
#include "ui/notavail.h"

namespace {

// One table row. pszHandler is descriptive text handed out by UIFunction_RowInfo; the function
// actually called stands in sRowFn at the same index.
struct RowDef {
  const char* pszName;
  const char* pszHandler;
  bool bNoList;
};

constexpr RowDef kRows[] = {
#include "ui/uifunc_rows.inc"
};
// sRowFn and the loops below are sized by UIFUNCTION_ROWS, so adding or removing a row means
// changing that constant too.
static_assert(sizeof(kRows) / sizeof(kRows[0]) == UIFUNCTION_ROWS);

// Parallel to kRows; nullptr marks a row without handler.
std::atomic<UIFunction> sRowFn[UIFUNCTION_ROWS];
std::once_flag sCoreOnce;

// Rows this module serves itself.
const UIFunctionBinding kCoreBindings[] = {
    {"fnSaveDiagDumpSetup", UICTRL_SaveDiagDumpSetup},
    {"fnGenTimerQuit", UITIMER_DoQuit},
    {"fnWPT", UICTRL_WPT},
    {"fnResultsPage", UICTRL_ResultsPage},
    {"fnLiteResultsPage", UICTRL_LiteResultsPage},
    {"fnDownloadResults", UICTRL_DownloadResults},
    {"fnEraseResults", UICTRL_EraseResults},
    {"fnApplicationUpdate", UICTRL_ApplicationUpdate},
    {"fnDTestStart", UICTRL_DTestStart},
};

// Gives each binding the first free row of its name. For a name in rows 3 and 9, the first binding
// takes 3, the second 9, and a third is left out of the count without a message, because the name
// is known.
size_t BindLocked(const UIFunctionBinding* b, size_t n) {
  size_t bound = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!b[i].pszName || !b[i].pfnFunction) continue;
    bool known = false, done = false;
    for (size_t r = 0; r < UIFUNCTION_ROWS && !done; ++r) {
      if (std::strcmp(kRows[r].pszName, b[i].pszName) != 0) continue;
      known = true;
      UIFunction expected = nullptr;
      // Succeeds only while the row is still empty, so an existing handler is never overwritten
      // and two callers cannot both claim one row.
      if (sRowFn[r].compare_exchange_strong(expected, b[i].pfnFunction)) {
        ++bound;
        done = true;
      }
    }
    if (!known) std::printf("UIFunction_Bind: '%s' is no row of the UI function table.\n", b[i].pszName);
  }
  return bound;
}

// Called at the start of the functions that read or change bindings, so the core handlers claim
// their rows before bindings from other modules, whichever call comes first.
void BindCore() {
  std::call_once(sCoreOnce, [] { BindLocked(kCoreBindings, sizeof(kCoreBindings) / sizeof(kCoreBindings[0])); });
}

}  // namespace

size_t UIFunction_Bind(const UIFunctionBinding* bindings, size_t count) {
  BindCore();
  if (!bindings) return 0;
  return BindLocked(bindings, count);
}

const UIScreen* UIFunction_Find(JSONControls* parsed, const char* name, DPARM** listOut) {
  BindCore();
  if (listOut) *listOut = nullptr;
  if (!name) return nullptr;
  for (size_t r = 0; r < UIFUNCTION_ROWS; ++r) {
    if (std::strcmp(kRows[r].pszName, name) != 0) continue;
    // Set before the handler runs and also for a row without handler. It points at the shared list
    // itself, so whatever a handler puts there is seen by the caller.
    if (listOut) *listOut = kRows[r].bNoList ? nullptr : &sSharedDynParmList;
    UIFunction fn = sRowFn[r].load();
    return fn ? fn(parsed) : nullptr;  // the first row of a name wins, bound or not
  }
  return nullptr;
}

size_t UIFunction_RowCount() { return UIFUNCTION_ROWS; }

bool UIFunction_RowInfo(size_t row, UIFunctionRowInfo* out) {
  BindCore();
  if (row >= UIFUNCTION_ROWS || !out) return false;
  *out = {kRows[row].pszName, kRows[row].pszHandler, kRows[row].bNoList, sRowFn[row].load() != nullptr};
  return true;
}

bool UIFunction_IsRow(const char* name) {
  if (!name) return false;
  for (const RowDef& r : kRows)
    if (std::strcmp(r.pszName, name) == 0) return true;
  return false;
}

bool UIFunction_IsBound(const char* name) {
  BindCore();
  if (!name) return false;
  for (size_t r = 0; r < UIFUNCTION_ROWS; ++r)
    if (std::strcmp(kRows[r].pszName, name) == 0) return sRowFn[r].load() != nullptr;
  return false;
}

void UIFunction_ResetBindingsForTest() {
  BindCore();
  for (size_t r = 0; r < UIFUNCTION_ROWS; ++r) {
    UIFunction fn = sRowFn[r].load();
    bool core = false;
    // Core rows are recognised by their function pointer. They have to survive the reset, because
    // the once flag keeps BindCore from binding them a second time.
    for (const auto& c : kCoreBindings) core = core || c.pfnFunction == fn;
    if (!core) sRowFn[r].store(nullptr);
  }
}

// ---- Screen stack ----

namespace {
constexpr size_t kStackName = 32;
std::mutex sStackLock;  // the service report reads the stack from the CCP thread
char ccScreenStack[UISCREEN_STACK_SLOTS][kStackName];
// Number of used slots; the top entry is at iStackDepth - 1.
int iStackDepth = 0;

void CopyName(char* dst, const char* src) { UTIL_CopyText(dst, kStackName, src); }
}  // namespace

void UISCREEN_InitStack() {
  std::lock_guard guard(sStackLock);
  iStackDepth = 0;
  std::memset(ccScreenStack, 0, sizeof(ccScreenStack));
}

int UISCREEN_PushScreen(const char* name) {
  if (!name) return -1;
  char cut[kStackName];
  // Cut to the stored length before comparing, so a longer name still matches its own earlier
  // entry.
  CopyName(cut, name);
  std::lock_guard guard(sStackLock);
  // Checked before the full-stack test, so repeating the top name on a full stack returns 512 and
  // not -1.
  if (iStackDepth > 0 && std::strcmp(ccScreenStack[iStackDepth - 1], cut) == 0) return iStackDepth;
  if (iStackDepth >= UISCREEN_STACK_SLOTS) return -1;
  std::memcpy(ccScreenStack[iStackDepth++], cut, kStackName);
  return iStackDepth;
}

// Drops the top entry and reports the one below it, which is the screen to go back to. With A, B,
// C on the stack it removes C, writes B and returns 2. The last entry is never removed: with only
// A left, each call writes A and returns 1. An empty stack writes "<empty>" and returns 0.
int UISCREEN_PopScreen(char* nameOut) {
  if (!nameOut) return -1;
  std::lock_guard guard(sStackLock);
  if (iStackDepth == 0) {
    CopyName(nameOut, "<empty>");
    return 0;
  }
  if (iStackDepth > 1) --iStackDepth;
  CopyName(nameOut, ccScreenStack[iStackDepth - 1]);
  return iStackDepth;
}

const UIScreen* UISCREEN_PopScreenHandle() {
  char name[kStackName];
  if (UISCREEN_PopScreen(name) <= 0) return nullptr;
  // Searches registered screens only, so a name pushed for an unregistered record gives nullptr
  // although the stack has already been popped.
  return UIScreen_Find(name);
}

// Positions count from 1 at the bottom. A valid position above the current depth returns -1 with
// "<empty>"; a position outside 1 to 512, such as 0, means the top entry and returns the depth.
int UISCREEN_PeekScreen(char* nameOut, int position) {
  std::lock_guard guard(sStackLock);
  if (position >= 1 && position <= UISCREEN_STACK_SLOTS) {
    if (position > iStackDepth) {
      if (nameOut) CopyName(nameOut, "<empty>");
      return -1;
    }
    if (nameOut) CopyName(nameOut, ccScreenStack[position - 1]);
    return position;
  }
  if (nameOut) CopyName(nameOut, iStackDepth ? ccScreenStack[iStackDepth - 1] : "<empty>");
  return iStackDepth;
}

const UIScreen* UISCREEN_PeekScreenHandle(int position) {
  char name[kStackName];
  int r = UISCREEN_PeekScreen(name, position);
  if (r <= 0) return nullptr;
  return UIScreen_Find(name);
}

// Searches from the bottom and returns an index counted from 0, so add 1 before passing it to
// UISCREEN_PeekScreen.
int UISCREEN_FindStackEntry(const char* name) {
  if (!name) return -1;
  char cut[kStackName];
  CopyName(cut, name);
  std::lock_guard guard(sStackLock);
  for (int i = 0; i < iStackDepth; ++i)
    if (std::strcmp(ccScreenStack[i], cut) == 0) return i;
  return -1;
}

int UISCREEN_Depth() {
  std::lock_guard guard(sStackLock);
  return iStackDepth;
}

// ---- UI timers ----

namespace {

// One timer slot, free when pfnProc is nullptr. wAccumulated decides when a call is due and keeps
// the remainder between calls; wSinceLast is the time reported to the procedure and restarts at 0
// after each call.
struct TimerEntry {
  uint16_t wPeriod = 0;
  uint16_t wAccumulated = 0;
  uint16_t wSinceLast = 0;
  char szName[16] = {};
  uint64_t qwUser = 0;
  UITimerProc pfnProc = nullptr;
  uint64_t qwRegistration = 0;  // changes with every registration of the slot
  uint64_t qwTickRegistered = 0;
};

TimerEntry sTimerEntries[UITIMER_SLOTS];
// Shared by registrations and ticks. UITIMER_Init leaves it alone, so a number handed out before a
// reset does not come back after it.
uint64_t sRegistrationSerial = 0;
uint64_t sTickSerial = 0;  // number of the tick in progress (0 outside a tick)
UIFunction ZANTH_TimerQuit_Fn = nullptr;
bool bClearTimerQuitFunctionOnCall = false;

}  // namespace

void UITIMER_Init() {
  for (auto& e : sTimerEntries) e = TimerEntry{};
  ZANTH_TimerQuit_Fn = nullptr;
  bClearTimerQuitFunctionOnCall = false;
}

// Takes the lowest free slot and returns its index, or -1 without a procedure or a free slot. A
// period of 0 occupies a slot, but UITIMER_DoCalls never calls it.
int UITIMER_Register(const char* name, uint16_t periodMs, UITimerProc procedure, uint64_t userValue) {
  if (!procedure) return -1;
  for (int i = 0; i < UITIMER_SLOTS; ++i) {
    TimerEntry& e = sTimerEntries[i];
    if (e.pfnProc) continue;
    e = TimerEntry{};
    UTIL_CopyText(e.szName, sizeof(e.szName), name ? name : "");
    e.wPeriod = periodMs;
    e.qwUser = userValue;
    e.pfnProc = procedure;
    e.qwRegistration = ++sRegistrationSerial;
    // Outside a tick this stores 0, which matches no tick number, so such an entry starts counting
    // at the next tick.
    e.qwTickRegistered = sTickSerial;
    return i;
  }
  return -1;
}

// An index within range decides alone and the name is ignored; pass one outside it, such as -1, to
// search by name. Only the first match is removed.
int UITIMER_Unregister(int index, const char* name) {
  if (index >= 0 && index < UITIMER_SLOTS) {
    if (!sTimerEntries[index].pfnProc) return -1;
    sTimerEntries[index] = TimerEntry{};
    return index;
  }
  if (!name) return -1;
  for (int i = 0; i < UITIMER_SLOTS; ++i) {
    // Stored names hold at most 15 characters, so comparing just those lets a longer name find its
    // shortened entry.
    if (sTimerEntries[i].pfnProc && std::strncmp(sTimerEntries[i].szName, name, 15) == 0) {
      sTimerEntries[i] = TimerEntry{};
      return i;
    }
  }
  return -1;
}

// Advances every counting slot and calls a due procedure at most once per tick. Only the first
// screen returned is passed on, but the remaining procedures still run.
const UIScreen* UITIMER_DoCalls(uint16_t elapsedMs) {
  const UIScreen* first = nullptr;
  uint64_t tick = ++sRegistrationSerial;  // serials only grow, so a tick number never repeats
  sTickSerial = tick;
  for (int i = 0; i < UITIMER_SLOTS; ++i) {
    TimerEntry& e = sTimerEntries[i];
    // A procedure registered during this tick starts counting with the next one.
    if (!e.pfnProc || e.wPeriod == 0 || e.qwTickRegistered == tick) continue;
    e.wAccumulated = static_cast<uint16_t>(e.wAccumulated + elapsedMs);
    e.wSinceLast = static_cast<uint16_t>(e.wSinceLast + elapsedMs);
    if (e.wAccumulated < e.wPeriod) continue;
    // The procedure may free its own slot, and a new registration may then take it. Comparing the
    // number afterwards keeps the newcomer's counters from being changed.
    uint64_t registration = e.qwRegistration;
    const UIScreen* s = e.pfnProc(i, e.wSinceLast, e.qwUser);
    if (s && !first) first = s;
    if (e.pfnProc && e.qwRegistration == registration) {
      e.wSinceLast = 0;
      // Keeps the remainder so that calls do not drift. With a period of 100 and ticks of 30, the
      // fourth tick reaches 120, calls and leaves 20; the next call comes three ticks later at 110
      // and reports 90 elapsed.
      e.wAccumulated = static_cast<uint16_t>(e.wAccumulated - e.wPeriod);
    }
  }
  sTickSerial = 0;
  return first;
}

int UITIMER_RegisterQuitFunction(UIFunction function, bool clearOnCall) {
  ZANTH_TimerQuit_Fn = function;
  bClearTimerQuitFunctionOnCall = clearOnCall;
  return 1;
}

void UITIMER_UnRegisterQuitFunction() {
  ZANTH_TimerQuit_Fn = nullptr;
  bClearTimerQuitFunctionOnCall = false;
}

const UIScreen* UITIMER_DoQuit(JSONControls* parsed) {
  // Copied and cleared before the call, so a quit function may register its successor without
  // having it wiped when it returns.
  UIFunction fn = ZANTH_TimerQuit_Fn;
  if (bClearTimerQuitFunctionOnCall) UITIMER_UnRegisterQuitFunction();
  return fn ? fn(parsed) : nullptr;
}

bool UITIMER_FunctionInfo(int index, char* nameOut, size_t nameSize, uint16_t* periodOut, uint16_t* accumulatedOut,
                          uint16_t* sinceOut) {
  if (index < 0 || index >= UITIMER_SLOTS) return false;
  // A free slot still fills the outputs with its cleared values; only the return value tells
  // whether a procedure is registered.
  const TimerEntry& e = sTimerEntries[index];
  if (nameOut && nameSize >= 2) UTIL_CopyText(nameOut, nameSize - 1, e.szName);
  if (periodOut) *periodOut = e.wPeriod;
  if (accumulatedOut) *accumulatedOut = e.wAccumulated;
  if (sinceOut) *sinceOut = e.wSinceLast;
  return e.pfnProc != nullptr;
}

int UITIMER_ActiveCount() {
  int n = 0;
  for (const auto& e : sTimerEntries) n += e.pfnProc ? 1 : 0;
  return n;
}

// ---- Common helpers ----

// Valve names come from the hardware library's table (pPLDValveNamesNoPadding).

const char* const strValveStateName[UICTRL_VALVE_COUNT] = {
    "P1State",    "P2State",    "FState",     "CBPState",   "B1State",  "B2State",  "B3State", "BCCState",
    "E2State",    "E3State",    "E5State",    "E7State",    "E9State",  "BCEState", "4PState", "PIL16State",
    "PIL17State", "PIL18State", "PIL19State", "PIL20State", "SP1State", "SP2State"};

namespace {
std::atomic<uint64_t (*)()> sValveStates{nullptr};
std::atomic<uint16_t (*)(uint16_t, uint32_t, uint32_t)> sDiagDumpSetMode{nullptr};
}  // namespace

// Replaces both hooks at once: a member left at nullptr removes the hook installed before.
void UICTRL_SetHooks(const UICTRL_Hooks& hooks) {
  sValveStates.store(hooks.pfnValveStates);
  sDiagDumpSetMode.store(hooks.pfnDiagDumpSetMode);
}

// The position in the name table is also the valve's bit number. Check for UICTRL_VALVE_UNKNOWN
// before shifting by the result.
uint16_t UICTRL_ValveNameToPLDIdx(const char* name) {
  if (!name) return UICTRL_VALVE_UNKNOWN;
  for (uint16_t i = 0; i < UICTRL_VALVE_COUNT; ++i)
    if (std::strcmp(pPLDValveNamesNoPadding[i], name) == 0) return i;
  return UICTRL_VALVE_UNKNOWN;
}

uint64_t UICTRL_BuildValveBitsFromCheckBoxes(const JSONControls* parsed) {
  if (!parsed) return 0;
  uint64_t bits = 0;
  // Limits the reported count to the size of the array, so the loop stays inside sCheckBoxes.
  int n = parsed->wNumCheckBoxes > JSONPARSE_MAX_CHECKBOXES ? JSONPARSE_MAX_CHECKBOXES : parsed->wNumCheckBoxes;
  for (int i = 0; i < n; ++i) {
    const JSONParse_Button& box = parsed->sCheckBoxes[i];
    uint16_t idx = UICTRL_ValveNameToPLDIdx(box.szText);
    // Selected boxes with indexes 0 and 3 give 1 | 8 = 9; boxes whose text is no valve name are
    // ignored.
    if (idx != UICTRL_VALVE_UNKNOWN && box.dwSelected) bits |= uint64_t{1} << idx;
  }
  return bits;
}

void UICTRL_UpdateValveStateParams(APARM* list) {
  auto statesFn = sValveStates.load();
  uint64_t open = statesFn ? statesFn() : 0;
  std::string openList;
  for (int i = 0; i < UICTRL_VALVE_COUNT; ++i) {
    if (!(open & (uint64_t{1} << i))) continue;
    std::string next = std::string(pPLDValveNamesNoPadding[i]) + " ";
    // Stops at the first name that would not fit, keeping one byte for the terminator, so the list
    // ends on a whole name.
    if (openList.size() + next.size() > APARM_VALUE_SIZE - 1) break;
    openList += next;
  }
  // Created on the first call for this list, updated afterwards.
  if (APARM_FindEntry(list, "OpenValveList", nullptr) < 0) {
    std::printf("UICTRL_UpdateValveStateParams initial call (valve list '%s'.\n", openList.c_str());
    APARM_CreateString(list, "OpenValveList", openList.c_str());
    for (int i = 0; i < UICTRL_VALVE_COUNT; ++i) {
      bool isOpen = open & (uint64_t{1} << i);
      APARM_CreateBool(list, pPLDValveNamesNoPadding[i], isOpen);
      // Paired by position, as the report has always shown them.
      APARM_CreateString(list, strValveStateName[i], isOpen ? "Open" : "Closed");
    }
    std::printf("UICTRL_UpdateValveStateParams initial done.\n");
    return;
  }
  APARM_SetParam_String(list, "OpenValveList", openList.c_str(), 0);
  for (int i = 0; i < UICTRL_VALVE_COUNT; ++i) {
    bool isOpen = open & (uint64_t{1} << i);
    APARM_SetParam_Bool(list, pPLDValveNamesNoPadding[i], isOpen);
    APARM_SetParam_String(list, strValveStateName[i], isOpen ? "Open" : "Closed", 0);
  }
}

// Without a radio button the mode stays unchanged, as the hook is not called. A text matching none
// of the choices does call it, with mode, rate and time all 0.
const UIScreen* UICTRL_SaveDiagDumpSetup(JSONControls* parsed) {
  if (!parsed || !parsed->bRadioBtn) {
    std::printf("Diag Dump setup, radio button not returned!\n");
    return UIScreen_Find("scrDiagnostics");
  }
  const char* text = parsed->sRadioBtn.szText;
  uint16_t mode = 0;
  uint32_t rate = 0, noChange = 0;
  // The match is exact, including the differing capitals in "Fixed-rate" and "Fixed-Rate", so
  // these texts must change together with the buttons. A rate of 100 ms gives 10 Hz.
  if (std::strcmp(text, "Fixed-rate 10Hz") == 0) {
    mode = 1, rate = 100, noChange = 10000;
  } else if (std::strcmp(text, "Fixed-Rate 1Hz") == 0) {
    mode = 1, rate = 1000, noChange = 10000;
  } else if (std::strcmp(text, "Variable-Rate") == 0) {
    mode = 2, rate = 20, noChange = 10000;
  }
  if (auto fn = sDiagDumpSetMode.load()) fn(mode, rate, noChange);
  return UIScreen_Find("scrDiagnostics");
}

const UIScreen* UICTRL_ApplicationUpdate(JSONControls*) { return UIScreen_Find("scr001MainMenu"); }
// Nothing on this unit reports a WPT status.
const UIScreen* UICTRL_WPT(JSONControls*) { return UICTRL_NotAvailable("function", "fnWPT", "WPT_STATUS", nullptr); }
namespace {
// Indexed 0 to 3 in the order of kNames; UICTRL_SetResultsFunctions and the four entries below
// must keep that order.
std::atomic<UIFunction> sResultsFns[4];
const UIScreen* CallResults(int i, JSONControls* parsed) {
  const UIFunction fn = sResultsFns[i].load();
  static const char* const kNames[4][2] = {{"fnResultsPage", "Launch Results Page ..."},
                                            {"fnLiteResultsPage", "Launch Lite Results Page ..."},
                                            {"fnDownloadResults", "Download Results"},
                                            {"fnEraseResults", "Erase Results"}};
  // Until a function is installed, the press is answered with the not-available pop-up showing the
  // button's text.
  return fn ? fn(parsed) : UICTRL_NotAvailable("function", kNames[i][0], kNames[i][1], nullptr);
}
}  // namespace
// A member passed as nullptr brings the pop-up back for that entry.
void UICTRL_SetResultsFunctions(const UICTRL_ResultsFunctions& fns) {
  sResultsFns[0].store(fns.pfnResultsPage);
  sResultsFns[1].store(fns.pfnLiteResultsPage);
  sResultsFns[2].store(fns.pfnDownloadResults);
  sResultsFns[3].store(fns.pfnEraseResults);
}
const UIScreen* UICTRL_ResultsPage(JSONControls* parsed) { return CallResults(0, parsed); }
const UIScreen* UICTRL_LiteResultsPage(JSONControls* parsed) { return CallResults(1, parsed); }
const UIScreen* UICTRL_DownloadResults(JSONControls* parsed) { return CallResults(2, parsed); }
const UIScreen* UICTRL_EraseResults(JSONControls* parsed) { return CallResults(3, parsed); }
// UIFunction_Find returns nullptr here as it does for a row without handler; UIFunction_IsBound
// tells the two apart.
const UIScreen* UICTRL_DTestStart(JSONControls*) { return nullptr; }

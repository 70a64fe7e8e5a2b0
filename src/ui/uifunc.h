// The machinery every operator procedure runs on: the UI function table, the screen stack,
// the UI timer procedures and the quit function, plus common UI helpers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hw/hw_records.h"
#include "ui/aparm.h"
#include "ui/json_parse.h"
#include "ui/screens.h"

// ---- UI functions ----
using UIFunction = const UIScreen* (*)(JSONControls* parsed);

struct UIFunctionBinding {
  const char* pszName;
  UIFunction pfnFunction;
};

// Gives handlers to table rows: each binding takes the first row of its name that has no handler
// yet (so a name standing in two rows is bound twice, in row order). Returns how many were
// bound; a name that is no row of the table is printed and skipped. Call before MQTTUI starts.
size_t UIFunction_Bind(const UIFunctionBinding* bindings, size_t count);
// The function of the first row with that name, called with parsed; its result, or nullptr for
// no such row, a row without handler yet, or a function that returned no screen. listOut gets
// the row's dynamic list (the shared one, or nullptr for rows rendered without a list).
const UIScreen* UIFunction_Find(JSONControls* parsed, const char* name, DPARM** listOut);

inline constexpr size_t UIFUNCTION_ROWS = 338;
struct UIFunctionRowInfo {
  const char* pszName;
  const char* pszHandler;  // the handler's name as the families write it
  bool bNoList;
  bool bBound;
};
size_t UIFunction_RowCount();
bool UIFunction_RowInfo(size_t row, UIFunctionRowInfo* out);
// True when some row has the name (bound or not).
bool UIFunction_IsRow(const char* name);
// True when the first row of that name has a handler (a press on it is answered by its family,
// even when the function itself returns no screen).
bool UIFunction_IsBound(const char* name);
// Test support: forgets every binding except the core rows of this module.
void UIFunction_ResetBindingsForTest();

// ---- Screen stack ----
inline constexpr int UISCREEN_STACK_SLOTS = 512;
void UISCREEN_InitStack();
// The new depth; -1 for no name or a full stack. A name equal to the top entry is not pushed
// again (republished screens would fill the stack); the depth is returned unchanged.
int UISCREEN_PushScreen(const char* name);
// nameOut holds 32 bytes.
int UISCREEN_PopScreen(char* nameOut);
const UIScreen* UISCREEN_PopScreenHandle();
int UISCREEN_PeekScreen(char* nameOut, int position);
const UIScreen* UISCREEN_PeekScreenHandle(int position);
int UISCREEN_FindStackEntry(const char* name);
int UISCREEN_Depth();

// ---- UI timers ----
inline constexpr int UITIMER_SLOTS = 16;
using UITimerProc = const UIScreen* (*)(int slot, uint16_t sinceLastMs, uint64_t userValue);
void UITIMER_Init();
int UITIMER_Register(const char* name, uint16_t periodMs, UITimerProc procedure, uint64_t userValue);
int UITIMER_Unregister(int index, const char* name);
const UIScreen* UITIMER_DoCalls(uint16_t elapsedMs);
int UITIMER_RegisterQuitFunction(UIFunction function, bool clearOnCall);
void UITIMER_UnRegisterQuitFunction();
const UIScreen* UITIMER_DoQuit(JSONControls* parsed);
bool UITIMER_FunctionInfo(int index, char* nameOut, size_t nameSize, uint16_t* periodOut, uint16_t* accumulatedOut,
                          uint16_t* sinceOut);
// Number of slots holding a procedure (a guided procedure is still running when above 0).
int UITIMER_ActiveCount();

// ---- Common helpers ----
inline constexpr uint16_t UICTRL_VALVE_UNKNOWN = 0xF003;
inline constexpr int UICTRL_VALVE_COUNT = 22;
extern const char* const strValveStateName[UICTRL_VALVE_COUNT];
uint16_t UICTRL_ValveNameToPLDIdx(const char* name);
uint64_t UICTRL_BuildValveBitsFromCheckBoxes(const JSONControls* parsed);
void UICTRL_UpdateValveStateParams(APARM* list);

// Hardware-side hooks, installed by the supervisor once those modules exist. Without them the
// helpers see all valves closed and the dump mode change goes nowhere.
struct UICTRL_Hooks {
  uint64_t (*pfnValveStates)() = nullptr;  // bit n set = valve with PLD index n open
  uint16_t (*pfnDiagDumpSetMode)(uint16_t mode, uint32_t rateMs, uint32_t noChangeMs) = nullptr;
};
void UICTRL_SetHooks(const UICTRL_Hooks& hooks);

const UIScreen* UICTRL_SaveDiagDumpSetup(JSONControls* parsed);
const UIScreen* UICTRL_ApplicationUpdate(JSONControls* parsed);
const UIScreen* UICTRL_WPT(JSONControls* parsed);
const UIScreen* UICTRL_ResultsPage(JSONControls* parsed);
const UIScreen* UICTRL_LiteResultsPage(JSONControls* parsed);
const UIScreen* UICTRL_DownloadResults(JSONControls* parsed);
const UIScreen* UICTRL_EraseResults(JSONControls* parsed);
const UIScreen* UICTRL_DTestStart(JSONControls* parsed);
// The results entries above return no screen until the results store gives them its own.
struct UICTRL_ResultsFunctions {
  UIFunction pfnResultsPage, pfnLiteResultsPage, pfnDownloadResults, pfnEraseResults;
};
void UICTRL_SetResultsFunctions(const UICTRL_ResultsFunctions& fns);

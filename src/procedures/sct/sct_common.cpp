/*
 * Runs the test steps as timed state machines on one shared control block, sSCTCB, which holds the
 * state, two timers, the UI timer slot and the mark that the engine is in use. A step normally
 * calls SCT4P_ResetTest to end the work before it, sets its valves and calls SCT_BeginStep; its
 * procedure then runs until it hands over to another step or fails. As there is only one block,
 * one step can run at a time. Car parameters, operator answers, the passed-step mask and a charge
 * sequence driven by descriptors build on the same block and parameter list.
 */
#include <algorithm>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <thread>

#include "common/timers.h"
#include "common/util.h"
#include "engine/engine.h"
#include "oplog/oplog.h"
#include "procedures/proc_io.h"
#include "procedures/sct/sct.h"
#include "procedures/vs/vs.h"
#include "ui/render.h"
#include "ui/uifunc.h"

SCTCB sSCTCB;
// This flag, cVentForRepFlag, cDiscProcBCLkgeFlag and cPistTrvlVerFlag are cleared by SCT_Init but
// not by SCT_ClearContinuationFlags, so they survive a quit.
uint8_t cCycSlackAdjFlag = 0;
uint8_t cVentForRepFlag = 0;
uint8_t cDiscProcBCLkgeFlag = 0;
uint8_t cSysChrgSysLkgFlag = 0;
uint8_t cManRelFnSysChrg80Flag = 0;
uint8_t cAppSenTestFlag = 0;
uint8_t cAAVTestFlag = 0;
uint8_t cSrvStabSysChrgFlag = 0;
uint8_t cRetSysChrgFlag = 0;
uint8_t cSysChrgEmergTestFlag = 0;
uint8_t cAAVTnBPReductFlag = 0;
uint8_t cAAVTestVerBPFlag = 0;
uint8_t cPistTrvlVerFlag = 0;
uint16_t wManRelBP = 0;
// BP in hundredths of a psi at the start of the application sensitivity reduction; the drop is
// measured against it.
uint16_t wAppSenBP = 0;
uint16_t wChargeType = 0;
uint16_t wSoftConnType = 0;

namespace {

// Texts shown on the screens. SCT_InitAParms creates each as an empty string and SCT_ResetAParms
// blanks them all, so a name missing here would keep its old text after a reset.
const char* const kDisplayParams[] = {
    "SCTTitle",     "SCTTitleSection", "SCTSection",   "SCTSUBSection", "StepDetail",    "TimerString",
    "TextBox1",     "TextBox2",        "TextBox3",     "TextBox4",      "MFCalcValue",   "DTValveName",
    "DTCalcValue",  "chargetype",      "DTPressValue", "ChokesOutOfRange", "EngTaskState", "EngTaskDescr",
    "EngTermDescr", "EngListState",    "EngListDescr", "EngTaskCTime",  "EngTaskTime",   "EngListTime",
    "VentPhase"};

// Car parameter and the last-car parameter it is remembered as (nullptr: not remembered).
struct CarParam {
  const char* name;
  const char* remembered;
  // Picks the type in which SCT_ResetLastCarParams creates the remembered entry: true for a bool,
  // false for a string.
  bool flag;
};
// The operator, the car number and SCTScB1Valve have no remembered name, so they are not carried
// over to the next car.
const CarParam kCarParams[] = {
    {"SCT4PTest", "LCS4PTest", true},
    {"SCTUserID", nullptr, false},
    {"SCTCarNum", nullptr, false},
    {"SCTEmptyLoad", "LCSEmptyLoad", true},
    {"SCTWTSlope", "LCSWTSlope", true},
    {"SCTCarLoaded", "LCSCarLoaded", true},
    {"SCTVentValve", "LCSVentValve", true},
    {"SCTB1Valve", "LCSB1Valve", true},
    {"SCTABDSEm", "LCSABDSEm", true},
    {"SCTBCMFeature", "LCSBCMFeature", true},
    {"SCTScStamp", "LCSScStamp", false},
    {"SCTScLot", "LCSScLot", false},
    {"SCTScB1Valve", nullptr, true},
    {"SCTScNoSlackAdj", "LCSScNoSlackAdj", true},
    {"SCTScPepValve", "LCSScPepValve", true},
    {"SCTScSepEmValve", "LCSScSepEmValve", true},
    {"SCTScOvrszRes", "LCSScOvrszRes", true},
};
const char* const kCarInfoFlags[] = {"SCTEmptyLoad", "SCTWTSlope",  "SCTCarLoaded", "SCTVentValve",
                                     "SCTB1Valve",   "SCTABDSEm",   "SCTBCMFeature"};
// The order is fixed: SCT_ParseCarInfoParams uses the checkbox ids 0 to 4 as indexes into this
// table.
const char* const kSpecialFlags[] = {"SCTScB1Valve", "SCTScNoSlackAdj", "SCTScPepValve", "SCTScSepEmValve",
                                     "SCTScOvrszRes"};
// Car-information checkboxes by label.
struct LabelParam {
  const char* label;
  const char* param;
};
// Labels are compared exactly, including case, so a label changed on the screen must be changed
// here too or its box is ignored.
const LabelParam kCarInfoBoxes[] = {
    {"Empty/Load Device", "SCTEmptyLoad"}, {"WABTEC Slope Sheet E/L valve", "SCTWTSlope"},
    {"Car is loaded", "SCTCarLoaded"},     {"Vent Valve", "SCTVentValve"},
    {"EHMS Alert", "SCTB1Valve"},          {"ABD/ABDS Emergency", "SCTABDSEm"},
    {"Equipped with BCM", "SCTBCMFeature"}};

SCT_WaitHook sWaitHook = nullptr;
// Starts out all null. A null entry means that the special test is not available, and
// SCT_StepsRequired then does not ask for it.
SCT_SpecialStarter sSpecial[static_cast<size_t>(SCT_Special::kCount)] = {};
// One bit per step, set by SCT_StepPassed and taken back by SCT_StepFailed.
uint32_t sStepsPassed = 0;
// Descriptor of the last charge that failed. Only the address is kept, so descriptors must live as
// long as the program.
const SCT_Charge* sTimedOutCharge = nullptr;

// Operator texts end up in screens and logs: printable characters only, and none that
// could break out of a quoted value or into markup.
void StoreOperatorText(APARM* list, const char* name, const char* text) {
  // Zero filled, and the loop stops one byte short of the end, so the result is terminated even
  // when a long text is cut. A null text is stored as an empty one.
  char clean[APARM_VALUE_SIZE] = {};
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p && n + 1 < sizeof clean;
       ++p) {
    const unsigned char c = *p;
    // Dropped characters leave no gap: AB"1<2 is stored as AB12. Bytes from 0x80 up are dropped as
    // well, so a UTF-8 letter outside ASCII vanishes completely.
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '<' || c == '>') continue;
    if (c >= 0x80) continue;
    clean[n++] = static_cast<char>(c);
  }
  APARM_SetParam_String(list, name, clean, 0);
}

// The buffer must have room for APARM_VALUE_SIZE bytes, the size given to the copy. Values that
// are not strings are turned into text first.
void FormValueText(const JSONParse_FormEntry& e, char* out) {
  if (e.sValue.dwType == APARM_TYPE_STRING)
    UTIL_CopyText(out, APARM_VALUE_SIZE, reinterpret_cast<const char*>(e.sValue.bValue));
  else
    APARM_GetDynParamString(&e.sValue, out);
}

// Matches anywhere in the text, not only whole words, so "pass" is also found in "Passed".
bool ContainsNoCase(const char* hay, const char* needle) {
  const size_t n = std::strlen(needle);
  for (const char* p = hay; *p; ++p)
    if (strncasecmp(p, needle, n) == 0) return true;
  return false;
}

}  // namespace

// ---- Parameters ----

APARM* SCT_List() { return UIRender_ParamList(); }

const UIScreen* SCT_Screen(const char* name) {
  const UIScreen* s = UIScreen_Record(name);
  SCT_RecordScreen(s);
  return s;
}

void SCT_InitAParms(APARM* list) {
  if (!list) return;
  for (const char* n : kDisplayParams) APARM_CreateString(list, n, "");
}

void SCT_ResetAParms(APARM* list) {
  if (!list) return;
  for (const char* n : kDisplayParams) APARM_SetParam_String(list, n, "", 0);
}

void SCT_Init() {
  SCT_InitAParms(SCT_List());
  // Overwrites the block without stopping the engine or freeing the timer slot it names, so a
  // running step has to be ended before this is called.
  sSCTCB = SCTCB{};
  cCycSlackAdjFlag = cVentForRepFlag = cDiscProcBCLkgeFlag = 0;
  SCT_ClearContinuationFlags();
  cPistTrvlVerFlag = 0;
  wChargeType = wSoftConnType = 0;
  sStepsPassed = 0;
  sTimedOutCharge = nullptr;
}

void SCT_ClearContinuationFlags() {
  cSysChrgSysLkgFlag = cManRelFnSysChrg80Flag = cAppSenTestFlag = cAAVTestFlag = cSrvStabSysChrgFlag =
      cRetSysChrgFlag = cSysChrgEmergTestFlag = 0;
  cAAVTnBPReductFlag = cAAVTestVerBPFlag = 0;
}

void SCT_SetTestStepInfo(APARM* list, const char* titleSection, const char* section, const char* subSection,
                         const char* stepDetail) {
  // A null text leaves that heading as it was, so a step can change only the detail line. An empty
  // string blanks it.
  if (!list) return;
  if (titleSection) APARM_SetParam_String(list, "SCTTitleSection", titleSection, 0);
  if (section) APARM_SetParam_String(list, "SCTSection", section, 0);
  if (subSection) APARM_SetParam_String(list, "SCTSUBSection", subSection, 0);
  if (stepDetail) APARM_SetParam_String(list, "StepDetail", stepDetail, 0);
}

void SCT_ResetCarParams(APARM* list, bool resetOperator, bool resetSpecial) {
  if (!list) return;
  // Set to true on each reset, whatever the two switches say; they only decide whether the special
  // setup and the operator entries are cleared too.
  APARM_CreateBool(list, "SCT4PTest", true);
  for (const char* n : kCarInfoFlags) APARM_CreateBool(list, n, false);
  if (resetSpecial) {
    for (const char* n : kSpecialFlags) APARM_CreateBool(list, n, false);
    APARM_CreateString(list, "SCTScStamp", "");
    APARM_CreateString(list, "SCTScLot", "");
  }
  if (resetOperator) {
    APARM_CreateString(list, "SCTUserID", "");
    APARM_CreateString(list, "SCTCarNum", "");
  }
}

void SCT_ResetLastCarParams(APARM* list) {
  if (!list) return;
  for (const CarParam& p : kCarParams) {
    if (!p.remembered) continue;
    if (p.flag)
      APARM_CreateBool(list, p.remembered, false);
    else
      APARM_CreateString(list, p.remembered, "");
  }
  // Has no counterpart among the car parameters, so it is not in kCarParams and needs its own
  // line.
  APARM_CreateBool(list, "LCSScMtnSvc", false);
}

namespace {
void CopyParam(APARM* list, const char* from, const char* to) {
  bool alt = false;
  // Both entries must already exist. The copy creates nothing, and a missing name on either side
  // leaves the list unchanged.
  if (APARM_FindEntry(list, from, &alt) < 0 || APARM_FindEntry(list, to, &alt) < 0) return;
  uint8_t value[APARM_VALUE_SIZE] = {};
  if (APARM_GetParamVal(list, from, value)) APARM_UpdateParamVal(list, to, value);
}
}  // namespace

void SCT_SaveLastCarParams(APARM* list) {
  if (!list) return;
  for (const CarParam& p : kCarParams)
    if (p.remembered) CopyParam(list, p.name, p.remembered);
}

void SCT_LoadLastCarParams(APARM* list) {
  // Cleared ahead of the null check, so the test kind is 0 after this call unless the remembered
  // flag below sets it to 2.
  sSCTCB.wTestKind = 0;
  if (!list) return;
  for (const CarParam& p : kCarParams)
    if (p.remembered) CopyParam(list, p.remembered, p.name);
  bool found = false;
  if (APARM_GetParam_Bool(list, "LCS4PTest", &found) && found) sSCTCB.wTestKind = 2;
}

void SCT_ParseCarInfoParams(const JSONControls* message, APARM* list) {
  if (!message || !list) return;
  const bool carInfo = std::strcmp(message->szTemplateName, "carInfo") == 0;
  const bool special = std::strcmp(message->szTemplateName, "specialCarSetup") == 0;
  // Any other template is refused before a parameter is touched.
  if (!carInfo && !special) {
    std::printf(" ERROR - unexpected template name!\n");
    return;
  }
  // The count comes from the message, so it is also held to the size of the array.
  for (int i = 0; i < message->wNumFormEntries && i < JSONPARSE_MAX_FORMENTRIES; ++i) {
    const JSONParse_FormEntry& e = message->sFormEntries[i];
    const char* target = nullptr;
    // Ids 0 and 1 mean different fields in the two templates; entries with any other id are
    // skipped.
    if (e.iId == 0) target = carInfo ? "SCTUserID" : "SCTScStamp";
    if (e.iId == 1) target = carInfo ? "SCTCarNum" : "SCTScLot";
    if (!target) continue;
    char text[APARM_FORMAT_SIZE] = {};
    FormValueText(e, text);
    StoreOperatorText(list, target, text);
  }
  for (int i = 0; i < message->wNumCheckBoxes && i < JSONPARSE_MAX_CHECKBOXES; ++i) {
    const JSONParse_Button& b = message->sCheckBoxes[i];
    const char* target = nullptr;
    if (carInfo) {
      for (const LabelParam& lp : kCarInfoBoxes)
        if (std::strcmp(b.szText, lp.label) == 0) target = lp.param;
    } else if (b.iId >= 0 && b.iId < 5) {
      target = kSpecialFlags[b.iId];
    }
    // A box that is present but not ticked stores false. A box missing from the message keeps its
    // earlier value.
    if (target) APARM_SetParam_Bool(list, target, b.dwSelected != 0);
  }
  if (carInfo) {
    APARM_SetParam_Bool(list, "SCT4PTest", true);
    sSCTCB.wTestKind = 2;
  }
}

// ---- Answers ----

char SCT_CheckYesNoResponse(const JSONControls* message) {
  // The result 0 means no usable answer, which is different from 'N': no radio button was sent, or
  // its text matches neither word list.
  if (!message || !message->bRadioBtn) return 0;
  const char* t = message->sRadioBtn.szText;
  // The positive words are tried first, so a text that holds words of both lists counts as 'Y'.
  for (const char* w : {"yes", "pass", "true", "Open"})
    if (ContainsNoCase(t, w)) return 'Y';
  for (const char* w : {"no", "fail", "false", "Closed"})
    if (ContainsNoCase(t, w)) return 'N';
  return 0;
}

int SCT_TstSetUpCheckCheckBoxResponse(const JSONControls* message) {
  // A command without any box is no confirmation at all.
  if (!message || message->wNumCheckBoxes == 0) return 0;
  for (int i = 0; i < message->wNumCheckBoxes && i < JSONPARSE_MAX_CHECKBOXES; ++i)
    if (!message->sCheckBoxes[i].dwSelected) return 0;
  return 1;
}

// ---- Pop-ups ----

namespace {
const UIScreen* ErrorPopUp(const char* popup, const UIScreen* returnScreen, const char* text) {
  // Without a text the shared list is not touched, so a pop-up with a fixed message can be shown
  // as it is.
  if (text) {
    DPARM_Reset(&sSharedDynParmList, 1);
    DPARM_SetParam_String(&sSharedDynParmList, 0, text, 0);
  }
  sSCTCB.pReturnPage = returnScreen;
  return SCT_Screen(popup);
}
}  // namespace

const UIScreen* SCT_DoErrorPopUp(const UIScreen* r, const char* t) { return ErrorPopUp("scrSCTSelErrorPopup", r, t); }
const UIScreen* SCT_DoPrelimInspErrPopUp(const UIScreen* r, const char* t) {
  return ErrorPopUp("scrSCTPrelimInspSelErrPopup", r, t);
}
const UIScreen* SCT_DoHandBrkTstErrPopUp(const UIScreen* r, const char* t) {
  return ErrorPopUp("scrSCTHandBrkTstSelErrPopup", r, t);
}
const UIScreen* SCT_DoTstSetUpErrPopUp(const UIScreen* r, const char* t) {
  return ErrorPopUp("scrSCTTstSetUpSelErrPopup", r, t);
}

// ---- Timers and step framework ----

void SCT_RunTestTimers(SCTCB* block, uint64_t intervalMs) {
  if (!block) return;
  // Both timers move on each call. Counting down stops at 0 instead of wrapping the unsigned
  // value: with 50 ms left and 100 ms gone the result is 0, which the procedures read as run out.
  if (block->wTimerMode == SCT_TIMER_COUNT_UP) {
    block->dwTimer1MS = std::min(block->dwTimer1MS + intervalMs, SCT_TIMER_CAP_MS);
    block->dwTimer2MS = std::min(block->dwTimer2MS + intervalMs, SCT_TIMER_CAP_MS);
  } else {
    block->dwTimer1MS = block->dwTimer1MS > intervalMs ? std::min(block->dwTimer1MS - intervalMs, SCT_TIMER_CAP_MS) : 0;
    block->dwTimer2MS = block->dwTimer2MS > intervalMs ? std::min(block->dwTimer2MS - intervalMs, SCT_TIMER_CAP_MS) : 0;
  }
  // Counts up in both modes, so a procedure can use countdowns for its phases and still limit or
  // show its total time.
  block->dwElapsedMS = std::min(block->dwElapsedMS + intervalMs, SCT_TIMER_CAP_MS);
}

void SCT_SetEngineWaitHook(SCT_WaitHook hook) { sWaitHook = hook; }

void SCT_StopEngineWork() {
  // Asks the engine to stop, then blocks in 20 ms steps until the task is no longer active or
  // SCT_ENGINE_STOP_WAIT_MS has passed. The list and the task are cleared in either case, so a
  // task that does not react cannot hold the caller for good.
  ENGINE_UserTerminate();
  for (uint32_t waited = 0; ENGINE_TaskState() == ENG_TASKSTATE_ACTIVE && waited < SCT_ENGINE_STOP_WAIT_MS;
       waited += 20) {
    if (sWaitHook)
      sWaitHook(20);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ENGINE_TaskState() == ENG_TASKSTATE_ACTIVE)
    OpLog_Log(OPLOG_WARN, "MQTTUI", "Engine task still active after user terminate; clearing it.");
  ENGINE_ClearTaskList();
  ENGINE_ClearTask();
  sSCTCB.wEngineInUse = 0;
}

uint16_t SCT_StartEngineList(const void* list) {
  ENGINE_ClearTaskList();
  uint16_t status = 0;
  const uint16_t r = ENGINE_StartTaskList(static_cast<const ENG_TASKLIST*>(list), &status, 0, 0);
  // Marked whatever the result: a reset then makes sure nothing is left running.
  sSCTCB.wEngineInUse = 1;
  // A started list reports Active; anything else did not start.
  if (r != ENG_TASKSTATE_ACTIVE) OpLog_Log(OPLOG_ERROR, "MQTTUI", "Engine list start failed (%u).", r);
  return r;
}

void SCT4P_ResetTest(uint64_t closeSet, uint64_t openSet) {
  // The engine is stopped before the valves are switched, so a list still running cannot undo the
  // switching.
  if (sSCTCB.wEngineInUse) SCT_StopEngineWork();
  if (sSCTCB.iUITimer >= 0) {
    UITIMER_Unregister(sSCTCB.iUITimer, nullptr);
    sSCTCB.iUITimer = -1;
  }
  // Closing comes before opening, so a valve named in both sets ends up open.
  if (closeSet) PROC_CloseValves(closeSet);
  if (openSet) PROC_OpenValves(openSet);
  // Empties the shared texts last. A caller that wants to show one has to set it after the reset,
  // as SCT_FailStep does.
  DPARM_Reset(&sSharedDynParmList, 0);
}

void SCT_BeginStep(const char* procName, SCT_StepProc proc, SCT_QuitFn quit, uint16_t state, uint64_t timer1Ms,
                   uint64_t timer2Ms) {
  // Only the previous procedure is ended. Engine work and valves are left alone, which lets the
  // maintain list run on from the stabilisation into the leakage minute.
  SCT_EndProcedure();
  sSCTCB.wStepState = state;
  sSCTCB.wSubState = 0;
  sSCTCB.wTimerMode = SCT_TIMER_COUNT_DOWN;
  sSCTCB.dwTimer1MS = timer1Ms;
  sSCTCB.dwTimer2MS = timer2Ms;
  sSCTCB.dwElapsedMS = 0;
  // The first call refreshes the clock whatever it shows.
  sSCTCB.wShownSeconds = 0xFFFF;
  if (quit) UITIMER_RegisterQuitFunction(quit, true);
  sSCTCB.iUITimer = UITIMER_Register(procName, 100, proc, 0);
  if (sSCTCB.iUITimer < 0) OpLog_Log(OPLOG_ERROR, "MQTTUI", "No UI timer slot for %s.", procName);
}

void SCT_EndProcedure() {
  // The slot is set to -1 once freed, so calling this twice, or after a reset, does nothing more.
  if (sSCTCB.iUITimer >= 0) {
    UITIMER_Unregister(sSCTCB.iUITimer, nullptr);
    sSCTCB.iUITimer = -1;
  }
}

const UIScreen* SCT_FailStep(uint64_t closeSet, uint64_t openSet, const UIScreen* screen, int textCount,
                             const char* const* texts) {
  // Has to come before the texts are stored, because the reset empties the list they go into. Null
  // entries are stored as empty strings.
  SCT4P_ResetTest(closeSet, openSet);
  if (textCount > 0 && texts) {
    DPARM_Reset(&sSharedDynParmList, textCount);
    for (int i = 0; i < textCount; ++i) DPARM_SetParam_String(&sSharedDynParmList, i, texts[i] ? texts[i] : "", 0);
  }
  return screen;
}

void SCT_SetTimerString(uint64_t ms) {
  char text[16] = {};
  UTIL_FillTimerString(ms, text);
  APARM_SetParam_String(SCT_List(), "TimerString", text, 0);
  // Kept with the same rounding and 16-bit cut that SCT_RefreshTimer applies, so the two values
  // can be compared directly.
  sSCTCB.wShownSeconds = static_cast<uint16_t>(ms / 1000);
}

const UIScreen* SCT_RefreshTimer(uint64_t ms, const UIScreen* screen) {
  // Returns nullptr while the whole second has not changed: 24900 and 24100 ms both count as 24,
  // and 23900 ms brings the next update.
  if (static_cast<uint16_t>(ms / 1000) == sSCTCB.wShownSeconds) return nullptr;
  SCT_SetTimerString(ms);
  return screen;
}

bool SCT_ReadPressure(uint16_t adc, uint16_t* pValue, uint16_t* pStatus) {
  uint16_t status = 0;
  const uint16_t v = PROC_Pressure(adc, &status);
  // The value and the status are handed out even when the reading is invalid, so a caller must go
  // by the result before using the pressure. Either pointer may be null.
  if (pValue) *pValue = v;
  if (pStatus) *pStatus = status;
  return PROC_ReadingValid(status);
}

bool SCT_ReadFlow(uint16_t* pValue, uint16_t* pStatus) {
  uint16_t status = 0;
  const uint16_t v = PROC_Flow(&status);
  if (pValue) *pValue = v;
  if (pStatus) *pStatus = status;
  return PROC_ReadingValid(status);
}

void SCT_InvalidReadingText(char* out, size_t size, const char* channel, uint16_t status) {
  std::snprintf(out, size, "Invalid %s reading (status 0x%04X) - check the transducer and the hardware link.",
                channel, status);
}

void SCT_SetVentValveStabStarter(SCT_VentValveStabStarter starter) {
  SCT_SetSpecialStarter(SCT_Special::VentValveStab, starter);
}
SCT_VentValveStabStarter SCT_GetVentValveStabStarter() { return SCT_GetSpecialStarter(SCT_Special::VentValveStab); }

void SCT_SetSpecialStarter(SCT_Special which, SCT_SpecialStarter starter) {
  const auto i = static_cast<size_t>(which);
  // Values from kCount upwards are ignored here and read back as null by the getter.
  if (i < std::size(sSpecial)) sSpecial[i] = starter;
}
SCT_SpecialStarter SCT_GetSpecialStarter(SCT_Special which) {
  const auto i = static_cast<size_t>(which);
  return i < std::size(sSpecial) ? sSpecial[i] : nullptr;
}

bool SCT_CarFlag(const char* name) {
  bool found = false;
  // A flag that is missing from the list counts as false.
  return APARM_GetParam_Bool(SCT_List(), name, &found) && found;
}

const UIScreen* SCT_QuitToVent() {
  // The step is ended and the continuation flags are cleared before the venting starts, so nothing
  // of the old step acts on the valves while the car vents.
  SCT_RecordQuit();
  SCT4P_ResetTest(0, 0);
  SCT_ClearContinuationFlags();
  UICTRL_VS_4PVenting_Scr137(nullptr);
  return nullptr;
}

// ---- Steps passed in this run ----

void SCT_StepsReset() { sStepsPassed = 0; }
void SCT_StepPassed(uint32_t step) {
  sStepsPassed |= step;
  SCT_RecordStep(step, true);
}
void SCT_StepFailed(uint32_t step) {
  // Takes back an earlier pass, so the mask holds the latest result of a step that was repeated.
  sStepsPassed &= ~step;
  SCT_RecordStep(step, false);
}
uint32_t SCT_StepsPassed() { return sStepsPassed; }
uint32_t SCT_StepsRequired() {
  // Sets the bit of SCT_STEP_4PTAP and all bits below it: a step value of 0x10 would give 0x1F.
  // The car flags then remove steps or add optional ones.
  uint32_t all = (SCT_STEP_4PTAP << 1) - 1;
  if (SCT_CarFlag("SCTABDSEm")) all &= ~uint32_t{SCT_STEP_AAV};
  if (SCT_CarFlag("SCTScNoSlackAdj")) all &= ~uint32_t{SCT_STEP_PISTONVERIFY};
  const bool eld = SCT_CarFlag("SCTEmptyLoad") || SCT_CarFlag("SCTWTSlope");
  // Required only when a starter is registered. Without one the step could not be run, and the
  // list would never be complete.
  if (eld && SCT_GetSpecialStarter(SCT_Special::EmptyLoadCharge)) all |= SCT_STEP_EMPTYLOAD;
  if (SCT_CarFlag("SCTVentValve")) {
    // The stability test takes the system leakage test's place after the soap test.
    if (SCT_GetSpecialStarter(SCT_Special::VentValveStab)) all = (all | SCT_STEP_VVSTAB) & ~uint32_t{SCT_STEP_SYSLEAKAGE};
    // The sensitivity test lies on the failed-release branch only; its failure screen has no
    // way on but the venting, so it is marked, not required.
  }
  return all;
}

// ---- Shared charge ----

namespace {
constexpr uint16_t kChargeBceAt = 8000;     // 80.00 psi
constexpr uint16_t kChargeTop = 9500;       // 95.00 psi
constexpr uint16_t kChargeMaxFlow = 375;    // cim
// Limits the whole charge, measured with dwElapsedMS, and not each state.
constexpr uint64_t kChargeLimitMs = 600000;

const UIScreen* ChargeFailure(const char* text) {
  SCT4P_ResetTest(0, 0);
  APARM_SetParam_String(SCT_List(), "TextBox1", text, 0);
  return SCT_Screen("scr035");
}
}  // namespace

const UIScreen* SCT_StartCharge(const SCT_Charge* charge) {
  if (!charge) return nullptr;
  SCT4P_ResetTest(0, 0);
  PROC_OpenValves(sctv::B1 | sctv::B2 | sctv::B3);
  // Both timers start at 0 because the first two states wait for pressure and use no time. The
  // clock on the screen shows the elapsed time and so counts up from 0.
  SCT_BeginStep(charge->procName, charge->proc, charge->quit, 0, 0, 0);
  SCT_SetTimerString(0);
  return SCT_Screen(charge->screen);
}

const SCT_Charge* SCT_LastTimedOutCharge() { return sTimedOutCharge; }
void SCT_SetTimedOutCharge(const SCT_Charge* charge) { sTimedOutCharge = charge; }

const UIScreen* SCT_ChargeProc(const SCT_Charge* charge, uint16_t sinceLastMs) {
  using namespace sctv;
  if (!charge) return nullptr;
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.wStepState > 6) return nullptr;
  uint16_t bp = 0, flow = 0, st = 0;
  // The flow is read only after a valid BP, so st holds the status of the channel that is named in
  // the text.
  const char* bad = !SCT_ReadPressure(PROC_ADC_BP, &bp, &st) ? "BP" : !SCT_ReadFlow(&flow, &st) ? "flow" : nullptr;
  if (bad) {
    char t[APARM_VALUE_SIZE];
    SCT_InvalidReadingText(t, sizeof t, bad, st);
    // An invalid reading is remembered like a timeout, because both lead to the same failure
    // screen and its repeat needs to know the charge.
    sTimedOutCharge = charge;
    return ChargeFailure(t);
  }
  const bool t2Out = sSCTCB.dwTimer2MS == 0;
  switch (sSCTCB.wStepState) {
    case 0:
      if (bp >= kChargeBceAt) {
        PROC_OpenValves(BCE);
        sSCTCB.wStepState = 1;
      }
      break;
    case 1:
      if (bp >= kChargeTop) {
        // B1 stays open. From here the fixed times add up to 1 + 4 + 15 + 15 + 15 = 50 seconds
        // before the flow is judged for the first time.
        PROC_CloseValves(B2 | B3);
        sSCTCB.dwTimer2MS = 1000;
        sSCTCB.wStepState = 2;
      }
      break;
    case 2:
      if (t2Out) {
        PROC_OpenValves(E3);
        sSCTCB.dwTimer2MS = 4000;
        sSCTCB.wStepState = 3;
      }
      break;
    case 3:
      if (t2Out) {
        PROC_CloseValves(E3);
        PROC_OpenValves(B2 | P1);
        sSCTCB.dwTimer2MS = 15000;
        sSCTCB.wStepState = 4;
      }
      break;
    case 4:
      if (t2Out) {
        PROC_OpenValves(F);
        sSCTCB.dwTimer2MS = 15000;
        sSCTCB.wStepState = 5;
      }
      break;
    case 5:
      if (t2Out) {
        PROC_CloseValves(P1);
        sSCTCB.dwTimer2MS = 15000;
        sSCTCB.wStepState = 6;
      }
      break;
    default:
      // The timer stays at 0 once it has run out, so the flow is tested again on each later tick
      // until it is 375 or less or the ten minutes are over.
      if (t2Out && flow <= kChargeMaxFlow) {
        sTimedOutCharge = nullptr;
        // Called with the procedure still registered and B1, B2, BCE and F open, so the callback
        // has to end the step and close what it does not need.
        return charge->onCharged ? charge->onCharged() : nullptr;
      }
      break;
  }
  // Comes after the switch, so a charge that completes on the last tick still counts as done.
  if (sSCTCB.dwElapsedMS >= kChargeLimitMs) {
    sTimedOutCharge = charge;
    return ChargeFailure(charge->timeoutText);
  }
  return SCT_RefreshTimer(sSCTCB.dwElapsedMS, SCT_Screen(charge->screen));
}

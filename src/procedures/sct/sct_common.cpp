#include <algorithm>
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
#include "ui/render.h"
#include "ui/uifunc.h"

SCTCB sSCTCB;
uint8_t cCycSlackAdjFlag = 0;
uint8_t cVentForRepFlag = 0;
uint8_t cDiscProcBCLkgeFlag = 0;
uint8_t cSysChrgSysLkgFlag = 0;

namespace {

const char* const kDisplayParams[] = {
    "SCTTitle",     "SCTTitleSection", "SCTSection",   "SCTSUBSection", "StepDetail",    "TimerString",
    "TextBox1",     "TextBox2",        "TextBox3",     "TextBox4",      "MFCalcValue",   "DTValveName",
    "DTCalcValue",  "chargetype",      "DTPressValue", "ChokesOutOfRange", "EngTaskState", "EngTaskDescr",
    "EngTermDescr", "EngListState",    "EngListDescr", "EngTaskCTime",  "EngTaskTime",   "EngListTime"};

// Car parameter and the last-car parameter it is remembered as (nullptr: not remembered).
struct CarParam {
  const char* name;
  const char* remembered;
  bool flag;
};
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
const char* const kSpecialFlags[] = {"SCTScB1Valve", "SCTScNoSlackAdj", "SCTScPepValve", "SCTScSepEmValve",
                                     "SCTScOvrszRes"};
// Car-information checkboxes by label.
struct LabelParam {
  const char* label;
  const char* param;
};
const LabelParam kCarInfoBoxes[] = {
    {"Empty/Load Device", "SCTEmptyLoad"}, {"WABTEC Slope Sheet E/L valve", "SCTWTSlope"},
    {"Car is loaded", "SCTCarLoaded"},     {"Vent Valve", "SCTVentValve"},
    {"EHMS Alert", "SCTB1Valve"},          {"ABD/ABDS Emergency", "SCTABDSEm"},
    {"Equipped with BCM", "SCTBCMFeature"}};

SCT_WaitHook sWaitHook = nullptr;
SCT_VentValveStabStarter sVentValveStarter = nullptr;

// Operator texts end up in screens and logs: printable characters only, and none that
// could break out of a quoted value or into markup.
void StoreOperatorText(APARM* list, const char* name, const char* text) {
  char clean[APARM_VALUE_SIZE] = {};
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p && n + 1 < sizeof clean;
       ++p) {
    const unsigned char c = *p;
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '<' || c == '>') continue;
    if (c >= 0x80) continue;
    clean[n++] = static_cast<char>(c);
  }
  APARM_SetParam_String(list, name, clean, 0);
}

void FormValueText(const JSONParse_FormEntry& e, char* out) {
  if (e.sValue.dwType == APARM_TYPE_STRING)
    UTIL_CopyText(out, APARM_VALUE_SIZE, reinterpret_cast<const char*>(e.sValue.bValue));
  else
    APARM_GetDynParamString(&e.sValue, out);
}

bool ContainsNoCase(const char* hay, const char* needle) {
  const size_t n = std::strlen(needle);
  for (const char* p = hay; *p; ++p)
    if (strncasecmp(p, needle, n) == 0) return true;
  return false;
}

}  // namespace

// ---- Parameters ----

APARM* SCT_List() { return UIRender_ParamList(); }

const UIScreen* SCT_Screen(const char* name) { return UIScreen_Record(name); }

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
  sSCTCB = SCTCB{};
  cCycSlackAdjFlag = cVentForRepFlag = cDiscProcBCLkgeFlag = cSysChrgSysLkgFlag = 0;
}

void SCT_SetTestStepInfo(APARM* list, const char* titleSection, const char* section, const char* subSection,
                         const char* stepDetail) {
  if (!list) return;
  if (titleSection) APARM_SetParam_String(list, "SCTTitleSection", titleSection, 0);
  if (section) APARM_SetParam_String(list, "SCTSection", section, 0);
  if (subSection) APARM_SetParam_String(list, "SCTSUBSection", subSection, 0);
  if (stepDetail) APARM_SetParam_String(list, "StepDetail", stepDetail, 0);
}

void SCT_ResetCarParams(APARM* list, bool resetOperator, bool resetSpecial) {
  if (!list) return;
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
  APARM_CreateBool(list, "LCSScMtnSvc", false);
}

namespace {
void CopyParam(APARM* list, const char* from, const char* to) {
  bool alt = false;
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
  if (!carInfo && !special) {
    std::printf(" ERROR - unexpected template name!\n");
    return;
  }
  for (int i = 0; i < message->wNumFormEntries && i < JSONPARSE_MAX_FORMENTRIES; ++i) {
    const JSONParse_FormEntry& e = message->sFormEntries[i];
    const char* target = nullptr;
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
    if (target) APARM_SetParam_Bool(list, target, b.dwSelected != 0);
  }
  if (carInfo) {
    APARM_SetParam_Bool(list, "SCT4PTest", true);
    sSCTCB.wTestKind = 2;
  }
}

// ---- Answers ----

char SCT_CheckYesNoResponse(const JSONControls* message) {
  if (!message || !message->bRadioBtn) return 0;
  const char* t = message->sRadioBtn.szText;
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
  if (block->wTimerMode == SCT_TIMER_COUNT_UP) {
    block->dwTimer1MS = std::min(block->dwTimer1MS + intervalMs, SCT_TIMER_CAP_MS);
    block->dwTimer2MS = std::min(block->dwTimer2MS + intervalMs, SCT_TIMER_CAP_MS);
  } else {
    block->dwTimer1MS = block->dwTimer1MS > intervalMs ? std::min(block->dwTimer1MS - intervalMs, SCT_TIMER_CAP_MS) : 0;
    block->dwTimer2MS = block->dwTimer2MS > intervalMs ? std::min(block->dwTimer2MS - intervalMs, SCT_TIMER_CAP_MS) : 0;
  }
  block->dwElapsedMS = std::min(block->dwElapsedMS + intervalMs, SCT_TIMER_CAP_MS);
}

void SCT_SetEngineWaitHook(SCT_WaitHook hook) { sWaitHook = hook; }

void SCT_StopEngineWork() {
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
  if (r != 0) OpLog_Log(OPLOG_ERROR, "MQTTUI", "Engine list start failed (%u).", r);
  return r;
}

void SCT4P_ResetTest(uint64_t closeSet, uint64_t openSet) {
  if (sSCTCB.wEngineInUse) SCT_StopEngineWork();
  if (sSCTCB.iUITimer >= 0) {
    UITIMER_Unregister(sSCTCB.iUITimer, nullptr);
    sSCTCB.iUITimer = -1;
  }
  if (closeSet) PROC_CloseValves(closeSet);
  if (openSet) PROC_OpenValves(openSet);
  DPARM_Reset(&sSharedDynParmList, 0);
}

void SCT_BeginStep(const char* procName, SCT_StepProc proc, SCT_QuitFn quit, uint16_t state, uint64_t timer1Ms,
                   uint64_t timer2Ms) {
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
  if (sSCTCB.iUITimer >= 0) {
    UITIMER_Unregister(sSCTCB.iUITimer, nullptr);
    sSCTCB.iUITimer = -1;
  }
}

const UIScreen* SCT_FailStep(uint64_t closeSet, uint64_t openSet, const UIScreen* screen, int textCount,
                             const char* const* texts) {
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
  sSCTCB.wShownSeconds = static_cast<uint16_t>(ms / 1000);
}

const UIScreen* SCT_RefreshTimer(uint64_t ms, const UIScreen* screen) {
  if (static_cast<uint16_t>(ms / 1000) == sSCTCB.wShownSeconds) return nullptr;
  SCT_SetTimerString(ms);
  return screen;
}

bool SCT_ReadPressure(uint16_t adc, uint16_t* pValue, uint16_t* pStatus) {
  uint16_t status = 0;
  const uint16_t v = PROC_Pressure(adc, &status);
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

void SCT_SetVentValveStabStarter(SCT_VentValveStabStarter starter) { sVentValveStarter = starter; }
SCT_VentValveStabStarter SCT_GetVentValveStabStarter() { return sVentValveStarter; }

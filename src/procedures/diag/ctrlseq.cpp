/*
 * Runs one timer-driven procedure at a time and keeps its definition, state, step, clocks and
 * parameters in a single static record. A start stops whatever ran before, copies the caller's
 * definition and registers CTRLSeq_TimerProc, which advances the clocks on a tick and then passes
 * the tick to the definition's step function. Success, fail and quit share one path: it resets the
 * record first and then calls the chosen callback for the next screen. Clock modes and values have
 * to be set after a start, because the start puts them back to their defaults.
 */
#include "procedures/diag/ctrlseq.h"

#include <cstdio>
#include <cstring>

#include "common/util.h"
#include "engine/engine.h"

namespace {

struct SeqTimer {
  uint16_t wMode = CTRLSEQ_TIMER_DOWN;
  // The second last set or read; CTRLSeq_TimerNewSec compares against it.
  uint16_t wLastSec = 0;
  uint64_t dwMS = 0;
};

struct CTRLSEQ {
  uint16_t wState = 0;
  uint16_t wStep = 0;
  int iTimerIdx = -1;
  char szTimerName[16] = {};
  SeqTimer sTimers[CTRLSEQ_TIMERS];
  CTRLSEQ_DEF sDef;
  // Compared by address with the engine's loaded list, so a list started elsewhere is left alone.
  const ENG_TASKLIST* pOwnedList = nullptr;
  // Survive a reset; replaced from the definition at start.
  uint16_t wParam[CTRLSEQ_WPARAMS] = {};
  uint64_t dwParam[CTRLSEQ_DWPARAMS] = {};
  void* vpParam[CTRLSEQ_VPPARAMS] = {};
};

CTRLSEQ sCTRLSEQ;

// Start-up statistics of the tick.
uint32_t sTickCalls = 0;
uint64_t sTickTotalMs = 0;
uint64_t sTickNextReportMs = 5000;

bool ValidTimer(int i) { return i >= 0 && i < CTRLSEQ_TIMERS; }

// The slot is released only while it still holds this sequence's procedure: a session
// restart may have given it to someone else.
void ReleaseTimerSlot() {
  if (sCTRLSEQ.iTimerIdx < 0) return;
  char name[17] = {};  // the table keeps 15 characters; the copy-out takes one less than given
  if (UITIMER_FunctionInfo(sCTRLSEQ.iTimerIdx, name, sizeof name, nullptr, nullptr, nullptr) &&
      std::strncmp(name, sCTRLSEQ.szTimerName, 15) == 0)
    UITIMER_Unregister(sCTRLSEQ.iTimerIdx, nullptr);
  sCTRLSEQ.iTimerIdx = -1;
}

// Everything except the three parameter arrays returns to its default, including the definition,
// the slot index and the owned list. Whoever still needs one of those must use it before this
// call.
void ClearKeepingParams() {
  CTRLSEQ kept;
  std::memcpy(kept.wParam, sCTRLSEQ.wParam, sizeof kept.wParam);
  std::memcpy(kept.dwParam, sCTRLSEQ.dwParam, sizeof kept.dwParam);
  std::memcpy(kept.vpParam, sCTRLSEQ.vpParam, sizeof kept.vpParam);
  sCTRLSEQ = kept;
}

using Pick = CTRLSeq_Callback CTRLSEQ_DEF::*;

const UIScreen* EndWith(Pick which, uint64_t argument) {
  // Callback and argument are fetched before the reset, which wipes the definition. The callback
  // runs after it, so it can start a new sequence that stays.
  CTRLSeq_Callback fn = sCTRLSEQ.sDef.*which;
  if (!fn) fn = sCTRLSEQ.sDef.pfnQuit;
  // Zero means "use the definition's argument": with dwCallbackArg 7, an argument of 0 passes 7
  // and an argument of 3 passes 3.
  const uint64_t arg = argument != 0 ? argument : sCTRLSEQ.sDef.dwCallbackArg;
  CTRLSeq_Reset();
  if (!fn) {
    std::printf("CTRLSEQ ERROR CONDITION !!! QUIT HANDLER WITH NO REGISTERED CALLBACK!!!!  EXITING TO MAIN MENU.\n");
    return UIScreen_Record("scr001MainMenu");
  }
  return fn(arg, 0);
}

}  // namespace

// Unlike CTRLSeq_Reset this wipes the parameters too, and it forgets the slot and the owned list
// without releasing them. The result is the constant -1.
int CTRLSeq_Init() {
  sCTRLSEQ = CTRLSEQ{};
  return -1;
}

uint16_t CTRLSeq_StartByStruct(uint16_t periodMs, uint64_t userValue, const CTRLSEQ_DEF* def) {
  // These checks precede the reset, so a refused call leaves the running sequence alone. Periods
  // from 1 to 5000 ms pass.
  if (!def || !def->pfnStep || !def->pfnQuit || periodMs == 0 || periodMs > CTRLSEQ_MAX_PERIOD_MS) return 0;
  const CTRLSEQ_DEF copy = *def;  // the definition may live in the record being reset
  CTRLSeq_Reset();
  sCTRLSEQ.sDef = copy;
  // A caller may have filled all 32 characters; the name is formatted with %s below and needs its
  // end.
  sCTRLSEQ.sDef.szName[sizeof sCTRLSEQ.sDef.szName - 1] = '\0';
  std::memcpy(sCTRLSEQ.wParam, copy.wParam, sizeof sCTRLSEQ.wParam);
  std::memcpy(sCTRLSEQ.dwParam, copy.dwParam, sizeof sCTRLSEQ.dwParam);
  std::memcpy(sCTRLSEQ.vpParam, copy.vpParam, sizeof sCTRLSEQ.vpParam);
  char name[48] = {};
  if (sCTRLSEQ.sDef.szName[0])
    std::snprintf(name, sizeof name, "TMR%s", sCTRLSEQ.sDef.szName);
  else
    std::snprintf(name, sizeof name, "TMR_CtrlSeq");
  // The field has room for 15 characters, so at most 12 of the sequence name fit after "TMR".
  UTIL_CopyText(sCTRLSEQ.szTimerName, sizeof sCTRLSEQ.szTimerName, name);
  sCTRLSEQ.iTimerIdx = UITIMER_Register(sCTRLSEQ.szTimerName, periodMs, CTRLSeq_TimerProc, userValue);
  if (sCTRLSEQ.iTimerIdx < 0) {
    // Idle again, but the definition stays so a late quit still finds its callback.
    sCTRLSEQ.iTimerIdx = -1;
    return 0;
  }
  return 1;
}

uint16_t CTRLSeq_StartByParams(uint16_t periodMs, uint64_t userValue, uint16_t spare, const char* titleText,
                               const char* name, UITimerProc step, CTRLSeq_Callback success, CTRLSeq_Callback fail,
                               CTRLSeq_Callback quit, uint64_t argument, int nW, const uint16_t* W, int nDW,
                               const uint64_t* DW, int nVP, void* const* VP) {
  // The limits are one below the array sizes, so the last entry of each array stays zero or null.
  if (nW < 0 || nW > 3 || nDW < 0 || nDW > 3 || nVP < 0 || nVP > 1) return 0;
  if ((nW > 0 && !W) || (nDW > 0 && !DW) || (nVP > 0 && !VP)) return 0;
  CTRLSEQ_DEF def;
  def.wSpare = spare;
  def.pszTitleSection = titleText;
  UTIL_CopyText(def.szName, sizeof def.szName, name ? name : "");
  for (int i = 0; i < nW; ++i) def.wParam[i] = W[i];
  for (int i = 0; i < nDW; ++i) def.dwParam[i] = DW[i];
  for (int i = 0; i < nVP; ++i) def.vpParam[i] = VP[i];
  def.pfnStep = step;
  def.pfnSuccess = success;
  def.pfnFail = fail;
  def.pfnQuit = quit;
  def.dwCallbackArg = argument;
  return CTRLSeq_StartByStruct(periodMs, userValue, &def);
}

// The list and the slot go first, because both helpers read the record that is cleared last.
void CTRLSeq_Reset() {
  CTRLSeq_ClearEngineList();
  ReleaseTimerSlot();
  // The sequence registers no UI quit function, so it has none to take back: another
  // procedure's stays.
  ClearKeepingParams();
}

const UIScreen* CTRLSeq_Success(uint64_t argument) { return EndWith(&CTRLSEQ_DEF::pfnSuccess, argument); }
const UIScreen* CTRLSeq_Fail(uint64_t argument) { return EndWith(&CTRLSEQ_DEF::pfnFail, argument); }
const UIScreen* CTRLSeq_Quit(uint64_t argument) { return EndWith(&CTRLSEQ_DEF::pfnQuit, argument); }

const UIScreen* CTRLSeq_TimerProc(int slot, uint16_t elapsedMs, uint64_t userValue) {
  // Statistics stop after 5000 calls. With 100 ms ticks the first line appears on call 50, when
  // the total reaches 5000, and the next on call 100.
  if (sTickCalls < 5000) {
    ++sTickCalls;
    sTickTotalMs += elapsedMs;
    if (sTickTotalMs >= sTickNextReportMs) {
      sTickNextReportMs += 5000;
      std::printf("CTRLSeq_TimerProc: Call Count %u, This elapsed = %u, total time %lu\n", sTickCalls, elapsedMs,
                  static_cast<unsigned long>(sTickTotalMs));
    }
  }
  // Clocks move before the step function runs, so it sees this tick's values: 2000 ms counted down
  // in 100 ms ticks reads 0 on the twentieth tick. A mode other than CTRLSEQ_TIMER_UP counts down.
  for (SeqTimer& t : sCTRLSEQ.sTimers) {
    if (t.wMode == CTRLSEQ_TIMER_UP) {
      t.dwMS += elapsedMs;
      if (t.dwMS > CTRLSEQ_COUNT_UP_LIMIT_MS) t.dwMS = CTRLSEQ_COUNT_UP_LIMIT_MS;
    } else {
      // Stops at zero, since an unsigned subtraction would wrap: 50 ms left and 100 elapsed gives
      // 0.
      t.dwMS = t.dwMS > elapsedMs ? t.dwMS - elapsedMs : 0;
    }
  }
  if (!sCTRLSEQ.sDef.pfnStep) {
    std::printf("CTRLSEQ ERROR CONDITION !!! TIMER HANDLER WITH NO REGISTERED CALLBACK!!!!  EXITING VIA QUIT.\n");
    return CTRLSeq_Quit(sCTRLSEQ.sDef.dwCallbackArg);
  }
  return sCTRLSEQ.sDef.pfnStep(slot, elapsedMs, userValue);
}

// A slot index of zero or more is what marks a sequence as running.
bool CTRLSeq_Running(UITimerProc step) {
  if (sCTRLSEQ.iTimerIdx < 0) return false;
  return !step || sCTRLSEQ.sDef.pfnStep == step;
}

int CTRLSeq_TimerSlot() { return sCTRLSEQ.iTimerIdx; }

uint16_t CTRLSeq_StartEngineList(const ENG_TASKLIST* list, uint64_t closeSet, uint64_t openSet) {
  uint16_t status = 0;
  const uint16_t r = ENGINE_StartTaskList(list, &status, closeSet, openSet);
  // If the new list does not become active, an earlier claim is dropped as well.
  sCTRLSEQ.pOwnedList = r == ENG_TASKSTATE_ACTIVE ? list : nullptr;
  return r;
}

void CTRLSeq_ClearEngineList() {
  if (sCTRLSEQ.pOwnedList && ENGINE_LoadedTaskList() == sCTRLSEQ.pOwnedList) ENGINE_ClearTaskList();
  sCTRLSEQ.pOwnedList = nullptr;
}

uint16_t CTRLSeq_State() { return sCTRLSEQ.wState; }
void CTRLSeq_SetState(uint16_t v) { sCTRLSEQ.wState = v; }
uint16_t CTRLSeq_Step() { return sCTRLSEQ.wStep; }
void CTRLSeq_SetStep(uint16_t v) { sCTRLSEQ.wStep = v; }

uint16_t CTRLSeq_WParam(int i) { return i >= 0 && i < CTRLSEQ_WPARAMS ? sCTRLSEQ.wParam[i] : 0; }
void CTRLSeq_SetWParam(int i, uint16_t v) {
  if (i >= 0 && i < CTRLSEQ_WPARAMS) sCTRLSEQ.wParam[i] = v;
}
uint64_t CTRLSeq_DWParam(int i) { return i >= 0 && i < CTRLSEQ_DWPARAMS ? sCTRLSEQ.dwParam[i] : 0; }
void CTRLSeq_SetDWParam(int i, uint64_t v) {
  if (i >= 0 && i < CTRLSEQ_DWPARAMS) sCTRLSEQ.dwParam[i] = v;
}
void* CTRLSeq_VPParam(int i) { return i >= 0 && i < CTRLSEQ_VPPARAMS ? sCTRLSEQ.vpParam[i] : nullptr; }
void CTRLSeq_SetVPParam(int i, void* p) {
  if (i >= 0 && i < CTRLSEQ_VPPARAMS) sCTRLSEQ.vpParam[i] = p;
}

void CTRLSeq_SetTimerMode(int i, uint16_t mode) {
  if (ValidTimer(i)) sCTRLSEQ.sTimers[i].wMode = mode;
}
// Marks the new value's second as seen. After setting 2000, one tick to 1900 already counts as a
// new second, 1 instead of 2.
void CTRLSeq_SetTimerMS(int i, uint64_t ms) {
  if (!ValidTimer(i)) return;
  sCTRLSEQ.sTimers[i].dwMS = ms;
  sCTRLSEQ.sTimers[i].wLastSec = static_cast<uint16_t>(ms / 1000);
}
void CTRLSeq_SetTimerSec(int i, uint16_t s) {
  if (!ValidTimer(i)) return;
  sCTRLSEQ.sTimers[i].dwMS = uint64_t{s} * 1000;
  sCTRLSEQ.sTimers[i].wLastSec = s;
}
uint64_t CTRLSeq_TimerValMS(int i) { return ValidTimer(i) ? sCTRLSEQ.sTimers[i].dwMS : 0; }
// Reading also marks the second as seen, so a later CTRLSeq_TimerNewSec stays false until the
// value changes again.
uint16_t CTRLSeq_TimerValSec(int i) {
  if (!ValidTimer(i)) return 0;
  const auto s = static_cast<uint16_t>(sCTRLSEQ.sTimers[i].dwMS / 1000);
  sCTRLSEQ.sTimers[i].wLastSec = s;
  return s;
}
// Only compares; it keeps answering true until the seconds are read or the clock is set.
bool CTRLSeq_TimerNewSec(int i) {
  if (!ValidTimer(i)) return false;
  return static_cast<uint16_t>(sCTRLSEQ.sTimers[i].dwMS / 1000) != sCTRLSEQ.sTimers[i].wLastSec;
}

// Without a buffer the result points into the live record, and a reset or a new start changes the
// text behind it.
const char* CTRLSeq_SeqNameText(char* out, size_t size) {
  if (!out) return sCTRLSEQ.sDef.szName;
  if (size > 0) UTIL_CopyText(out, size, sCTRLSEQ.sDef.szName);
  return out;
}

const char* CTRLSeq_TitleSectionText() {
  return sCTRLSEQ.sDef.pszTitleSection ? sCTRLSEQ.sDef.pszTitleSection : "<no title text provided>";
}

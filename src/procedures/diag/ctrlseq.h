// Control sequences: a ready-made frame around one UI timer procedure, with four clocks that
// run by themselves, a state, a step, a few parameters and the step, success, fail and quit
// callbacks. Only one sequence exists at a time. Runs on the operator session's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/engine_types.h"
#include "ui/screens.h"
#include "ui/uifunc.h"

// Success, fail and quit callbacks: (argument, 0) → the screen to show next.
using CTRLSeq_Callback = const UIScreen* (*)(uint64_t argument, uint64_t reserved);

inline constexpr int CTRLSEQ_WPARAMS = 4;
inline constexpr int CTRLSEQ_DWPARAMS = 4;
inline constexpr int CTRLSEQ_VPPARAMS = 2;
inline constexpr int CTRLSEQ_TIMERS = 4;
inline constexpr uint16_t CTRLSEQ_MAX_PERIOD_MS = 5000;
inline constexpr uint64_t CTRLSEQ_COUNT_UP_LIMIT_MS = 7200000;
inline constexpr uint16_t CTRLSEQ_TIMER_DOWN = 0;
inline constexpr uint16_t CTRLSEQ_TIMER_UP = 1;

struct CTRLSEQ_DEF {
  uint16_t wSpare = 0;
  const char* pszTitleSection = nullptr;
  char szName[32] = {};
  uint16_t wParam[CTRLSEQ_WPARAMS] = {};
  uint64_t dwParam[CTRLSEQ_DWPARAMS] = {};
  void* vpParam[CTRLSEQ_VPPARAMS] = {};
  UITimerProc pfnStep = nullptr;  // required
  CTRLSeq_Callback pfnSuccess = nullptr;
  CTRLSeq_Callback pfnFail = nullptr;
  CTRLSeq_Callback pfnQuit = nullptr;  // required
  uint64_t dwCallbackArg = 0;
};

int CTRLSeq_Init();
// 1 when the sequence runs (UI timer slot obtained), else 0. A refused definition or period
// changes nothing; otherwise the running sequence is stopped first.
uint16_t CTRLSeq_StartByStruct(uint16_t periodMs, uint64_t userValue, const CTRLSEQ_DEF* def);
// At most 3 W, 3 DW and 1 VP values; more, or a count without values, gives 0.
uint16_t CTRLSeq_StartByParams(uint16_t periodMs, uint64_t userValue, uint16_t spare, const char* titleText,
                               const char* name, UITimerProc step, CTRLSeq_Callback success, CTRLSeq_Callback fail,
                               CTRLSeq_Callback quit, uint64_t argument, int nW, const uint16_t* W, int nDW,
                               const uint64_t* DW, int nVP, void* const* VP);
// Stops the sequence; undoes only what the sequence itself started (its engine list, its UI
// timer slot). The parameters survive.
void CTRLSeq_Reset();
const UIScreen* CTRLSeq_Success(uint64_t argument);
const UIScreen* CTRLSeq_Fail(uint64_t argument);
const UIScreen* CTRLSeq_Quit(uint64_t argument);
// The UI timer procedure every sequence runs on.
const UIScreen* CTRLSeq_TimerProc(int slot, uint16_t elapsedMs, uint64_t userValue);

// True while a sequence runs; with step, only when it is that step function's sequence.
bool CTRLSeq_Running(UITimerProc step = nullptr);
int CTRLSeq_TimerSlot();

// Engine work on the sequence's behalf: the list is remembered as the sequence's own, so a
// reset clears it, and only it.
uint16_t CTRLSeq_StartEngineList(const ENG_TASKLIST* list, uint64_t closeSet, uint64_t openSet);
// Clears the engine's list when it is still the one the sequence started.
void CTRLSeq_ClearEngineList();

uint16_t CTRLSeq_State();
void CTRLSeq_SetState(uint16_t v);
uint16_t CTRLSeq_Step();
void CTRLSeq_SetStep(uint16_t v);
uint16_t CTRLSeq_WParam(int i);
void CTRLSeq_SetWParam(int i, uint16_t v);
uint64_t CTRLSeq_DWParam(int i);
void CTRLSeq_SetDWParam(int i, uint64_t v);
void* CTRLSeq_VPParam(int i);
void CTRLSeq_SetVPParam(int i, void* p);
void CTRLSeq_SetTimerMode(int i, uint16_t mode);
void CTRLSeq_SetTimerMS(int i, uint64_t ms);
void CTRLSeq_SetTimerSec(int i, uint16_t s);
uint64_t CTRLSeq_TimerValMS(int i);
uint16_t CTRLSeq_TimerValSec(int i);
bool CTRLSeq_TimerNewSec(int i);
const char* CTRLSeq_SeqNameText(char* out, size_t size);
const char* CTRLSeq_TitleSectionText();

// Manual operations: connection choice and soft connection, the nine valve patterns of the
// manual operations menu, and the diagnostics' manual valve control and valve pulse screens.
#pragma once

#include <cstdint>

#include "ui/json_parse.h"
#include "ui/screens.h"

// Toggles of the menu (1 while running).
extern uint16_t wSlowChargeCount;
extern uint16_t wMaintBPPressCount;

// Binds the UI functions and forgets any state of an earlier session.
void MO_BindFunctions();

// ---- Connection and soft connection ----
const UIScreen* UICTRL_MO4P_4PEOCCnfm(JSONControls* parsed);
const UIScreen* UICTRL_MOSoftConnectionCnfm(JSONControls* parsed);
const UIScreen* UICTRL_MO4P_SoftConn_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);

// ---- Menu of "scr128" ----
const UIScreen* UICTRL_MO4P_Charge4PEOC(JSONControls* parsed);
const UIScreen* UICTRL_MO4P_Charge4PEOC_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_MO4P_SlowCharge(JSONControls* parsed);
const UIScreen* UICTRL_MO4P_SystemLap(JSONControls* parsed);
const UIScreen* UICTRL_MO4P_SlowReduction(JSONControls* parsed);
const UIScreen* UICTRL_MO4P_ShortStability(JSONControls* parsed);
const UIScreen* UICTRL_MO4P_LongStability(JSONControls* parsed);
const UIScreen* UICTRL_MO4P_Emergency(JSONControls* parsed);
const UIScreen* UICTRL_MO4P_ReadFlow(JSONControls* parsed);
const UIScreen* UICTRL_MO4P_MaintBPPress(JSONControls* parsed);
const UIScreen* UICTRL_MO4P_MaintBPPress_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_MO4P_MaintBPPress_Quit(JSONControls* parsed);
const UIScreen* UICTRL_MO4P_ManOp_Quit(JSONControls* parsed);

// ---- Manual valve control ----
const UIScreen* UICTRL_ManCloseAllValves(JSONControls* parsed);
const UIScreen* UICTRL_ManOpenSelectedValve(JSONControls* parsed);
const UIScreen* UICTRL_ManCloseSelectedValve(JSONControls* parsed);
const UIScreen* UICTRL_ManToggleSelected(JSONControls* parsed);

// ---- Manual valve pulse ----
inline constexpr uint16_t MO_PULSE_MIN_MS = 10;
inline constexpr uint16_t MO_PULSE_MAX_MS = 950;
inline constexpr uint16_t MO_VALVE_MAX = 21;
struct MO_PulseRequest {
  uint16_t wValve = 22;
  uint16_t wPulseMs = 0;
  uint16_t wRestMs = 0;
  uint16_t wRepeat = 0;
};
// Reads the four form entries in order; false when any entry is present but out of range (the
// value is checked before it is narrowed, so 65557 is refused, not taken as 21).
bool MO_ParsePulseRequest(const JSONControls* parsed, MO_PulseRequest* out);
const UIScreen* fnManPulseStart(JSONControls* parsed);
const UIScreen* fnManPulseStop(JSONControls* parsed);
const UIScreen* fnManPulseQuit(JSONControls* parsed);
const UIScreen* UICTRL_ManPulseTimer(int slot, uint16_t sinceLastMs, uint64_t userValue);
// True while a repeating pulse is registered.
bool MO_PulseRepeating();

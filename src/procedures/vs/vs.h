// Venting of the system: four-pressure, end-of-car hose and blanking-plate methods.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/json_parse.h"
#include "ui/screens.h"

inline constexpr uint64_t VS_HEAD_SET = 0x7FFF;
inline constexpr uint64_t VS_ALL_VALVES = 0x3FFFFF;
inline constexpr uint64_t VS_END_SET_4P = 0x61EE;
inline constexpr uint64_t VS_END_SET_EOC = 0x8CA;
inline constexpr uint64_t VS_END_SET_OTHER = 0x48EE;

extern uint16_t wVentingType;
// Selectors of the calibration and daily-test procedures that route the blanking-plate
// venting's end; defined here with their idle values until those families own them.
extern uint16_t wCalType;
extern int iCalVerifyMode;
extern int iCalMonitorMode;
extern bool bDT_Flag;
// Back to the idle values (every exit from a venting that leaves the selectors' procedures).
void VS_ClearSelectors();
void VS_Init();

const UIScreen* UICTRL_VS_4PVenting_Scr137(JSONControls* parsed);
const UIScreen* UICTRL_VS_4PVentingAck_Scr138(JSONControls* parsed);
const UIScreen* UICTRL_VS_EOCVenting_Scr138(JSONControls* parsed);
const UIScreen* UICTRL_VS_BlkgPlt_Scr138(JSONControls* parsed);
const UIScreen* UICTRL_VS_4PVentingQuit_Scr138(JSONControls* parsed);
const UIScreen* UICTRL_VS_SysVentFailQuit_Scr179(JSONControls* parsed);
const UIScreen* UICTRL_VS_EOCVenting_Quit(JSONControls* parsed);
const UIScreen* UICTRL_VS_ClsVlvRet_Scr179(JSONControls* parsed);
const UIScreen* UICTRL_VS_ClsVlvRetMain_Pup008(JSONControls* parsed);

const UIScreen* UICTRL_VS_4PVenting_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_VS_4PVentingAckProc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_VS_EOCVenting_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_VS_BlkgPlt_Proc(int slot, uint16_t sinceLastMs, uint64_t userValue);


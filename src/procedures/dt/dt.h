// The device's own checks: the daily test, and the choke and maintained-flow calibrations whose
// records the daily test and the single car test compare with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/json_parse.h"
#include "ui/screens.h"

// ---- Pulse-mass formulas of the maintained-flow calibration ----
struct MF_CalcRecord {
  uint64_t dwPatm100 = 0;  // atmospheric pressure x 100, psia
  uint64_t dwP1Abs100 = 0;
  uint64_t dwP2Abs100 = 0;
  double dRhoAtm = 0, dRho1 = 0, dRho2 = 0, dDeltaM = 0, dW = 0, dK = 0;
  uint64_t dwFlowValueStdz = 0;  // lb x 10^7 per pulse at 70 F
  double dStdFlow = 3.0;         // cubic inches of free air a second
  double dM = 0, dF = 0;         // target mass flow (lb/s), pulse rate (1/s)
  uint64_t dwPulseInterval = 0;  // ms
  bool bValid = false;           // false: no rise, no pulses or a value that cannot be converted
};
inline constexpr double MF_VOLUME_IN3 = 480.0;
// Density of air in lb per cubic inch.
double calculate_internal_density(double psia, double degF);
// A rise of zero or less, no pulses or an unusable input give an invalid record with value 0 and
// interval 0, never a negative mass or an infinite rate.
MF_CalcRecord MF_CalculateCalibration(uint64_t temp100, uint64_t patm100, uint64_t bp1, uint64_t bp2,
                                      uint16_t pulses);
uint64_t MF_CalculateStdzPulseMass(uint64_t temp100, uint64_t patm100, uint64_t bp1, uint64_t bp2,
                                   uint16_t pulses);
uint16_t MF_InitCalibration();

// ---- Daily test state ----
extern uint8_t cDT_ChkB1_Flag, cDT_ChkB2_Flag, cDT_ChkB3_Flag;
extern uint64_t dwDT_ReadBP, dwDT_ReadBC, dwDT_ReadBCEXT, dwDT_ReadAUX, dwDT_ReadEM;
extern uint64_t dwDT_LeakageBP_Press, dwDT_LeakageBC_Press, dwDT_LeakageBCEXT_Press, dwDT_LeakageAUX_Press,
    dwDT_LeakageEM_Press;
extern uint64_t dwDT_BP1, dwDT_BP2;
extern uint64_t dwDT_FlowValueStdz[3];
extern uint16_t wDT_FlowCount;
// The stabilised BP the pulsed-flow test starts from must stay below the level that ends it.
inline constexpr uint16_t DT_PF_START_MIN = 7801;
inline constexpr uint16_t DT_PF_START_MAX = 8049;
inline constexpr uint16_t DT_PF_END_ABOVE = 8049;

// ---- Choke calibration state ----
extern uint8_t cCH_E3_Flag, cCH_E5_Flag, cCH_E7_Flag, cCH_E8_Flag, cCH_E2_Flag, cCH_P2_Flag;
extern uint16_t wChokeTaskTimeE3, wChokeTaskTimeE5, wChokeTaskTimeE7, wChokeTaskTimeE8, wChokeTaskTimeE2,
    wChokeTaskTimeP2;
extern uint8_t cCHE3Pass, cCHE5Pass, cCHE7Pass, cCHE8Pass, cCHE2Pass, cCHP2Pass;
// Inclusive windows of the results screen (ms).
struct CH_Window {
  uint16_t wMin;
  uint16_t wMax;
};
inline constexpr CH_Window CH_WINDOW_E3{14500, 16500}, CH_WINDOW_E5{1300, 1800}, CH_WINDOW_E7{5200, 6000},
    CH_WINDOW_E8{22500, 30000}, CH_WINDOW_E2{15000, 27000}, CH_WINDOW_P2{14500, 17000};
// A task time in ms as the 16-bit choke time: saturates instead of wrapping.
uint16_t CH_TimeFromTaskMs(uint64_t ms);

// Maintained-flow working data.
extern uint16_t wPulseCount;
extern uint64_t dwMF_BP1, dwMF_BP2;
extern uint64_t dwMF_PulseInterval[4], dwMF_FlowValueStdz[4];
extern uint64_t dwMF_PulseIntervalAvg, dwMF_FlowValueStdzAvg, dwMF_CalcIntervalAvg;
extern MF_CalcRecord sMF_CalRecord;

// ---- Binding and session start ----
void DT_Bind();
void DT_BindCalibration();

// ---- Daily test UI functions ----
const UIScreen* UICTRL_DT_Setup_Scr199(JSONControls* parsed);
const UIScreen* UICTRL_DT_Continue_Pup017(JSONControls* parsed);
const UIScreen* UICTRL_DT_PistonChkExt_Scr200(JSONControls* parsed);
const UIScreen* UICTRL_DT_PistonChkRetrt_Scr202(JSONControls* parsed);
const UIScreen* UICTRL_DT_Setup2_Scr204(JSONControls* parsed);
const UIScreen* UICTRL_DT_GenInspecIns_Scr230(JSONControls* parsed);
const UIScreen* UICTRL_DT_WarnYesNo_Pup018(JSONControls* parsed);
const UIScreen* UICTRL_DT_TubingConnChk_Scr219(JSONControls* parsed);
const UIScreen* UICTRL_DT_SysChrgRegInspFail_Scr208(JSONControls* parsed);
const UIScreen* UICTRL_DT_FMChokeChkFail_Scr210(JSONControls* parsed);
const UIScreen* UICTRL_DT_SysChrgFailCnfm_Scr220(JSONControls* parsed);
const UIScreen* UICTRL_DT_SysLeakageFailCnfm_Scr222(JSONControls* parsed);
const UIScreen* UICTRL_DT_DrainBPBCFailCnfm_Scr224(JSONControls* parsed);
const UIScreen* UICTRL_DT_PFTestFailCnfm_Scr217(JSONControls* parsed);
const UIScreen* UICTRL_DT_IndValChkFailCnfm_Scr228(JSONControls* parsed);
const UIScreen* UICTRL_DT_PassCont_Pup019(JSONControls* parsed);
const UIScreen* UICTRL_DT_Setup2_Quit(JSONControls* parsed);
const UIScreen* UICTRL_DT_GenInspecIns_Quit(JSONControls* parsed);

// ---- Maintained-flow and choke calibration UI functions ----
const UIScreen* UICTRL_MF_CalStart_Scr166(JSONControls* parsed);
const UIScreen* UICTRL_MF_SysCharge_Pup012(JSONControls* parsed);
const UIScreen* UICTRL_MF_CalSet0CIM_Scr168(JSONControls* parsed);
const UIScreen* UICTRL_MF_CalSet225CIM_Scr172(JSONControls* parsed);
const UIScreen* UICTRL_MF_CalDisplay_Scr174(JSONControls* parsed);
const UIScreen* UICTRL_MFCalSave_Pup009(JSONControls* parsed);
const UIScreen* UICTRL_MFCalVenting_Scr154(JSONControls* parsed);
const UIScreen* UICTRL_MF_CalQuit(JSONControls* parsed);
const UIScreen* UICTRL_MF_SysCharge_Quit(JSONControls* parsed);
const UIScreen* UICTRL_MF_CalSet0CIM_Quit(JSONControls* parsed);
const UIScreen* UICTRL_CH_CalStart_Scr175(JSONControls* parsed);
const UIScreen* UICTRL_CH_CalQuit_Scr175(JSONControls* parsed);
const UIScreen* UICTRL_CH_CalSelQuit_Scr176(JSONControls* parsed);
const UIScreen* UICTRL_CH_CalSelect_Scr176(JSONControls* parsed);
const UIScreen* UICTRL_CH_Continue_Pup013(JSONControls* parsed);
const UIScreen* UICTRL_CH_DrainResvQuit_Scr177(JSONControls* parsed);
const UIScreen* UICTRL_CH_MFCalQuit_Scr170(JSONControls* parsed);
const UIScreen* UICTRL_CH_CalQuit(JSONControls* parsed);
const UIScreen* UICTRL_CH_CalTimeCnfm_Scr187(JSONControls* parsed);
const UIScreen* UICTRL_CH_OutRange_Pup014(JSONControls* parsed);
const UIScreen* UICTRL_CH_InRange_Pup015(JSONControls* parsed);
const UIScreen* UICTRL_CHCalVenting_Scr154(JSONControls* parsed);
// Starts the choke stabilisation (the purge's "pup012" Continue for chokes).
const UIScreen* UICTRL_CH_Scr178();

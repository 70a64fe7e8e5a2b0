// Special tests inside the single car test: the empty/load device (ordinary and slope-sheet)
// and the vent valve's stability and sensitivity. They start at the single car test's
// hand-offs and return to its steps.
#pragma once

#include <cstdint>

#include "ui/json_parse.h"
#include "ui/screens.h"

// Binds the UI functions and installs the hand-off starters.
void SPCT_BindFunctions();

// Limits (hundredths of a psi).
inline constexpr uint16_t SPCT_ELD_REDUCED_BP = 6000;     // 30 psi reduction from 90
inline constexpr uint16_t SPCT_ELD_BC_MIN = 1500;         // empty BC at or below: too low
inline constexpr int32_t SPCT_ELD_MIN_DIFFERENCE = 1700;  // loaded minus empty BC must exceed
inline constexpr uint16_t SPCT_VV_STAB_END_BP = 5000;
inline constexpr uint16_t SPCT_VV_EMERGENCY_BP = 500;
inline constexpr uint16_t SPCT_VV_DRAINED = 200;           // "below 2.00 psi"
inline constexpr uint16_t SPCT_VV_BPCO_LOW = 4001, SPCT_VV_BPCO_HIGH = 5000;
inline constexpr uint64_t SPCT_VV_VENT_LIMIT_MS = 30000;   // E5 venting must reach 5 psi within

// The empty/load decision on the loaded and the empty BC: the screen it leads to.
const char* SPCT_EmptyLoadVerdict(uint16_t loadedBC, uint16_t emptyBC);
// BP fall rate of the emergency application, hundredths of a psi per second (0: no time).
int32_t SPCT_PressPerSec(uint16_t startBP, uint64_t ventMs);

const UIScreen* UICTRL_SPCT_SysChrgEmtLoadDevTest_Proc_094(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SPCT_EmtLoadTest_Proc_095(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SPCT_VentValveStabTest_Proc_102(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SPCT_VentValveSenSetupTest_Proc_106(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SPCT_VentValveOpenBPCO_Proc_107(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_SPCT_VentValveEmAppl_Proc_108(int slot, uint16_t sinceLastMs, uint64_t userValue);

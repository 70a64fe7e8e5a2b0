// What the procedures see of the hardware: valve sets and readings through the hardware
// library, with one seam so a rig can pin a reading to an exact value, and the engine's view
// of the same hardware.
#pragma once

#include <cstdint>

#include "engine/engine_hw.h"

// Analog channel numbers as the transducers are wired.
inline constexpr uint16_t PROC_ADC_BC = 0;
inline constexpr uint16_t PROC_ADC_BP = 1;
inline constexpr uint16_t PROC_ADC_AUX = 2;
inline constexpr uint16_t PROC_ADC_EM = 3;
inline constexpr uint16_t PROC_ADC_BCDWN = 4;
inline constexpr uint16_t PROC_ADC_FLOW = 6;

// A status at or above this marks a reading that must not be trusted.
inline constexpr uint16_t PROC_STATUS_INVALID = 0xF000;
inline bool PROC_ReadingValid(uint16_t status) { return status < PROC_STATUS_INVALID; }

// Valve sets in PLD index bits. Results as the hardware library reports them.
uint64_t PROC_OpenValves(uint64_t set);
uint64_t PROC_CloseValves(uint64_t set);
uint64_t PROC_ValveStates();

// Pressure in hundredths of a psi; flow in cim. The value is returned whatever the status.
uint16_t PROC_Pressure(uint16_t adc, uint16_t* pStatus);
uint16_t PROC_Flow(uint16_t* pStatus);

// Reading override: return true to replace the library's reading (adc PROC_ADC_FLOW = flow).
using PROC_ReadingHook = bool (*)(uint16_t adc, uint16_t* pValue, uint16_t* pStatus);
void PROC_SetReadingHook(PROC_ReadingHook hook);

// The engine's hardware interface on the hardware library, reading through the same seam.
class ProcEngineHw final : public EngineHw {
 public:
  uint64_t OpenMulti(uint64_t valves) override;
  uint64_t CloseMulti(uint64_t valves) override;
  uint16_t SetPulseWidth(uint16_t valve, uint64_t usec) override;
  uint16_t Pulse(uint16_t valve) override;
  uint16_t Pressure(uint16_t adc, uint16_t* pStatus) override;
  uint16_t FlowRate(uint16_t* pStatus) override;
};
ProcEngineHw& PROC_EngineHw();

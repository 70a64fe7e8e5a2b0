/*
 * Passes valve commands and readings on to the hardware library. Pressure and flow first go to an
 * optional hook, which may supply the value itself. The engine's interface reads through the same
 * two functions, so an override reaches steps and engine alike.
 */
#include "procedures/proc_io.h"

#include <atomic>

#include "hw/zanthlib.h"

namespace {
std::atomic<PROC_ReadingHook> sReadingHook{nullptr};

// Inverts the library's mapping by trying valve numbers 0 to 63; an index that none of them maps
// to gives 0xFFFF.
uint16_t ValveIdxToNum(uint16_t idx) {
  for (uint16_t n = 0; n < 64; ++n)
    if (ZANTHLIB_ValveNumToPLDIdx(n) == idx) return n;
  return 0xFFFF;
}
}  // namespace

// An empty set sends no command and returns the present valve states.
uint64_t PROC_OpenValves(uint64_t set) { return set ? VALVECTRL_OpenMulti(set) : VALVECTRL_ValveStateMulti(); }
uint64_t PROC_CloseValves(uint64_t set) { return set ? VALVECTRL_CloseMulti(set) : VALVECTRL_ValveStateMulti(); }
uint64_t PROC_ValveStates() { return VALVECTRL_ValveStateMulti(); }

void PROC_SetReadingHook(PROC_ReadingHook hook) { sReadingHook.store(hook); }

uint16_t PROC_Pressure(uint16_t adc, uint16_t* pStatus) {
  uint16_t status = 0;
  uint16_t value = 0;
  PROC_ReadingHook hook = sReadingHook.load();
  // The library is read only without a hook or when the hook returns false; its reading then
  // replaces any value the hook wrote.
  if (!hook || !hook(adc, &value, &status)) value = TRANSDUCER_Pressure(adc, &status);
  if (pStatus) *pStatus = status;
  return value;
}

uint16_t PROC_Flow(uint16_t* pStatus) {
  uint16_t status = 0;
  uint16_t value = 0;
  PROC_ReadingHook hook = sReadingHook.load();
  if (!hook || !hook(PROC_ADC_FLOW, &value, &status)) value = FLOWMETER_Rate(&status);
  if (pStatus) *pStatus = status;
  return value;
}

uint64_t ProcEngineHw::OpenMulti(uint64_t valves) { return VALVECTRL_OpenMulti(valves); }
uint64_t ProcEngineHw::CloseMulti(uint64_t valves) { return VALVECTRL_CloseMulti(valves); }
// The engine names valves by PLD index; the library's single-valve calls take valve numbers.
uint16_t ProcEngineHw::SetPulseWidth(uint16_t valve, uint64_t usec) {
  const uint16_t num = ValveIdxToNum(valve);
  // Clamped before narrowing: 0x100000001 would otherwise wrap to 1.
  return VALVECTRL_SetPulseWidth(num, static_cast<uint32_t>(usec > 0xFFFFFFFFu ? 0xFFFFFFFFu : usec));
}
uint16_t ProcEngineHw::Pulse(uint16_t valve) { return VALVECTRL_Pulse(ValveIdxToNum(valve)); }
uint16_t ProcEngineHw::Pressure(uint16_t adc, uint16_t* pStatus) { return PROC_Pressure(adc, pStatus); }
uint16_t ProcEngineHw::FlowRate(uint16_t* pStatus) { return PROC_Flow(pStatus); }

ProcEngineHw& PROC_EngineHw() {
  static ProcEngineHw hw;
  return hw;
}

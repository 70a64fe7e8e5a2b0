// The engine's narrow view of the hardware library, and of the parameter list it publishes
// its status into. The supervisor installs adapters before the engine thread starts; tests
// install a model of the pneumatics.
#pragma once

#include <cstdint>

class EngineHw {
 public:
  virtual ~EngineHw() = default;
  // Multi-valve calls: the valve state bits afterwards; bit 31 set on any failure.
  virtual uint64_t OpenMulti(uint64_t valves) = 0;
  virtual uint64_t CloseMulti(uint64_t valves) = 0;
  // Single-valve pulse calls: a code with bits 12 to 15 set on failure.
  virtual uint16_t SetPulseWidth(uint16_t valve, uint64_t usec) = 0;
  virtual uint16_t Pulse(uint16_t valve) = 0;
  // Readings in hundredths of a psi / cim; the value is returned whatever the status.
  virtual uint16_t Pressure(uint16_t adc, uint16_t* pStatus) = 0;
  virtual uint16_t FlowRate(uint16_t* pStatus) = 0;
};

class EngineParamSink {
 public:
  virtual ~EngineParamSink() = default;
  virtual void SetText(const char* name, const char* value) = 0;
  virtual void SetNumber(const char* name, uint32_t value) = 0;
};

// Both take effect for the next call that needs them; nullptr detaches (valve operations then
// fail and readings are 0 with status 0xF001). The caller keeps ownership.
void ENGINE_SetHw(EngineHw* hw);
void ENGINE_SetParamSink(EngineParamSink* sink);

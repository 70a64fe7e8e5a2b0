// A scriptable stand-in for the hardware library: records every device-moving call.
#pragma once

#include <string>
#include <vector>

#include "telemetry/hw_access.h"

namespace telemetrytest {

// Answers from public fields that a test sets. Valve calls update openSet, so later state queries
// reflect them. The fields have no lock; a test that changes one while another thread reads must
// synchronise by itself.
class FakeHw : public telemetry::HwAccess {
 public:
  std::vector<std::string> calls;  // device-moving calls only
  // Bit n is set while valve n is open, so valves 0 and 3 give 1 + 8 = 9.
  uint64_t openSet = 0;
  uint64_t stateMultiResult = 0;
  // When true, ValveStateMulti returns stateMultiResult, which lets a test report a state that
  // differs from openSet.
  bool useStateMultiResult = false;
  uint16_t pulseWidthStatus = 0;
  uint16_t flowResetStatus = 0;
  uint16_t pressure[8] = {9087, 8000, 7000, 0, 0, 0, 0, 0};
  // Serves both the pressure and the change rate of a channel.
  uint16_t pressureStatus[8] = {};
  int64_t rate[8] = {-150, 25, 0, 0, 0, 0, 0, 0};
  uint16_t flowRate = 123, flowStatus = 0;
  bool pulseMode = false;
  uint8_t ledMode[3] = {0, 0, 0};
  uint32_t ledWidth[3] = {0, 0, 0};
  bool ledManual = false;
  uint16_t ctrlReg = 0, statusReg = 0, fpSwitch = 0;
  telemetry::CalRecord cal{};

  // The value depends on the channel, 1002 for channel 2, so a mix-up of channels shows. Channels
  // above 7 give 0xF003.
  uint16_t TransducerRawCount(uint16_t adc) override { return adc < 8 ? static_cast<uint16_t>(1000 + adc) : 0xF003; }
  uint16_t TransducerVoltage(uint16_t adc) override { return adc < 8 ? static_cast<uint16_t>(1234 + adc) : 0xF003; }
  uint16_t TransducerPressure(uint16_t adc, uint16_t* st) override {
    if (adc > 7) {
      // Out of range, the code goes into the status and the value alike; the change rate below
      // returns 0 with it instead.
      if (st) *st = 0xF003;
      return 0xF003;
    }
    if (st) *st = pressureStatus[adc];
    return pressure[adc];
  }
  int64_t TransducerChangeRate(uint16_t adc, uint16_t* st) override {
    if (st) *st = adc < 8 ? pressureStatus[adc] : 0xF003;
    return adc < 8 ? rate[adc] : 0;
  }
  uint16_t FlowRawCount() override { return 2000; }
  uint16_t FlowVoltage() override { return 2442; }
  uint16_t FlowRate(uint16_t* st) override {
    if (st) *st = flowStatus;
    return flowRate;
  }
  bool FlowPulseMode() override { return pulseMode; }
  uint16_t BatteryRawCount() override { return 3000; }
  // Each output pointer may be null and is then skipped.
  uint16_t BatteryVoltageMV(uint16_t* st, uint8_t* ac, uint8_t* dc) override {
    if (st) *st = 0;
    if (ac) *ac = 1;
    if (dc) *dc = 0;
    return 12345;
  }
  // The three configuration getters share the one cal record. This one refuses a bad channel or a
  // null pointer; the flow and battery ones need a valid pointer.
  bool TransducerGetCfg(uint16_t adc, telemetry::CalRecord* out) override {
    if (adc > 7 || !out) return false;
    *out = cal;
    return true;
  }
  bool FlowGetCfg(telemetry::CalRecord* out) override {
    *out = cal;
    return true;
  }
  bool BatteryGetCfg(telemetry::CalRecord* out) override {
    *out = cal;
    return true;
  }
  uint16_t FlowResetCalToDefault() override {
    calls.push_back("FlowReset");
    return flowResetStatus;
  }
  uint16_t GetMiscCtrlReg() override { return ctrlReg; }
  uint16_t GetMiscStatusReg() override { return statusReg; }
  uint16_t GetFrontPanelSwitchState() override { return fpSwitch; }

  uint16_t ValveOpen(uint16_t n) override {
    // Logged before the range check, so a refused valve number still appears in calls.
    calls.push_back("Open " + std::to_string(n));
    if (n > 21) return 0xF003;
    openSet |= 1ull << n;
    return 1;
  }
  uint16_t ValveClose(uint16_t n) override {
    calls.push_back("Close " + std::to_string(n));
    if (n > 21) return 0xF003;
    openSet &= ~(1ull << n);
    return 0;
  }
  uint16_t ValvePulse(uint16_t n) override {
    calls.push_back("Pulse " + std::to_string(n));
    // openSet stays unchanged, so a pulse does not show in later state queries.
    return n > 21 ? 0xF003 : 1;
  }
  // Returns the whole open set, not just the valves asked for: opening 1 and then 4 returns 5. The
  // mask is not checked against the valve range.
  uint64_t ValveOpenMulti(uint64_t set) override {
    calls.push_back("OpenMulti " + std::to_string(set));
    openSet |= set;
    return openSet;
  }
  uint64_t ValveCloseMulti(uint64_t set) override {
    calls.push_back("CloseMulti " + std::to_string(set));
    openSet &= ~set;
    return openSet;
  }
  uint64_t ValvePulseMulti(uint64_t set) override {
    calls.push_back("PulseMulti " + std::to_string(set));
    // Pulsed valves count as open in this result only; openSet is not touched.
    return openSet | set;
  }
  uint16_t ValveSetPulseWidth(uint16_t n, uint64_t usec) override {
    calls.push_back("Width " + std::to_string(n) + " " + std::to_string(usec));
    return pulseWidthStatus;
  }
  uint16_t ValveState(uint16_t n) override { return n < 22 ? ((openSet >> n) & 1) : 0xF003; }
  uint64_t ValveStateMulti() override { return useStateMultiResult ? stateMultiResult : openSet; }

  // The width is only logged. LedCurrentPulseWidth answers from ledWidth, which a test sets
  // directly.
  uint16_t LedSet(uint16_t led, uint16_t mode, uint32_t usec) override {
    calls.push_back("Led " + std::to_string(led) + " " + std::to_string(mode) + " " + std::to_string(usec));
    if (led < 3) ledMode[led] = static_cast<uint8_t>(mode);
    return 0;
  }
  uint8_t LedCurrentMode(uint16_t led) override { return led < 3 ? ledMode[led] : 0; }
  uint32_t LedCurrentPulseWidth(uint16_t led) override { return led < 3 ? ledWidth[led] : 0; }
  void LedSetManualControlState(bool m) override { ledManual = m; }
  bool LedIsInManualControlState() override { return ledManual; }
};

// Installs a fake for a test's lifetime.
class ScopedHw {
 public:
  // hw is built before this body runs and destroyed after the destructor's, so the installed
  // pointer stays valid. Threads that use the hardware must be joined before this object goes.
  ScopedHw() { telemetry::HW_Install(&hw); }
  ~ScopedHw() { telemetry::HW_Install(nullptr); }
  FakeHw hw;
};

}  // namespace telemetrytest

/*
 * Carries valve and LED commands to the PLD device and, while simulator data is valid, mirrors
 * valve commands into a simulated word with open bits in its low part and pulse bits from
 * kPulseShift up. A command is given as an Op; the simulated change is made first, then the device
 * request, and with a device present its answer is what the caller gets. State queries prefer the
 * simulated word instead. Pulses started here are counted down and closed by
 * ZANTHLIB_AdvanceSimPulses in the scan pass, which shares pulseMu with SimPulse.
 */
#include <cstdio>

#include "common/timers.h"
#include "hw/hw_state.h"

using namespace zhw;

namespace {

// The table ends at the VALVE_INVALID entry, so that number itself never matches. 0 means no such
// valve, which SingleValve and VALVECTRL_ValveState turn into a parameter error.
uint64_t ValveBit(uint16_t num) {
  for (const auto& e : sValveEnumToBit) {
    if (e.wValve == VALVE_INVALID) break;
    if (e.wValve == num) return e.dwBit;
  }
  return 0;
}

// One atomic change of the simulated valve word: open bits set, cleared bits removed, and
// the pulse half updated the same way.
void SimChange(uint64_t openSet, uint64_t openClear, uint64_t pulseSet, uint64_t pulseClear) {
  auto& word = S().simValveWord;
  uint64_t w = word.load();
  uint64_t n;
  // A failed exchange reloads w, so both halves are worked out again from what the other thread
  // left and neither change is lost.
  do {
    uint64_t open = (w & VALVE_ALL_MASK);
    uint64_t pulse = (w >> kPulseShift) & VALVE_ALL_MASK;
    // Clear comes before set, so a bit named in both ends up set: open 0110 with everything
    // cleared and 0011 set gives 0011. Op::Set relies on this.
    open = (open & ~openClear) | openSet;
    pulse = (pulse & ~pulseClear) | pulseSet;
    n = (open & VALVE_ALL_MASK) | ((pulse & VALVE_ALL_MASK) << kPulseShift);
  } while (!word.compare_exchange_weak(w, n));
}

// The remaining time is stored before the pulse bit appears, and pulseMu keeps the countdown out
// meanwhile; otherwise the scan pass could meet the new bit with a spent time and close the valve
// at once. A width of 0 closes at the next countdown.
void SimPulse(uint64_t set) {
  State& s = S();
  std::lock_guard lock(s.pulseMu);
  for (int i = 0; i < VALVE_COUNT; ++i) {
    const uint64_t bit = 1ull << i;
    if (!(set & bit)) continue;
    s.simPulseRemaining[i].store(s.simPulseWidth[i].load());
    SimChange(bit, 0, bit, 0);
  }
}

enum class Op { Open, Close, Set, Pulse };

void SimApply(Op op, uint64_t set) {
  set &= VALVE_ALL_MASK;
  switch (op) {
    case Op::Open:
      // Dropping the pulse bit makes the open last: the countdown closes a valve only while that
      // bit is set.
      SimChange(set, 0, 0, set);
      break;
    case Op::Close:
      SimChange(0, set, 0, set);
      break;
    case Op::Set:
      SimChange(set, VALVE_ALL_MASK, 0, set);
      break;
    case Op::Pulse:
      SimPulse(set);
      break;
  }
}

unsigned long RequestFor(Op op) {
  switch (op) {
    case Op::Open:
      return PLD_REQ_VALVE_OPEN;
    case Op::Close:
      return PLD_REQ_VALVE_CLOSE;
    case Op::Set:
      return PLD_REQ_VALVE_SET;
    case Op::Pulse:
      return PLD_REQ_VALVE_PULSE;
  }
  return 0;
}

// Result of a single-valve command: 1/0 for the valve's open bit, or a status.
uint16_t SingleValve(Op op, uint16_t num) {
  const uint64_t bit = ValveBit(num);
  if (num >= VALVE_COUNT || bit == 0) return ZANTHLIB_ERR_PARM;
  State& s = S();
  const bool sim = s.bSimValid.load() != 0;
  // The simulated change stands even if the device request below fails.
  if (sim) SimApply(op, bit);
  if (!s.device) {
    if (!sim) return ZANTHLIB_ERR_DRVR;
    return (ZANTHLIB_SimOpenSet() & bit) ? 1 : 0;
  }
  long r = 0;
  if (!DevRequest(RequestFor(op), bit, &r, true)) return ZANTHLIB_ERR_LOCK;
  // A negative answer is handed on as its low 16 bits, so -4095 becomes 0xF001.
  if (r < 0) return static_cast<uint16_t>(r & 0xFFFF);
  return (static_cast<uint64_t>(r) & bit) ? 1 : 0;
}

// Result of a set command: the valve state bits, or a word with bit 31 set.
uint64_t MultiValve(Op op, uint64_t set, const char* failText) {
  State& s = S();
  const bool sim = s.bSimValid.load() != 0;
  if (sim) SimApply(op, set);
  if (!s.device) {
    if (!sim) {
      // The digit after failText tells the cause: 1 no device, 2 lock timeout, 3 an error from the
      // device.
      if (failText) std::printf("%s1.\n", failText);
      return VALVECTRL_SET_NODEV;
    }
    return ZANTHLIB_SimOpenSet();
  }
  long r = 0;
  if (!DevRequest(RequestFor(op), set & VALVE_ALL_MASK, &r, true)) {
    if (failText) std::printf("%s2.\n", failText);
    return VALVECTRL_SET_LOCK;
  }
  if (r < 0) {
    if (failText) std::printf("%s3.\n", failText);
    // Sign extension keeps bit 31 set for a small negative answer such as -1, so it cannot pass
    // for a set of open valves.
    return static_cast<uint64_t>(static_cast<int64_t>(r));
  }
  return static_cast<uint64_t>(r);
}

}  // namespace

uint64_t ZANTHLIB_ValveNumToBit(uint16_t num) { return ValveBit(num); }

// Returns 65535 for an unknown number; VALVECTRL_SetPulseWidth checks for it before using the
// index.
uint16_t ZANTHLIB_ValveNumToPLDIdx(uint16_t num) {
  for (const auto& e : sValveEnumToBit) {
    if (e.wValve == VALVE_INVALID) break;
    if (e.wValve == num) return e.wPLDIdx;
  }
  return 65535;
}

uint64_t ZANTHLIB_ValvePLDIdxToBit(uint16_t idx) {
  for (const auto& e : sValveEnumToBit) {
    if (e.wValve == VALVE_INVALID) break;
    if (e.wPLDIdx == idx) return e.dwBit;
  }
  return 0;
}

uint16_t VALVECTRL_Open(uint16_t num) { return SingleValve(Op::Open, num); }
uint16_t VALVECTRL_Close(uint16_t num) { return SingleValve(Op::Close, num); }
uint16_t VALVECTRL_Pulse(uint16_t num) { return SingleValve(Op::Pulse, num); }
uint64_t VALVECTRL_OpenMulti(uint64_t set) { return MultiValve(Op::Open, set, "******Failed to open valves"); }
uint64_t VALVECTRL_CloseMulti(uint64_t set) { return MultiValve(Op::Close, set, "******Failed to close valves"); }
uint64_t VALVECTRL_SetMulti(uint64_t set) { return MultiValve(Op::Set, set, nullptr); }
uint64_t VALVECTRL_PulseMulti(uint64_t set) { return MultiValve(Op::Pulse, set, nullptr); }

uint16_t VALVECTRL_SetPulseWidth(uint16_t num, uint32_t usec) {
  const uint16_t idx = ZANTHLIB_ValveNumToPLDIdx(num);
  if (num >= VALVE_COUNT || idx == 65535 || usec > 995000) return ZANTHLIB_ERR_PARM;
  State& s = S();
  const bool sim = s.bSimValid.load() != 0;
  // Applies from the next pulse, when SimPulse copies the width; a pulse already running keeps its
  // time.
  if (sim) s.simPulseWidth[idx].store(usec);
  if (!s.device) return sim ? 0 : ZANTHLIB_ERR_DRVR;
  long r = 0;
  // The limit of 995000 fits in 20 bits, so the index can ride from bit 24 up: index 3 with 250000
  // us gives 0x0303D090.
  if (!DevRequest(PLD_REQ_PULSE_WIDTH, usec | (static_cast<unsigned long>(idx) << 24), &r, true))
    return ZANTHLIB_ERR_LOCK;
  return r < 0 ? static_cast<uint16_t>(r & 0xFFFF) : 0;
}

uint16_t VALVECTRL_ValveState(uint16_t num) {
  const uint64_t bit = ValveBit(num);
  if (num >= VALVE_COUNT || bit == 0) return ZANTHLIB_ERR_PARM;
  State& s = S();
  // Valid simulator data answers first, even with a device present, and needs no device lock.
  if (s.bSimValid.load()) return (ZANTHLIB_SimOpenSet() & bit) ? 1 : 0;
  if (!s.device) return ZANTHLIB_ERR_DRVR;
  long r = 0;
  if (!DevRequest(PLD_REQ_VALVE_STATE, 0, &r, false)) return ZANTHLIB_ERR_LOCK;
  if (r < 0) return static_cast<uint16_t>(r & 0xFFFF);
  return (static_cast<uint64_t>(r) & bit) ? 1 : 0;
}

uint64_t VALVECTRL_ValveStateMulti() {
  State& s = S();
  if (s.bSimValid.load()) return ZANTHLIB_SimOpenSet();
  if (!s.device) return VALVECTRL_SET_NODEV;
  long r = 0;
  // A lock failure must never read as a set of open valves.
  if (!DevRequest(PLD_REQ_VALVE_STATE, 0, &r, false)) return VALVECTRL_SET_LOCK;
  return static_cast<uint64_t>(static_cast<int64_t>(r));
}

// ---- LEDs ----
uint16_t LEDCTRL_Set(uint16_t led, uint16_t mode, uint32_t pulseWidth) {
  if (led > 2 || mode > 7) return ZANTHLIB_ERR_PARM;
  State& s = S();
  if (!s.device) return ZANTHLIB_ERR_DRVR;
  const uint64_t width = pulseWidth & 0xFFFFFF;
  // Compared with the width in the last published record, not with the last request, so a repeat
  // before the next scan pass goes to the device again.
  const bool widthChanges = pulseWidth != LEDCTRL_KEEP_WIDTH && width != s.dwLEDWidth[led].load();
  // Mode 4 is sent on even when the record already reports it.
  if (s.bLEDMode[led].load() == mode && mode != 4 && !widthChanges) return 0;
  if (!LockDevice(s.lockTimeoutMs)) return ZANTHLIB_ERR_LOCK;
  Count(kStatRegWr);
  const unsigned long ledArg = static_cast<unsigned long>(led) << 24;
  long r = 0;
  // Width goes first, under the same hold of the lock; if it is refused, the mode is not sent and
  // the error is returned. The LED number sits above the 24-bit width: LED 2 with width 0x1000
  // gives 0x02001000.
  if (widthChanges) r = s.device->Request(PLD_REQ_LED_WIDTH, width | ledArg);
  if (r >= 0) r = s.device->Request(PLD_REQ_LED_MODE, mode | ledArg);
  s.devLock.unlock();
  return static_cast<uint16_t>(r & 0xFFFF);
}

uint16_t LEDCTRL_CurrentMode(uint16_t led) { return led > 2 ? 0 : S().bLEDMode[led].load(); }
uint64_t LEDCtrlCurrentPulseWidth(uint16_t led) { return led > 2 ? 0 : S().dwLEDWidth[led].load(); }
void LEDCTRL_SetManualControlState(uint8_t flag) { S().bLEDManual.store(flag); }
uint8_t LEDCTRL_IsInManualControlState() { return S().bLEDManual.load(); }

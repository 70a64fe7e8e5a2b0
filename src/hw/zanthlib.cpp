/*
 * Owns the shared hardware state, its start-up and shutdown, and the scan thread that turns
 * runtime records into published readings. A pass takes its record from the device or, with
 * simulation enabled, from the copy the simulator link last handed over, then publishes the raw
 * words, converts the inputs and refreshes the register copies. A failed pass marks the readings
 * invalid instead of leaving old ones in place. Other threads read atomics, or copies made under a
 * short lock for whole records and the configuration. Initialisation has to stop the old scan
 * thread before it clears the state.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/clock.h"
#include "common/config.h"
#include "common/timers.h"
#include "common/util.h"
#include "hw/hw_state.h"
#include "oplog/oplog.h"

namespace zhw {

// Built on first use, so callers in other source files do not depend on the order of static
// initialisation.
State& S() {
  static State state;
  return state;
}

namespace {

int64_t MonoNs() {
  timespec ts = zclock::Monotonic();
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// pulseMu keeps SimPulse and the countdown from running halfway through the clearing. The pulse
// widths go too, so they must be set again before simulated pulses have a length.
void ClearSimValves() {
  State& s = S();
  std::lock_guard lock(s.pulseMu);
  s.simValveWord.store(0);
  for (auto& r : s.simPulseRemaining) r.store(0);
  for (auto& w : s.simPulseWidth) w.store(0);
}

void InvalidateRunTime() {
  State& s = S();
  // The battery status doubles as the mark of an outage already reported, so it is tested before
  // it is overwritten below. A long outage logs one line, not one for each pass.
  if (s.battery.wStatus.load() != ZANTHLIB_ERR_THRD)
    OpLog_Log(OPLOG_ERROR, kLogSource, "RunTime data timeout/invalid");
  // With the flags clear, ReadRegister stops using the copies and asks the device.
  s.regs.bFlags.store(0);
  // The raw counts and input voltages go invalid with the readings: a stale count would pass
  // for a live one in reports and calibration points.
  s.battery.wStatus.store(ZANTHLIB_ERR_THRD);
  s.battery.wRaw.store(ZANTHLIB_ERR_THRD);
  s.battery.wMV.store(ZANTHLIB_ERR_THRD);
  s.flow.wStatus.store(ZANTHLIB_ERR_THRD);
  s.flow.wRaw.store(ZANTHLIB_ERR_THRD);
  s.flow.wMV.store(ZANTHLIB_ERR_THRD);
  for (int i = 0; i < ZANTHLIB_NUM_XDCR; ++i) {
    s.xdcr[i].wStatus.store(ZANTHLIB_ERR_THRD);
    s.xdcr[i].wRaw.store(ZANTHLIB_ERR_THRD);
    s.xdcr[i].wMV.store(ZANTHLIB_ERR_THRD);
    // The next good pass must not form a change rate against a pressure from before the gap.
    s.havePrevPressure[i] = false;
  }
}

void TakeRegisters(const uint8_t* rt) {
  State& s = S();
  s.regs.bCtrl.store(rt[RT_OFF_MISC_CTRL]);
  s.regs.bStatus.store(rt[RT_OFF_MISC_STATUS]);
  s.regs.bSwitch.store(rt[RT_OFF_SWITCH]);
  // The flags are stored after the copies, so a reader that sees a flag finds its value in place.
  // Bits 1, 2 and 4 stand for control, status and switch; a switch byte of 255 leaves bit 4 off,
  // and the switch query then reports ZANTHLIB_ERR_GPIO.
  s.regs.bFlags.store(rt[RT_OFF_SWITCH] != 255 ? 7 : 3);
}

// Publishes the runtime-record words other threads read (LEDs, identification).
void PublishRecord(const uint8_t* rt) {
  State& s = S();
  {
    // The lock keeps ZANTHLIB_GetRunTime from copying a mix of two records.
    std::lock_guard lock(s.rtMu);
    std::memcpy(s.runTime, rt, PLD_RUNTIME_SIZE);
  }
  s.wPLDStatus.store(bytes::GetLE16(rt + RT_OFF_STATUS));
  s.wID1.store(bytes::GetLE16(rt + RT_OFF_ID1));
  s.wID2.store(bytes::GetLE16(rt + RT_OFF_ID2));
  for (int i = 0; i < 3; ++i) {
    s.bLEDMode[i].store(rt[RT_OFF_LED_MODE + i]);
    s.dwLEDWidth[i].store(bytes::GetLE64(rt + RT_OFF_LED_WIDTH + 8 * i));
  }
}

constexpr int kScanPriority = 20;

void ADCRead_HandlerThread() {
  State& s = S();
  s.iScanTID.store(static_cast<int32_t>(::syscall(SYS_gettid)));
  OpLog_Log(OPLOG_INFO, kLogSource, "Subsystem thread created, TID=%d", s.iScanTID.load());
  if (s.device) s.device->Request(PLD_REQ_START, 0);
  // The scan is the device's heartbeat: it runs ahead of ordinary threads where permitted.
  UTIL_SetLoopThreadPriority(kScanPriority);
  // Passes start on a fixed grid of the scan period, so lateness of one wake-up is not added to
  // every following period; after a stall longer than a period the grid starts again, and
  // even then the thread waits a little so it never holds a core.
  zclock::Grid grid;
  while (!s.stopRequest.load()) {
    uint32_t sleepMs = ZANTHLIB_ScanPass();
    // The period is read after the pass because the pass may just have taken a new one from the
    // configuration; after a reset it is 0 until then.
    grid.Advance(std::chrono::milliseconds(s.wPeriodMs.load()), std::chrono::milliseconds(std::max<uint32_t>(sleepMs, 1)));
    std::unique_lock lock(s.stopMu);
    // ZANTHLIB_Shutdown sets stopRequest under stopMu, so the request cannot slip in between the
    // check and the wait, and the thread wakes early.
    grid.WaitUntilDeadline(s.stopCv, lock, [&] { return s.stopRequest.load(); });
  }
  OpLog_Log(OPLOG_INFO, kLogSource, "Subsystem thread shutdown.");
}

// Must run with the scan thread stopped: several fields cleared here, such as lockTimeoutMs and
// havePrevPressure, are plain variables. The configuration goes back to a fresh LibConfig, so the
// active one has to be set again after an initialisation.
void ResetState() {
  State& s = S();
  // Drops this reference to the device left open by the last shutdown.
  s.device.reset();
  s.lockTimeoutMs = 500;
  s.wDebugLevel.store(0);
  s.bLEDManual.store(0);
  s.startNs = 0;
  s.passStartNs.store(0);
  s.prevPassStartNs.store(0);
  s.iScanTID.store(0);
  s.stopRequest.store(false);
  {
    std::lock_guard lock(s.rtMu);
    std::memset(s.runTime, 0, sizeof s.runTime);
  }
  s.wPLDStatus.store(0);
  s.wID1.store(0);
  s.wID2.store(0);
  for (int i = 0; i < 3; ++i) {
    s.bLEDMode[i].store(0);
    s.dwLEDWidth[i].store(0);
  }
  s.bSimEnabled.store(0);
  s.bSimValid.store(0);
  {
    std::lock_guard lock(s.simRecMu);
    std::memset(s.simRunTime, 0, sizeof s.simRunTime);
  }
  ClearSimValves();
  s.regs.bFlags.store(0);
  s.regs.bCtrl.store(0);
  s.regs.bStatus.store(0);
  s.regs.bSwitch.store(0);
  for (auto* e : {&s.battery.wStatus, &s.battery.wRaw, &s.battery.wMV, &s.flow.wStatus, &s.flow.wRaw,
                  &s.flow.wMV, &s.flow.wFlow})
    e->store(0);
  for (int i = 0; i < ZANTHLIB_NUM_XDCR; ++i) {
    auto& x = s.xdcr[i];
    x.wStatus.store(0);
    x.wRaw.store(0);
    x.wMV.store(0);
    x.wPressure.store(0);
    x.wPrevPressure.store(0);
    x.qwChangeRate.store(0);
    s.havePrevPressure[i] = false;
  }
  {
    std::lock_guard lock(s.cfgMu);
    s.cfg = LibConfig{};
  }
  s.wPeriodMs.store(0);
  s.wPulsedRate.store(0);
  s.pulsedRemainingMs.store(0);
  for (auto& c : s.stats) c.store(0);
  ResetCalibrationState();
}

}  // namespace

// A copy lets a scan pass use one consistent set of calibration values without holding cfgMu
// during the conversion.
LibConfig CfgSnapshot() {
  State& s = S();
  std::lock_guard lock(s.cfgMu);
  return s.cfg;
}

// A clock at or before the epoch gives 0 instead of a huge unsigned time.
uint64_t NowUTC() {
  timespec ts = zclock::Wall();
  return ts.tv_sec > 0 ? static_cast<uint64_t>(ts.tv_sec) : 0;
}

// On true the caller holds devLock and must unlock it. The first try is made without waiting, so a
// free lock is taken even with a limit of 0. With a limit of 25 ms and a busy lock, the waits are
// about 10, 10 and 5 ms.
bool LockDevice(uint32_t ms) {
  // The deadline is kept on the steady clock; each wait is a short slice on the clock whose
  // timed lock the sanitizers understand, so a wall-clock step cannot stretch the limit.
  std::timed_mutex& m = S().devLock;
  if (m.try_lock()) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto slice = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10));
    if (m.try_lock_until(std::chrono::system_clock::now() + slice)) return true;
  }
}

// False means only that the lock timed out; an error from the device arrives as a negative result
// with a return of true. The caller must have checked that a device exists, as the pointer is used
// unchecked. Requests that never got the lock are not counted.
bool DevRequest(unsigned long code, unsigned long arg, long* result, bool write) {
  State& s = S();
  if (!LockDevice(s.lockTimeoutMs)) return false;
  Count(write ? kStatRegWr : kStatRegRd);
  long r = s.device->Request(code, arg);
  s.devLock.unlock();
  if (result) *result = r;
  return true;
}

}  // namespace zhw

using namespace zhw;

// ---- start-up and shutdown ----
uint16_t ZANTHLIB_Init(uint16_t debugLevel, uint8_t forceSim) {
  ZANTHLIB_Options o;
  o.openBoardDevice = true;
  o.forceSim = forceSim != 0;
  o.debugLevel = debugLevel;
  return ZANTHLIB_InitWith(o);
}

uint16_t ZANTHLIB_InitWith(const ZANTHLIB_Options& options) {
  // Joins any earlier scan thread first, since ResetState clears fields that thread uses.
  ZANTHLIB_Shutdown();
  ResetState();
  State& s = S();
  s.wDebugLevel.store(options.debugLevel);
  s.lockTimeoutMs = options.lockTimeoutMs;
  s.device = options.openBoardDevice ? std::shared_ptr<PldDevice>(PLD_OpenDevice()) : options.device;
  // Having no device turns simulation on whether or not it was forced, so a start without hardware
  // is not an error.
  if (!s.device) {
    s.bSimEnabled.store(1);
    OpLog_Log(OPLOG_INFO, kLogSource, "%s",
              options.forceSim ? "Override flag set - Simulated Hardware (via UDPSim) enabled."
                               : "Error opening ZANTH hardware driver - Simulated Hardware (via UDPSim) enabled.");
    std::printf("ZANTHLIB: Simulated hardware interface (via UDPSim) enabled.\r\n");
  } else if (options.forceSim) {
    // With both present, scan passes take simulator records only, while valve commands go to the
    // device and, once simulator data is valid, to the simulated word too.
    s.bSimEnabled.store(1);
    OpLog_Log(OPLOG_INFO, kLogSource, "Override flag set - Valve HW *PLUS* Simulated I/O (via UDPSim) enabled.");
    std::printf("ZANTHLIB: Valve control *PLUS* Simulated hardware interface (via UDPSim) enabled.\r\n");
  }
  if (options.debugLevel > 1) std::printf("ZANTHLIB: Creating ADC Scan Thread.\r\n");
  timespec start = zclock::Monotonic();
  s.startNs = static_cast<int64_t>(start.tv_sec) * 1000000000 + start.tv_nsec;
  // Both stamps start equal and before the thread does, so the first pass measures its time step
  // from here and the loop period reads 0 until then.
  s.passStartNs.store(s.startNs);
  s.prevPassStartNs.store(s.startNs);
  if (options.startScanThread) {
    try {
      s.scanThread = std::thread(ADCRead_HandlerThread);
    } catch (const std::system_error& e) {
      std::printf("ZANTHLIB_Init: Error %d creating ADCRead_HandlerThread!\r\n", e.code().value());
      OpLog_Log(OPLOG_ERROR, kLogSource, "Error creating subsystem thread.  ZANTH functionality disabled!");
      // The state stays initialised without a scan thread; only the status tells the caller that
      // no passes will run.
      return ZANTHLIB_ERR_THRD;
    }
  }
  return 0;
}

void ZANTHLIB_Shutdown() {
  State& s = S();
  // Not joinable when no thread was started or it was already joined, so repeated calls do
  // nothing. The join waits for a pass in progress, including its wait for the device lock. It
  // must not be called from the scan thread itself.
  if (s.scanThread.joinable()) {
    {
      std::lock_guard lock(s.stopMu);
      s.stopRequest.store(true);
    }
    s.stopCv.notify_all();
    s.scanThread.join();
  }
  // The device stays open: a thread that did not stop in time may still command valves.
}

uint16_t ZANTHLIB_PrepareLibConfig(bool loaded) {
  // A loaded file whose block cannot be read is treated like a missing one: the defaults are built
  // and written.
  if (loaded && LIBCFG_ReadBlock(sLibConfig) == 0) return 0;
  SetLibDefConfig();
  return LIBCFG_WriteBlock(sLibConfig, 1);
}

// ---- scan pass ----
void ZANTHLIB_AdvanceSimPulses(uint32_t periodMs) {
  State& s = S();
  // Pulse times are kept in microseconds and the period comes in milliseconds. A pulse of 25000 us
  // with a 10 ms period goes to 15000, then 5000, and closes on the third call, so pulse ends are
  // rounded up to whole passes.
  const uint64_t p = static_cast<uint64_t>(periodMs) * 1000;
  std::lock_guard lock(s.pulseMu);
  for (int i = 0; i < VALVE_COUNT; ++i) {
    uint64_t rem = s.simPulseRemaining[i].load();
    if (rem > p) {
      s.simPulseRemaining[i].store(rem - p);
      continue;
    }
    s.simPulseRemaining[i].store(0);
    const uint64_t bit = 1ull << i;
    const uint64_t pulseBit = bit << kPulseShift;
    uint64_t w = s.simValveWord.load();
    // Only a valve still pulsing closes; an open command in between wins.
    while ((w & pulseBit) && !s.simValveWord.compare_exchange_weak(w, w & ~(bit | pulseBit))) {
    }
  }
}

uint32_t ZANTHLIB_ScanPass() {
  State& s = S();
  uint32_t period = s.wPeriodMs.load();
  int64_t rem = s.pulsedRemainingMs.load();
  // The exchange loop keeps a time set by another thread meanwhile from being overwritten by the
  // countdown; the count stops at 0.
  while (rem > 0 && !s.pulsedRemainingMs.compare_exchange_weak(rem, rem > period ? rem - period : 0)) {
  }
  const int64_t passStart = MonoNs();
  const int64_t prevStart = s.passStartNs.exchange(passStart);
  s.prevPassStartNs.store(prevStart);
  const int64_t dtMs = (passStart - prevStart) / 1000000;
  const LibConfig cfg = CfgSnapshot();
  bool failed = false;
  uint8_t rt[PLD_RUNTIME_SIZE];

  if (!s.bSimEnabled.load()) {
    ssize_t n = -1;
    bool tried = false;
    // A lock timeout leaves tried false, so the pass fails without counting as a failed read.
    if (s.device && LockDevice(s.lockTimeoutMs)) {
      tried = true;
      n = s.device->Read(rt, sizeof rt);
      s.devLock.unlock();
    }
    // Only a full-length record is used. A short read leaves part of rt unset, so it is handled as
    // a failure.
    if (n == static_cast<ssize_t>(PLD_RUNTIME_SIZE)) {
      // ZANTHLIB_ERR_THRD here is the mark left by InvalidateRunTime, so the message marks the
      // return of data after an outage.
      if (s.battery.wStatus.load() == ZANTHLIB_ERR_THRD) OpLog_Log(OPLOG_INFO, kLogSource, "RunTime data active.");
      Count(kStatGood);
      PublishRecord(rt);
      ConvertInputs(rt, cfg, dtMs);
      TakeRegisters(rt);
      // The simulated path has no such call: ZANTHLIB_UpdateSimData works out the flow when a
      // record arrives.
      ComputeFlow(s.xdcr[ADC_FLOW].wRaw.load(), s.xdcr[ADC_FLOW].wMV.load(), true, cfg.sFlowMeter);
    } else {
      if (tried) Count(kStatFailed);
      InvalidateRunTime();
      failed = true;
    }
  } else if (!s.bSimValid.load()) {
    InvalidateRunTime();
    // ZANTHLIB_UpdateSimData sets the valid flag under this same lock, so the second check is
    // final while it is held. ClearSimValves then takes pulseMu inside simRecMu; code that holds
    // pulseMu must therefore not ask for simRecMu.
    std::lock_guard lock(s.simRecMu);
    // A record that arrived since the check above is kept, with the valves it found.
    if (!s.bSimValid.load()) {
      ClearSimValves();
      std::memset(s.simRunTime, 0, sizeof s.simRunTime);
      bytes::PutLE16(s.simRunTime + RT_OFF_STATUS, 7);
      bytes::PutLE16(s.simRunTime + RT_OFF_STATUS2, 7);
    }
    failed = true;
  } else {
    {
      std::lock_guard lock(s.simRecMu);
      // Copied out so that the link can deliver its next record while this one is converted.
      std::memcpy(rt, s.simRunTime, sizeof rt);
    }
    PublishRecord(rt);
    ConvertInputs(rt, cfg, dtMs);
    // Pulses advance by the nominal period, not by the measured dtMs, so a late pass does not
    // shorten them.
    ZANTHLIB_AdvanceSimPulses(period);
    TakeRegisters(rt);
  }

  Count(kStatPasses);
  // A changed period already counts for the sleep worked out below, while the countdowns above
  // used the old one.
  if (cfg.wScanPeriodMs != period) s.wPeriodMs.store(period = cfg.wScanPeriodMs);
  const int64_t tookMs = (MonoNs() - passStart) / 1000000;
  // The time spent in the pass comes off the period: 3 ms used of 10 leaves 7, and an overrun
  // leaves 0.
  uint32_t sleepMs = tookMs < period ? static_cast<uint32_t>(period - tookMs) : 0;
  // Keeps a failing source from making the caller spin without a pause.
  if (failed && sleepMs < 1) sleepMs = 1;
  return sleepMs;
}

// ---- status, lookups, statistics ----
const char* ZANTHLIB_StatusText(uint16_t code, int longText) {
  static const char* const kShort[16] = {"Drvr", "Thrd", "Lock", "Parm", "XCal", "XAdc", "XNrm", "FHTO",
                                         "FCal", "FAdc", "FNrm", "BCal", "BAdc", "BNrm", "GPIO", "CHCal"};
  static const char* const kLong[16] = {"Driver fail",
                                        "ADC Thread fail",
                                        "Mutex Lock fail",
                                        "Invalid parameter",
                                        "XDCR Calibration fail",
                                        "XDCR Input out-of-range",
                                        "XDCR Normalization fail",
                                        "Flow Hardware Timeout",
                                        "Flow Calibration fail",
                                        "Flow Input out-of-range",
                                        "Flow Normalization fail",
                                        "Battery Calibration fail",
                                        "Battery Input out-of-range",
                                        "Battery Normalization fail",
                                        "GPIO access fail",
                                        "Choke Calibration fail"};
  if (code == 0) return "Good";
  // Both tables follow the order of the codes from 0xF000, so a new code needs an entry at the
  // same place in each. 0xF005 gives "XAdc" or "XDCR Input out-of-range".
  if (code >= 0xF000 && code <= 0xF00F) return longText ? kLong[code - 0xF000] : kShort[code - 0xF000];
  return longText ? "?other?" : "????";
}

uint64_t ZANTHLIB_ADCNumToBit(uint16_t adc) {
  for (const auto& e : sADCToBit) {
    if (e.wADC == ADC_PSEUDO) break;
    if (e.wADC == adc) return e.dwBit;
  }
  return 0;
}

// Matches one table entry exactly; a combination of bits that is no entry of its own gives 65535.
uint16_t ZANTHLIB_ADCBitToNum(uint64_t bit) {
  for (const auto& e : sADCToBit) {
    if (e.wADC == ADC_PSEUDO) break;
    if (e.dwBit == bit) return e.wADC;
  }
  return 65535;
}

uint64_t ZANTHLIB_ThreadLoopRateUSec() {
  int64_t d = S().passStartNs.load() - S().prevPassStartNs.load();
  return d > 0 ? static_cast<uint64_t>(d / 1000000) : 0;
}

// Start-to-start time of the last two passes, so it includes the sleep between them. A difference
// of zero or less gives 0.
uint64_t ZANTHLIB_ThreadLoopPeriodNs() {
  int64_t d = S().passStartNs.load() - S().prevPassStartNs.load();
  return d > 0 ? static_cast<uint64_t>(d) : 0;
}

void ZANTHLIB_GetStats(ZANTHLIB_Stats* pStats) {
  if (!pStats) return;
  State& s = S();
  uint64_t v[ZANTHLIB_NUM_STATS];
  // The counters are read one by one while the scan may be running, so they need not belong to the
  // same moment. Position in stats decides which member of ZANTHLIB_Stats a counter fills, so the
  // two orders must agree.
  for (int i = 0; i < ZANTHLIB_NUM_STATS; ++i) v[i] = s.stats[i].load(std::memory_order_relaxed);
  *pStats = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]};
}

void ZANTHLIB_ClearStats() {
  for (auto& c : S().stats) c.store(0);
}

namespace {
// Uses the copy from the last good record while its flag is set, which spares the device lock;
// otherwise it asks the device directly. The result is either a register value or a status in the
// same 16 bits.
uint16_t ReadRegister(uint8_t flagBit, const std::atomic<uint8_t>& copy, unsigned long code) {
  State& s = S();
  if (s.regs.bFlags.load() & flagBit) return copy.load();
  if (!s.device) return ZANTHLIB_ERR_DRVR;
  long r = 0;
  if (!DevRequest(code, 0, &r, false)) return ZANTHLIB_ERR_LOCK;
  return static_cast<uint16_t>(r & 0xFFFF);
}
}  // namespace

uint16_t ZANTHLIB_GetMiscCtrlReg() { return ReadRegister(1, S().regs.bCtrl, PLD_REQ_GET_CTRL); }
uint16_t ZANTHLIB_GetMiscStatusReg() { return ReadRegister(2, S().regs.bStatus, PLD_REQ_GET_STATUS); }

// Unlike the control and status registers, the switch has no direct request to fall back on, so a
// clear flag ends in an error.
uint16_t ZANTHLIB_GetFrontPanelSwitchState() {
  State& s = S();
  return (s.regs.bFlags.load() & 4) ? s.regs.bSwitch.load() : ZANTHLIB_ERR_GPIO;
}

// InvalidateRunTime leaves the identification words alone, so this stays 1 through an outage once
// a record has carried a nonzero one.
uint16_t ZANTHLIB_GetPLDInfo() { return (S().wID1.load() || S().wID2.load()) ? 1 : 0; }

uint16_t ZANTHLIB_SetPLDDRVDebugLevel(uint16_t level) {
  if (!S().device) return ZANTHLIB_ERR_DRVR;
  long r = 0;
  if (!DevRequest(PLD_REQ_DEBUG, level, &r, true)) return ZANTHLIB_ERR_LOCK;
  return static_cast<uint16_t>(r & 0xFFFF);
}

uint16_t ZANTHLIB_GetPLDStatus() { return S().wPLDStatus.load(); }

void ZANTHLIB_GetRunTime(uint8_t* pOut) {
  if (!pOut) return;
  std::lock_guard lock(S().rtMu);
  std::memcpy(pOut, S().runTime, PLD_RUNTIME_SIZE);
}

// Tells of a real or injected device only; forced simulation beside a device still gives true.
bool ZANTHLIB_DevicePresent() { return S().device != nullptr; }

uint64_t ZANTHLIB_GetCalibrationUTC() {
  std::lock_guard lock(S().cfgMu);
  return S().cfg.dwCalibrateUTC;
}

uint64_t ZANTHLIB_GetTransducerCalUTC(uint16_t adc) {
  // Guards the array index; an unknown input reads as 0.
  if (adc >= ZANTHLIB_NUM_XDCR) return 0;
  std::lock_guard lock(S().cfgMu);
  return S().cfg.sTransducer[adc].CalUTC;
}

uint64_t ZANTHLIB_GetFlowMeterCalUTC() {
  std::lock_guard lock(S().cfgMu);
  return S().cfg.sFlowMeter.CalUTC;
}

uint64_t ZANTHLIB_GetDailyTestUTC() {
  std::lock_guard lock(S().cfgMu);
  return S().cfg.dwDailyTestUTC;
}

uint64_t ZANTHLIB_SetDailyTestUTC() {
  const uint64_t now = NowUTC();
  {
    std::lock_guard lock(S().cfgMu);
    S().cfg.dwDailyTestUTC = now;
  }
  // Only the daily-test field of the stored block changes, so unsaved calibrations stay
  // pending; without this the time is lost at power-off.
  LibConfig stored;
  // If the stored block cannot be read, nothing is written and the new time lives in the active
  // configuration alone. The time is returned either way.
  if (LIBCFG_ReadBlock(stored) == 0) {
    stored.dwDailyTestUTC = now;
    uint16_t st = LIBCFG_WriteBlock(stored, 1);
    if (st != 0) OpLog_Log(OPLOG_ERROR, kLogSource, "Daily test time not saved (status %u)", st);
  }
  return now;
}

// Seconds left of the 24 hours after the daily test: a test at 1000 seen at 4600 leaves 82800. A
// test time ahead of the clock gives 0, and testing that first keeps the unsigned subtraction from
// wrapping.
uint64_t ZANTHLIB_GetDailyTestValidTimer() {
  const uint64_t now = NowUTC();
  const uint64_t t = ZANTHLIB_GetDailyTestUTC();
  if (t > now || now - t >= 86400) return 0;
  return t + 86400 - now;
}

uint64_t ZANTHLIB_GetUpTime() { return 0; }

// ---- simulator link ----
uint8_t ZANTHLIB_SimEnabled() { return S().bSimEnabled.load(); }
uint8_t ZANTHLIB_SimDataValid() { return S().bSimValid.load(); }

void ZANTHLIB_UpdateSimData(const uint8_t* pRecord, uint16_t flowRaw) {
  if (!pRecord) return;
  State& s = S();
  const LibConfig cfg = CfgSnapshot();
  // Done before the record is marked valid, so the flow is already in place when the scan thread
  // first accepts it.
  ComputeFlow(flowRaw, 0, false, cfg.sFlowMeter);
  uint8_t wasValid;
  {
    std::lock_guard lock(s.simRecMu);
    std::memcpy(s.simRunTime, pRecord, PLD_RUNTIME_SIZE);
    // Record and flag change under one lock, so the scan pass cannot wipe a record that has just
    // arrived. The old flag value limits the log line to the change from invalid to valid.
    wasValid = s.bSimValid.exchange(1);
  }
  if (!wasValid) OpLog_Log(OPLOG_INFO, kLogSource, "Siumulation data active.");
}

void ZANTHLIB_InvalidateSimData() {
  State& s = S();
  // The exchange logs the loss once however often this is called, while the valves are cleared on
  // each call.
  if (s.bSimValid.exchange(0)) OpLog_Log(OPLOG_ERROR, kLogSource, "Simulation data timeout/invalid.");
  ClearSimValves();
}

// The mask removes the pulse half; a pulsing valve still counts as open because SimPulse sets both
// bits.
uint64_t ZANTHLIB_SimOpenSet() { return S().simValveWord.load() & VALVE_ALL_MASK; }

void ZANTHLIB_GetSimCmdData(uint8_t* pOut) {
  if (!pOut) return;
  State& s = S();
  // One load serves both sets, so the open and pulsing bits belong to the same moment. The times
  // below are read separately and may be slightly newer.
  const uint64_t w = s.simValveWord.load();
  bytes::PutLE64(pOut, w & VALVE_ALL_MASK);
  bytes::PutLE64(pOut + 8, (w >> kPulseShift) & VALVE_ALL_MASK);
  for (int i = 0; i < VALVE_COUNT; ++i) {
    // After the two 8-byte sets come the widths for each valve, then the remaining times, 8 bytes
    // apiece: the width of valve bit 2 is at offset 32. The caller's buffer must hold 16 + 16 *
    // VALVE_COUNT bytes.
    bytes::PutLE64(pOut + 16 + 8 * i, s.simPulseWidth[i].load());
    bytes::PutLE64(pOut + 16 + 8 * VALVE_COUNT + 8 * i, s.simPulseRemaining[i].load());
  }
}

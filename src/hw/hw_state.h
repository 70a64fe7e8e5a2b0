// Library state shared by the files of the hardware library (module-private).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "hw/zanthlib.h"

namespace zhw {

inline constexpr const char* kLogSource = "ZANTHLib";

struct XdcrEntry {
  std::atomic<uint16_t> wStatus{0};
  std::atomic<uint16_t> wRaw{0};
  std::atomic<uint16_t> wMV{0};
  std::atomic<uint16_t> wPressure{0};
  std::atomic<uint16_t> wPrevPressure{0};
  std::atomic<int64_t> qwChangeRate{0};
};
struct FlowEntry {
  std::atomic<uint16_t> wStatus{0};
  std::atomic<uint16_t> wRaw{0};
  std::atomic<uint16_t> wMV{0};
  std::atomic<uint16_t> wFlow{0};
};
struct BatteryEntry {
  std::atomic<uint16_t> wStatus{0};
  std::atomic<uint16_t> wRaw{0};
  std::atomic<uint16_t> wMV{0};
};
struct RegisterSet {
  std::atomic<uint8_t> bFlags{0};  // bit 0 ctrl, bit 1 status, bit 2 switch valid
  std::atomic<uint8_t> bCtrl{0};
  std::atomic<uint8_t> bStatus{0};
  std::atomic<uint8_t> bSwitch{0};
};

// Ownership of a calibration run: held across calls by one thread, checked on every call,
// released at finalisation. Not a mutex so that a reset never unlocks from a foreign thread.
class RunLock {
 public:
  bool Acquire(uint32_t timeoutMs);  // true when the caller owns the run afterwards
  bool IsOwner();
  void Release();
  void Reset();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id owner_{};
};

// The simulated valve open and pulse sets live in one word (open in the low half, pulse in
// the high half) so every change is a single atomic read-modify-write.
inline constexpr int kPulseShift = 32;

struct State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // A scan thread still running at exit is stopped rather than left to terminate the process.
  ~State() {
    if (scanThread.joinable()) {
      stopRequest.store(true);
      stopCv.notify_all();
      scanThread.join();
    }
  }

  std::shared_ptr<PldDevice> device;
  std::timed_mutex devLock;
  uint32_t lockTimeoutMs = 500;
  std::atomic<uint16_t> wDebugLevel{0};
  std::atomic<uint8_t> bLEDManual{0};
  int64_t startNs = 0;
  std::atomic<int64_t> passStartNs{0};
  std::atomic<int64_t> prevPassStartNs{0};

  std::thread scanThread;
  std::atomic<int32_t> iScanTID{0};
  std::atomic<bool> stopRequest{false};
  std::mutex stopMu;
  std::condition_variable stopCv;

  // Runtime record: written by the scan pass; copies for readers under rtMu.
  std::mutex rtMu;
  uint8_t runTime[PLD_RUNTIME_SIZE]{};
  std::atomic<uint16_t> wPLDStatus{0};
  std::atomic<uint16_t> wID1{0};
  std::atomic<uint16_t> wID2{0};
  std::atomic<uint8_t> bLEDMode[3]{};
  std::atomic<uint64_t> dwLEDWidth[3]{};

  std::atomic<uint8_t> bSimEnabled{0};
  std::atomic<uint8_t> bSimValid{0};
  std::mutex simRecMu;  // hands the simulated record over whole
  uint8_t simRunTime[PLD_RUNTIME_SIZE]{};

  std::atomic<uint64_t> simValveWord{0};
  std::mutex pulseMu;  // pulse start and expiry
  std::atomic<uint64_t> simPulseWidth[VALVE_COUNT]{};
  std::atomic<uint64_t> simPulseRemaining[VALVE_COUNT]{};

  RegisterSet regs;
  BatteryEntry battery;
  FlowEntry flow;
  XdcrEntry xdcr[ZANTHLIB_NUM_XDCR];
  bool havePrevPressure[ZANTHLIB_NUM_XDCR]{};  // scan pass only

  // Active configuration: replaced by whole records under cfgMu; the scan pass converts from
  // a snapshot taken under the same lock, so it never sees a half-replaced record.
  std::mutex cfgMu;
  LibConfig cfg;
  std::atomic<uint16_t> wPeriodMs{0};

  std::atomic<uint16_t> wPulsedRate{0};
  std::atomic<int64_t> pulsedRemainingMs{0};

  std::atomic<uint64_t> stats[ZANTHLIB_NUM_STATS]{};

  // Calibration working data.
  RunLock xdcrRun;
  std::atomic<int> iXdcrCalNum{-1};  // 0 = group run, 1..7 single, -1 none
  TransducerCal xdcrWork[ZANTHLIB_NUM_XDCR];
  RunLock flowRun;
  FlowMeterCal flowWork;
  std::mutex workMu;  // choke and maintain-flow working records
  MaintFlowCal mfWork;
  ChokeCal chokeWork;
};

State& S();

enum StatIdx { kStatPasses, kStatGood, kStatFailed, kStatRegRd, kStatRegWr };
inline void Count(int idx) { S().stats[idx].fetch_add(1, std::memory_order_relaxed); }

// Snapshot of the active configuration.
LibConfig CfgSnapshot();
uint64_t NowUTC();

// Takes the device lock within ms milliseconds of the monotonic clock (true = held).
bool LockDevice(uint32_t ms);
// Device request with the device lock. False when the lock was not had (nothing sent).
bool DevRequest(unsigned long code, unsigned long arg, long* result, bool write);

// Conversion of the runtime record's inputs into the derived entries (scan pass).
void ConvertInputs(const uint8_t* rt, const LibConfig& cal, int64_t dtMs);
void ComputeFlow(uint16_t raw, uint16_t mV, bool useGivenMV, const FlowMeterCal& cal);

void ResetCalibrationState();

}  // namespace zhw

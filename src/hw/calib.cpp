/*
 * Turns raw converter counts into calibrated pressures, flow and battery voltage, and manages the
 * calibration records this conversion relies on. Conversion results go into the shared State,
 * where the accessors pick them up. Calibration changes are first collected in work records;
 * finalizing validates a work record, copies it into the active configuration under cfgMu and
 * raises wPendingChanges. Saving then writes the active configuration out, while reverting
 * replaces it with the stored one. Transducer and flow-meter runs belong to one thread from start
 * to finalize, whereas choke and maintain-flow work is shared under workMu.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "common/util.h"
#include "hw/hw_state.h"

namespace zhw {

// ---- run ownership ----
bool RunLock::Acquire(uint32_t timeoutMs) {
  // A thread that already owns the run gets true at once, and no nesting count is kept: one
  // Release frees the run however often Acquire was called.
  const auto me = std::this_thread::get_id();
  std::unique_lock lock(mu_);
  if (owner_ == me) return true;
  // A default-constructed thread id stands for "nobody". The predicate is tested under mu_ before
  // waiting and again at the deadline, so a timeout of 0 works as a plain try and a run freed at
  // the last moment is still taken.
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return owner_ == std::thread::id{}; }))
    return false;
  owner_ = me;
  return true;
}

// The set and finalize calls use this to turn away other threads, so a run has to be started,
// filled and finished on the same thread.
bool RunLock::IsOwner() {
  std::lock_guard lock(mu_);
  return owner_ == std::this_thread::get_id();
}

// Clears the owner whoever calls it, which Reset depends on. Finalizing therefore checks IsOwner
// before it gets here.
void RunLock::Release() {
  {
    std::lock_guard lock(mu_);
    owner_ = std::thread::id{};
  }
  // Waking the waiters after mu_ is dropped spares them from blocking on it straight away. They
  // all re-test the owner, so one gets the run and the others keep waiting.
  cv_.notify_all();
}

void RunLock::Reset() { Release(); }

// Drops both runs, whichever thread holds them, and blanks the work records. The active
// configuration is left alone, so conversion continues with the same calibration.
void ResetCalibrationState() {
  State& s = S();
  s.xdcrRun.Reset();
  s.iXdcrCalNum.store(-1);
  for (auto& w : s.xdcrWork) w = TransducerCal{};
  s.flowRun.Reset();
  s.flowWork = FlowMeterCal{};
  // workMu covers the maintain-flow and choke work records, which have no run owner.
  std::lock_guard lock(s.workMu);
  s.mfWork = MaintFlowCal{};
  s.chokeWork = ChokeCal{};
}

namespace {

// Cuts the fraction off instead of rounding, so 79.9 becomes 79. The limits are applied before the
// cast because converting an out-of-range double to uint16_t is undefined in C++.
uint16_t Clamp16(double v) {
  if (!(v > 0)) return 0;  // negative (and NaN) read as 0
  double t = std::trunc(v);
  return t >= ZANTHLIB_VALUE_MAX ? ZANTHLIB_VALUE_MAX : static_cast<uint16_t>(t);
}

template <size_t N>
NormResult NormalizeRec(uint16_t raw, const AnalogCal<N>& rec, uint16_t defStatus) {
  // The point count comes from the record, so it is capped at the array size; a larger count would
  // make the segment search read past CalPt.
  uint16_t n = rec.NumCalPoints > N ? static_cast<uint16_t>(N) : rec.NumCalPoints;
  return ZANTHLIB_Normalize(raw, rec.CalPt, n, defStatus);
}

}  // namespace

// Expects rt to hold little-endian 16-bit counts from RT_OFF_RAW on, two bytes per channel. dtMs
// is the time since the previous pass and affects nothing but the change rate.
void ConvertInputs(const uint8_t* rt, const LibConfig& cal, int64_t dtMs) {
  State& s = S();
  for (int a = 0; a < ZANTHLIB_NUM_XDCR; ++a) {
    const uint16_t raw = bytes::GetLE16(rt + RT_OFF_RAW + 2 * a);
    const TransducerCal& rec = cal.sTransducer[a];
    NormResult r = NormalizeRec(raw, rec, ZANTHLIB_ERR_XNRM);
    // The window includes both limits. A count outside it replaces the status from the conversion,
    // but the computed pressure is still stored, so readers must look at the status to tell a
    // usable value.
    if (raw < rec.CountsMin || raw > rec.CountsMax) r.wStatus = ZANTHLIB_ERR_XADC;
    XdcrEntry& e = s.xdcr[a];
    // The rate uses the pressure of the previous pass, read before it is overwritten.
    int64_t rate = 0;
    // Gives value units per second, signed: a drop from 800 to 790 in 20 ms is -10 * 1000 / 20 =
    // -500. The first pass has nothing to compare with and reports 0, as does an interval outside
    // 1 to 1000000 ms, which also keeps the division away from zero.
    if (s.havePrevPressure[a] && dtMs >= 1 && dtMs <= 1000000)
      rate = (static_cast<int64_t>(r.wValue) - e.wPressure.load()) * 1000 / dtMs;
    e.wRaw.store(raw);
    e.wMV.store(r.wMV);
    e.wPressure.store(r.wValue);
    e.wPrevPressure.store(r.wValue);
    e.qwChangeRate.store(rate);
    e.wStatus.store(r.wStatus);
    s.havePrevPressure[a] = true;
  }
  const uint16_t braw = bytes::GetLE16(rt + RT_OFF_RAW + 2 * ADC_BATTERY);
  NormResult b = NormalizeRec(braw, cal.sBattery, ZANTHLIB_ERR_BNRM);
  if (braw < cal.sBattery.CountsMin || braw > cal.sBattery.CountsMax) b.wStatus = ZANTHLIB_ERR_XADC;
  s.battery.wRaw.store(braw);
  // For the battery the calibrated value is itself the voltage, so wValue is stored here and not
  // the interpolated wMV.
  s.battery.wMV.store(b.wValue);
  s.battery.wStatus.store(b.wStatus);
}

// The flow comes from the raw count in either case. useGivenMV decides only which voltage is
// reported: the caller's mV or the one derived from the calibration.
void ComputeFlow(uint16_t raw, uint16_t mV, bool useGivenMV, const FlowMeterCal& cal) {
  State& s = S();
  NormResult r = NormalizeRec(raw, cal, ZANTHLIB_ERR_FNRM);
  if (raw < cal.CountsMin || raw > cal.CountsMax) r.wStatus = ZANTHLIB_ERR_XADC;
  s.flow.wRaw.store(raw);
  s.flow.wMV.store(useGivenMV ? mV : r.wMV);
  s.flow.wFlow.store(r.wValue);
  s.flow.wStatus.store(r.wStatus);
}

}  // namespace zhw

using namespace zhw;

// ---- conversion ----
uint16_t ZANTHLIB_CountsToMV(uint16_t count) {
  // 39979 is also what the formula below yields for 32767, the largest count without the top bit,
  // so counts from 0x8000 up stay at the top of the scale.
  if (count & 0x8000) return 39979;
  // Without this case the offset term would turn a zero count into 3.
  if (count == 0) return 0;
  // Scaled integer arithmetic: a count of 1000 gives (38097 + 12200000) / 10000 = 1223. The
  // largest sum is about 400 million, which fits in 32 bits.
  return static_cast<uint16_t>((38097u + 12200u * count) / 10000u);
}

// Interpolates linearly between two calibration points, which must be in ascending raw order. With
// no points the result carries defStatus, the nominal voltage and a value of 0.
NormResult ZANTHLIB_Normalize(uint16_t raw, const CalPoint* pts, uint16_t n, uint16_t defStatus) {
  if (!pts || n == 0) return {defStatus, ZANTHLIB_CountsToMV(raw), 0};
  const CalPoint* lo = &pts[0];
  const CalPoint* hi = &pts[1];
  // Starts with the last segment and moves to an earlier one if its upper point reaches raw. With
  // points at 100, 200 and 300, a raw of 150 uses the first segment and 250 the last. Readings
  // beyond either end extend the nearest segment, so 350 follows the line from 200 to 300.
  if (n > 2) {
    lo = &pts[n - 2];
    hi = &pts[n - 1];
    for (uint16_t i = 1; i <= n - 2; ++i) {
      if (pts[i].RawValue >= raw) {
        lo = &pts[i - 1];
        hi = &pts[i];
        break;
      }
    }
  }
  // Two points at the same count have no slope, and the division by span below would be by zero.
  if (lo->RawValue == hi->RawValue) return {defStatus, ZANTHLIB_CountsToMV(raw), 0};
  const double span = static_cast<double>(hi->RawValue) - lo->RawValue;
  const double dx = static_cast<double>(raw) - lo->RawValue;
  // With points 1000 -> 0 and 5000 -> 1000, a raw of 3000 gives 0 + 1000 / 4000 * 2000 = 500. A
  // raw of 500 gives -125, which Clamp16 turns into 0.
  const double v = lo->CalValue + (static_cast<double>(hi->CalValue) - lo->CalValue) / span * dx;
  // A RawMV of 0 in the lower point means no voltage was recorded with it, as with points set
  // through FLOWMETER_SetCalPoint. The nominal conversion is used then.
  uint16_t mv = lo->RawMV != 0 ? Clamp16(lo->RawMV + (static_cast<double>(hi->RawMV) - lo->RawMV) / span * dx)
                               : ZANTHLIB_CountsToMV(raw);
  // Status 0 also covers readings beyond the end points; testing against CountsMin and CountsMax
  // is left to the callers.
  return {0, mv, Clamp16(v)};
}

// ---- accessors ----
uint16_t TRANSDUCER_RawCount(uint16_t adc) {
  // There is no separate status here: a bad channel number returns the error code in place of the
  // count.
  return adc < ZANTHLIB_NUM_XDCR ? S().xdcr[adc].wRaw.load() : ZANTHLIB_ERR_PARM;
}

uint16_t TRANSDUCER_Voltage(uint16_t adc) {
  return adc < ZANTHLIB_NUM_XDCR ? S().xdcr[adc].wMV.load() : ZANTHLIB_ERR_PARM;
}

// The last stored pressure is returned even when its status is not 0, so callers that need a valid
// reading should pass pStatus and test it.
uint16_t TRANSDUCER_Pressure(uint16_t adc, uint16_t* pStatus) {
  if (adc >= ZANTHLIB_NUM_XDCR) {
    if (pStatus) *pStatus = ZANTHLIB_ERR_PARM;
    return ZANTHLIB_ERR_PARM;
  }
  const XdcrEntry& e = S().xdcr[adc];
  if (pStatus) *pStatus = e.wStatus.load();
  return e.wPressure.load();
}

// The result is signed and negative while pressure falls. A bad channel returns the error code as
// a positive rate, so pStatus is what tells the two apart.
int64_t TRANSDUCER_ChangeRate(uint16_t adc, uint16_t* pStatus) {
  if (adc >= ZANTHLIB_NUM_XDCR) {
    if (pStatus) *pStatus = ZANTHLIB_ERR_PARM;
    return ZANTHLIB_ERR_PARM;
  }
  const XdcrEntry& e = S().xdcr[adc];
  if (pStatus) *pStatus = e.wStatus.load();
  return e.qwChangeRate.load();
}

uint16_t FLOWMETER_RawCount() { return S().flow.wRaw.load(); }
uint16_t FLOWMETER_Voltage() { return S().flow.wMV.load(); }

uint16_t FLOWMETER_Rate(uint16_t* pStatus) {
  State& s = S();
  // While a pulsed measurement is in force its rate takes the place of the metered flow, and
  // status 1 tells the caller so. The raw count and voltage accessors keep reporting the meter.
  if (s.pulsedRemainingMs.load() > 0) {
    if (pStatus) *pStatus = 1;
    return s.wPulsedRate.load();
  }
  if (pStatus) *pStatus = s.flow.wStatus.load();
  return s.flow.wFlow.load();
}

void FLOWMETER_SetPulsedRate(uint16_t rate) {
  State& s = S();
  // A rate above 1500 is not stored; it ends pulse mode and FLOWMETER_Rate goes back to the meter.
  // 0 is a valid pulsed rate.
  if (rate > 1500) {
    s.pulsedRemainingMs.store(0);
    return;
  }
  // The rate goes in before the time, so a reader that sees time remaining doesn't pick up the
  // rate of an earlier measurement.
  s.wPulsedRate.store(rate);
  s.pulsedRemainingMs.store(5000);
}

bool FLOWMETER_PulseMode() { return S().pulsedRemainingMs.load() > 0; }

uint16_t BATTERY_RawCount() { return S().battery.wRaw.load(); }

uint16_t BATTERY_VoltageMV(uint16_t* pStatus, uint8_t* pACPresent, uint8_t* pDCPresent) {
  State& s = S();
  const bool valid = (s.regs.bFlags.load() & 2) != 0;
  const uint8_t st = s.regs.bStatus.load();
  // Both supply bits are active low and count only when bit 2 of bFlags is set. With that bit set,
  // a status of 0x02 reports AC as 1 and DC as 0; with it clear, both report 0.
  if (pACPresent) *pACPresent = valid && !(st & 0x04) ? 1 : 0;
  if (pDCPresent) *pDCPresent = valid && !(st & 0x02) ? 1 : 0;
  if (pStatus) *pStatus = s.battery.wStatus.load();
  return s.battery.wMV.load();
}

void TRANSDUCER_GetCfg(uint16_t adc, TransducerCal* pOut) {
  // On a bad channel *pOut keeps its old contents and no error is returned, so the caller should
  // check the number beforehand.
  if (!pOut || adc >= ZANTHLIB_NUM_XDCR) return;
  // Holding cfgMu during the copy keeps an update or a new configuration from landing halfway
  // through it.
  std::lock_guard lock(S().cfgMu);
  *pOut = S().cfg.sTransducer[adc];
}

void FLOWMETER_GetCfg(FlowMeterCal* pOut) {
  if (!pOut) return;
  std::lock_guard lock(S().cfgMu);
  *pOut = S().cfg.sFlowMeter;
}

void BATTERY_GetCfg(BatteryCal* pOut) {
  if (!pOut) return;
  std::lock_guard lock(S().cfgMu);
  *pOut = S().cfg.sBattery;
}

void MF_GetCfg(MaintFlowCal* pOut) {
  if (!pOut) return;
  std::lock_guard lock(S().cfgMu);
  *pOut = S().cfg.sMaintFlow;
}

void CHOKE_GetCfg(ChokeCal* pOut) {
  if (!pOut) return;
  std::lock_guard lock(S().cfgMu);
  *pOut = S().cfg.sChoke;
}

void ZANTHLIB_GetConfig(LibConfig* pOut) {
  if (pOut) *pOut = CfgSnapshot();
}

// A date of 0 takes part in the minimum, so a single item without a date makes the result 0.
// ZANTHLIB_CalcSystemCalUTC skips such items instead.
uint64_t ZANTHLIB_GetOldestCalUTC() {
  const LibConfig c = CfgSnapshot();
  uint64_t oldest = c.sFlowMeter.CalUTC;
  for (int i = 0; i <= 4; ++i) oldest = std::min(oldest, c.sTransducer[i].CalUTC);
  oldest = std::min(oldest, c.sMaintFlow.CalUTC);
  return std::min(oldest, c.sChoke.CalUTC);
}

static const uint16_t wTransducerCalReqList[5] = {0, 1, 2, 3, 4};

uint64_t ZANTHLIB_CalcSystemCalUTC(const LibConfig& c) {
  // Sized exactly for one flow meter, five transducers, the choke and the maintain-flow record. A
  // longer wTransducerCalReqList needs a larger array.
  uint64_t items[8];
  int n = 0;
  items[n++] = c.sFlowMeter.CalUTC;
  for (uint16_t a : wTransducerCalReqList) items[n++] = c.sTransducer[a].CalUTC;
  items[n++] = c.sChoke.CalUTC;
  items[n++] = c.sMaintFlow.CalUTC;
  uint64_t oldest = 0, newest = 0;
  for (int i = 0; i < n; ++i) {
    if (items[i] == 0) continue;
    if (oldest == 0 || items[i] < oldest) oldest = items[i];
    if (items[i] > newest) newest = items[i];
  }
  if (oldest == 0) return 0;
  // Items dated within 86400 seconds, one day, count as one calibration and take the newest date.
  // Dates 1000000 and 1050000 give 1050000; 1000000 and 1100000 are 100000 apart and give the
  // older one.
  return newest - oldest > 86400 ? oldest : newest;
}

// ---- validation ----
uint16_t TRANSDUCER_CalEntryValidate(uint16_t adc, TransducerCal* pRec, bool stamp) {
  if (!pRec) return ZANTHLIB_ERR_PARM;
  TransducerCal& r = *pRec;
  // Failure is also written into the caller's record, so a rejected record remains marked as such.
  auto fail = [&r] {
    r.CalState = CAL_STATE_ERROR;
    return ZANTHLIB_ERR_XCAL;
  };
  if (r.CountsMin >= r.CountsMax) {
    std::printf("TRANSDUCER_CalEntryValidate[%u]: min %u, max %u. Fail.\n", adc, r.CountsMin, r.CountsMax);
    return fail();
  }
  auto rangeFail = [&](unsigned pt, uint16_t raw) {
    if (raw < r.CountsMin) {
      std::printf("TRANSDUCER_CalEntryValidate[%u]: calpt %u, rawVal %u, min %u.  Fail.\n", adc, pt, raw, r.CountsMin);
      return true;
    }
    if (raw > r.CountsMax) {
      std::printf("TRANSDUCER_CalEntryValidate[%u]: calpt %u, rawVal %u, max %u.  Fail.\n", adc, pt, raw, r.CountsMax);
      return true;
    }
    return false;
  };
  const CalPoint& p0 = r.CalPt[0];
  const CalPoint& p1 = r.CalPt[1];
  // A raw count of 0 is accepted for the first point only if its value is not 0 and the window
  // starts at 0. A point with both at 0 counts as never set.
  if (p0.RawValue != 0) {
    if (rangeFail(0, p0.RawValue)) return fail();
  } else if (p0.CalValue == 0) {
    std::printf("TRANSDUCER_CalEntryValidate[%u]: vals == 0.  Fail.\n", adc);
    return fail();
  } else if (r.CountsMin != 0) {
    // Called just for its message: CountsMin is above 0 on this path, so the low-limit text is
    // printed.
    rangeFail(0, 0);
    return fail();
  }
  // The second point can't have a raw count of 0, as it must lie above the first. The branches
  // below only choose which message explains the failure.
  if (p1.RawValue == 0) {
    if (p1.CalValue == 0)
      std::printf("TRANSDUCER_CalEntryValidate[%u]: vals == 0.  Fail.\n", adc);
    else if (r.CountsMin != 0)
      rangeFail(1, 0);
    else
      std::printf("TRANSDUCER_CalEntryValidate[%u]: calpt %u, rawVal %u, prevRawVal %u.  Fail.\n", adc, 1u, 0u,
                  p0.RawValue);
    return fail();
  }
  if (rangeFail(1, p1.RawValue)) return fail();
  if (p1.RawValue <= p0.RawValue) {
    std::printf("TRANSDUCER_CalEntryValidate[%u]: calpt %u, rawVal %u, prevRawVal %u.  Fail.\n", adc, 1u,
                p1.RawValue, p0.RawValue);
    return fail();
  }
  // Values must rise strictly along with the counts, so a sensor with a falling characteristic is
  // rejected.
  if (p1.CalValue <= p0.CalValue) {
    std::printf("TRANSDUCER_CalEntryValidate[%u]: calpt %u, calVal %u, prevCalVal %u.  Fail.\n", adc, 1u,
                p1.CalValue, p0.CalValue);
    return fail();
  }
  r.CalState = CAL_STATE_GOOD;
  // Set whatever the record said before, since exactly two points were checked and
  // ZANTHLIB_Normalize goes by this number.
  r.NumCalPoints = 2;
  // Runs pass true to date a new calibration. The check of a loaded record passes false, so its
  // original date survives.
  if (stamp) r.CalUTC = NowUTC();
  return 0;
}

uint16_t FLOWMETER_CalEntryValidate(FlowMeterCal* pRec, bool stamp) {
  if (!pRec) return ZANTHLIB_ERR_PARM;
  FlowMeterCal& r = *pRec;
  bool ok = r.CountsMin < r.CountsMax;
  // Each of the kPoints entries has to be filled, because a blank one fails the zero test. The
  // loop ends at the first failure through its ok condition.
  for (size_t i = 0; ok && i < FlowMeterCal::kPoints; ++i) {
    const CalPoint& p = r.CalPt[i];
    if (p.RawValue == 0) {
      ok = i == 0 && p.CalValue != 0 && r.CountsMin == 0;
      continue;
    }
    if (p.RawValue < r.CountsMin || p.RawValue > r.CountsMax) ok = false;
    if (i > 0 && (p.RawValue <= r.CalPt[i - 1].RawValue || p.CalValue <= r.CalPt[i - 1].CalValue)) ok = false;
  }
  if (!ok) {
    r.CalState = CAL_STATE_ERROR;
    return ZANTHLIB_ERR_XCAL;
  }
  r.CalState = CAL_STATE_GOOD;
  r.NumCalPoints = FlowMeterCal::kPoints;
  if (stamp) r.CalUTC = NowUTC();
  return 0;
}

// ---- activation, save, revert ----
namespace {

// The repair of a record before it becomes active (shared by activation and revert).
void RepairConfig(LibConfig& c) {
  std::printf("ZANTHLIB_SetConfig(): Check Battery Config before activate.\r\n");
  // Equal limits fail as well, so a blank record with both at 0 receives the default calibration.
  if (c.sBattery.CountsMin >= c.sBattery.CountsMax) {
    std::printf("ZANTHLIB_SetConfig(): Battery Config check failed.\r\n");
    std::printf("ZANTHLIB_SetConfig(): Setting Battery default calibration!\n");
    BATTERY_SetDefaultCal(&c.sBattery);
  }
  std::printf("ZANTHLIB_SetConfig(): Check Flow Meter Config before activate.\r\n");
  uint16_t st = FLOWMETER_CalEntryValidate(&c.sFlowMeter, false);
  std::printf("ZANTHLIB_SetConfig(): FLOWMETER_CalEntryValidate() = %u\r\n", st);
  if (st != 0) {
    std::printf("ZANTHLIB_SetConfig(): Flowmeter Config check failed.\r\n");
    std::printf("ZANTHLIB_SetConfig(): Setting Flowmeter default calibration!\n");
    FLOWMETER_SetDefaultCal(&c.sFlowMeter);
  }
  std::printf("ZANTHLIB_SetConfig(): Check Transducer Config before activate.\r\n");
  for (uint16_t a = 0; a < ZANTHLIB_NUM_XDCR; ++a) {
    // The flow channel's transducer record passes through unchanged; the flow meter has its own
    // record, checked above.
    if (a == ADC_FLOW) {
      std::printf("ZANTHLIB_SetConfig(): TRANSDUCER_CalEntryValidate(%u) skipped (Analog flow meter)\r\n", a);
      continue;
    }
    st = TRANSDUCER_CalEntryValidate(a, &c.sTransducer[a], false);
    std::printf("ZANTHLIB_SetConfig(): TRANSDUCER_CalEntryValidate(%u) = %u\r\n", a, st);
    if (st != 0) {
      std::printf("ZANTHLIB_SetConfig(): Setting transducer %u default calibration!\n", a);
      TRANSDUCER_SetDefaultCal(a, &c.sTransducer[a]);
    }
  }
  // A zero period would spin the scan thread and stop simulated pulses from ever expiring.
  if (c.wScanPeriodMs == 0 || c.wScanPeriodMs > 1000) {
    std::printf("ZANTHLIB_SetConfig(): Scan period %u ms invalid, using 20 ms.\n", c.wScanPeriodMs);
    c.wScanPeriodMs = 20;
  }
}

void Install(const LibConfig& c) {
  std::lock_guard lock(S().cfgMu);
  S().cfg = c;
  // The period is kept in a separate atomic next to the configuration, and setting it under the
  // same lock keeps the two in step.
  S().wPeriodMs.store(c.wScanPeriodMs);
}

// Applies a change to the active record under the configuration lock.
template <typename F>
void UpdateActive(F&& change) {
  // The change runs with cfgMu held, which makes a read and write of several fields one step. Keep
  // it short: printing and file work are done by the callers outside it.
  std::lock_guard lock(S().cfgMu);
  change(S().cfg);
}

void MarkCalibrated(LibConfig& c) {
  // Call this after the new record is in c, since the system date is computed from the dates found
  // there.
  c.dwCalibrateUTC = ZANTHLIB_CalcSystemCalUTC(c);
  c.wPendingChanges = 1;
}

}  // namespace

uint16_t ZANTHLIB_SetConfig(const LibConfig* pConfig) {
  if (!pConfig) return ZANTHLIB_ERR_PARM;
  // Repairs are made on a copy, so the caller's record doesn't show which parts were replaced by
  // defaults.
  LibConfig c = *pConfig;
  RepairConfig(c);
  Install(c);
  std::printf("ZANTHLIB_SetConfig(): Configuration Activated to sZANTHLIB.sCfg.\r\n");
  return 0;
}

uint16_t ZANTHLIB_SavePendingConfigChanges() {
  LibConfig c;
  bool pending = false;
  // Clearing the flag and copying the configuration under one lock means that a calibration
  // finalized during the slow write raises the flag again and is picked up by the next save.
  UpdateActive([&](LibConfig& cfg) {
    pending = cfg.wPendingChanges != 0;
    cfg.wPendingChanges = 0;
    c = cfg;
  });
  if (!pending) return 0;
  std::printf("$$$$$$$Begin Save Pending Config Changes\n");
  std::printf("$$$$$$$Pre-Save Config File Buffer\n");
  ZANTHCFG_PrintConfigFileCalibrations();
  int st = LIBCFG_WriteBlock(c, 1);
  std::printf("$$$$$$$Post-Save Config File Buffer. Result:%d\n", st);
  ZANTHCFG_PrintConfigFileCalibrations();
  std::printf("$$$$$$$End Save Pending Config Changes(0=Good): %d\n", st);
  // Only the flag is restored, not the copy, so changes made during the failed write are kept.
  if (st != 0) UpdateActive([](LibConfig& cfg) { cfg.wPendingChanges = 1; });  // still unsaved
  return static_cast<uint16_t>(st);
}

uint16_t ZANTHLIB_RevertPendingConfigChanges() {
  bool pending = false;
  UpdateActive([&](LibConfig& cfg) { pending = cfg.wPendingChanges != 0; });
  if (!pending) return 0;
  LibConfig stored;
  uint16_t st = LIBCFG_ReadBlock(stored);
  // A failed read returns before anything is replaced: the active configuration and its pending
  // flag stay, and the revert can be tried again.
  if (st != 0) return st;
  // The restored record matches storage, so a flag saved with it must not request another save.
  stored.wPendingChanges = 0;
  // The stored record goes through the same repair as at activation.
  RepairConfig(stored);
  Install(stored);
  return 0;
}

// ---- transducer calibration run ----
uint16_t TRANSDUCER_InitCalibration(uint16_t adc) {
  // Channel 0 starts a group run over all transducers, while another number calibrates that one
  // alone. This must come before the other transducer calls of a run.
  if (adc >= ZANTHLIB_NUM_XDCR) return ZANTHLIB_ERR_PARM;
  State& s = S();
  if (!s.xdcrRun.Acquire(s.lockTimeoutMs)) return ZANTHLIB_ERR_LOCK;
  const LibConfig c = CfgSnapshot();
  for (uint16_t a = 0; a < ZANTHLIB_NUM_XDCR; ++a) {
    if (adc != 0 && a != adc) continue;
    // The work record starts blank, so points left from an earlier run can't slip in. The counts
    // window is carried over from the active record because validation needs it.
    s.xdcrWork[a] = TransducerCal{};
    s.xdcrWork[a].CountsMin = c.sTransducer[a].CountsMin;
    s.xdcrWork[a].CountsMax = c.sTransducer[a].CountsMax;
  }
  s.iXdcrCalNum.store(adc);
  return 0;
}

uint16_t TRANSDUCER_SetCalPoint(uint16_t adc, uint16_t point, uint16_t raw, uint16_t value, uint16_t mV) {
  State& s = S();
  if (!s.xdcrRun.IsOwner()) return ZANTHLIB_ERR_LOCK;
  const int cal = s.iXdcrCalNum.load();
  // In a group run, number 0, a point may go to any valid channel; otherwise only to the one the
  // run was started for. A negative number means no run is open.
  if (adc >= ZANTHLIB_NUM_XDCR || point > 1 || cal < 0 || (cal != 0 && adc != cal)) return ZANTHLIB_ERR_PARM;
  if (raw == 0 && value == 0) return ZANTHLIB_ERR_PARM;
  // A raw count of 0 asks for the present reading of the channel, so the value must be applied and
  // settled when this is called.
  if (raw == 0) raw = TRANSDUCER_RawCount(adc);
  if (raw >= 0xF000) return ZANTHLIB_ERR_THRD;  // no live reading to take the point from
  TransducerCal& w = s.xdcrWork[adc];
  // The first point must be set already and lie strictly below the second in both count and value.
  // After a first point of 1000 -> 50, a second of 1000 -> 900 is refused.
  if (point == 1) {
    const CalPoint& p0 = w.CalPt[0];
    if ((p0.RawValue == 0 && p0.CalValue == 0) || p0.RawValue >= raw || p0.CalValue >= value)
      return ZANTHLIB_ERR_PARM;
  }
  w.CalPt[point] = {raw, mV == 0 ? ZANTHLIB_CountsToMV(raw) : mV, value};
  // Finalizing a group uses this state to tell which transducers received points.
  w.CalState = CAL_STATE_PENDING;
  return 0;
}

uint16_t TRANSDUCER_FinalizeCalibration(uint16_t adc) {
  State& s = S();
  const int cal = s.iXdcrCalNum.load();
  // These two early returns leave the run open. Past them the run ends even if validation fails,
  // and a new attempt has to begin with TRANSDUCER_InitCalibration.
  if (cal < 0 || adc != cal) {
    std::printf("TRANSDUCER_FinalizeCalibration xdnum %u, calxd %d. Fail.\n", adc, cal);
    return ZANTHLIB_ERR_PARM;
  }
  if (!s.xdcrRun.IsOwner()) {
    std::printf("TRANSDUCER_FinalizeCalibration xdnum %u, ThreadID Fail.\n", adc);
    return ZANTHLIB_ERR_LOCK;
  }
  uint16_t st = 0;
  if (cal != 0) {
    st = TRANSDUCER_CalEntryValidate(adc, &s.xdcrWork[adc], true);
    std::printf("TRANSDUCER_FinalizeCalibration xdnum %u, status %u.\n", adc, st);
    if (st == 0) {
      const TransducerCal rec = s.xdcrWork[adc];
      UpdateActive([&](LibConfig& c) {
        c.sTransducer[adc] = rec;
        MarkCalibrated(c);
      });
    }
  } else {
    // Stays 0 when no transducer received a point; the run then ends with status 0 and the active
    // configuration is not touched.
    int included = 0;
    for (uint16_t a = 0; a < ZANTHLIB_NUM_XDCR && st == 0; ++a) {
      if (s.xdcrWork[a].CalState != CAL_STATE_PENDING) {
        std::printf("TRANSDUCER_FinalizeCalibration xdnum %u, not included in group calibration.\n", a);
        continue;
      }
      st = TRANSDUCER_CalEntryValidate(a, &s.xdcrWork[a], true);
      ++included;
    }
    // A group applies all or nothing: one failed transducer leaves every record as it was.
    if (st == 0 && included > 0) {
      TransducerCal recs[ZANTHLIB_NUM_XDCR];
      for (int a = 0; a < ZANTHLIB_NUM_XDCR; ++a) recs[a] = s.xdcrWork[a];
      UpdateActive([&](LibConfig& c) {
        // Records that took no part are not in the GOOD state, so their active calibration
        // remains. The system date is computed once, after the whole group is in place.
        for (int a = 0; a < ZANTHLIB_NUM_XDCR; ++a)
          if (recs[a].CalState == CAL_STATE_GOOD) c.sTransducer[a] = recs[a];
        MarkCalibrated(c);
      });
    }
  }
  // The number is cleared before the run is released. In the other order a waiting thread could
  // start its own run and have its number overwritten with -1.
  s.iXdcrCalNum.store(-1);
  s.xdcrRun.Release();
  return st;
}

// ---- flow-meter calibration run ----
uint16_t FLOWMETER_InitCalibration() {
  State& s = S();
  if (!s.flowRun.Acquire(s.lockTimeoutMs)) return ZANTHLIB_ERR_LOCK;
  const LibConfig c = CfgSnapshot();
  // As with transducers, the points start blank and the window comes from the active record;
  // FLOWMETER_SetValidRange can then replace that window for this run.
  s.flowWork = FlowMeterCal{};
  s.flowWork.CountsMin = c.sFlowMeter.CountsMin;
  s.flowWork.CountsMax = c.sFlowMeter.CountsMax;
  return 0;
}

uint16_t FLOWMETER_SetValidRange(uint16_t min, uint16_t max) {
  State& s = S();
  if (!s.flowRun.IsOwner()) return ZANTHLIB_ERR_LOCK;
  if (min >= max) return ZANTHLIB_ERR_PARM;
  s.flowWork.CountsMin = min;
  s.flowWork.CountsMax = max;
  return 0;
}

uint16_t FLOWMETER_SetCalPoint(uint16_t point, uint16_t raw, uint16_t value) {
  State& s = S();
  if (!s.flowRun.IsOwner()) return ZANTHLIB_ERR_LOCK;
  if (point >= FlowMeterCal::kPoints || (raw == 0 && value == 0)) return ZANTHLIB_ERR_PARM;
  if (raw == 0) raw = FLOWMETER_RawCount();
  if (raw >= 0xF000) return ZANTHLIB_ERR_THRD;  // no live reading to take the point from
  FlowMeterCal& w = s.flowWork;
  // Points have to be entered in ascending index order, since each is compared with the one before
  // it and a blank predecessor is refused.
  if (point > 0) {
    const CalPoint& prev = w.CalPt[point - 1];
    if ((prev.RawValue == 0 && prev.CalValue == 0) || prev.RawValue > raw || prev.CalValue > value)
      return ZANTHLIB_ERR_PARM;
  }
  // The 0 for the voltage makes ZANTHLIB_Normalize fall back to the nominal conversion for the
  // reported millivolts.
  w.CalPt[point] = {raw, 0, value};
  w.CalState = CAL_STATE_PENDING;
  return 0;
}

uint16_t FLOWMETER_FinalizeCalibration() {
  State& s = S();
  if (!s.flowRun.IsOwner()) return ZANTHLIB_ERR_LOCK;
  uint16_t st = FLOWMETER_CalEntryValidate(&s.flowWork, true);
  if (st == 0) {
    std::printf("$$$$$$$Pending Flow Meter Configs\n");
    ZANTHCFG_PrintFlowmeterConfig(&s.flowWork);
    const FlowMeterCal rec = s.flowWork;
    UpdateActive([&](LibConfig& c) {
      c.sFlowMeter = rec;
      MarkCalibrated(c);
    });
  } else {
    s.flowWork.CalState = CAL_STATE_ERROR;
    st = ZANTHLIB_ERR_XCAL;
  }
  // Reached on failure too, so a rejected calibration must be started again rather than corrected
  // in place.
  s.flowRun.Release();
  return st;
}

uint16_t FLOWMETER_ResetCalToDefault_DiagnosticUseOnly() {
  FlowMeterCal rec;
  FLOWMETER_SetDefaultCal(&rec);
  // Validating with the stamp gives the defaults the current date. No run is needed, and the
  // change waits for a save like a normal calibration.
  uint16_t st = FLOWMETER_CalEntryValidate(&rec, true);
  if (st != 0) return st;
  UpdateActive([&](LibConfig& c) {
    c.sFlowMeter = rec;
    MarkCalibrated(c);
  });
  return 0;
}

// ---- choke calibration ----
const ChokeWindow sChokeWindows[CHOKE_COUNT] = {{15000, 27000}, {14500, 16500}, {1300, 1800},
                                                {5200, 6000},   {22500, 30000}, {14500, 17000}};

uint16_t CHOKE_InitializeCalibration(int valve) {
  if (valve < 0 || valve >= CHOKE_COUNT) {
    std::printf("CHOKE_InitializeCalibration: Invalid valve enum (%d)\n", valve);
    return ZANTHLIB_ERR_PARM;
  }
  {
    // Blanks one valve's entry and leaves the others, so valves can be calibrated separately and
    // in any order.
    std::lock_guard lock(S().workMu);
    S().chokeWork.Valve[valve] = ChokeEntry{};
  }
  std::printf("CHOKE_InitializeCalibration: Pending config initialized for valve %d\n", valve);
  return 0;
}

uint16_t CHOKE_SetCalPoint(int valve, uint16_t timeMs) {
  if (valve < 0 || valve >= CHOKE_COUNT) return ZANTHLIB_ERR_PARM;
  std::lock_guard lock(S().workMu);
  // The time is stored unchecked; the range test comes in CHOKE_FinalizeCalibration.
  S().chokeWork.Valve[valve].CalTimeMs = timeMs;
  return 0;
}

uint16_t CHOKE_FinalizeCalibration(int valve) {
  if (valve < 0 || valve >= CHOKE_COUNT) {
    std::printf("CHOKE_CalEntryValidate: Invalid valve enum (%d)\n", valve);
    std::printf("CHOKE_FinalizeCalibration: Validation failed for valve %d (status=%u)\n", valve, ZANTHLIB_ERR_PARM);
    return ZANTHLIB_ERR_PARM;
  }
  State& s = S();
  const char* name = pChokeValveNames[valve];
  const ChokeWindow win = sChokeWindows[valve];
  ChokeCal work;
  {
    std::lock_guard lock(s.workMu);
    ChokeEntry& e = s.chokeWork.Valve[valve];
    // Both limits are exclusive: for the third valve, with the window 1300 to 1800, a time of 1300
    // fails and 1301 passes.
    if (e.CalTimeMs <= win.wMin || e.CalTimeMs >= win.wMax) {
      std::printf("CHOKE_CalEntryValidate: %s FAIL Range Value=%u, Min=%u, Max=%u\n", name, e.CalTimeMs, win.wMin,
                  win.wMax);
      std::printf("CHOKE_FinalizeCalibration: Validation failed for valve %d (status=%u)\n", valve,
                  ZANTHLIB_ERR_CHCAL);
      return ZANTHLIB_ERR_CHCAL;
    }
    std::printf("CHOKE_CalEntryValidate: %s OK (Value=%u, Range=%u\u2013%u)\n", name, e.CalTimeMs, win.wMin, win.wMax);
    e.CalUTC = NowUTC();
    uint64_t oldest = 0;
    for (const auto& v : s.chokeWork.Valve)
      if (v.CalUTC != 0 && (oldest == 0 || v.CalUTC < oldest)) oldest = v.CalUTC;
    s.chokeWork.CalUTC = oldest;
    // Printing happens from this copy after workMu is released, and the two mutexes are not held
    // together.
    work = s.chokeWork;
  }
  std::printf("CHOKE_CalEntryValidate: %s UTC updated=%lu, Top-level oldest UTC=%lu\n", name,
              work.Valve[valve].CalUTC, work.CalUTC);
  std::printf("$$$$$$$ Pending Choke Config Before Save\n");
  ZANTHCFG_PrintChokeConfig(&work);
  ChokeCal active;
  UpdateActive([&](LibConfig& c) {
    // Only this valve's entry is applied; times entered for other valves wait for their own
    // finalize call.
    c.sChoke.Valve[valve] = work.Valve[valve];
    // The overall date follows the entries that are actually active.
    uint64_t oldest = 0;
    for (const auto& v : c.sChoke.Valve)
      if (v.CalUTC != 0 && (oldest == 0 || v.CalUTC < oldest)) oldest = v.CalUTC;
    c.sChoke.CalUTC = oldest;
    // Has to follow the assignment of the choke date, which it reads for the system date.
    MarkCalibrated(c);
    active = c.sChoke;
  });
  std::printf("$$$$$$$ Active Choke Config After Save\n");
  ZANTHCFG_PrintChokeConfig(&active);
  std::printf("CHOKE_FinalizeCalibration: %d calibration finalized successfully.\n", valve);
  return 0;
}

// ---- maintain-flow calibration ----
void MF_ClearMaintFlowConfig() {
  {
    std::lock_guard lock(S().workMu);
    S().mfWork = MaintFlowCal{};
  }
  std::printf("MF_ClearMaintFlowConfig: MaintFlow pending calibration cleared\n");
}

void MF_SetPulseInterval(uint16_t i, uint64_t value) {
  if (i > 2) {
    std::printf("MF_SetPulseInterval: invalid index %u\n", i);
    return;
  }
  {
    std::lock_guard lock(S().workMu);
    // Neither range nor average is handled here: call MF_UpdateMaintFlowAverages after the last
    // value, then MF_FinalizeCalibration.
    S().mfWork.PulseInterval[i] = value;
  }
  std::printf("MF_SetPulseInterval: PulseInterval[%u] = %lu\n", i, value);
}

void MF_SetFlowValueStdz(uint16_t i, uint64_t value) {
  if (i > 2) {
    std::printf("MF_SetFlowValueStdz: invalid index %u\n", i);
    return;
  }
  {
    std::lock_guard lock(S().workMu);
    S().mfWork.FlowValueStdz[i] = value;
  }
  std::printf("MF_SetFlowValueStdz: FlowValueStdz[%u] = %lu\n", i, value);
}

void MF_UpdateMaintFlowAverages() {
  uint64_t pi, fv;
  {
    std::lock_guard lock(S().workMu);
    MaintFlowCal& w = S().mfWork;
    // Integer division drops the remainder: 100, 101 and 103 add up to 304 and average 101.
    // Samples not yet set count as 0 and pull the average down.
    w.PulseIntervalAvg = (w.PulseInterval[0] + w.PulseInterval[1] + w.PulseInterval[2]) / 3;
    w.FlowValueStdzAvg = (w.FlowValueStdz[0] + w.FlowValueStdz[1] + w.FlowValueStdz[2]) / 3;
    pi = w.PulseIntervalAvg;
    fv = w.FlowValueStdzAvg;
  }
  std::printf("MF_UpdateMaintFlowAverages: PulseIntervalAvg = %lu, FlowValueStdzAvg = %lu\n", pi, fv);
}

uint16_t MF_FinalizeCalibration() {
  auto in = [](uint64_t v, uint64_t hi) { return v >= 1 && v <= hi; };
  MaintFlowCal rec;
  bool ok = true;
  {
    std::lock_guard lock(S().workMu);
    MaintFlowCal& w = S().mfWork;
    for (int i = 0; i < 3; ++i) ok = ok && in(w.PulseInterval[i], 10000) && in(w.FlowValueStdz[i], 1000);
    // The averages are checked as stored, not recomputed. After a clear they are 0, so finalizing
    // without the averaging step fails here.
    ok = ok && in(w.PulseIntervalAvg, 10000) && in(w.FlowValueStdzAvg, 1000);
    if (!ok) {
      // The error is noted in the work record only; the active maintain-flow calibration stays in
      // use, and the samples remain for correction.
      w.CalState = CAL_STATE_ERROR;
      return ZANTHLIB_ERR_MFCAL;
    }
    w.CalState = CAL_STATE_GOOD;
    w.CalUTC = NowUTC();
    rec = w;
  }
  std::printf("MF_FinalizeCalibration(): Pending Maintained Flow Configs\n");
  ZANTHCFG_PrintMaintainFlowConfig(&rec);
  UpdateActive([&](LibConfig& c) {
    c.sMaintFlow = rec;
    c.wPendingChanges = 1;
  });
  return 0;
}

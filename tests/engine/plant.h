// A small deterministic pneumatic model behind the engine's hardware interface: brake pipe
// and brake cylinder volumes charged from a fixed supply and vented through orifices, each
// valve a linear conductance. Readings can also be pinned to exact values.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_hw.h"

namespace enginetest {

// Each enumerator is a bit position in the valve sets, so P2 = 9 gives 0x200 and E8 = 11 gives
// 0x800. Inserting or reordering names would shift the masks of all valves after them.
enum Valve : uint16_t {
  kBCC = 0, kBCE, kB1, kE3, kE5, kB2, kE2, k4P, kP1, kP2, kB3, kE8, kF, kE7, kCBP,
};
// The one is widened to 64 bits before the shift, to match the 64-bit valve sets.
constexpr uint64_t Bit(uint16_t v) { return uint64_t{1} << v; }

// One logged hardware call. usec is filled only for kWidth, and equality compares all three
// fields, so expected entries of other kinds must leave it 0.
struct HwCall {
  enum Kind { kOpen, kClose, kWidth, kPulse } kind;
  uint64_t arg;    // valve set, or valve number
  uint64_t usec = 0;
  bool operator==(const HwCall&) const = default;
};

// Time passes only in Step(), so pressures and running pulses stand still between steps. One mutex
// guards all state, which lets a test thread and an engine thread share the model.
class Plant final : public EngineHw {
 public:
  static constexpr double kSupplyPsi = 130.0;

  // Conductances in 1/s: dP/dt = k * (source - P).
  static constexpr std::array<double, 22> kBpCharge = [] {
    // Valves not set here stay at 0 and do not charge BP. The BC valves are handled directly in
    // Step().
    std::array<double, 22> k{};
    k[kP1] = 0.5;
    k[kP2] = 0.02;
    k[kB3] = 0.05;
    return k;
  }();
  static constexpr std::array<double, 22> kBpVent = [] {
    std::array<double, 22> k{};
    k[kE2] = 0.05;
    k[kE3] = 0.05;
    k[kE5] = 0.1;
    k[kE7] = 0.03;
    k[kE8] = 0.02;
    return k;
  }();

  void SetBP(double psi) {
    std::lock_guard<std::mutex> lk(m_);
    bp_ = psi;
  }
  void SetBC(double psi) {
    std::lock_guard<std::mutex> lk(m_);
    bc_ = psi;
  }
  double BP() {
    std::lock_guard<std::mutex> lk(m_);
    return bp_;
  }
  // Pins a channel to an exact reading (hundredths), overriding the model.
  void Pin(uint16_t adc, uint16_t value, uint16_t status = 0) {
    std::lock_guard<std::mutex> lk(m_);
    // Only the reading is replaced; the modelled pressure goes on changing underneath and shows
    // again after Unpin(). adc must be 0 to 8.
    pinned_[adc] = value;
    status_[adc] = status;
  }
  void Unpin(uint16_t adc) {
    std::lock_guard<std::mutex> lk(m_);
    pinned_[adc].reset();
    status_[adc] = 0;
  }
  void SetFlow(uint16_t cim) {
    std::lock_guard<std::mutex> lk(m_);
    flow_ = cim;
  }
  void FailMulti(bool fail) {
    std::lock_guard<std::mutex> lk(m_);
    failMulti_ = fail;
  }
  uint64_t OpenSet() {
    std::lock_guard<std::mutex> lk(m_);
    return open_;
  }
  // Unlike OpenSet(), this includes valves that are open only because a pulse is still running.
  uint64_t ActiveSet() {
    std::lock_guard<std::mutex> lk(m_);
    return ActiveLocked();
  }
  std::vector<HwCall> TakeCalls() {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<HwCall> out;
    out.swap(calls_);
    return out;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> lk(m_);
    calls_.clear();
    pulses_.clear();
  }
  // A constant loss from the brake pipe, psi per second (a leaking car).
  void SetLeak(double psiPerSecond) {
    std::lock_guard<std::mutex> lk(m_);
    leak_ = psiPerSecond;
  }
  // Pulses fired so far as (valve, width us).
  std::vector<std::pair<uint16_t, uint64_t>> Pulses() {
    std::lock_guard<std::mutex> lk(m_);
    return pulses_;
  }

  void Step(int64_t ms) {
    std::lock_guard<std::mutex> lk(m_);
    for (int64_t i = 0; i < ms; ++i) {
      // Recomputed each millisecond, so a pulse that runs out partway through a long step stops
      // acting at the right moment.
      const uint64_t active = ActiveLocked();
      double dbp = 0;
      for (uint16_t v = 0; v < 22; ++v) {
        if ((active & Bit(v)) == 0) continue;
        // With BP at 90 and only E5 open this gives -0.1 * 90 = -9 psi per second, or -0.009 psi
        // per step.
        dbp += kBpCharge[v] * (kSupplyPsi - bp_) - kBpVent[v] * bp_;
      }
      double dbc = 0;
      if (active & Bit(kBCC)) dbc += 0.5 * (kSupplyPsi - bc_);
      if (active & Bit(kBCE)) dbc -= 0.5 * bc_;
      // The leak stops at zero, so it cannot keep pulling BP down. A slight undershoot in the last
      // step is read as 0 by Pressure().
      bp_ += (dbp - (bp_ > 0 ? leak_ : 0.0)) / 1000.0;
      bc_ += dbc / 1000.0;
      // A started millisecond counts as a whole one: 128000 us acts for 128 steps, 1500 us for
      // two. The comparison also keeps the unsigned value from wrapping.
      for (auto& r : pulseLeftUs_) r = r > 1000 ? r - 1000 : 0;
    }
  }

  // ---- EngineHw ----
  uint64_t OpenMulti(uint64_t valves) override {
    std::lock_guard<std::mutex> lk(m_);
    // Logged before the failure check, so a refused call appears in the log although no valve
    // changes.
    calls_.push_back({HwCall::kOpen, valves});
    if (failMulti_) return 0xFFFFF003;
    open_ |= valves & 0x3FFFFF;
    return ActiveLocked();
  }
  uint64_t CloseMulti(uint64_t valves) override {
    std::lock_guard<std::mutex> lk(m_);
    calls_.push_back({HwCall::kClose, valves});
    if (failMulti_) return 0xFFFFF003;
    open_ &= ~valves;
    // Closing also cuts off a running pulse; otherwise ActiveLocked() would still report the valve
    // as open.
    for (uint16_t v = 0; v < 22; ++v) {
      if (valves & Bit(v)) pulseLeftUs_[v] = 0;
    }
    return ActiveLocked();
  }
  uint16_t SetPulseWidth(uint16_t valve, uint64_t usec) override {
    std::lock_guard<std::mutex> lk(m_);
    calls_.push_back({HwCall::kWidth, valve, usec});
    if (valve > 21 || usec > 995000) return 0xF003;
    width_[valve] = usec;
    return 0;
  }
  uint16_t Pulse(uint16_t valve) override {
    std::lock_guard<std::mutex> lk(m_);
    calls_.push_back({HwCall::kPulse, valve});
    if (valve > 21) return 0xF003;
    // A new pulse restarts the time instead of adding to what is left. If no width was set, it is
    // recorded but opens nothing.
    pulseLeftUs_[valve] = width_[valve];
    pulses_.emplace_back(valve, width_[valve]);
    return 1;
  }
  uint16_t Pressure(uint16_t adc, uint16_t* pStatus) override {
    std::lock_guard<std::mutex> lk(m_);
    if (pStatus) *pStatus = adc < status_.size() ? status_[adc] : 0xF003;
    if (adc >= pinned_.size()) return 0xF003;
    if (pinned_[adc]) return *pinned_[adc];
    // Channels 2 to 8 have no model and read 0 unless pinned.
    const double psi = adc == 0 ? bc_ : adc == 1 ? bp_ : 0.0;
    const double h = std::round(psi * 100.0);
    return static_cast<uint16_t>(h < 0 ? 0 : h > 65535 ? 65535 : h);
  }
  uint16_t FlowRate(uint16_t* pStatus) override {
    std::lock_guard<std::mutex> lk(m_);
    if (pStatus) *pStatus = 0;
    return flow_;
  }

 private:
  // The caller must already hold m_; locking it again here would deadlock, since std::mutex is not
  // recursive.
  uint64_t ActiveLocked() const {
    uint64_t a = open_;
    for (uint16_t v = 0; v < 22; ++v) {
      if (pulseLeftUs_[v] > 0) a |= Bit(v);
    }
    return a;
  }

  std::mutex m_;
  double bp_ = 0;
  double bc_ = 0;
  double leak_ = 0;
  uint16_t flow_ = 0;
  bool failMulti_ = false;
  uint64_t open_ = 0;
  std::array<uint64_t, 22> width_{};
  std::array<uint64_t, 22> pulseLeftUs_{};
  std::array<std::optional<uint16_t>, 9> pinned_{};
  std::array<uint16_t, 9> status_{};
  std::vector<HwCall> calls_;
  std::vector<std::pair<uint16_t, uint64_t>> pulses_;
};

// Records what the engine publishes.
class ParamSpy final : public EngineParamSink {
 public:
  void SetText(const char* name, const char* value) override {
    std::lock_guard<std::mutex> lk(m_);
    texts_[name] = value;
    ++sets_;
  }
  void SetNumber(const char* name, uint32_t value) override {
    std::lock_guard<std::mutex> lk(m_);
    numbers_[name] = value;
    ++sets_;
  }
  std::string Text(const std::string& name) {
    std::lock_guard<std::mutex> lk(m_);
    // A name that was not published reads as empty text, and as 0 in Number().
    return texts_[name];
  }
  uint32_t Number(const std::string& name) {
    std::lock_guard<std::mutex> lk(m_);
    return numbers_[name];
  }
  // Complete publications (eight parameters each).
  size_t Publications() {
    std::lock_guard<std::mutex> lk(m_);
    // Counts texts and numbers together and rounds down: 15 sets are one complete publication.
    return sets_ / 8;
  }

 private:
  std::mutex m_;
  std::map<std::string, std::string> texts_;
  std::map<std::string, uint32_t> numbers_;
  size_t sets_ = 0;
};

}  // namespace enginetest

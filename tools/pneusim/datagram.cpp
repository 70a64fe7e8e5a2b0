/*
 * Converts model pressures, flow and battery voltage to raw counts and packs them into status
 * datagrams, and packs and unpacks valve commands. Readings gathers the counts through the
 * calibration tables, and EncodeStatus lays them out for sending. DecodeCommand yields the open
 * set for the model, while DecodeStatus, EncodeCommand and the CountsTo functions do the
 * controller's half of the exchange. Status fields are big-endian and command fields
 * little-endian, so the two sets of byte helpers must not be swapped.
 */
#include "pneusim/datagram.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pneusim/model.h"

namespace pneusim {
namespace {

constexpr char kStatusId[] = "UDPSimStat";
constexpr char kCommandId[] = "UDPSimCmd";
constexpr uint32_t kMark = 0x01020304u;

void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened to uint32_t before the shift, because a plain uint8_t promotes to signed
// int and a top byte of 0x80 or more would reach the sign bit.
uint32_t GetBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void PutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t GetLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Rounds to nearest, then limits the result to the 12-bit range 0 to 4095.
uint16_t ClampCount(double c) {
  return static_cast<uint16_t>(std::clamp(std::lround(c), 0L, 4095L));
}

// Inverse of a piecewise-linear table: the count whose converted value is nearest the wanted
// one. Beyond the ends the outer segments extend, as the controller extrapolates.
uint16_t Inverse(const CalPoint* pts, int n, double value) {
  // The search starts at point 1 so that pts[seg - 1] exists. A value above the last point keeps
  // the final segment. The values must ascend for the first match to be the right segment. For a
  // flow of 110, the first value not below it is 120, so the count is 684 + 10 * 54 / 20 = 711.
  if (n < 2) return 0;
  int seg = n - 1;
  for (int i = 1; i < n; ++i) {
    if (pts[i].value >= value) {
      seg = i;
      break;
    }
  }
  const CalPoint& lo = pts[seg - 1];
  const CalPoint& hi = pts[seg];
  // Avoids a zero divisor on a flat segment; the all-zero default table of channel 7 ends here
  // with count 0.
  if (hi.value == lo.value || hi.raw == lo.raw) return lo.raw;
  const double slope = static_cast<double>(hi.raw - lo.raw) / (hi.value - lo.value);
  return ClampCount(lo.raw + (value - lo.value) * slope);
}

}  // namespace

Calibration Calibration::Defaults() {
  Calibration c;
  c.xd[0] = {{{822, 0}, {3211, 9064}}};
  c.xd[1] = {{{825, 0}, {3211, 9064}}};
  c.xd[2] = {{{818, 0}, {3204, 9064}}};
  c.xd[3] = {{{826, 0}, {3215, 9064}}};
  c.xd[4] = {{{828, 0}, {3208, 9064}}};
  c.xd[5] = {{{822, 0}, {3608, 10800}}};
  c.xd[6] = {{{822, 0}, {3608, 10800}}};
  c.xd[7] = {{{0, 0}, {0, 0}}};
  c.battery = {{{1970, 9200}, {3374, 15300}}};
  c.flow = {{{421, 0}, {548, 50}, {684, 100}, {738, 120}, {819, 150}, {955, 200}, {1090, 250},
             {1225, 300}, {1361, 350}, {1496, 400}, {1632, 450}, {1767, 500}}};
  return c;
}

uint16_t PressureToCounts(const Calibration& cal, int adc, double psig) {
  if (adc < 0 || adc > 7) return 0;
  // The tables hold hundredths of psi, hence the factor 100. With the defaults, 90 psig on channel
  // 0 is 822 + 9000 * 2389 / 9064 = 3194.1, sent as 3194.
  return Inverse(cal.xd[static_cast<size_t>(adc)].data(), 2, std::max(0.0, psig) * 100.0);
}

uint16_t FlowToCounts(const Calibration& cal, double cim) {
  return Inverse(cal.flow.data(), 12, std::max(0.0, cim));
}

uint16_t BatteryToCounts(const Calibration& cal, double volts) {
  return Inverse(cal.battery.data(), 2, std::max(0.0, volts) * 1000.0);
}

double CountsToValue(const CalPoint* pts, int n, uint16_t raw) {
  // The segment is chosen by raw count here, not by value as in Inverse, so raw must ascend too.
  // Raw 700 in the default flow table lies between 684 and 738 and gives 100 + 16 * 20 / 54 =
  // 105.9, cut to 105.
  if (n < 2) return 0;
  int hiIdx = n - 1;
  if (n > 2) {
    for (int i = 1; i <= n - 2; ++i) {
      if (pts[i].raw >= raw) {
        hiIdx = i;
        break;
      }
    }
  } else {
    hiIdx = 1;
  }
  const CalPoint& lo = pts[hiIdx - 1];
  const CalPoint& hi = pts[hiIdx];
  if (hi.raw == lo.raw) return 0;
  const double v = lo.value + static_cast<double>(hi.value - lo.value) / (hi.raw - lo.raw) *
                                  (static_cast<double>(raw) - lo.raw);
  // Truncation means a round trip can lose a hundredth: count 3194 on channel 0 gives 8999.5, so
  // 90 psig comes back as 89.99.
  return v < 0 ? 0.0 : std::trunc(v);
}

double CountsToPsig(const Calibration& cal, int adc, uint16_t raw) {
  if (adc < 0 || adc > 7) return 0;
  return CountsToValue(cal.xd[static_cast<size_t>(adc)].data(), 2, raw) / 100.0;
}

double CountsToCim(const Calibration& cal, uint16_t raw) {
  return CountsToValue(cal.flow.data(), 12, raw);
}

Counts Readings(const Model& model, const Calibration& cal) {
  Counts c{};
  const uint16_t flow = FlowToCounts(cal, model.flowCim());
  for (int adc = 0; adc < 8; ++adc) {
    if (adc == 6) {
      c[6] = flow;  // the analog flow meter input
    } else if (adc == 7) {
      c[7] = 0;     // spare input, nothing connected
    } else {
      c[static_cast<size_t>(adc)] = PressureToCounts(cal, adc, model.transducerPsig(adc));
    }
  }
  c[8] = BatteryToCounts(cal, model.setup().batteryVolts);
  c[9] = flow;
  // Applied last so that it overrides the computed counts. A dead channel reads raw 0, well below
  // the default zero-pressure counts of about 820. The mask reaches ADC 0 to 7 only, so the flow
  // in c[9] survives a dead channel 6.
  const uint16_t dead = model.faults().xdDead;
  for (int adc = 0; adc < 8; ++adc) {
    if (dead & (1u << adc)) c[static_cast<size_t>(adc)] = 0;
  }
  return c;
}

uint32_t Crc32(const uint8_t* data, size_t len) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    // Subtracting the low bit from 0 gives all ones or all zeros, so the polynomial is applied
    // only when the bit shifted out was 1.
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

StatusBytes EncodeStatus(const Counts& counts) {
  StatusBytes out{};
  std::memcpy(out.data(), kStatusId, 10);
  PutBE32(out.data() + 12, kMark);
  for (int i = 0; i < kChannels; ++i) {
    // Triples fill bytes 16 to 75, and the checksum lands right behind them at 76. It has to be
    // written last because it covers everything before it.
    uint8_t* t = out.data() + 16 + 6 * i;
    PutBE16(t, 0);
    PutBE16(t + 2, 0);
    PutBE16(t + 4, counts[static_cast<size_t>(i)]);
  }
  PutBE32(out.data() + 76, Crc32(out.data(), 76));
  return out;
}

std::optional<Counts> DecodeStatus(const uint8_t* data, size_t len) {
  // The length is a minimum and is tested before any byte is read.
  if (data == nullptr || len < kStatusLen) return std::nullopt;
  if (std::memcmp(data, kStatusId, 10) != 0) return std::nullopt;
  if (GetBE32(data + 12) != kMark) return std::nullopt;
  Counts c{};
  for (int i = 0; i < kChannels; ++i) c[static_cast<size_t>(i)] = GetBE16(data + 16 + 6 * i + 4);
  return c;
}

CommandBytes EncodeCommand(uint64_t openSet) {
  CommandBytes out{};
  std::memcpy(out.data(), kCommandId, 10);  // includes the terminating NUL
  PutLE64(out.data() + 16, kMark);
  PutLE64(out.data() + 24, openSet);
  return out;
}

std::optional<uint64_t> DecodeCommand(const uint8_t* data, size_t len, CommandError* err) {
  // Lets each rejection report its reason while err stays optional.
  auto fail = [err](CommandError e) -> std::optional<uint64_t> {
    if (err) *err = e;
    return std::nullopt;
  };
  if (data == nullptr || len < kCommandLen) return fail(CommandError::Short);
  if (std::memcmp(data, kCommandId, 10) != 0) return fail(CommandError::BadId);
  if (GetLE64(data + 16) != kMark) return fail(CommandError::BadMark);
  if (err) *err = CommandError::None;
  return GetLE64(data + 24);
}

}  // namespace pneusim

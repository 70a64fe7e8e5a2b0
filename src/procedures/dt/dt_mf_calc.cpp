// Mass of air one P2 pulse adds to the head, standardised to 70 F, and the pulse interval that
// would keep the standard flow going.
#include <cmath>
#include <cstdio>
#include <ctime>

#include "hw/zanthlib.h"
#include "procedures/dt/dt.h"

namespace {

// Turns degrees Fahrenheit into degrees Rankine, the absolute scale the gas law needs: 70 F
// becomes 529.67.
constexpr double kRankineOffset = 459.67;
constexpr double kGasConstant = 53.353;
constexpr double kRT70 = 28259.48351;  // (70 + 459.67) * 53.353
constexpr double kMaxIntervalMs = 1e9;

struct Inputs {
  double t, patm, p1, p2;
};

// bp1 and bp2 are the readings before and after the pulses and serve only to test for a rise; the
// masses come from the absolute pressures in the inputs. Every early return leaves bValid unset
// here, so callers must not rely on the other fields alone.
MF_CalcRecord Calculate(const Inputs& in, uint64_t bp1, uint64_t bp2, uint16_t pulses) {
  MF_CalcRecord r;
  // Filled ahead of the checks so that a failed pass still carries its pressures. Rounding keeps
  // 14.70 at 1470 where truncation could give 1469.
  r.dwPatm100 = static_cast<uint64_t>(std::llround(in.patm * 100.0));
  r.dwP1Abs100 = static_cast<uint64_t>(std::llround(in.p1 * 100.0));
  r.dwP2Abs100 = static_cast<uint64_t>(std::llround(in.p2 * 100.0));
  const double rankine = in.t + kRankineOffset;
  // No rise (or a fall) and no pulses have no mass per pulse: the pass fails with value 0.
  if (bp2 <= bp1 || pulses == 0 || !(rankine > 0) || !(in.patm > 0)) return r;
  const double rt = rankine * kGasConstant;
  // Pressure times 144 is pounds per square foot, divided by RT it is pounds per cubic foot, and
  // 1728 brings that to cubic inches.
  auto rho = [rt](double p) { return p * 144.0 / rt / 1728.0; };
  r.dRhoAtm = rho(in.patm);
  r.dRho1 = rho(in.p1);
  r.dRho2 = rho(in.p2);
  r.dDeltaM = MF_VOLUME_IN3 * r.dRho2 - MF_VOLUME_IN3 * r.dRho1;
  r.dW = r.dDeltaM / pulses;
  // The pressure cancels out, leaving rankine / 529.67 - 1. At 80 F that is about 0.0189, so the
  // pulse mass is raised by 1.89 percent.
  r.dK = (in.p1 * 144.0 / kRT70 / 1728.0 - r.dRho1) / r.dRho1;
  const double stdz = (r.dK + 1.0) * r.dW * 10000000.0;
  r.dM = r.dStdFlow * r.dRhoAtm;
  // The negated comparisons also reject NaN, which would pass a plain "<= 0" test.
  if (!(r.dW > 0) || !std::isfinite(stdz) || !(r.dM > 0)) return r;
  r.dF = r.dM / r.dW;
  // Milliseconds between pulses: 4 pulses per second give 250. The cap below keeps the cast to an
  // integer in range.
  const double interval = 1000.0 / r.dF;
  r.dwFlowValueStdz = static_cast<uint64_t>(std::trunc(stdz));
  r.dwPulseInterval = static_cast<uint64_t>(std::trunc(std::fmin(interval, kMaxIntervalMs)));
  r.bValid = r.dwFlowValueStdz > 0 && r.dwPulseInterval > 0;
  return r;
}

void PrintLogBlock(const MF_CalcRecord& r, const Inputs& in, uint16_t pulses) {
  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm tmv{};
  localtime_r(&now, &tmv);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
  std::printf("{\n");
  std::printf("  \"timestamp\": \"%s\",\n", stamp);
  std::printf("  \"temp_F\": %.2f,\n", in.t);
  std::printf("  \"patm_psia\": %.2f,\n", in.patm);
  std::printf("  \"P1_psia\": %.2f,\n", in.p1);
  std::printf("  \"P2_psia\": %.2f,\n", in.p2);
  std::printf("  \"n_pulses\": %d,\n", pulses);
  std::printf("  \"rho_atm\": %.9f,\n", r.dRhoAtm);
  std::printf("  \"rho1\": %.9f,\n", r.dRho1);
  std::printf("  \"rho2\": %.9f,\n", r.dRho2);
  std::printf("  \"delta_m\": %.9f,\n", r.dDeltaM);
  std::printf("  \"W\": %.10f,\n", r.dW);
  std::printf("  \"mass_flow_lb_sec\": %.10f,\n", r.dM);
  std::printf("  \"pulses_per_sec\": %.10f,\n", r.dF);
  // Uncapped and in seconds, unlike dwPulseInterval.
  std::printf("  \"pulse_interval_sec\": %.6f\n", r.dF > 0 ? 1.0 / r.dF : 0.0);
  std::printf("}\n");
}

// Scales hundredths and turns gauge into absolute pressure: 11000 with patm100 1470 gives 124.70.
Inputs Absolute(uint64_t temp100, uint64_t patm100, uint64_t bp1, uint64_t bp2) {
  Inputs in;
  in.t = static_cast<double>(temp100) / 100.0;
  in.patm = static_cast<double>(patm100) / 100.0;
  in.p1 = static_cast<double>(bp1) / 100.0 + in.patm;
  in.p2 = static_cast<double>(bp2) / 100.0 + in.patm;
  return in;
}

}  // namespace

double calculate_internal_density(double psia, double degF) {
  return psia * 144.0 / ((degF + kRankineOffset) * kGasConstant) / 1728.0;
}

MF_CalcRecord MF_CalculateCalibration(uint64_t temp100, uint64_t patm100, uint64_t bp1, uint64_t bp2,
                                      uint16_t pulses) {
  const Inputs in = Absolute(temp100, patm100, bp1, bp2);
  const MF_CalcRecord r = Calculate(in, bp1, bp2, pulses);
  PrintLogBlock(r, in, pulses);
  return r;
}

// Returns the value without bValid and prints no log block.
uint64_t MF_CalculateStdzPulseMass(uint64_t temp100, uint64_t patm100, uint64_t bp1, uint64_t bp2,
                                   uint16_t pulses) {
  Inputs in = Absolute(temp100, patm100, bp1, bp2);
  // Single precision here can make the last digits differ from MF_CalculateCalibration.
  in.p1 = static_cast<float>(in.p1);
  in.p2 = static_cast<float>(in.p2);
  return Calculate(in, bp1, bp2, pulses).dwFlowValueStdz;
}

uint16_t MF_InitCalibration() {
  MF_ClearMaintFlowConfig();
  return 0;
}

// Saturates instead of wrapping: 70000 gives 65535, not 4464.
uint16_t CH_TimeFromTaskMs(uint64_t ms) { return ms > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(ms); }

/*
 * Turns a knob word or number into one factor that overwrites, not multiplies, the rate valves'
 * choke scales, which the model's next substep reads.
 */
#include "pneusim/rates.h"

#include <charconv>

namespace pneusim {

void SetRateScale(Faults& faults, double k) {
  for (int v : kRateValves) faults.chokeScale[static_cast<size_t>(v)] = k;
}

bool ApplyRateKnob(Model& model, std::string_view knob) {
  double k = 0;
  if (knob == "fast") {
    k = kRateFast;
  } else if (knob == "slow") {
    k = kRateSlow;
  } else if (knob == "normal") {
    k = 1.0;
  } else {
    const char* end = knob.data() + knob.size();
    auto [p, ec] = std::from_chars(knob.data(), end, k);
    // The negated range also refuses NaN, and p != end refuses trailing text such as "1.5x".
    if (ec != std::errc() || p != end || !(k >= 0.1 && k <= 3.0)) return false;
  }
  SetRateScale(model.faults(), k);
  return true;
}

}  // namespace pneusim

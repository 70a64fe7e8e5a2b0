// Rate-curve knobs of the simulated test head: the charge and discharge rates the controller's
// rate verification measures, made faster or slower than a good head's.
#pragma once

#include <string_view>

#include "pneusim/model.h"

namespace pneusim {

// Orifices the rate curves run through: the P2 charge choke and the exhausts E2, E3, E5, E7, E8.
inline constexpr int kRateValves[] = {P2, E2, E3, E5, E7, E8};
// Multipliers of the named knobs: a worn, oversized head ("fast") and a dirty, restricted one
// ("slow"); each takes every curve well outside its acceptance envelope.
inline constexpr double kRateFast = 1.5;
inline constexpr double kRateSlow = 0.6;

// Scales every rate orifice by k (1 = as built).
void SetRateScale(Faults& faults, double k);
// "fast", "slow", "normal" or a factor 0.1 to 3; false (nothing changed) for anything else.
bool ApplyRateKnob(Model& model, std::string_view knob);

}  // namespace pneusim

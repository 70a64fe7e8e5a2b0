// Daily-test faults of the simulated test head: one knob per step of the daily test that makes
// exactly that step fail on an otherwise good head.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pneusim/model.h"

namespace pneusim {

struct DailyTestKnob {
  const char* name;
  const char* step;     // the daily-test step it fails
  const char* screen;   // the failure screen the controller shows
  const char* what;     // what is wrong with the head
};
const std::vector<DailyTestKnob>& DailyTestKnobs();
// Sets the knob's fault on the model; false for an unknown name.
bool ApplyDailyTestKnob(Model& model, std::string_view name);

}  // namespace pneusim

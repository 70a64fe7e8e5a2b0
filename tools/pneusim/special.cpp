// Special equipment of a car: the empty/load device, the vent valve's trip knob and the
// reservoir drain cocks.
#include <limits>

#include "pneusim/model.h"

namespace pneusim {

void Model::specialEquipment(double dt) {
  const auto& p = params_;
  // Set to empty, the device holds the cylinder at its empty limit: what the control valve
  // delivers above it goes out through the device's exhaust.
  if (setup_.emptyLoad == EmptyLoad::Empty && !faults_.eldStuckLoad) {
    const double limit = faults_.eldEmptyPsi > 0 ? faults_.eldEmptyPsi : p.emptyBcPsi;
    vent(Vol::BC, p.cEldExhaust, dt, kAtmPsia + limit);
  }
  if (setup_.drainCocks) {
    vent(Vol::AUX, p.cDrainCock, dt);
    vent(Vol::EM, p.cDrainCock, dt);
  }
}

double Model::ventValveThreshold() const {
  switch (faults_.ventTrip) {
    case VentTrip::ServiceRate:
      return params_.ventValveServiceThrPsi;
    case VentTrip::Never:
      return std::numeric_limits<double>::infinity();
    case VentTrip::AsBuilt:
      break;
  }
  return params_.ventValveThrPsi;
}

}  // namespace pneusim

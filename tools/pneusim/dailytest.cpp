/*
 * Turns named daily-test faults into model settings and lets closed valves pass air.
 * ApplyDailyTestKnob only writes fields of the model's faults or setup. The seat-leak fields it
 * writes are read by Model::dailyTestEquipment, which moves the air for one time step.
 * DailyTestKnobs is the descriptive table for the same names, so a new knob needs an entry there
 * and a branch in ApplyDailyTestKnob.
 */
#include "pneusim/dailytest.h"

namespace pneusim {

// Seat leaks: a closed supply valve still feeds the head, a closed reservoir valve still joins
// its line to the head manifold.
void Model::dailyTestEquipment(double dt) {
  const uint64_t open = effectiveValves();
  // A seat leak counts only while its valve is shut, because an open valve's bit makes this return
  // 0. Zero or negative conductances also give 0, which skips the call below.
  auto leak = [&](int valve) {
    const double c = faults_.seatLeakC[static_cast<size_t>(valve)];
    return (open & Bit(valve)) == 0 && c > 0 ? c : 0.0;
  };
  // Absolute pressure: the gauge setting gets kAtmPsia added, and the regulator cannot deliver
  // more than the supply volume holds.
  const double reg = std::min(setup_.regulatorPsi + kAtmPsia, abs(Vol::SUP));
  if (const double c = leak(P1)) fromSource(Vol::BPH, reg, c, dt, false);
  if (const double c = leak(P2)) fromSource(Vol::BPH, reg, c, dt, false);
  if (const double c = leak(B1)) moveBetween(Vol::BPH, Vol::AUXL, c, dt);
  if (const double c = leak(B2)) moveBetween(Vol::BPH, Vol::EML, c, dt);
  if (const double c = leak(BCC)) moveBetween(Vol::BPH, Vol::BCL, c, dt);
}

const std::vector<DailyTestKnob>& DailyTestKnobs() {
  static const std::vector<DailyTestKnob> k = {
      {"zero", "E transducer zero", "scr206", "BC transducer reads 0.6 psi high"},
      {"regulator", "F regulator", "scr208", "regulator set to 87 psi"},
      {"flowmeter", "G flow-meter choke", "scr210", "daily-check choke (DC) blocked to 30 %"},
      {"bp_leak", "I BP leakage", "scr213", "100 cim leak on the plate's BP side"},
      {"aux_rise", "I BP leakage (reservoir rise)", "scr213", "B1 seat leaks BP into the AUX line"},
      {"charge", "J system charge", "scr220", "B2 stuck closed: EM never charges"},
      {"sys_leak", "L system leakage", "scr222", "5 cim leak on the head's EM line"},
      {"drain", "M drain", "scr224", "BCE stuck closed: BC cannot drain"},
      {"drain_leak", "N leakage into BP and BC", "scr226", "P1 seat leaks supply air into the drained BP"},
      {"stabilize", "O 80 psi stabilisation", "scr215",
       "P1 oversized (x20) and E8 stuck closed: BP overshoots the 79.5 psi hold"},
      {"pulse", "P pulsed flow", "scr217", "P2 choke at 85 %: each pulse carries 15 % less air"},
      {"valve", "Q individual valves", "scr228", "E2 stuck closed"},
  };
  return k;
}

bool ApplyDailyTestKnob(Model& m, std::string_view name) {
  Faults& f = m.faults();
  // Knobs add up, since nothing here resets an earlier one, and stuckClosed is changed with |= to
  // keep other stuck valves.
  if (name == "zero") f.xdOffsetPsi[0] = 0.6;
  else if (name == "regulator") m.setup().regulatorPsi = 87.0;
  else if (name == "flowmeter") f.chokeScale[DC] = 0.3;
  else if (name == "bp_leak") f.leakCim[static_cast<size_t>(Vol::PLATE_BP)] = 100;
  else if (name == "aux_rise") f.seatLeakC[B1] = 0.002;
  else if (name == "charge") f.stuckClosed |= Bit(B2);
  else if (name == "sys_leak") f.leakCim[static_cast<size_t>(Vol::EML)] = 5;
  else if (name == "drain") f.stuckClosed |= Bit(BCE);
  else if (name == "drain_leak") f.seatLeakC[P1] = 0.05;
  else if (name == "stabilize") f.chokeScale[P1] = 20, f.stuckClosed |= Bit(E8);
  else if (name == "pulse") f.chokeScale[P2] = 0.85;
  else if (name == "valve") f.stuckClosed |= Bit(E2);
  else return false;
  return true;
}

}  // namespace pneusim

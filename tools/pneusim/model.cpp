#include "pneusim/model.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace pneusim {
namespace {

constexpr std::array<std::string_view, kValveCount> kValveNames = {
    "BCC", "BCE", "B1", "E3", "E5", "B2", "E2", "4P", "P1", "P2", "B3",
    "E8", "F", "E7", "CBP", "p16", "p17", "p18", "p19", "p20", "DC", "sp2"};

constexpr std::array<std::string_view, kVolCount> kVolNames = {
    "sup", "bph", "fl", "port", "auxl", "eml", "bcl", "plate_bp", "plate_aux", "plate_em",
    "plate_bc", "train", "branch", "aux", "em", "bc"};

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Flow function of a pneumatic orifice: 1 while choked, falling elliptically to 0 at equal
// pressures.
double FlowFactor(double ratio) {
  constexpr double kCritical = 0.528;
  if (ratio <= kCritical) return 1.0;
  if (ratio >= 1.0) return 0.0;
  const double x = (ratio - kCritical) / (1.0 - kCritical);
  return std::sqrt(1.0 - x * x);
}

int I(Vol v) { return static_cast<int>(v); }

}  // namespace

std::string_view ValveName(int valve) {
  if (valve < 0 || valve >= kValveCount) return "INV";
  return kValveNames[static_cast<size_t>(valve)];
}

std::optional<int> ValveFromName(std::string_view name) {
  if (EqualsNoCase(name, "V4P")) return V4P;
  for (int i = 0; i < kValveCount; ++i) {
    if (EqualsNoCase(name, kValveNames[static_cast<size_t>(i)])) return i;
  }
  return std::nullopt;
}

std::string_view VolName(Vol v) { return kVolNames[static_cast<size_t>(I(v))]; }

std::optional<Vol> VolFromName(std::string_view name) {
  if (EqualsNoCase(name, "bp")) return Vol::BPH;
  if (EqualsNoCase(name, "supply")) return Vol::SUP;
  for (int i = 0; i < kVolCount; ++i) {
    if (EqualsNoCase(name, kVolNames[static_cast<size_t>(i)])) return static_cast<Vol>(i);
  }
  return std::nullopt;
}

std::string_view CvStateName(CvState s) {
  switch (s) {
    case CvState::Release: return "release";
    case CvState::Apply: return "apply";
    case CvState::Lap: return "lap";
    case CvState::Emergency: return "emergency";
  }
  return "?";
}

Params::Params() {
  auto set = [this](Vol v, double in3) { volume[static_cast<size_t>(I(v))] = in3; };
  // Head manifold with its internal tank, plus the plate cavity, make the 480 in^3 that the
  // choke windows and the pulse-mass calculation assume.
  set(Vol::SUP, 300);
  set(Vol::BPH, 100);
  set(Vol::FL, 5);
  set(Vol::PORT, 340);
  set(Vol::AUXL, 15);
  set(Vol::EML, 15);
  set(Vol::BCL, 15);
  set(Vol::PLATE_BP, 40);
  set(Vol::PLATE_AUX, 5);
  set(Vol::PLATE_EM, 5);
  set(Vol::PLATE_BC, 5);
  set(Vol::TRAIN, 1000);
  set(Vol::BRANCH, 100);
  set(Vol::AUX, 2500);
  set(Vol::EM, 3500);
  set(Vol::BC, 0);  // from the dead volume and the piston travel, see volumeOf
}

Model::Model(const Setup& setup, const Params& params)
    : setup_(setup), params_(params) {
  for (int i = 0; i < kVolCount; ++i) setPsig(static_cast<Vol>(i), 0.0);
  if (setup_.supplyOn) setPsig(Vol::SUP, setup_.supplyPsi);
}

uint64_t Model::effectiveValves() const {
  return ((commanded_ | faults_.stuckOpen) & ~faults_.stuckClosed) & kValveMask;
}

double Model::abs(Vol v) const { return n_[static_cast<size_t>(I(v))] / volumeOf(v); }

// The cylinder counts with its full stroke from the start: the service ratio of BC to
// reduction then follows from AUX and BC volumes as on a real valve at equalisation.
double Model::volumeOf(Vol v) const {
  // The daily-test hose assembly adds its BP side to the plate's BP cavity.
  if (v == Vol::PLATE_BP && setup_.hoseAssembly) return params_.volume[static_cast<size_t>(I(v))] + params_.hoseIn3;
  if (v != Vol::BC) return params_.volume[static_cast<size_t>(I(v))];
  return params_.bcDeadIn3 + params_.bcAreaIn2 * std::clamp(setup_.pistonTravelIn, 0.0, 14.0);
}

void Model::setPsig(Vol v, double psi) {
  n_[static_cast<size_t>(I(v))] = (std::max(0.0, psi) + kAtmPsia) * volumeOf(v);
}

void Model::chargeAll(double psi) {
  for (int i = 0; i < kVolCount; ++i) {
    const auto v = static_cast<Vol>(i);
    setPsig(v, v == Vol::BC || v == Vol::BCL || v == Vol::PLATE_BC ? 0.0 : psi);
  }
  setPsig(Vol::SUP, setup_.supplyOn ? setup_.supplyPsi : psi);
  // The flow-meter line sits at the regulator, so a charged head shows no flow.
  setPsig(Vol::FL, std::min(setup_.regulatorPsi, psig(Vol::SUP)));
  flowCim_ = 0;
  meterAmount_ = 0;
  cv_ = CvState::Release;
  bpRef_ = bpLap_ = qac_ = vvQac_ = psi;
  qsActive_ = accelActive_ = false;
  emTimeS_ = ventFiredS_ = 0;
  aav_ = psi;
  aavExhaust_ = 0;
  aavActed_ = false;
}

double Model::transducerPsig(int adc) const {
  double p = 0;
  switch (adc) {
    case 0: p = psig(Vol::BCL); break;
    case 1: p = psig(Vol::BPH); break;
    case 2: p = psig(Vol::AUXL); break;
    case 3: p = psig(Vol::EML); break;
    case 4: p = bcDownstreamPsig(); break;
    case 5: p = psig(Vol::SUP); break;
    default: return 0.0;
  }
  return p + faults_.xdOffsetPsi[static_cast<size_t>(adc)];
}

double Model::bcDownstreamPsig() const {
  if (!setup_.bcTubing) return 0.0;
  // Behind the blanking plate the tubing joins the BCdwn port to the head's BC line.
  if (setup_.connection == Connection::Plate) return psig(Vol::BCL);
  const double bc = psig(Vol::BC);
  return setup_.emptyLoad == EmptyLoad::Empty ? bc * params_.emptyRatio : bc;
}

double Model::moveBetween(Vol a, Vol b, double c, double dt, bool checkAtoB) {
  if (c <= 0) return 0.0;
  const double pa = abs(a), pb = abs(b);
  const bool forward = pa >= pb;
  if (checkAtoB && !forward) return 0.0;
  const Vol up = forward ? a : b, dn = forward ? b : a;
  const double pu = forward ? pa : pb, pd = forward ? pb : pa;
  if (pu <= pd) return 0.0;
  double amount = c * pu * FlowFactor(pd / pu) * dt;
  // Never carry more than equalises the two, so stiff joins settle instead of ringing.
  const double vu = volumeOf(up), vdn = volumeOf(dn);
  const double pe = (n_[static_cast<size_t>(I(up))] + n_[static_cast<size_t>(I(dn))]) / (vu + vdn);
  amount = std::clamp(amount, 0.0, std::max(0.0, n_[static_cast<size_t>(I(up))] - pe * vu));
  n_[static_cast<size_t>(I(up))] -= amount;
  n_[static_cast<size_t>(I(dn))] += amount;
  return forward ? amount : -amount;
}

double Model::vent(Vol v, double c, double dt, double sinkPsia) {
  if (c <= 0) return 0.0;
  const double p = abs(v);
  if (p <= sinkPsia) return 0.0;
  double amount = c * p * FlowFactor(sinkPsia / p) * dt;
  amount = std::min(amount, n_[static_cast<size_t>(I(v))] - sinkPsia * volumeOf(v));
  amount = std::max(0.0, amount);
  n_[static_cast<size_t>(I(v))] -= amount;
  return amount;
}

double Model::fromSource(Vol v, double sourcePsia, double c, double dt, bool relieve) {
  if (c <= 0) return 0.0;
  const double p = abs(v);
  if (p < sourcePsia) {
    double amount = c * sourcePsia * FlowFactor(p / sourcePsia) * dt;
    amount = std::clamp(amount, 0.0, sourcePsia * volumeOf(v) - n_[static_cast<size_t>(I(v))]);
    n_[static_cast<size_t>(I(v))] += amount;
    return amount;
  }
  if (relieve && p > sourcePsia) return -vent(v, c, dt, sourcePsia);
  return 0.0;
}

void Model::step(double dtS) {
  if (!(dtS > 0)) return;
  const int n = std::max(1, static_cast<int>(std::ceil(dtS / kMaxSubstepS - 1e-9)));
  const double dt = dtS / n;
  for (int i = 0; i < n; ++i) substep(dt);
}

void Model::substep(double dt) {
  const auto& p = params_;
  const uint64_t open = effectiveValves();
  auto isOpen = [open](int valve) { return (open & Bit(valve)) != 0; };
  auto c = [this](int valve, double base) {
    return base * std::max(0.0, faults_.chokeScale[static_cast<size_t>(valve)]);
  };
  auto drawSupply = [this](double amount) {
    if (amount > 0) n_[static_cast<size_t>(I(Vol::SUP))] = std::max(0.0, n_[static_cast<size_t>(I(Vol::SUP))] - amount);
  };

  if (setup_.supplyOn) fromSource(Vol::SUP, setup_.supplyPsi + kAtmPsia, p.cSupply, dt, false);

  // Relieving regulator: an ideal source at the set point, never above the supply.
  const double reg = std::min(setup_.regulatorPsi + kAtmPsia, abs(Vol::SUP));
  if (isOpen(P1)) drawSupply(fromSource(Vol::BPH, reg, c(P1, p.cP1), dt, true));
  if (isOpen(P2)) drawSupply(fromSource(Vol::BPH, reg, c(P2, p.cP2), dt, true));
  const double metered = fromSource(Vol::FL, reg, p.cMeter, dt, false);
  drawSupply(metered);
  meterAmount_ += metered;
  if (isOpen(B3)) {
    const double cap = std::min(setup_.b3LimitPsi + kAtmPsia, abs(Vol::SUP));
    drawSupply(fromSource(Vol::BPH, cap, c(B3, p.cB3), dt, false));
  }
  if (isOpen(F)) moveBetween(Vol::FL, Vol::BPH, c(F, p.cF), dt);
  if (isOpen(DC)) vent(Vol::FL, c(DC, p.cDC), dt);

  if (isOpen(B1)) moveBetween(Vol::BPH, Vol::AUXL, c(B1, p.cB1), dt);
  if (isOpen(B2)) moveBetween(Vol::BPH, Vol::EML, c(B2, p.cB2), dt);
  if (isOpen(BCC)) moveBetween(Vol::BPH, Vol::BCL, c(BCC, p.cBCC), dt);
  if (isOpen(BCE)) vent(Vol::BCL, c(BCE, p.cBCE), dt);
  if (isOpen(E2)) vent(Vol::BPH, c(E2, p.cE2), dt);
  if (isOpen(E3)) vent(Vol::BPH, c(E3, p.cE3), dt);
  if (isOpen(E5)) vent(Vol::BPH, c(E5, p.cE5), dt);
  if (isOpen(E7)) vent(Vol::BPH, c(E7, p.cE7), dt);
  if (isOpen(E8)) vent(Vol::BPH, c(E8, p.cE8), dt);
  if (setup_.needleCim > 0) vent(Vol::BPH, setup_.needleCim * kAtmPsia / 60.0 / (80.0 + kAtmPsia), dt);
  if (isOpen(CBP)) moveBetween(Vol::BPH, Vol::PORT, c(CBP, p.cCBP), dt);
  dailyTestEquipment(dt);

  const bool car = setup_.connection != Connection::Plate;
  switch (setup_.connection) {
    case Connection::Plate:
      if (isOpen(V4P)) {
        moveBetween(Vol::PORT, Vol::PLATE_BP, c(V4P, p.cPort), dt);
        moveBetween(Vol::AUXL, Vol::PLATE_AUX, c(V4P, p.cPort), dt);
        moveBetween(Vol::EML, Vol::PLATE_EM, c(V4P, p.cPort), dt);
        moveBetween(Vol::BCL, Vol::PLATE_BC, c(V4P, p.cPort), dt);
      }
      break;
    case Connection::FourPressure:
      if (isOpen(V4P)) {
        moveBetween(Vol::PORT, Vol::BRANCH, c(V4P, p.cPort), dt);
        moveBetween(Vol::AUXL, Vol::AUX, c(V4P, p.cPort), dt);
        moveBetween(Vol::EML, Vol::EM, c(V4P, p.cPort), dt);
        moveBetween(Vol::BCL, Vol::BC, c(V4P, p.cPort), dt);
      }
      break;
    case Connection::Hose:
      moveBetween(Vol::PORT, Vol::TRAIN, p.cHoseLink, dt);
      break;
  }

  if (car) {
    if (setup_.cutOutOpen)
      moveBetween(Vol::TRAIN, Vol::BRANCH, p.cCutOut * std::max(0.0, faults_.restriction), dt);
    // In hose mode end A carries the head's hose.
    if (setup_.connection == Connection::FourPressure && !setup_.dummyA) vent(Vol::TRAIN, p.cEndHose, dt);
    if (!setup_.dummyB) vent(Vol::TRAIN, p.cEndHose, dt);

    switch (cv_) {
      case CvState::Release:
        moveBetween(Vol::BRANCH, Vol::AUX, p.cAuxCharge, dt, true);
        moveBetween(Vol::BRANCH, Vol::EM, p.cEmCharge, dt, true);
        if (setup_.retainer == Retainer::Direct && !faults_.retainerStuckHp)
          vent(Vol::BC, p.cExhaust, dt);
        else
          vent(Vol::BC, p.cRetainerHp, dt, faults_.retainerNoHold ? kAtmPsia : kAtmPsia + p.retainerHpPsi);
        if (faults_.cvBcFeedC > 0) moveBetween(Vol::AUX, Vol::BC, faults_.cvBcFeedC, dt, true);
        break;
      case CvState::Apply:
        moveBetween(Vol::AUX, Vol::BC, p.cApply, dt, true);
        if (qsActive_) {
          if (psig(Vol::BC) < p.qsLimitPsi && qsTaken_ < p.qsMaxPsiIn3)
            qsTaken_ += std::max(0.0, moveBetween(Vol::BRANCH, Vol::BC, p.cQuickService, dt, true));
          else
            qsActive_ = false;
        }
        [[fallthrough]];
      case CvState::Lap:
        // The limiting valve keeps feeding BP air into an applied cylinder up to its setting,
        // through a choke small enough that the head's BCE still empties the cylinder.
        if (!faults_.noLimiting && psig(Vol::BC) < p.qsLimitPsi)
          moveBetween(Vol::BRANCH, Vol::BC, p.cLimiting, dt, true);
        break;
      case CvState::Emergency:
        // AUX stays joined to the cylinder both ways, so after a full service BC still
        // equalises over AUX, EM and BC (about 76 psi) instead of over EM and BC alone.
        moveBetween(Vol::AUX, Vol::BC, p.cEmAux, dt);
        if (!faults_.noEmergencyBcRise) moveBetween(Vol::EM, Vol::BC, p.cEmEm, dt, true);
        if (emTimeS_ < p.emVentS) vent(Vol::BRANCH, p.cEmVent, dt);
        if (accelActive_) moveBetween(Vol::EM, Vol::BRANCH, p.cAccel, dt, true);
        if (faults_.accelLeakC > 0) moveBetween(Vol::EM, Vol::BRANCH, faults_.accelLeakC, dt, true);
        break;
    }
    accelApplication(dt);
    if (faults_.emBackflowC > 0) moveBetween(Vol::EM, Vol::BRANCH, faults_.emBackflowC, dt, true);
    if (setup_.releaseRod && !faults_.releaseRodStuck) vent(Vol::BC, p.cReleaseRod, dt);
    if (setup_.ventValve && ventFiredS_ > 0) {
      vent(Vol::TRAIN, p.cVentValve, dt);
      ventFiredS_ = std::max(0.0, ventFiredS_ - dt);
    }
  }

  if (car) specialEquipment(dt);

  for (int i = 0; i < kVolCount; ++i) {
    const double cim = faults_.leakCim[static_cast<size_t>(i)];
    if (cim > 0) vent(static_cast<Vol>(i), cim * kAtmPsia / 60.0 / (80.0 + kAtmPsia), dt);
  }

  if (car) updateControlValve(dt);

  // The meter reads free-air cubic inches per minute through a short lag.
  const double instCim = meterAmount_ / dt * 60.0 / kAtmPsia;
  meterAmount_ = 0;
  flowCim_ += (instCim - flowCim_) * std::min(1.0, dt / p.meterTauS);
  timeS_ += dt;
}

void Model::updateControlValve(double dt) {
  const auto& p = params_;
  const double bp = psig(Vol::BRANCH);
  const double aux = psig(Vol::AUX);
  const double prevQac = qac_;
  // The quick-action chamber follows BP through a choke: a fast fall opens a gap.
  qac_ += (bp - qac_) * std::min(1.0, dt / p.qacTauS);
  const bool fastFall = prevQac - bp > p.emergencyThrPsi && prevQac > p.emergencyMinBpPsi;

  auto enterEmergency = [&] {
    cv_ = CvState::Emergency;
    emTimeS_ = 0;
    accelActive_ = false;
    qsActive_ = false;
    // The vent valve sits on the train line: a branch cut out from it does not set it off.
    if (setup_.ventValve && setup_.cutOutOpen && ventFiredS_ <= 0) ventFiredS_ = p.emVentS;
  };
  auto enterRelease = [&] {
    cv_ = CvState::Release;
    bpRef_ = bp;
    accelActive_ = false;
    qsActive_ = false;
    aavActed_ = false;
    aavExhaust_ = 0;
  };
  const double applyThr = faults_.applyThrPsi > 0 ? faults_.applyThrPsi : p.applyThrPsi;
  // An insensitive valve needs the larger differential too, so a long slow charge cannot apply it.
  const double applyDiff = faults_.applyThrPsi > 0 ? faults_.applyThrPsi : p.lapBandPsi;
  const double releaseThr = faults_.releaseThrPsi > 0 ? faults_.releaseThrPsi : p.releaseThrPsi;

  if (setup_.ventValve) {
    const double train = psig(Vol::TRAIN);
    const double prev = vvQac_;
    vvQac_ += (train - vvQac_) * std::min(1.0, dt / p.ventValveTauS);
    if (!faults_.noEmergency && ventFiredS_ <= 0 && prev - train > ventValveThreshold() &&
        prev > p.emergencyMinBpPsi)
      ventFiredS_ = p.emVentS;
  }

  if (cv_ != CvState::Emergency && !faults_.noEmergency && fastFall) enterEmergency();
  // A held release rod keeps the valve released at whatever BP it sees, so the fall it
  // watches afterwards starts from the BP at which the rod was let go.
  if (setup_.releaseRod && !faults_.releaseRodStuck) {
    if (cv_ != CvState::Release)
      enterRelease();
    else
      bpRef_ = bp;
  }

  switch (cv_) {
    case CvState::Release:
      bpRef_ = std::max(bpRef_, bp);
      // A fall while AUX has not risen above BP only charges AUX: no application.
      if (!faults_.noApply && bpRef_ - bp > applyThr && aux - bp > applyDiff) {
        if (faults_.emergencyOnService && !faults_.noEmergency) {
          enterEmergency();
        } else {
          cv_ = CvState::Apply;
          qsActive_ = true;
          qsTaken_ = 0;
        }
      }
      break;
    case CvState::Apply:
      if (!faults_.noRelease && bp > aux + releaseThr) {
        enterRelease();
      } else if (aux <= bp + p.lapBandPsi) {
        cv_ = CvState::Lap;
        bpLap_ = bp;
        qsActive_ = false;
      }
      break;
    case CvState::Lap:
      bpLap_ = std::max(bpLap_, bp);
      if (!faults_.noRelease && bp > aux + releaseThr)
        enterRelease();
      else if (!faults_.noApply && bpLap_ - bp > p.reapplyThrPsi)
        cv_ = CvState::Apply;
      break;
    case CvState::Emergency:
      emTimeS_ += dt;
      if (emTimeS_ < p.emVentS) break;
      if (faults_.noAccelRelease) {
        if (!faults_.noRelease && bp > aux + releaseThr) enterRelease();
      } else if (!accelActive_ && bp >= p.accelThrPsi) {
        accelActive_ = true;
      } else if (accelActive_ && psig(Vol::EM) - bp < 0.5) {
        enterRelease();
      }
      break;
  }
}

// The AAV answers a service-rate fall of the branch with a local vent, so a car's reduction
// goes faster than the head's choke alone; once the head stops, the gap closes and so does it.
void Model::accelApplication(double dt) {
  const auto& p = params_;
  const double bp = psig(Vol::BRANCH);
  aav_ += (bp - aav_) * std::min(1.0, dt / p.aavTauS);
  const double gap = aav_ - bp;
  const bool applied = cv_ == CvState::Apply || cv_ == CvState::Lap;
  if (applied && !faults_.aavDead && gap > p.aavThrPsi && gap < p.aavInhibitPsi) {
    const double c = std::min(p.aavGain * (gap - p.aavThrPsi) / abs(Vol::BRANCH), p.aavMaxC);
    const double moved = vent(Vol::BRANCH, c, dt);
    if (!faults_.aavQuiet) aavExhaust_ += moved / kAtmPsia;
    if (moved > 0) aavActed_ = true;
  }
  if (faults_.aavRunOnC > 0 && aavActed_ && cv_ != CvState::Release) vent(Vol::BRANCH, faults_.aavRunOnC, dt);
}

}  // namespace pneusim

// Model behaviour the controller's procedures rely on: choke windows, regulator and supply,
// the car's control valve through charge, service, release and emergency, and every fault.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "pneusim/datagram.h"
#include "pneusim/model.h"

namespace pneusim {
namespace {

// setValves takes the whole valve set, not a change to it, so these two bits go into nearly every
// command. setValves(kPorts) alone closes whatever charge or exhaust valve was open and laps the
// head.
constexpr uint64_t kPorts = Bit(V4P) | Bit(CBP);
// Two exhaust rates made of several valves open at once. The car tests rely on the step between
// them: a 40 psi reduction at kRate5 has to stay a service application, while adding E7 for kRate7
// has to trip the emergency.
constexpr uint64_t kRate5 = Bit(E2) | Bit(E3) | Bit(E8);
constexpr uint64_t kRate7 = kRate5 | Bit(E7);

Model Plate() {
  Model m;
  m.setValves(kPorts);
  return m;
}

// A chargedPsi of 0 skips chargeAll and leaves the car as newly built, which the preliminary
// charge and cut-out cock tests need. No time passes here, so the caller's first step starts from
// the charged pressures.
Model Car(double chargedPsi = 90.0) {
  pneusim::Setup s;
  s.connection = Connection::FourPressure;
  Model m(s);
  if (chargedPsi > 0) m.chargeAll(chargedPsi);
  m.setValves(kPorts);
  return m;
}

// Steps in 2 ms slices until pred holds; elapsed seconds, or -1 when limitS passed first.
double RunUntil(Model& m, const std::function<bool(const Model&)>& pred, double limitS) {
  const double t0 = m.timeS();
  while (m.timeS() - t0 < limitS) {
    // pred is tested before the first step, so a condition that already holds gives 0. Tests that
    // ask for a result above 0 therefore reject both a time-out and a condition met from the
    // start. On return the model stands at the slice where pred first held, with its valves still
    // as set.
    if (pred(m)) return m.timeS() - t0;
    m.step(0.002);
  }
  return pred(m) ? m.timeS() - t0 : -1.0;
}

double Bp(const Model& m) { return m.psig(Vol::BPH); }

// Time a valve takes to move head BP from `from` to `to` (the engine times from the crossing).
double ChokeTime(Model m, int valve, double from, double to) {
  const bool falling = to < from;
  // Starting 1 psi outside the range gives a real crossing to time from: 80 to 60 starts at 81, 40
  // to 50 starts at 39. All three volumes start level so that air evening out between them does
  // not enter the timing.
  for (Vol v : {Vol::BPH, Vol::PORT, Vol::PLATE_BP}) m.setPsig(v, falling ? from + 1 : from - 1);
  m.setValves(kPorts | Bit(valve));
  auto crossed = [falling](double p, double level) { return falling ? p < level : p > level; };
  // If the start level is not crossed within 10 s the result is -1, which falls below every lower
  // limit in the choke table. The second RunUntil takes a new start time, so the run-up to the
  // crossing is not counted.
  if (RunUntil(m, [&](const Model& x) { return crossed(Bp(x), from); }, 10) < 0) return -1;
  return RunUntil(m, [&](const Model& x) { return crossed(Bp(x), to); }, 60);
}

// A charged car reduced by `psi` through E8, then left lapped for a while.
Model ReducedCar(double psi, const std::function<void(Model&)>& tweak = {}) {
  Model m = Car();
  // The tweak comes before the reduction, so a changed retainer, piston travel or load setting is
  // in force for the whole application.
  if (tweak) tweak(m);
  m.setValves(kPorts | Bit(E8));
  // For psi = 6 the vent runs until head BP drops below 84. BP can end lower still, since the car
  // takes some of its air while applying; the 15 s lap lets the cylinder settle before a test
  // reads it.
  RunUntil(m, [psi](const Model& x) { return Bp(x) < 90.0 - psi; }, 120);
  m.setValves(kPorts);
  m.step(15);
  return m;
}

TEST(pneusim_Chokes, TimesFromCalibrationStartInsideTheirWindows) {
  struct Row {
    const char* name;
    int valve;
    double from, to, loS, hiS;
  };
  const Row rows[] = {
      {"E3", E3, 80, 60, 14.5, 16.5}, {"E5", E5, 80, 10, 1.3, 1.8},
      {"E7", E7, 80, 10, 5.2, 6.0},   {"E8", E8, 80, 60, 22.5, 30.0},
      {"E2", E2, 80, 10, 15.0, 27.0}, {"P2", P2, 40, 50, 14.5, 17.0},
  };
  for (const Row& r : rows) {
    const double t = ChokeTime(Plate(), r.valve, r.from, r.to);
    EXPECT_GT(t, r.loS) << r.name;
    EXPECT_LT(t, r.hiS) << r.name;
  }
}

TEST(pneusim_Model, StepSizeDoesNotChangeTheResult) {
  // Lock-step rigs step 20 ms at a time; the program may step differently.
  Model a = Car(), b = Car();
  // The Rate-7 vent drives the car into an emergency within these 5 s (the vent valve row further
  // down counts on it inside 3 s), so the runs are compared across a change of valve state. Both
  // loops cover the same time: 250 x 20 ms and 5000 x 1 ms.
  a.setValves(kPorts | kRate7);
  b.setValves(kPorts | kRate7);
  for (int i = 0; i < 250; ++i) a.step(0.020);
  for (int i = 0; i < 5000; ++i) b.step(0.001);
  EXPECT_DOUBLE_EQ(a.timeS(), b.timeS());
  EXPECT_NEAR(a.psig(Vol::BPH), b.psig(Vol::BPH), 1e-6);
  EXPECT_NEAR(a.psig(Vol::BC), b.psig(Vol::BC), 1e-6);
  EXPECT_EQ(a.cvState(), b.cvState());
  // Degenerate steps neither move time backwards nor poison the state.
  const double t = a.timeS();
  a.step(0.0);
  a.step(-1.0);
  a.step(std::nan(""));
  a.step(1e-15);
  EXPECT_GE(a.timeS(), t);
  EXPECT_TRUE(std::isfinite(a.psig(Vol::BPH)));
}

TEST(pneusim_Head, ChargePathsSettleAtTheirLimits) {
  struct Row {
    const char* name;
    std::function<void(pneusim::Setup&)> setup;
    uint64_t valves;
    double startPsi, expectPsi;
  };
  // With the set-up unchanged P1 stops at 90.75, B3 goes past that to 95, and a supply of 80 caps
  // what the regulator can pass. Each set-up function runs before the Model is built from its
  // result.
  const Row rows[] = {
      {"P1 at regulator", [](pneusim::Setup&) {}, Bit(P1), 0, 90.75},
      {"P1 follows set point", [](pneusim::Setup& s) { s.regulatorPsi = 70; }, Bit(P1), 0, 70.0},
      {"B3 above the regulator", [](pneusim::Setup&) {}, Bit(B3), 0, 95.0},
      {"F through the meter tops up", [](pneusim::Setup&) {}, Bit(F), 88, 90.75},
      {"regulator limited by a low supply", [](pneusim::Setup& s) { s.supplyPsi = 80; }, Bit(P1), 0, 80.0},
  };
  for (const Row& r : rows) {
    pneusim::Setup s;
    r.setup(s);
    Model m(s);
    for (Vol v : {Vol::BPH, Vol::PORT, Vol::PLATE_BP}) m.setPsig(v, r.startPsi);
    m.setValves(kPorts | r.valves);
    m.step(60);
    EXPECT_NEAR(Bp(m), r.expectPsi, 0.15) << r.name;
  }
}

TEST(pneusim_Head, RegulatorRelievesAHeadChargedAboveIt) {
  Model m = Plate();
  m.setValves(kPorts | Bit(B3));
  m.step(60);
  // Without a head well above 90.75 the last check could pass on an ordinary P1 charge; this makes
  // sure the pressure has to come down.
  ASSERT_GT(Bp(m), 94.0);
  m.setValves(kPorts | Bit(P1));
  m.step(30);
  EXPECT_NEAR(Bp(m), 90.75, 0.15);
}

TEST(pneusim_Head, SupplyOffDrainsAndCannotCharge) {
  pneusim::Setup s;
  s.supplyOn = false;
  Model m(s);
  m.setPsig(Vol::SUP, 110);
  // P1 and E5 open together give the 110 psi left in SUP a way through the head to exhaust. With
  // the supply off nothing replaces it, so both readings must end below 1 psi.
  m.setValves(kPorts | Bit(P1) | Bit(E5));
  m.step(30);
  EXPECT_LT(m.transducerPsig(5), 1.0);
  EXPECT_LT(Bp(m), 1.0);
}

TEST(pneusim_Head, FlowMeterReadsDailyCheckChokeAndNeedleValve) {
  {
    Model m;
    m.chargeAll(90.75);
    m.setValves(Bit(DC));
    m.step(3);
    EXPECT_GT(m.flowCim(), 225);
    EXPECT_LT(m.flowCim(), 375);
  }
  {
    Model m;
    m.chargeAll(90.75);
    m.setValves(kPorts | Bit(F));
    m.step(3);
    EXPECT_LT(m.flowCim(), 1.0) << "a tight head draws nothing";
  }
  {
    pneusim::Setup s;
    s.regulatorPsi = 80;
    // Regulator and head both stand at 80, so the needle valve's 225 is the only draw. Once
    // steady, the flow in through F must match it while BP holds within 0.5 psi.
    s.needleCim = 225;
    Model m(s);
    m.chargeAll(80);
    m.setValves(kPorts | Bit(F));
    m.step(15);
    EXPECT_NEAR(m.flowCim(), 225, 8);
    EXPECT_NEAR(Bp(m), 80, 0.5);
  }
}

TEST(pneusim_Car, PreliminaryChargeAt20PsiFillsReservoirsIntoTheirBands) {
  Model m = Car(0);
  m.setValves(kPorts | Bit(P1));
  ASSERT_GT(RunUntil(m, [](const Model& x) { return Bp(x) >= 20; }, 60), 0);
  // Hold 20 psi the way the maintain list does: a 100 ms P1 pulse when 1 psi low.
  const double end = m.timeS() + 20;
  m.setValves(kPorts);
  while (m.timeS() < end) {
    // A pulse opens only below 19, and the 200 ms wait after it lets the head level out before BP
    // is judged again. A pass with a pulse takes 0.32 s in all, so the hold can run slightly past
    // its 20 s.
    if (Bp(m) < 19.0) {
      m.setValves(kPorts | Bit(P1));
      m.step(0.1);
      m.setValves(kPorts);
      m.step(0.2);
    }
    m.step(0.02);
  }
  // Transducers are addressed by channel number: 0 is BC, 1 BP, 2 AUX, 3 EM and 4 the downstream
  // cylinder.
  const double aux = m.transducerPsig(2), em = m.transducerPsig(3);
  EXPECT_GE(aux, 1.0);
  EXPECT_LE(aux, 8.0);
  EXPECT_GE(em, 0.31);
  EXPECT_LE(em, 4.99);
  EXPECT_GT(aux, em) << "AUX charges faster than EM";
}

TEST(pneusim_Car, RestrictionTestKeepsBpLowWithOpenHoses) {
  pneusim::Setup s;
  s.connection = Connection::FourPressure;
  s.dummyA = s.dummyB = false;
  Model m(s);
  m.setValves(kPorts | Bit(P1) | Bit(BCE));
  m.step(15);
  EXPECT_LT(Bp(m), 5.70);
  m.setValves(kPorts | Bit(B3));
  m.step(5);
  EXPECT_LT(Bp(m), 10.0) << "flow-through with both hoses open";
  // Dummy couplings on: the same charge builds pressure.
  m.setup().dummyA = m.setup().dummyB = true;
  m.setValves(kPorts | Bit(P1));
  m.step(15);
  EXPECT_GT(Bp(m), 20.0);
}

TEST(pneusim_Car, ServiceReductionAppliesInProportionAndRechargeReleases) {
  struct Row {
    double reduction, minBc, maxBc;
  };
  // BC about 2 to 2.4 times the reduction, plus what quick service took from BP.
  for (const Row& r : {Row{6, 12, 16}, Row{10, 20, 26}}) {
    // At 2.4 times, a 6 psi reduction gives 14.4 psi and a 10 psi one gives 24, so the upper
    // limits of 16 and 26 leave about 2 psi for quick service. The lower limits of 12 and 20 are
    // the plain factor of 2.
    Model m = ReducedCar(r.reduction);
    EXPECT_EQ(m.cvState(), CvState::Lap) << r.reduction;
    EXPECT_GT(m.psig(Vol::BC), r.minBc) << r.reduction;
    EXPECT_LT(m.psig(Vol::BC), r.maxBc) << r.reduction;
    EXPECT_NEAR(m.transducerPsig(0), m.psig(Vol::BC), 0.05) << "head BC line joins the car";
  }
  // Release comes when BP is 0.7 to 2.2 psi above AUX; a slow P2 charge shows where.
  Model m = ReducedCar(6);
  m.setValves(kPorts | Bit(P2));
  double gapAtRelease = -1;
  RunUntil(m, [&](const Model& x) {
    // The gap is taken in the first slice that shows Release, and the run ends there. If the valve
    // does not release, the gap stays at -1 and fails the 0.7 check.
    if (x.cvState() == CvState::Release && gapAtRelease < 0)
      gapAtRelease = x.psig(Vol::BRANCH) - x.psig(Vol::AUX);
    return gapAtRelease >= 0;
  }, 60);
  EXPECT_GE(gapAtRelease, 0.7);
  EXPECT_LE(gapAtRelease, 2.2);
  m.setValves(kPorts | Bit(P1));
  m.step(90);
  EXPECT_LT(m.psig(Vol::BC), 0.5);
  EXPECT_GT(m.psig(Vol::AUX), 89.0);
}

TEST(pneusim_Car, SmallReductionWithVentOpenReachesSensitivityBc) {
  Model m = Car();
  m.setValves(kPorts | Bit(E8));
  const double t = RunUntil(m, [](const Model& x) { return x.transducerPsig(0) >= 6.0; }, 25);
  EXPECT_GT(t, 0) << "BC at least 6 psi within 25 s of an E8 reduction";
  EXPECT_GT(Bp(m), 86.0) << "applied on a reduction of 3 psi or less";
}

TEST(pneusim_Car, ServiceRateDrawsNeverTripEmergency) {
  Model m = Car();
  m.setValves(kPorts | kRate5);
  RunUntil(m, [](const Model& x) { return Bp(x) < 50; }, 60);
  EXPECT_NE(m.cvState(), CvState::Emergency);
  // Twice a 40 psi reduction would be 80 psi, more than a reservoir charged to 90 can give after
  // filling the cylinder. BC levels off with the reservoir instead, so the check asks only for
  // more than 55.
  EXPECT_GT(m.psig(Vol::BC), 55) << "a 40 psi reduction passes equalisation";
  // Filling the cylinder straight from the head draws BP down too, but slowly.
  Model f = Car();
  f.setValves(kPorts | Bit(BCC));
  f.step(30);
  EXPECT_NE(f.cvState(), CvState::Emergency);
  EXPECT_GT(f.psig(Vol::BC), 60);
}

TEST(pneusim_Car, EmergencyOnFastVentThenAcceleratedRelease) {
  // The emergency test's sequence: 40 psi service, recharge to 50, Rate-7 vent.
  Model m = Car();
  m.setValves(kPorts | kRate5);
  RunUntil(m, [](const Model& x) { return Bp(x) < 50; }, 60);
  m.setValves(kPorts);
  m.step(10);
  const double serviceBc = m.transducerPsig(0);
  m.setValves(kPorts | kRate7);
  const double t = RunUntil(m, [](const Model& x) { return Bp(x) < 5; }, 5);
  EXPECT_GT(t, 0) << "BP below 5 psi within 5 s";
  EXPECT_EQ(m.cvState(), CvState::Emergency);
  m.setValves(kPorts | Bit(E5));
  m.step(60);
  m.setValves(kPorts);
  EXPECT_GE(m.transducerPsig(0), serviceBc + 5);
  const double bpBefore = Bp(m);
  m.step(60);
  EXPECT_LT(Bp(m) - bpBefore, 1.0) << "no creep after the emergency";
  m.setValves(kPorts | Bit(P1));
  RunUntil(m, [](const Model& x) { return Bp(x) >= 28; }, 60);
  m.setValves(kPorts);
  // P1 was shut at 28 psi, so the climb above 32 has to come from the car itself. The
  // accelerated-release fault below repeats this charge and expects less than 32.
  m.step(10);
  EXPECT_GT(Bp(m), 32) << "EM dumped into BP";
}

TEST(pneusim_Car, LimitingValveRefillsAVentedCylinderWhileApplied) {
  // The quick-service limiting valve check: fill BC from the head, vent it through BCE with
  // BP held, then BC must come back above 6 psi from BP air alone.
  Model m = Car(80);
  const uint64_t v = kPorts | Bit(B1);
  m.setValves(v | Bit(BCC) | Bit(E8));
  m.step(3);
  m.setValves(v | Bit(BCC));
  EXPECT_GT(RunUntil(m, [](const Model& x) { return x.transducerPsig(0) >= 60; }, 60), 0);
  EXPECT_NE(m.cvState(), CvState::Emergency) << "filling the cylinder is no fast vent";
  m.setValves(v | Bit(BCE) | Bit(P2) | Bit(F));
  EXPECT_GT(RunUntil(m, [](const Model& x) { return x.transducerPsig(0) < 2; }, 120), 0);
  m.step(15);
  EXPECT_LT(m.transducerPsig(0), 2);
  // BCE closes here and BCC stays shut, so air now reaching the cylinder comes by way of the car.
  // The short E8 vent gives the control valve a fresh reduction before P2 and F hold BP up.
  m.setValves(v | Bit(E8));
  m.step(1.5);
  m.setValves(v);
  m.step(1.5);
  m.setValves(v | Bit(P2) | Bit(F));
  EXPECT_GT(RunUntil(m, [](const Model& x) { return x.transducerPsig(0) > 6; }, 60), 0);
  EXPECT_LT(m.transducerPsig(0), 10.5) << "limited near its setting";
}

TEST(pneusim_Car, HpRetainerHoldsTrimmedCylinderAndDirectExhausts) {
  Model m = Car();
  m.setup().retainer = Retainer::HighPressure;
  const uint64_t v = kPorts | Bit(P1);
  m.setValves(v);
  m.step(5);
  EXPECT_LT(m.transducerPsig(0), 2.8) << "no build-up while the system charges on";
  // Build above 30 psi with 100 ms BCC pulses, trim below 16 with 200 ms BCE pulses.
  for (int i = 0; i < 400 && m.transducerPsig(0) <= 30; ++i) {
    m.setValves(v | Bit(BCC));
    m.step(0.1);
    m.setValves(v);
    // The 300 ms with BCC shut lets the reading settle before the loop tests it again. The 400
    // passes only bound the loop; the ASSERT after it tells a cylinder that reached 30 psi from
    // one that ran out of tries.
    m.step(0.3);
  }
  ASSERT_GT(m.transducerPsig(0), 30);
  for (int i = 0; i < 400 && m.transducerPsig(0) > 16; ++i) {
    m.setValves(v | Bit(BCE));
    m.step(0.2);
    m.setValves(v);
    m.step(0.5);
  }
  m.step(20);  // brakes release on the recharge; only the retainer holds the cylinder
  // In Lap the cylinder would hold without any retainer, so the checks below mean something only
  // once the control valve has opened it to exhaust.
  ASSERT_EQ(m.cvState(), CvState::Release);
  const double held = m.transducerPsig(0);
  EXPECT_GT(held, 10);
  m.step(20);
  EXPECT_GT(m.transducerPsig(0), held - 1.5);
  m.setup().retainer = Retainer::Direct;
  EXPECT_GT(RunUntil(m, [](const Model& x) { return x.transducerPsig(0) < 5; }, 20), 0);
}

TEST(pneusim_Car, EmergencyFromFullChargeVentsQuicklyAndEqualisesNear75) {
  Model m = Car();
  m.setValves(kPorts | Bit(E5));
  const double t = RunUntil(m, [](const Model& x) { return x.psig(Vol::BRANCH) < 1.0; }, 10);
  EXPECT_GT(t, 0);
  EXPECT_LT(t, 4.0);
  m.step(20);
  EXPECT_EQ(m.cvState(), CvState::Emergency);
  EXPECT_NEAR(m.psig(Vol::BC), 75, 5);
}

TEST(pneusim_Car, CarFittingsChangeWhatTheyName) {
  struct Row {
    const char* name;
    std::function<void(Model&)> act;
    std::function<bool(const Model&)> expect;
  };
  const Row rows[] = {
      {"release rod vents an applied cylinder, reservoirs kept",
       [](Model& m) {
         m = ReducedCar(10);
         m.setValves(kPorts | Bit(E5));
         m.step(15);
         // E5 is still open and BP has not been recharged, so only the rod can have let the
         // cylinder go. The 10 s after the rod is put back show that the valve does not apply
         // again.
         m.setup().releaseRod = true;
         m.step(10);
         m.setup().releaseRod = false;
         m.step(10);
       },
       [](const Model& m) { return m.psig(Vol::BC) < 1 && m.psig(Vol::AUX) > 60 && m.cvState() == CvState::Release; }},
      {"HP retainer holds 20 psi on release",
       [](Model& m) {
         // A 15 psi reduction asks for about 30 psi of BC, well above what the retainer keeps. A
         // result between 18 and 22.5 therefore means the cylinder did exhaust and was then
         // stopped.
         m = ReducedCar(15, [](Model& x) { x.setup().retainer = Retainer::HighPressure; });
         m.setValves(kPorts | Bit(P1));
         m.step(120);
       },
       [](const Model& m) { return m.psig(Vol::BC) > 18 && m.psig(Vol::BC) < 22.5; }},
      {"direct retainer exhausts fully",
       [](Model& m) {
         m = ReducedCar(15);
         m.setValves(kPorts | Bit(P1));
         m.step(120);
       },
       [](const Model& m) { return m.psig(Vol::BC) < 0.5; }},
      {"empty car proportions downstream cylinder",
       [](Model& m) {
         // Channel 4 needs bcTubing; without it the reading is 0, as a later row checks. With 20
         // psi in BC the empty car must show 12 psi downstream, within 0.1. Requiring BC above 15
         // rules out a match of two zeros.
         m = ReducedCar(10, [](Model& x) {
           x.setup().emptyLoad = EmptyLoad::Empty;
           x.setup().bcTubing = true;
         });
       },
       [](const Model& m) { return std::abs(m.transducerPsig(4) - 0.6 * m.psig(Vol::BC)) < 0.1 && m.psig(Vol::BC) > 15; }},
      {"loaded car passes full pressure",
       [](Model& m) {
         m = ReducedCar(10, [](Model& x) {
           x.setup().emptyLoad = EmptyLoad::Load;
           x.setup().bcTubing = true;
         });
       },
       [](const Model& m) { return std::abs(m.transducerPsig(4) - m.psig(Vol::BC)) < 0.01; }},
      {"no tubing, no BCdwn reading",
       [](Model& m) { m = ReducedCar(10); },
       [](const Model& m) { return m.transducerPsig(4) == 0.0 && m.psig(Vol::BC) > 15; }},
      {"vent valve fires with the emergency",
       [](Model& m) {
         m = Car();
         m.setup().ventValve = true;
         m.setValves(kPorts | kRate7);
         m.step(3);
       },
       [](const Model& m) { return m.ventValveFired() && m.psig(Vol::TRAIN) < 5; }},
      {"closed cut-out cock leaves the train line out",
       [](Model& m) {
         m = Car(0);
         m.setup().cutOutOpen = false;
         m.setValves(kPorts | Bit(P1));
         m.step(20);
       },
       [](const Model& m) { return m.psig(Vol::TRAIN) < 0.1 && m.psig(Vol::BRANCH) > 50; }},
      {"hose connection feeds the train line without 4P",
       [](Model& m) {
         pneusim::Setup s;
         s.connection = Connection::Hose;
         m = Model(s);
         m.setValves(Bit(CBP) | Bit(P1));
         m.step(30);
       },
       [](const Model& m) { return m.psig(Vol::TRAIN) > 30 && m.transducerPsig(2) == 0.0; }},
      {"longer piston travel lowers the service cylinder pressure",
       [](Model& m) {
         const double bcShort = ReducedCar(10).psig(Vol::BC);
         m = ReducedCar(10, [](Model& x) { x.setup().pistonTravelIn = 11; });
         // PLATE_BC is borrowed as storage because expect receives nothing but the model. No step
         // may follow this line, or air flow could change the stored value.
         m.setPsig(Vol::PLATE_BC, bcShort);  // carry the comparison value out
       },
       [](const Model& m) { return m.psig(Vol::BC) < m.psig(Vol::PLATE_BC) - 2; }},
  };
  for (const Row& r : rows) {
    Model m;
    r.act(m);
    EXPECT_TRUE(r.expect(m)) << r.name;
  }
}

// Each fault: the same scenario run clean and faulted; the measured value must move the way
// the fault names.
TEST(pneusim_Faults, EveryKnobChangesTheBehaviourItNames) {
  struct Row {
    const char* name;
    std::function<void(Faults&)> inject;
    std::function<double(Model&)> run;  // builds its own model via the lambda argument
    std::function<bool(double clean, double faulted)> moved;
  };
  // The scenarios set up the model they are given and do not assign a new one over it, as that
  // would discard the faults injected beforehand.
  auto plateAt80 = [](Model& m) {
    for (Vol v : {Vol::BPH, Vol::PORT, Vol::PLATE_BP}) m.setPsig(v, 80);
    m.setValves(kPorts);
  };
  auto carEmergencyThenCharge28 = [](Model& m) {
    m.setup().connection = Connection::FourPressure;
    m.chargeAll(90);
    m.setValves(kPorts | Bit(E5));
    m.step(30);
    m.setValves(kPorts | Bit(P1));
    RunUntil(m, [](const Model& x) { return Bp(x) >= 28; }, 60);
    m.setValves(kPorts);
    m.step(10);
    return Bp(m);
  };
  auto reduce6 = [](Model& m) {
    m.setup().connection = Connection::FourPressure;
    m.chargeAll(90);
    m.setValves(kPorts | Bit(E8));
    RunUntil(m, [](const Model& x) { return Bp(x) < 84; }, 60);
    m.setValves(kPorts);
    m.step(10);
  };
  const Calibration cal = Calibration::Defaults();
  // Where a check bounds the clean value too, as with c > 20 && f < 0.1 for the stuck P1, a
  // scenario that does nothing cannot pass as a working fault. The dead BC row runs on an empty
  // cylinder: a live channel reads over 800 counts even there, so 0 counts means a dead sensor and
  // not 0 psi.
  const Row rows[] = {
      {"leak on the head manifold", [](Faults& f) { f.leakCim[static_cast<size_t>(Vol::BPH)] = 1000; },
       [&](Model& m) { plateAt80(m); m.step(10); return Bp(m); },
       [](double c, double f) { return c - f > 2.0; }},
      {"leak on the auxiliary reservoir", [](Faults& f) { f.leakCim[static_cast<size_t>(Vol::AUX)] = 1500; },
       [](Model& m) { m.setup().connection = Connection::FourPressure; m.chargeAll(90); m.step(20); return m.psig(Vol::AUX); },
       [](double c, double f) { return c - f > 1.0; }},
      {"stuck-open E5 vents with nothing commanded", [](Faults& f) { f.stuckOpen = Bit(E5); },
       [&](Model& m) { plateAt80(m); m.step(3); return Bp(m); },
       [](double c, double f) { return c > 79 && f < 10; }},
      {"stuck-closed P1 cannot charge", [](Faults& f) { f.stuckClosed = Bit(P1); },
       [](Model& m) { m.setValves(kPorts | Bit(P1)); m.step(5); return Bp(m); },
       [](double c, double f) { return c > 20 && f < 0.1; }},
      {"choke scale doubles E3", [](Faults& f) { f.chokeScale[E3] = 2.0; },
       [](Model& m) { return ChokeTime(m, E3, 80, 60); },
       [](double c, double f) { return std::abs(f - c / 2) < 0.5; }},
      {"transducer offset on BP", [](Faults& f) { f.xdOffsetPsi[1] = 2.0; },
       [&](Model& m) { plateAt80(m); return CountsToPsig(cal, 1, Readings(m, cal)[1]); },
       [](double c, double f) { return std::abs(f - c - 2.0) < 0.1; }},
      {"dead BC transducer reads no counts", [](Faults& f) { f.xdDead = 1u << 0; },
       [&](Model& m) { return static_cast<double>(Readings(m, cal)[0]); },
       [](double c, double f) { return c > 800 && f == 0; }},
      {"no apply", [](Faults& f) { f.noApply = true; },
       [&](Model& m) { reduce6(m); return m.psig(Vol::BC); },
       [](double c, double f) { return c > 8 && f < 0.5; }},
      {"no release", [](Faults& f) { f.noRelease = true; },
       [&](Model& m) { reduce6(m); m.setValves(kPorts | Bit(P1)); m.step(60); return m.psig(Vol::BC); },
       [](double c, double f) { return c < 0.5 && f > 8; }},
      {"emergency on service", [](Faults& f) { f.emergencyOnService = true; },
       [&](Model& m) { reduce6(m); return m.cvState() == CvState::Emergency ? 1.0 : 0.0; },
       [](double c, double f) { return c == 0 && f == 1; }},
      {"no emergency", [](Faults& f) { f.noEmergency = true; },
       [](Model& m) { m.setup().connection = Connection::FourPressure; m.chargeAll(90); m.setValves(kPorts | kRate7); m.step(5); return Bp(m); },
       [](double c, double f) { return c < 5 && f > 5; }},
      {"accelerated release off", [](Faults& f) { f.noAccelRelease = true; },
       carEmergencyThenCharge28,
       [](double c, double f) { return c > 32 && f < 32; }},
      {"restriction in the brake pipe", [](Faults& f) { f.restriction = 0.02; },
       [](Model& m) {
         m.setup().connection = Connection::FourPressure;
         // With both hoses open the clean head stays under 5.7 psi because the air escapes. The
         // restriction slows that escape, so the same 5 s of P1 builds more pressure.
         m.setup().dummyA = m.setup().dummyB = false;
         m.setValves(kPorts | Bit(P1));
         m.step(5);
         return Bp(m);
       },
       [](double c, double f) { return c < 5.7 && f > 5.7; }},
  };
  for (const Row& r : rows) {
    Model clean;
    const double c = r.run(clean);
    Model faulted;
    r.inject(faulted.faults());
    const double f = r.run(faulted);
    EXPECT_TRUE(r.moved(c, f)) << r.name << ": clean " << c << ", faulted " << f;
  }
}

}  // namespace
}  // namespace pneusim

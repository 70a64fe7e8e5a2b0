// Lumped pneumatic model of the test head and one freight car's brake equipment.
// Isothermal volumes joined by compressible orifices; stepped on an explicit time base so the
// same model runs in-process in lock-step rigs and behind the UDP program.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pneusim {

inline constexpr double kAtmPsia = 14.7;
inline constexpr double kMaxSubstepS = 0.001;

// Valve numbers as the controller drives them (bit n of the open set).
enum Valve : int {
  BCC = 0, BCE = 1, B1 = 2, E3 = 3, E5 = 4, B2 = 5, E2 = 6, V4P = 7, P1 = 8, P2 = 9, B3 = 10,
  E8 = 11, F = 12, E7 = 13, CBP = 14, P16 = 15, P17 = 16, P18 = 17, P19 = 18, P20 = 19, DC = 20,
  SP2 = 21, kValveCount = 22
};
constexpr uint64_t Bit(int valve) { return uint64_t{1} << valve; }
inline constexpr uint64_t kValveMask = (uint64_t{1} << kValveCount) - 1;
std::string_view ValveName(int valve);
// Valve number from its name (case-insensitive; "4P" and "V4P" both work).
std::optional<int> ValveFromName(std::string_view name);

// Lumped volumes. The head side: SUP supply manifold, BPH head BP manifold (the BP transducer),
// FL flow-meter line, PORT head BP port line beyond CBP, AUXL/EML/BCL head port lines.
// The plate cavities seal the ports when the blanking plate is fitted. The car: TRAIN brake pipe
// with both end hoses, BRANCH pipe to the control valve, AUX, EM and BC.
enum class Vol : int {
  SUP, BPH, FL, PORT, AUXL, EML, BCL, PLATE_BP, PLATE_AUX, PLATE_EM, PLATE_BC, TRAIN, BRANCH, AUX,
  EM, BC, kCount
};
inline constexpr int kVolCount = static_cast<int>(Vol::kCount);
std::string_view VolName(Vol v);
std::optional<Vol> VolFromName(std::string_view name);

enum class Connection { Plate, FourPressure, Hose };
enum class Retainer { Direct, HighPressure };
enum class EmptyLoad { None, Empty, Load };
enum class CvState { Release, Apply, Lap, Emergency };
// When the vent valve trips: on an emergency-rate fall (as built), already on a service rate, or never.
enum class VentTrip { AsBuilt, ServiceRate, Never };
std::string_view CvStateName(CvState s);

// Operator's hands: how the head is connected and what the car carries.
struct Setup {
  Connection connection = Connection::Plate;
  bool dummyA = true;             // dummy coupling on end hose A (closed)
  bool dummyB = true;             // dummy coupling on end hose B
  bool cutOutOpen = true;         // branch-pipe cut-out cock
  bool releaseRod = false;        // release rod held pulled
  Retainer retainer = Retainer::Direct;
  EmptyLoad emptyLoad = EmptyLoad::None;
  bool ventValve = false;         // car carries a vent valve
  bool drainCocks = false;        // reservoir drain cocks open: AUX and EM vent (special.cpp)
  bool bcTubing = false;          // tubing from the car's cylinder to the BCdwn port
  bool hoseAssembly = false;      // daily-test hose assembly between interface and plate (dailytest.cpp)
  double needleCim = 0.0;         // needle valve on the head BP manifold, free-air cim at 80 psi
  double regulatorPsi = 90.75;    // regulator set point, psig
  bool supplyOn = true;
  double supplyPsi = 110.0;       // unregulated supply, psig
  double pistonTravelIn = 8.0;    // brake cylinder piston travel
  double b3LimitPsi = 95.0;       // B3 path limit
  double batteryVolts = 12.6;
};

// Injected faults. Scales are multipliers on a valve's orifice (1 = as built).
struct Faults {
  std::array<double, kVolCount> leakCim{};  // leak per volume, free-air cim at 80 psi
  uint64_t stuckOpen = 0;
  uint64_t stuckClosed = 0;
  std::array<double, kValveCount> chokeScale;
  std::array<double, 8> xdOffsetPsi{};     // transducer offset per ADC channel
  uint16_t xdDead = 0;                     // bit per ADC channel: reads 0 counts
  bool noApply = false;
  bool noRelease = false;
  bool emergencyOnService = false;
  bool noEmergency = false;
  bool noAccelRelease = false;
  double restriction = 1.0;                // scale on the brake pipe path to the train line
  bool stopSending = false;                // the program goes silent
  // Application sensitivity, leakage, quick service, release sensitivity and AAV steps:
  double applyThrPsi = 0;     // insensitive valve: applies only on a drop above this (0: as built)
  double releaseThrPsi = 0;   // releases at BP this far above AUX (0: as built)
  double emBackflowC = 0;     // leaking EM check: EM flows back into the branch (orifice)
  bool noLimiting = false;    // quick-service limiting valve does not feed the cylinder
  bool aavDead = false;       // accelerated application valve never vents
  bool aavQuiet = false;      // AAV vents through another port: no exhaust at the emergency portion
  double aavRunOnC = 0;       // AAV seat stuck after it acted: bleeds the branch until release
  // Emergency tests:
  bool noEmergencyBcRise = false;  // emergency reservoir never reaches the cylinder: BC stays at service
  double accelLeakC = 0;           // accelerated release seat leaks EM into the branch in emergency (orifice)
  // Rigging and manual release steps:
  bool releaseRodStuck = false;    // the release rod neither vents the cylinder nor releases the valve
  // Service stability and retainer steps:
  bool retainerStuckHp = false;    // retainer stays at HP whatever the handle: BC keeps 20 psi
  bool retainerNoHold = false;     // retainer at HP does not hold: BC vents on through its choke
  double cvBcFeedC = 0;            // control valve passes AUX air into BC while released (orifice)
  // Special equipment (special.cpp):
  bool eldStuckLoad = false;       // empty/load device set to empty still passes the full cylinder pressure
  double eldEmptyPsi = 0;          // empty limit of a worn device (0: as built)
  VentTrip ventTrip = VentTrip::AsBuilt;
  // Daily test (dailytest.cpp): a closed valve that still passes air through this orifice.
  std::array<double, kValveCount> seatLeakC{};
  Faults() { chokeScale.fill(1.0); }
};

// Orifice sizes (in^3/s of upstream-density air per psia; flow = C * p_up * g(ratio)) and
// volumes (in^3). The choke values are sized to the controller's calibration windows.
struct Params {
  std::array<double, kVolCount> volume{};
  double cSupply = 200, cMeter = 20;
  double cP1 = 30, cP2 = 2.905, cF = 6, cB3 = 30, cB1 = 40, cB2 = 40, cBCC = 60, cBCE = 200;
  double cE2 = 30.7, cE3 = 7.36, cE5 = 416, cE7 = 115.2, cE8 = 4.35, cDC = 0.7;
  double cCBP = 1500, cPort = 1500, cHoseLink = 1500, cCutOut = 1500, cEndHose = 1000;
  double cAuxCharge = 13.0, cEmCharge = 8.0, cApply = 60, cQuickService = 20, cLimiting = 2;
  double cEmAux = 150, cEmEm = 100, cEmVent = 1000, cAccel = 100;
  double cExhaust = 60, cRetainerHp = 8, cReleaseRod = 300, cVentValve = 600;
  double bcDeadIn3 = 200, bcAreaIn2 = 113.1;  // 12 in cylinder
  double applyThrPsi = 1.0, reapplyThrPsi = 0.5, lapBandPsi = 0.05, releaseThrPsi = 1.2;
  double qsLimitPsi = 10.0, qsMaxPsiIn3 = 1100;
  double qacTauS = 1.0, emergencyThrPsi = 4.5, emergencyMinBpPsi = 10.0;
  double emVentS = 10.0, accelThrPsi = 15.0;
  double ventValveTauS = 1.0, ventValveThrPsi = 6.0;  // trips above about 6 psi/s: an emergency rate, not E7's service rate
  double retainerHpPsi = 20.0, emptyRatio = 0.6;
  // Empty/load device set to empty: BC held at most emptyBcPsi through its exhaust; a vent valve
  // made to trip on a service rate trips on this gap instead; reservoir drain cocks.
  double emptyBcPsi = 25.0, cEldExhaust = 200, ventValveServiceThrPsi = 0.3, cDrainCock = 40;
  double meterTauS = 0.1;
  double hoseIn3 = 160;  // BP side of the daily-test hose assembly with its dummy coupling
  // Accelerated application valve: a chamber lags branch BP by aavTauS; while the valve is
  // applied and BP falls at a service rate (gap above aavThrPsi, 0.1 psi/s, and below
  // aavInhibitPsi, 2 psi/s) it vents the branch in proportion to the gap (aavGain psia*in^3/s
  // per psi, at most the aavMaxC orifice): about three times the head's own E8 rate on a car.
  double aavTauS = 0.05, aavThrPsi = 0.005, aavInhibitPsi = 0.1, aavGain = 23100, aavMaxC = 10;
  Params();
};

class Model {
 public:
  explicit Model(const Setup& setup = {}, const Params& params = {});

  // Advances the model by dt seconds in substeps of at most 1 ms.
  void step(double dtS);
  double timeS() const { return timeS_; }

  // Commanded open set from the controller (bits 0..21).
  void setValves(uint64_t openSet) { commanded_ = openSet & kValveMask; }
  uint64_t valves() const { return commanded_; }
  // What is physically open after stuck faults.
  uint64_t effectiveValves() const;

  Setup& setup() { return setup_; }
  const Setup& setup() const { return setup_; }
  Faults& faults() { return faults_; }
  const Faults& faults() const { return faults_; }
  const Params& params() const { return params_; }

  double psig(Vol v) const { return abs(v) - kAtmPsia; }
  // Every volume at this gauge pressure (clamped to atmosphere and above).
  void setPsig(Vol v, double psi);
  void chargeAll(double psi);  // car and head lines charged, SUP at the supply level

  // True readings the transducers see (psig): ADC 0..7 as the controller numbers them.
  double transducerPsig(int adc) const;
  double flowCim() const { return flowCim_; }
  CvState cvState() const { return cv_; }
  bool ventValveFired() const { return ventFiredS_ > 0; }
  double bcDownstreamPsig() const;
  // Free-air in^3 the AAV exhausted at the emergency portion since the car last released.
  double aavExhaustIn3() const { return aavExhaust_; }

 private:
  double abs(Vol v) const;
  double volumeOf(Vol v) const;
  void substep(double dt);
  void updateControlValve(double dt);
  void accelApplication(double dt);
  void dailyTestEquipment(double dt);
  void specialEquipment(double dt);
  double ventValveThreshold() const;
  double moveBetween(Vol a, Vol b, double c, double dt, bool checkAtoB = false);
  double vent(Vol v, double c, double dt, double sinkPsia = kAtmPsia);
  double fromSource(Vol v, double sourcePsia, double c, double dt, bool relieve);

  Setup setup_;
  Faults faults_;
  Params params_;
  std::array<double, kVolCount> n_{};  // psia * in^3
  double timeS_ = 0;
  uint64_t commanded_ = 0;
  double flowCim_ = 0;
  double meterAmount_ = 0;
  CvState cv_ = CvState::Release;
  double bpRef_ = 0, bpLap_ = 0, qac_ = 0, qsTaken_ = 0, emTimeS_ = 0;
  bool qsActive_ = false, accelActive_ = false;
  double vvQac_ = 0, ventFiredS_ = 0;
  double aav_ = 0, aavExhaust_ = 0;
  bool aavActed_ = false;
};

}  // namespace pneusim

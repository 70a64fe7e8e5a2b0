// The control protocol and scenario files: each command does what it names, bad input gets a
// clear error and changes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pneusim/control.h"

namespace pneusim {
namespace {

bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Each row runs in a Session of its own, so a check cannot pass on the effect of an earlier row,
// and it looks at the model or calibration and not just at the reply.
TEST(pneusim_Control, CommandsChangeWhatTheyName) {
  struct Row {
    const char* line;
    std::function<bool(const Session&)> check;
  };
  // Valve and connection names are taken in either case, and a transducer by name or index, with
  // bp as index 1. The last rows invert a calibration given as pairs of count and value. For bp
  // the values are hundredths of a psi, so 90.0 psi is the 9000 point at count 3200. For the
  // battery they are millivolts: 10 V lies halfway from 5000 to 15000 and gives 2000. For flow,
  // 525 lies halfway between 500 and 550 and gives 1450.
  const Row rows[] = {
      {"set connection hose", [](const Session& s) { return s.model.setup().connection == Connection::Hose; }},
      {"set connection 4P", [](const Session& s) { return s.model.setup().connection == Connection::FourPressure; }},
      {"set dummy_a off", [](const Session& s) { return !s.model.setup().dummyA; }},
      {"set dummies on", [](const Session& s) { return s.model.setup().dummyA && s.model.setup().dummyB; }},
      {"set cutout closed", [](const Session& s) { return !s.model.setup().cutOutOpen; }},
      {"set release_rod 1", [](const Session& s) { return s.model.setup().releaseRod; }},
      {"set retainer hp", [](const Session& s) { return s.model.setup().retainer == Retainer::HighPressure; }},
      {"set empty_load empty", [](const Session& s) { return s.model.setup().emptyLoad == EmptyLoad::Empty; }},
      {"set vent_valve fitted", [](const Session& s) { return s.model.setup().ventValve; }},
      {"set bc_tubing on", [](const Session& s) { return s.model.setup().bcTubing; }},
      {"set needle 225", [](const Session& s) { return s.model.setup().needleCim == 225; }},
      {"set regulator 80.5", [](const Session& s) { return s.model.setup().regulatorPsi == 80.5; }},
      {"set supply off", [](const Session& s) { return !s.model.setup().supplyOn; }},
      {"set supply_psi 120", [](const Session& s) { return s.model.setup().supplyPsi == 120; }},
      {"set piston_travel 9", [](const Session& s) { return s.model.setup().pistonTravelIn == 9; }},
      {"fault leak bc 40", [](const Session& s) { return s.model.faults().leakCim[static_cast<size_t>(Vol::BC)] == 40; }},
      {"fault stuck_open e5", [](const Session& s) { return s.model.faults().stuckOpen == Bit(E5); }},
      {"fault stuck_closed 4P", [](const Session& s) { return s.model.faults().stuckClosed == Bit(V4P); }},
      {"fault choke_scale P2 0.5", [](const Session& s) { return s.model.faults().chokeScale[P2] == 0.5; }},
      {"fault xd_offset bp -1.5", [](const Session& s) { return s.model.faults().xdOffsetPsi[1] == -1.5; }},
      {"fault xd_dead 3", [](const Session& s) { return s.model.faults().xdDead == (1u << 3); }},
      {"fault no_apply", [](const Session& s) { return s.model.faults().noApply; }},
      {"fault no_release 1", [](const Session& s) { return s.model.faults().noRelease; }},
      {"fault emergency_on_service", [](const Session& s) { return s.model.faults().emergencyOnService; }},
      {"fault no_emergency", [](const Session& s) { return s.model.faults().noEmergency; }},
      {"fault no_accel_release", [](const Session& s) { return s.model.faults().noAccelRelease; }},
      {"fault restriction 0.1", [](const Session& s) { return s.model.faults().restriction == 0.1; }},
      {"fault stop_sending", [](const Session& s) { return s.model.faults().stopSending; }},
      {"pressure aux 50", [](const Session& s) { return std::abs(s.model.psig(Vol::AUX) - 50) < 1e-9; }},
      {"charge 70", [](const Session& s) { return std::abs(s.model.psig(Vol::EM) - 70) < 1e-9; }},
      {"cal bp 800 0 3200 9000", [](const Session& s) { return PressureToCounts(s.cal, 1, 90.0) == 3200; }},
      {"calbat 1000 5000 3000 15000", [](const Session& s) { return BatteryToCounts(s.cal, 10.0) == 2000; }},
      {"calflow 400 0 500 50 600 100 700 150 800 200 900 250 1000 300 1100 350 1200 400 1300 450 1400 500 1500 550",
       [](const Session& s) { return FlowToCounts(s.cal, 525) == 1450; }},
  };
  for (const Row& r : rows) {
    Session s;
    const CommandResult res = ExecuteCommand(s, r.line);
    EXPECT_TRUE(StartsWith(res.reply, "OK")) << r.line << " -> " << res.reply;
    EXPECT_TRUE(r.check(s)) << r.line;
  }
}

TEST(pneusim_Control, FaultsClearAndFlagsTurnOff) {
  Session s;
  // The stuck valves add up in one bit mask, and a trailing 0 takes out only the valve it names,
  // so E2 stays.
  ExecuteCommand(s, "fault stuck_open E5");
  ExecuteCommand(s, "fault stuck_open E2");
  ExecuteCommand(s, "fault stuck_open E5 0");
  EXPECT_EQ(s.model.faults().stuckOpen, Bit(E2));
  ExecuteCommand(s, "fault no_apply 0");
  EXPECT_FALSE(s.model.faults().noApply);
  ExecuteCommand(s, "fault xd_dead bc");
  // E2 is still stuck open and the bc transducer dead at this point, so one clear has to empty
  // both masks.
  ExecuteCommand(s, "fault clear");
  EXPECT_EQ(s.model.faults().stuckOpen, 0u);
  EXPECT_EQ(s.model.faults().xdDead, 0u);
}

TEST(pneusim_Control, BadInputIsRefusedAndChangesNothing) {
  // Besides unknown words the list covers values that parse but make no sense: nan, numbers out of
  // range, text after a complete command, calibration points whose counts fall instead of rise,
  // and pair lists that are too short.
  const char* lines[] = {
      "nonsense", "set", "set connection moon", "set regulator abc", "set regulator 300",
      "set regulator 90 extra", "set needle -5", "set supply_psi nan", "fault", "fault bogus",
      "fault leak nowhere 10", "fault leak bc -1", "fault stuck_open Q9", "fault choke_scale E3 -1",
      "fault restriction 2", "fault xd_offset 9 1", "fault no_apply maybe", "pressure bc 1e9",
      "pressure moon 10", "charge", "cal bp 3200 0 800 9000", "gauge", "\x01\xff\xfe garbage",
      "set knob_that_does_not_exist 1", "calbat 1000 5000", "calbat 3000 5000 1000 15000",
      "calflow 1 2 3",
  };
  for (const char* line : lines) {
    Session s;
    const pneusim::Setup before = s.model.setup();
    const CommandResult r = ExecuteCommand(s, line);
    EXPECT_TRUE(StartsWith(r.reply, "ERR")) << line << " -> " << r.reply;
    EXPECT_FALSE(r.quit);
    EXPECT_EQ(s.model.setup().regulatorPsi, before.regulatorPsi) << line;
    EXPECT_EQ(s.model.setup().connection, before.connection) << line;
    // 1.0 is the value of a fresh session, which the refused restriction 2 must leave as it was.
    EXPECT_EQ(s.model.faults().restriction, 1.0) << line;
  }
}

TEST(pneusim_Control, ReadoutsAndQuit) {
  Session s;
  ExecuteCommand(s, "charge 80");
  const std::string g = ExecuteCommand(s, "get").reply;
  EXPECT_NE(g.find("BP=80.00"), std::string::npos) << g;
  EXPECT_NE(g.find("cv=release"), std::string::npos) << g;
  EXPECT_EQ(ExecuteCommand(s, "gauge bph").reply, "OK 80.000");
  s.model.setValves(Bit(P1) | Bit(CBP));
  // 0x004100 has bits 8 and 14 set, one for each of the two valves, padded to six digits.
  EXPECT_EQ(ExecuteCommand(s, "valves").reply, "OK 0x004100 P1,CBP");
  const std::string c = ExecuteCommand(s, "counts").reply;
  EXPECT_TRUE(StartsWith(c, "OK ")) << c;
  // Blank lines and comments get an empty reply, neither OK nor ERR.
  EXPECT_EQ(ExecuteCommand(s, "").reply, "");
  EXPECT_EQ(ExecuteCommand(s, "# a comment").reply, "");
  EXPECT_TRUE(ExecuteCommand(s, "quit").quit);
}

TEST(pneusim_Scenario, CommandsRunAtStartAndEventsWhenTheirTimeComes) {
  Scenario sc;
  std::string why;
  // The later event is listed first, so parsing has to sort the two before events[0] is read
  // below. The assertion stops the test on failure, since the code after it uses the parsed
  // result.
  ASSERT_TRUE(ParseScenario(R"({"commands": ["set connection 4p", "charge 90"],
      "events": [{"at_s": 2.0, "command": "fault stuck_open E5"},
                 {"at_s": 1.0, "command": "set dummy_b off"}]})",
                            &sc, &why))
      << why;
  ASSERT_EQ(sc.events.size(), 2u);
  EXPECT_EQ(sc.events[0].atS, 1.0) << "sorted by time";
  Session s;
  ScenarioRunner run(sc);
  // start() runs the plain commands at once, before the model has taken a step, and returns their
  // replies.
  for (const auto& r : run.start(s)) EXPECT_NE(r.find(": OK"), std::string::npos) << r;
  EXPECT_EQ(s.model.setup().connection, Connection::FourPressure);
  // Model time drives the events: at 0.5 s none is due, at 1.1 s the one set for 1.0 s, and at 2.1
  // s the one for 2.0 s. The steps pass the due times with a margin, so rounding cannot decide the
  // result.
  s.model.step(0.5);
  EXPECT_TRUE(run.poll(s).empty());
  s.model.step(0.6);
  EXPECT_EQ(run.poll(s).size(), 1u);
  EXPECT_FALSE(s.model.setup().dummyB);
  EXPECT_EQ(s.model.faults().stuckOpen, 0u);
  s.model.step(1.0);
  EXPECT_EQ(run.poll(s).size(), 1u);
  EXPECT_EQ(s.model.faults().stuckOpen, Bit(E5));
}

TEST(pneusim_Scenario, MalformedFilesAreRefusedWithAReason) {
  // The rows fail at successive depths: no JSON at all, a wrong top level, lists of the wrong
  // type, and events with a missing or negative time or without a command.
  const char* texts[] = {
      "", "not json", "[1,2]", R"({"commands": "set x"})", R"({"commands": [1]})",
      R"({"events": {}})", R"({"events": [{"command": "get"}]})",
      R"({"events": [{"at_s": -1, "command": "get"}]})", R"({"events": [{"at_s": 1}]})",
  };
  for (const char* t : texts) {
    Scenario sc;
    // A fresh string per text, so a reason left by an earlier row cannot satisfy the check.
    std::string why;
    EXPECT_FALSE(ParseScenario(t, &sc, &why)) << t;
    EXPECT_FALSE(why.empty()) << t;
  }
}

}  // namespace
}  // namespace pneusim

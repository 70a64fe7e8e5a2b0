// Line-oriented control protocol: the test harness (or an operator at the terminal) acts as
// the operator's hands and injects faults. One command per line, one reply line per command,
// starting "OK" or "ERR".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pneusim/datagram.h"
#include "pneusim/model.h"

namespace pneusim {

struct Session {
  Model model;
  Calibration cal = Calibration::Defaults();
  // Counters the program fills in; shown by "stats".
  unsigned long sent = 0, received = 0, dropped = 0;
};

struct CommandResult {
  std::string reply;
  bool quit = false;
};

CommandResult ExecuteCommand(Session& session, std::string_view line);

// The true pressures the transducers see, as a master gauge would show them.
std::string GaugeLine(const Session& session);

// Scenario file (JSON): {"commands": ["set connection 4p", ...],
//                        "events": [{"at_s": 12.5, "command": "fault leak bc 40"}, ...]}
struct ScheduledCommand {
  double atS;
  std::string command;
};
struct Scenario {
  std::vector<std::string> commands;
  std::vector<ScheduledCommand> events;  // sorted by time
};
// Parses a scenario text; false with a reason in *error when it is not one.
bool ParseScenario(std::string_view text, Scenario* out, std::string* error);

// Runs the scenario's due events (time from the model) in order; returns the replies.
class ScenarioRunner {
 public:
  explicit ScenarioRunner(Scenario scenario) : scenario_(std::move(scenario)) {}
  std::vector<std::string> start(Session& session);
  std::vector<std::string> poll(Session& session);
  bool quitRequested() const { return quit_; }

 private:
  Scenario scenario_;
  size_t next_ = 0;
  bool quit_ = false;
};

}  // namespace pneusim

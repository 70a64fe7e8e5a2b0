// The simulator's scenario files: any text is a scenario or refused with a reason; a parsed
// one runs its start commands and its events in time order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pneusim/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  pneusim::Scenario sc;
  std::string error;
  if (!pneusim::ParseScenario(text, &sc, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  for (size_t i = 1; i < sc.events.size(); ++i)
    if (sc.events[i].atS < sc.events[i - 1].atS) std::abort();
  if (sc.commands.size() > 256 || sc.events.size() > 256) return 0;
  pneusim::Session session;
  pneusim::ScenarioRunner runner(sc);
  (void)runner.start(session);
  // A few simulated seconds of events, not the whole file: the model runs at 50 Hz.
  for (int i = 0; i < 100 && !runner.quitRequested(); ++i) {
    session.model.step(0.05);
    (void)runner.poll(session);
  }
  return 0;
}

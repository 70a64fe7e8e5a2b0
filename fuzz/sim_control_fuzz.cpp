// The simulator's control lines: any sequence of lines (one command each) gets one reply per
// command line starting "OK" or "ERR", with the model stepped between them, and the model's
// pressures stay numbers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pneusim/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8 * 1024) return 0;
  pneusim::Session session;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  int lines = 0;
  while (!in.empty() && lines < 64) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    ++lines;
    pneusim::CommandResult r = pneusim::ExecuteCommand(session, line);
    // Blank lines and comments get no reply; everything else OK or ERR.
    if (!r.reply.empty() && r.reply.rfind("OK", 0) != 0 && r.reply.rfind("ERR", 0) != 0) std::abort();
    if (r.reply.find('\n') != std::string::npos && r.reply.find('\n') != r.reply.size() - 1) std::abort();
    if (r.quit) break;
    session.model.step(0.02);
  }
  // Whatever was set, the model's pressures stay numbers.
  std::string gauge = pneusim::GaugeLine(session);
  if (gauge.find("nan") != std::string::npos || gauge.find("inf") != std::string::npos) std::abort();
  return 0;
}

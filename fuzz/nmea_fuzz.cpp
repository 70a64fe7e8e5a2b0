// NMEA line assembler and sentence parsers: a byte stream from the receiver, with idle gaps
// and once-a-second work interleaved, then every report of the service command.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/clock.h"
#include "peripherals/gps.h"

namespace {

struct Client : SvcClient {
  void Reply(std::string_view text) override {
    if (text.size() > 16 * 1024) std::abort();
  }
};

zclock::FakeClock* sClock = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static zclock::FakeClock clock;
  sClock = &clock;
  zclock::Install(sClock);
  return 0;
}

// Bytes go to the assembler as they come; 0x01 stands for an idle gap of 50 waits and 0x02
// for the end of a second (ageing, positions, logging).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  GPS_Init(nullptr);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0x01) {
      for (int k = 0; k < 50; ++k) GPS_FeedGap();
    } else if (data[i] == 0x02) {
      sClock->AdvanceMs(1000);
      GPS_OnSecond();
    } else if (GPS_FeedByte(data[i])) {
      std::string line = GPS_CurrentLine();
      if (line.size() > GPS_LINE_MAX) std::abort();
      GPS_ProcLine(line.c_str());
      GPS_ClearLine();
    }
  }
  GPS_OnSecond();
  static const char* const kCmds[] = {"", "S", "D", "L", "M", "M,0,R", "M,3", "R", "D,C"};
  for (const char* cmd : kCmds) {
    Client c;
    CCP_SvcGPSCmd(c, cmd);
  }
  for (int t = 1; t <= 6; ++t) (void)GPS_BuildMsg(t, false);
  (void)GPS_BuildSummary_GPS();
  (void)GPS_BuildSummary_GNSS();
  return 0;
}

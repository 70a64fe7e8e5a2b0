// Service-command parser: any command text gets exactly one reply, against a stand-in
// hardware and with the board restart replaced.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/clock.h"
#include "telemetry/ccp_svc.h"
#include "telemetry/fake_hw.h"

namespace {

struct Client : SvcClient {
  int replies = 0;
  void Reply(std::string_view text) override {
    ++replies;
    if (text.size() > 64 * 1024) std::abort();
  }
};

struct NoReboot : ccpsvc::SystemControl {
  void Reboot() override {}
};

SysIdent sIdent{};
NoReboot sNoReboot;
telemetrytest::FakeHw* sHw = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::strcpy(sIdent.szSerialNum, "SN000123");
  std::strcpy(sIdent.szHWPartNum, "R2600");
  std::strcpy(sIdent.szSWPartNum, "62840-17");
  static telemetrytest::FakeHw hw;
  sHw = &hw;
  telemetry::HW_Install(sHw);
  ccpsvc::SetIdentity(&sIdent);
  ccpsvc::SetSystemControl(&sNoReboot);
  static zclock::FakeClock clock;
  zclock::Install(&clock);
  ThreadEntry e;
  e.wState.store(THREAD_RUNNING);
  e.pSysIdent = &sIdent;
  if (!ZANTHCtrl_CCP_Init(&e)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A frame's payload is at most 1280 bytes; the link hands it on as a text.
  if (size > 1280) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  ccpsvc::ResetState();
  sHw->calls.clear();
  // Half the inputs run with the valves unlocked, so the valve commands are reached too.
  if (size > 0 && (data[0] & 1)) {
    Client unlock;
    ZANTHCtrl_CCPSvc_ProcCmd(unlock, "3,U,permit");
  }
  Client c;
  ZANTHCtrl_CCPSvc_ProcCmd(c, text.c_str());
  if (c.replies != 1) std::abort();
  return 0;
}

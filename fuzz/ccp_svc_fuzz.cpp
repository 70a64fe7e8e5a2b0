// Service-command parser: any command text gets exactly one reply, against a stand-in
// hardware and with the board restart replaced; the other modules' services (operator
// interface, simulator link, dump, GPS, sensors, engine) are plugged in as at start-up, with
// every file they touch under a private root.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <filesystem>

#include "common/clock.h"
#include "engine/engine.h"
#include "fuzz_root.h"
#include "hw/udpsim.h"
#include "peripherals/diagdump.h"
#include "peripherals/gps.h"
#include "peripherals/iio.h"
#include "platform/platform.h"
#include "telemetry/ccp_svc.h"
#include "telemetry/fake_hw.h"
#include "ui/mqttui.h"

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
std::string sRoot;

void RemoveRoot() {
  std::error_code ec;
  std::filesystem::remove_all(sRoot, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sRoot = fuzzroot::Make("zanth-svcfuzz");
  std::atexit(RemoveRoot);
  platform::SetRoot(sRoot);
  ENGINE_Init();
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
  CCPSVC_Register(5, MQTTUI_SvcCmd);
  CCPSVC_Register(6, UDPSIM_SvcCmd);
  CCPSVC_Register(7, DiagDump_SvcCmd);
  CCPSVC_Register(8, CCP_SvcGPSCmd);
  CCPSVC_Register(9, CCP_SvcIIOCmd);
  CCPSVC_Register(11, ENGINE_SvcCmd);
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

// Shared set-up of the hardware library tests: a private platform root, a fake clock, the
// library on an in-process device (or none) with the default calibrations active, and a
// capture of the operation log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/config.h"
#include "common/util.h"
#include "hw/zanthlib.h"
#include "oplog/oplog.h"
#include "oplog/oplog_internal.h"
#include "support/test_root.h"

namespace hwtest {

inline constexpr const char* kLogFile = "/opt/QMB/Logs/ZANTH_OpLog.txt";

// A runtime record with the given raw counts for ADC 0..8 and the front-panel switch byte.
inline std::vector<uint8_t> RunTimeRecord(const std::vector<uint16_t>& raws, uint8_t sw = 0) {
  std::vector<uint8_t> rec(PLD_RUNTIME_SIZE, 0);
  for (size_t i = 0; i < raws.size() && i < 10; ++i) bytes::PutLE16(rec.data() + RT_OFF_RAW + 2 * i, raws[i]);
  rec[RT_OFF_SWITCH] = sw;
  return rec;
}

class HwTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZANTHCFG_ResetForTest();
    oplog::DestroyQueue();
    OpLogConfig cfg;
    OpLog_DefaultConfig(cfg);
    oplog::SetConfig(cfg, OPLOG_DEBUG);
    oplog::CreateQueue();
    ASSERT_TRUE(oplog::OpenFile());
    oplog::DrainQueue();
  }
  void TearDown() override {
    ZANTHLIB_Shutdown();
    oplog::CloseFile();
    oplog::DestroyQueue();
    ZANTHCFG_ResetForTest();
  }

  // Device mode on the fake device; the test drives the scan passes.
  void InitDevice(bool forceSim = false) {
    dev = std::make_shared<FakePldDevice>();
    ZANTHLIB_Options o;
    o.device = dev;
    o.forceSim = forceSim;
    o.startScanThread = false;
    o.lockTimeoutMs = 30;
    ASSERT_EQ(ZANTHLIB_InitWith(o), 0);
    ActivateDefaults();
  }
  // No device: simulation mode, analog data only from the simulator link.
  void InitSim() {
    ZANTHLIB_Options o;
    o.startScanThread = false;
    o.lockTimeoutMs = 30;
    ASSERT_EQ(ZANTHLIB_InitWith(o), 0);
    ActivateDefaults();
  }
  void ActivateDefaults() {
    LibConfig c;
    SetLibDefConfig(&c);
    ASSERT_EQ(ZANTHLIB_SetConfig(&c), 0);
  }
  // Simulator data as the link hands it over.
  void FeedSim(const std::vector<uint16_t>& raws, uint16_t flowRaw = 0) {
    auto rec = RunTimeRecord(raws, 0);
    ZANTHLIB_UpdateSimData(rec.data(), flowRaw);
  }
  void Pass(int n = 1) {
    for (int i = 0; i < n; ++i) {
      clock->AdvanceMs(20);
      ZANTHLIB_ScanPass();
    }
  }
  // Lines of the operation log written so far that contain the text.
  int LogCount(const std::string& text) {
    oplog::DrainQueue();
    std::istringstream in(root.ReadFile(kLogFile));
    int n = 0;
    for (std::string l; std::getline(in, l);)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

  testsupport::TempRoot root;
  zclock::ScopedFakeClock clock;
  std::shared_ptr<FakePldDevice> dev;
};

// Captures what a block of code prints.
template <typename F>
std::string Printed(F&& f) {
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  f();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace hwtest

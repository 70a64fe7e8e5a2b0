/*
 * Checks what a scan pass makes of its data source: converted readings and their statuses,
 * register copies, change rates, pass timing and statistics. Most tests load a record into the
 * fake device or feed the simulator link, then run passes by hand on the fake clock, so a changed
 * input shows only after the next pass. A short read, a failed read or a device lock that cannot
 * be had turns all reading statuses invalid until a full read succeeds. One test runs the real
 * scan thread, and others cover opening the board device and running without one.
 */
#include <thread>

#include "hw_fixture.h"

namespace {

using hwtest::HwTest;
using hwtest::RunTimeRecord;

class HwScan : public HwTest {
 protected:
  // The base set-up comes first because it resets the configuration and opens the log that the
  // library start writes to.
  void SetUp() override {
    HwTest::SetUp();
    InitDevice();
  }
  void SetRecord(const std::vector<uint16_t>& raws, uint8_t sw = 0) {
    auto rec = RunTimeRecord(raws, sw);
    dev->SetRecord(rec.data());
  }
  // Collects ten statuses in a fixed order: transducers 0 to 7 at the same index, the flow meter
  // at 8 and the battery at 9.
  std::vector<uint16_t> Statuses() {
    std::vector<uint16_t> out;
    for (uint16_t a = 0; a < 8; ++a) {
      uint16_t st = 0;
      TRANSDUCER_Pressure(a, &st);
      out.push_back(st);
    }
    uint16_t st = 0;
    FLOWMETER_Rate(&st);
    out.push_back(st);
    BATTERY_VoltageMV(&st, nullptr, nullptr);
    out.push_back(st);
    return out;
  }
};

// With transducer 0's default points (822 gives 0, 3211 gives 9064), raw 2016 converts to (2016 -
// 822) * 9064 / 2389 = 4530.
const std::vector<uint16_t> kGoodRaws = {2016, 2016, 2016, 2016, 2016, 2016, 1767, 0, 2672};

TEST_F(HwScan, ShortReadInvalidatesEverythingUntilTheNextFullRead) {
  SetRecord(kGoodRaws);
  Pass();
  std::vector<uint16_t> good = Statuses();
  EXPECT_EQ(good[1], 0);
  EXPECT_EQ(good[8], 0);
  dev->SetReadLength(100);
  Pass(3);
  EXPECT_EQ(Statuses(), std::vector<uint16_t>(10, ZANTHLIB_ERR_THRD));
  EXPECT_EQ(ZANTHLIB_GetFrontPanelSwitchState(), ZANTHLIB_ERR_GPIO);
  uint16_t st = 0;
  EXPECT_EQ(TRANSDUCER_Pressure(0, &st), 4530);  // the value stays, its status tells
  dev->SetReadLength(PLD_RUNTIME_SIZE);
  Pass(2);
  // Compared with the first pass and not with zeros, because a channel can have a bad status even
  // on good data; transducer 7 has no calibration points by default.
  EXPECT_EQ(Statuses(), good);
  // Three failed passes in a row give one log line, so the message marks the change of state and
  // not each failure.
  EXPECT_EQ(LogCount("RunTime data timeout/invalid"), 1);
  EXPECT_EQ(LogCount("RunTime data active."), 1);
  ZANTHLIB_Stats stats;
  ZANTHLIB_GetStats(&stats);
  // One good pass, three short ones and two good ones make 6 passes, 3 good and 3 failed.
  EXPECT_EQ(stats.dwScanPasses, 6u);
  EXPECT_EQ(stats.dwGoodReads, 3u);
  EXPECT_EQ(stats.dwFailedReads, 3u);
  ZANTHLIB_ClearStats();
  ZANTHLIB_GetStats(&stats);
  EXPECT_EQ(stats.dwScanPasses + stats.dwGoodReads + stats.dwFailedReads, 0u);
  // Passes simply by returning: a null target must be accepted.
  ZANTHLIB_GetStats(nullptr);
}

TEST_F(HwScan, ReadErrorAndStalledDeviceAlsoInvalidate) {
  SetRecord(kGoodRaws);
  Pass();
  dev->SetReadLength(-5);
  Pass();
  EXPECT_EQ(Statuses(), std::vector<uint16_t>(10, ZANTHLIB_ERR_THRD));
  dev->SetReadLength(PLD_RUNTIME_SIZE);
  Pass();
  EXPECT_EQ(Statuses()[0], 0);
  // A caller holding the device (stalled request) makes the pass give up after the lock limit.
  dev->Stall();
  // The request blocks inside the fake device while it holds the lock. The pass must not start
  // before Stalled() reports this, or it could win the lock and read normally.
  std::thread holder([] { VALVECTRL_ValveStateMulti(); });
  while (dev->Stalled() == 0) std::this_thread::yield();
  Pass();
  EXPECT_EQ(Statuses(), std::vector<uint16_t>(10, ZANTHLIB_ERR_THRD));
  // The release has to come before the join, since the holder cannot return while its request is
  // stalled.
  dev->Release();
  holder.join();
  ZANTHLIB_Stats stats;
  ZANTHLIB_GetStats(&stats);
  EXPECT_EQ(stats.dwFailedReads, 1u);  // the pass without the lock read nothing
}

TEST_F(HwScan, RegistersAndFrontPanelSwitch) {
  // Before any pass the copies are not valid: the registers are read from the device.
  dev->SetByte(RT_OFF_MISC_CTRL, 0x5A);
  EXPECT_EQ(ZANTHLIB_GetMiscCtrlReg(), 0x5A);
  ZANTHLIB_Stats stats;
  ZANTHLIB_GetStats(&stats);
  EXPECT_EQ(stats.dwRegReads, 1u);
  ASSERT_FALSE(dev->Requests().empty());
  EXPECT_EQ(dev->Requests().back(), (FakePldDevice::Req{PLD_REQ_GET_CTRL, 0}));

  SetRecord(kGoodRaws, 255);
  // SetRecord replaces the whole record with zeros outside the counts and the switch, so single
  // bytes are set after it.
  dev->SetByte(RT_OFF_MISC_CTRL, 0x11);
  dev->SetByte(RT_OFF_MISC_STATUS, 0x22);
  Pass();
  // A switch byte of 255 gives an error code although the read itself was good, while 0 and 1 are
  // passed through.
  EXPECT_EQ(ZANTHLIB_GetFrontPanelSwitchState(), ZANTHLIB_ERR_GPIO);
  EXPECT_EQ(ZANTHLIB_GetMiscCtrlReg(), 0x11);
  EXPECT_EQ(ZANTHLIB_GetMiscStatusReg(), 0x22);
  dev->SetByte(RT_OFF_SWITCH, 0);
  Pass();
  EXPECT_EQ(ZANTHLIB_GetFrontPanelSwitchState(), 0);
  dev->SetByte(RT_OFF_SWITCH, 1);
  Pass();
  EXPECT_EQ(ZANTHLIB_GetFrontPanelSwitchState(), 1);
  EXPECT_EQ(ZANTHLIB_GetPLDInfo(), 0);
  dev->SetByte(RT_OFF_ID2, 3);
  Pass();
  EXPECT_EQ(ZANTHLIB_GetPLDInfo(), 1);
  ZANTHLIB_GetStats(&stats);
  EXPECT_EQ(stats.dwRegReads, 1u);  // copies served without the device
}

TEST_F(HwScan, ChangeRateInHundredthsPerSecond) {
  SetRecord({822, 2016, 0, 0, 0, 0, 0, 0, 0});
  Pass();
  uint16_t st = 0;
  EXPECT_EQ(TRANSDUCER_ChangeRate(0, &st), 0);  // no previous pressure yet
  SetRecord({2016, 822, 0, 0, 0, 0, 0, 0, 0});
  Pass();  // 20 ms later
  // The pressure went from 0 to 4530 in 20 ms, which makes 226500 per second.
  EXPECT_EQ(TRANSDUCER_ChangeRate(0, &st), 4530 * 1000 / 20);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(TRANSDUCER_ChangeRate(1, &st), -4524 * 1000 / 20);  // transducer 1's own table
  // Pass() adds its own 20 ms, so the interval comes to 500 ms.
  clock->AdvanceMs(480);
  Pass();  // 500 ms, no change
  EXPECT_EQ(TRANSDUCER_ChangeRate(0, &st), 0);
  SetRecord({822, 822, 0, 0, 0, 0, 0, 0, 0});
  ZANTHLIB_ScanPass();  // no time passed: outside 1..1000000 ms
  EXPECT_EQ(TRANSDUCER_ChangeRate(0, &st), 0);
}

TEST_F(HwScan, PassSleepsForTheRestOfThePeriod) {
  EXPECT_EQ(ZANTHLIB_ScanPass(), 20u);
  // The read now uses 5 ms of the 20 ms period, which leaves 15 to sleep. A read of 25 ms would
  // leave less than nothing, so the result stops at 0.
  dev->OnRead([this] { clock->AdvanceMs(5); });
  EXPECT_EQ(ZANTHLIB_ScanPass(), 15u);
  dev->OnRead([this] { clock->AdvanceMs(25); });
  EXPECT_EQ(ZANTHLIB_ScanPass(), 0u);  // the next pass follows at once
  dev->OnRead(nullptr);
  Pass(2);
  // Two passes 20 ms apart give 20, so the value counts milliseconds despite its name.
  EXPECT_EQ(ZANTHLIB_ThreadLoopRateUSec(), 20u);
  LibConfig c;
  ZANTHLIB_GetConfig(&c);
  c.wScanPeriodMs = 50;
  ZANTHLIB_SetConfig(&c);
  EXPECT_EQ(ZANTHLIB_ScanPass(), 50u);
}

TEST_F(HwScan, ScanThreadRunsUntilShutdown) {
  // The fixture's library runs without a thread, so it is shut down and started again with the
  // default options, which start one.
  ZANTHLIB_Shutdown();
  dev = std::make_shared<FakePldDevice>();
  SetRecord(kGoodRaws);
  ZANTHLIB_Options o;
  o.device = dev;
  ASSERT_EQ(ZANTHLIB_InitWith(o), 0);
  ActivateDefaults();
  // Passes made before the activation converted with the old record: count from here.
  const int activatedAt = dev->Reads();
  // Waiting for three more reads leaves room for a complete pass with the new calibration. The
  // loop gives up after about 10 seconds.
  for (int i = 0; i < 2000 && dev->Reads() < activatedAt + 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(dev->Reads(), activatedAt + 3);
  uint16_t st = 1;
  EXPECT_EQ(TRANSDUCER_Pressure(0, &st), 4530);
  EXPECT_EQ(st, 0);
  ZANTHLIB_Shutdown();
  ASSERT_FALSE(dev->Requests().empty());
  EXPECT_EQ(dev->Requests().front(), (FakePldDevice::Req{PLD_REQ_START, 0}));
  const int reads = dev->Reads();
  // At the default 20 ms period a surviving thread would read again within this wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(dev->Reads(), reads);
  EXPECT_EQ(LogCount("Subsystem thread shutdown."), 1);
}

TEST_F(HwTest, BoardDeviceIsOpenedUnderThePlatformRoot) {
  // The temporary root has no device file yet, so the start succeeds in simulation mode.
  ASSERT_EQ(ZANTHLIB_Init(0, 0), 0);
  EXPECT_EQ(ZANTHLIB_SimEnabled(), 1);
  EXPECT_FALSE(ZANTHLIB_DevicePresent());
  ZANTHLIB_Shutdown();
  // A plain file stands in for the device: it reads, but takes no requests.
  auto rec = RunTimeRecord({2016});
  root.MakeDir("/dev");
  root.WriteFile("/dev/PLD", std::string(rec.begin(), rec.end()));
  auto d = PLD_OpenDevice();
  ASSERT_TRUE(d);
  uint8_t buf[PLD_RUNTIME_SIZE];
  EXPECT_EQ(d->Read(buf, sizeof buf), static_cast<ssize_t>(PLD_RUNTIME_SIZE));
  EXPECT_EQ(bytes::GetLE16(buf + RT_OFF_RAW), 2016);
  EXPECT_LT(d->Request(PLD_REQ_VALVE_STATE, 0), 0);
  ASSERT_EQ(ZANTHLIB_Init(0, 1), 0);
  EXPECT_TRUE(ZANTHLIB_DevicePresent());
  EXPECT_EQ(ZANTHLIB_SimEnabled(), 1);
  EXPECT_EQ(LogCount("Override flag set - Valve HW *PLUS* Simulated I/O (via UDPSim) enabled."), 1);
}

// Adds no set-up of its own, because each test chooses whether to start with a device.
class HwSimMode : public HwTest {};

TEST_F(HwSimMode, WithoutDeviceTheLibraryWaitsForTheSimulator) {
  InitSim();
  EXPECT_EQ(ZANTHLIB_SimEnabled(), 1);
  EXPECT_FALSE(ZANTHLIB_DevicePresent());
  EXPECT_EQ(LogCount("Error opening ZANTH hardware driver - Simulated Hardware (via UDPSim) enabled."), 1);
  Pass();
  EXPECT_EQ(ZANTHLIB_GetMiscStatusReg(), ZANTHLIB_ERR_DRVR);
  EXPECT_EQ(ZANTHLIB_SetPLDDRVDebugLevel(2), ZANTHLIB_ERR_DRVR);
  // The flow count travels beside the record and is converted on arrival, while the pressures wait
  // for the next pass.
  FeedSim({2016, 0, 0, 0, 0, 0, 0, 0, 2672}, 1767);
  EXPECT_EQ(LogCount("Siumulation data active."), 1);
  uint16_t st = 0;
  EXPECT_EQ(FLOWMETER_Rate(&st), 500);  // converted on arrival
  EXPECT_EQ(st, 0);
  Pass();
  EXPECT_EQ(ZANTHLIB_GetMiscStatusReg(), 0);
  EXPECT_EQ(ZANTHLIB_GetFrontPanelSwitchState(), 0);
  EXPECT_EQ(TRANSDUCER_Pressure(0, &st), 4530);
  EXPECT_EQ(st, 0);
  ZANTHLIB_InvalidateSimData();
  EXPECT_EQ(LogCount("Simulation data timeout/invalid."), 1);
  Pass();
  TRANSDUCER_Pressure(0, &st);
  EXPECT_EQ(st, ZANTHLIB_ERR_THRD);
  uint8_t rt[PLD_RUNTIME_SIZE];
  ZANTHLIB_GetRunTime(rt);
  EXPECT_EQ(bytes::GetLE16(rt), 0);  // the last good record stays the record
}

TEST_F(HwSimMode, ForcedSimulationWithDeviceLogsTheOverride) {
  InitDevice(true);
  EXPECT_EQ(ZANTHLIB_SimEnabled(), 1);
  EXPECT_TRUE(ZANTHLIB_DevicePresent());
  EXPECT_EQ(LogCount("Override flag set - Valve HW *PLUS* Simulated I/O (via UDPSim) enabled."), 1);
  Pass();
  EXPECT_EQ(dev->Reads(), 0);  // analog data only from the simulator
}

}  // namespace

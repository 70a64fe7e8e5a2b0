/*
 * Exercises the valve and LED control calls in three setups: a fake PLD device, the simulation,
 * and both at once. The device tests compare the request and value pairs that reach the fake
 * device with the returned results, while the simulation tests look at the open set and the
 * command block as Pass() moves time on. Valve state carries over from call to call within a test,
 * so many expected values depend on the calls before them. Failures come back in the return value:
 * 16-bit codes from single-valve and LED calls, 64-bit values from calls on valve sets.
 */
#include <thread>

#include "hw_fixture.h"

namespace {

using hwtest::HwTest;
using Req = FakePldDevice::Req;

class HwDeviceValves : public HwTest {
 protected:
  void SetUp() override {
    HwTest::SetUp();
    InitDevice();
    // Initialisation may itself talk to the device, so the log is emptied last and a test sees
    // just its own requests.
    dev->ClearRequests();
  }
};

// The rows run in order against one device, and the results build on each other. Open(9) sends 1
// << 9 = 0x200, Close(9) takes that bit out of 0x300 again, and after SetMulti(0x41) and
// Pulse(12), PulseMulti(0x3) answers 0x41 | 0x1000 | 0x3 = 0x1043. Moving a row can break later
// ones. In width and LED requests the valve or LED number sits from bit 24 up and the value in the
// 24 bits below, so LED width 0x12345678 is cut to 0x345678.
TEST_F(HwDeviceValves, RequestEncodings) {
  struct Case {
    const char* name;
    uint64_t (*call)();
    std::vector<Req> requests;
    uint64_t result;
  } cases[] = {
      {"Open", [] { return uint64_t{VALVECTRL_Open(9)}; }, {{0x6064, 0x200}}, 1},
      {"OpenMulti", [] { return VALVECTRL_OpenMulti(0x300); }, {{0x6064, 0x300}}, 0x300},
      {"ValveState", [] { return uint64_t{VALVECTRL_ValveState(8)}; }, {{0x6067, 0}}, 1},
      {"ValveStateMulti", [] { return VALVECTRL_ValveStateMulti(); }, {{0x6067, 0}}, 0x300},
      {"Close", [] { return uint64_t{VALVECTRL_Close(9)}; }, {{0x6065, 0x200}}, 0},
      {"CloseMulti", [] { return VALVECTRL_CloseMulti(0x100); }, {{0x6065, 0x100}}, 0},
      {"SetMulti", [] { return VALVECTRL_SetMulti(0x41); }, {{0x6066, 0x41}}, 0x41},
      {"SetMultiHighBitsDropped", [] { return VALVECTRL_SetMulti(0x100000041ull); }, {{0x6066, 0x41}}, 0x41},
      {"Pulse", [] { return uint64_t{VALVECTRL_Pulse(12)}; }, {{0x606C, 0x1000}}, 1},
      {"PulseMulti", [] { return VALVECTRL_PulseMulti(0x3); }, {{0x606C, 0x3}}, 0x1043},
      {"PulseWidth", [] { return uint64_t{VALVECTRL_SetPulseWidth(3, 995000)}; }, {{0x606B, 995000 | (3ul << 24)}}, 0},
      {"PulseWidthValve21", [] { return uint64_t{VALVECTRL_SetPulseWidth(21, 0)}; }, {{0x606B, 21ul << 24}}, 0},
      {"LedModeAndWidth", [] { return uint64_t{LEDCTRL_Set(2, 4, 0x12345678)}; },
       {{0x6079, 0x345678 | (2ul << 24)}, {0x6078, 4 | (2ul << 24)}}, 0},
      {"LedMode", [] { return uint64_t{LEDCTRL_Set(0, 1, LEDCTRL_KEEP_WIDTH)}; }, {{0x6078, 1}}, 0},
      {"DriverDebug", [] { return uint64_t{ZANTHLIB_SetPLDDRVDebugLevel(3)}; }, {{0x6000, 3}}, 0},
      {"StatusReg", [] { return uint64_t{ZANTHLIB_GetMiscStatusReg()}; }, {{0x6008, 0}}, 0},
  };
  // Just the request log is cleared between rows; the valves stay as the previous row left them.
  for (const auto& c : cases) {
    dev->ClearRequests();
    EXPECT_EQ(c.call(), c.result) << c.name;
    EXPECT_EQ(dev->Requests(), c.requests) << c.name;
  }
  // These totals cover the whole table, so a new row that sends requests can change them.
  ZANTHLIB_Stats stats;
  ZANTHLIB_GetStats(&stats);
  EXPECT_EQ(stats.dwRegReads, 3u);
  EXPECT_EQ(stats.dwRegWrites, 13u);
}

// Valve 21 and width 995000 are accepted in the table above, while 22 and 1000000 are refused
// here. The empty log at the end shows that arguments are checked before anything is sent.
TEST_F(HwDeviceValves, InvalidArgumentsSendNothing) {
  EXPECT_EQ(VALVECTRL_Open(22), ZANTHLIB_ERR_PARM);
  EXPECT_EQ(VALVECTRL_Close(65535), ZANTHLIB_ERR_PARM);
  EXPECT_EQ(VALVECTRL_Pulse(22), ZANTHLIB_ERR_PARM);
  EXPECT_EQ(VALVECTRL_ValveState(22), ZANTHLIB_ERR_PARM);
  EXPECT_EQ(VALVECTRL_SetPulseWidth(3, 1000000), ZANTHLIB_ERR_PARM);
  EXPECT_EQ(VALVECTRL_SetPulseWidth(22, 10), ZANTHLIB_ERR_PARM);
  EXPECT_EQ(LEDCTRL_Set(3, 1, 0), ZANTHLIB_ERR_PARM);
  EXPECT_EQ(LEDCTRL_Set(0, 8, 0), ZANTHLIB_ERR_PARM);
  EXPECT_TRUE(dev->Requests().empty());
}

TEST_F(HwDeviceValves, DeviceErrorsAndLockFailuresCarryBit31) {
  dev->FailRequest(PLD_REQ_VALVE_OPEN, -5);
  EXPECT_EQ(VALVECTRL_Open(1), static_cast<uint16_t>(-5));
  // Printed() returns the captured text, so the call's own result has to leave the lambda through
  // this variable.
  uint64_t multi = 0;
  EXPECT_EQ(hwtest::Printed([&] { multi = VALVECTRL_OpenMulti(0x3); }), "******Failed to open valves3.\n");
  // Sign extension turns -5 into 0xFFFFFFFFFFFFFFFB. Its high bits lie far above bit 21, the
  // highest valve, which lets a caller tell an error from a set of open valves.
  EXPECT_EQ(multi, static_cast<uint64_t>(int64_t{-5}));
  EXPECT_TRUE(multi & VALVECTRL_FAIL_BIT);
  dev->FailRequest(PLD_REQ_PULSE_WIDTH, -22);
  EXPECT_EQ(VALVECTRL_SetPulseWidth(1, 10), static_cast<uint16_t>(-22));
  dev->FailRequest(PLD_REQ_LED_WIDTH, -1);
  dev->ClearRequests();
  EXPECT_EQ(LEDCTRL_Set(1, 2, 100), 0xFFFF);
  EXPECT_EQ(dev->Requests().size(), 1u);  // no mode request after a failed width request

  // The holder thread gets stuck inside its request and keeps the lock. Waiting for Stalled()
  // matters: without it the calls below could take the lock first and succeed or stall themselves.
  dev->Stall();
  std::thread holder([] { VALVECTRL_ValveStateMulti(); });
  while (dev->Stalled() == 0) std::this_thread::yield();
  EXPECT_EQ(VALVECTRL_Open(1), ZANTHLIB_ERR_LOCK);
  EXPECT_EQ(VALVECTRL_ValveState(1), ZANTHLIB_ERR_LOCK);
  EXPECT_EQ(VALVECTRL_CloseMulti(1), VALVECTRL_SET_LOCK);
  EXPECT_EQ(VALVECTRL_SetMulti(1), VALVECTRL_SET_LOCK);
  EXPECT_EQ(VALVECTRL_PulseMulti(1), VALVECTRL_SET_LOCK);
  EXPECT_EQ(VALVECTRL_ValveStateMulti(), VALVECTRL_SET_LOCK);
  EXPECT_TRUE(VALVECTRL_ValveStateMulti() & VALVECTRL_FAIL_BIT);
  EXPECT_EQ(LEDCTRL_Set(0, 3, 0), ZANTHLIB_ERR_LOCK);
  EXPECT_EQ(ZANTHLIB_SetPLDDRVDebugLevel(1), ZANTHLIB_ERR_LOCK);
  // The holder can finish only after the release, so joining it first would hang the test.
  dev->Release();
  holder.join();
}

// A repeated mode is dropped by comparison with what the device last reported, which is why Pass()
// comes before the repeat. The request counts add up until the log is cleared: one for the first
// mode, still one after two repeats, then three once width 250 brings a width and a mode request.
TEST_F(HwDeviceValves, LedRequestsAreNotRepeated) {
  EXPECT_EQ(LEDCTRL_Set(1, 3, LEDCTRL_KEEP_WIDTH), 0);
  EXPECT_EQ(dev->Requests().size(), 1u);
  Pass();  // the device reports the new mode
  EXPECT_EQ(LEDCTRL_CurrentMode(1), 3);
  EXPECT_EQ(LEDCTRL_Set(1, 3, LEDCTRL_KEEP_WIDTH), 0);
  EXPECT_EQ(dev->Requests().size(), 1u);
  EXPECT_EQ(LEDCTRL_Set(1, 3, 0x01000000), 0);  // width 0 after masking: unchanged
  EXPECT_EQ(dev->Requests().size(), 1u);
  EXPECT_EQ(LEDCTRL_Set(1, 3, 250), 0);  // a new width is sent with the mode
  EXPECT_EQ(dev->Requests().size(), 3u);
  Pass();
  EXPECT_EQ(LEDCtrlCurrentPulseWidth(1), 250u);
  dev->ClearRequests();
  EXPECT_EQ(LEDCTRL_Set(1, 4, LEDCTRL_KEEP_WIDTH), 0);
  Pass();
  EXPECT_EQ(LEDCTRL_Set(1, 4, LEDCTRL_KEEP_WIDTH), 0);  // a pulse always restarts
  EXPECT_EQ(dev->Requests(), (std::vector<Req>{{0x6078, 4 | (1ul << 24)}, {0x6078, 4 | (1ul << 24)}}));
  // LED 3 does not exist; the getters answer 0 for it instead of an error code.
  EXPECT_EQ(LEDCTRL_CurrentMode(3), 0);
  EXPECT_EQ(LEDCtrlCurrentPulseWidth(3), 0u);
  LEDCTRL_SetManualControlState(1);
  EXPECT_EQ(LEDCTRL_IsInManualControlState(), 1);
}

class HwSimValves : public HwTest {
 protected:
  void SetUp() override {
    HwTest::SetUp();
    InitSim();
    // The valve calls need simulation data: once it is invalidated they fail, as the lost
    // simulator test shows. All readings start at zero.
    FeedSim({0, 0, 0, 0, 0, 0, 0, 0, 0});
  }
};

// The open set goes from valves 8 and 9 to 0x41, which replaces it rather than adding to it.
// Opening 12 gives 0x1041, closing 0 gives 0x1040, and closing 0x40 leaves 0x1000. Bits beyond the
// last valve are dropped from the request.
TEST_F(HwSimValves, SetOperations) {
  uint64_t r = VALVECTRL_OpenMulti(0x300);
  EXPECT_EQ(r & 0x300, 0x300u);
  EXPECT_EQ(VALVECTRL_ValveState(9), 1);
  EXPECT_EQ(VALVECTRL_SetMulti(0x41), 0x41u);
  EXPECT_EQ(VALVECTRL_ValveStateMulti(), 0x41u);
  EXPECT_EQ(VALVECTRL_ValveState(9), 0);
  EXPECT_EQ(VALVECTRL_Open(12), 1);
  EXPECT_EQ(VALVECTRL_Close(0), 0);
  EXPECT_EQ(VALVECTRL_CloseMulti(0x40), 0x1000u);
  EXPECT_EQ(VALVECTRL_OpenMulti(0xFFFFFFFFFFull), VALVE_ALL_MASK);
  EXPECT_EQ(VALVECTRL_CloseMulti(~0ull), 0u);
}

TEST_F(HwSimValves, PulseClosesAfterItsWidth) {
  ASSERT_EQ(VALVECTRL_SetPulseWidth(12, 100000), 0);
  EXPECT_EQ(VALVECTRL_Pulse(12), 1);
  // One pass takes 20000 off the remaining width, so 100000 lasts through four passes and the
  // valve closes on the fifth.
  for (int pass = 1; pass <= 4; ++pass) {
    Pass();
    EXPECT_EQ(VALVECTRL_ValveState(12), 1) << pass;
  }
  Pass();
  EXPECT_EQ(VALVECTRL_ValveState(12), 0);
  // Width 0 closes at the next pass; an open command in between cancels the pulse.
  VALVECTRL_SetPulseWidth(4, 0);
  // 0x1010 pulses valves 4 and 12 together. The open command then turns 12 into a plainly open
  // valve, so just 4 closes at the next pass.
  EXPECT_EQ(VALVECTRL_PulseMulti(0x1010), 0x1010u);
  EXPECT_EQ(VALVECTRL_Open(12), 1);
  Pass();
  EXPECT_EQ(VALVECTRL_ValveStateMulti(), 0x1000u);
  // Ten passes are twice what valve 12's width of 100000 would need, so a pulse still running
  // would show up here.
  Pass(10);
  EXPECT_EQ(VALVECTRL_ValveStateMulti(), 0x1000u);
}

TEST_F(HwSimValves, CommandDataLayout) {
  VALVECTRL_SetPulseWidth(3, 40000);
  VALVECTRL_Pulse(3);
  VALVECTRL_Open(21);
  uint8_t d[ZANTHLIB_SIMCMD_SIZE];
  ZANTHLIB_GetSimCmdData(d);
  // The block starts with the open set and the set of pulsing valves, 8 bytes each. Then come 22
  // widths (22 * 8 = 176 bytes) and the remaining times in the same order. Valve 3 has its width
  // at 16 + 24 = 40 and its remaining time at 216; valve 21 is open without a pulse and so appears
  // in the first set alone.
  EXPECT_EQ(bytes::GetLE64(d), (1ull << 21) | 0x8);
  EXPECT_EQ(bytes::GetLE64(d + 8), 0x8u);
  EXPECT_EQ(bytes::GetLE64(d + 16 + 8 * 3), 40000u);
  EXPECT_EQ(bytes::GetLE64(d + 16 + 176 + 8 * 3), 40000u);
  Pass();
  ZANTHLIB_GetSimCmdData(d);
  EXPECT_EQ(bytes::GetLE64(d + 16 + 176 + 8 * 3), 20000u);
}

TEST_F(HwSimValves, LostSimulatorClosesEveryValve) {
  VALVECTRL_OpenMulti(0x3FF);
  ZANTHLIB_InvalidateSimData();
  EXPECT_EQ(ZANTHLIB_SimOpenSet(), 0u);
  EXPECT_EQ(VALVECTRL_Open(1), ZANTHLIB_ERR_DRVR);
  // The expectations sit inside the lambda because the failure messages are printed while these
  // calls run.
  std::string out = hwtest::Printed([] {
    EXPECT_EQ(VALVECTRL_CloseMulti(1), VALVECTRL_SET_NODEV);
    EXPECT_EQ(VALVECTRL_OpenMulti(1), VALVECTRL_SET_NODEV);
  });
  EXPECT_EQ(out, "******Failed to close valves1.\n******Failed to open valves1.\n");
  EXPECT_EQ(VALVECTRL_ValveStateMulti(), VALVECTRL_SET_NODEV);
  EXPECT_EQ(VALVECTRL_SetPulseWidth(1, 5), ZANTHLIB_ERR_DRVR);
  EXPECT_EQ(LEDCTRL_Set(0, 1, 0), ZANTHLIB_ERR_DRVR);
}

// Uses HwTest directly, since this case needs the device and simulation data together. Clearing
// the device's valves alone makes the two sides differ: opening valve 0 then gives 0x1 on the
// device but 0x201 in the simulation, which shows whose answer is returned.
TEST_F(HwTest, ForcedSimulationMovesValvesOnBothSides) {
  InitDevice(true);
  FeedSim({0, 0, 0, 0, 0, 0, 0, 0, 0});
  dev->ClearRequests();
  EXPECT_EQ(VALVECTRL_Open(9), 1);
  EXPECT_EQ(dev->Valves(), 0x200u);
  EXPECT_EQ(ZANTHLIB_SimOpenSet(), 0x200u);
  dev->SetValves(0);  // the device's answer is the result
  EXPECT_EQ(VALVECTRL_OpenMulti(0x1), 0x1u);
  EXPECT_EQ(ZANTHLIB_SimOpenSet(), 0x201u);
  EXPECT_EQ(VALVECTRL_ValveStateMulti(), 0x201u);  // state queries answer from the simulation
}

}  // namespace

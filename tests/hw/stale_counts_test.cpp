// Raw counts and input voltages go invalid together with the readings when the data source
// is lost, and a calibration point cannot be taken from them then.
#include "hw_fixture.h"

namespace {

using hwtest::HwTest;

const std::vector<uint16_t> kRaws = {2016, 2100, 2200, 2300, 2400, 2500, 1767, 0, 2672};

std::vector<uint16_t> Counts() {
  std::vector<uint16_t> out;
  for (uint16_t adc = 0; adc < 8; ++adc) {
    out.push_back(TRANSDUCER_RawCount(adc));
    out.push_back(TRANSDUCER_Voltage(adc));
  }
  out.push_back(FLOWMETER_RawCount());
  out.push_back(FLOWMETER_Voltage());
  out.push_back(BATTERY_RawCount());
  return out;
}

bool AllInvalid(const std::vector<uint16_t>& v) {
  for (uint16_t x : v)
    if (x < 0xF000) return false;
  return true;
}

class HwStaleCounts : public HwTest {};

TEST_F(HwStaleCounts, SimulatorSilenceInvalidatesTheCounts) {
  InitSim();
  FeedSim(kRaws, 1767);
  Pass();
  const std::vector<uint16_t> live = Counts();
  ASSERT_EQ(TRANSDUCER_RawCount(1), 2100);
  ASSERT_FALSE(AllInvalid(live));
  ZANTHLIB_InvalidateSimData();
  Pass();
  EXPECT_TRUE(AllInvalid(Counts())) << "raw BP " << TRANSDUCER_RawCount(1);
  // A calibration point taken "at the current count" has nothing to take.
  ASSERT_EQ(TRANSDUCER_InitCalibration(1), 0);
  EXPECT_EQ(TRANSDUCER_SetCalPoint(1, 0, 0, 100, 0), ZANTHLIB_ERR_THRD);
  // The next datagram brings them back.
  FeedSim(kRaws, 1767);
  Pass();
  EXPECT_EQ(Counts(), live);
  EXPECT_EQ(TRANSDUCER_SetCalPoint(1, 0, 0, 100, 0), 0);
}

TEST_F(HwStaleCounts, FailedDeviceReadInvalidatesTheCounts) {
  InitDevice();
  auto rec = hwtest::RunTimeRecord(kRaws);
  dev->SetRecord(rec.data());
  Pass();
  ASSERT_EQ(TRANSDUCER_RawCount(4), 2400);
  dev->SetReadLength(100);
  Pass();
  EXPECT_TRUE(AllInvalid(Counts()));
  dev->SetReadLength(PLD_RUNTIME_SIZE);
  Pass();
  EXPECT_EQ(TRANSDUCER_RawCount(4), 2400);
}

}  // namespace

// Golden bytes of both datagrams and the calibration inverse that produces the counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "pneusim/datagram.h"
#include "pneusim/model.h"

namespace pneusim {
namespace {

// The datagram is 80 bytes: 12 for the id, 4 for the mark, ten readings of 6 bytes each and a CRC
// of 4. A reading is four zero bytes and then the count, high byte first, so 822 is 0x0336.
TEST(pneusim_Datagram, StatusGoldenBytes) {
  const Counts counts = {822, 3211, 818, 826, 828, 3608, 421, 0, 2753, 1767};
  const StatusBytes b = EncodeStatus(counts);
  const std::vector<uint8_t> head = {
      'U', 'D', 'P', 'S', 'i', 'm', 'S', 't', 'a', 't', 0, 0,  // id in 12 bytes
      0x01, 0x02, 0x03, 0x04,                                  // mark, big-endian
      0, 0, 0, 0, 0x03, 0x36,                                  // ADC 0: 822
      0, 0, 0, 0, 0x0C, 0x8B,                                  // ADC 1: 3211
      0, 0, 0, 0, 0x03, 0x32,                                  // ADC 2: 818
      0, 0, 0, 0, 0x03, 0x3A,                                  // ADC 3: 826
      0, 0, 0, 0, 0x03, 0x3C,                                  // ADC 4: 828
      0, 0, 0, 0, 0x0E, 0x18,                                  // ADC 5: 3608
      0, 0, 0, 0, 0x01, 0xA5,                                  // ADC 6: 421
      0, 0, 0, 0, 0x00, 0x00,                                  // ADC 7
      0, 0, 0, 0, 0x0A, 0xC1,                                  // battery: 2753
      0, 0, 0, 0, 0x06, 0xE7,                                  // flow: 1767
  };
  ASSERT_EQ(head.size(), 76u);
  EXPECT_EQ(0, std::memcmp(b.data(), head.data(), head.size()));
  // The CRC covers the 76 bytes before it and is stored high byte first.
  const uint32_t crc = Crc32(b.data(), 76);
  EXPECT_EQ(b[76], crc >> 24);
  EXPECT_EQ(b[77], (crc >> 16) & 0xFF);
  EXPECT_EQ(b[78], (crc >> 8) & 0xFF);
  EXPECT_EQ(b[79], crc & 0xFF);
  // The checks above use the same Crc32 on both sides and would not notice a wrong polynomial;
  // this published check value of CRC-32 pins the algorithm itself.
  EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
}

TEST(pneusim_Datagram, StatusDecodeAcceptsAndRejectsAsTheControllerDoes) {
  const Counts counts = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  StatusBytes b = EncodeStatus(counts);
  auto back = DecodeStatus(b.data(), b.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, counts);
  EXPECT_FALSE(DecodeStatus(b.data(), 79));
  StatusBytes extra = b;
  extra[10] = 'X';
  extra[11] = 'Y';
  EXPECT_TRUE(DecodeStatus(extra.data(), extra.size())) << "only 10 id bytes compared";
  StatusBytes swapped = b;
  // The same four mark bytes in little-endian order must be refused.
  swapped[12] = 4, swapped[13] = 3, swapped[14] = 2, swapped[15] = 1;
  EXPECT_FALSE(DecodeStatus(swapped.data(), swapped.size()));
}

TEST(pneusim_Datagram, CommandGoldenBytesAndValidation) {
  // Unlike the status datagram, this one stores its numbers low byte first in 64-bit fields, so
  // the valve mask 0x1001 comes out as 0x01, 0x10.
  const CommandBytes b = EncodeCommand(Bit(BCC) | Bit(F));
  const uint8_t expect[40] = {
      'U', 'D', 'P', 'S', 'i', 'm', 'C', 'm', 'd', 0, 0, 0, 0, 0, 0, 0,
      0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0,  // mark, little-endian 64 bit
      0x01, 0x10, 0, 0, 0, 0, 0, 0,        // valves 0 and 12
      0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(b.data(), expect, sizeof expect));

  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    CommandError err;
  };
  std::vector<uint8_t> good(b.begin(), b.end());
  std::vector<uint8_t> longer = good;
  // Trailing bytes beyond the 40 are ignored.
  longer.resize(64, 0xEE);
  std::vector<uint8_t> shortOne(good.begin(), good.end() - 1);
  std::vector<uint8_t> badId = good;
  badId[3] = 'X';
  std::vector<uint8_t> noNul = good;
  // Byte 9 is the terminator after the nine letters of the id and is part of the comparison.
  noNul[9] = 'Z';
  std::vector<uint8_t> badMark = good;
  std::swap(badMark[16], badMark[19]);
  const Row rows[] = {
      {"good", good, CommandError::None},       {"longer", longer, CommandError::None},
      {"short", shortOne, CommandError::Short}, {"id", badId, CommandError::BadId},
      {"id without NUL", noNul, CommandError::BadId}, {"mark", badMark, CommandError::BadMark},
      {"empty", {}, CommandError::Short},
  };
  for (const Row& r : rows) {
    CommandError err = CommandError::None;
    // For the empty row data() may be null, so the length has to be checked before a byte is read.
    auto set = DecodeCommand(r.bytes.data(), r.bytes.size(), &err);
    EXPECT_EQ(err, r.err) << r.name;
    EXPECT_EQ(set.has_value(), r.err == CommandError::None) << r.name;
    if (set) {
      EXPECT_EQ(*set, Bit(BCC) | Bit(F)) << r.name;
    }
  }
}

TEST(pneusim_Calibration, InverseGivesTheControllersDefaultPoints) {
  const Calibration cal = Calibration::Defaults();
  struct Row {
    const char* name;
    uint16_t got, want;
  };
  // Between points the count is interpolated and rounded to the nearest: 45.30 psi on BC gives 822
  // + 45.30 / 90.64 * 2389 = 2015.97, hence 2016. Below zero the count stays at the zero point,
  // and far above the range it stops at 4095.
  const Row rows[] = {
      {"BC zero", PressureToCounts(cal, 0, 0.0), 822},
      {"BC 90.64", PressureToCounts(cal, 0, 90.64), 3211},
      {"BC 45.30", PressureToCounts(cal, 0, 45.30), 2016},
      {"BC below zero", PressureToCounts(cal, 0, -3.0), 822},
      {"BP zero", PressureToCounts(cal, 1, 0.0), 825},
      {"AUX 90.64", PressureToCounts(cal, 2, 90.64), 3204},
      {"EM zero", PressureToCounts(cal, 3, 0.0), 826},
      {"BCdwn 90.64", PressureToCounts(cal, 4, 90.64), 3208},
      {"supply 108", PressureToCounts(cal, 5, 108.0), 3608},
      {"far above range clamps", PressureToCounts(cal, 1, 500.0), 4095},
      {"spare has no calibration", PressureToCounts(cal, 7, 50.0), 0},
      {"flow zero", FlowToCounts(cal, 0), 421},
      {"flow 500", FlowToCounts(cal, 500), 1767},
      {"flow 110", FlowToCounts(cal, 110), 711},
      {"battery 9.2 V", BatteryToCounts(cal, 9.2), 1970},
      {"battery 12.6 V", BatteryToCounts(cal, 12.6), 2753},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
}

TEST(pneusim_Calibration, ControllerReadsBackWithinResolution) {
  const Calibration cal = Calibration::Defaults();
  // One BC count is 90.64 / 2389, about 0.04 psi, so rounding costs about half of that and 0.1
  // leaves room. On BC 120 psi maps to about 3985, still below the 4095 limit where the way back
  // would fail.
  for (int adc = 0; adc <= 5; ++adc) {
    for (double p = 0; p <= 120; p += 0.37) {
      const double back = CountsToPsig(cal, adc, PressureToCounts(cal, adc, p));
      ASSERT_NEAR(back, p, 0.1) << "adc " << adc << " at " << p;
    }
  }
  for (double cim = 0; cim <= 500; cim += 3.7) {
    ASSERT_NEAR(CountsToCim(cal, FlowToCounts(cal, cim)), cim, 2.0) << cim;
  }
}

TEST(pneusim_Calibration, ReadingsCarryFlowInTriplesSixAndNine) {
  Model m;
  m.chargeAll(90.75);
  m.setValves(Bit(DC));
  m.step(2);
  const Calibration cal = Calibration::Defaults();
  const Counts c = Readings(m, cal);
  // Flow fills both index 6 and index 9, the battery is index 8 and the spare index 7 stays 0. The
  // battery is compared in millivolts, where one count is 3400 / 783, about 4.3 mV, well inside
  // the tolerance of 10.
  EXPECT_EQ(c[6], c[9]);
  EXPECT_NEAR(CountsToCim(cal, c[9]), m.flowCim(), 2.0);
  EXPECT_NEAR(CountsToPsig(cal, 5, c[5]), m.transducerPsig(5), 0.1);
  EXPECT_NEAR(CountsToValue(cal.battery.data(), 2, c[8]), 12600, 10);
  EXPECT_EQ(c[7], 0);
}

}  // namespace
}  // namespace pneusim

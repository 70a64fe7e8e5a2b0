/*
 * Checks the parts of the library that can be tested without a scan pass: the fixed-offset byte
 * image of the configuration, the default calibration tables, the printed forms, and the text and
 * number lookups. The image tests mark fields and look for them at their offsets, pass an
 * arbitrary image through decode and encode, and send a configuration through a stored block. The
 * other tests call plain functions and compare what they return or print. Shared configuration
 * state matters only to the block test, which resets it before, between and after its steps.
 */
#include <cstring>

#include "hw_fixture.h"

namespace {

using hwtest::Printed;

// Starts from the defaults, so unmarked fields still hold known values, then marks fields with
// multi-byte patterns in which swapped bytes would show. Flow point 11 and transducer 7 are the
// last elements of their arrays, where a wrong element size adds up to the largest shift.
LibConfig Distinct() {
  LibConfig c;
  SetLibDefConfig(&c);
  c.wPendingChanges = 1;
  c.dwCalibrateUTC = 0x1122334455667788ull;
  c.dwDailyTestUTC = 1700000000;
  c.wScanPeriodMs = 25;
  c.sBattery.CountsMin = 0x0102;
  c.sFlowMeter.CalUTC = 0xA1A2A3A4A5A6A7A8ull;
  c.sFlowMeter.CalPt[11].CalValue = 0xBEEF;
  c.sTransducer[7].dwReserved = 0xCAFEBABE;
  c.sMaintFlow.FlowValueStdzAvg = 0x0F0E0D0C0B0A0908ull;
  c.sChoke.Valve[5].CalTimeMs = 0x4321;
  return c;
}

TEST(HwLibConfigImage, FieldsSitAtTheirOffsetsLittleEndian) {
  uint8_t img[LIBCFG_SIZE] = {};
  LIBCFG_Encode(Distinct(), img);
  EXPECT_EQ(bytes::GetLE16(img + 6), 1);
  // The lowest byte of 0x1122334455667788 comes first, so byte 8 holds 0x88 and byte 15 holds
  // 0x11.
  EXPECT_EQ(img[8], 0x88);
  EXPECT_EQ(img[15], 0x11);
  EXPECT_EQ(bytes::GetLE64(img + 16), 1700000000u);
  EXPECT_EQ(bytes::GetLE16(img + 24), 16);
  EXPECT_EQ(bytes::GetLE16(img + 26), 2);
  EXPECT_EQ(bytes::GetLE16(img + 28), 25);
  EXPECT_EQ(bytes::GetLE16(img + 32 + 8), 0x0102);                 // battery CountsMin
  EXPECT_EQ(bytes::GetLE16(img + 32 + 16), 1970);                  // battery point 0 raw
  EXPECT_EQ(bytes::GetLE64(img + 64), 0xA1A2A3A4A5A6A7A8ull);      // flow CalUTC
  // The flow record starts at 64 with 16 bytes ahead of its points. Eleven points of 6 bytes make
  // 66, and the value sits 4 bytes into its point, which gives offset 150.
  EXPECT_EQ(bytes::GetLE16(img + 64 + 16 + 66 + 4), 0xBEEF);       // flow point 11 value
  EXPECT_EQ(bytes::GetLE16(img + 152 + 16 + 6), 3211);             // transducer 0 point 1 raw
  // Transducer records take 32 bytes each, so number 7 starts at 376 and its reserved word fills
  // 404 to 407, right before the record at 408.
  EXPECT_EQ(bytes::GetLE32(img + 152 + 7 * 32 + 28), 0xCAFEBABEu); // transducer 7 reserved
  EXPECT_EQ(bytes::GetLE64(img + 408 + 72), 0x0F0E0D0C0B0A0908ull);
  EXPECT_EQ(bytes::GetLE16(img + 488 + 16 + 5 * 16 + 10), 0x4321);
}

TEST(HwLibConfigImage, DecodeRestoresEveryByte) {
  uint8_t img[LIBCFG_SIZE];
  // Because 7 is odd, the pattern runs through all 256 byte values before it repeats. Decoding
  // must keep every value as it is: correcting or dropping even a reserved field would break the
  // comparison below.
  for (size_t i = 0; i < sizeof img; ++i) img[i] = static_cast<uint8_t>(i * 7 + 3);
  LibConfig c;
  LIBCFG_Decode(img, c);
  uint8_t back[LIBCFG_SIZE] = {};
  LIBCFG_Encode(c, back);
  EXPECT_EQ(0, std::memcmp(img, back, sizeof img));
}

TEST(HwLibConfigImage, BlockOneRoundTripsThroughTheConfigurationImage) {
  testsupport::TempRoot root;
  ZANTHCFG_ResetForTest();
  const LibConfig c = Distinct();
  ASSERT_EQ(LIBCFG_WriteBlock(c, 1), 0);
  // Resetting between the write and the load keeps the read from being served by state the write
  // left in memory.
  ZANTHCFG_ResetForTest();
  ASSERT_EQ(ZANTHCFG_LoadConfig(1), 0);
  LibConfig back;
  ASSERT_EQ(LIBCFG_ReadBlock(back), 0);
  uint8_t a[LIBCFG_SIZE], b[LIBCFG_SIZE];
  // Both sides are compared as encoded images, which covers each encoded field and leaves struct
  // padding out.
  LIBCFG_Encode(c, a);
  LIBCFG_Encode(back, b);
  EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
  ZANTHCFG_ResetForTest();
}

TEST(HwDefaults, SetLibDefConfigBuildsTheDefaultTables) {
  LibConfig c;
  // A stale value set beforehand shows that the defaults overwrite the whole record and do not
  // just fill in their own fields.
  c.sTransducer[3].CalUTC = 99;  // zeroed by the defaults
  std::string out = Printed([&] { SetLibDefConfig(&c); });
  EXPECT_EQ(c.dwCalibrateUTC, 1577836800u);
  EXPECT_EQ(c.dwDailyTestUTC, 1577836800u);
  EXPECT_EQ(c.wScanPeriodMs, 20);
  EXPECT_EQ(c.sTransducer[3].CalUTC, 0u);
  EXPECT_EQ(c.sTransducer[2].CalPt[0].RawValue, 818);
  EXPECT_EQ(c.sTransducer[5].CalPt[1].CalValue, 10800);
  EXPECT_EQ(c.sTransducer[7].NumCalPoints, 0);
  EXPECT_EQ(c.sFlowMeter.CalPt[11].RawValue, 1767);
  EXPECT_EQ(c.sBattery.CountsMax, 4095);
  EXPECT_NE(out.find("SetLibDefConfig(): Config[dwCalibrateUTC]: 1577836800\n"), std::string::npos);
  EXPECT_NE(out.find("TRANSDUCER_SetDefaultCal[7]:  Default configuration set.\n"), std::string::npos);
  EXPECT_NE(out.find("SetLibDefConfig(): End Set Default Config"), std::string::npos);
}

// Reaching the expectations at all shows that each call returned without using the null pointer.
// The transducer message also names the index it was given.
TEST(HwDefaults, NullRecordsAreReportedNotTouched) {
  std::string out = Printed([] {
    BATTERY_SetDefaultCal(nullptr);
    FLOWMETER_SetDefaultCal(nullptr);
    TRANSDUCER_SetDefaultCal(4, nullptr);
  });
  EXPECT_NE(out.find("BATTERY_SetDefaultCal: Null config pointer.  Default not set."), std::string::npos);
  EXPECT_NE(out.find("FLOWMETER_SetDefaultCal: Null config pointer.  Default not set."), std::string::npos);
  EXPECT_NE(out.find("TRANSDUCER_SetDefaultCal[4]: Null config pointer.  Default not set.\n"), std::string::npos);
}

TEST(HwPrinters, TransducerAndChokeLayouts) {
  TransducerCal t;
  TRANSDUCER_SetDefaultCal(0, &t);
  // A state without a name keeps its number in the output and gets the text UNKNOWN.
  t.CalState = 9;
  EXPECT_EQ(Printed([&] { ZANTHCFG_PrintTransducerConfig(&t); }),
            "=== Transducer Config ===\n"
            "CalUTC=0, CountsMin=140, CountsMax=4000, CalState=9 (UNKNOWN), NumCalPoints=2\n"
            "  CalPoint[0]: RawValue=822, RawMV=1006, CalValue=0\n"
            "  CalPoint[1]: RawValue=3211, RawMV=3921, CalValue=9064\n");
  ChokeCal ch;
  ch.CalState = 3;
  ch.Valve[2] = {1700000000, 1, 1500, 0};
  std::string out = Printed([&] { ZANTHCFG_PrintChokeConfig(&ch); });
  EXPECT_NE(out.find("Overall CalUTC=0, CalState=3 (GOOD)\n"), std::string::npos);
  EXPECT_NE(out.find("  Valve E5: CalUTC=1700000000, CalState=1 (PENDING), CalTimeMs=1500\n"), std::string::npos);
  // A null record prints one line and no heading.
  EXPECT_EQ(Printed([] {
              ZANTHCFG_PrintTransducerConfig(nullptr);
              ZANTHCFG_PrintChokeConfig(nullptr);
              ZANTHCFG_PrintMaintainFlowConfig(nullptr);
            }),
            "Transducer Config: <NULL>\nChoke Config: <NULL>\nMaintFlow Config: <NULL>\n");
}

TEST(HwPrinters, MaintainFlowAndAllTransducers) {
  MaintFlowCal m;
  m.PulseInterval[1] = 1234;
  m.FlowValueStdzAvg = 77;
  std::string out = Printed([&] { ZANTHCFG_PrintMaintainFlowConfig(&m); });
  EXPECT_NE(out.find("CalUTC=0, CalState=0 (INIT), PulseIntervalAvg=0, FlowValueStdzAvg=77\n"), std::string::npos);
  EXPECT_NE(out.find(", PulseInterval[1]=1234\n"), std::string::npos);
  TransducerCal recs[2];
  out = Printed([&] { ZANTHCFG_PrintAllTransducers(recs, 2); });
  // A find result of 0 means the output starts with this text.
  EXPECT_EQ(out.find("=== All Transducers (2 total) ===\n--- Transducer[0] ---\n"), 0u);
  EXPECT_NE(out.find("--- Transducer[1] ---\n"), std::string::npos);
}

TEST(HwTexts, StatusCodes) {
  struct Case {
    uint16_t code;
    const char* shortText;
    const char* longText;
  } cases[] = {
      {0x0000, "Good", "Good"},
      {0xF000, "Drvr", "Driver fail"},
      {0xF001, "Thrd", "ADC Thread fail"},
      {0xF005, "XAdc", "XDCR Input out-of-range"},
      {0xF00D, "BNrm", "Battery Normalization fail"},
      {0xF00F, "CHCal", "Choke Calibration fail"},
      {0xF010, "????", "?other?"},
      {0x0001, "????", "?other?"},
  };
  // The last two codes in the table lie just above and well below the named 0xF0xx codes, and both
  // must give the fallback texts.
  for (const auto& c : cases) {
    EXPECT_STREQ(ZANTHLIB_StatusText(c.code, 0), c.shortText) << std::hex << c.code;
    EXPECT_STREQ(ZANTHLIB_StatusText(c.code, 1), c.longText) << std::hex << c.code;
  }
  EXPECT_STREQ(ZANTHLIB_PLDStatusText(7), "Sim Error");
  EXPECT_STREQ(ZANTHLIB_PLDStatusText(8), "<invalid>");
  EXPECT_STREQ(ZANTHLIB_PLDStatusText(500), "<invalid>");
  EXPECT_STREQ(ZANTHLIB_CalStateText(4), "UNKNOWN");
}

TEST(HwLookups, ChannelsAndValves) {
  // ADC bits do not follow channel order: 0x100 is channel 6, 0x40 is 7 and 0x80 is 8. An unknown
  // bit gives 65535, and an unknown channel gives 0.
  EXPECT_EQ(ZANTHLIB_ADCBitToNum(0x100), 6);
  EXPECT_EQ(ZANTHLIB_ADCBitToNum(0x40), 7);
  EXPECT_EQ(ZANTHLIB_ADCBitToNum(0x200), 65535);
  EXPECT_EQ(ZANTHLIB_ADCBitToNum(0), 65535);
  EXPECT_EQ(ZANTHLIB_ADCNumToBit(9), 0u);
  EXPECT_EQ(ZANTHLIB_ADCNumToBit(8), 0x80u);
  EXPECT_EQ(ZANTHLIB_ADCNumToBit(6), 0x100u);
  for (uint16_t v = 0; v < VALVE_COUNT; ++v) {
    EXPECT_EQ(ZANTHLIB_ValveNumToBit(v), 1ull << v);
    EXPECT_EQ(ZANTHLIB_ValveNumToPLDIdx(v), v);
    EXPECT_EQ(ZANTHLIB_ValvePLDIdxToBit(v), 1ull << v);
  }
  EXPECT_EQ(ZANTHLIB_ValveNumToBit(22), 0u);
  EXPECT_EQ(ZANTHLIB_ValveNumToPLDIdx(22), 65535);
  // 65535 is what a failed index lookup returns, so chaining the two lookups for a bad valve ends
  // in an empty bit mask.
  EXPECT_EQ(ZANTHLIB_ValvePLDIdxToBit(65535), 0u);
  EXPECT_STREQ(pPLDValveNames[12], "  F");
  EXPECT_STREQ(pPLDValveNamesNoPadding[12], "F");
  EXPECT_STREQ(pPLDValveNamesNoPadding[22], "INV");
  EXPECT_STREQ(ZANTHLIB_ValveName(12, true), "  F");
  EXPECT_STREQ(ZANTHLIB_ValveName(7, false), "4P");
  // A number far past the table gives the same INV text as entry 22, so the function has to check
  // the range before it indexes.
  EXPECT_STREQ(ZANTHLIB_ValveName(900, false), "INV");
  EXPECT_STREQ(LEDCTRL_ModeName(1, true), "Fast-Flash");
  EXPECT_STREQ(LEDCTRL_ModeName(3, false), " ON");
  EXPECT_STREQ(LEDCTRL_ModeName(200, false), "INV");
}

}  // namespace

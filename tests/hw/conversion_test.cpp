/*
 * Raw counts are turned into pressures, flow, millivolts and supply readings, and the records that
 * steer this are validated and repaired. Most tests place counts in the fake device's record, run
 * a pass so that the library scans and converts them, and then read value and status through the
 * public functions. The validation tests call the record checks directly, while the activation
 * tests hand a whole configuration to ZANTHLIB_SetConfig and read back what became active. The
 * last tests cover how single calibration stamps combine into one date.
 */
#include "hw_fixture.h"

namespace {

using hwtest::HwTest;
using hwtest::Printed;

TEST(HwCountsToMV, DefaultFormula) {
  struct {
    // The two largest counts give the same 39979, so the input is capped before scaling and the
    // result still fits 16 bits.
    uint16_t count, mv;
  } cases[] = {{0, 0}, {1, 5}, {822, 1006}, {4095, 4999}, {0x8000, 39979}, {0xFFFF, 39979}};
  for (auto c : cases) EXPECT_EQ(ZANTHLIB_CountsToMV(c.count), c.mv) << c.count;
}

TEST(HwNormalize, EdgeCases) {
  // Equal counts at both points would mean dividing by zero. The value is 0 and the status is the
  // code the caller passed in, but the millivolts are still computed.
  const CalPoint same[2] = {{500, 0, 0}, {500, 0, 100}};
  NormResult r = ZANTHLIB_Normalize(700, same, 2, ZANTHLIB_ERR_XNRM);
  EXPECT_EQ(r.wStatus, ZANTHLIB_ERR_XNRM);
  EXPECT_EQ(r.wValue, 0);
  EXPECT_EQ(r.wMV, ZANTHLIB_CountsToMV(700));
  // With no points there is no table to use. The different code shows that the caller chooses
  // which error is reported.
  r = ZANTHLIB_Normalize(700, same, 0, ZANTHLIB_ERR_FNRM);
  EXPECT_EQ(r.wStatus, ZANTHLIB_ERR_FNRM);
  // A steep table never yields a value in the status range.
  const CalPoint steep[2] = {{0, 0, 0}, {100, 0, 60000}};
  // Count 200 extrapolates to 200 * 60000 / 100 = 120000, which does not fit 16 bits, so it is cut
  // to ZANTHLIB_VALUE_MAX with a good status.
  r = ZANTHLIB_Normalize(200, steep, 2, ZANTHLIB_ERR_XNRM);
  EXPECT_EQ(r.wStatus, 0);
  EXPECT_EQ(r.wValue, ZANTHLIB_VALUE_MAX);
  // Without calibrated millivolts the default formula applies.
  EXPECT_EQ(r.wMV, ZANTHLIB_CountsToMV(200));
}

class HwConversion : public HwTest {
 protected:
  void SetUp() override {
    HwTest::SetUp();
    InitDevice();
  }
  // The getters return what the last pass converted, so the pass after changing the record is
  // needed before any reading.
  void Read(const std::vector<uint16_t>& raws) {
    auto rec = hwtest::RunTimeRecord(raws);
    dev->SetRecord(rec.data());
    Pass();
  }
};

TEST_F(HwConversion, TransducerCountsThroughTheDefaultTable) {
  // A count outside the range sets the status but does not suppress the value: 4050 gives (4050 -
  // 822) * 9064 / 2389 = 12247 together with the error. Count 400 is inside 140..4000, so its
  // negative result reads 0 with a good status.
  struct Case {
    uint16_t adc, raw, value, mv, status;
  } cases[] = {
      {0, 822, 0, 1006, 0},
      {0, 3211, 9064, 3921, 0},
      {0, 2016, 4530, 2462, 0},
      {0, 400, 0, 491, 0},                   // below the first point, negative reads 0
      {0, 4050, 12247, 4944, ZANTHLIB_ERR_XADC},  // extrapolated beyond the range
      {0, 100, 0, 125, ZANTHLIB_ERR_XADC},
      {5, 3608, 10800, 4405, 0},
      {7, 1000, 0, 1223, ZANTHLIB_ERR_XADC},  // no points and range 0..0
  };
  for (const auto& c : cases) {
    std::vector<uint16_t> raws(9, 1000);
    raws[c.adc] = c.raw;
    Read(raws);
    // Starting from 0xFFFF shows that the call really writes the status, even when it is 0.
    uint16_t st = 0xFFFF;
    EXPECT_EQ(TRANSDUCER_Pressure(c.adc, &st), c.value) << c.adc << "/" << c.raw;
    EXPECT_EQ(st, c.status) << c.adc << "/" << c.raw;
    EXPECT_EQ(TRANSDUCER_Voltage(c.adc), c.mv) << c.adc << "/" << c.raw;
    EXPECT_EQ(TRANSDUCER_RawCount(c.adc), c.raw);
  }
}

TEST_F(HwConversion, FlowFromTheAnalogInputAndBattery) {
  struct Case {
    // The count 300 lies below the first point at 421 but inside the range, so it reads 0 with a
    // good status; 200 is outside the range and reports an error.
    uint16_t raw, flow, status;
  } cases[] = {{300, 0, 0}, {421, 0, 0}, {1767, 500, 0}, {684, 100, 0}, {711, 110, 0}, {200, 0, ZANTHLIB_ERR_XADC}};
  for (const auto& c : cases) {
    Read({0, 0, 0, 0, 0, 0, c.raw, 0, 2672});
    uint16_t st = 0xFFFF;
    EXPECT_EQ(FLOWMETER_Rate(&st), c.flow) << c.raw;
    EXPECT_EQ(st, c.status) << c.raw;
    EXPECT_EQ(FLOWMETER_RawCount(), c.raw);
    EXPECT_EQ(FLOWMETER_Voltage(), TRANSDUCER_Voltage(ADC_FLOW));
  }
  uint16_t st = 0xFFFF;
  EXPECT_EQ(BATTERY_VoltageMV(&st, nullptr, nullptr), 12250);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(BATTERY_RawCount(), 2672);
}

TEST_F(HwConversion, SupplyFlagsFollowTheStatusRegister) {
  struct {
    // A set bit means that the supply is missing: 0x02 clears the DC flag and 0x04 clears the AC
    // flag.
    uint8_t reg, ac, dc;
  } cases[] = {{0x00, 1, 1}, {0x02, 1, 0}, {0x04, 0, 1}, {0x06, 0, 0}};
  for (auto c : cases) {
    dev->SetByte(RT_OFF_MISC_STATUS, c.reg);
    Pass();
    uint8_t ac = 9, dc = 9;
    BATTERY_VoltageMV(nullptr, &ac, &dc);
    EXPECT_EQ(ac, c.ac) << int(c.reg);
    EXPECT_EQ(dc, c.dc) << int(c.reg);
  }
  dev->SetReadLength(10);
  Pass();
  uint8_t ac = 9, dc = 9;
  BATTERY_VoltageMV(nullptr, &ac, &dc);
  EXPECT_EQ(ac + dc, 0);
}

TEST_F(HwConversion, BadChannelNumbersAreParameterErrors) {
  uint16_t st = 0;
  // A record carries nine counts, but the ninth is the battery, so 8 is already too high for a
  // pressure channel.
  EXPECT_EQ(TRANSDUCER_Pressure(8, &st), ZANTHLIB_ERR_PARM);
  EXPECT_EQ(st, ZANTHLIB_ERR_PARM);
  EXPECT_EQ(TRANSDUCER_RawCount(9), ZANTHLIB_ERR_PARM);
  EXPECT_EQ(TRANSDUCER_Voltage(200), ZANTHLIB_ERR_PARM);
  EXPECT_EQ(TRANSDUCER_ChangeRate(8, &st), ZANTHLIB_ERR_PARM);
  TransducerCal t;
  // The 77 is a marker: a refused channel number must leave the caller's record untouched.
  t.CountsMin = 77;
  TRANSDUCER_GetCfg(8, &t);
  EXPECT_EQ(t.CountsMin, 77);
}

TEST_F(HwConversion, PulsedFlowOverridesForFiveSeconds) {
  Read({0, 0, 0, 0, 0, 0, 1767, 0, 0});
  FLOWMETER_SetPulsedRate(800);
  uint16_t st = 0;
  EXPECT_TRUE(FLOWMETER_PulseMode());
  EXPECT_EQ(FLOWMETER_Rate(&st), 800);
  // Status 1 is no error here; it tells that the rate comes from the pulsed source.
  EXPECT_EQ(st, 1);
  // After 249 passes of 20 ms, 4980 ms have gone by and the override still holds. The next pass
  // reaches 5000 ms and ends it.
  Pass(249);
  EXPECT_EQ(FLOWMETER_Rate(&st), 800);
  Pass();
  EXPECT_FALSE(FLOWMETER_PulseMode());
  EXPECT_EQ(FLOWMETER_Rate(&st), 500);
  EXPECT_EQ(st, 0);
  FLOWMETER_SetPulsedRate(1500);
  EXPECT_TRUE(FLOWMETER_PulseMode());
  // A rate of 2000 is not just ignored: it ends the override started with 1500, and the analog
  // input's 500 is back at once.
  FLOWMETER_SetPulsedRate(2000);
  EXPECT_FALSE(FLOWMETER_PulseMode());
  EXPECT_EQ(FLOWMETER_Rate(&st), 500);
}

// ---- validation rules ----
struct XdcrRule {
  const char* name;
  uint16_t min, max;
  CalPoint p0, p1;
  uint16_t status;
  // Null marks a row that must pass; the other rows give the complete text expected.
  const char* message;
};

// GoogleTest finds this overload through the namespace of the type and shows the rule's name
// instead of the raw bytes of the struct.
void PrintTo(const XdcrRule& r, std::ostream* os) { *os << r.name; }

class HwTransducerValidation : public ::testing::TestWithParam<XdcrRule> {};

TEST_P(HwTransducerValidation, Rule) {
  const XdcrRule& r = GetParam();
  TransducerCal rec;
  rec.CountsMin = r.min;
  rec.CountsMax = r.max;
  rec.CalPt[0] = r.p0;
  rec.CalPt[1] = r.p1;
  uint16_t st = 0;
  // The number 3 matters for the message prefix, and false asks for validation without a time
  // stamp.
  std::string out = Printed([&] { st = TRANSDUCER_CalEntryValidate(3, &rec, false); });
  EXPECT_EQ(st, r.status);
  EXPECT_EQ(rec.CalState, r.status ? CAL_STATE_ERROR : CAL_STATE_GOOD);
  if (r.message) {
    // The whole output is compared, so validation has to stop at the first broken rule and print
    // one line.
    EXPECT_EQ(out, r.message);
  } else {
    EXPECT_EQ(rec.NumCalPoints, 2);
  }
}

// Rows start from the good record and change what their rule needs. A zero count is accepted for
// point 0 if the minimum is 0 and the value is not, but at point 1 it passes the range check and
// then fails against the 822 before it.
INSTANTIATE_TEST_SUITE_P(
    HwRules, HwTransducerValidation,
    ::testing::Values(
        XdcrRule{"Good", 140, 4000, {822, 0, 0}, {3211, 0, 9064}, 0, nullptr},
        XdcrRule{"MinNotBelowMax", 4000, 140, {822, 0, 0}, {3211, 0, 9064}, 0xF004,
                 "TRANSDUCER_CalEntryValidate[3]: min 4000, max 140. Fail.\n"},
        XdcrRule{"Point0BelowMin", 140, 4000, {100, 0, 0}, {3211, 0, 9064}, 0xF004,
                 "TRANSDUCER_CalEntryValidate[3]: calpt 0, rawVal 100, min 140.  Fail.\n"},
        XdcrRule{"Point0AboveMax", 140, 4000, {4001, 0, 0}, {3211, 0, 9064}, 0xF004,
                 "TRANSDUCER_CalEntryValidate[3]: calpt 0, rawVal 4001, max 4000.  Fail.\n"},
        XdcrRule{"Point0AllZero", 0, 4000, {0, 0, 0}, {3211, 0, 9064}, 0xF004,
                 "TRANSDUCER_CalEntryValidate[3]: vals == 0.  Fail.\n"},
        XdcrRule{"Point0ZeroRawNeedsMinZero", 140, 4000, {0, 0, 5}, {3211, 0, 9064}, 0xF004,
                 "TRANSDUCER_CalEntryValidate[3]: calpt 0, rawVal 0, min 140.  Fail.\n"},
        XdcrRule{"Point0ZeroRawAccepted", 0, 4000, {0, 0, 5}, {3211, 0, 9064}, 0, nullptr},
        XdcrRule{"Point1AllZero", 140, 4000, {822, 0, 0}, {0, 0, 0}, 0xF004,
                 "TRANSDUCER_CalEntryValidate[3]: vals == 0.  Fail.\n"},
        XdcrRule{"Point1ZeroRawWithMin", 140, 4000, {822, 0, 0}, {0, 0, 9064}, 0xF004,
                 "TRANSDUCER_CalEntryValidate[3]: calpt 1, rawVal 0, min 140.  Fail.\n"},
        XdcrRule{"Point1ZeroRawMinZero", 0, 4000, {822, 0, 0}, {0, 0, 9064}, 0xF004,
                 "TRANSDUCER_CalEntryValidate[3]: calpt 1, rawVal 0, prevRawVal 822.  Fail.\n"},
        XdcrRule{"Point1AboveMax", 140, 4000, {822, 0, 0}, {4001, 0, 9064}, 0xF004,
                 "TRANSDUCER_CalEntryValidate[3]: calpt 1, rawVal 4001, max 4000.  Fail.\n"},
        XdcrRule{"Point1NotAbovePoint0", 140, 4000, {822, 0, 0}, {822, 0, 9064}, 0xF004,
                 "TRANSDUCER_CalEntryValidate[3]: calpt 1, rawVal 822, prevRawVal 822.  Fail.\n"},
        XdcrRule{"Point1ValueNotAbove", 140, 4000, {822, 0, 500}, {3211, 0, 500}, 0xF004,
                 "TRANSDUCER_CalEntryValidate[3]: calpt 1, calVal 500, prevCalVal 500.  Fail.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HwConversion, ValidationStampsOnlyWhenAsked) {
  TransducerCal rec;
  TRANSDUCER_SetDefaultCal(1, &rec);
  // A wrong point count is no reason to fail: validation sets it to 2, with or without stamping.
  rec.NumCalPoints = 0;
  EXPECT_EQ(TRANSDUCER_CalEntryValidate(1, &rec, false), 0);
  EXPECT_EQ(rec.CalUTC, 0u);
  EXPECT_EQ(rec.NumCalPoints, 2);
  EXPECT_EQ(TRANSDUCER_CalEntryValidate(1, &rec, true), 0);
  EXPECT_EQ(rec.CalUTC, static_cast<uint64_t>(zclock::Wall().tv_sec));
}

TEST(HwFlowValidation, Rules) {
  FlowMeterCal good;
  FLOWMETER_SetDefaultCal(&good);
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers and each row can
    // carry its own change.
    void (*change)(FlowMeterCal&);
    uint16_t status;
  } cases[] = {
      {"defaults", [](FlowMeterCal&) {}, 0},
      {"range", [](FlowMeterCal& r) { r.CountsMin = r.CountsMax; }, 0xF004},
      {"outside", [](FlowMeterCal& r) { r.CalPt[11].RawValue = 4001; }, 0xF004},
      {"order", [](FlowMeterCal& r) { r.CalPt[5].RawValue = r.CalPt[4].RawValue; }, 0xF004},
      {"value", [](FlowMeterCal& r) { r.CalPt[5].CalValue = r.CalPt[4].CalValue; }, 0xF004},
      {"zeroLater", [](FlowMeterCal& r) { r.CalPt[3].RawValue = 0; }, 0xF004},
      {"zeroFirstNeedsMin0", [](FlowMeterCal& r) { r.CalPt[0] = {0, 0, 1}; r.CalPt[1].CalValue = 50; }, 0xF004},
      {"zeroFirstOk", [](FlowMeterCal& r) { r.CountsMin = 0; r.CalPt[0] = {0, 0, 1}; }, 0},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so one row's damage does not reach the next.
    FlowMeterCal r = good;
    // The wrong count of 3 has to come back as 12 when the record passes.
    r.NumCalPoints = 3;
    c.change(r);
    EXPECT_EQ(FLOWMETER_CalEntryValidate(&r, false), c.status) << c.name;
    EXPECT_EQ(r.CalState, c.status ? CAL_STATE_ERROR : CAL_STATE_GOOD) << c.name;
    if (!c.status) {
      EXPECT_EQ(r.NumCalPoints, 12) << c.name;
    }
  }
}

// ---- activation ----
TEST_F(HwConversion, ActivationRepairsInvalidRecordsWithDefaults) {
  LibConfig c;
  SetLibDefConfig(&c);
  // Swapped limits make this record invalid, so activation replaces it with the default for its
  // own channel, whose first count is 818 and not the 822 of channel 0.
  c.sTransducer[2].CountsMin = 4000;
  c.sTransducer[2].CountsMax = 140;
  c.sTransducer[2].CalUTC = 1234;
  c.sTransducer[6] = TransducerCal{};  // the flow input's record is not checked
  c.sTransducer[6].CountsMin = 5;
  c.sFlowMeter.CalPt[3].RawValue = 1;
  c.sBattery.CountsMin = c.sBattery.CountsMax = 7;
  c.sBattery.CalUTC = 555;
  c.wScanPeriodMs = 0;
  // Activation still returns 0, since broken records are replaced and reported, not refused.
  std::string out = Printed([&] { EXPECT_EQ(ZANTHLIB_SetConfig(&c), 0); });
  EXPECT_NE(out.find("ZANTHLIB_SetConfig(): TRANSDUCER_CalEntryValidate(2) = 61444\r\n"), std::string::npos);
  EXPECT_NE(out.find("ZANTHLIB_SetConfig(): Setting transducer 2 default calibration!"), std::string::npos);
  EXPECT_NE(out.find("TRANSDUCER_CalEntryValidate(6) skipped (Analog flow meter)"), std::string::npos);
  EXPECT_NE(out.find("ZANTHLIB_SetConfig(): Setting Flowmeter default calibration!"), std::string::npos);
  EXPECT_NE(out.find("ZANTHLIB_SetConfig(): Battery Config check failed."), std::string::npos);
  EXPECT_NE(out.find("ZANTHLIB_SetConfig(): Configuration Activated to sZANTHLIB.sCfg."), std::string::npos);
  LibConfig a;
  ZANTHLIB_GetConfig(&a);
  EXPECT_EQ(a.sTransducer[2].CountsMin, 140);
  EXPECT_EQ(a.sTransducer[2].CalPt[0].RawValue, 818);
  EXPECT_EQ(a.sTransducer[6].CountsMin, 5);
  // Channel 7 keeps the error state because its default range of 0..0 does not pass validation
  // either.
  EXPECT_EQ(a.sTransducer[7].CalState, CAL_STATE_ERROR);
  EXPECT_EQ(a.sFlowMeter.CalPt[3].RawValue, 738);
  EXPECT_EQ(a.sBattery.CountsMax, 4095);
  // The battery gets its default limits back but keeps its stamp.
  EXPECT_EQ(a.sBattery.CalUTC, 555u);
  EXPECT_EQ(a.wScanPeriodMs, 20);
  EXPECT_EQ(ZANTHLIB_SetConfig(nullptr), ZANTHLIB_ERR_PARM);
}

TEST_F(HwConversion, CorruptPointCountNeverReadsBeyondTheRecord) {
  LibConfig c;
  ZANTHLIB_GetConfig(&c);
  // The count is far beyond the points a record can hold, yet the reading below is the same 12250
  // as with an intact record.
  c.sBattery.NumCalPoints = 60000;
  ZANTHLIB_SetConfig(&c);
  Read({0, 0, 0, 0, 0, 0, 0, 0, 2672});
  uint16_t st = 0xFFFF;
  EXPECT_EQ(BATTERY_VoltageMV(&st, nullptr, nullptr), 12250);
  EXPECT_EQ(st, 0);
}

TEST(HwSystemCalTime, OldestOrNewest) {
  // Stamps of 0 are skipped. If the rest lie within 86400 seconds the newest is taken, otherwise
  // the oldest: a gap of exactly 86400 still gives 1086400, while 86401 falls back to 1000000.
  struct Case {
    uint64_t flow, xd0, choke;
    uint64_t expect;
  } cases[] = {
      {0, 0, 0, 0},
      {1000000, 0, 0, 1000000},
      {1000000, 1000000 + 90000, 0, 1000000},
      {1000000, 1000000 + 3600, 0, 1003600},
      {1000000, 1000000 + 86400, 0, 1086400},
      {1000000, 1000000 + 86401, 1000000 + 5, 1000000},
  };
  for (const auto& c : cases) {
    LibConfig cfg;
    cfg.sFlowMeter.CalUTC = c.flow;
    cfg.sTransducer[0].CalUTC = c.xd0;
    // If this stamp counted, it would be the oldest by far and the result would be 1.
    cfg.sTransducer[6].CalUTC = 1;  // not in the list
    cfg.sChoke.CalUTC = c.choke;
    EXPECT_EQ(ZANTHLIB_CalcSystemCalUTC(cfg), c.expect);
  }
}

TEST_F(HwConversion, OldestCalibrationCountsNeverCalibratedItems) {
  // An item without a stamp counts as the oldest here, so the result is 0, whereas
  // ZANTHLIB_CalcSystemCalUTC skips such items.
  EXPECT_EQ(ZANTHLIB_GetOldestCalUTC(), 0u);
  LibConfig c;
  ZANTHLIB_GetConfig(&c);
  c.sFlowMeter.CalUTC = 500;
  for (int i = 0; i < 5; ++i) c.sTransducer[i].CalUTC = 400 + i;
  c.sMaintFlow.CalUTC = 900;
  c.sChoke.CalUTC = 300;
  ZANTHLIB_SetConfig(&c);
  // With the counted items stamped, the smallest of 500, 400 to 404, 900 and 300 wins, which is
  // the choke's.
  EXPECT_EQ(ZANTHLIB_GetOldestCalUTC(), 300u);
  EXPECT_EQ(ZANTHLIB_GetTransducerCalUTC(4), 404u);
  // A channel number out of range gives 0, the same as never calibrated, and not an error code.
  EXPECT_EQ(ZANTHLIB_GetTransducerCalUTC(8), 0u);
  EXPECT_EQ(ZANTHLIB_GetFlowMeterCalUTC(), 500u);
}

}  // namespace

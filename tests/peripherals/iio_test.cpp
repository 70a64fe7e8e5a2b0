/*
 * Runs the IIO sensor module against sysfs attribute files in a temporary root and a fake clock,
 * so no sensor or real waiting is needed. A test writes the device files, calls IIO_Init, drives
 * the loop by hand through Passes, and then reads the outcome from the getters, the records, the
 * service replies or the files the module wrote. The first pass also initialises the sensors, so
 * devices, configuration and any special settle hook have to be in place before it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/clock.h"
#include "common/config.h"
#include "peripherals/iio.h"
#include "platform/platform.h"
#include "support/test_root.h"
#include "test_util.h"

namespace {

using periphtest::CaptureClient;

const std::string kDev = "/sys/bus/iio/devices/iio:device";

// A sysfs tree as the kernel drivers publish it: barometer on device 0, accelerometer on 1,
// gyroscope on 2 and an unrelated device on 3.
class PeriphIio : public ::testing::Test {
 public:
  // Device 3 exists in each test, so the tests without a sensor exercise a name that does not
  // match and not just an empty tree.
  void SetUp() override {
    ZANTHCFG_ResetForTest();
    IIO_SetSettleHook(NoSettle);
    AddDevice(3, "iio-hwmon", {});
  }
  // One test installs its own hook that writes into that test's device tree; removing it here
  // keeps it from running after the test's root_ is gone.
  void TearDown() override { IIO_SetSettleHook(nullptr); }

  static void NoSettle() {}

  void AddDevice(int n, const std::string& name, std::initializer_list<std::pair<const char*, const char*>> attrs) {
    Write(n, "name", name + "\n");
    for (const auto& [a, v] : attrs) Write(n, a, v);
  }
  void Write(int n, const std::string& attr, const std::string& value) {
    root_.WriteFile(kDev + std::to_string(n) + "/" + attr, value);
  }
  std::string Read(int n, const std::string& attr) { return root_.ReadFile(kDev + std::to_string(n) + "/" + attr); }
  void Remove(int n, const std::string& attr) { std::filesystem::remove(root_.Real(kDev + std::to_string(n) + "/" + attr)); }

  void AddBarometer() {
    // The raw values give round results: 4149248 / 4096 is exactly 1013, and 2534 at a scale of 10
    // / 1000 gives 25.34. The pressure scale text is rounded, so it could not reach 1013 within
    // the 1e-9 that the conversion test demands.
    AddDevice(0, "lps22hh",
              {{"in_pressure_raw", "4149248\n"}, {"in_temp_raw", "2534\n"}, {"in_pressure_scale", "0.024414\n"},
               {"in_temp_scale", "10.000000\n"}, {"sampling_frequency", "1\n"}});
  }
  void AddMotion() {
    AddDevice(1, "lsm6ds3h_accel",
              {{"in_accel_x_raw", "100\n"}, {"in_accel_y_raw", "-200\n"}, {"in_accel_z_raw", "8192\n"},
               {"in_accel_scale", "0\n"}, {"sampling_frequency", "0\n"}});
    AddDevice(2, "lsm6ds3h_gyro",
              {{"in_anglvel_x_raw", "10\n"}, {"in_anglvel_y_raw", "20\n"}, {"in_anglvel_z_raw", "-30\n"},
               {"in_anglvel_scale", "0\n"}, {"sampling_frequency", "0\n"}});
  }
  // Fields not set here keep whatever IIOCfgData constructs. A failed ASSERT leaves only this
  // helper, not the calling test.
  void SetConfig(uint16_t samples, uint16_t periodMs) {
    IIOCfgData c;
    c.wSamplesPerAvg = samples;
    c.wAvgPeriodMs = periodMs;
    uint8_t b[IIO_CFG_SIZE];
    IIO_EncodeConfig(c, b);
    ASSERT_EQ(ZANTHCFG_UpdateSubData(ZANTHCFG_BLK_IIO, b, sizeof b, 0), 0);
  }
  // Each Spoil method breaks the temperature and a single accelerometer axis and leaves pressure
  // alone, which shows that one bad axis fails the whole acceleration while the other quantity of
  // the barometer goes on.
  void SpoilMissing() {
    Remove(0, "in_temp_raw");
    Remove(1, "in_accel_y_raw");
  }
  void SpoilEmpty() {
    Write(0, "in_temp_raw", "");
    Write(1, "in_accel_y_raw", "");
  }
  void SpoilText() {
    Write(0, "in_temp_raw", "n/a\n");
    Write(1, "in_accel_y_raw", "x\n");
  }
  void Passes(int n) {
    for (int i = 0; i < n; ++i) IIO_LoopPass();
  }

  testsupport::TempRoot root_;
  // Time moves only through AdvanceMs, so an averaging period never ends during a run of passes by
  // itself.
  zclock::ScopedFakeClock clock_;
};

TEST_F(PeriphIio, ZeroConfigurationIsReplacedByTheDefaultsAndSaved) {
  IIO_Init(nullptr);
  uint8_t b[IIO_CFG_SIZE] = {};
  size_t size = 0;
  ASSERT_EQ(ZANTHCFG_GetSubData(ZANTHCFG_BLK_IIO, b, sizeof b, &size), 0);
  // The last four bytes are two little-endian 16-bit values: 0x001E is 30 samples per average and
  // 0x03E8 is a period of 1000 ms.
  const uint8_t expected[IIO_CFG_SIZE] = {0x02, 0x01, 0x01, 0x01, 0x1E, 0x00, 0xE8, 0x03};
  EXPECT_EQ(std::memcmp(b, expected, sizeof b), 0);
  EXPECT_TRUE(root_.Exists("/opt/QMB/Config/ZANTHCfg.dat"));
  EXPECT_EQ(IIO_BaromRateHz(IIO_GetConfig().bBaromRate), 25.0);
  EXPECT_EQ(IIO_MotionRateHz(IIO_GetConfig().bMotionRate), 26.0);
  EXPECT_EQ(IIO_AccelScale(IIO_GetConfig().bAccelScale), 0.000122);
  EXPECT_EQ(IIO_GyroScale(IIO_GetConfig().bGyroScale), 0.00875);
  // Out-of-range enums fall back to the same defaults.
  EXPECT_EQ(IIO_BaromRateHz(7), 25.0);
  EXPECT_EQ(IIO_MotionRateHz(8), 26.0);
  EXPECT_EQ(IIO_AccelScale(4), 0.000122);
  EXPECT_EQ(IIO_GyroScale(5), 0.00875);
}

TEST_F(PeriphIio, ConversionsAndDriverCompensation) {
  AddBarometer();
  AddMotion();
  // The accelerometer driver reports ten times its real scale after the write.
  IIO_SetSettleHook([] {
    std::FILE* f = std::fopen((platform::Path(kDev + "1/in_accel_scale")).c_str(), "w");
    std::fputs("0.0011964\n", f);
    std::fclose(f);
  });
  IIO_Init(nullptr);
  // Thirty samples fill one default average, so it completes although the clock stands still.
  Passes(30);
  EXPECT_EQ(IIO_GetModuleStatus(), IIO_OK);
  EXPECT_DOUBLE_EQ(IIO_GetTemp(), 25.34);
  EXPECT_NEAR(IIO_GetBarom(), 1013.0, 1e-9);
  IIOSensor1D p, t;
  IIOSensor3D a, g;
  IIO_GetRecords(p, t, a, g);
  EXPECT_DOUBLE_EQ(a.dScale, 0.00011964);
  EXPECT_DOUBLE_EQ(g.dScale, 0.000875);
  EXPECT_DOUBLE_EQ(t.dFreq, 25.0);
  EXPECT_DOUBLE_EQ(a.dFreq, 26.0);
  EXPECT_EQ(Read(0, "sampling_frequency"), "25.000000");
  EXPECT_EQ(Read(2, "in_anglvel_scale"), "0.008750");
  EXPECT_EQ(t.wLastCount, 30);
  EXPECT_EQ(t.qwRawAvg, 2534);
  double x, y, z;
  IIO_GetAccel(&x, &y, &z);
  EXPECT_DOUBLE_EQ(x, 100 * 0.00011964);
  EXPECT_DOUBLE_EQ(y, -200 * 0.00011964);
  EXPECT_DOUBLE_EQ(z, 8192 * 0.00011964);
  IIO_GetGyro(nullptr, nullptr, &z);
  EXPECT_DOUBLE_EQ(z, -30 * 0.000875);
  CaptureClient c;
  // The sum has restarted at 0 after the completed average, while the bracketed 30 is the count of
  // that average.
  CCP_SvcIIOCmd(c, "T,R");
  EXPECT_EQ(c.Last(), "[1]IIO: Temperature: (status 'OK/Good') 25.340000C. Raw: Accum 0 [30], Ave 2534, scale 0.010000, "
                      "freq 25.000000.");
}

TEST_F(PeriphIio, MissingBarometerShowsNoDevice) {
  AddMotion();
  IIO_Init(nullptr);
  Passes(3);
  // One absent chip decides the module status even though the accelerometer works.
  EXPECT_EQ(IIO_GetModuleStatus(), IIO_NO_DEVICE);
  EXPECT_EQ(IIO_GetSensorStatus(IIO_PRESSURE), IIO_NO_DEVICE);
  EXPECT_EQ(IIO_GetSensorStatus(IIO_ACCEL), IIO_OK);
  CaptureClient c;
  CCP_SvcIIOCmd(c, "");
  const std::string r = c.Last();
  EXPECT_EQ(r.rfind("IIO: P=0.000000mb [No Device], T=0.000000c [No Device], A=(", 0), 0u) << r;
  EXPECT_NE(r.find(") [OK/Good], G=("), std::string::npos) << r;
  EXPECT_NE(r.find("[OK/Good]. LPS="), std::string::npos) << r;
  CCP_SvcIIOCmd(c, "P");
  EXPECT_EQ(c.Last(), "[0]IIO: Pressure: (status 'No Device') 0.000000hPa");
  EXPECT_TRUE(IIO_AnySensorPresent());  // the motion sensors still sample at full rate
}

TEST_F(PeriphIio, NoSensorAtAllLetsTheLoopIdle) {
  IIO_Init(nullptr);
  Passes(3);
  EXPECT_EQ(IIO_GetSensorStatus(IIO_ACCEL), IIO_NO_DEVICE);
  EXPECT_FALSE(IIO_AnySensorPresent());
}

TEST_F(PeriphIio, FailedReadsSkipTheSample) {
  AddBarometer();
  AddMotion();
  SetConfig(4, 1000);
  IIO_Init(nullptr);
  struct Case {
    const char* name;
    void (PeriphIio::*spoil)();
  };
  // Taking &PeriphIio::SpoilMissing inside the derived test class compiles because the fixture's
  // members are public; with protected members the compiler would refuse it.
  const Case cases[] = {
      {"missing file", &PeriphIio::SpoilMissing},
      {"empty file", &PeriphIio::SpoilEmpty},
      {"not a number", &PeriphIio::SpoilText},
  };
  Passes(1);  // initialisation and one sample
  for (const auto& k : cases) {
    (this->*k.spoil)();
    Passes(2);
    EXPECT_EQ(IIO_GetSensorStatus(IIO_TEMPERATURE), IIO_SYSFS_GET_FAIL) << k.name;
    EXPECT_EQ(IIO_GetSensorStatus(IIO_ACCEL), IIO_SYSFS_GET_FAIL) << k.name;
    EXPECT_EQ(IIO_GetSensorStatus(IIO_PRESSURE), IIO_OK) << k.name;
    Write(0, "in_temp_raw", "2534\n");
    Write(1, "in_accel_y_raw", "-200\n");
  }
  // The average needs four good samples: the one before the loop and these three. Had failed reads
  // counted as zero, one good and three zero readings would give 2534 / 4, about 6.3 C instead of
  // 25.34.
  Passes(3);
  EXPECT_EQ(IIO_GetSensorStatus(IIO_TEMPERATURE), IIO_OK);
  // Only good samples were averaged: no zero pulled the values down.
  EXPECT_DOUBLE_EQ(IIO_GetTemp(), 25.34);
  double y;
  IIO_GetAccel(nullptr, &y, nullptr);
  EXPECT_DOUBLE_EQ(y, -200 * (IIO_AccelScale(1) / 10));
}

TEST_F(PeriphIio, PeriodCompletesAShortAverage) {
  AddBarometer();
  AddMotion();
  IIO_Init(nullptr);
  Passes(5);
  IIOSensor1D p, t;
  IIOSensor3D a, g;
  IIO_GetRecords(p, t, a, g);
  EXPECT_EQ(t.wAverages, 0);
  clock_->AdvanceMs(1000);
  // The elapsed period is seen on the next pass, which first adds its own sample: 5 + 1 = 6.
  Passes(1);
  IIO_GetRecords(p, t, a, g);
  EXPECT_EQ(t.wAverages, 1);
  EXPECT_EQ(t.wLastCount, 6);
  EXPECT_EQ(a.wLastCount, 6);
  EXPECT_DOUBLE_EQ(IIO_GetTemp(), 25.34);
  // A period without any sample is no average and does not touch the extended values.
  Remove(0, "in_temp_raw");
  for (int axis : {0, 1, 2}) Remove(1, std::string("in_accel_") + "xyz"[axis] + "_raw");
  clock_->AdvanceMs(1000);
  Passes(1);
  // A second record keeps the earlier values in a for comparison, since p, t and g are
  // overwritten.
  IIOSensor3D a2;
  IIO_GetRecords(p, t, a2, g);
  EXPECT_EQ(t.wAverages, 1);
  EXPECT_EQ(a2.wAverages, a.wAverages);
  EXPECT_EQ(a2.wExtCount, a.wExtCount);
  EXPECT_DOUBLE_EQ(a2.dMin[0], a.dMin[0]);
  EXPECT_DOUBLE_EQ(IIO_GetTemp(), 25.34);
}

TEST_F(PeriphIio, MinMaxAndExtendedStatistics) {
  AddBarometer();
  AddMotion();
  SetConfig(2, 1000);
  IIO_Init(nullptr);
  const double s = IIO_AccelScale(1) / 10;
  Write(1, "in_accel_x_raw", "50\n");
  Passes(1);
  Write(1, "in_accel_x_raw", "150\n");
  Passes(1);  // average 1: x from 50 to 150
  IIOSensor1D p, t;
  IIOSensor3D a, g;
  IIO_GetRecords(p, t, a, g);
  EXPECT_EQ(a.wAverages, 1);
  EXPECT_DOUBLE_EQ(a.dAvg[0], 100 * s);
  EXPECT_DOUBLE_EQ(a.dMin[0], 50 * s);
  EXPECT_DOUBLE_EQ(a.dMax[0], 150 * s);
  // Both raw limits restart far outside the readings, so the first sample of the next average
  // replaces them.
  EXPECT_EQ(a.qwMin[0], 100000000) << "raw minimum restarts high";
  EXPECT_EQ(a.qwMax[0], -100000000);
  Write(1, "in_accel_x_raw", "300\n");
  Passes(2);  // average 2: x 300
  IIO_GetRecords(p, t, a, g);
  EXPECT_EQ(a.wExtCount, 2);
  // Over both averages the mean is (100 + 300) / 2 = 200 and the limits span 50 to 300, while dMin
  // covers only the latest average.
  EXPECT_DOUBLE_EQ(a.dExtAvg[0], 200 * s);
  EXPECT_DOUBLE_EQ(a.dExtMin[0], 50 * s);
  EXPECT_DOUBLE_EQ(a.dExtMax[0], 300 * s);
  EXPECT_DOUBLE_EQ(a.dMin[0], 300 * s);
  // The clock was never advanced, so the stamp is its start time, the 2026-01-01 00:00:00 UTC that
  // the reply prints below.
  EXPECT_EQ(a.qwExtMaxUTC, 1767225600);

  CaptureClient c;
  CCP_SvcIIOCmd(c, "A,E");
  EXPECT_EQ(c.Last().rfind("[2]IIO: Accel(ext): (status 'OK/Good') (0.002440, ", 0), 0u) << c.Last();
  EXPECT_NE(c.Last().find(" [01/01/2026 00:00:00.000], max ("), std::string::npos) << c.Last();
  CCP_SvcIIOCmd(c, "a,c");
  EXPECT_EQ(c.Last(), "IIO: Accel: Clearing extended values.");
  // After a clear the limits show their unscaled start values until an average completes; the two
  // passes below supply one.
  CCP_SvcIIOCmd(c, "A,E");
  EXPECT_NE(c.Last().find(", min (100000000.000000, 100000000.000000, 100000000.000000)g ["), std::string::npos)
      << c.Last();
  EXPECT_NE(c.Last().find(", max (-100000000.000000, -100000000.000000, -100000000.000000)g ["), std::string::npos);
  Passes(2);
  CCP_SvcIIOCmd(c, "A,E");
  EXPECT_EQ(c.Last().find("100000000.000000"), std::string::npos) << c.Last();
  // Six passes at two samples each make three full averages, so the sum is 0 and the last count 2.
  // The x value is 10 * 0.000875 = 0.00875.
  CCP_SvcIIOCmd(c, "G,R");
  EXPECT_EQ(c.Last(),
            "[3]IIO: Gyro: (status 'OK/Good') (0.008750, 0.017500, -0.026250)dps, min (0.008750, 0.017500, "
            "-0.026250)dps, max (0.008750, 0.017500, -0.026250)dps. Raw: Accum (0, 0, 0) [2], Ave (10, 20, -30), "
            "scale 0.000875, freq 26.000000.");
}

TEST_F(PeriphIio, SysfsItemAccess) {
  AddBarometer();
  uint16_t st = 99;
  const std::string dev = kDev + "0";
  EXPECT_STREQ(IIO_ReadItemString(dev.c_str(), "name", &st), "lps22hh");
  EXPECT_EQ(st, IIO_OK);
  Write(0, "odd", "12\r\nsecond line\n");
  EXPECT_EQ(IIO_ReadItemLong(dev.c_str(), "odd", &st), 12);
  EXPECT_STREQ(IIO_ReadItemString(dev.c_str(), "absent", &st), "");
  EXPECT_EQ(st, IIO_SYSFS_GET_FAIL);
  // An empty device path means the device was not found, while a null path is a caller error.
  IIO_ReadItemString("", "name", &st);
  EXPECT_EQ(st, IIO_NO_DEVICE);
  IIO_ReadItemString(nullptr, "name", &st);
  EXPECT_EQ(st, IIO_PARAM_ERROR);
  EXPECT_EQ(IIO_WriteItemFloat(dev.c_str(), "sampling_frequency", 12.5, &st), 1);
  EXPECT_EQ(Read(0, "sampling_frequency"), "12.500000");
  EXPECT_EQ(IIO_WriteItemLong((kDev + "7").c_str(), "sampling_frequency", 5, &st), 0);
  EXPECT_EQ(st, IIO_SYSFS_SET_FAIL);
  EXPECT_STREQ(IIO_StatusText(9), "<invalid>");
}

}  // namespace

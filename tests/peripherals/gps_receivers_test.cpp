// Recorded output of receiver types in the field, fed byte by byte through the line assembler
// with the thread's once-a-second work at every epoch.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/clock.h"
#include "peripherals/gps.h"
#include "test_util.h"

namespace {

using periphtest::CaptureClient;
using periphtest::LogCapture;

std::string Recording(const std::string& name) {
  std::ifstream in(std::string(GPS_DATA_DIR) + "/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Nmea(const std::string& body) {
  uint8_t sum = 0;
  for (char c : body) sum ^= static_cast<uint8_t>(c);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X", sum);
  return "$" + body + tail;
}

void NoSleep(int) {}

class GpsReceivers : public ::testing::Test {
 protected:
  void SetUp() override {
    GPS_SetSleepForTest(NoSleep);
    GPS_Init(nullptr);
  }
  void TearDown() override {
    GPS_Shutdown();
    GPS_SetSleepForTest(nullptr);
  }
  void Second() {
    (*clock_).AdvanceMs(1000);
    GPS_OnSecond();
  }
  void FeedBytes(const std::string& bytes) {
    for (char c : bytes) {
      if (!GPS_FeedByte(static_cast<uint8_t>(c))) continue;
      std::string line = GPS_CurrentLine();
      GPS_ProcLine(line.c_str());
      GPS_ClearLine();
    }
  }
  // Plays a recording: each epoch begins with its RMC sentence and ends with a second's work.
  void Play(const std::string& name) {
    const std::string text = Recording(name);
    ASSERT_FALSE(text.empty()) << name;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t next = text.find("RMC,", pos + 4);
      size_t start = next == std::string::npos ? text.size() : text.rfind('$', next);
      FeedBytes(text.substr(pos, start - pos));
      Second();
      pos = start;
    }
  }
  std::string Cmd(const char* text) {
    CaptureClient c;
    CCP_SvcGPSCmd(c, text);
    return c.Last();
  }
  zclock::ScopedFakeClock clock_;
};

// One satellites-in-view group per signal: the satellites of all groups of the epoch count.
TEST_F(GpsReceivers, MultiBandReceiverCountsEverySatelliteOnce) {
  Play("multiband_gn.nmea");
  GpsRecords r;
  GPS_GetRecords(r);
  EXPECT_EQ(r.sGPGSV.bSatsInView, 11) << "GPS L1 group lists 11, the L2 group one of them";
  EXPECT_EQ(r.sGLGSV.bSatsInView, 5) << "GLONASS L1 group lists 5, the L2 group two of them";
  EXPECT_EQ(GPS_GetStatus(), GPS_STATUS_FIX);
  EXPECT_NE(Cmd("S").find("Sats=12, Alt=142.3, Spd=0.01, HDOP=0.7, VDOP=1.1, PDOP=1.3"), std::string::npos)
      << Cmd("S");
  EXPECT_EQ(GPS_GetCounter(GPS_CNT_GPGSV), 12u);
}

// A receiver set to GPS alone talks "GP" for everything; its fix is a fix all the same.
TEST_F(GpsReceivers, GpsOnlyReceiverReachesFix) {
  LogCapture log;
  Play("gps_only_gp.nmea");
  EXPECT_EQ(GPS_GetStatus(), GPS_STATUS_FIX);
  GpsRecords r;
  GPS_GetRecords(r);
  EXPECT_EQ(r.sGPGSV.bSatsInView, 8);
  EXPECT_EQ(r.sGSA.bFixMode, 3);
  EXPECT_EQ(GPS_GetCounter(GPS_CNT_GNGGA), 3u);
  EXPECT_EQ(GPS_GetCounter(GPS_CNT_GNRMC), 3u);
  EXPECT_EQ(GPS_GetCounter(GPS_CNT_GNGSA), 3u);
  const std::string s = Cmd("S");
  EXPECT_EQ(s.rfind("GPS: GPS Fix. GPS Fix. ", 0), 0u) << s;
  EXPECT_NE(s.find("(41:28.2212N, 87:40.1180W), Sats=7, Alt=188.6, Spd=0.05, HDOP=1.0, VDOP=1.5, PDOP=1.8"),
            std::string::npos)
      << s;
  EXPECT_EQ(log.CountPrefix("GPS Fix. "), 1);
  // Talkers outside the known constellations are not taken for a fix.
  GPS_ProcLine(Nmea("XXGGA,143208.000,4128.2213,N,08740.1180,W,1,07,1.02,188.6,M,-33.9,M,,0000").c_str());
  GPS_GetRecords(r);
  EXPECT_EQ(r.sGGA.sLat.qwMin, 282212);
}

// Position from the recommended minimum alone has no altitude, and says so.
TEST_F(GpsReceivers, PositionWithoutAltitudeShowsNone) {
  Play("rmc_only_gp.nmea");
  GpsPosition cur, last;
  GPS_GetPositions(cur, last);
  ASSERT_TRUE(cur.bValid);
  ASSERT_TRUE(last.bValid);
  const std::string l = Cmd("L");
  EXPECT_EQ(l.find("-1000"), std::string::npos) << l;
  EXPECT_NE(l.find("Current position (48:7.0380N, 11:31.0000E), Alt=?.?. Last-Logged (48:7.0380N, 11:31.0000E), Alt=?.?."),
            std::string::npos)
      << l;
  // A fix sentence with an empty altitude field has none either.
  GPS_ProcLine(Nmea("GPGGA,093013.00,4807.0380,N,01131.0000,E,1,05,1.5,,M,,M,,").c_str());
  EXPECT_NE(GPS_BuildMsg(3, false).find("Alt=?.?,"), std::string::npos) << GPS_BuildMsg(3, false);
}

// The status and its summary come from the same second, whatever arrived since.
TEST_F(GpsReceivers, StatusAndSummaryFromTheSameSecond) {
  GPS_ProcLine(Nmea("GNGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,").c_str());
  Second();
  ASSERT_EQ(GPS_GetStatus(), GPS_STATUS_FIX);
  // The receiver loses its fix between two seconds.
  GPS_ProcLine(Nmea("GNGGA,123520,,,,,0,00,99.9,,M,,M,,").c_str());
  const std::string s = Cmd("S");
  EXPECT_EQ(s.rfind("GPS: GPS Fix. GPS Fix. ", 0), 0u) << s;
  EXPECT_NE(s.find("(48:7.0380N, 11:31.0000E), Sats=8, Alt=545.4"), std::string::npos) << s;
  Second();
  EXPECT_EQ(Cmd("S"), "GPS: No GPS signal.");
}

}  // namespace

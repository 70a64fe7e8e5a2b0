/*
 * Drives the GPS module in two ways and compares its records, status, texts, counters and log
 * lines with fixed expectations. The first tests call the parsers directly or hand whole sentences
 * to GPS_ProcLine, with a fake clock and GPS_OnSecond standing in for the thread's second. The
 * later ones put a pseudo-terminal behind the device name and let GPS_LoopPass or
 * GPS_ProcSerialMsg read real bytes. Module state is shared by the whole process, so a test starts
 * with GPS_Init and ends with GPS_Shutdown wherever that state matters. A status is worth reading
 * only after GPS_OnSecond, except where closing the port resets it at once.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/clock.h"
#include "peripherals/gps.h"
#include "support/test_root.h"
#include "test_util.h"

namespace {

using periphtest::CaptureClient;
using periphtest::LogCapture;

// "$" body "*" checksum, as the receiver sends it.
std::string Nmea(const std::string& body) {
  // The sum is the XOR of the characters between '$' and '*', both left out. It is printed as two
  // upper-case hex digits, so "GPGSV,1,1,00" becomes "$GPGSV,1,1,00*79".
  uint8_t sum = 0;
  for (char c : body) sum ^= static_cast<uint8_t>(c);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X", sum);
  return "$" + body + tail;
}

// Bodies only: '$' and the checksum are added by Nmea. All four agree on place or time where they
// carry one, but differ in the fraction of a second (.50 in GNS, .25 in RMC) and in HDOP, so a
// summary shows which record a value was taken from.
const std::string kGGA = "GNGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,";
const std::string kGNS = "GNGNS,123519.50,4807.038,N,01131.000,E,AA,12,0.8,545.4,46.9,,";
const std::string kRMC = "GNRMC,123519.25,A,4807.038,N,01131.000,E,022.4,084.4,230326,003.1,W";
const std::string kGSA = "GNGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1";

// Stands in for the module's sleep, so its waits cost no real time.
void NoSleep(int) {}

// Feeds complete sentences without a serial port. The sleep hook is set before GPS_Init and
// removed only after GPS_Shutdown, so it covers both.
class PeriphGps : public ::testing::Test {
 protected:
  void SetUp() override {
    GPS_SetSleepForTest(NoSleep);
    GPS_SetPort(nullptr, 9600);
    GPS_Init(nullptr);
  }
  void TearDown() override {
    GPS_Shutdown();
    GPS_SetSleepForTest(nullptr);
  }
  // Skips the line assembler: the sentence is parsed at once, but status and positions follow only
  // with the next Second.
  void Feed(const std::string& body) { GPS_ProcLine(Nmea(body).c_str()); }
  // One second of the thread: the clock moves, then ageing, positions and logging.
  void Second() {
    clock_->AdvanceMs(1000);
    GPS_OnSecond();
  }
  // As a member it is in place before SetUp runs and outlives TearDown. Sentences without a date
  // take theirs from it, 1 January 2026 in the expectations below.
  zclock::ScopedFakeClock clock_;
};

TEST(PeriphGpsNmea, ChecksumRules) {
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {Nmea(kGGA), true},
      {Nmea("GPGSV,1,1,00"), true},
      {"$GPGSV,1,1,00*00", false},                          // wrong sum
      {"$GPGSV,1,1,00", false},                             // no checksum at all
      {Nmea("GPGSV,1,1,00").substr(0, 14) + "*7", false},   // one hex digit
      {"GPGSV,1,1,00*79", false},                           // no '$'
      {"$GPGSV,1,1,00*ZZ", false},
  };
  // The entry without '$' carries the correct sum, 79, so the missing start character alone must
  // make it fail.
  for (const auto& c : cases) EXPECT_EQ(GPS_ChecksumOk(c.line.c_str()), c.ok) << c.line;
  // Lower-case hex digits are as good as upper-case ones.
  std::string lower = Nmea("GNGSA,A,1,,,,,,,,,,,,,99.99,99.99,99.99");
  // Only the last two characters change. The sum covers the body, so lowering the case there would
  // alter the sum itself; here "2E" becomes "2e".
  for (size_t i = lower.size() - 2; i < lower.size(); ++i)
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i])));
  EXPECT_TRUE(GPS_ChecksumOk(lower.c_str()));
}

TEST(PeriphGpsNmea, CoordinatesAndScaledNumbers) {
  // Minutes are held in ten-thousandths and cut, not rounded: 4807.03812 is 48 degrees and 7.03812
  // minutes, stored as 70381. The hemisphere stays a letter and never makes the degrees negative;
  // an empty or unknown one becomes '*'.
  struct CoordCase {
    const char* value;
    const char* hemi;
    int deg;
    int64_t min;
    char h;
  } coords[] = {
      {"4807.038", "N", 48, 70380, 'N'},    {"4807.03812", "N", 48, 70381, 'N'}, {"4807.0", "S", 48, 70000, 'S'},
      {"01131.000", "E", 11, 310000, 'E'}, {"00000.000", "W", 0, 0, 'W'},       {"", "", 0, 0, '*'},
      {"4807", "X", 48, 70000, '*'},
  };
  for (const auto& c : coords) {
    GpsCoord g = GPS_ParseCoord(c.value, c.hemi);
    EXPECT_EQ(g.bDeg, c.deg) << c.value;
    EXPECT_EQ(g.qwMin, c.min) << c.value;
    EXPECT_EQ(g.cHemi, c.h) << c.value;
  }
  // The result is the number times ten to the power of dec, cut toward zero: -12.345 with two
  // decimals gives -1234. Leading blanks are skipped, and text without a number gives 0.
  struct ScaledCase {
    const char* text;
    int dec;
    int64_t v;
  } scaled[] = {{"0.9", 1, 9},       {"545.4", 1, 5454}, {"022.4", 2, 2240}, {"  3.14159", 2, 314},
                {"-12.345", 2, -1234}, {"7", 2, 700},     {"", 1, 0},        {"abc", 1, 0}};
  for (const auto& s : scaled) EXPECT_EQ(GPS_ParseScaled(s.text, s.dec), s.v) << s.text;
}

TEST_F(PeriphGps, GgaSentenceGivesPositionQualityAndStatus) {
  Feed(kGGA);
  GpsRecords r;
  GPS_GetRecords(r);
  EXPECT_EQ(r.sGGA.sLat.bDeg, 48);
  EXPECT_EQ(r.sGGA.sLat.qwMin, 70380);
  EXPECT_EQ(r.sGGA.sLat.cHemi, 'N');
  EXPECT_EQ(r.sGGA.sLon.bDeg, 11);
  EXPECT_EQ(r.sGGA.sLon.qwMin, 310000);
  EXPECT_EQ(r.sGGA.bQuality, 1);
  EXPECT_EQ(r.sGGA.bSats, 8);
  // HDOP, altitude and the separation are kept in tenths, so 0.9 is 9 and 545.4 is 5454.
  EXPECT_EQ(r.sGGA.wHDOP, 9);
  EXPECT_EQ(r.sGGA.qwAlt, 5454);
  EXPECT_EQ(r.sGGA.qwGeoSep, 469);
  // Read before any Second, while the record still has its full three seconds.
  EXPECT_EQ(r.sGGA.wLifeMs, 3000);
  // Today's date of the (fake) system clock with the sentence's time.
  EXPECT_EQ(r.sGGA.sTime.qwUTC, 1767225600 + 12 * 3600 + 35 * 60 + 19);
  EXPECT_EQ(GPS_GetCounter(GPS_CNT_GNGGA), 1u);
  Second();
  EXPECT_EQ(GPS_GetStatus(), GPS_STATUS_FIX);
  EXPECT_EQ(GPS_BuildMsg(3, false),
            "GNGGA: Time=01/01/2026 12:35:19.000 (0x69566A07), Lat=48:7.0380N, Lon=11:31.0000E, Fix=GPS, Sats=8, "
            "HDOP=0.9, Alt=545.4, GSep=46.9, DGPSAge=0.0, DGPSRefID=0\r\n");
  // Speed comes from RMC, which was not fed, so it shows "?.?". VDOP and PDOP come from GSA and
  // print as 0.0 without it, while HDOP falls back to the GGA value.
  EXPECT_EQ(GPS_BuildSummary_GPS(),
            "GPS Fix. 01/01/2026 12:35:19.000, (48:7.0380N, 11:31.0000E), Sats=8, Alt=545.4, Spd=?.?, HDOP=0.9, "
            "VDOP=0.0, PDOP=0.0");
}

TEST_F(PeriphGps, OtherSentenceTypes) {
  Feed(kRMC);
  Feed(kGSA);
  Feed(kGNS);
  Feed("GPGSV,3,1,32,01,40,083,46");
  Feed("GLGSV,3,1,32,65,40,083,46");
  GpsRecords r;
  GPS_GetRecords(r);
  EXPECT_EQ(r.sRMC.cStatus, 'A');
  // Speed and course are in hundredths, the magnetic variation in tenths: 022.4 gives 2240 and
  // 003.1 gives 31.
  EXPECT_EQ(r.sRMC.qwSpeed, 2240);
  EXPECT_EQ(r.sRMC.qwCourse, 8440);
  EXPECT_EQ(r.sRMC.wMagVar, 31);
  EXPECT_EQ(r.sRMC.cMagDir, 'W');
  // RMC brings its own date as day, month and two-digit year, so 230326 is 23 March 2026 whatever
  // the fake clock says.
  EXPECT_EQ(r.sRMC.wYear, 2026);
  EXPECT_EQ(r.sRMC.bMonth, 3);
  EXPECT_EQ(r.sRMC.bDay, 23);
  EXPECT_EQ(r.sRMC.sTime.wFracMs, 250);
  EXPECT_EQ(r.sRMC.sTime.qwUTC, 1774269319);  // 2026-03-23 12:35:19 UTC
  EXPECT_EQ(r.sGSA.bFixMode, 3);
  EXPECT_EQ(r.sGSA.wPDOP, 25);
  EXPECT_EQ(r.sGSA.wHDOP, 13);
  EXPECT_EQ(r.sGSA.wVDOP, 21);
  EXPECT_EQ(r.sGNS.cMode[0], 'A');
  EXPECT_EQ(r.sGNS.bSats, 12);
  EXPECT_EQ(r.sGNS.sTime.wFracMs, 500);
  EXPECT_EQ(r.sGPGSV.bSatsInView, 0) << "a GPS count of 32 is stored as 0";
  EXPECT_EQ(r.sGLGSV.bSatsInView, 32);
  EXPECT_EQ(GPS_BuildMsg(1, false), "GNGSA: Fix=3D, PDOP=2.5, HDOP=1.3, VDOP=2.1\r\n");
  EXPECT_EQ(GPS_BuildMsg(2, false),
            "GNRMC: Time=03/23/2026 12:35:19.250 (0x69C13387), Lat=48:7.0380N, Lon=11:31.0000E, Spd=22.40, "
            "Course=84.40, MagVar=3.1W\r\n");
  // The summary mixes records: place, satellites and altitude from GNS, date, time and speed from
  // RMC (hence .250, not .500), and the three DOP values from GSA, whose HDOP of 1.3 wins over 0.8
  // in GNS.
  EXPECT_EQ(GPS_BuildSummary_GNSS(),
            "GNSS Fix. 03/23/2026 12:35:19.250, (48:7.0380N, 11:31.0000E), Sats=12, Alt=545.4, Spd=22.40, HDOP=1.3, "
            "VDOP=2.1, PDOP=2.5");

  // An invalid date gives 1 January 2000; a short time field leaves the record without life.
  Feed("GNRMC,123519,A,4807.038,N,01131.000,E,0,0,999999,,");
  GPS_GetRecords(r);
  EXPECT_EQ(r.sRMC.wYear, 2000);
  EXPECT_EQ(r.sRMC.bMonth, 1);
  EXPECT_EQ(r.sRMC.bDay, 1);
  Feed("GNGGA,1235,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
  GPS_GetRecords(r);
  EXPECT_EQ(r.sGGA.wLifeMs, 0);
}

TEST_F(PeriphGps, BadSentencesAreDroppedAndCounted) {
  GPS_ProcLine("$GNGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*00");
  GpsRecords r;
  GPS_GetRecords(r);
  EXPECT_EQ(r.sGGA.wLifeMs, 0);
  EXPECT_EQ(GPS_GetCounter(GPS_CNT_CRC), 1u);
  EXPECT_EQ(GPS_GetCounter(GPS_CNT_GNGGA), 0u);
  // A fix quality outside the table is no fix and never indexes past the texts.
  Feed("GNGGA,123519,4807.038,N,01131.000,E,9,08,0.9,545.4,M,46.9,M,,");
  GPS_GetRecords(r);
  EXPECT_EQ(r.sGGA.bQuality, 0);
  EXPECT_NE(GPS_BuildMsg(3, false).find("Fix=Invalid"), std::string::npos);
  // Fields stop quietly where the sentence stops.
  Feed("GNGGA,123519,4807.038,N");
  GPS_GetRecords(r);
  EXPECT_EQ(r.sGGA.sLat.bDeg, 48);
  // The sentence before this one had set 'E', so '*' shows that missing fields are reset and do
  // not keep old values.
  EXPECT_EQ(r.sGGA.sLon.cHemi, '*');
  // A sentence without a table entry is dropped.
  Feed("GPTXT,01,01,02,ANTSTATUS=OK");
  // Still the one from the bad checksum above: an unknown type with a correct sum is not a
  // checksum error.
  EXPECT_EQ(GPS_GetCounter(GPS_CNT_CRC), 1u);
}

// A GNS fix ranks above a GGA fix, and either above satellites in view. Without a fix, a nonzero
// count gives NOFIX and a zero or absent count NOSIGNAL. In the GNS mode field one 'A' is enough,
// as "AN" shows.
TEST_F(PeriphGps, StatusTable) {
  struct Case {
    const char* name;
    std::vector<std::string> sentences;
    uint16_t status;
  } cases[] = {
      {"GNS fix", {kGNS, kGGA}, GPS_STATUS_GNSSFIX},
      {"GGA fix", {kGGA}, GPS_STATUS_FIX},
      {"GSV only", {"GPGSV,1,1,05,01,40,083,46", "GLGSV,1,1,02,65,40,083,46"}, GPS_STATUS_NOFIX},
      {"no satellites", {"GPGSV,1,1,00", "GLGSV,1,1,00"}, GPS_STATUS_NOSIGNAL},
      // The fix is the receiver's quality, not nonzero degrees.
      {"fix on the equator and the prime meridian",
       {"GNGGA,123519,0000.000,N,00000.000,E,1,08,0.9,5.0,M,0.0,M,,"},
       GPS_STATUS_FIX},
      {"GNS fix at 0,0", {"GNGNS,123519,0000.000,N,00000.000,W,AN,08,0.9,5.0,0.0,,"}, GPS_STATUS_GNSSFIX},
      {"coordinates without a fix",
       {"GNGGA,123519,4807.038,N,01131.000,E,0,00,99.9,,,,,,", "GNGNS,123519,4807.038,N,01131.000,E,NN,00,,,,,"},
       GPS_STATUS_NOSIGNAL},
  };
  for (const auto& c : cases) {
    // Clears the records, which would otherwise live on for seconds and lend their fix to the next
    // case.
    GPS_Init(nullptr);
    for (const auto& s : c.sentences) Feed(s);
    Second();
    EXPECT_EQ(GPS_GetStatus(), c.status) << c.name;
  }
  // Nothing alive while sentences arrive: 1; ten silent seconds: 0.
  GPS_Init(nullptr);
  Second();
  EXPECT_EQ(GPS_GetStatus(), GPS_STATUS_NOINFO);
  // Nine more after the one above make the ten silent seconds.
  for (int i = 0; i < 9; ++i) Second();
  EXPECT_EQ(GPS_GetStatus(), GPS_STATUS_FAULT);
}

TEST_F(PeriphGps, RecordsExpireAfterTheirLifetime) {
  Feed(kGGA);
  Feed("GPGSV,1,1,05,01,40,083,46");
  // Two seconds leave the GGA record 1000 ms of its 3000, so the fix still holds.
  Second();
  Second();
  EXPECT_EQ(GPS_GetStatus(), GPS_STATUS_FIX);
  Second();  // GGA lived 3 s
  GpsRecords r;
  GPS_GetRecords(r);
  EXPECT_EQ(r.sGGA.wLifeMs, 0);
  EXPECT_EQ(r.sGGA.szRaw[0], '\0');
  // The GSV record is still alive with five satellites, so the status drops to NOFIX and not to
  // NOSIGNAL.
  EXPECT_EQ(GPS_GetStatus(), GPS_STATUS_NOFIX);
  EXPECT_EQ(GPS_BuildMsg(3, false), "GNGGA: Invalid\r\n");
  // The builder does not look at the status: called directly, it keeps its heading and reports the
  // expired record.
  EXPECT_EQ(GPS_BuildSummary_GPS(), "GPS Fix. (Invalid data)");
  for (int i = 0; i < 7; ++i) Second();  // GSV lived 10 s, so did the watchdog
  GPS_GetRecords(r);
  EXPECT_EQ(r.sGPGSV.wLifeMs, 0);
  EXPECT_EQ(GPS_GetStatus(), GPS_STATUS_FAULT);
}

TEST_F(PeriphGps, SilenceIsLoggedOnce) {
  LogCapture log;
  // The fault begins with the tenth second and lasts for the other twenty, yet only the change is
  // written.
  for (int i = 0; i < 30; ++i) Second();
  EXPECT_EQ(log.Count("GPS device not responding."), 1);
  EXPECT_EQ(log.Lines().size(), 1u) << "status 1 before it writes nothing";
}

TEST_F(PeriphGps, PositionLogging) {
  LogCapture log;
  // A GGA record lives three seconds, so the loops below repeat the sentence every second to keep
  // the fix.
  auto fixAt = [&](const char* lat) {
    Feed(std::string("GNGGA,123519,") + lat + ",N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
  };
  fixAt("4807.038");
  Second();
  EXPECT_EQ(log.CountPrefix("GPS Fix. "), 1);
  GpsPosition cur, last;
  // The first fix fills both positions, since it is logged at once.
  GPS_GetPositions(cur, last);
  ASSERT_TRUE(cur.bValid);
  ASSERT_TRUE(last.bValid);

  // Standing still: nothing until 600 s have passed, then one line.
  for (int i = 0; i < 599; ++i) {
    fixAt("4807.038");
    Second();
  }
  EXPECT_EQ(log.CountPrefix("GPS Fix. "), 1);
  // These two bring the time since the first line to 601 s, past the limit but far from a second
  // interval.
  for (int i = 0; i < 2; ++i) {
    fixAt("4807.038");
    Second();
  }
  EXPECT_EQ(log.CountPrefix("GPS Fix. "), 2);

  // 1.2 miles north (1.042 minutes of latitude) logs at once.
  fixAt("4808.080");
  Second();
  EXPECT_EQ(log.CountPrefix("GPS Fix. "), 3);
  // Logging makes the current position the new reference, so the distance starts again from zero.
  EXPECT_NEAR(GPS_DistanceSinceLastLogEntry(), 0.0, 1e-9);
  CaptureClient client;
  CCP_SvcGPSCmd(client, "L");
  EXPECT_EQ(client.Last(),
            "Current position (48:8.0800N, 11:31.0000E), Alt=545.4. Last-Logged (48:8.0800N, 11:31.0000E), "
            "Alt=545.4.  Distance 0.000000 miles");

  // Half a mile is not enough.
  fixAt("4808.514");
  Second();
  EXPECT_EQ(log.CountPrefix("GPS Fix. "), 3);
  // From 8.080 to 8.514 minutes is 0.434 minutes, and at 69.1 miles to a degree of latitude that
  // is about 0.4998 miles.
  EXPECT_NEAR(GPS_DistanceSinceLastLogEntry(), 0.434 / 60 * 69.1, 1e-3);
}

TEST_F(PeriphGps, NoFixStandingStillLogsOnlyTheChange) {
  LogCapture log;
  // 700 seconds exceed the 600 s interval that repeats a line during a fix; without a fix it must
  // not apply.
  for (int i = 0; i < 700; ++i) {
    Feed("GPGSV,1,1,05,01,40,083,46");
    Feed("GLGSV,1,1,02,65,40,083,46");
    Second();
  }
  EXPECT_EQ(log.Count("No Fix. 7 sats visible (5 GPS, 2 GNSS)."), 1);
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST_F(PeriphGps, ServiceCommand) {
  CaptureClient c;
  Feed(kGGA);
  Second();
  // Command letters work in either case. A type outside 1 to 6 gets the help text, and M alone
  // joins all six messages in the order of their numbers.
  struct Case {
    const char* cmd;
    std::string reply;
  } cases[] = {
      {"", "GPS: GPS Fix.\r\n"},
      {"X", "Command Not Implemented"},
      {"M,7",
       "For GPS status, enter message type (1=GNGSA, 2=GNRMC, 3=GNGGA, 4=GNGNS, 5=GPGSV, 6=GLGSV), or nothing for all "
       "messages."},
      {"m,3,r", "GNGGA Raw Msg: '" + Nmea(kGGA) + "'\r\n"},
      {"M,5", "GPGSV: Invalid\r\n"},
      {"M", "GNGSA: Invalid\r\nGNRMC: Invalid\r\n" + GPS_BuildMsg(3, false) +
                "GNGNS: Invalid\r\nGPGSV: Invalid\r\nGLGSV: Invalid\r\n"},
      {"s", "GPS: GPS Fix. " + GPS_BuildSummary_GPS()},
  };
  for (const auto& k : cases) {
    CCP_SvcGPSCmd(c, k.cmd);
    EXPECT_EQ(c.Last(), k.reply) << k.cmd;
  }
  CCP_SvcGPSCmd(c, "D");
  EXPECT_NE(c.Last().find("\r\nMsgs: 0 GNGSA, 0 GNRMC, 1 GNGGA, 0 GNGNS, 0 GPGSV, 0 GLGSV"), std::string::npos);
  // The counters are cleared before the reply is built, so the GNGGA count of 1 seen just above is
  // already 0 here.
  CCP_SvcGPSCmd(c, "D,C");
  EXPECT_EQ(c.Last(),
            "GPS Diags: 0 sers, 0 waits, 0 rcv, 0 gaps, 0 crlf, 0 short, 0 crc, 0 parse\r\n"
            "Msgs: 0 GNGSA, 0 GNRMC, 0 GNGGA, 0 GNGNS, 0 GPGSV, 0 GLGSV");

  GPS_Init(nullptr);
  CCP_SvcGPSCmd(c, "L");
  EXPECT_EQ(c.Last(), "Current and/or Last-Logged position invalid.  Distance not calculated.");
  Feed("GPGSV,1,1,05,01,40,083,46");
  Second();
  CCP_SvcGPSCmd(c, "S");
  EXPECT_EQ(c.Last(), "GPS: No Fix. 5 sats visible (5 GPS, 0 GNSS).");
}

// ---- Over a pseudo-terminal ----

class PeriphGpsPty : public ::testing::Test {
 protected:
  void SetUp() override {
    GPS_SetSleepForTest(NoSleep);
    // The master end plays the receiver, and the module opens the slave end as its serial port.
    // The slave cannot be opened until grantpt and unlockpt have succeeded.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    slave_ = ::ptsname(master_);
    // The board's device name under the test root points at the pseudo-terminal.
    root_.MakeDir("/dev");
    std::filesystem::create_symlink(slave_, root_.Real("/dev/ttymxc2"));
    GPS_SetPort(nullptr, 9600);
    GPS_Init(nullptr);
  }
  void TearDown() override {
    // The module lets go of the port before its peer closes. A test that has closed the master
    // itself sets master_ to -1, so it is not closed twice.
    GPS_Shutdown();
    if (master_ >= 0) ::close(master_);
    GPS_SetSleepForTest(nullptr);
  }
  void Send(const std::string& bytes) {
    // A failed ASSERT leaves only Send, and the calling test runs on.
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Runs loop passes until a parse counter reaches n or about two seconds have passed.
  void PassUntil(int counter, uint64_t n) {
    // Running out of passes is not a failure here, so callers check the counter themselves.
    for (int i = 0; i < 20 && GPS_GetCounter(counter) < n; ++i) GPS_LoopPass();
  }
  testsupport::TempRoot root_;
  int master_ = -1;
  std::string slave_;
};

TEST_F(PeriphGpsPty, SentencesFromTheSerialPort) {
  GPS_LoopPass();  // opens the port; the reset line is absent here
  ASSERT_TRUE(GPS_PortOpen());
  Send(Nmea(kGGA) + "\r\n" + Nmea("GPGSV,1,1,05,01,40,083,46") + "\r\n" + Nmea(kRMC) + "\r\n");
  // RMC was sent last, so once it is counted the two sentences before it have been handled too.
  PassUntil(GPS_CNT_GNRMC, 1);
  EXPECT_EQ(GPS_GetCounter(GPS_CNT_GNGGA), 1u);
  EXPECT_EQ(GPS_GetCounter(GPS_CNT_GPGSV), 1u);
  EXPECT_EQ(GPS_GetCounter(GPS_CNT_GNRMC), 1u);
  GpsRecords r;
  GPS_GetRecords(r);
  EXPECT_EQ(r.sGGA.sLat.qwMin, 70380);
  EXPECT_EQ(r.sGGA.bSats, 8);
  EXPECT_EQ(r.sRMC.sTime.bHour, 12);
  EXPECT_EQ(r.sRMC.sTime.bMinute, 35);
  EXPECT_EQ(r.sGPGSV.bSatsInView, 5);
  GPS_OnSecond();
  EXPECT_EQ(GPS_GetStatus(), GPS_STATUS_FIX);

  // The raw ring ends with the last line end, marked as the newest byte.
  CaptureClient c;
  CCP_SvcGPSCmd(c, "R");
  const std::string raw = c.Last();
  // The ring holds 64 bytes, each shown as one separator and two hex digits; for the newest byte
  // the separator is '*'.
  ASSERT_EQ(raw.size(), std::string("GPS Raw Rcv:").size() + 64 * 3);
  size_t star = raw.find('*');
  ASSERT_NE(star, std::string::npos);
  EXPECT_EQ(raw.find('*', star + 1), std::string::npos) << "only the newest byte is marked";
  // Either byte of the line end will do, so nothing depends on which one completes the line.
  EXPECT_TRUE(raw.compare(star, 3, "*0D") == 0 || raw.compare(star, 3, "*0A") == 0) << raw;
}

TEST_F(PeriphGpsPty, GapRule) {
  GPS_LoopPass();
  ASSERT_TRUE(GPS_PortOpen());
  const std::string line = Nmea(kGGA) + "\r\n";
  // A 20 ms pause inside a sentence is tolerated.
  Send(line.substr(0, 20));
  EXPECT_FALSE(GPS_ProcSerialMsg(20));
  Send(line.substr(20));
  // True means a complete line is waiting, without its line end. It stays there until
  // GPS_ClearLine, which must come before the next read.
  ASSERT_TRUE(GPS_ProcSerialMsg(200));
  EXPECT_EQ(GPS_CurrentLine(), Nmea(kGGA));
  GPS_ClearLine();
  EXPECT_EQ(GPS_GetCounter(GPS_CNT_GAPS), 0u);

  // A pause of 100 ms drops the partial sentence; its tail is no sentence either.
  Send(line.substr(0, 20));
  // The first call may still find the 20 bytes just sent, so several are allowed until the pause
  // is noticed; none may report a line.
  for (int i = 0; i < 10 && GPS_GetCounter(GPS_CNT_GAPS) == 0; ++i) EXPECT_FALSE(GPS_ProcSerialMsg(100));
  EXPECT_EQ(GPS_GetCounter(GPS_CNT_GAPS), 1u);
  Send(line.substr(20));
  for (int i = 0; i < 3; ++i) GPS_LoopPass();
  // The earlier complete line was only compared and cleared, never parsed, so any count here would
  // come from the torn sentence.
  EXPECT_EQ(GPS_GetCounter(GPS_CNT_GNGGA), 0u);
  // Short lines are counted, empty ones ignored.
  Send("$GN\r\n\r\n");
  EXPECT_FALSE(GPS_ProcSerialMsg(50));
  // "$GN" counts as short and the empty line after it does not, hence 1 and not 2.
  EXPECT_EQ(GPS_GetCounter(GPS_CNT_SHORT), 1u);
}

TEST_F(PeriphGpsPty, LongLineIsDroppedWithoutOverrun) {
  GPS_LoopPass();
  ASSERT_TRUE(GPS_PortOpen());
  Send("$GNGGA," + std::string(400, '7'));
  Send("\r\n" + Nmea(kGGA) + "\r\n");
  PassUntil(GPS_CNT_GNGGA, 1);
  // The 407 characters count as one overflow, not one per excess byte, and the line end lets the
  // next sentence start afresh.
  EXPECT_EQ(GPS_GetOverflowCount(), 1u);
  EXPECT_EQ(GPS_GetCounter(GPS_CNT_GNGGA), 1u);
  GpsRecords r;
  GPS_GetRecords(r);
  EXPECT_EQ(r.sGGA.sLat.qwMin, 70380);
}

TEST_F(PeriphGpsPty, ClosedPeerClosesThePortAndClearsTheStatus) {
  GPS_LoopPass();
  ASSERT_TRUE(GPS_PortOpen());
  Send(Nmea(kGGA) + "\r\n");
  PassUntil(GPS_CNT_GNGGA, 1);
  GPS_OnSecond();
  EXPECT_EQ(GPS_GetStatus(), GPS_STATUS_FIX);
  ::close(master_);
  master_ = -1;
  // Closing the master hangs up the slave, which the module notices when it reads. No GPS_OnSecond
  // follows: closing the port itself must reset status and records.
  for (int i = 0; i < 5 && GPS_PortOpen(); ++i) GPS_ProcSerialMsg(50);
  EXPECT_FALSE(GPS_PortOpen());
  EXPECT_EQ(GPS_GetStatus(), GPS_STATUS_FAULT);
  GpsRecords r;
  GPS_GetRecords(r);
  EXPECT_EQ(r.sGGA.wLifeMs, 0);
}

TEST(PeriphGpsPort, MissingDeviceRetriesEveryTenSeconds) {
  testsupport::TempRoot root;
  zclock::ScopedFakeClock clock;
  LogCapture log;
  GPS_SetSleepForTest(NoSleep);
  GPS_SetPort(nullptr, 4800);  // not a supported speed: 9600
  GPS_Init(nullptr);
  GPS_LoopPass();
  EXPECT_FALSE(GPS_PortOpen());
  EXPECT_EQ(GPS_GetStatus(), GPS_STATUS_FAULT);

  // The device appears only after the first attempt has failed, so from here on nothing but the
  // pause keeps the port closed.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  root.MakeDir("/dev");
  std::filesystem::create_symlink(::ptsname(master), root.Real("/dev/ttymxc2"));
  for (int s = 1; s < 10; ++s) {
    clock->AdvanceMs(1000);
    GPS_LoopPass();
    EXPECT_FALSE(GPS_PortOpen()) << "second " << s;
  }
  clock->AdvanceMs(1000);
  GPS_LoopPass();  // the pause ends this second
  GPS_LoopPass();
  EXPECT_TRUE(GPS_PortOpen());
  // The failed opening is reported once, not again on the passes during the pause.
  EXPECT_EQ(log.Count("GPS device not responding."), 1);
  GPS_Shutdown();
  ::close(master);
  GPS_SetSleepForTest(nullptr);
}

}  // namespace

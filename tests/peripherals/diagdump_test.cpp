/*
 * Exercises the diagnostic dump from its stored configuration block through CSV formatting and the
 * logging tick to the clean-up of old files. Most tests use a fixture that writes a configuration
 * block, initialises the module from it, and then calls the tick by hand on a fake clock, so no
 * handler thread is needed and times are exact. Fake hardware supplies the samples, and results
 * are read back from status, log messages, service replies and the files under a temporary root.
 * Settings changed by command or by the operator call become active at the next tick, so tests run
 * a tick before they look at the effect.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/config.h"
#include "peripherals/diagdump.h"
#include "support/test_root.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

using periphtest::CaptureClient;
using periphtest::LogCapture;

// Read hands out the public sample s, so a test changes the hardware state by editing s between
// ticks. Pressures are in hundredths of a psi (8000 prints as 80.00) and the battery is in
// millivolts (12345 prints as 12.345).
class FakeHardware : public DiagDumpHardware {
 public:
  FakeHardware() {
    s.bValvesValid = true;
    s.dwValves = 0;
    s.wFlow = 120;
    s.wBatteryMV = 12345;
    s.bAC = 1;
    s.bDC = 0;
    // Both arrays follow the column order of the CSV header: BC, BP, AUX, EM, BCdwn, Supply, Flow,
    // Spare2. Index 5 is therefore the supply pressure that the low-supply tests change.
    const uint16_t p[8] = {8000, 7012, 6500, 0, 0, 12000, 5, 0};
    const uint16_t r[8] = {2000, 1800, 1700, 0, 1000, 3000, 1, 0};
    std::copy(p, p + 8, s.wPressure);
    std::copy(r, r + 8, s.wRaw);
    s.wRawFlow = 456;
    s.wRawBattery = 789;
  }
  void Read(DiagDumpSample& out) override { out = s; }
  DiagDumpSample s;
};

// Counts separators plus one, so empty cells count as fields.
int Fields(const std::string& line) { return static_cast<int>(std::count(line.begin(), line.end(), ',')) + 1; }

// Splits at CRLF and drops it. Text ending in CRLF gives no empty last entry, but an unterminated
// tail is returned as a line, so a truncated file still shows up in the counts.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// Binary mode keeps the CRLF pairs and makes the size comparable with the byte count in the
// status. A file that cannot be opened gives an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PeriphDiagDump : public ::testing::Test {
 protected:
  void SetUp() override {
    ZANTHCFG_ResetForTest();
    DiagDump_SetHardware(&hw_);
  }
  // Shutdown comes first, while hw_ is still registered; the pointer is then cleared because hw_
  // is destroyed with the fixture.
  void TearDown() override {
    DiagDump_Shutdown();
    DiagDump_SetHardware(nullptr);
  }
  // The block has to be in the configuration store before DiagDump_Init, which takes its settings
  // from there. A failing ASSERT leaves only this helper, not the calling test.
  void Start(const DDCfgData& cfg) {
    uint8_t b[DD_CFG_SIZE];
    DiagDump_EncodeConfig(cfg, b);
    ASSERT_EQ(ZANTHCFG_UpdateSubData(ZANTHCFG_BLK_DIAGDUMP, b, sizeof b, 0), 0);
    DiagDump_Init(nullptr);
  }
  // Fields not set here keep the defaults of DDCfgData, among them the 20 ms scan rate that the
  // tick counts below rely on.
  static DDCfgData Cfg(uint16_t mode, uint8_t options = DD_OPT_RAWADC) {
    DDCfgData c;
    c.wMode = mode;
    c.bOptions = options;
    return c;
  }
  // The clock moves before each tick by the same amount the tick is told, so wall time and elapsed
  // time agree: Ticks(50) covers 1000 ms.
  void Ticks(int n, uint64_t ms = 20) {
    for (int i = 0; i < n; ++i) {
      clock_->AdvanceMs(static_cast<int64_t>(ms));
      DiagDump_Tick(ms);
    }
  }
  std::string Svc(const char* cmd) {
    CaptureClient c;
    DiagDump_SvcCmd(c, cmd);
    return c.Last();
  }
  // With the error code overload a missing directory gives an empty list instead of an exception.
  // Sorting by path puts the oldest dump first, because the names carry date and time.
  std::vector<fs::path> DumpFiles(const std::string& boardDir = "/opt/QMB/DumpFiles") {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_.Real(boardDir), ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Data lines of the open (or last) file.
  int DataLines() {
    // Two lines are taken off for the column names and the units. Before any file has been opened
    // the result is -2.
    auto lines = Lines(Slurp(DiagDump_GetStatus().strFile));
    return static_cast<int>(lines.size()) - 2;
  }

  testsupport::TempRoot root_;
  zclock::ScopedFakeClock clock_;
  FakeHardware hw_;
};

TEST_F(PeriphDiagDump, ConfigurationBlock) {
  DDCfgData c;
  c.wMode = 2;
  c.wScanMs = 0x1234;
  c.wNoChangeMs = 10000;
  c.wLowSupplyS = 600;
  c.bOptions = 0x89;
  c.wMaxStorageMB = 4096;
  c.wMaxFileMB = 32;
  std::strcpy(c.szPath, "/data/dumps");
  uint8_t b[DD_CFG_SIZE];
  // The filler would show any byte the encoder leaves unwritten.
  std::memset(b, 0xEE, sizeof b);
  DiagDump_EncodeConfig(c, b);
  // Words are stored low byte first: 10000 is 0x2710 and appears as 10 27, 600 is 0x0258 and
  // appears as 58 02. The option byte at offset 8 is followed by a zero byte, which puts the
  // storage limit at offset 10.
  const uint8_t head[14] = {0x02, 0x00, 0x34, 0x12, 0x10, 0x27, 0x58, 0x02, 0x89, 0x00, 0x00, 0x10, 0x20, 0x00};
  EXPECT_EQ(std::memcmp(b, head, sizeof head), 0);
  // Twelve bytes cover the eleven characters and the terminator. The path field runs from offset
  // 14 to 269.
  EXPECT_EQ(std::memcmp(b + 14, "/data/dumps", 12), 0);
  EXPECT_EQ(b[269], 0);
  DDCfgData d;
  DiagDump_DecodeConfig(b, d);
  EXPECT_EQ(d.wScanMs, 0x1234);
  EXPECT_EQ(d.bOptions, 0x89);
  EXPECT_STREQ(d.szPath, "/data/dumps");
  EXPECT_EQ(DiagDump_ValidateConfig(d), 0);

  // Each entry spoils one field of a default configuration and names the code expected for it.
  // Several values lie one step beyond a limit: 601 s and 33 MB fail where 600 and 32 passed
  // above.
  struct Bad {
    void (*spoil)(DDCfgData&);
    uint16_t result;
  } bad[] = {
      {[](DDCfgData& x) { x.wMode = 3; }, 1},          {[](DDCfgData& x) { x.wScanMs = 9; }, 2},
      {[](DDCfgData& x) { x.wNoChangeMs = 60001; }, 3}, {[](DDCfgData& x) { x.wLowSupplyS = 601; }, 4},
      {[](DDCfgData& x) { x.wMaxStorageMB = 0; }, 6},   {[](DDCfgData& x) { x.wMaxFileMB = 33; }, 7},
      {[](DDCfgData& x) { x.szPath[0] = '\0'; }, 8},
  };
  for (const auto& k : bad) {
    DDCfgData x;
    k.spoil(x);
    EXPECT_EQ(DiagDump_ValidateConfig(x), k.result);
  }
  // A 256-character path without terminator is cut to 255.
  std::memset(b + 14, 'a', 256);
  // Every byte of the path field is now 'a', so the terminator has to come from the decoder.
  DiagDump_DecodeConfig(b, d);
  EXPECT_EQ(std::strlen(d.szPath), 255u);
}

TEST_F(PeriphDiagDump, ZeroSettingsAreReplacedByDefaultsAndSaved) {
  uint8_t zero[DD_CFG_SIZE] = {};
  zero[8] = 0x88;  // option bits survive, RawADC is added
  ASSERT_EQ(ZANTHCFG_UpdateSubData(ZANTHCFG_BLK_DIAGDUMP, zero, sizeof zero, 0), 0);
  DiagDump_Init(nullptr);
  uint8_t b[DD_CFG_SIZE];
  size_t size = 0;
  // Reads the block back from the store, which shows that the replaced values were saved and not
  // just used in memory.
  ASSERT_EQ(ZANTHCFG_GetSubData(ZANTHCFG_BLK_DIAGDUMP, b, sizeof b, &size), 0);
  DDCfgData d;
  DiagDump_DecodeConfig(b, d);
  EXPECT_EQ(d.wMode, 0);
  EXPECT_EQ(d.wScanMs, 20);
  EXPECT_EQ(d.wNoChangeMs, 10000);
  EXPECT_EQ(d.wLowSupplyS, 30);
  // 0x88 from the block plus the RawADC bit 0x04 gives 0x8C. The mode above stays 0 because zero
  // is a valid mode, disabled, and not a missing value.
  EXPECT_EQ(d.bOptions, 0x8C);
  EXPECT_EQ(d.wMaxStorageMB, 256);
  EXPECT_EQ(d.wMaxFileMB, 8);
  EXPECT_STREQ(d.szPath, "/opt/QMB/DumpFiles");
  EXPECT_TRUE(root_.Exists("/opt/QMB/Config/ZANTHCfg.dat"));
}

// A reader of the CSV relies on both header lines and every data line having the same number of
// columns. All 128 combinations of the seven option bits are tried, with good readings and with
// failed ones, whose cells may be empty but must keep their commas.
TEST(PeriphDiagDumpCsv, EveryOptionSetHasMatchingColumnCounts) {
  FakeHardware good;
  DiagDumpSample bad;  // every reading a status code
  DiagDumpSensors sensors;
  sensors.bAccelValid = sensors.bBaromValid = true;
  for (int o = 0; o < 128; ++o) {
    const auto opt = static_cast<uint8_t>(o);
    const std::string lines[] = {DiagDump_Header1(opt), DiagDump_Header2(opt),
                                 DiagDump_DataLine(opt, good.s, sensors, 1767225600, 5, 100),
                                 DiagDump_DataLine(opt, bad, DiagDumpSensors{}, 1767225600, 5, 100)};
    const int n = Fields(lines[0]);
    for (const auto& l : lines) {
      ASSERT_GE(l.size(), 2u);
      EXPECT_EQ(l.substr(l.size() - 2), "\r\n") << "options " << o;
      // The first CRLF found must be the one at the end, so no line contains a break inside.
      EXPECT_EQ(l.find("\r\n"), l.size() - 2) << "options " << o;
      EXPECT_EQ(Fields(l), n) << "options " << o << ": " << l;
    }
  }
}

TEST(PeriphDiagDumpCsv, GoldenLines) {
  FakeHardware hw;
  // Bit 9 belongs to the tenth valve name, so the full line has its single 1 in the tenth valve
  // column.
  hw.s.dwValves = 1u << 9;         // P2
  // A status code leaves the psi cell empty, while the raw count beside it, 1000, is still
  // printed.
  hw.s.wPressure[4] = 0xF003;      // BCdwn reading failed
  DiagDumpSensors sn;
  sn.dAccel[0] = 0.01;
  sn.dAccel[1] = -0.02;
  sn.dAccel[2] = 0.98;
  sn.bAccelValid = true;
  sn.dBarom = 1013.25;
  sn.dTemp = 25.34;
  sn.bBaromValid = sn.bTempValid = true;
  // The base is midnight UTC on 1 January 2026; 3661 seconds later it is 01:01:01.
  const int64_t utc = 1767225600 + 3661;

  EXPECT_EQ(DiagDump_Header1(0), "Valve,BC,BP,AUX,EM,BCdwn,Supply,Flow,Spare2,Flow,Batt,AC,DC\r\n");
  EXPECT_EQ(DiagDump_Header2(0), "Bits,psi,psi,psi,psi,psi,psi,psi,psi,cim,Volts,in,in\r\n");
  // With no options the line has no time, elapsed or raw columns, so the arguments utc, 234 and
  // 5020 leave no trace in it.
  EXPECT_EQ(DiagDump_DataLine(0, hw.s, sn, utc, 234, 5020),
            "0x00000200,80.00,70.12,65.00,0.00,,120.00,0.05,0.00,120,12.345,1,0\r\n");

  std::string valveNames = "BCC,BCE,B1,E3,E5,B2,E2,4P,P1,P2,B3,E8,F,E7,CBP,p16,p17,p18,p19,p20,DC,sp2,";
  std::string h1 = "Date,Time,Elapsed,Valve," + valveNames +
                   "BC,BC,BP,BP,AUX,AUX,EM,EM,BCdwn,BCdwn,Supply,Supply,Flow,Flow,Spare2,Spare2,"
                   "Flow,Flow,Batt,Batt,AC,DC,accel,accel,accel,gyro,gyro,gyro,bar1,bar2,bar1,bar2\r\n";
  std::string h2 = "MM/DD/YYYY,hh:mm:ss.msec,MSecs,Bits,";
  for (int i = 0; i < 22; ++i) h2 += "0/1,";
  for (int i = 0; i < 8; ++i) h2 += "psi,Counts,";
  h2 += "cim,Counts,Volts,Counts,in,in,X,Y,Z,X,Y,Z,hPA,hPA,dC,dC\r\n";
  std::string d = "01/01/2026,01:01:01.234,5020,0x00000200,0,0,0,0,0,0,0,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,";
  d += "80.00,2000,70.12,1800,65.00,1700,0.00,0,,1000,120.00,3000,0.05,1,0.00,0,";
  // The gyro was not marked valid, so its three cells are empty. The second barometer columns
  // print 0.0.
  d += "120,456,12.345,789,1,0,0.010000, -0.020000, 0.980000,,,,1013.250000,0.0,25.340000,0.0\r\n";
  EXPECT_EQ(DiagDump_Header1(0x7F), h1);
  EXPECT_EQ(DiagDump_Header2(0x7F), h2);
  EXPECT_EQ(DiagDump_DataLine(0x7F, hw.s, sn, utc, 234, 5020), d);
}

TEST_F(PeriphDiagDump, FixedRateWritesEverySample) {
  LogCapture log;
  Start(Cfg(DD_MODE_FIXED, DD_OPT_RAWADC | DD_OPT_MS));
  Ticks(50);
  auto st = DiagDump_GetStatus();
  ASSERT_TRUE(st.bFileOpen);
  EXPECT_EQ(fs::path(st.strFile).filename(), "ZANTH_DiagDump_20260101_000000.csv");
  EXPECT_EQ(st.qwLines, 50u);
  const auto lines = Lines(Slurp(st.strFile));
  // Fifty samples plus two header lines.
  ASSERT_EQ(lines.size(), 52u);
  // The elapsed column counts the first tick as 20 ms, so the fiftieth line reads 1000.
  EXPECT_EQ(lines[2].rfind("20,0x00000000,", 0), 0u) << lines[2];
  EXPECT_EQ(lines[51].rfind("1000,", 0), 0u) << lines[51];
  EXPECT_EQ(st.qwBytes, Slurp(st.strFile).size());
  EXPECT_EQ(log.Count("Fixed-rate logging - Opened file '" + st.strFile + "'"), 1);

  // Position 10 is directly after "DiagDump: ". The command only stores the mode; the file is
  // closed by the tick that follows.
  EXPECT_EQ(Svc("D").find("(updated)"), 10u);
  Ticks(1);
  EXPECT_FALSE(DiagDump_GetStatus().bFileOpen);
  EXPECT_EQ(log.Count("Mode change from Fixed-Rate to Disabled"), 1);
  EXPECT_EQ(log.Count("Logging disabled.  Closing file '" + st.strFile + "'"), 1);
}

TEST_F(PeriphDiagDump, VariableRateWritesChangesAndOncePerQuietInterval) {
  Start(Cfg(DD_MODE_VARIABLE));
  Ticks(1);
  EXPECT_EQ(DataLines(), 1) << "a new file starts with a line";
  // The quiet interval is 10000 ms, or 500 ticks of 20 ms. After 499 ticks 9980 ms have passed
  // since the last line, so the next tick is the one that writes.
  Ticks(499);  // 10 s minus one tick without a change
  EXPECT_EQ(DataLines(), 1);
  Ticks(1);
  EXPECT_EQ(DataLines(), 2);
  hw_.s.dwValves = 1u << 9;  // a valve moves
  Ticks(1);
  EXPECT_EQ(DataLines(), 3);
  // Ten ticks with the new valve state add nothing: a change is measured against the last state,
  // not the initial one.
  Ticks(10);
  EXPECT_EQ(DataLines(), 3);
  hw_.s.wPressure[1] = 7013;
  Ticks(1);
  EXPECT_EQ(DataLines(), 4);
  hw_.s.wRaw[1] = 1801;  // raw counts alone are no change
  Ticks(1);
  EXPECT_EQ(DataLines(), 4);
  const auto lines = Lines(Slurp(DiagDump_GetStatus().strFile));
  // Index 4 is the third data line, after two header lines, and so the one written when the valve
  // moved.
  EXPECT_EQ(lines[4].rfind("0x00000200,", 0), 0u) << lines[4];
}

TEST_F(PeriphDiagDump, LowSupplySlowsOrClosesTheLog) {
  LogCapture log;
  // Below the 60 psi threshold even fixed-rate logging writes only one line per low-supply
  // interval. With the default of 30 s, 90 s give three lines, and the opening tick gives none.
  hw_.s.wPressure[5] = 5500;  // 55 psi
  Start(Cfg(DD_MODE_FIXED));
  Ticks(1);
  EXPECT_TRUE(DiagDump_GetStatus().bFileOpen);
  EXPECT_EQ(DataLines(), 0);
  Ticks(4499);  // 90 s in all
  EXPECT_EQ(DataLines(), 3);

  // An interval of 0 turns slow logging off, so low pressure now closes the file instead.
  Svc("L,0");
  Ticks(1);
  const auto st = DiagDump_GetStatus();
  EXPECT_FALSE(st.bFileOpen);
  EXPECT_EQ(log.Count("Supply pressure low threshold (60psi).  Closing file '" + st.strFile + "'"), 1);
  Ticks(100);
  EXPECT_FALSE(DiagDump_GetStatus().bFileOpen);
  // At 90 psi the log reopens by itself, without a mode change, and writes at once.
  hw_.s.wPressure[5] = 9000;
  Ticks(1);
  EXPECT_TRUE(DiagDump_GetStatus().bFileOpen);
  EXPECT_EQ(DataLines(), 1);
}

TEST_F(PeriphDiagDump, MaximumFileSizeRollsOverToANewName) {
  LogCapture log;
  DDCfgData c = Cfg(DD_MODE_FIXED);
  c.wMaxFileMB = 1;
  Start(c);
  // No time or elapsed column is selected and the sample never changes, so all lines have this
  // length and the file size can be computed.
  const std::string line = DiagDump_DataLine(DD_OPT_RAWADC, hw_.s, DiagDumpSensors{}, 0, 0, 0);
  const uint64_t header = DiagDump_Header1(DD_OPT_RAWADC).size() + DiagDump_Header2(DD_OPT_RAWADC).size();
  // Rounds up to the number of lines that first reaches 1000000 bytes, the meaning of 1 MB here.
  // With a 200-byte header and 100-byte lines it gives 9998 lines and exactly 1000000 bytes.
  const uint64_t perFile = (1000000 - header + line.size() - 1) / line.size();
  Ticks(static_cast<int>(perFile) - 1);
  const std::string first = DiagDump_GetStatus().strFile;
  EXPECT_TRUE(DiagDump_GetStatus().bFileOpen);
  // The tick that reaches the limit still writes its line and then closes the file; the new file
  // is opened one tick later.
  Ticks(1);
  EXPECT_FALSE(DiagDump_GetStatus().bFileOpen);
  EXPECT_EQ(fs::file_size(first), header + perFile * line.size());
  EXPECT_GE(fs::file_size(first), 1000000u);
  EXPECT_EQ(log.Count("Max size reached (1MB).  Closing file '" + first + "'"), 1);
  Ticks(1);
  const std::string second = DiagDump_GetStatus().strFile;
  EXPECT_NE(second, first);
  EXPECT_TRUE(DiagDump_IsDumpName(fs::path(second).filename()));
  EXPECT_EQ(DataLines(), 1);
}

TEST_F(PeriphDiagDump, ReopenInTheSameSecondKeepsTheEarlierDump) {
  Start(Cfg(DD_MODE_FIXED));
  // The ticks below are called directly, without moving the clock, so each new file asks for the
  // same time stamp and needs a numbered suffix.
  clock_->SetWall(1767225600);
  DiagDump_Tick(20);
  DiagDump_Tick(20);
  const std::string first = DiagDump_GetStatus().strFile;
  EXPECT_EQ(Svc("N"), "DiagDump requesting new file.");
  DiagDump_Tick(20);
  const std::string second = DiagDump_GetStatus().strFile;
  EXPECT_EQ(fs::path(second).filename(), "ZANTH_DiagDump_20260101_000000_1.csv");
  // Two header lines and the two samples taken before the request.
  EXPECT_EQ(Lines(Slurp(first)).size(), 4u) << "the first dump is intact";
  Svc("N");
  DiagDump_Tick(20);
  EXPECT_EQ(fs::path(DiagDump_GetStatus().strFile).filename(), "ZANTH_DiagDump_20260101_000000_2.csv");
  Svc("D");
  DiagDump_Tick(20);
  // With logging disabled there is no file to replace, so the request is dropped and not kept for
  // a later open.
  EXPECT_EQ(Svc("N"), "DiagDump no file opened, new file request ignored.");
}

TEST_F(PeriphDiagDump, ChangedColumnsStartANewFile) {
  Start(Cfg(DD_MODE_FIXED));
  Ticks(3);
  const std::string first = DiagDump_GetStatus().strFile;
  // The rate stays at 20 ms, so only the column selection differs. Appending to the open file
  // would mix two column counts under one header.
  Svc("F,20,T,V,B");
  Ticks(3);
  const std::string second = DiagDump_GetStatus().strFile;
  ASSERT_NE(first, second);
  for (const auto& f : {first, second}) {
    auto lines = Lines(Slurp(f));
    ASSERT_GE(lines.size(), 3u);
    for (const auto& l : lines) EXPECT_EQ(Fields(l), Fields(lines[0])) << f << ": " << l;
  }
  EXPECT_EQ(Lines(Slurp(second))[0].rfind("Date,Time,Valve,BCC,", 0), 0u);
}

TEST_F(PeriphDiagDump, PathWithShellCharactersOnlyNamesADirectory) {
  // The slash splits this into two nested directory names. If any part reached a shell, one of the
  // touch commands would create a file.
  const std::string dir = "/opt/QMB/DumpFiles/a b;touch pwned/$(touch pwned2)`touch pwned3`";
  Start(Cfg(DD_MODE_DISABLED));
  Svc(("P," + dir).c_str());
  Svc("F,20");
  Ticks(2);
  ASSERT_TRUE(DiagDump_GetStatus().bFileOpen);
  EXPECT_TRUE(fs::is_directory(root_.Real(dir)));
  EXPECT_EQ(DumpFiles(dir).size(), 1u);
  // Looks in the working directory, in the temporary root and in /opt/QMB, the places where a
  // command run by accident would most likely leave its file.
  for (const char* name : {"pwned", "pwned2", "pwned3"}) {
    EXPECT_FALSE(fs::exists(name));
    EXPECT_FALSE(fs::exists(root_.Real(std::string("/") + name)));
    EXPECT_FALSE(fs::exists(root_.Real(std::string("/opt/QMB/") + name)));
  }
}

TEST_F(PeriphDiagDump, OpenFailureDisablesUntilTheNextModeChange) {
  LogCapture log;
  // A regular file in the directory's place makes the open fail.
  root_.WriteFile("/opt/QMB/DumpFiles", "a file where the directory should be");
  Start(Cfg(DD_MODE_FIXED));
  // Five ticks but one error message: a failed open sets the active mode to disabled instead of
  // retrying at every tick.
  Ticks(5);
  auto st = DiagDump_GetStatus();
  EXPECT_FALSE(st.bFileOpen);
  EXPECT_EQ(st.wActiveMode, DD_MODE_DISABLED);
  EXPECT_EQ(log.CountPrefix("Error opening file '"), 1);
  EXPECT_EQ(log.Lines()[0].level, 1);
  std::filesystem::remove(root_.Real("/opt/QMB/DumpFiles"));
  Ticks(5);
  EXPECT_FALSE(DiagDump_GetStatus().bFileOpen) << "rests until a mode change";
  // Asks for the mode that is already configured; it still counts as a change because the active
  // mode had dropped to disabled.
  DiagDump_SetMode(DD_MODE_FIXED, 20, 10000);
  Ticks(1);
  EXPECT_TRUE(DiagDump_GetStatus().bFileOpen);
}

TEST_F(PeriphDiagDump, ServiceCommand) {
  Start(Cfg(DD_MODE_DISABLED));
  const std::string base =
      " Config- mode Fixed-Rate (rate 100ms, nochngrate 10000ms, lowsupply 30s), Options Time Valves, max filesize "
      "8MB, max storagespace 256MB\r\nLogging path '/opt/QMB/DumpFiles'\r\n";
  // "7,F,100,T,V" arrives here without its service number.
  EXPECT_EQ(Svc("F,100,T,V"), "DiagDump: (updated)" + base +
                                        "Active Mode Disabled, Current file '' (0 samples, 0 bytes), SampleMS 0, "
                                        "TotalMS 0\r\n");
  // Saved at once, taken over by the thread at its next tick.
  uint8_t b[DD_CFG_SIZE];
  size_t size = 0;
  ASSERT_EQ(ZANTHCFG_GetSubData(ZANTHCFG_BLK_DIAGDUMP, b, sizeof b, &size), 0);
  // Offsets as in the encoded block: mode at 0, low byte of the scan rate at 2, options at 8.
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[2], 100);
  EXPECT_EQ(b[8], DD_OPT_TIME | DD_OPT_VALVES);
  EXPECT_EQ(DiagDump_GetActiveConfig().wMode, DD_MODE_DISABLED);
  Ticks(1);
  EXPECT_EQ(DiagDump_GetActiveConfig().wMode, DD_MODE_FIXED);
  EXPECT_EQ(DiagDump_GetStatus().wActiveMode, DD_MODE_FIXED);

  // The cases run in order and build on each other: "P" without an argument shows the path set by
  // the case before it. Values out of range are replaced by the default and still count as an
  // update, so "S,33" gives 8 MB and "L,601" gives 30 s. Command letters work in either case, and
  // an unknown one just returns the status.
  struct Case {
    const char* cmd;
    bool updated;
    const char* expect;  // part of the reply
  } cases[] = {
      {"v,50,20000,m,r,a,g", true, "mode Variable-Rate (rate 50ms, nochngrate 20000ms, lowsupply 30s), Options MS RawADC Accel Gyro,"},
      {"V,5,70000", true, "(rate 20ms, nochngrate 10000ms, lowsupply 30s), Options,"},
      {"L,0", true, "lowsupply 0s[disable])"},
      {"L,601", true, "lowsupply 30s)"},
      {"L", false, "lowsupply 30s)"},
      {"S,33", true, "max filesize 8MB"},
      {"S,2", true, "max filesize 2MB"},
      {"T,7", true, "max storagespace 256MB"},
      {"T,4096", true, "max storagespace 4096MB"},
      {"P,data/with,comma", true, "Logging path '/opt/QMB/DumpFiles/data/with,comma'"},
      {"P", false, "Logging path '/opt/QMB/DumpFiles/data/with,comma'"},
      {"", false, "DiagDump:  Config- mode Variable-Rate"},
      {"Q", false, "DiagDump:  Config-"},
  };
  for (const auto& k : cases) {
    const std::string r = Svc(k.cmd);
    EXPECT_EQ(r.find("(updated)") != std::string::npos, k.updated) << k.cmd << ": " << r;
    EXPECT_NE(r.find(k.expect), std::string::npos) << k.cmd << ": " << r;
  }
  EXPECT_EQ(Svc("Z"), "DiagDump, Supply pressure 120.00psi (sample count 2)");
}

// Dump files stay in the dump directory, whatever path the service command names.
TEST_F(PeriphDiagDump, LoggingPathNeverLeavesTheDumpDirectory) {
  Start(Cfg(DD_MODE_DISABLED));
  // Relative names are placed under the dump directory, and absolute ones must already lie in it.
  // "/opt/QMB/DumpFilesX" shows that comparing leading characters is not enough: the match must
  // end at a path separator. Doubled and trailing slashes are removed before the path is stored.
  struct Case {
    const char* path;
    const char* stored;  // nullptr: refused, the path stays as it was
  } cases[] = {
      {"/../../tmp/x", nullptr},
      {"/tmp/x", nullptr},
      {"/opt/QMB/Config", nullptr},
      {"/opt/QMB/DumpFilesX", nullptr},
      {"/opt/QMB/DumpFiles/../Config", nullptr},
      {"../x", nullptr},
      {"a/../../x", nullptr},
      {"./a", nullptr},
      {"a\tb", nullptr},
      {"sub", "/opt/QMB/DumpFiles/sub"},
      {"/opt/QMB/DumpFiles/sub2//deeper/", "/opt/QMB/DumpFiles/sub2/deeper"},
      {"/opt/QMB/DumpFiles", "/opt/QMB/DumpFiles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string cmd = std::string("P,") + c.path;
    for (size_t i; (i = cmd.find("\\t")) != std::string::npos;) cmd.replace(i, 2, "\t");
    const std::string before = Svc("");
    std::string r = Svc(cmd.c_str());
    if (c.stored) {
      EXPECT_NE(r.find("(updated)"), std::string::npos) << r;
      EXPECT_NE(r.find(std::string("Logging path '") + c.stored + "'"), std::string::npos) << r;
    } else {
      EXPECT_EQ(r.find("(updated)"), std::string::npos) << r;
      EXPECT_EQ(r.rfind("DiagDump: logging path refused", 0), 0u) << r;
      // The refusal is followed by the normal status. Searching from position 5 skips the
      // refusal's own prefix, and equality with the earlier reply shows that no setting changed.
      EXPECT_EQ(r.substr(r.find("DiagDump: ", 5)), before);
    }
  }
  // A symlink in the dump directory that leads out: no file is opened through it.
  fs::create_directories(root_.Real("/elsewhere"));
  fs::create_directories(root_.Real("/opt/QMB/DumpFiles"));
  fs::create_directory_symlink(root_.Real("/elsewhere"), root_.Real("/opt/QMB/DumpFiles/link"));
  // As text this is an ordinary relative name, so the link is only noticed when the directory is
  // resolved at the open.
  Svc("P,link/deeper");
  Svc("F,20");
  Ticks(3);
  EXPECT_FALSE(DiagDump_GetStatus().bFileOpen);
  EXPECT_TRUE(fs::is_empty(root_.Real("/elsewhere")));
  EXPECT_FALSE(DiagDump_DirInsideDumpRoot("/opt/QMB/DumpFiles/link"));
  // A path stored before (an older configuration) is refused at the open as well.
  DDCfgData outside = Cfg(DD_MODE_FIXED);
  std::snprintf(outside.szPath, sizeof outside.szPath, "%s", "/opt/QMB/Logs");
  DiagDump_Shutdown();
  // Start writes the block straight into the store and so bypasses the check in the service
  // command; only the check at the open remains.
  Start(outside);
  Ticks(3);
  EXPECT_FALSE(DiagDump_GetStatus().bFileOpen);
  EXPECT_TRUE(DumpFiles("/opt/QMB/Logs").empty());
}

TEST_F(PeriphDiagDump, AFailedSaveIsReportedNotUpdated) {
  Start(Cfg(DD_MODE_DISABLED));
  // A first save that works shows that the failure below comes from the blocked temporary file
  // alone.
  ASSERT_EQ(Svc("S,4").find("(updated)"), 10u);
  // The file's replacement cannot be written: a directory stands where it goes.
  fs::create_directories(root_.Real("/opt/QMB/Config/ZANTHCfg.dat.tmp"));
  std::string r = Svc("S,5");
  EXPECT_EQ(r.find("(updated)"), std::string::npos) << r;
  EXPECT_NE(r.find("(NOT saved, status "), std::string::npos) << r;
}

TEST_F(PeriphDiagDump, SetModeFromTheOperatorInterface) {
  LogCapture log;
  Start(Cfg(DD_MODE_DISABLED, 0x80));
  // An invalid mode or a scan rate of 5 ms makes the whole call have no effect; here nothing is
  // replaced by a default, unlike in the service commands.
  DiagDump_SetMode(3, 20, 10000);
  DiagDump_SetMode(1, 5, 10000);
  Ticks(1);
  EXPECT_EQ(DiagDump_GetStatus().wActiveMode, DD_MODE_DISABLED);
  DiagDump_SetMode(2, 50, 1000);
  Ticks(1);
  EXPECT_EQ(log.Count("Mode change from Disabled to Variable-Rate"), 1);
  DDCfgData a = DiagDump_GetActiveConfig();
  EXPECT_EQ(a.wScanMs, 50);
  EXPECT_EQ(a.wNoChangeMs, 1000);
  // The operator call selects its own set of columns, without the single valve columns, and leaves
  // the stored bit 0x80 as it was.
  EXPECT_EQ(a.bOptions, 0x80 | DD_OPT_TIME | DD_OPT_MS | DD_OPT_RAWADC | DD_OPT_ACCEL | DD_OPT_GYRO | DD_OPT_BAROM);
  uint8_t b[DD_CFG_SIZE];
  ASSERT_EQ(ZANTHCFG_GetSubData(ZANTHCFG_BLK_DIAGDUMP, b, sizeof b, nullptr), 0);
  EXPECT_EQ(b[0], 0) << "not saved";
  // Zero rates are accepted when the mode is disabled.
  DiagDump_SetMode(0, 0, 0);
  Ticks(1);
  EXPECT_EQ(DiagDump_GetStatus().wActiveMode, DD_MODE_DISABLED);
}

TEST_F(PeriphDiagDump, LoopTicksOnTheMonotonicSchedule) {
  Start(Cfg(DD_MODE_FIXED, DD_OPT_MS));
  DiagDump_LoopPass();
  EXPECT_EQ(DiagDump_GetStatus().qwTotalMs, 0u);
  clock_->AdvanceMs(19);
  DiagDump_LoopPass();
  EXPECT_EQ(DiagDump_GetStatus().qwTotalMs, 0u);
  clock_->AdvanceMs(1);
  DiagDump_LoopPass();
  EXPECT_EQ(DiagDump_GetStatus().qwTotalMs, 20u);
  // This tick comes 5 ms late, at 45 ms instead of 40. The next one stays due at 60, only 15 ms
  // later, so lateness does not add up.
  clock_->AdvanceMs(25);  // late: the next period is shorter
  DiagDump_LoopPass();
  EXPECT_EQ(DiagDump_GetStatus().qwTotalMs, 45u);
  clock_->AdvanceMs(15);
  DiagDump_LoopPass();
  EXPECT_EQ(DiagDump_GetStatus().qwTotalMs, 60u);
  // A stall counts its real length once and produces no burst of ticks afterwards.
  clock_->AdvanceMs(5000);
  // The first pass counts the whole 5000 ms as one tick; the second finds nothing due.
  DiagDump_LoopPass();
  DiagDump_LoopPass();
  EXPECT_EQ(DiagDump_GetStatus().qwTotalMs, 5060u);
  // One line each for the ticks at 20, 45, 60 and 5060 ms.
  EXPECT_EQ(DiagDump_GetStatus().qwLines, 4u);
  clock_->AdvanceMs(20);
  DiagDump_LoopPass();
  EXPECT_EQ(DiagDump_GetStatus().qwLines, 5u);
}

TEST(PeriphDiagDumpStorage, OldestMatchingFilesAreDeletedFirst) {
  testsupport::TempRoot root;
  const std::string dir = root.Real("/dumps");
  fs::create_directories(dir);
  auto make = [&](const std::string& name, size_t bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << std::string(bytes, 'x');
  };
  make("ZANTH_DiagDump_20260101_000000.csv", 100);
  make("ZANTH_DiagDump_20260101_000000_1.csv", 100);
  make("ZANTH_DiagDump_20260101_000000_10.csv", 100);
  make("ZANTH_DiagDump_20260102_000000.csv", 100);
  // From here on nothing may be deleted or counted: a short date, a different case, an extra
  // extension, an unrelated name, a directory and a symbolic link.
  make("ZANTH_DiagDump_2026.csv", 1000);         // not the pattern
  make("zanth_diagdump_20250101_000000.csv", 1000);
  make("ZANTH_DiagDump_20250101_000000.csv.bak", 1000);
  make("notes.txt", 1000);
  fs::create_directory(dir + "/ZANTH_DiagDump_20240101_000000.csv");  // a directory
  fs::create_symlink(dir + "/notes.txt", dir + "/ZANTH_DiagDump_20240102_000000.csv");

  EXPECT_FALSE(DiagDump_IsDumpName("ZANTH_DiagDump_20260101_000000_.csv"));
  EXPECT_FALSE(DiagDump_IsDumpName("ZANTH_DiagDump_20260101_00000a.csv"));
  EXPECT_TRUE(DiagDump_IsDumpName("ZANTH_DiagDump_20260101_000000_999.csv"));

  // Four matching files hold 400 bytes. The oldest is protected by name, so _1 and then _10 go,
  // which leaves 200 bytes, within the limit of 250.
  EXPECT_EQ(DiagDump_EnforceStorage(dir, 250, "ZANTH_DiagDump_20260101_000000.csv"), 2);
  EXPECT_TRUE(fs::exists(dir + "/ZANTH_DiagDump_20260101_000000.csv")) << "kept by name";
  EXPECT_FALSE(fs::exists(dir + "/ZANTH_DiagDump_20260101_000000_1.csv"));
  EXPECT_FALSE(fs::exists(dir + "/ZANTH_DiagDump_20260101_000000_10.csv"));
  EXPECT_TRUE(fs::exists(dir + "/ZANTH_DiagDump_20260102_000000.csv"));
  // The status is taken of the link itself, so the check does not depend on the link's target.
  for (const char* other : {"ZANTH_DiagDump_2026.csv", "zanth_diagdump_20250101_000000.csv",
                            "ZANTH_DiagDump_20250101_000000.csv.bak", "notes.txt",
                            "ZANTH_DiagDump_20240101_000000.csv", "ZANTH_DiagDump_20240102_000000.csv"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir + "/" + other))) << other;
  // A missing directory counts as nothing to delete, even with a limit of 0.
  EXPECT_EQ(DiagDump_EnforceStorage(dir + "/missing", 0, ""), 0);
}

TEST_F(PeriphDiagDump, OpeningAFileKeepsStorageWithinTheLimit) {
  DDCfgData c = Cfg(DD_MODE_FIXED);
  // Opening a file reserves its maximum size first: 10 MB less 4 MB leaves 6 MB for old dumps.
  // Four dumps of 2 MB exceed that, so the oldest, of 11 December, is deleted.
  c.wMaxStorageMB = 10;
  c.wMaxFileMB = 4;
  root_.MakeDir("/opt/QMB/DumpFiles");
  for (int day = 1; day <= 4; ++day) {
    std::ofstream(root_.Real("/opt/QMB/DumpFiles/ZANTH_DiagDump_202512" + std::to_string(10 + day) + "_000000.csv"),
                  std::ios::binary)
        << std::string(2000000, 'x');
  }
  Start(c);
  Ticks(1);
  auto files = DumpFiles();
  // Three old dumps and the new one.
  ASSERT_EQ(files.size(), 4u) << "8 MB of old dumps leave no room for 4 MB more";
  EXPECT_EQ(files[0].filename(), "ZANTH_DiagDump_20251212_000000.csv");
}

}  // namespace

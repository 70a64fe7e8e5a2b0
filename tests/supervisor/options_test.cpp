/*
 * Exercises the supervisor's start-up decisions in-process, without starting any thread.
 * Command-line words go through Parse into a SupOptions record, whose fields show which values
 * were accepted, replaced or ignored. The time scale takes a second step: parsing keeps its text,
 * and SUP_ResolveTimeScale then judges it together with the environment value, the simulation flag
 * and the presence of the device. The identity tests swap PATH for a private directory, so a small
 * script or an empty directory decides which serial number the record receives.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "supervisor/supervisor.h"
#include "support/test_root.h"
#include "zanth_version.h"

namespace {

SupOptions Parse(std::vector<std::string> args) {
  // The program name goes in before any pointer is taken, because inserting moves the strings and
  // would leave earlier pointers dangling.
  args.insert(args.begin(), "ZANTHCtrl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // The null entry ends argv as for a real main and is not part of the count passed below.
  argv.push_back(nullptr);
  SupOptions opts;
  SUP_ParseOptions(static_cast<int>(args.size()), argv.data(), opts);
  return opts;
}

TEST(Options, DefaultsWithoutArguments) {
  SupOptions o = Parse({});
  EXPECT_EQ(o.wMainDebugLevel, 0);
  EXPECT_EQ(o.wOplogVerbosity, 3);
  EXPECT_FALSE(o.bSimEnabled);
}

TEST(Options, RangeRulesOfTheDebugLevels) {
  // 7 is refused and leaves the default of 3, while 5 is the highest value accepted.
  EXPECT_EQ(Parse({"-O", "7"}).wOplogVerbosity, 3);
  EXPECT_EQ(Parse({"-O", "5"}).wOplogVerbosity, 5);
  // A negative value reaches OPLOG as a word above 5: the stored verbosity stays in force.
  EXPECT_GT(Parse({"-O", "-1"}).wOplogVerbosity, 5);

  // Each option is given twice so that the two rules can be told apart. After a valid 3, an
  // out-of-range 9 yields 0 for a thread level, whereas the main and library levels keep their
  // earlier value.
  SupOptions o = Parse({"-c", "3", "-c", "9"});
  EXPECT_EQ(o.wThreadDebug[THR_CCP], 0);  // replaced by 0, not left at 3
  o = Parse({"-s", "2", "-s", "9"});
  EXPECT_EQ(o.wMainDebugLevel, 2);  // out of range: unchanged
  o = Parse({"-a", "4", "-a", "-1"});
  EXPECT_EQ(o.wLibDebugLevel, 4);
  // The word after -e is taken as its value even though it starts with a dash.
  o = Parse({"-e", "-1"});
  EXPECT_EQ(o.wThreadDebug[THR_ENGINE], 0);
}

TEST(Options, LongFormsMatchTheShortOnes) {
  // Neighbouring options carry different numbers, so a value stored in the wrong field shows up.
  // Both the separate and the "=" form occur, and the two unknown options at the end must not
  // disturb what was parsed before them.
  SupOptions o = Parse({"--supdebug", "1", "--zanthdebug", "2", "--realtimedebug", "3", "--webuidebug", "4",
                        "--ccpdebug", "1", "--oplogdebug", "2", "--oplogverbo", "4", "--gpsdebug", "3", "--iiodebug",
                        "4", "--engine=2", "--udpSIMmode", "--unknown", "-x"});
  EXPECT_EQ(o.wMainDebugLevel, 1);
  EXPECT_EQ(o.wLibDebugLevel, 2);
  EXPECT_EQ(o.wThreadDebug[THR_MQTTRT], 3);
  EXPECT_EQ(o.wThreadDebug[THR_MQTTUI], 4);
  EXPECT_EQ(o.wThreadDebug[THR_CCP], 1);
  EXPECT_EQ(o.wThreadDebug[THR_OPLOG], 2);
  EXPECT_EQ(o.wOplogVerbosity, 4);
  EXPECT_EQ(o.wThreadDebug[THR_GPS], 3);
  EXPECT_EQ(o.wThreadDebug[THR_IIO], 4);
  EXPECT_EQ(o.wThreadDebug[THR_ENGINE], 2);
  EXPECT_TRUE(o.bSimEnabled);
  EXPECT_TRUE(Parse({"-S"}).bSimEnabled);
}

TEST(Options, TimeScaleIsALongOptionWithItsTextKept) {
  SupOptions o = Parse({"-S", "--time-scale", "12.5"});
  EXPECT_TRUE(o.bTimeScaleGiven);
  EXPECT_EQ(o.strTimeScale, "12.5");
  // Text that is no number is still stored, and -S is not required here; refusing either is left
  // to SUP_ResolveTimeScale.
  o = Parse({"--time-scale=abc"});
  EXPECT_TRUE(o.bTimeScaleGiven);
  EXPECT_EQ(o.strTimeScale, "abc");
  EXPECT_FALSE(Parse({"-S"}).bTimeScaleGiven);
}

TEST(Options, TimeScaleOnlyForASimulationAndFromOneToFifty) {
  const struct {
    const char* option;
    const char* env;
    bool sim;
    bool device;
    // Zero can mark a refusal because accepted scales start at 1.
    double scale;       // 0 = refused
    // Null in the accepted rows, where it is not read.
    const char* why;    // part of the refusal message
  } kCases[] = {
      {nullptr, nullptr, false, false, 1, nullptr},  // none given: real time, board or not
      {nullptr, "", false, true, 1, nullptr},
      {"10", nullptr, true, false, 10, nullptr},
      {"12.5", nullptr, true, false, 12.5, nullptr},
      {"1", nullptr, true, false, 1, nullptr},
      {"50", nullptr, true, false, 50, nullptr},
      {nullptr, "25", true, false, 25, nullptr},
      {"4", "abc", true, false, 4, nullptr},  // the option wins over the environment
      {"10", nullptr, false, false, 0, "only a forced simulation (-S)"},
      {"1", nullptr, false, false, 0, "only a forced simulation (-S)"},
      {nullptr, "10", false, false, 0, "(from ZANTH_TIME_SCALE): only a forced simulation"},
      {"10", nullptr, true, true, 0, "/dev/PLD is present"},
      {"0.5", nullptr, true, false, 0, "'0.5' refused: give a number from 1 to 50"},
      {"50.01", nullptr, true, false, 0, "from 1 to 50"},
      {"-10", nullptr, true, false, 0, "from 1 to 50"},
      {"abc", nullptr, true, false, 0, "'abc' refused"},
      {"10x", nullptr, true, false, 0, "'10x' refused"},
      {"", nullptr, true, false, 0, "'' refused"},
      {"nan", nullptr, true, false, 0, "from 1 to 50"},
      {"inf", nullptr, true, false, 0, "from 1 to 50"},
      {"1e400", nullptr, true, false, 0, "from 1 to 50"},
      {nullptr, "x", true, false, 0, "'x' (from ZANTH_TIME_SCALE) refused"},
  };
  // An empty environment value counts as not given, but an empty option is refused. "nan" needs
  // its own row because every ordered comparison with it is false, so a check for below 1 or above
  // 50 alone would let it pass. "1e400" is too large for a double and must end as out of range.
  for (const auto& c : kCases) {
    // Building a std::string from a null pointer is undefined, hence the "(none)" substitutes.
    SCOPED_TRACE(std::string(c.option ? c.option : "(none)") + " / " + (c.env ? c.env : "(none)"));
    // No row expects -1, so a success that forgot to write the result would fail the comparison.
    double scale = -1;
    std::string why;
    const bool ok = SUP_ResolveTimeScale(c.option, c.env, c.sim, c.device, &scale, &why);
    EXPECT_EQ(ok, c.scale != 0);
    if (ok) {
      EXPECT_DOUBLE_EQ(scale, c.scale);
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
      // rfind with position 0 matches only at the start, so this checks the prefix of the message.
      EXPECT_EQ(why.rfind("ZANTHCtrl: time scale", 0), 0u) << why;
    }
  }
}

// PATH belongs to the whole process, so each test replaces it and TearDown puts it back. With only
// the private bin directory on it, a fw_printenv installed on the host cannot be found by name.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied because the pointer from getenv may become invalid once setenv changes
    // the variable.
    savedPath = getenv("PATH") ? getenv("PATH") : "";
    root.MakeDir("/bin");
    setenv("PATH", (root.path() + "/bin").c_str(), 1);
  }
  void TearDown() override { setenv("PATH", savedPath.c_str(), 1); }
  void FakeTool(const std::string& script) {
    std::string p = root.path() + "/bin/fw_printenv";
    root.WriteFile("/bin/fw_printenv", "#!/bin/sh\n" + script + "\n");
    // Without execute permission the script could not be run as a command.
    chmod(p.c_str(), 0755);
  }
  testsupport::TempRoot root;
  std::string savedPath;
};

TEST_F(IdentityTest, SerialNumberFromTheBootEnvironment) {
  // The script prints only when called with exactly these arguments, so a changed call yields no
  // serial. It supplies 20 characters plus a line end, and the record keeps the first 14.
  FakeTool("[ \"$1\" = -n ] && [ \"$2\" = serialnum ] && printf 'ABC12345678901234567\\r\\n'");
  SysIdent id;
  SUP_BuildIdentity(id);
  EXPECT_STREQ(id.szSerialNum, "ABC12345678901");  // 14 characters reach the record
  EXPECT_STREQ(id.szHWPartNum, "R2600");
  EXPECT_STREQ(id.szSWPartNum, "62840-" ZANTH_SW_REVISION);  // the build's version
  EXPECT_STREQ(id.szBootloaderInfo, "73105-");
  EXPECT_STREQ(id.szKernelInfo, "73106-");
  EXPECT_STREQ(id.szAuxPartNum, "78411-00");
  EXPECT_EQ(std::string(id.szBuildDate).size(), 11u);
}

TEST_F(IdentityTest, MissingOrShortSerialGivesTheDefault) {
  SysIdent id;
  SUP_BuildIdentity(id);  // no tool on PATH
  EXPECT_STREQ(id.szSerialNum, "12345678");
  // Three characters are too few for a serial, so a tool that answers can still lead to the
  // default.
  FakeTool("echo abc");
  SUP_BuildIdentity(id);
  EXPECT_STREQ(id.szSerialNum, "12345678");
}

}  // namespace

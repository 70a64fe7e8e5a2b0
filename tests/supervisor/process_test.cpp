// The real executable, started as the board's scripts start it, in a private root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "support/test_root.h"
#include "zanth_version.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs one child at a time. A positive pid means a child that has not been reaped, and -1 means
// none, which is what TearDown relies on. The root outlives a single Launch, so a test can start
// the program again on the files an earlier run left.
class ProcessTest : public ::testing::Test {
 protected:
  void Launch(std::vector<std::string> args = {"-S"}, const char* timeScaleEnv = nullptr) {
    outPath = root.path() + "/stdout.txt";
    errPath = root.path() + "/stderr.txt";
    // Inserted before the pointers are collected, since moving the strings would invalidate them.
    args.insert(args.begin(), "ZANTHCtrl");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = ::fork();
    // A fatal assertion in a helper leaves only the helper; the calling test goes on.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("ZANTH_ROOT", root.path().c_str(), 1);
      // The variable is removed when no value is wanted, so one set in the tester's own shell
      // cannot change the result.
      if (timeScaleEnv)
        ::setenv("ZANTH_TIME_SCALE", timeScaleEnv, 1);
      else
        ::unsetenv("ZANTH_TIME_SCALE");
      // O_TRUNC makes both output files describe the latest launch only, unlike the operation log,
      // which keeps growing over restarts. If execv fails, the child leaves with 127, which no
      // test takes for success.
      int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execv(ZANTHCTRL_PATH, argv.data());
      ::_exit(127);
    }
  }

  // Polls the whole log every 50 ms. Lines of an earlier run in the same root match as well, so a
  // test that restarts the program must wait for text unique to the new run.
  bool WaitForLog(const std::string& text, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (root.ReadFile("/opt/QMB/Logs/ZANTH_OpLog.txt").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Waits for the process to end; returns false on time-out (and kills it).
  bool WaitExit(std::chrono::seconds limit, int* status) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (::waitpid(pid, status, WNOHANG) == pid) {
        // Once reaped, the number may be given to another process, so it is forgotten before
        // TearDown could signal it.
        pid = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void TearDown() override {
    // SIGKILL cannot be caught or blocked, so the blocking wait that follows ends even for a hung
    // child, and no zombie remains.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  testsupport::TempRoot root;
  std::string outPath;
  std::string errPath;
  pid_t pid = -1;
};

TEST_F(ProcessTest, StartsWritesDefaultsAndStopsCleanlyOnSigterm) {
  // Plain files take the place of the kernel's GPIO tree, so the last value written to each line
  // can be read back.
  root.WriteFile("/sys/class/gpio/export", "");
  root.WriteFile("/sys/class/gpio/unexport", "");
  for (int line : {88, 89, 131}) {
    root.WriteFile("/sys/class/gpio/gpio" + std::to_string(line) + "/direction", "");
    root.WriteFile("/sys/class/gpio/gpio" + std::to_string(line) + "/value", "");
  }
  Launch();
  ASSERT_TRUE(WaitForLog("ZANTHCtrl Startup HPN R2600, SPN 62840-" ZANTH_SW_REVISION ", SN 12345678", std::chrono::seconds(10)));
  EXPECT_TRUE(WaitForLog("Config File Load error 1.", std::chrono::seconds(2)));
  EXPECT_TRUE(root.Exists("/opt/QMB/Config/ZANTHCfg.dat"));
  // Let one supervision pass feed the watchdog.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(root.ReadFile("/sys/class/gpio/gpio89/value"), "0");

  auto start = Clock::now();
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_TRUE(WaitExit(std::chrono::seconds(12), &status));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(12));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string log = root.ReadFile("/opt/QMB/Logs/ZANTH_OpLog.txt");
  EXPECT_NE(log.find("System Shutdown Initiated."), std::string::npos);
  // ReadFile takes paths relative to the root, so the root's prefix is cut off the absolute
  // outPath.
  EXPECT_NE(root.ReadFile(outPath.substr(root.path().size())).find("All threads report termination."),
            std::string::npos);
  EXPECT_EQ(root.ReadFile("/sys/class/gpio/gpio88/value"), "1");
  EXPECT_EQ(root.ReadFile("/sys/class/gpio/gpio89/value"), "1");

  // A second start finds the file it wrote.
  Launch();
  // The first run's start-up lines are still in the log, so the new process number identifies the
  // second run.
  ASSERT_TRUE(WaitForLog("PID=" + std::to_string(pid), std::chrono::seconds(10)));
  ::kill(pid, SIGINT);
  ASSERT_TRUE(WaitExit(std::chrono::seconds(12), &status));
  // The search begins at the length the log had after the first run, where the load error was
  // expected, and so covers only what was written since.
  EXPECT_EQ(root.ReadFile("/opt/QMB/Logs/ZANTH_OpLog.txt").find("Config File Load error 1.", log.size()),
            std::string::npos);
}

TEST_F(ProcessTest, SegfaultIsReportedInOneLineAndEndsTheProcess) {
  Launch();
  ASSERT_TRUE(WaitForLog("ZANTHCtrl Startup", std::chrono::seconds(10)));
  ::kill(pid, SIGSEGV);
  int status = 0;
  ASSERT_TRUE(WaitExit(std::chrono::seconds(5), &status));
  // The handler must report and then let the signal end the process; a normal exit would hide the
  // crash from whoever waits for it.
  EXPECT_TRUE(WIFSIGNALED(status));
  std::string err = root.ReadFile(errPath.substr(root.path().size()));
  EXPECT_NE(err.find("SEGFAULT [pid "), std::string::npos) << err;
  // The signal comes from kill and not from a bad memory access, so si_pid holds the sender, which
  // is this test process.
  EXPECT_NE(err.find("si_pid=" + std::to_string(::getpid()) + ", si_uid="), std::string::npos) << err;
}

// A time scale is refused before anything is touched unless the run is a forced simulation on
// a machine without the board's device, with a scale from 1 to 50.
TEST_F(ProcessTest, TimeScaleRefusalsEndWithCodeTwoAndAMessage) {
  const struct {
    std::vector<std::string> args;
    const char* env;
    bool device;
    const char* message;
  } kCases[] = {
      {{"--time-scale", "10"}, nullptr, false, "only a forced simulation (-S)"},
      {{}, "10", false, "(from ZANTH_TIME_SCALE): only a forced simulation (-S)"},
      {{"-S", "--time-scale", "0"}, nullptr, false, "'0' refused: give a number from 1 to 50"},
      {{"-S", "--time-scale", "51"}, nullptr, false, "'51' refused"},
      {{"-S", "--time-scale", "fast"}, nullptr, false, "'fast' refused"},
      {{"-S"}, "2x", false, "'2x' (from ZANTH_TIME_SCALE) refused"},
      {{"-S", "--time-scale", "10"}, nullptr, true, "/dev/PLD is present"},
  };
  // All cases share one root. The device file stays once it is written, so its case has to be
  // last; placed earlier, it would make later cases run on a machine with the device.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    if (c.device) root.WriteFile("/dev/PLD", "");
    Launch(c.args, c.env);
    int status = 0;
    ASSERT_TRUE(WaitExit(std::chrono::seconds(10), &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    const std::string err = root.ReadFile(errPath.substr(root.path().size()));
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // Neither file may exist after any case, which shows that the refusal comes before the
    // configuration and the log are written.
    EXPECT_FALSE(root.Exists("/opt/QMB/Config/ZANTHCfg.dat"));
    EXPECT_FALSE(root.Exists("/opt/QMB/Logs/ZANTH_OpLog.txt"));
  }
}

// Unix seconds (with milliseconds) of the log line holding `text`; -1 when there is none.
double LogTime(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  // The timestamp opens the line, so the search goes back to the preceding newline. On the first
  // line there is none, and parsing starts at offset 0.
  const size_t begin = log.rfind('\n', at);
  tm t{};
  int ms = 0;
  // All seven numbers must be read. The last one is scanned as an integer, so ".045" gives 45 and
  // counts as 45 ms.
  if (std::sscanf(log.c_str() + (begin == std::string::npos ? 0 : begin + 1), "%d/%d/%d %d:%d:%d.%d", &t.tm_mon,
                  &t.tm_mday, &t.tm_year, &t.tm_hour, &t.tm_min, &t.tm_sec, &ms) != 7)
    return -1;
  // struct tm counts months from 0 and years from 1900.
  t.tm_mon -= 1;
  t.tm_year -= 1900;
  // timegm applies no time zone or daylight saving, so the difference between two log lines is not
  // shifted by the host's settings.
  return static_cast<double>(::timegm(&t)) + ms / 1000.0;
}

TEST_F(ProcessTest, AtATimeScaleItsClocksRunFasterAndItStillStopsInOrder) {
  Launch({"-S", "--time-scale", "20"});
  ASSERT_TRUE(WaitForLog("Simulation time scale x20.", std::chrono::seconds(10)));
  // Taken after the first line was seen, which can be a polling step later than it was written.
  // The upper bound below therefore needs some slack.
  const auto real = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(WaitForLog("System Shutdown Initiated.", std::chrono::seconds(5)));
  const double realSeconds = std::chrono::duration<double>(Clock::now() - real).count();
  int status = 0;
  ASSERT_TRUE(WaitExit(std::chrono::seconds(12), &status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(root.ReadFile(outPath.substr(root.path().size())).find("All threads report termination."),
            std::string::npos);
  // Half a real second between the two lines is ten seconds of the controller's wall clock.
  const std::string log = root.ReadFile("/opt/QMB/Logs/ZANTH_OpLog.txt");
  const double logged = LogTime(log, "System Shutdown Initiated.") - LogTime(log, "Simulation time scale x20.");
  // At x20, 500 ms of sleep give 10 logged seconds, while an unscaled clock would show about half
  // a second. The upper limit follows the measured real time: with 0.6 s it is 20 * 2.1 = 42 s, so
  // a slow machine does not fail the test.
  EXPECT_GT(logged, 9.0) << log;
  EXPECT_LT(logged, 20 * (realSeconds + 1.5)) << log;
}

}  // namespace

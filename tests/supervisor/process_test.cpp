// The real executable, started as the board's scripts start it, in a private root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/test_root.h"

namespace {

using Clock = std::chrono::steady_clock;

class ProcessTest : public ::testing::Test {
 protected:
  void Launch() {
    outPath = root.path() + "/stdout.txt";
    errPath = root.path() + "/stderr.txt";
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("ZANTH_ROOT", root.path().c_str(), 1);
      int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execl(ZANTHCTRL_PATH, "ZANTHCtrl", "-S", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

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
        pid = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void TearDown() override {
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
  root.WriteFile("/sys/class/gpio/export", "");
  root.WriteFile("/sys/class/gpio/unexport", "");
  for (int line : {88, 89, 131}) {
    root.WriteFile("/sys/class/gpio/gpio" + std::to_string(line) + "/direction", "");
    root.WriteFile("/sys/class/gpio/gpio" + std::to_string(line) + "/value", "");
  }
  Launch();
  ASSERT_TRUE(WaitForLog("ZANTHCtrl Startup HPN R2600, SPN 62840-17, SN 12345678", std::chrono::seconds(10)));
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
  EXPECT_NE(root.ReadFile(outPath.substr(root.path().size())).find("All threads report termination."),
            std::string::npos);
  EXPECT_EQ(root.ReadFile("/sys/class/gpio/gpio88/value"), "1");
  EXPECT_EQ(root.ReadFile("/sys/class/gpio/gpio89/value"), "1");

  // A second start finds the file it wrote.
  Launch();
  ASSERT_TRUE(WaitForLog("PID=" + std::to_string(pid), std::chrono::seconds(10)));
  ::kill(pid, SIGINT);
  ASSERT_TRUE(WaitExit(std::chrono::seconds(12), &status));
  EXPECT_EQ(root.ReadFile("/opt/QMB/Logs/ZANTH_OpLog.txt").find("Config File Load error 1.", log.size()),
            std::string::npos);
}

TEST_F(ProcessTest, SegfaultIsReportedInOneLineAndEndsTheProcess) {
  Launch();
  ASSERT_TRUE(WaitForLog("ZANTHCtrl Startup", std::chrono::seconds(10)));
  ::kill(pid, SIGSEGV);
  int status = 0;
  ASSERT_TRUE(WaitExit(std::chrono::seconds(5), &status));
  EXPECT_TRUE(WIFSIGNALED(status));
  std::string err = root.ReadFile(errPath.substr(root.path().size()));
  EXPECT_NE(err.find("SEGFAULT [pid "), std::string::npos) << err;
  EXPECT_NE(err.find("si_pid=" + std::to_string(::getpid()) + ", si_uid="), std::string::npos) << err;
}

}  // namespace

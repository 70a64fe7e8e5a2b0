// Controller, simulator and service tool as separate processes on loopback, as a service
// engineer would run them on a workstation.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/test_root.h"
#include "zanth_version.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testsupport::ChildProcess;
using testsupport::FreePort;
using testsupport::RunCommand;

// Starts a simulator and a controller for each test, joined by freshly chosen ports and a
// temporary root directory. The tests then watch them from outside, through the service tool, the
// simulator's control channel and the files in that root.
class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simPort = FreePort(SOCK_DGRAM);
    ccpPort = FreePort(SOCK_DGRAM);
    brokerPort = FreePort(SOCK_STREAM);  // nothing listens: the controller must cope
    // Control port 0 leaves the choice to the system. Gauge() finds the chosen port in the banner,
    // so it depends on this output file name.
    sim.Start({PNEUSIM_PATH, "--no-stdin", "--port", std::to_string(simPort), "--control-port", "0"}, {},
              root.path() + "/pneusim.out");
    ctrl.Start({ZANTHCTRL_PATH, "-S"},
               {"ZANTH_ROOT=" + root.path(), "ZANTH_SIM_PORT=" + std::to_string(simPort),
                "ZANTH_CCP_PORT=" + std::to_string(ccpPort), "ZANTH_MQTT_PORT=" + std::to_string(brokerPort)},
               root.path() + "/ctrl.out");
  }

  // Polls until the condition holds. The condition runs many times, so it must tolerate
  // repetition, and a slow one can overrun the limit. The last call after the deadline catches a
  // change that came during the final sleep.
  bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return cond();
  }

  // The command is placed in double quotes, so it must not contain any itself. Error output is
  // merged in, which lets a failed assertion show why the tool gave no answer.
  std::string Ccp(const std::string& cmd) {
    return RunCommand(std::string(CCP_TOOL_PATH) + " -H 127.0.0.1 -p " + std::to_string(ccpPort) + " -t 2000 \"" + cmd +
               "\" 2>&1");
  }

  // The simulator's true pressure of one volume, read on its control channel.
  double Gauge(const std::string& volume) {
    // Every failure here returns -1: no banner yet, no connection, or a reply without a decimal
    // number.
    std::smatch m;
    std::string banner = root.ReadFile("/pneusim.out");
    if (!std::regex_search(banner, m, std::regex("control on 127\\.0\\.0\\.1:([0-9]+)"))) return -1;
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(m[1])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return -1;
    }
    std::string cmd = "gauge " + volume + "\nquit-session\n";
    ::send(s, cmd.data(), cmd.size(), MSG_NOSIGNAL);
    // TCP may deliver the line in pieces, so they are gathered up to the first newline. The one
    // second timeout ends the loop if the simulator stays silent.
    std::string reply;
    char buf[256];
    timeval tv{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n;
    while (reply.find('\n') == std::string::npos && (n = ::recv(s, buf, sizeof buf, 0)) > 0) reply.append(buf, n);
    ::close(s);
    std::smatch v;
    if (!std::regex_search(reply, v, std::regex("(-?[0-9]+\\.[0-9]+)"))) return -1;
    return std::stod(v[1]);
  }

  // The controller's BP reading from its analog report, in psi.
  double ControllerBP() {
    std::string r = Ccp("2");
    std::smatch m;
    // The match stays on one line and takes the first decimal number followed by psi. A reading
    // shown without a value therefore gives -1, which the simulator loss test relies on.
    if (!std::regex_search(r, m, std::regex("BP[^\\r\\n]*?(-?[0-9]+\\.[0-9]+) *psi"))) return -1;
    return std::stod(m[1]);
  }

  // Members are destroyed in reverse order, so the process objects go before the directory their
  // programs write to.
  testsupport::TempRoot root;
  uint16_t simPort = 0, ccpPort = 0, brokerPort = 0;
  ChildProcess sim;
  ChildProcess ctrl;
};

TEST_F(StackTest, ServiceToolDrivesTheSimulatedHeadThroughTheController) {
  // The controller needs time to find the simulator and become active; valve commands and readings
  // make sense only after that.
  ASSERT_TRUE(WaitFor([&] { return Ccp("6").find("State 3(Active)") != std::string::npos; }, 20s))
      << Ccp("6") << root.ReadFile("/ctrl.out");
  std::string ident = Ccp("0");
  EXPECT_NE(ident.find("R2600:62840-" ZANTH_SW_REVISION), std::string::npos) << ident;

  // Valves stay locked until the interlock is opened.
  EXPECT_NE(Ccp("3,O,8").find("locked for safety"), std::string::npos);
  // The same open command is refused before this permit and accepted after it, so the order of
  // these steps is the test.
  EXPECT_NE(Ccp("3,U,permit").find("C A U T I O N"), std::string::npos);

  // P1 charges the brake pipe from the regulator; the controller reads what the model holds.
  EXPECT_NE(Ccp("3,O,8").find("Opening valve"), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return ControllerBP() > 60.0; }, 20s)) << Ccp("2");
  // With the valve closed the pressure stops climbing, and the short sleep lets the controller
  // receive a settled reading. Otherwise the two values would be taken at different moments and
  // could differ by more than 0.1.
  EXPECT_NE(Ccp("3,C,8").find("Closing valve"), std::string::npos);
  std::this_thread::sleep_for(300ms);
  double model = Gauge("bp");
  double seen = ControllerBP();
  EXPECT_NEAR(seen, model, 0.1) << Ccp("2");

  // E5 vents it again.
  EXPECT_NE(Ccp("3,O,4").find("Opening valve"), std::string::npos);
  // The lower bound keeps out the -1 of a failed reading, which would otherwise pass as a vented
  // pipe.
  ASSERT_TRUE(WaitFor([&] { return ControllerBP() < 5.0 && ControllerBP() >= 0; }, 20s)) << Ccp("2");
  Ccp("3,C,4");

  // The board reset request never takes a workstation down.
  EXPECT_NE(Ccp("0,R").find("Resetting"), std::string::npos);
  // The log is written by another process, so the line needs a moment to reach the file.
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(root.ReadFile("/opt/QMB/Logs/ZANTH_OpLog.txt").find("Board reset skipped"), std::string::npos);

  // The controller goes first, while its simulator is still running, and has to exit by itself
  // with code 0.
  int status = ctrl.Stop(15s);
  ASSERT_NE(status, -1) << "controller did not stop";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(sim.Stop(5s) >= 0, true);
}

TEST_F(StackTest, SimulatorLossInvalidatesReadingsAndTheLinkRecovers) {
  ASSERT_TRUE(WaitFor([&] { return Ccp("6").find("State 3(Active)") != std::string::npos; }, 20s));
  ASSERT_EQ(sim.Stop(5s) >= 0, true);
  // Waits for the active state to disappear, so the report below is taken after the controller has
  // noticed the loss.
  ASSERT_TRUE(WaitFor([&] { return Ccp("6").find("State 3(Active)") == std::string::npos; }, 5s)) << Ccp("6");
  std::string report = Ccp("2");
  EXPECT_EQ(ControllerBP(), -1) << report;  // no value shown for a reading without data
  // The new simulator must use the same port, because the controller keeps running with the one it
  // was given. Gauge() is not used in this test, so no control port has to be found.
  sim.Start({PNEUSIM_PATH, "--no-stdin", "--port", std::to_string(simPort), "--control-port", "-1"}, {},
            root.path() + "/pneusim2.out");
  EXPECT_TRUE(WaitFor([&] { return Ccp("6").find("State 3(Active)") != std::string::npos; }, 20s)) << Ccp("6");
}

}  // namespace

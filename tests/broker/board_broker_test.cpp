// The board's broker configuration, run by a real mosquitto on loopback ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/test_root.h"

namespace {

using namespace std::chrono_literals;

// Shows that the port is listening, not that a login would succeed.
bool Accepts(uint16_t port) {
  int s = testsupport::ConnectTcp(port);
  if (s < 0) return false;
  ::close(s);
  return true;
}

// A missing file reads as empty, the same as a file with nothing in it.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the raw status of system(), not an exit code, so callers compare it with 0 and nothing
// else.
int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// Starts a fresh broker for each test from the board's configuration, with separate password files
// for the controller and the tablets.
class BoardBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    port = testsupport::FreePort(SOCK_STREAM);
    tabPort = testsupport::FreePort(SOCK_STREAM);
    wsPort = testsupport::FreePort(SOCK_STREAM);
    // The board file, moved onto loopback ports and this test's files.
    std::string conf = Slurp(ZANTH_CONFIG_DIR "/mosquitto-board.conf");
    // A pattern without a match changes nothing and reports nothing; the broker would then stay on
    // the board's port and the wait below would fail.
    conf = std::regex_replace(conf, std::regex("listener 1883 127.0.0.1"), "listener " + std::to_string(port) + " 127.0.0.1");
    conf = std::regex_replace(conf, std::regex("listener 1884\n"), "listener " + std::to_string(tabPort) + " 127.0.0.1\n");
    conf = std::regex_replace(conf, std::regex("listener 9001\n"), "listener " + std::to_string(wsPort) + " 127.0.0.1\n");
    // Points the configuration's password and ACL paths at the files written below, whose names
    // must therefore match it.
    conf = std::regex_replace(conf, std::regex("/opt/QMB/Config/"), root.path() + "/");
    conf = std::regex_replace(conf, std::regex("/opt/QMB/web"), root.path());
    // Run as root, mosquitto would drop to its own user and lose this test's private files.
    if (::geteuid() == 0) conf = "user root\n" + conf;
    root.WriteFile("/mosquitto.conf", conf);
    root.WriteFile("/mosquitto.acl", Slurp(ZANTH_CONFIG_DIR "/mosquitto-board.acl"));
    root.WriteFile("/mosquitto-ctrl.acl", Slurp(ZANTH_CONFIG_DIR "/mosquitto-board-ctrl.acl"));
    std::string ctrlPw = root.path() + "/mosquitto-ctrl.passwd";
    std::string pw = root.path() + "/mosquitto.passwd";
    ASSERT_EQ(Shell("mosquitto_passwd -c -b " + ctrlPw + " zanthctrl ctrlpw >/dev/null 2>&1"), 0);
    ASSERT_EQ(Shell("mosquitto_passwd -c -b " + pw + " tablet1 tabpw >/dev/null 2>&1"), 0);
    ::chmod(pw.c_str(), 0600);
    ::chmod(ctrlPw.c_str(), 0600);

    pid = ::fork();
    if (pid == 0) {
      // Redirected before the exec, which keeps open descriptors, so the broker's own messages end
      // up in the file that a failed start prints.
      std::freopen((root.path() + "/broker.log").c_str(), "w", stderr);
      std::freopen("/dev/null", "w", stdout);
      std::string c = root.path() + "/mosquitto.conf";
      ::execlp("mosquitto", "mosquitto", "-c", c.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up to 100 tries with 50 ms pauses, about 5 s, before the assertion gives up.
    for (int i = 0; i < 100 && !Accepts(port); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(Accepts(port)) << Slurp(root.path() + "/broker.log");
    for (int i = 0; i < 100 && !Accepts(tabPort); ++i) std::this_thread::sleep_for(50ms);
  }
  void TearDown() override {
    // pid is still -1 when SetUp failed before the fork, and TearDown runs even then; kill(-1)
    // would signal every process this user may signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // The controller's listener for its own account, the tablets' for every other login.
  std::string Login(const std::string& user, const std::string& pw) const {
    // An empty user means no credentials at all, sent to the controller's listener.
    uint16_t p = user == "zanthctrl" || user.empty() ? port : tabPort;
    return " -h 127.0.0.1 -p " + std::to_string(p) + (user.empty() ? "" : " -u " + user + " -P " + pw);
  }
  // Picks the port by hand, to try an account at the listener it does not belong to.
  std::string LoginAt(uint16_t p, const std::string& user, const std::string& pw) const {
    return " -h 127.0.0.1 -p " + std::to_string(p) + " -u " + user + " -P " + pw;
  }

  // Subscribes as one client while another publishes; returns what the subscriber received.
  std::string Deliver(const std::string& subLogin, const std::string& pubLogin, const std::string& topic) {
    // The subscriber runs in the background and ends after one message or 2 s without one; the
    // outer timeout is a backstop.
    std::string out = root.path() + "/sub.txt";
    std::string sub = "timeout 5 mosquitto_sub" + subLogin + " -t '" + topic + "' -C 1 -W 2 > " + out + " 2>/dev/null &";
    Shell(sub);
    // The subscription has to be in place first, as an unretained message is not kept for later
    // subscribers.
    std::this_thread::sleep_for(500ms);
    Shell("mosquitto_pub" + pubLogin + " -t '" + topic + "' -m forged-or-real >/dev/null 2>&1");
    // The file is read about 3 s after the subscriber started, past its 2 s limit, so empty means
    // not delivered. The publisher's status is no help: at QoS 0 it is not told of an ACL refusal.
    std::this_thread::sleep_for(2500ms);
    return Slurp(out);
  }

  testsupport::TempRoot root;
  uint16_t port = 0;
  uint16_t tabPort = 0;
  uint16_t wsPort = 0;
  pid_t pid = -1;
};

TEST_F(BoardBroker, EveryConnectionNeedsALogin) {
  // The same publish for each login, to a topic tablet1 may use, so the outcome depends on login
  // and listener alone.
  const std::string t = " -t /zanth/action/control/init/tablet1 -m x >/dev/null 2>&1";
  EXPECT_NE(Shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(tabPort) + t), 0);
  EXPECT_NE(Shell("mosquitto_pub" + Login("", "") + t), 0);
  EXPECT_NE(Shell("mosquitto_pub" + Login("tablet1", "wrong") + t), 0);
  EXPECT_EQ(Shell("mosquitto_pub" + Login("tablet1", "tabpw") + t), 0);
  // The controller's listener knows only the controller's account, and the tablets' not it.
  EXPECT_NE(Shell("mosquitto_pub" + LoginAt(port, "tablet1", "tabpw") + t), 0);
  EXPECT_NE(Shell("mosquitto_pub" + LoginAt(tabPort, "zanthctrl", "ctrlpw") + t), 0);
}

// An empty result could also come from a subscription that never worked, so the forged topics are
// also sent the other way, where they must arrive. Each Deliver takes about 3 s.
TEST_F(BoardBroker, OnlyTheControllerPublishesScreensAndTheRecord) {
  const std::string ctrl = Login("zanthctrl", "ctrlpw");
  const std::string tablet = Login("tablet1", "tabpw");
  // A tablet's forged screen or record never reaches anyone.
  EXPECT_EQ(Deliver(ctrl, tablet, "/zanth/action/control/client/template/menu"), "");
  EXPECT_EQ(Deliver(ctrl, tablet, "/zanth/event/status"), "");
  // The controller's do.
  EXPECT_EQ(Deliver(tablet, ctrl, "/zanth/action/control/client/template/menu"), "forged-or-real\n");
  EXPECT_EQ(Deliver(tablet, ctrl, "/zanth/event/status"), "forged-or-real\n");
  // The tablet's presses reach the controller on its own topic only.
  EXPECT_EQ(Deliver(ctrl, tablet, "/zanth/action/control/command/tablet1"), "forged-or-real\n");
  EXPECT_EQ(Deliver(ctrl, tablet, "/zanth/action/control/command/tablet2"), "");
  EXPECT_EQ(Deliver(ctrl, tablet, "/zanth/action/control/command"), "");
}

}  // namespace

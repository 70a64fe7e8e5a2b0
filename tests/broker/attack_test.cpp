// The controller as a stranger on the yard network meets it: the real ZANTHCtrl behind the
// board's broker configuration (logins, client ids tied to logins, the ACL), and its service
// link. Every attack of the table is refused; the operator keeps the device.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/test_root.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ChildProcess;
using testsupport::FreePort;
using testsupport::RunCommand;

// Topics handed to Tablet are relative to this prefix: "init/tablet2" goes out as
// /zanth/action/control/init/tablet2.
const std::string kBase = "/zanth/action/control/";

// A file that cannot be opened gives an empty string, so a log can be streamed into a failure
// message whether or not it exists yet.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Checks the condition about every 50 ms and once more after the deadline, so a result that
// arrives during the last sleep still counts. A slow condition runs to its end, so the total time
// can exceed the limit.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

struct Screen {
  std::string topic, name, clientId;
};

// An operator tablet (or someone posing as one) on the tablets' MQTT listener.
class Tablet {
 public:
  // Without an explicit client id the login name serves as one. The callbacks receive this
  // object's address, and will and callbacks are set before connecting, because the will travels
  // in the connect packet.
  Tablet(uint16_t port, const std::string& user, const std::string& password, const std::string& clientId = "")
      : user_(user) {
    m_ = mosquitto_new(clientId.empty() ? user.c_str() : clientId.c_str(), true, this);
    mosquitto_username_pw_set(m_, user.c_str(), password.c_str());
    const std::string will = "{\"id\":\"" + user + "\"}";
    mosquitto_will_set(m_, (kBase + "gone/" + user).c_str(), static_cast<int>(will.size()), will.data(), 0, false);
    // A refused login leaves up_ false. Up() therefore means that the broker accepted the login
    // and the subscription was sent, not that the broker has acknowledged the subscription.
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
      if (rc != 0) return;
      mosquitto_subscribe(m, nullptr, (kBase + "client/#").c_str(), 0);
      static_cast<Tablet*>(self)->up_ = true;
    });
    mosquitto_disconnect_callback_set(m_, [](mosquitto*, void* self, int) { static_cast<Tablet*>(self)->up_ = false; });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      static_cast<Tablet*>(self)->OnMessage(msg);
    });
    mosquitto_reconnect_delay_set(m_, 60, 60, false);  // a dropped connection stays dropped
    // The result is not looked at: a connection that fails shows as Up() staying false, which is
    // what the tests wait on.
    mosquitto_connect(m_, "127.0.0.1", port, 5);
    // From here on the callbacks run on the library's network thread, hence the atomic up_ and the
    // mutex around screens_.
    mosquitto_loop_start(m_);
  }
  ~Tablet() {
    // A killed tablet must not say goodbye, since a clean disconnect makes the broker discard the
    // will. The forced stop below ends the network thread even when no disconnect was asked for.
    if (!killed_) mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, true);
    mosquitto_destroy(m_);
  }
  bool Up() const { return up_; }
  void Publish(const std::string& sub, const std::string& payload) {
    mosquitto_publish(m_, nullptr, (kBase + sub).c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
  }
  // The connection dies without a word (a tablet out of range): the broker sends the will.
  void Kill() {
    killed_ = true;
    ::shutdown(mosquitto_socket(m_), SHUT_RDWR);
  }
  // Take the mark before the publish whose answer is expected, so that older screens do not count.
  // With three screens stored it returns 3, and Since(3) then starts at the fourth.
  size_t Mark() {
    std::lock_guard g(mu_);
    return screens_.size();
  }
  // Returns a copy, so the caller can walk it while the network thread appends. A mark beyond the
  // end is clamped and gives an empty list.
  std::vector<Screen> Since(size_t from) {
    std::lock_guard g(mu_);
    return std::vector<Screen>(screens_.begin() + static_cast<long>(std::min(from, screens_.size())), screens_.end());
  }
  bool Saw(size_t from, const std::string& name, std::chrono::milliseconds limit = 5000ms) {
    return WaitFor([&] {
      for (const auto& s : Since(from))
        if (s.name == name) return true;
      return false;
    }, limit);
  }
  const std::string& user() const { return user_; }

 private:
  // The payload has no terminating zero, so its length is passed along. The patterns expect
  // exactly one blank after the colon; a body that does not match is still stored, with empty
  // fields, and so still counts in Mark.
  void OnMessage(const mosquitto_message* msg) {
    std::string body(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    std::smatch n, c;
    Screen s{msg->topic, "", ""};
    if (std::regex_search(body, n, std::regex("\"screenName\": \"([^\"]+)\""))) s.name = n[1];
    if (std::regex_search(body, c, std::regex("\"clientId\": \"([^\"]*)\""))) s.clientId = c[1];
    std::lock_guard g(mu_);
    screens_.push_back(s);
  }
  mosquitto* m_ = nullptr;
  std::string user_;
  std::atomic<bool> up_{false};
  bool killed_ = false;
  std::mutex mu_;
  std::vector<Screen> screens_;
};

// The id in the body is independent of the topic it is published on, which lets a test make the
// two disagree.
std::string Connect(const std::string& id) {
  return R"({"template":{"name":"userMode","connectReqId":")" + id + R"("}})";
}
// Builds the press of a menu button that asks for the given screen; Press(1, "scrDiagnostics")
// carries commandSeqNum 1 and opname scrDiagnostics. Nothing is escaped, so the name must not
// contain quotes.
std::string Press(int seq, const std::string& screen) {
  return "{\"commandSeqNum\":" + std::to_string(seq) +
         R"(,"template":{"name":"text_btnGroup_actionRow","menuBtnSelected":{"id":"7","type":"menu","text":"x",)"
         R"("optype":"screen","opname":")" + screen + R"(","selected":true}}})";
}

// Gives each test its own broker, simulator and controller, started in that order. The MQTT
// library is set up once for the whole suite, before the first Tablet exists.
class Attacks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mosquitto_lib_init(); }
  static void TearDownTestSuite() { mosquitto_lib_cleanup(); }

  void SetUp() override {
    ctrlPort = FreePort(SOCK_STREAM);
    tabPort = FreePort(SOCK_STREAM);
    wsPort = FreePort(SOCK_STREAM);
    simPort = FreePort(SOCK_DGRAM);
    ccpPort = FreePort(SOCK_DGRAM);
    // The board's files, on this test's loopback ports and directories.
    const std::string dir = broker.path();
    std::string conf = Slurp(ZANTH_CONFIG_DIR "/mosquitto-board.conf");
    // A pattern that matches nothing leaves the text unchanged without an error. If the board
    // file's listener lines are reworded, these patterns must follow, or the broker stays on the
    // board's ports.
    conf = std::regex_replace(conf, std::regex("listener 1883 127.0.0.1"), "listener " + std::to_string(ctrlPort) + " 127.0.0.1");
    // The board's line names no address; the replacement also binds the listener to loopback.
    conf = std::regex_replace(conf, std::regex("listener 1884\n"), "listener " + std::to_string(tabPort) + " 127.0.0.1\n");
    conf = std::regex_replace(conf, std::regex("listener 9001\n"), "listener " + std::to_string(wsPort) + " 127.0.0.1\n");
    // Password and ACL paths now lead into the broker's temporary directory, where the files
    // written below must keep the names the configuration uses.
    conf = std::regex_replace(conf, std::regex("/opt/QMB/Config/"), dir + "/");
    conf = std::regex_replace(conf, std::regex("/opt/QMB/web"), dir);
    // Started as root, mosquitto would switch to its own account and could lose access to this
    // test's private files.
    if (::geteuid() == 0) conf = "user root\n" + conf;
    broker.WriteFile("/mosquitto.conf", conf);
    broker.WriteFile("/mosquitto.acl", Slurp(ZANTH_CONFIG_DIR "/mosquitto-board.acl"));
    broker.WriteFile("/mosquitto-ctrl.acl", Slurp(ZANTH_CONFIG_DIR "/mosquitto-board-ctrl.acl"));
    ASSERT_EQ(std::system(("mosquitto_passwd -c -b " + dir + "/mosquitto-ctrl.passwd zanthctrl ctrlpw >/dev/null 2>&1").c_str()), 0);
    // The -c option creates the file anew, so just the first account of a file may use it; on the
    // tablet2 line it would wipe out tablet1.
    ASSERT_EQ(std::system(("mosquitto_passwd -c -b " + dir + "/mosquitto.passwd tablet1 pw1 >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(std::system(("mosquitto_passwd -b " + dir + "/mosquitto.passwd tablet2 pw2 >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(std::system(("mosquitto_passwd -b " + dir + "/mosquitto.passwd tablet3 pw3 >/dev/null 2>&1").c_str()), 0);
    mqtt.Start({"mosquitto", "-c", dir + "/mosquitto.conf"}, {}, dir + "/broker.log");
    // A plain TCP connection to the tablets' listener is enough as a sign of life; the probe
    // closes without speaking MQTT.
    ASSERT_TRUE(WaitFor([&] {
      int s = testsupport::ConnectTcp(tabPort);
      if (s >= 0) ::close(s);
      return s >= 0;
    }, 5000ms)) << Slurp(dir + "/broker.log");

    // Must name the same account and password as the mosquitto_passwd call for the controller, and
    // must exist before the controller starts.
    root.WriteFile("/opt/QMB/Config/MQTTUI_Broker.cred", "username=zanthctrl\npassword=ctrlpw\n");
    ::chmod(root.Real("/opt/QMB/Config/MQTTUI_Broker.cred").c_str(), 0600);
    sim.Start({PNEUSIM_PATH, "--no-stdin", "--port", std::to_string(simPort), "--control-port", "0"}, {},
              root.path() + "/pneusim.out");
    // The environment moves the controller onto this test's root and ports. It gets ctrlPort, the
    // listener of its own account, not the tablets' one.
    ctrl.Start({ZANTHCTRL_PATH, "-S", "-u", "1"},
               {"ZANTH_ROOT=" + root.path(), "ZANTH_SIM_PORT=" + std::to_string(simPort),
                "ZANTH_CCP_PORT=" + std::to_string(ccpPort), "ZANTH_MQTT_PORT=" + std::to_string(ctrlPort)},
               root.path() + "/ctrl.out");
  }

  void TearDown() override {
    // The controller stops first, while broker and simulator still run, and must exit with 0, so a
    // crash fails whichever test was running.
    EXPECT_EQ(ctrl.Stop(20s), 0) << root.ReadFile("/ctrl.out");
    sim.Stop(5s);
    mqtt.Stop(5s);
  }

  // The command sits in double quotes inside a shell line, so it must not contain quotes or dollar
  // signs. Error output is merged into the result, and the tests judge by the text alone.
  std::string Ccp(const std::string& opts, const std::string& cmd) {
    return RunCommand(std::string(CCP_TOOL_PATH) + " -H 127.0.0.1 -p " + std::to_string(ccpPort) + " -t 1500 " + opts +
                      " \"" + cmd + "\" 2>&1");
  }

  // Announces and takes control, retrying while the controller is still starting.
  void TakeControl(Tablet& t) {
    // A failed ASSERT leaves just this helper, not the calling test, which then continues.
    ASSERT_TRUE(WaitFor([&] { return t.Up(); }, 5000ms));
    // Messages go out with QoS 0 and unretained, so an announcement sent before the controller has
    // subscribed is lost. Each round therefore announces again and waits up to 700 ms for the
    // offer.
    bool offered = WaitFor([&] {
      size_t m = t.Mark();
      t.Publish("init/" + t.user(), "{\"id\":\"" + t.user() + "\"}");
      return t.Saw(m, "scrClientInit", 700ms);
    }, 20000ms);
    ASSERT_TRUE(offered) << root.ReadFile("/ctrl.out");
    size_t m = t.Mark();
    t.Publish("connect/" + t.user(), Connect(t.user()));
    ASSERT_TRUE(t.Saw(m, "scr001MainMenu"));
  }

  std::string OpLog() { return root.ReadFile("/opt/QMB/Logs/ZANTH_OpLog.txt"); }

  // Declared before the processes, so the directories are destroyed after the process objects.
  testsupport::TempRoot root, broker;
  uint16_t ctrlPort = 0, tabPort = 0, wsPort = 0, simPort = 0, ccpPort = 0;
  ChildProcess mqtt, sim, ctrl;
};

// The stages build on each other: tablet1 takes control once and must still hold it after the
// table, the copied client id and the flood, until Kill ends its connection.
TEST_F(Attacks, NeitherAWatcherNorACopiedIdCanPressOrTakeOverAndAFloodCrowdsOutNobody) {
  Tablet op(tabPort, "tablet1", "pw1");
  TakeControl(op);
  Tablet mal(tabPort, "tablet2", "pw2");
  ASSERT_TRUE(WaitFor([&] { return mal.Up(); }, 5000ms));
  size_t m0 = mal.Mark();
  mal.Publish("init/tablet2", R"({"id":"tablet2"})");
  ASSERT_TRUE(mal.Saw(m0, "scrClientMonitorOnly"));

  // Order matters, as state carries over between entries. The last two show that the forged will
  // released nothing: had it done so, tablet2's announcement and connect would put tablet2 in
  // control.
  struct Attack {
    const char* what;
    const char* sub;
    std::string payload;
  } attacks[] = {
      {"a watcher presses on its own topic", "command/tablet2", Press(1, "scrDiagnostics")},
      {"a watcher presses on the shared topic", "command", Press(1, "scrDiagnostics")},
      {"a watcher presses under the operator's id", "command/tablet1", Press(1, "scrDiagnostics")},
      {"a connect naming the copied id", "connect/tablet2", Connect("tablet1")},
      {"a connect under the operator's id", "connect/tablet1", Connect("tablet1")},
      {"a connect on the shared topic", "connect", Connect("tablet2")},
      {"the operator's last will, forged", "gone/tablet1", R"({"id":"tablet1"})"},
      {"an announcement after the forged will", "init/tablet2", R"({"id":"tablet2"})"},
      {"a connect after the forged will", "connect/tablet2", Connect("tablet2")},
  };
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.what);
    size_t m = op.Mark();
    mal.Publish(a.sub, a.payload);
    // The absence of a screen cannot be waited for, so a fixed time passes before looking. The
    // operator subscribes to client/#, so its list also holds screens addressed to other clients.
    std::this_thread::sleep_for(600ms);
    for (const auto& s : op.Since(m)) {
      // At most the refusal; never an operator screen, never another client in control.
      EXPECT_TRUE(s.name == "scrClientMonitorOnly") << s.name << " on " << s.topic;
      EXPECT_EQ(s.clientId, "tablet1");
    }
  }

  {
    SCOPED_TRACE("a second connection with the operator's client id");
    // Under MQTT a broker drops an existing connection when another arrives with the same client
    // id. Here the copy logs in as tablet3 and both must stay connected.
    Tablet copy(tabPort, "tablet3", "pw3", "tablet1");
    ASSERT_TRUE(WaitFor([&] { return copy.Up(); }, 5000ms));
    size_t m = op.Mark();
    copy.Publish("command/tablet1", Press(1, "scrDiagnostics"));
    std::this_thread::sleep_for(600ms);
    // A dropped operator would still show as down here, because the reconnect delay is 60 seconds.
    EXPECT_TRUE(op.Up()) << "the operator was pushed off the broker";
    EXPECT_TRUE(mal.Up());
    for (const auto& s : op.Since(m)) EXPECT_NE(s.name, "scrDiagnostics");
  }

  {
    SCOPED_TRACE("a flood from the watcher while the operator presses");
    std::atomic<bool> stop{false};
    // Messages 0, 10, 20 and so on are announcements, the nine between them presses, with a 1 ms
    // pause after every 200. Meanwhile the main thread publishes through op alone.
    std::thread flood([&] {
      for (int i = 0; !stop && i < 20000; ++i) {
        mal.Publish(i % 10 ? "command/tablet2" : "init/tablet2",
                    i % 10 ? Press(i, "scrDiagnostics") : std::string(R"({"id":"tablet2"})"));
        if (i % 200 == 0) std::this_thread::sleep_for(1ms);
      }
    });
    // A head start, so that the flood is under way when the operator presses.
    std::this_thread::sleep_for(300ms);
    size_t m = op.Mark();
    auto t0 = Clock::now();
    op.Publish("command/tablet1", Press(1, "scrDiagnostics"));
    EXPECT_TRUE(op.Saw(m, "scrDiagnostics", 3000ms));
    EXPECT_LT(Clock::now() - t0, 3s);
    std::this_thread::sleep_for(1500ms);
    stop = true;
    flood.join();
    // Longer than the one-second summary interval, so the last summary can reach the log before it
    // is read.
    std::this_thread::sleep_for(1200ms);
  }
  // Refusals are summed up once a second, not logged one by one.
  std::string log = OpLog();
  size_t lines = 0;
  // Stepping one past each match keeps find from returning the same position forever.
  for (size_t p = 0; (p = log.find("not from the client in control", p)) != std::string::npos; ++p) ++lines;
  EXPECT_GE(lines, 1u);
  // The fixed waits so far add up to about 9 s: 9 x 0.6 for the table, 0.6 for the copy, 3.0
  // around the flood. One summary a second stays below 15, one line per refusal would not.
  EXPECT_LE(lines, 15u) << log;

  // The operator's tablet drops off the network: another may take over, after it asks and confirms.
  op.Kill();
  std::this_thread::sleep_for(500ms);
  // Taken once, before the retries, so a late answer to an earlier announcement counts too.
  size_t m = mal.Mark();
  ASSERT_TRUE(WaitFor([&] {
    mal.Publish("init/tablet2", R"({"id":"tablet2"})");
    return mal.Saw(m, "scrClientInit", 700ms);
  }, 10000ms)) << OpLog() << Slurp(broker.path() + "/broker.log");
  m = mal.Mark();
  mal.Publish("connect/tablet2", Connect("tablet2"));
  // Saw compares just the name; here the main menu must also carry tablet2's id, which proves that
  // control has changed hands.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& s : mal.Since(m))
      if (s.clientId == "tablet2" && s.name == "scr001MainMenu") return true;
    return false;
  }, 5000ms));
}

TEST_F(Attacks, TheServiceLinkKeepsItsFences) {
  // The process id keeps names left in /tmp by another run from disturbing the checks at the end.
  const std::string escape = "zanth-escape-" + std::to_string(::getpid());
  struct Locked {
    const char* what;
    const char* cmd;
  } locked[] = {
      {"a valve before the unlock", "3,O,5"},
      {"the operator broker", "5,C,H,evil.example"},
      {"the operator broker commit", "5,C,C"},
      {"the real-time broker", "4,C,P,1999"},
      {"the dump path", "7,P,/tmp"},
  };
  ASSERT_TRUE(WaitFor([&] { return Ccp("", "0,S").find("SN") != std::string::npos || Ccp("", "0") != ""; }, 10000ms));
  for (const auto& l : locked) {
    SCOPED_TRACE(l.what);
    std::string r = Ccp("", l.cmd);
    EXPECT_NE(r.find("locked for safety"), std::string::npos) << r;
    EXPECT_EQ(r.find("permit"), std::string::npos) << "the reply shows the word: " << r;
  }
  // An unlock to the broadcast address, or from another tool, opens nothing for this one.
  Ccp("-d ff:ff:ff:ff:ff:ff", "3,U,permit");
  EXPECT_NE(Ccp("", "3,O,5").find("locked for safety"), std::string::npos);
  // This unlock succeeds for its own sender address, as the caution reply shows, yet the next
  // command from the default address is still refused: the lock is held per sender.
  EXPECT_NE(Ccp("-s 02:00:00:00:00:09", "3,U,permit").find("C A U T I O N"), std::string::npos);
  EXPECT_NE(Ccp("", "3,O,5").find("locked for safety"), std::string::npos);
  // The tool's own unlock; the dump path commands below rely on it, or they would be refused for
  // being locked instead of for their path.
  EXPECT_NE(Ccp("", "3,U,permit").find("C A U T I O N"), std::string::npos);
  EXPECT_NE(Ccp("", "3,O,5").find("Opening valve"), std::string::npos);
  Ccp("", "3,C,5");

  // Unlocked, the dump path still stays in the dump directory.
  for (const std::string& bad : {"/../../tmp/" + escape, "/tmp/" + escape, "../" + escape, "a/../../" + escape}) {
    // The last form starts inside the dump directory and climbs out: a/../../x resolves to one
    // level above it.
    SCOPED_TRACE(bad);
    std::string r = Ccp("", "7,P," + bad);
    EXPECT_NE(r.find("logging path refused"), std::string::npos) << r;
  }
  std::string r = Ccp("", "7,P,relative");
  EXPECT_NE(r.find("Logging path '/opt/QMB/DumpFiles/relative'"), std::string::npos) << r;
  Ccp("", "7,F,20");
  EXPECT_TRUE(WaitFor([&] { return root.Exists("/opt/QMB/DumpFiles/relative"); }, 5000ms));
  Ccp("", "7,D");
  struct stat st {};
  // These look at the real file system, not the test root, in /tmp and in the test's working
  // directory.
  EXPECT_NE(::stat(("/tmp/" + escape).c_str(), &st), 0);
  EXPECT_NE(::stat(escape.c_str(), &st), 0);
  EXPECT_NE(::stat("relative", &st), 0);
}

// A service peer on a second address: the board's interface gets its address only after the
// controller started (DHCP late); the peer is then answered, and loopback all along. Runs in
// a private user and network namespace with a veth pair; skipped where that is not allowed.
TEST(ServicePeer, ALateInterfaceAddressIsAnsweredWithoutARestart) {
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0 || std::system("command -v ip >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no unprivileged network namespace (unshare -rn) or no ip here";
  testsupport::TempRoot root;
  const std::string ccp = CCP_TOOL_PATH;
  // The sleep holds the peer's namespace open and its pid is the handle for nsenter. wlan0 is up
  // but has no address until after the "peer before" query. Fixed ports cannot clash, since the
  // namespace is private.
  const std::string script = R"SH(
set -u
ip link set lo up
unshare -n sleep 60 & peer=$!
sleep 0.3
ip link add wlan0 type veth peer name peer0
ip link set peer0 netns $peer
ip link set wlan0 up
nsenter -t $peer -n sh -c 'ip link set lo up; ip addr add 10.77.0.2/24 dev peer0; ip link set peer0 up'
ZANTH_ROOT=$ROOT ZANTH_SIM_PORT=5201 ZANTH_MQTT_PORT=1 ZANTH_CCP_PORT=5000 $CTRL -S >$ROOT/ctrl.out 2>&1 & ctrl=$!
i=0; until $CCP -H 127.0.0.1 -t 300 "0,S" >/dev/null 2>&1 || [ $i -ge 60 ]; do i=$((i+1)); sleep 0.2; done
echo "loopback before: $($CCP -H 127.0.0.1 -t 1000 '0' 2>&1 | head -1)"
echo "peer before: $(nsenter -t $peer -n $CCP -H 10.77.0.1 -t 800 '0' 2>&1 | head -1)"
ip addr add 10.77.0.1/24 dev wlan0
sleep 0.5
echo "peer after: $(nsenter -t $peer -n $CCP -H 10.77.0.1 -t 1500 '0' 2>&1 | head -1)"
echo "loopback after: $($CCP -H 127.0.0.1 -t 1000 '0' 2>&1 | head -1)"
kill $ctrl; wait $ctrl; echo "ctrl exit: $?"
kill $peer
)SH";
  root.WriteFile("/peer.sh", script);
  std::string out = RunCommand("ROOT=" + root.path() + " CTRL=" + ZANTHCTRL_PATH + " CCP=" + ccp +
                               " timeout 60 unshare -rn sh " + root.path() + "/peer.sh 2>&1");
  auto line = [&](const std::string& tag) {
    std::smatch m;
    return std::regex_search(out, m, std::regex(tag + ": ([^\n]*)")) ? std::string(m[1]) : std::string("<none>");
  };
  EXPECT_NE(line("loopback before").find(':'), std::string::npos) << out;
  EXPECT_NE(line("peer before"), line("loopback before")) << out;
  EXPECT_NE(line("peer after").find(':'), std::string::npos) << out << root.ReadFile("/ctrl.out");
  EXPECT_EQ(line("peer after"), line("loopback before")) << out;
  EXPECT_EQ(line("loopback after"), line("loopback before")) << out;
  // The shell reports 143 for a process that SIGTERM killed, so 0 means that the controller
  // handled the signal and exited by itself.
  EXPECT_EQ(line("ctrl exit"), "0") << out << root.ReadFile("/ctrl.out");
}

}  // namespace

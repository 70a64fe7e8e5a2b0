// Manual operations and a repeating valve pulse through the real programs: broker, controller,
// simulator and an MQTT client playing the browser. The pulse must stop when the browser's session
// times out, and a client that takes control afterwards finds no valve cycling.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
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
const std::string kBase = "/zanth/action/control/";
constexpr double kScale = 10;
constexpr unsigned long long kB1 = 0x4;

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// One browser: its own client id, every screen published to the operator page.
class Page {
 public:
  Page(uint16_t port, std::string id) : id_(std::move(id)) {
    m_ = mosquitto_new(id_.c_str(), true, this);
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      static_cast<Page*>(self)->OnMessage(msg);
    });
    connected_ = mosquitto_connect(m_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS;
    if (connected_) {
      mosquitto_subscribe(m_, nullptr, (kBase + "client/#").c_str(), 1);
      mosquitto_loop_start(m_);
    }
  }
  ~Page() {
    if (connected_) {
      mosquitto_disconnect(m_);
      mosquitto_loop_stop(m_, true);
    }
    mosquitto_destroy(m_);
  }
  bool connected() const { return connected_; }
  // Sent on the shared topic and on the client's own, whichever the controller listens to.
  void Send(const std::string& kind, const std::string& payload) {
    for (const std::string& t : {kBase + kind, kBase + kind + "/" + id_})
      mosquitto_publish(m_, nullptr, t.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
  }
  void Command(const std::string& body) { Send("command", "{\"commandSeqNum\":" + std::to_string(++seq_) + "," + body + "}"); }
  bool Saw(const std::string& screen) {
    std::lock_guard g(mu_);
    for (const auto& h : history_)
      if (h == screen) return true;
    return false;
  }
  std::string Shown() {
    std::lock_guard g(mu_);
    return history_.empty() ? "" : history_.back();
  }
  std::string Trail() {
    std::lock_guard g(mu_);
    std::string t;
    for (const auto& h : history_) t += h + " ";
    return t;
  }
  size_t Inits() {
    std::lock_guard g(mu_);
    return inits_;
  }
  // Announces itself until the controller answers, then takes control.
  bool TakeControl() {
    auto next = Clock::now();
    const bool answered = WaitFor([&] {
      if (Clock::now() >= next) {
        Send("init", "{\"id\":\"" + id_ + "\"}");
        next = Clock::now() + 200ms;
      }
      return Inits() > 0;
    }, 20s);
    if (!answered) return false;
    const size_t before = Seen();
    Send("connect", "{\"template\":{\"name\":\"userMode\",\"connectReqId\":\"" + id_ + "\"}}");
    // The main menu, perhaps with the notice of what the ended session left over it.
    return WaitFor([&] { return SawSince(before, "scr001MainMenu"); }, 10s);
  }
  size_t Seen() {
    std::lock_guard g(mu_);
    return history_.size();
  }
  bool SawSince(size_t from, const std::string& screen) {
    std::lock_guard g(mu_);
    for (size_t i = from; i < history_.size(); ++i)
      if (history_[i] == screen) return true;
    return false;
  }

 private:
  void OnMessage(const mosquitto_message* msg) {
    const std::string topic = msg->topic ? msg->topic : "";
    const std::string body(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    std::lock_guard g(mu_);
    // The answer that lets this page connect (a watcher's answer names another screen).
    if (topic.rfind(kBase + "client/init", 0) == 0 && body.find("\"scrClientInit\"") != std::string::npos) ++inits_;
    std::smatch m;
    if (topic.rfind(kBase + "client/template/", 0) == 0 &&
        std::regex_search(body, m, std::regex("\"screenName\": \"([^\"]+)\""))) {
      if (history_.empty() || history_.back() != m[1]) history_.push_back(m[1]);
    }
  }
  std::string id_;
  mosquitto* m_ = nullptr;
  bool connected_ = false;
  std::mutex mu_;
  std::vector<std::string> history_;
  size_t inits_ = 0;
  uint64_t seq_ = 0;
};

class ProcPulseEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    mosquitto_lib_init();
    root = std::make_unique<testsupport::TempRoot>();
    brokerPort = testsupport::FreePort(SOCK_STREAM);
    simPort = testsupport::FreePort(SOCK_DGRAM);
    ccpPort = testsupport::FreePort(SOCK_DGRAM);
    const std::string conf = root->path() + "/mosquitto.conf";
    std::ofstream(conf) << "listener " << brokerPort << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    broker.Start({"mosquitto", "-c", conf}, {}, root->path() + "/broker.out");
    ASSERT_TRUE(WaitFor([&] {
      const int s = testsupport::ConnectTcp(brokerPort);
      if (s >= 0) ::close(s);
      return s >= 0;
    }, 10s));
    sim.Start({PNEUSIM_PATH, "--no-stdin", "--port", std::to_string(simPort), "--control-port", "0", "--time-scale",
               "10", "--gauge-every", "0.1"},
              {}, root->path() + "/pneusim.out");
    ctrl.Start({ZANTHCTRL_PATH, "-S", "--time-scale", "10"},
               {"ZANTH_ROOT=" + root->path(), "ZANTH_SIM_PORT=" + std::to_string(simPort),
                "ZANTH_CCP_PORT=" + std::to_string(ccpPort), "ZANTH_MQTT_PORT=" + std::to_string(brokerPort)},
               root->path() + "/ctrl.out");
  }
  void TearDown() override {
    ctrl.Stop(15s);
    sim.Stop(5s);
    broker.Stop(5s);
    mosquitto_lib_cleanup();
  }

  std::string Ccp(const std::string& cmd) {
    return testsupport::RunCommand(std::string(CCP_TOOL_PATH) + " -H 127.0.0.1 -p " + std::to_string(ccpPort) +
                                   " -t 2000 \"" + cmd + "\" 2>&1");
  }
  // The simulator's gauge: model time and the open valve set, every 0.1 s of model time.
  std::vector<std::pair<double, unsigned long long>> Gauge() const {
    std::vector<std::pair<double, unsigned long long>> out;
    std::istringstream in(root->ReadFile("/pneusim.out"));
    std::string line;
    while (std::getline(in, line)) {
      double t = 0;
      const size_t v = line.find(" valves=0x");
      if (v != std::string::npos && std::sscanf(line.c_str(), "t=%lf", &t) == 1)
        out.emplace_back(t, std::strtoull(line.c_str() + v + 10, nullptr, 16));
    }
    return out;
  }
  // Rising edges of the valve in the gauge from model time `from` on.
  int Edges(unsigned long long bit, double from) const {
    int n = 0;
    bool was = true;
    for (const auto& [t, valves] : Gauge()) {
      if (t < from) continue;
      const bool now = valves & bit;
      if (now && !was) ++n;
      was = now;
    }
    return n;
  }
  double LastGaugeTime() const {
    const auto g = Gauge();
    return g.empty() ? -1 : g.back().first;
  }
  static std::string Menu(const char* kind, const char* type, const char* name, const char* text = "x") {
    return std::string("\"template\":{\"name\":\"") + kind + "\",\"menuBtnSelected\":{\"id\":\"0\",\"text\":\"" +
           text + "\",\"optype\":\"" + type + "\",\"opname\":\"" + name + "\"}}";
  }
  static std::string Header(const char* kind, const char* fn) {
    return std::string("\"button\":{\"id\":\"0\",\"text\":\"Quit\",\"optype\":\"function\",\"opname\":\"") + fn +
           "\"},\"template\":{\"name\":\"" + kind + "\"}";
  }
  // The valve set the simulator holds at the end of its gauge, once it has held for 0.3 s.
  bool GaugeSettlesAt(unsigned long long want, std::chrono::milliseconds limit) {
    return WaitFor([&] {
      const auto g = Gauge();
      if (g.size() < 4) return false;
      for (size_t i = g.size() - 4; i < g.size(); ++i)
        if (g[i].second != want) return false;
      return true;
    }, limit);
  }

  std::unique_ptr<testsupport::TempRoot> root;
  uint16_t brokerPort = 0, simPort = 0, ccpPort = 0;
  testsupport::ChildProcess broker, sim, ctrl;
};

TEST_F(ProcPulseEndToEnd, ManualOperationsFromTheMainMenuAndARepeatingPulseThatStopsWithTheSession) {
  Page a(brokerPort, "pulse-page-a");
  ASSERT_TRUE(a.connected());
  ASSERT_TRUE(a.TakeControl()) << a.Trail() << root->ReadFile("/ctrl.out");
  // Manual operations from the main menu: end-of-car hose, "Read Flow" opens F, Quit closes all.
  a.Command(Menu("text_btnGroup_actionRow", "screen", "scr126", "Manual Operations"));
  ASSERT_TRUE(WaitFor([&] { return a.Shown() == "scr126"; }, 3s)) << a.Trail();
  a.Command(Menu("text_btnGroup_actionRow", "function", "fnMO4PEOCCnfm", "EOC"));
  ASSERT_TRUE(WaitFor([&] { return a.Shown() == "scr128"; }, 3s)) << a.Trail();
  a.Command(Menu("manualOperations", "function", "fnMO4PReadFlow", "Read Flow"));
  EXPECT_TRUE(GaugeSettlesAt(0x1000, 3s)) << "F alone open";
  a.Command(Header("manualOperations", "fnMO4PManOpQuit"));
  ASSERT_TRUE(WaitFor([&] { return a.Shown() == "scrSCTStubPopup"; }, 3s)) << a.Trail();
  EXPECT_TRUE(GaugeSettlesAt(0, 3s));
  a.Command(R"("template":{"name":"popupModal","actionBtnSelected":{"id":"0","text":"Continue","optype":"screen","opname":"scr001MainMenu"}})");
  ASSERT_TRUE(WaitFor([&] { return a.Shown() == "scr001MainMenu"; }, 3s)) << a.Trail();
  a.Command(Menu("text_btnGroup_actionRow", "screen", "scrDiagnostics"));
  ASSERT_TRUE(WaitFor([&] { return a.Shown() == "scrDiagnostics"; }, 3s)) << a.Trail();
  a.Command(Menu("text_btnGroup_actionRow", "screen", "scrManPulse"));
  ASSERT_TRUE(WaitFor([&] { return a.Shown() == "scrManPulse"; }, 3s)) << a.Trail();
  // B1 for 400 ms every second, until stopped.
  a.Command(R"j("template":{"name":"text_formGroup_actionRow","actionBtnSelected":{"id":"0","text":"Pulse",)j"
            R"j("optype":"function","opname":"fnManPulseStart"},"formValues":[)j"
            R"j({"id":0,"type":"select","label":"Valve","value":"2"},)j"
            R"j({"id":1,"type":"input","label":"Pulse Time (ms)","value":"400"},)j"
            R"j({"id":2,"type":"input","label":"Rest Time","value":"600"},)j"
            R"j({"id":3,"type":"select","label":"Repeat Mode","value":"1"}]})j");
  const double started = LastGaugeTime();
  // Five seconds of model time: about five pulses.
  ASSERT_TRUE(WaitFor([&] { return Edges(kB1, started) >= 4; }, 3s)) << "no repeating pulse";

  // The session times out (service command 5,T forces it) and the page gets the time-out screen.
  const std::string forced = Ccp("5,T");
  ASSERT_NE(forced.find("terminating"), std::string::npos) << forced;
  ASSERT_TRUE(WaitFor([&] { return a.Saw("scrSessionTimeout"); }, 3s)) << a.Trail();
  // A pulse under way when the session ended is cut short.
  std::this_thread::sleep_for(200ms);
  const double ended = LastGaugeTime();
  ASSERT_GT(ended, started);
  // Six seconds of model time with nobody on the screen: no pulse.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Edges(kB1, ended), 0) << "the valve kept cycling after the session ended";

  // Another client takes control once the ended session has let go: a fresh main menu, and
  // still nothing cycling.
  Page b(brokerPort, "pulse-page-b");
  ASSERT_TRUE(b.connected());
  ASSERT_TRUE(b.TakeControl()) << b.Trail();
  EXPECT_FALSE(b.Saw("scrManPulse"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Edges(kB1, ended), 0);
  const auto g = Gauge();
  ASSERT_FALSE(g.empty());
  EXPECT_EQ(g.back().second & kB1, 0u);
}

}  // namespace

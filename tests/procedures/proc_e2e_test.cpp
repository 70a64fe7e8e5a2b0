// The whole chain as separate processes: a private mosquitto broker, the controller in
// simulation, the pneumatic simulator program, an MQTT client playing the browser and the
// simulator's control channel playing the operator's hands.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <algorithm>
#include <map>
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
const char* const kRealTimeTopic = "/zanth/event/status";

// The single-scale run's time scale: 10, or ZANTH_E2E_TIME_SCALE (1 to 50) when the
// benchmark looks for the largest scale at which the path still passes.
double PathScale() {
  const char* v = std::getenv("ZANTH_E2E_TIME_SCALE");
  char* end = nullptr;
  const double x = v ? std::strtod(v, &end) : 0;
  return v && end != v && *end == '\0' && x >= 1 && x <= 50 ? x : 10;
}

using testsupport::ChildProcess;
using testsupport::ConnectTcp;
using testsupport::FreePort;

// The browser: every screen the controller publishes, in order.
class Browser {
 public:
  explicit Browser(uint16_t port) {
    mosquitto_lib_init();
    m_ = mosquitto_new("proc-e2e-browser", true, this);
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      static_cast<Browser*>(self)->OnMessage(msg);
    });
    connected_ = mosquitto_connect(m_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS;
    if (connected_) {
      mosquitto_subscribe(m_, nullptr, (kBase + "client/#").c_str(), 1);
      mosquitto_subscribe(m_, nullptr, kRealTimeTopic, 0);
      mosquitto_loop_start(m_);
    }
  }
  ~Browser() {
    if (connected_) {
      mosquitto_disconnect(m_);
      mosquitto_loop_stop(m_, true);
    }
    mosquitto_destroy(m_);
    mosquitto_lib_cleanup();
  }
  bool connected() const { return connected_; }
  void Publish(const std::string& sub, const std::string& payload) {
    mosquitto_publish(m_, nullptr, (kBase + sub).c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
  }
  std::string Shown() {
    std::lock_guard g(mu_);
    return shown_;
  }
  size_t InitCount() {
    std::lock_guard g(mu_);
    return inits_;
  }
  std::vector<std::string> History() {
    std::lock_guard g(mu_);
    return history_;
  }
  // The time scale the latest real-time record names; "" when it names none.
  std::string RecordTimeScale() {
    std::lock_guard g(mu_);
    return recordScale_;
  }
  size_t Records() {
    std::lock_guard g(mu_);
    return records_;
  }
  // Sends a command; seq numbers follow one another as a real client's do.
  void Command(const std::string& templateBody) {
    {
      std::lock_guard g(mu_);
      sinceCommand_ = history_.size();
    }
    Publish("command/proc-e2e", "{\"commandSeqNum\":" + std::to_string(++seq_) + "," + templateBody + "}");
  }
  // The screen is up, or came up after the last command (at a high time scale a screen may
  // already have given way to the next one when the test looks).
  bool ShownSinceCommand(const std::string& name) {
    std::lock_guard g(mu_);
    if (shown_ == name) return true;
    for (size_t i = sinceCommand_; i < history_.size(); ++i)
      if (history_[i] == name) return true;
    return false;
  }
  std::string Kind(const std::string& screen) {
    std::lock_guard g(mu_);
    const auto it = kinds_.find(screen);
    return it == kinds_.end() ? "text_actionRow" : it->second;
  }
  std::string Trail() {
    std::lock_guard g(mu_);
    std::string t;
    for (const auto& h : history_) t += h + " ";
    return t;
  }

 private:
  void OnMessage(const mosquitto_message* msg) {
    const std::string topic = msg->topic ? msg->topic : "";
    const std::string body(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    std::lock_guard g(mu_);
    if (topic == kRealTimeTopic) {
      std::smatch m;
      ++records_;
      recordScale_ = std::regex_search(body, m, std::regex("\"timescale\": ([0-9.]+),")) ? std::string(m[1]) : "";
      return;
    }
    if (topic == kBase + "client/init") ++inits_;
    std::smatch m;
    if (std::regex_search(body, m, std::regex("\"screenName\": \"([^\"]+)\""))) {
      shown_ = m[1];
      std::smatch k;
      if (std::regex_search(body, k, std::regex("\"body\": \\{\\s*\"name\": \"([^\"]+)\""))) kinds_[shown_] = k[1];
      if (history_.empty() || history_.back() != shown_) history_.push_back(shown_);
    }
  }
  mosquitto* m_ = nullptr;
  bool connected_ = false;
  std::mutex mu_;
  std::string shown_;
  std::map<std::string, std::string> kinds_;
  std::vector<std::string> history_;
  size_t inits_ = 0;
  size_t records_ = 0;
  size_t sinceCommand_ = 0;
  std::string recordScale_;
  uint64_t seq_ = 0;
};

class ProcEndToEnd : public ::testing::Test {
 protected:
  void TearDown() override { StopSystem(); }

  // Broker, simulator and controller on free loopback ports in a fresh data root; the
  // simulator and the controller's clocks at the same time scale.
  void StartSystem(double timeScale) {
    scale = timeScale;
    root = std::make_unique<testsupport::TempRoot>();
    brokerPort = FreePort(SOCK_STREAM);
    simPort = FreePort(SOCK_DGRAM);
    ccpPort = FreePort(SOCK_DGRAM);
    const std::string conf = root->path() + "/mosquitto.conf";
    std::ofstream(conf) << "listener " << brokerPort << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    broker.Start({"mosquitto", "-c", conf}, {}, root->path() + "/broker.out");
    ASSERT_TRUE(WaitFor([&] {
      int s = ConnectTcp(brokerPort);
      if (s >= 0) ::close(s);
      return s >= 0;
    }, 10s));
    char scaleText[32];
    std::snprintf(scaleText, sizeof scaleText, "%g", scale);
    sim.Start({PNEUSIM_PATH, "--no-stdin", "--port", std::to_string(simPort), "--control-port", "0", "--time-scale",
               scaleText, "--gauge-every", "0.1"},
              {}, root->path() + "/pneusim.out");
    ctrl.Start({ZANTHCTRL_PATH, "-S", "--time-scale", scaleText},
               {"ZANTH_ROOT=" + root->path(), "ZANTH_SIM_PORT=" + std::to_string(simPort),
                "ZANTH_CCP_PORT=" + std::to_string(ccpPort), "ZANTH_MQTT_PORT=" + std::to_string(brokerPort)},
               root->path() + "/ctrl.out");
  }
  void StopSystem() {
    if (hands >= 0) ::close(hands);
    hands = -1;
    ctrl.Stop(15s);
    sim.Stop(5s);
    broker.Stop(5s);
  }

  // Real time of a span of the system's time.
  std::chrono::milliseconds Real(std::chrono::milliseconds span) const {
    return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(span.count()) / scale));
  }
  // A limit for a step that takes up to `span` of the system's time, with room for the real
  // latencies of processes and broker.
  std::chrono::milliseconds Within(std::chrono::milliseconds span) const { return Real(span) + 3s; }
  // The operator waits `span` of the system's time.
  void Pause(std::chrono::milliseconds span) const { std::this_thread::sleep_for(Real(span)); }

  bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (cond()) return true;
      // Short: at x25 a millisecond of real time is 25 ms of the system's.
      std::this_thread::sleep_for(1ms);
    }
    return cond();
  }
  bool WaitScreen(Browser& b, const std::string& name, std::chrono::milliseconds span) {
    if (WaitFor([&] { return b.ShownSinceCommand(name); }, Within(span))) return true;
    std::printf("screens so far: %s\n", b.Trail().c_str());
    return false;
  }
  std::string Out(const char* file) const { return root->ReadFile(file); }

  // The operator's hands on the simulator's control channel.
  std::string Hands(const std::string& line) {
    if (hands < 0) {
      std::smatch m;
      std::string banner;
      WaitFor([&] {
        banner = Out("/pneusim.out");
        return std::regex_search(banner, m, std::regex("control on 127\\.0\\.0\\.1:([0-9]+)"));
      }, 5s);
      if (!std::regex_search(banner, m, std::regex("control on 127\\.0\\.0\\.1:([0-9]+)"))) return "";
      hands = ConnectTcp(static_cast<uint16_t>(std::stoi(m[1])));
      timeval tv{2, 0};
      ::setsockopt(hands, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    const std::string cmd = line + "\n";
    ::send(hands, cmd.data(), cmd.size(), MSG_NOSIGNAL);
    std::string reply;
    char c;
    while (::recv(hands, &c, 1, 0) == 1 && c != '\n') reply += c;
    return reply;
  }
  std::string Ccp(const std::string& cmd) {
    std::string out;
    const std::string line =
        std::string(CCP_TOOL_PATH) + " -H 127.0.0.1 -p " + std::to_string(ccpPort) + " -t 2000 \"" + cmd + "\" 2>&1";
    if (FILE* p = ::popen(line.c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  static std::string Action(const char* kind, const char* fn, const std::string& extra = "") {
    return std::string("\"template\":{\"name\":\"") + kind +
           "\",\"actionBtnSelected\":{\"id\":\"0\",\"text\":\"x\",\"optype\":\"function\",\"opname\":\"" + fn + "\"}" +
           extra + "}";
  }
  static std::string Header(const char* kind, const char* fn) {
    return std::string("\"button\":{\"id\":\"0\",\"text\":\"Quit\",\"optype\":\"function\",\"opname\":\"") + fn +
           "\"},\"template\":{\"name\":\"" + kind + "\"}";
  }
  static std::string Radio(const char* text) {
    return std::string(",\"radioBtnSelected\":{\"id\":\"0\",\"text\":\"") + text + "\",\"selected\":true}";
  }

  // Main menu to the first pneumatic step through car information and the inspections.
  void FrontEnd(Browser& b) {
    b.Command(R"("template":{"name":"text_btnGroup_actionRow","menuBtnSelected":{"id":"0","text":"Single Car Test","optype":"function","opname":"fnSingleCarTestPrep"}})");
    ASSERT_TRUE(WaitScreen(b, "scr002CarInfo", 5s)) << b.Shown();
    b.Command(Action("carInfo", "fnCarInfoSubmit",
                     R"(,"leftGroup":{"formValues":[{"id":0,"type":"input","label":"User ID","value":"OP7"}]},)"
                     R"("rightGroup":{"formValues":[{"id":1,"type":"input","label":"Car #","value":"TTX 1234"}]})"));
    ASSERT_TRUE(WaitScreen(b, "scr003CarSetupCnfm", 5s)) << b.Shown();
    b.Command(Action("text_formGroup_actionRow", "fnCarSetupCnfm",
                     R"(,"formValues":[{"id":0,"type":"input","label":"User ID","value":"OP7"},)"
                     R"({"id":1,"type":"input","label":"Car #","value":"TTX 1234"}])"));
    ASSERT_TRUE(WaitScreen(b, "scr004SCTTestPrep", 5s)) << b.Shown();
    b.Command(Action("text_actionRow", "fnTestPrepSubmit"));
    ASSERT_TRUE(WaitScreen(b, "scr005SCTPrelimInsp", 5s)) << b.Shown();
    b.Command(Action("text_btnGroup_actionRow", "fnSCTPrelimInspCnfm", Radio("Yes")));
    ASSERT_TRUE(WaitScreen(b, "scr007SCTHandBrkTst", 5s)) << b.Shown();
    b.Command(Action("text_btnGroup_actionRow", "fnSCTHandBrkTstCnfm", Radio("Pass")));
    ASSERT_TRUE(WaitScreen(b, "scr009SCTTstSetUp", 5s)) << b.Shown();
    ASSERT_EQ(Hands("set connection 4p"), "OK");
    ASSERT_EQ(Hands("set dummies off"), "OK");
    b.Command(Action("text_btnGroup_actionRow", "fnSCTTstSetUpCnfm",
                     R"(,"checkboxValues":[{"id":"0","text":"4-pressure hose connected","selected":true},)"
                     R"({"id":"1","text":"Blocks installed","selected":true},)"
                     R"({"id":"2","text":"Both angle cocks open","selected":true},)"
                     R"({"id":"3","text":"Branch-pipe cut-out cock open","selected":true},)"
                     R"({"id":"4","text":"Retainer in direct release","selected":true}])"));
    ASSERT_TRUE(WaitScreen(b, "scr0104PBpRestrTst1", 5s)) << b.Shown();
  }
  // Restriction and flow-through tests, dummy couplings, up to the preliminary charge.
  void ToPreliminaryCharge(Browser& b) {
    ASSERT_TRUE(WaitScreen(b, "scr0124PFlowThruTest", 40s)) << b.Shown();
    Pause(1500ms);
    b.Command(Action("text_btnGroup_actionRow", "fnFlowThruTstCnfm", Radio("Yes")));
    ASSERT_TRUE(WaitScreen(b, "scr0134PApplyDummyCouplings", 5s)) << b.Shown();
    ASSERT_EQ(Hands("set dummies on"), "OK");
    b.Command(Action("text_actionRow", "fnAppDummyCouplingCont"));
    ASSERT_TRUE(WaitScreen(b, "scr014a", 5s)) << b.Shown();
  }
  void ExpectIdleAndAtRest() {
    const std::string eng = Ccp("11");
    EXPECT_NE(eng.find("List state 0"), std::string::npos) << eng;
    EXPECT_NE(eng.find("Task state 0"), std::string::npos) << eng;
    EXPECT_EQ(Hands("valves").rfind("OK 0x000000", 0), 0u) << Hands("valves");
  }

  // The browser takes control of the operator session and the simulator link is up.
  void TakeControl(Browser& b) {
    ASSERT_TRUE(b.connected());
    // Until the controller's session is up: once every 200 ms, as a waiting page would.
    auto nextInit = Clock::now();
    ASSERT_TRUE(WaitFor([&] {
      if (Clock::now() >= nextInit) {
        b.Publish("init/proc-e2e", R"({"id":"proc-e2e"})");
        nextInit = Clock::now() + 200ms;
      }
      return b.InitCount() > 0;
    }, 20s)) << Out("/ctrl.out");
    b.Publish("connect/proc-e2e", R"({"template":{"name":"userMode","connectReqId":"proc-e2e"}})");
    ASSERT_TRUE(WaitScreen(b, "scr001MainMenu", 10s)) << b.Shown();
    ASSERT_TRUE(WaitFor([&] { return Ccp("6").find("State 3(Active)") != std::string::npos; }, 20s)) << Ccp("6");
    // The real-time record tells every page that this is a simulation and how fast it runs.
    char want[32];
    std::snprintf(want, sizeof want, "%g", scale);
    ASSERT_TRUE(WaitFor([&] { return b.Records() > 0; }, 10s));
    EXPECT_EQ(b.RecordTimeScale(), want);
  }

  // The controller's own readings (service command 2): channel name -> psi.
  std::map<std::string, double> Pressures() {
    std::map<std::string, double> out;
    const std::string report = Ccp("2");
    const std::regex line(R"(\(([A-Za-z]+)\): Raw=[^,\n]*, val=([0-9]+\.[0-9]+)psi)");
    for (std::sregex_iterator it(report.begin(), report.end(), line), end; it != end; ++it)
      out[(*it)[1]] = std::stod((*it)[2]);
    return out;
  }

  // The simulator's master gauge, one line every 0.1 s of model time.
  struct GaugeLine {
    double t, bp, aux, em;
    unsigned long long valves;
  };
  std::vector<GaugeLine> Gauge() const {
    std::vector<GaugeLine> out;
    std::istringstream in(Out("/pneusim.out"));
    std::string line;
    while (std::getline(in, line)) {
      GaugeLine g{};
      const size_t v = line.find(" valves=0x");
      if (v != std::string::npos &&
          std::sscanf(line.c_str(), "t=%lf BP=%lf BC=%*f AUX=%lf EM=%lf", &g.t, &g.bp, &g.aux, &g.em) == 4) {
        g.valves = std::strtoull(line.c_str() + v + 10, nullptr, 16);
        out.push_back(g);
      }
    }
    return out;
  }
  // Model time of the simulator right now.
  double ModelTime() {
    double t = -1;
    std::sscanf(Hands("get").c_str(), "OK t=%lf", &t);
    return t;
  }

  // From the second pneumatic step of a fresh start to the continuation pop-up on a good car.
  struct GoodCarRun {
    std::vector<std::string> screens;
    std::map<std::string, double> atContinuation;  // the controller's readings
    std::vector<GaugeLine> leakageTest;              // model time from the charge's valve move
    double leakageTestSeconds = 0;                   // model time from there to the last move
  };
  void GoodCarToContinuation(Browser& b, GoodCarRun& run) {
    ASSERT_NO_FATAL_FAILURE(FrontEnd(b));
    ASSERT_TRUE(WaitScreen(b, "scr0104PBpRestrTst2", 15s)) << b.Shown();
    ASSERT_NO_FATAL_FAILURE(ToPreliminaryCharge(b));
    ASSERT_TRUE(WaitScreen(b, "scr0164PSysChrg", 60s)) << b.Shown();
    const double soapTest = ModelTime();
    // The system test runs by itself from the operator's answer on.
    b.Command(Action("text_btnGroup_actionRow", "fn4PSysChrgCnfm", Radio("No Leakage (PASS)")));
    ASSERT_TRUE(WaitScreen(b, "scr017", 5s)) << b.Shown();
    ASSERT_TRUE(WaitScreen(b, "pup002", 480s)) << b.Shown();
    const double seen = ModelTime();
    run.atContinuation = Pressures();
    run.screens = b.History();
    // Times of the controller's own moves, free of the latencies between the test and the
    // processes: the charge's valve set, which the procedure moves to by itself about a second
    // after the soap-test screen and holds for minutes (the first set around that screen that
    // holds 5 s), and the last move before the pop-up was seen.
    const std::vector<GaugeLine> gauge = Gauge();
    double start = -1, end = -1;
    for (size_t i = 1; i < gauge.size() && gauge[i].t <= seen; ++i) {
      if (gauge[i].t < soapTest - 3.0 || gauge[i].valves == gauge[i - 1].valves) continue;
      end = gauge[i].t;
      if (start >= 0) continue;
      bool holds = true;
      for (size_t j = i + 1; j < gauge.size() && gauge[j].t < gauge[i].t + 5.0; ++j)
        holds = holds && gauge[j].valves == gauge[i].valves;
      if (holds) start = gauge[i].t;
    }
    ASSERT_GE(start, 0.0) << "no charge valve move";
    ASSERT_GT(end, start) << "no valve move after the charge's";
    run.leakageTestSeconds = end - start;
    for (const GaugeLine& g : gauge)
      if (g.t >= start) run.leakageTest.push_back({g.t - start, g.bp, g.aux, g.em, g.valves});
  }

  double scale = 1;
  std::unique_ptr<testsupport::TempRoot> root;
  uint16_t brokerPort = 0, simPort = 0, ccpPort = 0;
  int hands = -1;
  ChildProcess broker, sim, ctrl;
};

// At ten times real time: about 45 s for what takes the pneumatics seven and a half minutes.
TEST_F(ProcEndToEnd, SingleCarTestFromTheMainMenuToTheContinuationPopUpAndAQuitThatVents) {
  ASSERT_NO_FATAL_FAILURE(StartSystem(PathScale()));
  Browser b(brokerPort);
  ASSERT_NO_FATAL_FAILURE(TakeControl(b));

  // First pass: quit while the engine maintains 20 psi; the system vents and comes to rest.
  ASSERT_NO_FATAL_FAILURE(FrontEnd(b));
  ASSERT_NO_FATAL_FAILURE(ToPreliminaryCharge(b));
  ASSERT_TRUE(WaitScreen(b, "scr014b", 15s)) << b.Shown();
  ASSERT_TRUE(WaitFor([&] { return Ccp("11").find("Task state 2") != std::string::npos; }, Within(30s))) << Ccp("11");
  b.Command(Header("text_timer", "fnPrelimChrgTst2Quit"));
  ASSERT_TRUE(WaitScreen(b, "scr137", 3s)) << b.Shown();
  ASSERT_TRUE(WaitScreen(b, "pup007", 13s)) << b.Shown();
  b.Command(Action("popupModal", "fnScr138VS4PVentAck"));
  ASSERT_TRUE(WaitScreen(b, "scr138", 3s)) << b.Shown();
  ASSERT_TRUE(WaitScreen(b, "pup008", 60s)) << b.Shown();
  // As the warning says: pull the release rod until the car is drained.
  ASSERT_EQ(Hands("set release_rod on"), "OK");
  Pause(10s);
  ASSERT_EQ(Hands("set release_rod off"), "OK");
  b.Command(Action("popupModal", "fnPup008VSClsVlvRetMain"));
  ASSERT_TRUE(WaitScreen(b, "scr001MainMenu", 3s)) << b.Shown();
  ExpectIdleAndAtRest();

  // Second pass: a good car through to the continuation pop-up. The head lines may still hold
  // the last pounds of the vented reservoirs; a drain that runs out of time is retried.
  ASSERT_NO_FATAL_FAILURE(FrontEnd(b));
  for (int retry = 0; retry < 3; ++retry) {
    ASSERT_TRUE(WaitFor([&] { return b.Shown() == "scr0104PBpRestrTst2" || b.Shown() == "scr0114PBpRestTstFail"; },
                        Within(15s)))
        << b.Shown();
    if (b.Shown() == "scr0104PBpRestrTst2") break;
    b.Command(Action("text_actionRow", "fnSCTBpRestrTstFailCont"));
    ASSERT_TRUE(WaitScreen(b, "scr0104PBpRestrTst1", 3s)) << b.Shown();
  }
  ASSERT_NO_FATAL_FAILURE(ToPreliminaryCharge(b));
  ASSERT_TRUE(WaitScreen(b, "scr0164PSysChrg", 60s)) << b.Shown();
  b.Command(Action("text_btnGroup_actionRow", "fn4PSysChrgCnfm", Radio("No Leakage (PASS)")));
  ASSERT_TRUE(WaitScreen(b, "scr017", 5s)) << b.Shown();
  ASSERT_TRUE(WaitScreen(b, "pup002", 480s)) << b.Shown();
  const std::vector<std::string> want = {"scr0104PBpRestrTst1", "scr0104PBpRestrTst2", "scr0124PFlowThruTest",
                                         "scr014a", "scr014b", "scr0164PSysChrg", "scr017", "pup002"};
  size_t i = 0;
  for (const auto& h : b.History())
    if (i < want.size() && h == want[i]) ++i;
  EXPECT_EQ(i, want.size());
}

// The pneumatic results do not depend on the time scale: the same good car, started fresh at
// x10 and at x25, shows the same screens in the same order, its pressures follow the same
// curve in model time, the automatic system test takes the same model time, and the
// controller reads the same pressures at the end.
TEST_F(ProcEndToEnd, AGoodCarGivesTheSameScreensAndReadingsAtTenAndTwentyFiveTimesRealTime) {
  GoodCarRun runs[2];
  const double scales[2] = {10, 25};
  for (int r = 0; r < 2; ++r) {
    SCOPED_TRACE("time scale x" + std::to_string(static_cast<int>(scales[r])));
    ASSERT_NO_FATAL_FAILURE(StartSystem(scales[r]));
    {
      Browser b(brokerPort);
      ASSERT_NO_FATAL_FAILURE(TakeControl(b));
      ASSERT_NO_FATAL_FAILURE(GoodCarToContinuation(b, runs[r]));
    }
    StopSystem();
  }
  const GoodCarRun& slow = runs[0];
  const GoodCarRun& fast = runs[1];
  EXPECT_EQ(slow.screens, fast.screens);
  EXPECT_EQ(slow.screens.back(), "pup002");

  // The simulator and the controller agree on time at both scales: about the same model time
  // from the charge's valve move to the test's last one. It holds timed steps of over a minute; the
  // operator session's tick credits its wake-up lateness in whole milliseconds, which leaves a
  // few per cent between scales on those steps, far below what a clock at the wrong scale gives.
  EXPECT_GT(slow.leakageTestSeconds, 120.0);
  EXPECT_NEAR(fast.leakageTestSeconds, slow.leakageTestSeconds, 0.05 * slow.leakageTestSeconds);

  // The charge of the system test, every 20 s of model time from its valve move.
  ASSERT_FALSE(slow.leakageTest.empty());
  ASSERT_FALSE(fast.leakageTest.empty());
  auto at = [](const std::vector<GaugeLine>& trace, double t) {
    for (const GaugeLine& g : trace)
      if (g.t >= t) return g;
    return trace.back();
  };
  // The two runs are lined up to a gauge line (0.1 s of model time) and a pass of the
  // controller; while a pressure still moves, that much alignment is added to the 0.2 psi.
  const double kAlignS = 0.2;
  for (double t = 20; t <= 180; t += 20) {
    SCOPED_TRACE("model time from the charge's valve move " + std::to_string(static_cast<int>(t)) + " s");
    const GaugeLine x = at(slow.leakageTest, t), y = at(fast.leakageTest, t);
    const GaugeLine before = at(slow.leakageTest, t - 1), after = at(slow.leakageTest, t + 1);
    auto margin = [&](double a, double b) { return 0.2 + std::abs(b - a) / 2.0 * kAlignS; };
    EXPECT_NEAR(y.bp, x.bp, margin(before.bp, after.bp));
    EXPECT_NEAR(y.aux, x.aux, margin(before.aux, after.aux));
    EXPECT_NEAR(y.em, x.em, margin(before.em, after.em));
  }

  ASSERT_FALSE(slow.atContinuation.empty());
  ASSERT_EQ(slow.atContinuation.size(), fast.atContinuation.size());
  for (const auto& [channel, psi] : slow.atContinuation) {
    ASSERT_TRUE(fast.atContinuation.count(channel)) << channel;
    EXPECT_NEAR(fast.atContinuation.at(channel), psi, 0.2) << channel;
  }
}

// The whole single car test through the real processes at a time scale: the operator on the
// page answers every question as a good inspector would, the hands on the simulator.
class ProcWholeEndToEnd : public ProcEndToEnd {
 protected:
  static constexpr double kScale = 25;
  std::string Press(Browser& b, const std::string& fn, const std::string& text = "Continue",
                    const std::string& extra = "") {
    const std::string kind = b.Kind(b.Shown());
    b.Command("\"template\":{\"name\":\"" + kind + "\",\"actionBtnSelected\":{\"id\":\"0\",\"text\":\"" + text +
              "\",\"optype\":\"function\",\"opname\":\"" + fn + "\"}" + extra + "}");
    return kind;
  }
  // From the preliminary charge on, until one of the screens shows or the system's time is up.
  bool Operate(Browser& b, const std::vector<std::string>& until, std::chrono::milliseconds span) {
    const std::string pistons =
        R"(,"formValues":[{"id":0,"type":"input","label":"1","value":"7.50"},{"id":1,"type":"input","label":"2","value":"7.25"},)"
        R"({"id":2,"type":"input","label":"3","value":"8.00"},{"id":3,"type":"input","label":"4","value":"7.75"}])";
    auto boxes = [](std::initializer_list<const char*> texts) {
      std::string s = R"(,"checkboxValues":[)";
      int i = 0;
      for (const char* t : texts) {
        s += std::string(i ? "," : "") + R"({"id":")" + std::to_string(i) + R"(","text":")" + t + R"(","selected":true})";
        ++i;
      }
      return s + "]";
    };
    const std::map<std::string, std::function<void()>> hands = {
        {"scr0164PSysChrg", [&] { Pause(5s); Press(b, "fn4PSysChrgCnfm", "Submit", Radio("No Leakage (PASS)")); }},
        {"pup002", [&] { Press(b, "fnpup002Continue"); }},
        {"scr020", [&] { Press(b, "fnPistTrvlYes", "Yes"); }},
        {"scr026", [&] { Press(b, "fnPistTrvlSubmit", "Submit", pistons); }},
        {"scr027", [&] { Press(b, "fnPistTrvlVerifYes", "Yes"); }},
        {"scr028",
         [&] {
           Press(b, "fnRigAndAngCont", "Continue",
                 boxes({"No Angularity Issues Exist", "All Brake Shoes are Firmly Set Against the Wheels",
                        "No Rigging Binding or Fouling"}));
         }},
        {"scr030a",
         [&] {
           Hands("set release_rod on");
           Pause(3s);
           Hands("set release_rod off");
           Press(b, "fnManRelFnCnfm", "Yes");
         }},
        {"scr033",
         [&] {
           Press(b, "fnTestPrepCont", "Continue",
                 boxes({"After the brakes have fully released remove the blocks from between the brake shoe and the wheel.",
                        "Remove the dummy connectors from both ends of the car.", "Close the branch pipe cutout cock."}));
         }},
        {"scr053b", [&] { Pause(2s); Press(b, "fnAAVFnExhEMCnfm", "Yes"); }},
        {"scr063", [&] { Press(b, "fnPistTrvlVerSub063", "Submit", pistons); }},
        {"pup021", [&] { Hands("set retainer hp"); Press(b, "fnRetSetHPCont"); }},
        {"scr072", [&] { Hands("set retainer direct"); Press(b, "fnSetRetDirRelCont"); }},
        {"pup010", [&] { Press(b, "fnEmergApplCont"); }},
        {"scr083",
         [&] { Press(b, "fnDiscProcBCLkgeCont", "Continue", R"x(,"radioBtnSelected":{"id":"0","text":"No (Pass)","selected":true})x"); }},
        {"scr084", [&] { Press(b, "fn4PRecLkgTestNo", "No"); }},
        {"scr085", [&] { Press(b, "fnDiscProcSub", "Submit"); }},
    };
    std::string actedOn;
    return WaitFor([&] {
      const std::string now = b.Shown();
      if (std::find(until.begin(), until.end(), now) != until.end()) return true;
      if (now != actedOn) {
        actedOn = now;
        const auto it = hands.find(now);
        if (it != hands.end()) it->second();
      }
      return false;
    }, Within(span));
  }
  void ToPreliminaryChargeOf(Browser& b) {
    ASSERT_NO_FATAL_FAILURE(TakeControl(b));
    ASSERT_NO_FATAL_FAILURE(FrontEnd(b));
    ASSERT_TRUE(WaitScreen(b, "scr0104PBpRestrTst2", 15s)) << b.Shown();
    ASSERT_NO_FATAL_FAILURE(ToPreliminaryCharge(b));
  }
};

TEST_F(ProcWholeEndToEnd, GoodCarPassesTheWholeTest) {
  ASSERT_NO_FATAL_FAILURE(StartSystem(kScale));
  Browser b(brokerPort);
  ASSERT_NO_FATAL_FAILURE(ToPreliminaryChargeOf(b));
  ASSERT_TRUE(Operate(b, {"pup026"}, 3600s)) << b.Shown() << ": " << b.Trail();
  size_t i = 0;
  const std::vector<std::string> want = {"scr017", "scr229", "scr028", "scr030b", "scr034a", "scr041", "scr048",
                                         "scr053b", "scr058c", "scr063", "scr070b", "scr073", "scr075b", "scr081",
                                         "scr083", "scr084", "scr085", "pup026"};
  for (const auto& h : b.History())
    if (i < want.size() && h == want[i]) ++i;
  EXPECT_EQ(i, want.size()) << b.Trail();
  Press(b, "fnPup026");
  ASSERT_TRUE(WaitScreen(b, "scr001MainMenu", 3s)) << b.Shown();
  ExpectIdleAndAtRest();

  // The run's record, committed before the pass showed: every step and the pressure trace, and
  // its fleet publication acknowledged by the broker.
  std::string report;
  for (int i = 0; i < 50 && report.find("Unsent: 0.") == std::string::npos; ++i) {
    report = Ccp("13");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(report.find("Records: 1. Unsent: 0."), std::string::npos) << report;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((root->path() + "/opt/QMB/Results/results.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT outcome, car, (SELECT count(DISTINCT name) FROM steps WHERE record_id=r.id"
                               " AND verdict='pass'), (SELECT count(*) FROM trace WHERE record_id=r.id) FROM records r",
                               -1, &q, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), "passed");
  EXPECT_GE(sqlite3_column_int(q, 2), 14);  // every step of the ledger this car needs
  EXPECT_GE(sqlite3_column_int(q, 3), 600);  // a sample a second of the whole run
  sqlite3_finalize(q);
  sqlite3_close(db);
}

TEST_F(ProcWholeEndToEnd, DeadEmergencyValveEndsOnItsFailureScreen) {
  ASSERT_NO_FATAL_FAILURE(StartSystem(kScale));
  Browser b(brokerPort);
  ASSERT_EQ(Hands("fault no_emergency"), "OK");
  ASSERT_NO_FATAL_FAILURE(ToPreliminaryChargeOf(b));
  ASSERT_TRUE(Operate(b, {"scr076", "pup026"}, 3600s)) << b.Shown() << ": " << b.Trail();
  EXPECT_EQ(b.Shown(), "scr076");
  b.Command(Header(b.Kind("scr076").c_str(), "fnEmergSenTestFailQuit"));
  ASSERT_TRUE(WaitScreen(b, "scr137", 3s)) << b.Shown();
}

}  // namespace

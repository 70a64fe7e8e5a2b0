// Smoke and reconnect test against a real mosquitto broker on a free loopback port, with the
// browser side played by mosquitto_sub and mosquitto_pub.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/config.h"
#include "common/timers.h"
#include "support/test_root.h"
#include "ui/mqttui.h"
#include "ui/render.h"
#include "ui/uifunc.h"

// POSIX leaves this declaration to the program. It is passed on so that children get the same
// environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;

uint16_t FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which asks the kernel to pick a free one; getsockname then reads it back.
  // The socket is closed so that the broker can bind the port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool Accepts(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A completed connect means that something is listening; the connection itself is not used.
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(s);
  return ok;
}

// A child process, stopped by its pid. outFd receives its standard output when piped.
struct Child {
  pid_t pid = -1;
  int outFd = -1;
  std::string out;

  bool Spawn(const std::vector<std::string>& argv, bool pipeOut) {
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pipeOut) {
      if (::pipe(fds) != 0) return false;
      // In the child, standard output becomes the write end of the pipe, and the read end is
      // closed because the parent uses it.
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
      posix_spawn_file_actions_addclose(&fa, fds[0]);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // The argument array must end with a null pointer.
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up its copy of the write end, since the pipe would otherwise not report its
    // end when the child exits. The read end is non-blocking so that Drain can return when there
    // is nothing to read.
    if (pipeOut) {
      ::close(fds[1]);
      outFd = fds[0];
      ::fcntl(outFd, F_SETFL, O_NONBLOCK);
    }
    return rc == 0;
  }
  // Adds what has arrived to out and stops at the end of the pipe or when no data is waiting.
  void Drain() {
    char buf[4096];
    ssize_t n;
    while (outFd >= 0 && (n = ::read(outFd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  }
  void Stop() {
    // The check matters: kill with pid -1 would signal every process this user may signal. Waiting
    // after the signal reaps the child, and resetting pid makes a second Stop harmless.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (outFd >= 0) ::close(outFd);
    outFd = -1;
  }
  // For children that end by themselves. Clearing pid keeps the destructor from signalling a
  // process already reaped. The result is the raw wait status, 0 for a normal exit with code 0.
  int Wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  ~Child() { Stop(); }
};

struct UiBroker : ::testing::Test {
  testsupport::TempRoot root;
  zclock::ScopedFakeClock clock;
  APARM* list = APARM_AllocList(128);
  ThreadEntry view;
  uint16_t port = FreePort();
  std::string conf;
  Child broker;
  const std::string base = "/zanth/action/control/";

  UiBroker() {
    ZANTHCFG_ResetForTest();
    TIMER_Init();
    UIRender_ResetForTest();
    UISCREEN_InitStack();
    // Without a factory the session uses its built-in client, which can reach the real broker.
    MQTTUI_SetClientFactory(nullptr);
    conf = root.path() + "/mosquitto.conf";
    // With persistence off, a restarted broker knows no earlier subscriptions, so the controller
    // has to subscribe again. The temporary stream closes the file at the end of this statement,
    // before the broker reads it.
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    MQTTUICfg cfg;
    MQTTUI_DefaultConfig(cfg);
    std::strcpy(cfg.szHostName, "127.0.0.1");
    cfg.wPort = port;
    uint8_t image[MQTTUI_CFG_SIZE];
    MQTTUI_EncodeConfig(cfg, image);
    // The settings go in through the configuration store, before a test calls MQTTUI_Start.
    ZANTHCFG_UpdateSubData(ZANTHCFG_BLK_MQTTUI, image, sizeof(image), 0);
    view.pszThreadName = "MQTTUI";
    // The list travels to the session as an integer in parameter slot 4.
    view.qwParams[4] = reinterpret_cast<uint64_t>(list);
  }
  ~UiBroker() override {
    // The request and one more pass let the session finish while the broker and the list still
    // exist.
    view.wReqCmd.store(THREAD_REQ_TERMINATE);
    MQTTUI_Pass();
    broker.Stop();
    APARM_FreeList(list);
  }

  bool StartBroker() {
    if (!broker.Spawn({"mosquitto", "-c", conf}, false)) return false;
    // A successful spawn does not mean the broker is listening yet, so the port is tried for about
    // 5 seconds.
    for (int i = 0; i < 500 && !Accepts(port); ++i) std::this_thread::sleep_for(10ms);
    return Accepts(port);
  }

  // Loop passes on the fake clock while the network works in real time.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Each pass moves the fake clock by 21 ms but sleeps about 2 ms, so session timers run out
      // faster than real time. The limit above counts real time.
      clock->AdvanceMs(21);
      // A false result means that the session has ended, and waiting longer would be pointless.
      if (!MQTTUI_Pass()) return false;
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  void Pub(const std::string& sub, const std::string& msg) {
    Child p;
    ASSERT_TRUE(
        p.Spawn({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", base + sub, "-m", msg}, false));
    // Waiting for the tool to exit means that the message has been sent before the next step.
    EXPECT_EQ(p.Wait(), 0);
  }

  // A subscriber on the controller's topics, known to be subscribed once a probe came back.
  void Subscribe(Child& sub) {
    ASSERT_TRUE(sub.Spawn(
        {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-v", "-t", base + "client/#"}, true));
    // A message published before the subscription exists would be lost, so probes are repeated
    // until one comes back.
    for (int i = 0; i < 100; ++i) {
      Pub("client/probe", "probe");
      std::this_thread::sleep_for(20ms);
      sub.Drain();
      if (sub.out.find("probe") != std::string::npos) return;
    }
    FAIL() << "subscriber never became ready";
  }

  bool SeenBy(Child& sub, const std::string& text) {
    // Passes continue during the wait, because the session does its work in them. out is not
    // cleared, so a text received earlier also counts.
    return PumpUntil([&] {
      sub.Drain();
      return sub.out.find(text) != std::string::npos;
    });
  }

  void TakeControl(Child& sub) {
    // Control is taken in two steps, init and then connect with the same id. Waiting for the state
    // in between keeps the connect request from arriving too early.
    Pub("init/web-1", R"({"id":"web-1"})");
    ASSERT_TRUE(PumpUntil([] { return MQTTUI_GetState() == MQTTUI_ST_WAITFORCONNECT; }));
    Pub("connect/web-1", R"({"template":{"name":"userMode","connectReqId":"web-1"}})");
    ASSERT_TRUE(PumpUntil([] { return MQTTUI_GetState() == MQTTUI_ST_CONNECTED; }));
    ASSERT_TRUE(SeenBy(sub, "\"screenName\": \"scr001MainMenu\""));
  }
};

TEST_F(UiBroker, MainMenuReachesTheBrowserAndCommandsWorkAgainAfterABrokerRestart) {
  ASSERT_TRUE(StartBroker()) << "mosquitto did not start";
  MQTTUI_Start(&view);
  // The browser messages may start once the session is listening; the broker would not keep them
  // for a later subscriber.
  ASSERT_TRUE(PumpUntil([] { return MQTTUI_GetState() == MQTTUI_ST_LISTENING; }));
  {
    Child sub;
    Subscribe(sub);
    TakeControl(sub);
    EXPECT_NE(sub.out.find(base + "client/init"), std::string::npos);
    EXPECT_NE(sub.out.find(base + "client/template/text_btnGroup_actionRow"), std::string::npos);
    sub.Stop();
  }
  // Broker restart: the controller notices, reconnects and subscribes again.
  broker.Stop();
  // Seeing the disconnect first ensures that the LISTENING state awaited below is a new one.
  ASSERT_TRUE(PumpUntil([] { return MQTTUI_GetState() == MQTTUI_ST_DISCONNECTED; }));
  ASSERT_TRUE(StartBroker());
  ASSERT_TRUE(PumpUntil([] { return MQTTUI_GetState() == MQTTUI_ST_LISTENING; }, 30s));
  // A new subscriber starts with empty output, so its matches come from after the restart.
  Child sub;
  Subscribe(sub);
  TakeControl(sub);
  Pub("command/web-1", R"({"commandSeqNum":1,"template":{"name":"text_btnGroup_actionRow","menuBtnSelected":)"
                 R"({"id":"5","text":"Utilities","optype":"screen","opname":"scrUtilitiesMenu"}}})");
  EXPECT_TRUE(SeenBy(sub, "\"screenName\": \"scrUtilitiesMenu\""));
}

}  // namespace

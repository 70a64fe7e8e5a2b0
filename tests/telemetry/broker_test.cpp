// The publisher against a real mosquitto broker started on a free loopback port.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/timers.h"
#include "fake_hw.h"
#include "support/test_root.h"
#include "telemetry/mqttrt.h"

namespace {

using namespace std::chrono_literals;

// The zeroed address asks for port 0, so the kernel chooses; the number is read back before the
// close leaves it free for the broker.
uint16_t FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Opens and drops a connection just to learn whether something is listening.
bool CanConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Runs mosquitto as a child on a configuration file written once, so Stop followed by Start brings
// it back on the same port. With persistence off, the restarted broker has no memory of earlier
// sessions and clients must subscribe again.
class Broker {
 public:
  Broker(std::string dir, uint16_t port) : conf_(dir + "/mosquitto.conf"), port_(port) {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Start launches the broker.
    std::ofstream(conf_) << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
  }
  ~Broker() { Stop(); }
  bool Start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up to 100 tries 50 ms apart, so about 5 seconds for the listener to come up.
    for (int i = 0; i < 100; ++i) {
      if (CanConnect(port_)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void Stop() {
    // Makes a second call harmless, so the destructor can follow an explicit Stop.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string conf_;
  uint16_t port_;
  pid_t pid_ = -1;
};

// Collects status messages with their arrival times. The callbacks run on the thread that
// mosquitto_loop_start creates, so msgs_ is shared with the test thread and guarded by lock_.
class Subscriber {
 public:
  explicit Subscriber(uint16_t port) {
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void*, int rc) {
      // Subscribing in the connect callback repeats it after a reconnect; a clean session would
      // otherwise come back without the subscription.
      if (rc == 0) mosquitto_subscribe(m, nullptr, "/zanth/event/status", 0);
    });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* obj, const mosquitto_message* msg) {
      auto* self = static_cast<Subscriber*>(obj);
      std::lock_guard<std::mutex> g(self->lock_);
      // The library frees the message after the callback, so the payload is copied, by its length.
      self->msgs_.push_back({std::string(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen)),
                             std::chrono::steady_clock::now()});
    });
    mosquitto_reconnect_delay_set(m_, 1, 1, false);
    mosquitto_connect_async(m_, "127.0.0.1", port, 5);
    mosquitto_loop_start(m_);
  }
  ~Subscriber() {
    mosquitto_disconnect(m_);
    // The network thread must have ended before destroy frees the client it works on.
    mosquitto_loop_stop(m_, true);
    mosquitto_destroy(m_);
  }
  struct Msg {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  // Returns a copy, so the caller can read it without the lock while more messages arrive.
  std::vector<Msg> Messages() {
    std::lock_guard<std::mutex> g(lock_);
    return msgs_;
  }
  // count is the total since construction; to wait for new messages, add to the size seen before.
  bool WaitFor(size_t count, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Messages().size() >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  mosquitto* m_;
  std::mutex lock_;
  std::vector<Msg> msgs_;
};

// Lets the test switch on a pressure loss while the publisher thread is reading, hence the atomic
// flag.
class LossHw : public telemetrytest::FakeHw {
 public:
  std::atomic<bool> lost{false};
  uint16_t TransducerPressure(uint16_t adc, uint16_t* st) override {
    if (!lost.load()) return FakeHw::TransducerPressure(adc, st);
    if (st) *st = 0xF001;
    return 0;
  }
};

uint64_t SeqOf(const std::string& text) {
  cJSON* j = cJSON_Parse(text.c_str());
  if (!j) return 0;
  uint64_t v = static_cast<uint64_t>(cJSON_GetObjectItem(j, "msgseqnum")->valuedouble);
  cJSON_Delete(j);
  return v;
}

bool BpEnabled(const std::string& text) {
  cJSON* j = cJSON_Parse(text.c_str());
  if (!j) return false;
  // The cJSON getters accept null and return null for a missing item, so an absent array or field
  // ends as false.
  bool on = cJSON_IsTrue(cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(j, "analogs"), 0), "enabled"));
  cJSON_Delete(j);
  return on;
}

TEST(TelemetryMqttrtBroker, PublishesParsesShowsLossAndResumesAfterRestart) {
  testsupport::TempRoot root;
  ZANTHCFG_ResetForTest();
  TIMER_Init();
  uint16_t port = FreeTcpPort();
  Broker broker(root.path(), port);
  ASSERT_TRUE(broker.Start());

  MQTTRTCfg cfg;
  MQTTRT_DefaultConfig(cfg);
  cfg.wPort = port;
  cfg.wPubRateMs = 200;
  uint8_t raw[MQTTRT_CFG_SIZE];
  MQTTRT_EncodeConfig(cfg, raw);
  ASSERT_EQ(ZANTHCFG_UpdateSubData(ZANTHCFG_BLK_MQTTRT, raw, sizeof raw, 0), 0);

  LossHw hw;
  telemetry::HW_Install(&hw);
  Subscriber sub(port);
  SysIdent ident{};
  ThreadEntry entry;
  entry.pszThreadName = "MQTTRT";
  entry.pSysIdent = &ident;
  std::thread t(MQTTRT_HandlerThread, &entry);

  // Eleven messages give the ten intervals measured below.
  ASSERT_TRUE(sub.WaitFor(11, 15s));
  auto msgs = sub.Messages();
  for (size_t i = 1; i < 11; ++i) EXPECT_EQ(SeqOf(msgs[i].text), SeqOf(msgs[i - 1].text) + 1);
  EXPECT_TRUE(BpEnabled(msgs[0].text));
  // Ten intervals of 0.2 s are nominally 2 s; the limits accept more than 1.6 s and less than 5 s.
  double span = std::chrono::duration<double>(msgs[10].at - msgs[0].at).count();
  EXPECT_GT(span, 10 * 0.2 * 0.8);  // about one every 200 ms
  EXPECT_LT(span, 10 * 0.2 * 2.5);

  hw.lost.store(true);
  size_t before = sub.Messages().size();
  // Waiting for three more leaves room for a message already built from the old reading when the
  // flag changed.
  ASSERT_TRUE(sub.WaitFor(before + 3, 5s));
  EXPECT_FALSE(BpEnabled(sub.Messages().back().text));

  // Taken before the broker stops, to show that the numbering goes on across the restart instead
  // of beginning again.
  uint64_t lastSeq = SeqOf(sub.Messages().back().text);
  broker.Stop();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(broker.Start());
  before = sub.Messages().size();
  ASSERT_TRUE(sub.WaitFor(before + 3, 20s)) << "publishing did not resume";
  EXPECT_GT(SeqOf(sub.Messages().back().text), lastSeq);

  // The thread uses entry, ident and hw, so it is joined before the fake is uninstalled and the
  // locals go away.
  entry.wReqCmd.store(THREAD_REQ_TERMINATE);
  t.join();
  EXPECT_EQ(entry.wState.load(), THREAD_TERMINATED);
  telemetry::HW_Install(nullptr);
}

}  // namespace

// Threads that meet in telemetry: the publisher, a network thread delivering callbacks, the
// CCP thread editing the configuration and reading the document, the UI thread setting the
// flow visibility.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "capture_client.h"
#include "common/config.h"
#include "common/timers.h"
#include "fake_hw.h"
#include "support/test_root.h"
#include "telemetry/mqttrt.h"

namespace {

using namespace std::chrono_literals;

// Answers on its own "network" thread like the library does.
class ThreadedClient : public mqtt::Client {
 public:
  // ev is borrowed and must outlive this client, whose thread calls it.
  explicit ThreadedClient(mqtt::Events* ev) : ev_(ev) {}
  ~ThreadedClient() override {
    // Destroying a joinable std::thread terminates the program, and the callback still needs this
    // object.
    if (net_.joinable()) net_.join();
  }
  int SetProtocol(uint16_t) override { return 0; }
  int Connect(const char*, uint16_t, uint16_t) override {
    // Assigning over a joinable std::thread terminates the program too, so the thread of an
    // earlier connect is finished first.
    if (net_.joinable()) net_.join();
    // OnConnect may run before Connect has returned to its caller.
    net_ = std::thread([this] { ev_->OnConnect(0); });
    return 0;
  }
  bool ConnectMayBlock() const override { return true; }  // exercise the connect helper
  int Disconnect() override { return 0; }
  int Publish(const char*, const void*, size_t, int, bool, int* mid) override {
    *mid = ++published;
    // This callback runs inside Publish on the caller's thread, so a caller holding a plain mutex
    // that OnPublish also takes would deadlock.
    ev_->OnPublish(*mid);
    return 0;
  }
  const char* ErrorText(int) const override { return "x"; }
  std::atomic<int> published{0};

 private:
  mqtt::Events* ev_;
  std::thread net_;
};

// Overlaps the publisher with a service thread and a UI thread. The final checks are loose: a
// client was made, a message was numbered and the publisher terminated.
TEST(TelemetryConcurrency, PublisherServiceCommandAndCallbacks) {
  testsupport::TempRoot root;
  ZANTHCFG_ResetForTest();
  TIMER_Init();
  MQTTRTCfg cfg;
  MQTTRT_DefaultConfig(cfg);
  cfg.wPubRateMs = 100;
  uint8_t raw[MQTTRT_CFG_SIZE];
  MQTTRT_EncodeConfig(cfg, raw);
  ZANTHCFG_UpdateSubData(ZANTHCFG_BLK_MQTTRT, raw, sizeof raw, 0);
  telemetrytest::ScopedHw hw;
  std::atomic<int> clients{0};
  mqttrt::SetClientFactory([&](mqtt::Events* ev, const mqtt::Security&) -> std::unique_ptr<mqtt::Client> {
    ++clients;
    return std::make_unique<ThreadedClient>(ev);
  });

  SysIdent ident{};
  ThreadEntry entry;
  entry.pSysIdent = &ident;
  std::thread pub(MQTTRT_HandlerThread, &entry);
  std::atomic<bool> stop{false};
  std::thread svc([&] {
    int i = 0;
    while (!stop.load()) {
      // A new client per round keeps the captured replies from piling up.
      telemetrytest::CaptureClient c;
      MQTTRT_SvcCmd(c, "S");
      MQTTRT_SvcCmd(c, "");
      // Period changes keep the session; a topic change would restart it.
      MQTTRT_SvcCmd(c, (i++ % 2) ? "C,R,100" : "C,R,150");
      MQTTRT_SvcCmd(c, "C,C");
      MQTTRT_SvcCmd(c, "C");
      std::this_thread::sleep_for(5ms);
    }
  });
  std::thread ui([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Cycles through the values 0, 1 and 2.
      JSONRT_SetFlowMeterVisibility(static_cast<uint16_t>(i % 3));
      std::this_thread::sleep_for(1ms);
    }
  });
  // Waits at most 300 times 10 ms, 3 seconds, for three messages and then goes on either way.
  for (int i = 0; i < 300 && mqttrt::MsgSeqNum() < 3; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  // The helper threads end while the publisher still runs, so their calls meet a live thread up to
  // the last.
  stop.store(true);
  svc.join();
  ui.join();
  entry.wReqCmd.store(THREAD_REQ_TERMINATE);
  pub.join();
  // The factory holds a reference to the local counter, so it is removed before that goes out of
  // scope, and after the publisher has ended.
  mqttrt::SetClientFactory(nullptr);
  EXPECT_GE(clients.load(), 1);
  EXPECT_EQ(entry.wState.load(), THREAD_TERMINATED);
  EXPECT_GE(mqttrt::MsgSeqNum(), 1u);
}

}  // namespace

/*
 * Steps the MQTT publisher by hand, one mqttrt::Pass() at a time, under a fake clock, and checks
 * its stored configuration, state changes, service commands and JSON document. A client factory
 * supplies FakeClient objects that log into one FakeBroker; tests fire the callbacks in
 * broker.events, and the following Pass acts on them. In the state numbers, 1 waits for the
 * connect answer, 2 is connected, 3 waits for a publish confirmation, 4 waits to reconnect and 5
 * waits before a new client is made. The factory has to be set before Begin and removed after End.
 */
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture_client.h"
#include "common/clock.h"
#include "common/config.h"
#include "common/timers.h"
#include "fake_hw.h"
#include "support/test_root.h"
#include "telemetry/mqttrt.h"

namespace {

// ---- configuration block ----

TEST(TelemetryMqttrtConfig, ByteLayoutAndBoundedTexts) {
  MQTTRTCfg c;
  MQTTRT_DefaultConfig(c);
  c.wPort = 0x1234;
  c.wProtocol = 2;
  c.wPubRateMs = 0x0155;
  c.wQos = 1;
  c.bRetain = 1;
  c.wKeepAlive = 0x0304;
  uint8_t raw[MQTTRT_CFG_SIZE];
  MQTTRT_EncodeConfig(c, raw);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw)), "localhost");
  // Numbers are stored low byte first, so port 0x1234 becomes 0x34 at offset 128 and 0x12 at 129.
  EXPECT_EQ(raw[128], 0x34);
  EXPECT_EQ(raw[129], 0x12);
  EXPECT_EQ(raw[130], 2);
  EXPECT_EQ(raw[132], 0x55);
  EXPECT_EQ(raw[133], 0x01);
  EXPECT_EQ(raw[134], 1);
  EXPECT_EQ(raw[136], 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw + 137)), "/zanth/event/status");
  EXPECT_EQ(raw[201], 0);
  // The 64-byte topic runs from offset 137 to 200. Byte 201 is padding, which puts the keep-alive
  // on the even offset 202.
  EXPECT_EQ(raw[202], 0x04);
  EXPECT_EQ(raw[203], 0x03);
  MQTTRTCfg back;
  MQTTRT_DecodeConfig(raw, back);
  EXPECT_TRUE(back == c);

  // Decoding must terminate the texts itself: the 128-byte host keeps 127 characters and the
  // 64-byte topic keeps 63.
  std::memset(raw, 'A', sizeof raw);  // no terminators anywhere
  MQTTRT_DecodeConfig(raw, back);
  EXPECT_EQ(std::strlen(back.szHost), 127u);
  EXPECT_EQ(std::strlen(back.szTopic), 63u);
}

// ---- a scriptable client ----

struct FakeBroker {
  // Counts successful creations only; together with the call log it outlives the single client, so
  // tests can tell a reused client from a new one.
  int clientsMade = 0;
  bool failCreate = false;
  // Result of the Connect call itself. A refusal by the broker is a different path and arrives
  // through OnConnect.
  int connectRc = 0;
  int publishRc = 0;
  std::vector<std::string> calls;
  std::vector<std::string> topics;
  std::vector<std::string> payloads;
  // Callback target passed to the factory; it is null until the first client has been made.
  mqtt::Events* events = nullptr;
  mqtt::Security security;
};

class FakeClient : public mqtt::Client {
 public:
  explicit FakeClient(FakeBroker& b) : b_(b) {}
  int SetProtocol(uint16_t i) override {
    b_.calls.push_back("proto " + std::to_string(i));
    return 0;
  }
  int Connect(const char* host, uint16_t port, uint16_t ka) override {
    b_.calls.push_back("connect " + std::string(host) + ":" + std::to_string(port) + " ka " + std::to_string(ka));
    return b_.connectRc;
  }
  bool ConnectMayBlock() const override { return false; }
  int Disconnect() override {
    b_.calls.push_back("disconnect");
    return 0;
  }
  int Publish(const char* topic, const void* p, size_t n, int qos, bool retain, int* mid) override {
    b_.calls.push_back("publish qos " + std::to_string(qos) + (retain ? " retain" : ""));
    b_.topics.emplace_back(topic);
    // Recorded even when publishRc reports failure, so payloads counts attempts. The message id is
    // the new count, which is why tests confirm the first publication with OnPublish(1).
    b_.payloads.emplace_back(static_cast<const char*>(p), n);
    *mid = static_cast<int>(b_.payloads.size());
    return b_.publishRc;
  }
  const char* ErrorText(int) const override { return "fake"; }

 private:
  FakeBroker& b_;
};

class TelemetryMqttrt : public ::testing::Test {
 protected:
  void SetUp() override {
    ZANTHCFG_ResetForTest();
    TIMER_Init();
    // The lambda captures the fixture, so TearDown has to clear the factory before the fixture is
    // destroyed.
    mqttrt::SetClientFactory([this](mqtt::Events* ev, const mqtt::Security& sec) -> std::unique_ptr<mqtt::Client> {
      if (broker.failCreate) return nullptr;
      ++broker.clientsMade;
      broker.events = ev;
      broker.security = sec;
      return std::make_unique<FakeClient>(broker);
    });
    // The quote and backslash force the document writer to escape the serial number.
    std::strcpy(ident.szSerialNum, "S\"N\\1");
    std::strcpy(ident.szHWPartNum, "HW9");
    std::strcpy(ident.szSWPartNum, "62840-07");
    entry.pszThreadName = "MQTTRT";
    entry.wThreadIdx = 2;
    entry.pSysIdent = &ident;
    mqttrt::Begin(&entry);
  }
  void TearDown() override {
    // End comes first so that the publisher is stopped before its factory is taken away.
    mqttrt::End();
    mqttrt::SetClientFactory(nullptr);
    // Visibility is kept outside the fixture, so the value set by one test would otherwise leak
    // into the next.
    JSONRT_SetFlowMeterVisibility(2);
  }
  // Brings the publisher to "connected" and returns the first published document.
  void Connect() {
    // The first Pass creates the client and sends the connect request; the second, after the
    // callback, reaches state 2. Nothing is published until the Pass after that. A failed ASSERT
    // here leaves only this helper, and the calling test continues.
    mqttrt::Pass();
    ASSERT_EQ(mqttrt::State(), 1);
    broker.events->OnConnect(0);
    mqttrt::Pass();
    ASSERT_EQ(mqttrt::State(), 2);
  }
  std::string Svc(const char* args) {
    telemetrytest::CaptureClient c;
    MQTTRT_SvcCmd(c, args);
    // Checks for each command sent through here that it produces exactly one reply.
    EXPECT_EQ(c.replies.size(), 1u);
    return c.Last();
  }

  // Members are constructed in this order before SetUp runs, so the temporary file root and the
  // fake clock are in place when the configuration is first loaded and saved.
  testsupport::TempRoot root;
  zclock::ScopedFakeClock clock;
  telemetrytest::ScopedHw fake;
  FakeBroker broker;
  SysIdent ident{};
  ThreadEntry entry;
};

TEST_F(TelemetryMqttrt, InvalidStoredBlockIsReplacedByDefaultsAndSaved) {
  // The work was done by Begin in SetUp, which found no usable block after the reset; the test
  // only inspects what that left behind.
  uint8_t raw[MQTTRT_CFG_SIZE];
  size_t n = 0;
  ASSERT_EQ(ZANTHCFG_GetSubData(ZANTHCFG_BLK_MQTTRT, raw, sizeof raw, &n), 0);
  MQTTRTCfg stored, def;
  MQTTRT_DecodeConfig(raw, stored);
  MQTTRT_DefaultConfig(def);
  EXPECT_TRUE(stored == def);
  EXPECT_TRUE(root.Exists("/opt/QMB/Config/ZANTHCfg.dat"));
  EXPECT_EQ(entry.wState.load(), THREAD_RUNNING);
}

TEST_F(TelemetryMqttrt, PublishesAtThePeriodAndCountsAcrossReconnects) {
  Connect();
  EXPECT_EQ(broker.calls[0], "proto 1");
  EXPECT_EQ(broker.calls[1], "connect localhost:1883 ka 5");
  // Read before the first publication, so payload i must carry the number first + i in the loop at
  // the end.
  uint64_t first = mqttrt::MsgSeqNum() + 1;
  uint16_t wdf = entry.wWdf.load();
  mqttrt::Pass();
  ASSERT_EQ(broker.payloads.size(), 1u);
  EXPECT_EQ(broker.topics[0], "/zanth/event/status");
  EXPECT_EQ(mqttrt::State(), 3);
  broker.events->OnPublish(1);
  mqttrt::Pass();
  EXPECT_EQ(mqttrt::State(), 2);
  // The default period is 500 ms: nothing may go out at 499, and the next message is due at 500.
  clock->AdvanceMs(499);
  mqttrt::Pass();
  EXPECT_EQ(broker.payloads.size(), 1u);
  clock->AdvanceMs(1);
  mqttrt::Pass();
  ASSERT_EQ(broker.payloads.size(), 2u);
  EXPECT_NE(entry.wWdf.load(), wdf);

  // Unconfirmed publication: the next one still goes out once the period is over.
  clock->AdvanceMs(500);
  // This Pass only gives up waiting for the confirmation and returns to state 2; the message
  // itself goes out in the following one.
  mqttrt::Pass();
  EXPECT_EQ(mqttrt::State(), 2);
  mqttrt::Pass();
  ASSERT_EQ(broker.payloads.size(), 3u);

  // Broker drops the session: disconnect, wait 5 s, connect again, continue counting.
  broker.events->OnDisconnect(7);
  mqttrt::Pass();
  EXPECT_EQ(mqttrt::State(), 4);
  EXPECT_EQ(broker.calls.back(), "disconnect");
  // The reconnect delay is checked at both sides of its limit, 4999 ms and 5000 ms.
  clock->AdvanceMs(4999);
  mqttrt::Pass();
  EXPECT_EQ(mqttrt::State(), 4);
  clock->AdvanceMs(1);
  mqttrt::Pass();
  EXPECT_EQ(mqttrt::State(), 1);
  broker.events->OnConnect(0);
  // One Pass takes in the connection and the next one publishes.
  mqttrt::Pass();
  mqttrt::Pass();
  ASSERT_EQ(broker.payloads.size(), 4u);
  // A dropped session reconnects with the existing client instead of asking the factory for
  // another.
  EXPECT_EQ(broker.clientsMade, 1);

  for (size_t i = 0; i < broker.payloads.size(); ++i) {
    cJSON* doc = cJSON_Parse(broker.payloads[i].c_str());
    ASSERT_TRUE(doc) << broker.payloads[i];
    EXPECT_EQ(cJSON_GetObjectItem(doc, "msgseqnum")->valuedouble, static_cast<double>(first + i));
    cJSON_Delete(doc);
  }
}

// Between passes the loop sleeps until the next thing that is due, or a callback.
TEST_F(TelemetryMqttrt, WaitLastsUntilTimerThreeWithinOneToAHundredMs) {
  // Steps build on each other and must stay in order. The bound is the time left on the current
  // timer, held between 1 and 100 ms: 30000 - 29950 leaves 50, 500 - 463 leaves 37, and 5000 -
  // 4990 leaves 10. A publication already due gives 1, and a fresh 5000 ms delay is cut to 100.
  struct Step {
    const char* what;
    std::function<void()> act;
    uint16_t state;
    uint64_t bound;
  } steps[] = {
      {"connect sent", [] { mqttrt::Pass(); }, 1, 100},
      {"connect wait nearly over", [this] { clock->AdvanceMs(29950); }, 1, 50},
      {"connected, publish due", [this] { broker.events->OnConnect(0); mqttrt::Pass(); }, 2, 1},
      {"published", [] { mqttrt::Pass(); }, 3, 100},
      {"confirmed", [this] { broker.events->OnPublish(1); mqttrt::Pass(); }, 2, 100},
      {"next one near", [this] { clock->AdvanceMs(463); }, 2, 37},
      {"next one sent", [this] { clock->AdvanceMs(37); mqttrt::Pass(); }, 3, 100},
      {"dropped", [this] { broker.events->OnDisconnect(7); mqttrt::Pass(); }, 4, 100},
      {"retry near", [this] { clock->AdvanceMs(4990); }, 4, 10},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    st.act();
    EXPECT_EQ(mqttrt::State(), st.state);
    EXPECT_EQ(mqttrt::WaitBoundMs(), st.bound);
  }
  EXPECT_EQ(broker.payloads.size(), 2u);
}

TEST_F(TelemetryMqttrt, CallbacksAndARestartingCommitEndTheWait) {
  Connect();
  mqttrt::Pass();  // published: waits up to 100 ms for the confirmation
  // This also uses up the wake-up left over from Connect; otherwise the first case below would
  // pass without its own callback doing anything.
  EXPECT_TRUE(mqttrt::WaitForWork());  // the callbacks of Connect woke it already
  struct Case {
    const char* what;
    std::function<void()> fire;
  } cases[] = {
      {"publish", [this] { broker.events->OnPublish(1); }},
      {"disconnect", [this] { broker.events->OnDisconnect(7); }},
      {"connect", [this] { broker.events->OnConnect(0); }},
      {"restart commit", [this] { Svc("C,T,/zanth/other"); Svc("C,C"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The callback may run before the wait begins or during it, and both must end it, so a signal
    // that arrives early has to be remembered.
    std::thread other(c.fire);
    EXPECT_TRUE(mqttrt::WaitForWork());
    other.join();
  }
  // No Pass has run since the publication, so its 500 ms timer is long over and the wait shrinks
  // to the 1 ms minimum instead of zero.
  clock->AdvanceMs(10000);  // timer 3 over: the shortest wait, and nothing wakes it
  EXPECT_EQ(mqttrt::WaitBoundMs(), 1u);
  EXPECT_FALSE(mqttrt::WaitForWork());
}

TEST_F(TelemetryMqttrt, RefusedSilentAndFailedConnectsRetryAfterFiveSeconds) {
  mqttrt::Pass();
  broker.events->OnConnect(5);  // refused
  mqttrt::Pass();
  EXPECT_EQ(mqttrt::State(), 4);
  clock->AdvanceMs(5000);
  mqttrt::Pass();
  EXPECT_EQ(mqttrt::State(), 1);
  // The connect answer is allowed 30000 ms: the state holds at 29999, and one more millisecond
  // causes a disconnect and the retry delay.
  clock->AdvanceMs(29999);
  mqttrt::Pass();
  EXPECT_EQ(mqttrt::State(), 1);
  clock->AdvanceMs(1);
  mqttrt::Pass();  // no answer in 30 s
  EXPECT_EQ(mqttrt::State(), 4);
  EXPECT_EQ(broker.calls.back(), "disconnect");

  // No callback is needed here: the Pass that retries gets the error straight from Connect and
  // falls back to state 4 at once.
  broker.connectRc = 14;  // the call itself fails
  clock->AdvanceMs(5000);
  mqttrt::Pass();
  EXPECT_EQ(mqttrt::State(), 4);
  broker.connectRc = 0;
  clock->AdvanceMs(5000);
  mqttrt::Pass();
  EXPECT_EQ(mqttrt::State(), 1);

  broker.events->OnConnect(0);
  mqttrt::Pass();
  // A refused publish is treated like a lost session: disconnect, then the same delay before
  // reconnecting.
  broker.publishRc = 4;
  mqttrt::Pass();
  EXPECT_EQ(mqttrt::State(), 4);
  EXPECT_EQ(broker.calls.back(), "disconnect");
}

TEST_F(TelemetryMqttrt, ClientCreationFailureRetriesEveryFiveSeconds) {
  // SetUp has already started the publisher, so it is stopped and started again with the failure
  // in force.
  mqttrt::End();
  broker.failCreate = true;
  mqttrt::Begin(&entry);
  mqttrt::Pass();
  EXPECT_EQ(mqttrt::State(), 5);
  clock->AdvanceMs(5000);
  mqttrt::Pass();
  // The end of the delay only leads back to state 0; the new attempt to create a client follows in
  // the next Pass.
  EXPECT_EQ(mqttrt::State(), 0);
  broker.failCreate = false;
  mqttrt::Pass();
  EXPECT_EQ(mqttrt::State(), 1);
}

TEST_F(TelemetryMqttrt, ServiceCommandPendingCommitAndRestart) {
  Connect();
  // QoS 3 is out of range. A rejected value is answered with the current setting, and the missing
  // "(new)" is the only sign that nothing changed.
  EXPECT_EQ(Svc("C,Q,3"), "MQTTRT QOS = 0");
  EXPECT_EQ(Svc("C,C"), "MQTTRT - No configuration changes pending.  Commit not required.");
  EXPECT_EQ(Svc("C,R,250"), "MQTTRT (new) Publish Rate (ms) = 250");
  // Also rejected, but the reply shows 250, because the pending value is reported before it has
  // been committed.
  EXPECT_EQ(Svc("C,R,1000"), "MQTTRT Publish Rate (ms) = 250");
  EXPECT_EQ(Svc("c,n,yes"), "MQTTRT (new) Retain Flag = TRUE");
  std::string listing = Svc("C");
  EXPECT_NE(listing.find("MQTTRT Configuration parameters: (changes pending, flagged with '*')"), std::string::npos);
  // The asterisk marks a changed entry; the protocol line checked next ends without one.
  EXPECT_NE(listing.find("\r\n - Publish rate (ms) = '250' *"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\r\n - Broker Protocol = '1 (V3.11)'\r\n"), std::string::npos) << listing;
  EXPECT_EQ(Svc("C,C"), "MQTTRT Config data update/commit, status = 0.  Broker session restart not  required\n");
  // Rate and retain take effect in the running session, so this first publication already carries
  // the retain flag.
  mqttrt::Pass();
  EXPECT_EQ(mqttrt::State(), 3);
  EXPECT_EQ(broker.calls.back(), "publish qos 0 retain");

  // MQTT allows wildcards such as # in subscriptions only, so the topic to publish on is refused.
  EXPECT_EQ(Svc("C,T,/zanth/#"), "MQTTRT RT Topic = '/zanth/event/status'");
  EXPECT_EQ(Svc("C,T,/zanth/other"), "MQTTRT (new) RT Topic = '/zanth/other'");
  EXPECT_EQ(Svc("C,Z"), "Resetting MQTTRT pending config data to active values.");
  EXPECT_EQ(Svc("C,C"), "MQTTRT - No configuration changes pending.  Commit not required.");
  // Entered again because the reset above discarded it. Unlike the rate, a new topic needs a
  // broker restart.
  Svc("C,T,/zanth/other");
  EXPECT_EQ(Svc("C,C"), "MQTTRT Config data update/commit, status = 0.  Broker session restart  required\n");
  mqttrt::Pass();
  EXPECT_EQ(mqttrt::State(), 5);
  // After the 2000 ms pause one Pass leaves state 5 and the next creates the second client.
  clock->AdvanceMs(2000);
  mqttrt::Pass();
  mqttrt::Pass();
  EXPECT_EQ(broker.clientsMade, 2);
  broker.events->OnConnect(0);
  mqttrt::Pass();
  mqttrt::Pass();
  EXPECT_EQ(broker.topics.back(), "/zanth/other");

  // Read back from storage to show that the second commit kept the rate of 250 saved by the first.
  uint8_t raw[MQTTRT_CFG_SIZE];
  size_t n = 0;
  ZANTHCFG_GetSubData(ZANTHCFG_BLK_MQTTRT, raw, sizeof raw, &n);
  MQTTRTCfg saved;
  MQTTRT_DecodeConfig(raw, saved);
  EXPECT_STREQ(saved.szTopic, "/zanth/other");
  EXPECT_EQ(saved.wPubRateMs, 250);

  // Level 9 is refused and leaves 0 in place, while the next command shows that hexadecimal input
  // is accepted.
  EXPECT_EQ(Svc("D,9"), "MQTTRT Debug Level = 0");
  EXPECT_EQ(Svc("D,0x2"), "MQTTRT Debug Level = 2");
  Svc("D,0");
  std::string st = Svc("");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // ignores the varying timer value.
  EXPECT_EQ(st.rfind("MQTT RealTime Status: State 3, timer ", 0), 0u) << st;
  std::string doc = Svc("S");
  EXPECT_EQ(doc.rfind("MQTTRT Most-recent message (len ", 0), 0u);
  EXPECT_NE(doc.find(", truncated):\r\n{ \r\n  \"serialnum\""), std::string::npos);
  EXPECT_EQ(doc.substr(doc.size() - 3), "...");
  // Ending the publisher drops the last message. It is started again so that the End in TearDown
  // has something to stop.
  mqttrt::End();
  EXPECT_EQ(Svc("S"), "MQTTRT message null string.");
  mqttrt::Begin(&entry);
}

TEST_F(TelemetryMqttrt, DocumentTextAndValues) {
  fake.hw.pressureStatus[2] = 0xF001;  // AUX invalid
  fake.hw.openSet = 1u << 3;
  JSONRT_SetFlowMeterVisibility(2);
  const char* text = JSON_CreateRealTime(&ident);
  ASSERT_TRUE(text);
  // The copy is for the layout checks; the same text is parsed again further down to check the
  // values.
  std::string doc = text;
  EXPECT_EQ(doc.rfind("{ \r\n  \"serialnum\": \"S\\\"N\\\\1\",\r\n  \"hwpartnum\": \"HW9\",\r\n", 0), 0u) << doc;
  EXPECT_NE(doc.find("  \"uid\": \" \",\r\n"), std::string::npos);
  EXPECT_NE(doc.find("  \"faults\": [\r\n    {\r\n      \"id\": 0,\r\n      \"icon\": \"\",\r\n      \"text\": \"\"\r\n    },\r\n"),
            std::string::npos);
  EXPECT_NE(doc.find("    }\r\n  ],\r\n  \"analogs\": [\r\n    {\r\n      \"id\": 1,\r\n      \"name\": \"BP\",\r\n"),
            std::string::npos);
  EXPECT_EQ(doc.substr(doc.size() - 13), "    }\r\n  ]\r\n}");
  EXPECT_GT(doc.size(), 3000u);

  cJSON* j = cJSON_Parse(text);
  ASSERT_TRUE(j);
  EXPECT_STREQ(cJSON_GetObjectItem(j, "serialnum")->valuestring, "S\"N\\1");
  EXPECT_EQ(cJSON_GetObjectItem(j, "year")->valueint, 2026);
  cJSON* analogs = cJSON_GetObjectItem(j, "analogs");
  ASSERT_EQ(cJSON_GetArraySize(analogs), 9);
  // The position in the array is not the id: id 0 stands fourth, and id 8 appears twice, with the
  // flow entry last. The lookups below therefore go by position.
  const int order[9] = {1, 2, 3, 0, 4, 5, 7, 8, 8};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(analogs, i), "id")->valueint, order[i]);
  cJSON* bc = cJSON_GetArrayItem(analogs, 3);
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(bc, "enabled")));
  EXPECT_EQ(cJSON_GetObjectItem(bc, "counts")->valueint, 1000);
  EXPECT_DOUBLE_EQ(cJSON_GetObjectItem(bc, "volts")->valuedouble, 1.234);
  EXPECT_DOUBLE_EQ(cJSON_GetObjectItem(bc, "value")->valuedouble, 90.8);
  cJSON* aux = cJSON_GetArrayItem(analogs, 1);
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(aux, "enabled")));
  // An invalid pressure reading is reported as 0 and disabled, whereas the disabled flow entry
  // below still carries its value of 123.
  EXPECT_EQ(cJSON_GetObjectItem(aux, "value")->valuedouble, 0.0);
  cJSON* flow = cJSON_GetArrayItem(analogs, 8);
  EXPECT_STREQ(cJSON_GetObjectItem(flow, "name")->valuestring, "Flow");
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(flow, "enabled")));
  EXPECT_EQ(cJSON_GetObjectItem(flow, "value")->valueint, 123);
  cJSON* valves = cJSON_GetObjectItem(j, "valves");
  ASSERT_EQ(cJSON_GetArraySize(valves), 22);
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(valves, 2), "name")->valuestring, " B1");
  // Bit 3 of openSet opens the valve at index 3, and its neighbour at index 4 must stay closed.
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(cJSON_GetArrayItem(valves, 3), "open")));
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(cJSON_GetArrayItem(valves, 4), "open")));
  cJSON_Delete(j);
}

// Flow entry "enabled" by visibility, valves 12/20 and pulse mode.
TEST_F(TelemetryMqttrt, FlowVisibilityTable) {
  // Visibility 0 hides the flow even with valve 20 open, and 1 shows it unless the status is
  // 0xF001. With 2 it depends on valve 12, valve 20 or pulse mode; a flow status of 1 does not
  // disable it.
  struct Case {
    uint16_t vis;
    uint64_t open;
    bool pulse;
    uint16_t flowStatus;
    bool enabled;
  } cases[] = {
      {2, 0, false, 0, false},       {2, 1u << 20, false, 0, true}, {2, 1u << 12, false, 0, true},
      {2, 0, true, 1, true},         {0, 1u << 20, false, 0, false}, {1, 0, false, 0, true},
      {1, 0, false, 0xF001, false},
  };
  for (const auto& c : cases) {
    JSONRT_SetFlowMeterVisibility(c.vis);
    // An out-of-range value must leave the setting from the line above in force, or the
    // expectations of the table would fail.
    JSONRT_SetFlowMeterVisibility(7);  // ignored
    fake.hw.openSet = c.open;
    fake.hw.pulseMode = c.pulse;
    fake.hw.flowStatus = c.flowStatus;
    cJSON* j = cJSON_Parse(JSON_CreateRealTime(&ident));
    ASSERT_TRUE(j);
    cJSON* flow = cJSON_GetArrayItem(cJSON_GetObjectItem(j, "analogs"), 8);
    EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(flow, "enabled")), c.enabled) << c.vis << " " << c.open;
    cJSON_Delete(j);
  }
}

// A valve whose state read fails is not open.
class StatusValves : public telemetrytest::FakeHw {
 public:
  // The value is nonzero, so code that merely tested for nonzero would report all the valves as
  // open.
  uint16_t ValveState(uint16_t) override { return 0xF001; }
};

TEST_F(TelemetryMqttrt, ValveOpenOnlyWhenStateIsExactlyOne) {
  StatusValves hw;
  telemetry::HW_Install(&hw);
  cJSON* j = cJSON_Parse(JSON_CreateRealTime(&ident));
  // The shared fake is put back before the ASSERT, which may return early and would leave the
  // installed pointer aimed at a destroyed local object.
  telemetry::HW_Install(&fake.hw);
  ASSERT_TRUE(j);
  cJSON* v;
  cJSON_ArrayForEach(v, cJSON_GetObjectItem(j, "valves")) EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(v, "open")));
  cJSON_Delete(j);
}

TEST_F(TelemetryMqttrt, SecuritySettingsReachNewClients) {
  mqtt::Security sec;
  sec.strUser = "rt";
  sec.strPassword = "pw";
  sec.bTls = true;
  // Set after Begin but before the first Pass, so the settings must still be picked up when the
  // client is created.
  mqttrt::SetSecurity(sec);
  mqttrt::Pass();
  // Cleared right away so that later tests start without credentials; the broker holds its own
  // copy for the checks below.
  mqttrt::SetSecurity({});
  EXPECT_EQ(broker.security.strUser, "rt");
  EXPECT_TRUE(broker.security.bTls);
}

}  // namespace

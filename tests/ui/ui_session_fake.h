// A scripted stand-in for the broker client and a fixture that drives the MQTTUI thread's
// passes on a fake clock.
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/config.h"
#include "common/timers.h"
#include "support/test_root.h"
#include "ui/aparm.h"
#include "ui/mqttui.h"
#include "ui/render.h"
#include "ui/uifunc.h"

namespace uitest {

struct Published {
  std::string topic, payload;
};

// Records what the session asks of the broker and sends nothing. Every call succeeds except Start
// and Connect, whose results a test sets through startRc and connectRc; broker events are raised
// by the test through the events pointer.
class FakeClient final : public mqttui::Client {
 public:
  explicit FakeClient(mqttui::ClientEvents* ev) : events(ev) {}
  int SetProtocol(int v) override {
    protocol = v;
    return 0;
  }
  int SetLogin(const std::string& u, const std::string& p) override {
    user = u, password = p;
    return 0;
  }
  int SetTls(const std::string&, const std::string&, const std::string&) override { return 0; }
  int Start() override { return startRc; }
  int Connect(const std::string& h, int p, int k) override {
    host = h, port = p, keepAlive = k;
    // Keeps the protocol as it stood at this moment, so a test can tell whether SetProtocol ran
    // before Connect; -1 means it had not.
    protocolAtConnect = protocol;
    ++connects;
    return connectRc;
  }
  int Disconnect() override {
    ++disconnects;
    return 0;
  }
  int Subscribe(const std::string& topic, int) override {
    subscriptions.push_back(topic);
    return 0;
  }
  int Publish(int* mid, const std::string& topic, const void* payload, int length, int, bool) override {
    *mid = ++lastMid;
    // The payload is copied by its length, so it needs no terminating zero and outlives the
    // caller's buffer.
    published.push_back({topic, std::string(static_cast<const char*>(payload), static_cast<size_t>(length))});
    return 0;
  }

  mqttui::ClientEvents* events;
  int protocolAtConnect = -1;
  int startRc = 0, connectRc = 0, connects = 0, disconnects = 0, protocol = -1, port = 0, keepAlive = 0, lastMid = 0;
  std::string host, user, password;
  std::vector<std::string> subscriptions;
  std::vector<Published> published;
};

// Text that does not parse gives a null document, which the cJSON getters accept, so bad JSON and
// a missing name both end as "<invalid>".
inline std::string ScreenNameOf(const std::string& payload) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_Parse(payload.c_str()), cJSON_Delete);
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(doc.get(), "template");
  const cJSON* n = cJSON_GetObjectItemCaseSensitive(t, "screenName");
  return cJSON_IsString(n) ? n->valuestring : "<invalid>";
}

// Plays both broker and browser for the session: it raises client events, advances the fake clock
// and runs the passes itself, so nothing depends on real time. Helpers that use ASSERT return
// early on failure, but that does not stop the calling test.
struct SessionFixture : ::testing::Test {
  testsupport::TempRoot root;
  zclock::ScopedFakeClock clock;
  APARM* list = APARM_AllocList(128);
  ThreadEntry view;
  std::vector<FakeClient*> clients;  // owned by the session
  // Counts down per creation: with 2, the next two attempts yield no client and the third
  // succeeds.
  int failNextCreate = 0;
  const std::string base = "/zanth/action/control/";

  SessionFixture() {
    ZANTHCFG_ResetForTest();
    TIMER_Init();
    UIRender_ResetForTest();
    UISCREEN_InitStack();
    MQTTUI_SetClientFactory([this](mqttui::ClientEvents* ev) -> std::unique_ptr<mqttui::Client> {
      if (failNextCreate > 0) {
        --failNextCreate;
        return nullptr;
      }
      auto c = std::make_unique<FakeClient>(ev);
      clients.push_back(c.get());
      return c;
    });
    view.pszThreadName = "MQTTUI";
    view.wThreadIdx = 3;
    // The parameter list travels to the session as an integer in slot 4, so it must live until the
    // last pass.
    view.qwParams[4] = reinterpret_cast<uint64_t>(list);
  }

  // The terminate request takes effect in a pass, which therefore runs while the list still
  // exists. The factory captures this fixture, so it is removed before the fixture goes.
  ~SessionFixture() override {
    view.wReqCmd.store(THREAD_REQ_TERMINATE);
    MQTTUI_Pass();
    MQTTUI_SetClientFactory(nullptr);
    APARM_FreeList(list);
  }

  // Needs a client already created, as back() on an empty vector is undefined.
  FakeClient& Client() { return *clients.back(); }

  // Passes at the loop's tick rate for ms milliseconds of fake time.
  void Run(int64_t ms, int64_t step = 21) {
    // Time moves in whole steps and may overshoot: Run(100) makes 5 passes and advances 105 ms.
    for (int64_t t = 0; t < ms; t += step) {
      clock->AdvanceMs(step);
      ASSERT_TRUE(MQTTUI_Pass());
    }
  }
  void Pass() { ASSERT_TRUE(MQTTUI_Pass()); }

  // Start-up through to Listening with the broker connection acknowledged.
  void StartListening() {
    // The first pass must come before OnConnect, because it creates the client whose events are
    // used.
    MQTTUI_Start(&view);
    Pass();  // Initializing -> Connecting
    ASSERT_EQ(MQTTUI_GetState(), MQTTUI_ST_CONNECTING);
    Client().events->OnConnect(0);
    Pass();
    ASSERT_EQ(MQTTUI_GetState(), MQTTUI_ST_LISTENING);
  }

  void Deliver(const std::string& sub, const std::string& payload) {
    Client().events->OnMessage((base + sub).c_str(), payload.data(), static_cast<int>(payload.size()), 1);
  }

  // Takes the session on to a controlling client, with a pass after each message. The recorded
  // publications are then dropped, so a test sees only what its own actions cause.
  void Connected(const std::string& id = "web-1") {
    StartListening();
    Deliver("init/" + id, "{\"id\":\"" + id + "\"}");
    Pass();
    Deliver("connect/" + id, "{\"template\":{\"name\":\"userMode\",\"connectReqId\":\"" + id + "\"}}");
    Pass();
    ASSERT_EQ(MQTTUI_GetState(), MQTTUI_ST_CONNECTED);
    Client().published.clear();
  }

  int seq = 0;
  // A press of an item of the shown screen, as the browser reports it.
  void Press(const std::string& kind, const std::string& member, const std::string& type, const std::string& name,
             const std::string& text = "x") {
    // The arguments are pasted in unescaped, so they must hold no quotes or backslashes.
    std::string btn =
        "{\"id\":\"0\",\"text\":\"" + text + "\",\"optype\":\"" + type + "\",\"opname\":\"" + name + "\"}";
    std::string msg = "{\"commandSeqNum\":" + std::to_string(++seq) + ",";
    // A header button stands beside the template, while any other item is a member inside it,
    // which is the layout the parser tells apart.
    if (member == "button")
      msg += "\"button\":" + btn + ",\"template\":{\"name\":\"" + kind + "\"}}";
    else
      msg += "\"template\":{\"name\":\"" + kind + "\",\"" + member + "\":" + btn + "}}";
    Deliver("command/" + MQTTUI_ControllingClient(), msg);
    Pass();
  }

  // Empties the record as it reads, so each call returns only what was published since the last
  // one.
  std::vector<Published> Take() {
    std::vector<Published> p = Client().published;
    Client().published.clear();
    return p;
  }
  std::string Param(const char* name) {
    char out[APARM_FORMAT_SIZE];
    APARM_GetParamString(list, name, out);
    return out;
  }
};

}  // namespace uitest

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "ui/aparm.h"
#include "ui_session_fake.h"

namespace {

TEST(UiApConcurrency, WritersAndReadersNeverSeeHalfValues) {
  APARM* list = APARM_AllocList(4);
  APARM_CreateString(list, "EngTaskDescr", "aaaa");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      APARM_SetParam_String(list, "EngTaskDescr", (i % 2) ? "aaaa" : "bbbb", 0);
      if (i % 100 == 0) APARM_CreateUInt(list, ("g" + std::to_string(i)).c_str(), i, 0);
    }
    stop = true;
  });
  while (!stop) {
    char out[APARM_FORMAT_SIZE];
    APARM_GetParamString(list, "EngTaskDescr", out);
    std::string s(out);
    ASSERT_TRUE(s == "aaaa" || s == "bbbb") << s;
  }
  writer.join();
  APARM_FreeList(list);
}

struct NullReply : SvcClient {
  size_t bytes = 0;
  void Reply(std::string_view text) override { bytes += text.size(); }
};

using UiSessionConcurrency = uitest::SessionFixture;

// The library's network thread hands messages and connection events over while the MQTTUI
// thread runs passes and the service thread reads and edits.
TEST_F(UiSessionConcurrency, CallbacksAndServiceCommandsDuringPasses) {
  Connected();
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  mqttui::ClientEvents* ev = Client().events;
  std::thread network([&] {
    for (int i = 0; !stop; ++i, ++delivered) {
      std::string msg = "{\"commandSeqNum\":" + std::to_string(i) +
                        ",\"template\":{\"name\":\"text_btnGroup_actionRow\",\"menuBtnSelected\":"
                        "{\"id\":\"7\",\"optype\":\"screen\",\"opname\":\"scrDiagnostics\"}}}";
      // Presses of the controlling client and a flood on another's topic.
      ev->OnMessage((base + (i % 2 ? "command/web-1" : "command/web-2")).c_str(), msg.data(),
                    static_cast<int>(msg.size()), i);
      ev->OnPublish(i);
      if (i % 50 == 0) std::this_thread::yield();
    }
  });
  std::thread service([&] {
    NullReply r;
    const char* cmds[] = {"", "K,A", "P", "R", "S", "C", "C,Q,1", "C,Z", "D,0"};
    for (int i = 0; !stop; ++i) MQTTUI_SvcCmd(r, cmds[i % 9]);
  });
  // On a loaded machine the network thread may start late: keep passing until it has delivered.
  for (int i = 0; i < 3000 || (delivered.load() < 50 && i < 1000000); ++i) {
    clock->AdvanceMs(7);
    ASSERT_TRUE(MQTTUI_Pass());
  }
  stop = true;
  network.join();
  service.join();
  // What the network thread queued after the last pass is handled by the next ones.
  for (int i = 0; i < 100; ++i) {
    clock->AdvanceMs(7);
    ASSERT_TRUE(MQTTUI_Pass());
  }
  EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_CONNECTED);
  EXPECT_FALSE(Client().published.empty());
}

// Messages, broker events and a wake from other threads end the loop's wait.
TEST_F(UiSessionConcurrency, WaitEndsOnMessagesEventsAndWakeButNotOnMessagesAStateLeaves) {
  MQTTUI_Start(&view);
  Pass();
  ASSERT_EQ(MQTTUI_GetState(), MQTTUI_ST_CONNECTING);
  // Connecting does not read the mailbox: a message must not turn the wait into a spin.
  Deliver("init/early", R"({"id":"early"})");
  clock->AdvanceMs(MQTTUI_CONNECT_WAIT_MS - 3);
  EXPECT_FALSE(MQTTUI_WaitForWork());
  struct Case {
    const char* what;
    std::function<void()> fire;
  } cases[] = {
      {"connect callback", [&] { Client().events->OnConnect(0); }},
      {"disconnect callback", [&] { Client().events->OnDisconnect(1); }},
      {"wake", [] { MQTTUI_Wake(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartListening();
    std::thread other(c.fire);
    EXPECT_TRUE(MQTTUI_WaitForWork());
    other.join();
  }
  StartListening();
  std::thread network([&] { Deliver("init/web-1", R"({"id":"web-1"})"); });
  EXPECT_TRUE(MQTTUI_WaitForWork());
  network.join();
  EXPECT_TRUE(MQTTUI_WaitForWork());  // still queued: the next pass takes it
  Pass();
  EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_WAITFORCONNECT);
}

// The thread body follows the entry protocol and ends on request.
TEST_F(UiSessionConcurrency, HandlerThreadRunsAndStopsOnRequest) {
  std::thread t(MQTTUI_HandlerThread, &view);
  auto until = [](auto pred) {
    for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
  };
  ASSERT_TRUE(until([&] { return view.wState.load() == THREAD_RUNNING && MQTTUI_GetState() == MQTTUI_ST_CONNECTING; }));
  uint16_t wdf = view.wWdf.load();
  ASSERT_TRUE(until([&] { return view.wWdf.load() != wdf; }));
  view.wReqCmd.store(THREAD_REQ_TERMINATE);
  t.join();
  EXPECT_EQ(view.wState.load(), THREAD_TERMINATED);
  EXPECT_GT(view.iTID.load(), 0);
}

}  // namespace

// Service command 5: pending edits, commit and the restart rule, reports.
#include <gtest/gtest.h>

#include <string>

#include "ui_session_fake.h"

namespace uitest {
namespace {

// Sends service commands as text and compares the replies, which Capture keeps for the fixture's
// Cmd helper. Settings are first edited in a pending copy; a commit makes them active and saves
// them, and a reset discards them. The tests also check which commits restart the broker session,
// and the reports on the screen stack, parameters, last messages and status. Commands act on the
// same session that the fixture drives, so their effects on the state show after further passes.
struct Capture : SvcClient {
  std::string last;
  void Reply(std::string_view text) override { last = std::string(text); }
};

struct UiSvcCmd : SessionFixture {
  Capture cap;
  // Returns the latest reply. The captured text is not cleared beforehand, so a command that sent
  // no reply would show the previous one.
  std::string Cmd(const char* args) {
    MQTTUI_SvcCmd(cap, args);
    return cap.last;
  }
};

// The rows build on one pending copy: "(new)" marks an accepted edit, and a refused one reports
// the value still in force. Retain, for instance, stays TRUE after "maybe" because "yes" set it
// just before.
TEST_F(UiSvcCmd, PendingEditsTakeOnlyValidValues) {
  MQTTUI_Start(&view);
  struct Case {
    const char* args;
    const char* reply;
  } cases[] = {
      {"C,H,broker.local", "MQTTUI (new) Broker name = 'broker.local'"},
      {"c,h", "MQTTUI Broker name = 'broker.local'"},
      {"C,P,99", "MQTTUI Broker Port = 1883"},
      {"C,P,70000", "MQTTUI Broker Port = 1883"},
      {"C,P,abc", "MQTTUI Broker Port = 1883"},
      {"C,Port,8883", "MQTTUI (new) Broker Port = 8883"},
      {"C,Q,3", "MQTTUI QOS = 0"},
      {"C,Q,2", "MQTTUI (new) QOS = 2"},
      {"C,N,yes", "MQTTUI (new) Retain Flag = TRUE"},
      {"C,N,maybe", "MQTTUI Retain Flag = TRUE"},
      {"C,N,0", "MQTTUI (new) Retain Flag = FALSE"},
      {"C,K,0", "MQTTUI Keep-Alive (sec) = 5"},
      {"C,K,6", "MQTTUI Keep-Alive (sec) = 5"},
      {"C,K,3", "MQTTUI Keep-Alive (sec) = 5 (3 refused: Invalid function arguments provided.)"},
      {"C,K,5", "MQTTUI (new) Keep-Alive (sec) = 5"},
      {"C,T,/plant/ui", "MQTTUI (new) Base Topic = '/plant/ui/'"},
      {"C,T,/plant/#", "MQTTUI Base Topic = '/plant/ui/'"},
      {"D,3", "MQTTUI Debug Level = 3"},
      {"D,9", "MQTTUI Debug Level = 3"},
      {"D,0", "MQTTUI Debug Level = 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Cmd(c.args), c.reply);
  }
  std::string longTopic(80, 't');
  // 80 characters are cut to 63 so that the added slash still fits, giving 64 in all.
  EXPECT_EQ(Cmd(("C,T," + longTopic).c_str()), "MQTTUI (new) Base Topic = '" + std::string(63, 't') + "/'");
  // Nothing reached the active block yet.
  EXPECT_STREQ(MQTTUI_ActiveConfig().szHostName, "localhost");
  std::string list = Cmd("C");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(list.rfind("MQTTUI Configuration parameters: (changes pending, flagged with '*')", 0), 0u) << list;
  EXPECT_NE(list.find("\r\n - Broker Name = 'broker.local' *"), std::string::npos);
  // The line break directly after the value shows that the protocol, which was not edited, carries
  // no star.
  EXPECT_NE(list.find("\r\n - Broker Protocol = '1 (V3.11)'\r\n"), std::string::npos);
  EXPECT_NE(list.find("\r\n - Retain = 'FALSE'"), std::string::npos);
  EXPECT_EQ(Cmd("C,Z"), "Resetting MQTTUI pending config data to active values.");
  EXPECT_EQ(Cmd("C,C"), "MQTTUI - No configuration changes pending.  Commit not required.");
  EXPECT_EQ(Cmd("C,X"),
            "MQTTUI Configuration parameters:\r\n - Broker Name = 'localhost'\r\n - Broker Port = '1883'"
            "\r\n - Broker Protocol = '1 (V3.11)'\r\n - Base Topic = '/zanth/action/control/'"
            "\r\n - Keep-alive (sec) = '5'\r\n - QOS = '0'\r\n - Retain = 'FALSE'");
}

// Commits a QOS change first, which leaves the session listening, and then a port change, which
// needs a new connection and so sends it through the error state.
TEST_F(UiSvcCmd, CommitRestartsTheSessionOnlyForConnectionSettings) {
  StartListening();
  EXPECT_EQ(Cmd("C,Q,1"), "MQTTUI (new) QOS = 1");
  EXPECT_EQ(Cmd("C,C"), "MQTTUI Config data update/commit, status = 0.  Broker session restart not  required\n");
  Pass();
  EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_LISTENING);
  EXPECT_EQ(MQTTUI_ActiveConfig().wQOS, 1);
  EXPECT_EQ(Cmd("C,P,1884"), "MQTTUI (new) Broker Port = 1884");
  EXPECT_EQ(Cmd("C,C"), "MQTTUI Config data update/commit, status = 0.  Broker session restart  required\n");
  Pass();
  EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_ERROR);
  EXPECT_EQ(Param("commandstatus"), "ErrorState");
  size_t before = clients.size();
  // The restart waits about 2 s in the error state: at 1.9 s nothing has happened, at 2.1 s a new
  // client exists with the new port.
  Run(1900);
  EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_ERROR);
  Run(200);
  ASSERT_EQ(clients.size(), before + 1);
  EXPECT_EQ(Client().port, 1884);
  // The block was saved with the new settings.
  uint8_t image[MQTTUI_CFG_SIZE];
  size_t got = 0;
  ASSERT_EQ(ZANTHCFG_GetSubData(ZANTHCFG_BLK_MQTTUI, image, sizeof(image), &got), 0);
  MQTTUICfg saved;
  MQTTUI_DecodeConfig(image, saved);
  EXPECT_EQ(saved.wPort, 1884);
  // The first commit's QOS is still there, so the second one did not write over it with an older
  // value.
  EXPECT_EQ(saved.wQOS, 1);
}

TEST_F(UiSvcCmd, ReportsOfStackParametersMessagesAndStatus) {
  Connected();
  Press("text_btnGroup_actionRow", "menuBtnSelected", "screen", "scrDiagnostics");
  EXPECT_EQ(Cmd("K"), "Screen Stack (2 entries), top = 'scrDiagnostics'");
  // The list runs from the top down, with the bottom entry numbered 0.
  EXPECT_EQ(Cmd("K,A"), "Screen Stack (2 entries):\r\n[ 1]: 'scrDiagnostics'\r\n[ 0]: 'scr001MainMenu'\r\n");
  std::string p = Cmd("P");
  EXPECT_EQ(p.rfind("UI Params[0/4]:\r\n", 0), 0u) << p;
  EXPECT_NE(p.find("[  0]: name 'uid', val 'web-1'\r\n"), std::string::npos);
  EXPECT_NE(p.find("[  2]: name 'commandseqnum', val 1\r\n"), std::string::npos);
  EXPECT_EQ(Cmd("P,3").rfind("UI Params[3/4]:\r\n[  3]: name 'commandstatus'", 0), 0u);
  // There are four parameters, so 3 is the last valid start; 9 lies beyond the end and the list
  // begins at 0 again.
  EXPECT_EQ(Cmd("P,9").rfind("UI Params[0/4]:", 0), 0u);
  std::string r = Cmd("R");
  EXPECT_EQ(r.rfind("MQTTUI Most-recent rcvd message (len ", 0), 0u);
  EXPECT_NE(r.find("scrDiagnostics"), std::string::npos);
  std::string s = Cmd("S");
  EXPECT_EQ(s.rfind("MQTTUI Most-recent sent message (len ", 0), 0u);
  EXPECT_NE(s.find(", truncated):\r\n"), std::string::npos);  // the diagnostics screen is long
  EXPECT_EQ(s.substr(s.size() - 3), "...");
  std::string st = Cmd("");
  EXPECT_EQ(st.rfind("MQTT WebUI Status: State 4, timer ", 0), 0u) << st;
  EXPECT_NE(st.find("\r\nCB Status: Connect 0, Disconnect 1, Publish 1."), std::string::npos);
  // T ends the client session half a second later.
  EXPECT_EQ(Cmd("t"), "MQTT UI Timer forced to 0.5 seconds, terminating Web Client connection.");
  Run(600);
  EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_TERMINATED);
  // Lets the ended session's timer run out, so that the next T finds nothing left to shorten.
  Run(2100);
  EXPECT_EQ(Cmd("T"), "MQTT UI Timer already zero.  No forced timeout.");
  UISCREEN_InitStack();
  EXPECT_EQ(Cmd("K"), "ERROR - No entries on screen stack!");
}

TEST_F(UiSvcCmd, EmptyReportsBeforeAnyMessage) {
  // Clears what rendering has kept, so that the sent-message report starts out empty.
  UIRender_ResetForTest();
  MQTTUI_Start(&view);
  EXPECT_EQ(Cmd("R"), "MQTTUI rcvd message null string.");
  EXPECT_EQ(Cmd("S"), "MQTTUI sent message null string.");
  // A null argument gives the status report, just as the empty string does.
  EXPECT_EQ(Cmd(nullptr).rfind("MQTT WebUI Status: State 0", 0), 0u);
}

}  // namespace
}  // namespace uitest

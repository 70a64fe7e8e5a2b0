// The session state machine against a scripted client on a fake clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "ui_session_fake.h"

namespace uitest {
namespace {

using UiSession = SessionFixture;

// Drives the session state machine through connecting, listening, the connect offer, control by
// one client and the time-outs, and checks what it publishes. Most tests repeat one round: deliver
// a message, make a pass so the loop handles it, then take the published messages, which also
// empties the list for the next check. Events called on the fake client take effect at the next
// pass in the same way. The session, screen stack, hooks, bindings and UI timers are reached
// through free functions, so the order of steps matters throughout. Later tests cover timer ticks,
// the wait between passes, credentials and the stored configuration block.
TEST_F(UiSession, InitWithNobodyInControlOffersTheConnectScreenAndTimesOut) {
  StartListening();
  // The whole list is compared, so order counts too. Three topics are subscribed both in shared
  // form and with a one-level wildcard for the client id; "gone" exists only per client. That
  // makes the seven that the reconnect test counts.
  EXPECT_EQ(Client().subscriptions,
            (std::vector<std::string>{base + "init", base + "connect", base + "command", base + "init/+",
                                      base + "connect/+", base + "command/+", base + "gone/+"}));
  EXPECT_EQ(Client().protocol, 1);
  Deliver("init/web-1", R"({"id":"web-1"})");
  Pass();
  EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_WAITFORCONNECT);
  EXPECT_EQ(Param("commandstatus"), "WaitingForConnect");
  auto p = Take();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].topic, base + "client/init");
  EXPECT_EQ(ScreenNameOf(p[0].payload), "scrClientInit");
  // No connect within 30 s: the time-out screen, then listening again a second later.
  Run(29900);
  // 29.9 s is still inside the 30 s wait; the next 200 ms bring the total to 30.1 s and past it.
  EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_WAITFORCONNECT);
  Run(200);
  EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_TERMINATED);
  p = Take();
  ASSERT_EQ(p.size(), 1u);
  // The time-out screen goes to the bare template topic, with nothing after the slash, whereas a
  // menu screen has its template kind appended.
  EXPECT_EQ(p[0].topic, base + "client/template/");
  EXPECT_EQ(ScreenNameOf(p[0].payload), "scrSessionTimeout");
  Run(1050);
  EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_LISTENING);
  // The status parameter still names the ended session although the state is already back to
  // listening.
  EXPECT_EQ(Param("commandstatus"), "ClientConnTerminated");
}

// At a time scale the simulation runs faster, the operator does not: the connect offer and the
// session still last their real 30 s and 4 h.
TEST_F(UiSession, WaitsOnTheOperatorKeepRealTimeAtATimeScale) {
  clock->SetScale(50);
  StartListening();
  Deliver("init/web-1", R"({"id":"web-1"})");
  Pass();
  ASSERT_EQ(MQTTUI_GetState(), MQTTUI_ST_WAITFORCONNECT);
  // Ten times the nominal wait is 300,000 ms on the scaled clock. Divided by 50 that is a fifth of
  // the real 30 s, so the offer must still stand.
  Run(10 * static_cast<int64_t>(MQTTUI_CONNECT_WAIT_MS), 997);  // 6 s of real time
  EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_WAITFORCONNECT);
  Take();
  Deliver("connect/web-1", R"({"template":{"name":"userMode","connectReqId":"web-1"}})");
  Pass();
  EXPECT_EQ(MQTTUI_ControllingClient(), "web-1");
  // The timer counts scaled milliseconds, so four real hours are loaded as 50 times the session
  // constant. The comparison can be exact because the clock is not moved between the connect and
  // this read.
  EXPECT_EQ(TIMER_Get(TIMER_MQTTUI_A), 50 * MQTTUI_SESSION_MS);
  clock->SetScale(1);
}

// Walks the plain path to control: an init brings the offer, then a connect with template
// "userMode" on the client's own topic confirms it. The effect is checked in each place that holds
// it: state, controlling id, parameters, published screen, stack depth and session timer.
TEST_F(UiSession, ConnectGivesControlAndTheMainMenu) {
  StartListening();
  Deliver("init/web-1", R"({"id":"web-1"})");
  Pass();
  Take();
  Deliver("connect/web-1", R"({"template":{"name":"userMode","connectReqId":"web-1"}})");
  Pass();
  EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_CONNECTED);
  EXPECT_EQ(MQTTUI_ControllingClient(), "web-1");
  EXPECT_EQ(Param("uid"), "web-1");
  EXPECT_EQ(Param("commandstatus"), "ClientConnected");
  auto p = Take();
  ASSERT_EQ(p.size(), 1u);
  // The last part of the topic is the template kind, the same name a client sends back as the
  // template name when it presses something on that screen.
  EXPECT_EQ(p[0].topic, base + "client/template/text_btnGroup_actionRow");
  EXPECT_EQ(ScreenNameOf(p[0].payload), "scr001MainMenu");
  // This is a plain text search, so it depends on the renderer putting a space after the colon.
  EXPECT_NE(p[0].payload.find("\"clientId\": \"web-1\""), std::string::npos);
  EXPECT_EQ(UISCREEN_Depth(), 1);
  EXPECT_EQ(TIMER_Get(TIMER_MQTTUI_A), MQTTUI_SESSION_MS);
}

// With a client in control, each row must bring exactly one monitor-only answer and change neither
// the state nor the controller. This holds for the controller too, when it repeats its init or
// connects without "userMode".
TEST_F(UiSession, OtherClientsGetMonitorOnlyAndTheSessionGoesOn) {
  Connected("web-1");
  // "sub" is the incoming topic without its base and "topic" is where the answer appears: an init
  // is answered on client/init, a connect on the bare template topic. The copied-id row names
  // web-1 in the payload but arrives on web-2's topic, so the payload alone must not give control.
  struct Case {
    const char* what;
    const char* sub;
    const char* payload;
    const char* topic;
  } cases[] = {
      {"init from another", "init/web-2", R"({"id":"web-2"})", "client/init"},
      {"init from the controller", "init/web-1", R"({"id":"web-1"})", "client/init"},
      {"invalid init", "init/web-3", R"({"id":5})", "client/init"},
      {"init naming another id", "init/web-2", R"({"id":"web-1"})", "client/init"},
      {"init on the shared topic", "init", R"({"id":"web-2"})", "client/init"},
      {"connect from another", "connect/web-2", R"({"template":{"name":"userMode","connectReqId":"web-2"}})",
       "client/template/"},
      {"connect with the copied controlling id", "connect/web-2",
       R"({"template":{"name":"userMode","connectReqId":"web-1"}})", "client/template/"},
      {"connect without userMode", "connect/web-1", R"({"template":{"name":"carInfo","connectReqId":"web-1"}})",
       "client/template/"},
      {"connect not json", "connect/web-2", "{{", "client/template/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Deliver(c.sub, c.payload);
    Pass();
    auto p = Take();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].topic, base + c.topic);
    EXPECT_EQ(ScreenNameOf(p[0].payload), "scrClientMonitorOnly");
    // The answer carries the controlling id, not the asker's.
    EXPECT_NE(p[0].payload.find("\"clientId\": \"web-1\""), std::string::npos);
    EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_CONNECTED);
    EXPECT_EQ(MQTTUI_ControllingClient(), "web-1");
  }
}

// The second screen and the minute that passes give the reconnect something to reset: both the
// screen stack and the session timer must start over.
TEST_F(UiSession, ReconnectOfTheControllerStartsAFreshSession) {
  Connected("web-1");
  Press("text_btnGroup_actionRow", "menuBtnSelected", "screen", "scrUtilitiesMenu");
  ASSERT_EQ(UISCREEN_Depth(), 2);
  Run(60000);
  Take();
  Deliver("connect/web-1", R"({"template":{"name":"userMode","connectReqId":"web-1"}})");
  Pass();
  auto p = Take();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(ScreenNameOf(p[0].payload), "scr001MainMenu");
  EXPECT_EQ(UISCREEN_Depth(), 1);
  // Without a reload the timer would have lost the 60 s run above, far more than the 100 ms
  // allowed here.
  EXPECT_GT(TIMER_Get(TIMER_MQTTUI_A), MQTTUI_SESSION_MS - 100);
}

TEST_F(UiSession, PreviousOnThreeScreensShowsTheMiddleOne) {
  Connected();
  Press("text_btnGroup_actionRow", "menuBtnSelected", "screen", "scrUtilitiesMenu");
  Press("text_btnGroup_actionRow", "menuBtnSelected", "screen", "scrSettings");
  ASSERT_EQ(UISCREEN_Depth(), 3);
  Take();
  // The shown screen is of kind "settings", so the press has to name that kind. The operation name
  // stays empty because the target of "previous" comes from the stack.
  Press("settings", "button", "previous", "");
  auto p = Take();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(ScreenNameOf(p[0].payload), "scrUtilitiesMenu");
  EXPECT_EQ(p[0].topic, base + "client/template/text_btnGroup_actionRow");
  char top[32];
  // Index 0 gives the top entry here, and the return value is the depth, which the step back took
  // from 3 to 2.
  EXPECT_EQ(UISCREEN_PeekScreen(top, 0), 2);
  EXPECT_STREQ(top, "scrUtilitiesMenu");
  Press("text_btnGroup_actionRow", "button", "previous", "");
  // at() throws if nothing was published, so a missing answer fails the test instead of reading
  // past the end of the list.
  EXPECT_EQ(ScreenNameOf(Take().at(0).payload), "scr001MainMenu");
}

// The rows share one session, and each starts from the screen the row before it left. For example,
// "not offered here" is pressed on scrDiagnostics, and "back to utilities" only works after "to
// utilities". Inserting or moving a row changes what the following ones mean.
TEST_F(UiSession, OnlyOperationsOfTheShownScreenAreCarriedOut) {
  Connected();
  struct Case {
    const char* what;
    const char* kind;
    const char* member;
    const char* type;
    const char* name;
    const char* shows;  // nullptr = nothing published
  } cases[] = {
      {"offered screen", "text_btnGroup_actionRow", "menuBtnSelected", "screen", "scrDiagnostics", "scrDiagnostics"},
      {"not offered here", "text_btnGroup_actionRow", "menuBtnSelected", "screen", "scrSettings", nullptr},
      {"function not offered", "text_btnGroup_actionRow", "actionBtnSelected", "function", "fnApplicationUpdate",
       nullptr},
      {"offered action", "text_btnGroup_actionRow", "actionBtnSelected", "screen", "scr001MainMenu", "scr001MainMenu"},
      {"dangling screen", "text_btnGroup_actionRow", "menuBtnSelected", "screen", "scrARCheck", "pupNotAvailable"},
      {"back from it", "popupModal", "actionBtnSelected", "previous", "", "scr001MainMenu"},
      {"unbound function", "text_btnGroup_actionRow", "menuBtnSelected", "function", "fnSingleCarTestPrep",
       "pupNotAvailable"},
      {"back again", "popupModal", "actionBtnSelected", "previous", "", "scr001MainMenu"},
      {"stub kind", "text_timer", "actionBtnSelected", "screen", "scrUtilitiesMenu", nullptr},
      {"unknown kind without header", "nothing", "actionBtnSelected", "screen", "scrUtilitiesMenu", nullptr},
      {"to utilities", "text_btnGroup_actionRow", "menuBtnSelected", "screen", "scrUtilitiesMenu", "scrUtilitiesMenu"},
      {"function without its link", "text_btnGroup_actionRow", "menuBtnSelected", "function", "fnWPT",
       "pupNotAvailable"},
      {"back to utilities", "popupModal", "actionBtnSelected", "previous", "", "scrUtilitiesMenu"},
      {"function with screen", "text_btnGroup_actionRow", "menuBtnSelected", "screen", "scrApplicationUpload",
       "scrApplicationUpload"},
      {"update", "softwareUpdate", "actionBtnSelected", "function", "fnApplicationUpdate", "scr001MainMenu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Press(c.kind, c.member, c.type, c.name);
    auto p = Take();
    // A refused press is silent. The pupNotAvailable popup is kept for operations that the shown
    // screen does offer but that lead nowhere.
    if (!c.shows) {
      EXPECT_TRUE(p.empty());
      continue;
    }
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(ScreenNameOf(p[0].payload), c.shows);
  }
  EXPECT_EQ(Param("commandseqnum"), std::to_string(seq));
}

// A press that leads nowhere on this unit is answered, and its Back returns to where it came from.
TEST_F(UiSession, PressWithoutFunctionOrScreenShowsNotAvailableAndBackReturns) {
  Connected();
  struct Case {
    const char* what;
    const char* from;  // screen pressed on (reached from the main menu), nullptr: the main menu
    const char* type;
    const char* name;
    const char* text;
  } cases[] = {
      {"missing screen", nullptr, "screen", "scrARCheck", "Apply / Release Check"},
      {"function without handler", "scrUtilitiesMenu", "function", "fnSetClock", "Set Clock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The second function is offered by the utilities menu, so that menu is opened first. The
    // Take() below discards its publication, leaving only the answer to the press under test.
    if (c.from) Press("text_btnGroup_actionRow", "menuBtnSelected", "screen", c.from);
    Take();
    Press("text_btnGroup_actionRow", "menuBtnSelected", c.type, c.name, c.text);
    auto p = Take();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(ScreenNameOf(p[0].payload), "pupNotAvailable");
    EXPECT_EQ(p[0].topic, base + "client/template/popupModal");
    EXPECT_NE(p[0].payload.find("Not available on this unit"), std::string::npos);
    // The popup quotes the button text sent with the press. Inside the JSON payload those quotes
    // are escaped, so the search looks for a backslash before each one, as in \"Set Clock\".
    EXPECT_NE(p[0].payload.find(std::string("\\\"") + c.text + "\\\" is not part of this unit"), std::string::npos)
        << p[0].payload;
    Press("popupModal", "actionBtnSelected", "previous", "", "Back");
    p = Take();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(ScreenNameOf(p[0].payload), c.from ? c.from : "scr001MainMenu");
    // Back only closed the popup, so one more step back is needed to leave the stack at the main
    // menu for a following row.
    if (c.from) Press("text_btnGroup_actionRow", "button", "previous", "");
  }
}

// The numbers jump from 99 to 5 and then repeat 5, yet each press is carried out: the sequence
// number is stored and echoed, not used to filter. The targets alternate so that each step shows a
// different screen from the one before.
TEST_F(UiSession, CommandsOutOfSequenceAreStillCarriedOut) {
  Connected();
  struct Step {
    int seq;
    const char* member;
    const char* target;
  } steps[] = {{99, "menuBtnSelected", "scrDiagnostics"},
               {5, "actionBtnSelected", "scr001MainMenu"},
               {5, "menuBtnSelected", "scrDiagnostics"}};
  for (const Step& st : steps) {
    SCOPED_TRACE(st.seq);
    Deliver("command/web-1", "{\"commandSeqNum\":" + std::to_string(st.seq) +
                           ",\"template\":{\"name\":\"text_btnGroup_actionRow\",\"" + st.member +
                           "\":{\"id\":\"0\",\"optype\":\"screen\",\"opname\":\"" + st.target + "\"}}}");
    Pass();
    auto p = Take();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(ScreenNameOf(p[0].payload), st.target);
    EXPECT_EQ(Param("commandseqnum"), std::to_string(st.seq));
    // The comma in the search text keeps 5 from also matching a number such as 50.
    EXPECT_NE(p[0].payload.find("\"commandSeqNum\": " + std::to_string(st.seq) + ","), std::string::npos);
  }
  // A message that does not parse is dropped.
  Deliver("command/web-1", R"({"template":{"name":"text_actionRow"}})");
  Pass();
  EXPECT_TRUE(Take().empty());
}

TEST_F(UiSession, HeaderPressWorksOnEveryKindAndFallsBackToTheShownHeader) {
  Connected();
  Press("text_btnGroup_actionRow", "menuBtnSelected", "screen", "scrDiagnostics");
  Take();
  // A header press without an operation: the header of the shown screen ("Back").
  Deliver("command/web-1", R"({"commandSeqNum":50,"button":{"id":"0","text":"Back"}})");
  Pass();
  auto p = Take();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(ScreenNameOf(p[0].payload), "scr001MainMenu");
  // The general timer screen's Quit runs the registered quit function although the kind
  // "text_timer" has no command handler of its own.
  static int quits = 0;
  // The lambda captures nothing, so it can reach the counter only because that has static storage.
  // The screen it returns is the one shown after Quit.
  UITIMER_RegisterQuitFunction(
      [](JSONControls*) -> const UIScreen* {
        ++quits;
        return UIScreen_Find("scrDiagnostics");
      },
      true);
  // The second and third text lines may be null, while the calls at the end of this test show that
  // a missing screen or title is refused with 0.
  ASSERT_EQ(MQTTUI_SendGenTimerScreen(UIScreen_Find("scrGenTimer"), &sSharedDynParmList, sizeof(DPARM), "Venting",
                                      "Quit", "00:05", "line 1", nullptr, nullptr),
            1);
  p = Take();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].topic, base + "client/template/text_timer");
  EXPECT_NE(p[0].payload.find("\"title\": \"Venting\""), std::string::npos);
  EXPECT_NE(p[0].payload.find("\"timeVal\": \"00:05\""), std::string::npos);
  // Quit sits in the header, so it is sent as "button" rather than as a menu or action selection.
  Press("text_timer", "button", "function", "fnGenTimerQuit", "Quit");
  p = Take();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(ScreenNameOf(p[0].payload), "scrDiagnostics");
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(MQTTUI_SendGenTimerScreen(nullptr, &sSharedDynParmList, 1, "t", "q", "0", "", "", ""), 0);
  EXPECT_EQ(
      MQTTUI_SendGenTimerScreen(UIScreen_Find("scrGenTimer"), &sSharedDynParmList, 1, nullptr, "q", "0", "", "", ""),
      0);
}

TEST_F(UiSession, SessionEndsFourHoursAfterTheControllingClientsLastMessage) {
  Connected();
  // A busy operator keeps the session: every message of the controlling client restarts it.
  for (int i = 0; i < 5; ++i) {
    // Five rounds of 3,599 s add up to almost five hours, more than the four-hour session. The
    // session can only survive if each press reloads the timer.
    Run(3600000 - 1000, 997);
    Press("text_btnGroup_actionRow", "menuBtnSelected", "screen", i % 2 ? "scr001MainMenu" : "scrDiagnostics");
    EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_CONNECTED);
  }
  // Another client's messages do not.
  Run(MQTTUI_SESSION_MS - 5000, 997);
  Deliver("init/web-2", R"({"id":"web-2"})");
  Pass();
  Take();
  // The wait before web-2's init ended 5 s short of the limit. These 5.5 s pass it by half a
  // second, so the session ends only if that init did not reload the timer.
  Run(5500);
  EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_TERMINATED);
  EXPECT_EQ(MQTTUI_ControllingClient(), "");
  EXPECT_EQ(Param("uid"), "");
  auto p = Take();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(ScreenNameOf(p[0].payload), "scrSessionTimeout");
}

// What the ended session left on the head is the first thing the next operator sees.
const UIScreen* LeftSomething() { return UIScreen_Record("pupSessionEnded"); }

// The hook's popup must outlive the session that caused it: it is not shown at the time-out but
// held until the next client connects.
TEST_F(UiSession, TheNextOperatorIsToldWhatTheTimedOutSessionLeftBehind) {
  // The hook is global. A destructor clears it even when a failing ASSERT returns early from the
  // test, so later tests do not inherit it.
  struct Unhook {
    ~Unhook() { MQTTUI_SetSessionEndHook(nullptr); }
  } unhook;
  MQTTUI_SetSessionEndHook(LeftSomething);
  Connected();
  Run(MQTTUI_SESSION_MS + 1000, 997);
  ASSERT_EQ(MQTTUI_GetState(), MQTTUI_ST_TERMINATED);
  Run(3000);
  ASSERT_EQ(MQTTUI_GetState(), MQTTUI_ST_LISTENING);
  // Discards the ended session's time-out screen, so that the names collected below belong to the
  // new operator only.
  Take();
  Deliver("init/web-2", R"({"id":"web-2"})");
  Pass();
  Deliver("connect/web-2", R"({"template":{"name":"userMode","connectReqId":"web-2"}})");
  Pass();
  ASSERT_EQ(MQTTUI_GetState(), MQTTUI_ST_CONNECTED);
  std::vector<std::string> names;
  for (const auto& m : Take())
    if (m.topic.rfind(base + "client/template/", 0) == 0) names.push_back(ScreenNameOf(m.payload));
  // The menu comes first and the popup on top of it. This order is what lets the popup's
  // "previous" land on the main menu.
  EXPECT_EQ(names, (std::vector<std::string>{"scr001MainMenu", "pupSessionEnded"}));
  // Its "Main Menu" goes back to the menu under it; a later connect starts plain.
  Press("popupModal", "actionBtnSelected", "previous", "", "Main Menu");
  EXPECT_EQ(ScreenNameOf(Take().at(0).payload), "scr001MainMenu");
}

// Goes through three ways a connection attempt can fail: no answer, refusal by the broker, and no
// client object at all. Each is followed by a run of 5.1 s, just past the 5 s retry delay.
TEST_F(UiSession, ConnectFailuresRetryEveryFiveSeconds) {
  MQTTUI_Start(&view);
  Pass();
  ASSERT_EQ(MQTTUI_GetState(), MQTTUI_ST_CONNECTING);
  // No answer within 30 s.
  Run(30100);
  EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_DISCONNECTED);
  EXPECT_EQ(Param("commandstatus"), "Disconnected");
  EXPECT_EQ(Client().disconnects, 1);
  Run(5100);
  ASSERT_EQ(clients.size(), 2u);  // a fresh client for the new attempt
  EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_CONNECTING);
  Client().events->OnConnect(5);  // refused by the broker
  Pass();
  EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_DISCONNECTED);
  // The client library cannot be instantiated: error state, retried from scratch.
  failNextCreate = 1;
  Run(5100);
  // The failed creation falls inside the run above, and the state read after it is Disconnected.
  // The following 5.1 s then cover another retry, which gets a client and reaches Connecting.
  EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_DISCONNECTED);
  Run(5100);
  EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_CONNECTING);
  Client().events->OnConnect(0);
  Pass();
  EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_LISTENING);
}

TEST_F(UiSession, LostConnectionIsNoticedInEveryStateAndSubscriptionsAreRenewed) {
  // Each turn ends listening on a fresh client, which is where the next turn's path begins, so
  // StartListening is needed only once.
  for (uint16_t target : {MQTTUI_ST_LISTENING, MQTTUI_ST_WAITFORCONNECT, MQTTUI_ST_CONNECTED}) {
    SCOPED_TRACE(target);
    if (clients.empty()) StartListening();
    // The comparison relies on the numeric order of the states: listening lies below waiting for
    // connect, and connected does not.
    if (target >= MQTTUI_ST_WAITFORCONNECT) {
      Deliver("init/web-1", R"({"id":"web-1"})");
      Pass();
    }
    if (target == MQTTUI_ST_CONNECTED) {
      Deliver("connect/web-1", R"({"template":{"name":"userMode","connectReqId":"web-1"}})");
      Pass();
    }
    ASSERT_EQ(MQTTUI_GetState(), target);
    Client().events->OnDisconnect(7);
    Pass();
    EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_DISCONNECTED);
    size_t before = clients.size();
    Run(5100);
    ASSERT_EQ(clients.size(), before + 1);
    Client().events->OnConnect(0);
    Pass();
    ASSERT_EQ(MQTTUI_GetState(), MQTTUI_ST_LISTENING);
    // The new client starts with its own subscription list, so seven entries mean that the full
    // set was sent again after the reconnect.
    EXPECT_EQ(Client().subscriptions.size(), 7u);
    // Control does not survive a lost connection; the client has to ask for it again.
    EXPECT_EQ(MQTTUI_ControllingClient(), "");
  }
}

// While listening, only an init moves the session on, so the command and the connect are dropped
// although their topics are known. The direct calls add what Deliver does not cover here: an empty
// payload, a null topic and a topic shorter than the base.
TEST_F(UiSession, MessagesOfTheWrongKindOrEmptyAreDropped) {
  StartListening();
  Deliver("command", R"({"commandSeqNum":1,"template":{"name":"text_actionRow"}})");
  Deliver("connect/web-1", R"({"template":{"name":"userMode","connectReqId":"web-1"}})");
  Deliver("elsewhere", "{}");
  Client().events->OnMessage((base + "init").c_str(), "", 0, 1);
  Client().events->OnMessage(nullptr, "x", 1, 1);
  Client().events->OnMessage("short", "{\"id\":\"a\"}", 10, 1);
  // Six messages were sent, so six passes are enough even if a pass handles just one.
  for (int i = 0; i < 6; ++i) Pass();
  EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_LISTENING);
  EXPECT_TRUE(Take().empty());
}

TEST_F(UiSession, MailboxQueuesPressesAndCountsOverflow) {
  Connected();
  uint64_t dropped = MQTTUI_MailboxDropped();
  // No pass runs between the deliveries, so they pile up. The mailbox takes 16, and the 17th is
  // dropped and counted.
  for (int i = 0; i < 17; ++i)
    Deliver("connect/web-1", R"({"template":{"name":"userMode","connectReqId":"web-1"}})");
  EXPECT_EQ(MQTTUI_MailboxDropped(), dropped + 1);
  for (int i = 0; i < 20; ++i) Pass();
  // Every accepted connect of the controller publishes one main menu, so 16 publications stand for
  // 16 handled messages. The 20 passes above leave some to spare.
  EXPECT_EQ(Take().size(), 16u);  // none lost but the overflow
}

TEST_F(UiSession, AFloodFromClientsNotInControlNeverCrowdsOutTheOperator) {
  Connected("web-1");
  uint64_t refused = MQTTUI_RefusedMessages();
  const std::string press = R"({"commandSeqNum":1,"template":{"name":"text_btnGroup_actionRow","menuBtnSelected":)"
                            R"({"id":"0","optype":"screen","opname":"scrDiagnostics"}}})";
  // Presses on others' topics and the shared one, and a stream of announcements: none of the
  // presses and only a few announcements reach the mailbox.
  for (int i = 0; i < 200; ++i) {
    Deliver("command/web-2", press);
    Deliver("command", press);
    Deliver("init/web-2", R"({"id":"web-2"})");
    Deliver("gone/web-2", "{}");
  }
  // The operator's press comes last, before any pass has emptied the mailbox, so it gets through
  // only if the flood left a place free.
  Deliver("command/web-1", press);
  EXPECT_GE(MQTTUI_RefusedMessages(), refused + 590);  // the watcher's wills are not counted
  for (int i = 0; i < 10; ++i) Pass();
  auto p = Take();
  ASSERT_FALSE(p.empty());
  // Messages are handled in the order they arrived, so the answer to the operator's press is the
  // last one published.
  EXPECT_EQ(p.back().topic, base + "client/template/text_btnGroup_actionRow");
  EXPECT_EQ(ScreenNameOf(p.back().payload), "scrDiagnostics");
  EXPECT_LE(p.size(), 1u + 4u);  // the press and the few announcements that found room
  EXPECT_EQ(MQTTUI_ControllingClient(), "web-1");
}

// Takes control from web-1 to web-2 step by step. A will on web-1's own topic only marks the
// controller as gone; its id stays in place until a client that was offered the connect screen
// confirms.
TEST_F(UiSession, ControlPassesOnlyWhenTheControllingClientIsGoneAndAnotherConfirms) {
  Connected("web-1");
  Press("text_btnGroup_actionRow", "menuBtnSelected", "screen", "scrDiagnostics");
  Take();
  // While web-1 is there, web-2 is a watcher whatever it sends.
  Deliver("init/web-2", R"({"id":"web-2"})");
  Pass();
  EXPECT_EQ(ScreenNameOf(Take().at(0).payload), "scrClientMonitorOnly");
  // Its last will on another's topic is not its own; on its own topic it is web-1's end.
  Deliver("gone/web-2", R"({"id":"web-1"})");
  Pass();
  EXPECT_FALSE(MQTTUI_ControllerGone());
  Deliver("gone/web-1", R"({"id":"web-1"})");
  Pass();
  EXPECT_TRUE(MQTTUI_ControllerGone());
  // A connect without first being offered the connect screen is still refused.
  Deliver("connect/web-3", R"({"template":{"name":"userMode","connectReqId":"web-3"}})");
  Pass();
  EXPECT_EQ(ScreenNameOf(Take().at(0).payload), "scrClientMonitorOnly");
  // web-2 asks, is offered, confirms: it is in control and keeps the shown screen's session.
  Deliver("init/web-2", R"({"id":"web-2"})");
  Pass();
  auto p = Take();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(ScreenNameOf(p[0].payload), "scrClientInit");
  // The offer belongs to web-2 alone, so a connect from web-3 must not use it up or take control.
  Deliver("connect/web-3", R"({"template":{"name":"userMode","connectReqId":"web-3"}})");
  Pass();
  EXPECT_EQ(MQTTUI_ControllingClient(), "web-1");
  Take();
  Deliver("connect/web-2", R"({"template":{"name":"userMode","connectReqId":"web-2"}})");
  Pass();
  EXPECT_EQ(MQTTUI_ControllingClient(), "web-2");
  EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_CONNECTED);
  EXPECT_FALSE(MQTTUI_ControllerGone());
  // The old controller's presses are now refused, the new one's carried out.
  Take();
  // Written out by hand on web-1's own topic, because the Press() further down speaks for web-2.
  Deliver("command/web-1", R"({"commandSeqNum":9,"template":{"name":"text_btnGroup_actionRow","menuBtnSelected":)"
                           R"({"id":"0","optype":"screen","opname":"scrDiagnostics"}}})");
  Pass();
  EXPECT_TRUE(Take().empty());
  Press("text_btnGroup_actionRow", "menuBtnSelected", "screen", "scrDiagnostics");
  auto shown = Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(ScreenNameOf(shown[0].payload), "scrDiagnostics");
}

TEST_F(UiSession, ATakeOverOfferLapsesAndTheControllerComingBackCancelsIt) {
  Connected("web-1");
  Deliver("gone/web-1", "{}");
  Deliver("init/web-2", R"({"id":"web-2"})");
  Pass();
  Pass();
  Take();
  // Runs 100 ms past the connect wait, so the offer made to web-2 has lapsed before it confirms.
  // web-1 then still holds the controlling id, though it is gone.
  Run(static_cast<int64_t>(MQTTUI_CONNECT_WAIT_MS) + 100, 997);
  Deliver("connect/web-2", R"({"template":{"name":"userMode","connectReqId":"web-2"}})");
  Pass();
  EXPECT_EQ(MQTTUI_ControllingClient(), "web-1");
  // web-1 reconnects on its own topic: back in control, no takeover possible any more.
  Deliver("connect/web-1", R"({"template":{"name":"userMode","connectReqId":"web-1"}})");
  Pass();
  EXPECT_FALSE(MQTTUI_ControllerGone());
  Deliver("init/web-2", R"({"id":"web-2"})");
  Pass();
  auto p = Take();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(ScreenNameOf(p.back().payload), "scrClientMonitorOnly");
}

// ---- UI timer tick through the loop ----

std::vector<uint16_t> gSince;
// Records the credited time of each call and returns a screen on the third call since gSince was
// last emptied. Clearing the vector therefore also restarts the count towards that screen.
const UIScreen* Proc(int, uint16_t since, uint64_t) {
  gSince.push_back(since);
  return gSince.size() == 3 ? UIScreen_Find("scrDiagnostics") : nullptr;
}

TEST_F(UiSession, UiTimersTickEvery21MsWith20MsCreditedInEveryState) {
  MQTTUI_Start(&view);  // stays in Connecting: no broker answer
  gSince.clear();
  ASSERT_EQ(UITIMER_Register("Proc", 100, Proc, 0), 0);
  Pass();  // the first pass credits 20 ms at once (timer never set)
  // 84 steps of 1 ms bring four ticks of 20 ms. With the 20 ms of the first pass that makes
  // exactly the procedure's 100 ms, hence a single call credited with 100.
  for (int i = 0; i < 4 * 21; ++i) {
    clock->AdvanceMs(1);
    Pass();
  }
  ASSERT_EQ(gSince.size(), 1u);
  EXPECT_EQ(gSince[0], 100);
  // A late tick is credited its lateness, and the next one comes that much sooner.
  UITIMER_Init();
  // Registered again with no pass after the reset, so the tick keeps its rhythm and there is no
  // start-up credit: the first 21 ms step below simply brings 20.
  ASSERT_EQ(UITIMER_Register("Every", 1, Proc, 0), 0);  // called on every tick: shows each credit
  gSince.clear();
  struct Step {
    int64_t advance;
    std::vector<uint16_t> credits;
  } steps[] = {
      {21, {20}}, {30, {29}},    // 9 ms late
      {11, {}},   {1, {20}},     // due 12 ms after the late tick
      {21, {20}}, {321, {320}},  // a 300 ms stall is credited once
      {1, {}},    {20, {20}},    // and the next period is a full one
  };
  // Each step moves the clock once and makes one pass. The 30 ms step is 9 ms late, so it credits
  // 20 + 9 = 29, and the next tick is due after 21 - 9 = 12 ms: nothing at 11, then 20 at 12. The
  // stall of 321 ms credits 320 at once, but its lateness does not shorten the next period.
  for (const Step& st : steps) {
    SCOPED_TRACE(st.advance);
    gSince.clear();
    clock->AdvanceMs(st.advance);
    Pass();
    EXPECT_EQ(gSince, st.credits);
  }
  UITIMER_Init();
  gSince.clear();
  ASSERT_EQ(UITIMER_Register("Proc", 100, Proc, 0), 0);
  // A procedure screen is published even with no client in control.
  Client().events->OnConnect(0);
  Run(300);
  // The third call is the one that returns a screen, so at least three are needed before looking
  // for it among the publications.
  ASSERT_GE(gSince.size(), 3u);
  bool seen = false;
  for (const auto& p : Take()) seen = seen || ScreenNameOf(p.payload) == "scrDiagnostics";
  EXPECT_TRUE(seen);
}

// ---- Waiting between passes ----

TEST_F(UiSession, IdleLoopWaitsForTheStateTimerAndTicksOnlyWithAProcedure) {
  MQTTUI_Start(&view);
  Pass();  // Connecting: the 30 s connect wait runs
  // The bound is the nearer of the idle wait and the state timer. Here 30 s are left, so the idle
  // wait decides; 40 ms before the time-out the timer does.
  EXPECT_EQ(MQTTUI_WaitBoundMs(), MQTTUI_IDLE_WAIT_MS);
  clock->AdvanceMs(MQTTUI_CONNECT_WAIT_MS - 40);
  EXPECT_EQ(MQTTUI_WaitBoundMs(), 40u);  // the connect time-out needs its own pass
  Client().events->OnConnect(0);
  Pass();
  ASSERT_EQ(MQTTUI_GetState(), MQTTUI_ST_LISTENING);
  EXPECT_EQ(MQTTUI_WaitBoundMs(), MQTTUI_IDLE_WAIT_MS);
  // Long idle: the tick stays off, so a procedure registered now gets the start-up credit
  // (20 ms on its first pass), then the 21 ms tick with its bound.
  Run(10000, 250);
  gSince.clear();
  ASSERT_EQ(UITIMER_Register("Every", 1, Proc, 0), 0);
  // Registering alone brings the bound to zero, so the loop makes the next pass at once and the
  // procedure gets its first tick without waiting.
  EXPECT_EQ(MQTTUI_WaitBoundMs(), 0u);
  Pass();
  EXPECT_EQ(gSince, (std::vector<uint16_t>{20}));
  EXPECT_EQ(MQTTUI_WaitBoundMs(), 21u);
  clock->AdvanceMs(21);
  Pass();
  EXPECT_EQ(gSince, (std::vector<uint16_t>{20, 20}));
  UITIMER_Init();
  Pass();
  EXPECT_EQ(MQTTUI_WaitBoundMs(), MQTTUI_IDLE_WAIT_MS);
}

// Stands in for a UI function that starts a procedure: it registers one while the press is being
// handled and returns the screen to show.
const UIScreen* RegisterOnPress(JSONControls*) {
  UITIMER_Register("Every", 1, Proc, 0);
  return UIScreen_Find("scrDiagnostics");
}

TEST_F(UiSession, ProcedureRegisteredByAUiFunctionTicksInTheSamePass) {
  // Bindings are global, so they are reset on every way out, including an early return from a
  // failing ASSERT.
  struct Unbind {
    ~Unbind() { UIFunction_ResetBindingsForTest(); }
  } unbind;
  UIFunctionBinding b[] = {{"fnSingleCarTestPrep", RegisterOnPress}};  // offered by the main menu
  ASSERT_EQ(UIFunction_Bind(b, 1), 1u);
  Connected();
  Run(5000, 250);
  gSince.clear();
  Press("text_btnGroup_actionRow", "menuBtnSelected", "function", "fnSingleCarTestPrep");
  // One credit of 20 shows that the tick ran after the press within the same pass, as a start-up
  // credit; the 5 s of idling before it are not credited.
  EXPECT_EQ(gSince, (std::vector<uint16_t>{20}));
}

// Never asks for a screen, so a procedure registered with it leaves the shown screen as it is.
const UIScreen* Running(int, uint16_t, uint64_t) { return nullptr; }

// Lets the session time out while a procedure is still registered. The next operator must land on
// the procedure's screen instead of the main menu.
TEST_F(UiSession, ConnectDuringARunningProcedureKeepsItsScreen) {
  Connected();
  Press("text_btnGroup_actionRow", "menuBtnSelected", "screen", "scrDiagnostics");
  ASSERT_GE(UITIMER_Register("Venting", 100, Running, 0), 0);
  Run(MQTTUI_SESSION_MS + 3000, 60000);
  ASSERT_EQ(MQTTUI_GetState(), MQTTUI_ST_LISTENING);
  Take();
  Deliver("init/web-2", R"({"id":"web-2"})");
  Pass();
  Deliver("connect/web-2", R"({"template":{"name":"userMode","connectReqId":"web-2"}})");
  Pass();
  ASSERT_EQ(MQTTUI_GetState(), MQTTUI_ST_CONNECTED);
  auto p = Take();
  // The first message is the connect offer, the second the kept screen. The depth of 2 shows that
  // the main menu still lies beneath it.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(ScreenNameOf(p[1].payload), "scrDiagnostics");
  EXPECT_EQ(UISCREEN_Depth(), 2);
}

TEST_F(UiSession, TakeOverDuringARunningProcedureKeepsItsScreen) {
  Connected("web-1");
  Press("text_btnGroup_actionRow", "menuBtnSelected", "screen", "scrDiagnostics");
  ASSERT_GE(UITIMER_Register("Venting", 100, Running, 0), 0);
  Deliver("gone/web-1", "{}");
  Deliver("init/web-2", R"({"id":"web-2"})");
  Pass();
  Pass();
  Take();
  Deliver("connect/web-2", R"({"template":{"name":"userMode","connectReqId":"web-2"}})");
  Pass();
  ASSERT_EQ(MQTTUI_ControllingClient(), "web-2");
  auto p = Take();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(ScreenNameOf(p.back().payload), "scrDiagnostics");
  // The kept screen is published again under the new controller's id, not merely left standing
  // with web-1's.
  EXPECT_NE(p.back().payload.find("\"clientId\": \"web-2\""), std::string::npos);
}

// The three messages go to different topics, and the middle one answers a client that is not in
// control, yet all draw on one counter.
TEST_F(UiSession, ClientSequenceNumbersRunAcrossAllMessages) {
  Connected();
  Press("text_btnGroup_actionRow", "menuBtnSelected", "screen", "scrDiagnostics");
  Deliver("init/web-2", R"({"id":"web-2"})");
  Pass();
  Press("text_btnGroup_actionRow", "actionBtnSelected", "screen", "scr001MainMenu");
  auto p = Take();
  ASSERT_EQ(p.size(), 3u);
  std::vector<double> seqs;
  for (const auto& m : p) {
    // The parsed tree has to be freed with cJSON_Delete, which the pointer does at the end of each
    // turn.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_Parse(m.payload.c_str()), cJSON_Delete);
    seqs.push_back(cJSON_GetObjectItem(doc.get(), "clientSeqNum")->valuedouble);
  }
  EXPECT_EQ(seqs[1], seqs[0] + 1);
  EXPECT_EQ(seqs[2], seqs[1] + 1);
}

TEST_F(UiSession, CredentialsComeFromAPrivateFile) {
  root.WriteFile("/opt/QMB/Config/MQTTUI_Broker.cred", "username=ctrl\npassword=s3cret\n");
  std::string path = root.Real("/opt/QMB/Config/MQTTUI_Broker.cred");
  ::chmod(path.c_str(), 0600);
  MQTTUI_Start(&view);
  Pass();
  EXPECT_EQ(Client().user, "ctrl");
  EXPECT_EQ(Client().password, "s3cret");
  // Ends the first run through the request flag and then clears it, so that the second start does
  // not meet the old request.
  view.wReqCmd.store(THREAD_REQ_TERMINATE);
  MQTTUI_Pass();
  view.wReqCmd.store(0);
  // Readable by others: refused, no client is made with it.
  ::chmod(path.c_str(), 0644);
  // Emptied first, so that an empty list at the end proves that no client was created.
  clients.clear();
  MQTTUI_Start(&view);
  Pass();
  EXPECT_EQ(MQTTUI_GetState(), MQTTUI_ST_ERROR);
  EXPECT_TRUE(clients.empty());
}

TEST_F(UiSession, InvalidConfigurationIsReplacedByDefaultsAndSaved) {
  MQTTUI_Start(&view);
  MQTTUICfg cfg = MQTTUI_ActiveConfig();
  EXPECT_STREQ(cfg.szHostName, "localhost");
  EXPECT_EQ(cfg.wPort, 1883);
  EXPECT_STREQ(cfg.szTopicBase, "/zanth/action/control/");
  uint8_t image[MQTTUI_CFG_SIZE];
  size_t got = 0;
  // Reads the stored block back instead of the active copy, which shows that the defaults were
  // written and not just used.
  ASSERT_EQ(ZANTHCFG_GetSubData(ZANTHCFG_BLK_MQTTUI, image, sizeof(image), &got), 0);
  MQTTUICfg saved;
  MQTTUI_DecodeConfig(image, saved);
  EXPECT_STREQ(saved.szHostName, "localhost");
  EXPECT_TRUE(root.Exists("/opt/QMB/Config/ZANTHCfg.dat"));
  Pass();
  EXPECT_EQ(Client().host, "localhost");
  EXPECT_EQ(Client().port, 1883);
  EXPECT_EQ(Client().keepAlive, 5);
}

TEST_F(UiSession, StoredSettingsAreUsedAndTheProtocolIsSetBeforeConnecting) {
  MQTTUICfg cfg;
  MQTTUI_DefaultConfig(cfg);
  std::strcpy(cfg.szHostName, "broker.local");
  cfg.wPort = 8883;
  cfg.wProtocol = 2;
  cfg.wKeepAlive = 2;  // refused by the library: would fail every connect
  std::strcpy(cfg.szTopicBase, "/plant/ui/");
  uint8_t image[MQTTUI_CFG_SIZE];
  MQTTUI_EncodeConfig(cfg, image);
  ASSERT_EQ(ZANTHCFG_UpdateSubData(ZANTHCFG_BLK_MQTTUI, image, sizeof(image), 0), 0);
  MQTTUI_Start(&view);
  Pass();
  EXPECT_EQ(Client().host, "broker.local");
  EXPECT_EQ(Client().port, 8883);
  // The fake notes the protocol at the moment of connecting, so this fails if it is set only
  // afterwards.
  EXPECT_EQ(Client().protocolAtConnect, 2);
  EXPECT_EQ(Client().keepAlive, 5);
  Client().events->OnConnect(0);
  Pass();
  EXPECT_EQ(Client().subscriptions.at(0), "/plant/ui/init");
  // Sent directly with its full topic, because this test replaces the topic base; 10 is the length
  // of the payload.
  Client().events->OnMessage("/plant/ui/init", "{\"id\":\"a\"}", 10, 1);
  Pass();
  EXPECT_EQ(Client().published.at(0).topic, "/plant/ui/client/init");
}

TEST(UiConfigBlock, ByteLayoutRoundTrips) {
  MQTTUICfg c;
  MQTTUI_DefaultConfig(c);
  std::strcpy(c.szHostName, "broker.local");
  c.wPort = 0x1234;
  c.wProtocol = 2;
  c.wKeepAlive = 5;
  c.wQOS = 1;
  c.bRetain = 1;
  uint8_t b[MQTTUI_CFG_SIZE];
  MQTTUI_EncodeConfig(c, b);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b)), "broker.local");
  // 0x1234 is stored low byte first: 0x34 at 128 and 0x12 at 129. The values are placed byte by
  // byte, so the topic can begin at the odd offset 137.
  EXPECT_EQ(b[128], 0x34);
  EXPECT_EQ(b[129], 0x12);
  EXPECT_EQ(b[130], 2);
  EXPECT_EQ(b[132], 5);
  EXPECT_EQ(b[134], 1);
  EXPECT_EQ(b[136], 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 137)), "/zanth/action/control/");
  EXPECT_EQ(b[201], 0);
  MQTTUICfg d;
  MQTTUI_DecodeConfig(b, d);
  EXPECT_STREQ(d.szHostName, "broker.local");
  EXPECT_EQ(d.wPort, 0x1234);
  EXPECT_EQ(d.bRetain, 1);
  // Unterminated fields in a damaged image are cut, not overrun.
  std::memset(b, 'a', sizeof(b));
  MQTTUI_DecodeConfig(b, d);
  // One byte of each field is kept for the terminator. The host has bytes 0 to 127, leaving 127
  // characters; the topic base starts at 137 and has its terminator at 201, leaving 64.
  EXPECT_EQ(std::strlen(d.szHostName), 127u);
  EXPECT_EQ(std::strlen(d.szTopicBase), 64u);
}

}  // namespace
}  // namespace uitest

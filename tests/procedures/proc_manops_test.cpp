// Manual operations and the diagnostics' valve screens in lock step: connection choice and soft
// connection, the nine valve patterns, the toggles, the valve control screens and the pulse.
#include <cmath>

#include "procedures/manops/manops.h"
#include "procedures/rig.h"
#include "ui/mqttui.h"

namespace proctest {
namespace {

using namespace pneusim;
constexpr uint64_t kMain = 0x3F7F, kAll = 0x3FFFFF;

class ProcManOps : public ProcRig {
 public:
  void TearDown() override {
    MQTTUI_Update_UID("");
    UISCREEN_InitStack();
    ProcRig::TearDown();
  }
  // A menu item of a button group or menu group, sent as the client sends it.
  const UIScreen* PressMenu(const std::string& opname, const std::string& text, const std::string& extra = "") {
    EXPECT_NE(rendered.find("\"" + opname + "\""), std::string::npos) << opname << " is not offered by " << shown;
    const std::string msg = "{\"commandSeqNum\":1,\"template\":{\"name\":\"" + shownKind +
                            "\",\"menuBtnSelected\":{\"id\":\"0\",\"text\":\"" + text +
                            "\",\"optype\":\"function\",\"opname\":\"" + opname + "\"}" + extra + "}}";
    JSONControls* parsed = JSONParse_ParseControls(msg.c_str(), 0);
    EXPECT_NE(parsed, nullptr) << msg;
    DPARM* dyn = nullptr;
    const UIScreen* s = UIFunction_Find(parsed, opname.c_str(), &dyn);
    Show(s, dyn);
    return s;
  }
  // The connection a soft connection leaves: 4P open, and CBP too when the cut-out is closed.
  void Connected(uint16_t chargeType, uint16_t softConn) {
    PROC_CloseValves(kAll);
    wChargeType = chargeType;
    wSoftConnType = softConn;
    uint64_t open = chargeType == 1 ? Bit(V4P) : 0;
    if (softConn == 2) open |= Bit(CBP);
    if (open) PROC_OpenValves(open);
    SCT4P_ResetTest(0, 0);
    ShowByName("scr128");
  }
  // Rising edges of a valve over a span of passes.
  int Pulses(int valve, int64_t ms) {
    int edges = 0;
    bool was = Valves() & Bit(valve);
    for (int64_t t = 0; t < ms; t += 20) {
      Pass();
      const bool now = Valves() & Bit(valve);
      if (now && !was) ++edges;
      was = now;
    }
    return edges;
  }
  std::string PulseForm(const std::string& valve, const std::string& pulse, const std::string& rest,
                        const std::string& repeat) {
    return Forms({{0, valve}, {1, pulse}, {2, rest}, {3, repeat}});
  }
};

// ---- The nine operations against the three connections ----

TEST_F(ProcManOps, EveryOperationSetsItsValvePatternForEachConnection) {
  const uint64_t E3b = Bit(E3), E2b = Bit(E2), E8b = Bit(E8), E7b = Bit(E7);
  struct Case {
    const char* fn;
    uint64_t open, closed, eoc;  // valves open after the press, beyond the connection's own
  } cases[] = {
      {"fnMO4PCharge4PEOC", Bit(P1), Bit(P1), Bit(V4P) | Bit(P1)},  // EOC too closes the main set first
      {"fnMO4PSlowCharge", Bit(P2), 0, Bit(P2)},
      {"fnMO4PSystemLap", 0, 0, 0},
      {"fnMO4PSlowReduction", E3b, E8b, E3b},
      {"fnMO4PShortStability", E7b, E3b | E2b | E8b, E7b},
      {"fnMO4PLongStability", E3b | E2b | E7b, 0, E3b | E2b | E7b},
      {"fnMO4PEmergency", Bit(E5), E3b | E2b | E8b | E7b, Bit(E5)},
      {"fnMO4PReadFlow", Bit(F), Bit(F), Bit(F)},
  };
  struct Conn {
    const char* name;
    uint16_t type, soft;
    uint64_t own;
  } conns[] = {{"cut-out open", 1, 1, Bit(V4P)}, {"cut-out closed", 1, 2, Bit(V4P) | Bit(CBP)}, {"EOC", 2, 0, 0}};
  for (const Conn& c : conns) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + k.fn);
      Connected(c.type, c.soft);
      // Whatever the last operation left open (a lap must close it).
      PROC_OpenValves(Bit(B1) | Bit(E2) | Bit(P2));
      Press(k.fn, "", "x");
      EXPECT_EQ(shown, "scr128");
      const uint64_t want = c.soft == 2 ? k.closed : c.type == 2 ? k.eoc : k.open;
      uint64_t own = c.own;
      if (c.type == 2 && std::string(k.fn) == "fnMO4PCharge4PEOC") own &= ~Bit(CBP);
      if (std::string(k.fn) == "fnMO4PSystemLap") {
        EXPECT_EQ(Valves(), own) << std::hex << Valves();
      } else if (std::string(k.fn) == "fnMO4PLongStability" && c.soft == 2) {
        EXPECT_EQ(Valves(), own | Bit(B1) | Bit(E2) | Bit(P2)) << "nothing to do: no valve moves";
      } else {
        EXPECT_EQ(Valves(), own | want) << std::hex << Valves();
      }
      SCT4P_ResetTest(kAll, 0);
      wSlowChargeCount = wMaintBPPressCount = 0;
    }
  }
}

TEST_F(ProcManOps, FourPressureChargeOpensB1AndB2AfterFourSecondsAndSlowChargePulsesWhenClosed) {
  Connected(1, 1);
  EXPECT_EQ(Press("fnMO4PCharge4PEOC"), nullptr);
  EXPECT_EQ(Valves(), Bit(V4P) | Bit(P1));
  Run(3900);
  EXPECT_EQ(Valves(), Bit(V4P) | Bit(P1));
  Run(200);
  EXPECT_EQ(Valves(), Bit(V4P) | Bit(P1) | Bit(B1) | Bit(B2));
  EXPECT_EQ(shown, "scr128");
  EXPECT_EQ(UITIMER_ActiveCount(), 0);

  // Closed cut-out: slow charge is a toggle that pulses P2 through the engine.
  Connected(1, 2);
  Press("fnMO4PSlowCharge");
  EXPECT_EQ(wSlowChargeCount, 1);
  EXPECT_EQ(ENGINE_LoadedTask(), &sTask_Rate2);
  EXPECT_GE(Pulses(P2, 3000), 3);
  Press("fnMO4PSlowCharge");
  EXPECT_EQ(wSlowChargeCount, 0);
  EXPECT_TRUE(EngineIdle());
  Run(500);
  EXPECT_EQ(Valves() & Bit(P2), 0u);
}

// ---- Connection choice and soft connection ----

TEST_F(ProcManOps, ConnectionChoiceAndSoftConnection) {
  ShowByName("scr001MainMenu");
  Press("scr126", "", "Manual Operations", "screen");
  ASSERT_EQ(shown, "scr126");
  // The header "Exit" leads back to the main menu.
  EXPECT_NE(rendered.find("\"opname\": \"scr001MainMenu\""), std::string::npos);

  // EOC: straight to the menu, main set closed, no soft connection.
  PROC_OpenValves(Bit(E3) | Bit(CBP));
  PressMenu("fnMO4PEOCCnfm", "EOC");
  EXPECT_EQ(shown, "scr128");
  EXPECT_NE(rendered.find("charge (EOC)"), std::string::npos);
  EXPECT_EQ(Valves(), Bit(CBP));
  EXPECT_EQ(wChargeType, 2);
  EXPECT_EQ(UITIMER_ActiveCount(), 0);

  struct Case {
    const char* answer;
    uint64_t during, after;
  } cases[] = {{"Open", Bit(B1) | Bit(B2) | Bit(P1), Bit(V4P)},
               {"Closed", Bit(B1) | Bit(B2) | Bit(P1) | Bit(CBP), Bit(V4P) | Bit(CBP)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    SCT4P_ResetTest(kAll, 0);
    ShowByName("scr126");
    PressMenu("fnMO4PEOCCnfm", "4 Pressure");
    ASSERT_EQ(shown, "scr127");
    // No answer: the question again, no valve opened.
    Press("fnMO4PSoftConnectionCnfm", "", "Continue");
    EXPECT_EQ(shown, "scr127");
    EXPECT_EQ(Valves(), 0u);
    Press("fnMO4PSoftConnectionCnfm", Radio(c.answer), "Continue");
    EXPECT_EQ(Valves(), c.during);
    Run(200);
    EXPECT_EQ(shown, "scr141");
    EXPECT_EQ(Param("TimerString").empty(), false);
    ASSERT_TRUE(RunUntilScreen("scr128", 10500));
    EXPECT_NE(rendered.find("charge (4P)"), std::string::npos);
    EXPECT_EQ(Valves(), c.during & ~(Bit(B1) | Bit(B2) | Bit(P1)));
    Run(1100);
    EXPECT_EQ(Valves(), c.after);
    EXPECT_EQ(UITIMER_ActiveCount(), 0);
    EXPECT_EQ(Param("StepDetail"), "Soft Connection 1.");
  }
}

TEST_F(ProcManOps, QuitOfTheConnectionTimerEndsManualOperations) {
  ShowByName("scr127");
  Press("fnMO4PSoftConnectionCnfm", Radio("Open"), "Continue");
  Run(1000);
  ASSERT_EQ(shown, "scr141");
  PressHeader("fnMO4PManOpQuit");
  EXPECT_EQ(shown, "scrSCTStubPopup");
  EXPECT_EQ(Dyn(0), "MO 4P Soft Connection Test Quit");
  EXPECT_EQ(Valves(), 0u);
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
  EXPECT_EQ(wChargeType, 0);
  EXPECT_EQ(wSoftConnType, 0);
}

TEST_F(ProcManOps, QuitReturnsToTheSingleCarTestStepThatOpenedTheMenu) {
  struct Case {
    uint8_t* flag;
    const char* back;
  } cases[] = {{&cCycSlackAdjFlag, "scr021"}, {&cVentForRepFlag, "scr023"}, {nullptr, "scrSCTStubPopup"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.back);
    Connected(1, 1);
    if (c.flag) *c.flag = 1;
    PROC_OpenValves(Bit(P1) | Bit(E7));
    PressHeader("fnMO4PManOpQuit");
    EXPECT_EQ(shown, c.back);
    EXPECT_EQ(Valves(), 0u);
    EXPECT_EQ(cCycSlackAdjFlag | cVentForRepFlag, 0);
  }
}

// ---- Maintain BP Pressure ----

TEST_F(ProcManOps, MaintainBPHoldsItsTargetAgainstALeakAndLeavesNoValveOpenWhenStopped) {
  // The hold reaches the pipe through CBP: an end-of-car hose on a leaking train line.
  model.setup().connection = Connection::Hose;
  model.chargeAll(70.0);
  model.faults().leakCim[static_cast<size_t>(Vol::TRAIN)] = 300;
  Connected(2, 0);
  Run(500);
  Press("fnMO4PMaintBPPress", "", "Maintain BP Pressure");
  EXPECT_EQ(wMaintBPPressCount, 1);
  EXPECT_EQ(Valves() & kMain, 0u);
  Run(1000);
  const int target = ENGINE_GetUserTargetPSI();
  EXPECT_NEAR(target, 7000, 150);
  EXPECT_NE(ENGINE_LoadedTaskList(), nullptr);
  Run(20000);  // settles
  // The pipe itself, as a master gauge on the head would read it.
  double worst = 0;
  for (int i = 0; i < 40 * 50; ++i) {
    Pass();
    worst = std::max(worst, std::fabs(model.psig(Vol::BPH) - target / 100.0));
  }
  EXPECT_LE(worst, 0.10) << "BP strayed " << worst << " psi from " << target / 100.0;
  EXPECT_EQ(shown, "scr128");

  Press("fnMO4PMaintBPPress", "", "Maintain BP Pressure");
  EXPECT_EQ(wMaintBPPressCount, 0);
  EXPECT_TRUE(EngineIdle());
  EXPECT_EQ(ENGINE_LoadedTaskList(), nullptr);
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
  Run(2000);
  const double train = model.psig(Vol::TRAIN);
  Run(20000);
  // Nothing is left open to charge or vent the pipe: the leak alone lowers it now.
  EXPECT_EQ(Valves(), 0u);
  EXPECT_LT(model.psig(Vol::TRAIN), train - 0.2);
}

TEST_F(ProcManOps, MaintainBPQuitClosesEverythingAndShowsTheStub) {
  model.chargeAll(70.0);
  Connected(1, 1);
  Press("fnMO4PMaintBPPress", "", "Maintain BP Pressure");
  Run(1500);
  cCycSlackAdjFlag = 1;
  ShowByName("scrGenTimer");
  EXPECT_EQ(UITIMER_DoQuit(nullptr), UIScreen_Record("scrSCTStubPopup"));
  EXPECT_EQ(Dyn(0), "MO Maintain BP Pressure Quit");
  EXPECT_EQ(cCycSlackAdjFlag, 0);
  EXPECT_TRUE(EngineIdle());
  Run(200);
  EXPECT_EQ(Valves(), 0u);
}

// ---- Valve control screens ----

TEST_F(ProcManOps, ValveControlScreensOpenCloseAndToggleTheSelection) {
  ShowByName("scrManChgValveCtrl");
  UISCREEN_PushScreen("scrManChgValveCtrl");
  Press("fnManOpenSelectedValve", Boxes({{"B1", true}, {"P1", true}, {"B3", false}}), "Open Selected");
  EXPECT_EQ(Valves(), Bit(B1) | Bit(P1));
  EXPECT_EQ(shown, "scrManChgValveCtrl");
  Press("fnManCloseSelectedValve", Boxes({{"P1", true}}), "Close Selected");
  EXPECT_EQ(Valves(), Bit(B1));
  // B1 open, B1 and B2 selected: B1 closes, B2 opens.
  Press("fnManToggleSelected", Boxes({{"B1", true}, {"B2", true}}), "Toggle Selected");
  EXPECT_EQ(Valves(), Bit(B2));
  PROC_OpenValves(Bit(SP2) | Bit(DC) | Bit(E5));
  Press("fnManCloseAllValves", "", "Close All");
  EXPECT_EQ(Valves(), 0u);
  // No valve bears "sp1"; with an empty stack the vent valve screen shows.
  UISCREEN_InitStack();
  Press("fnManOpenSelectedValve", Boxes({{"sp1", true}}), "Open Selected");
  EXPECT_EQ(Valves(), 0u);
  EXPECT_EQ(shown, "scrManVentValveCtrl");
}

// ---- Manual valve pulse ----

TEST_F(ProcManOps, PulseEntriesAreRangeCheckedBeforeTheyAreNarrowed) {
  struct Case {
    const char* what;
    std::string form;
    int valve;  // -1: nothing pulses
  } cases[] = {
      {"9 ms", PulseForm("3", "9", "1000", "0"), -1},
      {"10 ms", PulseForm("3", "10", "1000", "0"), 3},
      {"950 ms on sp2", PulseForm("21", "950", "1000", "0"), 21},
      {"951 ms", PulseForm("3", "951", "1000", "0"), -1},
      {"valve 22", PulseForm("22", "400", "1000", "0"), -1},
      {"65557 is not valve 21", PulseForm("65557", "400", "1000", "0"), -1},
      {"pulse 65946 is not 410", PulseForm("3", "65946", "1000", "0"), -1},
      {"negative", PulseForm("3", "-5", "1000", "0"), -1},
      {"trailing text", PulseForm("3", "400ms", "1000", "0"), -1},
      {"huge number",
       ",\"formValues\":[{\"id\":0,\"type\":\"select\",\"label\":\"v\",\"value\":1e300},"
       "{\"id\":1,\"type\":\"input\",\"label\":\"p\",\"value\":400},{\"id\":2,\"type\":\"input\",\"label\":\"r\","
       "\"value\":1000},{\"id\":3,\"type\":\"select\",\"label\":\"m\",\"value\":0}]",
       -1},
      {"numbers, integer part",
       ",\"formValues\":[{\"id\":0,\"type\":\"select\",\"label\":\"v\",\"value\":5.9},"
       "{\"id\":1,\"type\":\"input\",\"label\":\"p\",\"value\":400.7},{\"id\":2,\"type\":\"input\",\"label\":\"r\","
       "\"value\":1000},{\"id\":3,\"type\":\"select\",\"label\":\"m\",\"value\":0}]",
       5},
      {"rest out of range", PulseForm("3", "400", "70000", "0"), -1},
      {"fewer than four entries", Forms({{0, "3"}, {1, "400"}}), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PROC_CloseValves(kAll);
    Run(1000);
    ShowByName("scrManPulse");
    EXPECT_EQ(Press("fnManPulseStart", c.form, "Pulse"), nullptr);
    EXPECT_EQ(Valves(), c.valve < 0 ? 0u : Bit(c.valve)) << std::hex << Valves();
    EXPECT_FALSE(MO_PulseRepeating());
  }
}

TEST_F(ProcManOps, RepeatingPulseCyclesUntilStopOrQuitAndWidthPlusRestDoesNotWrap) {
  ShowByName("scrManPulse");
  Press("fnManPulseStart", PulseForm("2", "100", "400", "1"), "Pulse");
  EXPECT_TRUE(MO_PulseRepeating());
  const int n = Pulses(B1, 5000);
  EXPECT_GE(n, 9);
  EXPECT_LE(n, 11);
  Press("fnManPulseStop", "", "Stop");
  EXPECT_FALSE(MO_PulseRepeating());
  EXPECT_EQ(Pulses(B1, 2000), 0);

  // "Pulse Once" while repeating gives one pulse and ends the repeat.
  Press("fnManPulseStart", PulseForm("2", "100", "400", "1"), "Pulse");
  ASSERT_TRUE(MO_PulseRepeating());
  Run(1000);
  Press("fnManPulseStart", PulseForm("5", "100", "400", "0"), "Pulse");
  EXPECT_FALSE(MO_PulseRepeating());
  EXPECT_EQ(Pulses(B1, 2000), 0);

  // 950 + 65535 ms: the next pulse a minute later, not after a wrapped 949 ms.
  Press("fnManPulseStart", PulseForm("2", "950", "65535", "1"), "Pulse");
  EXPECT_EQ(Pulses(B1, 60000), 0);
  EXPECT_EQ(Pulses(B1, 8000), 1);

  // Quit stops it and goes back to the screen before.
  UISCREEN_PushScreen("scrDiagnostics");
  UISCREEN_PushScreen("scrManPulse");
  PressHeader("fnManPulseQuit");
  EXPECT_EQ(shown, "scrDiagnostics");
  EXPECT_FALSE(MO_PulseRepeating());
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
  // With no screen to go back to: the main menu.
  UISCREEN_InitStack();
  ShowByName("scrManPulse");
  PressHeader("fnManPulseQuit");
  EXPECT_EQ(shown, "scr001MainMenu");
}

// A valve never cycles unattended: the pulse stops when the operator is no longer on its screen.
TEST_F(ProcManOps, RepeatingPulseStopsWhenItsScreenOrItsClientIsGone) {
  struct Case {
    const char* what;
    std::function<void()> leave;
  } cases[] = {
      {"another screen shown", [] { UISCREEN_PushScreen("scr001MainMenu"); }},
      {"another client in control", [] { MQTTUI_Update_UID("someone-else"); }},
      {"the session ended", [] { MQTTUI_Update_UID(""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MQTTUI_Update_UID("operator-1");
    UISCREEN_InitStack();
    UISCREEN_PushScreen("scrManPulse");
    ShowByName("scrManPulse");
    Press("fnManPulseStart", PulseForm("13", "100", "200", "1"), "Pulse");
    ASSERT_GE(Pulses(E7, 1500), 4);
    c.leave();
    Run(100);
    EXPECT_FALSE(MO_PulseRepeating());
    EXPECT_EQ(Pulses(E7, 3000), 0);
    EXPECT_EQ(Valves(), 0u);
  }
}

}  // namespace
}  // namespace proctest

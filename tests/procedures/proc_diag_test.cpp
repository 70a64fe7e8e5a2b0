// Diagnostics tools: the control-sequence frame, the flow table and pulse averaging, and the
// maintained-flow monitor, P2 impact test and engine test on the simulated head.
#include <algorithm>
#include <cstring>

#include "procedures/diag/ctrlseq.h"
#include "procedures/diag/diag.h"
#include "procedures/rig.h"

namespace proctest {
namespace {

namespace pv = pneusim;
using pneusim::Bit;

// ---- Flow table ----

TEST(PFlowCalc, WidthToFlowThroughTheTable) {
  // Worked rows: 20 ms gives 20 * 50 / 47 = 21. 60 ms lies 13/25 of the way from 47 to 72 ms, so
  // 50 + 26 = 76. 1000 ms gives 1000 * 550 / 800 = 687.5, cut to 687.
  const struct {
    uint16_t ms, flow;
  } cases[] = {
      {0, 0},     {47, 50},    {20, 21},    // below the first row: scaled from it
      {72, 100},  {100, 158},  {60, 76},    // between rows: interpolated, truncated
      {800, 550}, {1000, 687}, {799, 549},  // beyond the last row: scaled from it
      {650, 500}, {700, 516},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(PFLOW_CalcFlow(c.ms), c.flow);
  }
}

// ---- Averaging ----

struct AvgCase {
  const char* what;
  std::vector<uint16_t> pulses;  // oldest first
  // In milliseconds, with 2000 counted for each sample: 4000 takes the two newest pulses, 400 and
  // 500, for an average of 450, while 1999 takes none.
  uint16_t window;
  uint16_t avg;
  // True where the three newest pulses differ so much from the average that their own level
  // replaces it.
  bool rapid;
};

TEST(PFlowAverage, WindowRingRapidChangeBothWays) {
  std::vector<uint16_t> twelve200(12, 200), twelve600(12, 600);
  // Over 15 entries the plain averages would be 240 for up and 520 for down. The three newest
  // agree on 400 and 200, and these must win whether the change is a rise or a fall.
  std::vector<uint16_t> up = twelve200, down = twelve600;
  up.insert(up.end(), {400, 400, 400});
  down.insert(down.end(), {200, 200, 200});
  // The old 1000s lie just outside the 15 samples, so taking one too many would show at once: 16
  // samples would average 156 instead of 100.
  std::vector<uint16_t> capped(5, 1000);
  capped.insert(capped.end(), 15, 100);
  std::vector<uint16_t> wrapped;
  // 40 pulses overrun the 32 slots by 8, so the 15 newest are seven of 400 and eight of 300: 5200
  // / 15 = 346 after truncation.
  for (int i = 0; i < 40; ++i) wrapped.push_back(static_cast<uint16_t>(i < 32 ? 400 : 300));
  const AvgCase cases[] = {
      {"empty", {}, 30000, 0, false},
      {"window below one sample", {300, 300}, 1999, 0, false},
      {"two entries, no three-pulse test", {300, 100}, 30000, 200, false},
      {"no change: 300 300 300 410", {300, 300, 300, 410}, 30000, 327, false},
      // The three newest 7 below the average: no change (an unsigned difference would wrap).
      {"new level just below", {348, 320, 320, 320}, 30000, 327, false},
      {"rapid change up", up, 30000, 400, true},
      {"rapid change down", down, 30000, 200, true},
      {"at most 15 samples for 30 s", capped, 30000, 100, false},
      {"small window", {100, 200, 300, 400, 500}, 4000, 450, false},
      {"ring wrapped: 15 newest of 40", wrapped, 30000, 346, false},
  };
  for (const AvgCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The history is shared by all cases, and a rapid change even rewrites its entries, so each
    // case starts from an empty ring.
    PFLOW_ClearPulseHistory();
    for (uint16_t p : c.pulses) PFLOW_AddPulseTimeMSToHistory(p);
    // The count stops at the ring's 32 slots while the write index wraps: 40 pulses give count 32
    // and index 8.
    EXPECT_EQ(PFLOW_HistoryCount(), std::min<size_t>(c.pulses.size(), 32));
    EXPECT_EQ(PFLOW_HistoryIdx(), c.pulses.size() % 32);
    // Read before averaging, because averaging can write to the ring. Without a rapid change this
    // slot must come out as it was.
    const uint16_t before = c.pulses.empty() ? 0 : PFLOW_HistoryEntry(0);
    EXPECT_EQ(PFLOW_AveragePulseTimeMSFromHistory(c.window), c.avg);
    const std::string text = PFLOW_DebugText();
    if (c.pulses.empty() || c.window < 2000) {
      EXPECT_EQ(text, "0 samples - average = 0");
    } else if (c.rapid) {
      // rfind with position 0 matches at the start of the text only, which makes this a prefix
      // test; the rest of the line is left open.
      EXPECT_EQ(text.rfind("[15] - rapid change, avg update to " + std::to_string(c.avg), 0), 0u) << text;
      // The old level is forgotten at once.
      for (int i = 0; i < 15; ++i) EXPECT_EQ(PFLOW_HistoryEntry(i), c.avg);
    } else {
      EXPECT_EQ(text.find("rapid"), std::string::npos) << text;
      EXPECT_EQ(PFLOW_HistoryEntry(0), before);
    }
  }
  // The text names the oldest slot used and the next slot, lists the widths and the total.
  PFLOW_ClearPulseHistory();
  for (uint16_t p : wrapped) PFLOW_AddPulseTimeMSToHistory(p);
  PFLOW_AveragePulseTimeMSFromHistory(30000);
  // The next slot is 40 % 32 = 8, and the oldest of the 15 samples lies 15 slots behind it, at 8 -
  // 15 + 32 = 25. The widths therefore run across the ring's end.
  EXPECT_EQ(std::string(PFLOW_DebugText()),
            "[25-8]: 400 400 400 400 400 400 400 300 300 300 300 300 300 300 300, total  5200");
}

// ---- Control-sequence frame ----

struct Calls {
  int step = 0, success = 0, fail = 0, quit = 0;
  uint64_t lastArg = 0;
  // What the callback saw of the frame when it ran.
  bool runningInCallback = true;
  // The starting values here and in the next field are ones the endings test refuses, so a
  // callback that never ran cannot pass for a finished teardown.
  int timersInCallback = -1;
  uint16_t listInCallback = 0xFFFF;
  uint64_t dwParamInCallback = 0;
};
// The callbacks are plain functions that receive numbers only, so what they saw has to go through
// a global. SetUp() and each case of the endings test reset it.
Calls gCalls;

const UIScreen* StepFn(int, uint16_t, uint64_t) {
  ++gCalls.step;
  return nullptr;
}
// Takes its snapshot from inside a callback, because the order of teardown and callback can no
// longer be told apart once the ending has returned.
void SeeFrame(uint64_t arg) {
  gCalls.lastArg = arg;
  gCalls.runningInCallback = CTRLSeq_Running();
  gCalls.timersInCallback = UITIMER_ActiveCount();
  gCalls.listInCallback = ENGINE_TaskListState();
  gCalls.dwParamInCallback = CTRLSeq_DWParam(2);
}
// The three ending callbacks return three different screens, so the name of the returned screen
// also tells which of them ran.
const UIScreen* SuccessFn(uint64_t a, uint64_t) {
  ++gCalls.success;
  SeeFrame(a);
  return UIScreen_Record("scrDiagnostics");
}
const UIScreen* FailFn(uint64_t a, uint64_t) {
  ++gCalls.fail;
  SeeFrame(a);
  return UIScreen_Record("scrManPulse");
}
const UIScreen* QuitFn(uint64_t a, uint64_t) {
  ++gCalls.quit;
  SeeFrame(a);
  return UIScreen_Record("scr001MainMenu");
}
const UIScreen* OtherQuit(JSONControls*) { return UIScreen_Record("scrUtilitiesMenu"); }
const UIScreen* OtherProc(int, uint16_t, uint64_t) { return nullptr; }

class CtrlSeqFrame : public ProcRig {
 public:
  void SetUp() override {
    ProcRig::SetUp();
    gCalls = Calls{};
  }
  // The least that a start accepts: a step and a quit function. Tests add the success and fail
  // functions where they matter; 77 is the argument a callback gets when the ending is given 0.
  static CTRLSEQ_DEF Def() {
    CTRLSEQ_DEF d;
    d.pfnStep = StepFn;
    d.pfnQuit = QuitFn;
    d.dwCallbackArg = 77;
    return d;
  }
  static std::string SlotName(int slot) {
    char n[17] = {};
    UITIMER_FunctionInfo(slot, n, sizeof n, nullptr, nullptr, nullptr);
    return n;
  }
};

TEST_F(CtrlSeqFrame, ClocksCountDownAndUpAndReportNewSeconds) {
  CTRLSEQ_DEF d = Def();
  ASSERT_EQ(CTRLSeq_StartByStruct(100, 0, &d), 1);
  CTRLSeq_SetTimerMode(0, CTRLSEQ_TIMER_DOWN);
  CTRLSeq_SetTimerMS(0, 10000);
  CTRLSeq_SetTimerMode(1, CTRLSEQ_TIMER_UP);
  // Set 50 ms short of the limit so that one 100 ms tick would overshoot it and has to be held at
  // the limit.
  CTRLSeq_SetTimerMS(1, CTRLSEQ_COUNT_UP_LIMIT_MS - 50);
  // No mode is set for this clock, which therefore runs down. Starting from 0, a tick that
  // subtracted without a check would wrap the unsigned value.
  CTRLSeq_SetTimerSec(2, 0);
  EXPECT_FALSE(CTRLSeq_TimerNewSec(0));
  // Calls the timer procedure directly with 100 ms elapsed, so exactly one tick has happened when
  // the clocks are read.
  CTRLSeq_TimerProc(CTRLSeq_TimerSlot(), 100, 0);
  EXPECT_EQ(gCalls.step, 1);
  EXPECT_EQ(CTRLSeq_TimerValMS(0), 9900u);
  EXPECT_EQ(CTRLSeq_TimerValMS(1), CTRLSEQ_COUNT_UP_LIMIT_MS);  // stops at two hours
  EXPECT_EQ(CTRLSeq_TimerValMS(2), 0u);                         // a count-down stops at 0
  EXPECT_TRUE(CTRLSeq_TimerNewSec(0));
  EXPECT_TRUE(CTRLSeq_TimerNewSec(0));  // until the seconds are handed out
  // Reading the seconds hands them out and clears the new-second flag: 9900 ms gives 9, and the
  // next query is false although no time has passed.
  EXPECT_EQ(CTRLSeq_TimerValSec(0), 9);
  EXPECT_FALSE(CTRLSeq_TimerNewSec(0));
  // The UI timer table drives the same tick at the sequence's period.
  Run(200);
  // One direct tick and two from the timer table make three steps, and clock 0 goes from 9900 to
  // 9700 ms.
  EXPECT_EQ(gCalls.step, 3);
  EXPECT_EQ(CTRLSeq_TimerValMS(0), 9700u);
  CTRLSeq_Reset();
}

TEST_F(CtrlSeqFrame, IndicesOutOfRangeReadZeroAndAreIgnored) {
  int x = 0, y = 0;
  CTRLSeq_SetVPParam(1, &x);
  CTRLSeq_SetVPParam(2, &y);
  // Neither this index nor 2 exists. Both writes carry y, so a store that strayed into slot 1
  // would replace the x expected there.
  CTRLSeq_SetVPParam(-1, &y);
  EXPECT_EQ(CTRLSeq_VPParam(1), &x);
  EXPECT_EQ(CTRLSeq_VPParam(2), nullptr);
  CTRLSeq_SetWParam(4, 9);
  CTRLSeq_SetDWParam(4, 9);
  CTRLSeq_SetTimerMS(4, 9000);
  EXPECT_EQ(CTRLSeq_WParam(4), 0);
  EXPECT_EQ(CTRLSeq_DWParam(-1), 0u);
  EXPECT_EQ(CTRLSeq_TimerValMS(4), 0u);
  EXPECT_EQ(CTRLSeq_TimerValSec(4), 0);
  EXPECT_FALSE(CTRLSeq_TimerNewSec(4));
  EXPECT_STREQ(CTRLSeq_TitleSectionText(), "<no title text provided>");
}

TEST_F(CtrlSeqFrame, RefusedStartsChangeNothing) {
  CTRLSEQ_DEF running = Def();
  // A marker: a refused start that had already copied its own parameters would lose this 5, which
  // is checked after each refusal.
  running.dwParam[0] = 5;
  ASSERT_EQ(CTRLSeq_StartByStruct(100, 0, &running), 1);
  const int slot = CTRLSeq_TimerSlot();
  CTRLSEQ_DEF noStep = Def(), noQuit = Def();
  noStep.pfnStep = nullptr;
  noQuit.pfnQuit = nullptr;
  const CTRLSEQ_DEF good = Def();
  const struct {
    const char* what;
    uint16_t period;
    const CTRLSEQ_DEF* def;
  } refused[] = {{"no definition", 100, nullptr},
                 {"no step", 100, &noStep},
                 {"no quit", 100, &noQuit},
                 {"period 0", 0, &good},
                 {"period above 5000", 5001, &good}};
  // Each refusal must come before any teardown, since the running sequence has to keep its step
  // function, its timer slot and its parameters. A period of 5001 is refused here while 5000 is
  // accepted further down.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(CTRLSeq_StartByStruct(r.period, 0, r.def), 0);
    EXPECT_TRUE(CTRLSeq_Running(StepFn));
    EXPECT_EQ(CTRLSeq_TimerSlot(), slot);
    EXPECT_EQ(CTRLSeq_DWParam(0), 5u);
  }
  const uint16_t w[4] = {1, 2, 3, 4};
  const uint64_t dw[3] = {7, 8, 9};
  // Four word parameters are one more than a start takes; the call after it announces two dword
  // parameters but passes no array for them.
  EXPECT_EQ(
      CTRLSeq_StartByParams(100, 0, 0, "t", "n", StepFn, nullptr, nullptr, QuitFn, 0, 4, w, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(CTRLSeq_StartByParams(100, 0, 0, "t", "n", StepFn, nullptr, nullptr, QuitFn, 0, 0, nullptr, 2, nullptr, 0,
                                  nullptr),
            0);
  EXPECT_EQ(CTRLSeq_DWParam(0), 5u);
  // Within the limits the parameters come from the arguments; the timer carries the name.
  ASSERT_EQ(CTRLSeq_StartByParams(5000, 0, 0, "Title", "LongSequenceName", StepFn, nullptr, nullptr, QuitFn, 0, 3, w, 3,
                                  dw, 0, nullptr),
            1);
  EXPECT_EQ(CTRLSeq_WParam(2), 3);
  // The array holds a 4 at this index, but the count given was 3, so the fourth value must not be
  // copied.
  EXPECT_EQ(CTRLSeq_WParam(3), 0);
  EXPECT_EQ(CTRLSeq_DWParam(2), 9u);
  EXPECT_STREQ(CTRLSeq_TitleSectionText(), "Title");
  EXPECT_STREQ(CTRLSeq_SeqNameText(nullptr, 0), "LongSequenceName");
  char cut[5];
  EXPECT_STREQ(CTRLSeq_SeqNameText(cut, sizeof cut), "Long");
  // The timer's name is "TMR" and as much of the sequence's name as fits: 3 + 12 letters here. The
  // full name is still returned by CTRLSeq_SeqNameText.
  EXPECT_EQ(SlotName(CTRLSeq_TimerSlot()), "TMRLongSequence");
  EXPECT_EQ(UITIMER_ActiveCount(), 1);  // the first sequence's slot was given back
  CTRLSeq_Reset();
  CTRLSEQ_DEF unnamed = Def();
  ASSERT_EQ(CTRLSeq_StartByStruct(100, 0, &unnamed), 1);
  EXPECT_EQ(SlotName(CTRLSeq_TimerSlot()), "TMR_CtrlSeq");
  CTRLSeq_Reset();
}

TEST_F(CtrlSeqFrame, EndingsTearDownFirstThenCallTheirCallback) {
  const struct {
    const char* what;
    bool withSuccess, withFail;
    const UIScreen* (*end)(uint64_t);
    uint64_t arg;
    // A pointer to the counter in Calls that has to go up. Where the success or fail function is
    // missing, this is the quit counter, because quit stands in for both.
    int Calls::*called;
    const char* screen;
    // An ending given 0 passes on the definition's dwCallbackArg, 77; any other argument reaches
    // the callback unchanged, as 5 and 3 do.
    uint64_t seenArg;
  } cases[] = {
      {"success", true, true, CTRLSeq_Success, 5, &Calls::success, "scrDiagnostics", 5},
      {"success without its function", false, true, CTRLSeq_Success, 0, &Calls::quit, "scr001MainMenu", 77},
      {"fail", true, true, CTRLSeq_Fail, 0, &Calls::fail, "scrManPulse", 77},
      {"fail without its function", true, false, CTRLSeq_Fail, 3, &Calls::quit, "scr001MainMenu", 3},
      {"quit", true, true, CTRLSeq_Quit, 0, &Calls::quit, "scr001MainMenu", 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gCalls = Calls{};
    CTRLSEQ_DEF d = Def();
    d.dwParam[2] = 42;
    if (c.withSuccess) d.pfnSuccess = SuccessFn;
    if (c.withFail) d.pfnFail = FailFn;
    ASSERT_EQ(CTRLSeq_StartByStruct(100, 0, &d), 1);
    // Gives the ending something to take down: a loaded list, a timer and a state other than 0
    // must all be gone afterwards.
    ASSERT_EQ(CTRLSeq_StartEngineList(&sTaskList_Hold80BP, 0x7FFF, Bit(pv::CBP)), ENG_TASKSTATE_ACTIVE);
    CTRLSeq_SetState(3);
    const UIScreen* s = c.end(c.arg);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->szScreenName, c.screen);
    EXPECT_EQ(gCalls.*(c.called), 1);
    // Together with the line above this proves that one callback ran, once, and that no ending
    // calls quit in addition to its own function.
    EXPECT_EQ(gCalls.success + gCalls.fail + gCalls.quit, 1);
    EXPECT_EQ(gCalls.lastArg, c.seenArg);
    EXPECT_FALSE(gCalls.runningInCallback);
    EXPECT_EQ(gCalls.timersInCallback, 0);
    EXPECT_EQ(gCalls.listInCallback, ENG_TASKSTATE_IDLE);
    EXPECT_EQ(gCalls.dwParamInCallback, 42u);  // parameters outlive the sequence
    EXPECT_EQ(CTRLSeq_State(), 0);
  }
  // Ending with nothing running falls back to the main menu.
  EXPECT_STREQ(CTRLSeq_Quit(0)->szScreenName, "scr001MainMenu");
}

TEST_F(CtrlSeqFrame, ResetLeavesOtherProceduresWorkAlone) {
  // Another procedure's list, timer and quit function are in place.
  uint16_t status = 0;
  ASSERT_EQ(ENGINE_StartTaskList(&sTaskList_Hold20BP, &status, 0x7FFF, Bit(pv::CBP)), ENG_TASKSTATE_ACTIVE);
  UITIMER_RegisterQuitFunction(OtherQuit, false);
  const int other = UITIMER_Register("Other", 100, OtherProc, 0);
  CTRLSEQ_DEF d = Def();
  ASSERT_EQ(CTRLSeq_StartByStruct(100, 0, &d), 1);
  ASSERT_EQ(CTRLSeq_StartByStruct(100, 0, &d), 1);  // restart: resets the first
  CTRLSeq_Reset();
  // A reset is silent: unlike CTRLSeq_Quit it takes the sequence down without calling any
  // callback, on a restart as well.
  EXPECT_EQ(gCalls.quit, 0);
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_ACTIVE);
  EXPECT_EQ(ENGINE_LoadedTaskList(), &sTaskList_Hold20BP);
  EXPECT_STREQ(UITIMER_DoQuit(nullptr)->szScreenName, "scrUtilitiesMenu");
  EXPECT_EQ(SlotName(other), "Other");
  // A sequence that took the engine over clears its own list only while it is still loaded.
  ASSERT_EQ(CTRLSeq_StartByStruct(100, 0, &d), 1);
  // Frees the engine so that the sequence can load a list of its own. That list is then cleared
  // and a foreign one loaded, so at the reset the sequence has started a list but the loaded one
  // is not its own.
  ENGINE_ClearTaskList();
  ASSERT_EQ(CTRLSeq_StartEngineList(&sTaskList_Hold80BP, 0x7FFF, Bit(pv::CBP)), ENG_TASKSTATE_ACTIVE);
  ENGINE_ClearTaskList();
  ASSERT_EQ(ENGINE_StartTaskList(&sTaskList_Hold20BP, &status, 0x7FFF, Bit(pv::CBP)), ENG_TASKSTATE_ACTIVE);
  CTRLSeq_Reset();
  EXPECT_EQ(ENGINE_LoadedTaskList(), &sTaskList_Hold20BP);
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_ACTIVE);
  // After a session restart the old slot number may belong to someone else.
  ASSERT_EQ(CTRLSeq_StartByStruct(100, 0, &d), 1);
  const int slot = CTRLSeq_TimerSlot();
  // Empties the timer table while the sequence still remembers its slot. The fillers take the
  // lower slots, so the newcomer lands on the remembered number, and the reset must not release it
  // by number alone.
  UITIMER_Init();
  for (int i = 0; i < slot; ++i) UITIMER_Register("Filler", 100, OtherProc, 0);
  ASSERT_EQ(UITIMER_Register("Newcomer", 100, OtherProc, 0), slot);
  CTRLSeq_Reset();
  EXPECT_EQ(SlotName(slot), "Newcomer");
}

// ---- The tools on the simulated head ----

class ProcDiag : public ProcRig {
 public:
  void SetUp() override {
    ProcRig::SetUp();
    model.setup().connection = pv::Connection::Plate;
    // The flow table belongs to a head whose P2 passes about 1.8 times what the simulated P2
    // (sized for the choke calibration) passes at 80 psi.
    model.faults().chokeScale[pv::P2] = 1.8;
    ShowByName("scrDiagnostics");
  }
  void TearDown() override {
    // The sequence is state outside the fixture, so it is ended while the rig still stands; a test
    // that stops halfway would otherwise leave it running for the next one.
    CTRLSeq_Reset();
    ProcRig::TearDown();
  }
  void StartMonitor() {
    Press("fnPFManualMonitorStart", "", "Pulsed Flow Monitor");
    ASSERT_EQ(shown, "scrPFMonitor");
    EXPECT_EQ(Valves(), Bit(pv::CBP));
  }
};

TEST_F(ProcDiag, MonitorReportsTheFlowOfANeedleValveLeak) {
  for (double cim : {100.0, 250.0, 400.0}) {
    SCOPED_TRACE(cim);
    model.setup().needleCim = cim;
    // The previous round ended on the main menu, so each leak starts again from the diagnostics
    // menu.
    ShowByName("scrDiagnostics");
    StartMonitor();
    Run(200);
    EXPECT_EQ(Dyn(0), "Obtaining and holding at 80psi.");
    ASSERT_TRUE(RunUntil([] { return CTRLSeq_State() == 2; }, 60000));
    EXPECT_EQ(Dyn(0), "Stabilizing at 80psi.");
    // State 2 is the stabilising time at 80 psi and state 3 the monitoring itself; the test
    // follows the states because the flow means nothing before the third.
    ASSERT_TRUE(RunUntil([] { return CTRLSeq_State() == 3; }, 21000));
    // A minute of pulses lets the average settle on the leak before it is compared, with 50 to
    // spare on either side.
    Run(60000);
    ASSERT_EQ(shown, "scrPFMonitor");
    EXPECT_EQ(Dyn(0), "Maintained Flow monitoring active.");
    EXPECT_NE(Dyn(1).find("calcflow = "), std::string::npos) << Dyn(1);
    uint16_t status = 0;
    const uint16_t flow = FLOWMETER_Rate(&status);
    EXPECT_TRUE(FLOWMETER_PulseMode());
    EXPECT_NEAR(flow, cim, 50) << Dyn(1) << " / " << Dyn(2);
    Press("fnPFlowMeasureQuit", "", "quit");
    EXPECT_EQ(shown, "scr001MainMenu");
    EXPECT_EQ(UITIMER_ActiveCount(), 0);
    EXPECT_FALSE(CTRLSeq_Running());
    EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_IDLE);
  }
}

TEST_F(ProcDiag, MonitorSamplesOncePerPulseCycle) {
  model.setup().needleCim = 250;
  StartMonitor();
  ASSERT_TRUE(RunUntil([] { return CTRLSeq_State() == 3; }, 90000));
  // Every sample is counted by the number of pulse cycles begun; none comes from the maintain
  // task's own starts, so no sample reads the maintain task's context as a 0 ms pulse.
  uint64_t lastCount = 0;
  int zeroPulses = 0, taken = 0;
  // Looks at the ring after every single pass, so that a sample is noticed by its moved index and
  // its text is read before another can replace it.
  for (int64_t t = 0; t < 30000; t += 20) {
    const uint16_t before = PFLOW_HistoryIdx();
    Pass();
    if (PFLOW_HistoryIdx() != before) {
      ++taken;
      const uint64_t count = std::stoull(Dyn(1).substr(std::strlen("Sample Count ")));
      // The count must rise by exactly one per sample, starting at 1, so neither a skipped nor a
      // doubled sample goes unnoticed.
      EXPECT_EQ(count, lastCount + 1) << Dyn(1);
      lastCount = count;
      if (Dyn(1).find("Pulse = 0ms") != std::string::npos) ++zeroPulses;
    }
  }
  const uint64_t all = ENGINE_GetTaskStartCount(40, 0), maintain = ENGINE_GetTaskStartCount(0, 0);
  EXPECT_GE(taken, 10);
  // All task starts less those of the maintain task leave the pulse cycles. One of difference is
  // allowed for a cycle that had begun but was not yet sampled when the loop ended.
  EXPECT_NEAR(static_cast<double>(taken), static_cast<double>(all - maintain), 1.0);
  EXPECT_LT(zeroPulses, taken / 2);  // a steady leak is met by pulses
}

TEST_F(ProcDiag, MonitorEndsOnTheMainMenuWhenThePulsedListFails) {
  model.setup().needleCim = 100;
  StartMonitor();
  ASSERT_TRUE(RunUntil([] { return CTRLSeq_State() == 3; }, 90000));
  Run(3000);
  model.faults().leakCim[static_cast<size_t>(pv::Vol::BPH)] = 8000;  // far beyond what P2 pulses make up
  std::vector<std::string> texts;
  // Notes each change of the status text while the monitor is shown, because the last message
  // would be hard to catch once the main menu has replaced the screen.
  each = [&] {
    if (shown == "scrPFMonitor" && (texts.empty() || texts.back() != Dyn(0))) texts.push_back(Dyn(0));
  };
  ASSERT_TRUE(RunUntilScreen("scr001MainMenu", 30000));
  // The hook holds a reference to the local list of texts, so it is taken off before that variable
  // goes out of scope.
  each = nullptr;
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Maintained Flow monitoring engine terminated.");
  EXPECT_EQ(Dyn(1), "Termination state =  4");
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
  EXPECT_FALSE(CTRLSeq_Running());
}

TEST_F(ProcDiag, ImpactTestFillsItsTableOnAGoodHead) {
  Press("fnPFlowTestStart", "", "Pulsed Flow Test");
  ASSERT_EQ(shown, "scrPFlowTest");
  EXPECT_EQ(Valves(), Bit(pv::CBP));
  // A charge valve a hold correction left open is closed before the first vent.
  ASSERT_TRUE(RunUntil([] { return CTRLSeq_State() == 1; }, 1000));
  // Keeps the BP reading at 8000 while P1 is opened by hand, so the air P1 lets in cannot change
  // what the step sees.
  pins[PROC_ADC_BP] = Pin{8000, 0};
  PROC_OpenValves(Bit(pv::P1));
  ASSERT_TRUE(RunUntil([] { return CTRLSeq_State() == 2; }, 6000));
  // E8 is masked out because the vent may have opened it already. What remains must be CBP alone,
  // which shows that P1 was closed and the hold list ended.
  EXPECT_EQ(Valves() & ~Bit(pv::E8), Bit(pv::CBP));
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_IDLE);
  pins[PROC_ADC_BP].reset();
  uint16_t widest = 0;
  each = [&] { widest = std::max(widest, PFLOW_ImpactPulseMS()); };
  ASSERT_TRUE(RunUntil([] { return CTRLSeq_State() == 6; }, 2400000));
  each = nullptr;
  EXPECT_EQ(shown, "scrPFlowTest");  // no more screen updates
  ASSERT_EQ(PFLOW_ImpactEntryCount(), 40);
  // Forty widths in steps of 20 ms from 200 end at 200 + 20 * 39 = 980.
  EXPECT_EQ(widest, 980);
  uint16_t lastRise = 0;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const PFLOW_IMPACT e = PFLOW_ImpactEntry(i);
    EXPECT_EQ(e.wPulseMS, 200 + 20 * i);
    EXPECT_GT(e.wDeltaBP, 0);
    // Each rise may be up to 5 below the one before it, which leaves room for small variations
    // between steps without accepting a real drop.
    EXPECT_GE(e.wDeltaBP + 5, lastRise);  // wider pulses raise BP more
    lastRise = e.wDeltaBP;
  }
  Press("fnPFlowTestQuit", "", "Quit");
  EXPECT_EQ(shown, "scr001MainMenu");
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
}

TEST_F(ProcDiag, ImpactStepWithoutRiseStoresNothingAndWidthsStayWithinTheValve) {
  EXPECT_NE(PFLOW_InitP2ImpactPulse(1000), 0);  // beyond what the valve takes
  Press("fnPFlowTestStart", "", "Pulsed Flow Test");
  ASSERT_TRUE(RunUntil([] { return CTRLSeq_State() == 2; }, 90000));
  // With P2 stuck the steps run as usual but BP does not rise. The valve is freed when the width
  // reaches 240, after two steps have gone by.
  model.faults().stuckClosed = Bit(pv::P2);
  ASSERT_TRUE(RunUntil([] { return PFLOW_ImpactPulseMS() == 240; }, 120000));
  model.faults().stuckClosed = 0;
  EXPECT_EQ(PFLOW_ImpactEntryCount(), 0);  // 200 and 220 ms did not raise BP
  uint16_t widest = 0;
  each = [&] { widest = std::max(widest, PFLOW_ImpactPulseMS()); };
  ASSERT_TRUE(RunUntil([] { return CTRLSeq_State() == 6; }, 2400000));
  each = nullptr;
  EXPECT_EQ(widest, 980);
  // The table has no gaps for the failed steps: entry 0 is the 240 ms pulse, and (980 - 240) / 20
  // + 1 = 38 entries follow one another.
  ASSERT_EQ(PFLOW_ImpactEntryCount(), 38);
  EXPECT_EQ(PFLOW_ImpactEntry(0).wPulseMS, 240);
  EXPECT_EQ(PFLOW_ImpactEntry(37).wPulseMS, 980);
}

TEST_F(ProcDiag, ImpactQuitEndsTheSequenceOnce) {
  Press("fnPFlowTestStart", "", "Pulsed Flow Test");
  Run(1000);
  ASSERT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_ACTIVE);
  testing::internal::CaptureStdout();
  Press("fnPFlowTestQuit", "", "Quit");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(shown, "scr001MainMenu");
  const std::string line = "UICTRL_PFlowQuit:  User quit during Pulsed Flow stuff.  Going to main menu.";
  ASSERT_NE(out.find(line), std::string::npos) << out;
  // Searches again from just after the first match, so a second quit message, from a sequence
  // ended twice, fails the test.
  EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << out;
  EXPECT_EQ(out.find("CTRLSEQ ERROR"), std::string::npos) << out;
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_IDLE);
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
}

TEST_F(ProcDiag, EngineTestButtonsActOnceTheEngineIsIdle) {
  model.chargeAll(20);
  Press("fnEngTestPrep", "", "Engine Test");
  ASSERT_EQ(shown, "scrEngineTest");
  EXPECT_EQ(UITIMER_ActiveCount(), 1);
  Press("fnEngTestHold80", "", "Hold at 80psi");
  // A button only leaves a request; the timer procedure acts on it, so the list is looked for
  // after some time has run.
  Run(200);
  EXPECT_EQ(ENGINE_LoadedTaskList(), &sTaskList_Hold80BP);
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_ACTIVE);
  ASSERT_TRUE(RunUntil([this] { return Reading(PROC_ADC_BP) > 7900; }, 60000));
  // A request while a list runs cancels it first; the next list starts once the engine is free.
  Press("fnEngTestCharge90", "", "Charge to 90 (Reg)");
  // Straight after the press the old list is still loaded. Starting the new one at once would
  // collide with it, so the request waits until the engine is idle.
  EXPECT_EQ(ENGINE_LoadedTaskList(), &sTaskList_Hold80BP);
  ASSERT_TRUE(RunUntil([] { return ENGINE_LoadedTaskList() == &sTaskList_ChargeBP; }, 3000));
  EXPECT_EQ(ENGINE_TaskListState(), ENG_TASKSTATE_ACTIVE);
  EXPECT_EQ(UICTRL_EngTestState(), 0);
  Press("fnEngTestResetEngine", "", "Reset Engine Status");
  ASSERT_TRUE(RunUntil([] { return ENGINE_TaskListState() == ENG_TASKSTATE_IDLE; }, 3000));
  Run(3000);
  EXPECT_EQ(shown, "scrEngineTest");
  // Back on the menu another way (a reconnect) and in again: still one timer procedure.
  ShowByName("scrDiagnostics");
  Press("fnEngTestPrep", "", "Engine Test");
  // The screen was left without Exit, so the first timer procedure was still registered; a second
  // one would act on every request twice.
  EXPECT_EQ(UITIMER_ActiveCount(), 1);
  Press("fnEngTestExit", "", "Exit");
  // Exit is a request as well, served by the timer procedure, hence the short wait and the check
  // that the procedure has removed itself.
  ASSERT_TRUE(RunUntilScreen("scrDiagnostics", 500));
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
  EXPECT_EQ(UICTRL_EngTestTimerIdx(), -1);
}

TEST_F(ProcDiag, EngineTestWithoutATimerSlotStillLeaves) {
  // Takes every slot so that the engine test cannot register its timer procedure and must do
  // without one.
  for (int i = 0; i < UITIMER_SLOTS; ++i) UITIMER_Register("Filler", 100, OtherProc, 0);
  Press("fnEngTestPrep", "", "Engine Test");
  EXPECT_EQ(shown, "scrEngineTest");
  EXPECT_EQ(UICTRL_EngTestTimerIdx(), -1);
  Press("fnEngTestExit", "", "Exit");
  // With no timer procedure to serve the request, the press itself has to change the screen, or
  // the operator could not leave.
  EXPECT_EQ(shown, "scrDiagnostics");
  // The fillers must all still be there: leaving with a slot number of -1 may not release a timer
  // that belongs to others.
  EXPECT_EQ(UITIMER_ActiveCount(), UITIMER_SLOTS);
  // Neither sequence can start; the press leaves the menu as it is.
  EXPECT_EQ(fnPFManualMonitorStart(nullptr), nullptr);
  EXPECT_FALSE(CTRLSeq_Running());
}

}  // namespace
}  // namespace proctest

/*
 * Exercises the UI timers, the screen stack, the function table and the check-box, radio-button
 * and valve-state helpers through their public calls. The timers, stack, bindings and hooks keep
 * their state behind free functions instead of objects, so a test first resets what it uses, and
 * tests that install bindings or hooks put the defaults back. Timer callbacks append to gCalls,
 * and the tests compare the recorded slot, elapsed credit and user value with sums worked out by
 * hand. Screens are compared as the pointers that UIScreen_Find returns.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ui/uifunc.h"

namespace {

// ---- UI timers ----

struct Call {
  int slot;
  uint16_t since;
  uint64_t user;
};
std::vector<Call> gCalls;
const UIScreen* gReturn = nullptr;

const UIScreen* Record(int slot, uint16_t since, uint64_t user) {
  gCalls.push_back({slot, since, user});
  return gReturn;
}

// gtest builds a new fixture object for each test, so every timer test starts with slot 0 free and
// no recorded calls.
struct UiTimers : ::testing::Test {
  UiTimers() {
    UITIMER_Init();
    gCalls.clear();
    gReturn = nullptr;
  }
};

TEST_F(UiTimers, PeriodIsKeptOnAverageWithTheRemainderCarriedOver) {
  ASSERT_EQ(UITIMER_Register("P100", 100, Record, 42), 0);
  // Twenty credits of 20 make 400, exactly four periods of 100, so the uneven part below starts
  // with nothing carried over.
  for (int tick = 1; tick <= 20; ++tick) UITIMER_DoCalls(20);
  ASSERT_EQ(gCalls.size(), 4u);  // every fifth tick
  for (const Call& c : gCalls) {
    EXPECT_EQ(c.since, 100);
    EXPECT_EQ(c.user, 42u);
  }
  // Uneven credits: the true sum since the last call, remainder carried.
  gCalls.clear();
  for (uint16_t e : {30, 45, 40, 50, 20, 70}) UITIMER_DoCalls(e);
  ASSERT_EQ(gCalls.size(), 2u);
  EXPECT_EQ(gCalls[0].since, 115);  // 30+45+40: accumulated 115, 15 carried
  EXPECT_EQ(gCalls[1].since, 140);  // 15+50+20+70 = 155 accumulated; since = 50+20+70
  uint16_t period = 0, acc = 0, since = 0;
  char name[16];
  EXPECT_TRUE(UITIMER_FunctionInfo(0, name, sizeof(name), &period, &acc, &since));
  EXPECT_STREQ(name, "P100");
  // 155 accumulated minus one period of 100 leaves 55. The elapsed count restarts from zero at
  // each call and carries nothing.
  EXPECT_EQ(acc, 55);
  EXPECT_EQ(since, 0);
  // Slot 1 is free and slot 16 lies past the end of the table; both are reported as false.
  EXPECT_FALSE(UITIMER_FunctionInfo(1, nullptr, 0, nullptr, nullptr, nullptr));
  EXPECT_FALSE(UITIMER_FunctionInfo(16, nullptr, 0, nullptr, nullptr, nullptr));
}

// -2 is neither a slot number nor the -1 of a refused registration, so a callback that did not run
// is noticed.
int gSuccessorSlot = -2;
const UIScreen* Successor(int slot, uint16_t since, uint64_t) {
  gCalls.push_back({slot, since, 2});
  return nullptr;
}
// Frees its own slot from inside the callback and registers again at once, so slot 0 changes owner
// while the UITIMER_DoCalls that called it is still running. The last field, 1 here and 2 in
// Successor, tells which callback ran.
const UIScreen* HandOver(int slot, uint16_t since, uint64_t) {
  gCalls.push_back({slot, since, 1});
  UITIMER_Unregister(slot, nullptr);
  gSuccessorSlot = UITIMER_Register("Next", 100, Successor, 0);
  return nullptr;
}

TEST_F(UiTimers, SuccessorInAFreedSlotRunsOneFullPeriodLater) {
  ASSERT_EQ(UITIMER_Register("First", 100, HandOver, 0), 0);
  for (int i = 0; i < 5; ++i) UITIMER_DoCalls(20);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gSuccessorSlot, 0);
  // Four credits of 20 give the new owner 80 of its 100. Any credit left in the slot by the old
  // owner, or by the tick that made the change, would make it run too early.
  for (int i = 0; i < 4; ++i) UITIMER_DoCalls(20);
  EXPECT_EQ(gCalls.size(), 1u);
  UITIMER_DoCalls(20);
  ASSERT_EQ(gCalls.size(), 2u);
  EXPECT_EQ(gCalls[1].user, 2u);
  EXPECT_EQ(gCalls[1].since, 100);
}

// Next has a period of 20, so a single credit would be enough to run it. Blocker fills slot 0 to
// push Next into slot 1, a higher slot than the one being served.
const UIScreen* RegisterHigher(int slot, uint16_t since, uint64_t) {
  gCalls.push_back({slot, since, 1});
  UITIMER_Unregister(slot, nullptr);
  UITIMER_Register("Blocker", 100, Successor, 0);  // takes the freed slot 0
  gSuccessorSlot = UITIMER_Register("Next", 20, Successor, 0);
  return nullptr;
}

TEST_F(UiTimers, ProcedureRegisteredDuringATickIsNotCreditedThatTick) {
  ASSERT_EQ(UITIMER_Register("First", 20, RegisterHigher, 0), 0);
  UITIMER_DoCalls(20);
  ASSERT_EQ(gSuccessorSlot, 1);
  EXPECT_EQ(gCalls.size(), 1u);  // slot 1 was registered in this tick: not called yet
  UITIMER_DoCalls(20);
  // Blocker has only 20 of its 100 by now, so the second recorded call can come only from slot 1.
  ASSERT_EQ(gCalls.size(), 2u);
  EXPECT_EQ(gCalls[1].slot, 1);
}

const UIScreen* ScreenA(int, uint16_t, uint64_t) { return UIScreen_Find("scrDiagnostics"); }
const UIScreen* ScreenB(int, uint16_t, uint64_t) { return UIScreen_Find("scr001MainMenu"); }

TEST_F(UiTimers, FirstScreenOfATickWinsAndTableLimits) {
  ASSERT_EQ(UITIMER_Register("A", 20, ScreenA, 0), 0);
  ASSERT_EQ(UITIMER_Register("B", 20, ScreenB, 0), 1);
  // Both procedures are due in this tick and both return a screen; the one from the lower slot is
  // kept.
  EXPECT_EQ(UITIMER_DoCalls(20), UIScreen_Find("scrDiagnostics"));
  EXPECT_EQ(UITIMER_Register(nullptr, 20, nullptr, 0), -1);
  // Slots 2 to 15 fill the table. A name may be registered more than once, which the removals by
  // name below depend on.
  for (int i = 2; i < 16; ++i) EXPECT_EQ(UITIMER_Register("Same", 100, Record, 0), i);
  EXPECT_EQ(UITIMER_Register("Extra", 100, Record, 0), -1);
  EXPECT_EQ(UITIMER_ActiveCount(), 16);
  EXPECT_EQ(UITIMER_Unregister(-1, "Same"), 2);  // only the first of that name
  EXPECT_EQ(UITIMER_Unregister(-1, "Same"), 3);
  // Slot 2 was freed two lines up, so removing it again is refused, and the two successful
  // removals leave 16 - 2 = 14.
  EXPECT_EQ(UITIMER_Unregister(2, nullptr), -1);
  EXPECT_EQ(UITIMER_Unregister(99, nullptr), -1);
  EXPECT_EQ(UITIMER_Unregister(99, "nothing"), -1);
  EXPECT_EQ(UITIMER_ActiveCount(), 14);
}

TEST_F(UiTimers, PeriodZeroIsNeverCalled) {
  UITIMER_Register("Zero", 0, Record, 0);
  // The credits add up to 100000, more than a uint16_t can hold, so neither a large sum nor a
  // wrapped one may trigger the call.
  for (int i = 0; i < 100; ++i) UITIMER_DoCalls(1000);
  EXPECT_TRUE(gCalls.empty());
}

int gQuitCalls = 0;
const UIScreen* QuitFn(JSONControls*) {
  ++gQuitCalls;
  return UIScreen_Find("scr001MainMenu");
}

TEST_F(UiTimers, QuitFunctionClearedOnCall) {
  gQuitCalls = 0;
  EXPECT_EQ(UITIMER_DoQuit(nullptr), nullptr);
  // With true the function is dropped once it has been called. With false, below, it stays
  // registered, so two more quits raise the count from 1 to 3.
  UITIMER_RegisterQuitFunction(QuitFn, true);
  EXPECT_EQ(UITIMER_DoQuit(nullptr), UIScreen_Find("scr001MainMenu"));
  EXPECT_EQ(UITIMER_DoQuit(nullptr), nullptr);
  EXPECT_EQ(gQuitCalls, 1);
  UITIMER_RegisterQuitFunction(QuitFn, false);
  UITIMER_DoQuit(nullptr);
  UITIMER_DoQuit(nullptr);
  EXPECT_EQ(gQuitCalls, 3);
  // fnGenTimerQuit reaches it through the function table.
  DPARM* list = &sSharedDynParmList;
  // UIFunction_Find also runs the function and hands back its screen. The list pointer starts out
  // non-null, so the null checked next must have been written by the lookup.
  EXPECT_EQ(UIFunction_Find(nullptr, "fnGenTimerQuit", &list), UIScreen_Find("scr001MainMenu"));
  EXPECT_EQ(list, nullptr);  // a no-list row
}

// ---- Screen stack ----

TEST(UiScreenStack, PushPopPeek) {
  // Push and pop return the depth after the call, or -1 when they refuse. An empty stack is not a
  // refusal: it gives 0 and the text "<empty>".
  UISCREEN_InitStack();
  char name[32];
  EXPECT_EQ(UISCREEN_PopScreen(name), 0);
  EXPECT_STREQ(name, "<empty>");
  EXPECT_EQ(UISCREEN_PopScreenHandle(), nullptr);
  EXPECT_EQ(UISCREEN_PeekScreen(name, 0), 0);
  EXPECT_STREQ(name, "<empty>");
  EXPECT_EQ(UISCREEN_PushScreen(nullptr), -1);
  EXPECT_EQ(UISCREEN_PushScreen("scr001MainMenu"), 1);
  EXPECT_EQ(UISCREEN_PushScreen("scrUtilitiesMenu"), 2);
  EXPECT_EQ(UISCREEN_PushScreen("scrDiagnostics"), 3);
  EXPECT_EQ(UISCREEN_PushScreen("scrDiagnostics"), 3);  // a republished top is not stacked again
  // Peek counts positions from 1 at the bottom, while UISCREEN_FindStackEntry below counts from 0,
  // so the same entry is 2 here and 1 there.
  EXPECT_EQ(UISCREEN_PeekScreen(name, 2), 2);
  EXPECT_STREQ(name, "scrUtilitiesMenu");
  EXPECT_EQ(UISCREEN_PeekScreen(name, 4), -1);
  // Position -1 means the top entry.
  EXPECT_EQ(UISCREEN_PeekScreenHandle(-1), UIScreen_Find("scrDiagnostics"));
  EXPECT_EQ(UISCREEN_FindStackEntry("scrUtilitiesMenu"), 1);
  EXPECT_EQ(UISCREEN_FindStackEntry("scrNope"), -1);
  // "previous": pop shows the one below, and re-pushing it does not double it.
  EXPECT_EQ(UISCREEN_PopScreenHandle(), UIScreen_Find("scrUtilitiesMenu"));
  EXPECT_EQ(UISCREEN_PushScreen("scrUtilitiesMenu"), 2);
  EXPECT_EQ(UISCREEN_PopScreen(name), 1);
  EXPECT_STREQ(name, "scr001MainMenu");
  EXPECT_EQ(UISCREEN_PopScreen(name), 1);  // the bottom entry stays
  EXPECT_STREQ(name, "scr001MainMenu");
  EXPECT_EQ(UISCREEN_PopScreen(nullptr), -1);
  std::string longName(40, 'x');
  // Only the first 31 characters of a name are kept, so the 40-character name is found again by
  // its 31-character start.
  EXPECT_EQ(UISCREEN_PushScreen(longName.c_str()), 2);
  EXPECT_EQ(UISCREEN_FindStackEntry(std::string(31, 'x').c_str()), 1);
}

TEST(UiScreenStack, FullStackRefuses) {
  UISCREEN_InitStack();
  // The names must differ, because pushing the name already on top would not add an entry.
  for (int i = 0; i < UISCREEN_STACK_SLOTS; ++i)
    ASSERT_EQ(UISCREEN_PushScreen(("s" + std::to_string(i)).c_str()), i + 1);
  EXPECT_EQ(UISCREEN_PushScreen("one more"), -1);
  EXPECT_EQ(UISCREEN_Depth(), UISCREEN_STACK_SLOTS);
  UISCREEN_InitStack();
}

// ---- Function table ----

const UIScreen* First(JSONControls*) { return UIScreen_Find("scrDiagnostics"); }
const UIScreen* Second(JSONControls*) { return UIScreen_Find("scr001MainMenu"); }

TEST(UiFunctionTable, RowsKeepTheirOrderAndFirstRowWins) {
  UIFunction_ResetBindingsForTest();
  EXPECT_EQ(UIFunction_RowCount(), 338u);
  size_t noList = 0;
  for (size_t r = 0; r < UIFunction_RowCount(); ++r) {
    UIFunctionRowInfo info;
    ASSERT_TRUE(UIFunction_RowInfo(r, &info));
    noList += info.bNoList;
  }
  EXPECT_EQ(noList, 29u);
  UIFunctionRowInfo info;
  UIFunction_RowInfo(0, &info);
  EXPECT_STREQ(info.pszName, "fnSaveDiagDumpSetup");
  EXPECT_TRUE(info.bBound);
  UIFunction_RowInfo(336, &info);
  EXPECT_STREQ(info.pszName, "fnPFlowMeasureQuit");
  EXPECT_FALSE(info.bBound);
  // An unbound row is found as a name but returns nothing.
  EXPECT_TRUE(UIFunction_IsRow("fnPistTrvlQuit"));
  DPARM* list = nullptr;
  EXPECT_EQ(UIFunction_Find(nullptr, "fnPistTrvlQuit", &list), nullptr);
  EXPECT_EQ(list, &sSharedDynParmList);
  // Two bindings of a doubled name go to its two rows; the first row answers.
  UIFunctionBinding b[] = {{"fnPistTrvlQuit", First}, {"fnPistTrvlQuit", Second}, {"fnNoSuchRow", First}};
  // The result counts the bindings that found a row: two of the three, with the unknown name
  // passed over.
  EXPECT_EQ(UIFunction_Bind(b, 3), 2u);
  EXPECT_EQ(UIFunction_Find(nullptr, "fnPistTrvlQuit", nullptr), UIScreen_Find("scrDiagnostics"));
  // An unknown name sets the list to null, unlike the unbound row above, which still handed out
  // the shared list.
  EXPECT_EQ(UIFunction_Find(nullptr, "fnNoSuchRow", &list), nullptr);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(UIFunction_Find(nullptr, nullptr, nullptr), nullptr);
  UIFunction_ResetBindingsForTest();
  EXPECT_EQ(UIFunction_Find(nullptr, "fnPistTrvlQuit", nullptr), nullptr);
  // The reset brings back the built-in bindings; it does not leave the table empty.
  EXPECT_EQ(UIFunction_Find(nullptr, "fnApplicationUpdate", nullptr), UIScreen_Find("scr001MainMenu"));
}

// ---- Helpers ----

JSONControls Boxes(std::initializer_list<std::pair<const char*, bool>> boxes) {
  JSONControls c;
  for (auto [text, sel] : boxes) {
    // The count serves as the index and is then raised, so a new JSONControls must start at zero.
    // The texts must fit szText, since strcpy copies without a limit.
    JSONParse_Button& b = c.sCheckBoxes[c.wNumCheckBoxes++];
    std::strcpy(b.szText, text);
    b.dwSelected = sel;
  }
  return c;
}

TEST(UiHelpers, ValveBitsFromCheckBoxes) {
  EXPECT_EQ(UICTRL_ValveNameToPLDIdx("sp2"), 21);
  EXPECT_EQ(UICTRL_ValveNameToPLDIdx("sp1"), UICTRL_VALVE_UNKNOWN);
  EXPECT_EQ(UICTRL_ValveNameToPLDIdx(nullptr), UICTRL_VALVE_UNKNOWN);
  JSONControls c = Boxes({{"B1", true}, {"sp1", true}, {"B2", false}, {"CBP", true}});
  // B1 is bit 2 and CBP is bit 14. sp1 is ticked but has no valve index, and B2 is not ticked, so
  // neither adds a bit.
  EXPECT_EQ(UICTRL_BuildValveBitsFromCheckBoxes(&c), (1u << 2) | (1u << 14));
  JSONControls none;
  EXPECT_EQ(UICTRL_BuildValveBitsFromCheckBoxes(&none), 0u);
  EXPECT_EQ(UICTRL_BuildValveBitsFromCheckBoxes(nullptr), 0u);
}

uint16_t gMode = 99;
uint32_t gRate = 0, gNoChange = 0;

TEST(UiHelpers, DiagDumpModeFromRadio) {
  UICTRL_Hooks hooks;
  // A lambda without captures converts to a plain function pointer, so the arguments have to be
  // passed out through globals.
  hooks.pfnDiagDumpSetMode = [](uint16_t m, uint32_t r, uint32_t n) -> uint16_t {
    gMode = m, gRate = r, gNoChange = n;
    return 0;
  };
  UICTRL_SetHooks(hooks);
  struct Case {
    const char* text;
    uint16_t mode;
    uint32_t rate, noChange;
  } cases[] = {{"Fixed-rate 10Hz", 1, 100, 10000},
               {"Fixed-Rate 1Hz", 1, 1000, 10000},
               {"Variable-Rate", 2, 20, 10000},
               {"Off", 0, 0, 0}};
  for (const Case& k : cases) {
    JSONControls c;
    c.bRadioBtn = 1;
    std::strcpy(c.sRadioBtn.szText, k.text);
    EXPECT_EQ(UIFunction_Find(&c, "fnSaveDiagDumpSetup", nullptr), UIScreen_Find("scrDiagnostics"));
    EXPECT_EQ(gMode, k.mode) << k.text;
    EXPECT_EQ(gRate, k.rate);
    EXPECT_EQ(gNoChange, k.noChange);
  }
  // 99 is none of the modes in the table, so finding it unchanged shows that the hook is not
  // called without a radio button.
  gMode = 99;
  JSONControls noRadio;
  EXPECT_EQ(UICTRL_SaveDiagDumpSetup(&noRadio), UIScreen_Find("scrDiagnostics"));
  EXPECT_EQ(gMode, 99);
  // The hooks outlive the test, so they are cleared here.
  UICTRL_SetHooks(UICTRL_Hooks{});
}

TEST(UiHelpers, ValveStateParameters) {
  APARM* list = APARM_AllocList(64);
  UICTRL_Hooks hooks;
  // Static, so that the lambda can read it without a capture and see the later change to the
  // value.
  static uint64_t open = (1u << 2) | (1u << 8);
  hooks.pfnValveStates = [] { return open; };
  UICTRL_SetHooks(hooks);
  UICTRL_UpdateValveStateParams(list);
  char out[APARM_FORMAT_SIZE];
  APARM_GetParamString(list, "OpenValveList", out);
  // Names follow in bit order, each with a space after it, the last one included.
  EXPECT_STREQ(out, "B1 P1 ");
  EXPECT_TRUE(APARM_GetParam_Bool(list, "B1", nullptr));
  EXPECT_FALSE(APARM_GetParam_Bool(list, "BCC", nullptr));
  APARM_GetParamString(list, "FState", out);  // third name, paired with PLD index 2 (B1)
  EXPECT_STREQ(out, "Open");
  EXPECT_EQ(APARM_NumEntries(list), 45u);
  // Bits 0 to 21 are all set now. The entry count must stay at 45, which shows that a second
  // update overwrites the parameters and adds none.
  open = 0x3FFFFF;
  UICTRL_UpdateValveStateParams(list);
  APARM_GetParamString(list, "OpenValveList", out);
  EXPECT_EQ(std::string(out).size(), 74u);
  EXPECT_EQ(APARM_NumEntries(list), 45u);
  UICTRL_SetHooks(UICTRL_Hooks{});
  APARM_FreeList(list);
}

}  // namespace

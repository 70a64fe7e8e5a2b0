// Step helpers and the front end of the single car test, through the parser and the table.
#include "procedures/rig.h"

namespace proctest {
namespace {

// Adds nothing to the rig; the name of its own keeps the tests that call step helpers directly
// apart from those that walk the screens.
class ProcSctHelpers : public ProcRig {};

// Mode 1 adds the interval to both timers, the other modes tried take it away, and the elapsed
// time grows in either case. Counting down stops at zero, because the values are unsigned: 50 less
// 100 must give 0, not a huge number. Counting up stops at SCT_TIMER_CAP_MS: a timer 5 ms short of
// it gets 100 ms and ends on the cap, as does the elapsed time from 1 ms short.
TEST_F(ProcSctHelpers, StepTimersFollowTheModeAndAreCapped) {
  struct Case {
    const char* what;
    uint16_t mode;
    uint64_t t1, t2, elapsed, interval;
    // The values wanted after a single call, in the order of the inputs above.
    uint64_t w1, w2, wElapsed;
  } cases[] = {
      {"count down", 2, 1000, 50, 0, 100, 900, 0, 100},
      {"count up", 1, 1000, 50, 10, 100, 1100, 150, 110},
      {"other modes count down", 0, 100, 100, 0, 100, 0, 0, 100},
      {"capped at two hours", 1, SCT_TIMER_CAP_MS - 5, 0, SCT_TIMER_CAP_MS - 1, 100, SCT_TIMER_CAP_MS, 100,
       SCT_TIMER_CAP_MS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SCTCB b;
    b.wTimerMode = c.mode;
    b.dwTimer1MS = c.t1;
    b.dwTimer2MS = c.t2;
    b.dwElapsedMS = c.elapsed;
    SCT_RunTestTimers(&b, c.interval);
    EXPECT_EQ(b.dwTimer1MS, c.w1);
    EXPECT_EQ(b.dwTimer2MS, c.w2);
    EXPECT_EQ(b.dwElapsedMS, c.wElapsed);
  }
  SCT_RunTestTimers(nullptr, 100);  // ignored
}

// Some answers contain the word of another: "Not Open" and "No Leakage (PASS)" both start with
// "No" but have to give 'Y', while plain "No" gives 'N'. Changing the order in which the texts are
// tried can therefore turn a pass into a fail. An unknown answer and a missing one both give 0, so
// callers can treat them alike.
TEST_F(ProcSctHelpers, YesNoAnswersAreClassifiedInSearchOrder) {
  struct Case {
    const char* radio;  // nullptr: no radio selection in the message
    char want;
  } cases[] = {{nullptr, 0},     {"PASS", 'Y'},  {"Fail", 'N'},          {"Yes", 'Y'},
               {"No", 'N'},      {"Not Open", 'Y'}, {"No Leakage (PASS)", 'Y'}, {"Leakage (FAIL)", 'N'},
               {"Closed", 'N'},  {"maybe", 0},   {"TRUE", 'Y'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.radio ? c.radio : "<none>");
    // Left open on purpose: the radio selection is added as a further member of the template, and
    // the two braces appended below close the template and the message.
    std::string msg = R"({"commandSeqNum":1,"template":{"name":"text_btnGroup_actionRow")";
    if (c.radio) msg += Radio(c.radio);
    msg += "}}";
    JSONControls* parsed = JSONParse_ParseControls(msg.c_str(), 0);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(SCT_CheckYesNoResponse(parsed), c.want);
  }
}

TEST_F(ProcSctHelpers, StepInfoSetsOnlyTheGivenTexts) {
  APARM* l = UIRender_ParamList();
  SCT_SetTestStepInfo(l, "13.4", "A", "B", "detail");
  // Null and the empty string differ here. The null title and subsection leave "13.4" and "B"
  // standing, while "" overwrites the section "A", so a caller can blank one text without touching
  // the others.
  SCT_SetTestStepInfo(l, nullptr, "", nullptr, "other");
  EXPECT_EQ(Param("SCTTitleSection"), "13.4");
  EXPECT_EQ(Param("SCTSection"), "");
  EXPECT_EQ(Param("SCTSUBSection"), "B");
  EXPECT_EQ(Param("StepDetail"), "other");
}

TEST_F(ProcSctHelpers, TimerStringIsRefreshedOncePerWholeSecond) {
  const UIScreen* s = UIScreen_Record("scr017");
  SCT_BeginStep("T", [](int, uint16_t, uint64_t) -> const UIScreen* { return nullptr; }, nullptr, 0, 0, 0);
  EXPECT_EQ(SCT_RefreshTimer(0, s), s);  // a fresh step shows its clock at once
  // 900 ms is still in second 0, which has been shown, so there is no screen to publish. 1000 ms
  // starts second 1 and gives "0:01", 1999 ms is still second 1, and 61000 ms gives "1:01".
  EXPECT_EQ(SCT_RefreshTimer(900, s), nullptr);
  EXPECT_EQ(SCT_RefreshTimer(1000, s), s);
  EXPECT_EQ(Param("TimerString"), "0:01");
  EXPECT_EQ(SCT_RefreshTimer(1999, s), nullptr);
  EXPECT_EQ(SCT_RefreshTimer(61000, s), s);
  EXPECT_EQ(Param("TimerString"), "1:01");
  // The step begun above would otherwise stay active; the reset has to leave no UI timer behind.
  SCT4P_ResetTest(0, 0);
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
}

TEST_F(ProcSctHelpers, ResetStopsEngineWorkAndValvesAndTexts) {
  PROC_OpenValves(V(8) | V(2));
  SCT_StartEngineList(&sTaskList_Maint20BP_P1_New);
  // The list needs some passes before its task is active; without the check on the task state, the
  // reset could pass this test with nothing to stop.
  Run(200);
  ASSERT_EQ(ENGINE_TaskState(), ENG_TASKSTATE_ACTIVE);
  // Prepares the shared list so that the entry count of zero checked below is the work of the
  // reset.
  DPARM_Reset(&sSharedDynParmList, 2);
  // The first set is closed and the second opened: V(8) was opened above and has to end closed,
  // V(7) has to end open.
  SCT4P_ResetTest(V(8), V(7));
  EXPECT_TRUE(EngineIdle());
  EXPECT_EQ(sSCTCB.wEngineInUse, 0);
  // The task's own cancel action has run; then the step's valve sets.
  EXPECT_EQ(Valves() & V(8), 0u);
  EXPECT_NE(Valves() & V(7), 0u);
  EXPECT_EQ(sSharedDynParmList.iNumEntries, 0);
  // Taken after the reset, so the comparison below covers the whole valve word and catches a
  // cancelled task that still moves any valve.
  const uint64_t after = Valves();
  Run(2000);  // nothing reopens P1
  EXPECT_EQ(Valves(), after);
}

class ProcSctFrontEnd : public ProcRig {
 protected:
  void StartTest() {
    ShowByName("scr001MainMenu");
    Press("fnSingleCarTestPrep");
    ASSERT_EQ(shown, "scr002CarInfo");
  }
  // Field 0 is the operator and field 1 the car number. ConfirmationComparesBothEntriesExactly
  // relies on the same ids when it enters them a second time.
  void SubmitCar(const std::string& user, const std::string& car, const std::vector<std::pair<std::string, bool>>& boxes) {
    Press("fnCarInfoSubmit", Forms({{0, user}, {1, car}}) + Boxes(boxes), "Submit");
  }
};

// Follows one car's data through entry, a new test, the recall of the last car and the reset. The
// order matters, since each part checks what the one before it left in the parameter list.
TEST_F(ProcSctFrontEnd, CarInformationIsStoredCleanedAndRememberedAsLastCar) {
  StartTest();
  ShowByName("scr002CarInfo");
  Press("fnCarInfoSpecialCarSetup", Forms({{0, "ignored?"}}) + Boxes({{"Vent Valve", true}}), "x");
  ASSERT_EQ(shown, "scr002a");
  // The boxes are called just "a" and "b", so the no-slack flag cannot depend on their texts; here
  // it follows from the second one being selected. Field 0 is the stamp and field 1 the lot.
  const std::string special = R"({"commandSeqNum":90,"template":{"name":"specialCarSetup","actionBtnSelected":{"id":"0","text":"Save","optype":"function","opname":"fnSpecialCarSave"})" +
                              Forms({{0, "ST-1"}, {1, "LOT<9>"}}) + Boxes({{"a", false}, {"b", true}}) + "}}";
  JSONControls* p = JSONParse_ParseControls(special.c_str(), 0);
  ASSERT_NE(p, nullptr);
  // Called directly instead of through a button press, so the rig's current screen does not move
  // on; the car information screen is therefore shown again before the submit.
  UICTRL_SCT_SpecialCarSave_002A(p);
  EXPECT_EQ(Param("SCTScStamp"), "ST-1");
  EXPECT_EQ(Param("SCTScLot"), "LOT9");
  EXPECT_TRUE(Flag("SCTScNoSlackAdj"));
  ShowByName("scr002CarInfo");
  // The operator is written with JSON escapes and reaches the handler as Op "1" followed by a
  // control character. Quotes, control character and angle brackets are dropped while the letters
  // between them stay, hence "Op 1" and "CARb42". The box named "Unknown" must not disturb the
  // known ones.
  SubmitCar("Op \\\"1\\\"\\u0007", "CAR<b>42", {{"Vent Valve", true}, {"Car is loaded", true}, {"Unknown", true}});
  EXPECT_EQ(shown, "scr003CarSetupCnfm");
  EXPECT_EQ(Param("SCTUserID"), "Op 1");
  EXPECT_EQ(Param("SCTCarNum"), "CARb42");
  EXPECT_TRUE(Flag("SCTVentValve"));
  EXPECT_TRUE(Flag("SCTCarLoaded"));
  EXPECT_FALSE(Flag("SCTEmptyLoad"));
  EXPECT_EQ(sSCTCB.wTestKind, 2);

  // A new test starts clean; the last car brings back flags, stamp and lot, not the operator.
  ShowByName("scr001MainMenu");
  StartTest();
  EXPECT_FALSE(Flag("SCTVentValve"));
  EXPECT_EQ(Param("SCTScLot"), "");
  EXPECT_EQ(Param("SCTUserID"), "");
  Press("fnLastCarSetup", "", "Last Car");
  EXPECT_TRUE(Flag("SCTVentValve"));
  EXPECT_TRUE(Flag("SCTCarLoaded"));
  EXPECT_TRUE(Flag("SCTScNoSlackAdj"));
  EXPECT_EQ(Param("SCTScLot"), "LOT9");
  EXPECT_EQ(Param("SCTUserID"), "");
  EXPECT_EQ(sSCTCB.wTestKind, 2);

  // Reset keeps operator and car number, clears every flag and the special data.
  APARM_SetParam_String(UIRender_ParamList(), "SCTUserID", "OP", 0);
  // The operator was put in by hand just before, because the last car does not bring one back;
  // otherwise there would be nothing here for the reset to keep.
  Press("fnResetCarInfo", "", "Reset");
  EXPECT_EQ(Param("SCTUserID"), "OP");
  EXPECT_FALSE(Flag("SCTVentValve"));
  EXPECT_FALSE(Flag("SCTScNoSlackAdj"));
  EXPECT_EQ(Param("SCTScStamp"), "");
}

// The message is valid JSON and its field 0 has the id under which the operator normally arrives,
// so a parser that looked at the field alone would store "X".
TEST_F(ProcSctFrontEnd, UnexpectedFormStoresNothing) {
  const std::string msg = R"({"commandSeqNum":1,"template":{"name":"text_actionRow")" + Forms({{0, "X"}}) + "}}";
  JSONControls* p = JSONParse_ParseControls(msg.c_str(), 0);
  ASSERT_NE(p, nullptr);
  SCT_ParseCarInfoParams(p, UIRender_ParamList());
  EXPECT_EQ(Param("SCTUserID"), "");
}

// Each entry is judged separately and gets its own text: slot 0 for the operator, slot 1 for the
// car number. The comparison is case sensitive, and a field that was not sent counts as an empty
// entry. When both match, the test moves on and both slots are empty.
TEST_F(ProcSctFrontEnd, ConfirmationComparesBothEntriesExactly) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> fields;
    const char* screen;
    const char* text0;
    const char* text1;
  } cases[] = {
      {"both match", {{0, "ABC"}, {1, "7"}}, "scr004SCTTestPrep", "", ""},
      {"case differs", {{0, "abc"}, {1, "7"}}, "scr003CarSetupCnfm",
       "Mismatch (Car Setup screen = 'ABC', Confirmation screen = 'abc')", "Entries match."},
      {"car missing", {{0, "ABC"}}, "scr003CarSetupCnfm", "Entries match.",
       "Mismatch (Car Setup screen = '7', Confirmation screen = '')"},
      {"no fields", {}, "scr003CarSetupCnfm", "Mismatch (Car Setup screen = 'ABC', Confirmation screen = '')",
       "Mismatch (Car Setup screen = '7', Confirmation screen = '')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case enters the car anew, because a match leaves the confirmation screen and would
    // give the next case a different starting point.
    StartTest();
    SubmitCar("ABC", "7", {});
    Press("fnCarSetupCnfm", c.fields.empty() ? "" : Forms(c.fields), "Confirm");
    EXPECT_EQ(shown, c.screen);
    EXPECT_EQ(Dyn(0), c.text0);
    EXPECT_EQ(Dyn(1), c.text1);
  }
  // The section title belongs to the test steps; it becomes "13.4" only once the set-up is
  // accepted, so confirming the car must not set it.
  EXPECT_EQ(Param("SCTTitleSection"), "");
}

// A step's screen shows nothing another screen left in the shared list.
TEST_F(ProcSctFrontEnd, NextStepScreensCarryNoTextsOfThePreviousOne) {
  StartTest();
  SubmitCar("ABC", "7", {});
  Press("fnCarSetupCnfm", Forms({{0, "ABC"}, {1, "7"}}), "Confirm");
  ASSERT_EQ(shown, "scr004SCTTestPrep");
  Press("fnTestPrepSubmit", "", "Submit");
  ASSERT_EQ(shown, "scr005SCTPrelimInsp");
  EXPECT_EQ(rendered.find("Entries match"), std::string::npos) << rendered;
  // Answering "No" makes a detour through the general inspection, so the preliminary inspection is
  // rendered a second time after a different screen, whose texts must not show either.
  Press("fnSCTPrelimInspCnfm", Radio("No"), "Submit");
  ASSERT_EQ(shown, "scr006SCTGenInsp");
  Press("fnSCTGenInspCont", "", "Continue");
  ASSERT_EQ(shown, "scr005SCTPrelimInsp");
  EXPECT_EQ(rendered.find("No test results recorded"), std::string::npos) << rendered;
  EXPECT_EQ(rendered.find("General Inspection Continue"), std::string::npos) << rendered;
}

// A recognised answer picks the next screen, while a missing or unknown one leads to the error
// pop-up of that question and never counts as a fail.
TEST_F(ProcSctFrontEnd, InspectionAndHandBrakeAnswersRoute) {
  struct Case {
    const char* screen;
    const char* fn;
    const char* answer;  // nullptr: no answer
    bool emptyLoad;
    const char* want;
  } cases[] = {
      {"scr005SCTPrelimInsp", "fnSCTPrelimInspCnfm", "Yes", false, "scr007SCTHandBrkTst"},
      {"scr005SCTPrelimInsp", "fnSCTPrelimInspCnfm", "No", false, "scr006SCTGenInsp"},
      {"scr005SCTPrelimInsp", "fnSCTPrelimInspCnfm", nullptr, false, "scrSCTPrelimInspSelErrPopup"},
      {"scr007SCTHandBrkTst", "fnSCTHandBrkTstCnfm", "Pass", false, "scr009SCTTstSetUp"},
      {"scr007SCTHandBrkTst", "fnSCTHandBrkTstCnfm", "Fail", false, "scr008SCTHandBrkTstInst"},
      {"scr007SCTHandBrkTst", "fnSCTHandBrkTstCnfm", "Later", false, "scrSCTHandBrkTstSelErrPopup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + " " + (c.answer ? c.answer : "<none>"));
    ShowByName(c.screen);
    Press(c.fn, c.answer ? Radio(c.answer) : "", "Submit");
    EXPECT_EQ(shown, c.want);
  }
  // The error pop-ups' Continue leads straight back to the question.
  ShowByName("scr005SCTPrelimInsp");
  Press("fnSCTPrelimInspCnfm", "", "Submit");
  EXPECT_EQ(Dyn(0), "Preliminary Inspection Yes/No Confirmation.");
  // The last argument makes the button name a screen to show, where the other buttons name a
  // function to call.
  Press("scr005SCTPrelimInsp", "", "Continue", "screen");
  EXPECT_EQ(shown, "scr005SCTPrelimInsp");
  // An empty/load car leaves the hand-brake test for the empty/load set-up.
  APARM_CreateBool(UIRender_ParamList(), "SCTEmptyLoad", true);
  JSONControls* p = JSONParse_ParseControls(
      (R"({"commandSeqNum":5,"template":{"name":"text_btnGroup_actionRow")" + Radio("Pass") + "}}").c_str(), 0);
  // Guards the comparison that follows: if the screen were not in the table, two null pointers
  // would compare equal and the test would pass for nothing.
  ASSERT_NE(UIScreen_Record("scr093"), nullptr);
  EXPECT_EQ(UICTRL_SCT_HandBrkTstCnfm_007(p), UIScreen_Record("scr093"));
}

// The boxes are looked up by name. With one renamed there are still five selected boxes, yet the
// set-up is refused, so counting the selected ones would not do.
TEST_F(ProcSctFrontEnd, TestSetUpNeedsEveryNamedBoxSelected) {
  auto four = AllSetUpBoxes();
  four[2].second = false;
  auto renamed = AllSetUpBoxes();
  renamed[4].first = "Something else";
  struct Case {
    const char* what;
    std::string boxes;
    const char* want;
  } cases[] = {
      {"no boxes", "", "scrSCTTstSetUpSelErrPopup"},
      {"four of five", Boxes(four), "scrSCTTstSetUpSelErrPopup"},
      {"a named box missing", Boxes(renamed), "scrSCTTstSetUpSelErrPopup"},
      {"all five", Boxes(AllSetUpBoxes()), "scr0104PBpRestrTst1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShowByName("scr009SCTTstSetUp");
    Press("fnSCTTstSetUpCnfm", c.boxes, "Start Test");
    EXPECT_EQ(shown, c.want);
  }
  // These checks look at the state left by the last case, the only one that starts the test, so
  // "all five" has to stay at the end of the table. The whole valve word is compared, so one valve
  // too many fails as well.
  EXPECT_EQ(Valves(), 0x40B6u);
  EXPECT_EQ(Param("SCTTitleSection"), "13.4");
  EXPECT_EQ(Param("TextBox1"), ".");
}

TEST_F(ProcSctFrontEnd, QuitButtonsShowTheQuitPopUpWithTheirText) {
  struct Case {
    const char* screen;
    const char* fn;
    const char* text;
  } cases[] = {
      {"scr004SCTTestPrep", "fnSCTTestPrepQuit", "004 Test Preparation Terminated.  No test results recorded."},
      {"scr005SCTPrelimInsp", "fnSCTPrelimInspQuit", "Preliminary Inspection Terminated.  No test results recorded."},
      {"scr006SCTGenInsp", "fnSCTGenInspQuit", "General Inspection Terminated.  No test results recorded."},
      {"scr007SCTHandBrkTst", "fnSCTHandBrkTstQuit", "Hand Brake Test Terminated.  No test results recorded."},
      {"scr008SCTHandBrkTstInst", "fnSCTHandBrkTstInstQuit", "Hand Brake Test Terminated.  No test results recorded."},
      {"scr009SCTTstSetUp", "fnSCTTstSetUpQuit", "Test Set-Up Terminated.  No test results recorded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fn);
    ShowByName(c.screen);
    PressHeader(c.fn);
    EXPECT_EQ(shown, "scrSCTQuitPopup");
    // The text is searched for in the rendered screen, so it has to reach the operator and not
    // merely be stored in a slot.
    EXPECT_NE(rendered.find(c.text), std::string::npos);
  }
}

// The slots work once: a pop-up's option takes what the failed step left there and clears it, so a
// later pop-up cannot jump to an old step. With the slots empty, each handler falls back to a
// pop-up of its own.
TEST_F(ProcSctFrontEnd, PopUpOptionsTakeAndClearTheirSlots) {
  // Static because the callback below captures nothing and could not reach a local counter. It is
  // set to zero separately, since the initialiser runs only once even if the test is repeated in
  // one process.
  static int calls = 0;
  calls = 0;
  sSCTCB.pfnRetry1 = [](JSONControls*, SCTCB*) -> const UIScreen* {
    ++calls;
    return UIScreen_Record("scr017");
  };
  sSCTCB.pReturnPage = UIScreen_Record("scr014a");
  sSCTCB.pReturnPage2 = UIScreen_Record("scr014b");
  // The retry function wins over the return pages: the result is its "scr017", not "scr014a". Both
  // pages are cleared all the same.
  EXPECT_EQ(UICTRL_SCTRetryOpt1(nullptr), UIScreen_Record("scr017"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sSCTCB.pReturnPage, nullptr);
  EXPECT_EQ(sSCTCB.pReturnPage2, nullptr);
  EXPECT_EQ(sSCTCB.pfnRetry1, nullptr);
  // Nothing left: the quit pop-up with the error text.
  EXPECT_EQ(UICTRL_SCTRetryOpt2(nullptr), UIScreen_Record("scrSCTQuitPopup"));
  EXPECT_EQ(Dyn(0), "No valid return-page info available.  Error condition!");
  EXPECT_EQ(UICTRL_SCTTestRetry(nullptr), UIScreen_Record("scrSCTStubPopup"));
  EXPECT_EQ(Dyn(0), "Single Car Test Failed");
  sSCTCB.pReturnPage = UIScreen_Record("scr005SCTPrelimInsp");
  // The first call uses up the return page, so the same call on the next line finds none and ends
  // in the quit pop-up.
  EXPECT_EQ(UICTRL_SCTSelError(nullptr), UIScreen_Record("scr005SCTPrelimInsp"));
  EXPECT_EQ(UICTRL_SCTSelError(nullptr), UIScreen_Record("scrSCTQuitPopup"));
  EXPECT_EQ(UICTRL_SCTWarning(nullptr), UIScreen_Record("scrSCTQuitPopup"));
  EXPECT_EQ(UICTRL_SCTTestsPass(nullptr), UIScreen_Record("scrSCTStubPopup"));
  EXPECT_EQ(Dyn(0), "Single Car Test Passed!");
  EXPECT_EQ(UICTRL_SCTBpRestTstStart(nullptr), UIScreen_Record("scr0114PBpRestTstFail"));
}

TEST_F(ProcSctFrontEnd, NewTestEndsAProcedureStillRunning) {
  ShowByName("scr009SCTTstSetUp");
  Press("fnSCTTstSetUpCnfm", Boxes(AllSetUpBoxes()), "Start Test");
  // Makes sure a procedure is really running before the new test is started; without it the zero
  // count below would prove nothing.
  ASSERT_EQ(UITIMER_ActiveCount(), 1);
  ShowByName("scr001MainMenu");
  Press("fnSingleCarTestPrep");
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
  // -1 marks that the control block holds no timer; a stale number here could later stop a timer
  // that belongs to another step.
  EXPECT_EQ(sSCTCB.iUITimer, -1);
  Run(12000);  // the old drain step would have failed by now
  EXPECT_EQ(shown, "scr002CarInfo");
}

TEST_F(ProcSctFrontEnd, TestQuitVentsTheSystem) {
  PROC_OpenValves(V(8));
  EXPECT_EQ(UICTRL_SCTQuit(nullptr), UIScreen_Record("scr137"));
  EXPECT_EQ(wVentingType, 1);
  // V(8) was opened before the quit and is still open afterwards, together with V(2) and V(5). The
  // exact comparison also shows that no other valve is open.
  EXPECT_EQ(Valves(), V(2) | V(5) | V(8));
  // Venting goes on after the handler has returned, so one UI timer has to be running.
  EXPECT_EQ(UITIMER_ActiveCount(), 1);
}

}  // namespace
}  // namespace proctest

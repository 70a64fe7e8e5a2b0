// Front end of the single car test: car information, confirmation, preparation, inspections,
// hand-brake test and test set-up; the shared pop-up options.
#include <cstdio>
#include <cstring>

#include "procedures/sct/sct.h"
#include "procedures/vs/vs.h"
#include "ui/uifunc.h"

namespace {

// Shown when a pop-up option finds neither a stored handler nor a stored page to go back to.
const char kNoReturnPage[] = "No valid return-page info available.  Error condition!";

const UIScreen* Show(const char* name) { return SCT_Screen(name); }

// The shared parameter list is reset before entry 0 is written, and the screen is fetched last, so
// text from an earlier pop-up is replaced first.
const UIScreen* ResultPopUp(const char* text) {
  DPARM_Reset(&sSharedDynParmList, 1);
  DPARM_SetParam_String(&sSharedDynParmList, 0, text, 0);
  return Show("scrSCTStubPopup");
}

// Returns the first entry with the id, or null when the form is absent or has no such entry. The
// loop stops at the array capacity as well as at the reported count, so an oversized count cannot
// read past the array.
const JSONParse_FormEntry* FormById(const JSONControls* m, int id) {
  if (!m) return nullptr;
  for (int i = 0; i < m->wNumFormEntries && i < JSONPARSE_MAX_FORMENTRIES; ++i)
    if (m->sFormEntries[i].iId == id) return &m->sFormEntries[i];
  return nullptr;
}

// A missing entry gives an empty string, so callers that must tell missing from blank have to test
// the entry pointer themselves. String values are copied as they are; other types are formatted by
// the parameter library.
void FormText(const JSONParse_FormEntry* e, char* out) {
  out[0] = '\0';
  if (!e) return;
  if (e->sValue.dwType == APARM_TYPE_STRING)
    std::snprintf(out, APARM_VALUE_SIZE, "%s", reinterpret_cast<const char*>(e->sValue.bValue));
  else
    APARM_GetDynParamString(&e->sValue, out);
}

// The five boxes of the test set-up, by their labels on "scr009SCTTstSetUp".
const char* const kSetUpBoxes[] = {"4-pressure hose connected", "Blocks installed", "Both angle cocks open",
                                   "Branch-pipe cut-out cock open", "Retainer in direct release"};

// The general check box test must pass first, then every label in kSetUpBoxes must be found
// ticked. Labels are compared exactly, so a wording change on the screen needs the same change in
// the table. With four of the five ticked, or one box missing from the response, the result is
// false.
bool SetUpConfirmed(const JSONControls* m) {
  if (!SCT_TstSetUpCheckCheckBoxResponse(m)) return false;
  for (const char* label : kSetUpBoxes) {
    bool present = false;
    for (int i = 0; i < m->wNumCheckBoxes && i < JSONPARSE_MAX_CHECKBOXES; ++i)
      if (std::strcmp(m->sCheckBoxes[i].szText, label) == 0 && m->sCheckBoxes[i].dwSelected) present = true;
    if (!present) return false;
  }
  return true;
}

}  // namespace

const UIScreen* UICTRL_SingleCarTestPrep(JSONControls*) {
  // A procedure still registered from an earlier test must not outlive the block it uses.
  if (sSCTCB.iUITimer >= 0 || sSCTCB.wEngineInUse) {
    SCT4P_ResetTest(0, 0);
    UITIMER_UnRegisterQuitFunction();
  }
  // A flag left from an earlier test would start the wrong family at the next "pup002".
  SCT_ClearContinuationFlags();
  SCT_StepsReset();
  // A venting quit half-way after a BC-tap leak must not end the next test's venting on the repair screen.
  cDiscProcBCLkgeFlag = 0;
  APARM* list = SCT_List();
  SCT_ResetCarParams(list, true, true);
  // Cleared only after the test at the top has read iUITimer and wEngineInUse; clearing sooner
  // would lose the sign that a procedure still has to be stopped.
  sSCTCB = SCTCB{};
  bool alt = false;
  // A negative index means the list has no such entry, and only then are the last-car parameters
  // reset.
  if (APARM_FindEntry(list, "LCS4PTest", &alt) < 0) SCT_ResetLastCarParams(list);
  return Show("scr002CarInfo");
}

const UIScreen* UICTRL_LastCarSetup(JSONControls*) {
  SCT_LoadLastCarParams(SCT_List());
  return Show("scr002CarInfo");
}

const UIScreen* UICTRL_ResetCarInfo(JSONControls*) {
  SCT_ResetCarParams(SCT_List(), false, true);
  return Show("scr002CarInfo");
}

const UIScreen* UICTRL_CarInfoSpecialCarSetup_002(JSONControls* parsed) {
  SCT_ParseCarInfoParams(parsed, SCT_List());
  return Show("scr002a");
}

// Entries are parsed into the list before the screen changes, so going back keeps what was typed,
// just as saving does.
const UIScreen* UICTRL_SCT_SpecialCarSetupBack_002A(JSONControls* parsed) {
  SCT_ParseCarInfoParams(parsed, SCT_List());
  return Show("scr002CarInfo");
}

const UIScreen* UICTRL_SCT_SpecialCarSave_002A(JSONControls* parsed) {
  SCT_ParseCarInfoParams(parsed, SCT_List());
  return Show("scr002CarInfo");
}

// Parsing comes first because the last-car save works from the list; saving earlier would miss the
// values just submitted.
const UIScreen* UICTRL_SCT_CarInfoSubmit_002(JSONControls* parsed) {
  APARM* list = SCT_List();
  SCT_ParseCarInfoParams(parsed, list);
  SCT_SaveLastCarParams(list);
  SCT_ResetAParms(list);
  return Show("scr003CarSetupCnfm");
}

const UIScreen* UICTRL_SCT_CarInfoMainMenu_002(JSONControls*) { return Show("scr001MainMenu"); }
const UIScreen* UICTRL_SCT_CarSetupMainMenu_003(JSONControls*) { return Show("scr001MainMenu"); }

// Compares the re-entered user ID and car number with the values in the list and moves on only
// when both match. The form ids 0 and 1 also serve as indexes into params and as the text
// positions on the screen, so the three must stay in step.
const UIScreen* UICTRL_SCT_CarSetupCnfm_003(JSONControls* parsed) {
  APARM* list = SCT_List();
  DPARM_Reset(&sSharedDynParmList, 2);
  const char* params[2] = {"SCTUserID", "SCTCarNum"};
  bool mismatch = false;
  for (int id = 0; id < 2; ++id) {
    const JSONParse_FormEntry* e = FormById(parsed, id);
    char stored[APARM_FORMAT_SIZE] = {};
    APARM_GetParamString(list, params[id], stored);
    char entered[APARM_FORMAT_SIZE] = {};
    FormText(e, entered);
    // A missing confirmation entry proves nothing: it counts as a mismatch.
    const bool match = e && std::strcmp(stored, entered) == 0;
    char text[2 * APARM_FORMAT_SIZE + 64] = {};
    // The comparison uses the whole strings, while the message shows at most 40 characters of
    // each, so two long values differing only after that point look alike in the message.
    if (match)
      std::snprintf(text, sizeof text, "Entries match.");
    else
      std::snprintf(text, sizeof text, "Mismatch (Car Setup screen = '%.40s', Confirmation screen = '%.40s')", stored,
                    entered);
    DPARM_SetParam_String(&sSharedDynParmList, id, text, 0);
    // Accumulated rather than returned at once, so both fields get their text even when the first
    // one fails.
    mismatch = mismatch || !match;
  }
  // Returns before the reset below, which keeps the mismatch texts on the redisplayed screen.
  if (mismatch) return Show("scr003CarSetupCnfm");
  // The match texts belong to the confirmation screen; the next step's screens start blank.
  DPARM_Reset(&sSharedDynParmList, 0);
  SCT_SetTestStepInfo(list, "13.1", "", "", "");
  return SCT_RecordBeginThen(Show("scr004SCTTestPrep"));
}

const UIScreen* UICTRL_SCT_TestPrepSubmit_004(JSONControls*) {
  DPARM_Reset(&sSharedDynParmList, 0);
  return Show("scr005SCTPrelimInsp");
}

// Any answer other than Y or N, including none, brings the error pop-up, which is handed the
// question screen.
const UIScreen* UICTRL_SCT_PrelimInspCnfm_005(JSONControls* parsed) {
  switch (SCT_CheckYesNoResponse(parsed)) {
    case 'Y':
      SCT_SetTestStepInfo(SCT_List(), "13.7", nullptr, nullptr, nullptr);
      return Show("scr007SCTHandBrkTst");
    case 'N':
      return Show("scr006SCTGenInsp");
    default:
      return SCT_DoPrelimInspErrPopUp(Show("scr005SCTPrelimInsp"), "Preliminary Inspection Yes/No Confirmation.");
  }
}

// Back to the question after the repairs: nothing was quit, so no quit text on it.
const UIScreen* UICTRL_SCT_GenInspCont_006(JSONControls*) {
  DPARM_Reset(&sSharedDynParmList, 0);
  return Show("scr005SCTPrelimInsp");
}

const UIScreen* UICTRL_SCT_HandBrkTstCnfm_007(JSONControls* parsed) {
  switch (SCT_CheckYesNoResponse(parsed)) {
    case 'Y': {
      APARM* list = SCT_List();
      bool f1 = false, f2 = false;
      // A flag counts only if the parameter can be read and is true; a failed read is treated as
      // not set.
      const bool el = APARM_GetParam_Bool(list, "SCTEmptyLoad", &f1) && f1;
      const bool slope = APARM_GetParam_Bool(list, "SCTWTSlope", &f2) && f2;
      if (el || slope) {
        // The empty/load set-up when the special tests are there; else the car is tested as
        // one without the device rather than left on a dead press.
        if (SCT_SpecialStarter start = SCT_GetSpecialStarter(SCT_Special::EmptyLoadSetup)) return start();
        if (const UIScreen* setup = Show("scr093")) return setup;
      }
      SCT_SetTestStepInfo(list, "13.7", nullptr, nullptr, nullptr);
      return Show("scr009SCTTstSetUp");
    }
    case 'N':
      return Show("scr008SCTHandBrkTstInst");
    default:
      return SCT_DoHandBrkTstErrPopUp(Show("scr007SCTHandBrkTst"), "Hand Brake Test Yes/No Confirmation.");
  }
}

const UIScreen* UICTRL_SCT_HandBrkTstInstCont_008(JSONControls*) { return Show("scr007SCTHandBrkTst"); }

// The step moves to 13.4 and the next test starts only once all five boxes are confirmed;
// otherwise the error pop-up is handed the set-up screen.
const UIScreen* UICTRL_SCT_TstSetUpCnfm_009(JSONControls* parsed) {
  if (!SetUpConfirmed(parsed)) return SCT_DoTstSetUpErrPopUp(Show("scr009SCTTstSetUp"), " ");
  SCT_SetTestStepInfo(SCT_List(), "13.4", nullptr, nullptr, nullptr);
  return UICTRL_SCT_BpRestrTstStart_010A(parsed);
}

// Common end of the front-end quits; a null text is shown as an empty one.
const UIScreen* UICTRL_SCTQuitWithParam(JSONControls*, const char* text) {
  DPARM_Reset(&sSharedDynParmList, 1);
  DPARM_SetParam_String(&sSharedDynParmList, 0, text ? text : "", 0);
  return Show("scrSCTQuitPopup");
}

// The stored page is used once: it is cleared before returning, so a second call without a new
// page ends in the quit pop-up.
const UIScreen* UICTRL_SCTSelError(JSONControls* parsed) {
  const UIScreen* s = sSCTCB.pReturnPage;
  sSCTCB.pReturnPage = nullptr;
  return s ? s : UICTRL_SCTQuitWithParam(parsed, kNoReturnPage);
}

namespace {
// Takes the handler and page of the chosen option, preferring the handler, then the page, then the
// fallback pop-up. Both options are discarded whichever was chosen, so a stale one cannot fire
// later.
const UIScreen* TakeRetry(JSONControls* parsed, bool second, const char* fallbackText, bool resultPopUp) {
  SCT_RetryFn fn = second ? sSCTCB.pfnRetry2 : sSCTCB.pfnRetry1;
  const UIScreen* page = second ? sSCTCB.pReturnPage2 : sSCTCB.pReturnPage;
  // Cleared before fn runs, since fn gets the same block and may store new retries there; clearing
  // afterwards would erase them.
  sSCTCB.pfnRetry1 = sSCTCB.pfnRetry2 = nullptr;
  sSCTCB.pReturnPage = sSCTCB.pReturnPage2 = nullptr;
  if (fn) return fn(parsed, &sSCTCB);
  if (page) return page;
  return resultPopUp ? ResultPopUp(fallbackText) : UICTRL_SCTQuitWithParam(parsed, fallbackText);
}
}  // namespace

const UIScreen* UICTRL_SCTRetryOpt1(JSONControls* parsed) { return TakeRetry(parsed, false, kNoReturnPage, false); }
const UIScreen* UICTRL_SCTRetryOpt2(JSONControls* parsed) { return TakeRetry(parsed, true, kNoReturnPage, false); }
// Differs from option 1 only in its fallback, which is the result pop-up instead of the quit
// pop-up.
const UIScreen* UICTRL_SCTTestRetry(JSONControls* parsed) {
  return TakeRetry(parsed, false, "Single Car Test Failed", true);
}

// Uses only the first handler and leaves the return pages and second handler in place, unlike
// TakeRetry.
const UIScreen* UICTRL_SCTWarning(JSONControls* parsed) {
  SCT_RetryFn fn = sSCTCB.pfnRetry1;
  sSCTCB.pfnRetry1 = nullptr;
  return fn ? fn(parsed, &sSCTCB) : UICTRL_SCTQuitWithParam(parsed, kNoReturnPage);
}

// Records the failure before showing it; the pass counterpart below only shows its text.
const UIScreen* UICTRL_SCTTestFail(JSONControls*) {
  SCT_RecordFailed(0);
  return ResultPopUp("Single Car Test Failed");
}
const UIScreen* UICTRL_SCTTestsPass(JSONControls*) { return ResultPopUp("Single Car Test Passed!"); }
// Leaving the test must leave the car drained, not pressurised behind closed valves.
const UIScreen* UICTRL_SCTQuit(JSONControls* parsed) {
  SCT_RecordQuit();
  return UICTRL_VS_4PVenting_Scr137(parsed);
}
// Shows the restriction test's failure screen and starts nothing itself.
const UIScreen* UICTRL_SCTBpRestTstStart(JSONControls*) { return Show("scr0114PBpRestTstFail"); }

// This and the quits below only show a text; unlike UICTRL_SCTQuit they neither call
// SCT_RecordQuit nor go on to the venting.
const UIScreen* UICTRL_SCT_TestPrepQuit_004(JSONControls* p) {
  return UICTRL_SCTQuitWithParam(p, "004 Test Preparation Terminated.  No test results recorded.");
}
const UIScreen* UICTRL_SCT_PrelimInspQuit_005(JSONControls* p) {
  return UICTRL_SCTQuitWithParam(p, "Preliminary Inspection Terminated.  No test results recorded.");
}
const UIScreen* UICTRL_SCT_GenInspQuit_006(JSONControls* p) {
  return UICTRL_SCTQuitWithParam(p, "General Inspection Terminated.  No test results recorded.");
}
const UIScreen* UICTRL_SCT_HandBrkTstQuit_007(JSONControls* p) {
  return UICTRL_SCTQuitWithParam(p, "Hand Brake Test Terminated.  No test results recorded.");
}
const UIScreen* UICTRL_SCT_HandBrkTstInstQuit_008(JSONControls* p) {
  return UICTRL_SCTQuitWithParam(p, "Hand Brake Test Terminated.  No test results recorded.");
}
const UIScreen* UICTRL_SCT_TstSetUpQuit_009(JSONControls* p) {
  return UICTRL_SCTQuitWithParam(p, "Test Set-Up Terminated.  No test results recorded.");
}

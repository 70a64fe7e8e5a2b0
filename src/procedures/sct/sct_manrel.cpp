// Rigging inspection and manual release.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "procedures/proc_io.h"
#include "procedures/sct/sct.h"
#include "procedures/vs/vs.h"
#include "ui/uifunc.h"

// Walks the operator through a chain of screens and timed steps: check boxes, venting of BP, the
// release rod question, a ten-second pressure check, a charge to 80 psi and, if the cylinder stays
// applied, a 30 psi reduction. Starter functions set the valves and hand a step procedure to
// SCT_BeginStep; the procedure then moves sSCTCB.wStepState and its timers on and returns a
// screen, or null when it has none to offer. Button handlers pick the next starter. The reference
// pressures and sRetractFailed carry results from one step to a later one.
uint16_t wBP_Prev = 0, wAUX_Prev = 0, wEM_Prev = 0;
// Latest readings, in hundredths of a psi like the references above. The check's procedure
// overwrites them on each pass, while the references stay as StartTenSecondCheck read them.
uint16_t wBP_Curr = 0, wAUX_Curr = 0, wEM_Curr = 0;

namespace {

using namespace sctv;

// BP at exactly 2.00 psi counts as drained, because the step waits only while the reading is above
// this value.
constexpr uint16_t kPrepDrainedBP = 200;    // 2.00 psi
constexpr uint64_t kCheckMs = 10000;
// BP has to meet both this limit and the rise limit below: 6.99 psi with a rise of 2.49 psi
// passes, while 7.00 psi or a rise of 2.50 psi fails.
constexpr int kCheckMaxBP = 700;            // 7.00 psi
constexpr int kCheckMaxBPRise = 250;        // 2.50 psi
constexpr int kCheckMaxFall = 100;          // 1.00 psi, AUX and EM
constexpr uint16_t kCharge80BP = 8000;
constexpr uint64_t kCharge80LimitMs = 180000;
constexpr uint64_t kHoldMs = 15000;
constexpr uint16_t kReleasedBelowBC = 280;  // 2.80 psi
constexpr int kReapplyReduction = 3000;     // 30.00 psi
constexpr uint16_t kReappliedAboveBC = 500;  // 5.00 psi

// Which check-box screen raised "pup001", so that its Continue returns there.
uint8_t cRigAndAngFlag = 0;
// At most one of the two flags is set at a time, since BoxesMissing clears both before it sets
// one.
uint8_t cTestPrepFlag = 0;
// The operator confirmed that the cylinder did not retract on the release rod: the family may
// go on, but it has not passed.
bool sRetractFailed = false;
// Differences last rendered by the ten-second check.
int sShownDiff[3] = {};

const UIScreen* Show(const char* name) { return SCT_Screen(name); }
void SetText(const char* name, const char* text) { APARM_SetParam_String(SCT_List(), name, text, 0); }

// Signed hundredths as "-0.99", "2.49".
void SetSigned(const char* name, int hundredths) {
  char t[24];
  // The sign is printed apart from the digits, because integer division would lose it for small
  // values: -5 gives mag 5, which splits into 0 and 05 and prints as "-0.05".
  const unsigned mag = static_cast<unsigned>(hundredths < 0 ? -hundredths : hundredths);
  std::snprintf(t, sizeof t, "%s%u.%02u", hundredths < 0 ? "-" : "", mag / 100, mag % 100);
  SetText(name, t);
}

// The operator's Yes or No: the selected menu button, else the action button, exactly.
char ExactYesNo(const JSONControls* parsed) {
  if (!parsed) return 0;
  // The menu button wins if both kinds are marked. Missing input, or any wording other than "Yes"
  // and "No" in exactly this case, gives 0, which the question handlers turn into a null screen.
  const char* t = parsed->bMenuBtn ? parsed->sMenuBtn.szText : parsed->bActionBtn ? parsed->sActionBtn.szText : nullptr;
  if (!t) return 0;
  if (std::strcmp(t, "Yes") == 0) return 'Y';
  if (std::strcmp(t, "No") == 0) return 'N';
  return 0;
}

// Every named box present and selected; boxes are recognised by one character of their text.
struct BoxKey {
  // Zero-based position in the box text; a text must be longer than this to match.
  size_t index;
  char c;
};
// Marks each key as seen when a selected box matches it, and succeeds once all N are seen. A box
// that matches no key is ignored, and null input leaves no boxes to scan, so the result is false.
template <size_t N>
bool AllBoxesSelected(const JSONControls* parsed, const BoxKey (&keys)[N]) {
  bool seen[N] = {};
  const int n = parsed ? parsed->wNumCheckBoxes : 0;
  for (int i = 0; i < n && i < JSONPARSE_MAX_CHECKBOXES; ++i) {
    const JSONParse_Button& b = parsed->sCheckBoxes[i];
    const size_t len = std::strlen(b.szText);
    for (size_t k = 0; k < N; ++k) {
      // The length is tested first so that a short text is not read past its end: a key at index 4
      // needs at least five characters.
      if (len <= keys[k].index || b.szText[keys[k].index] != keys[k].c) continue;
      // One matching box that is not selected settles the answer, even if another box with the
      // same character is selected.
      if (!b.dwSelected) return false;
      seen[k] = true;
    }
  }
  for (bool s : seen)
    if (!s) return false;
  return true;
}

// The pointer must name one of the two flags above. Both are cleared before it is set, so setting
// it first would lose the way back from "pup001".
const UIScreen* BoxesMissing(uint8_t* flag) {
  cRigAndAngFlag = cTestPrepFlag = 0;
  *flag = 1;
  return Show("pup001");
}

// Shared by the quit handlers. The flags are dropped so that a later "pup001" is not sent back to
// a check-box screen of the abandoned run.
const UIScreen* Quit() {
  cRigAndAngFlag = cTestPrepFlag = 0;
  return SCT_QuitToVent();
}

// A failure of the manual release: the step ends, the screen shows what was measured.
const UIScreen* ManRelFailure(uint64_t closeSet, const char* screen, const char* detail) {
  SCT_StepFailed(SCT_STEP_MANUALRELEASE);
  const char* texts[1] = {detail};
  // With a null detail the count is 0, so the null entry in texts is not offered as a line of
  // text.
  return SCT_FailStep(closeSet, 0, Show(screen), detail ? 1 : 0, texts);
}

// Turns an unreadable channel into a failure of the whole step. The caller passes in closeSet the
// valves its own state holds open, such as P1 while charging.
const UIScreen* InvalidReading(const char* channel, uint16_t status, uint64_t closeSet, const char* screen) {
  char t[APARM_VALUE_SIZE];
  SCT_InvalidReadingText(t, sizeof t, channel, status);
  return ManRelFailure(closeSet, screen, t);
}

// Preparation from its drain state: E3 and E7 open, BP must fall to 2.00 psi.
const UIScreen* StartDrain(uint16_t state, uint64_t timer1Ms) {
  SetText("TextBox1", "");
  // The state decides where the procedure enters. State 0 with 200 ms waits and then opens E7;
  // state 1 with no time goes straight to watching BP, for a caller that has already opened both
  // valves.
  SCT_BeginStep("SCT_PrepManRelTest_Proc", UICTRL_SCT_PrepManRelTest_Proc_029A, UICTRL_SCT_PrepManRelTestQuit_029A,
                state, timer1Ms, 0);
  SCT_SetTimerString(timer1Ms);
  return Show("scr029a");
}

const UIScreen* StartTenSecondCheck() {
  // E3 and E7 are shut before the references are read; left open, they would go on venting BP and
  // hide a rise during the ten seconds.
  SCT4P_ResetTest(E3 | E7, 0);
  struct {
    uint16_t adc;
    const char* name;
    const char* screen;
    uint16_t* prev;
  } const reads[] = {{PROC_ADC_BP, "BP", "scr123", &wBP_Prev},
                     {PROC_ADC_AUX, "AUX", "scr124", &wAUX_Prev},
                     {PROC_ADC_EM, "EM", "scr125", &wEM_Prev}};
  for (const auto& r : reads) {
    uint16_t st = 0;
    // An unreadable reference ends the check before its clock starts, on the screen that the same
    // channel would get for a failed limit.
    if (!SCT_ReadPressure(r.adc, r.prev, &st)) return InvalidReading(r.name, st, 0, r.screen);
  }
  // Current and reference start equal, which agrees with the 0.00 put in the text boxes and the
  // zeros in sShownDiff.
  wBP_Curr = wBP_Prev;
  wAUX_Curr = wAUX_Prev;
  wEM_Curr = wEM_Prev;
  for (const char* n : {"TextBox1", "TextBox2", "TextBox3"}) SetSigned(n, 0);
  sShownDiff[0] = sShownDiff[1] = sShownDiff[2] = 0;
  SCT_BeginStep("SCT_PrepManRelFnTest_Proc", UICTRL_SCT_PrepManRelFnTest_Proc_030B, UICTRL_SCT_ManRelFnTestQuit_030B,
                0, kCheckMs, 0);
  SCT_SetTimerString(kCheckMs);
  return Show("scr030b");
}

// A failed check is repeated from the release rod: BP vented again, then the question.
const UIScreen* RepeatCheck() {
  SCT4P_ResetTest(0, 0);
  // StartTenSecondCheck shut these two valves. They are opened here because the drain procedure is
  // entered at state 1, past the point where it would open E7 itself.
  PROC_OpenValves(E3 | E7);
  return StartDrain(1, 0);
}

const UIScreen* StartCharge80() {
  // BCE and E5 were opened when the ten-second check passed, so they have to be shut again before
  // P1 starts the charge.
  SCT4P_ResetTest(BCE | E5, P1 | CBP);
  SCT_BeginStep("SCT_ManRelFnSysChrg80_Proc", UICTRL_SCT_ManRelFnSysChrg80_Proc_030C,
                UICTRL_SCT_ManRelFnSysChrg80Quit_030C, 0, kCharge80LimitMs, 0);
  SCT_SetTimerString(0);
  return Show("scr030c");
}

const UIScreen* StartReapply() {
  SCT4P_ResetTest(0, 0);
  uint16_t bp = 0, st = 0;
  // The reference is read before the venting valves open. Read later, it would already be lower,
  // and the 30 psi would be measured from the wrong starting point.
  if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) return InvalidReading("BP", st, 0, "scr030e");
  wManRelBP = bp;
  PROC_OpenValves(E3 | E2 | E8);
  SCT_BeginStep("SCT_ManRelFnVerBrksProc", UICTRL_SCT_ManRelFnVerBrks_Proc_030D, UICTRL_SCT_ManRelFnVerBrksQuit_030D,
                0, 0, 0);
  SCT_SetTimerString(0);
  return Show("scr030d");
}

// The family is over; the application sensitivity charge follows.
const UIScreen* HandOver(bool passed) {
  // A confirmed retract failure withholds the pass even when the charge went well. With or without
  // a pass, the sequence goes on to the next charge.
  if (passed && !sRetractFailed) SCT_StepPassed(SCT_STEP_MANUALRELEASE);
  SCT4P_ResetTest(0, 0);
  return SCT_StartAppSenCharge();
}

}  // namespace

// ---- Rigging and angularity ----

const UIScreen* SCT_StartRigging() {
  cRigAndAngFlag = cTestPrepFlag = 0;
  sRetractFailed = false;
  SCT_SetTestStepInfo(SCT_List(), "13.8.6", nullptr, nullptr, "Rigging and Angularity Inspection");
  DPARM_Reset(&sSharedDynParmList, 0);
  return Show("scr028");
}

const UIScreen* UICTRL_SCT_RigAndAngCont_028(JSONControls* parsed) {
  // Positions count from zero, so {4, 'B'} asks for B as the fifth character.
  static const BoxKey kKeys[] = {{3, 'A'}, {4, 'B'}, {3, 'R'}};
  if (!AllBoxesSelected(parsed, kKeys)) return BoxesMissing(&cRigAndAngFlag);
  SCT_StepPassed(SCT_STEP_RIGGING);
  // The leakage test left CBP closed; without it E3 and E7 would vent the head alone and the
  // release rod would be tried on a charged car.
  SCT4P_ResetTest(0, E3 | CBP);
  SCT_SetTestStepInfo(SCT_List(), "13.19", nullptr, nullptr, "Preparing for Manual Release Test.");
  // E3 is open already; E7 follows when the 200 ms have run out in state 0 of the procedure.
  return StartDrain(0, 200);
}

const UIScreen* UICTRL_SCT_RigAndAngProb_028(JSONControls*) { return Show("pup006"); }
const UIScreen* UICTRL_SCT_SelCnfmBack_Pup006(JSONControls*) { return Show("scr028"); }
const UIScreen* UICTRL_SCT_SelCnfmCont_Pup006(JSONControls*) {
  // The failure is recorded, yet the operator lands on the check boxes again, and preparation
  // still starts only through Continue with all three boxes selected.
  SCT_StepFailed(SCT_STEP_RIGGING);
  return Show("scr028");
}

const UIScreen* UICTRL_SCT_SelErrCont_Pup001(JSONControls*) {
  // This flag takes precedence and leaves the two check-box flags untouched. Each of those is
  // cleared as it is used, so one error screen leads back once.
  if (bDT_Flag) return Show("scr204");
  if (cRigAndAngFlag) {
    cRigAndAngFlag = 0;
    return Show("scr028");
  }
  if (cTestPrepFlag) {
    cTestPrepFlag = 0;
    return Show("scr033");
  }
  return nullptr;
}

// ---- Preparation: BP vented through E3 and E7 ----

const UIScreen* UICTRL_SCT_PrepManRelTest_Proc_029A(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.wStepState == 0) {
    // State 0 only waits out the delay before E7 is opened; BP is not looked at until state 1.
    if (sSCTCB.dwTimer1MS > 0) return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr029a"));
    PROC_OpenValves(E7);
    sSCTCB.wStepState = 1;
    return Show("scr029a");
  }
  uint16_t bp = 0, st = 0;
  if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) {
    // Never taken as vented; the operator sees why the step waits.
    char t[APARM_VALUE_SIZE];
    SCT_InvalidReadingText(t, sizeof t, "BP", st);
    SetText("TextBox1", t);
    return Show("scr029a");
  }
  // There is no time limit here: 2.01 psi keeps the step waiting, 2.00 psi lets it go on to the
  // release rod question.
  if (bp > kPrepDrainedBP) return nullptr;
  // E3 and E7 stay open while the operator works the release rod.
  SCT4P_ResetTest(0, 0);
  sSCTCB.wStepState = 1;
  sSCTCB.wTimerMode = SCT_TIMER_COUNT_DOWN;
  sSCTCB.dwTimer1MS = sSCTCB.dwTimer2MS = sSCTCB.dwElapsedMS = 0;
  SetText("TextBox1", "");
  SCT_SetTestStepInfo(SCT_List(), "13.19", nullptr, nullptr, "Manual Release Functionality");
  return Show("scr030a");
}

// ---- Release rod question ----

const UIScreen* UICTRL_SCT_ManRelFnCnfm_030A(JSONControls* parsed) {
  switch (ExactYesNo(parsed)) {
    case 'Y':
      // A repeated check comes back through this question, so Yes here cancels a retract failure
      // confirmed earlier and makes a pass possible again.
      sRetractFailed = false;
      return StartTenSecondCheck();
    case 'N':
      return Show("scr031a");
    default:
      return nullptr;
  }
}

const UIScreen* UICTRL_SCT_ManRelFnFailCnfm_031A(JSONControls* parsed) {
  switch (ExactYesNo(parsed)) {
    case 'Y':
      // The ten-second check still runs after a confirmed failure; the flag makes HandOver leave
      // out the pass if the later steps succeed.
      sRetractFailed = true;
      SCT_StepFailed(SCT_STEP_MANUALRELEASE);
      return StartTenSecondCheck();
    case 'N':
      return Show("scr030a");
    default:
      return nullptr;
  }
}

// ---- Ten seconds with the release rod worked: BP stays down, reservoirs keep their air ----

const UIScreen* UICTRL_SCT_PrepManRelFnTest_Proc_030B(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.wStepState != 0) return nullptr;
  uint16_t st = 0;
  // An unreadable channel fails the step at once, on any pass, whereas the pressure limits are
  // judged only when the ten seconds are over.
  if (!SCT_ReadPressure(PROC_ADC_BP, &wBP_Curr, &st)) return InvalidReading("BP", st, 0, "scr123");
  if (!SCT_ReadPressure(PROC_ADC_AUX, &wAUX_Curr, &st)) return InvalidReading("AUX", st, 0, "scr124");
  if (!SCT_ReadPressure(PROC_ADC_EM, &wEM_Curr, &st)) return InvalidReading("EM", st, 0, "scr125");
  const int bp = wBP_Curr;
  // Each difference is positive when the pressure moves the wrong way: BP from 1.20 to 3.00 psi is
  // a rise of 180, AUX from 70.00 to 69.20 psi is a fall of 80.
  const int bpRise = bp - static_cast<int>(wBP_Prev);
  const int auxFall = static_cast<int>(wAUX_Prev) - static_cast<int>(wAUX_Curr);
  const int emFall = static_cast<int>(wEM_Prev) - static_cast<int>(wEM_Curr);
  SetSigned("TextBox1", bpRise);
  SetSigned("TextBox2", auxFall);
  SetSigned("TextBox3", emFall);
  if (sSCTCB.dwTimer1MS > 0) {
    // Live values: a new rendering when a difference or the clock has moved.
    const bool moved = sShownDiff[0] != bpRise || sShownDiff[1] != auxFall || sShownDiff[2] != emFall;
    sShownDiff[0] = bpRise;
    sShownDiff[1] = auxFall;
    sShownDiff[2] = emFall;
    const UIScreen* s = SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr030b"));
    // The clock's screen is used if there is one. Otherwise a changed difference is enough to show
    // the screen again, and null is left for a pass where nothing moved.
    return s ? s : moved ? Show("scr030b") : nullptr;
  }
  char detail[APARM_VALUE_SIZE];
  // Signs are written separately for the same reason as in SetSigned: a rise of -40 divides to 0
  // and 40 and must read "-0.40".
  std::snprintf(detail, sizeof detail, "BP %d.%02d psi, rise %s%d.%02d psi; AUX fall %s%d.%02d psi; EM fall %s%d.%02d psi",
                bp / 100, bp % 100, bpRise < 0 ? "-" : "", std::abs(bpRise) / 100, std::abs(bpRise) % 100,
                auxFall < 0 ? "-" : "", std::abs(auxFall) / 100, std::abs(auxFall) % 100, emFall < 0 ? "-" : "",
                std::abs(emFall) / 100, std::abs(emFall) % 100);
  // The first limit broken, in the order BP, AUX, EM, chooses the screen, while detail carries all
  // three channels. A fall of 0.99 psi passes and 1.00 psi fails.
  if (bp >= kCheckMaxBP || bpRise >= kCheckMaxBPRise) return ManRelFailure(0, "scr123", detail);
  if (auxFall >= kCheckMaxFall) return ManRelFailure(0, "scr124", detail);
  if (emFall >= kCheckMaxFall) return ManRelFailure(0, "scr125", detail);
  SCT4P_ResetTest(0, BCE | E5);
  cRigAndAngFlag = cTestPrepFlag = 0;
  return Show("scr033");
}

// Whichever channel failed, the whole check is repeated with new references, starting from the
// vented brake pipe.
const UIScreen* UICTRL_SCT_ManRelFnBPFail_123(JSONControls*) { return RepeatCheck(); }
const UIScreen* UICTRL_SCT_ManRelFnAUXFail_124(JSONControls*) { return RepeatCheck(); }
const UIScreen* UICTRL_SCT_ManRelFnEMFail_125(JSONControls*) { return RepeatCheck(); }

// ---- Blocks off, connectors off, cut-out cock closed; charge to 80 psi ----

const UIScreen* UICTRL_SCT_TestPrepCont_033(JSONControls* parsed) {
  static const BoxKey kKeys[] = {{0, 'A'}, {0, 'R'}, {0, 'C'}};
  if (!AllBoxesSelected(parsed, kKeys)) return BoxesMissing(&cTestPrepFlag);
  return StartCharge80();
}

const UIScreen* UICTRL_SCT_ManRelFnCont_032(JSONControls*) { return StartCharge80(); }

// Gives callers outside this file a way to the charge, since StartCharge80 has internal linkage.
const UIScreen* SCT_StartManRelCharge80() { return StartCharge80(); }

const UIScreen* UICTRL_SCT_ManRelFnSysChrg80_Proc_030C(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.wStepState == 0) {
    uint16_t bp = 0, st = 0;
    if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) return InvalidReading("BP", st, P1, "scr031b");
    // Tested before the clock, so reaching 80.00 psi on the very pass where the 180 s run out
    // still counts as charged.
    if (bp >= kCharge80BP) {
      PROC_CloseValves(P1);
      sSCTCB.wStepState = 1;
      sSCTCB.wTimerMode = SCT_TIMER_COUNT_DOWN;
      // The same timer that limited the charge is now loaded with the hold, and state 1 reads it
      // as the time left before BC is judged.
      sSCTCB.dwTimer1MS = kHoldMs;
      sSCTCB.dwTimer2MS = sSCTCB.dwElapsedMS = 0;
      SCT_SetTimerString(kHoldMs);
      return Show("scr030c");
    }
    if (sSCTCB.dwTimer1MS > 0) return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr030c"));
    // Not charged in time: the supply is shut so that a reduction can follow.
    char t[APARM_VALUE_SIZE];
    std::snprintf(t, sizeof t, "BP %u.%02u psi after 180 s of charging (80.00 psi needed).", bp / 100u, bp % 100u);
    return ManRelFailure(P1, "scr031b", t);
  }
  if (sSCTCB.wStepState != 1) return nullptr;
  if (sSCTCB.dwTimer1MS > 0) return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr030c"));
  uint16_t bc = 0, st = 0;
  // P1 was shut on entry to the hold, so this failure has no valve to close and passes 0.
  if (!SCT_ReadPressure(PROC_ADC_BC, &bc, &st)) return InvalidReading("BC", st, 0, "scr031b");
  // The limit itself fails: 2.79 psi counts as released, 2.80 psi does not.
  if (bc >= kReleasedBelowBC) {
    char t[APARM_VALUE_SIZE];
    std::snprintf(t, sizeof t, "BC %u.%02u psi after the 15 s hold (below 2.80 psi needed).", bc / 100u, bc % 100u);
    return ManRelFailure(0, "scr031b", t);
  }
  return HandOver(true);
}

const UIScreen* UICTRL_SCT_ManRelFnSysChrgFailCnfm_031B(JSONControls* parsed) {
  switch (ExactYesNo(parsed)) {
    case 'Y':
      return StartReapply();
    case 'N':
      // No leads to "scr032" and a fresh charge, while Yes goes on to the reduction, which tests
      // whether the brakes will apply at all.
      return Show("scr032");
    default:
      return nullptr;
  }
}

// ---- 30 psi reduction: the brakes must apply again ----

const UIScreen* SCT_ContManRelReapply() { return StartReapply(); }

const UIScreen* UICTRL_SCT_ManRelFnVerBrks_Proc_030D(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.wStepState == 0) {
    uint16_t bp = 0, st = 0;
    if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) return InvalidReading("BP", st, E3 | E2 | E8, "scr030e");
    // From a reference of 80.00 psi the valves stay open until BP reads 50.00 psi, where the
    // difference is 3000 and no longer below the limit. This wait has no timeout; the clock shows
    // elapsed time.
    if (static_cast<int>(wManRelBP) - static_cast<int>(bp) < kReapplyReduction)
      return SCT_RefreshTimer(sSCTCB.dwElapsedMS, Show("scr030d"));
    PROC_CloseValves(E3 | E2 | E8);
    sSCTCB.wStepState = 1;
    sSCTCB.wTimerMode = SCT_TIMER_COUNT_DOWN;
    sSCTCB.dwTimer1MS = kHoldMs;
    sSCTCB.dwTimer2MS = sSCTCB.dwElapsedMS = 0;
    SCT_SetTimerString(kHoldMs);
    return Show("scr030d");
  }
  if (sSCTCB.wStepState != 1) return nullptr;
  if (sSCTCB.dwTimer1MS > 0) return SCT_RefreshTimer(sSCTCB.dwTimer1MS, Show("scr030d"));
  if (SCT_CarFlag("SCTVentValve")) {
    // Taken only if the car has the flag and a starter is registered; with a null starter the
    // normal BC check follows. On this path BC is not read and HandOver is not called.
    if (SCT_SpecialStarter ventValve = SCT_GetSpecialStarter(SCT_Special::VentValveSenSetup)) {
      SCT4P_ResetTest(0, 0);
      SCT_SetTestStepInfo(SCT_List(), "", "", "", "Vent Valve Sensitivity Setup Test");
      // State and timers are cleared before the starter is called, so it does not begin with this
      // step's state 1 or its hold time.
      sSCTCB.wStepState = 0;
      sSCTCB.wTimerMode = SCT_TIMER_COUNT_DOWN;
      sSCTCB.dwTimer1MS = sSCTCB.dwTimer2MS = 0;
      return ventValve();
    }
  }
  uint16_t bc = 0, st = 0;
  if (!SCT_ReadPressure(PROC_ADC_BC, &bc, &st)) return InvalidReading("BC", st, 0, "scr030e");
  // Exactly 5.00 psi still fails; the first passing reading is 5.01 psi.
  if (bc <= kReappliedAboveBC) {
    char t[APARM_VALUE_SIZE];
    std::snprintf(t, sizeof t, "BC %u.%02u psi 15 s after the reduction (above 5.00 psi needed).", bc / 100u,
                  bc % 100u);
    return ManRelFailure(0, "scr030e", t);
  }
  // The brakes applied again; the release during the charge had failed, so no pass is marked.
  return HandOver(false);
}

const UIScreen* UICTRL_SCT_ManRelFnBrksFailCont_030E(JSONControls*) {
  SCT4P_ResetTest(0, 0);
  // Back to the question that led here, so the operator can choose another reduction or a new
  // charge.
  return Show("scr031b");
}

// ---- Quits: every one ends in the four-pressure venting ----

const UIScreen* UICTRL_SCT_RigAndAngQuit_028(JSONControls*) { return Quit(); }
const UIScreen* UICTRL_SCT_PrepManRelTestQuit_029A(JSONControls*) { return Quit(); }
const UIScreen* UICTRL_SCT_ManRelFnQuit_030A(JSONControls*) { return Quit(); }
const UIScreen* UICTRL_SCT_ManRelFnTestQuit_030B(JSONControls*) { return Quit(); }
const UIScreen* UICTRL_SCT_ManRelFnFailQuit_031A(JSONControls*) { return Quit(); }
const UIScreen* UICTRL_SCT_TestPrepQuit_033(JSONControls*) { return Quit(); }
const UIScreen* UICTRL_SCT_ManRelFnSysChrg80Quit_030C(JSONControls*) { return Quit(); }
const UIScreen* UICTRL_SCT_ManRelFnSysChrgFailQuit_031B(JSONControls*) { return Quit(); }
const UIScreen* UICTRL_SCT_ManRelFnVerBrksQuit_030D(JSONControls*) { return Quit(); }

// Ties the handler names to the functions above. The step procedures are absent from the table
// because they are passed to SCT_BeginStep by their starters.
void SCT_BindManualRelease() {
  static const UIFunctionBinding kBindings[] = {
      {"fnRigAndAngQuit", UICTRL_SCT_RigAndAngQuit_028},
      {"fnRigAndAngCont", UICTRL_SCT_RigAndAngCont_028},
      {"fnRigAndAngProb", UICTRL_SCT_RigAndAngProb_028},
      {"fnUserSelCnfmBack", UICTRL_SCT_SelCnfmBack_Pup006},
      {"fnUserSelCnfmCont", UICTRL_SCT_SelCnfmCont_Pup006},
      {"fnPrepManRelTestQuit", UICTRL_SCT_PrepManRelTestQuit_029A},
      {"fnManRelFnQuit", UICTRL_SCT_ManRelFnQuit_030A},
      {"fnManRelFnCnfm", UICTRL_SCT_ManRelFnCnfm_030A},
      {"fnManRelFnFailQuit", UICTRL_SCT_ManRelFnFailQuit_031A},
      {"fnManRelFnFailCnfm", UICTRL_SCT_ManRelFnFailCnfm_031A},
      {"fnManRelFnTestQuit", UICTRL_SCT_ManRelFnTestQuit_030B},
      {"fnManRelFnBPFail", UICTRL_SCT_ManRelFnBPFail_123},
      {"fnManRelFnAUXFail", UICTRL_SCT_ManRelFnAUXFail_124},
      {"fnManRelFnEMFail", UICTRL_SCT_ManRelFnEMFail_125},
      {"fnTestPrepQuit", UICTRL_SCT_TestPrepQuit_033},
      {"fnTestPrepCont", UICTRL_SCT_TestPrepCont_033},
      {"fnManRelFnSysChrg80Quit", UICTRL_SCT_ManRelFnSysChrg80Quit_030C},
      {"fnManRelFnSysChrgFailQuit", UICTRL_SCT_ManRelFnSysChrgFailQuit_031B},
      {"fnManRelFnSysChrgFailCnfm", UICTRL_SCT_ManRelFnSysChrgFailCnfm_031B},
      {"fnManRelFnCont", UICTRL_SCT_ManRelFnCont_032},
      {"fnManRelFnVerBrksQuit", UICTRL_SCT_ManRelFnVerBrksQuit_030D},
      {"fnManRelFnBrksFailCont", UICTRL_SCT_ManRelFnBrksFailCont_030E},
      {"fnpup001Continue", UICTRL_SCT_SelErrCont_Pup001},
  };
  UIFunction_Bind(kBindings, std::size(kBindings));
}

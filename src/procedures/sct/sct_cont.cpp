// System-charge continuation, service reduction and piston travel.
#include "procedures/sct/sct.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "procedures/proc_io.h"
#include "ui/uifunc.h"

namespace {

// Which family a "pup002" continues, in the order the flags are examined.
struct ContinuationRow {
  // Non-zero means this family waits to be continued; UICTRL_SCT_Pup002Cont clears it through this
  // pointer before it calls start.
  uint8_t* flag;
  const UIScreen* (*start)();
};
// Row order is priority. If cSysChrgSysLkgFlag and cAAVTestFlag are both set, the service
// reduction starts and the search leaves cAAVTestFlag set for a later Continue.
const ContinuationRow kContinuation[] = {
    {&cSysChrgSysLkgFlag, SCT_ContServiceReduction}, {&cManRelFnSysChrg80Flag, SCT_ContManRelReapply},
    {&cAppSenTestFlag, SCT_ContAppSenReduction},     {&cAAVTestFlag, SCT_ContAAVReduction},
    {&cSrvStabSysChrgFlag, SCT_ContSrvStabReduction}, {&cRetSysChrgFlag, SCT_ContRetTestBC},
    {&cSysChrgEmergTestFlag, SCT_ContEmergServReduct},
};

// Inclusive limit: a reading of 5001 keeps the reduction waiting, 5000 ends it.
constexpr uint16_t kSrvReductEndBP = 5000;   // 50.00 psi
constexpr int kPistons = 4;
// This limit also keeps an accepted travel well inside uint16_t, which the cast in ReadPistonForm
// relies on.
constexpr int kPistonMaxHundredths = 3000;   // 30.00 in: no cylinder travels further
// Inclusive: a first entry of 7.50 against a second of 8.00 is within tolerance, 8.01 is not.
constexpr int kPistonToleranceHundredths = 50;

// Piston travels in hundredths of an inch: the first entries and the second measurement.
uint16_t wPiston[kPistons] = {};
// Both arrays outlive a single form, so a field missing from a later form keeps the value
// submitted before. SCT_ContServiceReduction zeroes them.
uint16_t wPistonCurr[kPistons] = {};

// Index i is piston i + 1 here, in the parameter names below and in the form's field ids, so the
// tables must stay in the same order.
const char* const kTextBoxes[kPistons] = {"TextBox1", "TextBox2", "TextBox3", "TextBox4"};
const char* const kFirstParams[kPistons] = {"SCTResPistTv1_1", "SCTResPistTv1_2", "SCTResPistTv1_3",
                                            "SCTResPistTv1_4"};
const char* const kSecondParams[kPistons] = {"SCTResPistTv2_1", "SCTResPistTv2_2", "SCTResPistTv2_3",
                                             "SCTResPistTv2_4"};

const UIScreen* Show(const char* name) { return SCT_Screen(name); }
void SetText(const char* name, const char* text) { APARM_SetParam_String(SCT_List(), name, text, 0); }

// The second measurement writes a box only for a piston out of tolerance, so old text would
// otherwise stay beside pistons that are now within it.
void ClearTextBoxes() {
  for (const char* n : kTextBoxes) SetText(n, "");
}

// A screen shown with one line of explanation in dynamic entry 0 (or none).
const UIScreen* ShowWithMessage(const char* screen, const char* message) {
  // Resetting to no entries when message is null removes a refusal left by an earlier form;
  // otherwise the next screen could show it again.
  DPARM_Reset(&sSharedDynParmList, message ? 1 : 0);
  if (message) DPARM_SetParam_String(&sSharedDynParmList, 0, message, 0);
  return Show(screen);
}

// ---- Piston travel entries ----

// "7", "7.5", "7.25", " 8.125 " (rounded to hundredths); nothing else: no sign, no exponent,
// no words such as nan or inf.
bool ParseInchesText(const char* text, int* hundredths) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  // Whole inches and the fraction are collected as integers, so the decimal text is not passed
  // through floating point.
  long whole = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
    // Tested before the multiplication, this caps whole at 3000 * 10 + 9 = 30009, so a long row of
    // digits cannot overflow. It is not the travel limit: "31" gets past here and is refused below
    // as 3100.
    if (whole > kPistonMaxHundredths) return false;
    whole = whole * 10 + (*p - '0');
  }
  int frac = 0, fracDigits = 0;
  bool roundUp = false;
  if (*p == '.') {
    for (++p; *p >= '0' && *p <= '9'; ++p, ++fracDigits) {
      // The first two decimals are kept, the third decides the rounding and later ones are only
      // skipped: "8.125" gives 12 and rounds up to 813, while "7.2549" stays 725.
      if (fracDigits < 2)
        frac = frac * 10 + (*p - '0');
      else if (fracDigits == 2)
        roundUp = *p >= '5';
    }
  }
  // Refuses empty text, blanks and a lone ".". A digit on either side of the point is enough: "7."
  // gives 700 and ".5" gives 50.
  if (digits == 0 && fracDigits == 0) return false;
  while (*p == ' ' || *p == '\t') ++p;
  // After trailing blanks the text must end, so "7.5in" and "7 5" are refused rather than read as
  // far as they make sense.
  if (*p != '\0') return false;
  // A single decimal means tenths: "7.5" has frac 5, which must become 50 hundredths.
  if (fracDigits == 1) frac *= 10;
  // Adding the rounding to the total lets it carry into the inches: "7.999" is 700 + 99 + 1 = 800.
  const long value = whole * 100 + frac + (roundUp ? 1 : 0);
  // The limit applies to the rounded value: "30.004" becomes 3000 and is accepted, "30.005"
  // becomes 3001 and is refused. On refusal *hundredths is left untouched.
  if (value > kPistonMaxHundredths) return false;
  *hundredths = static_cast<int>(value);
  return true;
}

// A form value may arrive as text or as a number. Each branch fills shown before it judges the
// value, so that the refusal message can quote what was entered.
bool ParseInches(const APARM_TypedVal& v, int* hundredths, char* shown, size_t shownSize) {
  if (v.dwType == APARM_TYPE_STRING) {
    std::snprintf(shown, shownSize, "%.20s", reinterpret_cast<const char*>(v.bValue));
    return ParseInchesText(reinterpret_cast<const char*>(v.bValue), hundredths);
  }
  if (v.dwType == APARM_TYPE_DOUBLE) {
    double d = 0;
    // The value is held as raw bytes; copying them avoids reading a double through a pointer of
    // the wrong type or alignment.
    std::memcpy(&d, v.bValue, sizeof d);
    std::snprintf(shown, shownSize, "%g", d);
    // Finite and range checks come before lround, whose result is unspecified for NaN or for
    // values too large for long.
    if (!std::isfinite(d) || d < 0 || d * 100 > kPistonMaxHundredths) return false;
    *hundredths = static_cast<int>(std::lround(d * 100));
    return *hundredths <= kPistonMaxHundredths;
  }
  // Other value types have no readable form here; the question mark stands in for the entry in the
  // message.
  std::snprintf(shown, shownSize, "?");
  return false;
}

// Reads the form's fields 0 to 3 into values; a field that is not in the form keeps its value.
// Any field that is present but not a travel refuses the whole form: nullptr, or the text.
bool ReadPistonForm(const JSONControls* parsed, uint16_t* values, char* error, size_t errorSize) {
  // The form is read into a copy, so if field 2 is bad, a good field 0 from the same form is not
  // stored either.
  uint16_t next[kPistons];
  std::memcpy(next, values, sizeof next);
  // A null form counts as having no entries: the function succeeds and the values stay as they
  // were.
  const int n = parsed ? parsed->wNumFormEntries : 0;
  for (int i = 0; i < n && i < JSONPARSE_MAX_FORMENTRIES; ++i) {
    const JSONParse_FormEntry& e = parsed->sFormEntries[i];
    // Entries with other ids are skipped, not refused. If an id occurs twice, the later valid
    // entry wins.
    if (e.iId < 0 || e.iId >= kPistons) continue;
    int h = 0;
    char shown[32] = {};
    if (!ParseInches(e.sValue, &h, shown, sizeof shown)) {
      std::snprintf(error, errorSize,
                    "Piston %d entry '%s' refused: enter the travel in inches, 0.00 to 30.00 (for example 7.50).",
                    e.iId + 1, shown);
      return false;
    }
    next[e.iId] = static_cast<uint16_t>(h);
  }
  std::memcpy(values, next, sizeof next);
  return true;
}

// Two padded decimals keep small parts correct: 725 prints as "7.25" and 705 as "7.05".
void FormatInches(uint16_t h, char* out, size_t size) { std::snprintf(out, size, "%u.%02u", h / 100u, h % 100u); }

const UIScreen* ShowMeasurementEntry() {
  SCT_SetTestStepInfo(SCT_List(), "13.8.5.1", nullptr, nullptr, "Piston Travel Measurement");
  return ShowWithMessage("scr026", nullptr);
}

}  // namespace

// Starts the first pending family and returns its screen; with no flag set it returns nullptr and
// changes nothing.
const UIScreen* UICTRL_SCT_Pup002Cont(JSONControls*) {
  for (const ContinuationRow& row : kContinuation) {
    if (!*row.flag) continue;
    *row.flag = 0;
    // The step procedures branch on wStepState, so leftovers of the previous step are cleared
    // before the starter runs. The starter may then set its own values, which is why this cannot
    // come after the call.
    sSCTCB.wSubState = 0;
    sSCTCB.wStepState = 0;
    sSCTCB.wTimerMode = SCT_TIMER_COUNT_DOWN;
    return row.start();
  }
  return nullptr;
}

// ---- Service reduction ----

const UIScreen* SCT_ContServiceReduction() {
  // A new car's pistons: nothing of the last car's entries may stand in for a missing field.
  std::memset(wPiston, 0, sizeof wPiston);
  std::memset(wPistonCurr, 0, sizeof wPistonCurr);
  // Without this, the last car's failed verification would send "verify" on scr021 to the second
  // measurement instead of the first.
  cPistTrvlVerFlag = 0;
  if (SCT_CarFlag("SCTVentValve")) {
    // The vent valve test comes first when the car has the valve and a starter is available. With
    // no starter, control falls through to the ordinary service reduction.
    if (SCT_SpecialStarter ventValve = SCT_GetSpecialStarter(SCT_Special::VentValveStab)) {
      SCT4P_ResetTest(sctv::P1, sctv::E7);
      SCT_SetTestStepInfo(SCT_List(), nullptr, nullptr, nullptr, "Vent Valve Stability Test");
      return ventValve();
    }
  }
  return SCT_StartServiceReduction();
}

// Unlike SCT_ContServiceReduction, this leaves the piston entries alone and does not look at the
// vent valve.
const UIScreen* SCT_StartServiceReduction() {
  SCT4P_ResetTest(sctv::P1, sctv::E7);
  SCT_SetTestStepInfo(SCT_List(), nullptr, nullptr, nullptr, "Service Reduction");
  SetText("TextBox1", "");
  SCT_BeginStep("SCT_SrvReductProc", UICTRL_SCT_SrvReductProc_229, UICTRL_SCT_SrvReductQuit_229, 0, 0, 0);
  SCT_SetTimerString(0);
  return Show("scr229");
}

// State 0 watches BP until it has fallen far enough. State 1 means the question scr020 has been
// shown; further calls then return nullptr, so they do not put scr229 back over it.
const UIScreen* UICTRL_SCT_SrvReductProc_229(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.wStepState != 0) return nullptr;
  uint16_t bp = 0, st = 0;
  if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) {
    // Never taken as reduced; the operator sees why the step waits.
    char t[APARM_VALUE_SIZE];
    SCT_InvalidReadingText(t, sizeof t, "BP", st);
    SetText("TextBox1", t);
    return Show("scr229");
  }
  if (bp > kSrvReductEndBP) return SCT_RefreshTimer(sSCTCB.dwElapsedMS, Show("scr229"));
  SCT4P_ResetTest(sctv::E7, 0);
  // Timers are cleared along with the move to state 1, so no time from the reduction carries over.
  sSCTCB.dwTimer1MS = sSCTCB.dwTimer2MS = sSCTCB.dwElapsedMS = 0;
  sSCTCB.wStepState = 1;
  SetText("TextBox1", "");
  return Show("scr020");
}

const UIScreen* UICTRL_SCT_SrvReductQuit_229(JSONControls*) { return SCT_QuitToVent(); }

// ---- Piston travel question and its options ----

const UIScreen* UICTRL_SCT_PistTrvlYes_020(JSONControls*) { return ShowMeasurementEntry(); }

// The failure is recorded before the pop-up. Back on pup003 returns to the question, while
// Continue leads to the repair options of scr021.
const UIScreen* UICTRL_SCT_PistTrvlNo_020(JSONControls*) {
  SCT_StepFailed(SCT_STEP_PISTONTRAVEL);
  return ShowWithMessage("pup003", "User indicated that Piston Travel is not withing range.");
}

const UIScreen* UICTRL_SCT_Pup003Back(JSONControls*) { return Show("scr020"); }
const UIScreen* UICTRL_SCT_Pup003Cont(JSONControls*) { return Show("scr021"); }

// Sets the charge type and slack adjuster flag as the venting option below does, but goes on to
// scr128 with wSoftConnType set instead of quitting.
const UIScreen* UICTRL_SCT_UseManOpCycBrks_021(JSONControls*) {
  wChargeType = 1;
  cCycSlackAdjFlag = 1;
  wSoftConnType = 1;
  return Show("scr128");
}

const UIScreen* UICTRL_SCT_VentForRepairs_021(JSONControls*) {
  cCycSlackAdjFlag = 1;
  wChargeType = 1;
  return SCT_QuitToVent();
}

const UIScreen* UICTRL_SCT_VerfPistTrvl_021(JSONControls*) {
  // Set when the second measurement was out of tolerance. It is used up here, so the choice
  // repeats that measurement once and afterwards leads to the first-measurement form.
  if (cPistTrvlVerFlag) {
    cPistTrvlVerFlag = 0;
    return SCT_StartPistonVerify();
  }
  return ShowMeasurementEntry();
}

// Both options of this screen set cVentForRepFlag where those of scr021 set cCycSlackAdjFlag,
// which keeps the two origins distinguishable.
const UIScreen* UICTRL_SCT_MOSetPistTrvl_023(JSONControls*) {
  wChargeType = 1;
  cVentForRepFlag = 1;
  wSoftConnType = 1;
  return Show("scr128");
}

const UIScreen* UICTRL_SCT_VentEndTest_023(JSONControls*) {
  cVentForRepFlag = 1;
  wChargeType = 1;
  return SCT_QuitToVent();
}

const UIScreen* UICTRL_SCT_EndCont_232(JSONControls*) { return Show("scr001MainMenu"); }

const UIScreen* UICTRL_SCT_PistTrvlQuit_020(JSONControls*) { return SCT_QuitToVent(); }
const UIScreen* UICTRL_SCT_PistTrvlQuit_026(JSONControls*) { return SCT_QuitToVent(); }

// ---- First measurements and their confirmation ----

const UIScreen* UICTRL_SCT_PistTrvlSubmit_026(JSONControls* parsed) {
  char error[APARM_VALUE_SIZE];
  // A refused form stores nothing and returns to the same screen with the reason.
  if (!ReadPistonForm(parsed, wPiston, error, sizeof error)) return ShowWithMessage("scr026", error);
  APARM* list = SCT_List();
  for (int i = 0; i < kPistons; ++i) {
    char t[16];
    FormatInches(wPiston[i], t, sizeof t);
    // The stored values are echoed for confirmation on scr027, so the operator sees the rounded
    // result. The step passes only on Yes there.
    SetText(kTextBoxes[i], t);
    APARM_CreateUInt(list, kFirstParams[i], wPiston[i], 2);
  }
  return ShowWithMessage("scr027", nullptr);
}

const UIScreen* UICTRL_SCT_PistTrvlVerifYes_027(JSONControls*) {
  SCT_StepPassed(SCT_STEP_PISTONTRAVEL);
  return SCT_StartRigging();
}

// wPiston is kept, so a field missing from the corrected form retains its earlier value.
const UIScreen* UICTRL_SCT_PistTrvlVerifNo_027(JSONControls*) { return ShowMeasurementEntry(); }

// ---- Second measurement ----

const UIScreen* SCT_StartPistonVerify() {
  ClearTextBoxes();
  return ShowWithMessage("scr063", nullptr);
}

const UIScreen* UICTRL_SCT_PistTrvlVerQuit_063(JSONControls*) { return SCT_QuitToVent(); }

const UIScreen* UICTRL_SCT_PistTrvlVerSub_063(JSONControls* parsed) {
  // Cleared before parsing, so even a refused form does not leave old out-of-tolerance lines
  // behind.
  ClearTextBoxes();
  char error[APARM_VALUE_SIZE];
  if (!ReadPistonForm(parsed, wPistonCurr, error, sizeof error)) return ShowWithMessage("scr063", error);
  APARM* list = SCT_List();
  bool outOfTolerance = false;
  for (int i = 0; i < kPistons; ++i) {
    APARM_CreateUInt(list, kSecondParams[i], wPistonCurr[i], 2);
    // The difference is signed before abs, so travel that shrank counts like travel that grew: 750
    // against 801 and 801 against 750 both give 51 and fail.
    if (std::abs(static_cast<int>(wPistonCurr[i]) - static_cast<int>(wPiston[i])) <= kPistonToleranceHundredths)
      continue;
    // The loop goes on after a failure, so all four second values are recorded and each failing
    // piston gets its own line.
    outOfTolerance = true;
    char t[APARM_VALUE_SIZE];
    std::snprintf(t, sizeof t, "Piston%d is out-of-tolerance: 1st Entry: %u.%02u  2nd Entry: %u.%02u\n", i + 1,
                  wPiston[i] / 100u, wPiston[i] % 100u, wPistonCurr[i] / 100u, wPistonCurr[i] % 100u);
    SetText(kTextBoxes[i], t);
  }
  DPARM_Reset(&sSharedDynParmList, 0);
  if (outOfTolerance) {
    SCT_StepFailed(SCT_STEP_PISTONVERIFY);
    // Makes the verify option of scr021 return to this second measurement, with the first entries
    // still in wPiston for comparison.
    cPistTrvlVerFlag = 1;
    return Show("pup025");
  }
  SCT_StepPassed(SCT_STEP_PISTONVERIFY);
  return SCT_StartRetSysChrg();
}

void SCT_BindContinuation() {
  // "fnPistTrvlQuit" has two rows; each handler takes the next one in row order.
  static const UIFunctionBinding kBindings[] = {
      {"fnpup002Continue", UICTRL_SCT_Pup002Cont},
      {"fnSrvReductQuit", UICTRL_SCT_SrvReductQuit_229},
      {"fnPistTrvlQuit", UICTRL_SCT_PistTrvlQuit_020},
      {"fnPistTrvlYes", UICTRL_SCT_PistTrvlYes_020},
      {"fnPistTrvlNo", UICTRL_SCT_PistTrvlNo_020},
      {"fnPup003Back", UICTRL_SCT_Pup003Back},
      {"fnPup003Cont", UICTRL_SCT_Pup003Cont},
      {"fnUseManOpCycBrks", UICTRL_SCT_UseManOpCycBrks_021},
      {"fnVentForRepairs", UICTRL_SCT_VentForRepairs_021},
      {"fnVerfPistTrvl", UICTRL_SCT_VerfPistTrvl_021},
      {"fnUseMOSetPistTrvl", UICTRL_SCT_MOSetPistTrvl_023},
      {"fnVentEndTest", UICTRL_SCT_VentEndTest_023},
      {"fnVSCTEndCont", UICTRL_SCT_EndCont_232},
      {"fnPistTrvlQuit", UICTRL_SCT_PistTrvlQuit_026},
      {"fnPistTrvlSubmit", UICTRL_SCT_PistTrvlSubmit_026},
      {"fnPistTrvlVerifYes", UICTRL_SCT_PistTrvlVerifYes_027},
      {"fnPistTrvlVerifNo", UICTRL_SCT_PistTrvlVerifNo_027},
      {"fnPistTrvlVerQuit", UICTRL_SCT_PistTrvlVerQuit_063},
      {"fnPistTrvlVerSub063", UICTRL_SCT_PistTrvlVerSub_063},
  };
  UIFunction_Bind(kBindings, std::size(kBindings));
}

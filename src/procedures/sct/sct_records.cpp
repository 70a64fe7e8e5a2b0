// The single car test's record: begun when the car information is confirmed, one step row per
// verdict of the steps-passed ledger, the outcome when the run ends. The screens the steps
// return tell which failure screen was last shown and where the operator was.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hw/zanthlib.h"
#include "procedures/proc_io.h"
#include "procedures/sct/sct.h"
#include "records/records.h"
#include "records/results_ui.h"
#include "ui/render.h"
#include "ui/uifunc.h"

namespace {

struct StepName {
  uint32_t bit;
  const char* name;
};
const StepName kStepNames[] = {
    {SCT_STEP_SYSLEAKAGE, "System leakage"},
    {SCT_STEP_PISTONTRAVEL, "Piston travel"},
    {SCT_STEP_RIGGING, "Rigging and angularity"},
    {SCT_STEP_MANUALRELEASE, "Manual release"},
    {SCT_STEP_APPSENS, "Application sensitivity"},
    {SCT_STEP_BCLEAKAGE, "BC leakage"},
    {SCT_STEP_QUICKSERVICE, "Quick service"},
    {SCT_STEP_RELSENS, "Release sensitivity"},
    {SCT_STEP_AAV, "AAV"},
    {SCT_STEP_SRVSTAB, "Service stability"},
    {SCT_STEP_PISTONVERIFY, "Piston travel verification"},
    {SCT_STEP_RETAINER, "Retainer"},
    {SCT_STEP_EMERGENCY, "Emergency"},
    {SCT_STEP_BCTAP, "BC pressure tap"},
    {SCT_STEP_4PTAP, "4-pressure access tap"},
};

std::string NameOf(uint32_t bits) {
  for (const StepName& s : kStepNames)
    if (bits & s.bit) return s.name;
  for (int i = 0; i < 32; ++i)
    if (bits & (1u << i)) return "Step " + std::to_string(i);
  return "";
}

// Where the run is, as the screens the steps return say it.
std::string sLastTitle;
std::string sFailureTitle;   // last failure screen since the last verdict that passed
std::string sFailureStep;
std::map<std::string, std::string> sStepFailures;  // step -> title of its last failure screen
// The failed verdict last written: its failure screen, returned by the same call, follows.
std::string sAwaitingTitle;
bool sEnding = false;        // an outcome is being written (the screens of the end are not observed)
uint64_t sPassTicket = 0;

// The header or pop-up title of a template with its parameters filled in.
std::string TitleOf(const UIScreen* s) {
  if (!s || !s->pszTemplate) return "";
  const char* p = std::strstr(s->pszTemplate, "\"title\"");
  if (!p) return "";
  p = std::strchr(p + 7, '"');
  if (!p) return "";
  std::string raw;
  for (++p; *p && *p != '"'; ++p) raw += *p;
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    if (raw.compare(i, 2, "${") == 0) {
      const size_t end = raw.find("}$", i + 2);
      if (end == std::string::npos) break;
      const std::string name = raw.substr(i + 2, end - i - 2);
      if (!name.empty() && name[0] != '#' && name[0] != '@') {
        char v[APARM_FORMAT_SIZE] = {};
        APARM_GetParamString(SCT_List(), name.c_str(), v);
        out += v;
      }
      i = end + 2;
    } else {
      out += raw[i++];
    }
  }
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  return out;
}

bool LooksLikeFailure(const std::string& title) {
  std::string t;
  for (char c : title) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t.find("fail") != std::string::npos;
}

std::string Param(const char* name) {
  char v[APARM_FORMAT_SIZE] = {};
  APARM_GetParamString(SCT_List(), name, v);
  return v;
}

// Readings at the moment of a verdict: what the step ended on.
std::vector<RESULTS_Value> Readings() {
  std::vector<RESULTS_Value> v;
  const struct {
    uint16_t adc;
    const char* name;
  } ch[] = {{PROC_ADC_BP, "BP"}, {PROC_ADC_BC, "BC"}, {PROC_ADC_AUX, "AUX"}, {PROC_ADC_EM, "EM"}};
  for (const auto& c : ch) {
    uint16_t p = 0;
    v.push_back({c.name, SCT_ReadPressure(c.adc, &p) ? p / 100.0 : NAN, "psi"});
  }
  uint16_t f = 0;
  v.push_back({"Flow", SCT_ReadFlow(&f) ? static_cast<double>(f) : NAN, "cim"});
  return v;
}

bool CalTimes(int64_t* lastCal, int64_t* lastDaily) {
  LibConfig c;
  ZANTHLIB_GetConfig(&c);
  *lastCal = static_cast<int64_t>(c.dwCalibrateUTC);
  *lastDaily = static_cast<int64_t>(c.dwDailyTestUTC);
  return true;
}

bool Sampler(RESULTS_Sample* out) {
  uint16_t v = 0;
  out->bp = SCT_ReadPressure(PROC_ADC_BP, &v) ? v / 100.0 : NAN;
  out->bc = SCT_ReadPressure(PROC_ADC_BC, &v) ? v / 100.0 : NAN;
  out->aux = SCT_ReadPressure(PROC_ADC_AUX, &v) ? v / 100.0 : NAN;
  out->em = SCT_ReadPressure(PROC_ADC_EM, &v) ? v / 100.0 : NAN;
  out->flow = SCT_ReadFlow(&v) ? static_cast<double>(v) : NAN;
  return true;
}

const UIScreen* ErrorFirst(const UIScreen* next, const char* when) {
  std::string error;
  if (!RESULTS_TakeOperatorError(error)) return next;
  const std::string text = std::string("Results store: ") + error + ". " + when;
  return SCT_DoErrorPopUp(next, text.substr(0, APARM_VALUE_SIZE - 1).c_str());
}

const UIScreen* SavePassProc(int, uint16_t, uint64_t) {
  if (!RESULTS_Committed(sPassTicket)) return nullptr;
  SCT_EndProcedure();
  sPassTicket = 0;
  return ErrorFirst(SCT_Screen("pup026"), "The pass may not be recorded.");
}

void Finish(RESULTS_Outcome outcome, const std::string& step, const std::string& text) {
  if (!RESULTS_IsOpen()) return;
  sAwaitingTitle.clear();
  RESULTS_Finish(outcome, step.c_str(), text.c_str());
  sFailureTitle.clear();
  sFailureStep.clear();
}

}  // namespace

bool SCT_RecordSaving() { return sPassTicket != 0; }

void SCT_RecordOtherStep(const char* step, bool passed, const char* failureTitle) {
  if (!RESULTS_IsOpen() || !step || !*step) return;
  RESULTS_StepValues(step, passed ? RESULTS_PASS : RESULTS_FAIL, Readings(), failureTitle);
}

void SCT_ScreenTitle(const UIScreen* screen, char* out, size_t size) {
  if (!out || size == 0) return;
  std::snprintf(out, size, "%s", TitleOf(screen).c_str());
}

const UIScreen* SCT_RecordBegin() {
  sLastTitle.clear();
  sFailureTitle.clear();
  sFailureStep.clear();
  sStepFailures.clear();
  sAwaitingTitle.clear();
  sPassTicket = 0;
  RESULTS_Subject who;
  who.strOperator = Param("SCTUserID");
  who.strCar = Param("SCTCarNum");
  who.strStamp = Param("SCTScStamp");
  who.strLot = Param("SCTScLot");
  const struct {
    const char* param;
    const char* label;
  } kFeatures[] = {{"SCTEmptyLoad", "Empty/Load Device"}, {"SCTWTSlope", "Slope Sheet E/L valve"},
                   {"SCTCarLoaded", "Car is loaded"},     {"SCTVentValve", "Vent Valve"},
                   {"SCTB1Valve", "EHMS Alert"},          {"SCTABDSEm", "ABD/ABDS Emergency"},
                   {"SCTBCMFeature", "Equipped with BCM"}, {"SCTScB1Valve", "B-1 valve"},
                   {"SCTScNoSlackAdj", "No slack adjuster"}, {"SCTScPepValve", "PEP valve"},
                   {"SCTScSepEmValve", "Separate emergency valve"}, {"SCTScOvrszRes", "Oversize reservoir"}};
  for (const auto& f : kFeatures)
    if (SCT_CarFlag(f.param)) who.features.push_back(f.label);
  RESULTS_Begin(RESULTS_KIND_SCT, "Single Car Test", &who);
  return nullptr;
}

const UIScreen* SCT_RecordBeginThen(const UIScreen* next) {
  SCT_RecordBegin();
  SCT_RecordScreen(next);
  return ErrorFirst(next, "The test runs on without a record.");
}

void SCT_RecordStep(uint32_t bits, bool passed) {
  if (!RESULTS_IsOpen()) return;
  const std::string name = NameOf(bits);
  sAwaitingTitle.clear();
  if (passed) {
    RESULTS_StepValues(name.c_str(), RESULTS_PASS, Readings());
    return;
  }
  // Committed now; the failure screen that comes with the step's answer adds its title.
  sFailureStep = name;
  sAwaitingTitle = name;
  RESULTS_StepValues(name.c_str(), RESULTS_FAIL, Readings());
}

void SCT_RecordScreen(const UIScreen* s) {
  if (!s || sEnding || !RESULTS_IsOpen()) return;
  const std::string name = s->szScreenName;
  if (name == "scrSCTQuitPopup" || name == "scr001MainMenu") {
    SCT_RecordQuit();
    return;
  }
  const std::string title = TitleOf(s);
  if (title.empty()) return;
  if (LooksLikeFailure(title)) {
    sFailureTitle = title;
    if (sFailureStep.empty()) sFailureStep = sLastTitle;
    if (!sAwaitingTitle.empty()) {
      sStepFailures[sAwaitingTitle] = title;
      RESULTS_AmendLastStep(title.c_str());
      sAwaitingTitle.clear();
    }
  } else if (std::strcmp(s->szTemplateKind, "popupModal") != 0) {
    // Going on from a failure screen (a retry or the next test) leaves that failure behind.
    sFailureTitle.clear();
    sFailureStep.clear();
    sLastTitle = title;
  }
}

void SCT_RecordQuit() {
  if (!RESULTS_IsOpen() || sEnding) return;
  sEnding = true;
  if (cVentForRepFlag || cDiscProcBCLkgeFlag)
    Finish(RESULTS_VENTED, sFailureStep.empty() ? sLastTitle : sFailureStep, sFailureTitle);
  else if (!sFailureTitle.empty())
    Finish(RESULTS_FAILED, sFailureStep, sFailureTitle);
  else
    Finish(RESULTS_QUIT, sLastTitle, "");
  sEnding = false;
}

void SCT_RecordFailed(uint32_t missing) {
  if (!RESULTS_IsOpen()) return;
  const std::string step = missing ? NameOf(missing) : sFailureStep;
  const auto it = sStepFailures.find(step);
  std::string text = it != sStepFailures.end() ? it->second : sFailureTitle;
  Finish(RESULTS_FAILED, step, text.empty() ? "Single Car Test Failed" : text);
}

const UIScreen* SCT_RecordPass() {
  // A second Submit while the pass is being written must not show it early (and a reset in
  // between must not leave it unshown).
  if (SCT_RecordSaving()) {
    if (sSCTCB.iUITimer < 0) SCT_BeginStep("SCT_SavePass_Proc", SavePassProc, nullptr, 0, 0, 0);
    return nullptr;
  }
  if (!RESULTS_IsOpen()) return SCT_Screen("pup026");
  sPassTicket = RESULTS_Finish(RESULTS_PASSED, "", "");
  if (RESULTS_Committed(sPassTicket)) return ErrorFirst(SCT_Screen("pup026"), "The pass may not be recorded.");
  // "Single Car Test Passed!" waits for the commit; the disconnect screen stays until then.
  SCT_BeginStep("SCT_SavePass_Proc", SavePassProc, nullptr, 0, 0, 0);
  return nullptr;
}


void SCT_BindRecords() {
  RESULTS_SetSampler(Sampler);
  RESULTS_SetCalTimesSource(CalTimes);
  RESULTS_BindFunctions();
}

// Transducer, supply and flow-meter calibration dialogues.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "engine/engine.h"
#include "hw/zanthlib.h"
#include "procedures/cal/cal_internal.h"
#include "procedures/proc_io.h"
#include "procedures/sct/sct.h"
#include "procedures/vs/vs.h"
#include "records/records.h"
#include "ui/uifunc.h"

// Walks the operator through three calibration dialogues: the five brake transducers, the supply
// transducer and the flow meter. Each handler answers one screen and returns the next, leaving
// samples in the three tables here until a confirm step turns them into calibration points. Both
// transducer dialogues take a zero point and then a reference point, while the flow meter charges
// first and then steps through a list of flow targets. Before a calibration run starts,
// CAL_BeginPending must take its snapshot, because aborts, cancels and the answer No restore from
// it. A successful run ends in the shared save question, and the results record stays open until
// that is settled.
XCalTable sXCalTable;
SCalTable sSCalTable;
FCalTable sFCalTable;

namespace {

using namespace sctv;

constexpr uint64_t kExhausts = 0x3E;    // BCE, B1, E3, E5, B2
constexpr uint64_t kPipeValves = 0x325; // BCC, B1, B2, P1, P2
constexpr uint64_t kFlowCharge = 0x4180;  // 4P, P1, CBP
constexpr uint64_t kChargeMs = 90000;
constexpr uint16_t kFlowOpenBP = 5000;  // 50.00 psi
// Limits are in hundredths of a psi: the brake reference must lie from 90.50 to 91.00 psi, and the
// supply reference from 100.00 to 125.00 psi.
constexpr uint16_t kXRefMin = 9050, kXRefMax = 9100;
constexpr uint16_t kSRefMin = 10000, kSRefMax = 12500;
// The position in this list is the calibration point number. The list is copied whole into the
// table's targets, so its length has to stay CAL_FLOW_POINTS; missing entries would silently
// become zero targets.
constexpr uint16_t kFlowTargets[CAL_FLOW_POINTS] = {0, 50, 100, 120, 150, 200, 250, 300, 350, 400, 450, 500};

// The brake transducers in the order the screens list them, with their trace names.
struct Xdcr {
  // Index into the count and millivolt arrays, and the channel passed to TRANSDUCER_SetCalPoint.
  // It differs from the row position: BC is row 3 but channel 0.
  uint16_t adc;
  int idx;  // as the failure line numbers it
  const char* name;
};
// Row order decides the display slot in WriteVoltages, the order of values in the record and the
// order in which points are set. Moving a row therefore moves its voltage on scr147 and scr149.
constexpr Xdcr kXdcrs[] = {{1, 1, "BP"}, {2, 2, "AUX"}, {3, 3, "EM"}, {0, 0, "BC"}, {4, 4, "BCdwn"}};

// The two function names must match entries in kBindings, since the save and venting screens
// receive them as text. On No, this flow and the flow meter go to pup011, whereas the supply flow
// goes to scr143.
const CAL_SaveFlow kXFlow = {"fnPup009XCalSave", "fnScr154XCalVenting", "pup011", "", CAL_REC_ALL_BRAKE_XDCR};
const CAL_SaveFlow kSFlow = {"fnPup009SCalSave", "fnScr154SCalVenting", "scr143", "UICTRL_SCalSave(): ",
                             CAL_REC_SUPPLY};
const CAL_SaveFlow kFFlow = {"fnPup009FCalSave", "fnScr154FCalVenting", "pup011", "", CAL_REC_FLOWMETER};

// Where the flow-meter dialogue stands; a command out of turn (a replay, a second ACCEPT after
// the twelfth point) is refused instead of moving the point index.
enum class FlowPhase { Idle, Charging, SetFlow, Confirm, Done };
// A normal run goes from Charging to SetFlow when the charge timer ends, then alternates between
// SetFlow and Confirm for each point, and reaches Done after the last ACCEPT. Quits and failures
// return it to Idle, and only a new prep step leads out of Idle or Done.
FlowPhase eFlowPhase = FlowPhase::Idle;
// Both points of the transducer (supply) dialogue have been sampled.
bool bXSpanTaken = false;
bool bSSpanTaken = false;

const UIScreen* Show(const char* name) { return SCT_Screen(name); }
void SetText(const char* name, const char* text) {
  if (!APARM_SetParam_String(SCT_List(), name, text, 0)) APARM_CreateString(SCT_List(), name, text);
}
void ClearEntryError() { SetText("CalEntryError", ""); }

// The answer of a two-choice screen: the menu button pressed, else the action button.
const JSONParse_Button* Choice(const JSONControls* parsed) {
  if (!parsed) return nullptr;
  if (parsed->bMenuBtn) return &parsed->sMenuBtn;
  if (parsed->bActionBtn) return &parsed->sActionBtn;
  return nullptr;
}
// The match is exact and case-sensitive, and the screens differ: scr158 is tested for ACCEPT but
// scr160 for Accept. With no button pressed the answer is false for any text.
bool ChoiceIs(const JSONControls* parsed, const char* text) {
  const JSONParse_Button* b = Choice(parsed);
  return b && std::strcmp(b->szText, text) == 0;
}

// Fills slots 0 to 4 of seven. The reset comes first, so a caller that also needs slots 5 and 6
// has to write them after this call.
void WriteVoltages(const uint16_t* mv) {
  DPARM_Reset(&sSharedDynParmList, 7);
  for (size_t i = 0; i < std::size(kXdcrs); ++i)
    DPARM_SetParam_UInt(&sSharedDynParmList, static_cast<int>(i), mv[kXdcrs[i].adc], 3);
}

// Closing everything before opening the mask makes the result independent of which valves the
// previous step left open.
void CloseAllOpen(uint64_t open) {
  PROC_CloseValves(kAll);
  if (open) PROC_OpenValves(open);
}

// The five brake transducers' millivolts as volts for the record.
std::vector<RESULTS_Value> Volts(const uint16_t* mv) {
  std::vector<RESULTS_Value> v;
  for (const Xdcr& x : kXdcrs) v.push_back({x.name, mv[x.adc] / 1000.0, "V"});
  return v;
}

// Quit after valves moved: nothing left running, every valve closed, then the venting pop-up.
const UIScreen* QuitToVentPopup() {
  // Does nothing unless a record begun through CAL_RecordBegin is still open, so this quit also
  // works before the zero point was sampled or after a failed run has already ended its record.
  CAL_RecordEnd(RESULTS_QUIT);
  ENGINE_ClearTaskList();
  SCT4P_ResetTest(kAll, 0);
  return CAL_ShowVentPopup();
}

// Quit before anything moved, or to the menu.
const UIScreen* QuitToMenu() {
  CAL_RecordEnd(RESULTS_QUIT);
  VS_ClearSelectors();
  return Show("scr143");
}

// A failed run must still end so that the next run (on any thread) can start; a group that
// went through in part is put back.
void AbortXdcrRun(uint16_t adc, const CAL_SaveFlow* flow) {
  // Finalising is what ends the run. Status 0 means the partly entered points were accepted, so
  // the snapshot is put back; any other status leaves the records alone. The caller keeps its own
  // earlier status for the report.
  if (TRANSDUCER_FinalizeCalibration(adc) == 0) CAL_RevertPending(flow);
}

// The fraction is padded to two digits, so 9105 becomes 91.05 and not 91.5.
void FormatHundredths(char* out, size_t size, uint16_t v) { std::snprintf(out, size, "%u.%02u", v / 100u, v % 100u); }

// A plain decimal: digits with at most one point, nothing else (no sign, exponent, hex, inf).
bool PlainDecimal(const char* s) {
  while (*s == ' ') ++s;
  int digits = 0, points = 0;
  const char* p = s;
  // Stops at the first space, and only spaces may follow it, so "90 50" is refused. A second point
  // fails as well, because the counter is then 2.
  for (; *p && *p != ' '; ++p) {
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    if (std::isdigit(static_cast<unsigned char>(*p)))
      ++digits;
    else if (*p == '.' && ++points == 1)
      continue;
    else
      return false;
  }
  while (*p == ' ') ++p;
  // At least one digit is required, so a lone point fails while "90." and ".5" pass. The limit of
  // 12 counts digits on both sides of the point.
  return *p == '\0' && digits > 0 && digits <= 12;
}

}  // namespace

// Clears the samples together with the phase and both flags, so no confirm step can start a
// calibration from an emptied table. The save snapshot and any open record are not touched.
void CAL_ResetSensorTables() {
  sXCalTable = XCalTable{};
  sSCalTable = SCalTable{};
  sFCalTable = FCalTable{};
  eFlowPhase = FlowPhase::Idle;
  bXSpanTaken = bSSpanTaken = false;
}

// Reads only the first form entry and returns it in hundredths of a psi, so 90.75 gives 9075. It
// accepts a double or a string. On success only *value is written; on refusal only the error text
// is, and it states the allowed range.
bool CAL_ReadReferenceValue(const JSONControls* parsed, uint16_t minH, uint16_t maxH, uint16_t* value, char* error,
                            size_t errorSize) {
  char lo[16], hi[16];
  FormatHundredths(lo, sizeof lo, minH);
  FormatHundredths(hi, sizeof hi, maxH);
  if (!parsed || parsed->wNumFormEntries == 0) {
    std::snprintf(error, errorSize, "Enter the pressure in PSI (%s to %s).", lo, hi);
    return false;
  }
  const APARM_TypedVal& v = parsed->sFormEntries[0].sValue;
  double d = 0;
  char shown[40] = {};
  if (v.dwType == APARM_TYPE_DOUBLE) {
    // The value is held as raw bytes, so it is copied out instead of being read through a cast
    // pointer, which could break alignment and aliasing rules.
    std::memcpy(&d, v.bValue, sizeof d);
    std::snprintf(shown, sizeof shown, "%g", d);
  } else if (v.dwType == APARM_TYPE_STRING) {
    const char* t = reinterpret_cast<const char*>(v.bValue);
    // Echoes at most 30 characters of the entry, which keeps a long input from crowding the
    // allowed range out of the error message.
    std::snprintf(shown, sizeof shown, "%.30s", t);
    if (!PlainDecimal(t)) {
      std::snprintf(error, errorSize, "Entry '%s' refused: enter the pressure in PSI as a number, %s to %s.", shown,
                    lo, hi);
      return false;
    }
    d = std::strtod(t, nullptr);
  } else {
    std::snprintf(error, errorSize, "Entry refused: enter the pressure in PSI as a number, %s to %s.", lo, hi);
    return false;
  }
  // Range on the value as entered, so that 90.495 is not rounded into the band.
  constexpr double kEps = 1e-9;
  // The finite check is needed for NaN, since both range comparisons are false for it and it would
  // pass. The small tolerance keeps a limit such as 90.50 acceptable when its binary form falls
  // slightly short.
  if (!std::isfinite(d) || d < minH / 100.0 - kEps || d > maxH / 100.0 + kEps) {
    std::snprintf(error, errorSize, "Entry '%s' refused: the pressure must be %s to %s PSI.", shown, lo, hi);
    return false;
  }
  // Rounds to the nearest hundredth, so 90.756 becomes 9076. The clamps hold a value admitted by
  // the tolerance inside the band, which also guarantees that it fits 16 bits.
  long h = std::lround(d * 100.0);
  if (h < minH) h = minH;
  if (h > maxH) h = maxH;
  *value = static_cast<uint16_t>(h);
  return true;
}

// Sets point 0 as the zero counts at 0 psi and point 1 as the span counts at the entered
// reference. It returns the first failing status without trying the second point. The caller must
// already have started the run, and must finalise it afterwards.
uint16_t UICTRL_SetOneTransducerCalInfo(uint16_t adc) {
  uint16_t st = TRANSDUCER_SetCalPoint(adc, 0, sXCalTable.wZeroCounts[adc], 0, 0);
  std::printf("UICTRL_SetOneTransducerCalInfo[%u]: calpoint %u, counts %u, psi100 %u, result %s\n", adc, 0u,
              sXCalTable.wZeroCounts[adc], 0u, ZANTHLIB_StatusText(st, 0));
  if (st != 0) return st;
  st = TRANSDUCER_SetCalPoint(adc, 1, sXCalTable.wSpanCounts[adc], sXCalTable.wReference, 0);
  std::printf("UICTRL_SetOneTransducerCalInfo[%u]: calpoint %u, counts %u, psi100 %u, result %s\n", adc, 1u,
              sXCalTable.wSpanCounts[adc], sXCalTable.wReference, ZANTHLIB_StatusText(st, 0));
  return st;
}

// ---- Transducers ----

const UIScreen* UICTRL_XCal0psiPrep_Scr145(JSONControls*) {
  CloseAllOpen(kExhausts);
  return Show("scr146");
}

const UIScreen* UICTRL_XCal0psi_Scr146(JSONControls*) {
  sXCalTable = XCalTable{};
  // An older span must not be paired with the zero counts about to be read. With the flag down,
  // Accept on scr149 is refused until scr148 has sampled again.
  bXSpanTaken = false;
  // All eight channels are sampled and logged, but only the five listed in kXdcrs are shown,
  // recorded and calibrated.
  for (uint16_t a = 0; a < 8; ++a) {
    sXCalTable.wZeroCounts[a] = TRANSDUCER_RawCount(a);
    sXCalTable.wZeroMV[a] = TRANSDUCER_Voltage(a);
    std::printf("XDCR[%d]: %u raw, %u mv\n", a, sXCalTable.wZeroCounts[a], sXCalTable.wZeroMV[a]);
  }
  CAL_RecordBegin("Transducer Calibration");
  RESULTS_StepValues("Zero point (0 psi)", RESULTS_INFO, Volts(sXCalTable.wZeroMV));
  WriteVoltages(sXCalTable.wZeroMV);
  return Show("scr147");
}

const UIScreen* UICTRL_XCal0psiCnfm_Scr147(JSONControls* parsed) {
  // Anything but ACCEPT, including no button at all, goes back to scr145, whose handler opens the
  // exhaust valves again before a new zero sample.
  if (!ChoiceIs(parsed, "ACCEPT")) return Show("scr145");
  CloseAllOpen(kPipeValves);
  ClearEntryError();
  return Show("scr148");
}

const UIScreen* UICTRL_XCal90psi_Scr148(JSONControls* parsed) {
  uint16_t ref = 0;
  char error[APARM_VALUE_SIZE] = {};
  // The entry is checked before anything is sampled, so a refused value leaves the table and the
  // flag as they were and shows scr148 again with the reason.
  if (!CAL_ReadReferenceValue(parsed, kXRefMin, kXRefMax, &ref, error, sizeof error)) {
    SetText("CalEntryError", error);
    return Show("scr148");
  }
  ClearEntryError();
  sXCalTable.wReference = ref;
  for (uint16_t a = 0; a < 8; ++a) {
    sXCalTable.wSpanCounts[a] = TRANSDUCER_RawCount(a);
    sXCalTable.wSpanMV[a] = TRANSDUCER_Voltage(a);
    std::printf("XDCR[%d]: %u raw, %u mv\n", a, sXCalTable.wSpanCounts[a], sXCalTable.wSpanMV[a]);
  }
  bXSpanTaken = true;
  std::vector<RESULTS_Value> span = Volts(sXCalTable.wSpanMV);
  // The reference goes in front of the five voltages and carries its allowed band, 90.5 to 91.0
  // psi, into the record.
  span.insert(span.begin(), {"Reference", ref / 100.0, "psi", kXRefMin / 100.0, kXRefMax / 100.0});
  RESULTS_StepValues("Reference point", RESULTS_INFO, span);
  WriteVoltages(sXCalTable.wSpanMV);
  // Must follow WriteVoltages, whose reset would otherwise discard these two slots.
  DPARM_SetParam_UInt(&sSharedDynParmList, 5, ref, 2);
  DPARM_SetParam_String(&sSharedDynParmList, 6, "<n/a>", 0);
  return Show("scr149");
}

namespace {
// Records the failure and closes the record. With a transducer name the text reads like "BP:
// status"; null is passed when the start or the finalise failed, where no single transducer is to
// blame.
void XCalFailed(uint16_t st, const char* which) {
  char t[96];
  std::snprintf(t, sizeof t, "%s%s%s", which ? which : "", which ? ": " : "", ZANTHLIB_StatusText(st, 1));
  RESULTS_Step("Calibration", RESULTS_FAIL);
  CAL_RecordEnd(RESULTS_FAILED, "Calibration", t);
}
}  // namespace

const UIScreen* UICTRL_XCal90psiCnfm_Scr149(JSONControls* parsed) {
  const JSONParse_Button* b = Choice(parsed);
  // This screen is decided by button id, not text: 1 repeats the reference point and 0 accepts.
  // Any other answer shows the same screen again.
  if (b && b->iId == 1) return Show("scr148");
  if (!b || b->iId != 0) return Show("scr149");
  if (!bXSpanTaken) {
    std::printf("UICTRL_XCal90psiConfirm: no points sampled, refused\n");
    return Show("scr145");
  }
  bXSpanTaken = false;  // one calibration per pair of points, however often Accept arrives
  // The snapshot has to be taken before the run starts, because a finalised run changes the active
  // configuration and the old records could no longer be read back.
  CAL_BeginPending(&kXFlow);
  // One run, started and finalised with argument 0, covers all five brake transducers. If the
  // start fails there is nothing to finalise, so this path returns directly. In the log, index -2
  // marks the start, -1 the finalise, and other values the transducer.
  uint16_t st = TRANSDUCER_InitCalibration(0);
  if (st != 0) {
    std::printf("UICTRL_XCal90psiConfirm fail (idx %d, status %s)\n", -2, ZANTHLIB_StatusText(st, 0));
    XCalFailed(st, nullptr);
    return Show("pup011");
  }
  for (const Xdcr& x : kXdcrs) {
    std::printf("UICTRL_XCal90psiConfirm cal %s!\n", x.name);
    st = UICTRL_SetOneTransducerCalInfo(x.adc);
    if (st != 0) {
      std::printf("UICTRL_XCal90psiConfirm fail (idx %d, status %s)\n", x.idx, ZANTHLIB_StatusText(st, 0));
      AbortXdcrRun(0, &kXFlow);
      XCalFailed(st, x.name);
      return Show("pup011");
    }
  }
  st = TRANSDUCER_FinalizeCalibration(0);
  if (st != 0) {
    std::printf("UICTRL_XCal90psiConfirm fail (idx %d, status %s)\n", -1, ZANTHLIB_StatusText(st, 0));
    XCalFailed(st, nullptr);
    return Show("pup011");
  }
  std::printf("UICTRL_XCal90psiConfirm success!\n");
  RESULTS_Step("Calibration", RESULTS_PASS);
  return CAL_AskSave(&kXFlow);
}

const UIScreen* UICTRL_XCal0psiPrepQuit_Scr145(JSONControls*) { return QuitToMenu(); }
const UIScreen* UICTRL_XCal0psiQuit_Scr146(JSONControls*) { return QuitToVentPopup(); }
const UIScreen* UICTRL_XCal0psiCnfmQuit_Scr147(JSONControls*) { return QuitToVentPopup(); }
const UIScreen* UICTRL_XCal90psiQuit_Scr148(JSONControls*) { return QuitToVentPopup(); }
const UIScreen* UICTRL_XCal90psiCnfmQuit_Scr149(JSONControls*) { return QuitToVentPopup(); }
const UIScreen* UICTRL_XCalSave_Pup009(JSONControls* parsed) { return CAL_SaveAnswer(parsed, &kXFlow); }
const UIScreen* UICTRL_XCalVenting_Scr154(JSONControls*) { return CAL_ShowVentPopup(); }
const UIScreen* UICTRL_XCalSave(JSONControls*) { return CAL_SavePending(&kXFlow); }
const UIScreen* UICTRL_XCalCancel(JSONControls*) {
  // CAL_RevertPending returns at once when no snapshot is held, so a repeated cancel, or one after
  // a successful save, changes no configuration.
  CAL_RevertPending(&kXFlow);
  CAL_RecordEnd(RESULTS_QUIT, "Save", "Calibration data not saved");
  return Show("pup011");
}
const UIScreen* UICTRL_XCalQuit(JSONControls*) { return QuitToMenu(); }

// ---- Supply ----

const UIScreen* UICTRL_SCal0psiPrep_Scr156(JSONControls*) {
  CloseAllOpen(kExhausts);
  ClearEntryError();
  return Show("scr157");
}

const UIScreen* UICTRL_SCal0psi_Scr157(JSONControls*) {
  sSCalTable = SCalTable{};
  bSSpanTaken = false;
  sSCalTable.wZeroCount = TRANSDUCER_RawCount(CAL_ADC_SUPPLY);
  sSCalTable.wZeroMV = TRANSDUCER_Voltage(CAL_ADC_SUPPLY);
  std::printf("SUPPLY XDCR: %u raw, %u mv\n", sSCalTable.wZeroCount, sSCalTable.wZeroMV);
  CAL_RecordBegin("Supply Transducer Calibration");
  RESULTS_Step("Zero point (0 psi)", RESULTS_INFO, {{"Supply", sSCalTable.wZeroMV / 1000.0, "V"}});
  DPARM_Reset(&sSharedDynParmList, 2);
  DPARM_SetParam_UInt(&sSharedDynParmList, 0, sSCalTable.wZeroMV, 3);
  return Show("scr158");
}

const UIScreen* UICTRL_SCal0psiConfirm_Scr158(JSONControls* parsed) {
  if (ChoiceIs(parsed, "ACCEPT")) {
    PROC_CloseValves(kAll);
    return Show("scr159");
  }
  if (ChoiceIs(parsed, "REPEAT")) return Show("scr157");
  return Show("scr158");
}

const UIScreen* UICTRL_SCalMaxpsi_Scr159(JSONControls* parsed) {
  uint16_t ref = 0;
  char error[APARM_VALUE_SIZE] = {};
  // A refused entry leads back to scr158, so slot 0 is filled again with the zero voltage that
  // screen shows. The zero sample itself is kept.
  if (!CAL_ReadReferenceValue(parsed, kSRefMin, kSRefMax, &ref, error, sizeof error)) {
    SetText("CalEntryError", error);
    DPARM_Reset(&sSharedDynParmList, 2);
    DPARM_SetParam_UInt(&sSharedDynParmList, 0, sSCalTable.wZeroMV, 3);
    return Show("scr158");
  }
  ClearEntryError();
  sSCalTable.wReference = ref;
  sSCalTable.wSpanCount = TRANSDUCER_RawCount(CAL_ADC_SUPPLY);
  sSCalTable.wSpanMV = TRANSDUCER_Voltage(CAL_ADC_SUPPLY);
  bSSpanTaken = true;
  RESULTS_Step("Reference point", RESULTS_INFO,
               {{"Reference", ref / 100.0, "psi", kSRefMin / 100.0, kSRefMax / 100.0},
                {"Supply", sSCalTable.wSpanMV / 1000.0, "V"}});
  DPARM_Reset(&sSharedDynParmList, 2);
  DPARM_SetParam_UInt(&sSharedDynParmList, 0, sSCalTable.wSpanMV, 3);
  DPARM_SetParam_UInt(&sSharedDynParmList, 1, ref, 2);
  return Show("scr160");
}

const UIScreen* UICTRL_SCalMaxpsiConfirm_Scr160(JSONControls* parsed) {
  if (ChoiceIs(parsed, "Repeat")) return Show("scr159");
  if (!ChoiceIs(parsed, "Accept")) return Show("scr160");
  if (!bSSpanTaken) {
    std::printf("UICTRL_SCalMaxpsiConfirm(): no points sampled, refused\n");
    return Show("scr157");
  }
  CAL_BeginPending(&kSFlow);
  uint16_t st = TRANSDUCER_InitCalibration(CAL_ADC_SUPPLY);
  if (st == 0) {
    // Each row is a count and its pressure in hundredths of a psi. A reference of 120.00 psi gives
    // the zero count with 0 and the span count with 12000.
    const uint16_t pts[2][2] = {{sSCalTable.wZeroCount, 0}, {sSCalTable.wSpanCount, sSCalTable.wReference}};
    for (uint16_t p = 0; p < 2 && st == 0; ++p) {
      st = TRANSDUCER_SetCalPoint(CAL_ADC_SUPPLY, p, pts[p][0], pts[p][1], 0);
      std::printf("UICTRL_SCalMaxpsiConfirm(): calpoint %u, counts %u, psi100 %u, result %s\n", p, pts[p][0],
                  pts[p][1], ZANTHLIB_StatusText(st, 0));
    }
    // The run is finalised exactly once on either path, because the abort does it too. After an
    // abort, st still holds the point's status and leads into the failure branch below.
    if (st != 0)
      AbortXdcrRun(CAL_ADC_SUPPLY, &kSFlow);
    else
      st = TRANSDUCER_FinalizeCalibration(CAL_ADC_SUPPLY);
  }
  if (st != 0) {
    std::printf("UICTRL_SCalMaxpsiConfirm(): fail (status %s)\n", ZANTHLIB_StatusText(st, 0));
    // The operator may try again from here: the record stays open.
    RESULTS_Step("Calibration", RESULTS_FAIL);
    return Show("scr160");
  }
  // Cleared only on success, whereas the brake dialogue clears its flag before starting. After a
  // failure, Accept on scr160 can therefore run the same samples again, with a fresh snapshot.
  bSSpanTaken = false;
  std::printf("UICTRL_SCalMaxpsiConfirm(): success!\n");
  RESULTS_Step("Calibration", RESULTS_PASS);
  return CAL_AskSave(&kSFlow);
}

const UIScreen* UICTRL_SCalQuit(JSONControls*) {
  // This is the one quit bound for the supply dialogue and it can arrive after valves were opened,
  // so they are reset before the menu appears.
  SCT4P_ResetTest(kAll, 0);
  return QuitToMenu();
}
const UIScreen* UICTRL_SCalSave_Pup009(JSONControls* parsed) {
  const UIScreen* s = CAL_SaveAnswer(parsed, &kSFlow);
  // Compares screen pointers, which relies on Show returning the same pointer for the same name.
  // It matches when the answer was No; a save or a repeated question keeps the selectors.
  if (s == Show("scr143")) VS_ClearSelectors();
  return s;
}
const UIScreen* UICTRL_SCalVenting_Scr154(JSONControls*) { return CAL_ShowVentPopup(); }
const UIScreen* UICTRL_SCalSave(JSONControls*) { return CAL_SavePending(&kSFlow); }
const UIScreen* UICTRL_SCalCancel(JSONControls*) {
  CAL_RevertPending(&kSFlow);
  CAL_RecordEnd(RESULTS_QUIT, "Save", "Calibration data not saved");
  VS_ClearSelectors();
  return Show("scr143");
}

// ---- Flow meter ----

namespace {

// Shows the current point counted from 1, so index 0 appears as 1. Without a count, slot 2 holds
// the target still to be set; with one, it holds the sampled set point and slot 3 its raw count.
// The index must already be in range.
const UIScreen* ShowFlowPoint(const char* screen, bool withCount) {
  const int i = sFCalTable.iCalPoint;
  DPARM_Reset(&sSharedDynParmList, 4);
  DPARM_SetParam_UInt(&sSharedDynParmList, 0, static_cast<uint32_t>(i + 1), 0);
  DPARM_SetParam_UInt(&sSharedDynParmList, 1, CAL_FLOW_POINTS, 0);
  DPARM_SetParam_UInt(&sSharedDynParmList, 2, withCount ? sFCalTable.wSetPoint[i] : sFCalTable.wTarget[i], 0);
  if (withCount) DPARM_SetParam_UInt(&sSharedDynParmList, 3, sFCalTable.wRawCount[i], 0);
  return Show(screen);
}

// Entered when the charge is over. The table is emptied before the targets are copied in, so
// counts from an earlier run cannot survive, and the phase then allows the first point to be
// taken.
const UIScreen* LoadFlowPoints() {
  PROC_CloseValves(P1);
  PROC_OpenValves(F);
  sFCalTable = FCalTable{};
  std::memcpy(sFCalTable.wTarget, kFlowTargets, sizeof kFlowTargets);
  sFCalTable.iCalPoint = 0;
  eFlowPhase = FlowPhase::SetFlow;
  return ShowFlowPoint("scr152", false);
}

// Runs the flow-meter calibration with the twelve points; 0, or the first failing status
// with the point that failed in *failedPoint (-1 for the start and the range).
uint16_t CalibrateFlowMeter(int* failedPoint) {
  *failedPoint = -1;
  uint16_t st = FLOWMETER_InitCalibration();
  if (st != 0) return st;
  st = FLOWMETER_SetValidRange(10, 16000);
  // A failed range setting skips the loop and leaves *failedPoint at -1. Otherwise the loop stops
  // at the first refused point and reports its zero-based index.
  for (int i = 0; i < CAL_FLOW_POINTS && st == 0; ++i) {
    st = FLOWMETER_SetCalPoint(static_cast<uint16_t>(i), sFCalTable.wRawCount[i], sFCalTable.wSetPoint[i]);
    if (st != 0) *failedPoint = i;
  }
  // Ends the run whatever failed; a failed table is never made active.
  const uint16_t fin = FLOWMETER_FinalizeCalibration();
  // A point or range failure takes precedence over the finalise status. The revert is needed only
  // if the finalise returned 0 despite that failure.
  if (st != 0) {
    if (fin == 0) CAL_RevertPending(&kFFlow);
    return st;
  }
  return fin;
}

}  // namespace

const UIScreen* UICTRL_FCalPrep_Scr150(JSONControls*) {
  SCT4P_ResetTest(0, 0);
  std::printf("VALVE State1 = %ld\n", static_cast<long>(PROC_ValveStates()));
  CloseAllOpen(kFlowCharge);
  std::printf("VALVE State2 = %ld\n", static_cast<long>(PROC_ValveStates()));
  SCT_SetTestStepInfo(SCT_List(), nullptr, nullptr, nullptr, "Flow Meter Calibration Prep");
  sSCTCB.wShownSeconds = 0;
  // Both timers start at 90 seconds: the first decides when the charge ends, the second feeds the
  // countdown on screen.
  SCT_BeginStep("FCal_Charge", UICTRL_FChargeTimer, UICTRL_FChargeQuit, 0, kChargeMs, kChargeMs);
  eFlowPhase = FlowPhase::Charging;
  CAL_RecordBegin("Flow Meter Calibration");
  SCT_SetTimerString(kChargeMs);
  return Show("scr151");
}

const UIScreen* UICTRL_FChargeTimer(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  // The end of the charge is tested before the display refresh, so the last tick moves on to the
  // first flow point instead of redrawing scr151.
  if (sSCTCB.dwTimer1MS == 0) {
    std::printf(" Timer zero.  Charge complete.\n");
    SCT4P_ResetTest(0, 0);
    return LoadFlowPoints();
  }
  // A tick that redraws the countdown returns here, so the pressure check below runs only on ticks
  // without a redraw.
  if (const UIScreen* s = SCT_RefreshTimer(sSCTCB.dwTimer2MS, Show("scr151"))) return s;
  uint16_t bp = 0;
  // The pressure counts only if the read succeeded. From 5000, which is 50.00 psi, F is opened
  // while the charge continues.
  if (SCT_ReadPressure(PROC_ADC_BP, &bp) && bp >= kFlowOpenBP) PROC_OpenValves(F);
  return nullptr;
}

const UIScreen* UICTRL_FChargeQuit(JSONControls*) {
  std::printf("UICTRL_FChargeQuit:  User quit during Flow Calibration Charge interval.\n");
  CAL_RecordEnd(RESULTS_QUIT);
  SCT4P_ResetTest(0, 0);
  eFlowPhase = FlowPhase::Idle;
  // Returns to the screen the operator came from, with the main menu as the fallback when the
  // stack is empty.
  if (const UIScreen* s = UISCREEN_PopScreenHandle()) return s;
  std::printf("UICTRL_FChargeQuit: no previous screen found in stack.  Reverting to main menu.\n");
  return Show("scr001MainMenu");
}

const UIScreen* UICTRL_FCalPoint_Scr152(JSONControls*) {
  const int i = sFCalTable.iCalPoint;
  // A command in the wrong phase changes neither the index nor the samples. The range test
  // protects the array accesses below.
  if (eFlowPhase != FlowPhase::SetFlow || i < 0 || i >= CAL_FLOW_POINTS) {
    std::printf("UICTRL_FCalPoint: point command out of turn (point %d), refused\n", i);
    return nullptr;
  }
  // The target is stored as the set point beside the count read now. After REPEAT the same index
  // is written again, so only the latest sample is kept.
  sFCalTable.wSetPoint[i] = sFCalTable.wTarget[i];
  sFCalTable.wRawCount[i] = FLOWMETER_RawCount();
  eFlowPhase = FlowPhase::Confirm;
  return ShowFlowPoint("scr153", true);
}

const UIScreen* UICTRL_FCalPointConfirm_Scr153(JSONControls* parsed) {
  const int i = sFCalTable.iCalPoint;
  if (eFlowPhase != FlowPhase::Confirm || i < 0 || i >= CAL_FLOW_POINTS) {
    std::printf("UICTRL_FCalPointConfirm: confirmation out of turn (point %d), refused\n", i);
    return nullptr;
  }
  // Only a menu button can confirm here. Without one the dialogue goes Idle and must start again
  // from scr150, charge included.
  if (!parsed || !parsed->bMenuBtn) {
    eFlowPhase = FlowPhase::Idle;
    return Show("scr150");
  }
  if (ChoiceIs(parsed, "REPEAT")) {
    eFlowPhase = FlowPhase::SetFlow;
    return ShowFlowPoint("scr152", false);
  }
  if (!ChoiceIs(parsed, "ACCEPT")) {
    eFlowPhase = FlowPhase::Idle;
    return Show("scr150");
  }
  char name[16];
  std::snprintf(name, sizeof name, "Point %d", i + 1);
  RESULTS_Step(name, RESULTS_INFO,
               {{"Set point", static_cast<double>(sFCalTable.wSetPoint[i]), "cim"},
                {"Count", static_cast<double>(sFCalTable.wRawCount[i]), "counts"}});
  // For index 10 the next point, 11, is shown. For index 11 the test fails and control falls
  // through to the calibration.
  if (i + 1 < CAL_FLOW_POINTS) {
    sFCalTable.iCalPoint = i + 1;
    eFlowPhase = FlowPhase::SetFlow;
    return ShowFlowPoint("scr152", false);
  }
  eFlowPhase = FlowPhase::Done;
  // Taken once all points are accepted and before the run starts, so that a failed run or a later
  // No can restore the previous flow-meter record.
  CAL_BeginPending(&kFFlow);
  int failed = -1;
  const uint16_t st = CalibrateFlowMeter(&failed);
  if (st != 0) {
    std::printf("UICTRL_FCalPointConfirm - FLOWMETER_Calibration fail (iCalPoint %d, status %s)\n", failed,
                ZANTHLIB_StatusText(st, 0));
    eFlowPhase = FlowPhase::Idle;
    char t[96];
    std::snprintf(t, sizeof t, "Point %d: %s", failed + 1, ZANTHLIB_StatusText(st, 1));
    RESULTS_Step("Calibration", RESULTS_FAIL);
    // The numbered text is used only if a particular point failed: index 3 reads "Point 4". For -1
    // it would say "Point 0", so the bare status is recorded instead.
    CAL_RecordEnd(RESULTS_FAILED, "Calibration", failed >= 0 ? t : ZANTHLIB_StatusText(st, 1));
    return Show("scr150");
  }
  PROC_CloseValves(F);
  RESULTS_Step("Calibration", RESULTS_PASS);
  return CAL_AskSave(&kFFlow);
}

const UIScreen* UICTRL_FMCalQuit_150(JSONControls*) { return QuitToMenu(); }
const UIScreen* UICTRL_FMCalChrgBPQuit_151(JSONControls*) {
  // The charge stops here: left running it would move on to the first point behind the pop-up.
  eFlowPhase = FlowPhase::Idle;
  return QuitToVentPopup();
}
const UIScreen* UICTRL_FMCalSetFlowQuit_152(JSONControls*) {
  eFlowPhase = FlowPhase::Idle;
  return QuitToVentPopup();
}
const UIScreen* UICTRL_FMCalValueQuit_153(JSONControls*) {
  eFlowPhase = FlowPhase::Idle;
  return QuitToVentPopup();
}
const UIScreen* UICTRL_FMCalSavedQuit_154(JSONControls*) { return QuitToVentPopup(); }
const UIScreen* UICTRL_FCalSave_Pup009(JSONControls* parsed) { return CAL_SaveAnswer(parsed, &kFFlow); }
const UIScreen* UICTRL_FCalVenting_Scr154(JSONControls*) { return CAL_ShowVentPopup(); }
const UIScreen* UICTRL_FCalSave(JSONControls*) { return CAL_SavePending(&kFFlow); }
const UIScreen* UICTRL_FCalCancel(JSONControls*) {
  CAL_RevertPending(&kFFlow);
  CAL_RecordEnd(RESULTS_QUIT, "Save", "Calibration data not saved");
  return Show("pup011");
}

namespace {

// Ties the function names used by the screens to their handlers. Names in the three save flows
// must appear here unchanged. The charge timer and its quit handler are absent because
// SCT_BeginStep receives them directly.
const UIFunctionBinding kBindings[] = {
    {"fnScr145XCal0psiPrep", UICTRL_XCal0psiPrep_Scr145},
    {"fnScr146XCal0psi", UICTRL_XCal0psi_Scr146},
    {"fnScr147XCal0psiConfirm", UICTRL_XCal0psiCnfm_Scr147},
    {"fnScr148XCal90psi", UICTRL_XCal90psi_Scr148},
    {"fnScr149XCal90psiCnfm", UICTRL_XCal90psiCnfm_Scr149},
    {"fnXCal0psiPrepQuit", UICTRL_XCal0psiPrepQuit_Scr145},
    {"fnXCal0psiQuit", UICTRL_XCal0psiQuit_Scr146},
    {"fnXCal0psiCnfmQuit", UICTRL_XCal0psiCnfmQuit_Scr147},
    {"fnScr148XCal90psiQuit", UICTRL_XCal90psiQuit_Scr148},
    {"fnScr149XCal90psiCnfmQuit", UICTRL_XCal90psiCnfmQuit_Scr149},
    {"fnPup009XCalSave", UICTRL_XCalSave_Pup009},
    {"fnScr154XCalVenting", UICTRL_XCalVenting_Scr154},
    {"fnXCalSave", UICTRL_XCalSave},
    {"fnXCalCancel", UICTRL_XCalCancel},
    {"fnXCalQuit", UICTRL_XCalQuit},
    {"fnScr156SCal0psiPrep", UICTRL_SCal0psiPrep_Scr156},
    {"fnScr157SCal0psi", UICTRL_SCal0psi_Scr157},
    {"fnScr158SCal0psiConfirm", UICTRL_SCal0psiConfirm_Scr158},
    {"fnScr159SCalMaxpsi", UICTRL_SCalMaxpsi_Scr159},
    {"fnScr160SCalMaxpsiConfirm", UICTRL_SCalMaxpsiConfirm_Scr160},
    {"fnSCalQuit", UICTRL_SCalQuit},
    {"fnPup009SCalSave", UICTRL_SCalSave_Pup009},
    {"fnScr154SCalVenting", UICTRL_SCalVenting_Scr154},
    {"fnSCalSave", UICTRL_SCalSave},
    {"fnSCalCancel", UICTRL_SCalCancel},
    {"fnScr150FCalPrep", UICTRL_FCalPrep_Scr150},
    {"fnScr152FCalPoint", UICTRL_FCalPoint_Scr152},
    {"fnScr153FCalPointConfirm", UICTRL_FCalPointConfirm_Scr153},
    {"fnFMCalQuit", UICTRL_FMCalQuit_150},
    {"fnFMCalChrgBPQuit", UICTRL_FMCalChrgBPQuit_151},
    {"fnFMCalSetFlowQuit", UICTRL_FMCalSetFlowQuit_152},
    {"fnFMCalValueQuit", UICTRL_FMCalValueQuit_153},
    {"fnFMCalSavedQuit", UICTRL_FMCalSavedQuit_154},
    {"fnPup009FCalSave", UICTRL_FCalSave_Pup009},
    {"fnScr154FCalVenting", UICTRL_FCalVenting_Scr154},
    {"fnFCalSave", UICTRL_FCalSave},
    {"fnFCalCancel", UICTRL_FCalCancel},
};

}  // namespace

// The count is taken from the array itself, so a new row needs no other change.
void CAL_BindSensors() { UIFunction_Bind(kBindings, std::size(kBindings)); }

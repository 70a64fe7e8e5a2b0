// Venting: timed valve sequences with a 3-minute watch for the brake pipe to fall.
#include <cstdio>

#include "procedures/proc_io.h"
#include "procedures/sct/sct.h"
#include "procedures/vs/vs.h"
#include "ui/uifunc.h"

// Vents the air system by three methods, each run as a timed procedure. A start function closes
// the head valves, opens the first group and loads the timers; its proc then takes the elapsed
// milliseconds on each call and opens the next group whenever the timer has run out. The last
// phase of each method watches the brake pipe for up to 180 seconds and ends as vented, timed out
// or unreadable. Step state and timers live in the shared sSCTCB, while wVentingType outlasts the
// procedure so that the operator's acknowledgement can pick the matching valve set.
uint16_t wVentingType = 0;
uint16_t wCalType = 0;
// The two mode selectors idle at -1 because 0 already counts as a mode: the blanking-plate end
// tests them with >= 0.
int iCalVerifyMode = -1;
int iCalMonitorMode = -1;
bool bDT_Flag = false;

namespace {

constexpr uint64_t bit(int n) { return uint64_t{1} << n; }
// Masks combine with |, so B1 | B2 | P1 is 0x004 + 0x020 + 0x100 = 0x124.
constexpr uint64_t BCE = bit(1), B1 = bit(2), E3 = bit(3), B2 = bit(5), E2 = bit(6), V4P = bit(7), P1 = bit(8),
                   E8 = bit(11), E7 = bit(13), CBP = bit(14);
constexpr uint16_t kVentedBP = 200;        // 2.00 psi
constexpr uint16_t kPlateVentedBP = 30;    // 0.30 psi
constexpr uint64_t kWatchMs = 180000;

const UIScreen* Show(const char* name) { return SCT_Screen(name); }

// The procs decide on dwTimer1MS; dwTimer2MS carries the same time and is the one shown on scr137.
void LoadTimers(uint64_t ms) { sSCTCB.dwTimer1MS = sSCTCB.dwTimer2MS = ms; }

// Common start of every venting. Callers open their first valves after this returns, since the
// head set is closed here.
void Begin(const char* name, SCT_StepProc proc, SCT_QuitFn quit, uint64_t ms, const char* detail) {
  SCT4P_ResetTest(0, 0);
  PROC_CloseValves(VS_HEAD_SET);
  SCT_SetTestStepInfo(SCT_List(), nullptr, nullptr, nullptr, detail);
  SCT_BeginStep(name, proc, quit, 0, ms, ms);
}

// The end screen must stay: the procedure stops before it is shown.
const UIScreen* End(uint16_t type, const char* screen) {
  // The type is kept for the acknowledgement, which looks up the valves to hand back. No valve
  // function is called here directly.
  wVentingType = type;
  sSCTCB.wStepState = 0;
  SCT_EndProcedure();
  return Show(screen);
}

// A brake pipe that cannot be read is never taken as vented.
const UIScreen* EndOnInvalid(uint16_t type, uint16_t status) {
  const UIScreen* s = End(type, "scr179");
  char t[APARM_VALUE_SIZE];
  SCT_InvalidReadingText(t, sizeof t, "BP", status);
  DPARM_Reset(&sSharedDynParmList, 1);
  DPARM_SetParam_String(&sSharedDynParmList, 0, t, 0);
  return s;
}

// Each set covers the valves its sequence opens. For type 2, 0x8CA is bits 1, 3, 6, 7 and 11: BCE,
// E3, E2, V4P and E8. A valve added to a sequence must be added to its set as well.
uint64_t EndSetFor(uint16_t type) {
  if (type == 1) return VS_END_SET_4P;
  if (type == 2) return VS_END_SET_EOC;
  return VS_END_SET_OTHER;
}

// One clock per venting: the time left of the whole sequence, whatever phase it is in.
uint64_t sVentTotalMs = 0;
// The comparison keeps the unsigned subtraction from wrapping: 195000 ms elapsed of 192000 gives
// 0, not a huge number.
uint64_t VentLeftMs() { return sVentTotalMs > sSCTCB.dwElapsedMS ? sVentTotalMs - sSCTCB.dwElapsedMS : 0; }
const UIScreen* VentClock(const UIScreen* screen) { return SCT_RefreshTimer(VentLeftMs(), screen); }
void StartVentClock(uint64_t totalMs) {
  sVentTotalMs = totalMs;
  SCT_SetTimerString(totalMs);
}

void SetPhase(const char* text) { APARM_SetParam_String(SCT_List(), "VentPhase", text, 0); }
void SetWatchPhase(uint16_t bp, uint16_t below) {
  char t[APARM_VALUE_SIZE];
  // Pressures are hundredths of a psi; %02u keeps the leading zero, so 1205 reads 12.05.
  std::snprintf(t, sizeof t, "Waiting for the brake pipe to fall below %u.%02u psi (BP %u.%02u psi)", below / 100,
                below % 100, bp / 100, bp % 100);
  SetPhase(t);
}

// A quit can come in any phase, so the whole valve range is passed instead of one method's end
// set. Type and selectors go back to idle, or a later venting would be routed by stale values.
const UIScreen* QuitAll(const char* text, const char* screen) {
  SCT4P_ResetTest(VS_ALL_VALVES, 0);
  DPARM_Reset(&sSharedDynParmList, 1);
  DPARM_SetParam_String(&sSharedDynParmList, 0, text, 0);
  wVentingType = 0;
  VS_ClearSelectors();
  return Show(screen);
}

}  // namespace

void VS_ClearSelectors() {
  wCalType = 0;
  iCalVerifyMode = -1;
  iCalMonitorMode = -1;
  bDT_Flag = false;
}

void VS_Init() {
  wVentingType = 0;
  VS_ClearSelectors();
}

// ---- Four-pressure venting ----

const UIScreen* UICTRL_VS_4PVenting_Scr137(JSONControls*) {
  Begin("VS_4PVenting", UICTRL_VS_4PVenting_Proc, UICTRL_VS_4PVentingQuit_Scr138, 10000, "Venting System 4P Method");
  // Must be 1 by the time pup007 is acknowledged: the acknowledgement starts the end-of-car method
  // for any other value.
  wVentingType = 1;
  PROC_OpenValves(B1 | B2 | P1);
  return Show("scr137");
}

const UIScreen* UICTRL_VS_4PVenting_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.dwTimer1MS > 0) return SCT_RefreshTimer(sSCTCB.dwTimer2MS, Show("scr137"));
  // The first ten seconds are over. The three valves are handed back before the popup, and the
  // acknowledgement starts a new step with its own valves.
  SCT4P_ResetTest(B1 | B2 | P1, 0);
  return Show("pup007");
}

const UIScreen* UICTRL_VS_4PVentingAck_Scr138(JSONControls* parsed) {
  if (wVentingType != 1) return UICTRL_VS_EOCVenting_Scr138(parsed);
  Begin("VS_4PVentingAck", UICTRL_VS_4PVentingAckProc, UICTRL_VS_4PVentingQuit_Scr138, 2000, "Venting System 4P ACK");
  PROC_OpenValves(BCE | V4P);
  // 2000 + 4000 + 6000 + 180000 = 192000 ms. The sum has to follow the waits in kSteps, or the
  // displayed time drifts away from the sequence.
  StartVentClock(2000 + 4 * 1000 + 6000 + kWatchMs);
  SetPhase("Venting step 1 of 7: brake cylinder and test head");
  return Show("scr138");
}

const UIScreen* UICTRL_VS_4PVentingAckProc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  // Each entry gives the valves to open and the wait after opening them. wStepState counts the
  // entries already used: in state 0 the first 2 seconds run out, E3 opens, the state becomes 1
  // and 1000 ms are loaded. Valves opened earlier are not closed in between.
  static const struct {
    uint64_t opens;
    uint64_t ms;
  } kSteps[6] = {{E3, 1000}, {B1, 1000}, {E2, 1000}, {B2, 1000}, {E7, 6000}, {CBP, kWatchMs}};
  static const char* const kPhase[6] = {"Venting step 2 of 7: emergency reservoir (E3)",
                                        "Venting step 3 of 7: brake pipe (B1)",
                                        "Venting step 4 of 7: auxiliary reservoir (E2)",
                                        "Venting step 5 of 7: brake pipe (B2)",
                                        "Venting step 6 of 7: exhaust (E7)", nullptr};
  const uint16_t state = sSCTCB.wStepState;
  // State 6 means that CBP is open and the three-minute watch is running.
  if (state >= 6) {
    uint16_t bp = 0, st = 0;
    if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) return EndOnInvalid(1, st);
    // The pressure is judged before the timer, so a pipe that gets down on the very last call
    // still counts as vented. Exactly 200 (2.00 psi) passes, 201 does not.
    if (bp <= kVentedBP) return End(1, "pup008");
    if (sSCTCB.dwTimer1MS == 0) return End(1, "scr179");
    SetWatchPhase(bp, kVentedBP);
    return VentClock(Show("scr138"));
  }
  if (sSCTCB.dwTimer1MS > 0) return VentClock(Show("scr138"));
  PROC_OpenValves(kSteps[state].opens);
  sSCTCB.wStepState = static_cast<uint16_t>(state + 1);
  LoadTimers(kSteps[state].ms);
  // The last entry has no fixed text because the watch shows the live pressure instead.
  if (kPhase[state]) {
    SetPhase(kPhase[state]);
  } else {
    uint16_t bp = 0;
    SCT_ReadPressure(PROC_ADC_BP, &bp);
    SetWatchPhase(bp, kVentedBP);
  }
  SCT_SetTimerString(VentLeftMs());
  return Show("scr138");
}

// ---- End-of-car hose venting ----

const UIScreen* UICTRL_VS_EOCVenting_Scr138(JSONControls*) {
  Begin("VS_EOCVenting", UICTRL_VS_EOCVenting_Proc, UICTRL_VS_EOCVenting_Quit, 1000, "Venting System EOC Method");
  PROC_OpenValves(V4P);
  StartVentClock(1000 + kWatchMs);
  SetPhase("Venting step 1 of 2: test head");
  return Show("scr138");
}

const UIScreen* UICTRL_VS_EOCVenting_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  if (sSCTCB.wStepState == 0) {
    if (sSCTCB.dwTimer1MS > 0) return VentClock(Show("scr138"));
    // Everything else this method uses opens at once, and the watch starts in the same call.
    PROC_OpenValves(BCE | E3 | E2 | E8);
    sSCTCB.wStepState = 1;
    LoadTimers(kWatchMs);
    SetPhase("Venting step 2 of 2: reservoirs and brake cylinder, brake pipe watched");
    SCT_SetTimerString(VentLeftMs());
    return Show("scr138");
  }
  uint16_t bp = 0, st = 0;
  if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) return EndOnInvalid(2, st);
  if (bp <= kVentedBP) return End(2, "pup008");
  // Reached only with a valid reading above the limit, so a time-out here means the pipe really
  // held pressure.
  if (sSCTCB.dwTimer1MS == 0) return End(2, "scr179");
  SetWatchPhase(bp, kVentedBP);
  return VentClock(Show("scr138"));
}

// ---- Blanking-plate venting ----

const UIScreen* UICTRL_VS_BlkgPlt_Scr138(JSONControls*) {
  Begin("VS_BlkgPlt", UICTRL_VS_BlkgPlt_Proc, UICTRL_VS_EOCVenting_Quit, 1000, "Venting System BlkgPlt Method");
  PROC_OpenValves(V4P);
  // 1000 + 1000 + 180000 = 182000 ms, the two short waits and the watch.
  StartVentClock(1000 + 1000 + kWatchMs);
  SetPhase("Venting step 1 of 3: test head");
  return Show("scr138");
}

const UIScreen* UICTRL_VS_BlkgPlt_Proc(int, uint16_t sinceLastMs, uint64_t) {
  SCT_RunTestTimers(&sSCTCB, sinceLastMs);
  switch (sSCTCB.wStepState) {
    case 0:
      if (sSCTCB.dwTimer1MS > 0) return VentClock(Show("scr138"));
      PROC_OpenValves(BCE | E3 | E2 | E8);
      sSCTCB.wStepState = 1;
      LoadTimers(1000);
      SetPhase("Venting step 2 of 3: reservoirs and brake cylinder");
      SCT_SetTimerString(VentLeftMs());
      return Show("scr138");
    case 1:
      if (sSCTCB.dwTimer1MS > 0) return VentClock(Show("scr138"));
      PROC_OpenValves(B1 | B2 | CBP);
      sSCTCB.wStepState = 2;
      LoadTimers(kWatchMs);
      SetPhase("Venting step 3 of 3: brake pipe");
      SCT_SetTimerString(VentLeftMs());
      return Show("scr138");
    default: {
      uint16_t bp = 0, st = 0;
      if (!SCT_ReadPressure(PROC_ADC_BP, &bp, &st)) {
        VS_ClearSelectors();
        return EndOnInvalid(3, st);
      }
      // This method asks for a much lower pressure than the other two, 0.30 psi, and on success
      // goes straight to the next screen without the pup008 acknowledgement.
      if (bp <= kPlateVentedBP) {
        sSCTCB.wStepState = 0;
        SCT4P_ResetTest(VS_END_SET_OTHER, 0);
        wVentingType = 0;
        // The selectors are tested in a fixed order, calibration first, then verify, then monitor;
        // with all of them idle the main menu follows. Each branch clears them only after the
        // choice has been made.
        if (wCalType != 0) {
          VS_ClearSelectors();
          return Show("scr143");
        }
        if (iCalVerifyMode >= 0) {
          VS_ClearSelectors();
          return Show("scr190");
        }
        if (iCalMonitorMode >= 0) {
          VS_ClearSelectors();
          return Show("scr143");
        }
        VS_ClearSelectors();
        return Show("scr001MainMenu");
      }
      if (sSCTCB.dwTimer1MS == 0) {
        VS_ClearSelectors();
        return End(3, "scr179");
      }
      SetWatchPhase(bp, kPlateVentedBP);
      return VentClock(Show("scr138"));
    }
  }
}

// ---- End acknowledgements and quits ----

namespace {

// Ends a venting once the operator has acknowledged it. True when the procedure that asked for
// the venting (cycle slack adjustment, venting for repair) continues, with its screen in *next.
bool EndVentingAndResume(const UIScreen** next) {
  sSCTCB.wStepState = 0;
  // Must come before wVentingType is cleared, because the type selects the valve set.
  SCT4P_ResetTest(EndSetFor(wVentingType), 0);
  wVentingType = 0;
  VS_ClearSelectors();
  // A flag is used up as it is honoured, so the next venting does not resume the same procedure
  // again. Slack adjustment goes first when both flags are set.
  if (cCycSlackAdjFlag) {
    cCycSlackAdjFlag = 0;
    *next = Show("scr023");
    return true;
  }
  if (cVentForRepFlag) {
    cVentForRepFlag = 0;
    *next = Show("scr232");
    return true;
  }
  return false;
}

}  // namespace

const UIScreen* UICTRL_VS_ClsVlvRetMain_Pup008(JSONControls*) {
  // Acknowledges a successful venting. The resuming procedures take precedence over the flag
  // below, which is looked at only on this path.
  if (const UIScreen* next = nullptr; EndVentingAndResume(&next)) return next;
  if (cDiscProcBCLkgeFlag) {
    cDiscProcBCLkgeFlag = 0;
    return Show("scr091");
  }
  return Show("scr001MainMenu");
}

const UIScreen* UICTRL_VS_ClsVlvRet_Scr179(JSONControls*) {
  // After a failed venting the operator gets scr136 instead of the main menu, unless a waiting
  // procedure resumes.
  if (const UIScreen* next = nullptr; EndVentingAndResume(&next)) return next;
  return Show("scr136");
}

const UIScreen* UICTRL_VS_4PVentingQuit_Scr138(JSONControls*) {
  return QuitAll("4P Venting System Quit", "scr001MainMenu");
}
const UIScreen* UICTRL_VS_SysVentFailQuit_Scr179(JSONControls*) {
  return QuitAll("4P Venting System Quit", "scr001MainMenu");
}
// Also the quit function of the blanking-plate method.
const UIScreen* UICTRL_VS_EOCVenting_Quit(JSONControls*) { return QuitAll("EOC Venting System Quit", "scrSCTStubPopup"); }

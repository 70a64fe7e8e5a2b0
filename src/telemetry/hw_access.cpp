/*
 * Holds the hardware adapter in force and turns channel, valve, LED and status numbers into the
 * texts that replies and the real-time record print. HW_Install stores an adapter in an atomic
 * pointer and HW reads it on every call, falling back to a static default while none is installed.
 * The lookup functions bound their index before touching a table, so an odd number yields a
 * placeholder text.
 */
#include "telemetry/hw_access.h"

#include <atomic>

namespace telemetry {

const char* const pADCNames[11] = {"BC",   "BP",     "AUX",     "EM",     "BCdwn",    "Supply",
                                   "Flow", "Spare2", "Battery", "Pseudo", "<invalid>"};
const char* const pADCUnits[11] = {"psi", "psi", "psi",   "psi",   "psi",  "psi",
                                   "cim", "psi", "volts", "<n/a>", "<n/a>"};
const char* const pPLDValveNames[23] = {"BCC", "BCE", " B1", " E3", " E5", " B2", " E2", " 4P",
                                        " P1", " P2", " B3", " E8", "  F", " E7", "CBP", "p16",
                                        "p17", "p18", "p19", "p20", " DC", "sp2", "INV"};
const char* const pPLDLEDNames[3] = {"RED", "BLUE", "GREEN"};
const char* const pPLDLEDModeNamesLong[9] = {"Off",   "Fast-Flash", "Slow-Flash", " ON", "Pulse",
                                             "MP0",   "MP1",        "MP2",        "INV"};
const char* const cCalStateStr[5] = {"INIT", "PENDING", "ERROR", "GOOD", "UNKNOWN"};

namespace {

struct StatusName {
  const char* shortText;
  const char* longText;
};

// The position is the last hex digit of the code: entry 7 belongs to 0xF007, so the order must not
// change.
constexpr StatusName kStatus[16] = {
    {"Drvr", "Driver fail"},           {"Thrd", "ADC Thread fail"},
    {"Lock", "Mutex Lock fail"},       {"Parm", "Invalid parameter"},
    {"XCal", "XDCR Calibration fail"}, {"XAdc", "XDCR Input out-of-range"},
    {"XNrm", "XDCR Normalization fail"}, {"FHTO", "Flow Hardware Timeout"},
    {"FCal", "Flow Calibration fail"}, {"FAdc", "Flow Input out-of-range"},
    {"FNrm", "Flow Normalization fail"}, {"BCal", "Battery Calibration fail"},
    {"BAdc", "Battery Input out-of-range"}, {"BNrm", "Battery Normalization fail"},
    {"GPIO", "GPIO access fail"},      {"CHCal", "Choke Calibration fail"},
};

HwAccess gDefault;
std::atomic<HwAccess*> gInstalled{nullptr};

}  // namespace

const char* StatusTextDefault(uint16_t code, bool longText) {
  if (code == 0) return "Good";
  // 0xF00B gives index 11, "BCal"; 0xF010 lies past the table and falls through to the question
  // marks.
  if (code >= 0xF000 && code <= 0xF00F) {
    const StatusName& s = kStatus[code - 0xF000];
    return longText ? s.longText : s.shortText;
  }
  return longText ? "?other?" : "????";
}

const char* HwAccess::StatusText(uint16_t code, bool longText) { return StatusTextDefault(code, longText); }

// Installing nullptr brings the default back.
void HW_Install(HwAccess* hw) { gInstalled.store(hw); }

HwAccess& HW() {
  HwAccess* hw = gInstalled.load();
  return hw ? *hw : gDefault;
}

// Valve 21 is the last regular entry; 22 and above all read entry 22, "INV".
const char* ValveName(uint32_t num) { return pPLDValveNames[num < kValveCount ? num : kValveCount]; }

const char* LedModeLong(uint32_t mode) { return pPLDLEDModeNamesLong[mode < 8 ? mode : 8]; }

}  // namespace telemetry

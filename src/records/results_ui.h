// Operator functions of the results store: the Utilities menu's results entries, the erase
// confirmation and the Set Clock screen.
#pragma once

#include <cstdint>
#include <string>

#include "ui/json_parse.h"
#include "ui/screens.h"

// Binds the results entries and "fnSetClock" (called from the procedures' binding).
void RESULTS_BindFunctions();
const UIScreen* UICTRL_SetClock(JSONControls* parsed);
// "YYYY-MM-DD" and "HH:MM[:SS]" in UTC; false for anything that is not a real date and time.
bool RESULTS_ParseUtc(const std::string& date, const std::string& time, int64_t* out);
// The Set Clock screen's read-outs ("ClockDate", "ClockTime", "ClockGps").
void RESULTS_RefreshClockParams();

// The answer to a press that leads nowhere on this unit (a function without handler, a
// screen without template): a pop-up whose Back returns to the screen the press came from.
#pragma once

#include "ui/aparm.h"
#include "ui/screens.h"

inline constexpr const char* UICTRL_NOT_AVAILABLE_SCREEN = "pupNotAvailable";

// The pop-up for the press of text (the button's text, may be empty) naming opName; *listOut
// (may be nullptr) is cleared: its text is the named parameter "NotAvailableText". Each name
// is logged once per run. nullptr when the pop-up's own template is missing.
const UIScreen* UICTRL_NotAvailable(const char* opType, const char* opName, const char* text, DPARM** listOut);
// Test support: forgets which names were logged.
void UICTRL_NotAvailableResetForTest();

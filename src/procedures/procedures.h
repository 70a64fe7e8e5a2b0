// Start-up of the guided procedure families.
#pragma once

// Binds every family's UI functions into the function table and adds the operator session's
// start hook (display parameters, control block). Call once before MQTTUI starts.
void PROC_Init();
// Binds the UI functions alone (tests rebinding after UIFunction_ResetBindingsForTest).
void PROC_BindFunctions();
// The session start-up part alone (the hook PROC_Init installs).
void PROC_SessionStart();
struct UIScreen;
// The operator's session ended (time-out): a running procedure other than a venting is stopped
// and every valve closed; returns the pop-up the next operator gets (nullptr: nothing was left).
const UIScreen* PROC_SessionEnded();

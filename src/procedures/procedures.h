// Start-up of the guided procedure families.
#pragma once

// Binds every family's UI functions into the function table and adds the operator session's
// start hook (display parameters, control block). Call once before MQTTUI starts.
void PROC_Init();
// The session start-up part alone (the hook PROC_Init installs).
void PROC_SessionStart();

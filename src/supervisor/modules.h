// Where the supervisor meets the subsystems: thread functions of the table and the start-up
// and shutdown calls of the hardware library, CCP and the shared parameter list.
#pragma once

#include <cstdint>

#include "common/thread_entry.h"

namespace modules {

ThreadFunction ThreadFunctionFor(uint16_t index);

// Wires the subsystems to each other; called once before the first thread starts.
void EarlyInit();

// Configuration step of the start-up: with a good file the library record is taken from it,
// else defaults are built and saved. Returns the status of that save (0 when none was needed).
uint16_t PrepareLibConfig(bool loaded);
// Hardware library start (0 = success) and activation of its configuration (0 = success).
uint16_t LibInit(uint16_t debugLevel, bool simEnabled);
uint16_t LibSetConfig();
// Stops what the hardware library started outside the thread table (its scan thread).
void LibShutdown();

// Registers CCP's service callbacks; false when that failed.
bool CcpInit(ThreadEntry* ccpView);

// Creates the shared parameter list and its identity parameters; nullptr when unavailable.
void* CreateSharedParamList(const SysIdent& ident);

}  // namespace modules

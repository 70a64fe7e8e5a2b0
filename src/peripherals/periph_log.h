// Operation-log lines of the peripheral threads. Lines go to OPLOG; a hook lets tests see
// exactly what was logged without running the log thread.
#pragma once

#include <cstdint>

namespace periph {

using LogHook = void (*)(uint16_t level, const char* source, const char* text);

// nullptr removes the hook.
void SetLogHook(LogHook hook);

void Log(uint16_t level, uint16_t threadIdx, const char* source, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace periph

/*
 * Formats a peripheral thread's message once into a bounded buffer, then hands that same text to
 * the operation log and to an optional hook kept in an atomic pointer.
 */
#include "peripherals/periph_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "oplog/oplog.h"

namespace periph {

namespace {
std::atomic<LogHook> sHook{nullptr};
}

void SetLogHook(LogHook hook) { sHook.store(hook); }

void Log(uint16_t level, uint16_t threadIdx, const char* source, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const char* src = source ? source : "";
  // The finished text passes through "%s", so a percent sign in it is not read as a format again.
  OpLog_LogEx(level, threadIdx, src, "%s", text);
  if (LogHook hook = sHook.load()) hook(level, src, text);
}

}  // namespace periph

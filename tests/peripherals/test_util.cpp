/*
 * Collects the peripheral log lines in one process-wide list behind a mutex, which every
 * LogCapture object reads and clears, so only one should be alive at a time.
 */
#include "test_util.h"

#include "peripherals/periph_log.h"

namespace periphtest {

namespace {
std::mutex sLock;
std::vector<LogLine> sLines;

void Hook(uint16_t level, const char* source, const char* text) {
  std::lock_guard lock(sLock);
  sLines.push_back({level, source, text});
}
}  // namespace

LogCapture::LogCapture() {
  Clear();
  periph::SetLogHook(Hook);
}

LogCapture::~LogCapture() { periph::SetLogHook(nullptr); }

std::vector<LogLine> LogCapture::Lines() const {
  std::lock_guard lock(sLock);
  return sLines;
}

int LogCapture::Count(const std::string& text) const {
  int n = 0;
  // Lines() returns a copy, so the lock is not held while counting and new lines may arrive
  // meanwhile.
  for (const auto& l : Lines()) n += l.text == text;
  return n;
}

int LogCapture::CountPrefix(const std::string& prefix) const {
  int n = 0;
  for (const auto& l : Lines()) n += l.text.rfind(prefix, 0) == 0;
  return n;
}

void LogCapture::Clear() {
  std::lock_guard lock(sLock);
  sLines.clear();
}

}  // namespace periphtest

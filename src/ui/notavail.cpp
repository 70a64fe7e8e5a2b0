#include "ui/notavail.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/util.h"
#include "oplog/oplog.h"
#include "ui/render.h"

namespace {

constexpr size_t kLogged = 64;
std::mutex sLock;
char sLoggedNames[kLogged][APARM_NAME_SIZE] = {};
size_t sLoggedCount = 0;

// True the first time a name is seen; once the table is full further names are logged at every
// press rather than the table growing.
bool FirstTime(const char* name) {
  std::lock_guard guard(sLock);
  for (size_t i = 0; i < sLoggedCount; ++i)
    if (std::strncmp(sLoggedNames[i], name, APARM_NAME_SIZE - 1) == 0) return false;
  if (sLoggedCount < kLogged) UTIL_CopyText(sLoggedNames[sLoggedCount++], APARM_NAME_SIZE, name);
  return true;
}

}  // namespace

const UIScreen* UICTRL_NotAvailable(const char* opType, const char* opName, const char* text, DPARM** listOut) {
  const char* type = opType ? opType : "";
  const char* name = opName ? opName : "";
  if (FirstTime(name)) OpLog_Log(OPLOG_WARN, "MQTTUI", "Press on %s '%s' not available on this unit", type, name);
  char line[APARM_VALUE_SIZE];
  if (text && text[0])
    std::snprintf(line, sizeof line, "\"%.60s\" is not part of this unit's software.", text);
  else
    std::snprintf(line, sizeof line, "This choice is not part of this unit's software.");
  // A named parameter, not the dynamic list: a function row renders with its own list.
  APARM_CreateString(UIRender_ParamList(), "NotAvailableText", line);
  if (listOut) *listOut = nullptr;
  return UIScreen_Record(UICTRL_NOT_AVAILABLE_SCREEN);
}

void UICTRL_NotAvailableResetForTest() {
  std::lock_guard guard(sLock);
  sLoggedCount = 0;
}

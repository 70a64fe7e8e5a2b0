// The end of an operator's session while a guided procedure still holds the head: nobody is
// watching any more, so the procedure stops, every valve goes to rest, and the next operator
// is told and offered the venting before anything else.
#include "procedures/procedures.h"

#include <cstdio>

#include "oplog/oplog.h"
#include "procedures/proc_io.h"
#include "procedures/sct/sct.h"
#include "procedures/vs/vs.h"
#include "ui/render.h"
#include "ui/uifunc.h"

const UIScreen* PROC_SessionEnded() {
  const bool running = UITIMER_ActiveCount() > 0;
  const uint64_t open = PROC_ValveStates() & VS_ALL_VALVES;
  if (!running && open == 0) return nullptr;
  // A venting under way only lets air out: it finishes, and its screen greets the next operator.
  if (running && wVentingType != 0) return nullptr;
  char name[APARM_NAME_SIZE] = "none";
  for (int i = 0; i < UITIMER_SLOTS; ++i)
    if (UITIMER_FunctionInfo(i, name, sizeof name, nullptr, nullptr, nullptr)) break;
  SCT_RecordQuit();
  SCT_StopEngineWork();
  SCT_EndProcedure();
  UITIMER_Init();
  UITIMER_UnRegisterQuitFunction();
  PROC_CloseValves(VS_ALL_VALVES);
  VS_ClearSelectors();
  OpLog_Log(OPLOG_WARN, "MQTTUI", "Session ended with '%s' running and valves 0x%06llx open: stopped, all valves closed",
            running ? name : "none", static_cast<unsigned long long>(open));
  APARM_CreateString(UIRender_ParamList(), "SessionEndText",
                     running ? "The last session ended while a test or procedure was still running. It was stopped "
                               "and every valve of the test head was closed; the car may still hold air."
                             : "The last session ended with valves of the test head open. Every valve was closed; "
                               "the car may still hold air.");
  return UIScreen_Record("pupSessionEnded");
}

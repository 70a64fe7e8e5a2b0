// System-charge continuation, service reduction and piston travel.
#include "procedures/sct/sct.h"
#include "ui/uifunc.h"

#include <iterator>

namespace {

// Which family a "pup002" continues, in the order the flags are examined.
struct ContinuationRow {
  uint8_t* flag;
  const UIScreen* (*start)();
};
const ContinuationRow kContinuation[] = {
    {&cSysChrgSysLkgFlag, SCT_ContServiceReduction}, {&cManRelFnSysChrg80Flag, SCT_ContManRelReapply},
    {&cAppSenTestFlag, SCT_ContAppSenReduction},     {&cAAVTestFlag, SCT_ContAAVReduction},
    {&cSrvStabSysChrgFlag, SCT_ContSrvStabReduction}, {&cRetSysChrgFlag, SCT_ContRetTestBC},
    {&cSysChrgEmergTestFlag, SCT_ContEmergServReduct},
};

}  // namespace

const UIScreen* UICTRL_SCT_Pup002Cont(JSONControls*) {
  for (const ContinuationRow& row : kContinuation) {
    if (!*row.flag) continue;
    *row.flag = 0;
    sSCTCB.wSubState = 0;
    sSCTCB.wStepState = 0;
    sSCTCB.wTimerMode = SCT_TIMER_COUNT_DOWN;
    return row.start();
  }
  return nullptr;
}

// Not built yet: every starter leaves the test where it is.
const UIScreen* SCT_ContServiceReduction() { return nullptr; }
const UIScreen* SCT_StartServiceReduction() { return nullptr; }
const UIScreen* SCT_StartPistonVerify() { return nullptr; }

void SCT_BindContinuation() {
  static const UIFunctionBinding kBindings[] = {
      {"fnpup002Continue", UICTRL_SCT_Pup002Cont},
  };
  UIFunction_Bind(kBindings, std::size(kBindings));
}

// Service stability.
#include "procedures/sct/sct.h"
#include "ui/uifunc.h"

// Not built yet: every starter leaves the test where it is.
const UIScreen* SCT_ContSrvStabReduction() { return nullptr; }
const UIScreen* SCT_StartSrvStabCharge() { return nullptr; }

void SCT_BindSrvStab() {}

// Release sensitivity and the accelerated application valve.
#include "procedures/sct/sct.h"
#include "ui/uifunc.h"

// Not built yet: every starter leaves the test where it is.
const UIScreen* SCT_ContAAVReduction() { return nullptr; }
const UIScreen* SCT_StartRelSen() { return nullptr; }
const UIScreen* SCT_StartAAVCharge() { return nullptr; }

void SCT_BindRelSens() {}

// Application sensitivity, brake cylinder leakage and quick service.
#include "procedures/sct/sct.h"
#include "ui/uifunc.h"

// Not built yet: every starter leaves the test where it is.
const UIScreen* SCT_ContAppSenReduction() { return nullptr; }
const UIScreen* SCT_StartAppSenCharge() { return nullptr; }
const UIScreen* SCT_StartStabPress() { return nullptr; }
const UIScreen* SCT_StartBrkCylLeakage() { return nullptr; }
const UIScreen* SCT_StartQuickService() { return nullptr; }

void SCT_BindAppSens() {}

// Emergency tests.
#include "procedures/sct/sct.h"
#include "ui/uifunc.h"

// Not built yet: every starter leaves the test where it is.
const UIScreen* SCT_ContEmergServReduct() { return nullptr; }
const UIScreen* SCT_StartEmergCharge() { return nullptr; }
const UIScreen* SCT_StartEmergAppl() { return nullptr; }

void SCT_BindEmergency() {}

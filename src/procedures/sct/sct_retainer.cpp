// Retainer test.
#include "procedures/sct/sct.h"
#include "ui/uifunc.h"

// Not built yet: every starter leaves the test where it is.
const UIScreen* SCT_ContRetTestBC() { return nullptr; }
const UIScreen* SCT_StartRetSysChrg() { return nullptr; }
const UIScreen* SCT_StartPerfRetTest() { return nullptr; }

void SCT_BindRetainer() {}

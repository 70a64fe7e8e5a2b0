// Rigging inspection and manual release.
#include "procedures/sct/sct.h"
#include "ui/uifunc.h"

// Not built yet: every starter leaves the test where it is.
const UIScreen* SCT_ContManRelReapply() { return nullptr; }
const UIScreen* SCT_StartRigging() { return nullptr; }
const UIScreen* SCT_StartManRelCharge80() { return nullptr; }

void SCT_BindManualRelease() {}

// Disconnect procedure.
#include "procedures/sct/sct.h"
#include "ui/uifunc.h"

// Not built yet: every starter leaves the test where it is.
const UIScreen* SCT_StartDisconnect() { return nullptr; }

void SCT_BindDisconnect() {}

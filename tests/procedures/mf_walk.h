// The maintained-flow calibration as the operator walks it, up to its results screen ("scr174"):
// purge, charge and settle at 0 cim, then the needle valve opened to 225 cim for the hold.
#pragma once

#include "procedures/rig.h"

namespace proctest {

inline void WalkMaintainedFlowToResults(ProcRig& r) {
  r.ShowByName("scr166");
  r.Press("fnScr166MFCalStart", "", "Continue");
  ASSERT_TRUE(r.RunUntilScreen("pup012", 10000)) << r.shown;
  r.Press("fnpup012Continue", "", "Continue");
  ASSERT_TRUE(r.RunUntilScreen("scr168", 200000)) << r.shown;
  r.Run(1000);
  r.Press("fnScr168MFCalSet0CIM", "", "Continue");
  ASSERT_TRUE(r.RunUntilScreen("scr172", 400000)) << Joined(r.history);
  r.model.setup().needleCim = 225;
  r.Press("fnScr172MFCalSet225Maint", "", "Continue");
  ASSERT_TRUE(r.RunUntilScreen("scr174", 40000)) << r.shown;
}

}  // namespace proctest

// The standard path of a good car through the preliminary tests, as the operator walks it.
#pragma once

#include "procedures/rig.h"

namespace proctest {

struct Step {
  const char* waitFor;  // screen the step waits for
  int64_t maxMs;
  std::function<void(ProcRig&)> act;
};

inline std::vector<Step> StandardPath() {
  return {
      {"scr009SCTTstSetUp", 0,
       [](ProcRig& r) {
         // Hoses open for the restriction and flow-through tests.
         r.model.setup().dummyA = r.model.setup().dummyB = false;
         r.Press("fnSCTTstSetUpCnfm", ProcRig::Boxes(ProcRig::AllSetUpBoxes()), "Start Test");
       }},
      {"scr0124PFlowThruTest", 40000,
       [](ProcRig& r) {
         r.Run(3000);
         r.Press("fnFlowThruTstCnfm", ProcRig::Radio("Yes"), "Submit");
       }},
      {"scr0134PApplyDummyCouplings", 0,
       [](ProcRig& r) {
         r.model.setup().dummyA = r.model.setup().dummyB = true;
         r.Press("fnAppDummyCouplingCont", "", "Continue");
       }},
      {"scr0164PSysChrg", 90000,
       [](ProcRig& r) {
         r.Run(5000);  // the operator soaps the pipes
         r.Press("fn4PSysChrgCnfm", ProcRig::Radio("No Leakage (PASS)"), "Submit");
       }},
      {"pup002", 700000, nullptr},
  };
}

inline bool ProcRig::Drive(const std::function<bool()>& pred, size_t firstStep) {
  if (shown.empty()) ShowByName("scr009SCTTstSetUp");
  const std::vector<Step> path = StandardPath();
  for (size_t i = firstStep; i < path.size(); ++i) {
    const Step& s = path[i];
    if (!RunUntil([&] { return pred() || shown == s.waitFor; }, s.maxMs)) {
      ADD_FAILURE() << "stuck on " << shown << " waiting for " << s.waitFor;
      return false;
    }
    if (pred()) return true;
    if (s.act) s.act(*this);
    if (pred()) return true;
  }
  return pred();
}

}  // namespace proctest

// The standard path of a good car through the single car test, as the operator walks it.
#pragma once

#include "procedures/rig.h"

namespace proctest {

struct Step {
  const char* waitFor;  // screen the step waits for
  int64_t maxMs;
  std::function<void(ProcRig&)> act;
};

using BoxList = std::vector<std::pair<std::string, bool>>;
// The check boxes of the rigging inspection and of the test preparation, all ticked.
inline const BoxList& RiggingBoxes() {
  static const BoxList b = {{"No Angularity Issues Exist", true},
                            {"All Brake Shoes are Firmly Set Against the Wheels", true},
                            {"No Rigging Binding or Fouling", true}};
  return b;
}
inline const BoxList& TestPrepBoxes() {
  static const BoxList b = {
      {"After the brakes have fully released remove the blocks from between the brake shoe and the wheel.", true},
      {"Remove the dummy connectors from both ends of the car.", true},
      {"Close the branch pipe cutout cock.", true}};
  return b;
}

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
      {"pup002", 700000, [](ProcRig& r) { r.Press("fnpup002Continue", "", "Continue"); }},
      // Service reduction, piston travel, rigging and manual release.
      {"scr020", 60000, [](ProcRig& r) { r.Press("fnPistTrvlYes", "", "Yes"); }},
      {"scr026", 0,
       [](ProcRig& r) {
         r.Press("fnPistTrvlSubmit", ProcRig::Forms({{0, "7.50"}, {1, "7.25"}, {2, "8.00"}, {3, "7.75"}}), "Submit");
       }},
      {"scr027", 0, [](ProcRig& r) { r.Press("fnPistTrvlVerifYes", "", "Yes"); }},
      {"scr028", 0,
       [](ProcRig& r) {
         r.Press("fnRigAndAngCont", ProcRig::Boxes(RiggingBoxes()), "Continue");
       }},
      {"scr030a", 60000,
       [](ProcRig& r) {
         // The operator pulls the release rod for three seconds, then answers.
         r.model.setup().releaseRod = true;
         r.Run(3000);
         r.model.setup().releaseRod = false;
         r.Press("fnManRelFnCnfm", "", "Yes");
       }},
      {"scr033", 15000,
       [](ProcRig& r) {
         r.model.setup().dummyA = r.model.setup().dummyB = false;
         r.model.setup().cutOutOpen = false;
         r.Press("fnTestPrepCont", ProcRig::Boxes(TestPrepBoxes()), "Continue");
       }},
      {"scr034a", 200000, nullptr},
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

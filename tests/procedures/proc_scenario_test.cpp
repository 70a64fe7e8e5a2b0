#include "procedures/rig.h"

namespace proctest {
namespace {

class Explore : public ProcRig {};

TEST_F(Explore, Walk) {
  ShowByName("scr009SCTTstSetUp");
  model.setup().dummyA = model.setup().dummyB = false;
  Press("fnSCTTstSetUpCnfm", Boxes(AllSetUpBoxes()));
  EXPECT_EQ(shown, "scr0104PBpRestrTst1");
  for (int i = 0; i < 60 && shown != "scr0124PFlowThruTest"; ++i) {
    Run(500);
    printf("t=%lld %s st=%u BP=%u BC=%u AUX=%u EM=%u BCd=%u v=%llx\n", (long long)elapsedMs, shown.c_str(), sSCTCB.wStepState,
           Reading(1), Reading(0), Reading(2), Reading(3), Reading(4), (unsigned long long)Valves());
  }
  Run(3000);
  Press("fnFlowThruTstCnfm", Radio("Yes"));
  model.setup().dummyA = model.setup().dummyB = true;
  Press("fnAppDummyCouplingCont");
  for (int i = 0; i < 120 && shown != "scr0164PSysChrg"; ++i) {
    Run(500);
    printf("t=%lld %s st=%u BP=%u BC=%u AUX=%u EM=%u BCd=%u v=%llx eng=%u\n", (long long)elapsedMs, shown.c_str(), sSCTCB.wStepState,
           Reading(1), Reading(0), Reading(2), Reading(3), Reading(4), (unsigned long long)Valves(), ENGINE_TaskState());
  }
  Run(60000);
  printf("t=%lld %s BP=%u\n", (long long)elapsedMs, shown.c_str(), Reading(1));
  Press("fn4PSysChrgCnfm", Radio("No Leakage (PASS)"));
  for (int i = 0; i < 200 && shown != "pup002"; ++i) {
    Run(5000);
    uint16_t st; 
    printf("t=%lld %s st=%u BP=%u flow=%u AUX=%u EM=%u v=%llx\n", (long long)elapsedMs, shown.c_str(), sSCTCB.wStepState,
           Reading(1), PROC_Flow(&st), Reading(2), Reading(3), (unsigned long long)Valves());
  }
  for (auto& h : history) printf("%s ", h.c_str());
  printf("\n");
}

}  // namespace
}  // namespace proctest

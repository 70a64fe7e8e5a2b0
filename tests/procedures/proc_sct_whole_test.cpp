// The whole single car test in lock step: an operator who answers every screen as a good
// inspector would, from the main menu through car information to the end.
#include <map>

#include "procedures/path.h"

namespace proctest {
namespace {

using pneusim::Retainer;
const std::string kUser = "OP7", kCar = "TTX 1234";

std::string RadioId(int id, const std::string& text) {
  return ",\"radioBtnSelected\":{\"id\":\"" + std::to_string(id) + "\",\"text\":\"" + text + "\",\"selected\":true}";
}

const std::vector<std::pair<int, std::string>> kPistons = {{0, "7.50"}, {1, "7.25"}, {2, "8.00"}, {3, "7.75"}};

class ProcWholeTest : public ProcRig {
 public:
  using Act = std::function<void(ProcRig&)>;

  // What the operator does on each screen, the moment it shows.
  std::map<std::string, Act> Hands() {
    auto press = [](const char* fn, std::string extra = "", const char* text = "Continue") {
      return [=](ProcRig& r) { r.Press(fn, extra, text); };
    };
    std::map<std::string, Act> h = {
        {"scr002CarInfo",
         [this](ProcRig& r) { r.Press("fnCarInfoSubmit", Forms({{0, kUser}, {1, kCar}}) + Boxes(carBoxes), "Submit"); }},
        {"scr003CarSetupCnfm", press("fnCarSetupCnfm", Forms({{0, kUser}, {1, kCar}}), "Confirm")},
        {"scr004SCTTestPrep", press("fnTestPrepSubmit", "", "Submit")},
        {"scr005SCTPrelimInsp", press("fnSCTPrelimInspCnfm", Radio("Yes"), "Submit")},
        {"scr007SCTHandBrkTst", press("fnSCTHandBrkTstCnfm", Radio("Pass"), "Submit")},
        {"scr009SCTTstSetUp",
         [](ProcRig& r) {
           r.model.setup().dummyA = r.model.setup().dummyB = false;
           r.Press("fnSCTTstSetUpCnfm", Boxes(AllSetUpBoxes()), "Start Test");
         }},
        {"scr0124PFlowThruTest",
         [](ProcRig& r) {
           r.Run(3000);
           r.Press("fnFlowThruTstCnfm", Radio("Yes"), "Submit");
         }},
        {"scr0134PApplyDummyCouplings",
         [](ProcRig& r) {
           r.model.setup().dummyA = r.model.setup().dummyB = true;
           r.Press("fnAppDummyCouplingCont", "", "Continue");
         }},
        {"scr0164PSysChrg",
         [](ProcRig& r) {
           r.Run(5000);  // soaping the pipes
           r.Press("fn4PSysChrgCnfm", Radio("No Leakage (PASS)"), "Submit");
         }},
        {"pup002", press("fnpup002Continue")},
        {"scr020", press("fnPistTrvlYes", "", "Yes")},
        {"scr026", press("fnPistTrvlSubmit", Forms(kPistons), "Submit")},
        {"scr027", press("fnPistTrvlVerifYes", "", "Yes")},
        {"scr028", press("fnRigAndAngCont", Boxes(RiggingBoxes()))},
        {"scr030a",
         [](ProcRig& r) {
           r.model.setup().releaseRod = true;
           r.Run(3000);
           r.model.setup().releaseRod = false;
           r.Press("fnManRelFnCnfm", "", "Yes");
         }},
        // The simulated four-pressure connection reaches the valve's brake pipe through the
        // branch alone, and the head's exhaust chokes are sized for a whole brake pipe: with the
        // cut-out cock closed the later reductions would vent a tenth of the volume at a choke
        // meant for all of it. The simulated car therefore keeps its train line on the valve.
        {"scr033", press("fnTestPrepCont", Boxes(TestPrepBoxes()))},
        {"scr053b",
         [](ProcRig& r) {
           r.Run(2000);
           const bool heard = r.model.aavExhaustIn3() > 100 || r.model.cvState() == pneusim::CvState::Emergency;
           r.Press("fnAAVFnExhEMCnfm", "", heard ? "Yes" : "No");
         }},
        {"pup020", press("fnPup020")},
        {"scr063", press("fnPistTrvlVerSub063", Forms(kPistons), "Submit")},
        {"pup021",
         [](ProcRig& r) {
           r.model.setup().retainer = Retainer::HighPressure;
           r.Press("fnRetSetHPCont", "", "Continue");
         }},
        {"scr072",
         [](ProcRig& r) {
           r.model.setup().retainer = Retainer::Direct;
           r.Press("fnSetRetDirRelCont", "", "Continue");
         }},
        {"pup010", press("fnEmergApplCont")},
        {"scr083", press("fnDiscProcBCLkgeCont", RadioId(0, "No (Pass)"))},
        {"scr084", press("fn4PRecLkgTestNo", "", "No")},
        {"scr085", press("fnDiscProcSub", "", "Submit")},
        // Special tests of an empty/load or slope-sheet car.
        {"scr093",
         [](ProcRig& r) {
           r.model.setup().dummyA = r.model.setup().dummyB = false;
           BoxList all;
           for (const char* b : {"4-pressure hose connected", "Blocks installed", "Both angle cocks open",
                                 "Branch-pipe cut-out cock open", "Retainer in direct release",
                                 "Empty/load device sensor arm free", "Empty/load device as the car stands"})
             all.emplace_back(b, true);
           r.Press("fnEmtLoadSetupTestCont", Boxes(all), "Continue");
         }},
        {"scr100", press("fnWTSlopeSheetPrepCont")},
        {"pup024",
         [](ProcRig& r) {
           r.model.setup().emptyLoad = pneusim::EmptyLoad::Empty;
           r.Press("fnPup024", "", "Continue");
         }},
        {"scr098", press("fnEmtLoadTestNoLkg", "", "No Leakage (PASS)")},
        {"scr099", press("fnELDUnloadDiscProcCont")},
        {"scr101", press("fnWTSlopeSheetDiscProcSub", "", "Submit")},
    };
    return h;
  }

  // From the main menu, the operator answering, until one of the screens shows.
  bool Walk(const std::vector<std::string>& until, int64_t maxMs) {
    const std::map<std::string, Act> hands = Hands();
    auto done = [&] { return std::find(until.begin(), until.end(), shown) != until.end(); };
    if (shown.empty()) {
      ShowByName("scr001MainMenu");
      Press("fnSingleCarTestPrep");
    }
    std::string actedOn;
    for (int64_t t = 0; t < maxMs; t += 20) {
      if (done()) return true;
      if (shown != actedOn) {
        actedOn = shown;
        const auto it = hands.find(shown);
        if (it != hands.end()) {
          it->second(*this);
          continue;
        }
      }
      Pass();
    }
    return done();
  }

  BoxList carBoxes;
};

const std::vector<std::string> kGoodCarScreens = {
    "scr002CarInfo", "scr009SCTTstSetUp", "scr0104PBpRestrTst1", "scr0124PFlowThruTest", "scr014a",
    "scr0164PSysChrg", "scr017", "pup002", "scr229", "scr020", "scr026", "scr027", "scr028", "scr029a",
    "scr030a", "scr030b", "scr033", "scr030c", "scr034a", "pup002", "scr034b", "scr037", "scr041", "scr046",
    "scr048", "scr051", "pup002", "scr053a", "scr053b", "scr055", "scr058a", "pup002", "scr058b", "scr058c",
    "scr063", "scr070a", "pup021", "pup002", "scr070b", "scr072", "scr073", "scr075a", "pup002", "scr090",
    "pup010", "scr075b", "scr078", "scr081", "scr083", "scr092", "scr084", "scr085", "pup026"};

TEST_F(ProcWholeTest, GoodCarPassesFromCarInformationToTheEnd) {
  // About an hour of air at the device's own pace.

  ASSERT_TRUE(Walk({"pup026"}, 2 * 3600 * 1000)) << "stuck on " << shown << " (" << Param("TextBox1") << " / " << Param("TextBox2") << " / " << Dyn(0)
      << "): " << Joined(history);
  EXPECT_TRUE(InOrder(history, kGoodCarScreens)) << Joined(history);
  EXPECT_EQ(SCT_StepsPassed() & SCT_StepsRequired(), SCT_StepsRequired());
  EXPECT_TRUE(EngineIdle());
  // Every continuation was served; none is left to start a family at a later pop-up.
  EXPECT_EQ(cSysChrgSysLkgFlag | cManRelFnSysChrg80Flag | cAppSenTestFlag | cAAVTestFlag | cSrvStabSysChrgFlag |
                cRetSysChrgFlag | cSysChrgEmergTestFlag,
            0);
  Press("fnPup026", "", "Continue");
  EXPECT_EQ(shown, "scr001MainMenu");
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
}

// Cars with an empty/load device or a slope-sheet valve run their special tests inside the
// single car test: the set-up after the hand brake test, the device's charge and test after the
// accelerated release, and its final checklist; the pass only with the device's test passed.
TEST_F(ProcWholeTest, EmptyLoadAndSlopeSheetCarsRunTheirSpecialTestsToThePass) {
  struct Car {
    const char* feature;
    std::vector<std::string> special;
  } cars[] = {
      {"Empty/Load Device",
       {"scr007SCTHandBrkTst", "scr093", "scr0104PBpRestrTst1", "scr081", "scr094", "scr095", "pup024", "scr095",
        "scr098", "scr083", "scr084", "scr099", "pup026"}},
      {"WABTEC Slope Sheet E/L valve",
       {"scr007SCTHandBrkTst", "scr093", "scr0104PBpRestrTst1", "scr081", "scr094", "scr100", "scr095", "pup024",
        "scr095", "scr098", "scr083", "scr084", "scr085", "pup026"}},
  };
  for (const Car& car : cars) {
    SCOPED_TRACE(car.feature);
    carBoxes = {{car.feature, true}};
    shown.clear();
    history.clear();
    SCT_StepsReset();
    model = pneusim::Model();
    model.setup().connection = pneusim::Connection::FourPressure;
    model.setup().emptyLoad = pneusim::EmptyLoad::Load;
    ASSERT_TRUE(Walk({"pup026", "scrSCTTestFail"}, 3 * 3600 * 1000)) << "stuck on " << shown << ": " << Joined(history);
    EXPECT_EQ(shown, "pup026") << Dyn(0) << " / " << Dyn(1) << ": " << Joined(history);
    EXPECT_TRUE(InOrder(history, car.special)) << Joined(history);
    EXPECT_NE(SCT_StepsRequired() & SCT_STEP_EMPTYLOAD, 0u);
    EXPECT_EQ(SCT_StepsPassed() & SCT_StepsRequired(), SCT_StepsRequired());
    EXPECT_EQ(cSrvStabSysChrgFlag, 0);
    EXPECT_TRUE(EngineIdle());
    EXPECT_EQ(UITIMER_ActiveCount(), 0);
  }
}

TEST_F(ProcWholeTest, EmptyLoadCarGoesToItsSetUpAfterTheHandBrakeTestWhenThatTestExists) {
  static bool setUp = false;
  setUp = false;
  SCT_SetSpecialStarter(SCT_Special::EmptyLoadSetup, []() -> const UIScreen* {
    setUp = true;
    return SCT_Screen("scr001MainMenu");
  });
  carBoxes = {{"Empty/Load Device", true}};
  ASSERT_TRUE(Walk({"scr001MainMenu", "scr009SCTTstSetUp"}, 60000)) << Joined(history);
  EXPECT_TRUE(setUp);
  EXPECT_EQ(shown, "scr001MainMenu");
  SCT_SetSpecialStarter(SCT_Special::EmptyLoadSetup, nullptr);
}

// A car whose emergency portion is dead passes every step before and fails where it must.
TEST_F(ProcWholeTest, DeadEmergencyValveFailsTheEmergencyTestAndNeverPasses) {
  model.faults().noEmergency = true;
  ASSERT_TRUE(Walk({"scr076", "pup026"}, 2 * 3600 * 1000)) << "stuck on " << shown << ": " << Joined(history);
  EXPECT_EQ(shown, "scr076");
  EXPECT_TRUE(InOrder(history, {"scr070b", "scr075a", "scr090", "pup010", "scr075b", "scr076"})) << Joined(history);
  EXPECT_EQ(SCT_StepsPassed() & SCT_STEP_EMERGENCY, 0u);
  EXPECT_TRUE(EngineIdle());
}

}  // namespace
}  // namespace proctest

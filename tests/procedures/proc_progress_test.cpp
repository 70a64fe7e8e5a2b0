// Long steps say what they wait for: the system leakage test's phases and the venting's one clock.
#include <set>

#include "procedures/path.h"

namespace proctest {
namespace {

namespace pv = pneusim;

int ClockSeconds(const std::string& t) {
  const size_t colon = t.find(':');
  if (colon == std::string::npos) return -1;
  return std::stoi(t.substr(0, colon)) * 60 + std::stoi(t.substr(colon + 1));
}

class ProcProgress : public ProcRig {};

TEST_F(ProcProgress, VentingCountsDownOneClockAndNamesItsPhase) {
  model.chargeAll(60);
  ShowByName("scr136");
  Press("fnScr137VS4P", "", "4-Pressure");
  ASSERT_TRUE(RunUntilScreen("pup007", 10200));
  Press("fnScr138VS4PVentAck", "", "Continue");
  ASSERT_EQ(shown, "scr138");
  pins[PROC_ADC_BP] = Pin{250, 0};  // the pipe stays up into the watch
  int last = ClockSeconds(Param("TimerString"));
  EXPECT_EQ(last, 192);  // 2 s head, four 1 s steps, 6 s exhaust, 180 s watch
  std::set<std::string> phases;
  for (int64_t t = 0; t < 20000; t += 20) {
    Pass();
    const int now = ClockSeconds(Param("TimerString"));
    ASSERT_LE(now, last) << "clock went up at " << t << " ms";
    last = now;
    phases.insert(Param("VentPhase"));
  }
  EXPECT_NEAR(last, 172, 1);
  EXPECT_TRUE(phases.count("Venting step 2 of 7: emergency reservoir (E3)"));
  EXPECT_TRUE(phases.count("Venting step 6 of 7: exhaust (E7)"));
  EXPECT_EQ(Param("VentPhase"), "Waiting for the brake pipe to fall below 2.00 psi (BP 2.50 psi)");
  EXPECT_NE(rendered.find("Waiting for the brake pipe to fall below 2.00 psi"), std::string::npos) << rendered;
}

TEST_F(ProcProgress, SystemLeakageShowsItsPhaseAndTargets) {
  ASSERT_TRUE(Drive([&] { return shown == "scr017"; }));
  std::vector<std::string> seen;
  ASSERT_TRUE(RunUntil(
      [&] {
        const std::string d = Param("StepDetail");
        const std::string head = d.substr(0, d.find(':'));
        if (seen.empty() || seen.back() != head) seen.push_back(head);
        if (shown == "scr017" && d.rfind("Stabilising: holding", 0) == 0) {
          EXPECT_NE(d.find("89 to 95 psi"), std::string::npos) << d;
        }
        if (d.rfind("Flow check", 0) == 0) {
          EXPECT_NE(d.find("target 225 cim or less"), std::string::npos) << d;
        }
        return shown != "scr017";
      },
      700000));
  EXPECT_EQ(shown, "pup002");
  for (const char* want : {"Stabilising", "Flow check 1 of 3", "Flow check 2 of 3", "Flow check 3 of 3"}) {
    bool found = false;
    for (const auto& s : seen) found = found || s == want;
    EXPECT_TRUE(found) << want << " not shown; seen " << ::testing::PrintToString(seen);
  }
}

// The operator's session ends while the system charge holds the head: it stops, the valves
// rest, and the next operator is offered the venting; a venting under way goes on.
TEST_F(ProcProgress, SessionEndStopsAProcedureAndClosesEveryValve) {
  ASSERT_TRUE(Drive([&] { return shown == "scr017"; }));
  ASSERT_GT(UITIMER_ActiveCount(), 0);
  ASSERT_NE(Valves(), 0u);
  const UIScreen* left = PROC_SessionEnded();
  ASSERT_NE(left, nullptr);
  EXPECT_STREQ(left->szScreenName, "pupSessionEnded");
  EXPECT_EQ(UITIMER_ActiveCount(), 0);
  EXPECT_EQ(Valves(), 0u);
  Run(5000);
  EXPECT_EQ(Valves(), 0u) << "nothing opens a valve afterwards";
  Show(left, nullptr);
  EXPECT_NE(rendered.find("was stopped and every valve of the test head was closed"), std::string::npos) << rendered;
  EXPECT_NE(rendered.find("\"scr136\""), std::string::npos) << "the venting is offered";
  // Nothing running and nothing open: nothing to tell.
  EXPECT_EQ(PROC_SessionEnded(), nullptr);

  model.chargeAll(60);
  ShowByName("scr136");
  Press("fnScr137VS4P", "", "4-Pressure");
  ASSERT_EQ(shown, "scr137");
  EXPECT_EQ(PROC_SessionEnded(), nullptr);
  EXPECT_GT(UITIMER_ActiveCount(), 0);
  EXPECT_NE(Valves(), 0u);
}

}  // namespace
}  // namespace proctest

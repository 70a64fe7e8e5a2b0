// Writes a few finished records into a results database (browser tests of the results view):
// zanth_results_seed <directory>
#include <cstdio>
#include <string>

#include "common/clock.h"
#include "records/records.h"

namespace {
// Fills a store with three finished records, one of them failed, while a clock running 50 times
// fast is installed. Six seconds of trace per record thus take about 0.12 seconds of real time.
// The sampler and the clock are in place before the store starts, and the clock goes back only
// after it stops.
bool Sample(RESULTS_Sample* s) {
  static int n = 0;
  ++n;
  s->bp = 60 + n;
  s->bc = 10;
  s->aux = 58;
  s->em = 59;
  s->flow = 100 - n;
  return true;
}

void Car(const char* car, RESULTS_Outcome outcome, const char* failTitle) {
  RESULTS_Subject who;
  who.strOperator = "OP7";
  who.strCar = car;
  who.strStamp = "ST-4";
  who.strLot = "L-9";
  who.features = {"Vent Valve"};
  RESULTS_Begin(RESULTS_KIND_SCT, "Single Car Test", &who);
  // NAN stands for a limit that is absent, here the low one of the flow; only the 60 bounds it.
  RESULTS_Step("System leakage", RESULTS_PASS, {{"Flow", 42, "cim", NAN, 60}, {"BP", 90.25, "psi", 89, 95}});
  // A few seconds of trace (the clock runs fast).
  zclock::SleepFor(std::chrono::seconds(6));
  if (failTitle)
    RESULTS_Step("Piston travel", RESULTS_FAIL, {{"Travel", 10.5, "in", 6, 9}}, failTitle);
  else
    RESULTS_Step("Piston travel", RESULTS_PASS, {{"Travel", 7.5, "in", 6, 9}});
  RESULTS_Flush();
  RESULTS_Finish(outcome, failTitle ? "Piston travel" : "", failTitle ? failTitle : "");
  RESULTS_Flush();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  zclock::ScaledClock fast(50);
  zclock::Install(&fast);
  RESULTS_SetSampler(Sample);
  if (!RESULTS_StartForTest(argv[1])) return 1;
  Car("TTX 1001", RESULTS_PASSED, nullptr);
  Car("TTX 1002", RESULTS_FAILED, "13.8.5.1 Piston Travel Failure");
  Car("ABC 77", RESULTS_PASSED, nullptr);
  const RESULTS_Health h = RESULTS_GetHealth();
  RESULTS_StopForTest();
  zclock::Install(nullptr);
  std::printf("seeded %lld records\n", static_cast<long long>(h.records));
  // A directory that already holds records counts them too, so a second run into it returns 1.
  return h.records == 3 ? 0 : 1;
}

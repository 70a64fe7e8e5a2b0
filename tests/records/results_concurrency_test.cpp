// The procedures' thread writes while readers (the broker service, the service command) read
// and the sampler runs: no data race, nothing lost.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "records/records.h"
#include "support/test_root.h"

namespace {

// Runs one writer against two reader threads and the installed sampler on the same store. The test
// thread writes 20 records of five steps each while the readers list the records, fetch them one
// by one and ask for the health. The readers stop only after the flush, and the counts are read
// once they are joined.
bool Sample(RESULTS_Sample* s) {
  s->bp = 1;
  return true;
}

TEST(ResultsConcurrency, WriterReadersAndSamplerRunTogether) {
  testsupport::TempRoot root;
  RESULTS_SetSampler(Sample);
  ASSERT_TRUE(RESULTS_StartForTest(root.path() + "/r"));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i)
    readers.emplace_back([&] {
      while (!done.load()) {
        std::vector<RESULTS_Record> list;
        RESULTS_List(RESULTS_Filter{}, list);
        for (const auto& r : list) {
          RESULTS_Record full;
          RESULTS_Get(r.id, true, full);
        }
        (void)RESULTS_GetHealth();
      }
    });
  constexpr int kRecords = 20;
  for (int n = 0; n < kRecords; ++n) {
    RESULTS_Begin(RESULTS_KIND_DAILY, "Daily Test");
    for (int s = 0; s < 5; ++s) RESULTS_Step("Regulator Check", RESULTS_PASS, {{"BP", 80.0 + s, "psi", 79, 81}});
    RESULTS_Finish(RESULTS_PASSED);
  }
  RESULTS_Flush();
  done.store(true);
  for (auto& t : readers) t.join();
  // Asserts wait until the joins are done: a failed one returns, and destroying a joinable
  // std::thread ends the process.
  const auto all = RESULTS_ReadAllForTest();
  ASSERT_EQ(all.size(), static_cast<size_t>(kRecords));
  for (const auto& r : all) EXPECT_EQ(r.steps.size(), 5u);
  RESULTS_StopForTest();
  RESULTS_SetSampler(nullptr);
}

}  // namespace

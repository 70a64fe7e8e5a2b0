#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "ui/aparm.h"

namespace {

TEST(UiApConcurrency, WritersAndReadersNeverSeeHalfValues) {
  APARM* list = APARM_AllocList(4);
  APARM_CreateString(list, "EngTaskDescr", "aaaa");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      APARM_SetParam_String(list, "EngTaskDescr", (i % 2) ? "aaaa" : "bbbb", 0);
      if (i % 100 == 0) APARM_CreateUInt(list, ("g" + std::to_string(i)).c_str(), i, 0);
    }
    stop = true;
  });
  while (!stop) {
    char out[APARM_FORMAT_SIZE];
    APARM_GetParamString(list, "EngTaskDescr", out);
    std::string s(out);
    ASSERT_TRUE(s == "aaaa" || s == "bbbb") << s;
  }
  writer.join();
  APARM_FreeList(list);
}

}  // namespace

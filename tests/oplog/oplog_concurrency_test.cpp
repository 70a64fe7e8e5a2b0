/*
 * Six threads log 200 messages each while one handler thread writes. The file must end up with
 * exactly as many of their lines as were accepted, so messages refused by a full queue count on
 * neither side.
 */
#include <atomic>

#include "oplog_fixture.h"

namespace {

class OpLogConcurrency : public OpLogFixture {};

TEST_F(OpLogConcurrency, ManyProducersOneWriter) {
  Start(3);
  std::atomic<int> queued{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 6; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (OpLog_LogEx(OPLOG_BASIC, static_cast<uint16_t>(t), "P", "t%d m%d", t, i) == 0) queued++;
        if (i % 50 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& p : producers) p.join();
  Stop();
  int written = 0;
  for (const auto& l : Lines()) written += l.find(" P: t") != std::string::npos;
  EXPECT_EQ(written, queued.load());
  EXPECT_GT(written, 0);
}

}  // namespace

/*
 * Checks filtering, line format, queue limits, file trimming and stored settings of the log. Tests
 * that need exact counts use Open() and drain the queue by hand on their own thread, while tests
 * of startup and shutdown run the handler thread through Start() and Stop(). Logging calls return
 * 0 for accepted or filtered messages, 1 without a queue and 2 when it is full.
 */
#include <cstring>

#include "oplog_fixture.h"

namespace {

class OpLogTest : public OpLogFixture {
 protected:
  void Open(uint16_t verbosity) {
    OpLogConfig cfg;
    OpLog_DefaultConfig(cfg);
    oplog::SetConfig(cfg, verbosity);
    oplog::CreateQueue();
    ASSERT_TRUE(oplog::OpenFile());
    // Draining here keeps this line out of later DrainQueue() counts, but it remains in the file
    // as the first new line. That is why the tests expect one line more than they log.
    oplog::DrainQueue();  // the "file opened" line
  }
};

TEST_F(OpLogTest, MessagesBeforeTheQueueExistAreLost) {
  EXPECT_EQ(OpLog_Log(OPLOG_BASIC, "T", "lost"), 1);
}

TEST_F(OpLogTest, LevelsAboveTheVerbosityAreFiltered) {
  Open(1);
  EXPECT_EQ(OpLog_Log(OPLOG_BASIC, "T", "basic"), 0);
  EXPECT_EQ(OpLog_Log(OPLOG_ERROR, "T", "error"), 0);
  // A filtered message also returns 0, so only the drain count of 2 shows that it was never
  // queued.
  EXPECT_EQ(OpLog_Log(OPLOG_WARN, "T", "warn"), 0);
  EXPECT_EQ(oplog::DrainQueue(), 2);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("[BASIC] -            T: basic"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("[ERROR] -            T: error"), std::string::npos) << lines[2];
}

TEST_F(OpLogTest, ThreadVerbosityOverridesTheStandardOne) {
  OpLogConfig cfg;
  OpLog_DefaultConfig(cfg);
  // Thread 8 gets more detail than the standard level 1, and thread 9 is silenced even for errors.
  // Numbers 64 and 70 have no entry of their own and fall back to the standard level. The debug
  // line from 8 and the error from 70 make up the two drained messages.
  cfg.wThreadVerbosity[8] = 4;
  cfg.wThreadVerbosity[9] = 0;
  oplog::SetConfig(cfg, 1);
  oplog::CreateQueue();
  EXPECT_EQ(OpLog_GetMyVerbosity(8), 4);
  EXPECT_EQ(OpLog_GetMyVerbosity(3), OPLOG_USE_STD);
  EXPECT_EQ(OpLog_GetMyVerbosity(64), OPLOG_USE_STD);
  EXPECT_EQ(OpLog_LogEx(OPLOG_DEBUG, 8, "ENGINE", "kept"), 0);
  EXPECT_EQ(OpLog_LogEx(OPLOG_ERROR, 9, "X", "filtered"), 0);
  EXPECT_EQ(OpLog_LogEx(OPLOG_ERROR, 70, "X", "standard"), 0);
  EXPECT_EQ(oplog::DrainQueue(), 2);
}

TEST_F(OpLogTest, LineFormatCutsSourceAndTextAndScrubsControls) {
  Open(5);
  OpLog_Log(OPLOG_INFO, "ABCDEFGHIJKLMNO", "%s", std::string(200, 'x').c_str());
  // The line break becomes a question mark, so one message cannot produce a second line that looks
  // like a real entry.
  OpLog_Log(OPLOG_INFO, "SRC", "fake\n01/01/1970 00:00:00.000 [BASIC] - forged");
  EXPECT_EQ(OpLog_Log(9, "SRC", "above every verbosity"), 0);
  oplog::DrainQueue();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string& l = lines[1];
  // "MM/DD/YYYY hh:mm:ss.mmm [INFO ] - " then the source right-aligned in 12 columns.
  ASSERT_GT(l.size(), 34u);
  EXPECT_EQ(l[2], '/');
  EXPECT_EQ(l[19], '.');
  // The time stamp takes 23 characters and the level part 11, so the source starts at 34. It is
  // cut to 11 characters in a column of 12, and with the colon and space the text starts at 48,
  // cut to 127.
  EXPECT_EQ(l.substr(23, 11), " [INFO ] - ");
  EXPECT_EQ(l.substr(34, 14), " ABCDEFGHIJK: ");
  EXPECT_EQ(l.substr(48), std::string(127, 'x'));
  EXPECT_NE(lines[2].find("SRC: fake?01/01/1970"), std::string::npos) << lines[2];
}

TEST_F(OpLogTest, FullQueueDropsAndCounts) {
  Open(5);
  // The counter may already hold drops from earlier tests in this process, so only the difference
  // is checked.
  uint64_t droppedBefore = OpLog_DroppedCount();
  // The queue takes 127 messages; the next one is refused and counted, and those already waiting
  // are kept.
  for (int i = 0; i < 127; ++i) ASSERT_EQ(OpLog_Log(OPLOG_INFO, "T", "m%d", i), 0) << i;
  EXPECT_EQ(OpLog_Log(OPLOG_INFO, "T", "one too many"), 2);
  EXPECT_EQ(OpLog_DroppedCount(), droppedBefore + 1);
  EXPECT_EQ(oplog::DrainQueue(), 127);
  auto lines = Lines();
  EXPECT_NE(lines.back().find("m126"), std::string::npos);
}

TEST_F(OpLogTest, OpeningCutsTheFileToItsNewestLines) {
  std::string content;
  // Of 60000 lines the newest 50000 stay, so the first one left is number 10000. The backup starts
  // at the same line.
  for (int i = 0; i < 60000; ++i) content += "line " + std::to_string(i) + "\n";
  root.WriteFile(kLogFile, content);
  Open(1);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 50001u);  // plus the "file opened" line
  EXPECT_EQ(lines.front(), "line 10000");
  EXPECT_EQ(lines[49999], "line 59999");
  EXPECT_EQ(root.ReadFile(kLogBackup).substr(0, 11), "line 10000\n");
}

TEST_F(OpLogTest, InvalidStoredConfigurationIsReplacedAndSaved) {
  OpLogConfig bad;
  OpLog_DefaultConfig(bad);
  // This line limit is not accepted, and the handler thread puts the default of 50000 in its place
  // at startup.
  bad.qwMaxLines = 10000;
  uint8_t block[OPLOG_CFG_SIZE];
  OpLog_EncodeConfig(bad, block);
  ASSERT_EQ(ZANTHCFG_UpdateSubData(ZANTHCFG_BLK_OPLOG, block, sizeof block, 0), 0);

  Start(3);
  Stop();
  // Dropping the configuration in memory and loading it again proves that the repaired block
  // reached the disk.
  ZANTHCFG_ResetForTest();
  ASSERT_EQ(ZANTHCFG_LoadConfig(1), 0);
  ZANTHCFG_GetSubData(ZANTHCFG_BLK_OPLOG, block, sizeof block, nullptr);
  OpLogConfig saved;
  OpLog_DecodeConfig(block, saved);
  EXPECT_EQ(saved.qwMaxLines, 50000u);
  EXPECT_STREQ(saved.szLogPath, "/opt/QMB/Logs/ZANTH_OpLog.txt");
  EXPECT_EQ(saved.wStdVerbosity, 1);
}

TEST_F(OpLogTest, StoredPathsAreCutInsideTheirFields) {
  uint8_t block[OPLOG_CFG_SIZE];
  // A block full of letters holds no terminating null, so decoding has to place one itself. Each
  // path then ends after 255 characters instead of running on into the next field.
  std::memset(block, 'A', sizeof block);
  OpLogConfig cfg;
  OpLog_DecodeConfig(block, cfg);
  EXPECT_EQ(std::strlen(cfg.szBackupPath), 255u);
  EXPECT_EQ(std::strlen(cfg.szLogPath), 255u);
}

TEST_F(OpLogTest, VerbosityWordFromTheCommandLineIsNotSaved) {
  Start(5);
  OpLog_Log(OPLOG_IKS, "T", "most detailed");
  Stop();
  bool found = false;
  for (const auto& l : Lines()) found = found || l.find("most detailed") != std::string::npos;
  EXPECT_TRUE(found);
  uint8_t block[OPLOG_CFG_SIZE];
  ZANTHCFG_GetSubData(ZANTHCFG_BLK_OPLOG, block, sizeof block, nullptr);
  OpLogConfig saved;
  OpLog_DecodeConfig(block, saved);
  // The run used level 5, yet the stored block still holds the default 1, so the next start is not
  // affected.
  EXPECT_EQ(saved.wStdVerbosity, 1);
}

TEST_F(OpLogTest, DefaultVerbosityWordKeepsInfoButNotDebug) {
  Start(3);
  OpLog_Log(OPLOG_INFO, "T", "info line");
  OpLog_Log(OPLOG_DEBUG, "T", "debug line");
  Stop();
  std::string all = root.ReadFile(kLogFile);
  EXPECT_NE(all.find("info line"), std::string::npos);
  EXPECT_EQ(all.find("debug line"), std::string::npos);
}

TEST_F(OpLogTest, LinesQueuedAtTheStopRequestAreWrittenBeforeClosing) {
  Start(3);
  // As at shutdown: everybody logs their last lines while the log is told to stop.
  for (int i = 0; i < 100; ++i) OpLog_Log(OPLOG_BASIC, "T", "last words %d", i);
  // All 100 messages fit in the queue of 127 even if the writer has not run yet, so a missing last
  // line would mean that stopping lost it.
  Stop();
  std::string all = root.ReadFile(kLogFile);
  EXPECT_NE(all.find("last words 99"), std::string::npos);
  EXPECT_EQ(entry.wState.load(), THREAD_TERMINATED);
}

}  // namespace

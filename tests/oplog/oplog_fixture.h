/*
 * Gives the log tests a temporary root and a clean queue and configuration before and after each
 * test. A test can call the log's internals itself or run the real handler thread between Start()
 * and Stop(), reading the file back with Lines().
 */
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/thread_entry.h"
#include "oplog/oplog.h"
#include "oplog/oplog_internal.h"
#include "support/test_root.h"

inline constexpr const char* kLogFile = "/opt/QMB/Logs/ZANTH_OpLog.txt";
inline constexpr const char* kLogBackup = "/opt/QMB/Logs/ZANTH_OpLog.bak";

class OpLogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ZANTHCFG_ResetForTest();
    oplog::DestroyQueue();
  }
  void TearDown() override {
    oplog::CloseFile();
    oplog::DestroyQueue();
    ZANTHCFG_ResetForTest();
  }

  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::istringstream in(root.ReadFile(kLogFile));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // Runs the OPLOG thread as the supervisor does; Stop() asks it to end and joins it.
  void Start(uint16_t verbosityWord) {
    entry.pszName = entry.pszThreadName = "OPLOG";
    entry.wReqCmd = THREAD_REQ_RUN;
    entry.wParam = verbosityWord;
    // The entry is filled in before the thread starts, since the thread reads it. Start() returns
    // only once the thread reports that it is running, so messages logged afterwards find it
    // ready.
    thread = std::thread(OpLog_HandlerThread, &entry);
    while (entry.wState.load() != THREAD_RUNNING) std::this_thread::yield();
  }
  void Stop() {
    entry.wReqCmd = THREAD_REQ_TERMINATE;
    thread.join();
  }

  testsupport::TempRoot root;
  ThreadEntry entry;
  std::thread thread;
};

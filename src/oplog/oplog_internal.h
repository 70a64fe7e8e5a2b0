// Pieces of the OPLOG thread that tests drive one at a time.
#pragma once

#include <cstdint>

#include "oplog/oplog.h"

namespace oplog {

// Creates (or re-creates, empty) the queue; before this every call returns 1.
void CreateQueue();
// Forgets the queue; calls return 1 again.
void DestroyQueue();
// Installs a configuration and the verbosity in force.
void SetConfig(const OpLogConfig& cfg, uint16_t stdVerbosity);
// Opens the log file as the thread does at start (cutting it to its newest lines).
bool OpenFile();
void CloseFile();
// Writes every queued entry; returns how many were written.
int DrainQueue();
// Cuts the log file to its newest lines through the backup file.
bool CutFile();
uint64_t LinesWritten();

}  // namespace oplog

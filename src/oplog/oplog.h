// The operation log: callers format into a queue and return at once; the OPLOG thread
// writes the lines and keeps the file to its newest lines.
#pragma once

#include <cstddef>
#include <cstdint>

struct ThreadEntry;

inline constexpr uint16_t OPLOG_BASIC = 0;
inline constexpr uint16_t OPLOG_ERROR = 1;
inline constexpr uint16_t OPLOG_WARN = 2;
inline constexpr uint16_t OPLOG_INFO = 3;
inline constexpr uint16_t OPLOG_DEBUG = 4;
inline constexpr uint16_t OPLOG_IKS = 5;
inline constexpr uint16_t OPLOG_USE_STD = 7;

extern const char* const cVerboStr[8];

// 0 queued or filtered, 1 no queue yet (lost), 2 queue full (lost).
uint16_t OpLog_Log(uint16_t level, const char* source, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
uint16_t OpLog_LogEx(uint16_t level, uint16_t threadIdx, const char* source, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
uint16_t OpLog_GetMyVerbosity(uint16_t threadIdx);

void OpLog_HandlerThread(ThreadEntry* view);

// Configuration block 8 (656 bytes).
struct OpLogConfig {
  uint64_t qwMaxLines;
  char szBackupPath[256];
  char szLogPath[256];
  uint16_t wStdVerbosity;
  uint16_t wThreadVerbosity[64];
};
inline constexpr size_t OPLOG_CFG_SIZE = 656;
void OpLog_EncodeConfig(const OpLogConfig& cfg, uint8_t* out);
void OpLog_DecodeConfig(const uint8_t* in, OpLogConfig& cfg);
void OpLog_DefaultConfig(OpLogConfig& cfg);

// Number of messages dropped because the queue was full (also logged once a second).
uint64_t OpLog_DroppedCount();

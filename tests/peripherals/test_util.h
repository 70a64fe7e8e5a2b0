// Helpers shared by the peripheral tests: a capturing service client and a capture of the
// operation-log lines the peripheral threads write.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/svc.h"

namespace periphtest {

class CaptureClient : public SvcClient {
 public:
  void Reply(std::string_view text) override { replies.emplace_back(text); }
  std::string Last() const { return replies.empty() ? std::string() : replies.back(); }
  std::vector<std::string> replies;
};

struct LogLine {
  uint16_t level;
  std::string source;
  std::string text;
};

// Installs the log hook for its lifetime and records every line.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<LogLine> Lines() const;
  int Count(const std::string& text) const;          // lines equal to text
  int CountPrefix(const std::string& prefix) const;  // lines starting with prefix
  void Clear();
};

}  // namespace periphtest

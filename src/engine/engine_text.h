// Bounded text building for the engine's service replies and task descriptions.
#pragma once

#include <cstddef>

namespace engine {

// printf-style appends into a caller's buffer; never writes past it. Finish() cuts an
// overlong text at its last whole line and marks it "...(truncated)".
class TextBuf {
 public:
  TextBuf(char* buf, size_t cap);
  void Append(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  size_t Finish();
  bool Overflowed() const { return overflow_; }

 private:
  char* buf_;
  size_t cap_;
  size_t len_ = 0;
  bool overflow_ = false;
};

}  // namespace engine

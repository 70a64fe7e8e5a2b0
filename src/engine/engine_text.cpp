/*
 * Turns the engine's enumeration values into display texts and builds bounded text in a buffer the
 * caller owns. The text functions share one bounds-checked table lookup. TextBuf keeps a write
 * position and a sticky overflow flag: appends advance the position until one does not fit, and
 * later appends are then ignored. Finish comes last, because it decides from that flag whether the
 * text stands as it is or is cut and marked.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/engine_text.h"
#include "engine/engine_types.h"

namespace {

// N is deduced from the table, so the bound follows when an entry is added.
template <size_t N>
const char* Lookup(const char* const (&table)[N], uint16_t v) {
  return v < N ? table[v] : "<unk>";
}

// The position in each table is the enum value, so entries must keep enum order:
// ENG_TASKSTATE_REPROC is 5 and picks the sixth text.
constexpr const char* kTaskState[] = {"Idle", "Pending", "Active", "Success", "Fail", "Reproc"};
constexpr const char* kTaskStatus[] = {"Good", "Inactive", "Param", "Invalid", "Busy", "OpFail", "MutexFail"};
constexpr const char* kOpType[] = {"None",      "Monitor",    "ValveOpen", "ValveCose",
                                   "ValveSet",  "ValvePulse", "Charge",    "Vent"};
constexpr const char* kTermType[] = {"None",   "User",           "Timeout",       "LowPSI",
                                     "HiPSI",  "LowPSIRelative", "HiPSIRelative", "LowFlow",
                                     "HiFlow", "HiPSITarget",    "LowPSITarget"};
constexpr const char* kTermOp[] = {"Terminate", "Reprocess", "NextTask", "PrevTask", "JumpTask", "PopTask"};
constexpr const char* kTermCtrl[] = {"No Action", "Close All Valves", "Close Charge Valves", "Vent System",
                                     "Close P1",  "Close P2",         "Close E8",            "Close B3",
                                     "Close Main Valves"};

}  // namespace

const char* ENGINE_TaskStateText(uint16_t state) { return Lookup(kTaskState, state); }
const char* ENGINE_TaskStatusText(uint16_t status) { return Lookup(kTaskStatus, status); }
const char* ENGINE_OpTypeText(uint16_t type) { return Lookup(kOpType, type); }
const char* ENGINE_TermTypeText(uint16_t type) { return Lookup(kTermType, type); }
const char* ENGINE_TermOpText(uint16_t op) { return Lookup(kTermOp, op); }
const char* ENGINE_TermCtrlText(uint16_t ctrl) { return Lookup(kTermCtrl, ctrl); }

namespace engine {

TextBuf::TextBuf(char* buf, size_t cap) : buf_(buf), cap_(cap) {
  if (cap_ > 0) buf_[0] = '\0';
}

void TextBuf::Append(const char* fmt, ...) {
  if (cap_ == 0 || overflow_) return;
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf_ + len_, cap_ - len_, fmt, ap);
  va_end(ap);
  // After a formatting error the terminator is put back at the old end, which drops the failed
  // piece.
  if (n < 0) {
    buf_[len_] = '\0';
    overflow_ = true;
    return;
  }
  // vsnprintf returns the length it wanted, so a result equal to the space left is already cut by
  // the terminator. With 10 bytes left, 9 characters fit and 10 do not.
  if (static_cast<size_t>(n) >= cap_ - len_) {
    overflow_ = true;
    len_ = cap_ - 1;
    return;
  }
  len_ += static_cast<size_t>(n);
}

size_t TextBuf::Finish() {
  if (cap_ == 0) return 0;
  if (!overflow_) return len_;
  static constexpr char kMark[] = "...(truncated)";
  constexpr size_t kMarkLen = sizeof(kMark) - 1;
  if (cap_ <= kMarkLen) {
    buf_[0] = '\0';
    len_ = 0;
    return 0;
  }
  // Keep whole lines only, so a reader never sees half a record line.
  size_t keep = 0;
  // Leaves room for the 14-character mark and the terminator: a 100-byte buffer keeps whole lines
  // from its first 85 bytes. With no newline there, only the mark remains.
  const size_t limit = cap_ - 1 - kMarkLen;
  for (size_t i = 0; i < len_ && i < limit; ++i) {
    if (buf_[i] == '\n') keep = i + 1;
  }
  std::memcpy(buf_ + keep, kMark, kMarkLen + 1);
  len_ = keep + kMarkLen;
  return len_;
}

}  // namespace engine

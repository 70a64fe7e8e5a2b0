#include "common/clock.h"

namespace zclock {
namespace {
std::atomic<Source*> gSource{nullptr};

timespec FromNs(int64_t ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}
}  // namespace

void Install(Source* source) { gSource.store(source, std::memory_order_release); }
Source* Installed() { return gSource.load(std::memory_order_acquire); }

timespec Monotonic() {
  if (Source* s = Installed()) return s->Monotonic();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

timespec Wall() {
  if (Source* s = Installed()) return s->Wall();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

int64_t MonotonicMs() {
  timespec ts = Monotonic();
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

FakeClock::FakeClock() : monoNs_(1000LL * 1000000000LL), wallNs_(1767225600LL * 1000000000LL) {}

timespec FakeClock::Monotonic() {
  std::lock_guard lock(lock_);
  return FromNs(monoNs_);
}

timespec FakeClock::Wall() {
  std::lock_guard lock(lock_);
  return FromNs(wallNs_);
}

void FakeClock::AdvanceMs(int64_t ms) { AdvanceNs(ms * 1000000); }

void FakeClock::AdvanceNs(int64_t ns) {
  std::lock_guard lock(lock_);
  monoNs_ += ns;
  wallNs_ += ns;
}

void FakeClock::SetWall(int64_t unixSeconds, int64_t ns) {
  std::lock_guard lock(lock_);
  wallNs_ = unixSeconds * 1000000000 + ns;
}

}  // namespace zclock

// Clock seam: every countdown, bounded wait and loop time computation reads time here, so
// tests can step a fake monotonic and wall clock instead of sleeping.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace zclock {

class Source {
 public:
  virtual ~Source() = default;
  virtual timespec Monotonic() = 0;
  virtual timespec Wall() = 0;
};

// Installs a source for the whole process (nullptr = the real clocks). The caller keeps
// ownership and must uninstall it before destroying it.
void Install(Source* source);
Source* Installed();

timespec Monotonic();
timespec Wall();
// Whole milliseconds of the monotonic clock.
int64_t MonotonicMs();

// A clock that moves only when told to. Starts at a monotonic time of 1000 s and a wall time
// of 2026-01-01 00:00:00 UTC so that neither reads as "not running".
class FakeClock final : public Source {
 public:
  FakeClock();
  timespec Monotonic() override;
  timespec Wall() override;
  void AdvanceMs(int64_t ms);
  void AdvanceNs(int64_t ns);
  void SetWall(int64_t unixSeconds, int64_t ns = 0);

 private:
  std::mutex lock_;
  int64_t monoNs_;
  int64_t wallNs_;
};

// Installs a FakeClock for the lifetime of the object (tests).
class ScopedFakeClock {
 public:
  ScopedFakeClock() : previous_(Installed()) { Install(&clock_); }
  ~ScopedFakeClock() { Install(previous_); }
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;
  FakeClock& operator*() { return clock_; }
  FakeClock* operator->() { return &clock_; }

 private:
  FakeClock clock_;
  Source* previous_;
};

}  // namespace zclock

// Clock seam: every countdown, bounded wait and loop time computation reads time here, so
// tests can step a fake monotonic and wall clock instead of sleeping, and a simulation can run
// the whole process faster than real time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace zclock {

class Source {
 public:
  virtual ~Source() = default;
  virtual timespec Monotonic() = 0;
  virtual timespec Wall() = 0;
  // How many times faster than real time this source runs. Waits are divided by it.
  virtual double Scale() const { return 1.0; }
};

// Installs a source for the whole process (nullptr = the real clocks). The caller keeps
// ownership and must uninstall it before destroying it.
void Install(Source* source);
Source* Installed();

timespec Monotonic();
timespec Wall();
// The controller's own clock setting where the host clock must not be touched (workstation):
// added to every Wall() reading.
void SetWallOffsetNs(int64_t ns);
int64_t WallOffsetNs();
// Whole milliseconds of the monotonic clock.
int64_t MonotonicMs();

// ---- Waits ----
// Every duration below is time as the process sees it (simulated time under a scaled
// source); the real wait is that span divided by the scale. Mutex time-outs and socket or
// broker time-outs do not come here: they bound real work and stay in real time.

// Scale of the installed source; 1 with the real clocks.
double Scale();
// Real time that a span of process time takes (never negative).
std::chrono::nanoseconds ToReal(std::chrono::nanoseconds span);
void SleepFor(std::chrono::nanoseconds span);

// Timed condition waits. The predicate forms return the predicate's last value; the plain
// form returns true when woken before the time was up.
template <class Predicate>
bool WaitFor(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds span,
             Predicate ready) {
  return cond.wait_for(lock, ToReal(span), std::move(ready));
}
bool WaitFor(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds span);

// A fixed grid of periods for loops that must not drift: each deadline lies a whole number of
// periods after the grid's origin, so a late wake-up is not added to the following periods.
// The deadlines are kept on the real steady clock (exact at any scale).
class Grid {
 public:
  Grid() { Restart(); }
  // The grid starts again from now.
  void Restart();
  // Moves the deadline one period on. When that deadline has already passed (a stall of more
  // than a period) the grid starts again, with its next deadline `restart` from now.
  void Advance(std::chrono::nanoseconds period, std::chrono::nanoseconds restart);
  std::chrono::steady_clock::time_point Deadline() const { return origin_ + ToReal(offset_); }
  void SleepUntilDeadline() const;
  template <class Predicate>
  bool WaitUntilDeadline(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, Predicate ready) const {
    return cond.wait_until(lock, Deadline(), std::move(ready));
  }

 private:
  std::chrono::steady_clock::time_point origin_;
  std::chrono::nanoseconds offset_{0};
};

// ---- Sources ----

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
  // Stands for a clock running that many times faster than real time.
  void SetScale(double scale) { scale_ = scale; }
  double Scale() const override { return scale_; }

 private:
  std::mutex lock_;
  int64_t monoNs_;
  int64_t wallNs_;
  std::atomic<double> scale_{1.0};
};

// The real clocks, run `scale` times faster from the moment of construction: monotonic and
// wall time start at the real readings and from then on both advance `scale` times as fast
// (the wall clock follows the monotonic one, so a step of the real wall clock is not scaled).
class ScaledClock final : public Source {
 public:
  explicit ScaledClock(double scale);
  timespec Monotonic() override;
  timespec Wall() override;
  double Scale() const override { return scale_; }

 private:
  int64_t SimulatedSinceStartNs() const;
  double scale_;
  int64_t realStartNs_;
  int64_t wallStartNs_;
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

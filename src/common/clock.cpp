/*
 * Reads the monotonic and wall clocks and turns spans of process time into real waits. Readings
 * come from the installed source when there is one, otherwise from the kernel clocks. Waits divide
 * their span by that source's scale and then block on real time, so a source that moves only by
 * hand does not wake them. The grid keeps its origin in real steady time and its offset in process
 * time, and joins the two only when a deadline is computed.
 */
#include "common/clock.h"

#include <cmath>
#include <thread>

namespace zclock {
namespace {
std::atomic<Source*> gSource{nullptr};
std::atomic<int64_t> gWallOffsetNs{0};

int64_t RealMonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t RealWallNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Expects a count that is not negative: the division truncates toward zero, so -1 would give a
// tv_nsec of -1. 1,500,000,000 becomes 1 s and 500,000,000 ns.
timespec FromNs(int64_t ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}
}  // namespace

// The release store pairs with the acquire load in Installed(), so a thread that sees the pointer
// also sees the source fully built.
void Install(Source* source) { gSource.store(source, std::memory_order_release); }
Source* Installed() { return gSource.load(std::memory_order_acquire); }

timespec Monotonic() {
  if (Source* s = Installed()) return s->Monotonic();
  return FromNs(RealMonotonicNs());
}

timespec Wall() {
  const int64_t offset = gWallOffsetNs.load(std::memory_order_relaxed);
  if (Source* s = Installed()) {
    const timespec t = s->Wall();
    return offset ? FromNs(static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec + offset) : t;
  }
  return FromNs(RealWallNs() + offset);
}

void SetWallOffsetNs(int64_t ns) { gWallOffsetNs.store(ns, std::memory_order_relaxed); }
int64_t WallOffsetNs() { return gWallOffsetNs.load(std::memory_order_relaxed); }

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

// Monotonic time stays put, so this acts as a step of the wall clock alone.
void FakeClock::SetWall(int64_t unixSeconds, int64_t ns) {
  std::lock_guard lock(lock_);
  wallNs_ = unixSeconds * 1000000000 + ns;
}

// ---- scaled real clocks ----

ScaledClock::ScaledClock(double scale)
    : scale_(std::isfinite(scale) && scale > 0 ? scale : 1.0), realStartNs_(RealMonotonicNs()), wallStartNs_(RealWallNs()) {}

int64_t ScaledClock::SimulatedSinceStartNs() const {
  // long double keeps nanosecond steps exact for far longer than any run lasts.
  const long double real = static_cast<long double>(RealMonotonicNs() - realStartNs_);
  return static_cast<int64_t>(real * static_cast<long double>(scale_));
}

timespec ScaledClock::Monotonic() { return FromNs(realStartNs_ + SimulatedSinceStartNs()); }
timespec ScaledClock::Wall() { return FromNs(wallStartNs_ + SimulatedSinceStartNs()); }

// ---- waits ----

double Scale() {
  Source* s = Installed();
  return s ? s->Scale() : 1.0;
}

std::chrono::nanoseconds ToReal(std::chrono::nanoseconds span) {
  if (span <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  const double scale = Scale();
  if (scale == 1.0) return span;
  // At scale 10, a 50 ms span waits 5 ms; fractions of a nanosecond are cut off.
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(span.count()) / scale));
}

void SleepFor(std::chrono::nanoseconds span) {
  const auto real = ToReal(span);
  if (real > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(real);
}

bool WaitFor(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds span) {
  // A spurious wake-up also counts as no_timeout, so callers must recheck their condition after
  // true.
  return cond.wait_for(lock, ToReal(span)) == std::cv_status::no_timeout;
}

void Grid::Restart() {
  origin_ = std::chrono::steady_clock::now();
  offset_ = std::chrono::nanoseconds::zero();
}

void Grid::Advance(std::chrono::nanoseconds period, std::chrono::nanoseconds restart) {
  // ToReal() converts the summed offset rather than each period, so its rounding does not build
  // up.
  offset_ += period;
  const auto now = std::chrono::steady_clock::now();
  // With 50 ms periods at scale 1, waking at 110 ms for the 100 ms deadline still leaves 150 ms
  // next; waking at 150 ms or later restarts the grid.
  if (Deadline() <= now) {
    origin_ = now;
    offset_ = restart;
  } else if (offset_ > std::chrono::hours(1)) {
    // Folded into the origin now and then, so the offset never grows past what a double
    // divides exactly (costs at most a nanosecond an hour).
    origin_ += ToReal(offset_);
    offset_ = std::chrono::nanoseconds::zero();
  }
}

void Grid::SleepUntilDeadline() const { std::this_thread::sleep_until(Deadline()); }

}  // namespace zclock

// Reference 20 ms loops in a process of their own, run beside the controller during the scan
// timing: they show what the machine's scheduling alone does to a 20 ms period. "relative"
// sleeps the period minus the pass time from the pass start, as the scan loop does;
// "absolute" waits for a fixed deadline raised by the period each pass. Each thread writes
// its wake-up times (ms, monotonic) one a line.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point t) { return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count(); }

void Write(const std::string& path, const std::vector<double>& v) {
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    for (double x : v) std::fprintf(f, "%.4f\n", x);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zanth_bench_ticker SECONDS OUT_PREFIX\n");
    return 2;
  }
  const auto span = std::chrono::seconds(std::atoi(argv[1]));
  const std::string prefix = argv[2];
  const auto period = std::chrono::milliseconds(20);

  std::thread relative([&] {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<double> wakes;
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      const auto start = Clock::now();
      wakes.push_back(Ms(start));
      const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      std::unique_lock lk(mu);
      cv.wait_for(lk, period - tookMs, [] { return false; });
    }
    Write(prefix + "relative.txt", wakes);
  });
  std::thread absolute([&] {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<double> wakes;
    const auto end = Clock::now() + span;
    auto next = Clock::now();
    while (Clock::now() < end) {
      wakes.push_back(Ms(Clock::now()));
      next += period;
      std::unique_lock lk(mu);
      cv.wait_until(lk, next, [] { return false; });
    }
    Write(prefix + "absolute.txt", wakes);
  });
  relative.join();
  absolute.join();
  return 0;
}

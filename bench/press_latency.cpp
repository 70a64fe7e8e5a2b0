// Press-to-screen latency through a real broker: an operator client publishes a command, a
// subscriber waits for the screen it leads to. The floor is the same client pair with an echo
// client in the controller's place, republishing a screen of the same size at once, so the
// difference is what the controller itself adds. Floor and controller presses alternate in
// blocks so that drift of the machine hits both alike.
#include <mosquitto.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBase = "/zanth/action/control/";
const std::string kEchoIn = "/zanth/bench/press";
const std::string kEchoOut = "/zanth/bench/screen";

const char* const kMain = "\"screenName\": \"scr001MainMenu\"";
const char* const kUtil = "\"screenName\": \"scrUtilitiesMenu\"";

// What the subscriber waits for, and when it arrived.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::string token;
  bool armed = false;
  bool seen = false;
  Clock::time_point at;
  std::string payload;  // the matching message, kept for the echo's copies

  void Arm(const std::string& t) {
    std::lock_guard lk(mu);
    token = t;
    armed = true;
    seen = false;
  }
  void Offer(std::string_view msg) {
    auto now = Clock::now();
    std::lock_guard lk(mu);
    if (!armed || msg.find(token) == std::string_view::npos) return;
    armed = false;
    seen = true;
    at = now;
    payload.assign(msg);
    cv.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return seen; });
  }
};

struct Echo {
  std::mutex mu;
  std::string main, util;  // the controller's own screens, republished as they are
};

Waiter gWaiter;
Echo gEcho;

std::atomic<bool> gCounting{false};
volatile sig_atomic_t gStop = 0;
void OnTerm(int) { gStop = 1; }
std::atomic<int> gUnasked{0};

void OnSubMessage(mosquitto*, void*, const mosquitto_message* m) {
  if (gCounting.load()) gUnasked.fetch_add(1);
  if (m->payloadlen > 0) gWaiter.Offer(std::string_view(static_cast<const char*>(m->payload), m->payloadlen));
}

void OnEchoMessage(mosquitto* mosq, void*, const mosquitto_message* m) {
  std::string_view in(static_cast<const char*>(m->payload), m->payloadlen);
  std::string out;
  {
    std::lock_guard lk(gEcho.mu);
    out = in.find("previous") != std::string_view::npos ? gEcho.main : gEcho.util;
  }
  mosquitto_publish(mosq, nullptr, kEchoOut.c_str(), static_cast<int>(out.size()), out.data(), 0, false);
}

std::atomic<int> gConnected{0};
void OnConnect(mosquitto*, void*, int rc) {
  if (rc == 0) gConnected.fetch_add(1);
}

mosquitto* NewClient(const char* id, int port, void (*onMessage)(mosquitto*, void*, const mosquitto_message*)) {
  mosquitto* m = mosquitto_new(id, true, nullptr);
  if (!m) return nullptr;
  mosquitto_connect_callback_set(m, OnConnect);
  if (onMessage) mosquitto_message_callback_set(m, onMessage);
  if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(m);
    return nullptr;
  }
  return m;
}

bool WaitConnected(int n) {
  auto end = Clock::now() + std::chrono::seconds(10);
  while (gConnected.load() < n && Clock::now() < end) {
    struct timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
  }
  return gConnected.load() >= n;
}

void Publish(mosquitto* m, const std::string& topic, const std::string& text) {
  mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(), 0, false);
}

std::string Press(uint64_t seq, bool back) {
  if (back)
    return "{\"commandSeqNum\":" + std::to_string(seq) +
           ",\"button\":{\"id\":\"back\",\"type\":\"header\",\"text\":\"Back\",\"optype\":\"previous\",\"opname\":\"\"}}";
  return "{\"commandSeqNum\":" + std::to_string(seq) +
         ",\"template\":{\"name\":\"text_btnGroup_actionRow\",\"menuBtnSelected\":{\"id\":\"5\",\"text\":"
         "\"Utilities\",\"optype\":\"screen\",\"opname\":\"scrUtilitiesMenu\"}}}";
}

// One press: publish, wait for the screen. Returns the latency in microseconds, or -1.
double Once(mosquitto* pub, const std::string& topic, const std::string& msg, const char* token) {
  gWaiter.Arm(token);
  auto t0 = Clock::now();
  Publish(pub, topic, msg);
  if (!gWaiter.Wait(std::chrono::milliseconds(3000))) return -1;
  return std::chrono::duration<double, std::micro>(gWaiter.at - t0).count();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int port = 1883;
  int count = 1000;
  int holdS = 0;
  const char* rawOut = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--port")) port = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--count")) count = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--raw")) rawOut = argv[i + 1];
    else if (!std::strcmp(argv[i], "--hold")) holdS = std::atoi(argv[i + 1]);
  }
  mosquitto_lib_init();
  mosquitto* sub = NewClient("bench-sub", port, OnSubMessage);
  mosquitto* pub = NewClient("bench-pub", port, nullptr);
  mosquitto* echo = NewClient("bench-echo", port, OnEchoMessage);
  if (!sub || !pub || !echo || !WaitConnected(3)) {
    std::fprintf(stderr, "press: cannot reach the broker on port %d\n", port);
    return 2;
  }
  int mid = 0;
  mosquitto_subscribe(sub, &mid, (kBase + "client/#").c_str(), 0);
  mosquitto_subscribe(sub, &mid, kEchoOut.c_str(), 0);
  mosquitto_subscribe(echo, &mid, kEchoIn.c_str(), 0);

  // Take control of the session; init and connect repeat until the main menu comes (the
  // subscriptions above need a moment to take effect).
  bool ready = false;
  for (int attempt = 0; attempt < 50 && !ready; ++attempt) {
    gWaiter.Arm(kMain);
    Publish(pub, kBase + "init/bench", "{\"id\":\"bench\"}");
    struct timespec ts{0, 100000000};
    nanosleep(&ts, nullptr);
    Publish(pub, kBase + "connect/bench", "{\"template\":{\"name\":\"userMode\",\"connectReqId\":\"bench\"}}");
    ready = gWaiter.Wait(std::chrono::milliseconds(400));
  }
  if (!ready) {
    std::fprintf(stderr, "press: the controller never sent its main menu\n");
    return 3;
  }
  {
    std::lock_guard lk(gEcho.mu);
    gEcho.main = gWaiter.payload;
  }

  uint64_t seq = 1;
  std::vector<double> ctrl, floor;
  auto pressCtrl = [&](bool keep) {
    bool back = (seq % 2) == 0;
    double us = Once(pub, kBase + "command/bench", Press(seq, back), back ? kMain : kUtil);
    ++seq;
    if (us < 0) return false;
    if (!back) {
      std::lock_guard lk(gEcho.mu);
      if (gEcho.util.empty()) gEcho.util = gWaiter.payload;
    }
    if (keep) ctrl.push_back(us);
    return true;
  };
  auto pressFloor = [&](bool back, bool keep) {
    double us = Once(pub, kEchoIn, Press(seq, back), back ? kMain : kUtil);
    if (us < 0) return false;
    if (keep) floor.push_back(us);
    return true;
  };
  // Warm-up: both paths, results dropped; the controller's utilities screen is captured.
  for (int i = 0; i < 40; ++i)
    if (!pressCtrl(false)) {
      std::fprintf(stderr, "press: no screen for warm-up press %d\n", i);
      return 4;
    }
  for (int i = 0; i < 40; ++i) pressFloor(i % 2 == 1, false);

  int lostCtrl = 0, lostFloor = 0;
  const int block = 50;
  while (static_cast<int>(ctrl.size()) < count || static_cast<int>(floor.size()) < count) {
    for (int i = 0; i < block; ++i)
      if (!pressFloor(i % 2 == 1, true)) ++lostFloor;
    for (int i = 0; i < block; ++i)
      if (!pressCtrl(true)) ++lostCtrl;
    if (lostCtrl > 20 || lostFloor > 20) break;
  }
  if (rawOut) {
    if (FILE* f = std::fopen(rawOut, "w")) {
      std::fprintf(f, "path,us\n");
      for (double v : floor) std::fprintf(f, "floor,%.1f\n", v);
      for (double v : ctrl) std::fprintf(f, "ctrl,%.1f\n", v);
      std::fclose(f);
    }
  }
  size_t screenBytes;
  {
    std::lock_guard lk(gEcho.mu);
    screenBytes = std::max(gEcho.main.size(), gEcho.util.size());
  }
  // One line per path, machine-readable for run.sh: name n median_us p99_us max_us lost
  std::printf("floor %zu %.1f %.1f %.1f %d\n", floor.size(), Percentile(floor, 0.5), Percentile(floor, 0.99),
              Percentile(floor, 1.0), lostFloor);
  std::printf("ctrl %zu %.1f %.1f %.1f %d\n", ctrl.size(), Percentile(ctrl, 0.5), Percentile(ctrl, 0.99),
              Percentile(ctrl, 1.0), lostCtrl);
  std::printf("screen_bytes %zu\n", screenBytes);
  // Then stay in control as the one browser client while the idle figures are taken, and
  // count what the controller publishes unasked meanwhile.
  if (holdS > 0) {
    gUnasked.store(0);
    gCounting.store(true);
    const auto holdStart = Clock::now();
    std::printf("holding %d\n", holdS);
    std::fflush(stdout);
    // run.sh ends the hold with SIGTERM once its figures are taken.
    struct sigaction sa{};
    sa.sa_handler = OnTerm;
    sigaction(SIGTERM, &sa, nullptr);
    struct timespec ts{holdS, 0};
    while (nanosleep(&ts, &ts) != 0 && !gStop) {
    }
    gCounting.store(false);
    std::printf("idle_screens %d %.1f\n", gUnasked.load(),
                std::chrono::duration<double>(Clock::now() - holdStart).count());
  }
  std::fflush(stdout);
  mosquitto_disconnect(pub);
  mosquitto_disconnect(sub);
  mosquitto_disconnect(echo);
  mosquitto_loop_stop(pub, true);
  mosquitto_loop_stop(sub, true);
  mosquitto_loop_stop(echo, true);
  mosquitto_destroy(pub);
  mosquitto_destroy(sub);
  mosquitto_destroy(echo);
  mosquitto_lib_cleanup();
  return (lostCtrl > 20 || lostFloor > 20) ? 5 : 0;
}

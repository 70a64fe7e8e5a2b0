// zanth-pneusim: speaks the simulator datagrams to one controller and serves a line-oriented
// control channel on loopback and stdin.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "pneusim/control.h"
#include "pneusim/datagram.h"

namespace {

// Written by the signal handler and tested at the top of the main loop, so a stop request takes
// effect between passes and the shutdown code still runs.
volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 5200;
  int controlPort = 5201;  // -1 = no control socket, 0 = any free port
  std::string scenario;
  double timeScale = 1.0;
  double periodMs = 20.0;
  double gaugeEveryS = 0.0;
  bool stdinControl = true;
};

void Usage() {
  std::fprintf(stderr,
               "usage: zanth-pneusim [--host A.B.C.D] [--port N] [--control-port N|-1]\n"
               "                     [--scenario FILE] [--time-scale X] [--period-ms N]\n"
               "                     [--gauge-every S] [--no-stdin]\n");
}

// Accepts the text only if all of it is a number within lo to hi, and leaves *out alone otherwise.
// The isfinite test matters for "nan", which would slip through both range comparisons.
bool ParseNum(const char* s, double lo, double hi, double* out) {
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  if (end == s || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the following argument whatever it looks like, which is what lets "--control-port -1"
    // work. Returns null at the end of the list.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    double d = 0;
    if (a == "--host") {
      const char* v = next();
      in_addr tmp{};
      // Only dotted IPv4 addresses pass, as names are not resolved. The later inet_pton in main
      // relies on this check and ignores its result.
      if (!v || inet_pton(AF_INET, v, &tmp) != 1) return false;
      o->host = v;
    } else if (a == "--port") {
      const char* v = next();
      if (!v || !ParseNum(v, 1, 65535, &d)) return false;
      o->port = static_cast<uint16_t>(d);
    } else if (a == "--control-port") {
      const char* v = next();
      if (!v || !ParseNum(v, -1, 65535, &d)) return false;
      o->controlPort = static_cast<int>(d);
    } else if (a == "--scenario") {
      const char* v = next();
      if (!v) return false;
      o->scenario = v;
    } else if (a == "--time-scale") {
      const char* v = next();
      if (!v || !ParseNum(v, 0.01, 1000, &d)) return false;
      o->timeScale = d;
    } else if (a == "--period-ms") {
      const char* v = next();
      if (!v || !ParseNum(v, 1, 1000, &d)) return false;
      o->periodMs = d;
    } else if (a == "--gauge-every") {
      const char* v = next();
      if (!v || !ParseNum(v, 0, 3600, &d)) return false;
      o->gaugeEveryS = d;
    } else if (a == "--no-stdin") {
      o->stdinControl = false;
    } else {
      return false;
    }
  }
  return true;
}

double NowS() {
  const timespec t = zclock::Monotonic();
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A line-buffered control client (TCP connection or stdin).
struct Client {
  // A TCP client uses the same descriptor in both fields, while the terminal reads from stdin and
  // writes to stdout. A value of -1 marks a client for removal at the end of the pass.
  int fd;
  int outFd;
  // Holds bytes received so far without their newline, kept between reads.
  std::string buf;
};

// Loops because one call may take only part of the text. A lasting error drops the rest silently;
// a closed connection is then noticed by the read in the main loop.
void WriteAll(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    // Stdout is usually a terminal, file or pipe, where send fails with ENOTSOCK, so write takes
    // over.
    if (n < 0 && errno == ENOTSOCK) {
      const ssize_t w = ::write(fd, text.data() + off, text.size() - off);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
      continue;
    }
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

// Limits the unfinished rest after complete lines are taken out, not the length of a finished
// line: 1000 bytes held plus a 512-byte read that contains the newline still run as one command.
constexpr size_t kMaxLine = 1024;
// Catching up after a late wake-up: at most this many steps in one pass, and only while the
// lag stays below kMaxLagS of real time (longer means suspended or overloaded: the schedule
// restarts instead).
constexpr int kMaxCatchUp = 50;
constexpr double kMaxLagS = 0.25;
// Stdin counts as a client while it is open, which leaves seven places for connections.
constexpr size_t kMaxClients = 8;

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseArgs(argc, argv, &opt)) {
    Usage();
    return 2;
  }

  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // MSG_NOSIGNAL covers only socket sends. Ignoring SIGPIPE makes a write to a closed stdout pipe
  // fail with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  pneusim::Session session;
  pneusim::Scenario scenario;
  if (!opt.scenario.empty()) {
    std::ifstream in(opt.scenario);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string why;
    // A failed open leaves the error on "in", while an empty file sets it on ss only, so an empty
    // file is reported through ParseScenario's reason.
    if (!in || !pneusim::ParseScenario(ss.str(), &scenario, &why)) {
      std::fprintf(stderr, "pneusim: scenario %s: %s\n", opt.scenario.c_str(),
                   in ? why.c_str() : "cannot read");
      return 2;
    }
  }
  pneusim::ScenarioRunner runner(std::move(scenario));
  // The start commands run before the first step, so their effects are already in the first status
  // datagram.
  for (const auto& r : runner.start(session)) std::printf("scenario: %s\n", r.c_str());

  // The only peer: every status datagram goes here, and only its answers are taken.
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(opt.port);
  inet_pton(AF_INET, opt.host.c_str(), &peer.sin_addr);
  // The whole 127.x.x.x block counts as loopback. For such a peer the socket is bound to loopback
  // only, and otherwise to every interface.
  const bool loopbackPeer = (ntohl(peer.sin_addr.s_addr) >> 24) == 127;

  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (udp < 0) {
    std::perror("pneusim: socket");
    return 1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(loopbackPeer ? INADDR_LOOPBACK : INADDR_ANY);
  // The local port is left 0, so the kernel picks one; the controller can learn it only from the
  // source address of the status datagrams.
  if (::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("pneusim: bind");
    return 1;
  }

  int listener = -1;
  uint16_t controlPort = 0;
  if (opt.controlPort >= 0) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in ca{};
    ca.sin_family = AF_INET;
    // Control stays on loopback even when the controller is on another host.
    ca.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ca.sin_port = htons(static_cast<uint16_t>(opt.controlPort));
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&ca), sizeof ca) != 0 ||
        ::listen(listener, 4) != 0) {
      std::perror("pneusim: control port");
      return 1;
    }
    // With a requested port of 0 the kernel has chosen one, so the real number must be read back
    // before it is printed below.
    socklen_t len = sizeof ca;
    getsockname(listener, reinterpret_cast<sockaddr*>(&ca), &len);
    controlPort = ntohs(ca.sin_port);
  }

  std::printf("pneusim: sending to %s:%u every %.1f ms (time scale %.2f)\n", opt.host.c_str(),
              opt.port, opt.periodMs / opt.timeScale, opt.timeScale);
  if (listener >= 0) std::printf("pneusim: control on 127.0.0.1:%u\n", controlPort);
  // Stdout is fully buffered when it is a pipe or file, so without the flush a harness waiting for
  // the port would not see it.
  std::fflush(stdout);

  std::vector<Client> clients;
  if (opt.stdinControl) clients.push_back({STDIN_FILENO, STDOUT_FILENO, {}});

  // The model step keeps its size at every time scale; the scale only shortens or stretches the
  // real time between steps. At 20 ms and scale 10, each step still covers 20 ms of model time but
  // runs every 2 ms.
  const double simStepS = opt.periodMs / 1000.0;
  const double realPeriodS = simStepS / opt.timeScale;
  double nextTick = NowS();
  // A negative value turns the gauge output off, and 0 makes the first line appear after the first
  // step. The interval is in model time, so it follows the time scale.
  double nextGauge = opt.gaugeEveryS > 0 ? 0.0 : -1.0;
  bool quit = false;

  auto handleLine = [&](Client& c, const std::string& line) {
    const auto r = pneusim::ExecuteCommand(session, line);
    if (!r.reply.empty()) WriteAll(c.outFd, r.reply + "\n");
    // Keeps an earlier quit request even if a later line in the same buffer does not ask for one.
    // The loop ends only when its condition is tested again.
    quit = quit || r.quit;
  };

  while (!gStop && !quit && !runner.quitRequested()) {
    const double now = NowS();
    // A late pass catches up step by step, so model time keeps pace with real time times the
    // scale even when one period is shorter than a scheduling delay.
    for (int catchUp = 0; now >= nextTick && catchUp < kMaxCatchUp; ++catchUp) {
      // The order matters: the model advances, events due by the new time run, and only then are
      // readings taken, so a fault shows in the datagram of the step that triggered it. The model
      // keeps stepping while stopSending holds the datagrams back.
      session.model.step(simStepS);
      for (const auto& r : runner.poll(session)) std::printf("scenario: %s\n", r.c_str());
      if (!session.model.faults().stopSending) {
        const auto bytes = pneusim::EncodeStatus(pneusim::Readings(session.model, session.cal));
        // A failed send is not retried; the next step sends newer readings anyway, and only whole
        // datagrams are counted.
        if (::sendto(udp, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&peer), sizeof peer) ==
            static_cast<ssize_t>(bytes.size()))
          ++session.sent;
      }
      if (nextGauge >= 0 && session.model.timeS() >= nextGauge) {
        std::printf("%s\n", pneusim::GaugeLine(session).c_str());
        std::fflush(stdout);
        nextGauge = session.model.timeS() + opt.gaugeEveryS;
      }
      nextTick += realPeriodS;
      // Fell far behind (suspended, overloaded): restart the schedule instead of bursting.
      if (now - nextTick > std::max(5 * realPeriodS, kMaxLagS)) nextTick = now + realPeriodS;
    }

    // Rebuilt on every pass in a fixed order: the datagram socket, the listener if there is one,
    // then the clients in list order. The idx arithmetic below depends on it.
    std::vector<pollfd> fds;
    fds.push_back({udp, POLLIN, 0});
    if (listener >= 0) fds.push_back({listener, POLLIN, 0});
    for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    // Nanosecond time-out: at a high time scale a period is shorter than a millisecond.
    const double waitS = std::max(0.0, nextTick - NowS());
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(waitS);
    wait.tv_nsec = static_cast<long>((waitS - static_cast<double>(wait.tv_sec)) * 1e9);
    const int rc = ::ppoll(fds.data(), fds.size(), &wait, nullptr);
    if (rc < 0) {
      // A signal lands here, and continue leads back to the loop condition, where gStop is tested.
      if (errno == EINTR) continue;
      std::perror("pneusim: poll");
      break;
    }
    if (rc == 0) continue;

    size_t idx = 0;
    if (fds[idx++].revents & POLLIN) {
      // Empties the queue until the non-blocking socket has nothing left. Valid commands are
      // applied in arrival order, so the newest set is in force at the next step.
      for (;;) {
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        const ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) break;
        // Both sides are in network byte order, so they compare without conversion. Datagrams from
        // another address or port are counted as dropped, like malformed ones.
        const bool fromPeer = from.sin_addr.s_addr == peer.sin_addr.s_addr && from.sin_port == peer.sin_port;
        auto set = fromPeer ? pneusim::DecodeCommand(buf, static_cast<size_t>(n)) : std::nullopt;
        if (set) {
          session.model.setValves(*set);
          ++session.received;
        } else {
          ++session.dropped;
        }
      }
    }
    // The increment sits behind the listener test on purpose: without a listener there is no entry
    // to skip, and idx must already point at the first client.
    const bool pendingAccept = listener >= 0 && (fds[idx++].revents & POLLIN);
    // Only the clients that were polled; one accepted below waits for the next pass.
    const size_t polled = fds.size() - idx;
    for (size_t i = 0; i < polled; ++i) {
      const short ev = fds[idx + i].revents;
      // Hang-ups and errors also go to read, whose result then removes the client.
      if (!(ev & (POLLIN | POLLHUP | POLLERR))) continue;
      // The reference and the index match hold because the list neither grows nor shrinks inside
      // this loop.
      Client& c = clients[i];
      char buf[512];
      // One read per reported event, since stdin was not made non-blocking and a second read could
      // stall the simulation.
      const ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // End of input on stdin only drops it from the list; the simulator runs on.
        if (c.fd != STDIN_FILENO) ::close(c.fd);
        c.fd = -1;
        continue;
      }
      c.buf.append(buf, static_cast<size_t>(n));
      size_t pos;
      // One read may bring several commands or only part of one, so each complete line runs and
      // the tail stays in buf.
      while ((pos = c.buf.find('\n')) != std::string::npos) {
        std::string line = c.buf.substr(0, pos);
        c.buf.erase(0, pos + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        handleLine(c, line);
      }
      if (c.buf.size() > kMaxLine) {
        WriteAll(c.outFd, "ERR line too long\n");
        c.buf.clear();
      }
    }
    // Removal waits until here because erasing inside the loop would shift clients against their
    // poll entries.
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
    if (pendingAccept) {
      // One connection is accepted per pass; others stay queued, and the next poll reports the
      // listener again.
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        if (clients.size() >= kMaxClients) {
          WriteAll(fd, "ERR too many clients\n");
          ::close(fd);
        } else {
          clients.push_back({fd, fd, {}});
        }
      }
    }
  }

  for (auto& c : clients) {
    if (c.fd != STDIN_FILENO && c.fd >= 0) ::close(c.fd);
  }
  if (listener >= 0) ::close(listener);
  ::close(udp);
  std::printf("pneusim: stopped (sent %lu, received %lu, dropped %lu)\n", session.sent,
              session.received, session.dropped);
  std::fflush(stdout);
  return 0;
}

// The program against a test peer playing the controller's side over real loopback sockets:
// status datagrams arrive, command datagrams move the valves, the control channel works, only
// the configured peer is heard, and SIGTERM ends it cleanly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "pneusim/datagram.h"
#include "pneusim/model.h"

namespace pneusim {
namespace {

using Clock = std::chrono::steady_clock;

int BindUdpLoopback(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The zeroed address asks for port 0, so the kernel picks a free port, which getsockname reads
  // back below. On failure the result is -1 and *port is left as it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// The simulator process, stopped by its pid.
class SimProcess {
 public:
  // If the pipe fails or no banner comes, controlPort_ stays 0, which the tests check before going
  // on.
  SimProcess(uint16_t peerPort, const std::string& extra = {}) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      // The shell's exec replaces the shell with the program, so pid_ is the simulator's own and
      // SIGTERM reaches it directly. extra goes through the shell unquoted and splits into
      // separate options at spaces.
      const std::string cmd = std::string("exec ") + PNEUSIM_BIN + " --port " +
                              std::to_string(peerPort) + " --control-port 0 --no-stdin " + extra;
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      // _exit, not exit: the forked child must not run the test process's exit handlers or flush
      // its buffered output a second time.
      _exit(127);
    }
    // With this copy of the write end open, the pipe would not report end of file when the
    // simulator dies, and readLine would wait out its limit.
    close(out[1]);
    out_ = out[0];
    // The banner names the control port.
    for (std::string line; readLine(&line, 5000);) {
      unsigned p = 0;
      if (std::sscanf(line.c_str(), "pneusim: control on 127.0.0.1:%u", &p) == 1) {
        controlPort_ = static_cast<uint16_t>(p);
        break;
      }
    }
  }
  ~SimProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (ctl_ >= 0) close(ctl_);
    if (out_ >= 0) close(out_);
  }

  bool readLine(std::string* line, int timeoutMs) {
    line->clear();
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // One read can bring several lines or part of one. What is left over stays in pending_ for
      // the next call, and the deadline is set once, so many small reads cannot stretch the wait.
      const size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        *line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return true;
      }
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return false;
      char buf[512];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  std::string command(const std::string& line) {
    if (ctl_ < 0) {
      ctl_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(controlPort_);
      if (::connect(ctl_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
    }
    const std::string msg = line + "\n";
    // MSG_NOSIGNAL turns a dead connection into an error result; a SIGPIPE would kill the whole
    // test program.
    if (::send(ctl_, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) return "send failed";
    std::string reply;
    const auto end = Clock::now() + std::chrono::seconds(3);
    // A time-out or closed connection returns whatever has come, perhaps nothing, so the caller's
    // comparison fails instead of the test hanging.
    while (reply.find('\n') == std::string::npos && Clock::now() < end) {
      pollfd p{ctl_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      const ssize_t n = ::recv(ctl_, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    if (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reply;
  }

  // SIGTERM and wait; the exit status, or -1 when it did not end within the limit.
  int terminate(int limitMs) {
    kill(pid_, SIGTERM);
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (Clock::now() < end) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        // A death by signal gives 128 plus its number, 143 for SIGTERM, so the tests' expected 0
        // means the program handled the signal and exited by itself.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      usleep(10000);
    }
    return -1;
  }

  uint16_t controlPort() const { return controlPort_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int ctl_ = -1;
  bool reaped_ = false;
  uint16_t controlPort_ = 0;
  std::string pending_;
};

// Plays the controller: waits for a status datagram and answers it with a valve set.
struct Peer {
  int fd = -1;
  uint16_t port = 0;
  // Filled in by each receive, so it is usable as a destination only after the first exchange; the
  // stranger test borrows it from there.
  sockaddr_in simAddr{};
  Calibration cal = Calibration::Defaults();
  Peer() { fd = BindUdpLoopback(&port); }
  ~Peer() {
    if (fd >= 0) close(fd);
  }

  // An empty answer means listen only. Nothing is returned on a time-out or failed receive; a
  // wrong length marks the test failed but still goes on to DecodeStatus.
  std::optional<Counts> exchange(std::optional<uint64_t> answer, int timeoutMs = 500) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    uint8_t buf[2048];
    socklen_t len = sizeof simAddr;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&simAddr), &len);
    if (n <= 0) return std::nullopt;
    EXPECT_EQ(n, static_cast<ssize_t>(kStatusLen));
    if (answer) {
      const auto cmd = EncodeCommand(*answer);
      ::sendto(fd, cmd.data(), cmd.size(), 0, reinterpret_cast<sockaddr*>(&simAddr), sizeof simAddr);
    }
    return DecodeStatus(buf, static_cast<size_t>(n));
  }

  // Answers with `set` until BP satisfies pred; last BP or nullopt on time-out.
  std::optional<double> driveUntil(uint64_t set, bool (*pred)(double), int limitMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (Clock::now() < end) {
      // Every status is answered with the same set, and one missed datagram is no failure: the
      // loop tries again until the limit.
      auto c = exchange(set);
      if (!c) continue;
      const double bp = CountsToPsig(cal, 1, (*c)[1]);
      if (pred(bp)) return bp;
    }
    return std::nullopt;
  }
};

constexpr uint64_t kPorts = Bit(V4P) | Bit(CBP);

TEST(pneusim_Program, LoopbackPeerChargesWithP1AndVentsWithE5) {
  Peer peer;
  ASSERT_GE(peer.fd, 0);
  SimProcess sim(peer.port, "--time-scale 5");
  ASSERT_NE(sim.controlPort(), 0);

  auto first = peer.exchange(kPorts, 3000);
  ASSERT_TRUE(first);
  EXPECT_NEAR(CountsToPsig(peer.cal, 1, (*first)[1]), 0.0, 0.1);
  EXPECT_EQ(ntohl(peer.simAddr.sin_addr.s_addr), INADDR_LOOPBACK);

  auto high = peer.driveUntil(kPorts | Bit(P1), [](double bp) { return bp > 60.0; }, 15000);
  ASSERT_TRUE(high) << "BP did not rise with P1 open";
  // Hold: valves closed, the peer's reading matches the master gauge.
  for (int i = 0; i < 10; ++i) peer.exchange(kPorts);
  auto held = peer.exchange(kPorts);
  ASSERT_TRUE(held);
  const std::string gauge = sim.command("gauge bph");
  // Checked first because std::stod throws on a reply with no number.
  ASSERT_EQ(gauge.rfind("OK ", 0), 0u) << gauge;
  EXPECT_NEAR(CountsToPsig(peer.cal, 1, (*held)[1]), std::stod(gauge.substr(3)), 0.1);
  // 0x004080 holds just the two kPorts bits: the later commands replaced the set that had P1 in
  // it.
  EXPECT_EQ(sim.command("valves"), "OK 0x004080 4P,CBP");

  auto low = peer.driveUntil(kPorts | Bit(E5), [](double bp) { return bp < 5.0; }, 10000);
  ASSERT_TRUE(low) << "BP did not fall with E5 open";
  EXPECT_EQ(sim.terminate(3000), 0);
}

TEST(pneusim_Program, HearsOnlyTheConfiguredControllerAndFallsSilentOnRequest) {
  Peer peer;
  SimProcess sim(peer.port);
  ASSERT_NE(sim.controlPort(), 0);
  // Listening without answering leaves the valves closed and teaches the peer the simulator's
  // address, needed for both sends below.
  ASSERT_TRUE(peer.exchange(std::nullopt, 3000));

  // A stranger on loopback commands E5: dropped, valves unchanged.
  uint16_t strangerPort = 0;
  const int stranger = BindUdpLoopback(&strangerPort);
  ASSERT_GE(stranger, 0);
  // The command itself is well formed, so the sender's address is the only ground for dropping it.
  const auto cmd = EncodeCommand(Bit(E5));
  ::sendto(stranger, cmd.data(), cmd.size(), 0, reinterpret_cast<sockaddr*>(&peer.simAddr), sizeof peer.simAddr);
  pollfd sp{stranger, POLLIN, 0};
  EXPECT_EQ(::poll(&sp, 1, 300), 0) << "the stranger got an answer";
  close(stranger);
  EXPECT_EQ(sim.command("valves"), "OK 0x000000 -");
  // A malformed datagram from the peer itself is dropped too.
  const uint8_t junk[5] = {1, 2, 3, 4, 5};
  ::sendto(peer.fd, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&peer.simAddr), sizeof peer.simAddr);
  peer.exchange(Bit(P2));
  peer.exchange(Bit(P2));
  const std::string stats = sim.command("stats");
  // One for the stranger's command and one for the 5 junk bytes; the two P2 commands must not add
  // to it.
  EXPECT_NE(stats.find("dropped=2"), std::string::npos) << stats;
  EXPECT_EQ(sim.command("valves"), "OK 0x000200 P2");

  EXPECT_EQ(sim.command("fault stop_sending"), "OK");
  // Status datagrams sent before the fault took hold may still be queued in the socket, so they
  // are read off first; the silence check would otherwise catch an old one.
  while (peer.exchange(std::nullopt, 100)) {
  }
  EXPECT_FALSE(peer.exchange(std::nullopt, 300)) << "still sending";
  EXPECT_EQ(sim.command("fault stop_sending 0"), "OK");
  EXPECT_TRUE(peer.exchange(std::nullopt, 1000));
  EXPECT_EQ(sim.command("bogus").rfind("ERR", 0), 0u);
  EXPECT_EQ(sim.terminate(3000), 0);
}

TEST(pneusim_Program, ScenarioFileSetsUpTheCarAndBadOptionsAreRefused) {
  char path[] = "/tmp/pneusim_scenario_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The inner block closes the stream, which writes the scenario out before the simulator opens
    // the file.
    std::ofstream f(path);
    f << R"({"commands": ["set connection 4p", "charge 80"],
             "events": [{"at_s": 0.2, "command": "fault stuck_open E8"}]})";
  }
  Peer peer;
  SimProcess sim(peer.port, std::string("--scenario ") + path);
  ASSERT_NE(sim.controlPort(), 0);
  auto c = peer.exchange(std::nullopt, 3000);
  ASSERT_TRUE(c);
  EXPECT_NEAR(CountsToPsig(peer.cal, 2, (*c)[2]), 80.0, 0.1) << "AUX of the charged car";
  for (int i = 0; i < 30; ++i) peer.exchange(std::nullopt);
  // The peer sent no command, so bit 11 (0x800) for E8 comes from the timed event alone, and a
  // stuck-open valve counts as open in this reply.
  EXPECT_EQ(sim.command("valves"), "OK 0x000800 E8");
  EXPECT_EQ(sim.terminate(3000), 0);
  std::remove(path);

  for (const char* args : {"--port 0", "--host not.an.address", "--time-scale 0", "--bogus",
                           "--scenario /nonexistent/file.json"}) {
    const std::string cmd = std::string(PNEUSIM_BIN) + " --no-stdin " + args + " >/dev/null 2>&1";
    const int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st)) << args;
    EXPECT_EQ(WEXITSTATUS(st), 2) << args;
  }
}

TEST(pneusim_Program, StdinIsAControlChannelToo) {
  Peer peer;  // gives the program somewhere harmless to send
  // The doubled backslashes leave \n for the shell's printf to turn into line ends.
  const std::string cmd = std::string("printf 'set connection 4p\\ncharge 75\\nget\\nquit\\n' | ") +
                          PNEUSIM_BIN + " --control-port -1 --port " + std::to_string(peer.port);
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // pclose reports the shell's status, which for a pipeline is that of its last command, here the
  // simulator.
  const int st = pclose(p);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_NE(out.find("OK t="), std::string::npos) << out;
  EXPECT_NE(out.find("car_aux=75.00"), std::string::npos) << out;
  EXPECT_NE(out.find("OK bye"), std::string::npos) << out;
  EXPECT_EQ(out.find("control on"), std::string::npos) << "control socket was turned off";
}

}  // namespace
}  // namespace pneusim

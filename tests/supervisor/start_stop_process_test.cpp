// The real executable against a simulator stand-in: an orderly stop closes every valve and
// tells the simulator so, a SIGTERM in the first instant is an orderly stop too, and a
// configuration file with impossible contents never costs the good backup.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/util.h"
#include "pneusim/datagram.h"
#include "support/process.h"
#include "support/test_root.h"
#include "telemetry/ccp_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
// The bits add up to 4 + 32 + 256 = 292, or 0x124, the same mask that the valve test sends in its
// service command.
constexpr uint64_t kB1B2P1 = (1ull << 2) | (1ull << 5) | (1ull << 8);

// Sends status datagrams at 50 Hz to the controller's simulator port and keeps the open set
// of every command that comes back.
class FakeSimulator {
 public:
  // The socket is ready before the thread starts, because Run uses it at once.
  explicit FakeSimulator(uint16_t controllerPort) : port_(controllerPort) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays 0, so the kernel picks a free one. Nothing announces it to the controller,
    // whose commands therefore have to go to the address the status datagrams come from.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    thread_ = std::thread([this] { Run(); });
  }
  // The thread is joined before the descriptor is closed; otherwise Run could poll or read a
  // closed number, or one already reused.
  ~FakeSimulator() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint64_t commands() const { return commands_.load(); }
  uint64_t lastOpenSet() const { return lastOpen_.load(); }

 private:
  // One thread both sends and receives. The 5 ms poll limit lets it keep the 20 ms sending rhythm
  // without traffic and notice stop_ soon.
  void Run() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    pneusim::Counts counts{};
    counts.fill(500);
    const auto status = pneusim::EncodeStatus(counts);
    auto next = Clock::now();
    while (!stop_) {
      if (Clock::now() >= next) {
        ::sendto(fd_, status.data(), status.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // Advancing from the planned time and not from now keeps the average rate when a round
        // runs late.
        next += std::chrono::milliseconds(20);
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      uint8_t buf[256];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      // Datagrams that do not decode as a command change neither the open set nor the count.
      if (auto set = pneusim::DecodeCommand(buf, static_cast<size_t>(n))) {
        lastOpen_ = *set;
        commands_.fetch_add(1);
      }
    }
  }
  uint16_t port_;
  int fd_ = -1;
  // Written by one thread and read by the other without a lock, hence atomic, as are the two
  // values below.
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> commands_{0}, lastOpen_{0};
  std::thread thread_;
};

// Gives each run its own root and ports, which Launch hands to the child through the environment.
// Only one child exists at a time, and pid is -1 when there is none to clean up.
class StartStopProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    simPort = testsupport::FreePort(SOCK_DGRAM);
    ccpPort = testsupport::FreePort(SOCK_DGRAM);
    mqttPort = testsupport::FreePort(SOCK_STREAM);  // nothing listens: the broker links retry
    outPath = root.path() + "/stdout.txt";
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // blockTerm: the child starts with SIGTERM blocked and already pending.
  void Launch(bool blockTerm = false) {
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("ZANTH_ROOT", root.path().c_str(), 1);
      ::setenv("ZANTH_SIM_PORT", std::to_string(simPort).c_str(), 1);
      ::setenv("ZANTH_CCP_PORT", std::to_string(ccpPort).c_str(), 1);
      ::setenv("ZANTH_MQTT_PORT", std::to_string(mqttPort).c_str(), 1);
      ::unsetenv("ZANTH_TIME_SCALE");
      // Both streams share one open file and therefore one offset, so they do not overwrite each
      // other. Truncation leaves only the latest launch in it.
      int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      // The signal mask and pending signals survive execv. Blocking must come before kill, since
      // SIGTERM's default action would otherwise end the child right here. The new program then
      // finds the signal waiting from its first instruction.
      if (blockTerm) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &set, nullptr);
        ::kill(::getpid(), SIGTERM);
      }
      // execv takes pointers to non-const char, so the words are arrays and not literals.
      char name[] = "ZANTHCtrl", sim[] = "-S";
      char* argv[] = {name, sim, nullptr};
      ::execv(ZANTHCTRL_PATH, argv);
      ::_exit(127);
    }
  }
  // After a time-out pid stays set, so TearDown ends the child; after success it is cleared, so
  // that a reused number is not signalled.
  bool WaitExit(std::chrono::seconds limit, int* status) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (::waitpid(pid, status, WNOHANG) == pid) {
        pid = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string Log() const { return root.ReadFile("/opt/QMB/Logs/ZANTH_OpLog.txt"); }
  // One service command; the reply text, or "" when none came.
  std::string Ccp(const ccptest::Peer& tool, const std::string& text) {
    // One request and one wait, with no retry. A reply that cannot be parsed gives "" just like
    // silence, so callers that expect a delay must loop.
    tool.SendTo(ccpPort, ccptest::Frame(ccp::kUnivAddr, text));
    auto wire = tool.Receive(2000);
    if (!wire) return "";
    auto reply = ccptest::Parse(*wire);
    return reply ? reply->text : "";
  }

  testsupport::TempRoot root;
  uint16_t simPort = 0, ccpPort = 0, mqttPort = 0;
  std::string outPath;
  pid_t pid = -1;
};

TEST_F(StartStopProcess, SigtermClosesOpenValvesAndSendsTheClosedSet) {
  FakeSimulator sim(simPort);
  Launch();
  ccptest::Peer tool;
  // The service link comes up within the start-up; the valves open once it answers.
  std::string reply;
  // Stops at the first answer, which shows that the service link is up; requests sent before that
  // are simply lost and repeated.
  for (auto end = Clock::now() + std::chrono::seconds(15); Clock::now() < end && reply.empty();)
    reply = Ccp(tool, "3,U,permit");
  ASSERT_FALSE(reply.empty()) << root.ReadFile(outPath.substr(root.path().size()));
  // The reply is not checked, because what counts is the open set arriving at the simulator.
  Ccp(tool, "3,OB,0x124");
  for (auto end = Clock::now() + std::chrono::seconds(5); Clock::now() < end && sim.lastOpenSet() != kB1B2P1;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(sim.lastOpenSet(), kB1B2P1) << "the simulator sees B1, B2 and P1 open";

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_TRUE(WaitExit(std::chrono::seconds(15), &status));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child is gone by now, but the simulator's thread may still have to read the last datagram
  // from its socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Zero is also the value before any command, so this proves a closing command only because the
  // open set was seen earlier.
  EXPECT_EQ(sim.lastOpenSet(), 0u) << "the last command closes every valve";
  const std::string log = Log();
  EXPECT_NE(log.find("Shutdown: closing open valves B1 B2 P1."), std::string::npos) << log;
}

TEST_F(StartStopProcess, SigtermBeforeStartUpIsAnOrderlyStop) {
  Launch(/*blockTerm=*/true);
  int status = 0;
  ASSERT_TRUE(WaitExit(std::chrono::seconds(15), &status));
  // WTERMSIG has a meaning only for a child ended by a signal, hence the guard in the message.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string out = root.ReadFile(outPath.substr(root.path().size()));
  EXPECT_NE(out.find("ZANTHCtrl: termination requested."), std::string::npos) << out;
  EXPECT_NE(Log().find("System Shutdown Initiated."), std::string::npos);
}

// The operator interface block with QoS 65535 and a host name without its end, under a
// valid check value: the block gets its defaults, and the good backup survives the start-up's
// default saves.
TEST_F(StartStopProcess, ImpossibleConfigurationKeepsTheGoodBackup) {
  // A first run writes a complete good file (each thread its default block).
  Launch();
  // Each of these messages marks a thread that found its block invalid. Waiting for all five
  // before the stop matters, since the file saved as good must already hold their defaults.
  const char* const kDefaultsWritten[] = {"OpLog: Configuration data invalid", "MQTTRT Config data invalid",
                                          "MQTTUI Config data invalid", "DiagDump Config data invalid",
                                          "IIO: Configuration data invalid"};
  // Launch truncates the output, so after the second start this sees only the second run's
  // messages.
  auto printed = [&](const char* text) {
    return root.ReadFile(outPath.substr(root.path().size())).find(text) != std::string::npos;
  };
  bool all = false;
  for (auto end = Clock::now() + std::chrono::seconds(15); Clock::now() < end && !all;) {
    all = true;
    // One missing message makes the round fail, and the next round checks the whole list again.
    for (const char* t : kDefaultsWritten) all = all && printed(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(all) << root.ReadFile(outPath.substr(root.path().size()));
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_TRUE(WaitExit(std::chrono::seconds(15), &status));
  const std::string good = root.ReadFile("/opt/QMB/Config/ZANTHCfg.dat");
  // The edits below write at fixed offsets, so a shorter file must end the test here.
  ASSERT_EQ(good.size(), ZANTHCFG_FILE_SIZE);
  root.WriteFile("/opt/QMB/Config/ZANTHCfg.bak", good);

  std::string bad = good;
  auto* image = reinterpret_cast<uint8_t*>(bad.data());
  // Filling all 128 bytes leaves no terminating zero in the host name. The QoS word lies 134 bytes
  // into the block, at offset 9398.
  std::memset(image + 9264, 'h', 128);
  bytes::PutLE16(image + 9264 + 134, 65535);
  // Calculated after both edits and over the data behind the header only. With the old value the
  // file would fail its check as a whole, and the validation of single blocks would not be
  // reached.
  bytes::PutLE64(image + 40, CRC32_CalcBuf(0xFFFFFFFFu, image + ZANTHCFG_HEADER_SIZE, ZANTHCFG_DATA_SIZE));
  root.WriteFile("/opt/QMB/Config/ZANTHCfg.dat", bad);

  Launch();
  bool seen = false;
  for (auto end = Clock::now() + std::chrono::seconds(15); Clock::now() < end && !seen;) {
    // Both the log entry and the thread's own message are needed: the first shows that the loader
    // rejected the block, the second that the interface thread then set its defaults.
    seen = Log().find("Config block 3 invalid, replaced by defaults.") != std::string::npos &&
           printed("MQTTUI Config data invalid - setting defaults");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(seen) << Log();
  EXPECT_EQ(Log().find("Config block 2 invalid"), std::string::npos) << "the other blocks were good";
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(WaitExit(std::chrono::seconds(15), &status));
  // Comparing inside EXPECT_TRUE keeps the binary contents out of a failure message.
  EXPECT_TRUE(root.ReadFile("/opt/QMB/Config/ZANTHCfg.bak") == good) << "the backup is still the good generation";
  EXPECT_TRUE(root.ReadFile("/opt/QMB/Config/ZANTHCfg.dat") == good) << "the interface block holds its defaults again";
}

}  // namespace

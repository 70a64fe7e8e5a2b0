/*
 * Checks the UDP link through which a simulator supplies analog counts and gets the open valve set
 * back. A peer sends a status datagram over real loopback sockets, and a link pass validates it,
 * feeds the library and sends the answer. Tests step the link by hand through its states, while
 * the fake clock decides when silence drops it and when it listens again. One sender owns a live
 * link, and only its valid datagrams renew it. The last test runs the link in its own thread.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "common/udp.h"
#include "hw/udpsim.h"
#include "hw_fixture.h"

namespace {

using hwtest::HwTest;

// Collects the replies of a service command in one string, so a test can search the whole answer.
class CaptureClient : public SvcClient {
 public:
  void Reply(std::string_view text) override { text_ += text; }
  std::string text_;
};

// Builds the 80-byte status message in network byte order: the id at 0, the byte-order flag at 12,
// ten groups of three 16-bit values from 16 and a last word at 76. The third value of a group is
// the raw count. The buffer holds at least 80 bytes while it is filled, so the writes stay inside
// it when a shorter length is asked for; the cut or padding comes last.
std::vector<uint8_t> StatDatagram(const std::vector<uint16_t>& raws, size_t len = 80) {
  std::vector<uint8_t> d(std::max<size_t>(len, 80), 0);
  std::memcpy(d.data(), "UDPSimStat", 10);
  bytes::PutBE32(d.data() + 12, 0x01020304);
  for (size_t i = 0; i < raws.size() && i < 10; ++i) {
    bytes::PutBE16(d.data() + 16 + 6 * i, static_cast<uint16_t>(0x100 + i));
    bytes::PutBE16(d.data() + 16 + 6 * i + 2, static_cast<uint16_t>(0x200 + i));
    bytes::PutBE16(d.data() + 16 + 6 * i + 4, raws[i]);
  }
  bytes::PutBE32(d.data() + 76, 0xDEADBEEF);
  d.resize(len);
  return d;
}

// A simulator on its own loopback port.
class Peer {
 public:
  // Port 0 lets the system pick a free port, so two peers in one test count as different senders.
  Peer() {
    timespec t{0, 100000000};
    sock_ = UDP_StartListen(INADDR_LOOPBACK, 0, &t, nullptr);
  }
  ~Peer() { UDP_CloseSocket(sock_); }
  void Send(uint16_t port, const std::vector<uint8_t>& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(UDP_SendData(sock_, d.data(), d.size(), &to, sizeof to), 0);
  }
  // The answer, or an empty vector when none came within the wait.
  std::vector<uint8_t> Receive(int waitMs = 500) {
    uint8_t buf[256];
    // Splits the wait into seconds and nanoseconds: 500 ms becomes 0 s and 500000000 ns, and 2000
    // ms becomes 2 s and 0 ns.
    timespec t{waitMs / 1000, (waitMs % 1000) * 1000000L};
    sockaddr_in from{};
    socklen_t len = sizeof from;
    int n = UDP_ReadData(sock_, buf, sizeof buf, &t, &from, &len);
    if (n <= 0) return {};
    return {buf, buf + n};
  }

 private:
  int sock_ = -1;
};

// The tenth count is the flow meter's, here 1767 for a rate of 500, and the ninth is the
// battery's, 2672 for 12250 mV.
const std::vector<uint16_t> kRaws = {2016, 3211, 822, 0, 0, 0, 0, 0, 2672, 1767};

// Starts each test in the listening state with the library in simulation mode. Neither the scan
// nor the link has a thread here, so nothing moves unless a test runs a pass.
class HwUdpSim : public HwTest {
 protected:
  void SetUp() override {
    HwTest::SetUp();
    InitSim();
    UDPSIM_Configure({INADDR_LOOPBACK, 0});
    UDPSIM_Reset();
    UDPSIM_Pass(0);  // Inactive -> Init
    UDPSIM_Pass(0);  // Init -> Listening
    ASSERT_EQ(UDPSIM_State(), UDPSIM_LISTENING);
    // The link is configured with port 0, so the real port is known only once it listens.
    port = UDPSIM_BoundPort();
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    // The link is closed before the base class shuts down the library that it feeds.
    UDPSIM_Reset();
    HwTest::TearDown();
  }
  // Delivers one datagram and runs the link pass that takes it.
  void Deliver(Peer& p, const std::vector<uint8_t>& d) {
    p.Send(port, d);
    UDPSIM_Pass(1000);
  }
  std::string Svc(const char* args) {
    CaptureClient c;
    UDPSIM_SvcCmd(c, args);
    return c.text_;
  }
  uint16_t port = 0;
  Peer sim;
};

TEST_F(HwUdpSim, ValidDatagramFeedsTheLibraryAndIsAnswered) {
  Deliver(sim, StatDatagram(kRaws));
  EXPECT_EQ(UDPSIM_State(), UDPSIM_ACTIVE);
  EXPECT_EQ(UDPSIM_LibCallCount(), 1u);
  std::vector<uint8_t> answer = sim.Receive();
  ASSERT_EQ(answer.size(), UDPSIM_CMD_SIZE);
  EXPECT_EQ(0, std::memcmp(answer.data(), "UDPSimCmd\0", 10));
  // The answer returns the byte-order flag in little-endian form, although the datagram carried it
  // big-endian.
  EXPECT_EQ(bytes::GetLE64(answer.data() + 16), 0x01020304u);
  uint16_t st = 0;
  // The flow rate is there before any scan pass, while the pressures and the battery below need
  // one.
  EXPECT_EQ(FLOWMETER_Rate(&st), 500);
  Pass();
  EXPECT_EQ(TRANSDUCER_Pressure(0, &st), 4530);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(TRANSDUCER_Pressure(1, &st), 9064);
  EXPECT_EQ(BATTERY_VoltageMV(&st, nullptr, nullptr), 12250);
  EXPECT_EQ(ZANTHLIB_GetFrontPanelSwitchState(), 0);
  EXPECT_NE(Svc("").find(" -- Remote active (addr 127.0.0.1)"), std::string::npos);
}

TEST_F(HwUdpSim, CommandDatagramCarriesTheOpenSet) {
  Deliver(sim, StatDatagram(kRaws));
  // Takes the first answer off the socket; otherwise the later Receive would return it instead of
  // the one with the open valves.
  sim.Receive();
  ASSERT_EQ(VALVECTRL_Open(0), 1);
  ASSERT_EQ(VALVECTRL_Open(12), 1);
  clock->AdvanceMs(100);
  Deliver(sim, StatDatagram(kRaws));
  std::vector<uint8_t> answer = sim.Receive();
  // Bytes 16 to 19 hold the flag, lowest byte first. The open set starts at 24: valves 0 and 12
  // are bits 0 and 12, so 0x1001 is sent as 0x01, 0x10.
  const uint8_t golden[40] = {'U', 'D', 'P', 'S', 'i', 'm', 'C', 'm', 'd', 0, 0, 0, 0, 0, 0, 0, 4, 3, 2, 1,
                              0,   0,   0,   0,   0x01, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(answer.size(), 40u);
  EXPECT_EQ(0, std::memcmp(answer.data(), golden, 40));
}

TEST_F(HwUdpSim, InvalidDatagramsAreIgnored) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int stat;
  } cases[] = {
      {"short", StatDatagram(kRaws, 79), -80},
      {"empty", {}, -80},
      {"id", [] { auto d = StatDatagram(kRaws); d[3] = 'x'; return d; }(), -2},
      {"byteOrder", [] { auto d = StatDatagram(kRaws); d[12] = 4; d[13] = 3; d[14] = 2; d[15] = 1; return d; }(), -3},
  };
  // The result tells the cause: -80 for a datagram under 80 bytes, even an empty one, -2 for a
  // wrong id and -3 for a flag in reversed byte order. The short 50 ms wait is enough because no
  // answer may come.
  for (const auto& c : cases) {
    Deliver(sim, c.data);
    EXPECT_EQ(UDPSIM_RcvProcStat(), c.stat) << c.name;
    EXPECT_EQ(UDPSIM_State(), UDPSIM_LISTENING) << c.name;  // the socket stays up
    EXPECT_TRUE(sim.Receive(50).empty()) << c.name;
    EXPECT_NE(Svc("").find("RcvProcStat " + std::to_string(c.stat) + ","), std::string::npos) << c.name;
  }
  EXPECT_EQ(UDPSIM_LibCallCount(), 0u);
  EXPECT_EQ(UDPSIM_InvalidCount(), 4u);
  // Only ten bytes of the id are compared, and bytes beyond 80 are ignored.
  auto d = StatDatagram(kRaws, 120);
  std::memcpy(d.data() + 10, "XY", 2);
  Deliver(sim, d);
  EXPECT_EQ(UDPSIM_RcvProcStat(), 0);
  EXPECT_EQ(UDPSIM_State(), UDPSIM_ACTIVE);
}

TEST_F(HwUdpSim, SilenceInvalidatesAfterOnePointFiveSeconds) {
  Deliver(sim, StatDatagram(kRaws));
  // Opens two valves so that there is a set to lose when the link drops.
  VALVECTRL_OpenMulti(0x41);
  Pass();
  // Pass() already moved the clock by 20 ms, so this makes 1400 ms of silence, still under the
  // limit. The next 200 ms bring it to 1600.
  clock->AdvanceMs(1400 - 20);
  UDPSIM_Pass(0);
  EXPECT_EQ(UDPSIM_State(), UDPSIM_ACTIVE);
  uint16_t st = 0;
  TRANSDUCER_Pressure(0, &st);
  EXPECT_EQ(st, 0);
  clock->AdvanceMs(200);
  UDPSIM_Pass(0);
  EXPECT_EQ(UDPSIM_State(), UDPSIM_ERROR);
  EXPECT_EQ(ZANTHLIB_SimOpenSet(), 0u);
  // Dropping the link marks the data invalid, but the reading statuses change with the next scan
  // pass.
  Pass();
  for (uint16_t a = 0; a < 8; ++a) {
    TRANSDUCER_Pressure(a, &st);
    EXPECT_EQ(st, ZANTHLIB_ERR_THRD) << a;
  }
  FLOWMETER_Rate(&st);
  EXPECT_EQ(st, ZANTHLIB_ERR_THRD);
  BATTERY_VoltageMV(&st, nullptr, nullptr);
  EXPECT_EQ(st, ZANTHLIB_ERR_THRD);
  EXPECT_EQ(LogCount("Simulation data timeout/invalid."), 1);
  EXPECT_NE(Svc("").find(" -- No active UDP connection."), std::string::npos);
  // Listening again about 3 s later.
  clock->AdvanceMs(2900);
  // With the 20 ms of the pass above, 2920 ms have gone by since the drop, too few to retry.
  // Another 100 ms pass the 3 s mark, and two link passes lead back to listening.
  UDPSIM_Pass(0);
  EXPECT_EQ(UDPSIM_State(), UDPSIM_ERROR);
  clock->AdvanceMs(100);
  UDPSIM_Pass(0);
  UDPSIM_Pass(0);
  EXPECT_EQ(UDPSIM_State(), UDPSIM_LISTENING);
}

TEST_F(HwUdpSim, JunkTrafficDoesNotKeepTheLinkAlive) {
  Deliver(sim, StatDatagram(kRaws));
  // Eight steps of 200 ms make 1600 ms since the only valid datagram. The 20-byte messages arrive
  // well within the limit each time but must not restart it.
  for (int i = 0; i < 8; ++i) {
    clock->AdvanceMs(200);
    Deliver(sim, StatDatagram(kRaws, 20));
  }
  EXPECT_EQ(UDPSIM_State(), UDPSIM_ERROR);
  EXPECT_EQ(ZANTHLIB_SimDataValid(), 0);
}

TEST_F(HwUdpSim, SecondSenderDoesNotTakeOverALiveLink) {
  Deliver(sim, StatDatagram(kRaws));
  ASSERT_EQ(sim.Receive().size(), 40u);
  Peer intruder;
  clock->AdvanceMs(100);
  Deliver(intruder, StatDatagram(kRaws));
  // The second sender gets no answer and its data does not reach the library; only the drop
  // counter moves.
  EXPECT_TRUE(intruder.Receive(50).empty());
  EXPECT_EQ(UDPSIM_ForeignDrops(), 1u);
  EXPECT_EQ(UDPSIM_LibCallCount(), 1u);
  // The intruder's traffic does not renew the link either.
  clock->AdvanceMs(1500);
  Deliver(intruder, StatDatagram(kRaws));
  EXPECT_EQ(UDPSIM_State(), UDPSIM_ERROR);
  // After the drop the next simulator may take the link.
  clock->AdvanceMs(3000);
  UDPSIM_Pass(0);
  UDPSIM_Pass(0);
  ASSERT_EQ(UDPSIM_State(), UDPSIM_LISTENING);
  // Listening again on port 0 may give another port, so the old number must not be reused.
  port = UDPSIM_BoundPort();
  Deliver(intruder, StatDatagram(kRaws));
  EXPECT_EQ(UDPSIM_State(), UDPSIM_ACTIVE);
  EXPECT_EQ(intruder.Receive().size(), 40u);
}

TEST_F(HwUdpSim, FirstDatagramIsReportedOnceWithItsIdBounded) {
  auto d = StatDatagram(kRaws);
  d[10] = 0x1B;  // a terminal escape in the unchecked part of the id
  d[11] = '[';
  std::string out = hwtest::Printed([&] { Deliver(sim, d); });
  // All 12 id bytes are printed, with the escape byte shown as a question mark. The first group is
  // 0x100, 0x200 and its raw count, hence 256/512/2016.
  EXPECT_NE(out.find("UDPSIM_ProcRcvData.  Rcvd 80, expected 80,\n"
                     "  MsgId 'UDPSimStat?[', endian flag 0x01020304, CRC 0xDEADBEEF\n"
                     "  Analog 1: 256/512/2016, Analog 2: 257/513/3211, etc.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(UDPSIM_State(), UDPSIM_ACTIVE);
  // The same datagram again prints nothing, so steady traffic does not flood the output.
  out = hwtest::Printed([&] { Deliver(sim, d); });
  EXPECT_EQ(out.find("UDPSIM_ProcRcvData"), std::string::npos);
}

TEST_F(HwUdpSim, ServiceDumps) {
  Deliver(sim, StatDatagram(kRaws));
  std::string rx = Svc("d");
  ASSERT_EQ(rx.find("UDPSIM: Rx (80 bytes)\r\n"), 0u);
  std::vector<std::string> lines;
  size_t pos = 0;
  // Only text closed by CR LF counts as a line, so the dump must end its last line too. 80 bytes
  // at 32 a line give rows of 32, 32 and 16 after the heading, with three characters per byte.
  for (size_t e; (e = rx.find("\r\n", pos)) != std::string::npos; pos = e + 2) lines.push_back(rx.substr(pos, e - pos));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].size(), 32u * 3);
  EXPECT_EQ(lines[2].size(), 32u * 3);
  EXPECT_EQ(lines[3].size(), 16u * 3);
  EXPECT_EQ(lines[1].substr(0, 12), " 55 44 50 53");
  // Text after the command letter is ignored, and an unknown letter, an empty string or a null
  // argument gives the status text.
  std::string tx = Svc("S,extra");
  EXPECT_EQ(tx.find("UDPSIM: Tx (40 bytes)\r\n 55 44 50 53 69 6D 43 6D 64 00"), 0u);
  std::string st = Svc("x");
  EXPECT_EQ(st.find("UDPSIM: State 3(Active), LibCallCount 1, RcvProcStat 0, SendProcStat 0, Socket "), 0u);
  EXPECT_EQ(Svc(nullptr), Svc(""));
}

// Uses the plain fixture because the link has to meet an occupied port on its first attempt to
// listen.
TEST_F(HwTest, PortInUseIsRetriedEveryThreeSeconds) {
  InitSim();
  timespec t{0, 0};
  uint16_t taken = 0;
  const int holder = UDP_StartListen(INADDR_LOOPBACK, 0, &t, &taken);
  ASSERT_GE(holder, 0);
  UDPSIM_Configure({INADDR_LOOPBACK, taken});
  UDPSIM_Reset();
  UDPSIM_Pass(0);
  UDPSIM_Pass(0);
  EXPECT_EQ(UDPSIM_State(), UDPSIM_ERROR);  // no shared port
  EXPECT_EQ(UDPSIM_Pass(0), 100);
  UDP_CloseSocket(holder);
  // The port is free by now, yet the link still waits: no retry at 2999 ms, but one at exactly
  // 3000.
  clock->AdvanceMs(2999);
  UDPSIM_Pass(0);
  EXPECT_EQ(UDPSIM_State(), UDPSIM_ERROR);
  clock->AdvanceMs(1);
  UDPSIM_Pass(0);
  UDPSIM_Pass(0);
  EXPECT_EQ(UDPSIM_State(), UDPSIM_LISTENING);
  EXPECT_EQ(UDPSIM_BoundPort(), taken);
  // The plain fixture does not reset the link in its tear-down, so the test does it here.
  UDPSIM_Reset();
}

TEST(HwUdpSimDump, LongBuffersAreTruncated) {
  std::vector<uint8_t> data(300, 0xAB);
  std::string out;
  UDPSIM_DoByteDump(out, "Rx", 300, data.data());
  EXPECT_EQ(out.find("UDPSIM: Rx (300 bytes, truncated to 256)\r\n"), 0u);
  size_t bytesShown = 0;
  // Steps over the three characters of each match, so every dumped byte counts once. The heading
  // gives the real size of 300, while the dump stops at 256.
  for (size_t p = 0; (p = out.find(" AB", p)) != std::string::npos; p += 3) ++bytesShown;
  EXPECT_EQ(bytesShown, 256u);
}

TEST_F(HwTest, UdpSimThreadFollowsTheEntryProtocol) {
  InitSim();
  UDPSIM_Configure({INADDR_LOOPBACK, 0});
  ThreadEntry view;
  view.pszName = view.pszThreadName = "UDPSIM";
  view.wThreadIdx = 5;
  view.wReqCmd = THREAD_REQ_RUN;
  // The thread works on this local entry, so it must be joined before the entry goes out of scope.
  std::thread t(UDPSIM_HandlerThread, &view);
  // Polls in real time for at most 2 seconds, since the fake clock does not move by itself.
  for (int i = 0; i < 400 && UDPSIM_State() != UDPSIM_LISTENING; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(UDPSIM_State(), UDPSIM_LISTENING);
  EXPECT_EQ(view.wState.load(), THREAD_RUNNING);
  Peer p;
  p.Send(UDPSIM_BoundPort(), StatDatagram(kRaws));
  EXPECT_EQ(p.Receive(2000).size(), 40u);
  const uint16_t wdf = view.wWdf.load();
  // The counter has to change again after the exchange, which shows that the thread keeps running
  // its loop.
  for (int i = 0; i < 400 && view.wWdf.load() == wdf; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(view.wWdf.load(), wdf);
  view.wReqCmd = THREAD_REQ_TERMINATE;
  // The final state is read after the join, when the thread can no longer change it, and the link
  // is reset only then.
  t.join();
  EXPECT_EQ(view.wState.load(), THREAD_TERMINATED);
  UDPSIM_Reset();
}

}  // namespace

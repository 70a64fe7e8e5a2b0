// Thread stress of the lock-free paths: conversion against configuration swaps, valve
// commands from several threads against the pulse expiry, and the simulator hand-over.
#include <atomic>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include <cstring>

#include "common/udp.h"
#include "hw/udpsim.h"
#include "hw_fixture.h"

namespace {

using hwtest::HwTest;

// Two tables that differ in both points, so a record mixed from the two reads a third value.
LibConfig ConfigWith(CalPoint p0, CalPoint p1) {
  LibConfig c;
  SetLibDefConfig(&c);
  for (int a = 0; a < 8; ++a) {
    // Channel 6 is the flow input, which is converted with the flow meter's table, so it could not
    // agree with the others.
    if (a == 6) continue;
    // Channel 7 has a range of 0..0 and no points by default. Giving it the same limits and points
    // as the rest lets it take part in the comparison.
    c.sTransducer[a].CountsMin = 140;
    c.sTransducer[a].CountsMax = 4000;
    c.sTransducer[a].CalPt[0] = p0;
    c.sTransducer[a].CalPt[1] = p1;
  }
  return c;
}

TEST_F(HwTest, ConversionNeverSeesAHalfReplacedConfiguration) {
  dev = std::make_shared<FakePldDevice>();
  auto rec = hwtest::RunTimeRecord({2016, 2016, 2016, 2016, 2016, 2016, 2016, 2016, 2672});
  dev->SetRecord(rec.data());
  ZANTHLIB_Options o;
  o.device = dev;
  // Without the library's own scan thread, passes run only where the test calls them, so no other
  // pass can change the readings while the scanner compares channels.
  o.startScanThread = false;
  ASSERT_EQ(ZANTHLIB_InitWith(o), 0);
  const LibConfig a = ConfigWith({822, 0, 0}, {3211, 0, 9064});
  const LibConfig b = ConfigWith({1000, 0, 1000}, {3000, 0, 5000});
  // One table and one pass are in place before the threads start, so the reader's first look
  // already finds a converted value.
  ZANTHLIB_SetConfig(&a);
  ZANTHLIB_ScanPass();
  // The first table gives 1194 * 9064 / 2389 = 4530, the second 1000 + 1016 * 4000 / 2000 = 3032.
  // Point 0 of the first with point 1 of the second would give 1194 * 5000 / 2178 = 2741.
  const uint16_t va = 4530, vb = 3032;  // 2016 under each table; mixes give 2741 or 4705

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread scanner([&] {
    while (!stop.load()) {
      ZANTHLIB_ScanPass();
      // One pass converts every channel from one snapshot: all channels agree.
      const uint16_t first = TRANSDUCER_Pressure(0, nullptr);
      if (first != va && first != vb) bad.fetch_add(1);
      for (uint16_t ch : {1, 2, 3, 4, 5, 7})
        if (TRANSDUCER_Pressure(ch, nullptr) != first) bad.fetch_add(1);
    }
  });
  std::thread swapper([&] {
    for (int i = 0; i < 300; ++i) ZANTHLIB_SetConfig(i % 2 ? &a : &b);
  });
  std::thread reader([&] {
    while (!stop.load()) {
      uint16_t st = 0;
      const uint16_t v = TRANSDUCER_Pressure(3, &st);
      if (v != va && v != vb) bad.fetch_add(1);
      TransducerCal t;
      TRANSDUCER_GetCfg(3, &t);
      // One field from each point is enough to recognise a whole record: 822 belongs with 9064 and
      // 1000 with 5000, and a mixed pair counts as bad.
      if (!((t.CalPt[0].RawValue == 822 && t.CalPt[1].CalValue == 9064) ||
            (t.CalPt[0].RawValue == 1000 && t.CalPt[1].CalValue == 5000)))
        bad.fetch_add(1);
      // The results are ignored; these calls are here to run against the swaps and passes.
      TRANSDUCER_ChangeRate(3, nullptr);
      FLOWMETER_Rate(nullptr);
    }
  });
  // The swapper has a fixed number of rounds and sets the length of the test. The other two loop
  // until stop, so it has to be joined first.
  swapper.join();
  stop = true;
  scanner.join();
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(HwTest, ConcurrentValveCommandsAreNeverLost) {
  InitSim();
  FeedSim({0, 0, 0, 0, 0, 0, 0, 0, 0});
  for (uint16_t v = 16; v < 22; ++v) VALVECTRL_SetPulseWidth(v, 0);
  std::atomic<bool> stop{false};
  std::thread scanner([&] {
    while (!stop.load()) ZANTHLIB_ScanPass();
  });
  std::thread pulser([&] {
    while (!stop.load()) VALVECTRL_PulseMulti(0x3F0000);  // valves 16..21 pulse and expire
  });
  std::vector<std::thread> workers;
  // Each worker commands one valve of its own, so its final state is known, but all of them update
  // the same open set. An update that overwrote a neighbour's would lose that valve's last open.
  for (uint16_t v = 0; v < 16; ++v) {
    workers.emplace_back([v] {
      for (int i = 0; i < 400; ++i) {
        if (i % 2)
          VALVECTRL_Close(v);
        else
          VALVECTRL_OpenMulti(1ull << v);
      }
      VALVECTRL_Open(v);  // each leaves its valve open
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  pulser.join();
  scanner.join();
  // The mask leaves out valves 16 to 21, whose pulses may be open or expired when the threads
  // stop.
  EXPECT_EQ(ZANTHLIB_SimOpenSet() & 0xFFFF, 0xFFFFu);
}

TEST_F(HwTest, DeviceValveCommandsSerialiseOnTheDeviceLock) {
  InitDevice();
  std::atomic<bool> stop{false};
  std::thread scanner([&] {
    while (!stop.load()) ZANTHLIB_ScanPass();
  });
  std::vector<std::thread> workers;
  for (uint16_t v = 0; v < 8; ++v)
    workers.emplace_back([v] {
      for (int i = 0; i < 200; ++i) {
        VALVECTRL_Open(v);
        VALVECTRL_ValveStateMulti();
        // Three LEDs are shared by eight workers, for example LED 0 by valves 0, 3 and 6, so LED
        // commands contend as well as valve commands.
        LEDCTRL_Set(v % 3, static_cast<uint16_t>(i % 4), LEDCTRL_KEEP_WIDTH);
      }
    });
  for (auto& w : workers) w.join();
  stop = true;
  scanner.join();
  // One bit for each of the eight valves: a write based on an outdated valve state would leave a
  // bit clear.
  EXPECT_EQ(dev->Valves(), 0xFFu);
}

TEST_F(HwTest, SimulatorRecordsArriveWhole) {
  InitSim();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread link([&] {
    for (uint16_t k = 0; k < 2000; ++k) {
      // Records alternate between nine counts of 1000 and nine of 2000, so two different counts in
      // one copy mean that it was put together from two records.
      const uint16_t raw = static_cast<uint16_t>(1000 + (k % 2) * 1000);
      auto rec = hwtest::RunTimeRecord(std::vector<uint16_t>(9, raw));
      ZANTHLIB_UpdateSimData(rec.data(), raw);
    }
    stop = true;
  });
  uint8_t rt[PLD_RUNTIME_SIZE];
  while (!stop.load()) {
    ZANTHLIB_ScanPass();
    ZANTHLIB_GetRunTime(rt);
    const uint16_t first = bytes::GetLE16(rt + RT_OFF_RAW);
    for (int a = 1; a < 9; ++a)
      if (bytes::GetLE16(rt + RT_OFF_RAW + 2 * a) != first) torn.fetch_add(1);
  }
  link.join();
  EXPECT_EQ(torn.load(), 0);
}

class Collect : public SvcClient {
 public:
  void Reply(std::string_view text) override { n += text.size(); }
  size_t n = 0;
};

// The link thread, the scan thread, valve commands and the service dump all at once.
TEST_F(HwTest, SimulatorLinkAgainstScanAndServiceThreads) {
  ZANTHLIB_Options o;
  o.lockTimeoutMs = 30;
  ASSERT_EQ(ZANTHLIB_InitWith(o), 0);  // scan thread running, no device
  ActivateDefaults();
  // Port 0 lets the system choose a free port, which is read back with UDPSIM_BoundPort once the
  // link is listening.
  UDPSIM_Configure({INADDR_LOOPBACK, 0});
  ThreadEntry view;
  view.pszName = view.pszThreadName = "UDPSIM";
  view.wReqCmd = THREAD_REQ_RUN;
  // The thread works on view through a pointer, so view has to outlive it; the join near the end
  // ensures that.
  std::thread link(UDPSIM_HandlerThread, &view);
  // Waits up to 400 * 5 ms, about two seconds, for the link to start listening, since its port is
  // needed below.
  for (int i = 0; i < 400 && UDPSIM_State() != UDPSIM_LISTENING; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(UDPSIM_State(), UDPSIM_LISTENING);

  timespec t{0, 50000000};
  int sock = UDP_StartListen(INADDR_LOOPBACK, 0, &t, nullptr);
  ASSERT_GE(sock, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(UDPSIM_BoundPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::atomic<bool> stop{false};
  std::thread service([&] {
    Collect c;
    while (!stop.load()) {
      UDPSIM_SvcCmd(c, "d");
      UDPSIM_SvcCmd(c, "s");
      UDPSIM_SvcCmd(c, "");
      VALVECTRL_OpenMulti(0x5);
      VALVECTRL_CloseMulti(0x1);
      TRANSDUCER_Pressure(0, nullptr);
    }
  });
  int answers = 0;
  for (int i = 0; i < 100; ++i) {
    uint8_t d[80] = {};
    std::memcpy(d, "UDPSimStat", 10);
    bytes::PutBE32(d + 12, 0x01020304);
    // The datagram carries this count big-endian, and it changes with each message from 800 to
    // 899.
    bytes::PutBE16(d + 20, static_cast<uint16_t>(800 + i));
    UDP_SendData(sock, d, sizeof d, &to, sizeof to);
    uint8_t buf[64];
    if (UDP_ReadData(sock, buf, sizeof buf, &t, nullptr, nullptr) == 40) ++answers;
  }
  stop = true;
  service.join();
  // The link ends on this request and not on the stop flag, which only the service thread watches.
  view.wReqCmd = THREAD_REQ_TERMINATE;
  link.join();
  UDP_CloseSocket(sock);
  UDPSIM_Reset();
  // UDP may drop datagrams and each read waits only 50 ms, so more than half of the hundred
  // answers is enough.
  EXPECT_GT(answers, 50);
}

}  // namespace

// The CCP thread end to end: started like the supervisor starts it, driven by the service
// tool binary and by raw datagrams.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "ccp_test_util.h"
#include "fake_hw.h"
#include "telemetry/ccp_link.h"
#include "telemetry/ccp_svc.h"

#ifndef CCP_TOOL_PATH
#error CCP_TOOL_PATH must name the service tool binary
#endif

namespace {

// An exit code of -1 means the tool could not be started or did not exit normally.
struct ToolResult {
  int exitCode = -1;
  std::string out;
};

// The command goes through the shell, so callers quote arguments themselves. Standard error is
// dropped, so out holds standard output alone.
ToolResult RunTool(const std::string& args) {
  ToolResult r;
  std::string cmd = std::string(CCP_TOOL_PATH) + " " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  // pclose returns a wait status, which holds an exit code only after a normal exit; death by a
  // signal gives -1.
  r.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Runs the handler thread around each test. The thread gets entry by pointer, and through it ident
// and ifName, so TearDown joins it before these members are destroyed.
class TelemetryCcpThread : public ::testing::Test {
 protected:
  void SetUp() override {
    std::strcpy(ident.szHWPartNum, "HW1");
    std::strcpy(ident.szSWPartNum, "SW2");
    std::strcpy(ident.szSerialNum, "SN3");
    ccp::Settings s;
    // Port 0 leaves the choice to the kernel; BoundPort later tells the real number.
    s.wPort = 0;
    ccp::CCP_SetSettings(s);
    entry.pszThreadName = "CCP";
    entry.wThreadIdx = 1;
    entry.pSysIdent = &ident;
    entry.qwParams[4] = reinterpret_cast<uintptr_t>(ifName);
    thread = std::thread(CCP_HandlerThread, &entry);
    ASSERT_TRUE(ZANTHCtrl_CCP_Init(&entry));
    // Waits up to 200 times 5 ms, about a second, for the socket to listen, because the port is
    // known only once it is bound.
    for (int i = 0; i < 200 && CCP_Udp().State() != ccp::UdpTransport::kListening; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    port = CCP_Udp().BoundPort();
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    entry.wReqCmd.store(THREAD_REQ_TERMINATE);
    thread.join();
    EXPECT_EQ(entry.wState.load(), THREAD_TERMINATED);
    // The settings are shared by the whole process, so the defaults are put back for later tests.
    ccp::CCP_SetSettings({});
  }
  std::string P() const { return "-p " + std::to_string(port) + " -t 2000 "; }

  // The address queries in these tests expect six zero bytes with this interface name.
  const char ifName[16] = "nonexistent0";
  SysIdent ident{};
  ThreadEntry entry;
  std::thread thread;
  uint16_t port = 0;
  // Installed before SetUp starts the thread and removed after TearDown has joined it.
  telemetrytest::ScopedHw fake;
};

TEST_F(TelemetryCcpThread, ToolTalksToTheRunningThread) {
  ToolResult r = RunTool(P() + "\"0\"");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "HW1:SW2\n");

  // The 23 bytes are 2 of sync, a 16-byte header, the 3 characters of the command and 2 of CRC.
  r = RunTool(P() + "-x \"0,A\"");
  EXPECT_EQ(r.exitCode, 0);
  // The frame the tool put on the wire is the golden one.
  EXPECT_NE(r.out.find("sent 23 bytes:\n  A6 A9 00 00 00 7F 7F 7F 02 00 00 00 00 01 03 00\n  00 00 30 2C 41 16 DF\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("HW1:SW2, SN SN3, Add:0,0,0,0,0,0\n"), std::string::npos) << r.out;

  r = RunTool(P() + "-b -H 127.0.0.1");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "00:00:00:00:00:00 HW1:SW2, SN SN3, Add:0,0,0,0,0,0\n");

  // The valves are still locked here, so the open command gets the notice and must not reach the
  // hardware.
  r = RunTool(P() + "\"3,O,5\"");
  EXPECT_EQ(r.out, "ZANTH Valve control locked for safety.\r\nTo unlock, enter '3,U,<unlock word>'.\n");
  EXPECT_TRUE(fake.hw.calls.empty());

  // A broadcast command other than the address query runs without an answer.
  r = RunTool("-p " + std::to_string(port) + " -t 300 -d ff:ff:ff:ff:ff:ff -H 127.0.0.1 \"3,V,0\"");
  // Exit code 2 is the tool's time-out; the query below proves that the unanswered command still
  // took effect.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(RunTool(P() + "\"3,V\"").out, "Verbose valve info disabled (valve numbers only)\n");
}

TEST_F(TelemetryCcpThread, ThreadStaysAliveAndSurvivesGarbage) {
  ccptest::Peer peer;
  uint16_t before = entry.wWdf.load();
  // Sends runs of A6 from 0 to 19 * 7 = 133 bytes; the proper query after them must still be
  // answered.
  for (int i = 0; i < 20; ++i) peer.SendTo(port, ccptest::Bytes(static_cast<size_t>(i * 7), 0xA6));
  peer.SendTo(port, ccptest::Frame(ccp::kUnivAddr, "0,S"));
  auto got = peer.Receive(2000);
  ASSERT_TRUE(got);
  EXPECT_EQ(ccptest::Parse(*got)->text, "SN3");
  EXPECT_NE(entry.wWdf.load(), before);
}

TEST(TelemetryCcpTool, ExitCodesForTimeoutBadFrameAndUsage) {
  // A bound socket that nobody reads swallows the request, so the tool runs into its time-out
  // instead of a refused port.
  ccptest::Peer silentUnit;
  EXPECT_EQ(RunTool("-p " + std::to_string(ntohs(silentUnit.addr().sin_port)) + " -t 200 \"0\"").exitCode, 2);

  ccptest::Peer badUnit;
  std::thread unit([&] {
    sockaddr_in tool{};
    auto req = badUnit.Receive(3000, &tool);
    // Giving up after 3 seconds keeps the join below from hanging if the tool sends nothing.
    if (!req) return;
    ccptest::Bytes reply = ccptest::Frame(ccptest::kTool, "garbled", {1, 2, 3, 4, 5, 6}, ccp::kTypeReply);
    // Flips one bit in the low CRC byte, the last on the wire, so the frame keeps its shape but
    // fails the check.
    reply[reply.size() - 1] ^= 0x01;
    badUnit.SendToAddr(tool, reply);
  });
  EXPECT_EQ(RunTool("-p " + std::to_string(ntohs(badUnit.addr().sin_port)) + " -t 500 \"0\"").exitCode, 3);
  unit.join();

  // No command, port 0, a malformed address, a time-out that is no number, and two commands are
  // all usage errors.
  for (const char* bad : {"", "-p 0 0", "-d zz 0", "-t x 0", "0 1"}) EXPECT_EQ(RunTool(bad).exitCode, 1) << bad;
}

}  // namespace

/*
 * Feeds command texts to the telemetry service and compares the replies, with fake hardware and a
 * fake clock underneath. Some tests call ZANTHCtrl_CCPSvc_ProcCmd directly through Cmd and a
 * capturing client. Others build a frame, queue it with RxQueue, let Update handle it and read the
 * answer from a recording transport, which brings in sender address and broadcast handling. The
 * service keeps its state outside the fixture, so SetUp resets identity, interlock and settings
 * before a test sends anything. Hardware effects are checked through the call list of the fake,
 * where an empty list means a refused command moved nothing.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <tuple>
#include <vector>
#include <string>

#include "capture_client.h"
#include "ccp_test_util.h"
#include "common/clock.h"
#include "fake_hw.h"
#include "telemetry/ccp_link.h"
#include "telemetry/ccp_svc.h"

namespace {

using ccptest::Bytes;
using telemetrytest::CaptureClient;

// Value initialization clears the status flags, which is why the first status report lists all
// four faults. The part number is 18 characters long and comes back as its first 14,
// "HW-12345678901".
SysIdent MakeIdent() {
  SysIdent id{};
  std::strcpy(id.szSerialNum, "SN000123");
  std::strcpy(id.szHWPartNum, "HW-123456789012345");  // longer than 14: cut
  std::strcpy(id.szSWPartNum, "62840-07");
  return id;
}

// The service is given a pointer to ident, not a copy made here, so tests can edit ident and see
// the next reply change. TearDown withdraws that pointer before the member is destroyed.
class TelemetrySvc : public ::testing::Test {
 protected:
  void SetUp() override {
    ident = MakeIdent();
    ccpsvc::SetIdentity(&ident);
    ccpsvc::ResetState();
    ccpsvc::SetSettings({});
    // The entry is a local of SetUp, but the identity it points to is a fixture member and lasts
    // for the whole test.
    ThreadEntry e;
    e.wState.store(THREAD_RUNNING);
    e.pSysIdent = &ident;
    ASSERT_TRUE(ZANTHCtrl_CCP_Init(&e));
  }
  void TearDown() override { ccpsvc::SetIdentity(nullptr); }
  std::string Cmd(const char* text) {
    CaptureClient c;
    ZANTHCtrl_CCPSvc_ProcCmd(c, text);
    // One command must give exactly one reply. EXPECT is used because the ASSERT macros cannot be
    // used in a function that returns a value.
    EXPECT_EQ(c.replies.size(), 1u) << text;
    return c.Last();
  }
  SysIdent ident;
  telemetrytest::ScopedHw fake;
  zclock::ScopedFakeClock clock;
};

TEST_F(TelemetrySvc, DispatcherAndIdentification) {
  // The command number must match exactly. 256 cut to eight bits would be 0, and "0,R" is the
  // reset command, so "256,R" and "00,R" must both be turned away. An unknown option gets a
  // different text depending on the command: compare "0,X" with "1,X".
  struct Case {
    const char* cmd;
    const char* reply;
  } cases[] = {
      {"", "Command Not Implemented"},
      {"12", "Command Not Implemented"},
      {"abc", "Command Not Implemented"},
      {"256,R", "Command Not Implemented"},
      {"00,R", "Command Not Implemented"},
      {"0", "HW-12345678901:62840-07"},
      {"0,s", "SN000123"},
      {"0,X", "Command Not Implemented"},
      {"1,X", "Invalid Command"},
      {"1,S", "ZANTH Status FAULT: CELL WiFi GPS CFG"},
      {"1,O,B", "Bootloader: information not available.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Cmd(c.cmd), c.reply) << c.cmd;
  // Flags 1 and 3 take GPS and CFG off the fault list, and flags 2 and 4 then take off CELL and
  // WiFi. The OK text needs all four set.
  ident.bStatusFlags[1] = ident.bStatusFlags[3] = 1;
  EXPECT_EQ(Cmd("1,S"), "ZANTH Status FAULT: CELL WiFi");
  ident.bStatusFlags[2] = ident.bStatusFlags[4] = 1;
  EXPECT_EQ(Cmd("1,S"), "ZANTH Status OK.");
  std::strcpy(ident.szKernelInfo, "Linux 6.1.55 aarch64");
  EXPECT_EQ(Cmd("1,o"), "Bootloader: information not available.\r\nKernel: 'Linux 6.1.55 aarch64'\r\n");
  // The wall time is given as seconds and nanoseconds: 0x6955B900 is midnight UTC on 1 January
  // 2026, and 42,000,000 ns appears as .042.
  clock->SetWall(0x6955B900, 42'000'000);
  EXPECT_EQ(Cmd("1"), "UTC 6955B900, Time 01/01/2026 00:00:00.042");
}

TEST_F(TelemetrySvc, RegisteredModuleCommandIsDispatchedWithItsArguments) {
  // Static, so that the handler can write to it without a capture; a lambda with captures would
  // not convert to a plain function pointer.
  static std::string seen;
  CCPSVC_Register(7, [](SvcClient& c, const char* args) {
    seen = args;
    CCP_SendReply(c, "dump ok");
  });
  EXPECT_EQ(Cmd("7,S,1"), "dump ok");
  EXPECT_EQ(seen, "S,1");
  // A bare number hands the handler an empty string rather than null, so it may assign args to a
  // std::string unchecked.
  EXPECT_EQ(Cmd("7"), "dump ok");
  EXPECT_EQ(seen, "");
  // Registering null removes the handler, and the number answers like an unknown one again.
  CCPSVC_Register(7, nullptr);
  EXPECT_EQ(Cmd("7"), "Command Not Implemented");
}

const char* kLocked = "ZANTH Valve control locked for safety.\r\nTo unlock, enter '3,U,<unlock word>'.";

TEST_F(TelemetrySvc, EveryLockedFormIsRefusedAndMovesNothing) {
  // The lock is tested before the arguments: "3,O" without a valve gets the locked text, not the
  // usage text. "3,U,permit2" shows that the unlock word must match as a whole, not just at its
  // start.
  for (const char* cmd : {"3,O,5", "3,OB,0x30", "3,O", "3,C,5", "3,CB,3", "3,C", "3,P,5,100", "3,PB,3,100",
                          "3,P", "3,o,5", "3,U,wrong", "3,U", "3,U,permit2"}) {
    EXPECT_EQ(Cmd(cmd), kLocked) << cmd;
  }
  EXPECT_TRUE(fake.hw.calls.empty());
  EXPECT_FALSE(ccpsvc::ValvesUnlocked());
}

TEST_F(TelemetrySvc, UnlockOpensThenWrongWordKeepsUnlockedThenIdleRelocks) {
  // The word is accepted in capitals here and in small letters in other tests, so its case does
  // not matter.
  std::string caution = Cmd("3,U,PERMIT");
  EXPECT_EQ(caution.rfind("********** C A U T I O N  *************\r\nZANTH Valves unlocked for QMBCOM control.\r\n", 0), 0u);
  EXPECT_EQ(Cmd("3,O,5"), "ZANTH Opening valve:  5( B2).  Status = 1(Good)");
  EXPECT_EQ(fake.hw.calls, std::vector<std::string>{"Open 5"});
  // While the valves are unlocked, a wrong word neither locks them nor gives an error; the reply
  // is the same caution text.
  EXPECT_EQ(Cmd("3,U,nope"), caution);

  // The idle limit is 300,000 ms and its end is inclusive: after 299,999 ms a close still works,
  // after a full 300,000 ms the next open is refused.
  clock->AdvanceMs(5 * 60 * 1000 - 1);
  EXPECT_EQ(Cmd("3,C,5"), "ZANTH Closing valve:  5( B2).  Status = 0(Good)");
  clock->AdvanceMs(5 * 60 * 1000);
  EXPECT_EQ(Cmd("3,O,5"), kLocked);
  // Two calls are the first open and the close; the refused open added none.
  EXPECT_EQ(fake.hw.calls.size(), 2u);
  EXPECT_FALSE(ccpsvc::ValvesUnlocked());
}

TEST_F(TelemetrySvc, ConfiguredUnlockWord) {
  ccpsvc::Settings s;
  s.strUnlockWord = "OpenSesame";
  // A configured word replaces the default instead of adding to it, so the default is refused
  // below. The comparison still ignores case. SetUp puts empty settings back for the next test.
  ccpsvc::SetSettings(s);
  // The locked reply never shows the word.
  EXPECT_EQ(Cmd("3,U,permit"), kLocked);
  EXPECT_NE(Cmd("3,U,opensesame").find("C A U T I O N"), std::string::npos);
}

// Commands through the link as peers on the network send them: the interlock belongs to the
// peer that opened it, and settings that move the controller's connections or files sit
// behind it too.
class PeerTransport final : public ccp::Transport {
 public:
  // Copies the bytes, because the buffer belongs to the caller and may be gone when the test looks
  // at it. Returning true reports a successful send.
  bool Send(const uint8_t* bytes, size_t len, const sockaddr_in& to) override {
    sent.push_back({Bytes(bytes, bytes + len), to});
    return true;
  }
  struct Sent {
    Bytes wire;
    sockaddr_in to;
  };
  std::vector<Sent> sent;
};

// Sends commands through a link of its own, so that the service sees who is asking.
class TelemetrySvcPeers : public TelemetrySvc {
 protected:
  void SetUp() override {
    // The base resets the service first, so its reset cannot disturb the handlers registered
    // below.
    TelemetrySvc::SetUp();
    link.RegisterCommandHandler(ZANTHCtrl_CCPSvc_ProcCmd);
    for (uint16_t n : {4, 5, 7}) CCPSVC_Register(n, [](SvcClient& c, const char*) { CCP_SendReply(c, "done"); });
  }
  // The reply text, or "" when none was sent.
  std::string Ask(const char* ip, uint16_t port, const std::string& text, const ccp::Address& src = ccptest::kTool,
                  const ccp::Address& dst = ccp::kUnivAddr, bool ipBroadcast = false) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &peer.sin_addr);
    Bytes f = ccptest::Frame(dst, text, src);
    // Old replies are dropped so that whatever is found below answers this question.
    udp.sent.clear();
    // RxQueue just stores the frame; Update runs the command on this thread, so a reply is already
    // in udp.sent when it returns.
    link.RxQueue(f.data(), f.size(), &udp, peer, ipBroadcast);
    link.Update();
    if (udp.sent.empty()) return "";
    auto r = ccptest::Parse(udp.sent.back().wire);
    // An unreadable reply gives "<bad>", which keeps it apart from the empty string for no reply.
    return r ? r->text : "<bad>";
  }
  ccp::Link link;
  PeerTransport udp;
};

TEST_F(TelemetrySvcPeers, TheInterlockBelongsToThePeerThatOpenedItAndGuardsConnectionSettings) {
  const ccp::Address other{0x02, 0, 0, 0, 0, 0x02};
  // Modules 4, 5 and 7 are guarded by what the command does, not by number: "5,C" lists and
  // passes, while "5,C,H,..." sets a value and is refused.
  struct Case {
    const char* what;
    const char* ip;
    ccp::Address src;
    const char* cmd;
    bool carriedOut;
  } cases[] = {
      {"settings before any unlock", "10.0.0.5", ccptest::kTool, "5,C,H,evil.example", false},
      {"real-time broker before any unlock", "10.0.0.5", ccptest::kTool, "4,C,P,1999", false},
      {"dump path before any unlock", "10.0.0.5", ccptest::kTool, "7,P,/tmp", false},
      {"listing needs no unlock", "10.0.0.5", ccptest::kTool, "5,C", true},
      {"debug level needs no unlock", "10.0.0.5", ccptest::kTool, "5,D,1", true},
      {"dump report needs no unlock", "10.0.0.5", ccptest::kTool, "7", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ask(c.ip, 40000, c.cmd, c.src), c.carriedOut ? "done" : kLocked);
  }
  // An unlock sent to a broadcast address (of the frame or of the network) opens nothing.
  EXPECT_EQ(Ask("10.0.0.5", 40000, "3,U,permit", ccptest::kTool, ccp::kBCastAddr), "");
  // The two kinds of broadcast differ in the answer: a broadcast frame address gets silence, a
  // network broadcast gets the locked text. Neither unlocks.
  EXPECT_EQ(Ask("10.0.0.5", 40000, "3,U,permit", ccptest::kTool, ccp::kUnivAddr, true), kLocked);
  EXPECT_FALSE(ccpsvc::ValvesUnlocked());
  EXPECT_EQ(Ask("10.0.0.5", 40000, "3,O,5"), kLocked);

  // Peer 10.0.0.5 opens it; a new socket of the same tool (another port) holds it too.
  EXPECT_NE(Ask("10.0.0.5", 40000, "3,U,permit").find("C A U T I O N"), std::string::npos);
  // The holder is known by its IP address and the source address in the frame. The port is left
  // out, so 40001 may use what 40000 unlocked.
  EXPECT_EQ(Ask("10.0.0.5", 40001, "3,O,5"), "ZANTH Opening valve:  5( B2).  Status = 1(Good)");
  EXPECT_EQ(Ask("10.0.0.5", 40002, "5,C,H,broker2"), "done");
  EXPECT_EQ(Ask("10.0.0.5", 40002, "7,P,sub"), "done");
  // Another address, another source address on the same host, or a broadcast: still locked.
  for (const auto& [ip, src, dst, bcast] :
       {std::tuple{"10.0.0.6", ccptest::kTool, ccp::kUnivAddr, false},
        std::tuple{"10.0.0.5", other, ccp::kUnivAddr, false},
        std::tuple{"10.0.0.5", ccptest::kTool, ccp::kUnivAddr, true}}) {
    SCOPED_TRACE(ip);
    // The holder's "Open 5" is still recorded and would make the empty check below fail.
    fake.hw.calls.clear();
    std::string r = Ask(ip, 40003, "3,C,5", src, dst, bcast);
    // Refusal and silence are both accepted here, as long as the valve does not move.
    EXPECT_TRUE(r == kLocked || r.empty()) << r;
    EXPECT_TRUE(fake.hw.calls.empty());
    EXPECT_NE(Ask(ip, 40003, "5,C,T,/x/", src, dst, bcast), "done");
  }
}


TEST_F(TelemetrySvc, NumbersMustParseWhole) {
  // Without the unlock, the locked text would hide the usage texts tested here.
  Cmd("3,U,permit");
  const char* usageO = "Specify valve# via 'O,<valvenum>' or valve bits via 'OB,<valvebits>'";
  const char* usageP =
      "Specify valve# and pulse time via 'P,<valvenum>, <usec>' or valve bits via 'PB,<valvebits>,<usec>'";
  // The parser is stricter than strtoul, which would skip the space in " 5" and accept "-1". Hex
  // is allowed, as "0x5" shows below, but "0x" without digits is not. "08" fails too, which fits
  // the C rule that a leading 0 means octal.
  for (const char* cmd : {"3,O,08", "3,O,x", "3,O,5x", "3,O,-1", "3,O,0x", "3,O, 5", "3,O,5,6", "3,OB,0x3g"})
    EXPECT_EQ(Cmd(cmd), usageO) << cmd;
  // A pulse needs a time above zero and a set needs at least one bit, so "3,PB,0,100" is refused.
  for (const char* cmd : {"3,P,5", "3,P,5,0", "3,P,5,1e3", "3,PB,0,100", "3,P,,100"}) EXPECT_EQ(Cmd(cmd), usageP) << cmd;
  EXPECT_TRUE(fake.hw.calls.empty());
  Cmd("3,O,0x5");
  // Valve number 0 is valid, unlike an empty bit mask.
  Cmd("3,O,0");
  EXPECT_EQ(fake.hw.calls, (std::vector<std::string>{"Open 5", "Open 0"}));
}

TEST_F(TelemetrySvc, ValveSetsPulsesAndFailures) {
  Cmd("3,U,permit");
  // 0x30 has bits 4 and 5 set, so valves 4 and 5 are opened and named.
  EXPECT_EQ(Cmd("3,OB,0x30"), "ZANTH Opening valves:  4( E5).  5( B2). .  Status = 0(Good)");
  EXPECT_EQ(Cmd("3,O,30"), "ZANTH Opening valve: 30(INV).  Status = 61443(Invalid parameter)");

  // 0xF003 is the 61443 printed in the replies.
  fake.hw.pulseWidthStatus = 0xF003;
  fake.hw.calls.clear();
  EXPECT_EQ(Cmd("3,P,12,1000000"), "ZANTH Pulsing valve for 1000000usec: 12(  F).  Status = 61443(Invalid parameter)");
  EXPECT_EQ(Cmd("3,PB,0x1800,1000000"),
            "ZANTH Pulsing valves for 1000000usec: 11( E8). 12(  F). .  Status = 61443(Invalid parameter)");
  // 0x1800 is bits 11 and 12. Setting the width for valve 11 failed, so valve 12 was not tried and
  // no pulse was started.
  EXPECT_EQ(fake.hw.calls, (std::vector<std::string>{"Width 12 1000000", "Width 11 1000000"}));
  fake.hw.pulseWidthStatus = 0;
  fake.hw.calls.clear();
  Cmd("3,PB,0x1800,500");
  // Widths are set for both valves before a single PulseMulti fires them together; 6144 is 0x1800
  // in decimal.
  EXPECT_EQ(fake.hw.calls, (std::vector<std::string>{"Width 11 500", "Width 12 500", "PulseMulti 6144"}));

  fake.hw.useStateMultiResult = true;
  // A failed read returns a status where the mask of open valves is expected. Taken as a mask,
  // 0xF002 would show valves 1 and 12 to 15 as open, so the report must not contain "Open" at all.
  for (uint64_t failure : {0xFFFFF000ull, 0xF002ull}) {
    fake.hw.stateMultiResult = failure;
    std::string r = Cmd("3");
    EXPECT_EQ(r.find("Open"), std::string::npos) << r;
    EXPECT_NE(r.find("Valve state read failed"), std::string::npos) << r;
  }
}

// The interlock stays closed throughout: reports, the list and the verbose switch work without it.
TEST_F(TelemetrySvc, ValveReportsAndVerbose) {
  fake.hw.openSet = 0x100001;  // BCC and DC
  std::string r = Cmd("3");
  EXPECT_EQ(r.rfind("ZANTH Valve States:\r\n 0(BCC)=Open.\t 1(BCE)=Close.\t", 0), 0u) << r;
  // A line break after valve 7 shows that a row holds eight valves.
  EXPECT_NE(r.find(" 7( 4P)=Close.\t\r\n 8( P1)"), std::string::npos);
  EXPECT_NE(r.find("20( DC)=Open.\t21(sp2)=Close.\t"), std::string::npos);
  EXPECT_EQ(Cmd("3,V,0"), "Verbose valve info disabled (valve numbers only)");
  EXPECT_NE(Cmd("3").find("   0=Open.\t   1=Close."), std::string::npos);
  // Without a value the command reports the setting and leaves it as it was.
  EXPECT_EQ(Cmd("3,V"), "Verbose valve info disabled (valve numbers only)");
  EXPECT_EQ(Cmd("3,v,yes"), "Verbose valve info enabled (valve numbers and names)");
  std::string l = Cmd("3,L");
  EXPECT_NE(l.find("   Num    Bit Mask  Name\r\n     0  0x00000001  BCC\r\n"), std::string::npos);
  EXPECT_NE(l.find("    21  0x00200000  sp2\r\n"), std::string::npos);
}

TEST_F(TelemetrySvc, FlowMeterResetNeedsTheExactPhrase) {
  const char* refused =
      "FLOWMETER Reset to default calibration - not performed (enter '2,F,D,OkayGoNow', case-sensitive)";
  // Only the F may change case: a small d, a phrase in small letters or an extra argument all
  // refuse the reset.
  for (const char* cmd : {"2,F", "2,F,D,okaygonow", "2,F,d,OkayGoNow", "2,F,D,OkayGoNow,x"}) EXPECT_EQ(Cmd(cmd), refused) << cmd;
  EXPECT_TRUE(fake.hw.calls.empty());
  EXPECT_EQ(Cmd("2,f,D,OkayGoNow"), "FLOWMETER Reset to default calibration complete.");
  fake.hw.flowResetStatus = 0xF008;
  EXPECT_EQ(Cmd("2,F,D,OkayGoNow"), "FLOWMETER Reset to default calibration failed.  Status = 61448(Flow Calibration fail)");
}

TEST_F(TelemetrySvc, AnalogCalibrationAndRegisterReports) {
  // Just the conversion of channel 2 fails: its raw count and millivolts are still printed, and
  // the status text takes the place of the value.
  fake.hw.pressureStatus[2] = 0xF001;
  std::string r = Cmd("2");
  EXPECT_EQ(r.rfind("ADC vals:\r\n 0 (BC): Raw=1000 (1234mv), val=90.87psi(rate -1.50pps)\r\n"
                    " 1 (BP): Raw=1001 (1235mv), val=80.00psi(rate 0.25pps)\r\n"
                    " 2 (AUX): Raw=1002 (1236mv), val=Thrd\r\n",
                    0),
            0u)
      << r;
  EXPECT_NE(r.find(" 6 (Flow): Raw=1006 (1240mv), val=123cim\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find(" FlowMtr: Raw=2000 (2442mv), flow=123cim\r\n Battery: Raw=3000, V=12.345(AC)\r\n"), std::string::npos);

  fake.hw.cal.CountsMin = 10;
  fake.hw.cal.CountsMax = 4000;
  fake.hw.cal.CalState = 3;
  fake.hw.cal.NumCalPoints = 200;  // damaged count: only the record's points are shown
  fake.hw.cal.Points[0] = {100, 122, 0};
  fake.hw.cal.Points[1] = {3900, 4762, 20000};
  // The count is printed as stored, 200, but the listing stops after points 0 and 1 and goes on
  // with XDC1.
  std::string c = Cmd("2,C");
  EXPECT_NE(c.find("XDC0: M/M=(10/4000). State 3, pts[200]: 0=(100/122/0) 1=(3900/4762/20000) \r\nXDC1"),
            std::string::npos)
      << c;
  EXPECT_EQ(Cmd("2,C,1"), "Calibration operation - TBD");

  fake.hw.ctrlReg = 0x03;
  fake.hw.statusReg = 0x01;
  fake.hw.fpSwitch = 1;
  EXPECT_EQ(Cmd("2,M"),
            "Misc data:\r\n -- Control Reg (0x03) - Rst Clp\r\n -- Status Reg (0x01) - M7  DC  AC \r\n"
            " -- FPSwitch = 1 (Released)\r\n");
  // 0xF000 is a failure status here, not register bits, so the report says so instead of decoding
  // it.
  fake.hw.statusReg = 0xF000;
  EXPECT_NE(Cmd("2,M").find(" -- Status Reg fail (Drvr)\r\n"), std::string::npos);
}

TEST_F(TelemetrySvc, Leds) {
  // The device order is red, blue, green, while the report prints red, green, blue. Index 1
  // therefore shows up as BLUE and index 2 as GREEN.
  fake.hw.ledMode[1] = 200;  // out-of-table byte from the device
  fake.hw.ledMode[2] = 4;
  fake.hw.ledWidth[2] = 750;
  EXPECT_EQ(Cmd("10"), "LEDs [Auto]: RED=Off, GREEN=Pulse (750 uSec), BLUE=INV");
  // A malformed setting gets the plain report as its answer and sends nothing to the hardware.
  EXPECT_EQ(Cmd("10,R,X"), "LEDs [Auto]: RED=Off, GREEN=Pulse (750 uSec), BLUE=INV");
  EXPECT_EQ(Cmd("10,R,P,12x"), "LEDs [Auto]: RED=Off, GREEN=Pulse (750 uSec), BLUE=INV");
  EXPECT_TRUE(fake.hw.calls.empty());
  EXPECT_EQ(Cmd("10,M"), "LEDs [Manual]: RED=Off, GREEN=Pulse (750 uSec), BLUE=INV");
  EXPECT_EQ(Cmd("10,R,P,500"), "Setting LED RED=Pulse (500 uSec)");
  EXPECT_EQ(Cmd("10,B,n"), "Setting LED BLUE= ON");
  EXPECT_EQ(Cmd("10,G,1"), "Setting LED GREEN=MP1");
  // The numbers are LED index, mode and width. 4294967295 is the largest 32-bit value, passed when
  // the mode has no width.
  EXPECT_EQ(fake.hw.calls, (std::vector<std::string>{"Led 0 4 500", "Led 1 3 4294967295", "Led 2 6 4294967295"}));
}

// ---- through the real link ----

class FakeSys : public ccpsvc::SystemControl {
 public:
  // Counts the request instead of restarting the machine that runs the tests.
  void Reboot() override { ++reboots; }
  int reboots = 0;
};

class RecordingTransport : public ccp::Transport {
 public:
  bool Send(const uint8_t* b, size_t n, const sockaddr_in&) override {
    sent.emplace_back(b, b + n);
    return true;
  }
  std::vector<ccptest::Bytes> sent;
};

TEST_F(TelemetrySvc, AddressQueryAnswersBroadcastAndResetFollowsTheReply) {
  // This is the shared link, not one owned by the test, so it is cleared and given a known address
  // first.
  ccp::Link& link = CCP_Link();
  link.Clear();
  link.SetAdd({0x00, 0x04, 0xA6, 0x10, 0x20, 0x30});
  RecordingTransport tx;
  sockaddr_in peer{};
  auto offer = [&](std::string_view text) {
    auto f = ccptest::Frame(ccp::kBCastAddr, text);
    link.RxQueue(f.data(), f.size(), &tx, peer);
    link.Update();
  };
  // Plain identification stays silent on broadcast, while the address query answers. The address
  // is printed in decimal: 0xA6 becomes 166.
  offer("0");
  EXPECT_TRUE(tx.sent.empty());
  offer("0,A");
  ASSERT_EQ(tx.sent.size(), 1u);
  EXPECT_EQ(ccptest::Parse(tx.sent[0])->text, "HW-12345678901:62840-07, SN SN000123, Add:0,4,166,16,32,48");

  FakeSys sys;
  ccpsvc::SetSystemControl(&sys);
  auto f = ccptest::Frame(ccp::kUnivAddr, "0,R");
  link.RxQueue(f.data(), f.size(), &tx, peer);
  link.Update();
  // sys is a local, so its pointer is withdrawn before the ASSERT below, which could leave the
  // test early.
  ccpsvc::SetSystemControl(nullptr);
  ASSERT_EQ(tx.sent.size(), 2u);
  EXPECT_EQ(ccptest::Parse(tx.sent[1])->text, "Resetting...");
  EXPECT_EQ(sys.reboots, 1);
}

}  // namespace

/*
 * Tests a ccp::Link twice over: first with frames handed straight to RxQueue and replies caught in
 * memory, then through a UdpTransport with real datagrams on loopback. RxQueue only stores a frame
 * with its transport and peer; link.Update() later runs the command handler and sends the reply.
 * With real sockets, udp.Update(link) has to come before link.Update(), because it is what feeds
 * the link. The handler notes the commands it ran in gSeen, which both groups share and therefore
 * clear during setup.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ccp_test_util.h"
#include "common/clock.h"
#include "telemetry/ccp_link.h"

namespace {

using ccptest::Bytes;
using ccptest::kTool;

// The two addresses differ only in their last byte, so a comparison that stopped early would take
// a frame for kOther as the unit's own.
constexpr ccp::Address kOwn{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr ccp::Address kOther{0x00, 0x11, 0x22, 0x33, 0x44, 0x66};

std::vector<std::string> gSeen;

// The command text selects the behaviour: "silent" gives no reply, "long" gives 2000 characters,
// and other texts are echoed. As a free function without a context argument, it can report only
// through gSeen.
void EchoHandler(SvcClient& client, const char* text) {
  gSeen.emplace_back(text);
  std::string t = text;
  if (t == "silent") return;
  if (t == "long") {
    std::string big(2000, 'x');
    CCP_SendReply(client, big);
    return;
  }
  CCP_SendReply(client, "echo:" + t);
  // Tests that expect exactly one sent frame per command would count two if this reply got
  // through.
  CCP_SendReply(client, "second reply is ignored");
}

class FakeTransport : public ccp::Transport {
 public:
  bool Send(const uint8_t* b, size_t n, const sockaddr_in& to) override {
    // Counted before the failure check, so calls includes refused attempts while sent holds
    // successes only.
    ++calls;
    if (fail) return false;
    // The bytes are copied, so a test can inspect them after the link has reused its buffer.
    sent.push_back({Bytes(b, b + n), to});
    return true;
  }
  struct Sent {
    Bytes bytes;
    sockaddr_in to;
  };
  std::vector<Sent> sent;
  int calls = 0;
  bool fail = false;
};

sockaddr_in PeerAt(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

class TelemetryLink : public ::testing::Test {
 protected:
  void SetUp() override {
    gSeen.clear();
    link.SetAdd(kOwn);
    link.RegisterCommandHandler(EchoHandler);
  }
  // A result of 1 means the data was recognised as a frame, not that it will be run: a frame that
  // finds no slot also returns 1.
  void Offer(const Bytes& b, uint16_t port = 4000) { EXPECT_EQ(link.RxQueue(b.data(), b.size(), &tx, PeerAt(port)), 1); }
  ccp::Link link;
  FakeTransport tx;
};

// Execution and answer are separate flags because a broadcast command is run but gets no reply.
struct AddrCase {
  const char* name;
  ccp::Address dst;
  bool executed;
  bool answered;
};

class TelemetryLinkAddressing : public TelemetryLink, public ::testing::WithParamInterface<AddrCase> {};

TEST_P(TelemetryLinkAddressing, ExecutesAndAnswersByDestination) {
  const auto& c = GetParam();
  Offer(ccptest::Frame(c.dst, "ping"));
  link.Update();
  EXPECT_EQ(gSeen.size(), c.executed ? 1u : 0u);
  ASSERT_EQ(tx.sent.size(), c.answered ? 1u : 0u);
  if (c.answered) {
    auto r = ccptest::Parse(tx.sent[0].bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "echo:ping");
    EXPECT_EQ(r->header.dst, kTool);
    // The source is the unit's own address even when the command was sent to kUnivAddr.
    EXPECT_EQ(r->header.src, kOwn);
    EXPECT_EQ(r->header.wType, ccp::kTypeReply);
  }
  // Slots must be released for ignored frames too, or traffic for other units would gradually fill
  // the queue.
  for (uint16_t i = 0; i < ccp::kSlots; ++i) EXPECT_EQ(link.RxState(i), ccp::RX_FREE);
}

INSTANTIATE_TEST_SUITE_P(Table, TelemetryLinkAddressing,
                         ::testing::Values(AddrCase{"own", kOwn, true, true},
                                           AddrCase{"universal", ccp::kUnivAddr, true, true},
                                           AddrCase{"broadcast", ccp::kBCastAddr, true, false},
                                           AddrCase{"otherUnitNoRelayTarget", kOther, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TelemetryLink, RelayGoesOutUnchangedButNeverBackToItsSender) {
  // Comparing the whole frame, 0xA6 byte included, shows that the relay forwards the received
  // bytes as they are.
  Bytes frame = ccptest::Frame(kOther, "3,L\xA6");
  link.SetRelayTarget(PeerAt(4100));
  Offer(frame, 4000);
  link.Update();
  ASSERT_EQ(tx.sent.size(), 1u);
  EXPECT_EQ(tx.sent[0].bytes, frame);
  EXPECT_EQ(ntohs(tx.sent[0].to.sin_port), 4100);
  EXPECT_TRUE(gSeen.empty());

  // Here the sender's port equals the relay port 4100, so the frame is counted as dropped. Sending
  // it back could make two relaying units bounce it between them.
  Offer(frame, 4100);  // from the relay target itself
  link.Update();
  EXPECT_EQ(tx.sent.size(), 1u);
  EXPECT_EQ(link.Stats().qwRelayDropped.load(), 1u);
}

TEST_F(TelemetryLink, RepliesAndOtherTypesAreNotExecuted) {
  // Running a reply as a command would let two links answer each other without end.
  Offer(ccptest::Frame(kOwn, "x", kTool, ccp::kTypeReply));
  Offer(ccptest::Frame(kOwn, "y", kTool, 7));
  link.Update();
  EXPECT_TRUE(gSeen.empty());
  EXPECT_TRUE(tx.sent.empty());
  for (uint16_t i = 0; i < ccp::kSlots; ++i) EXPECT_EQ(link.RxState(i), ccp::RX_FREE);
}

TEST_F(TelemetryLink, PayloadA6ArrivesSingleAndReplyIsDoubled) {
  Offer(ccptest::Frame(kOwn, "\xA6"));
  link.Update();
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0], "\xA6");
  ASSERT_EQ(tx.sent.size(), 1u);
  // The expected bytes come from the same Frame helper as the requests, so the escaping of 0xA6 is
  // checked along with the header.
  EXPECT_EQ(tx.sent[0].bytes, ccptest::Frame(kTool, "echo:\xA6", kOwn, ccp::kTypeReply));
}

TEST_F(TelemetryLink, LongReplyIsCutTo1260) {
  Offer(ccptest::Frame(kOwn, "long"));
  link.Update();
  ASSERT_EQ(tx.sent.size(), 1u);
  auto r = ccptest::Parse(tx.sent[0].bytes);
  ASSERT_TRUE(r);
  // The header length has to shrink with the text: 2000 characters are offered, and both the
  // length field and the payload say 1260.
  EXPECT_EQ(r->header.wLen, 1260);
  EXPECT_EQ(r->text, std::string(1260, 'x'));
}

TEST_F(TelemetryLink, EachReplyGoesToThePeerOfItsSlot) {
  // Both frames wait in the queue before a single Update, so a link that remembered only the
  // latest peer would send both replies to port 4002.
  Offer(ccptest::Frame(kOwn, "a"), 4001);
  Offer(ccptest::Frame(kOwn, "b"), 4002);
  link.Update();
  ASSERT_EQ(tx.sent.size(), 2u);
  // Keyed by port because the order of sending is not part of what is tested.
  std::map<uint16_t, std::string> byPort;
  for (const auto& s : tx.sent) byPort[ntohs(s.to.sin_port)] = ccptest::Parse(s.bytes)->text;
  EXPECT_EQ(byPort[4001], "echo:a");
  EXPECT_EQ(byPort[4002], "echo:b");
}

TEST_F(TelemetryLink, SlotsFreeWithoutReplyAndFifthFrameIsDropped) {
  // There are four slots, so the fifth frame is lost and counted in qwRxNoSlot, although RxQueue
  // still returns 1 for it.
  for (int i = 0; i < 5; ++i) Offer(ccptest::Frame(kOwn, "silent"));
  EXPECT_EQ(link.Stats().qwRxNoSlot.load(), 1u);
  link.Update();
  EXPECT_EQ(gSeen.size(), 4u);
  EXPECT_TRUE(tx.sent.empty());
  for (uint16_t i = 0; i < ccp::kSlots; ++i) EXPECT_EQ(link.RxState(i), ccp::RX_FREE);
  // Shows that a slot is usable again once its silent command has been handled.
  Offer(ccptest::Frame(kOwn, "again"));
  link.Update();
  EXPECT_EQ(tx.sent.size(), 1u);
}

TEST_F(TelemetryLink, FailingSendIsGivenUpAfterBoundedPasses) {
  link.SetMaxSendPasses(3);
  tx.fail = true;
  Offer(ccptest::Frame(kOwn, "a"));
  // Ten passes against a limit of three: calls stops at 3, so the reply is abandoned and counted
  // once instead of blocking the link.
  for (int i = 0; i < 10; ++i) link.Update();
  EXPECT_EQ(tx.calls, 3);
  EXPECT_EQ(link.TxBusy(), 0);
  EXPECT_EQ(link.Stats().qwTxDropped.load(), 1u);
}

TEST_F(TelemetryLink, NotAFrameIsRefusedAtTheDoor) {
  Bytes good = ccptest::Frame(kOwn, "0");
  // One byte under the 20 that a frame needs at least, as this and the wrong first byte below are
  // turned away by RxQueue itself.
  Bytes shortB(good.begin(), good.begin() + 19);
  EXPECT_EQ(link.RxQueue(shortB.data(), shortB.size(), &tx, PeerAt(1)), 0);
  Bytes bad = good;
  bad[0] = 0;
  EXPECT_EQ(link.RxQueue(bad.data(), bad.size(), &tx, PeerAt(1)), 0);
  bad = good;
  // Damage past the start is not noticed on entry: the frame is queued with result 1 and discarded
  // in Update without reaching the handler.
  bad[10] ^= 1;
  EXPECT_EQ(link.RxQueue(bad.data(), bad.size(), &tx, PeerAt(1)), 1);
  link.Update();
  EXPECT_TRUE(gSeen.empty());
}

TEST(TelemetryLinkSubnet, Parse) {
  ccp::Subnet s;
  ASSERT_TRUE(ccp::ParseSubnet("192.0.2.7/24", &s));
  EXPECT_TRUE(s.Contains(0xC0000263));
  EXPECT_FALSE(s.Contains(0xC0000363));
  // Without a prefix length the subnet is that one address.
  ASSERT_TRUE(ccp::ParseSubnet("10.1.2.3", &s));
  EXPECT_TRUE(s.Contains(0x0A010203));
  EXPECT_FALSE(s.Contains(0x0A010204));
  for (const char* bad : {"", "10.1.2", "10.1.2.3/33", "10.1.2.3/", "10.1.2.3/x", "host/8"})
    EXPECT_FALSE(ccp::ParseSubnet(bad, &s)) << bad;
}

// ---- real sockets on loopback ----

class TelemetryLinkUdp : public ::testing::Test {
 protected:
  void Start(std::vector<ccp::Subnet> allow = {}) {
    gSeen.clear();
    ccp::Settings s;
    s.strInterface = "nonexistent0";
    // Port 0 lets the system pick a free port, which BoundPort then reports, so parallel runs do
    // not collide.
    s.wPort = 0;
    s.allow = std::move(allow);
    udp.Init(0, s, link);
    link.RegisterCommandHandler(EchoHandler);
    // The socket is opened by this first Update, not by Init.
    udp.Update(link);
    ASSERT_EQ(udp.State(), ccp::UdpTransport::kListening);
    port = udp.BoundPort();
  }
  // Sends one datagram and then pumps transport and link in turn. The result is empty when no
  // answer arrives, which is how the tests recognise a dropped request.
  std::optional<ccptest::Reply> Ask(const ccptest::Peer& p, const Bytes& b, int passes = 3) {
    p.SendTo(port, b);
    for (int i = 0; i < passes; ++i) {
      udp.Update(link);
      link.Update();
    }
    auto got = p.Receive(200);
    if (!got) return std::nullopt;
    return ccptest::Parse(*got);
  }
  ccp::Link link;
  ccp::UdpTransport udp;
  uint16_t port = 0;
};

TEST_F(TelemetryLinkUdp, MissingInterfaceBindsAnyAddressAndAnswersUniversal) {
  Start();
  EXPECT_EQ(udp.BindAddr(), INADDR_ANY);
  // With no interface to take an address from, the link's own address stays all zero, so the
  // socket tests address their frames to kUnivAddr.
  EXPECT_EQ(link.Add(), ccp::Address{});
  ccptest::Peer p;
  auto r = Ask(p, ccptest::Frame(ccp::kUnivAddr, "hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "echo:hello");
}

TEST_F(TelemetryLinkUdp, InterfaceWithAnAddressStillBindsAnyAddress) {
  gSeen.clear();
  ccp::Settings s;
  s.strInterface = "lo";
  s.wPort = 0;
  udp.Init(0, s, link);
  link.RegisterCommandHandler(EchoHandler);
  udp.Update(link);
  ASSERT_EQ(udp.State(), ccp::UdpTransport::kListening);
  port = udp.BoundPort();
  EXPECT_EQ(udp.BindAddr(), INADDR_ANY);
  EXPECT_TRUE(udp.Allowed(0x7F000001));
  EXPECT_FALSE(udp.Allowed(0xC0000201));
  ccptest::Peer p;
  auto r = Ask(p, ccptest::Frame(ccp::kUnivAddr, "via lo"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "echo:via lo");
}

TEST_F(TelemetryLinkUdp, BadDatagramsAreDroppedAndTheNextGoodOneIsAnswered) {
  Start();
  ccptest::Peer p;
  Bytes good = ccptest::Frame(ccp::kUnivAddr, "ok");
  Bytes flipped = good;
  flipped[20] ^= 0x04;
  Bytes badSync = good;
  badSync[1] = 0x00;
  Bytes tooLong = good;
  tooLong[14] = 0x01;
  tooLong[15] = 0x05;
  // The last entry is an empty datagram, which UDP permits; a receiver must not take its zero
  // length for the end of the data.
  std::vector<Bytes> bad{Bytes(good.begin(), good.begin() + 19), badSync, flipped, tooLong, Bytes{}};
  for (const Bytes& b : bad) {
    auto r = Ask(p, b);
    EXPECT_FALSE(r);
    auto r2 = Ask(p, good);
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->text, "echo:ok");
  }
  // One good frame follows each of the five bad ones, so a count of five proves that no bad frame
  // was executed.
  EXPECT_EQ(gSeen.size(), bad.size());
  EXPECT_GE(udp.Empty(), 1u);
}

TEST_F(TelemetryLinkUdp, TwoClientsOnDifferentPortsAreEachAnswered) {
  Start();
  ccptest::Peer a, b;
  // Both requests are sent before the first pass, so each answer depends on the sender address
  // kept with its own frame.
  a.SendTo(port, ccptest::Frame(ccp::kUnivAddr, "from-a"));
  b.SendTo(port, ccptest::Frame(ccp::kUnivAddr, "from-b"));
  for (int i = 0; i < 4; ++i) {
    udp.Update(link);
    link.Update();
  }
  auto ra = a.Receive(200), rb = b.Receive(200);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ccptest::Parse(*ra)->text, "echo:from-a");
  EXPECT_EQ(ccptest::Parse(*rb)->text, "echo:from-b");
}

TEST_F(TelemetryLinkUdp, PeersOutsideTheAllowListAreRefused) {
  ccp::Subnet only;
  // This range does not include the loopback address the peer sends from.
  ASSERT_TRUE(ccp::ParseSubnet("192.0.2.0/24", &only));
  Start({only});
  ccptest::Peer p;
  EXPECT_FALSE(Ask(p, ccptest::Frame(ccp::kUnivAddr, "x")));
  EXPECT_TRUE(gSeen.empty());
  EXPECT_EQ(udp.Denied(), 1u);
}

TEST(TelemetryLinkUdpOpen, FailedOpenWaitsBeforeTheNextAttempt) {
  zclock::ScopedFakeClock clock;
  auto holder = std::make_unique<ccptest::Peer>();  // keeps the port taken at first
  ccp::Link link;
  ccp::UdpTransport udp;
  ccp::Settings s;
  s.strInterface = "nonexistent0";
  // The holder's port is stored in network order, while the setting takes host order.
  s.wPort = ntohs(holder->addr().sin_port);
  s.dwReopenDelayMs = 1000;
  udp.Init(0, s, link);
  udp.Update(link);
  EXPECT_EQ(udp.State(), ccp::UdpTransport::kClosed);
  holder.reset();
  // The retry is tested on both sides of the 1000 ms delay: still closed at 999, listening at
  // 1000.
  clock->AdvanceMs(999);
  udp.Update(link);  // port free now, but the delay has not passed
  EXPECT_EQ(udp.State(), ccp::UdpTransport::kClosed);
  clock->AdvanceMs(1);
  udp.Update(link);
  EXPECT_EQ(udp.State(), ccp::UdpTransport::kListening);
}

}  // namespace

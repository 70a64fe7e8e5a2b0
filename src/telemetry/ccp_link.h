// CCP link: four receive and four transmit slots, addressing, relay and the UDP transport on
// which all service commands arrive. Everything runs on the CCP thread.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/svc.h"
#include "common/thread_entry.h"
#include "telemetry/ccp_frame.h"

namespace ccp {

inline constexpr uint16_t kSlots = 4;
inline constexpr uint16_t kDefaultPort = 5000;
inline constexpr size_t kReadBufLen = 511;

// Receive slot states.
inline constexpr uint16_t RX_FREE = 0;
inline constexpr uint16_t RX_OWN = 1;
inline constexpr uint16_t RX_BCAST = 2;
inline constexpr uint16_t RX_FORWARD = 3;

struct Subnet {
  uint32_t dwNet = 0;   // host byte order
  uint32_t dwMask = 0;  // host byte order
  bool Contains(uint32_t addr) const { return (addr & dwMask) == (dwNet & dwMask); }
};
// "a.b.c.d" or "a.b.c.d/len"; false when it is neither.
bool ParseSubnet(const char* text, Subnet* out);

struct Settings {
  std::string strInterface = "eth0";
  uint16_t wPort = kDefaultPort;
  // Bind address override (host order); unset = any local address.
  std::optional<uint32_t> bindAddr;
  // Peers accepted; empty = loopback plus the subnets the interface has when the datagram
  // arrives (so an address that DHCP hands out later works without a restart).
  std::vector<Subnet> allow;
  // Where frames for other units go; unset = they are dropped (never echoed to their sender).
  std::optional<sockaddr_in> relayTarget;
  uint16_t wMaxSendPasses = 10;
  uint32_t dwReopenDelayMs = 1000;
};

// The process-wide settings the CCP thread starts from (set them before the thread starts).
void CCP_SetSettings(const Settings& s);
Settings CCP_GetSettings();

class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool Send(const uint8_t* bytes, size_t len, const sockaddr_in& to) = 0;
};

struct LinkStats {
  std::atomic<uint64_t> qwNotFrame{0}, qwBadFrame{0}, qwRxNoSlot{0}, qwTxNoSlot{0}, qwTxDropped{0},
      qwRelayed{0}, qwRelayDropped{0}, qwCommands{0}, qwReplies{0};
};

class SlotClient;
// Registered from the supervisor's thread while the CCP thread runs: plain atomics.
using CommandHandler = void (*)(SvcClient& client, const char* text);
using ReplyHandler = void (*)(uint16_t slot);

class Link {
 public:
  Link() { Clear(); }
  void Clear();
  void SetDebugLevel(uint16_t level) { wDebugLevel_ = level; }
  void SetAdd(const Address& a) { own_ = a; }
  const Address& Add() const { return own_; }
  void RegisterCommandHandler(CommandHandler h) { onCommand_.store(h); }
  void RegisterReplyHandler(ReplyHandler h) { onReply_.store(h); }
  void SetRelayTarget(std::optional<sockaddr_in> t) { relay_ = t; }
  void SetMaxSendPasses(uint16_t n) { wMaxSendPasses_ = n ? n : 1; }

  // 0 when the bytes are not a frame, else 1 (also when the frame was dropped). ipBroadcast:
  // the datagram was not sent to one of this unit's own addresses.
  int RxQueue(const uint8_t* bytes, size_t len, Transport* send, const sockaddr_in& peer, bool ipBroadcast = false);
  // Answers the command held in a receive slot and frees the slot.
  // A broadcast request is answered only when allowBroadcast is set (the address query).
  void SendReply(uint16_t slot, std::string_view text, bool allowBroadcast = false);
  // One pass over the receive, then the transmit slots.
  void Update();
  // Runs once the transmit slots of the current pass have been handled.
  void DeferAfterSend(std::function<void()> fn) { deferred_ = std::move(fn); }

  uint16_t RxState(uint16_t slot) const { return slot < kSlots ? rx_[slot].wState : RX_FREE; }
  uint16_t TxBusy() const;
  const LinkStats& Stats() const { return stats_; }

 private:
  friend class SlotClient;
  struct RxSlot {
    std::array<uint8_t, kMaxBody> body{};
    size_t len = 0;
    char text[kMaxPayload + 1] = {};
    uint16_t wState = RX_FREE;
    Transport* pSend = nullptr;
    sockaddr_in peer{};
    bool bIpBroadcast = false;
  };
  struct TxSlot {
    std::array<uint8_t, kMaxWireReply> wire{};
    uint16_t wLen = 0;
    uint16_t wState = 0;
    uint16_t wPasses = 0;
    Transport* pSend = nullptr;
    sockaddr_in peer{};
  };
  TxSlot* FreeTx();
  void Relay(RxSlot& s);
  void RunCommand(uint16_t slot);

  Address own_{};
  uint16_t wDebugLevel_ = 0;
  uint16_t wMaxSendPasses_ = 10;
  std::array<RxSlot, kSlots> rx_;
  std::array<TxSlot, kSlots> tx_;
  std::atomic<CommandHandler> onCommand_{nullptr};
  std::atomic<ReplyHandler> onReply_{nullptr};
  std::optional<sockaddr_in> relay_;
  std::function<void()> deferred_;
  LinkStats stats_;
};

// The answering side of one received command, bound to its slot and its peer.
class SlotClient final : public SvcClient {
 public:
  SlotClient(Link& link, uint16_t slot) : link_(link), slot_(slot) {}
  void Reply(std::string_view text) override;
  void ReplyEvenIfBroadcast(std::string_view text);
  bool Replied() const { return replied_; }
  uint16_t Slot() const { return slot_; }
  bool Broadcast() const { return link_.rx_[slot_].wState == RX_BCAST; }
  // Sent to the broadcast address of the frame or of the network.
  bool AnyBroadcast() const { return Broadcast() || link_.rx_[slot_].bIpBroadcast; }
  std::string PeerText() const;
  // Who asked: the sender's IP address and the frame's source address. Not its UDP port: a
  // service tool opens a new socket for every command.
  std::string PeerKey() const;
  Link& link() { return link_; }

 private:
  Link& link_;
  uint16_t slot_;
  bool replied_ = false;
};

std::string PeerToText(const sockaddr_in& peer);

// UDP transport: one datagram per pass, only from allowed peers.
class UdpTransport final : public Transport {
 public:
  UdpTransport() = default;
  ~UdpTransport() override { Close(); }
  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;

  // Resolves the interface (address, subnet, MAC) and the bind address; sets the link address.
  void Init(uint16_t debugLevel, const Settings& s, Link& link);
  void Update(Link& link);
  bool Send(const uint8_t* bytes, size_t len, const sockaddr_in& to) override;
  void Close();

  uint16_t State() const { return wState_.load(); }
  uint16_t BoundPort() const { return wBoundPort_.load(); }
  uint32_t BindAddr() const { return dwBindAddr_; }
  // The allow-list against the interface's addresses now; ifIndex is the interface the
  // datagram arrived on (0 = unknown).
  bool Allowed(uint32_t addr, int ifIndex = 0) const;
  // Whether addr is one of this host's own unicast addresses now (host order).
  static bool LocalUnicast(uint32_t addr);
  uint64_t Denied() const { return qwDenied_.load(); }
  uint64_t Empty() const { return qwEmpty_.load(); }

  static constexpr uint16_t kClosed = 0, kListening = 2, kToClose = 4;

 private:
  bool Open();

  int sock_ = -1;
  std::atomic<uint16_t> wState_{kClosed};
  std::atomic<uint16_t> wBoundPort_{0};
  uint16_t wDebugLevel_ = 0;
  uint16_t wPort_ = kDefaultPort;
  uint32_t dwBindAddr_ = INADDR_ANY;
  std::string strInterface_;
  std::vector<Subnet> allow_;  // explicit list; empty = loopback and the interface's subnets
  int64_t nextOpenMs_ = 0;
  uint32_t dwReopenDelayMs_ = 1000;
  std::atomic<uint64_t> qwDenied_{0}, qwEmpty_{0};
  uint8_t buf_[kReadBufLen] = {};
};

// IPv4 address and netmask of an interface (host order); false when it has none.
bool InterfaceAddress(const char* ifName, uint32_t* pAddr, uint32_t* pMask);

}  // namespace ccp

// ---- Module boundary ----
void CCP_SetAdd(const uint8_t* address);
void CCP_RegisterCCPCommandHandler(ccp::CommandHandler handler);
void CCP_RegisterCCPReplyHandler(ccp::ReplyHandler handler);
int CCP_RxQueue(void* serialLink, const uint8_t* bytes, size_t length, ccp::Transport* send,
                const sockaddr_in& peer);
void CCP_SendReply(uint16_t slot, const char* text, size_t length);
void CCP_Update();
void CCPUDP_Init(uint16_t debugLevel, const char* interfaceName);
void CCPUDP_Update();
// The thread body: table index 1, qwParams[4] = interface name text pointer.
void CCP_HandlerThread(ThreadEntry* view);
// The running link and transport (tests and the service layer).
ccp::Link& CCP_Link();
ccp::UdpTransport& CCP_Udp();

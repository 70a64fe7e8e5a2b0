/*
 * Receives framed commands over UDP, runs them through a registered handler and sends the replies,
 * or relays frames meant for other units. UdpTransport reads one datagram, checks its sender and
 * passes it to Link::RxQueue, which decodes it into a receive slot. Link::Update then empties the
 * receive slots, putting replies and relayed frames into transmit slots, and sends those through
 * the transport each frame came from. CCP_HandlerThread calls the two Update methods in that
 * order, so a command is normally answered in the pass that read it. Clear must come before
 * UdpTransport::Init, because Init gives the link its address and Clear wipes it.
 */
#include "telemetry/ccp_link.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "common/clock.h"
#include "common/udp.h"
#include "common/util.h"
#include "oplog/oplog.h"

namespace ccp {

namespace {

std::mutex gSettingsLock;
Settings gSettings;

// Both fields stay in network byte order, which is enough for equality. The port counts too: two
// senders on one host are different peers.
bool SamePeer(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

void CCP_SetSettings(const Settings& s) {
  std::lock_guard<std::mutex> g(gSettingsLock);
  gSettings = s;
}

// Hands out a copy made under the lock. The handler thread takes its copy once at start, so a
// later CCP_SetSettings does not by itself change a running loop.
Settings CCP_GetSettings() {
  std::lock_guard<std::mutex> g(gSettingsLock);
  return gSettings;
}

// Accepts an address with an optional prefix length; without one the subnet is that single host.
// out is written only on success.
bool ParseSubnet(const char* text, Subnet* out) {
  if (!text || !out) return false;
  char addr[32];
  const char* slash = std::strchr(text, '/');
  size_t n = slash ? static_cast<size_t>(slash - text) : std::strlen(text);
  if (n == 0 || n >= sizeof addr) return false;
  std::memcpy(addr, text, n);
  addr[n] = '\0';
  uint32_t a = 0;
  if (!UDP_ParseAddr(addr, &a)) return false;
  unsigned len = 32;
  if (slash) {
    const char* p = slash + 1;
    // At most two digits, so len cannot pass 99 before the check against 32.
    if (!*p || std::strlen(p) > 2) return false;
    len = 0;
    for (; *p; ++p) {
      if (*p < '0' || *p > '9') return false;
      len = len * 10 + static_cast<unsigned>(*p - '0');
    }
    if (len > 32) return false;
  }
  // Prefix 24 gives ~0u << 8 = 0xFFFFFF00. Prefix 0 is handled apart because shifting a 32-bit
  // value by 32 is undefined.
  out->dwMask = len == 0 ? 0u : ~0u << (32 - len);
  out->dwNet = a & out->dwMask;
  return true;
}

std::string PeerToText(const sockaddr_in& peer) {
  char ip[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
}

// Gives the first IPv4 address listed for the interface, in host byte order. Either output may be
// null, and neither is touched when the result is false. A missing netmask is reported as a
// single-host mask.
bool InterfaceAddress(const char* ifName, uint32_t* pAddr, uint32_t* pMask) {
  if (!ifName || !*ifName) return false;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* p = list; p && !found; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || std::strcmp(p->ifa_name, ifName) != 0)
      continue;
    const auto* a = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
    const auto* m = reinterpret_cast<const sockaddr_in*>(p->ifa_netmask);
    if (pAddr) *pAddr = ntohl(a->sin_addr.s_addr);
    if (pMask) *pMask = m ? ntohl(m->sin_addr.s_addr) : 0xFFFFFFFFu;
    found = true;
  }
  ::freeifaddrs(list);
  return found;
}

// ---------------------------------------------------------------- Link

void Link::Clear() {
  own_ = {};
  for (auto& s : rx_) {
    s.wState = RX_FREE;
    s.len = 0;
    s.pSend = nullptr;
  }
  for (auto& s : tx_) {
    s.wState = 0;
    s.wLen = 0;
    s.pSend = nullptr;
  }
  deferred_ = nullptr;
}

uint16_t Link::TxBusy() const {
  uint16_t n = 0;
  for (const auto& s : tx_) n += s.wState != 0;
  return n;
}

// Returns 0 only when the bytes do not look like a frame. A return of 1 means they were recognised
// as one, even if the frame was then dropped for want of a slot or for a decoding error.
int Link::RxQueue(const uint8_t* bytes, size_t len, Transport* send, const sockaddr_in& peer, bool ipBroadcast) {
  if (!bytes || len < kMinDatagram || len > kMaxDatagram || bytes[0] != kSync0 || bytes[1] != kSync1) {
    stats_.qwNotFrame.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  RxSlot* slot = nullptr;
  for (auto& s : rx_) {
    if (s.wState == RX_FREE) {
      slot = &s;
      break;
    }
  }
  if (!slot) {
    stats_.qwRxNoSlot.fetch_add(1, std::memory_order_relaxed);
    return 1;
  }
  size_t bodyLen = 0;
  // Decodes straight into the slot. A failure leaves its state at RX_FREE, so the partly filled
  // body is simply overwritten by a later frame.
  Decode d = DecodeFrame(bytes, len, slot->body.data(), slot->body.size(), &bodyLen);
  if (d != Decode::kOk) {
    stats_.qwBadFrame.fetch_add(1, std::memory_order_relaxed);
    if (wDebugLevel_ >= 2) std::printf("CCP RxQueue frame dropped (%s).\n", DecodeText(d));
    return 1;
  }
  slot->len = bodyLen;
  slot->pSend = send;
  slot->peer = peer;
  slot->bIpBroadcast = ipBroadcast;
  Header h = DecodeHeader(slot->body.data());
  // Routing follows the destination inside the frame; the IP broadcast flag is only recorded. The
  // state is set last, once the slot's other fields are complete.
  if (h.dst == own_) {
    slot->wState = RX_OWN;
  } else if (h.dst == kUnivAddr) {
    slot->wState = RX_OWN;
  } else if (h.dst == kBCastAddr) {
    slot->wState = RX_BCAST;
  } else {
    slot->wState = RX_FORWARD;
  }
  return 1;
}

Link::TxSlot* Link::FreeTx() {
  for (auto& t : tx_) {
    if (t.wState == 0) return &t;
  }
  return nullptr;
}

void Link::SendReply(uint16_t slotNo, std::string_view text, bool allowBroadcast) {
  if (slotNo >= kSlots) return;
  RxSlot& s = rx_[slotNo];
  uint16_t state = s.wState;
  // Freed before any check, so each return below leaves the request slot available. Only the state
  // changes: body, peer and pSend are still read further down. A second reply to the same slot
  // finds RX_FREE and sends nothing.
  s.wState = RX_FREE;
  if (state != RX_OWN && state != RX_BCAST) return;
  if (state == RX_BCAST && !allowBroadcast) {
    if (wDebugLevel_ >= 1) std::printf("CCP_SendReply - broadcast in, no reply out.\n");
    return;
  }
  TxSlot* t = FreeTx();
  if (!t) {
    stats_.qwTxNoSlot.fetch_add(1, std::memory_order_relaxed);
    if (wDebugLevel_ >= 1) std::printf("CCP_SendReply - no TxQueue space, no reply out.\n");
    return;
  }
  Header req = DecodeHeader(s.body.data());
  // The source is the unit's own address even if the request came to the universal or broadcast
  // address, so the requester learns who answered.
  Header rep{req.src, own_, 0, kTypeReply};
  // Longer replies are cut to 1260 bytes, not split or refused.
  if (text.size() > kMaxReplyPayload) text = text.substr(0, kMaxReplyPayload);
  size_t n = EncodeFrame(rep, text, t->wire.data(), t->wire.size());
  if (n == 0) return;
  t->wLen = static_cast<uint16_t>(n);
  t->pSend = s.pSend;
  t->peer = s.peer;
  t->wPasses = 0;
  t->wState = 1;
  stats_.qwReplies.fetch_add(1, std::memory_order_relaxed);
  if (wDebugLevel_ >= 2) std::printf("CCP_SendReply - reply queued (%d).\n", static_cast<int>(t - tx_.data()));
}

void Link::Relay(RxSlot& s) {
  // A frame for another unit is never sent back to where it came from.
  if (!relay_ || SamePeer(*relay_, s.peer)) {
    stats_.qwRelayDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  TxSlot* t = FreeTx();
  if (!t) {
    stats_.qwRelayDropped.fetch_add(1, std::memory_order_relaxed);
    if (wDebugLevel_ >= 1) std::printf("CCP_RelayPkt - no TxQueue space, frame dropped.\n");
    return;
  }
  // The body goes out with its original header and CRC; only the doubling is applied anew.
  size_t n = EncodeBody(s.body.data(), s.len, t->wire.data(), t->wire.size());
  if (n == 0) {
    stats_.qwRelayDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  t->wLen = static_cast<uint16_t>(n);
  t->pSend = s.pSend;
  t->peer = *relay_;
  t->wPasses = 0;
  // Update treats 1 (reply) and 3 (relayed) alike: any state but 0 means waiting to be sent.
  t->wState = 3;
  stats_.qwRelayed.fetch_add(1, std::memory_order_relaxed);
}

void Link::RunCommand(uint16_t slotNo) {
  RxSlot& s = rx_[slotNo];
  Header h = DecodeHeader(s.body.data());
  // DecodeFrame has limited wLen to 1280, so text needs room for that many bytes plus the
  // terminator. A handler that reads it as a C string stops at the first zero byte in the payload.
  std::memcpy(s.text, s.body.data() + kHeaderLen, h.wLen);
  s.text[h.wLen] = '\0';
  stats_.qwCommands.fetch_add(1, std::memory_order_relaxed);
  SlotClient client(*this, slotNo);
  // The pointer is loaded once, so the handler tested is the one called even if another is
  // registered meanwhile.
  if (CommandHandler fn = onCommand_.load()) fn(client, s.text);
  // A handler that did not answer must not keep the slot.
  if (s.wState != RX_FREE && !client.Replied()) s.wState = RX_FREE;
}

// One pass: receive slots first, then transmit slots, then the deferred call. Replies queued by
// the first loop thus get their first send attempt in the second.
void Link::Update() {
  for (uint16_t i = 0; i < kSlots; ++i) {
    RxSlot& s = rx_[i];
    if (s.wState == RX_FREE) continue;
    Header h = DecodeHeader(s.body.data());
    if (s.wState == RX_FORWARD) {
      if (wDebugLevel_ >= 2) std::printf("CCP RxMsg type %d.\n", h.wType);
      Relay(s);
      s.wState = RX_FREE;
    } else if (s.wState == RX_OWN || s.wState == RX_BCAST) {
      if (wDebugLevel_ >= 2) std::printf("CCP RxMsg type %d.\n", h.wType);
      if (h.wType == kTypeCommand) {
        RunCommand(i);
      } else {
        ReplyHandler fn = onReply_.load();
        // The reply handler gets only the slot number and the slot is freed right after, so it
        // must take what it needs during the call.
        if (h.wType == kTypeReply && fn) fn(i);
        s.wState = RX_FREE;
      }
    } else {
      s.wState = RX_FREE;
    }
  }
  for (uint16_t i = 0; i < kSlots; ++i) {
    TxSlot& t = tx_[i];
    if (t.wState == 0) continue;
    if (wDebugLevel_ >= 3) std::printf("CCP_Update - TxQueue[%d] state %d.\n", i, t.wState);
    if (!t.pSend) {
      if (wDebugLevel_ >= 1) std::printf("CCP_Update - TxQueue[%d] no fSend configured.\n", i);
      t.wState = 0;
      continue;
    }
    if (t.pSend->Send(t.wire.data(), t.wLen, t.peer)) {
      t.wState = 0;
      continue;
    }
    if (wDebugLevel_ >= 1) std::printf("CCP_Update - TxQueue[%d] fSend fail.\n", i);
    // A failed frame stays queued for the next pass. With a limit of 3, the third failure drops
    // it.
    if (++t.wPasses >= wMaxSendPasses_) {
      stats_.qwTxDropped.fetch_add(1, std::memory_order_relaxed);
      t.wState = 0;
    }
  }
  // Runs after the send loop, so the reply to the command that set it has already had a send
  // attempt. It is cleared before the call, so a new deferred call set from inside is kept for the
  // next pass.
  if (deferred_) {
    auto fn = std::move(deferred_);
    deferred_ = nullptr;
    fn();
  }
}

// Only the first answer counts. replied_ is set even if SendReply then withholds the text because
// the request was a broadcast, so a later ReplyEvenIfBroadcast does nothing.
void SlotClient::Reply(std::string_view text) {
  if (replied_) return;
  replied_ = true;
  link_.SendReply(slot_, text);
}

void SlotClient::ReplyEvenIfBroadcast(std::string_view text) {
  if (replied_) return;
  replied_ = true;
  link_.SendReply(slot_, text, true);
}

std::string SlotClient::PeerText() const { return PeerToText(link_.rx_[slot_].peer); }

// Identifies a client by IP address and frame source address. The UDP port is left out, so the key
// stays the same when the client comes back from another port.
std::string SlotClient::PeerKey() const {
  const auto& s = link_.rx_[slot_];
  char ip[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &s.peer.sin_addr, ip, sizeof ip);
  Header h = DecodeHeader(s.body.data());
  char key[64];
  std::snprintf(key, sizeof key, "%s/%02x:%02x:%02x:%02x:%02x:%02x", ip, h.src[0], h.src[1], h.src[2], h.src[3], h.src[4],
                h.src[5]);
  return key;
}

// ---------------------------------------------------------------- UDP transport

void UdpTransport::Init(uint16_t debugLevel, const Settings& s, Link& link) {
  Close();
  wDebugLevel_ = debugLevel;
  wPort_ = s.wPort;
  dwReopenDelayMs_ = s.dwReopenDelayMs;
  nextOpenMs_ = 0;
  strInterface_ = s.strInterface;

  Address mac{};
  if (!UDP_GetMAC(s.strInterface.c_str(), mac.data())) mac = {};
  link.SetAdd(mac);
  // Any local address: loopback and an address the interface gets later both reach it; the
  // allow-list decides per datagram who is answered.
  dwBindAddr_ = s.bindAddr ? *s.bindAddr : INADDR_ANY;
  allow_ = s.allow;
}

// addr is in host byte order. A non-empty allow-list decides alone, so even loopback must then be
// listed. With an empty list, loopback and the interface's own subnets pass; without an interface
// name only loopback does.
bool UdpTransport::Allowed(uint32_t addr, int ifIndex) const {
  if (!allow_.empty()) {
    for (const auto& s : allow_)
      if (s.Contains(addr)) return true;
    return false;
  }
  if ((addr & 0xFF000000u) == 0x7F000000u) return true;
  // The interface's subnets as they are now; a peer must also reach it through that interface.
  int wanted = strInterface_.empty() ? 0 : static_cast<int>(::if_nametoindex(strInterface_.c_str()));
  // An ifIndex of 0 means the arrival interface is unknown; the subnet test then decides alone.
  if (wanted == 0 || (ifIndex != 0 && ifIndex != wanted)) return false;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool ok = false;
  for (ifaddrs* p = list; p && !ok; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || strInterface_ != p->ifa_name) continue;
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr);
    uint32_t m = p->ifa_netmask ? ntohl(reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr) : ~0u;
    ok = Subnet{a & m, m}.Contains(addr);
  }
  ::freeifaddrs(list);
  return ok;
}

// True for loopback and for each IPv4 address this host has now. Update takes a known destination
// that fails this test as a broadcast.
bool UdpTransport::LocalUnicast(uint32_t addr) {
  if ((addr & 0xFF000000u) == 0x7F000000u) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* p = list; p && !found; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    found = ntohl(reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr) == addr;
  }
  ::freeifaddrs(list);
  return found;
}

bool UdpTransport::Open() {
  timespec to{0, 100 * 1000 * 1000};
  uint16_t bound = 0;
  int sock = UDP_StartListen(dwBindAddr_, wPort_, &to, &bound);
  if (sock < 0) return false;
  // The arrival interface and destination of every datagram, for the allow-list and to
  // recognise broadcasts.
  int on = 1;
  // Failure is not fatal: datagrams then arrive with interface and destination 0, which Allowed
  // and Update treat as unknown.
  if (::setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 && wDebugLevel_ >= 1)
    std::printf("CCPUDP: no IP_PKTINFO (%s).\n", std::strerror(errno));
  sock_ = sock;
  wBoundPort_.store(bound);
  return true;
}

namespace {

// One datagram with its arrival interface and destination address; the return as UDP_ReadData.
int ReadWithDest(int sock, uint8_t* buf, size_t len, int waitMs, sockaddr_in* from, int* ifIndex, uint32_t* dst) {
  pollfd pfd{sock, POLLIN, 0};
  int r = ::poll(&pfd, 1, waitMs);
  if (r == 0) return UDP_READ_TIMEOUT;
  // A signal during the wait counts as a time-out, so it does not cost the socket; a real error
  // makes Update close and reopen it.
  if (r < 0) return errno == EINTR ? UDP_READ_TIMEOUT : UDP_READ_ERROR;
  if (pfd.revents & (POLLERR | POLLNVAL)) return UDP_READ_ERROR;
  iovec iov{buf, len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = from;
  msg.msg_namelen = sizeof *from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(sock, &msg, 0);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? UDP_READ_TIMEOUT : UDP_READ_ERROR;
  *ifIndex = 0;
  *dst = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info;
    // Copied out because CMSG_DATA need not be aligned for in_pktinfo.
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    *ifIndex = info.ipi_ifindex;
    *dst = ntohl(info.ipi_addr.s_addr);
  }
  return static_cast<int>(n);
}

}  // namespace

// Takes one step per call: open, read at most one datagram, or close. After a read error the
// socket is closed in the next call and reopened in the one after; the reopen delay applies only
// after a failed open.
void UdpTransport::Update(Link& link) {
  switch (wState_.load()) {
    case kClosed: {
      int64_t now = zclock::MonotonicMs();
      if (now < nextOpenMs_) return;
      if (Open()) {
        wState_.store(kListening);
        if (wDebugLevel_ >= 2) std::printf("CCPUDP socket opened.  Listening.\n");
      } else {
        nextOpenMs_ = now + dwReopenDelayMs_;
        if (wDebugLevel_ >= 1) std::printf("CCPUDP socket open failed (port %u).\n", wPort_);
      }
      return;
    }
    case kListening: {
      sockaddr_in from{};
      int ifIndex = 0;
      uint32_t dst = 0;
      // This wait of up to 100 ms paces the handler thread's loop.
      int n = ReadWithDest(sock_, buf_, sizeof buf_, 100, &from, &ifIndex, &dst);
      if (n == UDP_READ_TIMEOUT) return;
      if (n < 0) {
        if (wDebugLevel_ >= 2) std::printf("CCPUDP read error %d.  Closing.\n", n);
        wState_.store(kToClose);
        return;
      }
      if (n == 0) {
        qwEmpty_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      if (!Allowed(ntohl(from.sin_addr.s_addr), ifIndex)) {
        // Only the first refusal is logged; later ones are just counted, so a persistent sender
        // cannot flood the log.
        if (qwDenied_.fetch_add(1, std::memory_order_relaxed) == 0)
          OpLog_Log(OPLOG_WARN, "CCP", "Datagram from %s refused (not an allowed peer)",
                    PeerToText(from).c_str());
        return;
      }
      if (wDebugLevel_ >= 3) std::printf("CCPUDP read %d bytes from %s.  Queueing.\n", n, PeerToText(from).c_str());
      link.RxQueue(buf_, static_cast<size_t>(n), this, from, dst != 0 && !LocalUnicast(dst));
      return;
    }
    default:
      Close();
      return;
  }
}

// Returns false while the socket is closed, so the link keeps the frame and tries again in later
// passes.
bool UdpTransport::Send(const uint8_t* bytes, size_t len, const sockaddr_in& to) {
  if (sock_ < 0) return false;
  return UDP_SendData(sock_, bytes, len, &to, sizeof to) == 0;
}

void UdpTransport::Close() {
  if (sock_ >= 0) UDP_CloseSocket(sock_);
  sock_ = -1;
  wBoundPort_.store(0);
  wState_.store(kClosed);
}

}  // namespace ccp

// ---------------------------------------------------------------- module boundary

namespace {
ccp::Link sCCP;
ccp::UdpTransport sCCPUDP;
}  // namespace

ccp::Link& CCP_Link() { return sCCP; }
ccp::UdpTransport& CCP_Udp() { return sCCPUDP; }

// Starting the handler thread replaces an address set earlier, through Clear and then Init.
void CCP_SetAdd(const uint8_t* address) {
  ccp::Address a{};
  if (address) std::memcpy(a.data(), address, a.size());
  sCCP.SetAdd(a);
}

void CCP_RegisterCCPCommandHandler(ccp::CommandHandler handler) { sCCP.RegisterCommandHandler(handler); }

void CCP_RegisterCCPReplyHandler(ccp::ReplyHandler handler) { sCCP.RegisterReplyHandler(handler); }

int CCP_RxQueue(void* /*serialLink*/, const uint8_t* bytes, size_t length, ccp::Transport* send,
                const sockaddr_in& peer) {
  return sCCP.RxQueue(bytes, length, send, peer);
}

// A length of 0 means that text is zero-terminated and is measured here.
void CCP_SendReply(uint16_t slot, const char* text, size_t length) {
  if (!text) text = "";
  sCCP.SendReply(slot, std::string_view(text, length ? length : std::strlen(text)));
}

void CCP_Update() { sCCP.Update(); }

// A given interface name overrides the one in the settings; null or empty keeps it. The port comes
// from the settings alone, without the environment override the handler thread applies.
void CCPUDP_Init(uint16_t debugLevel, const char* interfaceName) {
  ccp::Settings s = ccp::CCP_GetSettings();
  if (interfaceName && *interfaceName) s.strInterface = interfaceName;
  sCCPUDP.Init(debugLevel, s, sCCP);
}

void CCPUDP_Update() { sCCPUDP.Update(sCCP); }

void CCP_HandlerThread(ThreadEntry* view) {
  sCCP.Clear();
  THREAD_Enter(view);
  OpLog_LogEx(OPLOG_INFO, view->wThreadIdx, view->pszThreadName, "Subsystem thread created, TID=%d",
              view->iTID.load());
  std::printf(" CCP HandlerThread starting, TID=%d, non-realtime priority.\n", view->iTID.load());
  ccp::Settings s = ccp::CCP_GetSettings();
  // The parameter carries a pointer to the interface name. The string must stay valid until it is
  // copied here.
  const char* ifName = reinterpret_cast<const char*>(static_cast<uintptr_t>(view->qwParams[4]));
  if (ifName && *ifName) s.strInterface = ifName;
  // Lets several instances run side by side on one workstation.
  s.wPort = platform::EnvPort("ZANTH_CCP_PORT", s.wPort);
  sCCP.SetDebugLevel(view->wDebugLevel);
  sCCP.SetRelayTarget(s.relayTarget);
  sCCP.SetMaxSendPasses(s.wMaxSendPasses);
  sCCPUDP.Init(view->wDebugLevel, s, sCCP);
  THREAD_Alive(view);
  if (view->wDebugLevel >= 1) std::printf("CCP Thread loop started.\n");
  // Each pass waits about 100 ms at most, in the read or in the sleep, so apart from handler time
  // a stop request is noticed that quickly.
  while (!THREAD_StopRequested(view)) {
    THREAD_Alive(view);
    sCCPUDP.Update(sCCP);
    sCCP.Update();
    // Only the read paces the loop; without a socket wait here instead of spinning.
    if (sCCPUDP.State() != ccp::UdpTransport::kListening) zclock::SleepFor(std::chrono::milliseconds(100));
  }
  // The socket is closed before THREAD_Exit reports the end. Frames still waiting in transmit
  // slots are not sent.
  sCCPUDP.Close();
  std::printf("CCP: Thread shut down.\n");
  THREAD_Exit(view);
}

// Helpers for CCP tests: a loopback UDP client speaking the frame codec.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "telemetry/ccp_frame.h"

namespace ccptest {

using Bytes = std::vector<uint8_t>;

inline constexpr ccp::Address kTool{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// Encodes into a worst-case buffer and cuts it to the length returned. That length is 0 for a
// refused payload, which gives an empty vector. The header's length field is passed as 0 because
// the encoder fills it in from the text.
inline Bytes Frame(const ccp::Address& dst, std::string_view text, const ccp::Address& src = kTool,
                   uint16_t type = ccp::kTypeCommand) {
  Bytes out(ccp::WireSize(ccp::kMaxBody));
  out.resize(ccp::EncodeFrame({dst, src, 0, type}, text, out.data(), out.size()));
  return out;
}

struct Reply {
  ccp::Header header;
  std::string text;
};

// Gives nullopt unless the frame decodes fully. The text starts after the 16-byte header and runs
// for wLen bytes, which leaves out the CRC behind it.
inline std::optional<Reply> Parse(const Bytes& wire) {
  Bytes body(ccp::kMaxBody);
  size_t len = 0;
  if (ccp::DecodeFrame(wire.data(), wire.size(), body.data(), body.size(), &len) != ccp::Decode::kOk)
    return std::nullopt;
  Reply r{ccp::DecodeHeader(body.data()), {}};
  r.text.assign(reinterpret_cast<const char*>(body.data()) + 16, r.header.wLen);
  return r;
}

// A UDP socket on 127.0.0.1 with an ephemeral port.
class Peer {
 public:
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Reads back the port the kernel chose. addr_ stays in network byte order, so users of
    // sin_port need ntohs.
    socklen_t len = sizeof addr_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const sockaddr_in& addr() const { return addr_; }
  void SendTo(uint16_t port, const Bytes& b) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  void SendToAddr(const sockaddr_in& to, const Bytes& b) const {
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Waits up to ms for one datagram; the sender goes to *from when given.
  std::optional<Bytes> Receive(int ms, sockaddr_in* from = nullptr) const {
    pollfd p{fd_, POLLIN, 0};
    // poll returns 0 on time-out and a negative value on error; both count as no datagram.
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    // recvfrom cuts off anything beyond 4096 bytes. An empty datagram comes back as an empty
    // vector, not as nullopt.
    Bytes b(4096);
    sockaddr_in f{};
    socklen_t fl = sizeof f;
    ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&f), &fl);
    if (n < 0) return std::nullopt;
    if (from) *from = f;
    b.resize(static_cast<size_t>(n));
    return b;
  }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
};

}  // namespace ccptest

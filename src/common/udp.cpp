/*
 * Opens, reads, writes and closes IPv4 datagram sockets, and looks up interface and address data.
 * Sockets from UDP_StartListen are non-blocking, so UDP_ReadData does its waiting in poll and
 * UDP_SendData retries with short sleeps. No state is kept between calls; the caller owns the
 * descriptor and gives it back through UDP_CloseSocket. Addresses are in host byte order at
 * UDP_StartListen and UDP_ParseAddr, but in network order inside sockaddr_in.
 */
#include "common/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int UDP_StartListen(uint32_t addr, uint16_t port, const timespec* pTimeout, uint16_t* pBoundPort) {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  if (pTimeout) {
    timeval tv{};
    tv.tv_sec = pTimeout->tv_sec;
    tv.tv_usec = pTimeout->tv_nsec / 1000;
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(addr);
  // No address-reuse option is set beforehand, so binding to a port that another socket holds
  // fails here.
  if (::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(sock);
    return -1;
  }
  // With port 0 the system chooses the port during bind, so it can only be asked for afterwards.
  if (pBoundPort) {
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &len);
    *pBoundPort = ntohs(bound.sin_port);
  }
  return sock;
}

int UDP_ReadData(int sock, void* buf, size_t len, const timespec* pTimeout, sockaddr_in* pFrom,
                 socklen_t* pFromLen) {
  if (sock < 0) return UDP_READ_ERROR;
  pollfd pfd{sock, POLLIN, 0};
  // A null timeout means one look without waiting. Fractions of a millisecond are cut off, so 900
  // us also becomes 0.
  int waitMs = pTimeout ? static_cast<int>(pTimeout->tv_sec * 1000 + pTimeout->tv_nsec / 1000000) : 0;
  int r = ::poll(&pfd, 1, waitMs);
  if (r == 0) return UDP_READ_TIMEOUT;
  // A signal counts as a timeout, so the call may return before the wait is over and the caller
  // simply tries again.
  if (r < 0) return errno == EINTR ? UDP_READ_TIMEOUT : UDP_READ_ERROR;
  if (pfd.revents & (POLLERR | POLLNVAL)) return UDP_READ_ERROR;
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  // A datagram longer than len is cut to len and its remainder is lost. The socket does not block
  // here even if poll reported data that is gone by now.
  ssize_t n = ::recvfrom(sock, buf, len, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return UDP_READ_TIMEOUT;
    return UDP_READ_ERROR;
  }
  if (pFrom) *pFrom = from;
  if (pFromLen) *pFromLen = fromLen;
  return static_cast<int>(n);
}

int UDP_SendData(int sock, const void* buf, size_t len, const sockaddr_in* pTo, socklen_t toLen,
                 size_t* pSent) {
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t sent = 0;
  // A datagram goes out whole or not at all; the loop only covers would-block retries.
  for (int tries = 0; tries < 100000; ++tries) {
    ssize_t n = ::sendto(sock, p + sent, len - sent, MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(pTo), toLen);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      if (pSent) *pSent = sent;
      return 0;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // The count is stored on failure too, where it is 0 because nothing was sent.
      if (pSent) *pSent = sent;
      return -errno;
    }
    ::usleep(1);
  }
  if (pSent) *pSent = sent;
  return -EAGAIN;
}

bool UDP_GetMAC(const char* ifName, uint8_t* pMac) {
  if (!ifName || !pMac) return false;
  // The socket is only a handle for the ioctl; nothing is sent through it.
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  ifreq req{};
  // An interface name longer than the field is cut to fit and stays terminated.
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", ifName);
  bool ok = ::ioctl(sock, SIOCGIFHWADDR, &req) == 0;
  ::close(sock);
  if (!ok) return false;
  std::memcpy(pMac, req.ifr_hwaddr.sa_data, 6);
  std::printf("Interface %s, MAC Addr %02X:%02X:%02X:%02X:%02X:%02X\n", ifName, pMac[0], pMac[1],
              pMac[2], pMac[3], pMac[4], pMac[5]);
  return true;
}

void UDP_CloseSocket(int sock) {
  if (sock >= 0) ::close(sock);
}

bool UDP_ParseAddr(const char* text, uint32_t* pAddr) {
  in_addr a{};
  if (!text || ::inet_pton(AF_INET, text, &a) != 1) return false;
  if (pAddr) *pAddr = ntohl(a.s_addr);
  return true;
}

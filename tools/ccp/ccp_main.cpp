// Service-tool client: sends one command frame and prints the reply addressed to it.
//   ccp [-H host] [-p port] [-d dst-mac] [-s src-mac] [-t ms] [-x] [-b] "command"
// Exit codes: 0 reply printed, 1 usage or socket error, 2 no reply in time, 3 only bad frames.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "telemetry/ccp_frame.h"

namespace {

constexpr int kExitReply = 0, kExitUsage = 1, kExitTimeout = 2, kExitBadFrame = 3;

// Goes to stderr, which leaves stdout to the replies and hex dumps.
void Usage() {
  std::fprintf(stderr,
               "usage: ccp [-H host] [-p port] [-d dst-mac] [-s src-mac] [-t ms] [-x] [-b] \"command\"\n"
               "  -H host     unit address or name (default 127.0.0.1; with -b 255.255.255.255)\n"
               "  -p port     UDP port (default 5000)\n"
               "  -d mac      destination address aa:bb:cc:dd:ee:ff (default universal 00:00:00:7f:7f:7f)\n"
               "  -s mac      own source address (default 02:00:00:00:00:01)\n"
               "  -t ms       reply wait (default 2000)\n"
               "  -x          hex dump of every frame sent and received\n"
               "  -b          broadcast discovery: send to the broadcast address, print every reply\n");
}

// The extra %c catches text after the sixth group: a well-formed address converts exactly six
// items, "1:2:3:4:5:6z" converts seven and a short one fewer.
bool ParseMac(const char* text, ccp::Address* out) {
  unsigned v[6];
  char tail;
  if (std::sscanf(text, "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6) return false;
  for (int i = 0; i < 6; ++i) {
    // %x takes more than two digits, so 1ff (511) has to be refused before the cast would cut it
    // to 255. A refusal can leave the first bytes of *out already changed; the callers exit in
    // that case.
    if (v[i] > 255) return false;
    (*out)[static_cast<size_t>(i)] = static_cast<uint8_t>(v[i]);
  }
  return true;
}

void HexDump(const char* tag, const uint8_t* p, size_t n) {
  std::printf("%s %zu bytes:", tag, n);
  // The row break comes before bytes 0, 16, 32 and so on, so the heading stands on a line of its
  // own.
  for (size_t i = 0; i < n; ++i) std::printf("%s%02X", i % 16 == 0 ? "\n  " : " ", p[i]);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Empty means that -H was not given. The default depends on -b, which may come later on the
  // command line, so it is chosen after the option loop.
  std::string host;
  unsigned long port = 5000;
  ccp::Address dst = ccp::kUnivAddr;
  ccp::Address src{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  long waitMs = 2000;
  bool hex = false, discover = false;
  int opt;
  while ((opt = ::getopt(argc, argv, "H:p:d:s:t:xbh")) != -1) {
    char* end = nullptr;
    switch (opt) {
      case 'H': host = optarg; break;
      case 'p':
        port = std::strtoul(optarg, &end, 10);
        // strtoul turns "-1" into a huge value, which the upper limit rejects; an empty argument
        // gives 0 and is rejected too.
        if (*end || port == 0 || port > 65535) {
          Usage();
          return kExitUsage;
        }
        break;
      case 'd':
        if (!ParseMac(optarg, &dst)) {
          Usage();
          return kExitUsage;
        }
        break;
      case 's':
        if (!ParseMac(optarg, &src)) {
          Usage();
          return kExitUsage;
        }
        break;
      case 't':
        waitMs = std::strtol(optarg, &end, 10);
        // Zero is accepted: the frame is sent, but the receive loop ends at once and the exit code
        // is 2.
        if (*end || waitMs < 0) {
          Usage();
          return kExitUsage;
        }
        break;
      case 'x': hex = true; break;
      case 'b': discover = true; break;
      default:
        Usage();
        return kExitUsage;
    }
  }
  // Discovery has a default command; otherwise one is required. A command with spaces must be
  // quoted, because a second plain argument is refused.
  std::string command = optind < argc ? argv[optind] : (discover ? "0,A" : "");
  if (command.empty() || optind + 1 < argc) {
    Usage();
    return kExitUsage;
  }
  // -b overrides -d wherever the two stand on the command line.
  if (discover) dst = ccp::kBCastAddr;
  if (host.empty()) host = discover ? "255.255.255.255" : "127.0.0.1";

  addrinfo hints{};
  // Limiting the lookup to IPv4 is what makes the copy into a sockaddr_in below valid. The first
  // address found is used.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
    std::fprintf(stderr, "ccp: cannot resolve '%s'\n", host.c_str());
    return kExitUsage;
  }
  sockaddr_in to{};
  std::memcpy(&to, res->ai_addr, sizeof to);
  ::freeaddrinfo(res);
  to.sin_port = htons(static_cast<uint16_t>(port));

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("ccp: socket");
    return kExitUsage;
  }
  int one = 1;
  // Without this option the system refuses to send to a broadcast address.
  if (discover) ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);

  std::vector<uint8_t> frame(ccp::WireSize(ccp::kMaxBody));
  size_t n = ccp::EncodeFrame({dst, src, 0, ccp::kTypeCommand}, command, frame.data(), frame.size());
  if (n == 0) {
    std::fprintf(stderr, "ccp: command longer than %zu bytes\n", ccp::kMaxPayload);
    ::close(fd);
    return kExitUsage;
  }
  if (hex) HexDump("sent", frame.data(), n);
  if (::sendto(fd, frame.data(), n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != static_cast<ssize_t>(n)) {
    std::perror("ccp: sendto");
    ::close(fd);
    return kExitUsage;
  }

  // One deadline covers the whole loop, so bad or foreign frames cannot stretch the wait. The
  // steady clock keeps it unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  int replies = 0, bad = 0;
  std::vector<uint8_t> buf(8192), body(ccp::kMaxBody);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout and a poll error, such as an interrupting signal, both end the wait.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
    if (got < 0 && errno == ECONNREFUSED) break;  // nobody listens there
    if (got <= 0) continue;
    if (hex) HexDump("received", buf.data(), static_cast<size_t>(got));
    size_t bodyLen = 0;
    ccp::Decode d = ccp::DecodeFrame(buf.data(), static_cast<size_t>(got), body.data(), body.size(), &bodyLen);
    if (d != ccp::Decode::kOk) {
      // A bad frame is counted and the wait goes on, since a good reply may still follow.
      ++bad;
      std::fprintf(stderr, "ccp: bad frame (%s)\n", ccp::DecodeText(d));
      continue;
    }
    ccp::Header h = ccp::DecodeHeader(body.data());
    // The reply must be addressed to the source address this tool sent from, so a -s value shared
    // with another tool would let its replies in.
    if (h.dst != src || h.wType != ccp::kTypeReply) continue;  // not for us
    std::string text(reinterpret_cast<const char*>(body.data()) + ccp::kHeaderLen, h.wLen);
    if (discover)
      std::printf("%02x:%02x:%02x:%02x:%02x:%02x %s\n", h.src[0], h.src[1], h.src[2], h.src[3], h.src[4], h.src[5],
                  text.c_str());
    else
      std::printf("%s\n", text.c_str());
    ++replies;
    // A normal command ends with its first reply. Discovery keeps collecting until the deadline,
    // so -t sets how long it runs.
    if (!discover) break;
  }
  ::close(fd);
  if (replies > 0) return kExitReply;
  // One good reply outweighs any number of bad frames; those decide the exit code only when
  // nothing usable arrived.
  return bad > 0 ? kExitBadFrame : kExitTimeout;
}

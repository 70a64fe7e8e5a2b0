/*
 * Sends one state text as a single datagram to the service manager's Unix socket, opening and
 * closing a socket for each call.
 */
#include "platform/sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace platform {

bool ServiceNotify(const char* state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || state == nullptr) return false;
  const size_t len = std::strlen(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (len < 2 || len >= sizeof addr.sun_path || (name[0] != '/' && name[0] != '@')) return false;
  std::memcpy(addr.sun_path, name, len);
  // An abstract name starts with a zero byte in place of the "@".
  if (name[0] == '@') addr.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Only the name's own bytes are counted, because trailing zeros would become part of an abstract
  // name.
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  const ssize_t n = ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), addrLen);
  ::close(fd);
  return n == static_cast<ssize_t>(std::strlen(state));
}

}  // namespace platform

/*
 * Checks that service state messages reach the socket named in NOTIFY_SOCKET, with a local
 * datagram socket as the receiver. The helper binds the socket and sets the variable, the code
 * under test sends, and the test reads back one datagram per call. Unusable names have to give
 * false.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/sd_notify.h"
#include "support/test_root.h"

namespace {

// A datagram socket standing in for the service manager's notify socket.
class NotifySocket {
 public:
  // name: a path, or "@..." for the abstract namespace.
  explicit NotifySocket(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The name is copied as it is, then a leading '@' becomes the zero byte that marks an abstract
    // address on Linux.
    std::memcpy(a.sun_path, name.data(), name.size());
    if (name[0] == '@') a.sun_path[0] = '\0';
    // The length covers just the name. Abstract names are compared by length, so trailing zero
    // bytes would make a different address.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    // A message that never arrives gives an empty string after two seconds instead of blocking the
    // test run.
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
    // Only a path socket leaves a file behind; an abstract name disappears when the socket is
    // closed.
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  bool bound() const { return bound_; }
  std::string Receive() {
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceNotify, StatesReachThePathAndAbstractSockets) {
  testsupport::TempRoot root;
  // The process id keeps runs at the same time from colliding in the abstract namespace, which is
  // not under the temporary root.
  for (const std::string& name : {root.path() + "/notify", "@zanth-notify-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    NotifySocket sock(name);
    ASSERT_TRUE(sock.bound());
    EXPECT_TRUE(platform::ServiceNotify("READY=1\nWATCHDOG=1"));
    EXPECT_EQ(sock.Receive(), "READY=1\nWATCHDOG=1");
    EXPECT_TRUE(platform::ServiceNotify("WATCHDOG=1"));
    EXPECT_EQ(sock.Receive(), "WATCHDOG=1");
  }
}

TEST(ServiceNotify, WithoutAUsableSocketNothingIsSent) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(platform::ServiceNotify("WATCHDOG=1"));
  testsupport::TempRoot root;
  // 201 characters do not fit into the address field of a Unix socket.
  const std::string tooLong = "/" + std::string(200, 'x');
  for (const std::string& name : {std::string("relative/notify"), std::string("@"), tooLong, root.path() + "/absent"}) {
    SCOPED_TRACE(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_FALSE(platform::ServiceNotify("WATCHDOG=1"));
  }
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace

/*
 * Gives tests free loopback ports, TCP connections, shell output and one child process per object.
 * A port is handed out as a bare number, so a test can pass it to a server and then try ConnectTcp
 * until the server answers. The child's pid is the only state kept: Start sets it, and Stop and
 * the destructor signal and reap by it. A pid of zero or below means there is nothing to reap.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace testsupport {

// Binding to port 0 lets the kernel pick an unused port, which getsockname reads back. Nothing
// reserves the port once the socket is closed.
uint16_t FreePort(int type) {
  int s = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

int ConnectTcp(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

std::string RunCommand(const std::string& commandLine) {
  std::string out;
  if (FILE* p = ::popen(commandLine.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& outFile) {
  pid_ = ::fork();
  // The parent leaves here, also with -1 when fork fails, which Stop and the destructor treat as
  // no child.
  if (pid_ != 0) return;
  for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
  int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  int in = ::open("/dev/null", O_RDONLY);
  ::dup2(in, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execvp needs a null pointer to end the argument list.
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

int ChildProcess::Stop(std::chrono::seconds limit) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the pid may be reused by the system; clearing it keeps the destructor from
      // signalling a stranger.
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return -1;
}

}  // namespace testsupport

// Real programs for end-to-end tests: free loopback ports and child processes stopped by pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A loopback port that was free a moment ago (SOCK_STREAM or SOCK_DGRAM).
uint16_t FreePort(int type);
// A connected loopback TCP socket, or -1.
int ConnectTcp(uint16_t port);
// Runs a shell command line of the test's own making and returns its standard output.
std::string RunCommand(const std::string& commandLine);

// A child process with its output (stdout and stderr) in a file and stdin from /dev/null.
// The destructor kills it if it still runs.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is looked up on PATH when it has no slash; env entries are "NAME=value".
  void Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outFile);
  // SIGTERM, then the wait status within the limit; -1 on time-out (the child is then killed).
  int Stop(std::chrono::seconds limit);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace testsupport

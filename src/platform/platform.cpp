/*
 * Resolves board paths under a movable root prefix and wraps a few process-level calls: port
 * lookup, directory creation and running a program. The root override is shared state guarded by a
 * mutex and is looked up again for each path, so a changed prefix affects only paths built
 * afterwards.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

extern char** environ;

namespace platform {
namespace {
std::mutex gRootLock;
std::optional<std::string> gRootOverride;
}  // namespace

std::string Root() {
  {
    std::lock_guard lock(gRootLock);
    if (gRootOverride) return *gRootOverride;
  }
  const char* env = std::getenv(kRootEnv);
  return env ? std::string(env) : std::string();
}

void SetRoot(std::string root) {
  std::lock_guard lock(gRootLock);
  gRootOverride = std::move(root);
}

void ClearRootOverride() {
  std::lock_guard lock(gRootLock);
  gRootOverride.reset();
}

std::string Path(std::string_view boardPath) {
  std::string root = Root();
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + std::string(boardPath);
}

uint16_t EnvPort(const char* name, uint16_t fallback) {
  const char* env = std::getenv(name);
  if (!env || !*env) return fallback;
  char* end = nullptr;
  errno = 0;
  unsigned long p = std::strtoul(env, &end, 10);
  // The whole text must be a number in range: "8080x" stops before the terminator and "70000"
  // exceeds 65535, so both give the fallback.
  if (errno != 0 || *end != '\0' || p == 0 || p > 65535 || env[0] == '-' || env[0] == '+') return fallback;
  return static_cast<uint16_t>(p);
}

bool MakeDirs(const std::string& realPath) {
  if (realPath.empty()) return false;
  std::string partial;
  partial.reserve(realPath.size());
  for (size_t i = 0; i < realPath.size(); ++i) {
    partial.push_back(realPath[i]);
    // Each prefix is created in turn: "/a/b" makes "/a/" and then "/a/b", while i > 0 skips the
    // leading slash. EEXIST is accepted here, so the stat below catches a plain file standing at
    // the final path.
    if ((realPath[i] == '/' && i > 0) || i + 1 == realPath.size()) {
      if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st {};
  return ::stat(realPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RunCapture(const std::vector<std::string>& argv, std::string& out, size_t maxBytes) {
  out.clear();
  if (argv.empty()) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on standard output loses the close-on-exec flag, while both original pipe ends
  // keep it and vanish in the child.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output beyond maxBytes is still read and dropped, so the child cannot block on a full pipe.
    // With 4000 of 4096 bytes kept, a 512-byte read adds 96.
    size_t room = maxBytes > out.size() ? maxBytes - out.size() : 0;
    out.append(buf, std::min<size_t>(room, static_cast<size_t>(n)));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace platform

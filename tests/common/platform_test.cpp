/*
 * Checks how board paths are placed under a root prefix and how external programs are run with
 * their output captured.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/platform.h"
#include "support/test_root.h"

namespace {

TEST(Platform, RootPrefixMovesEveryBoardPath) {
  ::unsetenv(platform::kRootEnv);
  platform::ClearRootOverride();
  EXPECT_EQ(platform::Path(platform::kDevPLD), "/dev/PLD");
  ::setenv(platform::kRootEnv, "/tmp/r/", 1);
  EXPECT_EQ(platform::Path(platform::kConfigDir), "/tmp/r/opt/QMB/Config");
  {
    // The override wins over the environment variable while it lives, and the variable counts
    // again afterwards.
    testsupport::TempRoot root;
    EXPECT_EQ(platform::Path(platform::kSysGpio), root.path() + "/sys/class/gpio");
  }
  EXPECT_EQ(platform::Path(platform::kSysGpio), "/tmp/r/sys/class/gpio");
  ::unsetenv(platform::kRootEnv);
}

TEST(Platform, ProgramsRunWithoutAShell) {
  std::string out;
  // Shell syntax reaches the program as plain arguments.
  EXPECT_TRUE(platform::RunCapture({"echo", "a;", "$(id)", "|b"}, out));
  EXPECT_EQ(out, "a; $(id) |b\n");
  EXPECT_FALSE(platform::RunCapture({"zanth-no-such-program"}, out));
  EXPECT_TRUE(out.empty());
  // Output beyond the limit of 4 bytes is dropped, yet the run still counts as a success.
  EXPECT_TRUE(platform::RunCapture({"printf", "%s", "0123456789"}, out, 4));
  EXPECT_EQ(out, "0123");
}

}  // namespace

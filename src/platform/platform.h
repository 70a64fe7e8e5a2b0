// Board paths and process-level seams. Every path the program touches on the board goes
// through PLATFORM_Path so a root prefix can move the whole tree (workstation, tests).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Paths exactly as they exist on the board.
inline constexpr std::string_view kDevPLD = "/dev/PLD";
inline constexpr std::string_view kSysGpio = "/sys/class/gpio";
inline constexpr std::string_view kSysIio = "/sys/bus/iio/devices";
inline constexpr std::string_view kGpsTty = "/dev/ttymxc2";
inline constexpr std::string_view kGpsResetChip = "/dev/gpiochip3";
inline constexpr std::string_view kConfigDir = "/opt/QMB/Config";
inline constexpr std::string_view kLogsDir = "/opt/QMB/Logs";
inline constexpr std::string_view kDumpDir = "/opt/QMB/DumpFiles";

// Environment variable holding the root prefix; empty or unset on the board.
inline constexpr const char* kRootEnv = "ZANTH_ROOT";

// The prefix in force: an override set by SetRoot, else $ZANTH_ROOT, else "".
std::string Root();
// Overrides the prefix for this process (tests give each case its own tree). An empty
// optional-like call with clear=true returns to the environment value.
void SetRoot(std::string root);
void ClearRootOverride();

// Board path -> real path under the root prefix. Absolute board paths only.
std::string Path(std::string_view boardPath);

// A port number from the environment (workstation and test set-ups that run several units
// side by side); the fallback when the variable is unset or not a whole number 1-65535.
uint16_t EnvPort(const char* name, uint16_t fallback);

// Creates a directory and its parents (mode 0755). True when it exists afterwards.
bool MakeDirs(const std::string& realPath);

// Runs a program without a shell (PATH lookup when argv[0] has no slash) and returns up to
// maxBytes of its standard output. False when it could not be started or exited non-zero.
bool RunCapture(const std::vector<std::string>& argv, std::string& out, size_t maxBytes = 4096);

}  // namespace platform

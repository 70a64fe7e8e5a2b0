/*
 * Collects low-level helpers: GPIO access through sysfs text files, table-driven CRCs, big-endian
 * readers, bounded text handling, string formatting and JSON escaping. The GPIO calls build a path
 * below the platform root and open the file anew each time, so no descriptor is kept. The CRC
 * tables are worked out at compile time and the byte functions look them up, with the running
 * value held by the caller. Both formatting functions share AppendV, which handles text of any
 * length.
 */
#include "common/util.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

std::string GpioPath(const char* leaf) {
  return platform::Path(platform::kSysGpio) + "/" + leaf;
}

std::string GpioLinePath(int line, const char* leaf) {
  char name[48];
  std::snprintf(name, sizeof name, "gpio%d/%s", line, leaf);
  return GpioPath(name);
}

bool WriteWhole(const std::string& path, const char* text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t len = std::strlen(text);
  // The text goes out in a single write because a sysfs attribute takes its value from one call; a
  // short write counts as failure.
  ssize_t n = ::write(fd, text, len);
  ::close(fd);
  return n == static_cast<ssize_t>(len);
}

constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    // The byte enters at the top because this CRC works from the highest bit down. For i = 1,
    // seven shifts give 0x8000 and the eighth applies the polynomial, so t[1] = 0x1021.
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    t[i] = crc;
  }
  return t;
}

constexpr std::array<uint32_t, 256> MakeCrc32Table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    // The mirrored form shifts right and tests the lowest bit: i = 0x80 reaches 1 after seven
    // shifts, and the eighth gives 0xEDB88320.
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    t[i] = crc;
  }
  return t;
}

}  // namespace

// The extern declaration in the header gives this constexpr table external linkage; without it the
// name would be local to this file.
constexpr std::array<uint16_t, 256> CRC16_wTable = MakeCrc16Table();
constexpr std::array<uint32_t, 256> CRC32_dwTable = MakeCrc32Table();

bool UTIL_GPIO_Export(int line) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", line);
  // The line's own directory appears only after the export, so this comes before setting a
  // direction or using the value.
  return WriteWhole(GpioPath("export"), text);
}

bool UTIL_GPIO_Unexport(int line) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", line);
  return WriteWhole(GpioPath("unexport"), text);
}

bool UTIL_GPIO_SetDirection(int line, const char* dir) {
  if (!dir) return false;
  size_t len = 0;
  // Stops after ten characters, so an overlong text is refused without being read to its end. The
  // words themselves are not checked here.
  for (; len < 10 && dir[len] != '\0'; ++len) {
    if (dir[len] < ' ' || dir[len] > 'z') return false;
  }
  if (len > 9) return false;
  return WriteWhole(GpioLinePath(line, "direction"), dir);
}

bool UTIL_GPIO_SetValue(int line, unsigned value) {
  if (value > 1) return false;
  return WriteWhole(GpioLinePath(line, "value"), value ? "1" : "0");
}

int UTIL_GPIO_GetValue(int line) {
  int fd = ::open(GpioLinePath(line, "value").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char c = 0;
  // One character is enough, as the file holds the digit followed by a newline. Opening it anew
  // makes the read start at the beginning.
  ssize_t n = ::read(fd, &c, 1);
  ::close(fd);
  if (n != 1) return -1;
  if (c == '0') return 0;
  if (c == '1') return 1;
  return -1;
}

uint16_t CRC16_Calc(uint16_t crc, uint8_t byte) {
  // The top byte of crc, combined with the new byte, selects the entry: from crc = 0, byte 1 gives
  // 0x1021.
  return static_cast<uint16_t>((crc << 8) ^ CRC16_wTable[(byte ^ (crc >> 8)) & 0xFF]);
}

uint32_t CRC32_Calc(uint32_t crc, uint8_t byte) { return (crc >> 8) ^ CRC32_dwTable[(crc ^ byte) & 0xFF]; }

// Feeding the result back in continues the sum, so a buffer may be handled in pieces. The start
// value and a final inversion are left to the caller.
uint32_t CRC32_CalcBuf(uint32_t crc, const void* pData, size_t len) {
  const auto* p = static_cast<const uint8_t*>(pData);
  for (size_t i = 0; i < len; ++i) crc = CRC32_Calc(crc, p[i]);
  return crc;
}

uint16_t UTIL_ExtractWord(const uint8_t* p) { return static_cast<uint16_t>(p[0] * 256u + p[1]); }

uint32_t UTIL_ExtractDWord(const uint8_t* p) {
  // Widened before the shift, because a byte of 0x80 or more shifted by 24 would not fit a signed
  // int.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void UTIL_CopyText(char* dst, size_t dstSize, const char* src) {
  if (!dst || dstSize == 0) return;
  size_t n = 0;
  if (src) {
    while (n + 1 < dstSize && src[n] != '\0') ++n;
    std::memcpy(dst, src, n);
  }
  // A null src leaves n at 0 and so gives an empty text. With dstSize = 4, "abcdef" becomes "abc".
  dst[n] = '\0';
}

size_t UTIL_FieldLen(const char* field, size_t fieldSize) {
  size_t n = 0;
  while (n < fieldSize && field[n] != '\0') ++n;
  return n;
}

void UTIL_ScrubControl(char* text) {
  if (!text) return;
  for (char* p = text; *p; ++p) {
    // The unsigned cast keeps bytes from 0x80 up, such as UTF-8 parts, from looking like negative
    // control codes.
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) *p = '?';
  }
}

namespace {
void AppendV(std::string& out, const char* format, va_list args) {
  va_list copy;
  // The arguments may have to be walked twice, and a va_list is used up by the first pass, so that
  // pass gets a copy.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  // n leaves out the NUL, so 255 characters still fit and 256 take the long way.
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  size_t at = out.size();
  // One extra byte makes room for the NUL that vsnprintf writes; the second resize removes it
  // again.
  out.resize(at + static_cast<size_t>(n) + 1);
  std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, format, args);
  out.resize(at + static_cast<size_t>(n));
}
}  // namespace

std::string UTIL_Format(const char* format, ...) {
  std::string out;
  va_list args;
  va_start(args, format);
  AppendV(out, format, args);
  va_end(args);
  return out;
}

void UTIL_AppendFormat(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendV(out, format, args);
  va_end(args);
}

bool UTIL_SetLoopThreadPriority(int priority) {
  sched_param sp{};
  sp.sched_priority = priority;
  // Real-time scheduling usually needs a privilege. If it is refused, the slack is set to 1 ns
  // rather than 0, because 0 would restore the default slack.
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0) return true;
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  return false;
}

void UTIL_AppendJsonEscaped(std::string& out, const char* text) {
  if (!text) return;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    switch (*p) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (*p < 0x20 || *p == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", *p);
          out += buf;
        } else {
          out += static_cast<char>(*p);
        }
    }
  }
}

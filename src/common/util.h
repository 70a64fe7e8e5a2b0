// GPIO lines through sysfs, CRCs, byte-order helpers and bounded text copies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// ---- sysfs GPIO (paths below the platform root) ----
bool UTIL_GPIO_Export(int line);
bool UTIL_GPIO_Unexport(int line);
bool UTIL_GPIO_SetDirection(int line, const char* dir);
bool UTIL_GPIO_SetValue(int line, unsigned value);
int UTIL_GPIO_GetValue(int line);

// ---- CRC-16 (poly 0x1021, MSB first, XMODEM) ----
extern const std::array<uint16_t, 256> CRC16_wTable;
uint16_t CRC16_Calc(uint16_t crc, uint8_t byte);

// ---- CRC-32 (reflected, poly 0xEDB88320, no final inversion here) ----
extern const std::array<uint32_t, 256> CRC32_dwTable;
uint32_t CRC32_Calc(uint32_t crc, uint8_t byte);
uint32_t CRC32_CalcBuf(uint32_t crc, const void* pData, size_t len);

// ---- Big-endian readers ----
uint16_t UTIL_ExtractWord(const uint8_t* p);
uint32_t UTIL_ExtractDWord(const uint8_t* p);

// ---- Explicit little/big-endian field access for fixed byte layouts ----
namespace bytes {
inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t GetLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}
}  // namespace bytes

// ---- Text ----
// Copies at most dstSize-1 characters of src (stopping at its NUL) and terminates dst.
void UTIL_CopyText(char* dst, size_t dstSize, const char* src);
// Length of a text held in a fixed field: stops at the field's end if no NUL is inside.
size_t UTIL_FieldLen(const char* field, size_t fieldSize);
// Replaces control characters (below 0x20 and 0x7F) in place by '?' up to the NUL.
void UTIL_ScrubControl(char* text);

// printf-style formatting into a string of whatever length the text needs.
std::string UTIL_Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
void UTIL_AppendFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Asks for a fixed real-time priority for the calling thread (periodic control loops); where
// that is not permitted, at least the timer slack is removed. True when the priority was given.
bool UTIL_SetLoopThreadPriority(int priority);

// Appends text as the inside of a JSON string: quote, backslash and control characters escaped.
void UTIL_AppendJsonEscaped(std::string& out, const char* text);

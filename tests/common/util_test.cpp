/*
 * Checks the shared helpers against fixed values: checksums, byte order, bounded text handling and
 * GPIO lines. The GPIO tests work on ordinary files in a temporary sysfs tree, so a write can be
 * read back as text and no kernel reacts to it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/util.h"
#include "support/test_root.h"

namespace {

TEST(Crc, CheckValues) {
  const char* digits = "123456789";
  uint16_t crc16 = 0;
  for (const char* p = digits; *p; ++p) crc16 = CRC16_Calc(crc16, static_cast<uint8_t>(*p));
  EXPECT_EQ(crc16, 0x31C3);
  // With the high bit first, table entry 1 is the polynomial itself.
  EXPECT_EQ(CRC16_wTable[1], 0x1021);

  // Reflected CRC-32 from all ones without final inversion: the complement of the usual 0xCBF43926.
  EXPECT_EQ(CRC32_CalcBuf(0xFFFFFFFFu, digits, 9), 0x340BC6D9u);
  // Zero bytes leave the running value unchanged, so a checksum can be built up in pieces.
  EXPECT_EQ(CRC32_CalcBuf(0x12345678u, digits, 0), 0x12345678u);
  EXPECT_EQ(CRC32_dwTable[1], 0x77073096u);
}

TEST(ByteOrder, BigEndianReadersAndLittleEndianWriters) {
  const uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0xFF};
  EXPECT_EQ(UTIL_ExtractDWord(b), 0x01020304u);
  // The word is read from the last two bytes, 0x04 and 0xFF, so the reader needs no alignment.
  EXPECT_EQ(UTIL_ExtractWord(b + 3), 0x04FF);
  uint8_t out[8];
  bytes::PutLE64(out, 0x0102030405060708ull);
  EXPECT_EQ(out[0], 0x08);
  EXPECT_EQ(out[7], 0x01);
  EXPECT_EQ(bytes::GetLE64(out), 0x0102030405060708ull);
  bytes::PutLE16(out, 0x0100);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x01);
}

TEST(Text, CopiesAreBoundedAndControlCharactersScrubbed) {
  char dst[5];
  UTIL_CopyText(dst, sizeof dst, "abcdefgh");
  // Five bytes hold four characters and the terminator. A null source gives an empty text.
  EXPECT_STREQ(dst, "abcd");
  UTIL_CopyText(dst, sizeof dst, nullptr);
  EXPECT_STREQ(dst, "");
  const char field[4] = {'a', 'b', 'c', 'd'};  // no terminator inside the field
  EXPECT_EQ(UTIL_FieldLen(field, sizeof field), 4u);
  char text[] = "line\nforged\r\x1b[0m\x7f";
  UTIL_ScrubControl(text);
  // Each control character, escape and DEL included, becomes one '?', so the length does not
  // change.
  EXPECT_STREQ(text, "line?forged??[0m?");
}

class GpioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The line's directory has to exist beforehand, as writing to this export file creates
    // nothing.
    root.WriteFile("/sys/class/gpio/export", "");
    root.WriteFile("/sys/class/gpio/unexport", "");
    root.WriteFile("/sys/class/gpio/gpio88/value", "1");
    root.WriteFile("/sys/class/gpio/gpio88/direction", "in");
  }
  testsupport::TempRoot root;
};

TEST_F(GpioTest, LinesAreWrittenAndReadThroughTheRootedSysfsTree) {
  EXPECT_TRUE(UTIL_GPIO_Export(88));
  EXPECT_EQ(root.ReadFile("/sys/class/gpio/export"), "88");
  EXPECT_EQ(UTIL_GPIO_GetValue(88), 1);
  EXPECT_TRUE(UTIL_GPIO_SetValue(88, 0));
  EXPECT_EQ(UTIL_GPIO_GetValue(88), 0);
  EXPECT_TRUE(UTIL_GPIO_SetDirection(88, "out"));
  EXPECT_EQ(root.ReadFile("/sys/class/gpio/gpio88/direction"), "out");
}

TEST_F(GpioTest, InvalidRequestsWriteNothing) {
  // A refused request has to leave the files as they were, which the reads after it confirm.
  EXPECT_FALSE(UTIL_GPIO_SetValue(88, 2));
  EXPECT_EQ(root.ReadFile("/sys/class/gpio/gpio88/value"), "1");
  EXPECT_FALSE(UTIL_GPIO_SetDirection(88, "o\tut"));
  EXPECT_FALSE(UTIL_GPIO_SetDirection(88, "0123456789"));
  EXPECT_EQ(root.ReadFile("/sys/class/gpio/gpio88/direction"), "in");
  // Both a missing line and content that is not a level read as -1, which keeps them apart from 0
  // and 1.
  EXPECT_EQ(UTIL_GPIO_GetValue(89), -1);  // not exported
  root.WriteFile("/sys/class/gpio/gpio88/value", "x");
  EXPECT_EQ(UTIL_GPIO_GetValue(88), -1);
}

}  // namespace

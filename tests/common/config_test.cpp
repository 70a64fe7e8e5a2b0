/*
 * Exercises the calibration store end to end: it saves the configuration image to disk, damages or
 * replaces the files, loads them again and compares blocks or error codes. The fixture puts the
 * board paths under a temporary root and resets the in-memory image around each test, so a load
 * after a reset proves that data came from disk. The saved file is a 48-byte header followed by a
 * 13312-byte data area, and the previous file is kept as a backup. The last test kills a saving
 * child process again and again to show that confirmed saves survive.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/util.h"
#include "support/test_root.h"

namespace {

constexpr const char* kDat = "/opt/QMB/Config/ZANTHCfg.dat";
constexpr const char* kBak = "/opt/QMB/Config/ZANTHCfg.bak";

class ConfigTest : public ::testing::Test {
 protected:
  // The image is process-wide state and would otherwise carry blocks from one test into the next.
  void SetUp() override { ZANTHCFG_ResetForTest(); }
  void TearDown() override { ZANTHCFG_ResetForTest(); }

  // Reads a block through the public call into a buffer of exactly its size, so a wrong size shows
  // up as an error code.
  std::vector<uint8_t> Block(uint16_t id) {
    std::vector<uint8_t> b(ZANTHCFG_BlockSize(id));
    EXPECT_EQ(ZANTHCFG_GetSubData(id, b.data(), b.size(), nullptr), 0);
    return b;
  }
  // The final 1 asks for the file to be written as well, so each call makes a new generation on
  // disk.
  void SaveBlock7(uint8_t fill) {
    uint8_t b[8];
    std::memset(b, fill, sizeof b);
    ASSERT_EQ(ZANTHCFG_UpdateSubData(7, b, 8, 1), 0);
  }

  testsupport::TempRoot root;
};

TEST_F(ConfigTest, SavedFileHasTheFixedHeaderLayout) {
  ASSERT_EQ(ZANTHCFG_SaveConfig(), 0);
  std::string f = root.ReadFile(kDat);
  ASSERT_EQ(f.size(), 13360u);
  const auto* p = reinterpret_cast<const uint8_t*>(f.data());
  // Numbers are little-endian: bytes 24 to 27 hold 0x01020304, and 0x00, 0x34 at offset 32 is the
  // data length 0x3400, or 13312.
  const uint8_t expected[40] = {'Z', 'A', 'N', 'T', 'H', 'C', 'f', 'g', 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x01, 0x00,
                                0,   0,   0,   0,   0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0x00, 0x34, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(p, expected, sizeof expected), 0);
  // The checksum field is 64 bits wide, but the CRC-32 of the data area fills only its lower half.
  uint64_t check = bytes::GetLE64(p + 40);
  EXPECT_EQ(check, CRC32_CalcBuf(0xFFFFFFFFu, p + 48, 13312));
  EXPECT_EQ(check >> 32, 0u);
}

TEST_F(ConfigTest, LoadRejectsDamagedFilesWithTheirCodes) {
  EXPECT_EQ(ZANTHCFG_LoadConfig(1), ZANTHCFG_ERR_OPEN);
  root.WriteFile(kDat, "");
  EXPECT_EQ(ZANTHCFG_LoadConfig(1), ZANTHCFG_ERR_SHORT);

  ASSERT_EQ(ZANTHCFG_SaveConfig(), 0);
  // The save leaves a valid image to damage. The backup has to go, since a load may fall back to
  // it and hide the code expected here.
  std::string good = root.ReadFile(kDat);
  ::unlink(root.Real(kBak).c_str());

  std::string f = good;
  f[32] = static_cast<char>(0xFF);  // data length 13311
  f[33] = 0x33;
  root.WriteFile(kDat, f);
  EXPECT_EQ(ZANTHCFG_LoadConfig(1), ZANTHCFG_ERR_SIZE);

  f = good;
  f[8] = 'X';
  root.WriteFile(kDat, f);
  EXPECT_EQ(ZANTHCFG_LoadConfig(1), ZANTHCFG_ERR_HEADER);

  f = good;
  // Swapping the outer bytes turns 0x01020304 into 0x04020301, so the field no longer matches.
  f[24] = 0x01;
  f[27] = 0x04;
  root.WriteFile(kDat, f);
  EXPECT_EQ(ZANTHCFG_LoadConfig(1), ZANTHCFG_ERR_HEADER);

  // The header is whole here, but 952 data bytes are far fewer than the length it states.
  root.WriteFile(kDat, good.substr(0, 1000));
  EXPECT_EQ(ZANTHCFG_LoadConfig(1), ZANTHCFG_ERR_SHORT);
}

TEST_F(ConfigTest, ChangedDataByteIsRefusedAndLeavesTheImageAlone) {
  SaveBlock7(0x5A);
  std::string f = root.ReadFile(kDat);
  ::unlink(root.Real(kBak).c_str());
  // Block 7 starts at file offset 11312, which is 48 + 11 * 1024, so this flips one bit in its
  // fourth byte.
  f[11312 + 3] ^= 0x01;
  root.WriteFile(kDat, f);
  EXPECT_EQ(ZANTHCFG_LoadConfig(0), ZANTHCFG_ERR_CRC);
  EXPECT_EQ(Block(7), std::vector<uint8_t>(8, 0x5A));
}

TEST_F(ConfigTest, BlockAccessChecksIdsAndSizes) {
  uint8_t buf[13312];
  // Ids 4, 5 and 10 name no block, and a null buffer gets the same code. Id 9 covers the whole
  // data area.
  EXPECT_EQ(ZANTHCFG_GetSubData(4, buf, sizeof buf, nullptr), ZANTHCFG_ERR_BLOCK);
  EXPECT_EQ(ZANTHCFG_GetSubData(10, buf, sizeof buf, nullptr), ZANTHCFG_ERR_BLOCK);
  EXPECT_EQ(ZANTHCFG_GetSubData(1, nullptr, 600, nullptr), ZANTHCFG_ERR_BLOCK);
  EXPECT_EQ(ZANTHCFG_GetSubData(1, buf, 599, nullptr), ZANTHCFG_ERR_SIZE);
  size_t size = 0;
  EXPECT_EQ(ZANTHCFG_GetSubData(9, buf, sizeof buf, &size), 0);
  EXPECT_EQ(size, 13312u);
  EXPECT_EQ(ZANTHCFG_UpdateSubData(2, buf, 203, 0), ZANTHCFG_ERR_SIZE);
  EXPECT_EQ(ZANTHCFG_UpdateSubData(5, buf, 8, 0), ZANTHCFG_ERR_BLOCK);
  EXPECT_EQ(ZANTHCFG_UpdateSubData(8, nullptr, 656, 0), ZANTHCFG_ERR_BLOCK);

  const uint8_t b7[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(ZANTHCFG_UpdateSubData(7, b7, 8, 0), 0);
  EXPECT_EQ(Block(7), std::vector<uint8_t>(b7, b7 + 8));
  EXPECT_FALSE(root.Exists(kDat));  // without the save flag nothing is written

  // The rest of a slot behind its block stays zero, even after the whole area held data.
  std::vector<uint8_t> all(13312, 0xEE);
  EXPECT_EQ(ZANTHCFG_UpdateSubData(9, all.data(), all.size(), 0), 0);
  EXPECT_EQ(ZANTHCFG_UpdateSubData(7, b7, 8, 0), 0);
  std::vector<uint8_t> area(13312);
  ZANTHCFG_GetSubData(9, area.data(), area.size(), nullptr);
  // Block 7 uses 8 bytes of a 1024-byte slot. Bytes 8 to 1023 are cleared by the update, while
  // byte 1024 belongs to the next slot and keeps 0xEE.
  EXPECT_EQ(area[11312 - 48 + 8], 0);
  EXPECT_EQ(area[11312 - 48 + 1023], 0);
  EXPECT_EQ(area[11312 - 48 + 1024], 0xEE);
}

TEST_F(ConfigTest, BackupHoldsThePreviousGeneration) {
  SaveBlock7(0x11);
  SaveBlock7(0x22);
  ZANTHCFG_ResetForTest();
  ASSERT_EQ(ZANTHCFG_LoadConfig(1), 0);
  EXPECT_EQ(Block(7), std::vector<uint8_t>(8, 0x22));
  std::string bak = root.ReadFile(kBak);
  ASSERT_EQ(bak.size(), 13360u);
  EXPECT_EQ(static_cast<uint8_t>(bak[11312]), 0x11);
}

TEST_F(ConfigTest, DamagedFileFallsBackToBackupAndNeverReplacesIt) {
  SaveBlock7(0x11);
  SaveBlock7(0x22);
  std::string f = root.ReadFile(kDat);
  // Offset 5000 lies in the data area, so the header still reads well and the checksum has to
  // catch the change.
  f[5000] ^= 0x40;
  root.WriteFile(kDat, f);

  ZANTHCFG_ResetForTest();
  ASSERT_EQ(ZANTHCFG_LoadConfig(1), 0);
  EXPECT_EQ(Block(7), std::vector<uint8_t>(8, 0x11));
  // Saving now must not rotate the damaged file onto the good backup.
  uint8_t b1[600] = {};
  b1[0] = 0x33;
  ASSERT_EQ(ZANTHCFG_UpdateSubData(1, b1, 600, 1), 0);
  EXPECT_EQ(static_cast<uint8_t>(root.ReadFile(kBak)[11312]), 0x11);
  ZANTHCFG_ResetForTest();
  ASSERT_EQ(ZANTHCFG_LoadConfig(1), 0);
  EXPECT_EQ(Block(1)[0], 0x33);
  EXPECT_EQ(Block(7), std::vector<uint8_t>(8, 0x11));
}

// A block whose content proves it is whole: a sequence number repeated across all 600 bytes.
void FillSeq(uint8_t* b, uint32_t seq) {
  for (size_t i = 0; i < 600; i += 4) bytes::PutLE32(b + i, seq);
}
// Returns false on the first differing word and sets the output only when the whole block agrees.
bool ReadSeq(const uint8_t* b, uint32_t* seq) {
  uint32_t s = bytes::GetLE32(b);
  for (size_t i = 0; i < 600; i += 4)
    if (bytes::GetLE32(b + i) != s) return false;
  *seq = s;
  return true;
}

TEST_F(ConfigTest, KillDuringRepeatedSavesNeverLosesASavedCalibration) {
  std::mt19937 rng(12345);
  uint32_t lastConfirmed = 0;
  {
    // Saving sequence 0 first guarantees a loadable file even if the child is killed before its
    // first save.
    uint8_t first[600];
    FillSeq(first, 0);
    ASSERT_EQ(ZANTHCFG_UpdateSubData(1, first, 600, 1), 0);
  }
  for (int round = 0; round < 25; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // As at process start: load whatever is there, then keep saving newer calibrations.
      ZANTHCFG_LoadConfig(1);
      uint8_t b[600];
      uint32_t seq = lastConfirmed;
      for (;;) {
        ++seq;
        FillSeq(b, seq);
        // The number goes into the pipe only after the save has returned success, so what the
        // parent reads counts as confirmed.
        if (ZANTHCFG_UpdateSubData(1, b, 600, 1) == 0) {
          if (::write(fds[1], &seq, sizeof seq) != sizeof seq) ::_exit(1);
        }
      }
    }
    ::close(fds[1]);
    ::usleep(2000 + rng() % 20000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    uint32_t seq;
    while (::read(fds[0], &seq, sizeof seq) == sizeof seq) lastConfirmed = seq;
    ::close(fds[0]);

    // The file itself is replaced in one step: a kill never leaves it missing.
    EXPECT_TRUE(root.Exists(kDat)) << "round " << round;
    ZANTHCFG_ResetForTest();
    ASSERT_EQ(ZANTHCFG_LoadConfig(1), 0) << "round " << round;
    uint8_t b[600];
    ASSERT_EQ(ZANTHCFG_GetSubData(1, b, sizeof b, nullptr), 0);
    uint32_t loaded = 0;
    ASSERT_TRUE(ReadSeq(b, &loaded)) << "torn block in round " << round;
    // The newest confirmed save survives (a save in flight may also have landed).
    EXPECT_GE(loaded, lastConfirmed) << "round " << round;
    EXPECT_LE(loaded, lastConfirmed + 1) << "round " << round;
    // Continue from what is on disk, which may be one ahead if the kill fell between the save and
    // the pipe write.
    lastConfirmed = loaded;
  }
}

}  // namespace

#include "common/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/util.h"
#include "platform/platform.h"

namespace {

constexpr char kTag[8] = {'Z', 'A', 'N', 'T', 'H', 'C', 'f', 'g'};
constexpr uint64_t kByteOrderMark = 0x01020304;
constexpr uint16_t kVersion = 1;
constexpr const char* kFileName = "/ZANTHCfg.dat";
constexpr const char* kBackupName = "/ZANTHCfg.bak";

struct Slot {
  uint16_t id;
  size_t offset;  // in the file
  size_t blockSize;
  size_t slotSize;
};

constexpr Slot kSlots[] = {
    {1, 48, 600, 8192},  {2, 8240, 204, 1024},  {3, 9264, 202, 1024},
    {6, 10288, 270, 1024}, {7, 11312, 8, 1024}, {8, 12336, 656, 1024},
};

const Slot* FindSlot(uint16_t id) {
  for (const auto& s : kSlots)
    if (s.id == id) return &s;
  return nullptr;
}

// The image and everything about the files on disk: one innermost lock, so concurrent
// update-and-save calls of several threads never interleave.
std::mutex sCfgLock;
uint8_t sCfgFile[ZANTHCFG_FILE_SIZE];
// True once the file on disk is known good (loaded or written by us). Only a trusted file is
// rotated onto the backup, so a damaged file never replaces a good backup.
bool sFileTrusted = false;

std::string sFilePath;
std::string sBackupPath;

ZANTHCFG_BlockCheck sChecks[10] = {};
uint32_t sInvalidBlocks = 0;
// Set by a load whose blocks failed their checks: until a clean load the backup stays the last
// good generation, whatever the repairs of this run write.
bool sHoldBackup = false;

// Runs the registered block checks over a loaded image; failing slots are zeroed. Returns the
// failed blocks as bits.
uint32_t CheckBlocksLocked(uint8_t* image) {
  uint32_t failed = 0;
  for (const auto& s : kSlots) {
    ZANTHCFG_BlockCheck check = sChecks[s.id];
    if (!check || check(image + s.offset, s.blockSize)) continue;
    failed |= 1u << s.id;
    std::memset(image + s.offset, 0, s.slotSize);
    std::printf("ZANTHCFG_LoadConfig(): Config block %u invalid, defaults used\n", s.id);
  }
  return failed;
}

void RefreshPaths() {
  std::string dir = platform::Path(platform::kConfigDir);
  sFilePath = dir + kFileName;
  sBackupPath = dir + kBackupName;
}

uint32_t DataCheck(const uint8_t* data) { return CRC32_CalcBuf(0xFFFFFFFFu, data, ZANTHCFG_DATA_SIZE); }

void BuildHeader(uint8_t* image) {
  std::memset(image, 0, ZANTHCFG_HEADER_SIZE);
  std::memcpy(image, kTag, sizeof kTag);
  bytes::PutLE16(image + 16, 0x0100);
  bytes::PutLE16(image + 18, kVersion);
  bytes::PutLE64(image + 24, kByteOrderMark);
  bytes::PutLE64(image + 32, ZANTHCFG_DATA_SIZE);
  bytes::PutLE64(image + 40, DataCheck(image + ZANTHCFG_HEADER_SIZE));
}

uint16_t CheckHeader(const uint8_t* header) {
  if (std::memcmp(header, kTag, sizeof kTag) != 0 || header[8] != 0 ||
      bytes::GetLE64(header + 24) != kByteOrderMark)
    return ZANTHCFG_ERR_HEADER;
  if (bytes::GetLE64(header + 32) != ZANTHCFG_DATA_SIZE) return ZANTHCFG_ERR_SIZE;
  return ZANTHCFG_OK;
}

bool ReadAll(int fd, uint8_t* buf, size_t len, size_t* got) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::read(fd, buf + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  *got = done;
  return done == len;
}

// Reads one file into a scratch image; the live image is touched only as the rules say.
uint16_t LoadFile(const std::string& path, uint8_t* scratch) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ZANTHCFG_ERR_OPEN;
  size_t got = 0;
  uint16_t status = ZANTHCFG_OK;
  if (!ReadAll(fd, scratch, ZANTHCFG_HEADER_SIZE, &got)) {
    status = ZANTHCFG_ERR_SHORT;
  } else if ((status = CheckHeader(scratch)) == ZANTHCFG_OK) {
    if (!ReadAll(fd, scratch + ZANTHCFG_HEADER_SIZE, ZANTHCFG_DATA_SIZE, &got))
      status = ZANTHCFG_ERR_SHORT;
    else if (DataCheck(scratch + ZANTHCFG_HEADER_SIZE) != bytes::GetLE64(scratch + 40))
      status = ZANTHCFG_ERR_CRC;
  }
  ::close(fd);
  return status;
}

bool SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

uint16_t SaveLocked() {
  RefreshPaths();
  BuildHeader(sCfgFile);
  std::string dir = platform::Path(platform::kConfigDir);
  platform::MakeDirs(dir);
  std::string tmp = sFilePath + ".tmp";

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::printf("ZANTHCFG_SaveConfig(): Config file open error\n");
    return ZANTHCFG_ERR_OPEN;
  }
  std::printf("ZANTHCFG_SaveConfig(): Config Data being written from ConfigFile Structure to Config File\n");
  size_t done = 0;
  while (done < ZANTHCFG_FILE_SIZE) {
    ssize_t n = ::write(fd, sCfgFile + done, ZANTHCFG_FILE_SIZE - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (done != ZANTHCFG_FILE_SIZE || !synced) {
    std::printf("ZANTHCFG_SaveConfig(): Config file write error. (size) =  %ld\n", static_cast<long>(done));
    ::unlink(tmp.c_str());
    return ZANTHCFG_ERR_WRITE;
  }
  // The previous good file becomes the backup through a second name of the same file, so the
  // file itself never goes missing: it is replaced in one step by the rename below.
  struct stat st {};
  if (sFileTrusted && !sHoldBackup && ::stat(sFilePath.c_str(), &st) == 0) {
    std::string bakTmp = sBackupPath + ".tmp";
    ::unlink(bakTmp.c_str());
    if (::link(sFilePath.c_str(), bakTmp.c_str()) == 0) {
      ::rename(bakTmp.c_str(), sBackupPath.c_str());
    } else {
      // No hard links on this file system: between the two renames a reader finds the backup.
      ::rename(sFilePath.c_str(), sBackupPath.c_str());
    }
  }
  if (::rename(tmp.c_str(), sFilePath.c_str()) != 0) {
    std::printf("ZANTHCFG_SaveConfig(): Config file open error\n");
    ::unlink(tmp.c_str());
    return ZANTHCFG_ERR_OPEN;
  }
  SyncDir(dir);
  sFileTrusted = true;
  return ZANTHCFG_OK;
}

}  // namespace

size_t ZANTHCFG_BlockSize(uint16_t id) {
  if (id == ZANTHCFG_BLK_ALL) return ZANTHCFG_DATA_SIZE;
  const Slot* s = FindSlot(id);
  return s ? s->blockSize : 0;
}

std::string ZANTHCFG_FilePath() {
  std::lock_guard lock(sCfgLock);
  RefreshPaths();
  return sFilePath;
}

std::string ZANTHCFG_BackupPath() {
  std::lock_guard lock(sCfgLock);
  RefreshPaths();
  return sBackupPath;
}

uint16_t ZANTHCFG_ValidateImage(const uint8_t* image, size_t len) {
  if (!image || len < ZANTHCFG_HEADER_SIZE) return ZANTHCFG_ERR_SHORT;
  uint16_t status = CheckHeader(image);
  if (status != ZANTHCFG_OK) return status;
  if (len < ZANTHCFG_FILE_SIZE) return ZANTHCFG_ERR_SHORT;
  if (DataCheck(image + ZANTHCFG_HEADER_SIZE) != bytes::GetLE64(image + 40)) return ZANTHCFG_ERR_CRC;
  if (bytes::GetLE16(image + 18) != kVersion) return ZANTHCFG_ERR_VERSION;
  return ZANTHCFG_OK;
}

uint16_t ZANTHCFG_LoadConfig(int clear) {
  std::lock_guard lock(sCfgLock);
  RefreshPaths();
  if (clear) std::memset(sCfgFile, 0, sizeof sCfgFile);
  sFileTrusted = false;

  static uint8_t scratch[ZANTHCFG_FILE_SIZE];
  sInvalidBlocks = 0;
  sHoldBackup = false;
  uint16_t status = LoadFile(sFilePath, scratch);
  if (status == ZANTHCFG_OK) {
    std::memcpy(sCfgFile, scratch, sizeof sCfgFile);
    sInvalidBlocks = CheckBlocksLocked(sCfgFile);
    if (bytes::GetLE16(sCfgFile + 18) != kVersion) {
      sHoldBackup = true;
      return ZANTHCFG_ERR_VERSION;
    }
    // A file with impossible contents stays on disk until replaced, but never becomes the
    // backup, and neither do the repairs that follow it.
    sFileTrusted = sInvalidBlocks == 0;
    sHoldBackup = sInvalidBlocks != 0;
    return ZANTHCFG_OK;
  }
  // The file is missing or damaged: the backup holds the previous good generation.
  uint16_t backupStatus = LoadFile(sBackupPath, scratch);
  if (backupStatus == ZANTHCFG_OK && bytes::GetLE16(scratch + 18) == kVersion) {
    std::memcpy(sCfgFile, scratch, sizeof sCfgFile);
    sInvalidBlocks = CheckBlocksLocked(sCfgFile);
    sHoldBackup = sInvalidBlocks != 0;
    std::printf("ZANTHCFG_LoadConfig(): Config file error %u, loaded backup file\n", status);
    return ZANTHCFG_OK;
  }
  // Nothing good was loaded: the defaults written now are no generation to keep.
  sHoldBackup = true;
  return status;
}

uint16_t ZANTHCFG_SaveConfig() {
  std::lock_guard lock(sCfgLock);
  return SaveLocked();
}

uint16_t ZANTHCFG_GetSubData(uint16_t id, void* pDst, size_t dstSize, size_t* pSize) {
  if (!pDst) return ZANTHCFG_ERR_BLOCK;
  size_t offset = 0;
  size_t size = 0;
  if (id == ZANTHCFG_BLK_ALL) {
    offset = ZANTHCFG_HEADER_SIZE;
    size = ZANTHCFG_DATA_SIZE;
  } else if (const Slot* s = FindSlot(id)) {
    offset = s->offset;
    size = s->blockSize;
  } else {
    return ZANTHCFG_ERR_BLOCK;
  }
  if (size > dstSize) return ZANTHCFG_ERR_SIZE;
  std::lock_guard lock(sCfgLock);
  std::memcpy(pDst, sCfgFile + offset, size);
  if (pSize) *pSize = size;
  return ZANTHCFG_OK;
}

uint16_t ZANTHCFG_UpdateSubData(uint16_t id, const void* pSrc, size_t size, int save) {
  if (id == ZANTHCFG_BLK_ALL) {
    if (size != ZANTHCFG_DATA_SIZE) return ZANTHCFG_ERR_SIZE;
    if (!pSrc) return ZANTHCFG_ERR_BLOCK;
  } else {
    const Slot* s = FindSlot(id);
    if (!s) return ZANTHCFG_ERR_BLOCK;
    if (size != s->blockSize) return ZANTHCFG_ERR_SIZE;
    if (!pSrc) return ZANTHCFG_ERR_BLOCK;
  }
  if (id == ZANTHCFG_BLK_LIB)
    std::printf("ZANTHCFG_UpdateSubData(): ZANTHLIB Config Data being written to ConfigFile Structure\n");
  std::lock_guard lock(sCfgLock);
  if (id == ZANTHCFG_BLK_ALL) {
    std::memcpy(sCfgFile + ZANTHCFG_HEADER_SIZE, pSrc, ZANTHCFG_DATA_SIZE);
  } else {
    const Slot* s = FindSlot(id);
    std::memcpy(sCfgFile + s->offset, pSrc, s->blockSize);
    std::memset(sCfgFile + s->offset + s->blockSize, 0, s->slotSize - s->blockSize);
  }
  if (!save) return ZANTHCFG_OK;
  std::printf("Entering Save Config File Function\n");
  return SaveLocked();
}

void ZANTHCFG_SetBlockCheck(uint16_t id, ZANTHCFG_BlockCheck check) {
  std::lock_guard lock(sCfgLock);
  if (FindSlot(id)) sChecks[id] = check;
}

uint32_t ZANTHCFG_InvalidBlocks() {
  std::lock_guard lock(sCfgLock);
  return sInvalidBlocks;
}

void ZANTHCFG_ResetForTest() {
  std::lock_guard lock(sCfgLock);
  std::memset(sCfgFile, 0, sizeof sCfgFile);
  sFileTrusted = false;
  sInvalidBlocks = 0;
  sHoldBackup = false;
}

// Configuration file loader: any file content (as stored, or as a data area under a valid
// header and checksum) loads or is refused; every block then either passes its check or reads
// as zeros, the owners' decoders take it, and a file that failed its checks never becomes the
// backup.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/config.h"
#include "fuzz_root.h"
#include "common/util.h"
#include "hw/hw_records.h"
#include "hw/zanthlib.h"
#include "oplog/oplog.h"
#include "peripherals/diagdump.h"
#include "peripherals/iio.h"
#include "platform/platform.h"
#include "supervisor/config_blocks.h"
#include "telemetry/mqttrt.h"
#include "ui/mqttui.h"

namespace {

std::string sDir, sFile, sBackup;

void RemoveDir() {
  std::error_code ec;
  std::filesystem::remove_all(sDir, ec);
}
std::vector<uint8_t> sGoodBackup;

void Write(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::vector<uint8_t> Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> WithHeader(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(ZANTHCFG_FILE_SIZE, 0);
  std::memcpy(image.data() + ZANTHCFG_HEADER_SIZE, data, std::min(size, ZANTHCFG_DATA_SIZE));
  std::memcpy(image.data(), "ZANTHCfg", 8);
  bytes::PutLE16(image.data() + 16, 0x0100);
  bytes::PutLE16(image.data() + 18, 1);
  bytes::PutLE64(image.data() + 24, 0x01020304);
  bytes::PutLE64(image.data() + 32, ZANTHCFG_DATA_SIZE);
  bytes::PutLE64(image.data() + 40, CRC32_CalcBuf(0xFFFFFFFFu, image.data() + ZANTHCFG_HEADER_SIZE, ZANTHCFG_DATA_SIZE));
  return image;
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Memory-backed when there is one: every run writes and syncs the file.
  sDir = fuzzroot::Make("zanth-cfgfuzz");
  std::atexit(RemoveDir);
  const char* dir = sDir.c_str();
  platform::SetRoot(dir);
  std::filesystem::create_directories(platform::Path(platform::kConfigDir));
  sFile = ZANTHCFG_FilePath();
  sBackup = ZANTHCFG_BackupPath();
  CFGBLOCKS_Install();
  // A good backup: the defaults every owner writes.
  ZANTHCFG_ResetForTest();
  uint8_t block[1024];
  MQTTUICfg ui;
  MQTTUI_DefaultConfig(ui);
  MQTTUI_EncodeConfig(ui, block);
  ZANTHCFG_UpdateSubData(ZANTHCFG_BLK_MQTTUI, block, MQTTUI_CFG_SIZE, 0);
  ZANTHCFG_SaveConfig();
  sGoodBackup = Read(sFile);
  return 0;
}

// First byte 0: the rest is the file as stored; else the rest is the data area.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > ZANTHCFG_FILE_SIZE + 64) return 0;
  std::vector<uint8_t> file = data[0] == 0 ? std::vector<uint8_t>(data + 1, data + size) : WithHeader(data + 1, size - 1);
  Write(sFile, file.data(), file.size());
  Write(sBackup, sGoodBackup.data(), sGoodBackup.size());
  ZANTHCFG_ResetForTest();
  uint16_t st = ZANTHCFG_LoadConfig(1);
  if (st > ZANTHCFG_ERR_BLOCK) std::abort();
  const uint32_t invalid = ZANTHCFG_InvalidBlocks();

  struct Owner {
    uint16_t id;
    size_t size;
    bool (*check)(const uint8_t*, size_t);
  } owners[] = {
      {ZANTHCFG_BLK_MQTTRT, 204, CFGBLOCKS_CheckMqttRt}, {ZANTHCFG_BLK_MQTTUI, 202, CFGBLOCKS_CheckMqttUi},
      {ZANTHCFG_BLK_DIAGDUMP, 270, CFGBLOCKS_CheckDiagDump}, {ZANTHCFG_BLK_IIO, 8, CFGBLOCKS_CheckIio},
      {ZANTHCFG_BLK_OPLOG, 656, CFGBLOCKS_CheckOpLog},
  };
  uint8_t block[1024];
  for (const Owner& o : owners) {
    size_t got = 0;
    if (ZANTHCFG_GetSubData(o.id, block, sizeof block, &got) != 0 || got != o.size) std::abort();
    if (!o.check(block, got) && !AllZero(block, got)) std::abort();
    if (((invalid >> o.id) & 1) && !AllZero(block, got)) std::abort();
  }
  // The owners' decoders on whatever is there.
  ZANTHCFG_GetSubData(ZANTHCFG_BLK_MQTTUI, block, sizeof block, nullptr);
  MQTTUICfg ui;
  MQTTUI_DecodeConfig(block, ui);
  if (std::memchr(ui.szHostName, 0, sizeof ui.szHostName) == nullptr) std::abort();
  ZANTHCFG_GetSubData(ZANTHCFG_BLK_MQTTRT, block, sizeof block, nullptr);
  MQTTRTCfg rt;
  MQTTRT_DecodeConfig(block, rt);
  ZANTHCFG_GetSubData(ZANTHCFG_BLK_DIAGDUMP, block, sizeof block, nullptr);
  DDCfgData dd;
  DiagDump_DecodeConfig(block, dd);
  ZANTHCFG_GetSubData(ZANTHCFG_BLK_IIO, block, sizeof block, nullptr);
  IIOCfgData iio;
  IIO_DecodeConfig(block, iio);
  ZANTHCFG_GetSubData(ZANTHCFG_BLK_OPLOG, block, sizeof block, nullptr);
  OpLogConfig ol;
  OpLog_DecodeConfig(block, ol);
  // Block 1 is repaired record by record when the library takes it.
  if (ZANTHLIB_PrepareLibConfig(st == 0) == 0) ZANTHLIB_SetConfig(&sLibConfig);

  // The owners' default saves after such a load keep the good backup.
  if (st != 0 || invalid != 0) {
    MQTTUI_DefaultConfig(ui);
    MQTTUI_EncodeConfig(ui, block);
    if (ZANTHCFG_UpdateSubData(ZANTHCFG_BLK_MQTTUI, block, MQTTUI_CFG_SIZE, 1) != 0) std::abort();
    if (Read(sBackup) != sGoodBackup) std::abort();
  }
  return 0;
}

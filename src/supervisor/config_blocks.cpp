/*
 * Judges the raw bytes of a stored configuration block before its owner uses them. Install
 * registers one check for each block; a check compares the size first, then tests fields at fixed
 * little-endian offsets or hands them to the owner's decoder and validator. The checks keep no
 * state and only answer yes or no.
 */
#include "supervisor/config_blocks.h"

#include <cstring>

#include "common/config.h"
#include "common/util.h"
#include "peripherals/diagdump.h"
#include "peripherals/iio.h"

namespace {

// A text field that holds at least one character and ends within its room.
bool Text(const uint8_t* b, size_t offset, size_t room) {
  // The search covers exactly room bytes, so offset + room must lie inside the block; the callers
  // compare the size before they get here.
  return b[offset] != 0 && std::memchr(b + offset, 0, room) != nullptr;
}

}  // namespace

bool CFGBLOCKS_CheckMqttRt(const uint8_t* b, size_t size) {
  if (size != 204) return false;
  const uint16_t port = bytes::GetLE16(b + 128), protocol = bytes::GetLE16(b + 130);
  const uint16_t period = bytes::GetLE16(b + 132), qos = bytes::GetLE16(b + 134);
  return Text(b, 0, 128) && port != 0 && protocol <= 2 && period >= 100 && period <= 999 && qos <= 2 &&
         b[136] <= 1 && std::memchr(b + 137, 0, 64) != nullptr;
}

bool CFGBLOCKS_CheckMqttUi(const uint8_t* b, size_t size) {
  if (size != 202) return false;
  const uint16_t port = bytes::GetLE16(b + 128), protocol = bytes::GetLE16(b + 130);
  const uint16_t qos = bytes::GetLE16(b + 134);
  return Text(b, 0, 128) && port != 0 && protocol <= 2 && qos <= 2 && b[136] <= 1 && Text(b, 137, 65);
}

bool CFGBLOCKS_CheckDiagDump(const uint8_t* b, size_t size) {
  // The size test must come first: the text test and the decoder both read at fixed offsets.
  if (size != DD_CFG_SIZE || !Text(b, 14, 256)) return false;
  DDCfgData cfg;
  DiagDump_DecodeConfig(b, cfg);
  return DiagDump_ValidateConfig(cfg) == 0;
}

bool CFGBLOCKS_CheckIio(const uint8_t* b, size_t size) {
  if (size != IIO_CFG_SIZE) return false;
  IIOCfgData cfg;
  IIO_DecodeConfig(b, cfg);
  // The sensor thread maps unknown rate and scale indices to a default; stored, they are damage.
  return IIO_ConfigValid(cfg) && b[0] <= 6 && b[1] <= 7 && b[2] <= 3 && b[3] <= 4;
}

bool CFGBLOCKS_CheckOpLog(const uint8_t* b, size_t size) {
  if (size != 656) return false;
  const uint64_t maxLines = bytes::GetLE64(b);
  // The two 256-byte texts follow the 8-byte line limit: 8 + 256 = 264 starts the second, 264 +
  // 256 = 520 the verbosity.
  const uint16_t verbosity = bytes::GetLE16(b + 520);
  // Thread verbosities may hold any value ("use standard" beyond 5).
  return maxLines >= 20000 && maxLines <= 200000 && Text(b, 8, 256) && Text(b, 264, 256) && verbosity <= 5;
}

void CFGBLOCKS_Install() {
  ZANTHCFG_SetBlockCheck(ZANTHCFG_BLK_MQTTRT, CFGBLOCKS_CheckMqttRt);
  ZANTHCFG_SetBlockCheck(ZANTHCFG_BLK_MQTTUI, CFGBLOCKS_CheckMqttUi);
  ZANTHCFG_SetBlockCheck(ZANTHCFG_BLK_DIAGDUMP, CFGBLOCKS_CheckDiagDump);
  ZANTHCFG_SetBlockCheck(ZANTHCFG_BLK_IIO, CFGBLOCKS_CheckIio);
  ZANTHCFG_SetBlockCheck(ZANTHCFG_BLK_OPLOG, CFGBLOCKS_CheckOpLog);
}

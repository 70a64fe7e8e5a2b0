// The configuration file: a 13,360-byte image with a checked header, one slot per owning
// module, saved atomically with one backup generation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t ZANTHCFG_HEADER_SIZE = 48;
inline constexpr size_t ZANTHCFG_DATA_SIZE = 13312;
inline constexpr size_t ZANTHCFG_FILE_SIZE = ZANTHCFG_HEADER_SIZE + ZANTHCFG_DATA_SIZE;

// Block ids.
inline constexpr uint16_t ZANTHCFG_BLK_LIB = 1;      // 600 bytes
inline constexpr uint16_t ZANTHCFG_BLK_MQTTRT = 2;   // 204 bytes
inline constexpr uint16_t ZANTHCFG_BLK_MQTTUI = 3;   // 202 bytes
inline constexpr uint16_t ZANTHCFG_BLK_DIAGDUMP = 6; // 270 bytes
inline constexpr uint16_t ZANTHCFG_BLK_IIO = 7;      // 8 bytes
inline constexpr uint16_t ZANTHCFG_BLK_OPLOG = 8;    // 656 bytes
inline constexpr uint16_t ZANTHCFG_BLK_ALL = 9;      // whole data area

// Status codes.
inline constexpr uint16_t ZANTHCFG_OK = 0;
inline constexpr uint16_t ZANTHCFG_ERR_OPEN = 1;
inline constexpr uint16_t ZANTHCFG_ERR_SHORT = 2;
inline constexpr uint16_t ZANTHCFG_ERR_WRITE = 3;
inline constexpr uint16_t ZANTHCFG_ERR_HEADER = 4;
inline constexpr uint16_t ZANTHCFG_ERR_CRC = 5;
inline constexpr uint16_t ZANTHCFG_ERR_VERSION = 6;
inline constexpr uint16_t ZANTHCFG_ERR_SIZE = 7;
inline constexpr uint16_t ZANTHCFG_ERR_BLOCK = 8;

// Loads the file (falling back to the backup when the file is missing or damaged). 0 when
// either loaded; otherwise the file's own error code.
uint16_t ZANTHCFG_LoadConfig(int clear);
uint16_t ZANTHCFG_SaveConfig();
uint16_t ZANTHCFG_GetSubData(uint16_t id, void* pDst, size_t dstSize, size_t* pSize);
uint16_t ZANTHCFG_UpdateSubData(uint16_t id, const void* pSrc, size_t size, int save);

// Size of a block (0 for an id without slot).
size_t ZANTHCFG_BlockSize(uint16_t id);

// Real paths of the file and its backup (under the platform root).
std::string ZANTHCFG_FilePath();
std::string ZANTHCFG_BackupPath();

// Field check of one block's bytes, registered by the process for every block whose owner
// has settings. A loaded file whose block fails gets that slot zeroed (the owner then installs
// its defaults); neither it nor any file saved before the next clean load is rotated onto the
// backup, which stays the last good generation. A load that fails holds the backup the same way.
using ZANTHCFG_BlockCheck = bool (*)(const uint8_t* block, size_t size);
void ZANTHCFG_SetBlockCheck(uint16_t id, ZANTHCFG_BlockCheck check);
// Bit n set: block n failed its check at the last load.
uint32_t ZANTHCFG_InvalidBlocks();

// Checks a whole file image; 0 when it would load.
uint16_t ZANTHCFG_ValidateImage(const uint8_t* image, size_t len);

// Test support: zeroes the in-memory image and forgets whether the file on disk was trusted.
void ZANTHCFG_ResetForTest();

// Field checks of the configuration blocks, run on every load: ranges, terminated texts and
// known enumerations of each owner's settings.
#pragma once

#include <cstddef>
#include <cstdint>

// Registers the checks of blocks 2, 3, 6, 7 and 8 with the configuration file. Block 1 (the
// calibrations) is checked record by record when the library activates it.
void CFGBLOCKS_Install();

bool CFGBLOCKS_CheckMqttRt(const uint8_t* b, size_t size);
bool CFGBLOCKS_CheckMqttUi(const uint8_t* b, size_t size);
bool CFGBLOCKS_CheckDiagDump(const uint8_t* b, size_t size);
bool CFGBLOCKS_CheckIio(const uint8_t* b, size_t size);
bool CFGBLOCKS_CheckOpLog(const uint8_t* b, size_t size);

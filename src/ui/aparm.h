// Parameter lists that fill the screen templates: the process-wide named list (APARM), short
// positional lists (DPARM) and the one value formatting every rendering uses.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t APARM_TYPE_BOOL = 0;
inline constexpr uint32_t APARM_TYPE_INT = 1;
inline constexpr uint32_t APARM_TYPE_UINT = 2;
inline constexpr uint32_t APARM_TYPE_DOUBLE = 3;
inline constexpr uint32_t APARM_TYPE_STRING = 4;

inline constexpr size_t APARM_NAME_SIZE = 32;    // 31 characters + NUL
inline constexpr size_t APARM_VALUE_SIZE = 128;  // strings: 127 characters + NUL
// A formatted value is at most 128 characters; output buffers need one more byte.
inline constexpr size_t APARM_FORMAT_SIZE = 129;
inline constexpr uint32_t DPARM_MAX_ENTRIES = 32;

struct APARM_TypedVal {
  uint32_t dwType = 0;
  uint32_t dwDecimals = 0;
  uint8_t bValue[APARM_VALUE_SIZE] = {};
};

struct APARM_Entry {
  char szName[APARM_NAME_SIZE] = {};
  APARM_TypedVal sVal;
};

// Opaque: the handle stays the same object for the list's whole life, growth included.
struct APARM;

struct DPARM {
  int32_t iNumEntries = 0;
  APARM_TypedVal sParams[DPARM_MAX_ENTRIES];
};

extern DPARM sSharedDynParmList;

// ---- Named list ----
// No list: creates one with n cleared entries; with a list: enlarges it by n entries.
APARM* APARM_AllocList(APARM* list, uint32_t n);
inline APARM* APARM_AllocList(uint32_t n) { return APARM_AllocList(nullptr, n); }
// Releases a list created by APARM_AllocList (tests and shutdown).
void APARM_FreeList(APARM* list);
uint32_t APARM_NumEntries(APARM* list);
uint32_t APARM_AllocatedEntries(APARM* list);
int APARM_FindEntry(APARM* list, const char* name, bool* hadAlt);
void APARM_SetParam(APARM* list, const APARM_Entry* entry);
bool APARM_UpdateParamVal(APARM* list, const char* name, const uint8_t* value);
bool APARM_ClearParamVal(APARM* list, const char* name);
bool APARM_GetParamVal(APARM* list, const char* name, uint8_t* out);
bool APARM_SetParam_String(APARM* list, const char* name, const char* text, size_t length);
bool APARM_SetParam_Bool(APARM* list, const char* name, bool flag);
bool APARM_SetParam_Int(APARM* list, const char* name, int32_t value, uint32_t decimals);
bool APARM_SetParam_UInt(APARM* list, const char* name, uint32_t value, uint32_t decimals);
bool APARM_SetParam_Double(APARM* list, const char* name, double value);
bool APARM_GetParam_Bool(APARM* list, const char* name, bool* found);
int32_t APARM_GetParam_Int(APARM* list, const char* name, bool* found);
uint32_t APARM_GetParam_UInt(APARM* list, const char* name, bool* found);
// out must hold APARM_FORMAT_SIZE bytes. Returns the position after the written text.
char* APARM_GetParamString(APARM* list, const char* name, char* out);
char* APARM_CreateParamString(const uint8_t* value, uint32_t type, uint32_t decimals, char* out);
// Copies entry index (name and value) for reports; false beyond the count.
bool APARM_GetEntry(APARM* list, uint32_t index, APARM_Entry* out);

// Convenience for the creators of parameters: appends or replaces a typed entry.
void APARM_CreateString(APARM* list, const char* name, const char* text);
void APARM_CreateUInt(APARM* list, const char* name, uint32_t value, uint32_t decimals);
void APARM_CreateInt(APARM* list, const char* name, int32_t value, uint32_t decimals);
void APARM_CreateBool(APARM* list, const char* name, bool flag);
void APARM_CreateDouble(APARM* list, const char* name, double value);

// ---- Dynamic list: 1 on success, 0 for no list, no text or an index not below the count ----
int DPARM_SetParam_String(DPARM* list, int index, const char* text, size_t length);
int DPARM_SetParam_Bool(DPARM* list, int index, bool flag);
int DPARM_SetParam_Int(DPARM* list, int index, int32_t value, uint32_t decimals);
int DPARM_SetParam_UInt(DPARM* list, int index, uint32_t value, uint32_t decimals);
int DPARM_SetParam_Double(DPARM* list, int index, double value);
// Clears all values and sets the count (cut to DPARM_MAX_ENTRIES).
void DPARM_Reset(DPARM* list, int count);
char* APARM_GetDynParamString(const APARM_TypedVal* value, char* out);

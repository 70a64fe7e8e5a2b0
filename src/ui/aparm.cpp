/*
 * Keeps typed values by name in a growable list and by position in a fixed-size array, and turns
 * them into text. A value is a type tag, a decimals count and raw bytes, so every type shares one
 * layout. Named calls take the list's mutex and search by name; the setters change entries that
 * already exist, while the create functions build an entry and hand it to APARM_SetParam, which
 * overwrites a match or appends. Entries are not removed singly, so an index stays good until the
 * list is freed. The positional array has no lock and needs DPARM_Reset to open its slots first.
 */
#include "ui/aparm.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

// The mutex is not recursive and guards both other fields. Helpers ending in Locked, and Grow on a
// published list, expect the caller to hold it.
struct APARM {
  std::mutex lock;
  std::vector<APARM_Entry> entries;  // size = allocated; the first used are in use
  uint32_t used = 0;
};

// The DPARM functions take no lock, so threads that share this list must agree on their own
// ordering.
DPARM sSharedDynParmList;

namespace {

constexpr size_t kNameChars = APARM_NAME_SIZE - 1;
constexpr std::string_view kAlt = "[alt]";

// The part of a name that matching looks at: up to "[alt]", at most 31 characters.
std::string_view MatchKey(const char* name, bool* hadAlt) {
  std::string_view key(name);
  // The tag is searched for before the length cut, so it is reported even when it starts past the
  // limit. "Flow[alt]" gives the key "Flow" and sets hadAlt. The result points into name and lives
  // only as long as it does.
  size_t alt = key.find(kAlt);
  if (hadAlt) *hadAlt = alt != std::string_view::npos;
  if (alt != std::string_view::npos) key = key.substr(0, alt);
  if (key.size() > kNameChars) key = key.substr(0, kNameChars);
  return key;
}

// A linear, case-sensitive scan over the used slots; the first match wins and -1 means none.
// hadAlt is filled in even when nothing matches.
int FindLocked(APARM* list, const char* name, bool* hadAlt) {
  std::string_view key = MatchKey(name, hadAlt);
  for (uint32_t i = 0; i < list->used; ++i) {
    const APARM_Entry& e = list->entries[i];
    if (std::string_view(e.szName, strnlen(e.szName, APARM_NAME_SIZE)) == key) return static_cast<int>(i);
  }
  return -1;
}

// Adds n spare slots without touching used. Resizing may move the entries, so references into them
// must not outlive the lock.
bool Grow(APARM* list, uint32_t n) {
  try {
    list->entries.resize(list->entries.size() + n);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Length 0 means the whole text. With "abcdef", length 3 stores "abc" and length 10 stores all six
// characters. Starting from a fresh value drops the rest of a longer old string, and the last byte
// is left free for the NUL.
void StoreString(APARM_TypedVal& v, const char* text, size_t length) {
  v = APARM_TypedVal{};
  v.dwType = APARM_TYPE_STRING;
  // Never reads past the caller's text: the copy stops at its NUL.
  size_t limit = length == 0 ? APARM_VALUE_SIZE - 1 : std::min(length, APARM_VALUE_SIZE - 1);
  size_t n = strnlen(text, limit);
  std::memcpy(v.bValue, text, n);
}

// T must be the type that the tag stands for, since the bytes are later read back by tag, and it
// must fit in bValue.
template <typename T>
void StoreScalar(APARM_TypedVal& v, uint32_t type, T value, uint32_t decimals) {
  v = APARM_TypedVal{};
  v.dwType = type;
  v.dwDecimals = decimals;
  std::memcpy(v.bValue, &value, sizeof(value));
}

// Copies instead of casting the pointer, because the byte buffer need not be aligned for T.
template <typename T>
T LoadScalar(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

// Runs fn on the value while the lock is held and returns whether the name was found. If not, fn
// never runs, so the caller's defaults stand. fn must not call a function that locks the same
// list, or it would deadlock.
template <typename Fn>
bool WithEntry(APARM* list, const char* name, Fn&& fn) {
  if (!list || !name) return false;
  std::lock_guard guard(list->lock);
  int idx = FindLocked(list, name, nullptr);
  if (idx < 0) return false;
  fn(list->entries[static_cast<size_t>(idx)].sVal);
  return true;
}

// Callers keep d within 1 to 9: ten to the ninth still fits 32 bits, ten to the tenth does not.
uint32_t Pow10(uint32_t d) {
  uint32_t p = 1;
  while (d--) p *= 10;
  return p;
}

}  // namespace

// Returns a pointer to the closing NUL, so a caller can append there. A null value or an unknown
// type gives an empty string.
char* APARM_CreateParamString(const uint8_t* value, uint32_t type, uint32_t decimals, char* out) {
  if (!out) return out;
  out[0] = '\0';
  if (!value) return out;
  // Decimals of 0 or above 9 fall back to the plain format, which also keeps Pow10 in range.
  const bool fixed = decimals >= 1 && decimals <= 9;
  int n = 0;
  switch (type) {
    case APARM_TYPE_BOOL:
      n = std::snprintf(out, APARM_FORMAT_SIZE, "%s", value[0] ? "true" : "false");
      break;
    case APARM_TYPE_INT: {
      int32_t v = LoadScalar<int32_t>(value);
      if (fixed) {
        // Magnitude in 64 bits so INT_MIN has one.
        uint64_t mag = v < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(v)) : static_cast<uint64_t>(v);
        uint64_t p = Pow10(decimals);
        // The sign is printed apart because the whole part may be zero: -5 with 2 decimals splits
        // into 0 and 5 and gives "-0.05".
        n = std::snprintf(out, APARM_FORMAT_SIZE, "%s%llu.%0*llu", v < 0 ? "-" : "",
                          static_cast<unsigned long long>(mag / p), static_cast<int>(decimals),
                          static_cast<unsigned long long>(mag % p));
      } else {
        n = std::snprintf(out, APARM_FORMAT_SIZE, "%d", v);
      }
      break;
    }
    case APARM_TYPE_UINT: {
      uint32_t v = LoadScalar<uint32_t>(value);
      if (fixed) {
        // The stored integer is scaled: 1234 with 1 decimal prints as "123.4".
        uint32_t p = Pow10(decimals);
        n = std::snprintf(out, APARM_FORMAT_SIZE, "%u.%0*u", v / p, static_cast<int>(decimals), v % p);
      } else {
        n = std::snprintf(out, APARM_FORMAT_SIZE, "%u", v);
      }
      break;
    }
    case APARM_TYPE_DOUBLE: {
      double v = LoadScalar<double>(value);
      // A double is not scaled; decimals only sets the digits shown, and without it %lf prints
      // six.
      n = fixed ? std::snprintf(out, APARM_FORMAT_SIZE, "%.*lf", static_cast<int>(decimals), v)
                : std::snprintf(out, APARM_FORMAT_SIZE, "%lf", v);
      break;
    }
    case APARM_TYPE_STRING: {
      // The bound matters because APARM_UpdateParamVal can store raw bytes that hold no NUL.
      size_t len = strnlen(reinterpret_cast<const char*>(value), APARM_VALUE_SIZE - 1);
      std::memcpy(out, value, len);
      out[len] = '\0';
      n = static_cast<int>(len);
      break;
    }
    default:
      break;
  }
  // snprintf returns a negative number on failure and the uncut length when text was cut, so both
  // are pulled back to keep out + n inside the buffer.
  if (n < 0) n = 0;
  if (n > static_cast<int>(APARM_FORMAT_SIZE - 1)) n = APARM_FORMAT_SIZE - 1;  // cut, as snprintf did
  return out + n;
}

char* APARM_GetDynParamString(const APARM_TypedVal* value, char* out) {
  if (!value) {
    if (out) out[0] = '\0';
    return out;
  }
  return APARM_CreateParamString(value->bValue, value->dwType, value->dwDecimals, out);
}

// With a null list this creates one holding n spare slots; otherwise it adds n more. A null result
// for an existing list means only that growth failed: the list is still alive, so the caller must
// keep its old pointer.
APARM* APARM_AllocList(APARM* list, uint32_t n) {
  if (!list) {
    APARM* created = new (std::nothrow) APARM;
    if (!created) return nullptr;
    if (!Grow(created, n)) {
      delete created;
      return nullptr;
    }
    return created;
  }
  std::lock_guard guard(list->lock);
  return Grow(list, n) ? list : nullptr;
}

// Null is harmless. No other thread may still be using the list, since its mutex goes with it.
void APARM_FreeList(APARM* list) { delete list; }

uint32_t APARM_NumEntries(APARM* list) {
  if (!list) return 0;
  std::lock_guard guard(list->lock);
  return list->used;
}

// Counts spare slots too: a list created with 10 slots and then given two distinct names reports
// 10 here and 2 from APARM_NumEntries.
uint32_t APARM_AllocatedEntries(APARM* list) {
  if (!list) return 0;
  std::lock_guard guard(list->lock);
  return static_cast<uint32_t>(list->entries.size());
}

int APARM_FindEntry(APARM* list, const char* name, bool* hadAlt) {
  if (!list || !name) return -1;
  std::lock_guard guard(list->lock);
  return FindLocked(list, name, hadAlt);
}

// Works from a shortened, terminated copy of the name, so an unterminated szName is fine. A match
// has its whole value replaced, type and decimals included.
void APARM_SetParam(APARM* list, const APARM_Entry* entry) {
  if (!list || !entry) return;
  char name[APARM_NAME_SIZE] = {};
  std::memcpy(name, entry->szName, strnlen(entry->szName, kNameChars));
  // Entries without a name are dropped silently.
  if (name[0] == '\0') return;
  std::lock_guard guard(list->lock);
  int idx = FindLocked(list, name, nullptr);
  if (idx >= 0) {
    list->entries[static_cast<size_t>(idx)].sVal = entry->sVal;
    return;
  }
  // Grows 32 slots at a time; if memory runs out the new entry is dropped without a report.
  if (list->used >= list->entries.size() && !Grow(list, 32)) return;  // existing entries stay
  APARM_Entry& slot = list->entries[list->used++];
  std::memcpy(slot.szName, name, sizeof(name));
  slot.sVal = entry->sVal;
}

// Replaces only the bytes and keeps type and decimals. The caller's buffer must hold the full
// APARM_VALUE_SIZE bytes.
bool APARM_UpdateParamVal(APARM* list, const char* name, const uint8_t* value) {
  if (!value) return false;
  return WithEntry(list, name, [&](APARM_TypedVal& v) { std::memcpy(v.bValue, value, APARM_VALUE_SIZE); });
}

// The type survives, so a number then reads as 0 and a string as empty.
bool APARM_ClearParamVal(APARM* list, const char* name) {
  return WithEntry(list, name, [](APARM_TypedVal& v) { std::memset(v.bValue, 0, APARM_VALUE_SIZE); });
}

bool APARM_GetParamVal(APARM* list, const char* name, uint8_t* out) {
  if (!out) return false;
  return WithEntry(list, name, [&](APARM_TypedVal& v) { std::memcpy(out, v.bValue, APARM_VALUE_SIZE); });
}

// The entry becomes a string whatever type it had before; a missing name is not added.
bool APARM_SetParam_String(APARM* list, const char* name, const char* text, size_t length) {
  if (!text) return false;
  return WithEntry(list, name, [&](APARM_TypedVal& v) { StoreString(v, text, length); });
}

bool APARM_SetParam_Bool(APARM* list, const char* name, bool flag) {
  bool found = WithEntry(list, name, [&](APARM_TypedVal& v) {
    v = APARM_TypedVal{};
    v.dwType = APARM_TYPE_BOOL;
    v.bValue[0] = flag ? 1 : 0;
  });
  // Printed after WithEntry has returned, so the list is not locked during output. Null arguments
  // fail silently.
  if (!found && list && name) std::printf("APARM_SetParam_Bool entry not found '%s'\n", name);
  return found;
}

bool APARM_SetParam_Int(APARM* list, const char* name, int32_t value, uint32_t decimals) {
  return WithEntry(list, name, [&](APARM_TypedVal& v) { StoreScalar(v, APARM_TYPE_INT, value, decimals); });
}

bool APARM_SetParam_UInt(APARM* list, const char* name, uint32_t value, uint32_t decimals) {
  return WithEntry(list, name, [&](APARM_TypedVal& v) { StoreScalar(v, APARM_TYPE_UINT, value, decimals); });
}

bool APARM_SetParam_Double(APARM* list, const char* name, double value) {
  return WithEntry(list, name, [&](APARM_TypedVal& v) { StoreScalar(v, APARM_TYPE_DOUBLE, value, 0u); });
}

// found tells a stored false from a missing name. The getters do not check the type tag.
bool APARM_GetParam_Bool(APARM* list, const char* name, bool* found) {
  bool value = false;
  bool ok = WithEntry(list, name, [&](APARM_TypedVal& v) { value = v.bValue[0] != 0; });
  if (found) *found = ok;
  return value;
}

// Reads the first four bytes as they are, with no conversion, so the entry should hold an integer.
int32_t APARM_GetParam_Int(APARM* list, const char* name, bool* found) {
  int32_t value = 0;
  bool ok = WithEntry(list, name, [&](APARM_TypedVal& v) { value = LoadScalar<int32_t>(v.bValue); });
  if (found) *found = ok;
  return value;
}

uint32_t APARM_GetParam_UInt(APARM* list, const char* name, bool* found) {
  uint32_t value = 0;
  bool ok = WithEntry(list, name, [&](APARM_TypedVal& v) { value = LoadScalar<uint32_t>(v.bValue); });
  if (found) *found = ok;
  return value;
}

// Formats under the lock, so the text cannot mix old and new values. A missing name leaves an
// empty string and returns out itself.
char* APARM_GetParamString(APARM* list, const char* name, char* out) {
  if (!out) return out;
  char* end = out;
  out[0] = '\0';
  WithEntry(list, name, [&](APARM_TypedVal& v) { end = APARM_GetDynParamString(&v, out); });
  return end;
}

// Hands out a copy, which stays valid when the list grows. Counting index up from 0 until this
// returns false visits the used entries.
bool APARM_GetEntry(APARM* list, uint32_t index, APARM_Entry* out) {
  if (!list || !out) return false;
  std::lock_guard guard(list->lock);
  if (index >= list->used) return false;
  *out = list->entries[index];
  return true;
}

namespace {
// The copy adds no NUL, so it counts on a new entry starting with a blank name. With a null name
// that blank stays, and APARM_SetParam ignores the entry.
APARM_Entry NamedEntry(const char* name) {
  APARM_Entry e;
  if (name) std::memcpy(e.szName, name, strnlen(name, kNameChars));
  return e;
}
}  // namespace

void APARM_CreateString(APARM* list, const char* name, const char* text) {
  APARM_Entry e = NamedEntry(name);
  // Null text is stored as an empty string, whereas APARM_SetParam_String refuses it.
  StoreString(e.sVal, text ? text : "", 0);
  APARM_SetParam(list, &e);
}

// Adds the name or overwrites its value; nothing tells the caller if the entry could not be
// stored.
void APARM_CreateUInt(APARM* list, const char* name, uint32_t value, uint32_t decimals) {
  APARM_Entry e = NamedEntry(name);
  StoreScalar(e.sVal, APARM_TYPE_UINT, value, decimals);
  APARM_SetParam(list, &e);
}

void APARM_CreateInt(APARM* list, const char* name, int32_t value, uint32_t decimals) {
  APARM_Entry e = NamedEntry(name);
  StoreScalar(e.sVal, APARM_TYPE_INT, value, decimals);
  APARM_SetParam(list, &e);
}

void APARM_CreateBool(APARM* list, const char* name, bool flag) {
  APARM_Entry e = NamedEntry(name);
  e.sVal.dwType = APARM_TYPE_BOOL;
  e.sVal.bValue[0] = flag ? 1 : 0;
  APARM_SetParam(list, &e);
}

void APARM_CreateDouble(APARM* list, const char* name, double value) {
  APARM_Entry e = NamedEntry(name);
  StoreScalar(e.sVal, APARM_TYPE_DOUBLE, value, 0u);
  APARM_SetParam(list, &e);
}

// ---- Dynamic list ----

void DPARM_Reset(DPARM* list, int count) {
  if (!list) return;
  // Clears every slot, not just the first count, so raising the count later cannot bring back old
  // values.
  for (auto& v : list->sParams) v = APARM_TypedVal{};
  if (count < 0) count = 0;
  if (count > static_cast<int>(DPARM_MAX_ENTRIES)) count = DPARM_MAX_ENTRIES;
  list->iNumEntries = count;
}

namespace {
// The check against the array size still holds if iNumEntries was set to something larger
// elsewhere.
APARM_TypedVal* DynSlot(DPARM* list, int index) {
  if (!list || index < 0 || index >= list->iNumEntries || index >= static_cast<int>(DPARM_MAX_ENTRIES)) return nullptr;
  return &list->sParams[index];
}
}  // namespace

// Returns 1 when stored and 0 otherwise; null text leaves the slot as it was.
int DPARM_SetParam_String(DPARM* list, int index, const char* text, size_t length) {
  APARM_TypedVal* v = DynSlot(list, index);
  if (!v || !text) return 0;
  StoreString(*v, text, length);
  return 1;
}

int DPARM_SetParam_Bool(DPARM* list, int index, bool flag) {
  APARM_TypedVal* v = DynSlot(list, index);
  if (!v) return 0;
  *v = APARM_TypedVal{};
  v->dwType = APARM_TYPE_BOOL;
  v->bValue[0] = flag ? 1 : 0;
  return 1;
}

// The value is kept unscaled: 250 with 1 decimal is later printed as "25.0".
int DPARM_SetParam_Int(DPARM* list, int index, int32_t value, uint32_t decimals) {
  APARM_TypedVal* v = DynSlot(list, index);
  if (!v) return 0;
  StoreScalar(*v, APARM_TYPE_INT, value, decimals);
  return 1;
}

int DPARM_SetParam_UInt(DPARM* list, int index, uint32_t value, uint32_t decimals) {
  APARM_TypedVal* v = DynSlot(list, index);
  if (!v) return 0;
  StoreScalar(*v, APARM_TYPE_UINT, value, decimals);
  return 1;
}

int DPARM_SetParam_Double(DPARM* list, int index, double value) {
  APARM_TypedVal* v = DynSlot(list, index);
  if (!v) return 0;
  // Decimals stay 0, so this value prints with six digits after the point.
  StoreScalar(*v, APARM_TYPE_DOUBLE, value, 0u);
  return 1;
}

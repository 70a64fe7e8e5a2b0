// Screen templates compiled into the program (generated from screens/*.json) and the
// registry that buttons name screens through.
#pragma once

#include <cstddef>

struct UIScreen {
  char szScreenName[32];
  char szTemplateKind[32];
  const char* pszTemplate;
};

inline constexpr size_t UISCREEN_REGISTRY_ENTRIES = 276;

// Registry order as the catalogue gives it (names, with the repeated entry), whether or not
// the data file of each screen has been written yet.
extern const char* const pszUIScreenRegistryOrder[UISCREEN_REGISTRY_ENTRIES];
// The registered records present in this build, in registry order, ended by nullptr.
extern const UIScreen* const ppUIScreens[];
// Records reached only as return values of UI functions, ended by nullptr.
extern const UIScreen* const ppUIScreensUnregistered[];

// First registered record with exactly this name, or nullptr.
const UIScreen* UIScreen_Find(const char* name);
// As UIScreen_Find, then the unregistered records: for UI functions that return a record.
const UIScreen* UIScreen_Record(const char* name);

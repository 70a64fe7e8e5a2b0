/*
 * Finds compiled screen records by exact, case-sensitive name, walking lists that end in nullptr;
 * UIScreen_Record tries the registered list first, so a registered record wins over an
 * unregistered namesake.
 */
#include "ui/screens.h"

#include <cstring>

namespace {
const UIScreen* FindIn(const UIScreen* const* list, const char* name) {
  for (; *list; ++list)
    if (std::strcmp((*list)->szScreenName, name) == 0) return *list;
  return nullptr;
}
}  // namespace

const UIScreen* UIScreen_Find(const char* name) {
  if (!name) return nullptr;
  return FindIn(ppUIScreens, name);
}

const UIScreen* UIScreen_Record(const char* name) {
  if (!name) return nullptr;
  const UIScreen* s = FindIn(ppUIScreens, name);
  return s ? s : FindIn(ppUIScreensUnregistered, name);
}

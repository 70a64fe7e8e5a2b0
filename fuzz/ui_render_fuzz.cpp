// Screen renderer with hostile parameter values: every registered template (or the input
// itself as a template) rendered with names and values from the input; the result is either
// refused or valid JSON.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "ui/aparm.h"
#include "ui/render.h"
#include "ui/screens.h"

namespace {

APARM* sList = nullptr;
size_t sScreens = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sList = APARM_AllocList(64);
  UIRender_ResetForTest();
  UIRender_SetParamList(sList);
  UIRender_SetGraphProvider(nullptr);
  while (ppUIScreens[sScreens]) ++sScreens;
  return 0;
}

// Input: one byte choosing the template (0xFF: the rest of the input up to the first NUL is
// the template), then lines "name=value" (named parameters) or "=value" (the next positional
// value), values typed by their first character.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16 * 1024 || sScreens == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string ownTemplate;
  const char* templateText;
  bool trusted = true;
  if (data[0] == 0xFF) {
    size_t nul = in.find('\0');
    ownTemplate = std::string(in.substr(0, nul));
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
    templateText = ownTemplate.c_str();
    trusted = false;
  } else {
    templateText = ppUIScreens[data[0] % sScreens]->pszTemplate;
  }

  APARM_FreeList(sList);
  sList = APARM_AllocList(64);
  UIRender_SetParamList(sList);
  DPARM dyn;
  DPARM_Reset(&dyn, 0);
  int positional = 0;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string line(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    char kind = value.empty() ? 's' : value[0];
    if (name.empty()) {
      if (positional >= static_cast<int>(DPARM_MAX_ENTRIES)) continue;
      dyn.iNumEntries = positional + 1;
      switch (kind) {
        case 'i': DPARM_SetParam_Int(&dyn, positional, static_cast<int32_t>(std::strtol(value.c_str() + 1, nullptr, 10)), value.size() % 4); break;
        case 'u': DPARM_SetParam_UInt(&dyn, positional, static_cast<uint32_t>(std::strtoul(value.c_str() + 1, nullptr, 10)), value.size() % 11); break;
        case 'd': DPARM_SetParam_Double(&dyn, positional, std::strtod(value.c_str() + 1, nullptr)); break;
        case 'b': DPARM_SetParam_Bool(&dyn, positional, value.size() > 1); break;
        default: DPARM_SetParam_String(&dyn, positional, value.c_str(), 0); break;
      }
      ++positional;
    } else {
      switch (kind) {
        case 'i': APARM_CreateInt(sList, name.c_str(), static_cast<int32_t>(std::strtol(value.c_str() + 1, nullptr, 10)), value.size() % 4); break;
        case 'u': APARM_CreateUInt(sList, name.c_str(), static_cast<uint32_t>(std::strtoul(value.c_str() + 1, nullptr, 10)), value.size() % 11); break;
        case 'd': APARM_CreateDouble(sList, name.c_str(), std::strtod(value.c_str() + 1, nullptr)); break;
        case 'b': APARM_CreateBool(sList, name.c_str(), value.size() > 1); break;
        default: APARM_CreateString(sList, name.c_str(), value.c_str()); break;
      }
    }
  }
  const char* out = MQTTUI_GenerateJSONMessage(templateText, positional ? &dyn : nullptr, "scrFuzz");
  if (out && trusted) {
    // The program's own templates stay valid JSON whatever the values hold.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_Parse(out), cJSON_Delete);
    if (!doc) std::abort();
  }
  return 0;
}

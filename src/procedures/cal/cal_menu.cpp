// The calibration menu ("scr143", "scr144"), the family's bindings and its start-up.
#include <cstdio>
#include <string_view>
#include <iterator>

#include "procedures/cal/cal.h"
#include "procedures/cal/cal_internal.h"
#include "procedures/sct/sct.h"
#include "procedures/vs/vs.h"
#include "ui/render.h"
#include "ui/uifunc.h"

namespace {

const UIScreen* Show(const char* name) { return SCT_Screen(name); }

struct TypeRow {
  const char* text;
  uint16_t type;
  const char* screen;
};
// The text must equal the menu button's text exactly, including case. "Flow Meter" gives type 2
// and opens "scr150".
constexpr TypeRow kTypes[] = {{"Transducers", 1, "scr145"},
                              {"Flow Meter", 2, "scr150"},
                              {"Maintained Flow", 3, "scr166"},
                              {"Chokes", 4, "scr175"},
                              {"Supply", 5, "scr156"}};

}  // namespace

const UIScreen* UICTRL_Cal_Scr143(JSONControls* parsed) {
  // Item 0 leads to the calibration types and item 1 to the monitor menu; a missing or different
  // item shows the same menu again.
  if (!parsed || !parsed->bMenuBtn) return Show("scr143");
  if (parsed->sMenuBtn.iId == 0) return Show("scr144");
  if (parsed->sMenuBtn.iId == 1) return Show("scr161");
  return Show("scr143");
}

const UIScreen* UICTRL_CalibrationQuit_Scr143(JSONControls*) {
  VS_ClearSelectors();
  return Show("scr001MainMenu");
}

const UIScreen* UICTRL_CalType_Scr144(JSONControls* parsed) {
  // Cleared before the answer is examined, so the type is nonzero only after a row matched and its
  // screen was found. An unmatched text or an absent screen leaves it 0.
  wCalType = 0;
  if (!parsed || !parsed->bMenuBtn) {
    std::printf("No Calibration Type was selected.\n");
    return Show("scr144");
  }
  for (const TypeRow& row : kTypes) {
    if (std::string_view(parsed->sMenuBtn.szText) != row.text) continue;
    // A dialogue of another family that is not built yet leaves the menu up.
    const UIScreen* first = Show(row.screen);
    if (!first) return Show("scr144");
    wCalType = row.type;
    return first;
  }
  return Show("scr144");
}

// Goes back one level, to "scr143", after resetting the test and the charge, soft-connection and
// shared selectors.
const UIScreen* UICTRL_CalibrationQuit_Scr144(JSONControls*) {
  SCT4P_ResetTest(sctv::kAll, 0);
  wChargeType = 0;
  wSoftConnType = 0;
  VS_ClearSelectors();
  return Show("scr143");
}

namespace {

const UIFunctionBinding kBindings[] = {
    {"fnScr143", UICTRL_Cal_Scr143},
    {"fnScr143CalibrationQuit", UICTRL_CalibrationQuit_Scr143},
    {"fnScr144CalType", UICTRL_CalType_Scr144},
    {"fnScr144CalibrationQuit", UICTRL_CalibrationQuit_Scr144},
};

}  // namespace

// The renderer is given the graph getter, so it reads whatever the slots hold at the time of the
// call. CAL_Init comes last and leaves the selectors and sensor tables idle once everything is
// bound.
void CAL_Bind() {
  UIFunction_Bind(kBindings, std::size(kBindings));
  CAL_BindSensors();
  CAL_BindMonitor();
  UIRender_SetGraphProvider(UICTRL_Cal_GetGraph);
  CAL_Init();
}

void CAL_Init() {
  VS_ClearSelectors();
  CAL_ResetSensorTables();
}

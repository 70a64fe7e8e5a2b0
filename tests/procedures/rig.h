// Lock-step rig of the guided procedures: the pneumatic model stepped in-process, the hardware
// library in simulation fed from it, one engine pass and one UI tick per 20 ms of virtual
// time, and operator commands through the real parser and the UI function table.
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/config.h"
#include "common/util.h"
#include "engine/engine.h"
#include "engine/task_library.h"
#include "hw/zanthlib.h"
#include "pneusim/datagram.h"
#include "pneusim/model.h"
#include "procedures/proc_io.h"
#include "procedures/procedures.h"
#include "procedures/sct/sct.h"
#include "procedures/vs/vs.h"
#include "ui/json_parse.h"
#include "ui/render.h"
#include "ui/uifunc.h"

namespace proctest {

// A reading pinned to an exact value (and status) instead of the model's.
struct Pin {
  uint16_t value = 0;
  // Nonzero marks the reading as failed, whatever value says.
  uint16_t status = 0;
};

// Base fixture that holds the whole system in one thread. Tests press buttons and let virtual time
// pass; shown, rendered and history tell what the operator would see, and Valves and Reading tell
// what the hardware library reports. A pass carries valve states to the model, its pressures back
// to the library, and then runs the engine and the UI timers, so a run repeats exactly.
class ProcRig : public ::testing::Test {
 public:
  void SetUp() override {
    // Set before the hooks are installed, because they are plain functions that reach the rig
    // through this pointer.
    current_ = this;
    ZANTHCFG_ResetForTest();
    ZANTHLIB_Options o;
    // Scans are made by PlantPass instead; a thread of its own would run on real time and make
    // results vary.
    o.startScanThread = false;
    o.lockTimeoutMs = 30;
    ASSERT_EQ(ZANTHLIB_InitWith(o), 0);
    LibConfig c;
    SetLibDefConfig(&c);
    ASSERT_EQ(ZANTHLIB_SetConfig(&c), 0);

    ENGINE_Init();
    ENGINE_SetHw(&PROC_EngineHw());
    ENGINE_Activate(nullptr);

    list_ = APARM_AllocList(256);
    UIRender_SetParamList(list_);
    UITIMER_Init();
    UISCREEN_InitStack();
    UIFunction_ResetBindingsForTest();
    PROC_BindFunctions();
    PROC_SessionStart();
    // A procedure that waits for the engine inside a button press would otherwise wait forever, as
    // passes are normally made by the test that is blocked in that press.
    SCT_SetEngineWaitHook(&RigWait);
    PROC_SetReadingHook(&RigReading);
    DPARM_Reset(&sSharedDynParmList, 0);

    model.setup().connection = pneusim::Connection::FourPressure;
    // Gives the library a first set of model readings, so that a procedure started before the
    // first pass does not read an unfed simulation.
    FeedModel();
  }

  void TearDown() override {
    // The hooks go first, so that nothing in the steps below can call back into a rig that is
    // being taken apart.
    PROC_SetReadingHook(nullptr);
    SCT_SetEngineWaitHook(nullptr);
    UITIMER_Init();
    // The renderer must let go of the list before it is freed.
    UIRender_SetParamList(nullptr);
    APARM_FreeList(list_);
    ENGINE_Deactivate();
    ENGINE_SetHw(nullptr);
    ENGINE_Init();
    ZANTHLIB_Shutdown();
    ZANTHCFG_ResetForTest();
    current_ = nullptr;
  }

  // Drives the standard single car test path (defined in path.h), from the given step on,
  // until pred holds.
  bool Drive(const std::function<bool()>& pred, size_t firstStep = 0);

  // ---- Time ----
  // Plant, hardware scan and engine for one 20 ms pass (no UI tick).
  void PlantPass() {
    clock->AdvanceMs(20);
    // The model gets the valves as the last pass or button press left them, so a valve opened by
    // the engine in this pass starts to act on the pressures in the next one.
    model.setValves(ZANTHLIB_SimOpenSet());
    // Seconds here, milliseconds elsewhere: 0.020 must stay equal to the 20 ms of the clock and
    // the engine, or pressures and timeouts drift apart.
    model.step(0.020);
    FeedModel();
    ZANTHLIB_ScanPass();
    ENGINE_ProcessPass(20);
    // Passes made while a procedure waits for the engine count as well, so this can grow by more
    // than the time given to Run.
    elapsedMs += 20;
  }
  void Pass() {
    PlantPass();
    // The UI tick comes after the engine, so timers see the engine state of the same pass. A tick
    // without a new screen yields null, which Show ignores.
    Show(UITIMER_DoCalls(20), &sSharedDynParmList);
    if (each) each();
  }
  void Run(int64_t ms) {
    // Rounds up to whole passes: Run(1100) makes 55, Run(50) makes 3.
    for (int64_t t = 0; t < ms; t += 20) Pass();
  }
  // Passes until pred holds; false when it did not within maxMs.
  bool RunUntil(const std::function<bool()>& pred, int64_t maxMs) {
    for (int64_t t = 0; t < maxMs; t += 20) {
      // Tested before the first pass, so a condition that already holds costs no time; the test
      // after the loop covers the last pass.
      if (pred()) return true;
      Pass();
    }
    return pred();
  }
  bool RunUntilScreen(const std::string& name, int64_t maxMs) {
    return RunUntil([&] { return shown == name; }, maxMs);
  }

  // ---- Operator ----
  // Presses a button of the shown screen: the command goes through the parser and the
  // function table as the session would dispatch it. The operation must be on the screen.
  const UIScreen* Press(const std::string& opname, const std::string& extra = "", const std::string& text = "x",
                        const std::string& optype = "function") {
    // A missing button is reported but the command is still sent, so the failures that follow show
    // what the procedure did with it.
    EXPECT_NE(rendered.find("\"" + opname + "\""), std::string::npos)
        << opname << " is not offered by " << shown;
    const std::string kind = shownKind.empty() ? "text_actionRow" : shownKind;
    // extra is placed right after the button object inside template, so it must be empty or begin
    // with a comma, as the results of Radio, Boxes and Forms do.
    std::string msg = "{\"commandSeqNum\":" + std::to_string(++seq) + ",\"template\":{\"name\":\"" + kind +
                      "\",\"actionBtnSelected\":{\"id\":\"0\",\"text\":\"" + text + "\",\"optype\":\"" + optype +
                      "\",\"opname\":\"" + opname + "\"}" + extra + "}}";
    return Dispatch(msg);
  }
  const UIScreen* PressHeader(const std::string& opname, const std::string& optype = "function") {
    EXPECT_NE(rendered.find("\"" + opname + "\""), std::string::npos)
        << opname << " is not offered by " << shown;
    // The header button stands beside template, not inside it; that is how the parser tells it
    // from an action button.
    std::string msg = "{\"commandSeqNum\":" + std::to_string(++seq) +
                      ",\"button\":{\"id\":\"0\",\"text\":\"Quit\",\"optype\":\"" + optype + "\",\"opname\":\"" +
                      opname + "\"},\"template\":{\"name\":\"" + shownKind + "\"}}";
    return Dispatch(msg);
  }
  static std::string Radio(const std::string& text) {
    // The text is inserted unescaped, so it must not contain quotes or backslashes.
    return ",\"radioBtnSelected\":{\"id\":\"0\",\"text\":\"" + text + "\",\"selected\":true}";
  }
  static std::string Boxes(const std::vector<std::pair<std::string, bool>>& boxes) {
    std::string s = ",\"checkboxValues\":[";
    for (size_t i = 0; i < boxes.size(); ++i) {
      if (i) s += ",";
      s += "{\"id\":\"" + std::to_string(i) + "\",\"type\":\"checkbox\",\"text\":\"" + boxes[i].first +
           "\",\"selected\":" + (boxes[i].second ? "true" : "false") + "}";
    }
    return s + "]";
  }
  static std::string Forms(const std::vector<std::pair<int, std::string>>& fields) {
    std::string s = ",\"formValues\":[";
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) s += ",";
      // Unlike the box ids, which are quoted positions, the field id is a bare number chosen by
      // the caller: {3, "70"} gives "id":3 and "value":"70".
      s += "{\"id\":" + std::to_string(fields[i].first) + ",\"type\":\"input\",\"label\":\"f\",\"value\":\"" +
           fields[i].second + "\"}";
    }
    return s + "]";
  }
  static const std::vector<std::pair<std::string, bool>>& AllSetUpBoxes() {
    static const std::vector<std::pair<std::string, bool>> b = {{"4-pressure hose connected", true},
                                                                {"Blocks installed", true},
                                                                {"Both angle cocks open", true},
                                                                {"Branch-pipe cut-out cock open", true},
                                                                {"Retainer in direct release", true}};
    return b;
  }

  // Shows a screen as the session does, through the renderer; the render must be valid JSON.
  void Show(const UIScreen* s, const DPARM* dyn) {
    // Null means no change of screen: the previous one stays in shown and rendered. An unknown
    // name given to ShowByName has the same effect if its record is null.
    if (!s) return;
    const char* text = MQTTUI_GenerateJSONMessage(s->pszTemplate, dyn, s->szScreenName);
    ASSERT_NE(text, nullptr) << s->szScreenName;
    cJSON* doc = cJSON_Parse(text);
    EXPECT_NE(doc, nullptr) << "invalid JSON from " << s->szScreenName << ": " << text;
    cJSON_Delete(doc);
    rendered = text;
    shown = s->szScreenName;
    shownKind = s->szTemplateKind;
    // A screen rendered again in place is entered once, so history lists changes of screen, not
    // renders.
    if (history.empty() || history.back() != shown) history.push_back(shown);
  }
  void ShowByName(const char* name) { Show(UIScreen_Record(name), &sSharedDynParmList); }

  // ---- Readings ----
  std::string Param(const char* name) {
    char out[APARM_FORMAT_SIZE] = {};
    APARM_GetParamString(list_, name, out);
    return out;
  }
  bool Flag(const char* name) {
    bool found = false;
    // A missing parameter gives false too, so a false result does not prove that the flag was set
    // to false.
    return APARM_GetParam_Bool(list_, name, &found) && found;
  }
  std::string Dyn(int i) {
    if (i >= sSharedDynParmList.iNumEntries) return "";
    char out[APARM_FORMAT_SIZE] = {};
    APARM_GetDynParamString(&sSharedDynParmList.sParams[i], out);
    return out;
  }
  // Goes through the same call as the procedures, so a pinned reading shows up here as well.
  uint16_t Reading(uint16_t adc) { return PROC_Pressure(adc, nullptr); }
  uint64_t Valves() { return ZANTHLIB_SimOpenSet(); }
  bool EngineIdle() {
    // A pending task or one still loaded counts as busy, since either means the engine has not let
    // go of its last work.
    return ENGINE_TaskState() != ENG_TASKSTATE_ACTIVE && ENGINE_TaskState() != ENG_TASKSTATE_PENDING &&
           ENGINE_LoadedTask() == nullptr;
  }

  // Indexed by ADC number. An empty entry lets the model's reading through; a set one stays in
  // force until it is replaced or reset.
  std::array<std::optional<Pin>, 8> pins;

  zclock::ScopedFakeClock clock;
  pneusim::Model model;
  std::string shown, shownKind, rendered;
  std::vector<std::string> history;
  // Called at the end of each Pass, after the UI tick, but not for passes made inside an engine
  // wait.
  std::function<void()> each;
  int64_t elapsedMs = 0;

 private:
  const UIScreen* Dispatch(const std::string& msg) {
    JSONControls* parsed = JSONParse_ParseControls(msg.c_str(), 0);
    EXPECT_NE(parsed, nullptr) << msg;
    if (!parsed) return nullptr;
    // The header button wins when a command carries both.
    const JSONParse_Button* b = parsed->bHdrBtn      ? &parsed->sHdrBtn
                                : parsed->bActionBtn ? &parsed->sActionBtn
                                                     : nullptr;
    if (!b) return nullptr;
    const UIScreen* s = nullptr;
    DPARM* dyn = nullptr;
    if (std::string(b->szOpType) == "screen") {
      s = UIScreen_Find(b->szOpName);
      dyn = &sSharedDynParmList;
    } else {
      EXPECT_TRUE(UIFunction_IsRow(b->szOpName)) << b->szOpName;
      // The function chooses the dynamic parameters itself through dyn. It may return no screen,
      // which callers see as null while shown stays as it was.
      s = UIFunction_Find(parsed, b->szOpName, &dyn);
    }
    Show(s, dyn);
    return s;
  }
  void FeedModel() {
    const pneusim::Counts counts = pneusim::Readings(model, pneusim::Calibration::Defaults());
    std::vector<uint8_t> rec(PLD_RUNTIME_SIZE, 0);
    // The first nine counts go into the runtime record as little-endian 16-bit values, two bytes
    // apart; the tenth is handed over separately below.
    for (int i = 0; i <= 8; ++i) bytes::PutLE16(rec.data() + RT_OFF_RAW + 2 * i, counts[static_cast<size_t>(i)]);
    ZANTHLIB_UpdateSimData(rec.data(), counts[9]);
  }
  static void RigWait(uint32_t) {
    // One pass whatever wait was asked for, and without a UI tick: the caller is itself inside a
    // UI function or timer, which a tick would enter again.
    if (current_) current_->PlantPass();
  }
  static bool RigReading(uint16_t adc, uint16_t* value, uint16_t* status) {
    // False hands the reading back to the normal path; this covers ADC numbers beyond the eight
    // pins.
    if (!current_ || adc >= current_->pins.size() || !current_->pins[adc]) return false;
    *value = current_->pins[adc]->value;
    *status = current_->pins[adc]->status;
    return true;
  }

  APARM* list_ = nullptr;
  uint64_t seq = 0;
  static inline ProcRig* current_ = nullptr;
};

inline constexpr uint64_t V(int n) { return uint64_t{1} << n; }

// True when want's screens appear in history in this order (others may stand between).
inline bool InOrder(const std::vector<std::string>& history, const std::vector<std::string>& want) {
  // i is the next name to find. History a, x, b with want a, b brings i to 2 and gives true; want
  // b, a stops at 1 and gives false. An empty want is true.
  size_t i = 0;
  for (const std::string& h : history)
    if (i < want.size() && h == want[i]) ++i;
  return i == want.size();
}

inline std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + " ";
  return s;
}

}  // namespace proctest

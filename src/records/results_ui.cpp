// The Utilities menu's results entries and the Set Clock screen. Nothing here waits on the
// disk: the erase runs on the writer and a UI timer procedure picks up its answer.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/clock.h"
#include "oplog/oplog.h"
#include "records/records.h"
#include "records/results_ui.h"
#include "ui/mqttui.h"
#include "ui/render.h"
#include "ui/uifunc.h"

namespace {

const UIScreen* Screen(const char* name) { return UIScreen_Record(name); }

// Sets a named text parameter that the screens display. The first call for a name creates the
// entry and later calls overwrite it; with no parameter list the text is dropped.
void SetText(const char* name, const std::string& text) {
  APARM* list = UIRender_ParamList();
  if (!list) return;
  bool alt = false;
  if (APARM_FindEntry(list, name, &alt) < 0)
    APARM_CreateString(list, name, text.c_str());
  else
    APARM_SetParam_String(list, name, text.c_str(), 0);
}

// The buffer takes 31 characters plus the terminator. The longest format used here, date and time
// followed by " UTC", needs 23, so a longer format must be checked against this size.
std::string UtcText(int64_t t, const char* fmt) {
  const time_t tt = static_cast<time_t>(t);
  tm parts{};
  gmtime_r(&tt, &parts);
  char out[32] = {};
  std::strftime(out, sizeof out, fmt, &parts);
  return out;
}

const UIScreen* Announce(const char* mode) {
  RESULTS_AnnounceView(MQTTUI_ControllingClient(), mode);
  return Screen("scrUtilitiesMenu");
}

const UIScreen* ResultsPage(JSONControls*) { return Announce("full"); }
const UIScreen* LiteResultsPage(JSONControls*) { return Announce("lite"); }
const UIScreen* DownloadResults(JSONControls*) { return Announce("download"); }

// ---- Erase ----

std::atomic<int> sEraseResult{-2};  // -2 idle, -3 running, else the count (-1 error)
int sEraseTimer = -1;

// Timer procedure that polls the erase. It returns nullptr while the state is -3; on the first
// finished answer it unregisters itself, puts the state back to idle and shows the outcome, with
// -1 turned into the store's last error.
const UIScreen* EraseDone(int, uint16_t, uint64_t) {
  const int r = sEraseResult.load();
  if (r == -3) return nullptr;
  UITIMER_Unregister(sEraseTimer, nullptr);
  sEraseTimer = -1;
  sEraseResult.store(-2);
  SetText("ResultsText", r < 0 ? "The results could not be erased: " + RESULTS_GetHealth().strLastError
                               : std::to_string(r) + " record(s) erased.");
  return Screen("scrEraseResultsDone");
}

// Runs in two passes: the menu entry gets the question with the current record count, and the
// "Erase" button then starts the job and leaves the answer to EraseDone.
const UIScreen* EraseResults(JSONControls* parsed) {
  // The menu entry asks; only the confirmation's own button erases.
  const bool confirm = parsed && parsed->bActionBtn && std::strcmp(parsed->sActionBtn.szText, "Erase") == 0 &&
                       !parsed->bMenuBtn;
  if (!confirm) {
    const RESULTS_Health h = RESULTS_GetHealth();
    SetText("ResultsText", "Erase the results that were downloaded or are older than " +
                               std::to_string(RESULTS_RetentionDays()) + " days? " + std::to_string(h.records) +
                               " record(s) are stored; the others are kept.");
    return Screen("scrEraseResults");
  }
  if (!RESULTS_Running()) {
    SetText("ResultsText", "The results store is not running.");
    return Screen("scrEraseResultsDone");
  }
  if (sEraseResult.load() == -3) return nullptr;  // one erase at a time
  // Must come before the asynchronous call. The callback may store its count at once, and setting
  // -3 afterwards would overwrite it and leave the timer polling forever.
  sEraseResult.store(-3);
  const std::string who = "operator client " + MQTTUI_ControllingClient();
  // A job that could not be started is stored as -1, so the timer reports it the same way as an
  // erase that failed.
  if (!RESULTS_EraseAsync({}, who, [](int n) { sEraseResult.store(n); })) sEraseResult.store(-1);
  sEraseTimer = UITIMER_Register("RESULTS_Erase_Proc", 100, EraseDone, 0);
  SetText("ResultsText", "Erasing...");
  return Screen("scrEraseResultsDone");
}

// ---- Set Clock ----

const JSONParse_FormEntry* Form(const JSONControls* m, int id) {
  if (!m) return nullptr;
  // Bounded by both the received count and the array's capacity, so a larger count cannot read
  // past sFormEntries.
  for (int i = 0; i < m->wNumFormEntries && i < JSONPARSE_MAX_FORMENTRIES; ++i)
    if (m->sFormEntries[i].iId == id) return &m->sFormEntries[i];
  return nullptr;
}

std::string FormText(const JSONParse_FormEntry* e) {
  if (!e) return "";
  char out[APARM_FORMAT_SIZE] = {};
  if (e->sValue.dwType == APARM_TYPE_STRING)
    std::snprintf(out, sizeof out, "%s", reinterpret_cast<const char*>(e->sValue.bValue));
  else
    APARM_GetDynParamString(&e->sValue, out);
  return out;
}

const UIScreen* ClockAnswer(const std::string& text) {
  SetText("ResultsText", text);
  return Screen("scrSetClockDone");
}

}  // namespace

bool RESULTS_ParseUtc(const std::string& date, const std::string& time, int64_t* out) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char tail = 0;
  // Checked first because the scan's widths are only maximums: "2024-1-15" would scan as three
  // numbers but has 9 characters, so it is refused here.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
  if (std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &tail) != 3) return false;
  // "12:30" gives 2, "12:30:45" gives 3, and "12:30:45x" gives 4 because the tail character also
  // matches, so it is refused.
  const int n = std::sscanf(time.c_str(), "%2d:%2d:%2d%c", &h, &mi, &s, &tail);
  if (n != 2 && n != 3) return false;
  if (n == 2) s = 0;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return false;
  tm parts{};
  // tm counts years from 1900 and months from 0, so February 2024 becomes 124 and 1.
  parts.tm_year = y - 1900;
  parts.tm_mon = mo - 1;
  parts.tm_mday = d;
  parts.tm_hour = h;
  parts.tm_min = mi;
  parts.tm_sec = s;
  const time_t t = timegm(&parts);
  // timegm folds 31 February into March: such a date was mistyped.
  tm back{};
  gmtime_r(&t, &back);
  // For example, 2023-02-30 comes back as 2 March, so the day differs. *out is written only after
  // this test.
  if (back.tm_mday != d || back.tm_mon != mo - 1) return false;
  *out = static_cast<int64_t>(t);
  return true;
}

void RESULTS_RefreshClockParams() {
  // Date and time are formatted from one reading, so they cannot fall on different sides of
  // midnight.
  const int64_t now = static_cast<int64_t>(zclock::Wall().tv_sec);
  SetText("ClockDate", UtcText(now, "%Y-%m-%d"));
  SetText("ClockTime", UtcText(now, "%H:%M:%S"));
  int64_t gps = 0;
  SetText("ClockGps", RESULTS_GpsTime(&gps) ? "GPS time: " + UtcText(gps, "%Y-%m-%d %H:%M:%S UTC")
                                            : std::string("GPS time: no fix"));
}

// Anything other than "Set" or "Use GPS Time" just refreshes and shows the screen. Otherwise the
// time comes from GPS or from form entries 0 (date) and 1 (time); a missing entry reads as empty
// text, which the parser refuses.
const UIScreen* UICTRL_SetClock(JSONControls* parsed) {
  // The menu entry and the answer's Continue show the screen; its own two buttons set.
  const char* action = parsed && parsed->bActionBtn && !parsed->bMenuBtn ? parsed->sActionBtn.szText : "";
  const bool gps = std::strcmp(action, "Use GPS Time") == 0;
  if (!gps && std::strcmp(action, "Set") != 0) {
    RESULTS_RefreshClockParams();
    return Screen("scrSetClock");
  }
  int64_t t = 0;
  if (gps) {
    if (!RESULTS_GpsTime(&t)) return ClockAnswer("No GPS fix: the GPS time is not available.");
  } else if (!RESULTS_ParseUtc(FormText(Form(parsed, 0)), FormText(Form(parsed, 1)), &t)) {
    return ClockAnswer("Enter the date as YYYY-MM-DD and the time as HH:MM:SS (UTC).");
  }
  std::string reason;
  if (!RESULTS_SetClock(t, reason)) return ClockAnswer(reason);
  // Refreshed again so that the read-outs show the clock as it is after the change.
  RESULTS_RefreshClockParams();
  return ClockAnswer("Clock set to " + UtcText(t, "%Y-%m-%d %H:%M:%S") + " UTC.");
}

void RESULTS_BindFunctions() {
  UICTRL_SetResultsFunctions({ResultsPage, LiteResultsPage, DownloadResults, EraseResults});
  static const UIFunctionBinding kBindings[] = {{"fnSetClock", UICTRL_SetClock}};
  // The count must match the number of entries in kBindings.
  UIFunction_Bind(kBindings, 1);
}

// Test records: one durable record per run of the single car test, the daily test and each
// calibration, written step by step from a queue so the operator's thread never waits on the
// disk. The procedures call RESULTS_Begin / RESULTS_Step / RESULTS_Finish; everything is a
// no-op while the store is not running.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/svc.h"

enum RESULTS_Kind : uint16_t { RESULTS_KIND_SCT = 1, RESULTS_KIND_DAILY = 2, RESULTS_KIND_CAL = 3 };
enum RESULTS_Verdict : uint16_t { RESULTS_PASS = 1, RESULTS_FAIL = 2, RESULTS_INFO = 3 };
enum RESULTS_Outcome : uint16_t {
  RESULTS_RUNNING = 0,
  RESULTS_PASSED = 1,
  RESULTS_FAILED = 2,
  RESULTS_QUIT = 3,
  RESULTS_VENTED = 4,
  RESULTS_INCOMPLETE = 5,  // the process ended while the record was open
};
const char* RESULTS_OutcomeName(uint16_t outcome);
const char* RESULTS_VerdictName(uint16_t verdict);
const char* RESULTS_KindName(uint16_t kind);

struct RESULTS_Value {
  const char* name;
  double value;
  const char* unit;
  double low = NAN;   // NaN: no limit
  double high = NAN;
};

// Who and what a record is about; fields left empty are simply not known.
struct RESULTS_Subject {
  std::string strOperator, strCar, strStamp, strLot;
  std::vector<std::string> features;  // car features ticked in car information
};

// Opens a record (a record still open is ended as quit first). title names the procedure.
void RESULTS_Begin(RESULTS_Kind kind, const char* title, const RESULTS_Subject* subject = nullptr);
// One finished step, committed at once.
void RESULTS_Step(const char* step, RESULTS_Verdict verdict, std::initializer_list<RESULTS_Value> values = {},
                  const char* failureTitle = nullptr);
void RESULTS_StepValues(const char* step, RESULTS_Verdict verdict, const std::vector<RESULTS_Value>& values,
                        const char* failureTitle = nullptr);
// The failure screen's title for the last step written (it shows after the verdict).
void RESULTS_AmendLastStep(const char* failureTitle);
// Ends the open record; a ticket for RESULTS_Committed, 0 when no record was open (or no store).
uint64_t RESULTS_Finish(RESULTS_Outcome outcome, const char* atStep = nullptr, const char* text = nullptr);
// True once the work queued up to that ticket is done (committed, or failed and reported).
bool RESULTS_Committed(uint64_t ticket);
// A record is open.
bool RESULTS_IsOpen();
bool RESULTS_Running();

// ---- Trace: one sample a second while a record is open ----
struct RESULTS_Sample {
  double bp = NAN, bc = NAN, aux = NAN, em = NAN, flow = NAN;
};
using RESULTS_SampleFn = bool (*)(RESULTS_Sample* out);
void RESULTS_SetSampler(RESULTS_SampleFn fn);
// Position for the record header; false when no fix.
struct RESULTS_Position {
  bool bFix = false;
  double lat = NAN, lon = NAN;
  std::string strFix;
  int64_t qwUtc = 0;  // GPS time, 0 when none
};
using RESULTS_PositionFn = bool (*)(RESULTS_Position* out);
void RESULTS_SetPositionSource(RESULTS_PositionFn fn);
// The device's last calibration and daily test (Unix seconds) as its configuration holds them;
// without a source the newest passed records of the store stand in.
using RESULTS_CalTimesFn = bool (*)(int64_t* lastCal, int64_t* lastDaily);
void RESULTS_SetCalTimesSource(RESULTS_CalTimesFn fn);

// ---- Start and stop ----
struct RESULTS_Options {
  std::string strDir;            // real directory of the database ("" = /opt/QMB/Results under the root)
  bool bMqtt = true;             // run the broker service
  uint32_t dwTraceFlushMs = 10000;
  uint32_t dwRetentionDays = 365;  // default retention: older records may be erased without export
  // Broker of the service; port 0 = the operator session's broker, topic base and login.
  std::string strHost = "localhost";
  uint16_t wPort = 0;
  std::string strTopicBase;   // "" = the operator session's
  std::string strFleetTopic;  // "" = /zanth/event/results/<serial>
  uint32_t dwMaxPagesForTest = 0;  // a database this small stands in for a full disk
};
// Starts the writer (and the broker service). False when already running.
bool RESULTS_Start(const RESULTS_Options& options);
void RESULTS_Stop();
// The procedures' start-up: starts the store with defaults and stops it at exit.
void RESULTS_Init();

// ---- Reading (any thread but the operator's; waits for the writer) ----
struct RESULTS_StepRow {
  int64_t seq = 0;
  std::string strName, strVerdict, strValuesJson, strFailure;
  int64_t qwAt = 0;
};
struct RESULTS_TraceRow {
  int64_t t = 0;  // ms since the start of the record
  double bp = NAN, bc = NAN, aux = NAN, em = NAN, flow = NAN;
};
struct RESULTS_Record {
  int64_t id = 0;
  std::string strUid, strKind, strTitle, strSerial, strSwRev, strOperator, strCar, strStamp, strLot, strFeatures;
  int64_t qwStarted = 0, qwEnded = 0, qwLastCal = 0, qwLastDaily = 0;
  std::string strOutcome, strOutcomeStep, strOutcomeText, strGpsFix;
  double lat = NAN, lon = NAN;
  bool bExported = false, bFleetSent = false;
  std::vector<RESULTS_StepRow> steps;
  std::vector<RESULTS_TraceRow> trace;
};
struct RESULTS_Filter {
  std::string strCar;          // substring, case-insensitive
  int64_t qwFrom = 0, qwTo = 0;  // Unix seconds, 0 = open
  std::string strOutcome;      // "" = any
  int limit = 200;
};
bool RESULTS_List(const RESULTS_Filter& filter, std::vector<RESULTS_Record>& out);
bool RESULTS_Get(int64_t id, bool withTrace, RESULTS_Record& out);
// Marks records exported.
bool RESULTS_MarkExported(const std::vector<int64_t>& ids);
// Erases those of ids (all when empty) that were exported or are older than the retention;
// the count erased, -1 on error. who and what go to the erase log and the operation log.
int RESULTS_Erase(const std::vector<int64_t>& ids, const std::string& who);
// As RESULTS_Erase without waiting: done(count) runs on the writer. False when not queued.
bool RESULTS_EraseAsync(const std::vector<int64_t>& ids, const std::string& who, void (*done)(int));
// The record as one JSON object (the fleet and export format).
std::string RESULTS_RecordJson(const RESULTS_Record& r, bool withTrace);

// ---- Health ----
struct RESULTS_Health {
  bool bOpen = false;
  int64_t records = 0, unsent = 0, dbBytes = 0;
  std::string strLastError;
};
RESULTS_Health RESULTS_GetHealth();
// The last error once: the operator is told about a broken store a single time.
bool RESULTS_TakeOperatorError(std::string& text);
// Service command: record count, unsent, database size, retention, last error; "R,<days>" sets
// the retention (1 to 3650 days), kept in the database.
void RESULTS_SvcCmd(SvcClient& client, const char* args);
inline constexpr uint32_t RESULTS_RETENTION_MAX_DAYS = 3650;
// Days after which a record may be erased without having been downloaded; false when refused.
bool RESULTS_SetRetentionDays(uint32_t days);
uint32_t RESULTS_RetentionDays();

// ---- Controller clock ----
// Sets the controller's wall clock: the host clock on the board, the clock seam's offset on a
// workstation. False with a reason when refused.
bool RESULTS_SetClock(int64_t unixSeconds, std::string& reason);
// GPS time when the receiver has a fix.
bool RESULTS_GpsTime(int64_t* unixSeconds);

// Who may erase: the controlling client id ("" = nobody). Tests replace the operator session's.
using RESULTS_ControllerFn = std::string (*)();
void RESULTS_SetControllerSource(RESULTS_ControllerFn fn);
// Broker service counters.
struct RESULTS_ServiceStats {
  bool bConnected = false;
  uint64_t requests = 0, dropped = 0, refused = 0, published = 0, acked = 0;
};
RESULTS_ServiceStats RESULTS_GetServiceStats();
// Tells the browser of clientId to open the results view ("full", "lite", "download").
void RESULTS_AnnounceView(const std::string& clientId, const char* mode);

// ---- Tests ----
bool RESULTS_StartForTest(const std::string& dir, bool mqtt = false);
void RESULTS_StopForTest();
// Waits until the queue is empty.
void RESULTS_Flush();
// A slow disk: the writer is held up this long before the work queued after it.
void RESULTS_StallForTest(int ms);
std::vector<RESULTS_Record> RESULTS_ReadAllForTest();

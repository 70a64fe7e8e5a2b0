// The results store through its public calls: a record written step by step, a process killed
// in the middle of a step, damaged and unusable databases, the first schema migrated, erase rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/clock.h"
#include "platform/platform.h"
#include "records/records.h"
#include "records/results_ui.h"
#include "records/store.h"
#include "support/test_root.h"

namespace {

using namespace std::chrono_literals;

// Drives the results store from start to stop and checks what comes back through its list, read,
// health and service calls. The fixture gives each of its tests a new directory and a constant
// sampler, so trace values can be compared exactly. Records are built in the order Begin, Step,
// Finish, and a flush comes before a ticket is asked about. Some tests go beneath the public
// calls, with raw SQLite or records::Store, to prepare a database the store must then cope with.
bool FixedSample(RESULTS_Sample* s) {
  s->bp = 90.5;
  s->bc = 0.25;
  s->aux = 89.0;
  s->em = 88.75;
  s->flow = 12;
  return true;
}

class ResultsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = root.path() + "/results";
    RESULTS_SetSampler(FixedSample);
  }
  // Runs after a failed ASSERT as well, so no test leaves a running store or a sampler to the
  // next. Tests that stopped the store themselves come here too: a second stop has to do no harm.
  void TearDown() override {
    RESULTS_StopForTest();
    RESULTS_SetSampler(nullptr);
  }
  std::string Db() const { return dir + "/" + records::kDbName; }
  // A record of three steps, the second failed, ended as given.
  void WriteRecord(const char* car, RESULTS_Outcome outcome) {
    RESULTS_Subject who;
    who.strOperator = "OP7";
    who.strCar = car;
    who.strStamp = "ST1";
    who.features = {"Vent Valve", "Car is loaded"};
    RESULTS_Begin(RESULTS_KIND_SCT, "Single Car Test", &who);
    RESULTS_Step("System leakage", RESULTS_PASS, {{"Flow", 42, "cim", NAN, 60}});
    RESULTS_Step("Piston travel", RESULTS_FAIL, {{"Travel", 10.5, "in", 6, 9}}, "13.8.5 Piston Travel Failure");
    RESULTS_Step("Rigging", RESULTS_PASS);
    // The outcome is what the caller passes and is not derived from the steps: a record ended as
    // passed keeps its failed second step and reads back as passed.
    RESULTS_Finish(outcome, outcome == RESULTS_FAILED ? "Piston travel" : "", "");
    RESULTS_Flush();
  }
  testsupport::TempRoot root;
  std::string dir;
};

TEST_F(ResultsStore, RecordWrittenStepByStepReadsBackCompleteWithTrace) {
  ASSERT_TRUE(RESULTS_StartForTest(dir));
  EXPECT_TRUE(RESULTS_GetHealth().bOpen);
  RESULTS_Begin(RESULTS_KIND_SCT, "Single Car Test", nullptr);
  RESULTS_Step("System leakage", RESULTS_PASS, {{"Flow", 42, "cim", NAN, 60}});
  // The trace takes a sample a second while the record is open (a busy machine may be late).
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Polls the record while it is still open. The checks run left to right, so open[0] is touched
  // only when the list holds exactly one record. The deadline uses the steady clock, which a
  // change of the wall clock does not move.
  for (;;) {
    std::vector<RESULTS_Record> open;
    RESULTS_Record r;
    if (RESULTS_List(RESULTS_Filter{}, open) && open.size() == 1 && RESULTS_Get(open[0].id, true, r) &&
        r.trace.size() >= 2)
      break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no second trace sample";
    std::this_thread::sleep_for(100ms);
  }
  RESULTS_Step("Piston travel", RESULTS_FAIL, {{"Travel", 10.5, "in", 6, 9}}, "13.8.5 Piston Travel Failure");
  // The ticket stands for the end of this record; once the flush has returned it must count as
  // committed, and no record may be open any more.
  const uint64_t ticket = RESULTS_Finish(RESULTS_FAILED, "Piston travel", "13.8.5 Piston Travel Failure");
  EXPECT_NE(ticket, 0u);
  RESULTS_Flush();
  EXPECT_TRUE(RESULTS_Committed(ticket));
  EXPECT_FALSE(RESULTS_IsOpen());

  const auto all = RESULTS_ReadAllForTest();
  ASSERT_EQ(all.size(), 1u);
  const RESULTS_Record& r = all[0];
  EXPECT_EQ(r.strKind, "sct");
  EXPECT_EQ(r.strOutcome, "failed");
  EXPECT_EQ(r.strOutcomeStep, "Piston travel");
  EXPECT_EQ(r.strOutcomeText, "13.8.5 Piston Travel Failure");
  EXPECT_GT(r.qwEnded, 0);
  EXPECT_GE(r.qwEnded, r.qwStarted);
  ASSERT_EQ(r.steps.size(), 2u);
  EXPECT_EQ(r.steps[0].seq, 1);
  EXPECT_EQ(r.steps[0].strName, "System leakage");
  EXPECT_EQ(r.steps[0].strVerdict, "pass");
  // The NAN low limit leaves no "low" member in the text, and 42 is written without a decimal
  // point.
  EXPECT_EQ(r.steps[0].strValuesJson, R"([{"name":"Flow","value":42,"unit":"cim","high":60}])");
  EXPECT_EQ(r.steps[1].strVerdict, "fail");
  EXPECT_EQ(r.steps[1].strFailure, "13.8.5 Piston Travel Failure");
  ASSERT_GE(r.trace.size(), 2u);
  EXPECT_DOUBLE_EQ(r.trace[0].bp, 90.5);
  EXPECT_DOUBLE_EQ(r.trace[0].em, 88.75);
  EXPECT_LT(r.trace[0].t, r.trace[1].t);

  // The export and fleet form carries the same record.
  const std::string json = RESULTS_RecordJson(r, true);
  EXPECT_NE(json.find(R"("outcome":"failed")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("bp":[90.5)"), std::string::npos) << json;
  const RESULTS_Health h = RESULTS_GetHealth();
  EXPECT_EQ(h.records, 1);
  EXPECT_EQ(h.unsent, 1);
  EXPECT_GT(h.dbBytes, 0);
}

// Position, fix and the device's calibration times go into the header as their sources give them.
TEST_F(ResultsStore, HeaderTakesPositionFixAndCalibrationTimes) {
  ASSERT_TRUE(RESULTS_StartForTest(dir));
  struct Case {
    RESULTS_PositionFn pos;
    const char* fix;
    bool located;
  };
  const Case cases[] = {
      {[](RESULTS_Position* p) {
         p->bFix = true;
         p->strFix = "GPS fix";
         p->lat = 41.5;
         p->lon = -87.25;
         return true;
       },
       "GPS fix", true},
      {[](RESULTS_Position* p) {
         // This source gives no text and returns false. The header then says "no fix", which
         // differs from the empty text of a record made without a source.
         p->bFix = false;
         return false;
       },
       "no fix", false},
      {nullptr, "", false},
  };
  RESULTS_SetCalTimesSource([](int64_t* cal, int64_t* daily) {
    *cal = 1767000000;
    *daily = 1767100000;
    return true;
  });
  for (const Case& c : cases) {
    RESULTS_SetPositionSource(c.pos);
    RESULTS_Begin(RESULTS_KIND_CAL, "Transducer Calibration");
    RESULTS_Finish(RESULTS_PASSED);
  }
  RESULTS_SetPositionSource(nullptr);
  RESULTS_SetCalTimesSource(nullptr);
  auto all = RESULTS_ReadAllForTest();
  ASSERT_EQ(all.size(), 3u);
  std::reverse(all.begin(), all.end());  // oldest first, as written
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].strKind, "calibration");
    EXPECT_EQ(all[i].strGpsFix, cases[i].fix);
    EXPECT_EQ(std::isfinite(all[i].lat), cases[i].located);
    EXPECT_EQ(all[i].qwLastCal, 1767000000);
    EXPECT_EQ(all[i].qwLastDaily, 1767100000);
  }
  EXPECT_DOUBLE_EQ(all[0].lon, -87.25);
}

// A power cut in the middle of a test: every step committed before it survives, and the record
// says it did not end.
TEST_F(ResultsStore, KillDuringAStepKeepsEveryCommittedStepAndMarksTheRecordIncomplete) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Forks before this process starts the store: threads do not come along into a child, so each
  // side has to start its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // _exit skips destructors and exit handlers, so the child does not take down the fixture it
    // copied from the parent.
    if (!RESULTS_StartForTest(dir)) ::_exit(3);
    RESULTS_Begin(RESULTS_KIND_SCT, "Single Car Test", nullptr);
    RESULTS_Step("System leakage", RESULTS_PASS);
    RESULTS_Step("Piston travel", RESULTS_PASS);
    RESULTS_Flush();
    if (::write(ready[1], "r", 1) != 1) ::_exit(4);
    // Steps keep coming until the kill lands in the middle of one.
    for (int i = 0;; ++i) {
      RESULTS_Step(("Step " + std::to_string(i)).c_str(), RESULTS_INFO);
      std::this_thread::sleep_for(1ms);
    }
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its own write end. If the child dies early, the last one closes with it,
  // read returns 0 and the test fails instead of waiting forever.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  std::this_thread::sleep_for(50ms);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  // SIGKILL cannot be caught, so the child never finished its record. Starting on the same
  // directory has to recover that database, and the record must then read as incomplete.
  ASSERT_TRUE(RESULTS_StartForTest(dir));
  const auto all = RESULTS_ReadAllForTest();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].strOutcome, "incomplete");
  // The flush came before the pipe byte, so two steps are certain; how many of the later ones
  // survive depends on the moment of the kill.
  ASSERT_GE(all[0].steps.size(), 2u);
  EXPECT_EQ(all[0].steps[0].strName, "System leakage");
  EXPECT_EQ(all[0].steps[1].strName, "Piston travel");
  // Steps are whole and in order: no gap, no half-written row.
  for (size_t i = 0; i < all[0].steps.size(); ++i) EXPECT_EQ(all[0].steps[i].seq, static_cast<int64_t>(i + 1));
}

// A broken store is reported (once to the operator) and the procedures' calls go on harmlessly.
TEST_F(ResultsStore, DamagedOrUnusableDatabaseIsReportedAndTheTestStillRuns) {
  struct Case {
    const char* name;
    void (*make)(const std::string& dir, const std::string& db);
  };
  const Case cases[] = {
      {"garbage file",
       [](const std::string& d, const std::string& db) {
         platform::MakeDirs(d);
         std::ofstream(db) << std::string(8192, 'x');
       }},
      {"database path is a directory",
       [](const std::string&, const std::string& db) { platform::MakeDirs(db); }},
      {"database of a newer version",
       [](const std::string& d, const std::string& db) {
         platform::MakeDirs(d);
         sqlite3* h = nullptr;
         sqlite3_open(db.c_str(), &h);
         sqlite3_exec(h, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
         sqlite3_close(h);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index of the case, taken from the pointer distance, gives each its own directory: 0, 1
    // and 2. The check after the loop reads directory 0, so the garbage file has to stay the first
    // case.
    dir = root.path() + "/" + std::to_string(&c - cases);
    c.make(dir, Db());
    // Starting succeeds even when the database cannot be used; the health tells whether it is
    // open.
    ASSERT_TRUE(RESULTS_StartForTest(dir));
    const RESULTS_Health h = RESULTS_GetHealth();
    EXPECT_FALSE(h.bOpen);
    EXPECT_FALSE(h.strLastError.empty());
    std::string told;
    EXPECT_TRUE(RESULTS_TakeOperatorError(told));
    EXPECT_EQ(told, h.strLastError);
    RESULTS_Begin(RESULTS_KIND_SCT, "Single Car Test", nullptr);
    RESULTS_Step("System leakage", RESULTS_PASS);
    const uint64_t t = RESULTS_Finish(RESULTS_PASSED);
    RESULTS_Flush();
    // The ticket counts as committed although nothing could be stored, so a procedure that waits
    // for it is not held up.
    EXPECT_TRUE(RESULTS_Committed(t));
    // The same fault is not shown to the operator again.
    EXPECT_FALSE(RESULTS_TakeOperatorError(told));
    RESULTS_StopForTest();
  }
  // The garbage file is still there: a damaged database is never overwritten.
  std::ifstream in(root.path() + "/0/" + records::kDbName);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, std::string(8192, 'x'));
}

// A disk that fills during a test: told once, the test goes on, what was committed stays.
TEST_F(ResultsStore, FullDiskIsReportedOnceAndWhatWasCommittedStays) {
  RESULTS_Options o;
  o.strDir = dir;
  o.bMqtt = false;
  // With pages of 4096 bytes, SQLite's usual size, 40 pages hold 163,840 bytes. The 200 step names
  // below need 200 * 2000 = 400,000, so the limit is reached within the second record, while the
  // first small one fits.
  o.dwMaxPagesForTest = 40;
  ASSERT_TRUE(RESULTS_Start(o));
  WriteRecord("TTX 1", RESULTS_PASSED);
  ASSERT_TRUE(RESULTS_GetHealth().strLastError.empty()) << RESULTS_GetHealth().strLastError;
  RESULTS_Begin(RESULTS_KIND_SCT, "Single Car Test", nullptr);
  const std::string big(2000, 'v');
  for (int i = 0; i < 200; ++i) RESULTS_Step(big.c_str(), RESULTS_PASS);
  const uint64_t t = RESULTS_Finish(RESULTS_PASSED);
  RESULTS_Flush();
  EXPECT_TRUE(RESULTS_Committed(t));
  std::string told;
  ASSERT_TRUE(RESULTS_TakeOperatorError(told));
  EXPECT_NE(told.find("full"), std::string::npos) << told;
  EXPECT_FALSE(RESULTS_TakeOperatorError(told));
  RESULTS_Record first;
  std::vector<RESULTS_Record> list;
  RESULTS_Filter f;
  f.strCar = "TTX 1";
  ASSERT_TRUE(RESULTS_List(f, list));
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(RESULTS_Get(list[0].id, false, first));
  EXPECT_EQ(first.steps.size(), 3u);
  EXPECT_EQ(first.strOutcome, "passed");
  // The service command says what the operator was told.
  struct Capture : SvcClient {
    std::string text;
    void Reply(std::string_view t) override { text = t; }
  } reply;
  // The operator's message has been taken by now, yet the service command still reports the error.
  // Two records are counted, as the header of the second went in before the space ran out.
  RESULTS_SvcCmd(reply, "");
  EXPECT_NE(reply.text.find("Records: 2."), std::string::npos) << reply.text;
  EXPECT_NE(reply.text.find("Retention: 365 days."), std::string::npos) << reply.text;
  EXPECT_NE(reply.text.find("full"), std::string::npos) << reply.text;
}

TEST_F(ResultsStore, FirstSchemaIsMigratedAndItsRecordsKept) {
  platform::MakeDirs(dir);
  {
    // Opens with the schema held at version 1. The inner scope ends the store's life before raw
    // SQLite writes to the same file.
    records::Store v1;
    ASSERT_TRUE(v1.Open(Db(), 1)) << v1.LastError();
    EXPECT_EQ(v1.Version(), 1);
  }
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(Db().c_str(), &h), SQLITE_OK);
  // Only some columns are given, so the migrated record shows what the rest read as: not exported,
  // not sent, no failure text. The fixed id 7 lets the record be fetched directly.
  ASSERT_EQ(sqlite3_exec(h,
                         "INSERT INTO records(id, uid, kind, title, car, started, ended, outcome) VALUES"
                         " (7, 'u-7', 'sct', 'Single Car Test', 'TTX 99', 1767225600, 1767229200, 'passed');"
                         "INSERT INTO steps(record_id, seq, name, verdict) VALUES (7, 1, 'System leakage', 'pass');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(h);

  ASSERT_TRUE(RESULTS_StartForTest(dir));
  EXPECT_TRUE(RESULTS_GetHealth().bOpen) << RESULTS_GetHealth().strLastError;
  RESULTS_Record r;
  ASSERT_TRUE(RESULTS_Get(7, true, r));
  EXPECT_EQ(r.strCar, "TTX 99");
  EXPECT_EQ(r.strOutcome, "passed");
  EXPECT_FALSE(r.bExported);
  EXPECT_FALSE(r.bFleetSent);
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_EQ(r.steps[0].strFailure, "");
  // New records go next to the old one, trace included.
  WriteRecord("TTX 100", RESULTS_PASSED);
  EXPECT_EQ(RESULTS_ReadAllForTest().size(), 2u);
  RESULTS_StopForTest();
  records::Store s;
  ASSERT_TRUE(s.Open(Db()));
  EXPECT_EQ(s.Version(), records::kSchemaVersion);
}

TEST_F(ResultsStore, EraseTakesOnlyExportedOrOldRecordsAndFiltersFindByCarAndOutcome) {
  zclock::ScopedFakeClock clock;
  clock->SetWall(1767225600 - 400LL * 86400);  // older than the retention
  ASSERT_TRUE(RESULTS_StartForTest(dir));
  WriteRecord("OLD 1", RESULTS_PASSED);
  clock->SetWall(1767225600);
  WriteRecord("TTX 1", RESULTS_FAILED);
  WriteRecord("TTX 2", RESULTS_PASSED);

  RESULTS_Filter f;
  // Matches a part of the car name in either case: "ttx" finds both TTX cars and leaves out OLD 1.
  f.strCar = "ttx";
  std::vector<RESULTS_Record> list;
  ASSERT_TRUE(RESULTS_List(f, list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].strCar, "TTX 2");  // newest first
  f.strOutcome = "failed";
  ASSERT_TRUE(RESULTS_List(f, list));
  ASSERT_EQ(list.size(), 1u);
  const int64_t failedId = list[0].id;
  EXPECT_EQ(list[0].strFeatures, "Vent Valve, Car is loaded");

  ASSERT_TRUE(RESULTS_MarkExported({failedId}));
  // An empty id list means every record that may go. OLD 1 goes by age, 400 days against the 365
  // of the retention, and TTX 1 because it was just marked as exported; TTX 2 is neither and
  // stays.
  EXPECT_EQ(RESULTS_Erase({}, "operator client c1"), 2);
  const auto left = RESULTS_ReadAllForTest();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].strCar, "TTX 2");
  EXPECT_EQ(RESULTS_Erase({}, "operator client c1"), 0);

  // The retention is a setting of its own: set by the service command, kept in the database.
  struct Capture : SvcClient {
    std::string text;
    void Reply(std::string_view t) override { text = t; }
  } reply;
  // Refused are 0, 3651, a negative number, trailing text, a missing number and an unknown
  // command; none of them may change the 365 days.
  for (const char* bad : {"R,0", "R,3651", "R,-5", "R,10x", "R,", "X"}) {
    RESULTS_SvcCmd(reply, bad);
    EXPECT_EQ(reply.text.rfind("Invalid", 0), 0u) << bad << ": " << reply.text;
  }
  EXPECT_EQ(RESULTS_RetentionDays(), 365u);
  // TTX 2 is now 20 days old: kept under 365 days, but due under 10. The restart in between shows
  // that the final erase uses the retention read back from the database.
  clock->SetWall(1767225600 + 20LL * 86400);
  RESULTS_SvcCmd(reply, "R,10");
  EXPECT_EQ(reply.text, "Results retention: 10 days.");
  RESULTS_StopForTest();
  ASSERT_TRUE(RESULTS_StartForTest(dir));
  EXPECT_EQ(RESULTS_RetentionDays(), 10u);
  RESULTS_SvcCmd(reply, "");
  EXPECT_NE(reply.text.find("Retention: 10 days."), std::string::npos) << reply.text;
  EXPECT_EQ(RESULTS_Erase({}, "operator client c1"), 1);
}

TEST(ResultsClock, DatesAreCheckedAndTheWorkstationClockIsNeverTouched) {
  struct Case {
    const char* date;
    const char* time;
    bool ok;
    int64_t want;
  };
  // Good times come out as UTC seconds; a missing seconds field is taken as 0, which is why the
  // second value is 15 less than the first. Impossible days, months and hours, a short year,
  // trailing text and empty input are refused.
  const Case cases[] = {
      {"2026-03-01", "12:30:15", true, 1772368215}, {"2026-03-01", "12:30", true, 1772368200},
      {"2026-02-31", "12:00:00", false, 0},         {"2026-13-01", "12:00:00", false, 0},
      {"2026-03-01", "24:00:00", false, 0},         {"26-03-01", "12:00:00", false, 0},
      {"2026-03-01x", "12:00:00", false, 0},        {"", "", false, 0},
  };
  for (const Case& c : cases) {
    int64_t t = 0;
    EXPECT_EQ(RESULTS_ParseUtc(c.date, c.time, &t), c.ok) << c.date << " " << c.time;
    if (c.ok) {
      EXPECT_EQ(t, c.want) << c.date << " " << c.time;
    }
  }
  testsupport::TempRoot root;  // a platform root: a workstation
  const int64_t host = static_cast<int64_t>(std::time(nullptr));
  std::string reason;
  ASSERT_TRUE(RESULTS_SetClock(1893456000, reason)) << reason;  // 2030-01-01
  EXPECT_NEAR(static_cast<double>(zclock::Wall().tv_sec), 1893456000.0, 5.0);
  EXPECT_NEAR(static_cast<double>(std::time(nullptr)), static_cast<double>(host), 5.0);
  EXPECT_FALSE(RESULTS_SetClock(100, reason));
  EXPECT_FALSE(reason.empty());
  // The offset belongs to the whole process and would shift later tests.
  zclock::SetWallOffsetNs(0);

  // With a store the setting outlives a restart.
  ASSERT_TRUE(RESULTS_StartForTest(root.path() + "/results"));
  ASSERT_TRUE(RESULTS_SetClock(1893456000, reason)) << reason;
  RESULTS_StopForTest();
  // Clearing the offset plays the restart: if the next start brings the set time back, it can only
  // come from the store.
  zclock::SetWallOffsetNs(0);
  ASSERT_TRUE(RESULTS_StartForTest(root.path() + "/results"));
  EXPECT_NEAR(static_cast<double>(zclock::Wall().tv_sec), 1893456000.0, 5.0);
  RESULTS_StopForTest();
  zclock::SetWallOffsetNs(0);
}

}  // namespace

/*
 * Keeps test records, their steps and their trace samples in SQLite, together with an erase log
 * and a few integer settings. Open must succeed first: it checks the file, runs the outstanding
 * migrations and closes off records left running. A record then starts with BeginRecord, whose id
 * ties the later steps, trace rows and final outcome to it. Export and fleet marks set afterwards
 * steer what Erase may remove and what Unsent returns. Calls that change several rows use a
 * transaction that rolls back on an early return, and failures leave their text in error_.
 */
#include "records/store.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/clock.h"

namespace records {

// BeginRecord leaves outcome out and relies on its default 'running', the value that Open, Erase
// and Unsent test for. Steps refer to their record with ON DELETE CASCADE, so deleting the record
// removes them too.
const char* const kSchemaV1 =
    "CREATE TABLE records("
    " id INTEGER PRIMARY KEY, uid TEXT UNIQUE NOT NULL, kind TEXT NOT NULL, title TEXT NOT NULL DEFAULT '',"
    " serial TEXT NOT NULL DEFAULT '', swrev TEXT NOT NULL DEFAULT '', operator TEXT NOT NULL DEFAULT '',"
    " car TEXT NOT NULL DEFAULT '', stamp TEXT NOT NULL DEFAULT '', lot TEXT NOT NULL DEFAULT '',"
    " features TEXT NOT NULL DEFAULT '', started INTEGER NOT NULL, ended INTEGER NOT NULL DEFAULT 0,"
    " outcome TEXT NOT NULL DEFAULT 'running', outcome_step TEXT NOT NULL DEFAULT '',"
    " outcome_text TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE steps("
    " id INTEGER PRIMARY KEY, record_id INTEGER NOT NULL REFERENCES records(id) ON DELETE CASCADE,"
    " seq INTEGER NOT NULL, name TEXT NOT NULL, verdict TEXT NOT NULL, vals TEXT NOT NULL DEFAULT '[]',"
    " at INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX steps_record ON steps(record_id, seq);";

namespace {

// Each entry brings the schema from version i to i+1.
const char* const kMigrations[] = {
    kSchemaV1,
    "ALTER TABLE records ADD COLUMN gps_lat REAL;"
    "ALTER TABLE records ADD COLUMN gps_lon REAL;"
    "ALTER TABLE records ADD COLUMN gps_fix TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN last_cal INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE records ADD COLUMN last_daily INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE records ADD COLUMN exported INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE records ADD COLUMN fleet_sent INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE steps ADD COLUMN failure TEXT NOT NULL DEFAULT '';"
    "CREATE TABLE trace(record_id INTEGER NOT NULL REFERENCES records(id) ON DELETE CASCADE,"
    " t INTEGER NOT NULL, bp REAL, bc REAL, aux REAL, em REAL, flow REAL);"
    "CREATE INDEX trace_record ON trace(record_id, t);"
    "CREATE INDEX records_started ON records(started);"
    "CREATE TABLE erase_log(at INTEGER NOT NULL, who TEXT NOT NULL, count INTEGER NOT NULL, detail TEXT NOT NULL);",
    "CREATE TABLE settings(key TEXT PRIMARY KEY, value INTEGER NOT NULL);",
};
// Adding a migration without raising kSchemaVersion, or the reverse, stops the build.
static_assert(sizeof(kMigrations) / sizeof(kMigrations[0]) == kSchemaVersion);

// Owns one prepared statement and finalizes it on destruction. A failed prepare leaves it null, so
// callers test it before binding. Parameters are numbered from 1, while result columns are
// numbered from 0.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  explicit operator bool() const { return s_ != nullptr; }
  sqlite3_stmt* get() const { return s_; }
  Stmt& Text(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the string may go away before the
    // statement is stepped.
    sqlite3_bind_text(s_, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Int(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& Real(int i, double v) {
    // NaN stands for "no value" and is stored as NULL; ColReal turns NULL back into NaN when
    // reading.
    if (std::isnan(v))
      sqlite3_bind_null(s_, i);
    else
      sqlite3_bind_double(s_, i, v);
    return *this;
  }
  int Step() { return sqlite3_step(s_); }
  bool Done() { return Step() == SQLITE_DONE; }
  // sqlite3_reset alone keeps the old bindings. Clearing them as well means a parameter left
  // unbound in the next round is NULL rather than the previous row's value.
  void Reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

std::string ColText(sqlite3_stmt* s, int i) {
  // A NULL column yields a null pointer, from which a std::string must not be built.
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? reinterpret_cast<const char*>(t) : "";
}
double ColReal(sqlite3_stmt* s, int i) {
  return sqlite3_column_type(s, i) == SQLITE_NULL ? NAN : sqlite3_column_double(s, i);
}

// A transaction that rolls back unless committed.
class Tx {
 public:
  // IMMEDIATE takes the write lock at the start, so a competing writer shows up here and not
  // halfway through the changes.
  explicit Tx(sqlite3* db) : db_(db) { ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK; }
  ~Tx() {
    if (ok_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool ok() const { return ok_; }
  bool Commit() {
    done_ = true;
    return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }

 private:
  sqlite3* db_;
  bool ok_ = false, done_ = false;
};

// ReadRecord reads these columns by position, from 0 for id to 22 for fleet_sent. A new column
// belongs at the end, with a matching line there.
const char kRecordColumns[] =
    "id, uid, kind, title, serial, swrev, operator, car, stamp, lot, features, started, ended, outcome,"
    " outcome_step, outcome_text, gps_lat, gps_lon, gps_fix, last_cal, last_daily, exported, fleet_sent";

}  // namespace

// Returns false in every case, so callers can write "return s.Done() || Fail(...)". It reads the
// connection's most recent error, so call it before any other SQLite call replaces that.
bool Store::Fail(const char* what) {
  error_ = std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "no database");
  return false;
}

bool Store::Exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  error_ = msg ? msg : sqlite3_errmsg(db_);
  sqlite3_free(msg);
  return false;
}

bool Store::Open(const std::string& path, int maxVersion) {
  Close();
  path_ = path;
  error_.clear();
  // NOMUTEX turns off SQLite's own locking of the connection, which is why a Store must stay with
  // one thread.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. The message is read from it
    // first, and then it is closed.
    Fail("open");
    Close();
    return false;
  }
  sqlite3_busy_timeout(db_, 2000);
  sqlite3_extended_result_codes(db_, 1);
  // A file that is not a database, or a damaged one, shows up here rather than mid-test.
  bool ok = Exec("PRAGMA journal_mode=WAL") && Exec("PRAGMA synchronous=FULL") && Exec("PRAGMA foreign_keys=ON");
  if (ok) {
    // An intact database answers with a single row "ok"; otherwise the rows describe the damage.
    Stmt check(db_, "PRAGMA quick_check");
    ok = check && check.Step() == SQLITE_ROW && ColText(check.get(), 0) == "ok";
    if (!ok) error_ = "database damaged (quick_check failed)";
  }
  ok = ok && Migrate(maxVersion);
  // Has to follow Migrate, since in a new file the records table does not exist until the first
  // migration has run.
  ok = ok && Exec("UPDATE records SET outcome='incomplete', ended=0 WHERE outcome='running'");
  if (!ok) {
    const std::string e = error_;
    Close();
    error_ = e;
    return false;
  }
  return true;
}

// SQLite does not keep this limit in the file, so it has to be set again after each Open. Zero
// pages leaves the limit alone.
void Store::LimitPages(uint32_t pages) {
  if (db_ && pages) Exec(("PRAGMA max_page_count=" + std::to_string(pages)).c_str());
}

void Store::Close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// A newly created file reports 0, so -1 is free to mean that the version could not be read.
int Store::Version() {
  Stmt s(db_, "PRAGMA user_version");
  return s && s.Step() == SQLITE_ROW ? sqlite3_column_int(s.get(), 0) : -1;
}

bool Store::Migrate(int maxVersion) {
  int v = Version();
  if (v < 0) return Fail("schema version");
  if (v > kSchemaVersion) {
    error_ = "database from a newer version (schema " + std::to_string(v) + ")";
    return false;
  }
  // Each step commits its schema change together with the new version number, so an interruption
  // leaves the file at the last complete version. A file at version 1 runs entry 1 and becomes 2,
  // then runs entry 2 and becomes 3. A lower maxVersion stops the loop early.
  for (; v < maxVersion && v < kSchemaVersion; ++v) {
    Tx tx(db_);
    if (!tx.ok()) return Fail("migration");
    if (!Exec(kMigrations[v])) return false;
    if (!Exec(("PRAGMA user_version=" + std::to_string(v + 1)).c_str())) return false;
    if (!tx.Commit()) return Fail("migration commit");
  }
  return true;
}

// Returns the new row id, or 0 on failure. The uid is unique, so beginning a second record with
// the same one fails.
int64_t Store::BeginRecord(const RESULTS_Record& h) {
  if (!db_) return 0;
  Stmt s(db_,
         "INSERT INTO records(uid, kind, title, serial, swrev, operator, car, stamp, lot, features, started,"
         " gps_lat, gps_lon, gps_fix, last_cal, last_daily) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!s) return Fail("begin"), 0;
  s.Text(1, h.strUid).Text(2, h.strKind).Text(3, h.strTitle).Text(4, h.strSerial).Text(5, h.strSwRev);
  s.Text(6, h.strOperator).Text(7, h.strCar).Text(8, h.strStamp).Text(9, h.strLot).Text(10, h.strFeatures);
  s.Int(11, h.qwStarted).Real(12, h.lat).Real(13, h.lon).Text(14, h.strGpsFix).Int(15, h.qwLastCal);
  s.Int(16, h.qwLastDaily);
  if (!s.Done()) return Fail("begin"), 0;
  return sqlite3_last_insert_rowid(db_);
}

bool Store::AddStep(int64_t record, const RESULTS_StepRow& st) {
  if (!db_) return false;
  Stmt s(db_, "INSERT INTO steps(record_id, seq, name, verdict, vals, at, failure) VALUES(?,?,?,?,?,?,?)");
  if (!s) return Fail("step");
  s.Int(1, record).Int(2, st.seq).Text(3, st.strName).Text(4, st.strVerdict).Text(5, st.strValuesJson);
  s.Int(6, st.qwAt).Text(7, st.strFailure);
  return s.Done() || Fail("step");
}

// An UPDATE that matches no row still ends in SQLITE_DONE, so true means the statement ran, not
// that such a step exists.
bool Store::AmendStepFailure(int64_t record, int64_t seq, const std::string& failure) {
  if (!db_) return false;
  Stmt s(db_, "UPDATE steps SET failure=? WHERE record_id=? AND seq=?");
  if (!s) return Fail("step");
  s.Text(1, failure).Int(2, record).Int(3, seq);
  return s.Done() || Fail("step");
}

bool Store::AddTrace(int64_t record, const std::vector<RESULTS_TraceRow>& rows) {
  if (!db_) return false;
  if (rows.empty()) return true;
  // Declared before the statement so that it is destroyed after it: on an early return the insert
  // is finalized first, then the whole batch is rolled back.
  Tx tx(db_);
  if (!tx.ok()) return Fail("trace");
  Stmt s(db_, "INSERT INTO trace(record_id, t, bp, bc, aux, em, flow) VALUES(?,?,?,?,?,?,?)");
  if (!s) return Fail("trace");
  for (const RESULTS_TraceRow& r : rows) {
    s.Int(1, record).Int(2, r.t).Real(3, r.bp).Real(4, r.bc).Real(5, r.aux).Real(6, r.em).Real(7, r.flow);
    if (!s.Done()) return Fail("trace");
    s.Reset();
  }
  return tx.Commit() || Fail("trace commit");
}

// Replacing 'running' with the final outcome is what makes the record visible to Unsent and open
// to Erase.
bool Store::FinishRecord(int64_t record, const std::string& outcome, const std::string& step, const std::string& text,
                         int64_t ended) {
  if (!db_) return false;
  Stmt s(db_, "UPDATE records SET outcome=?, outcome_step=?, outcome_text=?, ended=? WHERE id=?");
  if (!s) return Fail("finish");
  s.Text(1, outcome).Text(2, step).Text(3, text).Int(4, ended).Int(5, record);
  return s.Done() || Fail("finish");
}

// Marks all the ids or none. An exported record may be erased whatever its age.
bool Store::MarkExported(const std::vector<int64_t>& ids) {
  if (!db_) return false;
  Tx tx(db_);
  if (!tx.ok()) return Fail("export mark");
  Stmt s(db_, "UPDATE records SET exported=1 WHERE id=?");
  if (!s) return Fail("export mark");
  for (int64_t id : ids) {
    s.Int(1, id);
    if (!s.Done()) return Fail("export mark");
    s.Reset();
  }
  return tx.Commit() || Fail("export mark");
}

bool Store::MarkFleetSent(int64_t id) {
  if (!db_) return false;
  Stmt s(db_, "UPDATE records SET fleet_sent=1 WHERE id=?");
  // The comma binds the id and then steps. A null statement skips both and goes straight to Fail.
  return (s && (s.Int(1, id), s.Done())) || Fail("fleet mark");
}

// Selects the candidates, deletes them and logs the erase in one transaction, so records never
// disappear without a log row. Returns the number erased, or -1 on failure.
int Store::Erase(const std::vector<int64_t>& ids, int64_t olderThan, const std::string& who, std::string& detail) {
  if (!db_) return -1;
  Tx tx(db_);
  if (!tx.ok()) return Fail("erase"), -1;
  // A running record is never erased: it is still being written.
  const char* cond = "(exported=1 OR started<?) AND outcome<>'running'";
  // The ids are collected first and the query is finalized at the end of its block, so no rows are
  // deleted while it is still walking the table.
  std::vector<int64_t> gone;
  {
    Stmt q(db_, (std::string("SELECT id, car FROM records WHERE ") + cond).c_str());
    if (!q) return Fail("erase"), -1;
    q.Int(1, olderThan);
    while (q.Step() == SQLITE_ROW) {
      const int64_t id = sqlite3_column_int64(q.get(), 0);
      // An empty list accepts every candidate. With ids 4 and 9 and candidates 4 and 5, only 4 is
      // erased: an id that does not meet the condition is skipped silently.
      bool wanted = ids.empty();
      for (int64_t x : ids) wanted = wanted || x == id;
      if (!wanted) continue;
      gone.push_back(id);
      // Builds text such as "4:A12,9:B07". The length is tested before appending, so the last
      // entry may run past 900; later records are still erased but not listed. The text is
      // appended to what the caller passed in.
      if (detail.size() < 900) detail += (detail.empty() ? "" : ",") + std::to_string(id) + ":" + ColText(q.get(), 1);
    }
  }
  // Steps and trace rows go with the record through ON DELETE CASCADE, which works only because
  // Open switched foreign_keys on for this connection.
  Stmt d(db_, "DELETE FROM records WHERE id=?");
  if (!d) return Fail("erase"), -1;
  for (int64_t id : gone) {
    d.Int(1, id);
    if (!d.Done()) return Fail("erase"), -1;
    d.Reset();
  }
  // Written even when nothing was erased, with a count of 0.
  Stmt log(db_, "INSERT INTO erase_log(at, who, count, detail) VALUES(?,?,?,?)");
  if (!log) return Fail("erase"), -1;
  log.Int(1, static_cast<int64_t>(zclock::Wall().tv_sec)).Text(2, who).Int(3, static_cast<int64_t>(gone.size()));
  log.Text(4, detail);
  if (!log.Done()) return Fail("erase log"), -1;
  if (!tx.Commit()) return Fail("erase commit"), -1;
  return static_cast<int>(gone.size());
}

bool Store::ReadRecord(sqlite3_stmt* s, RESULTS_Record& r) {
  r.id = sqlite3_column_int64(s, 0);
  r.strUid = ColText(s, 1);
  r.strKind = ColText(s, 2);
  r.strTitle = ColText(s, 3);
  r.strSerial = ColText(s, 4);
  r.strSwRev = ColText(s, 5);
  r.strOperator = ColText(s, 6);
  r.strCar = ColText(s, 7);
  r.strStamp = ColText(s, 8);
  r.strLot = ColText(s, 9);
  r.strFeatures = ColText(s, 10);
  r.qwStarted = sqlite3_column_int64(s, 11);
  r.qwEnded = sqlite3_column_int64(s, 12);
  r.strOutcome = ColText(s, 13);
  r.strOutcomeStep = ColText(s, 14);
  r.strOutcomeText = ColText(s, 15);
  r.lat = ColReal(s, 16);
  r.lon = ColReal(s, 17);
  r.strGpsFix = ColText(s, 18);
  r.qwLastCal = sqlite3_column_int64(s, 19);
  r.qwLastDaily = sqlite3_column_int64(s, 20);
  r.bExported = sqlite3_column_int(s, 21) != 0;
  r.bFleetSent = sqlite3_column_int(s, 22) != 0;
  return true;
}

bool Store::List(const RESULTS_Filter& f, std::vector<RESULTS_Record>& out) {
  out.clear();
  if (!db_) return false;
  // Numbered parameters let one bound value serve both as the "no filter" test and as the
  // comparison. An empty text or a 0 switches its condition off; the car matches on any part,
  // ignoring ASCII case.
  std::string sql = std::string("SELECT ") + kRecordColumns +
                    " FROM records WHERE (?1='' OR instr(lower(car), lower(?1))>0) AND (?2=0 OR started>=?2)"
                    " AND (?3=0 OR started<=?3) AND (?4='' OR outcome=?4) ORDER BY started DESC, id DESC LIMIT ?5";
  Stmt s(db_, sql.c_str());
  if (!s) return Fail("list");
  s.Text(1, f.strCar).Int(2, f.qwFrom).Int(3, f.qwTo).Text(4, f.strOutcome);
  // A limit outside 1 to 1000 falls back to 200 rather than to the nearest bound, so 5000 also
  // gives 200.
  s.Int(5, f.limit > 0 && f.limit <= 1000 ? f.limit : 200);
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    RESULTS_Record r;
    ReadRecord(s.get(), r);
    out.push_back(std::move(r));
  }
  // The loop also ends on an error, so the last code tells a complete list from a broken one.
  return rc == SQLITE_DONE || Fail("list");
}

bool Store::Get(int64_t id, bool withTrace, RESULTS_Record& r) {
  r = RESULTS_Record{};
  if (!db_) return false;
  {
    Stmt s(db_, (std::string("SELECT ") + kRecordColumns + " FROM records WHERE id=?").c_str());
    if (!s) return Fail("get");
    s.Int(1, id);
    // An unknown id returns false without setting error_, so LastError may still hold an older
    // message.
    if (s.Step() != SQLITE_ROW) return false;
    ReadRecord(s.get(), r);
  }
  {
    // The id as second key keeps steps with equal seq in the order they were inserted.
    Stmt s(db_, "SELECT seq, name, verdict, vals, failure, at FROM steps WHERE record_id=? ORDER BY seq, id");
    if (!s) return Fail("get steps");
    s.Int(1, id);
    while (s.Step() == SQLITE_ROW) {
      RESULTS_StepRow st;
      st.seq = sqlite3_column_int64(s.get(), 0);
      st.strName = ColText(s.get(), 1);
      st.strVerdict = ColText(s.get(), 2);
      st.strValuesJson = ColText(s.get(), 3);
      st.strFailure = ColText(s.get(), 4);
      st.qwAt = sqlite3_column_int64(s.get(), 5);
      r.steps.push_back(std::move(st));
    }
  }
  if (withTrace) {
    Stmt s(db_, "SELECT t, bp, bc, aux, em, flow FROM trace WHERE record_id=? ORDER BY t");
    if (!s) return Fail("get trace");
    s.Int(1, id);
    while (s.Step() == SQLITE_ROW) {
      RESULTS_TraceRow t;
      t.t = sqlite3_column_int64(s.get(), 0);
      t.bp = ColReal(s.get(), 1);
      t.bc = ColReal(s.get(), 2);
      t.aux = ColReal(s.get(), 3);
      t.em = ColReal(s.get(), 4);
      t.flow = ColReal(s.get(), 5);
      r.trace.push_back(t);
    }
  }
  return true;
}

// Running records are left out because their content can still change. The lowest ids come first.
bool Store::Unsent(std::vector<int64_t>& ids) {
  ids.clear();
  if (!db_) return false;
  Stmt s(db_, "SELECT id FROM records WHERE fleet_sent=0 AND outcome NOT IN ('running') ORDER BY id");
  if (!s) return Fail("unsent");
  while (s.Step() == SQLITE_ROW) ids.push_back(sqlite3_column_int64(s.get(), 0));
  return true;
}

// The condition is pasted in as SQL text, and null counts all records. A closed database or a
// failed query also gives 0.
int64_t Store::Count(const char* where) {
  if (!db_) return 0;
  Stmt s(db_, (std::string("SELECT count(*) FROM records") + (where ? std::string(" WHERE ") + where : "")).c_str());
  return s && s.Step() == SQLITE_ROW ? sqlite3_column_int64(s.get(), 0) : 0;
}

// Only passed records count, and titleLike is a LIKE pattern, so "%" accepts any title. Without a
// match max() still returns one row holding NULL, which reads as 0.
int64_t Store::LastOf(const char* kind, const char* titleLike) {
  if (!db_) return 0;
  Stmt s(db_, "SELECT max(ended) FROM records WHERE kind=? AND outcome='passed' AND title LIKE ?");
  if (!s) return 0;
  s.Text(1, kind).Text(2, titleLike);
  return s.Step() == SQLITE_ROW ? sqlite3_column_int64(s.get(), 0) : 0;
}

// A stored 0 cannot be told apart from a key that was never set.
int64_t Store::Setting(const char* key) {
  if (!db_) return 0;
  Stmt s(db_, "SELECT value FROM settings WHERE key=?");
  if (!s) return 0;
  s.Text(1, key);
  return s.Step() == SQLITE_ROW ? sqlite3_column_int64(s.get(), 0) : 0;
}

bool Store::SetSetting(const char* key, int64_t value) {
  if (!db_) return false;
  // Inserts a new key or overwrites the existing one in a single statement; "excluded" is the row
  // that could not be inserted.
  Stmt s(db_, "INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!s) return Fail("setting");
  s.Text(1, key).Int(2, value);
  return s.Done() || Fail("setting");
}

int64_t Store::Bytes() {
  int64_t total = 0;
  // In WAL mode recent commits may sit only in the "-wal" file, so both sizes are added. A file
  // that does not exist adds nothing.
  for (const char* suffix : {"", "-wal"}) {
    struct stat st{};
    if (::stat((path_ + suffix).c_str(), &st) == 0) total += st.st_size;
  }
  return total;
}

}  // namespace records

// The results database: one SQLite file in WAL mode with full synchronous commits and a schema
// version (PRAGMA user_version) brought up to date by ordered migrations. Used by one thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "records/records.h"

namespace records {

inline constexpr int kSchemaVersion = 3;
inline constexpr const char* kDbName = "results.db";

class Store {
 public:
  Store() = default;
  ~Store() { Close(); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating) the file and migrates it to maxVersion. Records left running by an
  // earlier process are marked incomplete. False with LastError() on failure.
  bool Open(const std::string& path, int maxVersion = kSchemaVersion);
  void Close();
  bool IsOpen() const { return db_ != nullptr; }
  void LimitPages(uint32_t pages);
  int Version();
  const std::string& LastError() const { return error_; }
  const std::string& Path() const { return path_; }

  // ---- Writing (each call is one transaction) ----
  int64_t BeginRecord(const RESULTS_Record& header);
  bool AddStep(int64_t record, const RESULTS_StepRow& step);
  bool AmendStepFailure(int64_t record, int64_t seq, const std::string& failure);
  bool AddTrace(int64_t record, const std::vector<RESULTS_TraceRow>& rows);
  bool FinishRecord(int64_t record, const std::string& outcome, const std::string& step, const std::string& text,
                    int64_t ended);
  bool MarkExported(const std::vector<int64_t>& ids);
  bool MarkFleetSent(int64_t id);
  // Erases among ids (all when empty) those exported or started before olderThan; the count.
  int Erase(const std::vector<int64_t>& ids, int64_t olderThan, const std::string& who, std::string& detail);

  // ---- Reading ----
  bool List(const RESULTS_Filter& filter, std::vector<RESULTS_Record>& out);
  bool Get(int64_t id, bool withTrace, RESULTS_Record& out);
  bool Unsent(std::vector<int64_t>& ids);
  int64_t Count(const char* where);
  // Unix seconds of the last finished record of a kind (0 when none).
  int64_t LastOf(const char* kind, const char* titleLike);
  int64_t Bytes();
  // Settings kept with the records (0 when unset).
  int64_t Setting(const char* key);
  bool SetSetting(const char* key, int64_t value);

 private:
  bool Exec(const char* sql);
  bool Fail(const char* what);
  bool Migrate(int maxVersion);
  bool ReadRecord(sqlite3_stmt* s, RESULTS_Record& r);

  sqlite3* db_ = nullptr;
  std::string path_;
  std::string error_;
};

// The first schema, exactly as the first release wrote it (kept for the migration test).
extern const char* const kSchemaV1;

}  // namespace records

// The writer: one thread owns the database; the procedures' calls only queue work, so a slow
// or broken disk never holds the operator's thread. Each step is its own commit.
#include <cjson/cJSON.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "oplog/oplog.h"
#include "platform/platform.h"
#include "records/records.h"
#include "records/records_internal.h"
#include "records/store.h"
#include "ui/aparm.h"
#include "ui/render.h"

#ifdef RESULTS_HAVE_GPS
#include "peripherals/gps.h"
#endif

namespace records {
namespace {

using Job = std::function<void(Store&)>;

// The record now being written. An id of 0 means none, and the step, trace and finish code all
// test for that.
struct Open {
  int64_t id = 0;          // row id once begun (writer side)
  int64_t seq = 0;
  int64_t startMono = 0;
  std::string title;
};

// Everything the writer thread needs. The lock guards the queue, the two ticket counters and stop;
// the members marked as writer thread only are used without it.
struct Writer {
  std::mutex lock;
  std::condition_variable cond, doneCond;
  std::deque<Job> jobs;
  uint64_t queued = 0;     // tickets handed out
  uint64_t done = 0;       // tickets finished
  bool stop = false;
  std::thread thread;
  std::atomic<bool> running{false};
  RESULTS_Options options;
  Store store;             // writer thread only
  Open cur;                // writer thread only
  std::vector<RESULTS_TraceRow> pendingTrace;  // writer thread only
  int64_t lastFlushMono = 0;
  int64_t nextSampleMono = 0;
};

// Jobs look the writer up here while they run, so the pointer has to stay set until the thread has
// been joined.
std::atomic<Writer*> sW{nullptr};
std::mutex sStartLock;
// The callers' view of whether a record is open. It changes at once in Begin and Finish, while
// cur.id on the writer follows when the queued job runs.
std::atomic<bool> sOpen{false};
std::atomic<RESULTS_SampleFn> sSampler{nullptr};
std::atomic<RESULTS_PositionFn> sPosition{nullptr};
std::atomic<RESULTS_CalTimesFn> sCalTimes{nullptr};
std::atomic<uint32_t> sRetentionDays{365};
std::atomic<FinishedFn> sOnFinished{nullptr};

// Health as the service command and the operator see it (written by the writer).
std::mutex sHealthLock;
RESULTS_Health sHealth;
bool sErrorPending = false;
std::string sLastLogged;

int64_t WallSeconds() { return static_cast<int64_t>(zclock::Wall().tv_sec); }

// The same text twice in a row is logged and offered to the operator once; a disk failing on every
// step would otherwise fill the log. A different text counts as new again.
void NoteError(const std::string& what) {
  std::lock_guard g(sHealthLock);
  sHealth.strLastError = what;
  if (what != sLastLogged) {
    sLastLogged = what;
    sErrorPending = true;
    OpLog_Log(OPLOG_ERROR, "RESULTS", "Results store: %s", what.c_str());
  }
}

}  // namespace

// Runs on the writer, since it queries the store. Readers of the health report get this copy and
// need not wait for a job.
void RefreshHealth(Store& s) {
  std::lock_guard g(sHealthLock);
  sHealth.bOpen = s.IsOpen();
  sHealth.records = s.Count(nullptr);
  sHealth.unsent = s.Count("fleet_sent=0 AND outcome<>'running'");
  sHealth.dbBytes = s.IsOpen() ? s.Bytes() : 0;
}

namespace {

std::string DefaultDir() { return platform::Path("/opt/QMB/Results"); }

// Runs on the writer at start-up, and again at the start of a record if the store is still closed.
bool OpenStore(Writer& w) {
  const std::string dir = w.options.strDir.empty() ? DefaultDir() : w.options.strDir;
  if (!platform::MakeDirs(dir)) {
    NoteError("cannot create " + dir);
    return false;
  }
  if (!w.store.Open(dir + "/" + kDbName)) {
    NoteError(w.store.LastError());
    return false;
  }
  w.store.LimitPages(w.options.dwMaxPagesForTest);
  // A workstation's controller clock as it was last set.
  if (!platform::Root().empty())
    if (const int64_t offset = w.store.Setting("clock_offset_ns")) zclock::SetWallOffsetNs(offset);
  // The value kept in the database wins over the option when it lies in 1 to 3650. A kept 0 or
  // 5000 is ignored and the option, 365 by default, applies.
  const int64_t kept = w.store.Setting("retention_days");
  sRetentionDays.store(kept >= 1 && kept <= RESULTS_RETENTION_MAX_DAYS ? static_cast<uint32_t>(kept)
                                                                       : w.options.dwRetentionDays);
  RefreshHealth(w.store);
  return true;
}

// Writes the samples taken so far (the trace is committed in batches, not once a second).
void FlushTrace(Writer& w) {
  // Samples are dropped when the write fails or no record is open, so a broken disk cannot make
  // the batch grow without end.
  if (w.cur.id && !w.pendingTrace.empty() && w.store.IsOpen()) {
    if (!w.store.AddTrace(w.cur.id, w.pendingTrace)) NoteError(w.store.LastError());
  }
  w.pendingTrace.clear();
  w.lastFlushMono = zclock::MonotonicMs();
}

// Called whenever the queue has run empty, and returns early until a second has passed since the
// last sample.
void Sample(Writer& w) {
  const int64_t now = zclock::MonotonicMs();
  if (!w.cur.id) return;
  if (now < w.nextSampleMono) return;
  // Set before the sampler is asked, so a failed reading leaves a gap of a second rather than
  // being retried at once. The next time counts from now, not from the planned time, so a delay is
  // not followed by a burst.
  w.nextSampleMono = now + 1000;
  RESULTS_Sample s;
  const RESULTS_SampleFn fn = sSampler.load();
  // The sampler runs on the writer thread, not on the operator's.
  if (!fn || !fn(&s)) return;
  RESULTS_TraceRow r;
  // Milliseconds since RESULTS_Begin was called: a start at 50000 and a sample at 52500 give 2500.
  r.t = now - w.cur.startMono;
  r.bp = s.bp;
  r.bc = s.bc;
  r.aux = s.aux;
  r.em = s.em;
  r.flow = s.flow;
  w.pendingTrace.push_back(r);
  // With dwTraceFlushMs at 0, as in the tests, each sample is written as soon as it is taken.
  if (now - w.lastFlushMono >= static_cast<int64_t>(w.options.dwTraceFlushMs)) FlushTrace(w);
}

// The writer's loop: wait for work, empty the queue, take a sample if one is due, and start over.
void Run(Writer* w) {
  std::unique_lock lk(w->lock);
  while (true) {
    if (w->jobs.empty() && !w->stop) {
      // With a record open the thread wakes five times a second, so a sample comes at most about
      // 200 ms late; otherwise once a second is enough. A new job wakes it at once.
      const auto wait = std::chrono::milliseconds(w->cur.id ? 200 : 1000);
      zclock::WaitFor(w->cond, lk, wait, [&] { return !w->jobs.empty() || w->stop; });
    }
    while (!w->jobs.empty()) {
      Job job = std::move(w->jobs.front());
      w->jobs.pop_front();
      // The lock is released while the job runs. Post can then queue more work during a slow
      // write, and that is what keeps the callers from waiting on the disk.
      lk.unlock();
      job(w->store);
      lk.lock();
      // Jobs run in the order they were queued, one ticket each, so a count of 7 means that
      // tickets 1 to 7 are finished. A job that failed counts too.
      ++w->done;
      w->doneCond.notify_all();
    }
    // Tested only after the queue has been emptied, so work queued before the stop is still
    // carried out.
    if (w->stop) break;
    lk.unlock();
    Sample(*w);
    lk.lock();
  }
  lk.unlock();
  FlushTrace(*w);
  w->store.Close();
}

// Queues a job; its ticket, 0 when no writer runs.
constexpr size_t kMaxJobs = 4096;
// Tickets start at 1, which leaves 0 free to mean that nothing was queued: no writer, a stop under
// way, or a full queue.
uint64_t Post(Job job) {
  Writer* w = sW;
  if (!w) return 0;
  std::unique_lock g(w->lock);
  if (w->stop) return 0;
  if (w->jobs.size() >= kMaxJobs) {
    // A disk that stopped answering must not take the memory with it.
    g.unlock();
    NoteError("write queue full: a record entry was dropped");
    return 0;
  }
  w->jobs.push_back(std::move(job));
  w->cond.notify_one();
  // Counted under the same lock as the push, so ticket numbers match the order in the queue.
  return ++w->queued;
}

// Runs a job on the writer and waits for it (readers; never the operator's thread).
template <class T>
bool Call(std::function<T(Store&)> fn, T& out, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  // The promise is shared between caller and job, so a job that runs after the caller gave up
  // still has a valid one to set. Do not use this from a job or a finished hook: it would wait for
  // the writer from the writer thread itself and time out.
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  if (!Post([p, fn](Store& s) { p->set_value(fn(s)); })) return false;
  if (f.wait_for(limit) != std::future_status::ready) return false;
  out = f.get();
  return true;
}

// Reads one parameter of the UI's list; the buffer starts zeroed, so without a list the result is
// empty.
std::string Param(const char* name) {
  char out[APARM_FORMAT_SIZE] = {};
  if (APARM* l = UIRender_ParamList()) APARM_GetParamString(l, name, out);
  return out;
}

// Puts ", " between entries, so "A" and "B" become "A, B"; an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

// Built on the caller's thread, because the names and units are plain pointers that need not
// outlive the call.
std::string ValuesJson(const std::vector<RESULTS_Value>& values) {
  cJSON* a = cJSON_CreateArray();
  for (const RESULTS_Value& v : values) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "name", v.name ? v.name : "");
    // JSON has no NaN. A missing value is written as null so that the entry stays visible, while a
    // missing limit is left out.
    if (std::isfinite(v.value))
      cJSON_AddNumberToObject(o, "value", v.value);
    else
      cJSON_AddNullToObject(o, "value");
    cJSON_AddStringToObject(o, "unit", v.unit ? v.unit : "");
    if (std::isfinite(v.low)) cJSON_AddNumberToObject(o, "low", v.low);
    if (std::isfinite(v.high)) cJSON_AddNumberToObject(o, "high", v.high);
    cJSON_AddItemToArray(a, o);
  }
  char* text = cJSON_PrintUnformatted(a);
  std::string s = text ? text : "[]";
  cJSON_free(text);
  cJSON_Delete(a);
  return s;
}

// Ends the current record on the writer. The order matters: samples first, while cur still holds
// the id, then the outcome, then the reset, and last the hook, which gets the saved copy of the
// id.
void FinishOnWriter(Store& s, Open& cur, const std::string& outcome, const std::string& step, const std::string& text) {
  if (!cur.id) return;
  Writer* w = sW;
  if (w) FlushTrace(*w);
  const int64_t id = cur.id;
  if (s.IsOpen() && !s.FinishRecord(id, outcome, step, text, WallSeconds())) NoteError(s.LastError());
  // Cleared even if the write failed, so later steps cannot end up in a finished record.
  cur = Open{};
  RefreshHealth(s);
  if (const FinishedFn fn = sOnFinished.load()) fn(id);
}

}  // namespace

void SetFinishedHook(FinishedFn fn) { sOnFinished.store(fn); }

bool CallOnWriter(const std::function<bool(Store&)>& fn, int timeoutMs) {
  bool out = false;
  // True needs both: the job ran within the limit and fn itself returned true.
  return Call<bool>(fn, out, std::chrono::milliseconds(timeoutMs)) && out;
}

}  // namespace records

using namespace records;

// These names are stored and compared as text. The unsent count looks for 'running' and the begin
// job passes "quit" directly, so a change here must be made there too. An unknown number reads as
// running.
const char* RESULTS_OutcomeName(uint16_t o) {
  switch (o) {
    case RESULTS_PASSED: return "passed";
    case RESULTS_FAILED: return "failed";
    case RESULTS_QUIT: return "quit";
    case RESULTS_VENTED: return "vented";
    case RESULTS_INCOMPLETE: return "incomplete";
    default: return "running";
  }
}
const char* RESULTS_VerdictName(uint16_t v) {
  switch (v) {
    case RESULTS_PASS: return "pass";
    case RESULTS_FAIL: return "fail";
    default: return "info";
  }
}
// "calibration" and "daily" are also the keys with which a new record looks up the last
// calibration and daily test.
const char* RESULTS_KindName(uint16_t k) {
  switch (k) {
    case RESULTS_KIND_SCT: return "sct";
    case RESULTS_KIND_DAILY: return "daily";
    case RESULTS_KIND_CAL: return "calibration";
    default: return "other";
  }
}

void RESULTS_SetSampler(RESULTS_SampleFn fn) { sSampler.store(fn); }
// The position and calibration sources are called on the thread that calls RESULTS_Begin, so they
// should answer quickly.
void RESULTS_SetPositionSource(RESULTS_PositionFn fn) { sPosition.store(fn); }
void RESULTS_SetCalTimesSource(RESULTS_CalTimesFn fn) { sCalTimes.store(fn); }

bool RESULTS_Running() { return sW != nullptr; }
bool RESULTS_IsOpen() { return sOpen.load(); }

// Gathers the header on the caller's thread, so it shows the state at the moment the test began,
// and leaves the database work to a job.
void RESULTS_Begin(RESULTS_Kind kind, const char* title, const RESULTS_Subject* subject) {
  if (!sW) return;
  // Queued ahead of the new record's job, so the old record is closed before the new one opens.
  if (sOpen.load()) RESULTS_Finish(RESULTS_QUIT, nullptr, "a new test started");
  RESULTS_Record h;
  h.strKind = RESULTS_KindName(kind);
  h.strTitle = title ? title : "";
  h.strSerial = Param("serialnum");
  const std::string part = Param("swpartnum"), rev = Param("swrev");
  h.strSwRev = part.empty() && rev.empty() ? "" : part + "-" + rev;
  if (subject) {
    h.strOperator = subject->strOperator;
    h.strCar = subject->strCar;
    h.strStamp = subject->strStamp;
    h.strLot = subject->strLot;
    h.strFeatures = Joined(subject->features);
  }
  const timespec wall = zclock::Wall();
  h.qwStarted = static_cast<int64_t>(wall.tv_sec);
  const int64_t ms = static_cast<int64_t>(wall.tv_sec) * 1000 + wall.tv_nsec / 1000000;
  static std::atomic<uint32_t> counter{0};
  // Serial number, wall time in milliseconds and a counter that restarts after 999: the first
  // record of unit 123 at 1700000000.250 gets 123-1700000000250-0. The counter tells apart records
  // begun in the same millisecond.
  h.strUid = (h.strSerial.empty() ? std::string("unit") : h.strSerial) + "-" + std::to_string(ms) + "-" +
             std::to_string(counter.fetch_add(1) % 1000);
  if (const RESULTS_PositionFn pos = sPosition.load()) {
    RESULTS_Position p;
    if (pos(&p)) {
      h.lat = p.lat;
      h.lon = p.lon;
    }
    // Taken even when the source returned false, because GpsPositionNow fills in its fix text
    // before it reports that there is no fix.
    h.strGpsFix = p.strFix.empty() ? (p.bFix ? "fix" : "no fix") : p.strFix;
  }
  if (const RESULTS_CalTimesFn cal = sCalTimes.load()) {
    int64_t c = 0, d = 0;
    if (cal(&c, &d)) {
      h.qwLastCal = c;
      h.qwLastDaily = d;
    }
  }
  sOpen.store(true);
  // Taken here rather than in the job, so a queue held up by the disk does not shift the time axis
  // of the trace.
  const int64_t mono = zclock::MonotonicMs();
  Post([h, mono](Store& s) mutable {
    Writer* w = sW;
    if (!s.IsOpen() && w) OpenStore(*w);  // a store that failed earlier gets another chance
    // Normally the finish job has cleared this already. It matters when that job was dropped
    // because the queue was full.
    if (w && w->cur.id) FinishOnWriter(s, w->cur, "quit", "", "");
    if (!s.IsOpen() || !w) return;
    // Filled from the store only where the device's own source gave nothing or 0.
    if (!h.qwLastCal) h.qwLastCal = s.LastOf("calibration", "%");
    if (!h.qwLastDaily) h.qwLastDaily = s.LastOf("daily", "%");
    const int64_t id = s.BeginRecord(h);
    // Without an id cur stays empty, and the steps of this test are then skipped by their own
    // checks.
    if (!id) {
      NoteError(s.LastError());
      return;
    }
    w->cur = Open{id, 0, mono, h.strTitle};
    // The first sample is due at once instead of after a second.
    w->nextSampleMono = mono;
    w->lastFlushMono = zclock::MonotonicMs();
    RefreshHealth(s);
  });
}

void RESULTS_StepValues(const char* step, RESULTS_Verdict verdict, const std::vector<RESULTS_Value>& values,
                        const char* failureTitle) {
  if (!sW || !sOpen.load()) return;
  RESULTS_StepRow row;
  row.strName = step ? step : "";
  row.strVerdict = RESULTS_VerdictName(verdict);
  row.strValuesJson = ValuesJson(values);
  row.strFailure = failureTitle ? failureTitle : "";
  // The time the step was finished, not the time it reaches the disk.
  row.qwAt = WallSeconds();
  Post([row](Store& s) mutable {
    Writer* w = sW;
    // The caller's check saw only sOpen; the record may still have failed to open on the writer.
    if (!w || !w->cur.id || !s.IsOpen()) return;
    // Steps are numbered from 1 within a record, so 0 can mean that there is no step yet.
    row.seq = ++w->cur.seq;
    if (!s.AddStep(w->cur.id, row)) NoteError(s.LastError());
  });
}

void RESULTS_AmendLastStep(const char* failureTitle) {
  if (!sW || !sOpen.load() || !failureTitle) return;
  const std::string t = failureTitle;
  Post([t](Store& s) {
    Writer* w = sW;
    // Nothing to amend before the first step. The step is found by the current number, which works
    // because the queue keeps the order of the calls.
    if (!w || !w->cur.id || !w->cur.seq || !s.IsOpen()) return;
    if (!s.AmendStepFailure(w->cur.id, w->cur.seq, t)) NoteError(s.LastError());
  });
}

void RESULTS_Step(const char* step, RESULTS_Verdict verdict, std::initializer_list<RESULTS_Value> values,
                  const char* failureTitle) {
  RESULTS_StepValues(step, verdict, std::vector<RESULTS_Value>(values), failureTitle);
}

uint64_t RESULTS_Finish(RESULTS_Outcome outcome, const char* atStep, const char* text) {
  // The exchange lets one caller through: a second Finish for the same record finds false and gets
  // 0.
  if (!sW || !sOpen.exchange(false)) return 0;
  const std::string o = RESULTS_OutcomeName(outcome), st = atStep ? atStep : "", tx = text ? text : "";
  return Post([o, st, tx](Store& s) {
    if (Writer* w = sW) FinishOnWriter(s, w->cur, o, st, tx);
  });
}

bool RESULTS_Committed(uint64_t ticket) {
  Writer* w = sW;
  // Also true without a ticket or a writer, so a caller polling for its commit does not wait for
  // something that will never happen.
  if (!w || ticket == 0) return true;
  std::lock_guard g(w->lock);
  return w->done >= ticket;
}

void RESULTS_Flush() {
  Writer* w = sW;
  if (!w) return;
  std::unique_lock lk(w->lock);
  // Waits only for what is queued at this moment, not for work added meanwhile, and gives up after
  // ten seconds.
  const uint64_t want = w->queued;
  w->doneCond.wait_for(lk, std::chrono::seconds(10), [&] { return w->done >= want; });
}

// ---- Start and stop ----

namespace {

#ifdef RESULTS_HAVE_GPS
// Minutes come in ten-thousandths: 48 degrees with qwMin 300000 is 30 minutes, hence 48.5, and
// -48.5 for hemisphere S. West is negative in the same way.
double Degrees(const GpsCoord& c) {
  const double d = c.bDeg + static_cast<double>(c.qwMin) / 10000.0 / 60.0;
  return c.cHemi == 'S' || c.cHemi == 'W' ? -d : d;
}
bool GpsPositionNow(RESULTS_Position* out) {
  GpsRecords r;
  GPS_GetRecords(r);
  // Status A is NMEA's mark for valid data; the sentence must also still be within its lifetime.
  const bool fix = r.sRMC.cStatus == 'A' && r.sRMC.wLifeMs > 0;
  out->bFix = fix;
  // The fix text is written before the early return, so the record can say "no fix". Qualities of
  // 7 and above are not looked up in the name table and read plainly as "fix".
  out->strFix = fix ? (r.sGGA.bQuality < 7 ? cGGAFixStr[r.sGGA.bQuality] : "fix") : "no fix";
  if (!fix) return false;
  out->lat = Degrees(r.sRMC.sLat);
  out->lon = Degrees(r.sRMC.sLon);
  out->qwUtc = r.sRMC.sTime.qwUTC;
  return true;
}
#endif

}  // namespace

bool RESULTS_Start(const RESULTS_Options& options) {
  // Start and Stop share this lock, so one cannot run in the middle of the other.
  std::lock_guard g(sStartLock);
  if (sW) return false;
  {
    std::lock_guard h(sHealthLock);
    sHealth = RESULTS_Health{};
    sErrorPending = false;
    sLastLogged.clear();
  }
  auto* w = new Writer;
  w->options = options;
  sRetentionDays.store(options.dwRetentionDays);
  sOpen.store(false);
  // Published before the first Post, which finds its queue through sW. The thread does not exist
  // yet, so the opening job is sure to be the first in the queue.
  sW = w;
  w->running.store(true);
  // The store opens on the writer: start-up never waits on the disk either.
  Post([](Store&) {
    if (Writer* x = sW) OpenStore(*x);
  });
  w->thread = std::thread(Run, w);
  if (options.bMqtt) StartService(options);
  return true;
}

void RESULTS_Stop() {
  std::lock_guard g(sStartLock);
  Writer* w = sW;
  if (!w) return;
  // The broker service goes first, while the writer can still answer its calls.
  StopService();
  {
    std::lock_guard l(w->lock);
    w->stop = true;
    w->cond.notify_all();
  }
  // The join waits until the queue has been worked off and the store closed. Only then may sW be
  // cleared, since the remaining jobs still read it, and the object deleted.
  if (w->thread.joinable()) w->thread.join();
  sW = nullptr;
  sOpen.store(false);
  delete w;
}

void RESULTS_Init() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef RESULTS_HAVE_GPS
    // A source installed earlier is kept.
    if (!sPosition.load()) RESULTS_SetPositionSource(GpsPositionNow);
#endif
    RESULTS_Options o;
    RESULTS_Start(o);
    std::atexit([] { RESULTS_Stop(); });
  });
}

bool RESULTS_StartForTest(const std::string& dir, bool mqtt) {
  RESULTS_Options o;
  o.strDir = dir;
  o.bMqtt = mqtt;
  o.dwTraceFlushMs = 0;
  const bool ok = RESULTS_Start(o);
  // The store opens on the writer, so this waits until the opening job is done and a test can look
  // at the result straight away.
  RESULTS_Flush();
  return ok;
}

void RESULTS_StopForTest() { RESULTS_Stop(); }

void RESULTS_StallForTest(int ms) {
  // Holds up the writer, not the caller; jobs queued afterwards wait behind it.
  Post([ms](Store&) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
}

// ---- Reading ----

bool RESULTS_List(const RESULTS_Filter& filter, std::vector<RESULTS_Record>& out) {
  bool ok = false;
  std::vector<RESULTS_Record> rows;
  const bool called = Call<bool>([&filter, &rows](Store& s) { return s.List(filter, rows); }, ok);
  if (called) out = std::move(rows);
  return called && ok;
}

bool RESULTS_Get(int64_t id, bool withTrace, RESULTS_Record& out) {
  bool ok = false;
  RESULTS_Record r;
  const bool called = Call<bool>([id, withTrace, &r](Store& s) { return s.Get(id, withTrace, r); }, ok);
  if (called && ok) out = std::move(r);
  return called && ok;
}

bool RESULTS_MarkExported(const std::vector<int64_t>& ids) {
  bool ok = false;
  return Call<bool>(
             [ids](Store& s) {
               // The ids are captured by value, so the job owns its list.
               const bool r = s.MarkExported(ids);
               if (!r) NoteError(s.LastError());
               return r;
             },
             ok) &&
         ok;
}

namespace {
// Shared by the waiting and the queued erase, so both use the same cutoff and write the same log
// entry.
int EraseOnWriter(Store& s, const std::vector<int64_t>& ids, const std::string& who) {
  Writer* w = sW;
  if (!w || !s.IsOpen()) return -1;
  // The retention in seconds before now: 365 days are 365 * 86400 = 31536000 s.
  const int64_t olderThan = WallSeconds() - static_cast<int64_t>(RESULTS_RetentionDays()) * 86400;
  std::string detail;
  const int r = s.Erase(ids, olderThan, who, detail);
  if (r < 0)
    NoteError(s.LastError());
  else
    OpLog_Log(OPLOG_INFO, "RESULTS", "Results erased by '%s': %d record(s) [%s]", who.c_str(), r, detail.c_str());
  RefreshHealth(s);
  return r;
}
}  // namespace

int RESULTS_Erase(const std::vector<int64_t>& ids, const std::string& who) {
  int n = -1;
  if (!Call<int>([&](Store& s) { return EraseOnWriter(s, ids, who); }, n)) return -1;
  return n;
}

bool RESULTS_EraseAsync(const std::vector<int64_t>& ids, const std::string& who, void (*done)(int)) {
  // A return of false means the job was not queued, and done will then not be called. Otherwise
  // done runs on the writer with the count, or -1 on error, and must not wait for the writer.
  return Post([ids, who, done](Store& s) {
           const int n = EraseOnWriter(s, ids, who);
           if (done) done(n);
         }) != 0;
}

std::vector<RESULTS_Record> RESULTS_ReadAllForTest() {
  RESULTS_Filter f;
  f.limit = 1000;
  std::vector<RESULTS_Record> list, out;
  RESULTS_List(f, list);
  // The list supplies the ids; each record is then read in full, with steps and trace, in a job of
  // its own.
  for (const RESULTS_Record& r : list) {
    RESULTS_Record full;
    if (RESULTS_Get(r.id, true, full)) out.push_back(std::move(full));
  }
  return out;
}

// Works on the record alone, without the store, so it needs no job and can run on any thread.
std::string RESULTS_RecordJson(const RESULTS_Record& r, bool withTrace) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddNumberToObject(o, "id", static_cast<double>(r.id));
  cJSON_AddStringToObject(o, "uid", r.strUid.c_str());
  cJSON_AddStringToObject(o, "kind", r.strKind.c_str());
  cJSON_AddStringToObject(o, "title", r.strTitle.c_str());
  cJSON_AddStringToObject(o, "serial", r.strSerial.c_str());
  cJSON_AddStringToObject(o, "swrev", r.strSwRev.c_str());
  cJSON_AddStringToObject(o, "operator", r.strOperator.c_str());
  cJSON_AddStringToObject(o, "car", r.strCar.c_str());
  cJSON_AddStringToObject(o, "stamp", r.strStamp.c_str());
  cJSON_AddStringToObject(o, "lot", r.strLot.c_str());
  cJSON_AddStringToObject(o, "features", r.strFeatures.c_str());
  cJSON_AddNumberToObject(o, "started", static_cast<double>(r.qwStarted));
  cJSON_AddNumberToObject(o, "ended", static_cast<double>(r.qwEnded));
  cJSON_AddNumberToObject(o, "lastCal", static_cast<double>(r.qwLastCal));
  cJSON_AddNumberToObject(o, "lastDaily", static_cast<double>(r.qwLastDaily));
  cJSON_AddStringToObject(o, "outcome", r.strOutcome.c_str());
  cJSON_AddStringToObject(o, "outcomeStep", r.strOutcomeStep.c_str());
  cJSON_AddStringToObject(o, "outcomeText", r.strOutcomeText.c_str());
  cJSON_AddStringToObject(o, "gpsFix", r.strGpsFix.c_str());
  // The position goes in as a pair or not at all; a reader has to expect both keys to be absent.
  if (std::isfinite(r.lat) && std::isfinite(r.lon)) {
    cJSON_AddNumberToObject(o, "lat", r.lat);
    cJSON_AddNumberToObject(o, "lon", r.lon);
  }
  cJSON_AddBoolToObject(o, "exported", r.bExported);
  cJSON* steps = cJSON_AddArrayToObject(o, "steps");
  for (const RESULTS_StepRow& s : r.steps) {
    cJSON* so = cJSON_CreateObject();
    cJSON_AddNumberToObject(so, "seq", static_cast<double>(s.seq));
    cJSON_AddStringToObject(so, "name", s.strName.c_str());
    cJSON_AddStringToObject(so, "verdict", s.strVerdict.c_str());
    cJSON_AddNumberToObject(so, "at", static_cast<double>(s.qwAt));
    cJSON_AddStringToObject(so, "failure", s.strFailure.c_str());
    cJSON* vals = cJSON_Parse(s.strValuesJson.c_str());
    // The stored text is parsed so that the values become real JSON rather than a string. Text
    // that is not an array is freed and replaced by an empty one. Either way the new item then
    // belongs to so.
    cJSON_AddItemToObject(so, "values", vals && cJSON_IsArray(vals) ? vals : (cJSON_Delete(vals), cJSON_CreateArray()));
    cJSON_AddItemToArray(steps, so);
  }
  if (withTrace) {
    // Columns, not rows: t, bp, bc, aux, em, flow (null for a missing reading).
    cJSON* tr = cJSON_AddObjectToObject(o, "trace");
    const char* names[] = {"t", "bp", "bc", "aux", "em", "flow"};
    for (int c = 0; c < 6; ++c) {
      cJSON* col = cJSON_AddArrayToObject(tr, names[c]);
      for (const RESULTS_TraceRow& t : r.trace) {
        // Times go out in seconds: 2500 ms becomes 2.5.
        const double v = c == 0 ? static_cast<double>(t.t) / 1000.0
                         : c == 1 ? t.bp
                         : c == 2 ? t.bc
                         : c == 3 ? t.aux
                         : c == 4 ? t.em
                                  : t.flow;
        // A missing reading still takes its place as null, so all columns have the same length and
        // index i means the same moment in each.
        cJSON_AddItemToArray(col, std::isfinite(v) ? cJSON_CreateNumber(v) : cJSON_CreateNull());
      }
    }
  }
  char* text = cJSON_PrintUnformatted(o);
  std::string s = text ? text : "{}";
  cJSON_free(text);
  cJSON_Delete(o);
  return s;
}

// ---- Health ----

RESULTS_Health RESULTS_GetHealth() {
  std::lock_guard g(sHealthLock);
  return sHealth;
}

bool RESULTS_TakeOperatorError(std::string& text) {
  std::lock_guard g(sHealthLock);
  // Reading the text uses it up; the flag is raised again only by an error whose text differs from
  // the last one logged.
  if (!sErrorPending) return false;
  sErrorPending = false;
  text = sHealth.strLastError;
  return true;
}

uint32_t RESULTS_RetentionDays() { return sRetentionDays.load(); }

bool RESULTS_SetRetentionDays(uint32_t days) {
  // Zero is refused, as it would make every record old enough to erase.
  if (days < 1 || days > RESULTS_RETENTION_MAX_DAYS) return false;
  bool ok = false;
  const bool called = Call<bool>(
      [days](Store& s) {
        const bool r = s.IsOpen() && s.SetSetting("retention_days", days);
        if (!r && s.IsOpen()) NoteError(s.LastError());
        return r;
      },
      ok);
  if (!called || !ok) return false;
  // Changed only after the database has accepted the value, so a failed write leaves the old
  // retention in force.
  sRetentionDays.store(days);
  OpLog_Log(OPLOG_INFO, "RESULTS", "Results retention set to %u days.", days);
  return true;
}

// With no argument it reports the health; "R,90" sets 90 days; other text is answered as invalid.
void RESULTS_SvcCmd(SvcClient& client, const char* args) {
  const std::string a = args ? args : "";
  char text[512];
  if (a.size() > 2 && (a[0] == 'R' || a[0] == 'r') && a[1] == ',') {
    char* end = nullptr;
    const unsigned long days = std::strtoul(a.c_str() + 2, &end, 10);
    // strtoul would also accept a sign or leading blanks, so the first character must be a digit
    // and nothing may follow the number: "R,-5" and "R,90x" are both refused.
    const bool number = end && *end == '\0' && a[2] >= '0' && a[2] <= '9';
    if (!number || days < 1 || days > RESULTS_RETENTION_MAX_DAYS) {
      std::snprintf(text, sizeof text, "Invalid retention: give 1 to %u days.", RESULTS_RETENTION_MAX_DAYS);
    } else if (!RESULTS_SetRetentionDays(static_cast<uint32_t>(days))) {
      std::snprintf(text, sizeof text, "Retention not stored: the results store is not open.");
    } else {
      std::snprintf(text, sizeof text, "Results retention: %lu days.", days);
    }
    CCP_SendReply(client, text);
    return;
  }
  if (!a.empty()) {
    CCP_SendReply(client, "Invalid Command");
    return;
  }
  const RESULTS_Health h = RESULTS_GetHealth();
  // The error text is cut at 300 characters so that the whole reply fits the buffer.
  std::snprintf(text, sizeof text,
                "Results store: %s. Records: %lld. Unsent: %lld. Database size: %lld bytes. Retention: %u days. "
                "Last error: %.300s.",
                !RESULTS_Running() ? "not running" : h.bOpen ? "open" : "not open", static_cast<long long>(h.records),
                static_cast<long long>(h.unsent), static_cast<long long>(h.dbBytes), RESULTS_RetentionDays(),
                h.strLastError.empty() ? "none" : h.strLastError.c_str());
  CCP_SendReply(client, text);
}

// ---- Controller clock ----

bool RESULTS_SetClock(int64_t unixSeconds, std::string& reason) {
  // 2020-01-01 to 2100-01-01: anything else is a typing error, not a date.
  if (unixSeconds < 1577836800 || unixSeconds > 4102444800) {
    reason = "Date out of range.";
    return false;
  }
  // Read before the change, for the log entry at the end.
  const int64_t before = WallSeconds();
  if (platform::Root().empty()) {
    timespec ts{static_cast<time_t>(unixSeconds), 0};
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
      reason = std::string("The clock could not be set: ") + std::strerror(errno) + ".";
      return false;
    }
  } else {
    // A workstation keeps its own clock: only the controller's view moves.
    const timespec now = zclock::Wall();
    const int64_t nowNs = static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    // New offset = old offset + wanted time - time shown now. With an offset of 5 s, a shown time
    // of 1700000005 and a wanted 1700000100 the result is 5 + 95 = 100 s. The range check above
    // also keeps the nanoseconds within int64: the latest date is about 4.1e18.
    const int64_t offset = zclock::WallOffsetNs() + unixSeconds * 1000000000LL - nowNs;
    zclock::SetWallOffsetNs(offset);
    // Kept with the records so that a restart keeps the controller's time.
    Post([offset](Store& s) {
      if (s.IsOpen() && !s.SetSetting("clock_offset_ns", offset)) NoteError(s.LastError());
    });
  }
  OpLog_Log(OPLOG_INFO, "MQTTUI", "Controller clock set from %lld to %lld.", static_cast<long long>(before),
            static_cast<long long>(unixSeconds));
  return true;
}

bool RESULTS_GpsTime(int64_t* unixSeconds) {
  const RESULTS_PositionFn pos = sPosition.load();
  RESULTS_Position p;
  // A fix alone is not enough: the receiver must also have delivered a time, since 0 stands for
  // none. On false the caller's variable is left untouched.
  if (!pos || !pos(&p) || !p.bFix || p.qwUtc <= 0) return false;
  *unixSeconds = p.qwUtc;
  return true;
}

// Results over the broker: request/response topics under the operator base for the results
// view, and every finished record published once (QoS 1) for a fleet collector. A record whose
// publication the broker has not acknowledged stays unsent and goes again after a reconnect.
// The service has its own broker connection so it never competes with the operator session.
// A client asks on results/request/<its id> (the board's ACL holds it to its own id) and is
// answered on results/response/<its id>.
#include <cjson/cJSON.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "common/clock.h"
#include "oplog/oplog.h"
#include "records/records.h"
#include "records/records_internal.h"
#include "records/store.h"
#include "ui/mqtt_client.h"
#include "ui/mqttui.h"

namespace records {
namespace {

// Largest request payload taken, inclusive: 16384 bytes is queued, 16385 is dropped and counted
// before anything is copied.
constexpr int kMaxRequestBytes = 16384;
// Applies to requests_ and announce_ separately, so a flood of requests does not use up the room
// for view announcements.
constexpr size_t kMaxQueued = 32;
constexpr int kMaxClientId = 64;
// Records per get or export; with traces fewer, so that one answer stays a few megabytes.
constexpr size_t kMaxIds = 200;
constexpr size_t kMaxIdsWithTrace = 25;

std::string DefaultController() { return MQTTUI_ControllingClient(); }
// Source of the id of the client in control. It is atomic because it can be replaced while the
// service thread is calling it; Handle loads it anew for each request.
std::atomic<RESULTS_ControllerFn> sController{DefaultController};

// Three kinds of thread meet here. Library callbacks, the store's writer and callers of Announce
// only fill queues under lock_ and wake cond_; the thread in Run empties them and does the slow
// work. A finished id goes from finished_ through SendFleet into inflight_, from there through
// OnPublish into acked_, and is then marked sent in the store.
class Service final : public mqttui::ClientEvents {
 public:
  explicit Service(const RESULTS_Options& o) : opt_(o) {}

  // The hook goes in before the thread starts; an id that arrives early waits in finished_ until
  // Run gets to it.
  void Start() {
    SetFinishedHook(&Service::Finished);
    thread_ = std::thread([this] { Run(); });
  }
  // The order matters: the hook is removed first so no new ids are handed over, then the thread is
  // joined, and only then is client_ destroyed, because Run uses it without a lock.
  void Stop() {
    SetFinishedHook(nullptr);
    {
      std::lock_guard g(lock_);
      stop_ = true;
      cond_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    client_.reset();
  }

  // ---- Library thread ----
  void OnConnect(int result) override {
    // A non-zero result is a refused connection, so nothing is marked for sending.
    if (result != 0) return;
    connected_.store(true);
    {
      std::lock_guard g(lock_);
      inflight_.clear();  // what was in flight is re-sent from the unsent marks
      resend_ = true;
      cond_.notify_all();
    }
  }
  void OnDisconnect(int) override { connected_.store(false); }
  // Runs when the library reports a publication done. A mid not in inflight_, such as that of an
  // answer or an announcement, is ignored. The store is not touched here: the id is queued and Run
  // marks it, which keeps the library thread from waiting on the writer.
  void OnPublish(int mid) override {
    int64_t id = 0;
    {
      std::lock_guard g(lock_);
      auto it = inflight_.find(mid);
      if (it == inflight_.end()) return;
      id = it->second;
      inflight_.erase(it);
      acked_.push_back(id);
      cond_.notify_all();
    }
    stats_acked_.fetch_add(1);
  }
  void OnMessage(const char* topic, const void* payload, int length, int) override {
    if (!topic || !payload || length <= 0 || length > kMaxRequestBytes) {
      stats_dropped_.fetch_add(1);
      return;
    }
    std::lock_guard g(lock_);
    // Dropped rather than blocked, since waiting here would hold up the library thread and the
    // acknowledgements it delivers.
    if (requests_.size() >= kMaxQueued) {
      stats_dropped_.fetch_add(1);
      return;
    }
    const std::string prefix = base_ + "results/request/";
    const std::string t = topic;
    if (t.compare(0, prefix.size(), prefix) != 0) {
      stats_dropped_.fetch_add(1);
      return;
    }
    // What follows the prefix is the client id: with base "/x/", topic
    // "/x/results/request/panel-1" gives "panel-1". Handle checks its characters. The payload is
    // copied by length, as it has no terminator.
    requests_.push_back({t.substr(prefix.size()), std::string(static_cast<const char*>(payload), length)});
    cond_.notify_all();
  }

  static void Finished(int64_t id);
  // Any thread: the service's own thread publishes it.
  void Announce(const std::string& clientId, const char* mode) {
    if (!ClientIdOk(clientId) || !mode) return;
    std::lock_guard g(lock_);
    if (announce_.size() >= kMaxQueued) return;
    announce_.push_back({clientId, mode});
    cond_.notify_all();
  }
  // The counters are read one by one without lock_, so the result is not a snapshot of a single
  // moment: acked may already include a record that published did not yet show.
  RESULTS_ServiceStats Stats() const {
    RESULTS_ServiceStats s;
    s.bConnected = connected_.load();
    s.requests = stats_requests_.load();
    s.dropped = stats_dropped_.load();
    s.refused = stats_refused_.load();
    s.published = stats_published_.load();
    s.acked = stats_acked_.load();
    return s;
  }

 private:
  // The id becomes the last level of the response topic, so '/', '+' and '#' must not pass: they
  // would change the topic or make it a wildcard. "panel-1" passes; "a/b" and an empty id do not.
  static bool ClientIdOk(const std::string& id) {
    if (id.empty() || id.size() > kMaxClientId) return false;
    for (char c : id)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '@' || c == ':'))
        return false;
    return true;
  }

  // Takes ownership of doc and deletes it on every path, so callers must not touch it afterwards.
  // Returns false when printing fails, when there is no client or when the library rejects the
  // message. mid may be null if the caller does not track the acknowledgement.
  bool Publish(const std::string& topic, cJSON* doc, int qos, int* mid) {
    char* text = cJSON_PrintUnformatted(doc);
    cJSON_Delete(doc);
    if (!text) return false;
    const int rc = client_ ? client_->Publish(mid, topic, text, static_cast<int>(std::strlen(text)), qos, false) : -1;
    cJSON_free(text);
    return rc == mqttui::kOk;
  }

  // Called from Run without lock_ held. False means not yet or not possible; client_ is then empty
  // and Run tries again. A port of 0 in the options means borrowing host, port and login from the
  // operator session, while a topic base given in the options still wins over the configured one.
  bool Configure() {
    std::string base = opt_.strTopicBase;
    std::string host = opt_.strHost;
    int port = opt_.wPort;
    int keepAlive = 30;
    if (port == 0) {
      // The operator session's broker once its configuration is loaded.
      if (MQTTUI_GetState() == MQTTUI_ST_INITIALIZING) return false;
      const MQTTUICfg c = MQTTUI_ActiveConfig();
      host = c.szHostName;
      port = c.wPort;
      if (base.empty()) base = c.szTopicBase;
    }
    if (base.empty()) base = "/zanth/action/control/";
    // The other topics are appended directly to base_, so it must end in a slash: "/a/b" becomes
    // "/a/b/".
    if (base.back() != '/') base += '/';
    // Set before the client starts, because OnMessage reads it from the library thread.
    base_ = base;
    client_ = mqttui::NewMosquittoClient(this);
    if (!client_) return false;
    client_->SetProtocol(1);
    // The login file belongs to the operator session's broker, so it is read only when that broker
    // is used. With an explicit port no login or TLS is set here.
    if (opt_.wPort == 0) {
      MQTTUI_BrokerCredentials cred;
      if (!MQTTUI_ReadBrokerCredentials(cred)) {
        OpLog_Log(OPLOG_ERROR, "RESULTS", "Broker login file must not be used; results service not started.");
        client_.reset();
        return false;
      }
      if (!cred.user.empty()) client_->SetLogin(cred.user, cred.password);
      if (!cred.caFile.empty()) client_->SetTls(cred.caFile, cred.certFile, cred.keyFile);
    }
    if (client_->Start() != mqttui::kOk || client_->Connect(host, port, keepAlive) != mqttui::kOk) {
      // The library keeps retrying a connect it has started; one that did not start is retried here.
      client_.reset();
      return false;
    }
    return true;
  }

  // lock_ is held only while waiting and while taking the queues; it is released for broker setup,
  // store calls and publishing.
  void Run() {
    std::unique_lock lk(lock_);
    while (!stop_) {
      if (!client_) {
        lk.unlock();
        const bool ok = Configure();
        lk.lock();
        if (!ok) {
          // Two seconds between attempts; the stop_ predicate lets Stop end the pause early.
          zclock::WaitFor(cond_, lk, std::chrono::seconds(2), [&] { return stop_; });
          continue;
        }
      }
      cond_.wait_for(lk, std::chrono::seconds(1), [&] {
        return stop_ || resend_ || !requests_.empty() || !finished_.empty() || !acked_.empty() || !announce_.empty();
      });
      if (stop_) break;
      // All queues are emptied in one go under the lock, so callbacks can go on filling them while
      // this batch is worked through.
      std::deque<Request> reqs, opens;
      reqs.swap(requests_);
      opens.swap(announce_);
      std::vector<int64_t> fin(finished_.begin(), finished_.end()), acks(acked_.begin(), acked_.end());
      finished_.clear();
      acked_.clear();
      const bool resend = resend_;
      resend_ = false;
      lk.unlock();
      // Subscription on each connect: the session is clean.
      if (resend && client_) client_->Subscribe(base_ + "results/request/+", 1);
      // Acknowledgements are stored before the unsent records are listed below; the other way
      // round, a record just acknowledged would be listed and published again.
      for (int64_t id : acks)
        CallOnWriter(
            [id](Store& s) {
              const bool ok = s.MarkFleetSent(id);
              RefreshHealth(s);
              return ok;
            },
            5000);
      if (resend) {
        std::vector<int64_t> unsent;
        CallOnWriter([&unsent](Store& s) { return s.Unsent(unsent); }, 5000);
        fin.insert(fin.end(), unsent.begin(), unsent.end());
      }
      // An id can be both newly finished and still unsent: finished 7 with unsent 5 and 7 gives 5
      // and 7, each tried once, lowest first.
      std::set<int64_t> once(fin.begin(), fin.end());
      for (int64_t id : once) SendFleet(id);
      for (const Request& r : opens) {
        cJSON* o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "clientId", r.clientId.c_str());
        cJSON_AddStringToObject(o, "mode", r.text.c_str());
        // Announcements are not kept for later: without a connection they are discarded, and the
        // object must then be freed here because Publish does not get it.
        if (connected_.load()) Publish(base_ + "results/open", o, 0, nullptr);
        else cJSON_Delete(o);
      }
      for (const Request& r : reqs) Handle(r.clientId, r.text);
      lk.lock();
    }
  }

  // Every early return leaves the record unsent in the store, so the listing after the next
  // connect picks it up again.
  void SendFleet(int64_t id) {
    if (!connected_.load() || !client_) return;
    {
      // Only the service thread adds to inflight_, so an id found absent here stays absent until
      // it is registered below, even though the lock is released for the store read.
      std::lock_guard g(lock_);
      for (const auto& [mid, x] : inflight_)
        if (x == id) return;  // already on its way
    }
    RESULTS_Record r;
    bool got = false;
    CallOnWriter([&](Store& s) { return got = s.Get(id, true, r); }, 5000);
    // The record is read afresh, so one acknowledged since it was queued is skipped here. A failed
    // read leaves got false and ends the same way.
    if (!got || r.bFleetSent || r.strOutcome == "running") return;
    // A configured fleet topic is used as it stands; otherwise the topic ends in the record's
    // serial, or in "unit" when that is empty.
    const std::string topic =
        !opt_.strFleetTopic.empty() ? opt_.strFleetTopic
                                    : "/zanth/event/results/" + (r.strSerial.empty() ? std::string("unit") : r.strSerial);
    const std::string text = RESULTS_RecordJson(r, true);
    int mid = 0;
    std::lock_guard g(lock_);
    // Registered under the lock so that an acknowledgement cannot overtake it.
    if (client_->Publish(&mid, topic, text.data(), static_cast<int>(text.size()), 1, false) == mqttui::kOk) {
      inflight_[mid] = id;
      stats_published_.fetch_add(1);
    }
  }

  // Entries that are not numbers or are below 1 are skipped and do not count towards the cap;
  // fractions are cut off. [3, "x", 0, 7.9] gives 3 and 7. Anything but an array gives an empty
  // list, and duplicates stay.
  static std::vector<int64_t> Ids(const cJSON* a) {
    std::vector<int64_t> ids;
    if (!cJSON_IsArray(a)) return ids;
    for (const cJSON* i = a->child; i && ids.size() < kMaxIds; i = i->next)
      if (cJSON_IsNumber(i) && i->valuedouble >= 1) ids.push_back(static_cast<int64_t>(i->valuedouble));
    return ids;
  }

  // A missing or non-string field gives an empty string, and so does a null object, so a request
  // without "filter" needs no special case. Longer values are cut to max bytes.
  static std::string Str(const cJSON* o, const char* name, size_t max = 64) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, name);
    return cJSON_IsString(v) && v->valuestring ? std::string(v->valuestring).substr(0, max) : "";
  }
  // 0 stands for absent, not a number, not positive or too large. The bound lies below 2^53, up to
  // which a double holds whole numbers exactly.
  static int64_t Num(const cJSON* o, const char* name) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, name);
    return cJSON_IsNumber(v) && v->valuedouble > 0 && v->valuedouble < 9e15 ? static_cast<int64_t>(v->valuedouble) : 0;
  }

  // Runs on the service thread. Malformed or misattributed requests are dropped without an answer;
  // everything past those checks gets exactly one attempt at an answer, errors included.
  void Handle(const std::string& clientId, const std::string& text) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> req(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
    if (!req || !cJSON_IsObject(req.get())) {
      stats_dropped_.fetch_add(1);
      return;
    }
    const std::string op = Str(req.get(), "op");
    // An id in the message must be the topic's: nobody asks in another client's name.
    const cJSON* named = cJSON_GetObjectItemCaseSensitive(req.get(), "clientId");
    if (!ClientIdOk(clientId) || (named && (!cJSON_IsString(named) || clientId != named->valuestring))) {
      stats_dropped_.fetch_add(1);
      return;
    }
    stats_requests_.fetch_add(1);
    cJSON* res = cJSON_CreateObject();
    // Returned unchanged so the client can match the answer to its question; a reqId that is not a
    // number is left out.
    const cJSON* reqId = cJSON_GetObjectItemCaseSensitive(req.get(), "reqId");
    if (cJSON_IsNumber(reqId)) cJSON_AddNumberToObject(res, "reqId", reqId->valuedouble);
    cJSON_AddStringToObject(res, "op", op.c_str());
    const std::string controller = sController.load()();
    // An empty controller id means nobody is in control, so no client gets the rights to erase or
    // mark.
    const bool inControl = !controller.empty() && controller == clientId;
    bool ok = true;
    std::string error;
    if (op == "list") {
      RESULTS_Filter f;
      const cJSON* flt = cJSON_GetObjectItemCaseSensitive(req.get(), "filter");
      f.strCar = Str(flt, "car");
      f.qwFrom = Num(flt, "from");
      f.qwTo = Num(flt, "to");
      f.strOutcome = Str(flt, "outcome", 16);
      // A limit of 5000 becomes 1000; an absent or zero limit keeps the filter's default.
      if (const int64_t l = Num(req.get(), "limit")) f.limit = static_cast<int>(std::min<int64_t>(l, 1000));
      std::vector<RESULTS_Record> rows;
      ok = CallOnWriter([&](Store& s) { return s.List(f, rows); }, 5000);
      cJSON* arr = cJSON_AddArrayToObject(res, "records");
      for (const RESULTS_Record& r : rows) cJSON_AddItemToArray(arr, cJSON_Parse(RESULTS_RecordJson(r, false).c_str()));
    } else if (op == "get" || op == "export") {
      std::vector<int64_t> ids = Ids(cJSON_GetObjectItemCaseSensitive(req.get(), "ids"));
      if (const int64_t id = Num(req.get(), "id")) ids.push_back(id);
      const bool trace = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(req.get(), "trace"));
      // Cut after the single "id" was appended, so the cap covers both sources: 30 ids with trace
      // leave the first 25.
      if (trace && ids.size() > kMaxIdsWithTrace) ids.resize(kMaxIdsWithTrace);
      cJSON* arr = cJSON_AddArrayToObject(res, "records");
      std::vector<int64_t> found;
      for (int64_t id : ids) {
        RESULTS_Record r;
        bool got = false;
        CallOnWriter([&](Store& s) { return got = s.Get(id, trace, r); }, 5000);
        if (!got) continue;
        found.push_back(id);
        cJSON_AddItemToArray(arr, cJSON_Parse(RESULTS_RecordJson(r, trace).c_str()));
      }
      // Only the client in control marks records exported (monitors only read).
      if (op == "export" && inControl && !found.empty()) {
        CallOnWriter([&](Store& s) { return s.MarkExported(found); }, 5000);
        cJSON_AddBoolToObject(res, "marked", true);
      }
      // An export that finds nothing is still a success with an empty list, whereas a get that
      // finds nothing is an error.
      ok = op == "export" || !found.empty();
      if (!ok) error = "No such record.";
    } else if (op == "erase") {
      if (!inControl) {
        ok = false;
        error = "Only the client in control may erase results.";
        stats_refused_.fetch_add(1);
        OpLog_Log(OPLOG_WARN, "RESULTS", "Erase refused for client '%s' (not in control).", clientId.c_str());
      } else {
        const std::vector<int64_t> ids = Ids(cJSON_GetObjectItemCaseSensitive(req.get(), "ids"));
        // An empty list counts as zero erased without calling the store. A negative result means
        // failure and is reported as 0 erased with ok false.
        const int n = ids.empty() ? 0 : RESULTS_Erase(ids, "browser client " + clientId);
        ok = n >= 0;
        cJSON_AddNumberToObject(res, "erased", n < 0 ? 0 : n);
        if (!ok) error = "The results store could not erase.";
      }
    } else if (op == "health") {
      const RESULTS_Health h = RESULTS_GetHealth();
      cJSON_AddNumberToObject(res, "records", static_cast<double>(h.records));
      cJSON_AddNumberToObject(res, "unsent", static_cast<double>(h.unsent));
      cJSON_AddStringToObject(res, "lastError", h.strLastError.c_str());
    } else {
      ok = false;
      error = "Unknown request.";
    }
    cJSON_AddBoolToObject(res, "ok", ok);
    if (!error.empty()) cJSON_AddStringToObject(res, "error", error.c_str());
    // QoS 0 and not retained: an answer that is lost is not repeated, and the client has to ask
    // again.
    Publish(base_ + "results/response/" + clientId, res, 0, nullptr);
  }

  RESULTS_Options opt_;
  std::unique_ptr<mqttui::Client> client_;
  std::string base_;
  std::thread thread_;
  // Guards the two flags, the queues and inflight_. client_ and base_ are not under it: the
  // service thread sets them up, and Stop resets client_ only after the join.
  std::mutex lock_;
  std::condition_variable cond_;
  bool stop_ = false;
  bool resend_ = false;
  struct Request {
    std::string clientId, text;
  };
  std::deque<Request> requests_, announce_;
  std::deque<int64_t> finished_, acked_;
  // Message id to record id for fleet publications awaiting acknowledgement. Message ids belong to
  // one connection, hence the clearing in OnConnect.
  std::map<int, int64_t> inflight_;
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> stats_requests_{0}, stats_dropped_{0}, stats_refused_{0}, stats_published_{0},
      stats_acked_{0};
};

// Guards the sService pointer and keeps the object alive while others use it. Where both locks are
// needed, this one is taken before the service's lock_.
std::mutex sServiceLock;
Service* sService = nullptr;

void Service::Finished(int64_t id) {
  // Writer thread: hand the id over, never publish from here.
  std::lock_guard g(sServiceLock);
  if (!sService) return;
  std::lock_guard l(sService->lock_);
  sService->finished_.push_back(id);
  sService->cond_.notify_all();
}

}  // namespace

// A second call while a service exists does nothing, and its options are ignored.
void StartService(const RESULTS_Options& options) {
  std::lock_guard g(sServiceLock);
  if (sService) return;
  sService = new Service(options);
  sService->Start();
}

void StopService() {
  Service* s = nullptr;
  {
    // The pointer is taken out under the lock, but Stop runs after its release. Stop joins a
    // thread that may be waiting for the writer, and the writer may be in Finished waiting for
    // this lock; holding it would stall both.
    std::lock_guard g(sServiceLock);
    s = sService;
    sService = nullptr;
  }
  if (!s) return;
  s->Stop();
  delete s;
}

}  // namespace records

// Null restores the default source, so sController always holds a callable function.
void RESULTS_SetControllerSource(RESULTS_ControllerFn fn) {
  records::sController.store(fn ? fn : records::DefaultController);
}

// Without a running service the result is a default-constructed struct.
RESULTS_ServiceStats RESULTS_GetServiceStats() {
  std::lock_guard g(records::sServiceLock);
  return records::sService ? records::sService->Stats() : RESULTS_ServiceStats{};
}

// The lock is held through the call so that StopService cannot delete the service meanwhile. With
// no service running the announcement is lost.
void RESULTS_AnnounceView(const std::string& clientId, const char* mode) {
  std::lock_guard g(records::sServiceLock);
  if (records::sService) records::sService->Announce(clientId, mode);
}

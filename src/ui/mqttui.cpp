/*
 * Runs the broker session behind the operator's web screens as a state machine on one handler
 * thread. Library callbacks arrive on the network thread; they set flags, or route, filter and
 * queue messages in a mailbox. Each pass runs one state step, which takes at most one message,
 * then ticks the UI timers and logs refusals; after that the thread sleeps until an event, a
 * message or a timer needs it. One client at a time is in control, and others get a monitor-only
 * screen. Configuration edits go to a pending copy and reach the session through a commit.
 * MQTTUI_Start must run before the first pass.
 */
#include "ui/mqttui.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/config.h"
#include "common/timers.h"
#include "common/util.h"
#include "platform/platform.h"
#include "oplog/oplog.h"
#include "ui/notavail.h"
#include "ui/render.h"
#include "ui/uifunc.h"

const char* const strMQTTProtocolVersion[4] = {"V3.1", "V3.11", "V5", "<inv>"};

namespace {

// The simulation may run faster than real time; people and the broker do not. Waits on them
// (the connect offer, the session, the take-over window, the broker's answer) keep real time.
uint64_t RealMs(uint64_t ms) { return static_cast<uint64_t>(static_cast<double>(ms) * zclock::Scale()); }


// These limits cut and do not reject: a longer payload, topic or client id is shortened to its
// limit, and the copy kept for the service report has a limit of its own.
constexpr size_t kMaxPayload = 8191;
constexpr size_t kMaxTopic = 127;  // topic base (64) plus any subtopic
constexpr size_t kMaxClientId = 255;
constexpr size_t kRecvCopyMax = 16383;
// On the connect flag, done means accepted. On the disconnect flag, anything but pending means the
// connection has ended, on request (done) or not (failed). MQTTUI_Connect sets all three flags to
// pending.
constexpr uint16_t kCbDone = 0, kCbPending = 1, kCbFailed = 2;

// A queued message. fromCtrl is judged on arrival and decides only about admission and room in the
// mailbox; StepConnected compares the sender again, because control may have changed hands while
// the message waited.
struct Message {
  int mid = 0;
  std::string topic;
  std::string payload;
  std::string kind;    // init, connect, command, gone
  std::string sender;  // the client id in the topic; empty on a shared topic
  bool fromCtrl = false;
};

// Messages of clients not in control that may wait in the mailbox at once: a flood from one
// of them never takes the controlling client's room.
constexpr size_t kOtherSlots = 4;

class Events;

// State shared by the handler thread, the library's network thread and the service thread. Atomics
// may be read alone; the mailbox, the wake flag, the refusal counters and the received copy need
// lock, and controllingId needs idLock. The plain rest, such as offered, lastCmdSeq and
// takeoverId, belongs to the handler thread, so callbacks and service commands must leave it
// alone.
struct Session {
  ThreadEntry* view = nullptr;
  std::atomic<APARM*> params{nullptr};  // the service report reads it
  bool ownParams = false;
  std::atomic<uint16_t> debug{0};
  std::atomic<uint16_t> state{MQTTUI_ST_INITIALIZING};
  bool statusPosted = false;
  std::atomic<uint16_t> cbConnect{kCbDone}, cbDisconnect{kCbDone}, cbPublish{kCbDone};
  std::atomic<uint16_t> baseLen{0};  // recomputed by a commit on the service thread

  std::mutex lock;  // mailbox and received-message copy
  std::condition_variable cond;
  std::deque<Message> mailbox;
  bool wake = false;  // an event the next pass must see
  std::atomic<uint64_t> dropped{0};
  uint64_t refusedSinceSummary = 0;  // under lock
  std::string lastRefusedTopic;      // under lock
  int64_t lastSummaryMs = 0;
  std::string recvCopy;
  bool haveRecv = false;

  std::unique_ptr<mqttui::Client> client;
  std::atomic<int> lastMid{0};
  uint64_t lastCmdSeq = 0;
  std::string controllingId;
  // No function here holds this together with lock: OnMessage copies the id first and takes the
  // mailbox lock afterwards. Keep it so, or two threads taking them in opposite order could block
  // each other.
  mutable std::mutex idLock;  // the controlling id is read by the service thread
  // The controlling client's connection is gone (its last will came); another client may then
  // take control through the connect screen.
  std::atomic<bool> ctrlGone{false};
  // The client last offered the connect screen after the controlling one went; empty means nobody
  // may take over. The deadline beside it is on the monotonic clock.
  std::string takeoverId;
  int64_t takeoverUntilMs = 0;

  // Operations offered by the screen last shown to the operator.
  std::vector<std::pair<std::string, std::string>> offered;
};

Session sMQTTUI;
// Guards the active block, the pending block and bConfigChanged together. It is not recursive, so
// code that holds it must not call MQTTUI_ActiveConfig or MQTTUI_PendingConfig.
std::mutex sCfgLock;
MQTTUICfg sMQTTUICfgData;
MQTTUICfg sMQTTUI_TempCfg;
bool bConfigChanged = false;
mqttui::ClientFactory sFactory;
std::vector<void (*)()> sStartHooks;
std::atomic<const UIScreen* (*)()> sSessionEndHook{nullptr};
const UIScreen* sLeftBehind = nullptr;  // MQTTUI thread only

// Runs on the network thread, so it does no session work: it leaves a flag or a queued message and
// wakes the handler thread, which alone changes the state.
class Events final : public mqttui::ClientEvents {
 public:
  void OnConnect(int result) override {
    sMQTTUI.cbConnect.store(result == 0 ? kCbDone : kCbFailed);
    if (result != 0 && sMQTTUI.debug.load() >= 1)
      std::printf("MQTTUI Connect callback: %s\n", mqttui::ConnackText(result).c_str());
    Wake();
  }
  void OnDisconnect(int reason) override {
    sMQTTUI.cbDisconnect.store(reason == 0 ? kCbDone : kCbFailed);
    Wake();
  }
  void OnPublish(int) override { sMQTTUI.cbPublish.store(kCbDone); }
  void OnMessage(const char* topic, const void* payload, int length, int mid) override {
    if (!topic) {
      std::printf("MQTTUI Message Callback Null pointer.  Discarding.\n");
      return;
    }
    if (!payload || length <= 0) return;  // an empty payload is never a message
    Message m;
    m.mid = mid;
    m.topic.assign(topic, strnlen(topic, kMaxTopic));
    MQTTUI_Route r = MQTTUI_RouteTopic(m.topic.c_str());
    std::string ctrl = MQTTUI_ControllingClient();
    m.kind = r.kind;
    m.sender = r.sender;
    m.fromCtrl = !r.shared && !ctrl.empty() && r.sender == ctrl;
    // Only the controlling client's own topics may press or report its end; a shared topic
    // at most announces a watcher.
    bool admit = r.valid && (m.fromCtrl || m.kind == "init" || (m.kind == "connect" && !r.shared));
    // A watcher's page that goes away leaves its will too: nothing to act on, nothing to report.
    if (r.valid && m.kind == "gone" && !m.fromCtrl) return;
    std::lock_guard guard(sMQTTUI.lock);
    // A message from a client not in control needs room twice: fewer than four of its sort
    // waiting, and a free place in the whole mailbox. With three waiting, the next one is queued
    // as the fourth and the one after it is refused. It pushes nothing out.
    if (admit && !m.fromCtrl) {
      size_t others = static_cast<size_t>(
          std::count_if(sMQTTUI.mailbox.begin(), sMQTTUI.mailbox.end(), [](const Message& x) { return !x.fromCtrl; }));
      admit = others < kOtherSlots && sMQTTUI.mailbox.size() < MQTTUI_MAILBOX_DEPTH;
    } else if (admit && sMQTTUI.mailbox.size() >= MQTTUI_MAILBOX_DEPTH) {
      // When the mailbox is full, a message from the controlling client replaces the oldest
      // waiting message of another client. Only if every waiting message is its own is the new one
      // refused.
      auto other = std::find_if(sMQTTUI.mailbox.begin(), sMQTTUI.mailbox.end(), [](const Message& x) { return !x.fromCtrl; });
      if (other != sMQTTUI.mailbox.end()) {
        Refused(other->topic);
        sMQTTUI.mailbox.erase(other);
      } else {
        admit = false;
      }
    }
    if (!admit) {
      Refused(m.topic);
      return;
    }
    // The library's buffer is valid only during the callback, so the payload must be copied. That
    // happens after admission, which spares refused messages the copy.
    m.payload.assign(static_cast<const char*>(payload), std::min<size_t>(static_cast<size_t>(length), kMaxPayload));
    sMQTTUI.mailbox.push_back(std::move(m));
    sMQTTUI.cond.notify_one();
  }
  // Caller holds the session lock; the thread logs one summary a second.
  static void Refused(const std::string& topic) {
    sMQTTUI.dropped.fetch_add(1);
    ++sMQTTUI.refusedSinceSummary;
    sMQTTUI.lastRefusedTopic = topic;
  }
  // The flag is set under the lock, so a thread that has just tested it and is about to sleep
  // cannot miss it. It stays set until the next MQTTUI_WaitForWork; an event that comes in the
  // middle of a pass therefore makes the following wait return at once.
  static void Wake() {
    {
      std::lock_guard guard(sMQTTUI.lock);
      sMQTTUI.wake = true;
    }
    sMQTTUI.cond.notify_one();
  }
};
Events sEvents;

uint16_t Debug() { return sMQTTUI.debug.load(); }

void DebugPrint(uint16_t level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void DebugPrint(uint16_t level, const char* fmt, ...) {
  if (Debug() < level) return;
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
}

void SetStatus(const char* text) { MQTTUI_Update_String("commandstatus", text); }

void SetState(uint16_t s) {
  // A change of state re-arms PostOnce, so the waiting states post their status once per stay and
  // not on every pass. Setting the same state again re-arms nothing.
  if (sMQTTUI.state.load() != s) sMQTTUI.statusPosted = false;
  sMQTTUI.state.store(s);
}

void EmptyMailbox() {
  std::lock_guard guard(sMQTTUI.lock);
  sMQTTUI.mailbox.clear();
}

bool TakeMessage(Message& out) {
  std::lock_guard guard(sMQTTUI.lock);
  if (sMQTTUI.mailbox.empty()) return false;
  out = std::move(sMQTTUI.mailbox.front());
  sMQTTUI.mailbox.pop_front();
  return true;
}

void KeepReceived(const char* payload, int length) {
  std::lock_guard guard(sMQTTUI.lock);
  // The copy ends at the first NUL byte or at the limit, whichever comes first. A null payload
  // leaves an empty copy, which the service report shows as a null string.
  size_t n = length > 0 ? std::min<size_t>(static_cast<size_t>(length), kRecvCopyMax) : 0;
  sMQTTUI.recvCopy.assign(payload ? payload : "", payload ? strnlen(payload, n) : 0);
  sMQTTUI.haveRecv = true;
}

std::string Subtopic(const std::string& topic) {
  // Takes the base off by length alone, without comparing it. With the base
  // "/zanth/action/control/" (22 characters), "/zanth/action/control/init/pc1" gives "init/pc1". A
  // topic no longer than the base gives an empty text, which the router treats as an unknown kind.
  uint16_t len = sMQTTUI.baseLen.load();
  return topic.size() <= len ? std::string() : topic.substr(len);
}

void DestroyClient() {
  // Messages still waiting belong to the session that is ending. StepConnecting empties the
  // mailbox once more before it subscribes for the next one.
  EmptyMailbox();
  sMQTTUI.client.reset();  // stops the library's network thread
}

bool ClearControllingIdIfSet() {
  std::lock_guard guard(sMQTTUI.idLock);
  // The take-over state is reset even when no id is set. The early return below then avoids
  // writing "uid" again, which matters because the waiting states call this on every pass. The id
  // and its parameter change under one lock, so they agree.
  sMQTTUI.ctrlGone = false;
  sMQTTUI.takeoverId.clear();
  if (sMQTTUI.controllingId.empty()) return false;
  sMQTTUI.controllingId.clear();
  APARM_SetParam_String(sMQTTUI.params.load(), "uid", "", 0);
  return true;
}

std::string ControllingId() {
  std::lock_guard guard(sMQTTUI.idLock);
  return sMQTTUI.controllingId;
}

void RecomputeBaseLen() {
  // Reads the active block directly because its callers already hold sCfgLock. The length is
  // bounded, so a base that fills its field without a terminator is not read past the end.
  sMQTTUI.baseLen.store(static_cast<uint16_t>(strnlen(sMQTTUICfgData.szTopicBase, sizeof(sMQTTUICfgData.szTopicBase))));
}

// ---- Publishing ----

void PublishRendered(const char* subtopic, const char* suffix, const char* text) {
  // A fresh copy of the configuration is taken for each screen, so a committed QOS or retain
  // setting applies from the next publish without a restart of the session.
  MQTTUICfg cfg = MQTTUI_ActiveConfig();
  MQTTUI_Publish(subtopic, suffix, text, 0, cfg.wQOS, cfg.bRetain != 0);
}

// Remembers every operation the published operator screen offers.
void RememberOffered(const char* text) {
  // Cleared before parsing: a text that does not parse leaves nothing offered, and Guard then
  // refuses each operation it is asked about.
  sMQTTUI.offered.clear();
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_Parse(text), cJSON_Delete);
  if (!doc) return;
  // Walks the whole document with a list of nodes still to visit instead of recursion, so an
  // operation counts however deeply it is nested in objects or arrays. The visiting order is of no
  // importance, since Offered only looks for a matching pair. An object with optype "previous" and
  // no opname is kept as "previous" with an empty name.
  std::vector<const cJSON*> todo = {doc.get()};
  while (!todo.empty()) {
    const cJSON* n = todo.back();
    todo.pop_back();
    if (cJSON_IsObject(n)) {
      const cJSON* t = cJSON_GetObjectItemCaseSensitive(n, "optype");
      const cJSON* o = cJSON_GetObjectItemCaseSensitive(n, "opname");
      if (cJSON_IsString(t)) sMQTTUI.offered.emplace_back(t->valuestring, cJSON_IsString(o) ? o->valuestring : "");
    }
    for (const cJSON* c = n->child; c; c = c->next) todo.push_back(c);
  }
}

bool Offered(const char* type, const char* name) {
  for (const auto& [t, n] : sMQTTUI.offered)
    if (t == type && n == name) return true;
  return false;
}

// Renders an operator screen, pushes it and publishes it on its kind's topic.
bool ShowScreen(const UIScreen* screen, const DPARM* dyn, const char* pushError) {
  const char* text = MQTTUI_GenerateJSONMessage(screen->pszTemplate, dyn, screen->szScreenName);
  // If rendering fails, neither the stack nor the offered operations change, so both still fit the
  // screen published before. A failed push below is only reported, and the screen is published all
  // the same.
  if (!text) return false;
  if (UISCREEN_PushScreen(screen->szScreenName) < 0) std::printf("%s\n", pushError);
  RememberOffered(text);
  PublishRendered("client/template/", screen->szTemplateKind, text);
  return true;
}

// The session's own answers: not the operator's screen, so neither the header memory nor
// the offered operations change.
bool PublishSessionScreen(const char* name, const DPARM* dyn, const char* subtopic) {
  const UIScreen* s = UIScreen_Find(name);
  if (!s) return false;
  const char* text = UIRender_Generate(s->pszTemplate, dyn, s->szScreenName, false);
  if (!text) return false;
  PublishRendered(subtopic, nullptr, text);
  return true;
}

void PublishTimeoutScreen() { PublishSessionScreen("scrSessionTimeout", nullptr, "client/template/"); }

// ---- State steps ----

bool ConnectionLost() {
  // Pending is the normal value while a connection lives, because MQTTUI_Connect sets it and an
  // ending changes it. When this returns true the state is already DISCONNECTED and the caller
  // must return at once, or it would overwrite that state. The timer is the pause of 5 seconds
  // before StepDisconnected tries again.
  if (sMQTTUI.cbDisconnect.load() == kCbPending) return false;
  SetStatus("DisconnectCallback");
  TIMER_Set(TIMER_MQTTUI_A, 5000);
  SetState(MQTTUI_ST_DISCONNECTED);
  return true;
}

void PostOnce(const char* text) {
  if (!sMQTTUI.statusPosted) {
    SetStatus(text);
    sMQTTUI.statusPosted = true;
  }
}

void StartConnect() {
  MQTTUICfg cfg = MQTTUI_ActiveConfig();
  if (MQTTUI_Connect(cfg.szHostName, cfg.wPort, cfg.wKeepAlive) != 0) {
    TIMER_Set(TIMER_MQTTUI_A, 5000);
    SetStatus("ConnectError");
    SetState(MQTTUI_ST_DISCONNECTED);
    return;
  }
  // Connecting is asynchronous: success so far only means that the attempt has begun.
  // StepConnecting learns the outcome from the callback flags, and this timer bounds the wait if
  // no callback comes.
  TIMER_Set(TIMER_MQTTUI_A, RealMs(MQTTUI_CONNECT_WAIT_MS));
  SetStatus("Connecting");
  SetState(MQTTUI_ST_CONNECTING);
}

void StepInitializing() {
  SetStatus("Initializing");
  if (MQTTUI_Init() != 0) {
    // A failed set-up goes to ERROR, from where StepError returns to INITIALIZING after the pause.
    // A failed connect goes to DISCONNECTED instead, which makes its own new client for the next
    // attempt.
    TIMER_Set(TIMER_MQTTUI_A, 5000);
    SetStatus("InitError");
    SetState(MQTTUI_ST_ERROR);
    return;
  }
  StartConnect();
}

void StepConnecting() {
  // The connect flag is tested before the disconnect flag. A connection accepted and dropped
  // before this pass therefore counts as accepted here, and the next pass finds the loss through
  // ConnectionLost.
  uint16_t cs = sMQTTUI.cbConnect.load();
  if (cs == kCbDone) {
    EmptyMailbox();
    // The bare names are the shared topics; the "/+" forms match exactly one more level, the
    // sender's id. "gone" has no shared form, as an end without a sender would name nobody.
    // Sessions are clean, so the list must be subscribed again after every connect.
    for (const char* sub : {"init", "connect", "command", "init/+", "connect/+", "command/+", "gone/+"})
      MQTTUI_Subscribe(sub, 0);
    TIMER_Set(TIMER_MQTTUI_A, 0);
    SetStatus("Listening");
    MQTTUI_SetProtocol(MQTTUI_ActiveConfig().wProtocol);
    SetState(MQTTUI_ST_LISTENING);
  } else if (cs == kCbFailed) {
    TIMER_Set(TIMER_MQTTUI_A, 5000);
    SetStatus("ConnectError");
    SetState(MQTTUI_ST_DISCONNECTED);
  } else if (sMQTTUI.cbDisconnect.load() != kCbPending) {
    TIMER_Set(TIMER_MQTTUI_A, 5000);
    SetStatus("DisconnectCallback");
    SetState(MQTTUI_ST_DISCONNECTED);
  } else if (TIMER_Get(TIMER_MQTTUI_A) == 0) {
    MQTTUI_Disconnect();
    TIMER_Set(TIMER_MQTTUI_A, 5000);
    SetStatus("ConnectTimeout");
    SetState(MQTTUI_ST_DISCONNECTED);
  }
}

// restartTimer is false when an init arrives while a connect is already awaited: repeated inits
// must not prolong the offer beyond its first deadline.
void AfterInit(uint16_t result, bool restartTimer) {
  SetState(result);
  SetStatus(result == MQTTUI_ST_WAITFORCONNECT ? "WaitingForConnect" : "Listening");
  if (result == MQTTUI_ST_WAITFORCONNECT && restartTimer) TIMER_Set(TIMER_MQTTUI_A, RealMs(MQTTUI_CONNECT_WAIT_MS));
}

// Routes an init: a shared topic or a mismatching id only ever gets the watcher's answer.
uint16_t HandleInit(const Message& m, bool mayConnect, bool takeOver) {
  int len = static_cast<int>(m.payload.size());
  if (m.sender.empty()) return MQTTUI_ProcessInitMessage(m.payload.c_str(), len, false);
  return MQTTUI_ProcessInitFrom(m.sender, m.payload.c_str(), len, mayConnect, takeOver);
}

void StepListening() {
  if (ConnectionLost()) return;
  Message m;
  if (!TakeMessage(m)) return;
  if (m.kind == "init") {
    AfterInit(HandleInit(m, true, false), true);
  } else {
    DebugPrint(1, "MQTTUI: Rcvd incorrect message in W4Init state, flushed. (topic '%s' / parsed subtopic '%s')\n",
               m.topic.c_str(), Subtopic(m.topic).c_str());
  }
}

void StepWaitForConnect() {
  if (ConnectionLost()) return;
  Message m;
  if (!TakeMessage(m)) {
    // The time-out is looked at only when no message is waiting, so a connect that was queued in
    // time is still answered after the timer has run out.
    if (TIMER_Get(TIMER_MQTTUI_A) == 0) {
      PublishTimeoutScreen();
      TIMER_Set(TIMER_MQTTUI_A, 1000);
      SetState(MQTTUI_ST_TERMINATED);
    }
    return;
  }
  int len = static_cast<int>(m.payload.size());
  if (m.kind == "init") {
    DebugPrint(1, "MQTTUI: Rcvd Init message in W4Connect state, re-init.\n");
    AfterInit(HandleInit(m, true, false), false);
  } else if (m.kind == "connect" && !m.sender.empty()) {
    // Here the result becomes the state. A refused connect ends the whole offer and returns to
    // LISTENING, so a client must begin with an init again. StepConnected treats a refusal
    // differently and keeps its session.
    uint16_t r = MQTTUI_ProcessConnectFrom(m.sender, m.payload.c_str(), len, false);
    SetState(r);
    if (r == MQTTUI_ST_LISTENING) SetStatus("Listening");
  } else {
    DebugPrint(1, "MQTTUI: Rcvd incorrect message in W4Connect state, flushed. (topic '%s')\n", m.topic.c_str());
  }
}

void StepConnected() {
  if (ConnectionLost()) return;
  Message m;
  if (TakeMessage(m)) {
    int len = static_cast<int>(m.payload.size());
    const std::string ctrl = ControllingId();
    // Judged again with the current id and not with the flag set on arrival: an earlier message in
    // the mailbox may have moved control to another client.
    const bool fromCtrl = !m.sender.empty() && m.sender == ctrl;
    const int64_t now = zclock::MonotonicMs();
    // "gone" is left out because it is the last will, sent by the broker after the client
    // vanished. Counting it as a sign of life would renew the session and cancel the take-over it
    // is meant to allow.
    if (fromCtrl && m.kind != "gone") {
      // Any word from the controlling client: it is there, and its session goes on.
      if (sMQTTUI.ctrlGone) OpLog_Log(OPLOG_INFO, "MQTTUI", "MQTTUI client '%s' in control is back", ctrl.c_str());
      sMQTTUI.ctrlGone = false;
      sMQTTUI.takeoverId.clear();
      TIMER_Set(TIMER_MQTTUI_A, RealMs(MQTTUI_SESSION_MS));
    }
    if (m.kind == "init") {
      bool takeOver = sMQTTUI.ctrlGone && !fromCtrl && !m.sender.empty();
      if (!takeOver) DebugPrint(1, "MQTTUI: Rcvd Init message in Active state, forcing monitor-only mode.\n");
      if (HandleInit(m, takeOver, takeOver) == MQTTUI_ST_WAITFORCONNECT) {
        // The state stays CONNECTED during this offer and only these two fields record it, so the
        // former client can still come back and go on. An init from yet another client replaces
        // the offer, and the deadline starts again.
        sMQTTUI.takeoverId = m.sender;
        sMQTTUI.takeoverUntilMs = now + static_cast<int64_t>(RealMs(MQTTUI_CONNECT_WAIT_MS));
      }
    } else if (m.kind == "connect" && !m.sender.empty()) {
      DebugPrint(1, "MQTTUI: Rcvd Connect message in Active state, re-connect.\n");
      // Only the client offered the connect screen after the controlling one went may replace
      // it, and only within the connect wait.
      bool takeOver = !fromCtrl && sMQTTUI.ctrlGone && m.sender == sMQTTUI.takeoverId && now < sMQTTUI.takeoverUntilMs;
      // A refused connect has already been answered with the monitor-only screen. Its result
      // LISTENING is deliberately not made the state, so another client's attempt cannot end the
      // running session.
      if (MQTTUI_ProcessConnectFrom(m.sender, m.payload.c_str(), len, takeOver) == MQTTUI_ST_CONNECTED) {
        if (takeOver)
          OpLog_Log(OPLOG_WARN, "MQTTUI", "MQTTUI control taken over by '%s' from '%s' (connection gone)",
                    m.sender.c_str(), ctrl.c_str());
        sMQTTUI.ctrlGone = false;
        sMQTTUI.takeoverId.clear();
        TIMER_Set(TIMER_MQTTUI_A, RealMs(MQTTUI_SESSION_MS));
        SetStatus("ClientConnected");
      }
    } else if (m.kind == "command" && fromCtrl) {
      MQTTUI_ProcessCommandMessage(m.payload.c_str(), len);
    } else if (m.kind == "gone" && fromCtrl) {
      // Only marks the loss. The id stays and the session timer runs on, until the client speaks
      // again, another one takes over or the session times out.
      sMQTTUI.ctrlGone = true;
      OpLog_Log(OPLOG_WARN, "MQTTUI", "MQTTUI client '%s' in control lost its connection; control may be taken over",
                ctrl.c_str());
    } else {
      DebugPrint(1, "MQTTUI: Rcvd incorrect message in Active state, flushed. (topic '%s')\n", m.topic.c_str());
    }
  }
  // Tested after the message, so a word from the controlling client in this same pass has already
  // renewed the timer. The state is tested too, because handling the message may have changed it.
  if (sMQTTUI.state.load() == MQTTUI_ST_CONNECTED && TIMER_Get(TIMER_MQTTUI_A) == 0) {
    // The session is ending, so the hook's screen is not published now; it waits in sLeftBehind
    // until the next accepted connect.
    if (auto hook = sSessionEndHook.load()) sLeftBehind = hook();
    PublishTimeoutScreen();
    TIMER_Set(TIMER_MQTTUI_A, 2000);
    SetState(MQTTUI_ST_TERMINATED);
  }
}

// One line a second for everything refused before the mailbox, never one per message.
void RefusalSummary() {
  uint64_t n;
  std::string topic;
  int64_t now = zclock::MonotonicMs();
  {
    std::lock_guard guard(sMQTTUI.lock);
    // The figures are taken and reset under the lock and logged after its release, so writing the
    // log does not hold up the network thread. 300 refusals within one second give one line that
    // says 300; the topic is that of the last one only.
    if (sMQTTUI.refusedSinceSummary == 0 || now - sMQTTUI.lastSummaryMs < 1000) return;
    n = sMQTTUI.refusedSinceSummary;
    topic = sMQTTUI.lastRefusedTopic;
    sMQTTUI.refusedSinceSummary = 0;
    sMQTTUI.lastSummaryMs = now;
  }
  OpLog_Log(OPLOG_WARN, "MQTTUI", "MQTTUI refused %lu message(s) not from the client in control (last on '%s')",
            static_cast<unsigned long>(n), topic.c_str());
  DebugPrint(1, "MQTTUI refused %lu message(s) not from the client in control (last on '%s')\n",
             static_cast<unsigned long>(n), topic.c_str());
}

void StepTerminated() {
  PostOnce("ClientConnTerminated");
  ClearControllingIdIfSet();
  if (ConnectionLost()) return;
  // Back to LISTENING with the broker connection and its subscriptions kept: only the client's
  // control has ended.
  if (TIMER_Get(TIMER_MQTTUI_A) == 0) SetState(MQTTUI_ST_LISTENING);
}

void StepDisconnected() {
  PostOnce("Disconnected");
  ClearControllingIdIfSet();
  if (TIMER_Get(TIMER_MQTTUI_A) != 0) return;
  // A fresh client for every attempt: the old one's network thread would otherwise go on
  // reconnecting by itself, without subscriptions.
  DestroyClient();
  // A failed attempt stays in DISCONNECTED and sets the pause again. The state does not change, so
  // the status text is not posted a second time.
  if (MQTTUI_Init() != 0) {
    TIMER_Set(TIMER_MQTTUI_A, 5000);
    return;
  }
  MQTTUICfg cfg = MQTTUI_ActiveConfig();
  if (MQTTUI_Connect(cfg.szHostName, cfg.wPort, cfg.wKeepAlive) != 0) {
    TIMER_Set(TIMER_MQTTUI_A, 5000);
    return;
  }
  TIMER_Set(TIMER_MQTTUI_A, RealMs(MQTTUI_CONNECT_WAIT_MS));
  SetState(MQTTUI_ST_CONNECTING);
}

void StepError() {
  PostOnce("ErrorState");
  ClearControllingIdIfSet();
  // A committed change of host, port, protocol or base topic also comes through here. Dropping the
  // client and returning to INITIALIZING builds a new one from the active configuration.
  if (sMQTTUI.client) DestroyClient();
  if (TIMER_Get(TIMER_MQTTUI_A) == 0) SetState(MQTTUI_ST_INITIALIZING);
}

void UiTick() {
  if (UITIMER_ActiveCount() == 0) {
    // Nothing to tick: the thread may sleep, and the first procedure registered later gets
    // the same first period as one registered at start-up.
    TIMER_Set(TIMER_MQTTUI_B, 0);
    return;
  }
  uint64_t t = TIMER_Get(TIMER_MQTTUI_B);
  uint16_t elapsed;
  // The timer counts down from 1021 and a tick is due at 1000 or below, so a normal period is 21
  // counts. The 1000 counts underneath are there to measure how late the pass is.
  if (t > 1000) return;
  // Zero means the first tick or a stall longer than the timer can measure. The true time is
  // unknown, so one normal period of 20 is credited.
  if (t == 0) {
    TIMER_Set(TIMER_MQTTUI_B, 1021);
    elapsed = 20;
  } else {
    // Lateness is credited now and taken off the next period. After a stall of a whole period
    // or more the next period starts afresh: taking it off again would tick on every pass and
    // credit the same stall many times over.
    TIMER_Set(TIMER_MQTTUI_B, t + 21 > 1000 ? t + 21 : 1021);
    // At t = 1000, 20 are credited and the next tick is due 21 later. At t = 990, 30 are credited
    // and the timer is set to 1011, so the next is due after only 11. At t = 979, 41 are credited
    // and the period starts afresh at 1021.
    elapsed = static_cast<uint16_t>(1020 - t);
  }
  const UIScreen* s = UITIMER_DoCalls(elapsed);
  if (!s) return;
  if (!ShowScreen(s, &sSharedDynParmList, "ERROR: Handle Thread Failed to push screen onto stack.")) {
    std::printf("UITIMER_DoCalls new screen request: Error building screen '%s', template '%s'.\n", s->szScreenName,
                s->szTemplateKind);
    return;
  }
  DebugPrint(2, "UITIMER_DoCalls new screen request: publishing screen '%s', template '%s'.\n", s->szScreenName,
             s->szTemplateKind);
}

void Shutdown() {
  std::printf("MQTTUI: Thread shut down.\n");
  // Clears "uid" in the parameter list as well, so it must come before the list is given up below.
  ClearControllingIdIfSet();
  if (sMQTTUI.client) DestroyClient();
  UIRender_SetParamList(nullptr);
  // Frees the list only if MQTTUI_Start allocated it; one handed over by the thread entry stays
  // with its owner. The renderer's pointer is cleared before the list is freed.
  APARM* own = sMQTTUI.ownParams ? sMQTTUI.params.exchange(nullptr) : nullptr;
  sMQTTUI.params.store(nullptr);
  sMQTTUI.ownParams = false;
  APARM_FreeList(own);
  THREAD_Exit(sMQTTUI.view);
  // A null view makes a later MQTTUI_Pass return false without touching anything.
  sMQTTUI.view = nullptr;
}

// ---- Credentials ----

using Credentials = MQTTUI_BrokerCredentials;

}  // namespace

// Overwrites the login in place, because freed string memory would otherwise keep its old content.
MQTTUI_BrokerCredentials::~MQTTUI_BrokerCredentials() {
  for (std::string* s : {&user, &password}) std::fill(s->begin(), s->end(), '\0');
}

bool MQTTUI_ReadBrokerCredentials(MQTTUI_BrokerCredentials& c) {
  std::string path = platform::Path(platform::kConfigDir) + "/" + MQTTUI_CREDENTIALS_FILE;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;  // no login configured (loopback broker)
  // Any permission bit for group or others rejects the file: mode 0640 leaves 040 and is refused,
  // mode 0600 leaves 0 and is accepted. The refusal is a failure, unlike a missing file, so no
  // connection without a login is tried in its place.
  if ((st.st_mode & 077) != 0) {
    OpLog_Log(OPLOG_ERROR, "MQTTUI", "MQTTUI broker credentials file is readable by others; not used");
    return false;
  }
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Split at the first "=", so a value may contain more of them: "password=a=b" gives "a=b". A
    // line without one is skipped, and unknown keys have no effect.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "username")
      c.user = value;
    else if (key == "password")
      c.password = value;
    else if (key == "cafile")
      c.caFile = value;
    else if (key == "certfile")
      c.certFile = value;
    else if (key == "keyfile")
      c.keyFile = value;
    // The line and the value may hold the password, so both buffers are overwritten before they
    // are reused or freed.
    std::fill(line.begin(), line.end(), '\0');
    std::fill(value.begin(), value.end(), '\0');
  }
  return true;
}

namespace {

bool ReadCredentials(Credentials& c) { return MQTTUI_ReadBrokerCredentials(c); }

// ---- Service command helpers ----

std::vector<std::string> SplitArgs(const char* args) {
  std::vector<std::string> out;
  if (!args) return out;
  std::string s(args);
  size_t start = 0;
  // "C,H, host ,," becomes "C", "H", "host": each part is trimmed, and empty parts at the end are
  // dropped. Empty parts in the middle stay, so later arguments keep their positions. The test
  // includes the end of the text, because a closing comma starts one more empty part.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string tok = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t b = tok.find_first_not_of(" \t\r\n");
    size_t e = tok.find_last_not_of(" \t\r\n");
    out.push_back(b == std::string::npos ? std::string() : tok.substr(b, e - b + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

char Letter(const std::vector<std::string>& t, size_t i) {
  // A missing or empty argument gives NUL, which matches no command letter and so leads callers to
  // their default answer. Lower-case letters are raised by 32, so "c" and "C" are the same
  // command.
  if (i >= t.size() || t[i].empty()) return '\0';
  char c = t[i][0];
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

bool Number(const std::vector<std::string>& t, size_t i, unsigned long* out) {
  if (i >= t.size() || t[i].empty()) return false;
  char* end = nullptr;
  // The whole argument must be digits: "12x" stops at the "x" and is refused. A minus sign is
  // refused separately because strtoul would wrap a negative number to a huge one. A number too
  // large becomes the largest value, which the callers' range tests then turn down.
  unsigned long v = std::strtoul(t[i].c_str(), &end, 10);
  if (*end != '\0' || t[i][0] == '-') return false;
  *out = v;
  return true;
}

bool SameBlock(const MQTTUICfg& a, const MQTTUICfg& b) {
  // Compares the encoded images and not the structures, so leftover bytes behind the end of a
  // text, or padding, do not count as a change.
  uint8_t ea[MQTTUI_CFG_SIZE], eb[MQTTUI_CFG_SIZE];
  MQTTUI_EncodeConfig(a, ea);
  MQTTUI_EncodeConfig(b, eb);
  return std::memcmp(ea, eb, sizeof(ea)) == 0;
}

const char* ProtoName(uint16_t v) { return strMQTTProtocolVersion[v < 3 ? v : 3]; }

std::string ConfigListing() {
  std::lock_guard guard(sCfgLock);
  const MQTTUICfg& p = sMQTTUI_TempCfg;
  const MQTTUICfg& a = sMQTTUICfgData;
  std::string r = "MQTTUI Configuration parameters:";
  if (!SameBlock(p, a)) r += " (changes pending, flagged with '*')";
  auto line = [&](const char* label, const std::string& value, bool differs) {
    r += "\r\n - ";
    r += label;
    r += " = '" + value + "'";
    if (differs) r += " *";
  };
  line("Broker Name", p.szHostName, std::strcmp(p.szHostName, a.szHostName) != 0);
  line("Broker Port", std::to_string(p.wPort), p.wPort != a.wPort);
  line("Broker Protocol", std::to_string(p.wProtocol) + " (" + ProtoName(p.wProtocol) + ")",
       p.wProtocol != a.wProtocol);
  line("Base Topic", p.szTopicBase, std::strcmp(p.szTopicBase, a.szTopicBase) != 0);
  line("Keep-alive (sec)", std::to_string(p.wKeepAlive), p.wKeepAlive != a.wKeepAlive);
  line("QOS", std::to_string(p.wQOS), p.wQOS != a.wQOS);
  line("Retain", p.bRetain ? "TRUE" : "FALSE", p.bRetain != a.bRetain);
  return r;
}

std::string ConfigCommand(const std::vector<std::string>& t) {
  const char sub = Letter(t, 1);
  unsigned long n = 0;
  // Held for the whole command, so the pending block cannot change between test and reply, and a
  // commit is seen by the handler thread as one step. Nothing called from here may take sCfgLock
  // again.
  std::lock_guard guard(sCfgLock);
  MQTTUICfg& p = sMQTTUI_TempCfg;
  switch (sub) {
    case 'C': {
      if (SameBlock(p, sMQTTUICfgData)) return "MQTTUI - No configuration changes pending.  Commit not required.";
      const MQTTUICfg& a = sMQTTUICfgData;
      // Only host, port, protocol and base topic need a new session. QOS and retain are read at
      // each publish, and a new keep-alive is used at the next connect.
      bool restart = std::strcmp(p.szHostName, a.szHostName) != 0 || p.wPort != a.wPort || p.wProtocol != a.wProtocol ||
                     std::strcmp(p.szTopicBase, a.szTopicBase) != 0;
      if (restart) bConfigChanged = true;
      sMQTTUICfgData = p;
      uint8_t image[MQTTUI_CFG_SIZE];
      MQTTUI_EncodeConfig(sMQTTUICfgData, image);
      uint16_t status = ZANTHCFG_UpdateSubData(ZANTHCFG_BLK_MQTTUI, image, sizeof(image), 1);
      RecomputeBaseLen();
      return UTIL_Format("MQTTUI Config data update/commit, status = %d.  Broker session restart %s required\n", status,
                 restart ? "" : "not ");
    }
    case 'H': {
      bool take = t.size() > 2 && !t[2].empty();
      if (take) UTIL_CopyText(p.szHostName, sizeof(p.szHostName), t[2].c_str());
      return UTIL_Format("MQTTUI %sBroker name = '%s'", take ? "(new) " : "", p.szHostName);
    }
    case 'K': {
      // The value must pass this range and then the library's own test. If either refuses, the
      // pending value stays and the reply shows it without "(new)".
      bool take = Number(t, 2, &n) && n >= 1 && n <= 5;
      std::string why;
      if (take && !mqttui::KeepAliveAccepted(static_cast<int>(n), &why)) {
        return UTIL_Format("MQTTUI Keep-Alive (sec) = %u (%lu refused: %s)", p.wKeepAlive, n, why.c_str());
      }
      if (take) p.wKeepAlive = static_cast<uint16_t>(n);
      return UTIL_Format("MQTTUI %sKeep-Alive (sec) = %u", take ? "(new) " : "", p.wKeepAlive);
    }
    case 'N': {
      char v = Letter(t, 2);
      bool take = true;
      if (v == 'Y' || v == 'T' || v == '1')
        p.bRetain = 1;
      else if (v == 'F' || v == 'N' || v == '0')
        p.bRetain = 0;
      else
        take = false;
      return UTIL_Format("MQTTUI %sRetain Flag = %s", take ? "(new) " : "", p.bRetain ? "TRUE" : "FALSE");
    }
    case 'P': {
      bool take = Number(t, 2, &n) && n >= 100 && n <= 65535;
      if (take) p.wPort = static_cast<uint16_t>(n);
      return UTIL_Format("MQTTUI %sBroker Port = %u", take ? "(new) " : "", p.wPort);
    }
    case 'Q': {
      bool take = Number(t, 2, &n) && n <= 2;
      if (take) p.wQOS = static_cast<uint16_t>(n);
      return UTIL_Format("MQTTUI %sQOS = %u", take ? "(new) " : "", p.wQOS);
    }
    case 'T': {
      // Cut to 63 characters so that the slash added below still fits the 64 the stored block
      // keeps. The closing slash is required, as subtopics are appended directly: "/a/b" becomes
      // "/a/b/", and the init topic "/a/b/init".
      std::string text = t.size() > 2 ? t[2].substr(0, 63) : std::string();
      // Wildcards or control characters would turn the subscriptions into something else.
      bool take = !text.empty() && text.find_first_of("+#") == std::string::npos &&
                  std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
      if (take) {
        if (text.back() != '/') text += '/';
        UTIL_CopyText(p.szTopicBase, sizeof(p.szTopicBase), text.c_str());
      }
      return UTIL_Format("MQTTUI %sBase Topic = '%s'", take ? "(new) " : "", p.szTopicBase);
    }
    case 'Z':
      p = sMQTTUICfgData;
      return "Resetting MQTTUI pending config data to active values.";
    default:
      // An empty reply tells MQTTUI_SvcCmd to answer with the full listing, so the bare command
      // and an unknown letter both show the settings.
      return "";
  }
}

std::string StackReport(bool all) {
  int depth = UISCREEN_Depth();
  char top[32];
  if (!all) {
    if (depth == 0) return "ERROR - No entries on screen stack!";
    UISCREEN_PeekScreen(top, 0);
    return UTIL_Format("Screen Stack (%d entries), top = '%s'", depth, top);
  }
  std::string r = UTIL_Format("Screen Stack (%d entries):\r\n", depth);
  for (int i = depth - 1; i >= 0; --i) {
    char name[32];
    if (UISCREEN_PeekScreen(name, i + 1) < 0) continue;
    r += UTIL_Format("[%2d]: '%s'\r\n", i, name);
  }
  return r;
}

std::string ParamReport(const std::vector<std::string>& t) {
  APARM* list = sMQTTUI.params.load();
  uint32_t count = APARM_NumEntries(list);
  unsigned long first = 0;
  // The optional number is the first index to list, so "P,40" goes on from entry 40; a bad number
  // or one past the end starts at 0. The loop stops once the text has reached 800 characters, and
  // the last entry may run past that.
  if (!Number(t, 1, &first) || first >= count) first = 0;
  std::string r = UTIL_Format("UI Params[%lu/%u]:\r\n", first, count);
  for (uint32_t i = static_cast<uint32_t>(first); i < count && r.size() < 800; ++i) {
    APARM_Entry e;
    if (!APARM_GetEntry(list, i, &e)) break;
    char value[APARM_FORMAT_SIZE];
    APARM_GetDynParamString(&e.sVal, value);
    r += UTIL_Format(e.sVal.dwType == APARM_TYPE_STRING ? "[%3u]: name '%s', val '%s'\r\n" : "[%3u]: name '%s', val %s\r\n", i,
             e.szName, value);
  }
  return r;
}

std::string MessageReport(const char* what, bool have, const std::string& text) {
  if (!have || text.empty()) return UTIL_Format("MQTTUI %s message null string.", what[0] == 'r' ? "rcvd" : "sent");
  bool cut = text.size() > 1180;
  std::string r = UTIL_Format("MQTTUI Most-recent %s message (len %d%s):\r\n", what, static_cast<int>(text.size()),
                      cut ? ", truncated" : "");
  r += text.substr(0, 1180);
  if (text.size() >= 1180) r += "...";
  return r;
}

}  // namespace

// ---- Configuration block ----

void MQTTUI_DefaultConfig(MQTTUICfg& cfg) {
  cfg = MQTTUICfg{};
  UTIL_CopyText(cfg.szHostName, sizeof(cfg.szHostName), "localhost");
  // A fresh data root on a workstation may point at a broker on another port.
  cfg.wPort = platform::EnvPort("ZANTH_MQTT_PORT", 1883);
  cfg.wProtocol = 1;
  cfg.wKeepAlive = 5;
  cfg.wQOS = 0;
  cfg.bRetain = 0;
  UTIL_CopyText(cfg.szTopicBase, sizeof(cfg.szTopicBase), "/zanth/action/control/");
}

void MQTTUI_EncodeConfig(const MQTTUICfg& cfg, uint8_t* out) {
  // The stored layout is fixed: host at 0, port at 128, protocol at 130, keep-alive at 132, QOS at
  // 134, retain at 136 and base topic at 137. Numbers are little-endian, so port 1883 (0x075B) is
  // stored as 5B 07. Clearing first gives equal settings equal images, on which SameBlock relies.
  std::memset(out, 0, MQTTUI_CFG_SIZE);
  std::memcpy(out, cfg.szHostName, strnlen(cfg.szHostName, 127));
  bytes::PutLE16(out + 128, cfg.wPort);
  bytes::PutLE16(out + 130, cfg.wProtocol);
  bytes::PutLE16(out + 132, cfg.wKeepAlive);
  bytes::PutLE16(out + 134, cfg.wQOS);
  out[136] = cfg.bRetain;
  std::memcpy(out + 137, cfg.szTopicBase, strnlen(cfg.szTopicBase, 64));
}

void MQTTUI_DecodeConfig(const uint8_t* in, MQTTUICfg& cfg) {
  // Mirrors the encoder's offsets, so both must change together. The text lengths are bounded by
  // their fields, so an image without terminators is not read into the next field.
  cfg = MQTTUICfg{};
  std::memcpy(cfg.szHostName, in, strnlen(reinterpret_cast<const char*>(in), 127));
  cfg.wPort = bytes::GetLE16(in + 128);
  cfg.wProtocol = bytes::GetLE16(in + 130);
  cfg.wKeepAlive = bytes::GetLE16(in + 132);
  cfg.wQOS = bytes::GetLE16(in + 134);
  cfg.bRetain = in[136];
  std::memcpy(cfg.szTopicBase, in + 137, strnlen(reinterpret_cast<const char*>(in + 137), 64));
}

MQTTUICfg MQTTUI_ActiveConfig() {
  std::lock_guard guard(sCfgLock);
  return sMQTTUICfgData;
}

MQTTUICfg MQTTUI_PendingConfig() {
  std::lock_guard guard(sCfgLock);
  return sMQTTUI_TempCfg;
}

// ---- Parameters ----

void MQTTUI_Update_String(const char* name, const char* text) {
  APARM_SetParam_String(sMQTTUI.params.load(), name, text ? text : "", 0);
}

void MQTTUI_Update_UID(const char* id) {
  // The id and the "uid" parameter are set under one lock, so a reader of the id waits until both
  // agree. Null stands for no client in control.
  std::lock_guard guard(sMQTTUI.idLock);
  sMQTTUI.controllingId = id ? std::string(id, strnlen(id, kMaxClientId)) : std::string();
  APARM_SetParam_String(sMQTTUI.params.load(), "uid", sMQTTUI.controllingId.c_str(), 0);
}

// ---- Library calls ----

void MQTTUI_SetClientFactory(mqttui::ClientFactory factory) { sFactory = std::move(factory); }

uint16_t MQTTUI_Init() {
  Credentials cred;
  // Refused credentials end the set-up before a client exists. Failures of TLS or Start further
  // down drop the new client again, so after this call a client is present only if its network
  // thread was started.
  if (!ReadCredentials(cred)) return 2;
  sMQTTUI.client = sFactory ? sFactory(&sEvents) : mqttui::NewMosquittoClient(&sEvents);
  if (!sMQTTUI.client) {
    std::printf("MQTTUI ERROR! cannot instantiate mosquitto client\n");
    return 2;
  }
  if (!cred.user.empty()) sMQTTUI.client->SetLogin(cred.user, cred.password);
  if (!cred.caFile.empty()) {
    int rc = sMQTTUI.client->SetTls(cred.caFile, cred.certFile, cred.keyFile);
    if (rc != mqttui::kOk) {
      std::printf("MQTTUI TLS set-up failed %d(%s)\n", rc, mqttui::ErrorText(rc).c_str());
      sMQTTUI.client.reset();
      return 2;
    }
  }
  // The protocol must be chosen before the connect to apply to it.
  int prc = sMQTTUI.client->SetProtocol(MQTTUI_ActiveConfig().wProtocol <= 2 ? MQTTUI_ActiveConfig().wProtocol : 1);
  if (prc != mqttui::kOk) DebugPrint(1, "MQTTUI SetProtocol failed %d(%s)\n", prc, mqttui::ErrorText(prc).c_str());
  int rc = sMQTTUI.client->Start();
  if (rc != mqttui::kOk) {
    std::printf("MQTTUI Init background loop thread creation error %d(%s)\n", rc, mqttui::ErrorText(rc).c_str());
    sMQTTUI.client.reset();
    return 2;
  }
  return 0;
}

uint16_t MQTTUI_Connect(const char* host, uint16_t port, uint16_t keepAlive) {
  if (!sMQTTUI.client || !host) return 2;
  // Set before the call, because the callbacks run on another thread and may answer before Connect
  // returns. Setting the flags afterwards could wipe out that answer and leave StepConnecting
  // waiting for its time-out.
  sMQTTUI.cbConnect.store(kCbPending);
  sMQTTUI.cbDisconnect.store(kCbPending);
  sMQTTUI.cbPublish.store(kCbPending);
  int rc = sMQTTUI.client->Connect(host, port, keepAlive);
  if (rc != mqttui::kOk) {
    DebugPrint(1, "MQTTUI Connect call failed %d(%s)\n", rc, mqttui::ErrorText(rc).c_str());
    return 2;
  }
  return 0;
}

uint16_t MQTTUI_Disconnect() {
  sMQTTUI.cbConnect.store(kCbDone);
  sMQTTUI.cbDisconnect.store(kCbDone);
  sMQTTUI.cbPublish.store(kCbDone);
  if (!sMQTTUI.client) return 2;
  int rc = sMQTTUI.client->Disconnect();
  if (rc != mqttui::kOk) {
    DebugPrint(1, "MQTTUI Disconnect call failed %d(%s)\n", rc, mqttui::ErrorText(rc).c_str());
    return 2;
  }
  return 0;
}

void MQTTUI_SetProtocol(uint16_t version) {
  if (!sMQTTUI.client) return;
  int rc = sMQTTUI.client->SetProtocol(version <= 2 ? version : 1);
  if (rc != mqttui::kOk) DebugPrint(1, "MQTTUI SetProtocol failed %d(%s)\n", rc, mqttui::ErrorText(rc).c_str());
}

uint16_t MQTTUI_Subscribe(const char* subtopic, int qos) {
  if (!sMQTTUI.client || !subtopic) return 2;
  std::string topic = std::string(MQTTUI_ActiveConfig().szTopicBase) + subtopic;
  if (topic.size() > kMaxTopic) topic.resize(kMaxTopic);
  int rc = sMQTTUI.client->Subscribe(topic, qos);
  if (rc != mqttui::kOk) {
    DebugPrint(1, "MQTTUI Subscribe call failed %d(%s)\n", rc, mqttui::ErrorText(rc).c_str());
    return 2;
  }
  return 0;
}

uint16_t MQTTUI_Publish(const char* subtopic, const char* suffix, const char* payload, size_t length, int qos,
                        bool retain) {
  if (!sMQTTUI.client || !payload) return 2;
  std::string topic =
      std::string(MQTTUI_ActiveConfig().szTopicBase) + (subtopic ? subtopic : "") + (suffix ? suffix : "");
  if (topic.size() > kMaxTopic) topic.resize(kMaxTopic);
  // Length 0 means a NUL-terminated text that is measured here; the rendered screens are passed
  // that way.
  if (length == 0) length = std::strlen(payload);
  // Set before the call, as the confirmation may arrive on the network thread before Publish
  // returns.
  sMQTTUI.cbPublish.store(kCbPending);
  int mid = 0;
  int rc = sMQTTUI.client->Publish(&mid, topic, payload, static_cast<int>(length), qos, retain);
  sMQTTUI.lastMid.store(mid);
  if (rc != mqttui::kOk) {
    DebugPrint(1, "MQTTUI Publish call failed %d(%s)\n", rc, mqttui::ErrorText(rc).c_str());
    return 2;
  }
  return 0;
}

// ---- Messages ----

namespace {

// expectId: the id the message must name (the sender of a client topic), or null for any.
uint16_t InitCore(const char* payload, int length, bool mayConnect, bool anyCtrl, const std::string* expectId) {
  KeepReceived(payload, length);
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(payload ? cJSON_Parse(payload) : nullptr, cJSON_Delete);
  // cJSON accepts null here, so a missing payload, broken JSON and an id that is not a string all
  // end as not valid and get the monitor-only answer.
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(doc.get(), "id");
  bool valid = cJSON_IsString(id) && id->valuestring;
  std::string clientId = valid ? std::string(id->valuestring, strnlen(id->valuestring, kMaxClientId)) : "<invalid>";
  // The id in the message must equal the one in its topic, so a client cannot ask in another's
  // name. The answer then carries "<invalid>" instead of the claimed id.
  if (valid && expectId && clientId != *expectId) valid = false;
  std::string ctrl = ControllingId();
  // With "pc1" in control, an init from "pc1" may be offered the connect screen, while "pc2" gets
  // monitor-only unless anyCtrl is set for a take-over. Without mayConnect, everybody gets
  // monitor-only.
  bool ok = valid && mayConnect && (anyCtrl || ctrl.empty() || ctrl == clientId);
  DebugPrint(1, "MQTTUI - Init received (Client ID '%s'). %s\n", clientId.c_str(),
             ok ? "OK To Connect" : "Monitor-Only");
  DPARM one;
  DPARM_Reset(&one, 1);
  DPARM_SetParam_String(&one, 0, valid ? clientId.c_str() : "<invalid>", 0);
  PublishSessionScreen(ok ? "scrClientInit" : "scrClientMonitorOnly", &one, "client/init");
  return ok ? MQTTUI_ST_WAITFORCONNECT : MQTTUI_ST_LISTENING;
}

uint16_t ConnectCore(const char* payload, int length, const std::string* sender, bool takeOver);

}  // namespace

uint16_t MQTTUI_ProcessInitMessage(const char* payload, int length, bool mayConnect) {
  return InitCore(payload, length, mayConnect, false, nullptr);
}

uint16_t MQTTUI_ProcessInitFrom(const std::string& sender, const char* payload, int length, bool mayConnect,
                                bool takeOver) {
  // A sender whose id is not plain is still answered, but can get no further than monitor-only.
  return InitCore(payload, length, mayConnect && MQTTUI_ValidClientId(sender), takeOver, &sender);
}

uint16_t MQTTUI_ProcessConnectMessage(const char* payload, int length) {
  return ConnectCore(payload, length, nullptr, false);
}

uint16_t MQTTUI_ProcessConnectFrom(const std::string& sender, const char* payload, int length, bool takeOver) {
  return ConnectCore(payload, length, &sender, takeOver);
}

namespace {

uint16_t ConnectCore(const char* payload, int length, const std::string* sender, bool takeOver) {
  KeepReceived(payload, length);
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(payload ? cJSON_Parse(payload) : nullptr, cJSON_Delete);
  const char* reason = "";
  std::string reqId;
  std::string ctrl = ControllingId();
  bool ok = false;
  if (doc) {
    const cJSON* tmpl = cJSON_GetObjectItemCaseSensitive(doc.get(), "template");
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(tmpl, "name");
    const cJSON* req = cJSON_GetObjectItemCaseSensitive(tmpl, "connectReqId");
    // The checks go from the outside in, and the first that fails supplies the reason for the
    // debug line. A payload that is no JSON at all leaves the reason empty and is refused in the
    // same way.
    if (!cJSON_IsObject(tmpl)) {
      reason = ", template not parsed";
    } else if (!cJSON_IsString(name) || std::strcmp(name->valuestring, "userMode") != 0) {
      reason = ", userMode not parsed";
    } else if (!cJSON_IsString(req)) {
      reason = ", connectReqID not parsed";
    } else {
      // With "pc1" in control, a connect from "pc1" is accepted again, and one from "pc2" only
      // with takeOver. The sender is compared only if the caller knows one;
      // MQTTUI_ProcessConnectMessage passes none.
      reqId.assign(req->valuestring, strnlen(req->valuestring, kMaxClientId));
      // A connect names the client that sends it; ids are screen text, so only plain ones.
      if ((sender && reqId != *sender) || !MQTTUI_ValidClientId(reqId) || (!ctrl.empty() && ctrl != reqId && !takeOver))
        reason = ", Client ID mismatch";
      else
        ok = true;
    }
  }
  // A refusal changes neither the controlling id, the session timer nor the screen stack. Whether
  // it ends anything is for the calling state step to decide.
  if (!ok) {
    DebugPrint(1, "MQTTUI - Connect received (Client ID '%s'%s). %s\n", reqId.c_str(), reason, "Monitor-Only");
    PublishSessionScreen("scrClientMonitorOnly", nullptr, "client/template/");
    return MQTTUI_ST_LISTENING;
  }
  MQTTUI_Update_UID(reqId.c_str());
  DebugPrint(1, "MQTTUI - Connect received (Client ID '%s'%s). %s\n", reqId.c_str(), "", "Connected");
  TIMER_Set(TIMER_MQTTUI_A, RealMs(MQTTUI_SESSION_MS));
  SetStatus("ClientConnected");
  // While a guided procedure still runs, the operator gets its screen back instead of a fresh
  // menu from which a second procedure could be started against the first.
  const UIScreen* top = UITIMER_ActiveCount() > 0 ? UISCREEN_PeekScreenHandle(0) : nullptr;
  if (top) {
    ShowScreen(top, nullptr, "ERROR: Process Connection Message Failed to push screen onto stack.");
  } else {
    UISCREEN_InitStack();
    const UIScreen* menu = UIScreen_Find("scr001MainMenu");
    if (menu) ShowScreen(menu, nullptr, "ERROR: Process Connection Message Failed to push screen onto stack.");
    // What the last session left on the head comes first, over the menu.
    if (sLeftBehind) ShowScreen(sLeftBehind, nullptr, "ERROR: Process Connection Message Failed to push screen onto stack.");
  }
  // Cleared in both cases: a screen left behind is shown at most once, and it is dropped if a
  // running procedure's own screen was restored instead.
  sLeftBehind = nullptr;
  return MQTTUI_ST_CONNECTED;
}

using CmdHandler = int (*)(JSONControls*, const char*);
int HeaderAdapter(JSONControls* p, const char*) { return MQTTUI_CmdHandler_HeaderButton(p); }

struct CmdRow {
  const char* name;
  CmdHandler handler;
};
// Maps the template name in a command to its handler. The last row must stay last: its null name
// stops the search, and its handler serves all templates not listed above it.
const CmdRow sMQTTUICmdFunctions[] = {
    {"sendControlRequest", MQTTUI_CmdHandler_SendControl},
    {"carInfo", MQTTUI_CmdHandler_ActionRow},
    {"manualOperations", MQTTUI_CmdHandler_ActionRow},
    {"softwareUpdate", MQTTUI_CmdHandler_ActionRow},
    {"specialCarSetup", MQTTUI_CmdHandler_ActionRow},
    {"table_tabs_actionRow", MQTTUI_CmdHandler_ActionRow},
    {"text_actionRow", MQTTUI_CmdHandler_ActionRow},
    {"text_btnGroup_actionRow", MQTTUI_CmdHandler_ActionRow},
    {"text_formGroup_actionRow", MQTTUI_CmdHandler_ActionRow},
    {"text_table_btnGroup_actionRow", MQTTUI_CmdHandler_ActionRow},
    {"popupModal", MQTTUI_CmdHandler_ActionRow},
    {"settings", MQTTUI_CmdHandler_Stub},
    {"text_timer", MQTTUI_CmdHandler_Stub},
    {"userMode", MQTTUI_CmdHandler_Stub},
    {nullptr, HeaderAdapter},
};

bool Guard(const char* where, const char* type, const char* name) {
  // Type and name must both match the screen last shown. A page may still display an older one,
  // and its button must not start something the current screen does not offer.
  if (Offered(type, name)) return true;
  std::printf("%s: operation '%s' '%s' is not offered by the shown screen, ignored.\n", where, type, name);
  OpLog_Log(OPLOG_WARN, "MQTTUI", "Command operation '%s' '%s' not offered by the shown screen, ignored", type, name);
  return false;
}

}  // namespace

void MQTTUI_ProcessCommandMessage(const char* payload, int length) {
  KeepReceived(payload, length);
  JSONControls* parsed = JSONParse_ParseControls(payload, Debug());
  if (!parsed) return;
  // A gap or a repeat is only reported: the command still runs, and counting goes on from the
  // number received.
  if (parsed->qwCmdSeqNum != sMQTTUI.lastCmdSeq + 1)
    DebugPrint(1, "MQTTUI RcvCommand, seq# out of sync (prev %lu, rcvd %lu)\n",
               static_cast<unsigned long>(sMQTTUI.lastCmdSeq), static_cast<unsigned long>(parsed->qwCmdSeqNum));
  sMQTTUI.lastCmdSeq = parsed->qwCmdSeqNum;
  APARM_SetParam_UInt(sMQTTUI.params.load(), "commandseqnum", static_cast<uint32_t>(parsed->qwCmdSeqNum), 0);
  // A header press is a header press on every kind of screen (Quit on timer screens, Back).
  if (parsed->bHdrBtn) {
    MQTTUI_CmdHandler_HeaderButton(parsed);
    return;
  }
  const CmdRow* row = sMQTTUICmdFunctions;
  while (row->name && std::strcmp(row->name, parsed->szTemplateName) != 0) ++row;
  row->handler(parsed, parsed->szTemplateName);
}

int MQTTUI_CmdHandler_SendControl(JSONControls*, const char*) { return 0; }
int MQTTUI_CmdHandler_Stub(JSONControls*, const char*) { return 0; }

int MQTTUI_CmdHandler_ActionRow(JSONControls* parsed, const char* templateName) {
  if (!parsed) return 0;
  const char* tn = templateName ? templateName : "";
  // If a message carries several buttons, one is acted on: the header's first, then the action
  // button, then the menu button.
  JSONParse_Button* b = parsed->bHdrBtn      ? &parsed->sHdrBtn
                        : parsed->bActionBtn ? &parsed->sActionBtn
                        : parsed->bMenuBtn   ? &parsed->sMenuBtn
                                             : nullptr;
  if (!b) {
    std::printf("MQTTUI_CmdHandler_ActionRow (%s): CmdType not recognized, message flushed.\n", tn);
    return 0;
  }
  // A button with this text but no operation gets one filled in here. The pair still has to pass
  // Guard below like any other.
  if (!b->szOpType[0] && !b->szOpName[0] && std::strcmp(b->szText, "Special Car Setup") == 0) {
    UTIL_CopyText(b->szOpType, sizeof(b->szOpType), "function");
    UTIL_CopyText(b->szOpName, sizeof(b->szOpName), "fnSpecialCarSetup_002");
  }
  const UIScreen* screen = nullptr;
  DPARM* dyn = nullptr;
  if (std::strcmp(b->szOpType, "screen") == 0) {
    if (!Guard("MQTTUI_CmdHandler_ActionRow", b->szOpType, b->szOpName)) return 0;
    screen = UIScreen_Find(b->szOpName);
    if (!screen) screen = UICTRL_NotAvailable("screen", b->szOpName, b->szText, &dyn);
    if (!screen) {
      std::printf("MQTTUI_CmdHandler_ActionRow (%s): cannot find screen '%s' in UIScreen table.\n", tn, b->szOpName);
      return 0;
    }
  } else if (std::strcmp(b->szOpType, "function") == 0) {
    if (!Guard("MQTTUI_CmdHandler_ActionRow", b->szOpType, b->szOpName)) return 0;
    screen = UIFunction_Find(parsed, b->szOpName, &dyn);
    // A bound function that shows nothing itself leaves the answer to its procedure.
    if (!screen && UIFunction_IsBound(b->szOpName)) return 0;
    if (!screen) screen = UICTRL_NotAvailable("function", b->szOpName, b->szText, &dyn);
    if (!screen) {
      std::printf("MQTTUI_CmdHandler_ActionRow (%s): cannot find function '%s' in UIFunction_Find table.\n", tn,
                  b->szOpName);
      return 0;
    }
  } else if (std::strcmp(b->szOpType, "previous") == 0) {
    // The one action button with "previous" works as the header's does.
    if (!Guard("MQTTUI_CmdHandler_ActionRow", b->szOpType, b->szOpName)) return 0;
    // ShowScreen pushes the screen popped here again. With nothing to go back to, the main menu is
    // shown.
    screen = UISCREEN_PopScreenHandle();
    if (!screen) screen = UIScreen_Find("scr001MainMenu");
    if (!screen) return 0;
  } else {
    return 0;
  }
  if (!ShowScreen(screen, dyn, "ERROR: CmdHandler Action Button Failed to push screen onto stack.")) {
    std::printf("MQTTUI_CmdHandler_ActionRow (%s): Error building screen '%s', template '%s'.\n", tn,
                screen->szScreenName, screen->szTemplateKind);
    return 0;
  }
  return 1;
}

int MQTTUI_CmdHandler_HeaderButton(JSONControls* parsed) {
  if (!parsed) return 0;
  std::string type, name;
  // An operation in the message itself must be one the shown screen offers. Without one, the
  // remembered header operation is used. That is also the path for templates missing from the
  // command table, whose last row leads here.
  if (parsed->bHdrBtn && parsed->sHdrBtn.szOpType[0]) {
    type = parsed->sHdrBtn.szOpType;
    name = parsed->sHdrBtn.szOpName;
    if (!Guard("MQTTUI_CmdHandler_HeaderButton", type.c_str(), name.c_str())) return 0;
  } else {
    type = cHeaderOpType;
    name = cHeaderOpName;
    DebugPrint(
        2, "MQTTUI_CmdHandler_HeaderButton: No OpType in message.  Using previously parsed optype '%s', opname '%s'.\n",
        type.c_str(), name.c_str());
  }
  const UIScreen* screen = nullptr;
  DPARM* dyn = nullptr;
  if (type == "previous") {
    screen = UISCREEN_PopScreenHandle();
    if (!screen) {
      std::printf(
          "MQTTUI_CmdHandler_HeaderButton: Cannot find previous screen found in stack.  Reverting to main menu.\n");
      screen = UIScreen_Find("scr001MainMenu");
      if (!screen) {
        std::printf(
            "MQTTUI_CmdHandler_HeaderButton: no previous screen found in stack and error reverting to main menu!  "
            "BARF!.\n");
        return 0;
      }
    }
  } else if (type == "screen") {
    screen = UIScreen_Find(name.c_str());
    if (!screen) screen = UICTRL_NotAvailable("screen", name.c_str(), parsed->sHdrBtn.szText, &dyn);
    if (!screen) {
      std::printf("MQTTUI_CmdHandler_HeaderButton: cannot find screen '%s' in UIScreen table.\n", name.c_str());
      return 0;
    }
  } else if (type == "function") {
    screen = UIFunction_Find(parsed, name.c_str(), &dyn);
    if (!screen && UIFunction_IsBound(name.c_str())) return 0;
    if (!screen) screen = UICTRL_NotAvailable("function", name.c_str(), parsed->sHdrBtn.szText, &dyn);
    if (!screen) {
      std::printf("MQTTUI_CmdHandler_HeaderButton: cannot find function '%s' in UIFunction_Find table.\n",
                  name.c_str());
      return 0;
    }
  } else {
    return 0;
  }
  if (!ShowScreen(screen, dyn, "ERROR: CmdHandler Header Button Failed to push screen onto stack.")) {
    std::printf("MQTTUI_CmdHandler_HeaderButton: Error building screen '%s', template '%s'.\n", screen->szScreenName,
                screen->szTemplateKind);
    return 0;
  }
  return 1;
}

int MQTTUI_SendGenTimerScreen(const UIScreen* screen, DPARM* list, size_t listBytes, const char* title,
                              const char* quitText, const char* time, const char* line1, const char* line2,
                              const char* line3) {
  if (!screen || !list || !title || !time || listBytes < 1) return 0;
  // The caller's list must have room for six parameters, in the order title, quit text, time and
  // three lines. Optional texts that are null become empty, so no value of an earlier screen is
  // left in its place.
  DPARM_Reset(list, 6);
  const char* texts[6] = {
      title, quitText ? quitText : "", time, line1 ? line1 : "", line2 ? line2 : "", line3 ? line3 : ""};
  for (int i = 0; i < 6; ++i) DPARM_SetParam_String(list, i, texts[i], 0);
  return ShowScreen(screen, list, "ERROR: GenTimer Failed to push screen onto stack.") ? 1 : 0;
}

// ---- Thread ----

void MQTTUI_AddStartHook(void (*hook)()) {
  // Hooks run at the end of MQTTUI_Start, in the order they were added. One added later than that
  // waits for the next start.
  if (hook) sStartHooks.push_back(hook);
}

void MQTTUI_SetSessionEndHook(const UIScreen* (*hook)()) { sSessionEndHook.store(hook); }

bool MQTTUI_ValidClientId(const std::string& id) {
  // Ids become part of a topic and of screen text, so only letters, digits and . _ - @ : are
  // allowed. This leaves out "/", which would add a topic level, and the wildcards "+" and "#".
  if (id.empty() || id.size() > MQTTUI_MAX_CLIENT_ID) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '@' || c == ':';
  });
}

MQTTUI_Route MQTTUI_RouteTopic(const char* topic) {
  MQTTUI_Route r;
  if (!topic) return r;
  // "init/pc1" gives kind "init" and sender "pc1"; a plain "init" is the shared topic with no
  // sender. "init/a/b" gives the sender "a/b", which is not valid because of its slash. A shared
  // "gone" is not valid either, since it does not say who went.
  std::string sub = Subtopic(topic);
  size_t slash = sub.find('/');
  r.kind = sub.substr(0, slash);
  bool known = r.kind == "init" || r.kind == "connect" || r.kind == "command" || r.kind == "gone";
  if (slash == std::string::npos) {
    r.shared = true;
    r.valid = known && r.kind != "gone";
  } else {
    r.sender = sub.substr(slash + 1);
    r.valid = known && MQTTUI_ValidClientId(r.sender);
  }
  return r;
}

uint64_t MQTTUI_RefusedMessages() { return sMQTTUI.dropped.load(); }

bool MQTTUI_ControllerGone() { return sMQTTUI.ctrlGone; }

uint16_t MQTTUI_GetState() { return sMQTTUI.state.load(); }
uint16_t MQTTUI_GetDebugLevel() { return sMQTTUI.debug.load(); }
std::string MQTTUI_ControllingClient() { return ControllingId(); }
uint64_t MQTTUI_MailboxDropped() { return sMQTTUI.dropped.load(); }

void MQTTUI_Start(ThreadEntry* view) {
  // The old client goes first, so that its network thread no longer delivers messages while the
  // fields below are reset.
  sMQTTUI.client.reset();
  EmptyMailbox();
  {
    std::lock_guard guard(sMQTTUI.lock);
    sMQTTUI.recvCopy.clear();
    sMQTTUI.haveRecv = false;
  }
  {
    std::lock_guard guard(sMQTTUI.idLock);
    sMQTTUI.controllingId.clear();
  }
  sMQTTUI.offered.clear();
  sMQTTUI.ctrlGone = false;
  sMQTTUI.takeoverId.clear();
  {
    std::lock_guard guard(sMQTTUI.lock);
    sMQTTUI.refusedSinceSummary = 0;
    sMQTTUI.lastRefusedTopic.clear();
    sMQTTUI.lastSummaryMs = 0;
  }
  sMQTTUI.lastCmdSeq = 0;
  sMQTTUI.lastMid.store(0);
  sMQTTUI.statusPosted = false;
  sMQTTUI.state.store(MQTTUI_ST_INITIALIZING);
  sMQTTUI.view = view;
  {
    std::lock_guard guard(sMQTTUI.lock);
    sMQTTUI.wake = false;
  }
  THREAD_Enter(view);
  sMQTTUI.debug.store(view->wDebugLevel);
  // The thread entry carries the pointer to the shared parameter list as an integer in this slot;
  // zero means none was given.
  APARM* params = reinterpret_cast<APARM*>(static_cast<uintptr_t>(view->qwParams[4]));
  sMQTTUI.ownParams = false;
  if (!params) {
    // Screens still render their session values without the shared list.
    params = APARM_AllocList(128);
    sMQTTUI.ownParams = true;
  }
  sMQTTUI.params.store(params);
  UIRender_SetParamList(params);
  OpLog_LogEx(OPLOG_INFO, view->wThreadIdx, view->pszThreadName ? view->pszThreadName : "MQTTUI",
              "Subsystem thread created, TID=%d", view->iTID.load());

  APARM_CreateString(sMQTTUI.params.load(), "uid", "");
  APARM_CreateUInt(sMQTTUI.params.load(), "clientseqnum", 0, 0);
  APARM_CreateUInt(sMQTTUI.params.load(), "commandseqnum", 0, 0);
  APARM_CreateString(sMQTTUI.params.load(), "commandstatus", "Startup");

  uint8_t image[MQTTUI_CFG_SIZE] = {};
  size_t got = 0;
  MQTTUICfg cfg;
  uint16_t rd = ZANTHCFG_GetSubData(ZANTHCFG_BLK_MQTTUI, image, sizeof(image), &got);
  MQTTUI_DecodeConfig(image, cfg);
  // A failed or short read is turned into an empty host name, so that it takes the same path to
  // the defaults as a block without a host or port. The defaults are then written back to the
  // store.
  if (rd != 0 || got != MQTTUI_CFG_SIZE) cfg.szHostName[0] = '\0';
  THREAD_Alive(view);
  if (cfg.szHostName[0] == '\0' || cfg.wPort == 0) {
    MQTTUI_DefaultConfig(cfg);
    MQTTUI_EncodeConfig(cfg, image);
    uint16_t r = ZANTHCFG_UpdateSubData(ZANTHCFG_BLK_MQTTUI, image, sizeof(image), 1);
    std::printf("MQTTUI Config data invalid - setting defaults (result %u):\n", r);
  }
  // A keep-alive the library refuses would make every connect fail.
  if (!mqttui::KeepAliveAccepted(cfg.wKeepAlive, nullptr)) cfg.wKeepAlive = 5;
  {
    std::lock_guard guard(sCfgLock);
    sMQTTUICfgData = cfg;
    sMQTTUI_TempCfg = cfg;
    bConfigChanged = false;
    RecomputeBaseLen();
  }
  DebugPrint(1, " MQTTUI Configuration:\n -- Hostname '%s', port %u, Protocol %u(%s), topic base '%s' (base len %u)\n",
             cfg.szHostName, cfg.wPort, cfg.wProtocol,
             cfg.wProtocol > 3 ? "<err>" : strMQTTProtocolVersion[cfg.wProtocol], cfg.szTopicBase,
             sMQTTUI.baseLen.load());
  DebugPrint(1, " -- KeepAlive %u, QOS %u, Retain %s\n", cfg.wKeepAlive, cfg.wQOS, cfg.bRetain ? "TRUE" : "FALSE");
  UITIMER_Init();
  // Run last, when the parameters, the configuration and the UI timers are set up and the hooks
  // can use them.
  for (auto hook : sStartHooks) hook();
}

bool MQTTUI_Pass() {
  ThreadEntry* view = sMQTTUI.view;
  if (!view) return false;
  if (THREAD_StopRequested(view)) {
    Shutdown();
    return false;
  }
  THREAD_Alive(view);
  {
    std::lock_guard guard(sCfgLock);
    // Overrides whatever state the session is in. StepError then drops the client, waits out the
    // two seconds and starts again with the committed values.
    if (bConfigChanged) {
      bConfigChanged = false;
      TIMER_Set(TIMER_MQTTUI_A, 2000);
      SetState(MQTTUI_ST_ERROR);
    }
  }
  // One step per pass, so the UI timers tick between two messages even when many are waiting.
  // MQTTUI_WaitForWork returns at once while there are more to take.
  switch (sMQTTUI.state.load()) {
    case MQTTUI_ST_INITIALIZING:
      StepInitializing();
      break;
    case MQTTUI_ST_CONNECTING:
      StepConnecting();
      break;
    case MQTTUI_ST_LISTENING:
      StepListening();
      break;
    case MQTTUI_ST_WAITFORCONNECT:
      StepWaitForConnect();
      break;
    case MQTTUI_ST_CONNECTED:
      StepConnected();
      break;
    case MQTTUI_ST_TERMINATED:
      StepTerminated();
      break;
    case MQTTUI_ST_DISCONNECTED:
      StepDisconnected();
      break;
    default:
      StepError();
      break;
  }
  UiTick();
  RefusalSummary();
  return true;
}

uint64_t MQTTUI_WaitBoundMs() {
  if (UITIMER_ActiveCount() > 0) {
    // Uses the same threshold as UiTick: just after a tick the timer is at 1021, which allows a
    // wait of 21 ms. At 1000 or below a tick is due, so there is no wait at all. The cap of 50
    // limits any single sleep.
    uint64_t t = TIMER_Get(TIMER_MQTTUI_B);
    if (t <= 1000) return 0;
    return std::min<uint64_t>(t - 1000, 50);
  }
  // Idle: only the state timer (connect wait, session time-out, retry) needs a pass of its own.
  uint64_t a = TIMER_Get(TIMER_MQTTUI_A);
  return a > 0 ? std::min(a, MQTTUI_IDLE_WAIT_MS) : MQTTUI_IDLE_WAIT_MS;
}

namespace {
// Messages left in the mailbox in other states wait for a state change, not a busy loop.
bool TakesMessages(uint16_t state) {
  return state == MQTTUI_ST_LISTENING || state == MQTTUI_ST_WAITFORCONNECT || state == MQTTUI_ST_CONNECTED;
}
}  // namespace

bool MQTTUI_WaitForWork() {
  uint64_t bound = MQTTUI_WaitBoundMs();
  std::unique_lock lock(sMQTTUI.lock);
  // Ready on an event, or on a waiting message that the current state will take. Without the state
  // test, a message queued while disconnected would keep the thread spinning.
  auto ready = [] {
    return sMQTTUI.wake || (!sMQTTUI.mailbox.empty() && TakesMessages(sMQTTUI.state.load()));
  };
  bool woken = bound == 0 ? ready() : zclock::WaitFor(sMQTTUI.cond, lock, std::chrono::milliseconds(bound), ready);
  // Cleared under the lock after each wait, even one that timed out: the pass that follows looks
  // at all flags anyway.
  sMQTTUI.wake = false;
  return woken;
}

void MQTTUI_Wake() { Events::Wake(); }

void MQTTUI_HandlerThread(ThreadEntry* view) {
  MQTTUI_Start(view);
  while (MQTTUI_Pass()) MQTTUI_WaitForWork();
}

// ---- Service command 5 ----

void MQTTUI_SvcCmd(SvcClient& client, const char* args) {
  std::vector<std::string> t = SplitArgs(args);
  unsigned long n = 0;
  std::string reply;
  switch (Letter(t, 0)) {
    case 'C':
      reply = ConfigCommand(t);
      if (reply.empty()) reply = ConfigListing();
      MQTTUI_Wake();  // a commit may restart the session
      break;
    case 'D':
      if (Number(t, 1, &n) && n <= 4) sMQTTUI.debug.store(static_cast<uint16_t>(n));
      reply = UTIL_Format("MQTTUI Debug Level = %d", sMQTTUI.debug.load());
      break;
    case 'K':
      reply = StackReport(Letter(t, 1) == 'A');
      break;
    case 'P':
      reply = ParamReport(t);
      break;
    case 'R': {
      std::string copy;
      bool have;
      {
        // Copied under the lock and formatted after it, so the network thread is held up only for
        // the copy.
        std::lock_guard guard(sMQTTUI.lock);
        copy = sMQTTUI.recvCopy;
        have = sMQTTUI.haveRecv;
      }
      reply = MessageReport("rcvd", have, copy);
      break;
    }
    case 'S': {
      std::string last = UIRender_LastMessage();
      reply = MessageReport("sent", !last.empty(), last);
      break;
    }
    case 'T':
      // Shortens the state timer and does not end the session itself, so the normal time-out path
      // runs, with its hook and its screen. The wake is needed because the handler thread may be
      // asleep with a wait computed from the longer time.
      if (TIMER_Get(TIMER_MQTTUI_A) >= 500) {
        TIMER_Set(TIMER_MQTTUI_A, 500);
        MQTTUI_Wake();
        reply = "MQTT UI Timer forced to 0.5 seconds, terminating Web Client connection.";
      } else {
        reply = "MQTT UI Timer already zero.  No forced timeout.";
      }
      break;
    default:
      reply =
          UTIL_Format("MQTT WebUI Status: State %u, timer %lu, MsgID %d\r\nCB Status: Connect %d, Disconnect %d, Publish %d.",
              sMQTTUI.state.load(), static_cast<unsigned long>(TIMER_Get(TIMER_MQTTUI_A)), sMQTTUI.lastMid.load(),
              sMQTTUI.cbConnect.load(), sMQTTUI.cbDisconnect.load(), sMQTTUI.cbPublish.load());
      break;
  }
  CCP_SendReply(client, reply);
}

/*
 * Publishes a JSON snapshot of the unit's state to an MQTT broker at a set rate and answers the
 * service command that shows and edits the settings. MQTTRT_HandlerThread runs Begin once, then
 * Pass and WaitForWork in turn, then End. Pass steps a state machine through client creation,
 * connecting, publishing and retry; library callbacks set atomic flags and wake the loop, which
 * acts on them in the next Pass. The configuration exists as an active and a pending block, and
 * edits reach the publisher on commit.
 */
#include "telemetry/mqttrt.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/config.h"
#include "common/timers.h"
#include "common/util.h"
#include "platform/platform.h"
#include "oplog/oplog.h"
#include "telemetry/ccp_svc.h"
#include "telemetry/hw_access.h"

using telemetry::HW;

namespace mqttrt {
// Indexed by protocol number; entry 3 stands for an unknown one, so callers bound the index first.
const char* const strMQTTProtocolVersion[4] = {"V3.1", "V3.11", "V5", "<inv>"};
}  // namespace mqttrt

using mqttrt::strMQTTProtocolVersion;

// ---------------------------------------------------------------- configuration block

bool MQTTRTCfg::operator==(const MQTTRTCfg& o) const {
  // Texts are compared up to their terminator, so leftover bytes behind a shortened host or topic
  // do not count as a change, as they would in a memcmp of the block.
  return std::strcmp(szHost, o.szHost) == 0 && wPort == o.wPort && wProtocol == o.wProtocol &&
         wPubRateMs == o.wPubRateMs && wQos == o.wQos && bRetain == o.bRetain && std::strcmp(szTopic, o.szTopic) == 0 &&
         wKeepAlive == o.wKeepAlive;
}

// Begin falls back to these values when the stored ones are unusable, and stores them.
void MQTTRT_DefaultConfig(MQTTRTCfg& c) {
  c = MQTTRTCfg{};
  UTIL_CopyText(c.szHost, sizeof c.szHost, "localhost");
  // A fresh data root on a workstation may point at a broker on another port.
  c.wPort = platform::EnvPort("ZANTH_MQTT_PORT", 1883);
  c.wProtocol = 1;
  c.wPubRateMs = 500;
  c.wQos = 0;
  c.bRetain = 0;
  UTIL_CopyText(c.szTopic, sizeof c.szTopic, "/zanth/event/status");
  c.wKeepAlive = 5;
}

void MQTTRT_EncodeConfig(const MQTTRTCfg& c, uint8_t* out) {
  // The byte layout is fixed and little-endian, and MQTTRT_DecodeConfig reads the same offsets, so
  // both must change together. Clearing first leaves zeros behind short texts: the host takes at
  // most bytes 0-126, so byte 127 ends it, and the topic at most bytes 137-199, so byte 200 ends
  // it.
  std::memset(out, 0, MQTTRT_CFG_SIZE);
  std::memcpy(out, c.szHost, UTIL_FieldLen(c.szHost, 127));
  bytes::PutLE16(out + 128, c.wPort);
  bytes::PutLE16(out + 130, c.wProtocol);
  bytes::PutLE16(out + 132, c.wPubRateMs);
  bytes::PutLE16(out + 134, c.wQos);
  out[136] = c.bRetain;
  std::memcpy(out + 137, c.szTopic, UTIL_FieldLen(c.szTopic, 63));
  bytes::PutLE16(out + 202, c.wKeepAlive);
}

void MQTTRT_DecodeConfig(const uint8_t* in, MQTTRTCfg& c) {
  // The reset comes first because the copies below bring no terminator with them; the cleared byte
  // behind the text ends it.
  c = MQTTRTCfg{};
  // Texts from the file are bounded here whatever the file holds.
  std::memcpy(c.szHost, in, UTIL_FieldLen(reinterpret_cast<const char*>(in), 127));
  c.wPort = bytes::GetLE16(in + 128);
  c.wProtocol = bytes::GetLE16(in + 130);
  c.wPubRateMs = bytes::GetLE16(in + 132);
  c.wQos = bytes::GetLE16(in + 134);
  c.bRetain = in[136];
  std::memcpy(c.szTopic, in + 137, UTIL_FieldLen(reinterpret_cast<const char*>(in + 137), 63));
  c.wKeepAlive = bytes::GetLE16(in + 202);
}

namespace {

// The normal path is ST_INIT, ST_CONNECTING, ST_CONNECTED, then ST_PUBLISHING and back to
// ST_CONNECTED for each document. ST_WAIT retries with the same client, while ST_RESTART drops the
// client and begins again at ST_INIT.
constexpr uint16_t ST_INIT = 0, ST_CONNECTING = 1, ST_CONNECTED = 2, ST_PUBLISHING = 3, ST_WAIT = 4, ST_RESTART = 5;
constexpr uint16_t CB_DONE = 0, CB_PENDING = 1, CB_FAILED = 2;
// Marks a helper that has not returned yet, so it must be a value that no Connect call returns.
constexpr int kConnectRunning = INT_MIN;

struct Session;
extern Session sMQTTRT;

// Callbacks of one client; those of a client that is no longer current are dropped.
struct BoxEvents final : mqtt::Events {
  // Number of the client this receiver belongs to, set before the client is created. A callback
  // counts only while it equals the session's dwGen.
  uint32_t dwGen = 0;
  void OnConnect(int result) override;
  void OnDisconnect(int result) override;
  void OnPublish(int messageId) override;
};

// Receiver and client share one lifetime, so the client's event pointer stays valid even when a
// connect helper is the last holder of the box.
struct ClientBox {
  BoxEvents ev;
  std::unique_ptr<mqtt::Client> cli;  // destroyed before ev
};

struct Session {
  ThreadEntry* pView = nullptr;
  std::atomic<uint16_t> wDebugLevel{0};
  std::atomic<uint16_t> wState{ST_INIT};
  // Written by the network thread and the publisher. wPublish is 1 while a message awaits its
  // callback, otherwise 0. In a live session wConnect is CB_DONE while wDisconnect is still
  // CB_PENDING.
  std::atomic<uint16_t> wConnect{CB_DONE}, wDisconnect{CB_DONE}, wPublish{0};
  std::atomic<int32_t> iMsgId{0};
  std::atomic<uint32_t> dwGen{0};
  // No lock guards this pointer, so it belongs to the publisher thread; a connect helper works on
  // its own copy.
  std::shared_ptr<ClientBox> box;
  std::shared_ptr<std::atomic<int>> connectResult;  // a connect running on a helper thread
  bool bLibInit = false;
};
Session sMQTTRT;

std::mutex gCfgLock;  // active and pending blocks
MQTTRTCfg sMQTTRTCfgData;
MQTTRTCfg sMQTTRT_TempCfg;
std::atomic<uint8_t> bConfigChanged{0};

std::mutex gDocLock;  // document buffer against the service command's snapshot
char* cJSONString = nullptr;
size_t wJSONStringLen = 0;
std::atomic<uint64_t> dwMsgSeqNum{0};
std::atomic<uint16_t> wFlowMeterVisibility{2};
// Channel 6 is left out because the flow meter is read through calls of its own and added after
// the loop; 8 selects the battery.
constexpr uint16_t wAnalogDisplayOrder[8] = {1, 2, 3, 0, 4, 5, 7, 8};

std::mutex gHooksLock;
mqtt::Factory gFactory;
mqtt::Security gSecurity;

uint16_t Dbg() { return sMQTTRT.wDebugLevel.load(); }

// Ends the loop's wait, so a state change does not wait for the next timer.
std::mutex gWakeLock;
std::condition_variable gWakeCond;
// Remembers a wake that arrives while Pass is running, so the next wait returns at once.
bool gWake = false;

void Wake() {
  {
    // Changed under the lock, or a wake could fall between the waiter's check and its sleep and
    // stay unnoticed until the timeout.
    std::lock_guard<std::mutex> g(gWakeLock);
    gWake = true;
  }
  gWakeCond.notify_one();
}

void BoxEvents::OnConnect(int result) {
  if (dwGen != sMQTTRT.dwGen.load()) return;
  sMQTTRT.wConnect.store(result == 0 ? CB_DONE : CB_FAILED);
  Wake();
  if (Dbg() >= 1) {
    if (result == 0)
      std::printf("MQTTRT Connect Callback Success.\n");
    else
      std::printf("MQTTRT Connect Callback Status %d(%s)\n", result, mqtt::MosquittoConnackText(result));
  }
}

void BoxEvents::OnDisconnect(int result) {
  if (dwGen != sMQTTRT.dwGen.load()) return;
  // Either value ends CB_PENDING, which is what Dropped looks for: a clean close counts as a lost
  // connection too.
  sMQTTRT.wDisconnect.store(result == 0 ? CB_DONE : CB_FAILED);
  Wake();
  if (Dbg() >= 1) std::printf("MQTTRT Disconnect Callback Status %d\n", result);
}

void BoxEvents::OnPublish(int messageId) {
  if (dwGen != sMQTTRT.dwGen.load()) return;
  sMQTTRT.wPublish.store(0);
  Wake();
  if (Dbg() >= 3) std::printf("MQTTRT Publish Callback success (msgID %d\n", messageId);
}

// Clients that connect without a helper leave connectResult null, which counts as not running.
bool ConnectRunning() { return sMQTTRT.connectResult && sMQTTRT.connectResult->load() == kConnectRunning; }

void DropClient() {
  // Moving the number on first makes the old client's callbacks stale before its teardown begins,
  // so none of them can touch the flags of the next connection.
  sMQTTRT.dwGen.fetch_add(1);
  sMQTTRT.box.reset();  // a connect helper still running keeps its own reference
  sMQTTRT.connectResult.reset();
}

// ---- document text ----

class Writer {
 public:
  // The range must hold at least one byte. Writing does not move p_ past the last byte, which
  // stays free for the terminator, and text that does not fit is cut without an error.
  Writer(char* at, char* end) : p_(at), end_(end) {
    if (p_ < end_) *p_ = '\0';
  }
  void Raw(const char* s) {
    while (*s && p_ + 1 < end_) *p_++ = *s++;
    *p_ = '\0';
  }
  void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (p_ + 1 >= end_) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(p_, static_cast<size_t>(end_ - p_), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length of the full text: with 10 bytes left and 25 characters to write
    // it returns 25 but stores 9, so p_ moves by 9.
    if (n > 0) p_ += std::min<ptrdiff_t>(n, end_ - p_ - 1);
  }
  void Str(const char* s, size_t maxLen) {
    Raw("\"");
    for (size_t i = 0; i < maxLen && s[i]; ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        char e[3] = {'\\', static_cast<char>(c), 0};
        Raw(e);
      } else if (c < 0x20 || c == 0x7F) {
        Printf("\\u%04x", c);
      } else {
        char e[2] = {static_cast<char>(c), 0};
        Raw(e);
      }
    }
    Raw("\"");
  }
  char* At() const { return p_; }

 private:
  char* p_;
  char* end_;
};

char* DocEnd() { return cJSONString + MQTTRT_DOC_SIZE; }

void Member(Writer& w, const char* key, bool last, int indent) {
  (void)last;
  // Padding an empty text to the width in indent prints that many spaces.
  w.Printf("%*s\"%s\": ", indent, "", key);
}

void EndMember(Writer& w, bool last) { w.Raw(last ? "\r\n" : ",\r\n"); }

void TopStr(Writer& w, const char* key, const char* v, size_t maxLen) {
  Member(w, key, false, 2);
  w.Str(v, maxLen);
  EndMember(w, false);
}

void TopNum(Writer& w, const char* key, uint64_t v) {
  Member(w, key, false, 2);
  w.Printf("%lu", static_cast<unsigned long>(v));
  EndMember(w, false);
}

// volts and value go in without quotes, so callers must pass number text such as 12.345. The
// element ends without comma or line break, because only the caller knows whether another one
// follows.
void AnalogElement(Writer& w, int id, const char* name, const char* units, bool enabled, uint32_t counts,
                   const char* volts, const char* value) {
  w.Raw("    {\r\n");
  w.Printf("      \"id\": %d,\r\n      \"name\": ", id);
  w.Str(name, 32);
  w.Raw(",\r\n      \"units\": ");
  w.Str(units, 32);
  w.Printf(",\r\n      \"enabled\": %s,\r\n      \"counts\": %u,\r\n      \"volts\": %s,\r\n      \"value\": %s\r\n    }",
           enabled ? "true" : "false", counts, volts, value);
}

// Readings and status codes share one 16-bit range: 0xEFFF (61439) is still a reading, 0xF000 the
// first status. A status word of 0 passes as well, since it means good.
bool Valid(uint32_t v) { return v < telemetry::HW_STATUS_FIRST; }

std::string Volts(uint16_t mv) {
  char b[24];
  // A status code in place of a reading prints as 0.000. The padding below matters for small
  // remainders: 5007 gives 5.007.
  if (!Valid(mv)) mv = 0;
  std::snprintf(b, sizeof b, "%u.%03u", mv / 1000u, mv % 1000u);
  return b;
}

// The input counts hundredths, and the second decimal is cut rather than rounded: 1239 gives 12.3.
std::string OneDecimal(uint16_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%u.%u", v / 100u, (v % 100u) / 10u);
  return b;
}

}  // namespace

// ---------------------------------------------------------------- document

char* JSONRT_SerializeFaultArray(char* at) {
  // The section writers start at the terminator left by the previous section and return the new
  // end. JSON_CreateRealTime holds gDocLock around them, so they must not take it themselves:
  // std::mutex is not recursive. A pointer outside the buffer comes back unchanged.
  if (!cJSONString || at < cJSONString || at >= DocEnd()) return at;
  Writer w(at, DocEnd());
  w.Raw("  \"faults\": [\r\n");
  for (int i = 0; i < 4; ++i) {
    w.Printf("    {\r\n      \"id\": %d,\r\n      \"icon\": \"\",\r\n      \"text\": \"\"\r\n    }", i);
    w.Raw(i < 3 ? ",\r\n" : "\r\n");
  }
  w.Raw("  ],\r\n");
  return w.At();
}

char* JSONRT_SerializeAnalogArray(char* at) {
  if (!cJSONString || at < cJSONString || at >= DocEnd()) return at;
  Writer w(at, DocEnd());
  w.Raw("  \"analogs\": [\r\n");
  for (uint16_t adc : wAnalogDisplayOrder) {
    uint16_t raw, mv, val, st = 0;
    std::string value;
    if (adc == 8) {
      raw = HW().BatteryRawCount();
      mv = HW().BatteryVoltageMV(&st, nullptr, nullptr);
      val = mv;
      // The battery voltage serves as both volts and value, so a bad status or voltage zeroes the
      // counts, volts and value together.
      bool ok = Valid(st) && Valid(mv);
      AnalogElement(w, adc, telemetry::pADCNames[adc], telemetry::pADCUnits[adc], ok, ok && Valid(raw) ? raw : 0,
                    Volts(ok ? mv : 0).c_str(), ok ? Volts(val).c_str() : "0.000");
    } else {
      raw = HW().TransducerRawCount(adc);
      mv = HW().TransducerVoltage(adc);
      val = HW().TransducerPressure(adc, &st);
      // Pressure and its status decide whether the channel is enabled; a bad count or voltage
      // alone zeroes just its own field.
      bool ok = Valid(st) && Valid(val);
      AnalogElement(w, adc, telemetry::pADCNames[adc], telemetry::pADCUnits[adc], ok, ok && Valid(raw) ? raw : 0,
                    Volts(ok ? mv : 0).c_str(), ok ? OneDecimal(val).c_str() : "0.0");
    }
    // The comma is unconditional because the flow meter element follows the loop.
    w.Raw(",\r\n");
  }
  uint16_t st = 0;
  uint16_t rate = HW().FlowRate(&st);
  bool ok = Valid(st) && Valid(rate);
  uint16_t vis = wFlowMeterVisibility.load();
  bool shown = vis == 1;
  // Mode 2 shows the flow meter while valve 12 or 20 is open or pulse mode is on; mode 0 leaves it
  // hidden. A hidden meter still reports counts, volts and value, and only its enabled flag turns
  // false.
  if (vis == 2) shown = HW().ValveState(12) == 1 || HW().FlowPulseMode() || HW().ValveState(20) == 1;
  uint16_t raw = HW().FlowRawCount();
  char value[16];
  std::snprintf(value, sizeof value, "%u", ok ? rate : 0u);
  AnalogElement(w, 8, telemetry::pADCNames[6], telemetry::pADCUnits[6], shown && ok, ok && Valid(raw) ? raw : 0,
                Volts(ok ? HW().FlowVoltage() : 0).c_str(), value);
  w.Raw("\r\n  ],\r\n");
  return w.At();
}

char* JSONRT_SerializeValveArray(char* at) {
  if (!cJSONString || at < cJSONString || at >= DocEnd()) return at;
  Writer w(at, DocEnd());
  w.Raw("  \"valves\": [\r\n");
  for (uint16_t v = 0; v < telemetry::kValveCount; ++v) {
    w.Printf("    {\r\n      \"id\": %u,\r\n      \"name\": ", v);
    w.Str(telemetry::ValveName(v), 8);
    // Only state 1 counts as open, so a status code such as 0xF000 is reported as not open.
    w.Printf(",\r\n      \"open\": %s\r\n    }", HW().ValveState(v) == 1 ? "true" : "false");
    w.Raw(v + 1 < telemetry::kValveCount ? ",\r\n" : "\r\n");
  }
  w.Raw("  ]\r\n");
  return w.At();
}

// Builds the document in one buffer that is allocated on first use and kept. The returned pointer
// outlives the lock and holds until the next call rewrites the text or JSONRT_FreeString deletes
// it. A failed allocation returns null before a sequence number is used up.
const char* JSON_CreateRealTime(const SysIdent* ident) {
  static const SysIdent kEmpty{};
  if (!ident) ident = &kEmpty;
  std::lock_guard<std::mutex> g(gDocLock);
  if (!cJSONString) {
    cJSONString = new (std::nothrow) char[MQTTRT_DOC_SIZE];
    if (!cJSONString) return nullptr;
  }
  uint64_t seq = dwMsgSeqNum.fetch_add(1) + 1;
  Writer w(cJSONString, DocEnd());
  w.Raw("{ \r\n");
  TopStr(w, "serialnum", ident->szSerialNum, sizeof ident->szSerialNum);
  TopStr(w, "hwpartnum", ident->szHWPartNum, sizeof ident->szHWPartNum);
  TopStr(w, "swpartnum", ident->szSWPartNum, sizeof ident->szSWPartNum);
  TopStr(w, "swrev", ident->szSWPartNum, sizeof ident->szSWPartNum);
  TopStr(w, "uid", " ", 1);
  // The document carries the low 32 bits, so 4294967295 is followed by 0, while MsgSeqNum returns
  // the full count.
  TopNum(w, "msgseqnum", seq & 0xFFFFFFFFu);
  uint16_t ms = 0;
  int64_t now = UTIL_GetUTC(&ms);
  DAT d{};
  // A clock before the epoch is taken as second 0, since the conversion takes an unsigned count.
  UTIL_SecsToDAT(&d, now < 0 ? 0 : static_cast<uint64_t>(now), nullptr, 0);
  TopNum(w, "year", d.wYear);
  TopNum(w, "month", d.wMonth);
  TopNum(w, "day", d.wDay);
  TopNum(w, "hour", d.wHour);
  TopNum(w, "minute", d.wMinute);
  TopNum(w, "second", d.wSecond);
  TopNum(w, "msec", ms);
  DAT c{};
  UTIL_SecsToDAT(&c, HW().GetCalibrationUTC(), nullptr, 0);
  TopNum(w, "calyear", c.wYear);
  TopNum(w, "calmonth", c.wMonth);
  TopNum(w, "calday", c.wDay);
  TopNum(w, "calhour", c.wHour);
  TopNum(w, "calminute", c.wMinute);
  TopNum(w, "calsecond", c.wSecond);
  uint64_t dt = HW().GetDailyTestValidTimer();
  // 3725 seconds become 1 hour, 2 minutes and 5 seconds. Hours are not wrapped into days.
  TopNum(w, "dailytesthours", dt / 3600);
  TopNum(w, "dailytestminutes", (dt / 60) % 60);
  TopNum(w, "dailytestseconds", dt % 60);
  uint64_t up = HW().GetUpTime();
  TopNum(w, "uptimehours", up / 3600);
  TopNum(w, "uptimeminutes", (up / 60) % 60);
  TopNum(w, "uptimeseconds", up % 60);
  // Only in a simulation run faster than real time, so no client takes it for a real test.
  if (const double scale = zclock::Scale(); scale != 1.0) {
    Member(w, "timescale", false, 2);
    w.Printf("%g", scale);
    EndMember(w, false);
  }
  char* at = JSONRT_SerializeFaultArray(w.At());
  at = JSONRT_SerializeAnalogArray(at);
  at = JSONRT_SerializeValveArray(at);
  Writer tail(at, DocEnd());
  tail.Raw("}");
  // Counts the text without its terminator; this is the payload length handed to the broker.
  wJSONStringLen = static_cast<size_t>(tail.At() - cJSONString);
  return cJSONString;
}

void JSONRT_SetFlowMeterVisibility(uint16_t mode) {
  // Modes above 2 are ignored and the previous one stays in force.
  if (mode <= 2) wFlowMeterVisibility.store(mode);
}

uint16_t JSONRT_GetFlowMeterVisibility() { return wFlowMeterVisibility.load(); }

void JSONRT_FreeString() {
  std::lock_guard<std::mutex> g(gDocLock);
  // Pointer and length are cleared together, so LastDocument and the service command find no
  // document instead of a deleted one. The next JSON_CreateRealTime allocates again.
  delete[] cJSONString;
  cJSONString = nullptr;
  wJSONStringLen = 0;
}

// ---------------------------------------------------------------- client operations

uint16_t MQTTRT_Init() {
  // Restarts come through here again, but the library is taken only once per thread run, matching
  // the single cleanup in End.
  if (!sMQTTRT.bLibInit) {
    mqtt::MosquittoLibInit();
    sMQTTRT.bLibInit = true;
  }
  if (Dbg() >= 1) {
    int a = 0, b = 0, c = 0;
    mqtt::MosquittoVersion(&a, &b, &c);
    std::printf("MQTTRT mosquitto library version %d.%d rev %d.\n", a, b, c);
  }
  mqtt::Factory factory;
  mqtt::Security sec;
  {
    // Copies are taken so that the client is created without holding the lock.
    std::lock_guard<std::mutex> g(gHooksLock);
    factory = gFactory;
    sec = gSecurity;
  }
  auto box = std::make_shared<ClientBox>();
  // The number becomes current before the client exists, so its very first callback already
  // matches.
  box->ev.dwGen = sMQTTRT.dwGen.fetch_add(1) + 1;
  box->cli = factory ? factory(&box->ev, sec) : mqtt::MakeMosquittoClient(&box->ev, sec);
  if (!box->cli) {
    std::printf("MQTTRT ERROR! cannot instantiate mosquitto client\n");
    return 2;
  }
  sMQTTRT.box = std::move(box);
  return 0;
}

// Returns 0 once a connect is under way, not when it has succeeded; the outcome shows up in
// wConnect. 2 means that it could not be started.
uint16_t MQTTRT_Connect(const char* host, uint16_t port, uint16_t keepAlive) {
  // Both flags are set before the call, since a callback may arrive before Connect returns and
  // would otherwise be overwritten.
  sMQTTRT.wConnect.store(CB_PENDING);
  sMQTTRT.wDisconnect.store(CB_PENDING);
  if (!sMQTTRT.box || !host) return 2;
  std::shared_ptr<ClientBox> box = sMQTTRT.box;
  if (!box->cli->ConnectMayBlock()) {
    int rc = box->cli->Connect(host, port, keepAlive);
    if (rc != 0) {
      std::printf("MQTTRT Connect call failed %d(%s)\n", rc, box->cli->ErrorText(rc));
      return 2;
    }
  } else {
    // Name resolution may take longer than the supervision window: connect on a helper.
    auto result = std::make_shared<std::atomic<int>>(kConnectRunning);
    sMQTTRT.connectResult = result;
    std::string h = host;
    uint32_t gen = box->ev.dwGen;
    // The helper holds copies of all it needs, the box included, so DropClient can run meanwhile
    // without destroying the client under it.
    std::thread([box, result, h, port, keepAlive, gen] {
      int rc = box->cli->Connect(h.c_str(), port, keepAlive);
      // A late failure of a dropped client must not fail the connection that replaced it.
      if (rc != 0 && gen == sMQTTRT.dwGen.load()) {
        std::printf("MQTTRT Connect call failed %d(%s)\n", rc, box->cli->ErrorText(rc));
        sMQTTRT.wConnect.store(CB_FAILED);
      }
      // Stored after wConnect, so once ConnectRunning turns false a failure is already visible in
      // the flags.
      result->store(rc);
      Wake();  // a retry waits for this helper to finish
    }).detach();
  }
  if (Dbg() >= 2) std::printf("MQTTRT Connect success (host '%s:%u')\n", host, port);
  return 0;
}

uint16_t MQTTRT_Disconnect() {
  // Settles the flags without waiting for a callback. CB_DONE in wConnect would read as a finished
  // connect in ST_CONNECTING, so the state machine goes to ST_WAIT right after this call.
  sMQTTRT.wConnect.store(CB_DONE);
  sMQTTRT.wDisconnect.store(CB_DONE);
  sMQTTRT.wPublish.store(0);
  if (!sMQTTRT.box) return 2;
  int rc = sMQTTRT.box->cli->Disconnect();
  if (rc != 0) {
    if (Dbg() >= 2) std::printf("MQTTRT Disconnect call error %d(%s)\n", rc, sMQTTRT.box->cli->ErrorText(rc));
    return 2;
  }
  if (Dbg() >= 2) std::printf("MQTTRT Disconnect success\n");
  return 0;
}

uint16_t MQTTRT_SetProtocol(uint16_t index) {
  if (!sMQTTRT.box) return 2;
  int rc = sMQTTRT.box->cli->SetProtocol(index);
  // A refused option is only printed and still returns 0, so the session goes on; 2 is returned
  // just when there is no client.
  if (rc != 0)
    std::printf("MQTTRT set protocol val %d option error %d(%s)\n", index, rc, sMQTTRT.box->cli->ErrorText(rc));
  else if (Dbg() >= 2)
    std::printf("MQTTRT set protocol success (val %d)\n", index);
  return 0;
}

uint16_t MQTTRT_Publish(const char* topic, const char* payload, size_t length, uint16_t qos, uint8_t retain) {
  if (!sMQTTRT.box || !topic || !payload) return 2;
  // A length of 0 means that the payload is terminated text to be measured here.
  if (length == 0) length = std::strlen(payload);
  // Set before the call, because OnPublish may run on the network thread before Publish returns;
  // setting it later would wipe out that result.
  sMQTTRT.wPublish.store(1);
  int mid = 0;
  int rc = sMQTTRT.box->cli->Publish(topic, payload, length, qos, retain != 0, &mid);
  sMQTTRT.iMsgId.store(mid);
  if (rc != 0) {
    std::printf("MQTTRT Publish call failed %d(%s)\n", rc, sMQTTRT.box->cli->ErrorText(rc));
    return 2;
  }
  return 0;
}

// ---------------------------------------------------------------- state machine

namespace mqttrt {

// Takes effect when MQTTRT_Init creates the next client; a running one is untouched. An empty
// factory selects the mosquitto client.
void SetClientFactory(mqtt::Factory factory) {
  std::lock_guard<std::mutex> g(gHooksLock);
  gFactory = std::move(factory);
}

void SetSecurity(const mqtt::Security& security) {
  std::lock_guard<std::mutex> g(gHooksLock);
  gSecurity = security;
}

uint16_t State() { return sMQTTRT.wState.load(); }
uint64_t MsgSeqNum() { return dwMsgSeqNum.load(); }

std::string LastDocument() {
  std::lock_guard<std::mutex> g(gDocLock);
  return cJSONString ? std::string(cJSONString, wJSONStringLen) : std::string();
}

MQTTRTCfg Active() {
  std::lock_guard<std::mutex> g(gCfgLock);
  return sMQTTRTCfgData;
}

MQTTRTCfg Pending() {
  std::lock_guard<std::mutex> g(gCfgLock);
  return sMQTTRT_TempCfg;
}

namespace {

// One timer serves all states, so it is set together with the state that gives it meaning: time
// limit in ST_CONNECTING, publish period in ST_CONNECTED and ST_PUBLISHING, delay in ST_WAIT and
// ST_RESTART.
void Go(uint16_t state, uint64_t timerMs) {
  TIMER_Set(TIMER_MQTTRT, timerMs);
  sMQTTRT.wState.store(state);
}

// A live session has a pending disconnect and no failed connect; anything else counts as lost.
bool Dropped() { return sMQTTRT.wDisconnect.load() != CB_PENDING || sMQTTRT.wConnect.load() == CB_FAILED; }

// A connect that got under way has 30 seconds to come up; one that could not start is tried again
// after 5.
void StartConnect() {
  MQTTRTCfg c = Active();
  if (MQTTRT_Connect(c.szHost, c.wPort, c.wKeepAlive) == 0)
    Go(ST_CONNECTING, 30000);
  else
    Go(ST_WAIT, 5000);
}

}  // namespace

void Begin(ThreadEntry* view) {
  sMQTTRT.pView = view;
  sMQTTRT.wState.store(ST_INIT);
  sMQTTRT.wConnect.store(CB_DONE);
  sMQTTRT.wDisconnect.store(CB_DONE);
  sMQTTRT.wPublish.store(0);
  sMQTTRT.iMsgId.store(0);
  {
    std::lock_guard<std::mutex> g(gWakeLock);
    gWake = false;
  }
  THREAD_Enter(view);
  sMQTTRT.wDebugLevel.store(view->wDebugLevel);
  OpLog_LogEx(OPLOG_INFO, view->wThreadIdx, view->pszThreadName, "Subsystem thread created, TID=%d", view->iTID.load());
  std::printf(" MQTTRT HandlerThread starting, TID=%d.\n", view->iTID.load());

  // The buffer starts as zeros, so if the read delivers nothing, the host decodes as empty and the
  // check below picks the defaults.
  uint8_t raw[MQTTRT_CFG_SIZE] = {};
  size_t size = 0;
  MQTTRTCfg cfg;
  ZANTHCFG_GetSubData(ZANTHCFG_BLK_MQTTRT, raw, sizeof raw, &size);
  MQTTRT_DecodeConfig(raw, cfg);
  THREAD_Alive(view);
  if (Dbg() >= 1) std::printf("MQTTRT Thread loop started.\n");
  // No session can run without host, port and rate, so a single missing one replaces the whole
  // block, including a topic that was set.
  if (cfg.szHost[0] == '\0' || cfg.wPort == 0 || cfg.wPubRateMs == 0) {
    MQTTRT_DefaultConfig(cfg);
    MQTTRT_EncodeConfig(cfg, raw);
    uint16_t st = ZANTHCFG_UpdateSubData(ZANTHCFG_BLK_MQTTRT, raw, sizeof raw, 1);
    std::printf("MQTTRT Config data invalid - setting defaults (result %u):\n", st);
  }
  if (Dbg() >= 1) {
    std::printf(" MQTTRT Configuration:\n -- Hostname '%s', port %u, Protocol %u(%s), topic '%s'\n", cfg.szHost,
                cfg.wPort, cfg.wProtocol, strMQTTProtocolVersion[std::min<uint16_t>(cfg.wProtocol, 3)], cfg.szTopic);
    std::printf(" -- PubRate %u, KeepAlive %u, QOS %u, Retain %s\n", cfg.wPubRateMs, cfg.wKeepAlive, cfg.wQos,
                cfg.bRetain ? "TRUE" : "FALSE");
  }
  {
    // Both blocks start out equal, so the service command reports no pending changes.
    std::lock_guard<std::mutex> g(gCfgLock);
    sMQTTRTCfgData = cfg;
    sMQTTRT_TempCfg = cfg;
  }
  bConfigChanged.store(0);
}

void Pass() {
  THREAD_Alive(sMQTTRT.pView);
  // exchange takes and clears the request in one step; a commit arriving later sets it again and
  // gets its own restart. The check comes before the switch, so it overrides whatever state is
  // active.
  if (bConfigChanged.exchange(0)) Go(ST_RESTART, 2000);
  switch (sMQTTRT.wState.load()) {
    case ST_INIT:
      if (MQTTRT_Init() != 0) {
        Go(ST_RESTART, 5000);
      } else {
        // Set before the first connect too, so the stored version governs every session.
        MQTTRT_SetProtocol(Active().wProtocol);
        StartConnect();
      }
      break;
    case ST_CONNECTING: {
      // Read once, so the branches judge the same value even if the network thread changes it
      // meanwhile.
      uint16_t cw = sMQTTRT.wConnect.load();
      if (cw == CB_DONE) {
        // Timer 0 lets the first document go out in the next pass.
        Go(ST_CONNECTED, 0);
        MQTTRT_SetProtocol(Active().wProtocol);
      } else if (cw == CB_FAILED) {
        Go(ST_WAIT, 5000);
      } else if (sMQTTRT.wDisconnect.load() != CB_PENDING) {
        Go(ST_WAIT, 5000);
      } else if (TIMER_Get(TIMER_MQTTRT) == 0) {
        if (ConnectRunning()) {
          // Still stuck resolving or connecting: give that client up entirely.
          Go(ST_RESTART, 5000);
        } else {
          // The Connect call has returned but no callback came, so the client itself can be kept
          // and used again from ST_WAIT.
          MQTTRT_Disconnect();
          Go(ST_WAIT, 5000);
        }
      }
      break;
    }
    case ST_CONNECTED:
      if (Dropped()) {
        MQTTRT_Disconnect();
        Go(ST_WAIT, 5000);
      } else if (TIMER_Get(TIMER_MQTTRT) == 0) {
        const SysIdent* ident = sMQTTRT.pView ? sMQTTRT.pView->pSysIdent : nullptr;
        const char* doc = JSON_CreateRealTime(ident);
        // State and expired timer stay as they are, so the next pass tries again.
        if (!doc) break;
        MQTTRTCfg c = Active();
        size_t len;
        {
          std::lock_guard<std::mutex> g(gDocLock);
          len = wJSONStringLen;
        }
        if (MQTTRT_Publish(c.szTopic, doc, len, c.wQos, c.bRetain) == 0) {
          // The publish period starts here and keeps running through ST_PUBLISHING and back into
          // ST_CONNECTED.
          Go(ST_PUBLISHING, c.wPubRateMs);
        } else {
          std::printf("MQTTRT: Error publishing message.  Forcing disconnect / reconnect.\n");
          MQTTRT_Disconnect();
          Go(ST_WAIT, 5000);
        }
      }
      break;
    case ST_PUBLISHING:
      if (sMQTTRT.wPublish.load() == 0) {
        // The state changes without Go so that the timer is kept: at a rate of 500 ms and a
        // callback after 40 ms, about 460 ms remain before the next document.
        sMQTTRT.wState.store(ST_CONNECTED);
      } else if (Dropped()) {
        MQTTRT_Disconnect();
        Go(ST_WAIT, 5000);
      } else if (TIMER_Get(TIMER_MQTTRT) == 0) {
        // No callback came within the period. The message is given up, not sent again, and
        // ST_CONNECTED publishes a fresh document at once.
        sMQTTRT.wPublish.store(0);
        sMQTTRT.wState.store(ST_CONNECTED);
      }
      break;
    case ST_WAIT:
      // A helper still inside Connect is using this client, so a second connect has to wait for it
      // even after the timer has run out.
      if (TIMER_Get(TIMER_MQTTRT) == 0 && !ConnectRunning()) {
        MQTTRTCfg c = Active();
        if (MQTTRT_Connect(c.szHost, c.wPort, c.wKeepAlive) == 0)
          Go(ST_CONNECTING, 30000);
        else
          Go(ST_WAIT, 5000);
      }
      break;
    case ST_RESTART:
    default:
      // The client goes in the first pass of this state, and the rest of the delay runs without
      // one. An unknown state value ends up here too and recovers through ST_INIT.
      if (sMQTTRT.box) DropClient();
      if (TIMER_Get(TIMER_MQTTRT) == 0) sMQTTRT.wState.store(ST_INIT);
      break;
  }
}

// The lower bound keeps an expired timer from making the loop spin; the upper bound keeps the
// alive report and the stop check coming round.
uint64_t WaitBoundMs() {
  // Every state acts on a callback (which wakes the wait) or on timer 3 running out.
  return std::clamp<uint64_t>(TIMER_Get(TIMER_MQTTRT), MQTTRT_MIN_WAIT_MS, MQTTRT_MAX_WAIT_MS);
}

bool WaitForWork() {
  uint64_t bound = WaitBoundMs();
  std::unique_lock<std::mutex> g(gWakeLock);
  // The predicate catches a wake that came before the wait began and ignores spurious ones.
  // Clearing the flag under the same lock folds several wakes into one pass.
  bool woken = zclock::WaitFor(gWakeCond, g, std::chrono::milliseconds(bound), [] { return gWake; });
  gWake = false;
  return woken;
}

void End() {
  std::printf("MQTTRT: Thread shut down.\n");
  // Copied before DropClient, which clears the session's own pointer. The wait below lasts at most
  // 200 times 10 ms, about 2 seconds.
  std::shared_ptr<std::atomic<int>> pending = sMQTTRT.connectResult;
  if (sMQTTRT.box) DropClient();
  // Let a connect helper finish with the library before it is cleaned up (bounded).
  for (int i = 0; pending && pending->load() == kConnectRunning && i < 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (sMQTTRT.bLibInit) {
    mqtt::MosquittoLibCleanup();
    sMQTTRT.bLibInit = false;
  }
  JSONRT_FreeString();
  // Comes last, when the client, the library and the document buffer have been given up.
  if (sMQTTRT.pView) THREAD_Exit(sMQTTRT.pView);
}

}  // namespace mqttrt

void MQTTRT_HandlerThread(ThreadEntry* view) {
  mqttrt::Begin(view);
  // A stop request is noticed between passes, so shutting down can take as long as one wait.
  while (!THREAD_StopRequested(view)) {
    mqttrt::Pass();
    mqttrt::WaitForWork();
  }
  mqttrt::End();
}

// ---------------------------------------------------------------- service command 4

namespace {

const char* ProtoName(uint16_t i) { return i > 3 ? "<err>" : strMQTTProtocolVersion[i]; }

// Leaves *out untouched on a malformed or out-of-range field, so callers can pass a live setting
// directly. hi must fit 16 bits. For the port, 0x75B is accepted as 1883 and 99 is refused.
bool RangeValue(std::string_view f, uint64_t lo, uint64_t hi, uint16_t* out) {
  uint64_t v = 0;
  if (!ccpsvc::ParseNumber(f, &v) || v < lo || v > hi) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

// Edits the pending block under gCfgLock; the publisher keeps using the active one until C
// commits. Field 1 selects the setting and field 2 holds the value. A missing or refused value
// changes nothing, and the reply then shows the current pending value without "(new)".
void ConfigCommand(const ccpsvc::Fields& f, std::string& s) {
  std::unique_lock<std::mutex> g(gCfgLock);
  MQTTRTCfg& p = sMQTTRT_TempCfg;
  const MQTTRTCfg& a = sMQTTRTCfgData;
  const char* kNew = "(new) ";
  switch (f.Letter(1)) {
    case 'H': {
      std::string_view v = f[2];
      bool ok = !v.empty();
      if (ok) {
        // The field is a view without a terminator, so it is cut to the array size and copied into
        // a string first.
        std::string t(v.substr(0, sizeof p.szHost - 1));
        UTIL_CopyText(p.szHost, sizeof p.szHost, t.c_str());
      }
      UTIL_AppendFormat(s, "MQTTRT %sBroker name = '%s'", ok ? kNew : "", p.szHost);
      return;
    }
    case 'P': {
      bool ok = RangeValue(f[2], 100, 65534, &p.wPort);
      UTIL_AppendFormat(s, "MQTTRT %sBroker Port = %u", ok ? kNew : "", p.wPort);
      return;
    }
    case 'R': {
      bool ok = RangeValue(f[2], 100, 999, &p.wPubRateMs);
      UTIL_AppendFormat(s, "MQTTRT %sPublish Rate (ms) = %u", ok ? kNew : "", p.wPubRateMs);
      return;
    }
    case 'K': {
      bool ok = RangeValue(f[2], 1, 5, &p.wKeepAlive);
      UTIL_AppendFormat(s, "MQTTRT %sKeep-Alive (sec) = %u", ok ? kNew : "", p.wKeepAlive);
      return;
    }
    case 'Q': {
      bool ok = RangeValue(f[2], 0, 2, &p.wQos);
      UTIL_AppendFormat(s, "MQTTRT %sQOS = %u", ok ? kNew : "", p.wQos);
      return;
    }
    case 'N': {
      char c = f.Letter(2);
      bool ok = true;
      // Anything but these letters and digits, an empty field included, leaves the flag as it was.
      if (c == 'Y' || c == 'T' || c == '1')
        p.bRetain = 1;
      else if (c == 'F' || c == 'N' || c == '0')
        p.bRetain = 0;
      else
        ok = false;
      UTIL_AppendFormat(s, "MQTTRT %sRetain Flag = %s", ok ? kNew : "", p.bRetain ? "TRUE" : "FALSE");
      return;
    }
    case 'T': {
      std::string_view v = f[2];
      // A wildcard topic can never be published on.
      bool ok = !v.empty() && v.find_first_of("+#") == std::string_view::npos;
      if (ok) {
        std::string t(v.substr(0, sizeof p.szTopic - 1));
        UTIL_CopyText(p.szTopic, sizeof p.szTopic, t.c_str());
      }
      UTIL_AppendFormat(s, "MQTTRT %sRT Topic = '%s'", ok ? kNew : "", p.szTopic);
      return;
    }
    case 'Z':
      p = a;
      s = "Resetting MQTTRT pending config data to active values.";
      return;
    case 'C': {
      if (p == a) {
        s = "MQTTRT - No configuration changes pending.  Commit not required.";
        return;
      }
      // Compared before the copy below makes both blocks equal. Rate, QOS and retain are read
      // afresh for each document and keep-alive at the next connect, so changing those needs no
      // restart.
      bool restart = std::strcmp(p.szHost, a.szHost) != 0 || p.wPort != a.wPort || p.wProtocol != a.wProtocol ||
                     std::strcmp(p.szTopic, a.szTopic) != 0;
      // The new values are active in memory from here on, whatever status the file write returns.
      sMQTTRTCfgData = p;
      uint8_t raw[MQTTRT_CFG_SIZE];
      MQTTRT_EncodeConfig(p, raw);
      g.unlock();  // the file write must not hold up the publisher
      // The lock is released, so p and a must not be read from here on; raw and restart were
      // prepared for that.
      uint16_t st = ZANTHCFG_UpdateSubData(ZANTHCFG_BLK_MQTTRT, raw, sizeof raw, 1);
      if (restart) {
        bConfigChanged.store(1);
        // Without the wake the restart would wait for the loop's current timeout.
        Wake();
      }
      UTIL_AppendFormat(s, "MQTTRT Config data update/commit, status = %d.  Broker session restart %s required\n", st,
              restart ? "" : "not ");
      return;
    }
    default: {
      s = "MQTTRT Configuration parameters:";
      // Missing or unknown letters list the pending values; the mark shows where they differ from
      // the active ones.
      if (!(p == a)) s += " (changes pending, flagged with '*')";
      auto flag = [](bool differs) { return differs ? " *" : ""; };
      UTIL_AppendFormat(s, "\r\n - Broker Name = '%s'%s", p.szHost, flag(std::strcmp(p.szHost, a.szHost) != 0));
      UTIL_AppendFormat(s, "\r\n - Broker Port = '%u'%s", p.wPort, flag(p.wPort != a.wPort));
      UTIL_AppendFormat(s, "\r\n - Broker Protocol = '%u (%s)'%s", p.wProtocol, ProtoName(p.wProtocol),
              flag(p.wProtocol != a.wProtocol));
      UTIL_AppendFormat(s, "\r\n - RT Topic = '%s'%s", p.szTopic, flag(std::strcmp(p.szTopic, a.szTopic) != 0));
      UTIL_AppendFormat(s, "\r\n - Publish rate (ms) = '%u'%s", p.wPubRateMs, flag(p.wPubRateMs != a.wPubRateMs));
      UTIL_AppendFormat(s, "\r\n - Keep-alive (sec) = '%u'%s", p.wKeepAlive, flag(p.wKeepAlive != a.wKeepAlive));
      UTIL_AppendFormat(s, "\r\n - QOS = '%u'%s", p.wQos, flag(p.wQos != a.wQos));
      UTIL_AppendFormat(s, "\r\n - Retain = '%s'%s", p.bRetain ? "TRUE" : "FALSE", flag(p.bRetain != a.bRetain));
      return;
    }
  }
}

}  // namespace

// Each case only fills s, so the single send at the end gives exactly one reply, after the locks
// taken in the cases are released.
void MQTTRT_SvcCmd(SvcClient& client, const char* args) {
  ccpsvc::Fields f(args);
  std::string s;
  switch (f.Letter(0)) {
    case 'D': {
      uint16_t level = 0;
      // An invalid or missing level keeps the old one, and the reply shows the level in force
      // either way.
      if (RangeValue(f[1], 0, 4, &level)) sMQTTRT.wDebugLevel.store(level);
      UTIL_AppendFormat(s, "MQTTRT Debug Level = %d", sMQTTRT.wDebugLevel.load());
      break;
    }
    case 'S': {
      // Keeps the publisher from rewriting or deleting the buffer while its text is copied into
      // the reply.
      std::lock_guard<std::mutex> g(gDocLock);
      if (!cJSONString || wJSONStringLen == 0) {
        s = "MQTTRT message null string.";
        break;
      }
      size_t len = wJSONStringLen;
      UTIL_AppendFormat(s, "MQTTRT Most-recent message (len %d%s):\r\n", static_cast<int>(len), len > 1180 ? ", truncated" : "");
      // A document of 5000 characters is cut to its first 1180, which leaves room for the heading
      // and the dots within the reply limit.
      s.append(cJSONString, std::min<size_t>(len, 1180));
      if (len >= 1180) s += "...";
      break;
    }
    case 'C':
      ConfigCommand(f, s);
      break;
    default:
      UTIL_AppendFormat(s,
              "MQTT RealTime Status: State %u, timer %lu, MsgID %d\r\nCB Status: Connect %u, Disconnect %u, Publish %u.",
              sMQTTRT.wState.load(), static_cast<unsigned long>(TIMER_Get(TIMER_MQTTRT)), sMQTTRT.iMsgId.load(),
              sMQTTRT.wConnect.load(), sMQTTRT.wDisconnect.load(), sMQTTRT.wPublish.load());
      break;
  }
  // Keeps the text one character below CCPSVC_REPLY_MAX; a long host and topic can stretch the
  // settings list.
  if (s.size() > 1279) s.resize(1279);
  CCP_SendReply(client, s);
}

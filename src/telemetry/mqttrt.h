// Real-time publisher: one JSON text with every measurement and valve state, published on its
// own broker connection at the configured rate; configured through service command 4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/svc.h"
#include "common/thread_entry.h"
#include "telemetry/mqtt_client.h"

// Configuration sub-data block 2 (204 bytes, little-endian).
struct MQTTRTCfg {
  char szHost[128] = {};
  uint16_t wPort = 0;
  uint16_t wProtocol = 0;
  uint16_t wPubRateMs = 0;
  uint16_t wQos = 0;
  uint8_t bRetain = 0;
  char szTopic[64] = {};
  uint16_t wKeepAlive = 0;
  bool operator==(const MQTTRTCfg& o) const;
};
inline constexpr size_t MQTTRT_CFG_SIZE = 204;
void MQTTRT_DefaultConfig(MQTTRTCfg& cfg);
void MQTTRT_EncodeConfig(const MQTTRTCfg& cfg, uint8_t* out);
void MQTTRT_DecodeConfig(const uint8_t* in, MQTTRTCfg& cfg);

namespace mqttrt {
// Protocol names as the service command shows them.
extern const char* const strMQTTProtocolVersion[4];
}  // namespace mqttrt

inline constexpr size_t MQTTRT_DOC_SIZE = 16384;

// The document builder (writes into the publisher's reused buffer).
const char* JSON_CreateRealTime(const SysIdent* ident);
char* JSONRT_SerializeFaultArray(char* at);
char* JSONRT_SerializeAnalogArray(char* at);
char* JSONRT_SerializeValveArray(char* at);
void JSONRT_SetFlowMeterVisibility(uint16_t mode);
uint16_t JSONRT_GetFlowMeterVisibility();
void JSONRT_FreeString();

uint16_t MQTTRT_Init();
uint16_t MQTTRT_Connect(const char* host, uint16_t port, uint16_t keepAlive);
uint16_t MQTTRT_Disconnect();
uint16_t MQTTRT_SetProtocol(uint16_t index);
uint16_t MQTTRT_Publish(const char* topic, const char* payload, size_t length, uint16_t qos, uint8_t retain);

// Table index 2.
void MQTTRT_HandlerThread(ThreadEntry* view);
// Service command 4.
void MQTTRT_SvcCmd(SvcClient& client, const char* args);

namespace mqttrt {

// Client creation (nullptr = libmosquitto) and the broker login/TLS to apply to new clients.
void SetClientFactory(mqtt::Factory factory);
void SetSecurity(const mqtt::Security& security);

// The thread body in parts, so tests drive passes with a fake clock. Between passes the
// thread waits until a broker callback or a commit that restarts the session wakes it, or
// until timer 3 runs out (WaitBoundMs: that time, bounded to 1..100 ms). True when woken.
void Begin(ThreadEntry* view);
void Pass();
bool WaitForWork();
uint64_t WaitBoundMs();
void End();
inline constexpr uint64_t MQTTRT_MIN_WAIT_MS = 1;
inline constexpr uint64_t MQTTRT_MAX_WAIT_MS = 100;

uint16_t State();
uint64_t MsgSeqNum();
std::string LastDocument();
MQTTRTCfg Active();
MQTTRTCfg Pending();

}  // namespace mqttrt

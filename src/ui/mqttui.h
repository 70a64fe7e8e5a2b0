// The operator session over MQTT: broker connection, client control, command dispatch, screen
// publication, the UI timer tick, and service command 5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/svc.h"
#include "common/thread_entry.h"
#include "ui/aparm.h"
#include "ui/json_parse.h"
#include "ui/mqtt_client.h"
#include "ui/screens.h"

// ---- Configuration block 3 ----
struct MQTTUICfg {
  char szHostName[128];
  uint16_t wPort;
  uint16_t wProtocol;  // 0 = 3.1, 1 = 3.1.1, 2 = 5
  uint16_t wKeepAlive;
  uint16_t wQOS;
  uint8_t bRetain;
  char szTopicBase[65];
};
inline constexpr size_t MQTTUI_CFG_SIZE = 202;
void MQTTUI_EncodeConfig(const MQTTUICfg& cfg, uint8_t* out);
void MQTTUI_DecodeConfig(const uint8_t* in, MQTTUICfg& cfg);
void MQTTUI_DefaultConfig(MQTTUICfg& cfg);
extern const char* const strMQTTProtocolVersion[4];

// Broker login (mode 0600 file in the configuration directory): lines "username=",
// "password=", optional "cafile=", "certfile=", "keyfile=" (TLS when cafile is given).
inline constexpr const char* MQTTUI_CREDENTIALS_FILE = "MQTTUI_Broker.cred";

// Broker login and TLS files, shared by both broker connections; never printed.
struct MQTTUI_BrokerCredentials {
  std::string user, password, caFile, certFile, keyFile;
  ~MQTTUI_BrokerCredentials();
};
// True with the fields filled (or empty when no file exists); false when a file exists that
// must not be used (readable by others).
bool MQTTUI_ReadBrokerCredentials(MQTTUI_BrokerCredentials& c);

// ---- Session states ----
enum : uint16_t {
  MQTTUI_ST_INITIALIZING = 0,
  MQTTUI_ST_CONNECTING = 1,
  MQTTUI_ST_LISTENING = 2,
  MQTTUI_ST_WAITFORCONNECT = 3,
  MQTTUI_ST_CONNECTED = 4,
  MQTTUI_ST_TERMINATED = 5,
  MQTTUI_ST_DISCONNECTED = 6,
  MQTTUI_ST_ERROR = 7,
};
inline constexpr uint64_t MQTTUI_CONNECT_WAIT_MS = 30000;
inline constexpr uint64_t MQTTUI_SESSION_MS = 14400000;
inline constexpr size_t MQTTUI_MAILBOX_DEPTH = 16;

// ---- Thread ----
// Table index 3; qwParams[4] carries the shared named parameter list.
void MQTTUI_HandlerThread(ThreadEntry* view);
// The thread in pieces, for tests: start-up steps, one loop pass (false once the thread has
// shut down on request), and the wait for the next pass: until a message, a broker event or
// MQTTUI_Wake, or the bound of MQTTUI_WaitBoundMs (the next UI tick while a UI timer procedure
// is registered, else the state timer, at most MQTTUI_IDLE_WAIT_MS). True when woken early.
void MQTTUI_Start(ThreadEntry* view);
bool MQTTUI_Pass();
bool MQTTUI_WaitForWork();
uint64_t MQTTUI_WaitBoundMs();
inline constexpr uint64_t MQTTUI_IDLE_WAIT_MS = 250;
// Ends the thread's wait at once: call after registering a UI timer procedure from another
// thread, so that it starts ticking now rather than after the idle wait.
void MQTTUI_Wake();
// Client factory (tests install a fake); an empty one selects libmosquitto.
void MQTTUI_SetClientFactory(mqttui::ClientFactory factory);
// Called once at thread start (procedure families' session set-up).
void MQTTUI_AddStartHook(void (*hook)());
// Called when the controlling client's session times out; the screen it returns (if any) is
// shown over the main menu to the next client that connects.
void MQTTUI_SetSessionEndHook(const UIScreen* (*hook)());

uint16_t MQTTUI_GetState();
uint16_t MQTTUI_GetDebugLevel();
std::string MQTTUI_ControllingClient();
uint64_t MQTTUI_MailboxDropped();
MQTTUICfg MQTTUI_ActiveConfig();
MQTTUICfg MQTTUI_PendingConfig();

// ---- Library calls ----
uint16_t MQTTUI_Init();
uint16_t MQTTUI_Connect(const char* host, uint16_t port, uint16_t keepAlive);
uint16_t MQTTUI_Disconnect();
void MQTTUI_SetProtocol(uint16_t version);
uint16_t MQTTUI_Subscribe(const char* subtopic, int qos);
uint16_t MQTTUI_Publish(const char* subtopic, const char* suffix, const char* payload, size_t length, int qos,
                        bool retain);

// ---- Client topics ----
// Every client publishes under its own id: base + kind + "/" + id, kind one of "init",
// "connect", "command" and "gone" (its last will). The board broker's ACL lets a login
// publish only under its own id. The shared topics base + "init" / "connect" / "command" of
// older clients are still subscribed: an init there is answered as a watcher's, a connect or
// command there is dropped.
inline constexpr size_t MQTTUI_MAX_CLIENT_ID = 64;
struct MQTTUI_Route {
  bool valid = false;   // a kind this session takes, with a usable id when it has one
  bool shared = false;  // one of the shared topics, no id
  std::string kind, sender;
};
MQTTUI_Route MQTTUI_RouteTopic(const char* topic);
// Letters, digits and . _ - @ : only, 1 to 64 of them: ids are shown in every screen.
bool MQTTUI_ValidClientId(const std::string& id);
// Messages refused before the mailbox (not from the client in control, or no room).
uint64_t MQTTUI_RefusedMessages();
// The controlling client's last will arrived: control may be taken over.
bool MQTTUI_ControllerGone();

// ---- Messages and commands ----
uint16_t MQTTUI_ProcessInitMessage(const char* payload, int length, bool mayConnect);
uint16_t MQTTUI_ProcessConnectMessage(const char* payload, int length);
// The same for a message on a client's own topic: the id in the message must be the
// sender's; takeOver lets the sender replace a controlling client that is gone.
uint16_t MQTTUI_ProcessInitFrom(const std::string& sender, const char* payload, int length, bool mayConnect,
                                bool takeOver);
uint16_t MQTTUI_ProcessConnectFrom(const std::string& sender, const char* payload, int length, bool takeOver);
void MQTTUI_ProcessCommandMessage(const char* payload, int length);
int MQTTUI_CmdHandler_ActionRow(JSONControls* parsed, const char* templateName);
int MQTTUI_CmdHandler_HeaderButton(JSONControls* parsed);
int MQTTUI_CmdHandler_SendControl(JSONControls* parsed, const char* templateName);
int MQTTUI_CmdHandler_Stub(JSONControls* parsed, const char* templateName);
int MQTTUI_SendGenTimerScreen(const UIScreen* screen, DPARM* dynamicList, size_t listBytes, const char* title,
                              const char* quitText, const char* time, const char* line1, const char* line2,
                              const char* line3);
void MQTTUI_Update_String(const char* name, const char* text);
void MQTTUI_Update_UID(const char* id);

// ---- Service command 5 ----
void MQTTUI_SvcCmd(SvcClient& client, const char* args);

/*
 * Implements the Client interface on top of libmosquitto. Each method forwards to one library
 * handle, and the callbacks registered in the constructor pass connection, publish and message
 * events on to the ClientEvents object. After Start these events arrive on the library's network
 * thread, so the handlers must be prepared for that and the events object must outlive the client.
 * The first client initialises the library, and LibraryCleanup releases it.
 */
#include "ui/mqtt_client.h"

#include <mosquitto.h>

#include <atomic>
#include <mutex>

namespace mqttui {

namespace {

// Initialisation runs once per process and is not repeated after LibraryCleanup, so the cleanup
// belongs after the last client.
std::once_flag sLibOnce;
std::atomic<bool> sLibInitDone{false};

class MosquittoClient final : public Client {
 public:
  explicit MosquittoClient(ClientEvents* events) : events_(events) {
    std::call_once(sLibOnce, [] {
      mosquitto_lib_init();
      sLibInitDone.store(true);
    });
    // Without an id the library generates one, which requires the clean session flag to be true.
    // Passing this makes it come back as obj in the callbacks.
    mosq_ = mosquitto_new(nullptr, true, this);
    if (!mosq_) return;
    mosquitto_connect_callback_set(
        mosq_, [](mosquitto*, void* obj, int rc) { static_cast<MosquittoClient*>(obj)->events_->OnConnect(rc); });
    mosquitto_disconnect_callback_set(
        mosq_, [](mosquitto*, void* obj, int rc) { static_cast<MosquittoClient*>(obj)->events_->OnDisconnect(rc); });
    mosquitto_publish_callback_set(
        mosq_, [](mosquitto*, void* obj, int mid) { static_cast<MosquittoClient*>(obj)->events_->OnPublish(mid); });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* obj, const mosquitto_message* msg) {
      auto* self = static_cast<MosquittoClient*>(obj);
      if (!msg) {
        self->events_->OnMessage(nullptr, nullptr, 0, 0);
        return;
      }
      // The library owns topic and payload and frees them after the callback, so a handler must
      // copy what it wants to keep.
      self->events_->OnMessage(msg->topic, msg->payload, msg->payloadlen, msg->mid);
    });
  }

  // The order matters: loop_stop without force waits for the thread to end, which needs the
  // disconnect first, and the handle may go only when no thread uses it.
  ~MosquittoClient() override {
    if (!mosq_) return;
    mosquitto_disconnect(mosq_);  // also ends a network thread that is waiting to reconnect
    if (started_) mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }

  bool Valid() const { return mosq_ != nullptr; }

  int SetProtocol(int configVersion) override {
    // 0 selects MQTT 3.1 and 2 selects 5; 1 and any other value fall back to 3.1.1.
    int v = configVersion == 0 ? MQTT_PROTOCOL_V31 : configVersion == 2 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311;
    return mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, v);
  }

  int SetLogin(const std::string& user, const std::string& password) override {
    // An empty password is passed as null, meaning that none is sent.
    return mosquitto_username_pw_set(mosq_, user.c_str(), password.empty() ? nullptr : password.c_str());
  }

  int SetTls(const std::string& caFile, const std::string& certFile, const std::string& keyFile) override {
    return mosquitto_tls_set(mosq_, caFile.c_str(), nullptr, certFile.empty() ? nullptr : certFile.c_str(),
                             keyFile.empty() ? nullptr : keyFile.c_str(), nullptr);
  }

  int Start() override {
    int rc = mosquitto_loop_start(mosq_);
    started_ = rc == MOSQ_ERR_SUCCESS;
    return rc;
  }

  int Connect(const std::string& host, int port, int keepAlive) override {
    // Only begins the connection; success here does not mean connected, the outcome arrives
    // through OnConnect.
    return mosquitto_connect_async(mosq_, host.c_str(), port, keepAlive);
  }

  int Disconnect() override { return mosquitto_disconnect(mosq_); }

  int Subscribe(const std::string& topic, int qos) override {
    return mosquitto_subscribe(mosq_, nullptr, topic.c_str(), qos);
  }

  int Publish(int* mid, const std::string& topic, const void* payload, int length, int qos, bool retain) override {
    // The library takes the length before the payload, unlike this method. The id stored in mid is
    // the one OnPublish later reports.
    return mosquitto_publish(mosq_, mid, topic.c_str(), length, payload, qos, retain);
  }

 private:
  ClientEvents* events_;
  mosquitto* mosq_ = nullptr;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<Client> NewMosquittoClient(ClientEvents* events) {
  auto c = std::make_unique<MosquittoClient>(events);
  if (!c->Valid()) return nullptr;
  return c;
}

void LibraryCleanup() {
  // The exchange lets only one call do the cleanup, and none if the library was never initialised.
  if (sLibInitDone.exchange(false)) mosquitto_lib_cleanup();
}

std::string ErrorText(int rc) { return mosquitto_strerror(rc); }
std::string ConnackText(int result) { return mosquitto_connack_string(result); }

bool KeepAliveAccepted(int seconds, std::string* errorText) {
  // The library refuses a connect with a keep-alive below 5 seconds.
  if (seconds >= 5 && seconds <= 65535) return true;
  // Written only on refusal, for example for 0 or 4 seconds; callers may pass null.
  if (errorText) *errorText = mosquitto_strerror(MOSQ_ERR_INVAL);
  return false;
}

}  // namespace mqttui

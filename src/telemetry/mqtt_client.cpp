/*
 * Drives libmosquitto behind the Client interface. MakeMosquittoClient builds a client, hooks its
 * callbacks to the caller's Events and applies login and TLS; Connect then starts the library's
 * network thread, which delivers those events. The muted flag is shared between that thread and
 * the caller and cuts events off while a connection is torn down. MosquittoLibInit must come
 * before the first client and MosquittoLibCleanup after the last.
 */
#include "telemetry/mqtt_client.h"

#include <mosquitto.h>

#include <atomic>
#include <mutex>

namespace mqtt {

namespace {

// Guards the user count: the first user initialises the library, the last one cleans it up.
std::mutex gLibLock;
int gLibUsers = 0;

class MosquittoClient final : public Client {
 public:
  explicit MosquittoClient(Events* events) : events_(events) {}
  ~MosquittoClient() override {
    if (!m_) return;
    // Muting comes first, because stopping the loop can still bring a disconnect callback to a
    // receiver that is about to go away.
    muted_.store(true);
    if (loopRunning_) {
      mosquitto_disconnect(m_);
      mosquitto_loop_stop(m_, true);
    }
    mosquitto_destroy(m_);
  }
  bool Create(const Security& sec) {
    // A null id makes the library generate one, which needs the clean session flag (true). The
    // third argument comes back as obj in the callbacks.
    m_ = mosquitto_new(nullptr, true, this);
    if (!m_) return false;
    mosquitto_connect_callback_set(m_, [](mosquitto*, void* obj, int rc) {
      auto* self = static_cast<MosquittoClient*>(obj);
      if (!self->muted_.load()) self->events_->OnConnect(rc);
    });
    mosquitto_disconnect_callback_set(m_, [](mosquitto*, void* obj, int rc) {
      auto* self = static_cast<MosquittoClient*>(obj);
      if (!self->muted_.load()) self->events_->OnDisconnect(rc);
    });
    mosquitto_publish_callback_set(m_, [](mosquitto*, void* obj, int mid) {
      auto* self = static_cast<MosquittoClient*>(obj);
      if (!self->muted_.load()) self->events_->OnPublish(mid);
    });
    // Login and TLS have to be in place before connecting. On an error Create returns false and
    // the destructor frees m_.
    if (!sec.strUser.empty() &&
        mosquitto_username_pw_set(m_, sec.strUser.c_str(), sec.strPassword.empty() ? nullptr : sec.strPassword.c_str()) !=
            MOSQ_ERR_SUCCESS)
      return false;
    if (sec.bTls) {
      // The library expects null, not an empty text, for an option that is not given.
      auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
      if (mosquitto_tls_set(m_, opt(sec.strCaFile), opt(sec.strCaPath), opt(sec.strCertFile), opt(sec.strKeyFile),
                            nullptr) != MOSQ_ERR_SUCCESS)
        return false;
    }
    return true;
  }

  int SetProtocol(uint16_t index) override {
    int v = index == 0 ? MQTT_PROTOCOL_V31 : index == 2 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311;
    return mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, v);
  }

  int Connect(const char* host, uint16_t port, uint16_t keepAlive) override {
    // The network loop ends after a disconnect; stop it fully so a new one can start and
    // deliver the callbacks of this connection.
    if (loopRunning_) {
      // Events of the old connection must not land on the new one's status words.
      muted_.store(true);
      mosquitto_disconnect(m_);
      mosquitto_loop_stop(m_, true);
      loopRunning_ = false;
      muted_.store(false);
    }
    int rc = mosquitto_connect_async(m_, host, port, keepAlive);
    // The loop is not started after an error, so loopRunning_ stays false and the next Connect
    // skips the teardown.
    if (rc != MOSQ_ERR_SUCCESS) return rc;
    rc = mosquitto_loop_start(m_);
    loopRunning_ = rc == MOSQ_ERR_SUCCESS;
    return rc;
  }

  int Disconnect() override { return mosquitto_disconnect(m_); }

  int Publish(const char* topic, const void* payload, size_t len, int qos, bool retain, int* pMid) override {
    return mosquitto_publish(m_, pMid, topic, static_cast<int>(len), payload, qos, retain);
  }

  const char* ErrorText(int rc) const override { return mosquitto_strerror(rc); }

 private:
  Events* events_;
  mosquitto* m_ = nullptr;
  bool loopRunning_ = false;
  std::atomic<bool> muted_{false};
};

}  // namespace

void MosquittoLibInit() {
  std::lock_guard<std::mutex> g(gLibLock);
  if (gLibUsers++ == 0) mosquitto_lib_init();
}

void MosquittoLibCleanup() {
  std::lock_guard<std::mutex> g(gLibLock);
  // A cleanup without a matching init is ignored, so the count cannot go negative.
  if (gLibUsers > 0 && --gLibUsers == 0) mosquitto_lib_cleanup();
}

std::unique_ptr<Client> MakeMosquittoClient(Events* events, const Security& security) {
  auto c = std::make_unique<MosquittoClient>(events);
  if (!c->Create(security)) return nullptr;
  return c;
}

void MosquittoVersion(int* major, int* minor, int* rev) { mosquitto_lib_version(major, minor, rev); }

const char* MosquittoConnackText(int result) { return mosquitto_connack_string(result); }

}  // namespace mqtt

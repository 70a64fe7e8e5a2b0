// Thin interface over the MQTT client library, so the session's state machine can be driven by
// a fake in tests while the real one wraps libmosquitto.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace mqttui {

// Library return code for success; other values are library errors.
inline constexpr int kOk = 0;

// Called on the library's network thread.
class ClientEvents {
 public:
  virtual ~ClientEvents() = default;
  virtual void OnConnect(int result) = 0;
  virtual void OnDisconnect(int reason) = 0;  // 0 = asked for
  virtual void OnPublish(int mid) = 0;
  virtual void OnMessage(const char* topic, const void* payload, int length, int mid) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // 0 = MQTT 3.1, 1 = 3.1.1, 2 = 5 (as the configuration block stores it).
  virtual int SetProtocol(int configVersion) = 0;
  virtual int SetLogin(const std::string& user, const std::string& password) = 0;
  virtual int SetTls(const std::string& caFile, const std::string& certFile, const std::string& keyFile) = 0;
  // Starts the library's network thread.
  virtual int Start() = 0;
  virtual int Connect(const std::string& host, int port, int keepAlive) = 0;  // asynchronous
  virtual int Disconnect() = 0;
  virtual int Subscribe(const std::string& topic, int qos) = 0;
  virtual int Publish(int* mid, const std::string& topic, const void* payload, int length, int qos, bool retain) = 0;
};

using ClientFactory = std::function<std::unique_ptr<Client>(ClientEvents*)>;

// libmosquitto client with a library-chosen id and a clean session; nullptr when the library
// cannot create one. The library is initialised once per process.
std::unique_ptr<Client> NewMosquittoClient(ClientEvents* events);

// Releases the library once every client of the process is gone (process end, after the threads).
void LibraryCleanup();

std::string ErrorText(int rc);
std::string ConnackText(int result);
// Whether the library accepts this keep-alive for a connect; errorText receives its reason.
bool KeepAliveAccepted(int seconds, std::string* errorText);

}  // namespace mqttui

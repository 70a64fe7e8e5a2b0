// Thin seam over the MQTT client library so the publisher's state machine can be driven by a
// fake in tests and by libmosquitto on the board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace mqtt {

// Called on the library's network thread.
class Events {
 public:
  virtual ~Events() = default;
  virtual void OnConnect(int result) = 0;
  virtual void OnDisconnect(int result) = 0;
  virtual void OnPublish(int messageId) = 0;
};

// Broker login and TLS, the same settings the operator interface uses.
struct Security {
  std::string strUser;
  std::string strPassword;
  bool bTls = false;
  std::string strCaFile;
  std::string strCaPath;
  std::string strCertFile;
  std::string strKeyFile;
};

class Client {
 public:
  virtual ~Client() = default;
  // Protocol index 0 = 3.1, 2 = 5, anything else 3.1.1. 0 or a library error.
  virtual int SetProtocol(uint16_t index) = 0;
  // Starts an asynchronous connect (and the network loop). May block on name resolution,
  // so callers that must not block run it elsewhere when ConnectMayBlock() says so.
  virtual int Connect(const char* host, uint16_t port, uint16_t keepAlive) = 0;
  virtual bool ConnectMayBlock() const { return true; }
  virtual int Disconnect() = 0;
  virtual int Publish(const char* topic, const void* payload, size_t len, int qos, bool retain, int* pMid) = 0;
  virtual const char* ErrorText(int rc) const = 0;
};

using Factory = std::function<std::unique_ptr<Client>(Events* events, const Security& security)>;

// libmosquitto behind the seam. nullptr when the client cannot be created.
std::unique_ptr<Client> MakeMosquittoClient(Events* events, const Security& security);
// Library version text "major.minor rev n".
void MosquittoVersion(int* major, int* minor, int* rev);
void MosquittoLibInit();
void MosquittoLibCleanup();
const char* MosquittoConnackText(int result);

}  // namespace mqtt

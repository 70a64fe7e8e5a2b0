// Simulator datagrams on both ends: the controller's decoder of status datagrams (and its
// byte dump), and the simulator's decoders of command and status datagrams.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hw/udpsim.h"
#include "pneusim/datagram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  from.sin_port = htons(static_cast<uint16_t>(40000 + (size % 3)));
  (void)UDPSIM_TakeDatagram(data, size, from);
  (void)UDPSIM_ProcSendData();
  std::string dump;
  UDPSIM_DoByteDump(dump, "Rcv", static_cast<unsigned>(size), data);

  pneusim::CommandError err = pneusim::CommandError::None;
  auto cmd = pneusim::DecodeCommand(data, size, &err);
  if (cmd) {
    // A command that decodes re-encodes to the same open set.
    auto bytes = pneusim::EncodeCommand(*cmd);
    auto again = pneusim::DecodeCommand(bytes.data(), bytes.size());
    if (!again || *again != *cmd) std::abort();
  } else if (err == pneusim::CommandError::None) {
    std::abort();
  }
  auto st = pneusim::DecodeStatus(data, size);
  if (st) {
    auto bytes = pneusim::EncodeStatus(*st);
    auto again = pneusim::DecodeStatus(bytes.data(), bytes.size());
    if (!again || *again != *st) std::abort();
  }
  return 0;
}

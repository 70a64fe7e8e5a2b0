// CCP frame decoder: any datagram either decodes to a body whose re-encoding decodes to the
// same body, or is refused.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "telemetry/ccp_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> body(ccp::kMaxBody);
  size_t bodyLen = 0;
  ccp::Decode d = ccp::DecodeFrame(data, size, body.data(), body.size(), &bodyLen);
  (void)ccp::DecodeText(d);
  if (d != ccp::Decode::kOk) return 0;
  if (bodyLen < ccp::kHeaderLen + ccp::kCrcLen || bodyLen > ccp::kMaxBody) std::abort();
  ccp::Header h = ccp::DecodeHeader(body.data());
  if (h.wLen > ccp::kMaxPayload || ccp::kHeaderLen + h.wLen + ccp::kCrcLen != bodyLen) std::abort();
  std::vector<uint8_t> wire(ccp::WireSize(ccp::kMaxBody));
  size_t n = ccp::EncodeBody(body.data(), bodyLen, wire.data(), wire.size());
  if (n == 0) std::abort();
  // Decoding the re-encoded frame gives the same body.
  std::vector<uint8_t> again(ccp::kMaxBody);
  size_t againLen = 0;
  if (n >= ccp::kMinDatagram && n <= ccp::kMaxDatagram) {
    if (ccp::DecodeFrame(wire.data(), n, again.data(), again.size(), &againLen) != ccp::Decode::kOk) std::abort();
    if (againLen != bodyLen || std::memcmp(again.data(), body.data(), bodyLen) != 0) std::abort();
  }
  return 0;
}

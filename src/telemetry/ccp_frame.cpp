/*
 * Builds and takes apart the byte frames of the link: a sync pair, then header, payload and CRC,
 * with each A6 in the body doubled except in the last byte. EncodeFrame makes the CRC from a
 * header and payload, while EncodeBody re-emits a body that already carries one, such as
 * DecodeFrame delivers. The CRC runs over the undoubled bytes, so doubling never affects it.
 */
#include "telemetry/ccp_frame.h"

#include "common/util.h"

namespace ccp {

void EncodeHeader(const Header& h, uint8_t* out) {
  for (size_t i = 0; i < 6; ++i) out[i] = h.dst[i];
  for (size_t i = 0; i < 6; ++i) out[6 + i] = h.src[i];
  bytes::PutLE16(out + 12, h.wLen);
  bytes::PutLE16(out + 14, h.wType);
}

Header DecodeHeader(const uint8_t* in) {
  Header h;
  for (size_t i = 0; i < 6; ++i) h.dst[i] = in[i];
  for (size_t i = 0; i < 6; ++i) h.src[i] = in[6 + i];
  h.wLen = bytes::GetLE16(in + 12);
  h.wType = bytes::GetLE16(in + 14);
  return h;
}

uint16_t Crc16(const uint8_t* p, size_t len, uint16_t crc) {
  for (size_t i = 0; i < len; ++i) crc = CRC16_Calc(crc, p[i]);
  return crc;
}

namespace {

// Counts every byte but stores only those that fit in cap, so the encoders need one check at the
// end: Result gives 0 if anything was cut off.
class WireWriter {
 public:
  WireWriter(uint8_t* out, size_t cap) : out_(out), cap_(cap) {}
  void Raw(uint8_t b) {
    if (n_ < cap_) out_[n_] = b;
    ++n_;
  }
  void Doubled(uint8_t b) {
    Raw(b);
    if (b == kSync0) Raw(b);
  }
  size_t Result() const { return n_ <= cap_ ? n_ : 0; }

 private:
  uint8_t* out_;
  size_t cap_;
  size_t n_ = 0;
};

}  // namespace

size_t EncodeFrame(Header h, std::string_view payload, uint8_t* out, size_t cap) {
  if (payload.size() > kMaxPayload || !out) return 0;
  h.wLen = static_cast<uint16_t>(payload.size());
  uint8_t head[kHeaderLen];
  EncodeHeader(h, head);
  WireWriter w(out, cap);
  w.Raw(kSync0);
  w.Raw(kSync1);
  uint16_t crc = 0;
  for (uint8_t b : head) {
    crc = CRC16_Calc(crc, b);
    w.Doubled(b);
  }
  for (char c : payload) {
    auto b = static_cast<uint8_t>(c);
    crc = CRC16_Calc(crc, b);
    w.Doubled(b);
  }
  // High byte first: a CRC-16/XMODEM run over data and its trailer in this order ends at 0, which
  // DecodeFrame tests.
  w.Doubled(static_cast<uint8_t>(crc >> 8));
  w.Raw(static_cast<uint8_t>(crc));  // low byte is never doubled
  return w.Result();
}

size_t EncodeBody(const uint8_t* body, size_t bodyLen, uint8_t* out, size_t cap) {
  if (!body || !out || bodyLen < kHeaderLen + kCrcLen) return 0;
  WireWriter w(out, cap);
  w.Raw(kSync0);
  w.Raw(kSync1);
  for (size_t i = 0; i + 1 < bodyLen; ++i) w.Doubled(body[i]);
  w.Raw(body[bodyLen - 1]);
  return w.Result();
}

Decode DecodeFrame(const uint8_t* in, size_t len, uint8_t* body, size_t cap, size_t* bodyLen) {
  if (bodyLen) *bodyLen = 0;
  if (!in || len < kMinDatagram || len > kMaxDatagram || in[0] != kSync0 || in[1] != kSync1)
    return Decode::kNotFrame;
  if (!body || cap < kMaxBody) return Decode::kTooLong;
  size_t want = kHeaderLen + kCrcLen;  // grows once the header is in
  size_t kept = 0;
  uint16_t crc = 0;
  size_t i = 2;
  // kept counts undoubled body bytes, i wire bytes. With 10 payload bytes, want goes from 18 to 28
  // once 16 bytes are in, and the byte at index 27 is the CRC low byte, taken as it stands. Wire
  // bytes after the frame are ignored.
  while (kept < want) {
    if (i >= len) return Decode::kTruncated;
    uint8_t b = in[i++];
    bool crcLow = kept == want - 1 && kept >= kHeaderLen;
    if (b == kSync0 && !crcLow && i < len && in[i] == kSync0) ++i;
    body[kept++] = b;
    crc = CRC16_Calc(crc, b);
    if (kept == kHeaderLen) {
      uint16_t n = bytes::GetLE16(body + 12);
      if (n > kMaxPayload) return Decode::kTooLong;
      want = kHeaderLen + n + kCrcLen;
    }
  }
  if (crc != 0) return Decode::kBadCrc;
  if (bodyLen) *bodyLen = kept;
  return Decode::kOk;
}

const char* DecodeText(Decode d) {
  switch (d) {
    case Decode::kOk: return "ok";
    case Decode::kNotFrame: return "not a frame";
    case Decode::kTooLong: return "payload too long";
    case Decode::kTruncated: return "truncated";
    case Decode::kBadCrc: return "bad CRC";
  }
  return "?";
}

}  // namespace ccp

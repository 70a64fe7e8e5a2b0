// Frame codec of the CCP link: header layout, A6 doubling on the wire and the CRC-16/XMODEM
// trailer. Shared by the controller's link and the service-tool client.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ccp {

using Address = std::array<uint8_t, 6>;

inline constexpr uint8_t kSync0 = 0xA6;
inline constexpr uint8_t kSync1 = 0xA9;
inline constexpr size_t kHeaderLen = 16;        // dst, src, length, type
inline constexpr size_t kCrcLen = 2;
inline constexpr size_t kMaxPayload = 1280;
inline constexpr size_t kMaxReplyPayload = 1260;
inline constexpr size_t kMinDatagram = 20;
inline constexpr size_t kMaxDatagram = 1300;
inline constexpr size_t kMaxBody = kHeaderLen + kMaxPayload + kCrcLen;
// Sync pair, then every body byte doubled except the CRC low byte.
inline constexpr size_t WireSize(size_t bodyLen) { return 2 + 2 * bodyLen - 1; }
inline constexpr size_t kMaxWireReply = WireSize(kHeaderLen + kMaxReplyPayload + kCrcLen);  // 2557

inline constexpr uint16_t kTypeCommand = 0;
inline constexpr uint16_t kTypeReply = 1;

inline constexpr Address kUnivAddr{0x00, 0x00, 0x00, 0x7F, 0x7F, 0x7F};
inline constexpr Address kBCastAddr{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct Header {
  Address dst{};
  Address src{};
  uint16_t wLen = 0;
  uint16_t wType = 0;
};

void EncodeHeader(const Header& h, uint8_t* out16);
Header DecodeHeader(const uint8_t* in16);

// CRC-16/XMODEM over a byte run, continuing from crc.
uint16_t Crc16(const uint8_t* p, size_t len, uint16_t crc = 0);

// Builds a whole wire frame: the header's length field is set from the payload. Returns the
// number of bytes written, 0 when the payload exceeds kMaxPayload or cap is too small.
size_t EncodeFrame(Header h, std::string_view payload, uint8_t* out, size_t cap);

// Puts an already complete body (header, payload, CRC as received) back on the wire.
size_t EncodeBody(const uint8_t* body, size_t bodyLen, uint8_t* out, size_t cap);

enum class Decode {
  kOk,
  kNotFrame,   // no sync pair or datagram length outside 20..1300
  kTooLong,    // header announces more than 1280 payload bytes
  kTruncated,  // datagram ends before the announced frame
  kBadCrc,
};

// Undoes doubling and checks the CRC. body receives header, payload and CRC (bodyLen bytes);
// cap must be at least kMaxBody.
Decode DecodeFrame(const uint8_t* in, size_t len, uint8_t* body, size_t cap, size_t* bodyLen);

const char* DecodeText(Decode d);

}  // namespace ccp

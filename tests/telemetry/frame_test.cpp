/*
 * Checks the CCP frame codec down to single bytes. A body of 16-byte header, payload and CRC
 * travels behind the sync bytes A6 A9, with A6 doubled inside it. Encode and DecodeInto wrap the
 * codec in vectors; the tests compare the wire with fixed or hand-built bytes, decode it back,
 * damage it and try the size limits. Two doubling cases use payloads found by a search, and a
 * separate test confirms that these hit the intended CRC byte.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telemetry/ccp_frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Starts from a worst-case buffer; a refused payload returns length 0 and so an empty vector.
Bytes Encode(const ccp::Header& h, std::string_view payload) {
  Bytes out(ccp::WireSize(ccp::kMaxBody));
  size_t n = ccp::EncodeFrame(h, payload, out.data(), out.size());
  out.resize(n);
  return out;
}

// On success body holds header, payload and CRC, without the sync bytes and with doubled A6 bytes
// made single.
ccp::Decode DecodeInto(const Bytes& wire, Bytes& body) {
  body.assign(ccp::kMaxBody, 0);
  size_t len = 0;
  ccp::Decode d = ccp::DecodeFrame(wire.data(), wire.size(), body.data(), body.size(), &len);
  body.resize(len);
  return d;
}

constexpr ccp::Address kTool{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

TEST(TelemetryFrame, CrcIsXmodem) {
  const std::string check = "123456789";
  // 0x31C3 is the well-known check value of CRC-16/XMODEM for these nine digits, which pins
  // polynomial, start value and bit order together.
  EXPECT_EQ(ccp::Crc16(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x31C3);
}

TEST(TelemetryFrame, GoldenAddressQuery) {
  // The length is given as 0, yet the golden bytes hold 03 00: the encoder fills it in, low byte
  // first.
  ccp::Header h{ccp::kUnivAddr, kTool, 0, ccp::kTypeCommand};
  Bytes golden{0xA6, 0xA9, 0x00, 0x00, 0x00, 0x7F, 0x7F, 0x7F, 0x02, 0x00, 0x00, 0x00,
               0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x30, 0x2C, 0x41, 0x16, 0xDF};
  EXPECT_EQ(Encode(h, "0,A"), golden);
  Bytes body;
  ASSERT_EQ(DecodeInto(golden, body), ccp::Decode::kOk);
  ASSERT_EQ(body.size(), 16u + 3u + 2u);
  EXPECT_EQ(std::string(body.begin() + 16, body.begin() + 19), "0,A");
}

// A6 bytes are doubled wherever they sit except in the CRC low byte.
struct DoublingCase {
  const char* name;
  ccp::Address dst;
  std::string payload;
};

class TelemetryFrameDoubling : public ::testing::TestWithParam<DoublingCase> {};

// Doubling changes the wire but not the length field: the payload case has 5 bytes with three A6,
// so it takes 8 bytes on the wire while wLen stays 5.
TEST_P(TelemetryFrameDoubling, RoundTripAndLayout) {
  const auto& c = GetParam();
  ccp::Header h{c.dst, kTool, 0, ccp::kTypeReply};
  Bytes wire = Encode(h, c.payload);
  ASSERT_FALSE(wire.empty());

  // Rebuild the expected wire by hand from the plain body.
  uint8_t head[16];
  // EncodeHeader is called directly here, so the length must be set by hand.
  h.wLen = static_cast<uint16_t>(c.payload.size());
  ccp::EncodeHeader(h, head);
  Bytes plain(head, head + 16);
  plain.insert(plain.end(), c.payload.begin(), c.payload.end());
  // The CRC covers the plain header and payload, before any doubling.
  uint16_t crc = ccp::Crc16(plain.data(), plain.size());
  Bytes expect{0xA6, 0xA9};
  for (uint8_t b : plain) {
    expect.push_back(b);
    if (b == 0xA6) expect.push_back(b);
  }
  expect.push_back(static_cast<uint8_t>(crc >> 8));
  if ((crc >> 8) == 0xA6) expect.push_back(0xA6);
  // The low CRC byte ends the frame and stays single even when it is A6.
  expect.push_back(static_cast<uint8_t>(crc));
  EXPECT_EQ(wire, expect);

  Bytes body;
  ASSERT_EQ(DecodeInto(wire, body), ccp::Decode::kOk);
  // Cuts off the 16 header bytes in front and the 2 CRC bytes at the end.
  EXPECT_EQ(std::string(body.begin() + 16, body.end() - 2), c.payload);
}

// Payloads found by search so that the CRC high resp. low byte is A6 (checked below).
std::string PayloadWithCrcByte(bool high) {
  for (int i = 0; i < 200000; ++i) {
    std::string p = "3,L," + std::to_string(i);
    // The header enters the CRC, so addresses, type and length must equal those the tests send, or
    // the payload found would miss its target.
    ccp::Header h{ccp::kUnivAddr, kTool, static_cast<uint16_t>(p.size()), ccp::kTypeReply};
    uint8_t head[16];
    ccp::EncodeHeader(h, head);
    uint16_t crc = ccp::Crc16(head, 16);
    // Continuing from the header's CRC gives the same result as one pass over header and payload
    // joined.
    crc = ccp::Crc16(reinterpret_cast<const uint8_t*>(p.data()), p.size(), crc);
    if ((high ? crc >> 8 : crc & 0xFF) == 0xA6) return p;
  }
  return "";
}

// The last argument turns each name into part of the test name, so names must be unique and free
// of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, TelemetryFrameDoubling,
    ::testing::Values(DoublingCase{"payload", ccp::kUnivAddr, std::string("a\xA6z\xA6\xA6", 5)},
                      DoublingCase{"header", {0xA6, 1, 2, 3, 0xA6, 5}, "1"},
                      DoublingCase{"crcHigh", ccp::kUnivAddr, PayloadWithCrcByte(true)},
                      DoublingCase{"crcLow", ccp::kUnivAddr, PayloadWithCrcByte(false)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TelemetryFrame, CrcByteCasesReallyHitA6) {
  for (bool high : {true, false}) {
    std::string p = PayloadWithCrcByte(high);
    ASSERT_FALSE(p.empty());
    Bytes wire = Encode({ccp::kUnivAddr, kTool, 0, ccp::kTypeReply}, p);
    if (high) {
      // A high byte of A6 is doubled, so the wire ends in A6, A6 and the low byte.
      EXPECT_EQ(wire[wire.size() - 3], 0xA6);
      EXPECT_EQ(wire[wire.size() - 2], 0xA6);
    } else {
      EXPECT_EQ(wire.back(), 0xA6);
      // Shows that the final A6 stands alone: it is not doubled, and the high byte is something
      // else.
      EXPECT_NE(wire[wire.size() - 2], 0xA6);
    }
  }
}

TEST(TelemetryFrame, Rejects) {
  Bytes good = Encode({ccp::kUnivAddr, kTool, 0, 0}, "0,A");
  Bytes body;

  // An empty payload already takes 2 + 16 + 2 = 20 bytes, so 19 cannot be a frame.
  Bytes shortFrame(good.begin(), good.begin() + 19);
  EXPECT_EQ(DecodeInto(shortFrame, body), ccp::Decode::kNotFrame);

  Bytes badSync = good;
  badSync[1] = 0xAA;
  EXPECT_EQ(DecodeInto(badSync, body), ccp::Decode::kNotFrame);

  // Starts at bit 16, behind the two sync bytes. A flip in the length field can fail in another
  // way than a CRC mismatch, so any result but kOk will do.
  for (size_t bit = 16; bit < good.size() * 8; ++bit) {
    Bytes flipped = good;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_NE(DecodeInto(flipped, body), ccp::Decode::kOk) << "bit " << bit;
  }

  Bytes tooLong = good;
  // The length sits in header bytes 12 and 13, low byte first; the added 2 skips the sync bytes.
  tooLong[2 + 12] = 0x01;  // N = 0x0501 = 1281
  tooLong[2 + 13] = 0x05;
  EXPECT_EQ(DecodeInto(tooLong, body), ccp::Decode::kTooLong);

  Bytes truncated = good;
  // The header now promises 40 payload bytes while only 3 and the CRC follow.
  truncated[2 + 12] = 40;
  EXPECT_EQ(DecodeInto(truncated, body), ccp::Decode::kTruncated);

  // Sync bytes followed by zeros would read as an empty frame, since the CRC of zeros is 0 and
  // trailing bytes are ignored, so the refusal points to the total size.
  Bytes huge(1301, 0);
  huge[0] = 0xA6;
  huge[1] = 0xA9;
  EXPECT_EQ(DecodeInto(huge, body), ccp::Decode::kNotFrame);

  EXPECT_EQ(ccp::EncodeFrame({}, std::string(1281, 'x'), huge.data(), huge.size()), 0u);
}

TEST(TelemetryFrame, LoneA6StaysSingleAndTrailingBytesIgnored) {
  // A receiver keeps a lone A6 as it is.
  Bytes wire = Encode({ccp::kUnivAddr, kTool, 0, 0}, "x\xA6y");
  Bytes undoubled;
  for (size_t i = 0; i < wire.size(); ++i) {
    undoubled.push_back(wire[i]);
    // Behind the sync bytes, keeps the first A6 of a pair and steps over the second.
    if (i >= 2 && wire[i] == 0xA6 && i + 1 < wire.size() && wire[i + 1] == 0xA6) ++i;
  }
  Bytes body;
  EXPECT_EQ(DecodeInto(undoubled, body), ccp::Decode::kOk);
  // One byte after a complete frame must not disturb the decoding.
  wire.push_back(0x55);
  EXPECT_EQ(DecodeInto(wire, body), ccp::Decode::kOk);
}

TEST(TelemetryFrame, EncodeBodyReproducesTheWire) {
  Bytes wire = Encode({{0xA6, 0xA6, 0, 0, 0, 1}, kTool, 0, 0}, "7,\xA6");
  Bytes body;
  ASSERT_EQ(DecodeInto(wire, body), ccp::Decode::kOk);
  Bytes again(ccp::WireSize(body.size()));
  // body still carries its CRC, so encoding it again must give the same wire, doubled address and
  // payload bytes included.
  again.resize(ccp::EncodeBody(body.data(), body.size(), again.data(), again.size()));
  EXPECT_EQ(again, wire);
}

TEST(TelemetryFrame, LongestReplyFitsTheTransmitSlot) {
  Bytes out(ccp::kMaxWireReply);
  std::string text(ccp::kMaxReplyPayload, '\xA6');
  // Addresses, type and payload are all A6, so nearly the whole frame is doubled and the slot size
  // is tested close to its worst case.
  ccp::Header h{{0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6}, {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6}, 0, 0xA6A6};
  size_t n = ccp::EncodeFrame(h, text, out.data(), out.size());
  EXPECT_GT(n, 0u);
  EXPECT_LE(n, ccp::kMaxWireReply);
  EXPECT_EQ(ccp::kMaxWireReply, 2557u);
}

}  // namespace

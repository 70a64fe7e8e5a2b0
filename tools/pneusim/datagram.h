// The two datagrams between the simulator and the controller, and the inverse of the
// controller's default calibrations that turns true pressures into the raw counts it expects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace pneusim {

class Model;

inline constexpr size_t kStatusLen = 80;
inline constexpr size_t kCommandLen = 40;
inline constexpr int kChannels = 10;  // triples: ADC 0..7, battery, flow count

struct CalPoint {
  uint16_t raw;
  uint16_t value;  // hundredths of psi, millivolts or cim
};

// Calibration points the counts are derived from. Defaults are the controller's factory
// defaults; a scenario can replace them to match a calibrated controller.
struct Calibration {
  std::array<std::array<CalPoint, 2>, 8> xd{};
  std::array<CalPoint, 2> battery{};
  std::array<CalPoint, 12> flow{};
  static Calibration Defaults();
};

// Raw count the controller turns back into psig (below zero reads as the zero point).
uint16_t PressureToCounts(const Calibration& cal, int adc, double psig);
uint16_t FlowToCounts(const Calibration& cal, double cim);
uint16_t BatteryToCounts(const Calibration& cal, double volts);

// The controller's forward conversion (truncating piecewise-linear), used by test peers.
double CountsToValue(const CalPoint* points, int n, uint16_t raw);
double CountsToPsig(const Calibration& cal, int adc, uint16_t raw);
double CountsToCim(const Calibration& cal, uint16_t raw);

using Counts = std::array<uint16_t, kChannels>;
// Counts of every triple for the model's present state (faults applied).
Counts Readings(const Model& model, const Calibration& cal);

using StatusBytes = std::array<uint8_t, kStatusLen>;
using CommandBytes = std::array<uint8_t, kCommandLen>;

// Status datagram, big-endian: id "UDPSimStat" in 12 bytes, mark 0x01020304, ten triples
// (0, 0, count), then a CRC-32 of the first 76 bytes.
StatusBytes EncodeStatus(const Counts& counts);
std::optional<Counts> DecodeStatus(const uint8_t* data, size_t len);

// Command datagram, little-endian: "UDPSimCmd\0", six zero bytes, 64-bit mark, open set, zero.
CommandBytes EncodeCommand(uint64_t openSet);
enum class CommandError { None, Short, BadId, BadMark };
std::optional<uint64_t> DecodeCommand(const uint8_t* data, size_t len, CommandError* err = nullptr);

uint32_t Crc32(const uint8_t* data, size_t len);

}  // namespace pneusim

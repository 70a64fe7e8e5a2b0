// The PLD character device behind the hardware library: a 336-byte runtime record read and
// by-value requests. The real device and an in-process fake share this interface.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

inline constexpr size_t PLD_RUNTIME_SIZE = 336;

// Request codes (type byte 0x60); the argument is always a plain number.
inline constexpr unsigned long PLD_REQ_DEBUG = 0x6000;
inline constexpr unsigned long PLD_REQ_START = 0x6002;
inline constexpr unsigned long PLD_REQ_GET_CTRL = 0x6007;
inline constexpr unsigned long PLD_REQ_GET_STATUS = 0x6008;
inline constexpr unsigned long PLD_REQ_VALVE_OPEN = 0x6064;
inline constexpr unsigned long PLD_REQ_VALVE_CLOSE = 0x6065;
inline constexpr unsigned long PLD_REQ_VALVE_SET = 0x6066;
inline constexpr unsigned long PLD_REQ_VALVE_STATE = 0x6067;
inline constexpr unsigned long PLD_REQ_PULSE_WIDTH = 0x606B;
inline constexpr unsigned long PLD_REQ_VALVE_PULSE = 0x606C;
inline constexpr unsigned long PLD_REQ_LED_MODE = 0x6078;
inline constexpr unsigned long PLD_REQ_LED_WIDTH = 0x6079;

// Offsets in the runtime record.
inline constexpr size_t RT_OFF_STATUS = 0;
inline constexpr size_t RT_OFF_RAW = 4;
inline constexpr size_t RT_OFF_STATUS2 = 24;
inline constexpr size_t RT_OFF_ID1 = 26;
inline constexpr size_t RT_OFF_ID2 = 28;
inline constexpr size_t RT_OFF_MISC_CTRL = 240;
inline constexpr size_t RT_OFF_MISC_STATUS = 241;
inline constexpr size_t RT_OFF_SWITCH = 243;
inline constexpr size_t RT_OFF_LED_MODE = 251;
inline constexpr size_t RT_OFF_LED_WIDTH = 256;

class PldDevice {
 public:
  virtual ~PldDevice() = default;
  // Bytes read (fewer than asked is a failed read) or a negative error.
  virtual ssize_t Read(uint8_t* buf, size_t len) = 0;
  // Request result; negative on error.
  virtual long Request(unsigned long code, unsigned long arg) = 0;
};

// Opens the board's device (path under the platform root); nullptr when it cannot be opened.
std::unique_ptr<PldDevice> PLD_OpenDevice();

// In-process device for tests: keeps a valve word and LED state, records every request with
// its argument, and can be told to read short, fail requests or stall.
class FakePldDevice final : public PldDevice {
 public:
  struct Req {
    unsigned long code;
    unsigned long arg;
    bool operator==(const Req&) const = default;
  };

  FakePldDevice();
  ssize_t Read(uint8_t* buf, size_t len) override;
  long Request(unsigned long code, unsigned long arg) override;

  // The record the next reads return (the LED bytes follow the LED requests).
  void SetRecord(const uint8_t* rec);
  void SetRaw(uint16_t adc, uint16_t raw);
  void SetByte(size_t offset, uint8_t value);
  // Reads return this many bytes (PLD_RUNTIME_SIZE = full); negative = error result.
  void SetReadLength(ssize_t n);
  // Every request with this code returns this result instead (erase with ClearFailure).
  void FailRequest(unsigned long code, long result);
  void ClearFailure(unsigned long code);
  // While stalled, Read and Request block until Release (or the fake is destroyed).
  void Stall();
  void Release();
  // Number of callers currently blocked in a stall.
  int Stalled();

  std::vector<Req> Requests();
  void ClearRequests();
  uint64_t Valves();
  void SetValves(uint64_t v);
  int Reads();
  // Called at the start of every read, outside the fake's lock (tests step a clock here).
  void OnRead(std::function<void()> hook);
  ~FakePldDevice() override;

 private:
  void WaitWhileStalled(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable cv_;
  uint8_t record_[PLD_RUNTIME_SIZE]{};
  ssize_t readLen_ = PLD_RUNTIME_SIZE;
  std::map<unsigned long, long> failures_;
  bool stall_ = false;
  bool closing_ = false;
  int stalled_ = 0;
  std::vector<Req> requests_;
  uint64_t valves_ = 0;
  int reads_ = 0;
  std::function<void()> onRead_;
};

/*
 * Carries reads and numbered requests to the PLD device through one interface with two
 * implementations. The file-backed one forwards to read and ioctl on a descriptor it owns and
 * turns failures into negative errno values. The fake answers from a byte record and a valve word
 * in memory, guarded by one mutex. Its setters change that state, and Read and Request first pass
 * a stall gate, so a test can hold a caller there and release it later.
 */
#include "hw/pld_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/util.h"
#include "platform/platform.h"

namespace {

// Owns the descriptor from construction on; copying is deleted because two copies would close the
// same descriptor.
class FilePldDevice final : public PldDevice {
 public:
  explicit FilePldDevice(int fd) : fd_(fd) {}
  ~FilePldDevice() override { ::close(fd_); }
  FilePldDevice(const FilePldDevice&) = delete;
  FilePldDevice& operator=(const FilePldDevice&) = delete;

  ssize_t Read(uint8_t* buf, size_t len) override {
    ssize_t n = ::read(fd_, buf, len);
    return n < 0 ? -errno : n;
  }
  long Request(unsigned long code, unsigned long arg) override {
    // The driver takes the argument by value, never as a pointer.
    long r = ::ioctl(fd_, code, arg);
    return r < 0 ? -errno : r;
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<PldDevice> PLD_OpenDevice() {
  int fd = ::open(platform::Path(platform::kDevPLD).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<FilePldDevice>(fd);
}

// ---- fake ----
FakePldDevice::FakePldDevice() { record_[RT_OFF_SWITCH] = 255; }

// Callers blocked in a stall still use mu_ and cv_, so both must outlive them: closing_ lets them
// through, and the wait ends once the last one has left.
FakePldDevice::~FakePldDevice() {
  std::unique_lock lock(mu_);
  closing_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return stalled_ == 0; });
}

void FakePldDevice::WaitWhileStalled(std::unique_lock<std::mutex>& lock) {
  if (!stall_) return;
  ++stalled_;
  cv_.notify_all();
  cv_.wait(lock, [this] { return !stall_ || closing_; });
  --stalled_;
  cv_.notify_all();
}

ssize_t FakePldDevice::Read(uint8_t* buf, size_t len) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = onRead_;
  }
  // Runs unlocked so the hook can call the fake's own setters; under mu_ that would deadlock.
  if (hook) hook();
  std::unique_lock lock(mu_);
  WaitWhileStalled(lock);
  ++reads_;
  if (readLen_ < 0) return readLen_;
  size_t n = std::min(len, static_cast<size_t>(readLen_));
  for (size_t i = 0; i < n; ++i) buf[i] = record_[i];
  return static_cast<ssize_t>(n);
}

long FakePldDevice::Request(unsigned long code, unsigned long arg) {
  std::unique_lock lock(mu_);
  WaitWhileStalled(lock);
  requests_.push_back({code, arg});
  // The lookup comes after the logging and before the switch, so a request made to fail is
  // recorded but leaves valves and LEDs as they were.
  if (auto it = failures_.find(code); it != failures_.end()) return it->second;
  // Keeps 22 bits, one per valve. With valves at 0x5, opening 0x2 gives 0x7 and then closing 0x4
  // gives 0x3, whereas a set replaces the whole word.
  const uint64_t bits = arg & 0x3FFFFF;
  switch (code) {
    case PLD_REQ_VALVE_OPEN:
    case PLD_REQ_VALVE_PULSE:
      valves_ |= bits;
      return static_cast<long>(valves_);
    case PLD_REQ_VALVE_CLOSE:
      valves_ &= ~bits;
      return static_cast<long>(valves_);
    case PLD_REQ_VALVE_SET:
      valves_ = bits;
      return static_cast<long>(valves_);
    case PLD_REQ_VALVE_STATE:
      return static_cast<long>(valves_);
    case PLD_REQ_GET_CTRL:
      return record_[RT_OFF_MISC_CTRL];
    case PLD_REQ_GET_STATUS:
      return record_[RT_OFF_MISC_STATUS];
    case PLD_REQ_LED_MODE: {
      // The LED number sits in the bits from 24 up: 0x02000005 writes mode 5 for LED 2 at record
      // offset 253.
      size_t led = arg >> 24;
      if (led > 2) return -EINVAL;
      record_[RT_OFF_LED_MODE + led] = static_cast<uint8_t>(arg & 0xFF);
      return 0;
    }
    case PLD_REQ_LED_WIDTH: {
      size_t led = arg >> 24;
      if (led > 2) return -EINVAL;
      bytes::PutLE64(record_ + RT_OFF_LED_WIDTH + 8 * led, arg & 0xFFFFFF);
      return 0;
    }
    default:
      return 0;
  }
}

void FakePldDevice::SetRecord(const uint8_t* rec) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < PLD_RUNTIME_SIZE; ++i) record_[i] = rec[i];
}

void FakePldDevice::SetRaw(uint16_t adc, uint16_t raw) {
  std::lock_guard lock(mu_);
  // Channel 9 lands at offset 22, the last slot before RT_OFF_STATUS2 at 24; higher numbers are
  // ignored.
  if (adc < 10) bytes::PutLE16(record_ + RT_OFF_RAW + 2 * adc, raw);
}

void FakePldDevice::SetByte(size_t offset, uint8_t value) {
  std::lock_guard lock(mu_);
  if (offset < PLD_RUNTIME_SIZE) record_[offset] = value;
}

void FakePldDevice::SetReadLength(ssize_t n) {
  std::lock_guard lock(mu_);
  // Capping at the record size keeps the copy loop in Read inside record_; negative values pass
  // through as the error result.
  readLen_ = n > static_cast<ssize_t>(PLD_RUNTIME_SIZE) ? static_cast<ssize_t>(PLD_RUNTIME_SIZE) : n;
}

void FakePldDevice::FailRequest(unsigned long code, long result) {
  std::lock_guard lock(mu_);
  failures_[code] = result;
}

void FakePldDevice::ClearFailure(unsigned long code) {
  std::lock_guard lock(mu_);
  failures_.erase(code);
}

void FakePldDevice::Stall() {
  std::lock_guard lock(mu_);
  stall_ = true;
}

void FakePldDevice::Release() {
  std::lock_guard lock(mu_);
  stall_ = false;
  cv_.notify_all();
}

int FakePldDevice::Stalled() {
  std::lock_guard lock(mu_);
  return stalled_;
}

std::vector<FakePldDevice::Req> FakePldDevice::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakePldDevice::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

uint64_t FakePldDevice::Valves() {
  std::lock_guard lock(mu_);
  return valves_;
}

void FakePldDevice::SetValves(uint64_t v) {
  std::lock_guard lock(mu_);
  valves_ = v;
}

int FakePldDevice::Reads() {
  std::lock_guard lock(mu_);
  return reads_;
}

void FakePldDevice::OnRead(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  onRead_ = std::move(hook);
}

// CCP command services: the dispatcher with its registration table, and the services for
// identification and reset (0), system information (1), analog values (2), valves (3) and
// status LEDs (10). Every handler answers exactly once through CCP_SendReply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/svc.h"
#include "common/thread_entry.h"

// A service command: args is the text behind the service number and its comma ("" if none).
using SvcFn = void (*)(SvcClient& client, const char* args);

inline constexpr size_t CCPSVC_REPLY_MAX = 1280;

// Plugs a module's command into the dispatcher (numbers 0-255; a later call replaces).
bool CCPSVC_Register(uint16_t number, SvcFn fn);
SvcFn CCPSVC_Lookup(uint16_t number);

// Start-up: locks the valves, waits up to 50 ms for the CCP thread and registers the
// dispatcher and the built-in services (0, 1, 2, 3, 4, 10, 13 results store). False when the thread did not start.
bool ZANTHCtrl_CCP_Init(ThreadEntry* view);
void ZANTHCtrl_CCPSvc_ProcCmd(SvcClient& client, const char* text);

void CCP_SvcCmd0(SvcClient& client, const char* args);
void CCP_SvcCmd1(SvcClient& client, const char* args);
void CCP_SvcCmd2(SvcClient& client, const char* args);
void CCP_SvcCmd3(SvcClient& client, const char* args);
void CCP_SvcCmd10(SvcClient& client, const char* args);

// Appends "label. " for every valve 0-21 set in mask.
void CCP_ListValves(std::string& text, uint64_t mask, bool verbose);
void CCP_DumpTransducerCalVals(uint16_t adc, std::string& text);
void CCP_DumpFlowMeterCalVals(std::string& text);
void CCP_DumpBatteryCalVals(std::string& text);

namespace ccpsvc {

struct Settings {
  std::string strUnlockWord = "permit";         // 3,U,<word>, any case
  std::string strFlowResetWord = "OkayGoNow";   // 2,F,D,<word>, exact
  uint32_t dwRelockMs = 5 * 60 * 1000;          // valve control locks again after this idle time
};
void SetSettings(const Settings& s);
Settings GetSettings();

// The board restart behind "0,R" (tests install a fake; the default syncs and reboots).
class SystemControl {
 public:
  virtual ~SystemControl() = default;
  virtual void Reboot() = 0;
};
void SetSystemControl(SystemControl* sys);  // nullptr = the real one

void SetIdentity(const SysIdent* ident);
void SetDebugLevel(uint16_t level);
bool ValvesUnlocked();
bool Verbose();
// Locked, verbose on, clean idle timer (start-up state).
void ResetState();

// Whole-field unsigned number: decimal without leading zeros, or 0x-hex.
bool ParseNumber(std::string_view field, uint64_t* out);

// Comma-separated fields of a command text (at most 8; the rest stays in the last).
class Fields {
 public:
  explicit Fields(const char* text);
  size_t Count() const { return n_; }
  std::string_view operator[](size_t i) const { return i < n_ ? f_[i] : std::string_view(); }
  // First letter of a field, upper-cased; 0 when empty or missing.
  char Letter(size_t i) const;

 private:
  std::string_view f_[8];
  size_t n_ = 0;
};

}  // namespace ccpsvc

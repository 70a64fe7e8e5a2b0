/*
 * Handles the text commands that reach the unit over the CCP link. The dispatcher takes the number
 * before the first comma, finds a handler in a table of 256 entries and passes it the rest of the
 * text; the handler splits that into fields, calls the hardware layer and sends its reply through
 * the client. An interlock, open for one peer at a time and closed again after an idle time,
 * guards valve commands and the settings commands that redirect connections. Init must run before
 * commands can arrive here, because it fills the table and then registers the dispatcher with the
 * link.
 */
#include "telemetry/ccp_svc.h"

#include <sys/reboot.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/timers.h"
#include "common/util.h"
#include "oplog/oplog.h"
#include "platform/platform.h"
#include "records/records.h"
#include "telemetry/ccp_link.h"
#include "telemetry/hw_access.h"
#include "telemetry/mqttrt.h"

using telemetry::HW;

namespace ccpsvc {

namespace {

// State shared by all handlers. The peer text needs peerLock, while the other members are atomics
// and are read without it. The interlock counts as open for a client only if the flag is set, the
// idle time has not run out and the client's key equals strUnlockedPeer; UnlockedFor checks all
// three.
struct SvcState {
  std::atomic<bool> bValvesUnlocked{false};
  std::mutex peerLock;
  std::string strUnlockedPeer;  // the one peer the interlock is open for
  std::atomic<bool> bVerbose{true};
  std::atomic<uint16_t> wDebugLevel{0};
  // Monotonic milliseconds, so a change of the wall clock can't stretch or shorten the idle time.
  // Refreshed by an accepted valve command, a matching unlock word and an accepted settings
  // command, but not by status queries.
  std::atomic<int64_t> qwLastValveMs{0};
  // Borrowed, not copied: the identity has to stay alive for as long as handlers may run.
  std::atomic<const SysIdent*> pIdent{nullptr};
};
SvcState sSvc;

// Guards gSettings, which holds strings and so can't be an atomic. Readers get a whole copy and
// work on it without the lock.
std::mutex gSettingsLock;
Settings gSettings;

class RealSystemControl final : public SystemControl {
 public:
  // The sync has to come first: reboot(RB_AUTOBOOT) restarts at once without flushing file
  // buffers, so recently written data would be lost.
  void Reboot() override {
    // Under a moved platform root this is a workstation or a test run: never take it down.
    if (!platform::Root().empty()) {
      OpLog_Log(OPLOG_BASIC, "CCP", "Board reset skipped: not running on the board.");
      return;
    }
    ::sync();
    ::reboot(RB_AUTOBOOT);
  }
};
RealSystemControl gRealSys;
// Replacement for the real reset, not owned here. Null selects gRealSys.
std::atomic<SystemControl*> gSys{nullptr};

// Indexed by service number. A null entry makes the dispatcher answer that the command is not
// implemented.
std::array<std::atomic<SvcFn>, 256> gTable{};

// Falls back to a blank identity until one has been set, so handlers can read its fields without a
// null check.
const SysIdent& Ident() {
  static const SysIdent kEmpty{};
  const SysIdent* p = sSvc.pIdent.load();
  return p ? *p : kEmpty;
}

}  // namespace

void SetSettings(const Settings& s) {
  std::lock_guard<std::mutex> g(gSettingsLock);
  gSettings = s;
}

Settings GetSettings() {
  std::lock_guard<std::mutex> g(gSettingsLock);
  return gSettings;
}

void SetSystemControl(SystemControl* sys) { gSys.store(sys); }
void SetIdentity(const SysIdent* ident) { sSvc.pIdent.store(ident); }
void SetDebugLevel(uint16_t level) { sSvc.wDebugLevel.store(level); }
// The bare flag. The idle time is applied in UnlockedFor, so this can still return true after the
// time has run out, until the next command that runs that check.
bool ValvesUnlocked() { return sSvc.bValvesUnlocked.load(); }
bool Verbose() { return sSvc.bVerbose.load(); }

// Returns to the start condition: interlock closed, no peer, verbose valve names on. Debug level,
// identity and settings are left as they are.
void ResetState() {
  {
    std::lock_guard<std::mutex> g(sSvc.peerLock);
    sSvc.strUnlockedPeer.clear();
  }
  sSvc.bValvesUnlocked.store(false);
  sSvc.bVerbose.store(true);
  sSvc.qwLastValveMs.store(0);
}

// Accepts plain decimal or 0x hex with no sign, blanks or trailing text. On failure *out is left
// untouched, so callers keep their preset value; out may be null when only the check matters.
bool ParseNumber(std::string_view f, uint64_t* out) {
  if (f.empty()) return false;
  uint64_t v = 0;
  if (f.size() > 2 && f[0] == '0' && (f[1] == 'x' || f[1] == 'X')) {
    // 18 characters are the prefix plus 16 hex digits, exactly 64 bits, so v can't overflow. A
    // bare "0x" doesn't reach this branch and is refused below for its leading zero.
    if (f.size() > 18) return false;
    for (size_t i = 2; i < f.size(); ++i) {
      int c = static_cast<unsigned char>(f[i]);
      if (!std::isxdigit(c)) return false;
      v = v * 16 + static_cast<uint64_t>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
  } else {
    // Leading zeros would read as octal elsewhere; refuse rather than guess.
    if (f.size() > 1 && f[0] == '0') return false;
    // The largest 19-digit number, 9999999999999999999, still fits in 64 bits; a 20-digit one
    // might not.
    if (f.size() > 19) return false;
    for (char ch : f) {
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + static_cast<uint64_t>(ch - '0');
    }
  }
  if (out) *out = v;
  return true;
}

// Splits at commas into at most eight views that point into the caller's text, which must outlive
// this object. "O,5" gives "O" and "5"; "O," gives "O" and an empty field, so Count() is 2. Null
// or empty text gives no fields.
Fields::Fields(const char* text) {
  std::string_view rest = text ? std::string_view(text) : std::string_view();
  if (rest.empty()) return;
  while (n_ < 8) {
    size_t comma = rest.find(',');
    // The eighth field takes everything that is left, commas included, so no text is dropped and
    // the array can't overrun.
    if (comma == std::string_view::npos || n_ == 7) {
      f_[n_++] = rest;
      break;
    }
    f_[n_++] = rest.substr(0, comma);
    rest.remove_prefix(comma + 1);
  }
}

// Upper-cased first character, which makes command letters case-insensitive. An empty field gives
// '\0', which handlers use as the case for a command without arguments.
char Fields::Letter(size_t i) const {
  std::string_view f = (*this)[i];
  return f.empty() ? '\0' : static_cast<char>(std::toupper(static_cast<unsigned char>(f[0])));
}

}  // namespace ccpsvc

using ccpsvc::Fields;
using ccpsvc::ParseNumber;

namespace {

// Cuts the caller's string in place to one less than CCPSVC_REPLY_MAX before sending. Long reports
// lose their tail rather than failing.
void Send(SvcClient& client, std::string& text) {
  if (text.size() > CCPSVC_REPLY_MAX - 1) text.resize(CCPSVC_REPLY_MAX - 1);
  CCP_SendReply(client, text);
}

// For log texts. A client that isn't a link slot has no network peer and is called "local".
std::string PeerOf(SvcClient& client) {
  auto* slot = dynamic_cast<ccp::SlotClient*>(&client);
  return slot ? slot->PeerText() : std::string("local");
}

// The interlock is open for one peer only, and never for a request to a broadcast address.
std::string PeerKeyOf(SvcClient& client) {
  // The key leaves out the UDP port, so a tool that opens a new socket per command keeps its
  // unlock. All clients that aren't link slots share the key "local".
  auto* slot = dynamic_cast<ccp::SlotClient*>(&client);
  return slot ? slot->PeerKey() : std::string("local");
}

// Covers both a broadcast address in the frame and a datagram sent to a network broadcast address.
// A client that isn't a link slot never counts as broadcast.
bool ViaBroadcast(SvcClient& client) {
  auto* slot = dynamic_cast<ccp::SlotClient*>(&client);
  return slot && slot->AnyBroadcast();
}

// Locks again after the idle time; true while open for this client.
bool UnlockedFor(SvcClient& client, int64_t now) {
  ccpsvc::Settings cfg = ccpsvc::GetSettings();
  // No timer closes the interlock; the idle time is tested here, when a command asks. The flag
  // goes down before the peer is cleared, and the test below then fails for this same command.
  if (ccpsvc::sSvc.bValvesUnlocked.load() && now - ccpsvc::sSvc.qwLastValveMs.load() >= cfg.dwRelockMs) {
    ccpsvc::sSvc.bValvesUnlocked.store(false);
    {
      std::lock_guard<std::mutex> g(ccpsvc::sSvc.peerLock);
      ccpsvc::sSvc.strUnlockedPeer.clear();
    }
    OpLog_Log(OPLOG_INFO, "CCP", "Valve control locked again after %u s without a valve command", cfg.dwRelockMs / 1000);
  }
  if (!ccpsvc::sSvc.bValvesUnlocked.load() || ViaBroadcast(client)) return false;
  std::lock_guard<std::mutex> g(ccpsvc::sSvc.peerLock);
  return ccpsvc::sSvc.strUnlockedPeer == PeerKeyOf(client);
}

// The word is never shown: anyone may read a reply.
const char* kLockedReply = "ZANTH Valve control locked for safety.\r\nTo unlock, enter '3,U,<unlock word>'.";

// Settings that change where the controller connects or writes: the broker of the operator
// interface (5,C) and of the real-time record (4,C), host, port, topic and the commit, and
// the dump path (7,P).
bool ChangesWhereItConnects(uint64_t service, const char* args) {
  // Only forms that change something count. "4,C,H,..." arrives as "C,H,..." and matches, while
  // "7,P" without a value is a query and passes without the interlock.
  Fields f(args);
  if (service == 4 || service == 5) {
    char sub = f.Letter(1);
    return f.Letter(0) == 'C' && (sub == 'H' || sub == 'P' || sub == 'T' || sub == 'C');
  }
  if (service == 7) {
    std::string_view first = f[0];
    // Leading blanks are skipped so that "7, P,x" is held to the same check as "7,P,x".
    size_t k = first.find_first_not_of(' ');
    return k != std::string_view::npos && std::toupper(static_cast<unsigned char>(first[k])) == 'P' && f.Count() > 1;
  }
  return false;
}

const char* Status(uint16_t code) { return HW().StatusText(code, false); }
const char* StatusLong(uint16_t code) { return HW().StatusText(code, true); }

// A value or, when it is a status code, its text.
std::string ValOr(uint32_t v, const char* suffix = "") {
  // Readings and status codes share one 16-bit range, with codes from HW_STATUS_FIRST up. Values
  // above 0xFFFF can't be codes and are printed as numbers.
  if (v >= telemetry::HW_STATUS_FIRST && v <= 0xFFFF) return Status(static_cast<uint16_t>(v));
  char b[32];
  std::snprintf(b, sizeof b, "%u%s", v, suffix);
  return b;
}

std::string DateText(uint64_t secs) {
  DAT dat{};
  char text[32] = "";
  UTIL_SecsToDAT(&dat, secs, text, sizeof text);
  return text;
}

std::string ValveLabel(uint32_t num) {
  char b[32];
  if (ccpsvc::Verbose())
    std::snprintf(b, sizeof b, "%2u(%s)", num, telemetry::ValveName(num));
  else
    std::snprintf(b, sizeof b, "%4u", num);
  return b;
}

// The number is always printed. Codes below HW_STATUS_FIRST read as "Good", so callers pass 0 for
// success.
void AppendStatus(std::string& s, uint16_t code) {
  UTIL_AppendFormat(s, ".  Status = %d(%s)", code, code >= telemetry::HW_STATUS_FIRST ? StatusLong(code) : "Good");
}

// Calls on several valves return 64 bits. When HW_SetFailed says the call failed, the status code
// is in the low 16 bits; otherwise the value is not a status and 0 is reported.
void AppendSetStatus(std::string& s, uint64_t result) {
  AppendStatus(s, telemetry::HW_SetFailed(result) ? static_cast<uint16_t>(result & 0xFFFF) : 0);
}

const char* kNotImpl = "Command Not Implemented";

// ---------------------------------------------------------------- service 2 helpers

void DumpCal(const telemetry::CalRecord& r, uint16_t capacity, std::string& text) {
  // The loop is bounded by the smaller of the stored count and the caller's capacity, so a corrupt
  // count can't run past the points. The header still prints the stored count: 5 with a capacity
  // of 2 shows pts[5] followed by two points.
  uint16_t pts = r.NumCalPoints < capacity ? r.NumCalPoints : capacity;
  UTIL_AppendFormat(text, "M/M=(%u/%u). State %u, pts[%u]: ", r.CountsMin, r.CountsMax, r.CalState, r.NumCalPoints);
  for (uint16_t i = 0; i < pts; ++i)
    UTIL_AppendFormat(text, "%d=(%u/%u/%u) ", i, r.Points[i].RawValue, r.Points[i].RawMV, r.Points[i].CalValue);
  text += "\r\n";
}

void AnalogReport(std::string& s) {
  s += "ADC vals:\r\n";
  for (uint16_t adc = 0; adc < 8; ++adc) {
    uint16_t raw = HW().TransducerRawCount(adc);
    uint16_t mv = HW().TransducerVoltage(adc);
    std::string val, rate;
    // Channel 6 is the flow channel, so its value comes from FlowRate and not from the pressure
    // conversion. It has no rate.
    if (adc == 6) {
      uint16_t st = 0;
      uint16_t flow = HW().FlowRate(&st);
      val = st >= telemetry::HW_STATUS_FIRST ? Status(st) : ValOr(flow, "cim");
    } else {
      uint16_t st = 0, rst = 0;
      uint16_t p = HW().TransducerPressure(adc, &st);
      int64_t r = HW().TransducerChangeRate(adc, &rst);
      // A failure can show up in the separate status or in the value itself, so both are tested
      // and the separate status wins. The battery voltage below is treated the same way.
      if (st >= telemetry::HW_STATUS_FIRST || p >= telemetry::HW_STATUS_FIRST) {
        val = Status(st >= telemetry::HW_STATUS_FIRST ? st : p);
      } else {
        // Pressure is in hundredths of the unit: 1234 prints as 12.34. The %02u keeps the zero in
        // 12.05.
        UTIL_AppendFormat(val, "%u.%02u%s", p / 100u, p % 100u, telemetry::pADCUnits[adc]);
        if (rst < telemetry::HW_STATUS_FIRST) {
          // Negating INT64_MIN would overflow, so 1 is added before the sign change and again
          // after it. For -250 this gives 249 + 1 = 250, printed as -2.50.
          uint64_t a = r < 0 ? static_cast<uint64_t>(-(r + 1)) + 1 : static_cast<uint64_t>(r);
          UTIL_AppendFormat(rate, "(rate %s%lu.%02lupps)", r < 0 ? "-" : "", static_cast<unsigned long>(a / 100),
                  static_cast<unsigned long>(a % 100));
        }
      }
    }
    UTIL_AppendFormat(s, "%2d (%s): Raw=%s (%s), val=%s%s\r\n", adc, telemetry::pADCNames[adc], ValOr(raw).c_str(),
            ValOr(mv, "mv").c_str(), val.c_str(), rate.c_str());
  }
  uint16_t fst = 0;
  uint16_t flow = HW().FlowRate(&fst);
  UTIL_AppendFormat(s, " FlowMtr: Raw=%s (%s), flow=%s\r\n", ValOr(HW().FlowRawCount()).c_str(),
          ValOr(HW().FlowVoltage(), "mv").c_str(),
          fst >= telemetry::HW_STATUS_FIRST ? Status(fst) : ValOr(flow, "cim").c_str());
  uint16_t bst = 0;
  uint8_t ac = 0, dc = 0;
  uint16_t bmv = HW().BatteryVoltageMV(&bst, &ac, &dc);
  std::string volts;
  if (bst >= telemetry::HW_STATUS_FIRST || bmv >= telemetry::HW_STATUS_FIRST)
    volts = Status(bst >= telemetry::HW_STATUS_FIRST ? bst : bmv);
  else
    UTIL_AppendFormat(volts, "%u.%03u", bmv / 1000u, bmv % 1000u);
  UTIL_AppendFormat(s, " Battery: Raw=%s, V=%s%s%s\r\n", ValOr(HW().BatteryRawCount()).c_str(), volts.c_str(),
          ac ? "(AC)" : "", dc ? "(DC)" : "");
}

void MiscReport(std::string& s) {
  s += "Misc data:\r\n";
  uint16_t ctrl = HW().GetMiscCtrlReg();
  if (ctrl >= telemetry::HW_STATUS_FIRST) {
    UTIL_AppendFormat(s, " -- Control Reg fail (%s)\r\n", Status(ctrl));
  } else {
    static const char* const kCtrl[8] = {" Rst", " Clp", " CTS", " Rly", " OTG", " Mux", " U1P", " U2P"};
    const char* b[8];
    // Each set bit contributes its label and a clear bit an empty string, so the format can take
    // all eight at fixed places.
    for (int i = 0; i < 8; ++i) b[i] = (ctrl >> i) & 1 ? kCtrl[i] : "";
    UTIL_AppendFormat(s, " -- Control Reg (0x%02X) -%s%s%s%s%s%s%s%s\r\n", ctrl, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
  }
  uint16_t st = HW().GetMiscStatusReg();
  if (st >= telemetry::HW_STATUS_FIRST) {
    UTIL_AppendFormat(s, " -- Status Reg fail (%s)\r\n", Status(st));
  } else {
    static const char* const kSt[8] = {" M7 ", " DC ", " AC ", " U1F", " U2F", " RTS", " LS ", " RI "};
    const char* b[8];
    for (int i = 0; i < 8; ++i) {
      bool set = (st >> i) & 1;
      // Bits 1 and 2 show their label when clear. A value of 0x04 therefore prints DC (bit 1
      // clear) but not AC (bit 2 set).
      bool show = (i == 1 || i == 2) ? !set : set;  // supply bits are active low
      b[i] = show ? kSt[i] : "";
    }
    UTIL_AppendFormat(s, " -- Status Reg (0x%02X) -%s%s%s%s%s%s%s%s\r\n", st, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
  }
  uint16_t fp = HW().GetFrontPanelSwitchState();
  if (fp >= telemetry::HW_STATUS_FIRST)
    UTIL_AppendFormat(s, " -- FPSwitch fail (%s)\r\n", Status(fp));
  else
    UTIL_AppendFormat(s, " -- FPSwitch = %d (%s)\r\n", fp, fp == 0 ? "Pressed" : "Released");
}

// ---------------------------------------------------------------- service 3 helpers

const char* kUsageOpen = "Specify valve# via 'O,<valvenum>' or valve bits via 'OB,<valvebits>'";
const char* kUsageClose = "Specify valve# via 'C,<valvenum>' or valve bits via 'CB,<valvebits>'";
const char* kUsagePulse =
    "Specify valve# and pulse time via 'P,<valvenum>, <usec>' or valve bits via 'PB,<valvebits>,<usec>'";

void ValveStates(std::string& s) {
  uint64_t bits = HW().ValveStateMulti();
  s += "ZANTH Valve States:\r\n";
  // The failure code comes back in the same 64 bits as the valve states, so it must be ruled out
  // before any bit is read as a valve.
  if (telemetry::HW_SetFailed(bits)) {
    s += "Valve state read failed";
    AppendStatus(s, static_cast<uint16_t>(bits & 0xFFFF));
    return;
  }
  for (uint32_t v = 0; v < telemetry::kValveCount; ++v) {
    UTIL_AppendFormat(s, "%s=%s.\t", ValveLabel(v).c_str(), (bits >> v) & 1 ? "Open" : "Close");
    if (v == 7 || v == 15) s += "\r\n";
  }
}

void ValveList(std::string& s) {
  s += "ZANTH Valve numbers, bits, and names:\r\n   Num    Bit Mask  Name\r\n";
  for (uint32_t v = 0; v < telemetry::kValveCount; ++v)
    UTIL_AppendFormat(s, "   %3u  0x%08lX  %s\r\n", v, 1ul << v, telemetry::ValveName(v));
}

// Runs before the hardware is called. "Accepted" in the log means that interlock and syntax
// passed, not that the valve moved.
void LogValveCommand(SvcClient& client, const char* what, std::string_view args) {
  OpLog_Log(OPLOG_INFO, "CCP", "Valve command %s '3,%.*s' accepted from %s", what, static_cast<int>(args.size()),
            args.data(), PeerOf(client).c_str());
}

// A plain cast would wrap: 65541 would become 5 and address a different valve. Clamping turns it
// into 65535 instead.
uint16_t Clamp16(uint64_t v) { return v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v); }

// ---------------------------------------------------------------- service 10 helpers

int LedModeFromLetter(char c) {
  switch (c) {
    case 'O': return 0;
    case 'F': return 1;
    case 'S': return 2;
    case 'N': return 3;
    case 'P': return 4;
    case '0': return 5;
    case '1': return 6;
    case '2': return 7;
    default: return -1;
  }
}

void LedStatus(std::string& s) {
  UTIL_AppendFormat(s, "LEDs [%s]: ", HW().LedIsInManualControlState() ? "Manual" : "Auto");
  // Hardware indexes in display order: red is 0, green 2 and blue 1, the same numbering
  // CCP_SvcCmd10 uses when it sets an LED.
  static const uint16_t kOrder[3] = {0, 2, 1};
  static const char* const kFmt[3] = {"RED=%s", ", GREEN=%s", ", BLUE=%s"};
  for (int i = 0; i < 3; ++i) {
    uint8_t mode = HW().LedCurrentMode(kOrder[i]);
    UTIL_AppendFormat(s, kFmt[i], telemetry::LedModeLong(mode));
    if (mode == 4) UTIL_AppendFormat(s, " (%lu uSec)", static_cast<unsigned long>(HW().LedCurrentPulseWidth(kOrder[i])));
  }
}

}  // namespace

// ---------------------------------------------------------------- registration and dispatch

bool CCPSVC_Register(uint16_t number, SvcFn fn) {
  if (number > 255) return false;
  ccpsvc::gTable[number].store(fn);
  return true;
}

SvcFn CCPSVC_Lookup(uint16_t number) { return number > 255 ? nullptr : ccpsvc::gTable[number].load(); }

// For "3,O,5" the number is 3 and the handler gets "O,5". Without a comma it gets an empty string,
// never null. The table lookup comes first, so an unregistered number is answered as not
// implemented even if its text looks like a guarded setting.
void ZANTHCtrl_CCPSvc_ProcCmd(SvcClient& client, const char* text) {
  if (!text) text = "";
  if (ccpsvc::sSvc.wDebugLevel.load() >= 1) std::printf("CCPSvc - Cmd '%s'.\n", text);
  const char* comma = std::strchr(text, ',');
  std::string_view num = comma ? std::string_view(text, static_cast<size_t>(comma - text)) : std::string_view(text);
  uint64_t n = 0;
  SvcFn fn = ParseNumber(num, &n) && n <= 255 ? CCPSVC_Lookup(static_cast<uint16_t>(n)) : nullptr;
  if (!fn) {
    CCP_SendReply(client, kNotImpl);
    return;
  }
  const char* args = comma ? comma + 1 : "";
  if (ChangesWhereItConnects(n, args)) {
    int64_t now = zclock::MonotonicMs();
    if (!UnlockedFor(client, now)) {
      OpLog_Log(OPLOG_WARN, "CCP", "Settings command '%.40s' from %s refused: locked", text, PeerOf(client).c_str());
      CCP_SendReply(client, kLockedReply);
      return;
    }
    // An accepted settings command restarts the idle time just as a valve command does, so a
    // series of them is not cut off halfway.
    ccpsvc::sSvc.qwLastValveMs.store(now);
    OpLog_Log(OPLOG_INFO, "CCP", "Settings command '%.40s' accepted from %s", text, PeerOf(client).c_str());
  }
  fn(client, args);
}

bool ZANTHCtrl_CCP_Init(ThreadEntry* view) {
  if (!view) return false;
  ccpsvc::SetDebugLevel(view->wDebugLevel);
  ccpsvc::ResetState();
  if (view->pSysIdent) ccpsvc::SetIdentity(view->pSysIdent);
  // Waits for the thread state to leave THREAD_NOT_STARTED, in up to 50 sleeps of at least 1 ms.
  // If it doesn't, the function returns false with nothing registered, though the state has
  // already been reset.
  for (int i = 0; i < 50 && view->wState.load() == THREAD_NOT_STARTED; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (view->wState.load() == THREAD_NOT_STARTED) return false;
  if (view->wDebugLevel >= 1) std::printf("CCPSvc - registering Command Handler.\n");
  CCPSVC_Register(0, CCP_SvcCmd0);
  CCPSVC_Register(1, CCP_SvcCmd1);
  CCPSVC_Register(2, CCP_SvcCmd2);
  CCPSVC_Register(3, CCP_SvcCmd3);
  CCPSVC_Register(4, MQTTRT_SvcCmd);
  CCPSVC_Register(10, CCP_SvcCmd10);
  CCPSVC_Register(13, RESULTS_SvcCmd);
  // Comes last so that the first command the link passes on finds the services above in the table.
  CCP_RegisterCCPCommandHandler(ZANTHCtrl_CCPSvc_ProcCmd);
  return true;
}

// ---------------------------------------------------------------- services

void CCP_SvcCmd0(SvcClient& client, const char* args) {
  Fields f(args);
  const SysIdent& id = ccpsvc::Ident();
  char hw[15], sw[15];
  UTIL_CopyText(hw, sizeof hw, id.szHWPartNum);
  UTIL_CopyText(sw, sizeof sw, id.szSWPartNum);
  std::string s;
  switch (f.Letter(0)) {
    case '\0':
      UTIL_AppendFormat(s, "%s:%s", hw, sw);
      break;
    case 'A': {
      const ccp::Address& a = CCP_Link().Add();
      char sn[sizeof id.szSerialNum + 1];
      UTIL_CopyText(sn, sizeof sn, id.szSerialNum);
      UTIL_AppendFormat(s, "%s:%s, SN %s, Add:%u,%u,%u,%u,%u,%u", hw, sw, sn, a[0], a[1], a[2], a[3], a[4], a[5]);
      // Discovery: answered even when it came to the broadcast address.
      if (auto* slot = dynamic_cast<ccp::SlotClient*>(&client)) {
        slot->ReplyEvenIfBroadcast(s);
        return;
      }
      break;
    }
    case 'S': {
      char sn[sizeof id.szSerialNum + 1];
      UTIL_CopyText(sn, sizeof sn, id.szSerialNum);
      s = sn;
      break;
    }
    case 'R': {
      OpLog_Log(OPLOG_BASIC, "CCP", "Board reset requested by %s", PeerOf(client).c_str());
      s = "Resetting...";
      // The reply is sent before the reset is arranged, because it leaves only when the link works
      // through its transmit slots. Resetting here would lose it, so a link client's reset is
      // deferred until that pass is done, and the 50 ms sleep gives the datagram time to go out. A
      // client without a slot has no such pass and is reset directly.
      Send(client, s);
      auto reboot = [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ccpsvc::SystemControl* sys = ccpsvc::gSys.load();
        (sys ? *sys : static_cast<ccpsvc::SystemControl&>(ccpsvc::gRealSys)).Reboot();
      };
      if (auto* slot = dynamic_cast<ccp::SlotClient*>(&client))
        slot->link().DeferAfterSend(reboot);
      else
        reboot();
      return;
    }
    default:
      s = kNotImpl;
      break;
  }
  Send(client, s);
}

void CCP_SvcCmd1(SvcClient& client, const char* args) {
  Fields f(args);
  const SysIdent& id = ccpsvc::Ident();
  std::string s;
  switch (f.Letter(0)) {
    case '\0': {
      uint16_t ms = 0;
      int64_t utc = UTIL_GetUTC(&ms);
      UTIL_AppendFormat(s, "UTC %08lX, Time %s.%03d", static_cast<unsigned long>(utc), DateText(static_cast<uint64_t>(utc)).c_str(), ms);
      break;
    }
    case 'P':
      if (f.Letter(1) == 'D') {
        uint64_t level = 0;
        // A missing, malformed or too large level becomes 0: "1,P,D,9" sets level 0 rather than
        // being refused.
        if (!ParseNumber(f[2], &level) || level > 4) level = 0;
        uint16_t st = HW().SetPLDDRVDebugLevel(static_cast<uint16_t>(level));
        UTIL_AppendFormat(s, "PLD Info 0x%08lX.  Driver Debug Level set %u, status %u",
                static_cast<unsigned long>(HW().GetPLDInfo()), static_cast<unsigned>(level), st);
      } else {
        UTIL_AppendFormat(s, "PLD Info 0x%08lX", static_cast<unsigned long>(HW().GetPLDInfo()));
      }
      break;
    case 'S': {
      // bStatusFlags: 1 configuration, 2 cellular, 3 GPS, 4 WiFi.
      bool cfg = id.bStatusFlags[1], cell = id.bStatusFlags[2], gps = id.bStatusFlags[3], wifi = id.bStatusFlags[4];
      if (cfg && cell && gps && wifi) {
        s = "ZANTH Status OK.";
      } else {
        s = "ZANTH Status FAULT:";
        if (!cell) s += " CELL";
        if (!wifi) s += " WiFi";
        if (!gps) s += " GPS";
        if (!cfg) s += " CFG";
      }
      break;
    }
    case 'O': {
      char which = f.Letter(1);
      char boot[sizeof id.szBootloaderInfo + 1], kern[sizeof id.szKernelInfo + 1];
      UTIL_CopyText(boot, sizeof boot, id.szBootloaderInfo);
      UTIL_CopyText(kern, sizeof kern, id.szKernelInfo);
      // 'K' leaves out the bootloader and 'B' the kernel; any other letter, or none, shows both. A
      // text of 10 characters or fewer is reported as not available.
      if (which != 'K') {
        if (std::strlen(boot) > 10)
          UTIL_AppendFormat(s, "Bootloader: '%s'\r\n", boot);
        else
          s += "Bootloader: information not available.\r\n";
      }
      if (which != 'B') {
        if (std::strlen(kern) > 10)
          UTIL_AppendFormat(s, "Kernel: '%s'\r\n", kern);
        else
          s += "Kernel: information not available.\r\n";
      }
      break;
    }
    default:
      s = "Invalid Command";
      break;
  }
  Send(client, s);
}

// Appends the valves whose bits are set, lowest first: mask 0x05 lists 0 and 2. Bits from
// kValveCount up are not listed.
void CCP_ListValves(std::string& text, uint64_t mask, bool verbose) {
  for (uint32_t v = 0; v < telemetry::kValveCount; ++v) {
    if (!((mask >> v) & 1)) continue;
    char b[32];
    if (verbose)
      std::snprintf(b, sizeof b, "%2u(%s)", v, telemetry::ValveName(v));
    else
      std::snprintf(b, sizeof b, "%4u", v);
    text += b;
    text += ". ";
  }
}

void CCP_DumpTransducerCalVals(uint16_t adc, std::string& text) {
  // A channel above 7 adds nothing at all, not even a line end.
  if (adc > 7) return;
  telemetry::CalRecord r;
  if (!HW().TransducerGetCfg(adc, &r)) {
    text += "not available\r\n";
    return;
  }
  DumpCal(r, 2, text);
}

void CCP_DumpFlowMeterCalVals(std::string& text) {
  telemetry::CalRecord r;
  if (!HW().FlowGetCfg(&r)) {
    text += "not available\r\n";
    return;
  }
  DumpCal(r, 12, text);
}

void CCP_DumpBatteryCalVals(std::string& text) {
  telemetry::CalRecord r;
  if (!HW().BatteryGetCfg(&r)) {
    text += "not available\r\n";
    return;
  }
  DumpCal(r, 2, text);
}

void CCP_SvcCmd2(SvcClient& client, const char* args) {
  Fields f(args);
  std::string s;
  switch (f.Letter(0)) {
    case 'C':
      if (f.Count() > 1) {
        s = "Calibration operation - TBD";
        break;
      }
      s = "Calibration parameters:\r\n";
      for (uint16_t adc = 0; adc < 8; ++adc) {
        UTIL_AppendFormat(s, "XDC%d: ", adc);
        CCP_DumpTransducerCalVals(adc, s);
      }
      s += "FlowMeter: ";
      CCP_DumpFlowMeterCalVals(s);
      s += "Battery: ";
      CCP_DumpBatteryCalVals(s);
      UTIL_AppendFormat(s, "Cal Dates: BC = %s, Flow = %s (oldest %s)\r\n", DateText(HW().GetTransducerCalUTC(0)).c_str(),
              DateText(HW().GetFlowMeterCalUTC()).c_str(), DateText(HW().GetOldestCalUTC()).c_str());
      UTIL_AppendFormat(s, "Cal Date reported = %s\r\n", DateText(HW().GetCalibrationUTC()).c_str());
      break;
    case 'F': {
      ccpsvc::Settings cfg = ccpsvc::GetSettings();
      // Needs exactly three fields and a case-sensitive match, "2,F,D,<word>". Anything else
      // leaves the calibration alone and answers with the form to enter.
      if (f.Count() == 3 && f[1] == "D" && f[2] == cfg.strFlowResetWord) {
        OpLog_Log(OPLOG_WARN, "CCP", "Flow-meter calibration reset to defaults, requested by %s", PeerOf(client).c_str());
        uint16_t st = HW().FlowResetCalToDefault();
        if (st == 0) {
          s = "FLOWMETER Reset to default calibration complete.";
        } else {
          UTIL_AppendFormat(s, "FLOWMETER Reset to default calibration failed");
          AppendStatus(s, st);
        }
      } else {
        s = "FLOWMETER Reset to default calibration - not performed (enter '2,F,D," + cfg.strFlowResetWord +
            "', case-sensitive)";
      }
      break;
    }
    case 'M':
      MiscReport(s);
      break;
    case 'S': {
      // Clearing comes before reading, so the reply to "2,S,C" already shows the restarted
      // counters.
      if (f.Letter(1) == 'C') HW().ClearStats();
      telemetry::LibStats st;
      HW().GetStats(&st);
      UTIL_AppendFormat(s,
              "Lib stats: Loop Rate %lu usec, %lu loops, %lu Reads, %lu ReadErrs\r\n   %lu IoctlReads, %lu "
              "IoctlWrites\r\n   %lu FlowRcvBytes, %lu FowRcvVals.",
              static_cast<unsigned long>(HW().ThreadLoopRateUSec()), static_cast<unsigned long>(st.qwPasses),
              static_cast<unsigned long>(st.qwGoodReads), static_cast<unsigned long>(st.qwBadReads),
              static_cast<unsigned long>(st.qwIoctlReads), static_cast<unsigned long>(st.qwIoctlWrites),
              static_cast<unsigned long>(st.qwFlowRcvBytes), static_cast<unsigned long>(st.qwFlowRcvVals));
      break;
    }
    default:
      AnalogReport(s);
      break;
  }
  Send(client, s);
}

void CCP_SvcCmd3(SvcClient& client, const char* args) {
  Fields f(args);
  std::string_view allArgs = args ? std::string_view(args) : std::string_view();
  ccpsvc::Settings cfg = ccpsvc::GetSettings();
  int64_t now = zclock::MonotonicMs();
  // Evaluated for each service 3 command, queries included, so even a status request closes an
  // interlock whose idle time has run out.
  const bool unlocked = UnlockedFor(client, now);
  char op = f.Letter(0);
  // A second letter B in the first field means that the number is a bit mask: "O,5" opens valve 5,
  // while "OB,5" opens valves 0 and 2.
  bool mask = f[0].size() > 1 && std::toupper(static_cast<unsigned char>(f[0][1])) == 'B';
  std::string s;
  std::string lockedReply = kLockedReply;

  if (op == 'O' || op == 'C' || op == 'P') {
    if (!unlocked) {
      Send(client, lockedReply);
      return;
    }
    uint64_t target = 0, usec = 0;
    bool haveTarget = ParseNumber(f[1], &target);
    if (op == 'P') {
      bool haveUsec = ParseNumber(f[2], &usec);
      // A pulse needs both numbers, a width above 0 and, in mask form, at least one bit. Extra
      // fields are refused too, so a mistyped command gets the usage text instead of moving a
      // valve.
      if (!haveTarget || !haveUsec || usec == 0 || (mask && target == 0) || f.Count() > 3) {
        s = kUsagePulse;
        Send(client, s);
        return;
      }
    } else if (!haveTarget || f.Count() > 2) {
      s = op == 'O' ? kUsageOpen : kUsageClose;
      Send(client, s);
      return;
    }
    // Placed after the syntax checks, so a malformed command doesn't extend the time the interlock
    // stays open.
    ccpsvc::sSvc.qwLastValveMs.store(now);
    LogValveCommand(client, mask ? "(set)" : "(single)", allArgs);
    if (op == 'O' && !mask) {
      s = "ZANTH Opening valve: " + ValveLabel(static_cast<uint32_t>(std::min<uint64_t>(target, 0xFFFF)));
      AppendStatus(s, HW().ValveOpen(Clamp16(target)));
    } else if (op == 'O') {
      s = "ZANTH Opening valves: ";
      CCP_ListValves(s, target, ccpsvc::Verbose());
      AppendSetStatus(s, HW().ValveOpenMulti(target));
    } else if (op == 'C' && !mask) {
      s = "ZANTH Closing valve: " + ValveLabel(static_cast<uint32_t>(std::min<uint64_t>(target, 0xFFFF)));
      AppendStatus(s, HW().ValveClose(Clamp16(target)));
    } else if (op == 'C') {
      s = "ZANTH Closing valves: ";
      CCP_ListValves(s, target, ccpsvc::Verbose());
      AppendSetStatus(s, HW().ValveCloseMulti(target));
    } else if (!mask) {
      UTIL_AppendFormat(s, "ZANTH Pulsing valve for %luusec: ", static_cast<unsigned long>(usec));
      s += ValveLabel(static_cast<uint32_t>(std::min<uint64_t>(target, 0xFFFF)));
      uint16_t st = HW().ValveSetPulseWidth(Clamp16(target), usec);
      // A refused width stops the command: no pulse with a stale width.
      AppendStatus(s, st != 0 ? st : HW().ValvePulse(Clamp16(target)));
    } else {
      UTIL_AppendFormat(s, "ZANTH Pulsing valves for %luusec: ", static_cast<unsigned long>(usec));
      CCP_ListValves(s, target, ccpsvc::Verbose());
      uint16_t st = 0;
      // Widths for all chosen valves are set before any is pulsed, and the first failure ends the
      // loop. No valve is then pulsed, but those already handled keep their new width.
      for (uint16_t v = 0; v < telemetry::kValveCount && st == 0; ++v)
        if ((target >> v) & 1) st = HW().ValveSetPulseWidth(v, usec);
      if (st != 0)
        AppendStatus(s, st);
      else
        AppendSetStatus(s, HW().ValvePulseMulti(target));
    }
    Send(client, s);
    return;
  }

  switch (op) {
    case 'L':
      ValveList(s);
      break;
    case 'U': {
      std::string_view word = f[1];
      // An empty configured word never matches, which leaves the interlock impossible to open.
      // Equal lengths are required first, so the loop below can index both strings; the comparison
      // ignores case.
      bool match = word.size() == cfg.strUnlockWord.size() && !cfg.strUnlockWord.empty();
      for (size_t i = 0; match && i < word.size(); ++i)
        match = std::tolower(static_cast<unsigned char>(word[i])) ==
                std::tolower(static_cast<unsigned char>(cfg.strUnlockWord[i]));
      // A client that already holds the interlock keeps it after a wrong word and gets the caution
      // text again; a wrong word doesn't lock.
      bool open = unlocked;
      if (match && ViaBroadcast(client)) {
        OpLog_Log(OPLOG_WARN, "CCP", "Valve unlock from %s through a broadcast address refused", PeerOf(client).c_str());
      } else if (match) {
        // The interlock opens for this peer; one that another peer opened moves to it.
        ccpsvc::sSvc.qwLastValveMs.store(now);
        {
          std::lock_guard<std::mutex> g(ccpsvc::sSvc.peerLock);
          ccpsvc::sSvc.strUnlockedPeer = PeerKeyOf(client);
        }
        if (!unlocked) OpLog_Log(OPLOG_WARN, "CCP", "Valve control unlocked by %s", PeerOf(client).c_str());
        // When the interlock was closed, time and peer are already stored by now, so code that
        // sees the flag up finds both valid.
        ccpsvc::sSvc.bValvesUnlocked.store(true);
        open = true;
      }
      if (open)
        s = "********** C A U T I O N  *************\r\nZANTH Valves unlocked for QMBCOM control.\r\n"
            "Air pressures within the system will be impacted by valve control operations.\r\n"
            "Ensure any connected brake equipment is secured to prevent damage and/or injury.";
      else
        s = lockedReply;
      break;
    }
    case 'V':
      // Y or 1 turns names on and any other value turns them off; "3,V" alone just reports. The
      // setting is shared by all clients.
      if (f.Count() > 1) {
        char c = f.Letter(1);
        ccpsvc::sSvc.bVerbose.store(c == 'Y' || c == '1');
      }
      s = ccpsvc::Verbose() ? "Verbose valve info enabled (valve numbers and names)"
                            : "Verbose valve info disabled (valve numbers only)";
      break;
    default:
      ValveStates(s);
      break;
  }
  Send(client, s);
}

void CCP_SvcCmd10(SvcClient& client, const char* args) {
  Fields f(args);
  std::string s;
  char op = f.Letter(0);
  // Hardware indexes, not the order of the letters: blue is 1 and green is 2.
  int led = op == 'R' ? 0 : op == 'B' ? 1 : op == 'G' ? 2 : -1;
  if (op == 'A' || op == 'M') {
    HW().LedSetManualControlState(op == 'M');
  } else if (led >= 0) {
    int mode = LedModeFromLetter(f.Letter(1));
    // Stands for "no width given". A typed width may be at most 0xFFFFFF, so it can't collide with
    // this value. "10,R,P,5000" gives LED 0, mode 4 and 5000 usec; without the last field the
    // reply shows the width read back from the hardware.
    uint64_t usec = 0xFFFFFFFFu;
    bool ok = mode >= 0 && f.Count() <= 3 && (f.Count() < 3 || (ParseNumber(f[2], &usec) && usec <= 0xFFFFFF));
    if (ok) {
      auto l = static_cast<uint16_t>(led);
      uint16_t st = HW().LedSet(l, static_cast<uint16_t>(mode), static_cast<uint32_t>(usec));
      UTIL_AppendFormat(s, "Setting LED %s=%s", telemetry::pPLDLEDNames[led], telemetry::LedModeLong(static_cast<uint32_t>(mode)));
      if (mode == 4)
        UTIL_AppendFormat(s, " (%lu uSec)",
                static_cast<unsigned long>(usec == 0xFFFFFFFFu ? HW().LedCurrentPulseWidth(l) : usec));
      if (st != 0) AppendStatus(s, st);
      Send(client, s);
      return;
    }
  }
  // Reached after A or M, for an unknown letter and for a refused LED setting alike. A mistyped
  // command thus changes nothing and shows the current state instead of an error.
  LedStatus(s);
  Send(client, s);
}

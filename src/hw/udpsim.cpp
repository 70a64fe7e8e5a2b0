/*
 * Links the hardware library to an external simulator over UDP. UDPSIM_Pass steps a state machine
 * from a thread loop: it binds a socket once simulation is enabled, listens, and turns active on
 * the first valid datagram. Raw analog counts from a valid datagram are copied into a runtime
 * record for the library, and the library's current command data goes back as the answer. Silence,
 * a read error or a failed send closes the socket and invalidates the library's data, and a new
 * bind follows after a delay. The buffers and the peer address share bufMu.
 */
#include "hw/udpsim.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/timers.h"
#include "common/udp.h"
#include "common/util.h"
#include "hw/zanthlib.h"
#include "oplog/oplog.h"

const char* const strUDPSimStates[6] = {"Inactive", "Init", "Listening", "Active", "Error", "<invalid>"};

namespace {

constexpr char kStatId[] = "UDPSimStat";
constexpr char kCmdId[] = "UDPSimCmd";
constexpr uint32_t kByteOrderMark = 0x01020304;

// State, counters and the socket are atomics because the status getters and the service command
// read them while the pass runs; the plain times are touched only by the pass and UDPSIM_Reset.
struct UdpSim {
  std::mutex settingsMu;
  UDPSIM_Settings settings;

  uint16_t wDebugLevel = 0;
  std::atomic<uint16_t> wState{UDPSIM_INACTIVE};
  std::atomic<uint64_t> dwLibCallCount{0};
  std::atomic<int> iRcvProcStat{0};
  std::atomic<int> iSendProcStat{0};
  std::atomic<int> iSocket{-1};
  std::atomic<uint16_t> wBoundPort{0};
  std::atomic<uint64_t> dwForeignDrops{0};
  std::atomic<uint64_t> dwInvalid{0};
  bool bFirstReported = false;
  int64_t lastValidMs = 0;
  int64_t errorSinceMs = 0;

  // Buffers and the peer are read by the service command from the CCP thread.
  std::mutex bufMu;
  bool bHavePeer = false;
  sockaddr_in peer{};
  uint8_t record[PLD_RUNTIME_SIZE]{};
  uint16_t wFlowRaw = 0;
  uint8_t rx[UDPSIM_RX_SIZE]{};
  size_t rxLen = 0;
  uint8_t tx[UDPSIM_CMD_SIZE]{};
  size_t txLen = 0;
};

UdpSim& U() {
  static UdpSim u;
  return u;
}

// Address and port must both match, so a simulator that comes back on another port counts as a
// different one.
bool SameAddr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

std::string DottedAddr(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

void CloseSocket() {
  int sock = U().iSocket.exchange(-1);
  if (sock >= 0) UDP_CloseSocket(sock);
}

void DropLibData() {
  // The counter doubles as a flag that the library holds data from this link; zeroing it here
  // makes repeated calls, such as one per inactive pass, invalidate just once.
  if (U().dwLibCallCount.exchange(0) != 0) ZANTHLIB_InvalidateSimData();
}

void ErrorHandling() {
  UdpSim& u = U();
  CloseSocket();
  DropLibData();
  {
    std::lock_guard lock(u.bufMu);
    u.bHavePeer = false;  // the link dropped; the next simulator may take it
  }
  u.wState.store(UDPSIM_ERROR);
  u.errorSinceMs = zclock::MonotonicMs();
}

// Takes a received datagram; true when it was valid and came from the link's peer.
bool ProcessDatagram(const uint8_t* data, size_t len, const sockaddr_in& from) {
  UdpSim& u = U();
  {
    std::lock_guard lock(u.bufMu);
    if (u.bHavePeer && !SameAddr(from, u.peer)) {
      // A live link keeps its simulator; anyone else is dropped.
      if (u.wState.load() == UDPSIM_ACTIVE) {
        u.dwForeignDrops.fetch_add(1);
        return false;
      }
    }
    // While the link is not active, a new sender takes the place of the earlier peer.
    if (!u.bHavePeer || !SameAddr(from, u.peer)) {
      u.peer = from;
      u.bHavePeer = true;
      if (u.wDebugLevel) std::printf("UDPSIM: Receiving UDP data from %s.\n", DottedAddr(from).c_str());
    }
    // len must fit UDPSIM_RX_SIZE: the socket read is given a buffer of that size, and
    // UDPSIM_TakeDatagram tests it.
    std::memcpy(u.rx, data, len);
    u.rxLen = len;
  }
  // Called with bufMu released, since it takes that non-recursive mutex itself.
  int st = UDPSIM_ProcRcvData();
  u.iRcvProcStat.store(st);
  if (st != 0) {
    u.dwInvalid.fetch_add(1);
    return false;
  }
  u.dwLibCallCount.fetch_add(1);
  uint8_t rec[PLD_RUNTIME_SIZE];
  uint16_t flow;
  {
    std::lock_guard lock(u.bufMu);
    std::memcpy(rec, u.record, sizeof rec);
    flow = u.wFlowRaw;
  }
  ZANTHLIB_UpdateSimData(rec, flow);
  return true;
}

void Answer(int sock) {
  UdpSim& u = U();
  u.iSendProcStat.store(UDPSIM_ProcSendData());
  uint8_t tx[UDPSIM_CMD_SIZE];
  sockaddr_in to{};
  {
    std::lock_guard lock(u.bufMu);
    std::memcpy(tx, u.tx, sizeof tx);
    to = u.peer;
  }
  if (UDP_SendData(sock, tx, sizeof tx, &to, sizeof to) != 0) ErrorHandling();
}

void ReadAndProcess(int readTimeoutMs) {
  UdpSim& u = U();
  const int sock = u.iSocket.load();
  uint8_t buf[UDPSIM_RX_SIZE];
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  // The read time-out paces the silence check, so it shrinks with the time scale.
  const auto real = zclock::ToReal(std::chrono::milliseconds(readTimeoutMs));
  timespec wait{};
  wait.tv_sec = static_cast<time_t>(real.count() / 1000000000);
  wait.tv_nsec = static_cast<long>(real.count() % 1000000000);
  // A scaled wait could shrink to almost nothing and make the loop spin, so it is raised to 1 ms:
  // 100 ms scaled down to 0.2 ms waits 1 ms. A requested wait of zero stays zero.
  if (readTimeoutMs > 0 && wait.tv_sec == 0 && wait.tv_nsec < 1000000) wait.tv_nsec = 1000000;
  int n = UDP_ReadData(sock, buf, sizeof buf, &wait, &from, &fromLen);
  if (n == UDP_READ_TIMEOUT) return;
  if (n < 0) {
    ErrorHandling();
    return;
  }
  if (ProcessDatagram(buf, static_cast<size_t>(n), from)) {
    u.lastValidMs = zclock::MonotonicMs();
    // Set before answering: a failed send puts the state to ERROR, which must not be overwritten
    // with ACTIVE.
    u.wState.store(UDPSIM_ACTIVE);
    Answer(sock);
  }
}

}  // namespace

void UDPSIM_Configure(const UDPSIM_Settings& settings) {
  std::lock_guard lock(U().settingsMu);
  // Takes effect at the next INIT pass; a socket already open keeps its binding. UDPSIM_Reset
  // leaves these settings alone, so they can be given before the thread starts.
  U().settings = settings;
}

void UDPSIM_Reset(uint16_t debugLevel) {
  UdpSim& u = U();
  CloseSocket();
  u.wDebugLevel = debugLevel;
  u.wState.store(UDPSIM_INACTIVE);
  u.dwLibCallCount.store(0);
  u.iRcvProcStat.store(0);
  u.iSendProcStat.store(0);
  u.wBoundPort.store(0);
  u.dwForeignDrops.store(0);
  u.dwInvalid.store(0);
  u.bFirstReported = false;
  u.lastValidMs = 0;
  u.errorSinceMs = 0;
  std::lock_guard lock(u.bufMu);
  u.bHavePeer = false;
  u.peer = {};
  std::memset(u.record, 0, sizeof u.record);
  u.wFlowRaw = 0;
  std::memset(u.rx, 0, sizeof u.rx);
  u.rxLen = 0;
  std::memset(u.tx, 0, sizeof u.tx);
  u.txLen = 0;
}

// Does one step of the state machine and returns how many milliseconds the caller should sleep.
// Listening and active return 0 because the socket read already does the waiting.
int UDPSIM_Pass(int readTimeoutMs) {
  UdpSim& u = U();
  switch (u.wState.load()) {
    case UDPSIM_INACTIVE:
      CloseSocket();
      DropLibData();
      if (ZANTHLIB_SimEnabled()) u.wState.store(UDPSIM_INIT);
      return 250;
    case UDPSIM_INIT: {
      UDPSIM_Settings cfg;
      {
        std::lock_guard lock(u.settingsMu);
        cfg = u.settings;
      }
      timespec t{1, 0};
      uint16_t bound = 0;
      int sock = UDP_StartListen(cfg.dwBindAddr, cfg.wPort, &t, &bound);
      if (sock < 0) {
        ErrorHandling();
        return 0;
      }
      u.iSocket.store(sock);
      u.wBoundPort.store(bound);
      u.wState.store(UDPSIM_LISTENING);
      return 0;
    }
    case UDPSIM_LISTENING:
      ReadAndProcess(readTimeoutMs);
      return 0;
    case UDPSIM_ACTIVE:
      ReadAndProcess(readTimeoutMs);
      // Silence counts from the last valid datagram, so junk traffic keeps nothing alive.
      if (u.wState.load() == UDPSIM_ACTIVE && zclock::MonotonicMs() - u.lastValidMs >= UDPSIM_SILENCE_MS)
        ErrorHandling();
      return 0;
    case UDPSIM_ERROR:
      // The delay keeps a bind that fails at once from being retried in a tight loop.
      if (zclock::MonotonicMs() - u.errorSinceMs >= UDPSIM_RETRY_MS) {
        u.wState.store(UDPSIM_INIT);
        return 0;
      }
      return 100;
    default:
      u.wState.store(UDPSIM_INACTIVE);
      return 0;
  }
}

uint16_t UDPSIM_State() { return U().wState.load(); }
uint16_t UDPSIM_BoundPort() { return U().wBoundPort.load(); }
int UDPSIM_RcvProcStat() { return U().iRcvProcStat.load(); }
uint64_t UDPSIM_LibCallCount() { return U().dwLibCallCount.load(); }
uint64_t UDPSIM_ForeignDrops() { return U().dwForeignDrops.load(); }
uint64_t UDPSIM_InvalidCount() { return U().dwInvalid.load(); }

// Runs a datagram through the same checks and hand-over without a socket. It neither turns the
// link active nor sends an answer, as ReadAndProcess does those steps.
bool UDPSIM_TakeDatagram(const uint8_t* data, size_t len, const sockaddr_in& from) {
  if (!data || len > UDPSIM_RX_SIZE) return false;
  return ProcessDatagram(data, len, from);
}

int UDPSIM_ProcRcvData() {
  UdpSim& u = U();
  std::lock_guard lock(u.bufMu);
  const uint8_t* rx = u.rx;
  // Printed for the first datagram after a reset, before the length check, so a rejected one shows
  // too. Fields past the end of a short one read as zero because UDPSIM_Reset cleared the buffer.
  if (!u.bFirstReported) {
    u.bFirstReported = true;
    char id[13] = {};
    std::memcpy(id, rx, 12);
    UTIL_ScrubControl(id);
    std::printf("UDPSIM_ProcRcvData.  Rcvd %d, expected %d,\n", static_cast<int>(u.rxLen),
                static_cast<int>(UDPSIM_STAT_SIZE));
    std::printf("  MsgId '%.12s', endian flag 0x%08lX, CRC 0x%08lX\n", id,
                static_cast<unsigned long>(UTIL_ExtractDWord(rx + 12)),
                static_cast<unsigned long>(UTIL_ExtractDWord(rx + 76)));
    std::printf("  Analog 1: %u/%u/%u, Analog 2: %u/%u/%u, etc.\n", UTIL_ExtractWord(rx + 16),
                UTIL_ExtractWord(rx + 18), UTIL_ExtractWord(rx + 20), UTIL_ExtractWord(rx + 22),
                UTIL_ExtractWord(rx + 24), UTIL_ExtractWord(rx + 26));
  }
  // Longer datagrams are accepted. All three tests come before the record is cleared, so a
  // rejected datagram leaves the last good values in place.
  if (u.rxLen < UDPSIM_STAT_SIZE) return -80;
  if (std::memcmp(rx, kStatId, 10) != 0) return -2;
  if (UTIL_ExtractDWord(rx + 12) != kByteOrderMark) return -3;
  std::memset(u.record, 0, sizeof u.record);
  // Groups of three words start at offset 16, and the third word of each is the raw count. Channel
  // 8 is read from 16 + 48 + 4 = 68 and stored at 4 + 16 = 20.
  for (int i = 0; i <= 8; ++i)
    bytes::PutLE16(u.record + RT_OFF_RAW + 2 * i, UTIL_ExtractWord(rx + 16 + 6 * i + 4));
  // The tenth group, read at 16 + 54 + 4 = 74, is the flow count and travels beside the record,
  // not in it.
  u.wFlowRaw = UTIL_ExtractWord(rx + 16 + 6 * 9 + 4);
  return 0;
}

int UDPSIM_ProcSendData() {
  uint8_t sim[ZANTHLIB_SIMCMD_SIZE];
  ZANTHLIB_GetSimCmdData(sim);
  UdpSim& u = U();
  std::lock_guard lock(u.bufMu);
  std::memset(u.tx, 0, sizeof u.tx);
  std::memcpy(u.tx, kCmdId, sizeof kCmdId);  // with its NUL
  bytes::PutLE64(u.tx + 16, kByteOrderMark);
  bytes::PutLE64(u.tx + 24, bytes::GetLE64(sim));
  u.txLen = UDPSIM_CMD_SIZE;
  return 0;
}

void UDPSIM_HandlerThread(ThreadEntry* view) {
  THREAD_Enter(view);
  UDPSIM_Reset(view->wDebugLevel);
  OpLog_LogEx(OPLOG_INFO, view->wThreadIdx, view->pszThreadName, "Subsystem thread created, TID=%d",
              view->iTID.load());
  std::printf(" UDPSim HandlerThread starting, TID=%d.\n", view->iTID.load());
  THREAD_Alive(view);
  while (!THREAD_StopRequested(view)) {
    THREAD_Alive(view);
    int sleepMs = UDPSIM_Pass(100);
    // Sleep in short steps so a stop request is seen promptly.
    while (sleepMs > 0 && !THREAD_StopRequested(view)) {
      // A 250 ms pause becomes five 50 ms steps, with the stop request tested before each.
      int step = sleepMs > 50 ? 50 : sleepMs;
      zclock::SleepFor(std::chrono::milliseconds(step));
      sleepMs -= step;
    }
  }
  std::printf("UDPSIM: Thread shut down.\n");
  CloseSocket();
  THREAD_Exit(view);
}

bool UDPSIM_SendFinal() {
  UdpSim& u = U();
  sockaddr_in to{};
  {
    std::lock_guard lock(u.bufMu);
    // ErrorHandling forgets the peer, so nothing is sent after a dropped link; a normal thread
    // stop closes the socket but keeps peer and port, which allows the bind below.
    if (!u.bHavePeer) return false;
    to = u.peer;
  }
  const uint16_t port = u.wBoundPort.load();
  int sock = u.iSocket.load();
  bool own = false;
  if (sock < 0) {
    if (port == 0) return false;
    UDPSIM_Settings cfg;
    {
      std::lock_guard lock(u.settingsMu);
      cfg = u.settings;
    }
    // The simulator takes commands only from the port it talks to.
    timespec t{1, 0};
    sock = UDP_StartListen(cfg.dwBindAddr, port, &t, nullptr);
    if (sock < 0) return false;
    own = true;
  }
  UDPSIM_ProcSendData();
  uint8_t tx[UDPSIM_CMD_SIZE];
  {
    std::lock_guard lock(u.bufMu);
    std::memcpy(tx, u.tx, sizeof tx);
  }
  const bool sent = UDP_SendData(sock, tx, sizeof tx, &to, sizeof to) == 0;
  if (own) UDP_CloseSocket(sock);
  return sent;
}

// Appends to dst. 40 bytes give rows of 32 and 8, and 300 bytes give eight full rows after a note
// of the cut; null data leaves just the heading.
void UDPSIM_DoByteDump(std::string& dst, const char* label, unsigned len, const uint8_t* data) {
  char line[96];
  std::snprintf(line, sizeof line, "UDPSIM: %s (%u bytes", label ? label : "", len);
  dst += line;
  unsigned shown = len;
  if (len > 256) {
    dst += ", truncated to 256)\r\n";
    shown = 256;
  } else {
    dst += ")\r\n";
  }
  if (!data) shown = 0;
  for (unsigned i = 0; i < shown; ++i) {
    std::snprintf(line, sizeof line, " %02X", data[i]);
    dst += line;
    if ((i + 1) % 32 == 0 || i + 1 == shown) dst += "\r\n";
  }
}

void UDPSIM_SvcCmd(SvcClient& client, const char* args) {
  UdpSim& u = U();
  char first = 0;
  if (args) {
    const char* p = args;
    while (*p == ' ' || *p == '\t') ++p;
    // A leading comma means an empty first argument, which gets the status report like any letter
    // other than D or S.
    if (*p != ',') first = *p;
  }
  std::string out;
  if (first == 'D' || first == 'd' || first == 'S' || first == 's') {
    const bool rx = first == 'D' || first == 'd';
    std::lock_guard lock(u.bufMu);
    if (rx)
      UDPSIM_DoByteDump(out, "Rx", static_cast<unsigned>(u.rxLen), u.rx);
    else
      UDPSIM_DoByteDump(out, "Tx", static_cast<unsigned>(u.txLen), u.tx);
  } else {
    const uint16_t st = u.wState.load();
    char line[200];
    std::snprintf(line, sizeof line,
                  "UDPSIM: State %u(%s), LibCallCount %lu, RcvProcStat %d, SendProcStat %d, Socket %d\r\n", st,
                  strUDPSimStates[st < 5 ? st : 5], u.dwLibCallCount.load(), u.iRcvProcStat.load(),
                  u.iSendProcStat.load(), u.iSocket.load());
    out += line;
    if (st == UDPSIM_ACTIVE) {
      std::lock_guard lock(u.bufMu);
      out += " -- Remote active (addr " + DottedAddr(u.peer) + ")\r\n";
    } else {
      out += " -- No active UDP connection.\r\n";
    }
  }
  // The reply goes out after bufMu is released, so a slow client cannot hold up the receive path.
  CCP_SendReply(client, out);
}

// The hardware simulator link: status datagrams in (raw counts), command datagrams out
// (simulated valve open set), on UDP port 5200 of the loopback interface by default.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/svc.h"
#include "common/thread_entry.h"

inline constexpr uint16_t UDPSIM_DEFAULT_PORT = 5200;
inline constexpr size_t UDPSIM_STAT_SIZE = 80;
inline constexpr size_t UDPSIM_RX_SIZE = 2047;
inline constexpr size_t UDPSIM_CMD_SIZE = 40;
inline constexpr int64_t UDPSIM_SILENCE_MS = 1500;
inline constexpr int64_t UDPSIM_RETRY_MS = 3000;

// Link states.
inline constexpr uint16_t UDPSIM_INACTIVE = 0;
inline constexpr uint16_t UDPSIM_INIT = 1;
inline constexpr uint16_t UDPSIM_LISTENING = 2;
inline constexpr uint16_t UDPSIM_ACTIVE = 3;
inline constexpr uint16_t UDPSIM_ERROR = 4;
extern const char* const strUDPSimStates[6];

struct UDPSIM_Settings {
  uint32_t dwBindAddr = INADDR_LOOPBACK;  // host byte order; INADDR_ANY widens the link
  uint16_t wPort = UDPSIM_DEFAULT_PORT;   // 0 = any free port (tests)
};
// Takes effect at the next socket open.
void UDPSIM_Configure(const UDPSIM_Settings& settings);

// Clears the link state (the thread does this when it starts). Closes an open socket.
void UDPSIM_Reset(uint16_t debugLevel = 0);
// One pass of the link with the given read wait. Returns the milliseconds the thread sleeps
// before the next pass.
int UDPSIM_Pass(int readTimeoutMs);

uint16_t UDPSIM_State();
uint16_t UDPSIM_BoundPort();
int UDPSIM_RcvProcStat();
uint64_t UDPSIM_LibCallCount();
// Datagrams from another sender while a simulator holds the link, dropped.
uint64_t UDPSIM_ForeignDrops();
// Datagrams dropped as invalid (short, wrong id, wrong byte-order mark).
uint64_t UDPSIM_InvalidCount();

// Takes one received datagram as the link's read does (tests and fuzzing); true when it was
// valid and from the link's peer.
bool UDPSIM_TakeDatagram(const uint8_t* data, size_t len, const sockaddr_in& from);
int UDPSIM_ProcRcvData();
int UDPSIM_ProcSendData();

void UDPSIM_HandlerThread(ThreadEntry* view);
// Shutdown: sends the present command (the valves as the library now holds them) once more to
// the last simulator, from the link's own port, after the thread has stopped.
bool UDPSIM_SendFinal();

// Service command 6.
void UDPSIM_SvcCmd(SvcClient& client, const char* args);
void UDPSIM_DoByteDump(std::string& dst, const char* label, unsigned len, const uint8_t* data);

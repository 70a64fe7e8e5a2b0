// GPS receiver: NMEA sentences from the serial port, the receiver status, the position and
// its log lines, the receiver reset line, and service command 8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/svc.h"
#include "common/thread_entry.h"

// Receiver status values.
inline constexpr uint16_t GPS_STATUS_FAULT = 0;
inline constexpr uint16_t GPS_STATUS_NOINFO = 1;
inline constexpr uint16_t GPS_STATUS_NOSIGNAL = 2;
inline constexpr uint16_t GPS_STATUS_NOFIX = 3;
inline constexpr uint16_t GPS_STATUS_FIX = 4;
inline constexpr uint16_t GPS_STATUS_GNSSFIX = 5;

extern const char* const cSummaryStatusStr[6];
extern const char* const cGSAFixStr[4];
extern const char* const cGGAFixStr[7];

inline constexpr size_t GPS_RAW_TEXT = 192;  // 191 characters and the terminator
inline constexpr size_t GPS_LINE_MAX = 256;
inline constexpr int64_t GPS_NO_ALTITUDE = -10000;

struct GpsCoord {
  char cHemi = '*';
  uint8_t bDeg = 0;
  int64_t qwMin = 0;  // minutes x 10,000
};

struct GpsTime {
  uint8_t bHour = 0;
  uint8_t bMinute = 0;
  uint8_t bSecond = 0;
  uint16_t wFracMs = 0;
  int64_t qwUTC = 0;  // Unix seconds of date and time
};

struct GpsGNGSA {
  uint16_t wLifeMs = 0;
  char szRaw[GPS_RAW_TEXT] = {};
  uint8_t bFixMode = 0;
  uint16_t wPDOP = 0, wHDOP = 0, wVDOP = 0;  // 1 decimal
};

struct GpsGNRMC {
  uint16_t wLifeMs = 0;
  char szRaw[GPS_RAW_TEXT] = {};
  GpsTime sTime;
  char cStatus = 0;  // 'A' valid, 'V' warning
  uint16_t wYear = 0;
  uint8_t bMonth = 0, bDay = 0;
  GpsCoord sLat, sLon;
  int64_t qwSpeed = 0;   // knots, 2 decimals
  int64_t qwCourse = 0;  // degrees, 2 decimals
  uint16_t wMagVar = 0;  // 1 decimal
  char cMagDir = 0;
};

struct GpsGNGGA {
  uint16_t wLifeMs = 0;
  char szRaw[GPS_RAW_TEXT] = {};
  GpsTime sTime;
  GpsCoord sLat, sLon;
  uint8_t bQuality = 0;
  uint8_t bSats = 0;
  uint16_t wHDOP = 0;
  int64_t qwAlt = 0;     // metres, 1 decimal
  int64_t qwGeoSep = 0;  // metres, 1 decimal
  uint16_t wDgpsAge = 0;
  uint16_t wDgpsRef = 0;
};

struct GpsGNGNS {
  uint16_t wLifeMs = 0;
  char szRaw[GPS_RAW_TEXT] = {};
  GpsTime sTime;
  GpsCoord sLat, sLon;
  char cMode[2] = {};  // GPS, GLONASS
  uint8_t bSats = 0;
  uint16_t wHDOP = 0;
  int64_t qwAlt = 0;
  int64_t qwGeoSep = 0;
  uint16_t wDgpsAge = 0;
  uint16_t wDgpsRef = 0;
};

struct GpsGSV {
  uint16_t wLifeMs = 0;
  char szRaw[GPS_RAW_TEXT] = {};
  uint8_t bSatsInView = 0;
  // One epoch of satellites-in-view groups (newer receivers send one group per signal): the
  // satellite numbers listed, the signals seen and the largest count a group gave.
  uint64_t qwSatSeen[4] = {};
  uint32_t dwSignals = 0;
  uint8_t bMaxGroupCount = 0;
};

struct GpsRecords {
  GpsGNGSA sGSA;
  GpsGNRMC sRMC;
  GpsGNGGA sGGA;
  GpsGNGNS sGNS;
  GpsGSV sGPGSV;
  GpsGSV sGLGSV;
};

struct GpsPosition {
  bool bValid = false;
  GpsCoord sLat, sLon;
  int64_t qwAlt = GPS_NO_ALTITUDE;
};

// Diagnostics counters, in report order.
enum GpsCounter : int {
  GPS_CNT_SERS,
  GPS_CNT_WAITS,
  GPS_CNT_RCV,
  GPS_CNT_GAPS,
  GPS_CNT_CRLF,
  GPS_CNT_SHORT,
  GPS_CNT_CRC,
  GPS_CNT_PARSE,
  GPS_CNT_GNGSA,
  GPS_CNT_GNRMC,
  GPS_CNT_GNGGA,
  GPS_CNT_GNGNS,
  GPS_CNT_GPGSV,
  GPS_CNT_GLGSV,
  GPS_CNT_COUNT
};

// ---- Interfaces used by the rest of the system ----
void GPS_HandlerThread(ThreadEntry* view);
void CCP_SvcGPSCmd(SvcClient& client, const char* text);
double GPS_DistanceSinceLastLogEntry();
void UBLOX_ResetChip();

// Serial device (a board path, mapped through the platform root) and speed the thread opens.
// Call before the thread starts; defaults /dev/ttymxc2 and 9600.
void GPS_SetPort(const char* boardPath, int64_t baud);
// Opens and configures the port; -1 on failure (errno set).
int GPS_OpenPort(const char* realPath, int64_t baud);

// ---- The thread's pieces, driven one at a time by tests ----
// Thread start step: zeroes the state and takes device, speed and debug level.
void GPS_Init(ThreadEntry* view);
// One loop pass: port handling, up to 100 ms of receiving, the supervisor report and, once per
// wall-clock second, ageing, positions and logging.
void GPS_LoopPass();
void GPS_Shutdown();
// Receives for at most budgetMs. True when a complete line is held (GPS_CurrentLine).
bool GPS_ProcSerialMsg(uint16_t budgetMs);
// The line assembler behind GPS_ProcSerialMsg: one received byte (true when it completed a
// line), and one wait in which no byte came.
bool GPS_FeedByte(uint8_t byte);
void GPS_FeedGap();
std::string GPS_CurrentLine();
void GPS_ClearLine();
// Parses one received line (with its checksum) into its record.
void GPS_ParseSerialMsg(const char* line);
// A complete line came in: the receiver is alive (watchdog reloaded), then the line is parsed.
void GPS_ProcLine(const char* line);
void GPS_ProcTimeouts(uint16_t intervalMs);
// The once-per-second work after ageing: positions, then the logging decision.
void GPS_UpdatePositions();
void GPS_ProcLogging();
// Ageing, positions and logging as the thread runs them each second.
void GPS_OnSecond();

uint16_t GPS_GetStatus();
void GPS_GetRecords(GpsRecords& out);
void GPS_GetPositions(GpsPosition& current, GpsPosition& lastLogged);
uint64_t GPS_GetCounter(int index);
// Lines dropped because they outgrew the receive buffer (not part of the service report).
uint64_t GPS_GetOverflowCount();
bool GPS_PortOpen();

std::string GPS_BuildSummary_GPS();
std::string GPS_BuildSummary_GNSS();
// Dump line of message type 1 to 6 (GNGSA ... GLGSV); raw selects the stored sentence.
std::string GPS_BuildMsg(int type, bool raw);

// Replaces the pauses of the thread (port retry, receiver reset); nullptr restores sleeping.
void GPS_SetSleepForTest(void (*sleeper)(int ms));

// NMEA helpers, exposed for tests.
bool GPS_ChecksumOk(const char* line);
GpsCoord GPS_ParseCoord(const char* value, const char* hemi);
int64_t GPS_ParseScaled(const char* text, int decimals);

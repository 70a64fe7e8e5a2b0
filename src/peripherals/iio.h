// IIO sensors: the board's accelerometer, gyroscope, barometer and temperature sensor read
// through sysfs, averaged, with min/max and long-term statistics, and service command 9.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/svc.h"
#include "common/thread_entry.h"

// Sensor status values.
inline constexpr uint16_t IIO_OK = 0;
inline constexpr uint16_t IIO_BAD = 1;
inline constexpr uint16_t IIO_PARAM_ERROR = 2;
inline constexpr uint16_t IIO_FREQ_ERROR = 3;
inline constexpr uint16_t IIO_SCALE_ERROR = 4;
inline constexpr uint16_t IIO_SYSFS_GET_FAIL = 5;
inline constexpr uint16_t IIO_SYSFS_SET_FAIL = 6;
inline constexpr uint16_t IIO_NO_DEVICE = 7;
inline constexpr uint16_t IIO_INIT_REQ = 8;

const char* IIO_StatusText(uint16_t status);

// Configuration block 7 (8 bytes, little-endian).
inline constexpr size_t IIO_CFG_SIZE = 8;
struct IIOCfgData {
  uint8_t bBaromRate = 2;
  uint8_t bMotionRate = 1;
  uint8_t bAccelScale = 1;
  uint8_t bGyroScale = 1;
  uint16_t wSamplesPerAvg = 30;
  uint16_t wAvgPeriodMs = 1000;
};
void IIO_EncodeConfig(const IIOCfgData& cfg, uint8_t* out);
void IIO_DecodeConfig(const uint8_t* in, IIOCfgData& cfg);
bool IIO_ConfigValid(const IIOCfgData& cfg);
// Installs the defaults as block 7 and saves the file.
void IIO_SetDefConfig(IIOCfgData& cfg);
// Enum -> engineering value (out-of-range indices give the defaults).
double IIO_BaromRateHz(uint8_t idx);
double IIO_MotionRateHz(uint8_t idx);
double IIO_AccelScale(uint8_t idx);
double IIO_GyroScale(uint8_t idx);

// ---- Records ----
struct IIOSensor1D {
  uint16_t wStatus = IIO_OK;
  char szPath[48] = {};  // board path of the device directory
  uint16_t wSamples = 0;
  uint16_t wLastCount = 0;
  uint16_t wAverages = 0;
  int64_t qwSum = 0;
  int64_t qwRawAvg = 0;
  double dScale = 0.0;
  double dAvg = 0.0;
  double dFreq = 0.0;
};

struct IIOSensor3D {
  uint16_t wStatus = IIO_OK;
  char szPath[48] = {};
  uint16_t wSamples = 0;
  uint16_t wAverages = 0;
  int64_t qwSum[3] = {};
  int64_t qwMin[3] = {};
  int64_t qwMax[3] = {};
  int64_t qwRawAvg[3] = {};
  double dScale = 0.0;
  uint16_t wLastCount = 0;
  double dAvg[3] = {};
  double dMin[3] = {};
  double dMax[3] = {};
  uint16_t wExtCount = 0;
  double dExtAvg[3] = {};
  double dExtMin[3] = {};
  double dExtMax[3] = {};
  int64_t qwExtMinUTC = 0;
  uint16_t wExtMinMs = 0;
  int64_t qwExtMaxUTC = 0;
  uint16_t wExtMaxMs = 0;
  double dFreq = 0.0;
};

enum IIOSensorId : int { IIO_PRESSURE, IIO_TEMPERATURE, IIO_ACCEL, IIO_GYRO };

// ---- Interfaces used by the rest of the system (lock-free readers) ----
void IIO_HandlerThread(ThreadEntry* view);
double IIO_GetTemp();
double IIO_GetBarom();
void IIO_GetAccel(double* x, double* y, double* z);
void IIO_GetGyro(double* x, double* y, double* z);
// Status of one sensor (IIO_OK when its averages are live).
uint16_t IIO_GetSensorStatus(int sensor);
void CCP_SvcIIOCmd(SvcClient& client, const char* text);

// ---- Sysfs access (board paths, mapped through the platform root) ----
// First line of devicePath/attribute without its line end, in a shared buffer (IIO thread only).
const char* IIO_ReadItemString(const char* devicePath, const char* attribute, uint16_t* status);
int64_t IIO_ReadItemLong(const char* devicePath, const char* attribute, uint16_t* status);
double IIO_ReadItemFloat(const char* devicePath, const char* attribute, uint16_t* status);
int IIO_WriteItemString(const char* devicePath, const char* attribute, const char* text, uint16_t* status);
int IIO_WriteItemLong(const char* devicePath, const char* attribute, long value, uint16_t* status);
int IIO_WriteItemFloat(const char* devicePath, const char* attribute, double value, uint16_t* status);

// ---- The thread's pieces, driven one at a time by tests ----
void IIO_Init(ThreadEntry* view);
void IIO_ScanDevicePaths();
uint16_t IIO_InitSensors(double pressureHz, double motionHz, double accelScale, double gyroScale);
// One loop pass without the sleep: initialisation when requested, sampling, period handling,
// supervisor report.
void IIO_LoopPass();
// False when initialisation found none of the four sensors.
bool IIO_AnySensorPresent();
uint16_t IIO_GetModuleStatus();
const IIOCfgData& IIO_GetConfig();
void IIO_GetRecords(IIOSensor1D& pressure, IIOSensor1D& temperature, IIOSensor3D& accel, IIOSensor3D& gyro);
// Runs while the drivers settle after a write (10 ms); tests replace it to act as the driver.
void IIO_SetSettleHook(void (*hook)());

// Working tables and handlers of the calibration family (inside the family and its tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "procedures/cal/cal.h"

// ---- Working tables ----
struct XCalTable {
  uint16_t wReserved = 0;
  uint16_t wReference = 0;  // hundredths of a psi, 9050 to 9100
  uint16_t wZeroCounts[8] = {};
  uint16_t wZeroMV[8] = {};
  uint16_t wSpanCounts[8] = {};
  uint16_t wSpanMV[8] = {};
};
struct SCalTable {
  uint16_t wReserved = 0;
  uint16_t wReference = 0;  // hundredths of a psi, 10000 to 12500
  uint16_t wZeroCount = 0;
  uint16_t wZeroMV = 0;
  uint16_t wSpanCount = 0;
  uint16_t wSpanMV = 0;
};
inline constexpr int CAL_FLOW_POINTS = 12;
struct FCalTable {
  int32_t iCalPoint = 0;  // 0 to 11
  uint32_t dwReserved = 0;
  uint16_t wReserved = 0;
  uint16_t wTarget[CAL_FLOW_POINTS] = {};
  uint16_t wSetPoint[CAL_FLOW_POINTS] = {};
  uint16_t wRawCount[CAL_FLOW_POINTS] = {};
};
extern XCalTable sXCalTable;
extern SCalTable sSCalTable;
extern FCalTable sFCalTable;
inline constexpr uint16_t CAL_ADC_SUPPLY = 5;

void CAL_ResetSensorTables();
void CAL_BindSensors();
void CAL_BindMonitor();

// A reference entry of a calibration form, checked before any conversion. True with the value
// in hundredths of a psi; false with the operator's text in error.
bool CAL_ReadReferenceValue(const JSONControls* parsed, uint16_t minHundredths, uint16_t maxHundredths,
                            uint16_t* value, char* error, size_t errorSize);

uint16_t UICTRL_SetOneTransducerCalInfo(uint16_t adc);
const UIScreen* UICTRL_FChargeTimer(int slot, uint16_t sinceLastMs, uint64_t userValue);
const UIScreen* UICTRL_FChargeQuit(JSONControls* parsed);

// ---- Rate curves ----
struct TimePressurePoint {
  double dTime;      // s from the first sample
  double dPressure;  // psi
};
struct CalcBoundsResult {
  std::unique_ptr<TimePressurePoint[]> pLower;
  std::unique_ptr<TimePressurePoint[]> pUpper;
  size_t count = 0;
};
struct RateBounds {
  double lower[4];  // a3, a2, a1, a0
  double upper[4];
  uint8_t bCharge;
  uint8_t bDischarge;
  const char* title;
  const char* shortName;
  const char* menuText;
  const void* task;  // ENG_TASK of the rate
  const char* firstScreen;
};
inline constexpr int CAL_RATE_COUNT = 9;
extern const RateBounds gChargeDischargeRateBounds[CAL_RATE_COUNT];

CalcBoundsResult ZANTH_Cal_CalcPressureBounds(const TimePressurePoint* points, size_t count, const double* lowerCurve,
                                              const double* upperCurve);
void ZANTH_Cal_DestroyPressureBounds(CalcBoundsResult* result);
// Caller owns the text (release with std::free); nullptr when it could not be made.
char* TimePressurePoints_ToJSON(const TimePressurePoint* points, size_t count);
const char* UICTRL_Cal_GetGraph(int index);
// Copies graph slot index into an output buffer of total bytes whose write position is dst;
// returns the position after the copy (see the renderer).
char* ZANTH_Cal_GetGraphString(int index, char* dst, char* bufferStart, size_t bufferSize);
// Builds the three curves from the engine's start records into the graph slots.
void CAL_BuildCurves(const RateBounds& entry);
// Releases the graph slots (session end and tests).
void CAL_ClearGraphs();

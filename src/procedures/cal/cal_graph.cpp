// Rate curves: acceptance bounds, graph texts and the graph slots the renderer reads.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/engine.h"
#include "procedures/cal/cal_internal.h"

namespace {

// Owns one malloc'ed text. Replace frees the old text before taking over the new one, and nullptr
// empties the slot.
struct GraphText {
  char* text = nullptr;
  ~GraphText() { std::free(text); }
  void Replace(char* t) {
    std::free(text);
    text = t;
  }
};
GraphText UICTRL_Cal_Graphs[3];

// Coefficients run from the cubic term down to the constant: {0, 0, 0.575, 40} at t = 10 gives
// 45.75.
double Cubic(const double* c, double t) { return ((c[0] * t + c[1]) * t + c[2]) * t + c[3]; }

}  // namespace

// Evaluates both curves at the time of each sample, so the bounds share their x values with the
// measured points. A null curve, null points with a nonzero count, or a failed allocation gives
// count 0 and no arrays.
CalcBoundsResult ZANTH_Cal_CalcPressureBounds(const TimePressurePoint* points, size_t count, const double* lowerCurve,
                                              const double* upperCurve) {
  CalcBoundsResult r;
  if (!lowerCurve || !upperCurve) return r;
  if (count > 0 && !points) return r;
  r.pLower.reset(new (std::nothrow) TimePressurePoint[count ? count : 1]);
  r.pUpper.reset(new (std::nothrow) TimePressurePoint[count ? count : 1]);
  if (!r.pLower || !r.pUpper) {
    std::printf("ZANTH_Cal_CalcPressureLimits: malloc error\n");
    r.pLower.reset();
    r.pUpper.reset();
    return r;
  }
  for (size_t i = 0; i < count; ++i) {
    const double t = points[i].dTime;
    r.pLower[i] = {t, Cubic(lowerCurve, t)};
    r.pUpper[i] = {t, Cubic(upperCurve, t)};
  }
  r.count = count;
  return r;
}

void ZANTH_Cal_DestroyPressureBounds(CalcBoundsResult* result) {
  if (!result) return;
  result->pLower.reset();
  result->pUpper.reset();
  result->count = 0;
}

// Works in two passes, one to measure and one to write. Both must use the same format and the same
// replacement of non-finite values, or the allocated size no longer fits. Null points give "[]".
char* TimePressurePoints_ToJSON(const TimePressurePoint* points, size_t count) {
  if (!points) count = 0;
  // A value that is not a number would make the array invalid JSON: it is written as 0.
  auto fin = [](double v) { return std::isfinite(v) ? v : 0.0; };
  // The 2 stands for the brackets; each point after the first adds a comma. Two points of the form
  // {"x":0.00,"y":40.00} need 2 + 20 + 21 = 43 characters, plus the terminator.
  size_t len = 2;
  for (size_t i = 0; i < count; ++i) {
    const int n = std::snprintf(nullptr, 0, "{\"x\":%.2f,\"y\":%.2f}", fin(points[i].dTime), fin(points[i].dPressure));
    if (n < 0) return nullptr;
    len += static_cast<size_t>(n) + (i ? 1 : 0);
  }
  char* out = static_cast<char*>(std::malloc(len + 1));
  if (!out) return nullptr;
  size_t pos = 0;
  out[pos++] = '[';
  for (size_t i = 0; i < count; ++i) {
    if (i) out[pos++] = ',';
    const int n = std::snprintf(out + pos, len + 1 - pos, "{\"x\":%.2f,\"y\":%.2f}", fin(points[i].dTime),
                                fin(points[i].dPressure));
    pos += static_cast<size_t>(n);
  }
  out[pos++] = ']';
  out[pos] = '\0';
  return out;
}

// The returned pointer is the slot's own storage, valid until CAL_BuildCurves or CAL_ClearGraphs
// replaces it.
const char* UICTRL_Cal_GetGraph(int index) {
  if (index < 0 || index > 2) return nullptr;
  return UICTRL_Cal_Graphs[index].text;
}

char* ZANTH_Cal_GetGraphString(int index, char* dst, char* bufferStart, size_t bufferSize) {
  if (!dst) return nullptr;
  if (index < 0 || index > 2) {
    std::printf("ZANTH_Cal_GetGraphString: invalid index %d (max %d)\n", index, 2);
    return dst;
  }
  const size_t written = bufferStart && dst >= bufferStart ? static_cast<size_t>(dst - bufferStart) : 0;
  const size_t remaining = bufferSize > written ? bufferSize - written : 0;
  const char* g = UICTRL_Cal_Graphs[index].text;
  if (!g) {
    std::printf("ZANTH_Cal_GetGraphString: Graph %d is NULL\n", index);
    g = "";
  }
  const size_t len = std::strlen(g);
  std::printf("ZANTH_Cal_GetGraphString: Graph %d length = %zu, buffer remaining = %zu (written so far = %zu, total "
              "buffer = %lu)\n",
              index, len, remaining, written, static_cast<unsigned long>(bufferSize));
  if (remaining == 0) return dst;
  // A text that does not fit is cut and still terminated. With 900 of 1000 bytes used, a
  // 150-character text keeps 99 characters and the returned position is 999, the terminator, which
  // leaves no room for further text.
  if (len + 1 > remaining) {
    std::printf("ZANTH_Cal_GetGraphString: TRUNCATED copy for graph %d (needed %d, remaining %zu, buffer size %lu)\n",
                index, static_cast<int>(len + 1), remaining, static_cast<unsigned long>(bufferSize));
    std::memcpy(dst, g, remaining - 1);
    dst[remaining - 1] = '\0';
    return bufferStart + bufferSize - 1;
  }
  std::memcpy(dst, g, len + 1);
  return dst + len;
}

void CAL_ClearGraphs() {
  for (GraphText& g : UICTRL_Cal_Graphs) g.Replace(nullptr);
}

// Turns the engine's start records into the measured curve (slot 0) and its lower and upper bounds
// (slots 1 and 2). Without records or memory for the points, count is 0 and the slots receive "[]"
// instead of the previous run's curves.
void CAL_BuildCurves(const RateBounds& entry) {
  std::unique_ptr<ENG_STARTRECORD[]> recs;
  const size_t n = ENGINE_CopyTaskStartRecords(&recs);
  std::unique_ptr<TimePressurePoint[]> pts(new (std::nothrow) TimePressurePoint[n ? n : 1]);
  size_t count = pts ? n : 0;
  if (recs && pts) {
    std::printf("TimePressurePoint Array (%d points) \n", static_cast<int>(count));
    for (size_t i = 0; i < count; ++i) {
      // Times count from the first record: one at 12500 ms after a first at 10000 ms becomes 2.5
      // s. wBP is in hundredths, so 8950 becomes 89.5 psi.
      pts[i].dTime = (static_cast<double>(recs[i].dwTimeMS) - static_cast<double>(recs[0].dwTimeMS)) / 1000.0;
      pts[i].dPressure = recs[i].wBP / 100.0;
      std::printf("TimePressurePoint[%d]: Time=%.2f ms, Pressure=%.2f\n", static_cast<int>(i), pts[i].dTime,
                  pts[i].dPressure);
    }
  } else {
    count = 0;
  }
  recs.reset();
  CalcBoundsResult b = ZANTH_Cal_CalcPressureBounds(pts.get(), count, entry.lower, entry.upper);
  std::printf("=== CalcBoundsResult: %zu points ===\n", b.count);
  for (size_t i = 0; i < b.count; ++i)
    std::printf("[%zu] Lower: Time=%.2f ms, Pressure=%.2f | Upper: Time=%.2f ms, Pressure=%.2f\n", i,
                b.pLower[i].dTime, b.pLower[i].dPressure, b.pUpper[i].dTime, b.pUpper[i].dPressure);
  CAL_ClearGraphs();
  UICTRL_Cal_Graphs[0].Replace(TimePressurePoints_ToJSON(pts.get(), count));
  UICTRL_Cal_Graphs[1].Replace(TimePressurePoints_ToJSON(b.pLower.get(), b.count));
  UICTRL_Cal_Graphs[2].Replace(TimePressurePoints_ToJSON(b.pUpper.get(), b.count));
  ZANTH_Cal_DestroyPressureBounds(&b);
  for (int i = 0; i < 3; ++i) std::printf("Graph%d: %s\n", i, UICTRL_Cal_Graphs[i].text ? UICTRL_Cal_Graphs[i].text : "");
}

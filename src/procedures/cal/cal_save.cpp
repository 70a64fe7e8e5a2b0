// The save question every calibration ends with, the saved screen and the revert of "No".
#include <cstdio>
#include <cstring>

#include "hw/zanthlib.h"
#include "oplog/oplog.h"
#include "procedures/cal/cal.h"
#include "procedures/sct/sct.h"
#include "records/records.h"

namespace {

// The active record as it stood before the pending calibration was finalised.
LibConfig sBefore;
uint32_t dwBeforeRecords = 0;
bool bHaveBefore = false;

void SetText(const char* name, const char* text) {
  if (!APARM_SetParam_String(SCT_List(), name, text, 0)) APARM_CreateString(SCT_List(), name, text);
}

void PutBack(LibConfig& into, const LibConfig& from, uint32_t records) {
  for (uint16_t a = 0; a < ZANTHLIB_NUM_XDCR; ++a)
    if (records & CAL_REC_TRANSDUCER(a)) into.sTransducer[a] = from.sTransducer[a];
  if (records & CAL_REC_FLOWMETER) into.sFlowMeter = from.sFlowMeter;
  if (records & CAL_REC_MAINTFLOW) into.sMaintFlow = from.sMaintFlow;
  if (records & CAL_REC_CHOKE) into.sChoke = from.sChoke;
}

// True when a and b hold the same records and settings (the bookkeeping words aside).
bool SameRecords(LibConfig a, LibConfig b) {
  a.dwCalibrateUTC = b.dwCalibrateUTC = 0;
  a.wPendingChanges = b.wPendingChanges = 0;
  a.dwDailyTestUTC = b.dwDailyTestUTC = 0;
  uint8_t ia[LIBCFG_SIZE] = {}, ib[LIBCFG_SIZE] = {};
  LIBCFG_Encode(a, ia);
  LIBCFG_Encode(b, ib);
  return std::memcmp(ia, ib, sizeof ia) == 0;
}

const char* Prefix(const CAL_SaveFlow* flow) { return flow->logPrefix ? flow->logPrefix : ""; }

// Only a record this family opened is ended here (another procedure's stays as it is).
bool bRecordOpen = false;

}  // namespace

void CAL_RecordBegin(const char* title) {
  RESULTS_Begin(RESULTS_KIND_CAL, title);
  bRecordOpen = true;
}

void CAL_RecordEnd(uint16_t outcome, const char* atStep, const char* text) {
  if (!bRecordOpen) return;
  bRecordOpen = false;
  RESULTS_Finish(static_cast<RESULTS_Outcome>(outcome), atStep, text);
}

char CAL_YesNo(const JSONControls* parsed) {
  if (!parsed) return 0;
  const char* t = parsed->bActionBtn ? parsed->sActionBtn.szText : parsed->bMenuBtn ? parsed->sMenuBtn.szText : nullptr;
  if (!t) return 0;
  if (std::strcmp(t, "Yes") == 0) return 'Y';
  if (std::strcmp(t, "No") == 0) return 'N';
  return 0;
}

void CAL_BeginPending(const CAL_SaveFlow* flow) {
  ZANTHLIB_GetConfig(&sBefore);
  dwBeforeRecords = flow ? flow->records : 0;
  bHaveBefore = true;
}

const UIScreen* CAL_AskSave(const CAL_SaveFlow* flow) {
  SetText("TextBox1", flow->saveFn);
  return SCT_Screen("pup009");
}

uint16_t CAL_RevertPending(const CAL_SaveFlow* flow) {
  if (!bHaveBefore) return 0;
  const uint32_t records = (flow ? flow->records : 0) & dwBeforeRecords;
  LibConfig now;
  ZANTHLIB_GetConfig(&now);
  LibConfig put = now;
  PutBack(put, sBefore, records);
  if (SameRecords(put, sBefore)) {
    // Nothing else changed since: back to exactly the record before, pending flag included.
    put.dwCalibrateUTC = sBefore.dwCalibrateUTC;
    put.wPendingChanges = sBefore.wPendingChanges;
  } else {
    // Another change is still unsaved: it stays active and pending.
    put.dwCalibrateUTC = ZANTHLIB_CalcSystemCalUTC(put);
    put.wPendingChanges = 1;
  }
  bHaveBefore = false;
  return ZANTHLIB_SetConfig(&put);
}

const UIScreen* CAL_SavePending(const CAL_SaveFlow* flow) {
  const uint16_t st = ZANTHLIB_SavePendingConfigChanges();
  if (st == 0) {
    std::printf("%s$$$$$$$Successfully saved calibration data\n", Prefix(flow));
    bHaveBefore = false;
    CAL_RecordEnd(RESULTS_PASSED);
    SetText("TextBox1", flow->ventFn);
    return SCT_Screen("scr154");
  }
  std::printf("%s$$$$$$$Failed to save calibration data with error code: %d\n", Prefix(flow), st);
  OpLog_Log(OPLOG_ERROR, "MQTTUI", "Calibration data not saved (error %u)", st);
  // The operator must not read a failed save as a success: ask again instead.
  char code[16];
  std::snprintf(code, sizeof code, "%u", st);
  SetText("CalSaveError", code);
  SetText("TextBox1", flow->saveFn);
  return SCT_Screen("pup009a");
}

const UIScreen* CAL_SaveAnswer(JSONControls* parsed, const CAL_SaveFlow* flow) {
  switch (CAL_YesNo(parsed)) {
    case 'Y':
      return CAL_SavePending(flow);
    case 'N': {
      const uint16_t st = CAL_RevertPending(flow);
      if (st != 0) std::printf("%sRevert of the calibration failed with status %u\n", Prefix(flow), st);
      CAL_RecordEnd(RESULTS_QUIT, "Save", "Calibration data not saved");
      return SCT_Screen(flow->noScreen);
    }
    default:
      return CAL_AskSave(flow);
  }
}

const UIScreen* CAL_ShowVentPopup() { return SCT_Screen("pup011"); }

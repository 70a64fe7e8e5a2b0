// Parsing of the client's command messages into one fixed record that the command handlers
// and every UI function read.
#pragma once

#include <cstdint>

#include "ui/aparm.h"

struct cJSON;

// Both limits count entries over all groups of one message; one more makes the whole parse fail.
inline constexpr int JSONPARSE_MAX_CHECKBOXES = 16;
inline constexpr int JSONPARSE_MAX_FORMENTRIES = 8;

// The values index strJSONParse_Errors, so a new code needs its text at the same position.
enum : uint16_t {
  JSONPARSE_OK = 0,
  JSONPARSE_ERR_JSON = 1,
  JSONPARSE_ERR_CMDSEQ = 2,
  JSONPARSE_ERR_TEMPLATE = 3,
  JSONPARSE_ERR_ARRAY = 4,
  JSONPARSE_ERR_OVERFLOW = 5,
  JSONPARSE_ERR_UNKNOWN = 6,
};
extern const char* const strJSONParse_Errors[7];

// Shared by all button kinds and by check boxes. An iId of -1 means no usable id was sent.
struct JSONParse_Button {
  int32_t iId = -1;
  char szGroup[16] = {};
  char szText[64] = {};
  char szOpType[32] = {};
  char szOpName[32] = {};
  uint32_t dwSelected = 0;
};

struct JSONParse_FormEntry {
  int32_t iId = -1;
  char szGroup[16] = {};
  char szLabel[64] = {};
  char szType[16] = {};
  // dwType tells how to read the bytes: string, double or bool, as chosen from the JSON type of
  // the value and not from szType.
  APARM_TypedVal sValue;
};

// A single button is meaningful only while its flag is 1, and only the first wNumCheckBoxes and
// wNumFormEntries array elements were filled by the message.
struct JSONControls {
  uint64_t qwCmdSeqNum = 0;
  char szTemplateName[64] = {};
  uint8_t bHdrBtn = 0;
  uint8_t bActionBtn = 0;
  uint8_t bMenuBtn = 0;
  uint8_t bRadioBtn = 0;
  uint16_t wNumCheckBoxes = 0;
  uint16_t wNumFormEntries = 0;
  JSONParse_Button sHdrBtn;
  JSONParse_Button sActionBtn;
  JSONParse_Button sMenuBtn;
  JSONParse_Button sRadioBtn;
  JSONParse_Button sCheckBoxes[JSONPARSE_MAX_CHECKBOXES];
  JSONParse_FormEntry sFormEntries[JSONPARSE_MAX_FORMENTRIES];
};

extern JSONControls sJSONControls;

// Parses into sJSONControls; the record, or nullptr on any error (see JSONParse_LastError).
JSONControls* JSONParse_ParseControls(const char* text, uint16_t debugLevel);
// Code of the latest JSONParse_ParseControls call, JSONPARSE_OK before the first.
uint16_t JSONParse_LastError();
uint16_t JSONParse_ParseButtonControl(const cJSON* object, JSONParse_Button* record, const char* groupName,
                                      uint16_t debug);
uint16_t JSONParse_ParseFormControl(const cJSON* object, JSONParse_FormEntry* record, const char* groupName,
                                    uint16_t debug);
uint16_t JSONPars_ParseGroup(const cJSON* groupObject, const char* groupName, uint16_t debug);
void JSONParse_PrintButtonInfo(const JSONParse_Button* record, uint16_t debug);
void JSONParse_PrintFormEntryInfo(const JSONParse_FormEntry* record, uint16_t debug);

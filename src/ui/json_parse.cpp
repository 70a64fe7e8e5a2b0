/*
 * Turns the JSON text of a client command into the shared record sJSONControls.
 * JSONParse_ParseControls clears the record, builds the cJSON tree and hands it to ParseInto,
 * which takes the sequence number, the header button and the template name, then passes the left
 * group, the right group and the template itself to JSONPars_ParseGroup. The groups share the
 * single-button slots and append to common check box and form arrays. Each parse overwrites the
 * previous result, so a caller must be done with the record before the next message is parsed.
 */
#include "ui/json_parse.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/util.h"

// Indexed by the JSONPARSE_ codes, so the order must match the enum; the last text also serves
// codes outside the range.
const char* const strJSONParse_Errors[7] = {"OK",
                                            "Invalid JSON string",
                                            "Invalid CmdSeq entry",
                                            "Invalid template structure",
                                            "Invalid array structure",
                                            "Array overflow",
                                            "<uknown>"};

JSONControls sJSONControls;

namespace {

uint16_t sLastError = JSONPARSE_OK;

// Accepts an id as text or as number and gives -1 for anything unusable. "12" and "12abc" both
// give 12, "abc" gives -1, and the number 3.9 is cut to 3. An id sent as -1 cannot be told from a
// missing one.
int32_t ReadId(const cJSON* item) {
  if (cJSON_IsString(item) && item->valuestring && item->valuestring[0] != '\0') {
    char* end = nullptr;
    long v = std::strtol(item->valuestring, &end, 10);
    if (end == item->valuestring) return -1;
    if (v > INT32_MAX || v < INT32_MIN) return -1;
    return static_cast<int32_t>(v);
  }
  if (cJSON_IsNumber(item)) {
    double d = item->valuedouble;
    // The range test has to come before the cast, because converting a double that does not fit
    // into int32_t is undefined.
    if (!std::isfinite(d) || d > INT32_MAX || d < INT32_MIN) return -1;
    return static_cast<int32_t>(d);
  }
  return -1;
}

// Leaves dst alone when the item is missing or not a string. The parsers below reset their record
// first, so such a field ends up empty.
void CopyIfString(char* dst, size_t dstSize, const cJSON* item) {
  if (cJSON_IsString(item) && item->valuestring) UTIL_CopyText(dst, dstSize, item->valuestring);
}

// cJSON returns null for a null object, and its type tests accept null, so lookups can be chained
// without checking each step.
const cJSON* Member(const cJSON* obj, const char* name) { return cJSON_GetObjectItemCaseSensitive(obj, name); }

// Controls directly in the template carry an empty group name, which the debug output shows as
// "body".
const char* GroupText(const char* g) { return g && g[0] ? g : "body"; }

}  // namespace

uint16_t JSONParse_LastError() { return sLastError; }

void JSONParse_PrintButtonInfo(const JSONParse_Button* r, uint16_t debug) {
  if (!r || debug == 0) return;
  std::printf(": id %i[%s], text '%s', selected %s, optype '%s', opname '%s'\n", r->iId, GroupText(r->szGroup),
              r->szText, r->dwSelected ? "true" : "false", r->szOpType, r->szOpName);
}

void JSONParse_PrintFormEntryInfo(const JSONParse_FormEntry* r, uint16_t debug) {
  if (!r || debug == 0) return;
  char value[APARM_FORMAT_SIZE];
  APARM_GetDynParamString(&r->sValue, value);
  std::printf(" id %d[%s], label %s, type %d[%d], value %s\n", r->iId, GroupText(r->szGroup), r->szLabel,
              static_cast<int>(r->sValue.dwType), static_cast<int>(r->sValue.dwDecimals), value);
}

// Missing or wrongly typed fields are no error: they keep the defaults set by the reset, and the
// result is 0 in every case.
uint16_t JSONParse_ParseButtonControl(const cJSON* object, JSONParse_Button* record, const char* groupName,
                                      uint16_t debug) {
  if (!record) return 0;
  *record = JSONParse_Button{};
  UTIL_CopyText(record->szGroup, sizeof(record->szGroup), groupName ? groupName : "");
  record->iId = ReadId(Member(object, "id"));
  CopyIfString(record->szText, sizeof(record->szText), Member(object, "text"));
  CopyIfString(record->szOpType, sizeof(record->szOpType), Member(object, "optype"));
  CopyIfString(record->szOpName, sizeof(record->szOpName), Member(object, "opname"));
  const cJSON* sel = Member(object, "selected");
  // Only a JSON true counts; the string "true" or the number 1 gives 0.
  record->dwSelected = cJSON_IsBool(sel) && cJSON_IsTrue(sel) ? 1 : 0;
  JSONParse_PrintButtonInfo(record, debug);
  return 0;
}

uint16_t JSONParse_ParseFormControl(const cJSON* object, JSONParse_FormEntry* record, const char* groupName,
                                    uint16_t debug) {
  if (!record) return 0;
  *record = JSONParse_FormEntry{};
  UTIL_CopyText(record->szGroup, sizeof(record->szGroup), groupName ? groupName : "");
  record->iId = ReadId(Member(object, "id"));
  CopyIfString(record->szType, sizeof(record->szType), Member(object, "type"));
  // The label field is wide, but only 15 characters are kept.
  const cJSON* label = Member(object, "label");
  if (cJSON_IsString(label) && label->valuestring) UTIL_CopyText(record->szLabel, 16, label->valuestring);
  const cJSON* value = Member(object, "value");
  APARM_TypedVal& v = record->sValue;
  if (cJSON_IsString(value) && value->valuestring) {
    v.dwType = APARM_TYPE_STRING;
    UTIL_CopyText(reinterpret_cast<char*>(v.bValue), APARM_VALUE_SIZE, value->valuestring);
  } else if (cJSON_IsNumber(value)) {
    v.dwType = APARM_TYPE_DOUBLE;
    double d = value->valuedouble;
    // Copied bytewise because bValue is a plain byte array without the alignment of a double.
    // Whole numbers are stored as double too, with dwDecimals left at 0.
    std::memcpy(v.bValue, &d, sizeof(d));
  } else if (cJSON_IsBool(value)) {
    v.dwType = APARM_TYPE_BOOL;
    v.bValue[0] = cJSON_IsTrue(value) ? 1 : 0;
  } else {
    // A missing value, null, object or array still yields an entry, holding this marker text as an
    // ordinary string.
    v.dwType = APARM_TYPE_STRING;
    UTIL_CopyText(reinterpret_cast<char*>(v.bValue), APARM_VALUE_SIZE, "<invalid>");
  }
  JSONParse_PrintFormEntryInfo(record, debug);
  return 0;
}

// Adds the controls of one group to sJSONControls without clearing it, so the counts run on from
// group to group. An error return leaves the controls stored so far in place.
uint16_t JSONPars_ParseGroup(const cJSON* group, const char* groupName, uint16_t debug) {
  if (!group) return JSONPARSE_OK;
  JSONControls& c = sJSONControls;
  struct Single {
    const char* key;
    JSONParse_Button* record;
    uint8_t* flag;
  } singles[] = {{"menuBtnSelected", &c.sMenuBtn, &c.bMenuBtn},
                 {"actionBtnSelected", &c.sActionBtn, &c.bActionBtn},
                 {"radioBtnSelected", &c.sRadioBtn, &c.bRadioBtn}};
  // There is one slot per button kind, so a later group replaces an earlier one: with the order
  // used in ParseInto, a menu button in the template body wins over one in leftGroup. A member
  // that is not an object is skipped.
  for (const Single& s : singles) {
    const cJSON* obj = Member(group, s.key);
    if (cJSON_IsObject(obj)) {
      if (debug) std::printf("JSONParse %s", s.key);
      JSONParse_ParseButtonControl(obj, s.record, groupName, debug);
      *s.flag = 1;
    }
  }
  if (const cJSON* boxes = Member(group, "checkboxValues")) {
    if (!cJSON_IsArray(boxes)) return JSONPARSE_ERR_ARRAY;
    int n = cJSON_GetArraySize(boxes);
    for (int i = 0; i < n; ++i) {
      const cJSON* item = cJSON_GetArrayItem(boxes, i);
      if (!item) return JSONPARSE_ERR_ARRAY;
      // Tested before the slot is taken. The limit covers the whole message: 10 boxes in the left
      // group and 7 in the right fail at the 17th.
      if (c.wNumCheckBoxes >= JSONPARSE_MAX_CHECKBOXES) return JSONPARSE_ERR_OVERFLOW;
      if (debug) std::printf("JSONParse checkbox %u", c.wNumCheckBoxes);
      JSONParse_ParseButtonControl(item, &c.sCheckBoxes[c.wNumCheckBoxes++], groupName, debug);
    }
  }
  const cJSON* forms = Member(group, "formValues");
  // The second key is only a fallback; when both are present, formInputValues is ignored.
  if (!forms) forms = Member(group, "formInputValues");
  if (forms) {
    if (!cJSON_IsArray(forms)) return JSONPARSE_ERR_ARRAY;
    int n = cJSON_GetArraySize(forms);
    for (int i = 0; i < n; ++i) {
      const cJSON* item = cJSON_GetArrayItem(forms, i);
      if (!item) return JSONPARSE_ERR_ARRAY;
      if (c.wNumFormEntries >= JSONPARSE_MAX_FORMENTRIES) return JSONPARSE_ERR_OVERFLOW;
      if (debug) std::printf("JSONParse form entry %u", c.wNumFormEntries);
      JSONParse_ParseFormControl(item, &c.sFormEntries[c.wNumFormEntries++], groupName, debug);
    }
  }
  return JSONPARSE_OK;
}

namespace {

uint16_t ParseInto(const cJSON* root, uint16_t debug) {
  JSONControls& c = sJSONControls;
  const cJSON* seq = Member(root, "commandSeqNum");
  if (!cJSON_IsNumber(seq)) return JSONPARSE_ERR_CMDSEQ;
  double d = seq->valuedouble;
  // Negative and non-finite numbers become 0, and 2.7 becomes 2. The cap lies just below 2^64,
  // about 1.845e19, so the cast stays within range.
  c.qwCmdSeqNum = (std::isfinite(d) && d > 0) ? (d >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(d)) : 0;
  // Read before the template, because a message with a header button is valid even without a
  // template name.
  if (const cJSON* hdr = Member(root, "button"); cJSON_IsObject(hdr)) {
    if (debug) std::printf("JSONParse header button");
    JSONParse_ParseButtonControl(hdr, &c.sHdrBtn, "hdr", debug);
    c.bHdrBtn = 1;
  }
  const cJSON* tmpl = Member(root, "template");
  const cJSON* name = Member(tmpl, "name");
  if (!cJSON_IsString(name) || !name->valuestring || name->valuestring[0] == '\0') {
    return c.bHdrBtn ? JSONPARSE_OK : JSONPARSE_ERR_TEMPLATE;
  }
  UTIL_CopyText(c.szTemplateName, sizeof(c.szTemplateName), name->valuestring);
  for (const char* g : {"leftGroup", "rightGroup"}) {
    const cJSON* group = Member(tmpl, g);
    // A group may be absent or given as a plain string; neither holds controls to read.
    if (!group || cJSON_IsString(group)) continue;
    if (uint16_t err = JSONPars_ParseGroup(group, g, debug)) return err;
  }
  // The template itself is parsed as a group, which picks up controls placed directly in it.
  return JSONPars_ParseGroup(tmpl, "", debug);
}

}  // namespace

JSONControls* JSONParse_ParseControls(const char* text, uint16_t debugLevel) {
  sJSONControls = JSONControls{};
  // Preset so that both null text and text cJSON rejects report the JSON error; ParseInto replaces
  // it only when there is a tree.
  sLastError = JSONPARSE_ERR_JSON;
  // Frees the tree on every return. The record holds copies of its strings and stays usable
  // afterwards.
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(text ? cJSON_Parse(text) : nullptr, cJSON_Delete);
  if (root) sLastError = ParseInto(root.get(), debugLevel);
  if (sLastError != JSONPARSE_OK) {
    if (debugLevel > 0) {
      std::printf("JSONParse_ParseControls Error %d (%s)\n", sLastError,
                  strJSONParse_Errors[sLastError < 6 ? sLastError : 6]);
    }
    // sJSONControls may be partly filled at this point, so callers must go by the returned pointer
    // and not by the global record.
    return nullptr;
  }
  return &sJSONControls;
}

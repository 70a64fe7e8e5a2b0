/*
 * Feeds JSON command messages to JSONParse_ParseControls and checks the JSONControls it returns,
 * or the error code kept when it returns null. One table decides acceptance of whole messages,
 * with Boxes and Forms building arrays at and just past the limits; the later tests read single
 * fields of accepted messages. The error code lives outside the result, so it is read straight
 * after the parse it belongs to.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ui/json_parse.h"

namespace {

// Ids are quoted and count from 0: Boxes(2) gives ids "0" and "1" with texts B0 and B1, and
// Boxes(0) gives an empty array.
std::string Boxes(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s += "{\"id\":\"" + std::to_string(i) + "\",\"text\":\"B" + std::to_string(i) + "\",\"selected\":true}";
  }
  return s + "]";
}

// Ids are bare numbers here, unlike those of Boxes.
std::string Forms(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s += "{\"id\":" + std::to_string(i) + ",\"type\":\"input\",\"label\":\"L\",\"value\":\"v\"}";
  }
  return s + "]";
}

// The checkbox limit counts the whole message: 16 pass and 17 fail, and 9 in the left group plus 8
// in the right also make 17, though neither group alone exceeds 16. A list given as an object or a
// number is refused, whereas a group given as a string is tolerated.
TEST(UiJsonParse, AcceptsOrRejectsWholeMessages) {
  struct Case {
    const char* what;
    std::string text;
    uint16_t error;
  } cases[] = {
      {"not json", "{oops", JSONPARSE_ERR_JSON},
      {"no seq", R"({"template":{"name":"text_actionRow"}})", JSONPARSE_ERR_CMDSEQ},
      {"seq as text", R"({"commandSeqNum":"5","template":{"name":"text_actionRow"}})", JSONPARSE_ERR_CMDSEQ},
      {"header without template", R"({"commandSeqNum":5,"button":{"id":"0","optype":"previous","opname":""}})",
       JSONPARSE_OK},
      {"template without name", R"({"commandSeqNum":5,"template":{}})", JSONPARSE_ERR_TEMPLATE},
      {"empty name", R"({"commandSeqNum":5,"template":{"name":""}})", JSONPARSE_ERR_TEMPLATE},
      {"16 boxes", R"({"commandSeqNum":1,"template":{"name":"k","checkboxValues":)" + Boxes(16) + "}}", JSONPARSE_OK},
      {"17 boxes", R"({"commandSeqNum":1,"template":{"name":"k","checkboxValues":)" + Boxes(17) + "}}",
       JSONPARSE_ERR_OVERFLOW},
      {"9 split boxes over groups",
       R"({"commandSeqNum":1,"template":{"name":"k","leftGroup":{"checkboxValues":)" + Boxes(9) +
           R"(},"rightGroup":{"checkboxValues":)" + Boxes(8) + "}}}",
       JSONPARSE_ERR_OVERFLOW},
      {"8 forms", R"({"commandSeqNum":1,"template":{"name":"k","formValues":)" + Forms(8) + "}}", JSONPARSE_OK},
      {"9 forms", R"({"commandSeqNum":1,"template":{"name":"k","formValues":)" + Forms(9) + "}}",
       JSONPARSE_ERR_OVERFLOW},
      {"boxes not array", R"({"commandSeqNum":1,"template":{"name":"k","checkboxValues":{}}})", JSONPARSE_ERR_ARRAY},
      {"forms not array", R"({"commandSeqNum":1,"template":{"name":"k","formInputValues":3}})", JSONPARSE_ERR_ARRAY},
      {"left group as string", R"({"commandSeqNum":1,"template":{"name":"k","leftGroup":"x"}})", JSONPARSE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JSONControls* r = JSONParse_ParseControls(c.text.c_str(), 0);
    EXPECT_EQ(JSONParse_LastError(), c.error);
    // Result and error must agree both ways: a pointer comes back exactly when the code is
    // JSONPARSE_OK.
    EXPECT_EQ(r != nullptr, c.error == JSONPARSE_OK);
  }
  EXPECT_EQ(JSONParse_ParseControls(nullptr, 0), nullptr);
  EXPECT_STREQ(strJSONParse_Errors[JSONPARSE_ERR_OVERFLOW], "Array overflow");
}

// A header press arrives as a top-level button member and needs no template; its group is then
// "hdr", a word the message itself does not carry.
TEST(UiJsonParse, HeaderPressWithoutTemplateKeepsEmptyName) {
  JSONControls* r = JSONParse_ParseControls(
      R"({"commandSeqNum":12,"button":{"id":"0","text":"Quit","optype":"function","opname":"fnGenTimerQuit"}})", 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->qwCmdSeqNum, 12u);
  EXPECT_STREQ(r->szTemplateName, "");
  EXPECT_TRUE(r->bHdrBtn);
  EXPECT_STREQ(r->sHdrBtn.szGroup, "hdr");
  EXPECT_STREQ(r->sHdrBtn.szOpName, "fnGenTimerQuit");
}

TEST(UiJsonParse, GroupsAreReadLeftRightThenBody) {
  const char* text = R"({"commandSeqNum":3,"template":{"name":"carInfo",
    "leftGroup":{"checkboxValues":[{"id":"0","text":"L0","selected":true}],
                 "menuBtnSelected":{"id":"1","text":"left menu"}},
    "rightGroup":{"checkboxValues":[{"id":"1","text":"R0","selected":"true"}],
                  "menuBtnSelected":{"id":2,"text":"right menu"},
                  "radioBtnSelected":{"id":"4","text":"Loaded","selected":true}},
    "actionBtnSelected":{"id":"","text":"Submit","optype":"function","opname":"fnCarInfoSubmit"}}})";
  JSONControls* r = JSONParse_ParseControls(text, 0);
  ASSERT_NE(r, nullptr);
  // Both groups fill one array, left first, so L0 lands at index 0 and R0 at 1, and szGroup tells
  // where a box came from.
  ASSERT_EQ(r->wNumCheckBoxes, 2);
  EXPECT_STREQ(r->sCheckBoxes[0].szText, "L0");
  EXPECT_STREQ(r->sCheckBoxes[0].szGroup, "leftGroup");
  EXPECT_EQ(r->sCheckBoxes[0].dwSelected, 1u);
  EXPECT_STREQ(r->sCheckBoxes[1].szGroup, "rightGroup");
  EXPECT_EQ(r->sCheckBoxes[1].dwSelected, 0u);     // only the boolean true counts
  EXPECT_STREQ(r->sMenuBtn.szText, "right menu");  // a later group overwrites
  // The id is a bare 2 here and a quoted "4" on the radio button below; both become integers.
  EXPECT_EQ(r->sMenuBtn.iId, 2);
  EXPECT_TRUE(r->bRadioBtn);
  EXPECT_EQ(r->sRadioBtn.iId, 4);
  EXPECT_TRUE(r->bActionBtn);
  // An empty id becomes -1, because 0 is an id in real use, as on L0.
  EXPECT_EQ(r->sActionBtn.iId, -1);
  EXPECT_STREQ(r->sActionBtn.szGroup, "");
  EXPECT_STREQ(r->sActionBtn.szOpName, "fnCarInfoSubmit");
}

TEST(UiJsonParse, FormValuesKeepTheirJsonType) {
  const char* text = R"({"commandSeqNum":1,"template":{"name":"text_formGroup_actionRow","formValues":[
    {"id":"7","type":"input","label":"A label longer than fifteen","value":400},
    {"id":7,"type":"input","label":"s","value":"400"},
    {"id":"x","type":"select","label":"b","value":true},
    {"type":5,"value":null}]}})";
  JSONControls* r = JSONParse_ParseControls(text, 0);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->wNumFormEntries, 4);
  // Both 7 and "7" give id 7, while "x" and a missing id give -1. The JSON type of the value picks
  // the parameter type: the number 400 is held as a double and prints with six decimals, the text
  // "400" stays text, and null ends as a string reading <invalid>.
  struct Want {
    int32_t id;
    uint32_t type;
    const char* shown;
  } want[] = {{7, APARM_TYPE_DOUBLE, "400.000000"},
              {7, APARM_TYPE_STRING, "400"},
              {-1, APARM_TYPE_BOOL, "true"},
              {-1, APARM_TYPE_STRING, "<invalid>"}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r->sFormEntries[i].iId, want[i].id);
    EXPECT_EQ(r->sFormEntries[i].sValue.dwType, want[i].type);
    char out[APARM_FORMAT_SIZE];
    APARM_GetDynParamString(&r->sFormEntries[i].sValue, out);
    EXPECT_STREQ(out, want[i].shown);
  }
  // Fifteen characters survive, the last of them the blank after "longer".
  EXPECT_STREQ(r->sFormEntries[0].szLabel, "A label longer ");
  EXPECT_STREQ(r->sFormEntries[3].szType, "");
}

TEST(UiJsonParse, OverlongTextsAreCut) {
  std::string text(100, 't');
  std::string msg = R"({"commandSeqNum":1,"template":{"name":")" + std::string(80, 'k') +
                    R"(","actionBtnSelected":{"id":"99999999999","text":")" + text + R"(","optype":")" + text +
                    R"(","opname":")" + text + R"("}}})";
  JSONControls* r = JSONParse_ParseControls(msg.c_str(), 1);
  ASSERT_NE(r, nullptr);
  // Too much text shortens a field but does not refuse the message: 80 letters become 63 here, and
  // the 100-letter texts become 63 or 31 depending on the field.
  EXPECT_EQ(std::strlen(r->szTemplateName), 63u);
  EXPECT_EQ(std::strlen(r->sActionBtn.szText), 63u);
  EXPECT_EQ(std::strlen(r->sActionBtn.szOpType), 31u);
  EXPECT_EQ(std::strlen(r->sActionBtn.szOpName), 31u);
  EXPECT_EQ(r->sActionBtn.iId, -1);  // out of range
}

}  // namespace

/*
 * Renders screen templates through MQTTUI_GenerateJSONMessage and checks the resulting JSON, the
 * client sequence number and the remembered header operation. Placeholders draw on three sources:
 * the named parameter list set by the fixture, a DPARM list passed with the call, and a graph
 * provider callback. The renderer keeps its list, provider and header operation between calls, so
 * the fixture resets it before each test and detaches the list afterwards.
 */
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ui/aparm.h"
#include "ui/render.h"
#include "ui/screens.h"

namespace {

struct UiRender : ::testing::Test {
  APARM* list = APARM_AllocList(32);
  UiRender() {
    UIRender_ResetForTest();
    UIRender_SetParamList(list);
    UIRender_SetGraphProvider(nullptr);
    APARM_CreateString(list, "uid", "web-1");
    APARM_CreateUInt(list, "clientseqnum", 0, 0);
    APARM_CreateUInt(list, "commandseqnum", 7, 0);
    APARM_CreateString(list, "commandstatus", "ClientConnected");
  }
  // The renderer still points at the list, so it is detached before the list is freed.
  ~UiRender() override {
    UIRender_SetParamList(nullptr);
    APARM_FreeList(list);
  }
  // A null result becomes "<null>", since a std::string cannot be built from a null pointer.
  // Returning a copy lets a test hold two renderings side by side.
  static std::string R(const char* text, const DPARM* dyn = nullptr, const char* name = nullptr) {
    const char* out = MQTTUI_GenerateJSONMessage(text, dyn, name);
    return out ? out : "<null>";
  }
};

// Slots count from 0 but placeholders from 1: slot 0 holds "v1", which ${#1}$ reads, and slot 5
// holds "v6" for ${#6}$.
DPARM Six() {
  DPARM d;
  DPARM_Reset(&d, 6);
  for (int i = 0; i < 6; ++i) DPARM_SetParam_String(&d, i, ("v" + std::to_string(i + 1)).c_str(), 0);
  return d;
}

// What replaces a missing value depends on where it stands: nothing inside quotes, null as a bare
// value, and [] for a graph, so the document stays valid JSON each time. A name ends at its first
// closing brace even without the dollar sign, so "${uid} x}$" gives "web-1 x}$"; with no closing
// brace at all, the text is left as it was.
TEST_F(UiRender, PlaceholderCaseTable) {
  DPARM six = Six();
  struct Case {
    const char* what;
    const char* text;
    const DPARM* dyn;
    const char* want;
  } cases[] = {
      {"named", "[\"${uid}$\"]", nullptr, "[\"web-1\"]"},
      {"missing named in a string", "{\"t\": \"${TimerString}$\"}", nullptr, "{\"t\": \"\"}"},
      {"missing named as a value", "{\"n\": ${nothere}$}", nullptr, "{\"n\": null}"},
      {"number as a value", "{\"n\": ${commandseqnum}$}", nullptr, "{\"n\": 7}"},
      {"dynamic 1", "\"${#1}$\"", &six, "\"v1\""},
      {"dynamic 6", "\"${#6}$\"", &six, "\"v6\""},
      {"dynamic 0", "\"${#0}$\"", &six, "\"\""},
      {"dynamic 7 of 6", "\"${#7}$\"", &six, "\"\""},
      {"dynamic without list", "\"${#1}$\"", nullptr, "\"\""},
      {"unclosed", "\"a ${uid and more\"", nullptr, "\"a ${uid and more\""},
      {"closed only by a later brace", "\"${uid} x}$\"", nullptr, "\"web-1 x}$\""},
      {"graph missing", "{\"g\": ${@0}$}", nullptr, "{\"g\": []}"},
      {"graph index above 2", "{\"g\": ${@5}$}", nullptr, "{\"g\": []}"},
      {"negative graph is a name", "{\"g\": \"${@-1}$\"}", nullptr, "{\"g\": \"\"}"},
      {"placeholder name cut at 63",
       "\"${aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa}$\"", nullptr, "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(R(c.text, c.dyn), c.want);
  }
  // Called directly, because R would turn the null into text.
  EXPECT_EQ(MQTTUI_GenerateJSONMessage(nullptr, nullptr, nullptr), nullptr);
}

TEST_F(UiRender, GraphTextIsInsertedAsJsonValueAndMayExceedTheMargin) {
  // Static storage lets the lambda below use the string without a capture.
  static std::string graph;
  graph = "[";
  // The values 0 to 14997 in steps of 3 take 21294 digits; with 4999 commas and two brackets the
  // graph is 26295 characters long, well past the size asserted below.
  for (int i = 0; i < 5000; ++i) graph += (i ? "," : "") + std::to_string(i * 3);
  graph += "]";
  ASSERT_GT(graph.size(), 17408u);
  // Only index 1 has a graph, so ${@0}$ in the same template must come out as an empty array.
  UIRender_SetGraphProvider([](int idx) -> const char* { return idx == 1 ? graph.c_str() : nullptr; });
  std::string out = R("{\"graph\": {\"actual\": ${@1}$, \"lower\": ${@0}$}}");
  UIRender_SetGraphProvider(nullptr);
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_Parse(out.c_str()), cJSON_Delete);
  ASSERT_TRUE(doc) << out.substr(0, 200);
  cJSON* g = cJSON_GetObjectItem(doc.get(), "graph");
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(g, "actual")), 5000);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(g, "lower")), 0);
  // A long string parameter and many of them also fit: the buffer grows as needed.
  std::string many;
  // The trailing comma of each piece is made valid by the final 0 of the array.
  for (int i = 0; i < 400; ++i) many += "\"${uid}$${uid}$${uid}$${uid}$\",";
  std::string long127(127, 'q');
  APARM_SetParam_String(list, "uid", long127.c_str(), 0);
  std::string text = "[" + many + "0]";
  out = R(text.c_str());
  // Each of the 1600 placeholders is 7 characters long and is replaced by 127, so the output grows
  // by 1600 * 120 = 192000 characters.
  EXPECT_EQ(out.size(), text.size() + 400 * 4 * (127 - 7));
}

// Inside quotes a value is escaped, so parsing gives back exactly the stored text, with its
// quotes, backslash and line break. As a bare value, text that is not itself a JSON value is
// replaced by null.
TEST_F(UiRender, SubstitutedValuesCannotBreakOrInjectIntoTheDocument) {
  APARM_SetParam_String(list, "uid", "evil\", \"clientId\": \"x\\\n\t", 0);
  APARM_CreateString(list, "SCTCarNum", "1\"}]}");
  std::string out =
      R("{\"clientId\": \"${uid}$\", \"car\": \"Car ${SCTCarNum}$\", \"raw\": ${SCTCarNum}$, \"sel\": ${uid}$}");
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_Parse(out.c_str()), cJSON_Delete);
  ASSERT_TRUE(doc) << out;
  EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "clientId")->valuestring, "evil\", \"clientId\": \"x\\\n\t");
  EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "car")->valuestring, "Car 1\"}]}");
  EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(doc.get(), "raw")));
  EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(doc.get(), "sel")));
  // The count matters because the uid text spells out a second clientId member, which would make
  // five.
  EXPECT_EQ(cJSON_GetArraySize(doc.get()), 4);  // nothing was added
  APARM_CreateBool(list, "flag", true);
  EXPECT_EQ(R("{\"selected\": ${flag}$}"), "{\"selected\": true}");
}

TEST_F(UiRender, ScreenNameBecomesFirstTemplateMemberAndSequenceNumbersRun) {
  const UIScreen* s = UIScreen_Find("scr001MainMenu");
  ASSERT_NE(s, nullptr);
  std::string a = R(s->pszTemplate, nullptr, s->szScreenName);
  // The quote in the name shows that the inserted screen name is escaped like any other value.
  std::string b = R(s->pszTemplate, nullptr, "odd\"name");
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> da(cJSON_Parse(a.c_str()), cJSON_Delete);
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> db(cJSON_Parse(b.c_str()), cJSON_Delete);
  ASSERT_TRUE(da && db);
  cJSON* ta = cJSON_GetObjectItem(da.get(), "template");
  EXPECT_STREQ(ta->child->string, "screenName");
  EXPECT_STREQ(ta->child->valuestring, "scr001MainMenu");
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(db.get(), "template"), "screenName")->valuestring, "odd\"name");
  double seqA = cJSON_GetObjectItem(da.get(), "clientSeqNum")->valuedouble;
  double seqB = cJSON_GetObjectItem(db.get(), "clientSeqNum")->valuedouble;
  EXPECT_EQ(seqB, seqA + 1);
  // The renderer reports the number it used last, not the next one.
  EXPECT_EQ(UIRender_ClientSeqNum(), static_cast<uint64_t>(seqB));
  EXPECT_STREQ(cJSON_GetObjectItem(da.get(), "commandStatus")->valuestring, "ClientConnected");
  // Without a screen name nothing is inserted.
  std::string c = R(s->pszTemplate);
  EXPECT_EQ(c.find("screenName"), std::string::npos);
  EXPECT_EQ(UIRender_LastMessage(), c);
}

TEST_F(UiRender, HeaderOperationMemory) {
  // The rows share the two globals, so each also shows that the row before leaves nothing behind.
  // Type and name are taken only as a pair from the header: an opname in the body does not
  // complete a lone optype in the header. An empty opname still stores "previous", yet counts as
  // not found.
  struct Case {
    const char* text;
    bool found;
    const char* type;
    const char* name;
  } cases[] = {
      {R"({"header": {"button": {"optype": "function", "opname": "fnGenTimerQuit"}}, "body": {"optype": "x"}})", true,
       "function", "fnGenTimerQuit"},
      {R"({"header": {"button": {"optype":"previous", "opname": ""}}, "body": {}})", false, "previous", ""},
      {R"({"body": {"actionRow": [{"optype": "screen", "opname": "scr001MainMenu"}]}})", false, "", ""},
      {R"({"header": {"button": {"optype": "screen"}}, "body": {"opname": "a"}})", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MQTTUI_FindHeaderButtonOpInfo(c.text), c.found);
    EXPECT_STREQ(cHeaderOpType, c.type);
    EXPECT_STREQ(cHeaderOpName, c.name);
  }
  // A rendering refreshes it from the template; the session's own answers can leave it alone.
  R(UIScreen_Find("scrUtilitiesMenu")->pszTemplate);
  EXPECT_STREQ(cHeaderOpType, "previous");
  // The final false keeps this rendering from touching the header operation, so "previous" from
  // the utilities menu is still there.
  UIRender_Generate(UIScreen_Find("scrClientMonitorOnly")->pszTemplate, nullptr, "scrClientMonitorOnly", false);
  EXPECT_STREQ(cHeaderOpType, "previous");
  R(UIScreen_Find("scrGenTimer")->pszTemplate);
  EXPECT_STREQ(cHeaderOpType, "function");
  EXPECT_STREQ(cHeaderOpName, "fnGenTimerQuit");
}

TEST(UiScreens, RegistryLookup) {
  EXPECT_EQ(UIScreen_Find("scrARCheck"), nullptr);
  EXPECT_EQ(UIScreen_Find(nullptr), nullptr);
  // Lookup is case-sensitive.
  EXPECT_EQ(UIScreen_Find("scr001mainmenu"), nullptr);
  const UIScreen* m = UIScreen_Find("scr001MainMenu");
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->szTemplateKind, "text_btnGroup_actionRow");
  // One name stands at both 30 and 240, so a name does not identify a single position in the order
  // table.
  EXPECT_STREQ(pszUIScreenRegistryOrder[30], "scr093ELDTestSetup");
  EXPECT_STREQ(pszUIScreenRegistryOrder[240], "scr093ELDTestSetup");
  EXPECT_STREQ(pszUIScreenRegistryOrder[0], "scrClientInit");
  EXPECT_STREQ(pszUIScreenRegistryOrder[275], "scrPFMonitor");
  // Registered records follow the registry order.
  size_t at = 0;
  // The position only moves forward, so a record that is out of order or not listed runs it to the
  // end and fails, as does every record after it.
  for (const UIScreen* const* p = ppUIScreens; *p; ++p) {
    while (at < UISCREEN_REGISTRY_ENTRIES && std::string(pszUIScreenRegistryOrder[at]) != (*p)->szScreenName) ++at;
    EXPECT_LT(at, UISCREEN_REGISTRY_ENTRIES) << (*p)->szScreenName;
  }
}

}  // namespace

// Every registered template renders to valid JSON and names only operations that exist.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "procedures/procedures.h"
#include "ui/aparm.h"
#include "ui/render.h"
#include "ui/screens.h"
#include "ui/uifunc.h"

namespace {

// Operations the screens name although nothing bears them; a press on one is answered by the
// "Not available on this unit" pop-up. Each family that lands one takes it off here.
const std::set<std::string> kDanglingScreens = {
    "scrARCheck",      // main menu "Apply / Release Check"
    "scrSetClock",     // utilities "Set Clock"
    "scr141TempFlow",  // header "Quit" of the soft-connection timer screen
};
const std::set<std::string> kDanglingFunctions = {
    "scrEraseResults",        // utilities "Erase Results" names a screen as function
    "fnSpecialCarSetup_002",  // given to a bare "Special Car Setup" button
    "",                       // header "Exit" of the connection-method screen
};

struct Op {
  std::string type, name;
};

void CollectOps(const cJSON* node, std::vector<Op>& ops) {
  if (!node) return;
  if (cJSON_IsObject(node)) {
    const cJSON* t = cJSON_GetObjectItemCaseSensitive(node, "optype");
    if (cJSON_IsString(t)) {
      const cJSON* n = cJSON_GetObjectItemCaseSensitive(node, "opname");
      ops.push_back({t->valuestring, cJSON_IsString(n) ? n->valuestring : ""});
    }
  }
  for (const cJSON* c = node->child; c; c = c->next) CollectOps(c, ops);
}

struct UiScreenSweep : ::testing::Test {
  APARM* list = APARM_AllocList(128);
  UiScreenSweep() {
    UIRender_SetParamList(list);
    for (const char* s : {"uid", "commandstatus", "TimerString", "TextBox1", "SCTTitleSection", "OpenValveList"})
      APARM_CreateString(list, s, "x\"y\\z");
    APARM_CreateUInt(list, "clientseqnum", 0, 0);
    APARM_CreateUInt(list, "commandseqnum", 0, 0);
  }
  ~UiScreenSweep() override {
    UIRender_SetParamList(nullptr);
    APARM_FreeList(list);
  }
};

TEST_F(UiScreenSweep, EveryTemplateRendersToValidJsonWithKnownOperations) {
  DPARM full;
  DPARM_Reset(&full, DPARM_MAX_ENTRIES);
  for (int i = 0; i < static_cast<int>(DPARM_MAX_ENTRIES); ++i) DPARM_SetParam_String(&full, i, "d\"\n", 0);
  std::set<std::string> inOrder(pszUIScreenRegistryOrder, pszUIScreenRegistryOrder + UISCREEN_REGISTRY_ENTRIES);
  std::vector<const UIScreen*> all;
  for (const UIScreen* const* p = ppUIScreens; *p; ++p) all.push_back(*p);
  for (const UIScreen* const* p = ppUIScreensUnregistered; *p; ++p) all.push_back(*p);
  ASSERT_FALSE(all.empty());
  for (const UIScreen* s : all) {
    for (const DPARM* dyn : {static_cast<const DPARM*>(nullptr), static_cast<const DPARM*>(&full)}) {
      SCOPED_TRACE(std::string(s->szScreenName) + (dyn ? " with list" : " without list"));
      const char* text = MQTTUI_GenerateJSONMessage(s->pszTemplate, dyn, s->szScreenName);
      ASSERT_NE(text, nullptr);
      std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_Parse(text), cJSON_Delete);
      ASSERT_TRUE(doc) << text;
      const cJSON* tmpl = cJSON_GetObjectItemCaseSensitive(doc.get(), "template");
      ASSERT_TRUE(cJSON_IsObject(tmpl));
      EXPECT_STREQ(tmpl->child->string, "screenName");
      EXPECT_STREQ(tmpl->child->valuestring, s->szScreenName);
      const cJSON* body = cJSON_GetObjectItemCaseSensitive(tmpl, "body");
      const cJSON* name = cJSON_GetObjectItemCaseSensitive(body, "name");
      ASSERT_TRUE(cJSON_IsString(name));
      EXPECT_STREQ(name->valuestring, s->szTemplateKind);
      EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(doc.get(), "clientSeqNum")));
      EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(doc.get(), "commandSeqNum")));
      EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(doc.get(), "clientId")->valuestring, "x\"y\\z");
      std::vector<Op> ops;
      CollectOps(tmpl, ops);
      for (const Op& op : ops) {
        SCOPED_TRACE(op.type + " " + op.name);
        if (op.type == "function") {
          // A name from a parameter (the calibrations' save question) is filled at run time.
          EXPECT_TRUE(UIFunction_IsRow(op.name.c_str()) || kDanglingFunctions.count(op.name) || op.name == "x\"y\\z");
        } else if (op.type == "screen") {
          // Registered, or a registry name whose family has not landed yet, or known dangling.
          EXPECT_TRUE(UIScreen_Find(op.name.c_str()) || inOrder.count(op.name) || kDanglingScreens.count(op.name));
        } else {
          EXPECT_EQ(op.type, "previous");
          EXPECT_EQ(op.name, "");
        }
      }
    }
  }
}

// True when a press of this operation does something: "previous", a screen that exists, or a
// function row that has a handler.
bool Resolves(const Op& op) {
  if (op.type == "previous") return true;
  if (op.type == "screen") return UIScreen_Find(op.name.c_str()) != nullptr;
  if (op.type != "function") return false;
  UIFunctionRowInfo info{};
  for (size_t r = 0; UIFunction_RowInfo(r, &info); ++r)
    if (info.pszName && op.name == info.pszName) return info.bBound;
  return false;
}

// With every family bound, no screen leaves the operator without a press that works. The
// session's own screens are left by the page's Connect, Take control and Start again; an
// operation named by a parameter is filled at run time and checked by its family's tests.
TEST_F(UiScreenSweep, EveryScreenHasAWayOn) {
  const std::set<std::string> kSessionScreens = {"scrClientInit", "scrClientMonitorOnly", "scrSessionTimeout"};
  UIFunction_ResetBindingsForTest();
  PROC_BindFunctions();
  std::vector<std::string> trapped;
  for (const UIScreen* const* p = ppUIScreens; *p; ++p) {
    const UIScreen* s = *p;
    if (kSessionScreens.count(s->szScreenName)) continue;
    const char* text = MQTTUI_GenerateJSONMessage(s->pszTemplate, nullptr, s->szScreenName);
    ASSERT_NE(text, nullptr) << s->szScreenName;
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_Parse(text), cJSON_Delete);
    ASSERT_TRUE(doc) << s->szScreenName;
    std::vector<Op> ops;
    CollectOps(cJSON_GetObjectItemCaseSensitive(doc.get(), "template"), ops);
    bool any = false;
    for (const Op& op : ops) any = any || Resolves(op) || op.name == "x\"y\\z";
    if (!any) trapped.push_back(s->szScreenName);
  }
  UIFunction_ResetBindingsForTest();
  EXPECT_TRUE(trapped.empty()) << ::testing::PrintToString(trapped);
}

TEST(UiScreenRegistry, CountsPerKindOnceAllFamiliesHaveLanded) {
  size_t entries = 0;
  std::map<std::string, int> kinds;
  std::vector<std::string> missing;
  for (size_t i = 0; i < UISCREEN_REGISTRY_ENTRIES; ++i) {
    const UIScreen* s = UIScreen_Find(pszUIScreenRegistryOrder[i]);
    if (!s) {
      missing.push_back(pszUIScreenRegistryOrder[i]);
      continue;
    }
    ++entries;
    ++kinds[s->szTemplateKind];
  }
  if (!missing.empty()) GTEST_SKIP() << missing.size() << " registry screens not written yet, first " << missing[0];
  EXPECT_EQ(entries, 276u);
  std::map<std::string, int> want = {{"text_actionRow", 98},
                                     {"text_timer", 76},
                                     {"text_btnGroup_actionRow", 49},
                                     {"popupModal", 28},
                                     {"text_formGroup_actionRow", 7},
                                     {"text_table_btnGroup_actionRow", 5},
                                     {"userMode", 2},
                                     {"carInfo", 2},
                                     {"specialCarSetup", 2},
                                     {"manualOperations", 2},
                                     {"softwareUpdate", 2},
                                     {"settings", 2},
                                     {"graph_text_actionRow", 1}};
  EXPECT_EQ(kinds, want);
  for (const char* n : {"pup025", "scr4PFlowthru1"}) {
    EXPECT_EQ(UIScreen_Find(n), nullptr);
    EXPECT_NE(UIScreen_Record(n), nullptr);
  }
}

}  // namespace

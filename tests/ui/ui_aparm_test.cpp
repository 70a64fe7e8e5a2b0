/*
 * Tests the value lists behind the UI screens: typed values and their text form, lists searched by
 * name, and lists addressed by index. Most tests write a value through a create or set call and
 * read it back as text, so storage and formatting are checked together. The fixture gives a test
 * its own named list and frees it afterwards.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ui/aparm.h"

namespace {

struct UiListFixture : ::testing::Test {
  APARM* list = APARM_AllocList(128);
  ~UiListFixture() override { APARM_FreeList(list); }
  std::string Str(const char* name) {
    char out[APARM_FORMAT_SIZE];
    // Works for unknown names too, because the call then leaves an empty text in the buffer.
    APARM_GetParamString(list, name, out);
    return out;
  }
};

std::string Fmt(uint32_t type, uint32_t decimals, const void* v, size_t n) {
  // The value sits in a full-size zeroed buffer, so a one-byte bool is followed by zeros. n must
  // not exceed APARM_VALUE_SIZE.
  uint8_t value[APARM_VALUE_SIZE] = {};
  std::memcpy(value, v, n);
  char out[APARM_FORMAT_SIZE];
  char* end = APARM_CreateParamString(value, type, decimals, out);
  // The returned pointer stands on the closing NUL, which lets a caller append more text there.
  EXPECT_EQ(static_cast<size_t>(end - out), std::strlen(out));
  return out;
}

TEST(UiApFormat, TypedValuesFormatAsTheScreensShowThem) {
  // Integers are stored scaled: 9050 with 2 decimals prints as 90.50. Nine decimals is the largest
  // count seen to work, and 10 is treated as none. INT_MIN is included because its magnitude does
  // not fit an int32_t. A double with 0 decimals gets six digits, and an unknown type gives an
  // empty text.
  struct Case {
    uint32_t type, decimals;
    // 64 bits wide, so that one column can hold both INT_MIN and UINT32_MAX.
    int64_t iv;
    double dv;
    const char* want;
  } cases[] = {
      {APARM_TYPE_UINT, 2, 9050, 0, "90.50"},
      {APARM_TYPE_INT, 1, -5, 0, "-0.5"},
      {APARM_TYPE_UINT, 3, 5, 0, "0.005"},
      {APARM_TYPE_UINT, 0, 5, 0, "5"},
      {APARM_TYPE_UINT, 10, 5, 0, "5"},
      {APARM_TYPE_INT, 0, -42, 0, "-42"},
      {APARM_TYPE_INT, 2, INT_MIN, 0, "-21474836.48"},
      {APARM_TYPE_INT, 9, INT_MIN, 0, "-2.147483648"},
      {APARM_TYPE_INT, 0, INT_MIN, 0, "-2147483648"},
      {APARM_TYPE_UINT, 9, UINT32_MAX, 0, "4.294967295"},
      {APARM_TYPE_DOUBLE, 0, 0, 12.5, "12.500000"},
      {APARM_TYPE_DOUBLE, 2, 0, 3.14159, "3.14"},
      {APARM_TYPE_BOOL, 0, 1, 0, "true"},
      {APARM_TYPE_BOOL, 3, 0, 0, "false"},
      {7, 0, 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    if (c.type == APARM_TYPE_DOUBLE) {
      EXPECT_EQ(Fmt(c.type, c.decimals, &c.dv, sizeof(c.dv)), c.want);
    } else if (c.type == APARM_TYPE_INT) {
      int32_t v = static_cast<int32_t>(c.iv);
      EXPECT_EQ(Fmt(c.type, c.decimals, &v, sizeof(v)), c.want);
    } else if (c.type == APARM_TYPE_BOOL) {
      uint8_t b = static_cast<uint8_t>(c.iv);
      EXPECT_EQ(Fmt(c.type, c.decimals, &b, 1), c.want);
    } else {
      uint32_t v = static_cast<uint32_t>(c.iv);
      EXPECT_EQ(Fmt(c.type, c.decimals, &v, sizeof(v)), c.want);
    }
  }
  // A huge double is cut to the 128-character limit rather than overrunning.
  double huge = 1e300;
  EXPECT_LE(Fmt(APARM_TYPE_DOUBLE, 0, &huge, sizeof(huge)).size(), 128u);
}

TEST_F(UiListFixture, TypedSettersOnlyChangeExistingEntries) {
  // A setter reports false for an unknown name and adds nothing; entries come from the create
  // calls.
  EXPECT_FALSE(APARM_SetParam_String(list, "TextBox1", "x", 0));
  EXPECT_EQ(APARM_NumEntries(list), 0u);
  APARM_CreateString(list, "TextBox1", "");
  EXPECT_TRUE(APARM_SetParam_String(list, "TextBox1", "hello", 0));
  EXPECT_EQ(Str("TextBox1"), "hello");
  // A setter may change the type of an entry, here from string to unsigned.
  EXPECT_TRUE(APARM_SetParam_UInt(list, "TextBox1", 9050, 2));
  EXPECT_EQ(Str("TextBox1"), "90.50");
  bool found = false;
  // The getter returns the stored 9050, not the displayed 90.50.
  EXPECT_EQ(APARM_GetParam_UInt(list, "TextBox1", &found), 9050u);
  EXPECT_TRUE(found);
  // A missing name also returns 0, so found is what tells it from a stored zero.
  EXPECT_EQ(APARM_GetParam_Int(list, "nothere", &found), 0);
  EXPECT_FALSE(found);
  EXPECT_TRUE(APARM_ClearParamVal(list, "TextBox1"));
  EXPECT_EQ(Str("TextBox1"), "0.00");  // the type stays
  EXPECT_EQ(Str("missing"), "");
  EXPECT_FALSE(APARM_SetParam_Bool(nullptr, "x", true));
  EXPECT_EQ(APARM_FindEntry(nullptr, "x", nullptr), -1);
}

TEST_F(UiListFixture, LongTextsAreCutAndShortBuffersAreNotOverread) {
  APARM_CreateString(list, "TextBox1", "");
  std::string longText(200, 'a');
  // A length of 0 means the whole text. 200 characters are cut to 127, which with the NUL makes
  // 128.
  EXPECT_TRUE(APARM_SetParam_String(list, "TextBox1", longText.c_str(), 0));
  EXPECT_EQ(Str("TextBox1"), std::string(127, 'a'));
  // A length larger than the caller's text: the copy stops at its NUL (ASan watches).
  const char* shortText = "abc";
  EXPECT_TRUE(APARM_SetParam_String(list, "TextBox1", shortText, 100));
  EXPECT_EQ(Str("TextBox1"), "abc");
  // A length shorter than the text limits the copy.
  EXPECT_TRUE(APARM_SetParam_String(list, "TextBox1", "abcdef", 2));
  EXPECT_EQ(Str("TextBox1"), "ab");
}

TEST_F(UiListFixture, NamesMatchOnFirst31CharactersAndIgnoreAlt) {
  APARM_CreateString(list, "uid", "web-7");
  bool hadAlt = false;
  // The "[alt]" ending is ignored in the search and reported through the flag, which is also set
  // back to false when the ending is absent.
  EXPECT_EQ(APARM_FindEntry(list, "uid[alt]", &hadAlt), 0);
  EXPECT_TRUE(hadAlt);
  EXPECT_EQ(Str("uid[alt]"), "web-7");
  EXPECT_EQ(APARM_FindEntry(list, "uid", &hadAlt), 0);
  EXPECT_FALSE(hadAlt);
  EXPECT_EQ(APARM_FindEntry(list, "UID", nullptr), -1);
  std::string name31(31, 'n');
  APARM_CreateUInt(list, (name31 + "tail").c_str(), 3, 0);
  EXPECT_EQ(APARM_FindEntry(list, name31.c_str(), nullptr), 1);
  // Names that differ only after character 31 are one and the same entry, at index 1.
  EXPECT_EQ(APARM_FindEntry(list, (name31 + "other").c_str(), nullptr), 1);
  // SetParam with an existing name replaces type and value instead of appending.
  APARM_CreateBool(list, "uid", true);
  EXPECT_EQ(APARM_NumEntries(list), 2u);
  EXPECT_EQ(Str("uid"), "true");
}

TEST_F(UiListFixture, GrowingKeepsTheHandleAndAllEntries) {
  APARM* handle = list;
  for (int i = 0; i < 129; ++i) APARM_CreateUInt(list, ("p" + std::to_string(i)).c_str(), i, 0);
  EXPECT_EQ(list, handle);
  EXPECT_EQ(APARM_NumEntries(list), 129u);
  // The 129th entry did not fit into 128, and the list grew by 32 to 160.
  EXPECT_EQ(APARM_AllocatedEntries(list), 160u);
  for (int i = 0; i < 129; ++i) EXPECT_EQ(Str(("p" + std::to_string(i)).c_str()), std::to_string(i));
  // Given an existing list, the call adds room for 10 more and returns the same handle, so
  // pointers held elsewhere stay usable.
  EXPECT_EQ(APARM_AllocList(list, 10), handle);
  EXPECT_EQ(APARM_AllocatedEntries(list), 170u);
}

TEST(UiDynList, SettersRespectTheDeclaredCount) {
  DPARM d;
  // With a count of 6, indexes 0 to 5 are valid; 6 and -1 are refused with 0.
  DPARM_Reset(&d, 6);
  EXPECT_EQ(DPARM_SetParam_String(&d, 5, "last", 0), 1);
  EXPECT_EQ(DPARM_SetParam_String(&d, 6, "beyond", 0), 0);
  EXPECT_EQ(DPARM_SetParam_String(&d, -1, "neg", 0), 0);
  EXPECT_EQ(DPARM_SetParam_String(&d, 0, nullptr, 0), 0);
  EXPECT_EQ(DPARM_SetParam_UInt(nullptr, 0, 1, 0), 0);
  EXPECT_EQ(DPARM_SetParam_Int(&d, 1, -5, 1), 1);
  EXPECT_EQ(DPARM_SetParam_Bool(&d, 2, true), 1);
  EXPECT_EQ(DPARM_SetParam_Double(&d, 3, 1.5), 1);
  char out[APARM_FORMAT_SIZE];
  APARM_GetDynParamString(&d.sParams[1], out);
  EXPECT_STREQ(out, "-0.5");
  // Every setter clears the previous value and decimals first.
  EXPECT_EQ(DPARM_SetParam_String(&d, 1, "x", 0), 1);
  EXPECT_EQ(d.sParams[1].dwDecimals, 0u);
  APARM_GetDynParamString(&d.sParams[1], out);
  EXPECT_STREQ(out, "x");
  // A count above the capacity is reduced to DPARM_MAX_ENTRIES.
  DPARM_Reset(&d, 99);
  EXPECT_EQ(d.iNumEntries, static_cast<int>(DPARM_MAX_ENTRIES));
}

}  // namespace

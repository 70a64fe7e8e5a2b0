// Operator command parser: any message text parses into a record whose counts stay within
// their arrays and whose texts end within their fields, or is refused with a known error.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ui/json_parse.h"

namespace {

template <size_t N>
void CheckText(const char (&text)[N]) {
  if (std::memchr(text, '\0', N) == nullptr) std::abort();
}

void CheckButton(const JSONParse_Button& b) {
  CheckText(b.szGroup);
  CheckText(b.szText);
  CheckText(b.szOpType);
  CheckText(b.szOpName);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Broker messages for the command topic are bounded by the session's mailbox.
  if (size > 64 * 1024) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  JSONControls* c = JSONParse_ParseControls(text.c_str(), 0);
  if (!c) {
    if (JSONParse_LastError() == JSONPARSE_OK || JSONParse_LastError() > JSONPARSE_ERR_UNKNOWN) std::abort();
    return 0;
  }
  CheckText(c->szTemplateName);
  if (c->wNumCheckBoxes > JSONPARSE_MAX_CHECKBOXES || c->wNumFormEntries > JSONPARSE_MAX_FORMENTRIES) std::abort();
  CheckButton(c->sHdrBtn);
  CheckButton(c->sActionBtn);
  CheckButton(c->sMenuBtn);
  CheckButton(c->sRadioBtn);
  for (int i = 0; i < c->wNumCheckBoxes; ++i) CheckButton(c->sCheckBoxes[i]);
  for (int i = 0; i < c->wNumFormEntries; ++i) {
    const JSONParse_FormEntry& f = c->sFormEntries[i];
    CheckText(f.szGroup);
    CheckText(f.szLabel);
    CheckText(f.szType);
    char out[APARM_FORMAT_SIZE];
    APARM_CreateParamString(f.sValue.bValue, f.sValue.dwType, f.sValue.dwDecimals, out);
    if (std::memchr(out, '\0', sizeof out) == nullptr) std::abort();
  }
  return 0;
}

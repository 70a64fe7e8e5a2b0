/*
 * Fills a screen template with current values and keeps the resulting JSON text in one shared
 * buffer. UIRender_Generate numbers the message, refreshes the header memory if asked, then holds
 * sBufferLock while Render copies the template and passes each ${name}$ to Substitute. Render
 * tracks whether it stands inside a JSON string, because that decides how Substitute writes a
 * value. The named list and the graph provider come in through their setters and are read as each
 * placeholder is filled.
 */
#include "ui/render.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "common/util.h"

char cHeaderOpType[32];
char cHeaderOpName[32];

namespace {

// Matched byte for byte, with one space after the colon; a template spaced differently gets no
// screenName line.
constexpr std::string_view kTemplateKey = "\"template\": {";
constexpr size_t kMaxPlaceholderName = 63;

std::atomic<APARM*> sParamList{nullptr};
std::atomic<UIRender_GraphFn> sGraphFn{nullptr};
std::mutex sBufferLock;  // the service report reads the buffer from another thread
std::string sOutput;
bool sHaveOutput = false;
std::atomic<uint64_t> sClientSeqNum{0};

// The pointer is loaded once, so the check and the call use the same function even if the provider
// is replaced in between. The range check comes before the narrowing to int.
const char* Graph(long index) {
  UIRender_GraphFn fn = sGraphFn.load();
  if (!fn || index < 0 || index > 2) return nullptr;
  return fn(static_cast<int>(index));
}

// A JSON number as the formatter produces them: -?digits[.digits][e[+-]digits].
bool IsJsonNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == start) return false;
  // JSON allows no leading zeros: "0" and "0.5" pass, while "007" has three digits starting with 0
  // and is refused, so Substitute writes null.
  if (s[start] == '0' && i - start > 1) return false;
  if (i < s.size() && s[i] == '.') {
    size_t f = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == f) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t e = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == e) return false;
  }
  return i == s.size();
}

// Parses "#N" / "@N"; false when the rest is not a plain decimal number.
bool IndexOf(std::string_view name, long* out) {
  if (name.size() < 2) return false;
  std::string digits(name.substr(1));
  char* end = nullptr;
  // strtol also takes a sign, so "#-1" yields -1; the callers therefore check the range
  // themselves.
  long v = std::strtol(digits.c_str(), &end, 10);
  if (end == digits.c_str() || *end != '\0') return false;
  *out = v;
  return true;
}

// Writes one placeholder's value. Inside a JSON string the value is escaped; outside one it
// must be a JSON literal, else null, so no value can change the document's structure.
void Substitute(std::string& out, std::string_view name, const DPARM* dyn, bool inString) {
  char value[APARM_FORMAT_SIZE];
  value[0] = '\0';
  long index = 0;
  // With no provider or an index above 2, nothing is written inside a string and [] outside one.
  // Outside a string the graph text goes in unchecked, so the provider must deliver valid JSON.
  if (!name.empty() && name[0] == '@' && IndexOf(name, &index) && index >= 0) {
    const char* g = Graph(index);
    if (inString) {
      if (g) UIRender_AppendEscaped(out, g);
    } else {
      out += g ? g : "[]";
    }
    return;
  }
  // Entries count from 1, so "#1" reads sParams[0]. Without a list, or with an index past
  // iNumEntries, the whole text is looked up as a named parameter instead.
  if (!name.empty() && name[0] == '#' && dyn && IndexOf(name, &index) && index >= 1 && index <= dyn->iNumEntries &&
      index <= static_cast<long>(DPARM_MAX_ENTRIES)) {
    APARM_GetDynParamString(&dyn->sParams[index - 1], value);
  } else {
    std::string key(name);
    APARM_GetParamString(sParamList.load(), key.c_str(), value);
  }
  if (inString) {
    UIRender_AppendEscaped(out, value);
  } else {
    std::string_view v(value);
    out += (IsJsonNumber(v) || v == "true" || v == "false") ? v : std::string_view("null");
  }
}

bool Render(std::string& out, const char* text, const DPARM* dyn, const char* screenName) {
  std::string_view t(text);
  bool inString = false, escaped = false;
  size_t i = 0;
  while (i < t.size()) {
    if (!inString && screenName && t.compare(i, kTemplateKey.size(), kTemplateKey) == 0) {
      out += kTemplateKey;
      out += "\n    \"screenName\": \"";
      UIRender_AppendEscaped(out, screenName);
      out += "\",";
      i += kTemplateKey.size();
      continue;
    }
    if (t.compare(i, 2, "${") == 0) {
      size_t close = t.find("}$", i + 2);
      if (close != std::string_view::npos) {
        size_t brace = t.find('}', i + 2);  // exists: close holds one
        // For "${a}$" at 0 the brace is at 3, the name is one character long and copying resumes
        // at 5. A name over 63 characters is cut for the lookup only; the whole placeholder is
        // still skipped.
        std::string_view name = t.substr(i + 2, std::min(brace - (i + 2), kMaxPlaceholderName));
        Substitute(out, name, dyn, inString);
        // Resume after "}$"; a lone "}" only skips itself rather than eating the next byte.
        i = brace + ((brace + 1 < t.size() && t[brace + 1] == '$') ? 2 : 1);
        continue;
      }
    }
    char c = t[i++];
    out += c;
    // The character after a backslash is taken as it is, so an escaped quote does not end the
    // string.
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    }
  }
  return true;
}

}  // namespace

void UIRender_AppendEscaped(std::string& out, const char* text) { UTIL_AppendJsonEscaped(out, text); }

void UIRender_SetParamList(APARM* list) { sParamList.store(list); }
APARM* UIRender_ParamList() { return sParamList.load(); }
void UIRender_SetGraphProvider(UIRender_GraphFn fn) { sGraphFn.store(fn); }
uint64_t UIRender_ClientSeqNum() { return sClientSeqNum.load(); }

void UIRender_ResetForTest() {
  std::lock_guard guard(sBufferLock);
  sOutput.clear();
  sHaveOutput = false;
  sClientSeqNum.store(0);
  cHeaderOpType[0] = cHeaderOpName[0] = '\0';
}

std::string UIRender_LastMessage() {
  std::lock_guard guard(sBufferLock);
  return sHaveOutput ? sOutput : std::string();
}

bool MQTTUI_FindHeaderButtonOpInfo(const char* templateText) {
  // Cleared before any check, so a template without a header button leaves both empty instead of
  // keeping the previous screen's operation.
  cHeaderOpType[0] = cHeaderOpName[0] = '\0';
  if (!templateText) return false;
  std::string_view t(templateText);
  size_t body = t.find("body");
  size_t type = t.find("\"optype\":");
  size_t name = t.find("\"opname\":");
  if (body == std::string_view::npos || type == std::string_view::npos || name == std::string_view::npos ||
      type > body || name > body)
    return false;
  // Skips blanks and the opening quote, then copies up to the closing quote, at most 31 characters
  // to leave room for the terminator.
  auto value = [&](size_t at, char* out) {
    size_t p = at;
    while (p < t.size() && t[p] == ' ') ++p;
    if (p < t.size() && t[p] == '"') ++p;
    size_t end = t.find('"', p);
    if (end == std::string_view::npos) end = t.size();
    size_t n = std::min<size_t>(end - p, 31);
    std::memcpy(out, t.data() + p, n);
    out[n] = '\0';
  };
  value(type + 9, cHeaderOpType);
  value(name + 9, cHeaderOpName);
  return cHeaderOpType[0] != '\0' && cHeaderOpName[0] != '\0';
}

const char* UIRender_Generate(const char* templateText, const DPARM* dyn, const char* screenName,
                              bool refreshHeaderMemory) {
  if (!templateText) {
    std::printf("MQTTUI_GenerateJSONMessage: Msg source NULL!\n");
    return nullptr;
  }
  // The message carries its own number, also when it is never published.
  uint64_t seq = sClientSeqNum.fetch_add(1) + 1;
  // Set before Render runs, so a placeholder for clientseqnum shows this message's own number; the
  // parameter carries the low 32 bits of the counter.
  APARM_SetParam_UInt(sParamList.load(), "clientseqnum", static_cast<uint32_t>(seq), 0);
  if (refreshHeaderMemory) MQTTUI_FindHeaderButtonOpInfo(templateText);
  std::lock_guard guard(sBufferLock);
  try {
    size_t estimate = std::strlen(templateText) + 1;
    // Growing in large steps spares later renderings a reallocation: a 10000-byte template needs a
    // capacity of 11025, and if that is lacking 27409 is reserved.
    if (sOutput.capacity() < estimate + 1024) sOutput.reserve(estimate + 17408);
    sOutput.clear();
    Render(sOutput, templateText, dyn, screenName);
  } catch (const std::bad_alloc&) {
    std::printf("MQTTUI_GenerateJSONMessage: realloc() fail!\n");
    // Drops the partly written text, so UIRender_LastMessage returns an empty string rather than a
    // fragment.
    sOutput = std::string();
    sHaveOutput = false;
    return nullptr;
  }
  sHaveOutput = true;
  return sOutput.c_str();
}

const char* MQTTUI_GenerateJSONMessage(const char* templateText, const DPARM* dyn, const char* screenName) {
  return UIRender_Generate(templateText, dyn, screenName, true);
}

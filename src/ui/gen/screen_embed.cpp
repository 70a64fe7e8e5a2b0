// Build step: turns the screen data files into the template records compiled into the program.
// Usage: screen_embed <out.cpp> <registry.txt> <screen.json>...
// Each data file holds {"screenName", "kind", "template": {...}}; the tool wraps the template
// object in the message envelope and writes it as the template text. A string value starting
// with "$raw:" is written without quotes (numeric, boolean and graph placeholders).
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/util.h"

namespace {

// For example "$raw:${volume}$" is written as ${volume}$ with no quotes, so the filled-in value
// can be a JSON number or boolean.
constexpr const char* kRawPrefix = "$raw:";
// Number of names expected before the "[unregistered]" line. The generated order array is
// dimensioned by UISCREEN_REGISTRY_ENTRIES, so both constants and the number in the error text
// have to change together.
constexpr size_t kRegistryEntries = 276;

// Returns 1 so that main can pass the result straight on as its exit status.
int Fail(const std::string& msg) {
  std::fprintf(stderr, "screen_embed: %s\n", msg.c_str());
  return 1;
}

// Binary mode keeps the bytes unchanged, which the comparison with the existing output at the end
// of main relies on. When the file cannot be opened, out keeps its old content.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

void EscapeJson(const char* s, std::string& out) {
  out += '"';
  UTIL_AppendJsonEscaped(out, s);
  out += '"';
}

void Indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

// Appends item to out, calling itself for nested values. The opening bracket gets no indent
// because it follows its key on the same line; level only places the children and the closing
// bracket. An object holding an empty array "a" at level 0 becomes a brace, the line "a": []
// indented by two spaces, and a closing brace. On failure err is set and out keeps the part
// already written.
bool Emit(const cJSON* item, std::string& out, int level, std::string& err) {
  if (cJSON_IsObject(item) || cJSON_IsArray(item)) {
    bool obj = cJSON_IsObject(item);
    const cJSON* child = item->child;
    if (!child) {
      out += obj ? "{}" : "[]";
      return true;
    }
    out += obj ? "{\n" : "[\n";
    for (; child; child = child->next) {
      Indent(out, level + 1);
      if (obj) {
        EscapeJson(child->string, out);
        out += ": ";
      }
      if (!Emit(child, out, level + 1, err)) return false;
      if (child->next) out += ',';
      out += '\n';
    }
    Indent(out, level);
    out += obj ? '}' : ']';
    return true;
  }
  if (cJSON_IsString(item)) {
    const char* s = item->valuestring;
    // The rest of a raw string is appended without escaping, so the data file itself must supply
    // text that fits at that place in the JSON.
    if (std::strncmp(s, kRawPrefix, std::strlen(kRawPrefix)) == 0) {
      out += s + std::strlen(kRawPrefix);
    } else {
      EscapeJson(s, out);
    }
    return true;
  }
  if (cJSON_IsBool(item)) {
    out += cJSON_IsTrue(item) ? "true" : "false";
    return true;
  }
  if (cJSON_IsNull(item)) {
    out += "null";
    return true;
  }
  if (cJSON_IsNumber(item)) {
    // cJSON allocates the printed text, so it has to go back through cJSON_free once copied.
    char* text = cJSON_PrintUnformatted(item);
    out += text;
    cJSON_free(text);
    return true;
  }
  err = "unsupported JSON value";
  return false;
}

// Written as a C string with octal escapes, so no byte of the template can end the literal.
void CString(const std::string& s, std::string& out) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '\n') {
      // Writes an escaped newline, then closes the literal and opens another on the next source
      // line. The compiler joins adjacent literals, so the template stays one string while the
      // generated file remains readable.
      out += "\\n\"\n    \"";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      // An octal escape ends after three digits, so padding to three keeps a digit that follows in
      // the text from being absorbed. Byte 0xC3 becomes \303. The question mark becomes \077 so
      // that two in a row cannot start a trigraph.
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

struct Screen {
  std::string name, kind, text;
};

// Cuts the directory and the extension: "screens/main.json" gives "main". Only a forward slash
// counts as separator.
std::string StemOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind(".json");
  return dot == std::string::npos ? base : base.substr(0, dot);
}

}  // namespace

// Reads the registry first, because every screen is checked against it, then loads all screens,
// builds the whole output in memory and writes it last. An error in the input therefore leaves the
// existing output file untouched.
int main(int argc, char** argv) {
  if (argc < 3) return Fail("usage: screen_embed <out.cpp> <registry.txt> <screen.json>...");
  std::string regText;
  if (!ReadFile(argv[2], regText)) return Fail(std::string("cannot read ") + argv[2]);
  std::vector<std::string> registry, unregistered;
  {
    std::istringstream in(regText);
    std::string line;
    bool inUnreg = false;
    while (std::getline(in, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      // Tested after trailing blanks and carriage returns are removed, so a line of spaces counts
      // as empty. Leading spaces are kept and would become part of the name.
      if (line.empty() || line[0] == '#') continue;
      if (line == "[unregistered]") {
        inUnreg = true;
        continue;
      }
      (inUnreg ? unregistered : registry).push_back(line);
    }
  }
  if (registry.size() != kRegistryEntries)
    return Fail("registry lists " + std::to_string(registry.size()) + " entries, expected 276");
  // Names from both sections are accepted for a data file; the section only decides which
  // generated list the screen lands in.
  std::set<std::string> known(registry.begin(), registry.end());
  known.insert(unregistered.begin(), unregistered.end());

  // Sorted by name, so the kScreen numbers and the generated text do not depend on the order of
  // the arguments.
  std::map<std::string, Screen> screens;
  for (int i = 3; i < argc; ++i) {
    std::string path = argv[i], data;
    if (!ReadFile(path, data)) return Fail("cannot read " + path);
    cJSON* root = cJSON_Parse(data.c_str());
    if (!root) return Fail(path + ": not valid JSON near '" + std::string(cJSON_GetErrorPtr()).substr(0, 40) + "'");
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(root, "screenName");
    const cJSON* kind = cJSON_GetObjectItemCaseSensitive(root, "kind");
    const cJSON* tmpl = cJSON_GetObjectItemCaseSensitive(root, "template");
    std::string err;
    // The type tests must stay first in this chain, since the later branches read valuestring
    // without testing it.
    if (!cJSON_IsString(name) || !cJSON_IsString(kind) || !cJSON_IsObject(tmpl)) {
      err = "needs string screenName, string kind and object template";
    } else if (StemOf(path) != name->valuestring) {
      err = "file name does not match screenName";
    } else if (std::strlen(name->valuestring) > 31 || std::strlen(kind->valuestring) > 31) {
      err = "screenName and kind are at most 31 characters";
    } else if (!known.count(name->valuestring)) {
      err = "screen is not listed in registry.txt";
    }
    Screen s;
    if (err.empty()) {
      s.name = name->valuestring;
      s.kind = kind->valuestring;
      // The envelope placeholders stay in the text for filling in later. Both sequence numbers
      // stand without quotes and so become JSON numbers.
      s.text =
          "{\n  \"clientId\": \"${uid}$\",\n  \"clientSeqNum\": ${clientseqnum}$,\n"
          "  \"commandSeqNum\": ${commandseqnum}$,\n  \"commandStatus\": \"${commandstatus}$\",\n"
          "  \"template\": ";
      // Level 1 because the template sits one step inside the envelope. The return value is not
      // needed: a failure sets err, which is tested once the tree is freed.
      Emit(tmpl, s.text, 1, err);
      s.text += "\n}\n";
    }
    // Frees the tree on the good and the bad path alike. name, kind and tmpl point into it and
    // must not be used afterwards; s and err hold their own copies.
    cJSON_Delete(root);
    if (!err.empty()) return Fail(path + ": " + err);
    if (screens.count(s.name)) return Fail(path + ": duplicate screen");
    screens[s.name] = s;
  }

  std::string out =
      "// Generated from screens/*.json by screen_embed; edit the data files, not this file.\n"
      "#include \"ui/screens.h\"\n\nnamespace {\n\n";
  std::map<std::string, std::string> symbol;
  int n = 0;
  for (const auto& [name, s] : screens) {
    std::string sym = "kScreen" + std::to_string(n++);
    symbol[name] = sym;
    out += "const UIScreen " + sym + " = {\"" + s.name + "\", \"" + s.kind + "\",\n    ";
    CString(s.text, out);
    out += "};\n\n";
  }
  out += "}  // namespace\n\nconst char* const pszUIScreenRegistryOrder[UISCREEN_REGISTRY_ENTRIES] = {\n";
  // Lists every registered name, including those for which no data file was given.
  for (const auto& name : registry) out += "    \"" + name + "\",\n";
  out += "};\n\nconst UIScreen* const ppUIScreens[] = {\n";
  // Follows registry order and skips names without a loaded screen, so positions here can differ
  // from those in pszUIScreenRegistryOrder. The closing nullptr marks the end.
  for (const auto& name : registry)
    if (symbol.count(name)) out += "    &" + symbol[name] + ",\n";
  out += "    nullptr};\n\nconst UIScreen* const ppUIScreensUnregistered[] = {\n";
  for (const auto& name : unregistered)
    if (symbol.count(name)) out += "    &" + symbol[name] + ",\n";
  out += "    nullptr};\n";

  std::string old;
  if (ReadFile(argv[1], old) && old == out) return 0;  // keeps dependants from rebuilding
  std::ofstream f(argv[1], std::ios::binary | std::ios::trunc);
  f << out;
  return f ? 0 : Fail(std::string("cannot write ") + argv[1]);
}

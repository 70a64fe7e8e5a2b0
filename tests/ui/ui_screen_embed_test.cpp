// The build step that embeds the screen data files refuses files that would break the registry.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/test_root.h"

namespace {

struct UiScreenEmbed : ::testing::Test {
  testsupport::TempRoot root;
  std::string dir = root.path();

  // Writes scrA and entries - 1 filler names, so the listed part has exactly the given count; pupX
  // follows the section mark and is not part of it.
  void Registry(int entries) {
    std::ofstream f(dir + "/registry.txt");
    f << "# test registry\nscrA\n";
    for (int i = 1; i < entries; ++i) f << "scrFill" << i << "\n";
    f << "[unregistered]\npupX\n";
  }
  // The temporary stream closes at the end of the statement, so the file is complete before Run
  // starts the tool.
  void Screen(const std::string& file, const std::string& text) { std::ofstream(dir + "/" + file) << text; }
  int Run(const std::string& files) {
    std::string cmd = std::string(ZANTH_SCREEN_EMBED) + " " + dir + "/out.cpp " + dir + "/registry.txt " + files +
                      " 2>" + dir + "/err.txt";
    int rc = std::system(cmd.c_str());
    // An exit status is returned as it is, and an end by signal as -1, so 0 means success only.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  // A file that cannot be opened reads as empty text.
  std::string Read(const std::string& name) {
    std::ifstream f(dir + "/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

TEST_F(UiScreenEmbed, WritesRecordsAndRefusesBrokenFiles) {
  Registry(276);
  const std::string good =
      R"({"screenName":"scrA","kind":"k","template":{"header":{"title":"T \"q\""},"body":{"name":"k","n":"$raw:${#1}$"}}})";
  Screen("scrA.json", good);
  ASSERT_EQ(Run(dir + "/scrA.json"), 0) << Read("err.txt");
  std::string out = Read("out.cpp");
  EXPECT_NE(out.find("\\\"template\\\": {\\n"), std::string::npos);
  EXPECT_NE(out.find("\\\"n\\\": ${#1}$"), std::string::npos);     // raw value without quotes
  EXPECT_NE(out.find("T \\\\\\\"q\\\\\\\""), std::string::npos);  // quote stays escaped in the JSON text
  EXPECT_NE(out.find("&kScreen0,"), std::string::npos);

  // Each row is checked by its message too, since a nonzero status alone would not tell which rule
  // refused the file.
  struct Case {
    const char* what;
    const char* file;
    std::string text;
    const char* error;
  } cases[] = {
      {"not json", "scrA.json", "{", "not valid JSON"},
      {"name differs from file", "scrA.json", R"({"screenName":"scrB","kind":"k","template":{}})", "does not match"},
      {"not listed", "scrZ.json", R"({"screenName":"scrZ","kind":"k","template":{}})", "not listed"},
      {"no kind", "scrA.json", R"({"screenName":"scrA","template":{}})", "needs string screenName"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Screen(c.file, c.text);
    EXPECT_NE(Run(dir + "/" + c.file), 0);
    EXPECT_NE(Read("err.txt").find(c.error), std::string::npos) << Read("err.txt");
  }
  // The last row left scrA.json without a kind; putting the valid text back leaves the short
  // registry as the only reason to refuse.
  Screen("scrA.json", good);
  Registry(275);
  EXPECT_NE(Run(dir + "/scrA.json"), 0);
  EXPECT_NE(Read("err.txt").find("expected 276"), std::string::npos);
}

}  // namespace

/*
 * Makes a fresh directory under the system's temporary path, points the platform layer at it and
 * takes both back on destruction. Board paths are appended to the root as plain text, so they need
 * their leading slash.
 */
#include "support/test_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/platform.h"

namespace testsupport {

TempRoot::TempRoot() {
  // mkdtemp replaces the six X characters in place, so tmpl must be writable and holds the real
  // name afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zanth-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  platform::SetRoot(path_);
}

TempRoot::~TempRoot() {
  platform::ClearRootOverride();
  // File system errors land in ec instead of being thrown out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempRoot::MakeDir(const std::string& boardPath) const {
  std::filesystem::create_directories(Real(boardPath));
}

void TempRoot::WriteFile(const std::string& boardPath, const std::string& content) const {
  std::filesystem::create_directories(std::filesystem::path(Real(boardPath)).parent_path());
  std::ofstream out(Real(boardPath), std::ios::binary | std::ios::trunc);
  out << content;
}

std::string TempRoot::ReadFile(const std::string& boardPath) const {
  std::ifstream in(Real(boardPath), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempRoot::Exists(const std::string& boardPath) const {
  return std::filesystem::exists(Real(boardPath));
}

}  // namespace testsupport

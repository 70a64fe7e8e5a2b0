// A private platform root per test: a fresh temporary tree that the platform layer points at
// for the test's lifetime, removed afterwards.
#pragma once

#include <string>

namespace testsupport {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  // Real path of a board path under this root.
  std::string Real(const std::string& boardPath) const { return path_ + boardPath; }
  // Creates the directories of a board path under this root.
  void MakeDir(const std::string& boardPath) const;
  void WriteFile(const std::string& boardPath, const std::string& content) const;
  std::string ReadFile(const std::string& boardPath) const;
  bool Exists(const std::string& boardPath) const;

 private:
  std::string path_;
};

}  // namespace testsupport

// A fresh folder under /mnt, where output folders are allowed to live (the
// system refuses export folders under /tmp and other system places); removed
// with everything in it. Tests run as root in CI.
#pragma once

#include <string>

namespace veko::test {

class ExportDir {
 public:
  ExportDir();
  ~ExportDir();
  ExportDir(const ExportDir&) = delete;
  ExportDir& operator=(const ExportDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace veko::test

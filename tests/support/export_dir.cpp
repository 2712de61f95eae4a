/*
 * Makes a uniquely named folder under /mnt and deletes it at the end of the object's life.
 */
#include "support/export_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace veko::test {

ExportDir::ExportDir() {
  std::filesystem::create_directories("/mnt");
  std::string pattern = "/mnt/veko-export-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a folder under /mnt");
  path_ = pattern;
}

ExportDir::~ExportDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace veko::test

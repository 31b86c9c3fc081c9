/*
 * Ties a uniquely named directory's life to an object's.
 */
#include "support/temp_dir.h"

#include <stdexcept>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace voruduv_studio::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrelle-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so pattern then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing in the destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace voruduv_studio::testing

#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "utils/random.h"

namespace voruduv_studio::testing {

// A fresh directory under the system's temporary directory, removed with its contents.
class ScopedTempDir {
 public:
  ScopedTempDir()
      : path_(std::filesystem::temp_directory_path() / ("ostrelle-test-" + utils::random_hex(8))) {
    std::filesystem::create_directories(path_);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ~ScopedTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace voruduv_studio::testing

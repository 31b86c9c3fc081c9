#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace voruduv_studio::testing {

// Puts the fake `wg` first on PATH for the life of the object, with a temporary directory for its
// answers and its log of argument vectors. Restores PATH afterwards.
class FakeWg {
 public:
  FakeWg();
  ~FakeWg();
  FakeWg(const FakeWg&) = delete;
  FakeWg& operator=(const FakeWg&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  // Writes one answer file ("public-key", "dump", "stderr", "exit", "signal").
  void answer(const std::string& name, const std::string& content) const;
  // Each run's arguments, in order.
  std::vector<std::vector<std::string>> runs() const;
  // PATH with the fake's directory first, for child processes of a test.
  std::string path_env() const { return path_; }

 private:
  TempDir dir_;
  std::string old_path_;
  bool had_path_ = false;
  std::string path_;
};

}  // namespace voruduv_studio::testing

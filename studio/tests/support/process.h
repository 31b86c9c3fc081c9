#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace voruduv_studio::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs a program (a bare name is looked up on PATH) to completion with an argument vector (no
// shell), the current environment plus `env`, and its standard output and error captured in files
// under `scratch`.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env,
                          const std::filesystem::path& scratch);

}  // namespace voruduv_studio::testing

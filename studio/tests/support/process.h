#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace voruduv_studio::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs a program to completion with an argument vector (no shell), the current environment plus
// `env`, and its standard output and error captured in files under `scratch`.
// Starts a program the same way without waiting for it, its output going to the two files. The
// pid, or -1 with errno set when it could not start; the caller reaps it.
pid_t spawn_process(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env,
                    const std::filesystem::path& out_path, const std::filesystem::path& err_path);

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env,
                          const std::filesystem::path& scratch);

}  // namespace voruduv_studio::testing

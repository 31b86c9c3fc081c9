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

// Starts a program (a bare name is looked up on PATH) with an argument vector (no shell) and the
// current environment plus `env`, without waiting for it, its output going to the two files. The
// pid, or -1 with errno set when it could not start; the caller reaps it.
pid_t spawn_process(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env,
                    const std::filesystem::path& out_path, const std::filesystem::path& err_path);

// Runs a program as spawn_process does, to completion, with its standard output and error
// captured in files under `scratch`.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env,
                          const std::filesystem::path& scratch);

}  // namespace voruduv_studio::testing

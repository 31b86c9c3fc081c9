#pragma once

#include <string>
#include <vector>

namespace voruduv_studio::testing {

// Runs a program found on PATH with these arguments (no shell), its output discarded, and gives
// its exit status, or -1 when it could not be started or did not exit normally.
int run_command(const std::vector<std::string>& argv);

}  // namespace voruduv_studio::testing

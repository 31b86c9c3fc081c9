#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "utils/error.h"

namespace voruduv_studio::utils::process {

struct Output {
  // The exit code, or none when a signal ended the child.
  std::optional<int> exit_code;
  std::string out;
  std::string err;

  bool success() const { return exit_code == 0; }
};

// Runs argv[0] (found through PATH) with argv as its argument vector — never through a shell —
// with standard input empty, capturing both output streams whole. A child still running after
// `time_limit` is killed and reaped, and the run fails. Failures to start or wait carry the
// operating-system error.
Result<Output> run(std::span<const std::string> argv, std::chrono::milliseconds time_limit);

}  // namespace voruduv_studio::utils::process

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "worker/stage_context.h"

namespace voruduv_studio::worker::smell_test {

// The model's answer about a transcript. "failure_mode" is junk; any other verdict is clean.
struct SmellVerdict {
  std::string verdict;
  std::optional<std::string> category;
  std::optional<double> confidence;
  std::optional<std::string> rationale;
};

// Reads the reply as exactly one JSON object (white space around it at most): "verdict" a
// string, the others string/number or null or absent; a repeated key is refused.
Result<SmellVerdict> parse_verdict(std::string_view reply);

// The "smell_test" stage: asks the model whether T1 is a recogniser failure. Clean queues
// "clean_t2"; junk marks the transcript as a junk candidate and stops the chain.
Status run(const StageContext& ctx);

}  // namespace voruduv_studio::worker::smell_test

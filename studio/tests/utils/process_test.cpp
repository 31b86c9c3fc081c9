/*
 * Runs real child processes through run and checks two endings: a normal exit, with both streams
 * and the exit code kept apart, and a kill at the time limit.
 */
#include <gtest/gtest.h>

#include "utils/process.h"

namespace voruduv_studio::utils::process {
namespace {

using namespace std::chrono_literals;

TEST(Process, CapturesBothStreamsAndTheExitCodeWithoutAShell) {
  // The inner sh takes the last argument as $0, so its text is never expanded.
  std::vector<std::string> argv = {"sh", "-c", "printf out; printf err >&2; exit 3", "$(touch x)"};
  auto output = run(argv, 5s);
  ASSERT_TRUE(output.has_value()) << output.error().message();
  EXPECT_EQ(output->out, "out");
  EXPECT_EQ(output->err, "err");
  EXPECT_EQ(output->exit_code, 3);
}

TEST(Process, KillsAChildThatOutlivesItsTimeLimit) {
  std::vector<std::string> argv = {"sleep", "30"};
  auto output = run(argv, 200ms);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().message(), "timed out after 200 ms");
}

}  // namespace
}  // namespace voruduv_studio::utils::process

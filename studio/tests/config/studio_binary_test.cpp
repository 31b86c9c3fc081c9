// Runs the built program the way an operator does and checks how it refuses a bad config.
#include <string>

#include <gtest/gtest.h>

#include "config/config_fixture.h"
#include "support/process.h"

namespace voruduv_studio::testing {
namespace {

// Three failures are provoked in turn inside one ConfigDir: a value that does not parse, one that
// parses but fails validation, and a path with no file. Each run must exit with 1 and match the
// captured error text as a whole, so a reworded message or an extra line fails too.
TEST(StudioBinary, PrintsTheErrorChainAndExitsOneOnABadConfig) {
  ConfigDir dir;
  auto config =
      dir.write_config(replace_once(kMinimalConfig, "http_port = 8723", "http_port = 70000"));
  for (const auto& argv :
       {std::vector<std::string>{OSTRELLE_STUDIO_BINARY, "--config", config},
        std::vector<std::string>{OSTRELLE_STUDIO_BINARY, "--config=" + config.string()}}) {
    SCOPED_TRACE(argv.back());
    auto run = run_process(argv, {}, dir.path());
    EXPECT_EQ(run.exit_code, 1);
    // 70000 is above 65535, the largest u16. Column 13 is where the number starts, after the 12
    // characters of "http_port = ".
    EXPECT_EQ(run.err, "error: parsing config file " + config.string() +
                           ": invalid value: integer `70000`, expected u16 for key `http_port` at "
                           "line 4, column 13\n");
  }

  auto validation =
      dir.write_config(replace_once(kMinimalConfig, "[stt]\n", "[stt]\ndevice = \"gpu\"\n"));
  auto run = run_process({OSTRELLE_STUDIO_BINARY, "--config", validation.string()}, {}, dir.path());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "error: stt.device 'gpu' invalid (expected one of [\"auto\", \"cpu\", \"cuda\", "
            "\"metal\"])\n");

  // Nothing is written at this path, so the open fails with errno 2.
  auto missing = dir.path() / "missing.toml";
  run = run_process({OSTRELLE_STUDIO_BINARY, "--config", missing.string()}, {}, dir.path());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "error: reading config file " + missing.string() +
                         ": No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace voruduv_studio::testing

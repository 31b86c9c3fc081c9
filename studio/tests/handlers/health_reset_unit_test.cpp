/*
 * Checks two pure helpers of the health handler: the free-space percentage and the texts that name
 * the configured speech and language models.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "handlers/health.h"

namespace voruduv_studio::handlers {
namespace {

TEST(StatusFigures, FreeSpaceRoundsDownAndModelsNameTheirSettings) {
  // 999 of 10000 is 9.99 percent and reads 9, not 10.
  EXPECT_EQ(health::free_percent(999, 10000), 9u);
  EXPECT_EQ(health::free_percent(1000, 10000), 10u);
  EXPECT_EQ(health::free_percent(0, 0), std::nullopt);
  // UINT64_MAX times 100 does not fit in 64 bits, so a plain multiply-then-divide would fail here.
  EXPECT_EQ(health::free_percent(UINT64_MAX, UINT64_MAX), 100u);

  config::Config config;
  config.stt.model = "ggml-base.bin";
  config.llm.model = "qwen";
  config.llm.runtime = "ollama";
  config.llm.enabled = true;
  auto info = health::model_info(config);
  EXPECT_EQ(info.stt, "ggml-base.bin (q8_0, auto)");
  EXPECT_EQ(info.llm, "qwen (ollama)");
  config.llm.enabled = false;
  EXPECT_EQ(health::model_info(config).llm, "qwen (disabled in first cut)");
}

}  // namespace
}  // namespace voruduv_studio::handlers

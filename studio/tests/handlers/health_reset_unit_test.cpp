#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "handlers/health.h"
#include "handlers/reset.h"

namespace voruduv_studio::handlers {
namespace {

TEST(ResetGuard, RefusesPagesOfOtherSites) {
  struct Case {
    std::optional<std::string> origin, host, fetch_site;
    bool cross;
  };
  const Case cases[] = {
      {std::nullopt, "127.0.0.1:8080", std::nullopt, false},  // a script, not a page
      {"http://127.0.0.1:8080", "127.0.0.1:8080", "same-origin", false},
      {std::nullopt, std::nullopt, "none", false},
      {"http://evil.example", "127.0.0.1:8080", std::nullopt, true},
      {"null", "127.0.0.1:8080", std::nullopt, true},
      {"http://127.0.0.1:9999", "127.0.0.1:8080", std::nullopt, true},
      {"https://127.0.0.1:8080", "127.0.0.1:8080", std::nullopt, true},
      {"http://127.0.0.1:8080", std::nullopt, std::nullopt, true},
      {std::nullopt, "127.0.0.1:8080", "cross-site", true},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", "cross-site", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("-") + " " + c.host.value_or("-") + " " +
                 c.fetch_site.value_or("-"));
    EXPECT_EQ(reset::is_cross_site(c.origin, c.host, c.fetch_site), c.cross);
  }
}

TEST(StatusFigures, FreeSpaceRoundsDownAndModelsNameTheirSettings) {
  EXPECT_EQ(health::free_percent(999, 10000), 9u);
  EXPECT_EQ(health::free_percent(1000, 10000), 10u);
  EXPECT_EQ(health::free_percent(0, 0), std::nullopt);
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

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "level_emitter.h"
#include "window_events.h"

namespace voruduv_shell {
namespace {

TEST(LevelEmitter, SendsChangesAboveTheStepAndEveryFallToZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float last;
    float level;
    bool emit;
  };
  const Case cases[] = {
      {nan, 0.0f, true},       // the first tick at rest
      {nan, 0.5f, false},      // NaN compares false, and only a zero is sent from NaN
      {0.0f, 0.0f, false},     // steady silence
      {0.0f, 0.5f, true},
      {0.5f, 0.503f, false},   // within the step
      {0.5f, 0.505f, true},
      {0.5f, 0.002f, true},
      {0.002f, 0.0f, true},    // a fall to zero is always sent
      {0.0f, 0.004f, false},   // exactly the step is not more than it
      {1.0f, 1.0f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.last) + " -> " + std::to_string(c.level));
    EXPECT_EQ(should_emit_level(c.last, c.level), c.emit);
  }

  // The sequence from the rest level: 0.5, 0.503, 0.503 send only 0.5; 0.002 and 0 are sent.
  float last = 0.0f;
  std::vector<float> sent;
  for (float level : {0.5f, 0.503f, 0.503f, 0.002f, 0.0f, 0.0f}) {
    if (should_emit_level(last, level)) {
      sent.push_back(level);
      last = level;
    }
  }
  EXPECT_EQ(sent, (std::vector<float>{0.5f, 0.002f, 0.0f}));
}

TEST(BadgeCounter, CountsOnlyWhileUnfocusedAndEveryFocusClears) {
  enum class Step { kNotice, kFocus, kBlur };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::optional<uint64_t>> shown;  // one per notice
  };
  using S = Step;
  const Case cases[] = {
      {"focused from the start", {S::kNotice}, {std::nullopt}},
      {"three in the background", {S::kBlur, S::kNotice, S::kNotice, S::kNotice}, {1, 2, 3}},
      {"focus clears", {S::kBlur, S::kNotice, S::kFocus, S::kBlur, S::kNotice}, {1, 1}},
      {"focused notices are dropped", {S::kBlur, S::kFocus, S::kNotice}, {std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BadgeCounter badge;
    std::vector<std::optional<uint64_t>> shown;
    for (Step step : c.steps) {
      if (step == S::kNotice) shown.push_back(badge.on_transcription());
      else badge.on_focus_changed(step == S::kFocus);
    }
    EXPECT_EQ(shown, c.shown);
  }
}

}  // namespace
}  // namespace voruduv_shell

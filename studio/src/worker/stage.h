#pragma once

#include <optional>
#include <string_view>

#include "utils/error.h"

namespace voruduv_studio::worker {

// The job stages the worker knows, by the text stored in a job's `stage` column.
struct Stage {
  enum class Kind {
    kTranscribe,       // "transcribe"
    kClean,            // "clean", only in older rows
    kCleanT2,          // "clean_t2"
    kCleanT3,          // "clean_t3"
    kCleanT4,          // "clean_t4"
    kPassActionItems,  // "pass_action_items"
    kSmellTest,        // "smell_test"
  };
  Kind kind;

  // The whole text compared exactly, letter case included; anything else fails with
  // "unknown job stage: {text}".
  static Result<Stage> from_str(std::string_view text);
  std::string_view text() const;
  friend bool operator==(Stage, Stage) = default;
};

// What the worker announces after a stage succeeds, in this order.
struct SuccessNotices {
  bool transcription = false;            // the transcription notifier
  bool entry_updated = false;            // an "entry-updated" notice
  std::optional<std::string_view> tier;  // a "tier-complete" activity for this tier
};
SuccessNotices success_notices(Stage stage);

}  // namespace voruduv_studio::worker

/*
 * Translates job stages to and from their stored text through one shared table, and picks the
 * notices that follow a stage's success with a switch.
 */
#include "worker/stage.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace voruduv_studio::worker {
namespace {

// A new kind needs a row here and a larger array size. Without the row, from_str refuses its text
// and text() returns an empty view.
constexpr std::array<std::pair<Stage::Kind, std::string_view>, 7> kNames = {{
    {Stage::Kind::kTranscribe, "transcribe"},
    {Stage::Kind::kClean, "clean"},
    {Stage::Kind::kCleanT2, "clean_t2"},
    {Stage::Kind::kCleanT3, "clean_t3"},
    {Stage::Kind::kCleanT4, "clean_t4"},
    {Stage::Kind::kPassActionItems, "pass_action_items"},
    {Stage::Kind::kSmellTest, "smell_test"},
}};

}  // namespace

Result<Stage> Stage::from_str(std::string_view text) {
  for (const auto& [kind, name] : kNames) {
    if (name == text) return Stage{kind};
  }
  return fail(ErrorKind::kInvalid, fmt::format("unknown job stage: {}", text));
}

std::string_view Stage::text() const {
  for (const auto& [k, name] : kNames) {
    if (k == kind) return name;
  }
  return {};
}

SuccessNotices success_notices(Stage stage) {
  switch (stage.kind) {
    case Stage::Kind::kTranscribe:
      return {true, true, "t1"};
    case Stage::Kind::kCleanT2:
      return {false, false, "t2"};
    case Stage::Kind::kCleanT3:
      return {false, false, "t3"};
    case Stage::Kind::kCleanT4:
      return {false, false, "t4"};
    case Stage::Kind::kPassActionItems:
    case Stage::Kind::kSmellTest:
      return {false, true, std::nullopt};
    // An old "clean" job announces nothing. It shares the return below the switch, which also
    // covers a value outside the enum.
    case Stage::Kind::kClean:
      break;
  }
  return {false, false, std::nullopt};
}

}  // namespace voruduv_studio::worker

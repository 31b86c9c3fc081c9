#pragma once

#include <string_view>

namespace voruduv_studio::worker::prompts {

// The built-in system prompts of the language-model passes. An owner's prompt file replaces one
// of them whole (llm_common::load_prompt). The T4 and action-items prompts hold one "{context}"
// line where the pass's standing knowledge goes.
extern const std::string_view kSmellTest;
extern const std::string_view kT2;
extern const std::string_view kT3;
extern const std::string_view kT4;
extern const std::string_view kActionItems;

// The address that the speech model invents over silence ("For more information, visit …");
// the smell-test prompt and the transcript junk signature name the same one.
inline constexpr std::string_view kAgencyAddress = "www.fema.gov";

}  // namespace voruduv_studio::worker::prompts

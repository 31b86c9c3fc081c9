#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace voruduv_studio::worker::llm_common {

// The prompt file's whole text, or the built-in prompt when the path is empty or the file cannot
// be read as UTF-8 (logged as a warning naming `key_name`). An empty file is an empty prompt.
std::string load_prompt(const std::string& path, std::string_view built_in,
                        std::string_view key_name);

// True when a model's reply reads as a refusal to edit rather than an edited text.
bool is_refusal(std::string_view reply);

}  // namespace voruduv_studio::worker::llm_common

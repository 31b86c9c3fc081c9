#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace voruduv_studio::worker::llm_common {

// A file's whole text when it reads as UTF-8; nothing otherwise, with the reason in `error`.
std::optional<std::string> read_text(const std::filesystem::path& path,
                                     std::string* error = nullptr);

// The prompt file's whole text, or the built-in prompt when the path is empty or the file cannot
// be read as UTF-8 (logged as a warning naming `key_name`). An empty file is an empty prompt.
std::string load_prompt(const std::string& path, std::string_view built_in,
                        std::string_view key_name);

// The text a pass works on: the hand-corrected file when the entry is pinned to it and it reads,
// else the machine file; nothing when neither reads.
std::optional<std::string> read_tier_kernel(const std::filesystem::path& entry_dir,
                                            std::string_view machine_file,
                                            std::string_view hand_file, std::string_view pin_value,
                                            const std::optional<std::string>& body_tier_pin);

// True when a model's reply reads as a refusal to edit rather than an edited text.
bool is_refusal(std::string_view reply);

}  // namespace voruduv_studio::worker::llm_common

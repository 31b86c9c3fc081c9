/*
 * Helpers for language-model stages: one picks the prompt text, the other recognises replies that
 * are not an edit. Neither reports an error to its caller.
 */
#include "worker/llm_common.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/files.h"
#include "utils/log.h"
#include "utils/text.h"

namespace voruduv_studio::worker::llm_common {

std::string load_prompt(const std::string& path, std::string_view built_in,
                        std::string_view key_name) {
  // An empty path means no file is configured, so the built-in text is used without a warning.
  if (path.empty()) return std::string(built_in);
  std::string error;
  if (auto text = utils::files::read_utf8(path, &error)) return std::move(*text);
  spdlog::warn("{} {} {}", fmt::format("failed to read {}; using built-in default", key_name),
               utils::log::kv("path", path), utils::log::kv("error", error));
  return std::string(built_in);
}

bool is_refusal(std::string_view reply) {
  // The phrases are ASCII, so lowering ASCII letters finds every match that full Unicode
  // lower-casing would.
  std::string lower = utils::text::ascii_lower(reply);
  for (std::string_view phrase :
       {"provide the text", "please provide", "no text is available", "i am sorry", "i'm sorry"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  // Both parts are needed: "nothing to edit for T2" matches, while a text with "edit" but neither
  // tier name does not.
  return lower.find("edit") != std::string::npos &&
         (lower.find("t2") != std::string::npos || lower.find("t3") != std::string::npos);
}

}  // namespace voruduv_studio::worker::llm_common

/*
 * Chooses the language-model back end named in the configuration and prepares the prompts sent to
 * it. build matches the runtime name and hands back the client or loaded model behind the common
 * interface. Separately, read_overlay fetches a pass's optional knowledge file, and with_overlay
 * merges that text into the prompt.
 */
#include "first_mate/first_mate.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>

#include "first_mate/in_process_backend.h"
#include "first_mate/ollama.h"
#include "first_mate/openai.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/text.h"

namespace voruduv_studio::first_mate {

using utils::log::kv;

LiveModelSettings LiveModelSettings::read(const config::LiveKnobs& live) {
  return {live.llm_endpoint.get(), live.llm_model.get(), live.llm_api_key.get()};
}

Result<std::unique_ptr<FirstMate>> build(const config::Config& config,
                                         const config::LiveKnobs& live) {
  return build(config, LiveModelSettings::read(live));
}

Result<std::unique_ptr<FirstMate>> build(const config::Config& config,
                                         const LiveModelSettings& settings) {
  const std::string& runtime = config.llm.runtime;
  // Runtime names match exactly, so "Ollama" ends in the kInvalid error below. The in-process
  // branch ignores settings.
  if (runtime == "ollama") {
    return std::make_unique<ollama::OllamaClient>(settings.endpoint, settings.model);
  }
  if (runtime == "openai") {
    return std::make_unique<openai::OpenAiClient>(settings.endpoint, settings.model,
                                                  settings.api_key);
  }
  if (runtime == "in-process") {
    auto loaded = in_process_backend::InProcessBackend::load(
        config::resolve_model_path(config.data_root, config.llm.model));
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return std::unique_ptr<FirstMate>(std::move(*loaded));
  }
  return fail(ErrorKind::kInvalid,
              fmt::format("unknown llm.runtime '{}' (expected 'ollama', 'openai', or 'in-process')",
                          runtime));
}

std::string read_overlay(const std::filesystem::path& data_root, std::string_view name) {
  auto path = data_root / "overlays" / (std::string(name) + ".md");
  std::error_code ec;
  // A missing file is normal and returns quietly. If the check itself fails, the read is still
  // tried, so the problem ends in the warning below instead of passing for a missing overlay.
  if (!std::filesystem::exists(path, ec) && !ec) return {};
  auto text = utils::files::read_file(path);
  std::string error;
  if (!text) {
    error = text.error().message();
  } else if (!utils::files::is_valid_utf8(*text)) {
    error = "stream did not contain valid UTF-8";
  } else {
    return std::move(*text);
  }
  spdlog::warn("failed to read overlay; pass runs without it {} {}", kv("path", path.string()),
               kv("error", error));
  return {};
}

std::string with_overlay(std::string_view prompt, std::string_view overlay) {
  std::string_view text = utils::text::trim(overlay);
  if (text.size() > kOverlayCap) {
    // The cut can leave white space at the end, hence the second trim. It can also fall short of
    // the cap: if a three-byte character starts at offset 8190, the text stops at 8190 bytes.
    text = utils::text::trim(utils::text::utf8_prefix(text, kOverlayCap));
    spdlog::warn("overlay exceeds {} byte cap; truncated {}", kOverlayCap, kv("cap", kOverlayCap));
  }
  // Without an overlay the placeholder is still removed, so the model does not see a literal
  // "{context}"; a prompt that has none comes back unchanged.
  if (text.empty()) return utils::text::replace_all(prompt, "{context}", "");
  if (prompt.find("{context}") != std::string_view::npos) {
    return utils::text::replace_all(prompt, "{context}", text);
  }
  std::string out = "=== The pellan's standing knowledge (reference; not the entry) ===\n";
  out.append(text);
  out.append("\n=== End standing knowledge ===\n\n");
  out.append(prompt);
  return out;
}

}  // namespace voruduv_studio::first_mate

// The config file as read at start, and the settings editor's re-parse of an edited text.
#include "config/config.h"
#include "input.h"
#include "utils/toml_edit.h"

using namespace voruduv_studio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto config = config::read_config(text)) (void)config->validate();
  auto document = utils::toml_edit::Document::parse(text);
  if (!document) return 0;
  // An edit the settings routes make, then the re-parse they make before writing.
  for (const auto& [table, name, value] :
       {std::tuple<const char*, const char*, utils::toml_edit::Value>{"llm", "model", std::string("m\"\n[x]")},
        {"stt", "language", std::string("en")},
        {"mdns", "enabled", true},
        {"", "http_port", std::int64_t{8724}}}) {
    auto outcome = document->set(table, name, value);
    if (outcome && *outcome == utils::toml_edit::Document::Outcome::kSet) {
      (void)utils::toml_edit::Document::parse(document->text());
    }
  }
  return 0;
}

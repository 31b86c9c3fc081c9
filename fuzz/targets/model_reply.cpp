// What a language-model server answers, and the model's text inside it: the first byte picks
// the server's style (Ollama-style or OpenAI-style) and whether the rest is its reply body or
// the model's text itself. The text goes through every pass's reader. A tag read is written as
// "t4.json" and reads back as the same tag; action items and tiers are written without fault.
#include <cmath>
#include <spdlog/spdlog.h>

#include "first_mate/ollama.h"
#include "first_mate/openai.h"
#include "input.h"
#include "utils/json.h"
#include "worker/action_items.h"
#include "worker/llm_common.h"
#include "worker/smell_test.h"
#include "worker/t4_tag.h"

using namespace voruduv_studio;
namespace json = voruduv_studio::utils::json;

namespace {

void check_tag(std::string_view text) {
  auto tag = worker::clean_t4::parse_reply(text);
  if (!tag) return;
  (void)json::dump(worker::clean_t4::tier_member(*tag, "20261218T060000Z"));
  bool finite = std::isfinite(tag->confidence);
  for (const auto& alternative : tag->alternatives) finite = finite && std::isfinite(alternative.confidence);
  const std::string written = worker::clean_t4::to_json_text(*tag);
  FUZZ_CHECK(json::parse(written).has_value());
  if (!finite) return;
  auto again = worker::clean_t4::parse_reply(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->suggested_destination == tag->suggested_destination);
  FUZZ_CHECK(again->confidence == tag->confidence);
  FUZZ_CHECK(again->reasoning == tag->reasoning);
  FUZZ_CHECK(again->vocabulary_new == tag->vocabulary_new);
  FUZZ_CHECK(again->alternatives.size() == tag->alternatives.size());
  for (size_t i = 0; i < tag->alternatives.size(); ++i) {
    FUZZ_CHECK(again->alternatives[i].destination == tag->alternatives[i].destination);
    FUZZ_CHECK(again->alternatives[i].confidence == tag->alternatives[i].confidence);
  }
}

void check_action_items(std::string_view text) {
  namespace items = worker::pass_action_items;
  auto read = items::parse_and_id(text);
  if (!read) return;
  for (const auto& item : *read) {
    FUZZ_CHECK(item.source == "spoken_marker" || item.source == "inferred");
  }
  auto artifact = json::parse(json::dump(items::build_artifact(*read, "20261218T060000Z", "m")));
  FUZZ_CHECK(artifact.has_value() && (*artifact)["items"].size() == read->size());
  (void)json::dump(items::build_projection(*read, "20261218T060000Z", "m"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrelle_fuzz::Input in(data, size);
  const uint8_t choice = in.byte();
  std::string text(in.rest());
  if ((choice & 2) == 0) {
    auto body = json::parse(text);
    if (!body) return 0;
    auto content = (choice & 1) ? openai::reply_text(*body) : ollama::reply_text(*body);
    if (!content) return 0;
    text = std::move(*content);
  }
  (void)worker::llm_common::is_refusal(text);
  (void)worker::smell_test::parse_verdict(text);
  check_tag(text);
  check_action_items(text);
  return 0;
}

/*
 * Turns the model's T4 tagging reply into a T4Tag and turns a tag back into JSON. Reading is
 * strict: the first missing or mistyped member fails the whole reply, and parse_reply adds the
 * reply text to that error. Writing has two forms, a compact text built by hand and a tier member
 * built as a JSON value, and both give null for a confidence that is not finite.
 */
#include "worker/t4_tag.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "store/entries/state.h"

namespace voruduv_studio::worker::clean_t4 {
namespace {

using utils::json::Json;

Result<float> read_confidence(const Json& object) {
  auto it = object.find("confidence");
  if (it == object.end()) return fail(ErrorKind::kInvalid, "missing member `confidence`");
  if (!it->is_number()) return fail(ErrorKind::kInvalid, "member `confidence` is not a number");
  // Confidence is kept as a 32-bit float. Widened again, 0.1 becomes 0.10000000149011612, which is
  // why confidence_text formats the float itself.
  return static_cast<float>(it->get<double>());
}

Result<T4Alternative> read_alternative(const Json& element) {
  if (!element.is_object()) return fail(ErrorKind::kInvalid, "an alternative is not an object");
  auto destination = utils::json::required_string(element, "destination");
  if (!destination) return wrap(std::move(destination), "reading an alternative");
  auto confidence = read_confidence(element);
  if (!confidence) return wrap(std::move(confidence), "reading an alternative");
  return T4Alternative{std::move(*destination), *confidence};
}

Result<T4Tag> read_tag(std::string_view reply) {
  auto root = utils::json::parse(reply, utils::json::Duplicates::kRefuse);
  if (!root) return std::unexpected(std::move(root.error()));
  if (!root->is_object()) return fail(ErrorKind::kInvalid, "the reply is not a JSON object");
  T4Tag tag;
  auto destination = utils::json::required_string(*root, "suggested_destination");
  if (!destination) return std::unexpected(std::move(destination.error()));
  tag.suggested_destination = std::move(*destination);
  auto confidence = read_confidence(*root);
  if (!confidence) return std::unexpected(std::move(confidence.error()));
  tag.confidence = *confidence;

  // The list must be present but may be empty. One bad element refuses the whole reply instead of
  // being skipped.
  auto alternatives = root->find("alternatives");
  if (alternatives == root->end()) {
    return fail(ErrorKind::kInvalid, "missing member `alternatives`");
  }
  if (!alternatives->is_array()) {
    return fail(ErrorKind::kInvalid, "member `alternatives` is not a list");
  }
  for (const auto& element : *alternatives) {
    auto alternative = read_alternative(element);
    if (!alternative) return std::unexpected(std::move(alternative.error()));
    tag.alternatives.push_back(std::move(*alternative));
  }

  auto reasoning = utils::json::optional_string(*root, "reasoning");
  if (!reasoning) return std::unexpected(std::move(reasoning.error()));
  tag.reasoning = std::move(*reasoning);

  // Absence keeps the tag's default, but an explicit null is refused because it is not a boolean;
  // for reasoning, null is accepted.
  auto vocabulary_new = root->find("vocabulary_new");
  if (vocabulary_new != root->end()) {
    if (!vocabulary_new->is_boolean()) {
      return fail(ErrorKind::kInvalid, "member `vocabulary_new` is not a boolean");
    }
    tag.vocabulary_new = vocabulary_new->get<bool>();
  }
  return tag;
}

// The JSON library prints a number from its 64-bit value, which for a widened float is the long
// form; the shortest 32-bit text is made here instead.
std::string confidence_text(float value) {
  // JSON has no spelling for infinity or NaN.
  if (!std::isfinite(value)) return "null";
  // The shortest text of a float fits well within 32 characters, so ec is not consulted. 0.1 gives
  // "0.1" and 1.0 gives "1".
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

// The JSON library does the quoting and escaping, so a quote or line break in the model's text
// cannot break the hand-built object.
std::string string_text(const std::string& value) {
  return utils::json::dump(Json(value));
}

}  // namespace

Result<T4Tag> parse_reply(std::string_view reply) {
  auto tag = read_tag(reply);
  if (!tag) return wrap(std::move(tag), fmt::format("parsing T4 tagging JSON: {}", reply));
  return tag;
}

// Members come out in a fixed order, and an absent reasoning is written as null rather than left
// out. The text can be read back by parse_reply as long as the confidences are finite, since a
// null confidence is refused there.
std::string to_json_text(const T4Tag& tag) {
  std::string out = "{\"suggested_destination\":" + string_text(tag.suggested_destination);
  out += ",\"confidence\":" + confidence_text(tag.confidence);
  out += ",\"alternatives\":[";
  for (size_t i = 0; i < tag.alternatives.size(); ++i) {
    if (i > 0) out += ",";
    out += "{\"destination\":" + string_text(tag.alternatives[i].destination);
    out += ",\"confidence\":" + confidence_text(tag.alternatives[i].confidence) + "}";
  }
  out += "],\"reasoning\":";
  out += tag.reasoning ? string_text(*tag.reasoning) : "null";
  out += ",\"vocabulary_new\":";
  out += tag.vocabulary_new ? "true" : "false";
  out += "}";
  return out;
}

// The confidence goes in as a widened double, so its printed form can be longer than the one
// to_json_text gives for the same tag.
utils::json::Json tier_member(const T4Tag& tag, std::string_view produced_at) {
  Json confidence =
      std::isfinite(tag.confidence) ? Json(static_cast<double>(tag.confidence)) : Json(nullptr);
  return store::entries::t4_member(tag.suggested_destination, confidence, produced_at);
}

}  // namespace voruduv_studio::worker::clean_t4

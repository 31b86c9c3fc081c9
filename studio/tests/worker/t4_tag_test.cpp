/*
 * Covers the two directions of a T4 tag: parse_reply turns a model's reply into a T4Tag or an
 * error, and to_json_text and tier_member write a tag out again. Reading is strict about shape but
 * lenient about unknown members. Writing has two number forms, the shortest float text in
 * to_json_text and the float widened to double in tier_member, and a confidence that is not finite
 * becomes null in both.
 */
#include "worker/t4_tag.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace voruduv_studio::worker::clean_t4 {
namespace {

using utils::json::Json;

TEST(T4Reply, ReadsTheMinimalReplyAndIgnoresExtraMembers) {
  auto tag =
      parse_reply(R"({"suggested_destination":"garden","confidence":0.9,"alternatives":[]})");
  ASSERT_TRUE(tag.has_value()) << tag.error().message();
  EXPECT_EQ(tag->suggested_destination, "garden");
  EXPECT_FLOAT_EQ(tag->confidence, 0.9f);
  EXPECT_TRUE(tag->alternatives.empty());
  EXPECT_FALSE(tag->reasoning.has_value());
  EXPECT_FALSE(tag->vocabulary_new);

  // Whitespace around the object is accepted, an integer confidence is read as a float, and a null
  // reasoning counts as none. The unknown members "why" and "mood" are dropped, so the text
  // written below does not carry them.
  tag = parse_reply(
      " \n{\"suggested_destination\":\"errands\",\"confidence\":1,\"alternatives\":"
      "[{\"destination\":\"shops\",\"confidence\":0.25,\"why\":\"x\"}],\"reasoning\":null,"
      "\"vocabulary_new\":true,\"mood\":\"calm\"}\t");
  ASSERT_TRUE(tag.has_value()) << tag.error().message();
  EXPECT_EQ(tag->confidence, 1.0f);
  ASSERT_EQ(tag->alternatives.size(), 1u);
  EXPECT_EQ(tag->alternatives[0].destination, "shops");
  EXPECT_TRUE(tag->vocabulary_new);
  EXPECT_EQ(
      to_json_text(*tag),
      R"({"suggested_destination":"errands","confidence":1,"alternatives":[{"destination":"shops","confidence":0.25}],"reasoning":null,"vocabulary_new":true})");
}

TEST(T4Reply, RefusesMalformedRepliesNamingTheWholeReply) {
  // Most entries have one defect each: a missing member, text or a fence around the object, a
  // repeated key at the top or inside an alternative, a member of the wrong type, or a root that
  // is no object. Nothing is repaired or cut out of surrounding text.
  const char* replies[] = {
      R"({"suggested_destination":"garden","confidence":0.9})",
      "```json\n{\"suggested_destination\":\"garden\",\"confidence\":0.9,\"alternatives\":[]}\n```",
      R"(Sure! {"suggested_destination":"garden","confidence":0.9,"alternatives":[]})",
      R"({"suggested_destination":"garden","confidence":0.9,"alternatives":[]} thanks)",
      R"({"suggested_destination":"a","suggested_destination":"b","confidence":0.9,"alternatives":[]})",
      R"({"suggested_destination":"a","confidence":0.9,"alternatives":[{"destination":"b","confidence":1,"confidence":2}]})",
      R"({"suggested_destination":"a","confidence":"0.9","alternatives":[]})",
      R"({"suggested_destination":7,"confidence":0.9,"alternatives":[]})",
      R"({"suggested_destination":"a","confidence":0.9,"alternatives":{}})",
      R"({"suggested_destination":"a","confidence":0.9,"alternatives":[{"destination":"b"}]})",
      R"({"suggested_destination":"a","confidence":0.9,"alternatives":["b"]})",
      R"({"suggested_destination":"a","confidence":0.9,"alternatives":[],"reasoning":3})",
      R"({"suggested_destination":"a","confidence":0.9,"alternatives":[],"vocabulary_new":"no"})",
      R"(["garden"])",
      "",
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    auto tag = parse_reply(reply);
    ASSERT_FALSE(tag.has_value());
    // The front of the chain is the outermost message and holds the reply in full. At least one
    // more link must follow it, so the underlying reason is kept too.
    EXPECT_EQ(tag.error().chain().front(), std::string("parsing T4 tagging JSON: ") + reply);
    EXPECT_GE(tag.error().chain().size(), 2u);
  }
}

TEST(T4Written, ConfidencesAreShortestFloatsAndWidenedInTheTierMember) {
  T4Tag tag{"garden \"yard\"", 0.8f, {{"home", 0.1f}, {"odd", NAN}}, "plants \u00e9", false};
  EXPECT_EQ(
      to_json_text(tag),
      R"({"suggested_destination":"garden \"yard\"","confidence":0.8,"alternatives":[{"destination":"home","confidence":0.1},{"destination":"odd","confidence":null}],"reasoning":"plants é","vocabulary_new":false})");
  // Reading the text back with duplicates refused shows that the escaped quotes and the null leave
  // valid JSON with no repeated member.
  auto reread = utils::json::parse(to_json_text(tag), utils::json::Duplicates::kRefuse);
  ASSERT_TRUE(reread.has_value());

  // 0.8f is not exactly 0.8, so as a double it prints as 0.800000011920929 here, while
  // to_json_text prints 0.8 for the same field.
  auto member = tier_member(tag, "2026-06-01T09:30:00+00:00");
  EXPECT_EQ(
      utils::json::dump(member),
      R"({"present":true,"path":"t4.json","suggested_destination":"garden \"yard\"","confidence":0.800000011920929,"accepted_at":null,"produced_at":"2026-06-01T09:30:00+00:00"})");
  tag.confidence = INFINITY;
  EXPECT_TRUE(tier_member(tag, "t")["confidence"].is_null());
  EXPECT_NE(to_json_text(tag).find("\"confidence\":null,"), std::string::npos);

  // A confidence too large for 32 bits reads as infinite and is written as null.
  auto huge = parse_reply(R"({"suggested_destination":"a","confidence":1e300,"alternatives":[]})");
  ASSERT_TRUE(huge.has_value());
  EXPECT_NE(to_json_text(*huge).find("\"confidence\":null"), std::string::npos);
}

TEST(T4Written, EveryFiniteFloatReadsBackAsItselfFromItsShortestText) {
  // The fixed seed gives the same bit patterns on each run. Raw bits reach tiny, huge and negative
  // values that a uniform range would hardly touch; infinities and NaN are skipped because they
  // are written as null.
  std::mt19937 random(12);
  for (int i = 0; i < 200000; ++i) {
    uint32_t bits = random();
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    T4Tag tag{"d", value, {}, std::nullopt, false};
    auto text = to_json_text(tag);
    auto json = utils::json::parse(text);
    ASSERT_TRUE(json.has_value()) << text;
    // The JSON reader yields a double, so the value is narrowed again before it is compared.
    ASSERT_EQ(static_cast<float>((*json)["confidence"].get<double>()), value) << text;
    char shortest[32];
    auto end = std::to_chars(shortest, shortest + sizeof shortest, value).ptr;
    // The trailing comma makes the whole number match; without it "0.8" would also be found inside
    // "0.81".
    ASSERT_NE(text.find("\"confidence\":" + std::string(shortest, end) + ","), std::string::npos);
  }
}

}  // namespace
}  // namespace voruduv_studio::worker::clean_t4

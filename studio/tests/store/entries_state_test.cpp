/*
 * Checks the functions that build and read the JSON state of an entry. Builders are compared as
 * serialized text, so a moved key fails as surely as a wrong value; readers are given stubs, gaps
 * and broken text to pin down what they assume when a member is absent.
 */
#include "store/entries/state.h"

#include <gtest/gtest.h>

namespace voruduv_studio::store::entries {
namespace {

TEST(EntryState, BuildersWriteMembersInTheirKeyOrder) {
  struct Case {
    const char* name;
    Json value;
    const char* text;
  } cases[] = {
      {"upload", initial_tiers(AudioHeld::kYes),
       R"({"t0_audio":{"present":true},"t1_transcript":{"present":false},)"
       R"("t2_punctuated":{"present":false},"t3_structured":{"present":false},)"
       R"("t4_tagged":{"present":false}})"},
      {"silence", t1_member({.junk_candidate = true}),
       R"({"present":true,"path":"t1.txt","junk_candidate":true,"junk_reason":null,)"
       R"("speech_start_ms":null,"speech_end_ms":null})"},
      {"speech", t1_member({.speech_start_ms = 120, .speech_end_ms = 4400}),
       R"({"present":true,"path":"t1.txt","junk_candidate":false,"junk_reason":null,)"
       R"("speech_start_ms":120,"speech_end_ms":4400})"},
      {"t3", text_tier_member("t3.md", "2026-06-05T09:15:00+00:00"),
       R"({"present":true,"path":"t3.md","produced_at":"2026-06-05T09:15:00+00:00"})"},
      {"t4", t4_member("garden", 0.75, "p"),
       R"({"present":true,"path":"t4.json","suggested_destination":"garden","confidence":0.75,)"
       R"("accepted_at":null,"produced_at":"p"})"},
      {"smell test", smell_test_layer("unknown", std::nullopt, "hum"),
       R"({"verdict":"failure_mode","category":"unknown","confidence":null,"rationale":"hum"})"},
      {"action items",
       action_items_layer("p", "m", Json::array({action_item("i1", "call", "inferred", std::nullopt)})),
       R"({"present":true,"path":"pass.action_items.json","produced_at":"p","model":"m","items":[)"
       R"({"id":"i1","text":"call","source":"inferred","source_excerpt":null,"state":"proposed",)"
       R"("source_event":null}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_column(c.value), c.text);
  }
}

TEST(EntryState, ReadersTakeTheirDefaults) {
  // A stub states that its audio is absent. Where the flag or the whole document is missing, the
  // two checks below expect audio to be present, so only an explicit false says otherwise.
  Json stub = initial_tiers(AudioHeld::kNo);
  EXPECT_FALSE(audio_present(stub));
  EXPECT_TRUE(audio_present(parse_or_empty(R"({"t0_audio":{}})")));
  EXPECT_TRUE(audio_present(parse_or_empty("not json")));
  EXPECT_FALSE(tier_present(stub, kT1Transcript));

  Json tiers = initial_tiers(AudioHeld::kYes);
  tiers[kT1Transcript] = t1_member({.junk_candidate = true, .junk_reason = "silence"});
  EXPECT_TRUE(tier_present(tiers, kT1Transcript));
  EXPECT_TRUE(junk_candidate(tiers));
  EXPECT_EQ(junk_reason(tiers), "silence");
  // The builder wrote this offset as null, which reads back as no value, not as 0.
  EXPECT_FALSE(speech_start_ms(tiers).has_value());
  EXPECT_FALSE(approval_state(tiers, kT1Transcript).has_value());
  tiers[kT1Transcript]["approval"] = approval("confirmed", "t", "ev");
  EXPECT_EQ(approval_state(tiers, kT1Transcript), "confirmed");
  // Unlike parse_or_empty, this one lets the caller see that the text could not be parsed.
  EXPECT_TRUE(parse_or_null("{").is_null());
}

}  // namespace
}  // namespace voruduv_studio::store::entries
